# Methods of the "coxre" class.

#' @importFrom stats coef vcov logLik nobs predict
NULL

coxre_coefficient_table <- function(object) {
  beta <- object$coefficients
  se <- sqrt(diag(object$var))
  z <- beta / se
  cbind(coef = beta, "exp(coef)" = exp(beta), "se(coef)" = se, z = z,
        p = 2 * stats::pnorm(-abs(z)))
}

coxre_variance_table <- function(object) {
  rt <- object$random.terms
  data.frame(term = rt$name, type = rt$type, levels = rt$levels,
             variance = unname(object$variance), sd = sqrt(unname(object$variance)),
             stringsAsFactors = FALSE, row.names = NULL)
}

#' Print a coxre fit
#'
#' @param x a [coxre()] fit.
#' @param digits significant digits.
#' @param ... passed on to [printCoefmat()][stats::printCoefmat()].
#' @return `x`, invisibly.
#' @export
print.coxre <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n")
  if (length(x$coefficients)) {
    stats::printCoefmat(coxre_coefficient_table(x), digits = digits,
                        P.values = TRUE, has.Pvalue = TRUE, ...)
  } else {
    cat("No fixed effects\n")
  }
  if (nrow(x$random.terms)) {
    cat(sprintf("\nRandom effects (variance %s):\n",
                if (x$variance.fixed) "given" else "estimated by maximum likelihood"))
    print(coxre_variance_table(x), digits = digits, row.names = FALSE)
  }
  cat(sprintf("\nIntegrated log-likelihood (Laplace) = %s;  n = %d, number of events = %d\n",
              format(x$integrated.loglik, digits = digits + 3L), x$n, x$nevent))
  invisible(x)
}

#' Summarize a coxre fit
#'
#' @param object a [coxre()] fit.
#' @param x a `"summary.coxre"` object.
#' @param digits significant digits.
#' @param ... unused by `summary()`; passed on to
#'   [printCoefmat()][stats::printCoefmat()] by `print()`.
#' @return `summary()` returns an object of class `"summary.coxre"`, a list
#'   with `call`, `coefficients` (matrix with columns `coef`, `exp(coef)`,
#'   `se(coef)`, `z`, `p`), `variances` (data frame: term, type, levels,
#'   variance, sd), `variance.fixed`, `loglik`, `partial.loglik`,
#'   `integrated.loglik`, `n`, `nevent`, `ngroups`, `iter`, `converged`,
#'   `dropped.pivots`, `ties`, `evaluations` (the number of fits made by the
#'   variance search, 0 at given variances); `print()` returns `x`
#'   invisibly.
#' @export
summary.coxre <- function(object, ...) {
  structure(c(list(call = object$call, coefficients = coxre_coefficient_table(object),
                   variances = coxre_variance_table(object)),
              object[c("variance.fixed", "loglik", "partial.loglik", "integrated.loglik",
                       "n", "nevent", "ngroups", "iter", "converged", "dropped.pivots",
                       "ties")],
              list(evaluations = if (is.null(object$profile)) 0L else nrow(object$profile))),
            class = "summary.coxre")
}

#' @rdname summary.coxre
#' @export
print.summary.coxre <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n  n = %d, number of events = %d\n\n", x$n, x$nevent))
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, ...)
  } else {
    cat("No fixed effects\n")
  }
  if (nrow(x$variances)) {
    cat(sprintf("\nRandom effects (variance %s):\n",
                if (x$variance.fixed) "given" else "estimated by maximum likelihood"))
    print(x$variances, digits = digits, row.names = FALSE)
  }
  fmt <- function(v) format(v, digits = digits + 3L)
  cat(sprintf("\nLog-likelihood: penalized partial %s (null %s), partial %s, integrated (Laplace) %s\n",
              fmt(x$loglik[["fitted"]]), fmt(x$loglik[["null"]]), fmt(x$partial.loglik),
              fmt(x$integrated.loglik)))
  # The final fit of a variance search starts from the search's nearest
  # fit, so its own step count says little about the work done.
  search <- if (isTRUE(x$evaluations > 0L))
    sprintf(" in the final fit (the variance search made %d fits)", x$evaluations) else ""
  cat(sprintf("Ties: %s;  Newton-Raphson iterations: %d%s%s\n", x$ties, x$iter, search,
              if (x$converged) "" else " (iteration limit reached, not converged)"))
  if (x$dropped.pivots > 0L)
    cat(sprintf("Information matrix rank deficient: %d dropped pivot(s)\n", x$dropped.pivots))
  invisible(x)
}

