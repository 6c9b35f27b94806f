# Running a prepared penalized Cox fit through the native routines:
# coxfit6a (set-up), coxfit6b or agfit6b (iterations, any number of calls),
# coxfit6c (wrap-up).  The library holds one fit at a time in its global
# record, so a session refuses to start while another is in progress, and
# the wrap-up runs on every way out of a session, errors and interrupts
# included, so that no fit is ever left half done.
#
# The routines are the library's fit compiled into the block engine's shared
# object (its own record), reached through registered routines: the set-up
# reads R's vectors where they are, where .C would copy every argument (the
# data) for the call, and the iteration and wrap-up calls, whose arguments
# are the coefficients and the penalty, go through .C as the library's.

coxre_state <- new.env(parent = emptyenv())
coxre_state$active <- FALSE
coxre_state$session <- 0

#' Is a native fit between its set-up and its wrap-up? (internal)
#' @noRd
coxre_fit_in_progress <- function() coxre_state$active

# Sizes that the native calls need, from the set-up arguments.
coxre_sizes <- function(setup) {
  S <- sum(setup$block_sizes)
  G <- S + setup$other_random_count
  M <- G + setup$fixed_count
  list(S = S, G = G, M = M, B = M - S,
       V = sum(setup$block_sizes * (setup$block_sizes + 1L) / 2L))
}

# The iteration routines stop early when the user interrupts (Ctrl-C); the
# interrupt is then spent, so it is passed on here as a condition of class
# "interrupt", as R signals a Ctrl-C: tryCatch(interrupt = ) sees it, and
# an error handler does not.  The session's on.exit wraps the fit up.
coxre_interrupted <- function() {
  stop(structure(class = c("interrupt", "condition"),
                 list(message = "coxre: interrupted by the user", call = NULL)))
}

# The wrap-up.  After a set-up cut short or an iteration call stopped by an
# interrupt the library only releases the fit and writes no output, so with
# `release_only` no output vectors are allocated: a set-up that ran out of
# memory must not fail again here, before the fit is released.
coxre_wrap_up <- function(sizes, response_columns, release_only = FALSE) {
  size <- if (release_only) function(n) 0 else identity
  out <- coxre_library_c(C_library_coxfit6c,
                         final_score = double(size(sizes$M)),
                         factor_blocks = double(size(sizes$V)),
                         factor_border = double(size(sizes$B * sizes$M)),
                         inverse_blocks = double(size(sizes$V)),
                         inverse_border = double(size(sizes$B * sizes$M)),
                         positive_pivots = 0L,
                         response_columns = response_columns)
  coxre_state$active <- FALSE
  out
}

# About the size in bytes of the record that the set-up fills (the stored
# observations: design columns, times, weights, offsets and their tied-set
# summaries), for indexed random coefficients `indexed`.
coxre_record_bytes <- function(setup, sizes, indexed)
  8 * as.double(setup$obs_count) * (sizes$M - indexed + 6)

# A set-up whose record is larger than this first has R release its
# garbage (the preparation's temporaries, as large as the data), so that the
# record takes its place instead of coming on top of it: at 10^7
# observations that is a fifth of the peak memory.  The temporaries are
# R's youngest objects, so a collection of the younger generations
# releases them, without the full collection's walk over everything the
# session holds (a tenth of a second at 10^6 observations).
coxre_collect_before <- 64 * 2^20

# A .C call of one of the fit's registered routines (see above).
coxre_library_c <- function(routine, ...) do.call(.C, list(routine, ...))

# Fixed coefficients are fitted on the scale of the centred and scaled
# covariates: beta_fitting = beta * scale.  `scale` below has one entry per
# coefficient, 1 for the random ones.
coxre_unscale_bds <- function(sizes, block_sizes, blocks, border, scale) {
  border <- t(matrix(border, sizes$M, sizes$B))
  border <- border / scale[sizes$S + seq_len(sizes$B)]
  border <- sweep(border, 2L, scale, "/")
  list(block_sizes = block_sizes, blocks = blocks, border = border)
}

