# The fit stage of coxre(): the fit of a prepared model in one native
# session, at a given penalty or at the parameters that maximize the
# Laplace criterion.
#
# Interface.  coxre_run(prep, model, control) takes the prepared fit and the
# penalty model of coxre_penalty_model():
#   model$start, model$lower, model$upper  the parameter vector `par` to
#       start from and the bounds of the search on it;
#   model$build(par)  list(penalty = list(block_sizes, blocks, border) in the
#       layout of prep, log_det = log|Sigma|, the log-determinant of the
#       random effects' covariance matrix at par);
#   model$estimate  TRUE to search par, FALSE to fit at model$build(start).
# The criterion at a fit of penalty P = Sigma^-1 is
#   L(beta, b) - 1/2 log|Sigma| - 1/2 log|H_bb|,
# with L the penalized log partial likelihood and log|H_bb| the
# log_diagonal_sum of the iteration call.  It returns coxre_session()'s
# result with value = list(final (the last iteration call), null (the
# penalized log-likelihood at zero), par (where the final fit was made),
# log_det (at par), evaluations (list of the search's evaluations, each
# with par, value, converged, coefficients, null), at_bound (one flag per
# parameter), search_failed).
coxre_run <- function(prep, model, control) {
  zero <- double(prep$counts$coefficients)
  criterion <- function(fit, log_det)
    fit$loglik[2L] - 0.5 * log_det - 0.5 * fit$log_diagonal_sum
  coxre_session(prep, function(iterate) {
    if (!model$estimate) {
      built <- model$build(model$start)
      final <- iterate(built$penalty, start = zero)
      return(list(final = final, null = final$loglik[1L], par = model$start,
                  log_det = built$log_det, evaluations = list(),
                  at_bound = logical(length(model$start)), search_failed = FALSE))
    }
    # With sparse storage the coefficients converge linearly, and when the
    # change of the log-likelihood falls below eps they may still be some way
    # from the maximum; a criterion evaluated short of the maximum is not
    # smooth in the variances.  So each evaluation carries on in short runs
    # of steps until a run moves no coefficient by more than `settled`.
    inner_max <- max(control$iter.max, 200L)
    run_steps <- 3L
    settled <- 1e-9
    carry_on <- prep$counts$sparse > 0L
    fit_at <- function(penalty, start) {
      fit <- iterate(penalty, start = start, iter.max = inner_max,
                     iter.min = control$iter.min)
      steps <- fit$iterations
      while (carry_on && fit$converged && steps < inner_max) {
        before <- fit
        fit <- iterate(penalty, iter.max = run_steps, iter.min = run_steps)
        steps <- steps + run_steps
        change <- max(abs(fit$coefficients - before$coefficients))
        # Where the block-limited information is not positive definite the
        # steps can run away; the fit as it stood is then the best there is.
        if (!is.finite(change))
          return(before)
        if (change <= settled * max(1, abs(before$coefficients))) {
          fit$converged <- TRUE
          break
        }
        fit$converged <- steps < inner_max
      }
      fit
    }
    lower <- model$lower
    upper <- model$upper
    evaluations <- list()
    nearest_start <- function(par) {
      ok <- vapply(evaluations, `[[`, TRUE, "converged")
      if (!any(ok))
        return(zero)
      distance <- vapply(evaluations[ok], function(e) sum(abs(e$par - par)), 0)
      evaluations[ok][[which.min(distance)]]$coefficients
    }
    evaluate <- function(par) {
      par <- pmin(pmax(par, lower), upper)
      built <- model$build(par)
      fit <- fit_at(built$penalty, nearest_start(par))
      value <- criterion(fit, built$log_det)
      evaluations[[length(evaluations) + 1L]] <<- list(
        par = par, value = value, converged = fit$converged,
        coefficients = fit$coefficients, null = fit$loglik[1L])
      # a dropped pivot of a random coefficient makes log|H_bb| -Inf
      if (is.finite(value)) value else -.Machine$double.xmax / 4
    }
    k <- length(model$start)
    search_failed <- FALSE
    if (k == 1L) {
      est <- optimize(function(l) -evaluate(l), c(lower, upper), tol = control$ml.tol)$minimum
    } else {
      opt <- optim(model$start, evaluate, method = "L-BFGS-B",
                   lower = lower, upper = upper,
                   control = list(fnscale = -1, pgtol = 0,
                                  factr = max(1, control$ml.tol^2 / .Machine$double.eps),
                                  ndeps = rep(max(control$ml.tol, 1e-4), k),
                                  maxit = 200L))
      est <- opt$par
      search_failed <- opt$convergence != 0L
    }
    null <- evaluations[[1L]]$null
    built <- model$build(est)
    final <- iterate(built$penalty, start = nearest_start(est))
    list(final = final, null = null, par = est, log_det = built$log_det,
         evaluations = evaluations,
         at_bound = est - lower < 1e-3 | upper - est < 1e-3,
         search_failed = search_failed)
  })
}
