# Singular fits: a covariance of the random effects on the edge of the
# positive definite ones, where the variance search stopped at its lower
# bound or two effects of a term are (nearly) perfectly correlated.

# The variances at the lower bound of the variance search at parameters
# `par` of `model` (coxre_penalty_model()'s): a data frame with a row per
# diagonal parameter at that bound, its `term` and `column` (the index of
# the term's column whose variance, given the columns before it, is at the
# bound).
coxre_lower_bound_variances <- function(model, par, at_bound) {
  none <- data.frame(term = character(0), column = integer(0), stringsAsFactors = FALSE)
  if (!model$estimate || !length(par))
    return(none)
  rows <- do.call(rbind, lapply(model$terms, function(t)
    data.frame(term = t$name, column = cumsum(t$covariance$diagonal),
               diagonal = t$covariance$diagonal, stringsAsFactors = FALSE)))
  lower <- at_bound & rows$diagonal & par - model$lower < model$upper - par
  out <- rows[lower, c("term", "column")]
  rownames(out) <- NULL
  out
}

# Why a fit is singular, one sentence each: the variances at the lower
# bound of the search (for a term of several columns the variance of a
# column given the columns before it, the square of its Cholesky factor's
# diagonal element), and the correlations within `tolerance` of -1 or 1.
coxre_singular_causes <- function(fit, tolerance = 1e-4) {
  causes <- character(0)
  lower <- fit$lower.bound
  for (r in seq_len(NROW(lower))) {
    S <- fit$covariance[[lower$term[r]]]
    j <- lower$column[r]
    what <- if (nrow(S) == 1L) lower$term[r]
            else sprintf("%s in %s%s", colnames(S)[j], lower$term[r],
                         if (j > 1L) paste0(" given ", paste(colnames(S)[seq_len(j - 1L)],
                                                             collapse = ", "))
                         else "")
    # (the bound applies on the scale of the term's design column)
    scale <- coxre_term_scales(fit$random.design[[lower$term[r]]])[j]
    causes <- c(causes, sprintf("the variance of %s is at the lower bound of the search (%g)",
                                what, fit$control$ml.bounds[1L] / scale^2))
  }
  for (name in names(fit$covariance)) {
    S <- fit$covariance[[name]]
    if (nrow(S) < 2L)
      next
    R <- stats::cov2cor(S)
    pairs <- which(lower.tri(R) & abs(R) > 1 - tolerance, arr.ind = TRUE)
    for (r in seq_len(nrow(pairs)))
      causes <- c(causes, sprintf("the correlation of %s and %s in %s is %s",
                                  colnames(S)[pairs[r, 2L]], colnames(S)[pairs[r, 1L]], name,
                                  format(R[pairs[r, , drop = FALSE]], digits = 5L)))
  }
  causes
}

#' Is a coxre fit singular?
#'
#' A fit is singular when the covariance matrix of a random term lies on
#' the edge of the positive definite matrices, as lme4's `isSingular()`
#' says of lmer fits: a variance estimated at the lower bound of the
#' variance search (`control$ml.bounds[1]`; for a term of several columns
#' the variance of a column given the columns before it), or a correlation
#' of two effects of a term within `tolerance` of -1 or 1.  The random
#' structure then says more than the data support: a term of several
#' columns may become independent terms (`(1 + x || g)`) or fewer columns,
#' a term whose variance is at the bound may be dropped.  coxre() warns of
#' a singular fit and `print()` says so.  The same test answers
#' `performance::check_singularity()` for a coxre fit.
#'
#' @param fit a [coxre()] fit.
#' @param tolerance how close to -1 or 1 a correlation makes the fit
#'   singular.
#' @return `TRUE` or `FALSE`, with attribute `"causes"`: the reasons, as
#'   sentences.
#' @examples
#' library(survival)
#' lung2 <- transform(lung, status = status - 1, age10 = age / 10)
#' fit <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = lung2,
#'                               random = ~ (1 + age10 | inst)))
#' coxre_singular(fit)
#' @export
coxre_singular <- function(fit, tolerance = 1e-4) {
  if (!inherits(fit, "coxre"))
    coxre_stop("fit: must be a coxre() fit")
  coxre_check_fit(fit)
  if (!is.numeric(tolerance) || length(tolerance) != 1L || !(tolerance >= 0 && tolerance < 1))
    coxre_stop("tolerance: must be a single number from 0 to 1")
  causes <- coxre_singular_causes(fit, tolerance)
  structure(length(causes) > 0L, causes = causes)
}

coxre_warn_singular <- function(fit) {
  causes <- coxre_singular_causes(fit)
  if (length(causes))
    warning(sprintf("coxre: singular fit: %s; see ?coxre_singular",
                    paste(causes, collapse = "; ")), call. = FALSE)
}