#' Run a native fit session on a prepared fit (internal)
#'
#' Sets the fit up with coxfit6a, calls `body(iterate)` and wraps the fit up
#' with coxfit6c, also when `body` or anything else fails in between.  A
#' preparation for the block engine (coxre_engine_prepare()) runs in
#' coxre_engine_session() instead, with the same contract.
#' `iterate(penalty = prep$penalty, start = NULL, iter.max, iter.min)` (the
#' limits default to those of prep$control) runs one iteration call
#' (coxfit6b or agfit6b) with the given penalty (list(block_sizes, blocks,
#' border), the fit's block structure) from `start` (all coefficients, fixed
#' ones on the original scale; by default where the previous call ended,
#' zero at first).  `eps`, when given, replaces the convergence tolerance of
#' the preparation for this session.  It
#' returns a list: `coefficients` (original scale), `loglik` (penalized log
#' partial likelihood at the start values and at the end), `iterations`
#' (Newton steps taken), `converged`, `log_diagonal_sum` (sum of the logs of
#' the random coefficients' pivots of the factored information matrix).
#' @return list(value = what body returned, final = the wrap-up's results:
#'   score, inverse information (list(block_sizes, blocks, border); fixed
#'   rows and columns on the original scale), factor (the factored
#'   information matrix, on the fitting scale), positive_pivots; means,
#'   scales: the fixed covariates' centring and scaling).
#' @noRd
coxre_session <- function(prep, body, eps = NULL) {
  if (isTRUE(prep$engine))
    return(coxre_engine_session(prep, body, eps))
  if (!identical(prep$checked, coxre_checked_inputs(prep)))
    coxre_check(prep)
  if (coxre_state$active)
    stop("coxre: another fit is in progress; a second one cannot start before it is wrapped up",
         call. = FALSE)
  setup <- prep$setup
  if (!is.null(eps))
    setup$convergence_eps <- as.double(eps)
  sizes <- coxre_sizes(setup)
  counting <- setup$response_columns != 2L
  routine <- if (counting) C_library_agfit6b else C_library_coxfit6b
  session <- coxre_state$session + 1
  # Registered before the fit counts as active, so that no interrupt can
  # leave it marked active without a wrap-up to come; a wrap-up with no fit
  # set up does nothing in the library.
  # `outputs_due`: the library will write the wrap-up's outputs (the set-up
  # finished and no iteration call was stopped).
  outputs_due <- FALSE
  on.exit(if (coxre_state$active && coxre_state$session == session)
            coxre_wrap_up(sizes, setup$response_columns, release_only = !outputs_due))
  coxre_state$session <- session
  coxre_state$active <- TRUE
  if (coxre_record_bytes(setup, sizes, prep$counts$indexed) > coxre_collect_before)
    gc(FALSE, full = FALSE)
  out <- coxre_engine_call(C_library_setup, setup)
  outputs_due <- TRUE
  scale <- c(rep(1, sizes$G), out$scales)
  beta <- double(sizes$M)
  # The penalty last checked, as given and as checked: runs of iteration
  # calls with one penalty check it once.
  given_penalty <- NULL
  checked_penalty <- NULL
  # its border rows one after another, as the routines read them
  border_rows <- NULL

  iterate <- function(penalty = prep$penalty, start = NULL,
                      iter.max = prep$control$iter.max,
                      iter.min = prep$control$iter.min) {
    if (!coxre_state$active || coxre_state$session != session)
      stop("coxre: this fit has been wrapped up", call. = FALSE)
    if (!identical(penalty, given_penalty)) {
      checked_penalty <<- coxre_check_penalty(prep, penalty)
      given_penalty <<- penalty
      border_rows <<- as.double(t(checked_penalty$border))
    }
    penalty <- checked_penalty
    if (!is.null(start))
      beta <<- coxre_session_start(start, sizes$M, scale)
    # The library reports a stop on a user interrupt as limit + 1 passes,
    # which needs a limit below the largest integer.
    limit <- min(coxre_count(iter.max, "iter.max"), .Machine$integer.max - 1L)
    minimum <- coxre_count(iter.min, "iter.min")
    call_routine <- function(first, last, start_beta, reference) {
      coxre_iteration_hook()
      r <- coxre_library_c(routine,
                           iterations = c(first, last),
                           beta = start_beta,
                           loglik = c(0, reference),
                           penalty_blocks = penalty$blocks,
                           penalty_border = border_rows,
                           log_diagonal_sum = 0)
      if (r$iterations[2L] > last) {
        outputs_due <<- FALSE
        coxre_interrupted()
      }
      r
    }
    r <- coxre_run_iterations(call_routine, beta, minimum, limit, setup$convergence_eps,
                              counting, prep$steps)
    beta <<- r$beta
    coxre_iteration_value(r, scale, prep$coefficient_names, limit)
  }

  value <- body(iterate)
  w <- coxre_wrap_up(sizes, setup$response_columns)
  inverse <- coxre_unscale_bds(sizes, setup$block_sizes, w$inverse_blocks,
                               w$inverse_border, scale)
  factor <- list(block_sizes = setup$block_sizes, blocks = w$factor_blocks,
                 border = t(matrix(w$factor_border, sizes$M, sizes$B)))
  list(value = value,
       final = list(score = stats::setNames(w$final_score * scale, prep$coefficient_names),
                    inverse = inverse, factor = factor,
                    positive_pivots = w$positive_pivots),
       means = stats::setNames(out$means, prep$fixed_names),
       scales = stats::setNames(out$scales, prep$fixed_names))
}

