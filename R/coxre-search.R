# The fit stage of coxre(): the fit of a prepared model, at a given penalty
# in one native session, or at the parameters that maximize the Laplace
# criterion (coxre_search()).
#
# Interface.  coxre_run(prep, model, control) takes the prepared fit and the
# penalty model of coxre_penalty_model():
#   model$start, model$lower, model$upper  the parameter vector `par` to
#       start from and the bounds of the search on it;
#   model$build(par)  list(penalty = list(block_sizes, blocks, border) in the
#       layout of prep, log_det = log|Sigma|, the log-determinant of the
#       random effects' covariance matrix at par);
#   model$covariances(par), model$terms  the terms' covariance matrices and
#       the terms themselves (their parametrizations and coefficients);
#   model$estimate  TRUE to search par, FALSE to fit at model$build(start);
#   model$coefficients_start  NULL, or the coefficients (in the layout of
#       prep) from which a fit at given covariances starts (zero otherwise).
# It returns coxre_session()'s result (of the fit at the estimate) with
# value = list(final (the last iteration call), null (the penalized
# log-likelihood at zero), par (where the final fit was made), log_det (at
# par), evaluations (list of the search's evaluations, each with par,
# value, converged, coefficients, null), at_bound (one flag per parameter),
# search_failed).
coxre_run <- function(prep, model, control) {
  report <- coxre_reporter(control)
  if (!model$estimate) {
    built <- NULL
    run <- coxre_session(prep, function(iterate) {
      built <<- model$build(model$start)
      iterate(built$penalty, start = if (is.null(model$coefficients_start))
                                       double(prep$counts$coefficients)
                                     else model$coefficients_start)
    })
    report$fit(run$value)
    final <- run$value
    run$value <- list(final = final, null = final$loglik[1L], par = model$start,
                      log_det = built$log_det, evaluations = list(),
                      at_bound = logical(length(model$start)), search_failed = FALSE)
    return(run)
  }
  search <- coxre_search(prep, coxre_model_parametrization(model), control, report)
  run <- search$session
  final <- run$value
  # the partial first fit is no evaluation of the criterion
  evaluations <- lapply(Filter(function(e) !e$partial, search$evaluations), function(e)
    list(par = e$phi, value = e$value, converged = e$converged,
         coefficients = e$coefficients, null = e$null))
  run$value <- list(final = final, null = search$evaluations[[1L]]$null,
                    par = search$phi,
                    log_det = search$evaluations[[search$last]]$log_det,
                    evaluations = evaluations, at_bound = search$at_bound,
                    search_failed = search$search_failed)
  run
}

# What a fit tells as it goes: with control$verbose every evaluation of the
# variance search and every fit's Newton steps, as messages; otherwise, in
# an interactive session, a line of progress once the search has run for
# two seconds.
coxre_reporter <- function(control) {
  verbose <- isTRUE(control$verbose)
  started <- proc.time()[["elapsed"]]
  progress <- !verbose && interactive()
  shown <- FALSE
  list(
    evaluation = function(i, variances, e) {
      if (verbose) {
        message(sprintf("coxre: evaluation %d: variance %s: integrated loglik %.10g, %d Newton step%s%s, %.2f s",
                        i, paste(format(variances, digits = 8), collapse = ", "),
                        e$value, e$iterations, if (e$iterations == 1L) "" else "s",
                        if (e$converged) "" else " (not converged)", e$seconds))
      } else if (progress && proc.time()[["elapsed"]] - started > 2) {
        cat(sprintf("\rcoxre: variance search, evaluation %d, variance %s   ", i,
                    paste(format(variances, digits = 4), collapse = ", ")))
        utils::flush.console()
        shown <<- TRUE
      }
    },
    fit = function(fit) {
      if (verbose)
        message(sprintf("coxre: fit: %d Newton step%s, penalized loglik %.10g%s",
                        fit$iterations, if (fit$iterations == 1L) "" else "s",
                        fit$loglik[2L], if (fit$converged) "" else " (not converged)"))
    },
    done = function(n) {
      if (shown)
        cat(sprintf("\rcoxre: variance search done after %d evaluations.\n", n))
    })
}

