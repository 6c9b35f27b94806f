# Results that are not numbers are refused, and fits whose fixed effects run
# off to infinity are flagged, before a fit is returned.

# Stage of coxre(): an error when the fit `fit` (coxre_result()'s) holds
# numbers that are not finite; `X` and `rterms` are its fixed design and
# random terms (with their random design).  Returns the names of the fixed
# effects that run away, for coxre_warnings().
coxre_sound_result <- function(fit, run, prep, sparse, weights, control, X, rterms) {
  coxre_refuse_nonfinite(c(fit$coefficients, unlist(fit$random)), fit$loglik,
                         fit$integrated.loglik, run$value$final$log_diagonal_sum,
                         fit$dropped.pivots, control$toler.chol, weights,
                         coxre_divergence_hints(X, rterms, sparse))
  coxre_runaway_coefficients(run, prep$fixed_names, fit$coefficients, control$eps, X)
}

# The fixed effects that the data do not identify: those whose pivot was
# dropped (NA in their row and column of `var`) other than those of
# `runaway`, which are estimated, only without a finite end.  They count
# in no degrees of freedom, as the NA coefficients of coxph's fits don't.
coxre_aliased_coefficients <- function(fit, runaway) {
  unknown <- is.na(diag(fit$var)) & !is.nan(diag(fit$var))
  setdiff(names(fit$coefficients)[unknown], runaway)
}

# Whether each fixed effect of a fit is identified; fits made before they
# recorded `aliased` count all of them.
coxre_identified <- function(fit)
  !names(fit$coefficients) %in% fit$aliased

# Causes of a diverged fit that the data show: fixed covariates (columns
# of `x`) constant within the levels of a random intercept of `rterms`
# (whose effects the intercepts can take over, which only the penalty
# prevents), and the block-limited Newton steps of the sparse storage.
coxre_divergence_hints <- function(x, rterms, sparse) {
  hints <- character(0)
  for (name in names(rterms)) {
    t <- rterms[[name]]
    if (!identical(t$columns, "(Intercept)") || !coxre_design_width(x))
      next
    constant <- coxre_design_names(x)[coxre_constant_within(x, t$factor)]
    if (length(constant))
      hints <- c(hints, sprintf("the fixed covariate%s %s %s constant within the levels of %s, whose random intercepts can take over %s effect%s at a large variance (a covariate that is the grouping factor itself should be removed)",
                                if (length(constant) > 1L) "s" else "",
                                paste(constant, collapse = ", "),
                                if (length(constant) > 1L) "are" else "is", name,
                                if (length(constant) > 1L) "their" else "its",
                                if (length(constant) > 1L) "s" else ""))
  }
  if (sparse)
    hints <- c(hints, "the Newton steps of the sparse storage use the information matrix without the terms between the levels of its term, and can run away; sparse = FALSE gives exact steps")
  hints
}

# What the dropped pivots of a fit with sparse storage may come from, as
# the end of the warning that reports them ("" for dense storage); `x` and
# `rterms` as for coxre_sound_result().
coxre_sparse_pivots_hint <- function(fit, x, rterms) {
  sparse <- which(fit$random.terms$storage == "sparse")
  if (!length(sparse))
    return("")
  name <- fit$random.terms$name[sparse[1L]]
  constant <- if (coxre_design_width(x))
                coxre_design_names(x)[coxre_constant_within(x, rterms[[name]]$factor)]
  sprintf("; with the sparse storage also where its block-limited information is not positive definite, as at a large variance%s: sparse = FALSE gives the exact fit",
          if (length(constant))
            sprintf(" with fixed covariates constant within the levels of %s (%s)", name,
                    paste(constant, collapse = ", "))
          else "")
}

# Which columns of `x` (a matrix or a list of columns) are constant within
# every level of factor `g`.
coxre_constant_within <- function(x, g) {
  codes <- as.integer(g)
  vapply(seq_len(coxre_design_width(x)), function(j) {
    column <- coxre_design_column(x, length(codes), j)
    all(tapply(column, codes, min) == tapply(column, codes, max))
  }, TRUE)
}