# One iterate() of a session: a single iteration call, or calls of one step
# each when the fit reports its steps (coxre_stepwise()); `call_routine`
# as there.
coxre_run_iterations <- function(call_routine, beta, minimum, limit, eps, counting, steps) {
  r <- if (is.null(steps) || limit < 1L) call_routine(minimum, limit, beta, 0)
       else coxre_stepwise(call_routine, beta, minimum, limit, eps, counting, steps)
  if (r$iterations[2L] >= limit && limit > minimum && all(is.finite(r$beta))) {
    # A call that ends at its limit on a rejected pass returns the halved
    # coefficients unevaluated, with the rejected point's log-likelihood
    # and an information matrix that was never factored.  One pass
    # without a step at the coefficients returned makes the
    # log-likelihood, the log-determinant and the wrap-up's factor and
    # inverse those of these coefficients.
    # (the rejected point's log-likelihood may be -Inf or NaN, which .C
    # refuses; a pass without a step does not use it)
    at <- call_routine(0L, 0L, r$beta, if (is.finite(r$loglik[2L])) r$loglik[2L] else 0)
    r$loglik[2L] <- at$loglik[2L]
    r$log_diagonal_sum <- at$log_diagonal_sum
    r$beta <- at$beta
  }
  r
}

# What iterate() returns from the last iteration call's outputs.
coxre_iteration_value <- function(r, scale, names, limit)
  list(coefficients = stats::setNames(r$beta / scale, names), loglik = r$loglik,
       iterations = r$iterations[2L], converged = r$iterations[2L] < limit,
       log_diagonal_sum = r$log_diagonal_sum)

#' Fit a penalized Cox model in one call (internal)
#'
#' `coxre_fit(y, x, ...)` takes the arguments of coxre_prepare() and `start`
#' (all coefficients, fixed ones on the original scale; NULL for zeros).
#' `coxre_fit_prepared(prep, start)` fits an already prepared model.
#' @return A list: `coefficients` (all, named), `fixed`, `random`, `loglik`
#'   (penalized log partial likelihood at the start and at the end),
#'   `iterations`, `converged`, `log_diagonal_sum`, `score`, `inverse` (the
#'   inverse information as list(block_sizes, blocks, border)), `var` (its
#'   fixed-effect part as a dense matrix), `factor` (the factored
#'   information, fitting scale), `positive_pivots`, `means`, `scales`,
#'   `terms` and `counts`.
#' @noRd
coxre_fit <- function(y, x = NULL, ..., start = NULL) {
  coxre_fit_prepared(coxre_prepare(y, x, ...), start)
}

#' @rdname coxre_fit
#' @noRd
coxre_fit_prepared <- function(prep, start = NULL) {
  run <- coxre_session(prep, function(iterate) iterate(start = start))
  fit <- run$value
  G <- prep$counts$random
  p <- prep$counts$fixed
  fixed <- G + seq_len(p)
  border_fixed <- nrow(run$final$inverse$border) - p + seq_len(p)
  var <- run$final$inverse$border[border_fixed, fixed, drop = FALSE]
  dimnames(var) <- list(prep$fixed_names, prep$fixed_names)
  c(list(coefficients = fit$coefficients,
         fixed = fit$coefficients[fixed],
         random = fit$coefficients[seq_len(G)]),
    fit[c("loglik", "iterations", "converged", "log_diagonal_sum")],
    run$final,
    list(var = var, means = run$means, scales = run$scales,
         terms = prep$terms, counts = prep$counts))
}