# The variance search: the covariance parameters that maximize the Laplace
# criterion
#   c(phi) = L(beta, b) - 1/2 sum_t q_t log|Sigma_t| - 1/2 log|H_bb|
# at the penalized fit for the covariances Sigma_t(phi) of the random terms.
#
# The search works on an unconstrained parameter vector phi of all terms,
# described by a parametrization (see coxre_model_parametrization()):
#   start, lower, upper   phi to start from and its bounds;
#   covariance(phi)       the list of k_t x k_t covariance matrices Sigma_t;
#   parameters(sigma)     phi of a list of covariance matrices (the inverse);
#   build(phi)            list(penalty (for iterate()), log_det = log|Sigma|);
#   index                 one matrix per term: row l holds the positions of
#                         level l's k_t coefficients among the random ones;
#   moments(b, C)         the terms' moments T_t (below) from the random
#                         coefficients and the stored part of H_bb^-1;
#   variances(phi)        the variances, as the verbose report shows them.
#
# Every evaluation is a session of its own, so that the wrap-up hands over
# the factored information matrix: with the random coefficients first, its
# leading rows are the factor of H_bb, whose inverse C gives the moment
# statistics T_t = sum_l (b_l b_l' + C_l) of each term (C_l its level-l
# block).  They give the derivative of the criterion with H_bb's dependence
# on b held fixed,
#   a_i = 1/2 sum_t tr((Omega_t T_t Omega_t - q_t Omega_t) dSigma_t/dphi_i),
# with Omega_t = Sigma_t^-1, and the fixed point Sigma_t = T_t / q_t.  What
# a leaves out (the change of H_bb with the fitted b) is a smooth function
# r of phi; along the step d between two evaluations its mean follows from
# the criterion values, d'r = c_k - c_j - (integral of a along d), the
# integral taken with the moments linear along the step.
# The search takes fixed-point (secant) steps while no fit is near and
# Newton steps on a + r near the maximum, each from the best fit so far
# within a trust radius, so that it ends at the maximum of the criterion
# itself after a few fits, each started from the fits before.

# The inverse of H_bb from the wrap-up's factor of the information matrix:
# the leading G rows and columns of L D L' with the random coefficients
# first are H_bb's own factor.  The stored positions only (blocks and
# border rows), as a list(block_sizes, blocks, border).
coxre_random_inverse <- function(factor, G) {
  S <- sum(factor$block_sizes)
  border <- factor$border[seq_len(G - S), seq_len(G), drop = FALSE]
  out <- .C("gchol_bdsinv", length(factor$block_sizes), factor$block_sizes,
            as.integer(G), blocks = factor$blocks, border = as.double(t(border)),
            0, 1L, PACKAGE = "qemb")
  list(block_sizes = factor$block_sizes, blocks = out$blocks,
       border = t(matrix(out$border, G, G - S)))
}

# Elements (i[k], j[k]) of a symmetric matrix held as list(block_sizes,
# blocks, border); each pair must lie in one block or in the border.
coxre_bds_elements <- function(x, i, j)
  coxre_bds_take(x, coxre_bds_positions(x, i, j))

# The random coefficients after one more Newton step from the end of the
# session's fit, taken with the wrap-up's score and factor.  With the
# block-limited information of sparse storage the coefficients converge
# linearly, and the moments below, unlike the criterion, change to first
# order with them; this step costs no pass over the data.
coxre_next_random <- function(session, G) {
  factor <- session$final$factor
  M <- length(session$final$score)
  # the factor is that of the fitting scale, on which the fixed
  # coefficients are the original ones times their scales
  score <- session$final$score / c(rep(1, G), session$scales)
  out <- .C("gchol_bdssolve", length(factor$block_sizes), factor$block_sizes,
            as.integer(M), factor$blocks, as.double(t(factor$border)), 0,
            y = as.double(score), 1L, PACKAGE = "qemb")
  step <- out$y[seq_len(G)]
  if (!all(is.finite(step)))
    return(session$value$coefficients[seq_len(G)])
  session$value$coefficients[seq_len(G)] + step
}

