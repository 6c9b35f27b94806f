# Accessors of a coxre fit beyond those of the fitted coefficients.

# The conditional variances of the random effects: per term, for
# one-column terms a vector over the levels, otherwise an array k x k x
# levels of each level's covariance matrix; taken from the inverse of the
# information matrix at the fit (`inverse` = list(block_sizes, blocks,
# border)), where the term's coefficients lie at `t$coefficients`, on the
# scale of the fit's design columns (`t$scales`).
coxre_conditional_variances <- function(inverse, rterms) {
  lapply(rterms, function(t) {
    at <- t$coefficients
    scales <- coxre_term_scales(t)
    if (ncol(at) == 1L)
      return(stats::setNames(coxre_bds_at(inverse, at[, 1L], at[, 1L]) / scales^2, t$levels))
    k <- ncol(at)
    out <- array(0, c(k, k, nrow(at)), dimnames = list(t$columns, t$columns, t$levels))
    for (a in seq_len(k)) for (b in seq_len(k))
      out[a, b, ] <- coxre_bds_at(inverse, at[, a], at[, b]) / (scales[a] * scales[b])
    out
  })
}

# Entries (i[m], j[m]) of the symmetric matrix list(block_sizes, blocks,
# border): from the border where either index lies beyond the blocks, from
# the packed blocks (0 between two blocks) otherwise.
coxre_bds_at <- function(x, i, j) {
  S <- sum(x$block_sizes)
  hi <- pmax(i, j)
  lo <- pmin(i, j)
  out <- double(length(i))
  border <- hi > S
  out[border] <- x$border[cbind(hi[border] - S, lo[border])]
  inside <- which(!border)
  # diagonal entries straight from their packed positions; the layout of
  # every block's entries only for the others
  on_diagonal <- inside[hi[inside] == lo[inside]]
  if (length(on_diagonal)) {
    out[on_diagonal] <- x$blocks[bds_diagonal_positions(x$block_sizes)[lo[on_diagonal]]]
    inside <- setdiff(inside, on_diagonal)
  }
  if (length(inside)) {
    layout <- packed_layout(x$block_sizes)
    at <- match((hi[inside] - 1) * S + lo[inside], (layout$row - 1) * S + layout$column)
    out[inside] <- ifelse(is.na(at), 0, x$blocks[at])
  }
  out
}

#' Fixed effects of a coxre fit
#'
#' The method of nlme's generic `fixef()` (re-exported by lme4).
#'
#' @param object a [coxre()] fit.
#' @param ... unused.
#' @return The fixed effects (as `coef()`).
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' fixef(fit)
#' @export
fixef.coxre <- function(object, ...) {
  coxre_check_fit(object)
  coxre_no_arguments(list(...), "fixef")
  object$coefficients
}

#' Model frame and design matrix of a coxre fit
#'
#' `model.frame()` gives the model frame of the fit (the variables of the
#' fixed and random terms of the observations used), `model.matrix()` the
#' design of the fixed effects (no intercept column, as in coxph).  A fit
#' made with `model = TRUE` (`x = TRUE`) keeps them; otherwise they are
#' rebuilt from the data, as for coxph fits.
#'
#' @param formula,object a [coxre()] fit.
#' @param ... unused.
#' @return A data frame, or a matrix with one column per fixed effect.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' head(model.frame(fit))
#' head(model.matrix(fit))
#' @export
model.frame.coxre <- function(formula, ...) {
  coxre_check_fit(formula, data = TRUE)
  coxre_fit_frame(formula)
}

#' @rdname model.frame.coxre
#' @export
model.matrix.coxre <- function(object, ...) {
  coxre_check_fit(object, data = TRUE)
  if (!is.null(object$x))
    return(object$x)
  coxre_fit_stages(object)$X
}