#' Accessors of a coxre fit
#'
#' `coef()` gives the fixed effects, `vcov()` their covariance matrix,
#' `logLik()` the Laplace approximation of the integrated log partial
#' likelihood at the fit (component `integrated.loglik`) with `df` = the
#' number of fixed effects plus the number of estimated variances (0 when
#' the variances were given) and `nobs` = the number of events, which is
#' also what `nobs()` returns.
#'
#' @param object a [coxre()] fit.
#' @param ... unused.
#' @return See above.
#' @name coxre-accessors
NULL

#' @rdname coxre-accessors
#' @export
coef.coxre <- function(object, ...) object$coefficients

#' @rdname coxre-accessors
#' @export
vcov.coxre <- function(object, ...) object$var

#' @rdname coxre-accessors
#' @export
logLik.coxre <- function(object, ...) {
  df <- length(object$coefficients) +
    if (object$variance.fixed) 0L else length(object$variance)
  structure(object$integrated.loglik, df = df, nobs = object$nevent, class = "logLik")
}

#' @rdname coxre-accessors
#' @export
nobs.coxre <- function(object, ...) object$nevent

#' Random effects of a fitted model
#'
#' @param object a fitted model.
#' @param ... unused.
#' @return For a [coxre()] fit, its component `random`: a named list with one
#'   numeric vector per random term, named by the levels of the grouping
#'   factor.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' head(ranef(fit)$litter)
#' @export
ranef <- function(object, ...) UseMethod("ranef")

#' @rdname ranef
#' @export
ranef.coxre <- function(object, ...) object$random

#' Linear predictor of a coxre fit
#'
#' @param object a [coxre()] fit.
#' @param newdata optional data frame; without it the linear predictors of
#'   the observations used in the fit are returned.
#' @param type `"lp"`, the linear predictor \eqn{x\beta + zb}{x beta + z b}
#'   plus the offset, not centred.
#' @param ... unused.
#' @return A numeric vector, one value per row of `newdata` (or per
#'   observation used). Random effects of levels seen in the fit are added;
#'   a level not seen in the fit (or missing) contributes 0, the mean of the
#'   random effects. Newdata need not hold the response or strata.
#' @export
predict.coxre <- function(object, newdata, type = "lp", ...) {
  if (!identical(type, "lp"))
    coxre_stop("type: only \"lp\" (the linear predictor) is available")
  if (missing(newdata) || is.null(newdata))
    return(object$linear.predictors)
  if (!is.data.frame(newdata))
    coxre_stop("newdata: must be a data frame")
  n <- nrow(newdata)
  env <- environment(object$formula)
  lp <- double(n)
  beta <- object$coefficients
  if (length(beta)) {
    mf <- model.frame(object$terms, newdata, na.action = stats::na.pass,
                      xlev = object$xlevels)
    X <- model.matrix(object$terms, mf, contrasts.arg = object$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    lp <- lp + as.vector(X[, names(beta), drop = FALSE] %*% beta)
  }
  for (e in object$offset.expressions)
    lp <- lp + eval(e, newdata, env)
  rt <- object$random.terms
  random_terms <- coxre_random_terms(object$random.formula)
  for (i in seq_len(nrow(rt))) {
    term <- random_terms[[rt$name[i]]]
    g <- as.character(eval(term$group, newdata, env))
    effect <- unname(object$random[[i]][g])
    effect[is.na(effect)] <- 0
    if (!is.null(term$variables[[1L]]))
      effect <- effect * eval(term$variables[[1L]], newdata, env)
    lp <- lp + effect
  }
  if (!is.null(rownames(newdata)))
    names(lp) <- rownames(newdata)
  lp
}