# T_t = sum_l (b_l b_l' + C_l) of every term.
coxre_term_moments <- function(index, random, inverse) {
  diagonal <- NULL
  lapply(index, function(at) {
    k <- ncol(at)
    moments <- crossprod(matrix(random[at], nrow(at), k))
    for (u in seq_len(k)) for (v in seq_len(u)) {
      if (u == v) {
        if (is.null(diagonal))
          diagonal <<- bds_diagonal(inverse$block_sizes, inverse$blocks, inverse$border)
        s <- sum(diagonal[at[, u]])
      } else {
        s <- sum(coxre_bds_elements(inverse, at[, u], at[, v]))
      }
      moments[u, v] <- moments[u, v] + s
      if (u != v)
        moments[v, u] <- moments[v, u] + s
    }
    moments
  })
}

# The covariances' derivatives dSigma_t/dphi_i by central differences of the
# parametrization: list over i of lists over t.
coxre_covariance_derivatives <- function(parametrization, phi, h = 1e-5) {
  lapply(seq_along(phi), function(i) {
    up <- down <- phi
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    Map(function(a, b) (a - b) / (2 * h),
        parametrization$covariance(up), parametrization$covariance(down))
  })
}

# a(phi) for given moments T_t (see the head of this file).
coxre_fixed_gradient <- function(parametrization, phi, moments, sizes) {
  sigma <- parametrization$covariance(phi)
  derivatives <- coxre_covariance_derivatives(parametrization, phi)
  inner <- Map(function(s, m, q) {
    omega <- solve(s)
    omega %*% m %*% omega - q * omega
  }, sigma, moments, sizes)
  vapply(derivatives, function(ds)
    0.5 * sum(vapply(seq_along(ds), function(t) sum(inner[[t]] * ds[[t]]), 0)), 0)
}

# Its Jacobian in phi with the moments held fixed, by central differences.
coxre_fixed_jacobian <- function(parametrization, phi, moments, sizes, h = 1e-4) {
  k <- length(phi)
  jacobian <- matrix(0, k, k)
  for (i in seq_len(k)) {
    up <- down <- phi
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    jacobian[, i] <- (coxre_fixed_gradient(parametrization, up, moments, sizes) -
                        coxre_fixed_gradient(parametrization, down, moments, sizes)) / (2 * h)
  }
  (jacobian + t(jacobian)) / 2
}

# The parametrization of the search from the penalty model of
# coxre_penalty_model(): its parameter vector, bounds and covariances; the
# terms' coefficient positions; and their moments T_t.  A term with a
# relationship matrix K (covariance theta K) has the moment
# b'K^-1 b + tr(K^-1 C) of its one column, for which the same gradient and
# fixed point hold with Sigma_t = theta.
coxre_model_parametrization <- function(model) {
  rterms <- model$terms
  # bounds a little inside, so that exp() of a bound is not outside the
  # variances' bounds by a rounding
  relationship_moments <- lapply(rterms, function(t)
    if (!is.null(t$relationship)) coxre_relationship_moment(t, t$coefficients[, 1L]))
  inside <- function(x, towards) ifelse(is.finite(x), x + towards * 8 * .Machine$double.eps *
                                          pmax(1, abs(x)), x)
  list(start = model$start, lower = inside(model$lower, 1), upper = inside(model$upper, -1),
       covariance = function(phi) unname(model$covariances(phi)),
       parameters = function(sigma) unlist(lapply(seq_along(rterms), function(i)
         rterms[[i]]$covariance$par(sigma[[i]])), use.names = FALSE),
       build = model$build,
       variances = function(phi)
         unlist(lapply(coxre_user_covariances(rterms, model$covariances(phi)), diag),
                use.names = FALSE),
       index = lapply(rterms, `[[`, "coefficients"),
       moments = function(random, inverse)
         Map(function(at, relationship) {
           if (is.null(relationship))
             return(coxre_term_moments(list(at), random, inverse)[[1L]])
           relationship(random[at[, 1L]], inverse)
         }, lapply(rterms, `[[`, "coefficients"), relationship_moments))
}