# An error naming why a fit has non-finite coefficients, log-likelihoods or
# Laplace criterion; nothing when all are finite.  `hints` are the causes
# that the data show (coxre_divergence_hints()), `weights` the case weights
# (NULL for none).
coxre_refuse_nonfinite <- function(coefficients, loglik, criterion, log_diagonal_sum,
                                   dropped, toler, weights, hints = character(0)) {
  # the hints are worked out only for an error (they take passes over the
  # data)
  weights_hint <- function()
    if (!is.null(weights) && max(weights) / min(weights) > 1e8)
      sprintf("the case weights range from %g to %g", min(weights), max(weights))
  explain <- function(what, hint = c(hints, weights_hint()))
    coxre_stop("coxre: %s%s", what,
               if (length(hint)) paste0(": ", paste(hint, collapse = "; ")) else "")
  if (!all(is.finite(coefficients)))
    explain("the fit's coefficients are not finite, the Newton steps diverged")
  if (!all(is.finite(loglik)))
    explain("the log partial likelihood at the fit is not finite")
  if (!is.null(criterion) && !is.finite(criterion)) {
    if (!is.finite(log_diagonal_sum)) {
      explain("the Laplace criterion is not defined",
              c(sprintf("pivots of the random coefficients' information were dropped (%d pivot%s dropped at toler.chol = %g)",
                        dropped, if (dropped == 1L) "" else "s", toler), weights_hint()))
    }
    explain("the Laplace criterion at the fit is not finite")
  }
  invisible(NULL)
}

# The fixed effects that run off to infinity: the log-likelihood is flat
# along them, as where the events separate on a covariate or too few
# events determine it.  Such a coefficient grows by about the same amount
# with every Newton step while the log-likelihood hardly changes, so the
# step still to take from the fit, H^-1 u with the final score u (coxph's
# measure), is large on the covariate's own scale: it moves the log hazard
# across the covariate's range by more than 0.1, while the standard error,
# about exp(beta / 2) there, spans more than 100 on that scale, and the
# coefficient itself, whose growth made the likelihood flat, more than 5.  A
# coefficient that the linear convergence of the sparse storage leaves
# short of its maximum has a step of a small fraction of its standard
# error (at most about the square root of twice the remaining change of
# the log-likelihood) and an ordinary standard error, and is not taken for
# one.  A coefficient whose information fell below the pivot tolerance
# (variance 0, a dropped pivot) runs away when its log hazard ratio across
# the range exceeds 10.  `x` is the fixed design.  The products are taken
# on the fit's scale of the covariates (the session's `scales`), on which
# they are the same and nothing overflows, whatever the covariates' units.
coxre_runaway_coefficients <- function(run, fixed_names, fixed_coefficients, eps, x) {
  p <- length(fixed_names)
  if (p == 0L)
    return(character(0))
  final <- run$final
  M <- length(final$score)
  G <- M - p
  fixed <- G + seq_len(p)
  inverse <- final$inverse$border
  rows <- nrow(inverse) - p + seq_len(p)
  step <- abs(as.vector(inverse[rows, , drop = FALSE] %*% final$score)) * run$scales
  # solves with the factor on the fit's scale itself (scales 1)
  unit <- rep(1, p)
  if (!all(is.finite(step)))
    step <- abs(coxre_factor_solve(final$factor, unit, final$score / c(rep(1, G), run$scales),
                                   G)[fixed])
  variance <- diag(inverse[rows, fixed, drop = FALSE]) * run$scales^2
  beta <- abs(fixed_coefficients * run$scales)
  # (a negative variance is information lost in rounding, as a dropped pivot)
  candidate <- step > sqrt(eps) * beta | variance <= 0
  candidate[is.na(candidate)] <- FALSE
  if (!any(candidate))
    return(character(0))
  spread <- double(p)
  spread[candidate] <- vapply(which(candidate), function(j)
    diff(coxre_range(coxre_design_column(x, NROW(x), j))), 0) /
    run$scales[candidate]
  if (any(candidate & !is.finite(variance))) {
    # the variance on the covariates' own scale overflowed: from the factor
    for (j in which(candidate & !is.finite(variance)))
      variance[j] <- coxre_factor_solve(final$factor, unit, as.double(seq_len(M) == G + j),
                                        G)[G + j]
  }
  runaway <- candidate &
    ((variance > 0 & beta * spread > 5 & step * spread > 0.1 &
        sqrt(pmax(variance, 0)) * spread > 100) |
       (variance <= 0 & beta * spread > 10))
  runaway[is.na(runaway)] <- FALSE
  fixed_names[runaway]
}

# The warning about coefficients that run away: `converged` tells whether
# the fit stopped on the log-likelihood or at its iteration limit.
coxre_runaway_message <- function(names, converged, iter.max) {
  what <- paste(if (length(names) == 1L) "variable" else "variables",
                paste(names, collapse = ", "))
  infinite <- if (length(names) == 1L) "its coefficient may be infinite"
              else "their coefficients may be infinite"
  if (converged)
    sprintf("coxre: the log-likelihood converged before %s; %s", what, infinite)
  else sprintf("coxre: iteration limit reached (iter.max = %d) while %s ran away; %s",
               iter.max, what, infinite)
}