# One iteration call run as calls of one Newton step each, so that every
# step can be reported as it is taken; `call_routine(first, last, beta,
# reference)` makes one iteration call with iterations = c(first, last)
# and loglik[2] = reference.  Each call evaluates its start again (one
# pass more per step) and takes one step; the tests of convergence and of
# step-halving on the step's pass are made here from the two
# log-likelihoods returned, as the routine makes them, so that without
# step-halving the calls run the passes of the single call.  A pass
# rejected by step-halving is followed by calls without a step at the
# halved point (the routine cannot reject the first pass of a call),
# halved again here while they are rejected.  Where the single call would
# end on a rejected pass after a halved one, or a counting-process pass
# has L > 0, the calls may end elsewhere within the convergence tolerance.
# `steps$keep(seconds)` says, after the first step, whether to go on step
# by step (otherwise the rest is one call from the next accepted pass);
# `steps$report(step, loglik, change, seconds, halved)` is then told of
# every pass after the first.  Returns the last call's result, with
# iterations[2] and loglik as the single call gives them.
coxre_stepwise <- function(call_routine, beta, minimum, limit, eps, counting, steps) {
  changed <- function(reference, value) abs(1 - reference / value)
  rejected <- function(reference, value)
    isTRUE(counting && value > 0) || isTRUE(reference > value && changed(reference, value) > eps)
  converged_at <- function(k, reference, value)
    k >= minimum && isTRUE(changed(reference, value) <= eps)
  going <- NA
  report <- function(...) if (isTRUE(going)) steps$report(...)
  k <- 0L
  reference <- 0
  first <- NULL
  repeat {
    started <- proc.time()[["elapsed"]]
    before <- beta
    r <- call_routine(max(0L, minimum - k), 1L, beta, reference)
    if (is.null(first))
      first <- r$loglik[1L]
    if (isTRUE(counting && r$loglik[1L] > 0)) {
      # every later pass is rejected too: the rest as one call
      r <- call_routine(max(0L, minimum - k), limit - k, before, reference)
      k <- k + r$iterations[2L]
      break
    }
    # diverged, which no later pass mends (a comparison with a
    # not-a-number rejects nothing), or converged on the call's first pass
    if (!all(is.finite(r$beta))) {
      k <- limit
      break
    }
    if (r$iterations[2L] == 0L)
      break
    L0 <- r$loglik[1L]
    L1 <- r$loglik[2L]
    beta <- r$beta
    k <- k + 1L
    halved <- rejected(L0, L1)
    if (is.na(going))
      going <- isTRUE(steps$keep(proc.time()[["elapsed"]] - started))
    report(k, L1, changed(L0, L1), proc.time()[["elapsed"]] - started, halved)
    reference <- L0
    if (!halved) {
      if (converged_at(k, L0, L1) || k >= limit)
        break
      if (!going) {
        r <- call_routine(max(0L, minimum - k), limit - k, beta, reference)
        k <- k + r$iterations[2L]
        break
      }
      next
    }
    if (k >= limit)
      break
    # the halved point, evaluated without a step until it is accepted
    repeat {
      started <- proc.time()[["elapsed"]]
      r <- call_routine(max(0L, minimum - k - 1L), 0L, beta, reference)
      k <- k + 1L
      L <- r$loglik[1L]
      again <- rejected(reference, L)
      report(k, L, changed(reference, L), proc.time()[["elapsed"]] - started, again)
      if (!again || k >= limit)
        break
      beta <- 0.5 * (before + beta)
    }
    if ((!again && converged_at(k, reference, L)) || k >= limit)
      break
    if (!going) {
      r <- call_routine(max(0L, minimum - k), limit - k, beta, reference)
      k <- k + r$iterations[2L]
      break
    }
  }
  r$iterations[2L] <- min(k, limit)
  r$loglik <- c(first, r$loglik[2L])
  r
}

# The coefficients a session's iterations start from, `start` on the
# fit's scale, checked to be M finite values.
coxre_session_start <- function(start, M, scale) {
  if (!is.numeric(start) || length(start) != M || any(!is.finite(start)))
    stop(sprintf("coxre: start must hold %d finite values", M), call. = FALSE)
  as.double(start) * scale
}

# Option qemb.iteration.hook, a function, is called as the native
# iterations begin: the tests learn so when a fit is past its set-up.
coxre_iteration_hook <- function() {
  hook <- getOption("qemb.iteration.hook")
  if (is.function(hook))
    hook()
}