# b'K^-1 b + tr(K^-1 C) of a relationship term with effects b at positions
# `at`: K^-1 is held in packed blocks and dense border parts.  The result is
# a function(b, inverse) of the effects and the stored part of H_bb^-1;
# what depends only on K and on the layout of the inverse (the same at every
# evaluation of a search) is worked out at its first call.
coxre_relationship_moment <- function(t, at) {
  rel <- t$relationship
  plan <- NULL
  make_plan <- function(inverse) {
    out <- list(block_sizes = inverse$block_sizes, covered = NULL, border = NULL)
    if (rel$covered > 0L) {
      packed <- packed_layout(rel$block_sizes)
      weights <- ifelse(packed$row == packed$column, 1, 2) * rel$blocks
      b_row <- packed$row
      b_column <- packed$column
      i <- at[packed$row]
      j <- at[packed$column]
      out$covered <- list(weights = weights, b_row = b_row, b_column = b_column,
                          cells = coxre_bds_positions(inverse, i, j))
    }
    out$border <- lapply(rel$border, function(part) {
      pos <- at[part$rows]
      list(rows = part$rows, inverse = part$inverse, weights = as.vector(part$inverse),
           cells = coxre_bds_positions(inverse, rep(pos, length(pos)),
                                       rep(pos, each = length(pos))))
    })
    out
  }
  function(b, inverse) {
    if (is.null(plan) || !identical(plan$block_sizes, inverse$block_sizes))
      plan <<- make_plan(inverse)
    total <- 0
    if (!is.null(plan$covered)) {
      cov <- plan$covered
      total <- sum(cov$weights * (b[cov$b_row] * b[cov$b_column] +
                                    coxre_bds_take(inverse, cov$cells)))
    }
    for (part in plan$border)
      total <- total + sum(b[part$rows] * (part$inverse %*% b[part$rows])) +
        sum(part$weights * coxre_bds_take(inverse, part$cells))
    matrix(total, 1L, 1L)
  }
}

# Where elements (i[k], j[k]) of a symmetric matrix held as
# list(block_sizes, blocks, border) are stored: list(in_border, block (the
# positions in blocks of those not in the border), border (the matrix
# indices in border of the others), for coxre_bds_take().
coxre_bds_positions <- function(x, i, j) {
  S <- sum(x$block_sizes)
  high <- pmax(i, j)
  low <- pmin(i, j)
  in_border <- high > S
  block <- NULL
  if (any(!in_border)) {
    if (all(x$block_sizes == 1L)) {
      block <- high[!in_border]
    } else {
      layout <- packed_layout(x$block_sizes)
      block <- match((high[!in_border] - 1) * S + low[!in_border],
                     (layout$row - 1) * S + layout$column)
    }
  }
  list(in_border = in_border, block = block,
       border = cbind(high[in_border] - S, low[in_border]))
}

coxre_bds_take <- function(x, cells) {
  out <- double(length(cells$in_border))
  out[cells$in_border] <- x$border[cells$border]
  if (!is.null(cells$block))
    out[!cells$in_border] <- x$blocks[cells$block]
  out
}

