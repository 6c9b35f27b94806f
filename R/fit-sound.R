# Results that are not numbers are refused, and fits whose fixed effects run
# off to infinity are flagged, before a fit is returned.

# Stage of coxre(): an error when the fit `fit` (coxre_result()'s) holds
# numbers that are not finite, a warning for fixed effects that ran away.
coxre_sound_result <- function(fit, run, prep, sparse, weights, control) {
  coxre_refuse_nonfinite(c(fit$coefficients, unlist(fit$random)), fit$loglik,
                         fit$integrated.loglik, run$value$final$log_diagonal_sum,
                         fit$dropped.pivots, control$toler.chol, sparse, weights)
  if (fit$converged)
    coxre_warn_runaway(coxre_runaway_coefficients(run$final, prep$fixed_names,
                                                  fit$coefficients, control$eps))
}

# An error naming why a fit has non-finite coefficients, log-likelihoods or
# Laplace criterion; nothing when all are finite.  `sparse` tells whether
# the random intercepts with the most levels were stored in blocks, `weights`
# are the case weights (NULL for none).
coxre_refuse_nonfinite <- function(coefficients, loglik, criterion, log_diagonal_sum,
                                   dropped, toler, sparse, weights) {
  weights_hint <- if (!is.null(weights) && max(weights) / min(weights) > 1e8)
    sprintf("the case weights range from %g to %g", min(weights), max(weights))
  hint <- c("often a random term duplicates a fixed effect (such as a grouping factor that is also a fixed covariate), so that the model is not identified; remove one of them",
            if (sparse) "the Newton steps of the sparse storage use the information matrix without the terms between the levels of its term, and can run away; sparse = FALSE gives exact steps",
            weights_hint)
  explain <- function(what)
    coxre_stop("coxre: %s%s", what,
               if (length(hint)) paste0(": ", paste(hint, collapse = "; ")) else "")
  if (!all(is.finite(coefficients)))
    explain("the fit's coefficients are not finite, the Newton steps diverged")
  if (!all(is.finite(loglik)))
    explain("the log partial likelihood at the fit is not finite")
  if (!is.null(criterion) && !is.finite(criterion)) {
    if (!is.finite(log_diagonal_sum)) {
      hint <- c(sprintf("pivots of the random coefficients' information were dropped (%d pivot%s dropped at toler.chol = %g)",
                        dropped, if (dropped == 1L) "" else "s", toler), weights_hint)
      explain("the Laplace criterion is not defined")
    }
    explain("the Laplace criterion at the fit is not finite")
  }
  invisible(NULL)
}

# The fixed effects whose Newton step from the fit, H^-1 u with the final
# score u, is still large against the coefficient: the log-likelihood
# converged while they were running away (a separable covariate, or too few
# events).  The test is coxph's, with the full inverse information.
coxre_runaway_coefficients <- function(final, fixed_names, fixed_coefficients, eps) {
  p <- length(fixed_names)
  if (p == 0L)
    return(character(0))
  border <- final$inverse$border
  rows <- nrow(border) - p + seq_len(p)
  step <- abs(as.vector(border[rows, , drop = FALSE] %*% final$score))
  fixed_names[step > eps & step > sqrt(eps) * abs(fixed_coefficients)]
}

coxre_warn_runaway <- function(names) {
  if (length(names))
    warning(sprintf("coxre: the log-likelihood converged before %s %s; %s",
                    if (length(names) == 1L) "variable" else "variables",
                    paste(names, collapse = ", "),
                    if (length(names) == 1L) "its coefficient may be infinite"
                    else "their coefficients may be infinite"), call. = FALSE)
}