#' The variance search (internal)
#'
#' Maximizes the Laplace criterion over the parameters of `parametrization`
#' for the prepared fit `prep`.  Every evaluation is a session; the first
#' starts from zero at the user's tolerance (on large data: 4 Newton steps,
#' and it is no evaluation of the criterion), the others from the fits before
#' (projected along the last step) with the tolerance `min(eps, 1e-12)` and
#' at least 2 Newton steps, so that the criterion values are smooth in phi.
#' The search stops when the Newton step on the criterion's gradient is below
#' `control$ml.tol` in every free parameter, with the gradient estimated along
#' enough directions; the last evaluation is then the fit at the estimate.
#' @return list(session (coxre_session()'s result of the estimate's fit),
#'   phi, last (the number of the estimate's evaluation), evaluations (list
#'   of phi, value, converged, iterations, null, coefficients, log_det,
#'   partial), at_bound, search_failed).
#' @noRd
coxre_search <- function(prep, parametrization, control, report = coxre_reporter(control)) {
  k <- length(parametrization$start)
  lower <- parametrization$lower
  upper <- parametrization$upper
  index <- parametrization$index
  sizes <- vapply(index, nrow, integer(1))
  G <- prep$counts$random
  M <- prep$counts$coefficients
  tol <- control$ml.tol
  tight_eps <- min(control$eps, 1e-12)
  inner_max <- max(control$iter.max, 200L)
  max_evaluations <- 30L + 10L * k
  # evaluations without a gain beyond noise after which the steps are taken
  # not to settle
  stall_limit <- 6L + 2L * k
  stalled <- 0L
  near <- 0.3
  separation <- 0.005
  # With sparse storage the coefficients converge linearly, and the
  # criterion, unlike the penalized likelihood, lags to first order.  Where
  # passes are cheap every evaluation carries on in runs of 3 steps until no
  # coefficient moves by more than 1e-9 (relative); on large data the
  # projected starts and 2 steps at least keep the lag below what the
  # search's steps resolve.
  cheap <- prep$counts$n * (prep$counts$fixed + 1) <= 2e5
  settle <- prep$counts$sparse > 0L && cheap

  evaluations <- list()
  evaluate <- function(phi, start, tight, partial = FALSE) {
    started <- proc.time()[["elapsed"]]
    sigma <- parametrization$covariance(phi)
    built <- parametrization$build(phi)
    penalty <- built$penalty
    session <- coxre_session(prep, function(iterate) {
      if (partial) {
        fit <- iterate(penalty, start = start, iter.max = min(4L, control$iter.max))
        fit$converged <- TRUE
        return(fit)
      }
      if (!tight)
        return(iterate(penalty, start = start))
      fit <- iterate(penalty, start = start, iter.max = inner_max,
                     iter.min = min(2L, inner_max))
      steps <- fit$iterations
      while (settle && fit$converged && steps < inner_max) {
        before <- fit
        fit <- iterate(penalty, iter.max = 3L, iter.min = 3L)
        steps <- steps + 3L
        change <- max(abs(fit$coefficients - before$coefficients))
        # where the block-limited information is not positive definite the
        # steps can run away; the fit as it stood is then the best there is
        if (!is.finite(change))
          return(before)
        fit$iterations <- steps
        if (change <= 1e-9 * max(1, abs(before$coefficients))) {
          fit$converged <- TRUE
          break
        }
        fit$converged <- steps < inner_max
      }
      fit
    }, eps = if (tight) tight_eps else control$eps)
    fit <- session$value
    factor <- session$final$factor
    if (!all(is.finite(fit$coefficients)) || !coxre_all_finite(factor$blocks) ||
        !coxre_all_finite(factor$border))
      coxre_stop_not_finite(prep$counts$sparse > 0L)
    inverse <- coxre_random_inverse(session$final$factor, G)
    moments <- parametrization$moments(coxre_next_random(session, G), inverse)
    value <- fit$loglik[2L] - 0.5 * built$log_det - 0.5 * fit$log_diagonal_sum
    e <- list(phi = phi, value = if (is.finite(value)) value else -Inf,
              log_det = built$log_det, number = length(evaluations) + 1L,
              moments = moments,
              gradient = coxre_fixed_gradient(parametrization, phi, moments, sizes),
              jacobian = coxre_fixed_jacobian(parametrization, phi, moments, sizes),
              fixed_point = pmin(pmax(parametrization$parameters(
                Map(`/`, moments, sizes)), lower), upper),
              coefficients = fit$coefficients, converged = fit$converged,
              iterations = fit$iterations, null = fit$loglik[1L], tight = tight,
              partial = partial,
              seconds = proc.time()[["elapsed"]] - started)
    evaluations[[length(evaluations) + 1L]] <<- e
    report$evaluation(length(evaluations), parametrization$variances(phi), e)
    list(e = e, session = session)
  }

  start <- pmin(pmax(parametrization$start, lower), upper)
  # On large data the first fit, from zero, only has to show where the
  # fixed-point step goes: 4 Newton steps, and it stays out of the pairs.
  first <- evaluate(start, NULL, cheap, partial = !cheap)
  current <- first$e
  session <- first$session
  previous <- NULL
  search_failed <- TRUE
  free <- rep(TRUE, k)
  # The current evaluation is the best so far; a step that lowers the
  # criterion is refused and the next one taken within a quarter of it.
  radius <- 2
  parabolic <- FALSE
  repeat {
    if (length(evaluations) >= max_evaluations || stalled >= stall_limit)
      break
    # pairs of tight evaluations near the current one
    pairs <- Filter(function(e) !identical(e, current) && !e$partial &&
                      max(abs(e$phi - current$phi)) <= near &&
                      max(abs(e$phi - current$phi)) > 0, evaluations)
    at_lower <- current$phi <= lower
    at_upper <- current$phi >= upper
    probe_step <- FALSE
    if (current$partial || length(pairs) == 0L) {
      step <- current$fixed_point - current$phi
      if (!is.null(previous)) {
        # a secant (Broyden) step on the fixed-point residual R, from -I
        s_ <- current$phi - previous$phi
        y_ <- step - (previous$fixed_point - previous$phi)
        B <- -diag(k) + outer(y_ + s_, s_) / sum(s_ * s_)
        secant <- tryCatch(-solve(B, step), error = function(e) NULL)
        if (!is.null(secant) && all(is.finite(secant)) && sum(secant * step) > 0 &&
            max(abs(secant)) <= 3 * max(abs(step)))
          step <- secant
      }
      newton <- FALSE
    } else {
      # The pairs nearest the current evaluation carry the gradient's
      # correction: the farther ones only where they measure a direction
      # that the nearer ones leave out, since r varies along a long step.
      distance <- vapply(pairs, function(e) max(abs(current$phi - e$phi)), 0)
      pairs <- pairs[order(distance)]
      distance <- sort(distance)
      D <- matrix(vapply(pairs, function(e) current$phi - e$phi, double(k)),
                  ncol = k, byrow = TRUE)
      y <- vapply(pairs, function(e)
        current$value - e$value - coxre_gradient_integral(parametrization, e, current, sizes), 0)
      slope <- matrix(vapply(pairs, function(e) {
        d <- current$phi - e$phi
        drop(current$gradient - e$gradient - ((e$jacobian + current$jacobian) / 2) %*% d)
      }, double(k)), ncol = k, byrow = TRUE)
      # Each pair measures the mean of r over its step; r is taken as
      # constant near the current evaluation.  A pair closer than
      # `separation` measures it only through the difference of two nearly
      # equal criterion values, and is used only when there is no other.
      resolved <- distance >= separation
      shortest <- if (any(resolved)) min(distance[resolved]) else distance[1L]
      use <- distance <= 3 * shortest & (resolved | !any(resolved))
      for (j in which(!use))
        if (qr(D[use | seq_along(use) == j, , drop = FALSE], tol = 1e-3)$rank >
            qr(D[use, , drop = FALSE], tol = 1e-3)$rank)
          use[j] <- TRUE
      r <- drop(coxre_pseudo_inverse(D[use, , drop = FALSE] / distance[use]) %*%
                  (y[use] / distance[use]))
      # One parameter with resolved pairs on both sides: r linear, from the
      # nearest pair on each side (each measures r at its midpoint).
      close <- resolved & distance <= 0.05
      if (k == 1L && any(close & D[, 1L] > 0) && any(close & D[, 1L] < 0)) {
        above <- which(close & D[, 1L] < 0)[1L]
        below <- which(close & D[, 1L] > 0)[1L]
        mid <- -c(D[above, 1L], D[below, 1L]) / 2
        mean_r <- c(y[above] / D[above, 1L], y[below] / D[below, 1L])
        r <- mean_r[1L] - mid[1L] * (mean_r[2L] - mean_r[1L]) / (mid[2L] - mid[1L])
        use <- seq_along(use) %in% c(above, below)
      }
      pinv <- coxre_pseudo_inverse(D[use, , drop = FALSE] / distance[use])
      slope <- slope[use, , drop = FALSE] / distance[use]
      jacobian <- current$jacobian + t(pinv %*% slope)
      jacobian <- (jacobian + t(jacobian)) / 2
      g <- current$gradient + r
      # a variance at a bound stays there while the gradient points out
      free <- !((at_lower & g <= 0) | (at_upper & g >= 0))
      step <- double(k)
      if (any(free)) {
        jf <- jacobian[free, free, drop = FALSE]
        ok <- all(eigen(jf, symmetric = TRUE, only.values = TRUE)$values < 0)
        step[free] <- if (ok) -solve(jf, g[free])
                      else (current$fixed_point - current$phi)[free]
      }
      newton <- TRUE
      spanned <- sum(free) == 0L ||
        qr(D[, free, drop = FALSE], tol = 1e-3)$rank >= sum(free)
      size <- max(abs(step))
      # Near the maximum, pairs on one side only measure r's mean off to
      # that side; a probe on the other side makes the estimate symmetric
      # about the current evaluation.
      nearest <- which(use)[1L]
      symmetric <- any(D[use, , drop = FALSE] %*% D[nearest, ] < 0)
      probe_step <- FALSE
      if (spanned && size < 2 * separation && !symmetric) {
        step <- D[nearest, ] * min(1, 0.02 / shortest)
        probe_step <- TRUE
      }
      if (probe_step) {
      } else if (size < (limit <- if (!cheap && symmetric) 3 * tol else tol)) {
        # With one parameter the criterion values about the end point have
        # the last word: r, taken from pairs farther off, may lag behind
        # its value here.  The vertex of their parabola ends the search.
        vertex <- if (k == 1L && free) coxre_parabola_vertex(current, pairs, 10 * tol) else NA
        if (spanned && is.finite(vertex) && abs(vertex - current$phi) > limit) {
          step <- vertex - current$phi
          parabolic <- TRUE
        } else if (spanned) {
          search_failed <- FALSE
          break
        } else {
          # probe a free direction that no pair has measured
          basis <- qr.Q(qr(t(D[, free, drop = FALSE])), complete = TRUE)
          probe <- double(k)
          probe[free] <- basis[, ncol(basis)]
          step <- 0.02 * probe
        }
      }
    }
    step[!free] <- 0
    if (!probe_step && max(abs(step)) > radius)
      step <- step * (radius / max(abs(step)))
    target <- pmin(pmax(current$phi + step, lower), upper)
    if (max(abs(target - current$phi)) == 0) {
      search_failed <- !newton
      break
    }
    warm <- current$coefficients
    if (!is.null(previous)) {
      # project the coefficients along the last step
      d <- current$phi - previous$phi
      along <- sum(d * (target - current$phi)) / sum(d * d)
      if (is.finite(along) && abs(along) <= 2)
        warm <- current$coefficients + along * (current$coefficients - previous$coefficients)
    }
    # fits far from the maximum need not be carried to full precision
    next_fit <- evaluate(target, warm, TRUE)
    size <- max(abs(target - current$phi))
    noise <- 1e-10 * max(1, abs(current$value))
    stalled <- if (next_fit$e$value > current$value + 10 * noise) 0L else stalled + 1L
    if (next_fit$e$value >= current$value - noise) {
      previous <- current
      current <- next_fit$e
      session <- next_fit$session
      if (size >= 0.9 * radius)
        radius <- min(2 * radius, 2)
    } else if (!probe_step) {
      radius <- size / 4
    }
    if (parabolic) {
      search_failed <- FALSE
      break
    }
  }
  if (search_failed || cheap) {
    # Where the steps do not settle (a flat or irregular criterion), and on
    # small data, where a fit costs milliseconds, a bracketing search over
    # the criterion about the best evaluation, with the same warm-started
    # fits, finishes the work.
    nearest <- function(phi) {
      distance <- vapply(evaluations, function(e) max(abs(e$phi - phi)), 0)
      evaluations[[which.min(distance)]]$coefficients
    }
    polish <- function(phi) {
      phi <- pmin(pmax(phi, lower), upper)
      for (e in evaluations)
        if (identical(e$phi, phi) && !e$partial)
          return(e$value)
      out <- evaluate(phi, nearest(phi), TRUE)
      if (out$e$value > current$value) {
        current <<- out$e
        session <<- out$session
      }
      if (is.finite(out$e$value)) out$e$value else -.Machine$double.xmax / 4
    }
    reach <- if (search_failed) 0.2 else 0.05
    polish_tol <- if (search_failed) tol else min(tol, 1e-6)
    if (k == 1L) {
      stats::optimize(polish, c(max(lower, current$phi - reach),
                                min(upper, current$phi + reach)),
                      maximum = TRUE, tol = polish_tol)
      search_failed <- FALSE
    } else {
      opt <- stats::optim(current$phi, polish, method = "L-BFGS-B",
                          lower = lower, upper = upper,
                          control = list(fnscale = -1, pgtol = 0,
                                         factr = max(1, polish_tol^2 / .Machine$double.eps),
                                         ndeps = rep(1e-4, k), maxit = 100L))
      search_failed <- opt$convergence != 0L
    }
  }
  report$done(length(evaluations))
  phi <- current$phi
  list(session = session, phi = phi, last = current$number,
       evaluations = lapply(evaluations, function(e)
         e[c("phi", "value", "converged", "iterations", "null", "coefficients",
             "log_det", "partial")]),
       at_bound = phi - lower < 1e-3 | upper - phi < 1e-3,
       search_failed = search_failed)
}

# The integral of a along the segment from evaluation `from` to `to`, with
# the moments taken linear along it (Gauss-Legendre, 5 points): exact for
# the parametrization's own curvature, such as a's exp(-phi) in a log
# variance.
coxre_gradient_integral <- function(parametrization, from, to, sizes) {
  nodes <- c(-0.9061798459386640, -0.5384693101056831, 0, 0.5384693101056831,
             0.9061798459386640)
  weights <- c(0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
               0.4786286704993665, 0.2369268850561891)
  d <- to$phi - from$phi
  total <- 0
  for (i in seq_along(nodes)) {
    t <- (nodes[i] + 1) / 2
    moments <- Map(function(a, b) (1 - t) * a + t * b, from$moments, to$moments)
    a <- coxre_fixed_gradient(parametrization, from$phi + t * d, moments, sizes)
    total <- total + weights[i] / 2 * sum(a * d)
  }
  total
}

# The vertex of the parabola through evaluation `at` of one parameter and
# the nearest evaluations on either side of it among `others`, each at least
# `apart` from it; NA where there is none on a side or the parabola is not
# concave there.
coxre_parabola_vertex <- function(at, others, apart) {
  d <- vapply(others, function(e) e$phi - at$phi, 0)
  value <- vapply(others, function(e) e$value, 0)
  above <- which(d >= apart)
  below <- which(d <= -apart)
  if (!length(above) || !length(below))
    return(NA_real_)
  a <- above[which.min(d[above])]
  b <- below[which.max(d[below])]
  # slopes of the chords to either side; their change is the curvature
  upper <- (value[a] - at$value) / d[a]
  lower <- (at$value - value[b]) / -d[b]
  curvature <- (upper - lower) / ((d[a] - d[b]) / 2)
  if (!is.finite(curvature) || curvature >= 0)
    return(NA_real_)
  vertex <- at$phi + d[a] / 2 - upper / curvature
  # an extrapolation no farther than the span of the three
  if (abs(vertex - at$phi) > d[a] - d[b])
    return(NA_real_)
  vertex
}

# The Moore-Penrose inverse of a small matrix.
coxre_pseudo_inverse <- function(x) {
  s <- svd(x)
  keep <- s$d > 1e-10 * max(s$d)
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}
