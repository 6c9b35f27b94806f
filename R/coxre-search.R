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
    exact_inputs <- coxre_exact_inputs(prep)
    run <- coxre_session(prep, function(iterate) {
      built <<- model$build(model$start)
      start <- model$coefficients_start
      fit <- iterate(built$penalty, start = if (is.null(start)) double(prep$counts$coefficients)
                                            else start)
      # A refit from another fit's coefficients (a profile's) carries its
      # block-limited steps on until the coefficients settle, as the
      # variance search's fits do: from a start that close, the penalized
      # likelihood converges while the exact criterion still lags them.
      if (is.null(start) || is.null(exact_inputs) || !fit$converged)
        return(fit)
      settled <- coxre_settle(iterate, built$penalty, fit, max(prep$control$iter.max, 200L))
      settled$settled <- NULL
      settled$converged <- TRUE
      settled
    })
    run <- coxre_exact_session(run, exact_inputs, built$penalty)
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

# A converged fit carried on in runs of 3 Newton steps (`iterate` of a
# session, with `penalty`) until no coefficient moves by more than 1e-9
# (relative to the largest, at least 1), or `limit` steps in all: the fit,
# with `settled` TRUE or FALSE (NULL where the steps ran away, which
# returns the fit as it stood before them).
coxre_settle <- function(iterate, penalty, fit, limit) {
  steps <- fit$iterations
  fit$settled <- FALSE
  while (steps < limit) {
    before <- fit
    fit <- iterate(penalty, iter.max = 3L, iter.min = 3L)
    steps <- steps + 3L
    change <- max(abs(fit$coefficients - before$coefficients))
    # where the block-limited information is not positive definite the
    # steps can run away; the fit as it stood is then the best there is
    if (!is.finite(change)) {
      before$settled <- NULL
      return(before)
    }
    fit$iterations <- steps
    fit$settled <- change <= 1e-9 * max(1, abs(before$coefficients))
    if (fit$settled)
      break
  }
  fit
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
#   variances(phi)        the variances, as the verbose report shows them;
#   coupled               optional, one flag per term: TRUE where the
#                         penalty couples the term's levels (a relationship
#                         matrix); where it is missing every term counts as
#                         coupled, which costs the search only speed.
#
# Every evaluation ends with a wrap-up (a session of its own; on the block
# engine, of one fit held open for all evaluations after the first), which
# hands over the factored information matrix H: with the random
# coefficients first, its leading rows are the factor of H_bb, whose
# inverse C gives the moment statistics T_t = sum_l (b_l b_l' + C_l) of
# each term (C_l its level-l block; sum_lm K^-1_lm (b_l b_m + C_lm) for a
# relationship matrix K).  With
# P(phi) the penalty and D_i = -dP/dphi_i, the criterion's gradient is
#   g_i = a_i + r_i,
#   a_i = 1/2 sum_t tr((Omega_t T_t Omega_t - q_t Omega_t) dSigma_t/dphi_i),
#   r_i = -1/2 (d log|H_bb| / d theta) v_i,   v_i = H^-1 (D_i b, 0),
# with Omega_t = Sigma_t^-1: a holds b and H's dependence on the fitted
# coefficients theta = (b, beta) fixed (its zero is the fixed point
# Sigma_t = T_t / q_t), and r is that dependence, along v_i = d theta /
# d phi_i.  v_i is solved with the session's factor; r is measured at the
# start of the next session, by a pass per parameter at theta + h v_i with
# the evaluation's penalty, which reports log|H_bb| there, before that
# session chooses its step and fits.  With sparse storage H is
# block-limited and so is v_i (except where the exact log|H_bb| is taken,
# coxre_exact_state(): then the criterion, C, v_i and r are exact, r as
# tr(C dH_bb) along v_i from one sweep of the data); the fitted
# coefficients of successive evaluations measure what it leaves out,
# along each step (a secant
# correction carried from step to step), and where the fits are settled
# the criterion values of evaluations a short step apart measure what the
# gradient still misses.  The Hessian of c is taken as
#   J_ij + (D_j b)' H^-1 (D_i b) + 1/2 tr(D_j C D_i C) + E_ij,
# J the Jacobian of a with T held, the next two terms the change of T
# with phi (through b and through C; the trace over the stored part of C,
# for terms whose levels are not coupled, and over the diagonal blocks),
# and E a secant correction for the change of r, updated from the
# gradients of successive evaluations.  (With one parameter stored sparse
# and steps that are not cheap, the secant of the last two measured
# gradients replaces that Hessian once there is one: there the model is a
# small difference of large terms, several times too curved.)  The search
# takes Newton steps on g
# from the best fit so far within a trust radius (fixed-point steps where
# that Hessian is not negative definite, and after the first fit, which is
# no evaluation of the criterion, where the Newton step is much longer than
# the fixed-point step and the moments change little with phi), and stops
# when a Newton step is below
# control$ml.tol, or below what the fits' lag lets the criterion resolve:
# the last evaluation, whose gradient is then measured, is the fit at the
# estimate.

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

# H^-1 y for the information H whose factor (on the fitting scale, on
# which the fixed coefficients are the original ones times `scales`) the
# wrap-up handed over; y and the result on the original scale.
coxre_factor_solve <- function(factor, scales, y, G) {
  scale <- c(rep(1, G), scales)
  out <- .C("gchol_bdssolve", length(factor$block_sizes), factor$block_sizes,
            as.integer(length(y)), factor$blocks, as.double(t(factor$border)), 0,
            y = as.double(y / scale), 1L, PACKAGE = "qemb")
  out$y / scale
}

# What the search takes from a session's wrap-up, on either engine:
# list(random_inverse (C = H_bb^-1, its stored part), newton_step (the step
# one more Newton iteration would take from the fit's end, all
# coefficients, original scale; no pass over the data), solve(y) (H^-1 y,
# original scale), solve_random(y) (H_bb^-1 y), finite).  With the factor,
# the solves are exact; where a sparse block leaves the factor without a
# packed form, they are products with the stored part of H_bb^-1, solve()
# leaving out the fixed coefficients' part (zero there) and what links two
# blocks through the border (with `selected` TRUE, a sparse block's part of
# random_inverse is its selected inverse alone, and the solves use its
# factor).
coxre_session_solver <- function(session, G) {
  final <- session$final
  factor <- final$factor
  M <- length(final$score)
  # y a vector or a matrix of columns, kept in its shape
  inverse_product <- function(x, y) {
    out <- bds_multiply(c(x, list(off_block = 0)), as.matrix(y), NROW(y))
    if (is.matrix(y)) out else as.vector(out)
  }
  if (!is.null(factor)) {
    if (!coxre_all_finite(factor$blocks) || !coxre_all_finite(factor$border))
      return(list(finite = FALSE))
    S <- sum(factor$block_sizes)
    # the leading G rows of the factor are H_bb's own
    own <- list(block_sizes = factor$block_sizes, blocks = factor$blocks,
                border = factor$border[seq_len(G - S), seq_len(G), drop = FALSE])
    random_inverse <- final$random_inverse
    # H_bb^-1 y by products with its inverse where the session formed it,
    # otherwise by solves with the factor's leading rows
    solve_random <- if (!is.null(random_inverse)) function(y) inverse_product(random_inverse, y)
                    else function(y) {
                      out <- bds_solve_columns(own, as.matrix(y) + 0, G, FALSE)
                      if (is.matrix(y)) out else as.vector(out)
                    }
    if (is.null(random_inverse))
      random_inverse <- coxre_random_inverse(factor, G)
    return(list(
      random_inverse = random_inverse,
      newton_step = coxre_factor_solve(factor, session$scales, final$score, G),
      solve = function(y) coxre_factor_solve(factor, session$scales, y, G),
      solve_random = solve_random, finite = TRUE))
  }
  solve_random <- function(y) inverse_product(final$random_inverse, y)
  sparse <- if (isTRUE(final$selected)) final$sparse_factors
  if (length(sparse)) {
    # H_bb is the blocks alone, and a sparse block's part of random_inverse
    # its selected inverse: its rows come from solves with its factor, the
    # other blocks' from products (none where every block is sparse)
    others <- final$random_inverse
    if (length(sparse) == length(others$block_sizes) && !length(others$border)) {
      others <- NULL
    } else {
      offsets <- cumsum(c(0, coxre_stored_sizes(others)))
      starts <- cumsum(c(1L, others$block_sizes))
      for (f in sparse) {
        b <- match(f$first, starts)
        others$blocks[seq.int(offsets[b] + 1, length.out = offsets[b + 1] - offsets[b])] <- 0
      }
    }
    solve_random <- function(y) {
      Y <- as.matrix(y) + 0
      out <- if (is.null(others)) matrix(0, G, ncol(Y)) else coxre_packed_multiply(others, Y, G)
      for (f in sparse) {
        rows <- f$first - 1L + seq_along(f$order)
        out[rows, ] <- coxre_engine_call(C_engine_sparse_solve, f, Y[rows, , drop = FALSE])
      }
      if (is.matrix(y)) out else as.vector(out)
    }
  }
  list(random_inverse = final$random_inverse, newton_step = final$newton_step,
       selected = length(sparse) > 0L,
       solve = function(y) c(solve_random(y[seq_len(G)]), double(M - G)),
       solve_random = solve_random,
       finite = coxre_all_finite(final$random_inverse$blocks) &&
         coxre_all_finite(final$random_inverse$border) && all(is.finite(final$newton_step)))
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

# D_i = -dP/dphi_i for every parameter, by central differences of the
# penalty, each as a list(block_sizes, blocks, border) like the penalty.
# The penalty of a model of one relationship term, P = K^-1 / theta, is P
# times -d(1/theta)/dphi theta, from `penalty` (P at phi) without building
# it again: its blocks and border with that factor as `of_penalty` and
# `scale`, which coxre_packed_multiply() applies.
coxre_penalty_derivatives <- function(parametrization, phi, h = 1e-5, penalty = NULL) {
  if (!is.null(penalty) && length(phi) == 1L && length(parametrization$coupled) == 1L &&
      isTRUE(unname(parametrization$coupled))) {
    theta <- parametrization$covariance(phi)[[1L]][1L, 1L]
    ratio <- coxre_covariance_derivatives(parametrization, phi)[[1L]][[1L]][1L, 1L] / theta
    # (the penalty's own blocks, times `scale` in products: a large set's
    # packed blocks are not copied)
    return(list(list(block_sizes = penalty$block_sizes, blocks = penalty$blocks,
                     border = penalty$border, patterns = penalty$patterns,
                     of_penalty = ratio, scale = ratio)))
  }
  lapply(seq_along(phi), function(i) {
    up <- down <- phi
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    high <- parametrization$build(up)$penalty
    low <- parametrization$build(down)$penalty
    list(block_sizes = high$block_sizes, blocks = (low$blocks - high$blocks) / (2 * h),
         border = (low$border - high$border) / (2 * h), patterns = high$patterns)
  })
}

# D_i b for each D_i of coxre_penalty_derivatives(): the change of the
# penalized score with phi at b, and so (with zeros for the fixed
# coefficients) the right-hand side whose solution with H is d theta /
# d phi_i.
coxre_derivative_products <- function(derivatives, b) {
  G <- length(b)
  lapply(derivatives, function(D) coxre_packed_multiply(D, b, G))
}

# A y for a symmetric matrix `a` of n rows held as list(block_sizes, blocks,
# border, patterns) (coxre_stored_sizes()) and y a vector or a matrix of
# columns (kept in its shape): as bds_multiply(), reading the blocks where
# they lie, each non-zero entry once for all columns; times a$scale when
# `a` has one.
coxre_packed_multiply <- function(a, y, n) {
  Y <- as.matrix(y) + 0
  covered <- n - NROW(a$border)
  top <- seq_len(covered)
  out <- matrix(0, n, ncol(Y))
  if (covered > 0L)
    out[top, ] <- coxre_engine_call(C_engine_packed_product, as.integer(a$block_sizes),
                                    as.double(a$blocks), Y[top, , drop = FALSE], a$patterns)
  if (covered < n) {
    bottom <- covered + seq_len(n - covered)
    out[top, ] <- out[top, , drop = FALSE] +
      crossprod(a$border[, top, drop = FALSE], Y[bottom, , drop = FALSE])
    out[bottom, ] <- a$border %*% Y
  }
  if (!is.null(a$scale))
    out <- out * a$scale
  if (is.matrix(y)) out else as.vector(out)
}

# 1/2 tr(D_j C D_i C) for every pair of parameters, over the stored part of
# C: within each diagonal block, and between the levels of two terms where
# one lies in the border.  A term with coupled levels has its own part from
# coupled_part(t) (coxre_coupled_curvature()); what it shares with other
# terms is left out (zero).
coxre_inverse_curvature <- function(parametrization, phi, derivatives, inverse, coupled,
                                    coupled_part) {
  k <- length(phi)
  S <- sum(inverse$block_sizes)
  index <- parametrization$index
  in_border <- vapply(index, function(at) all(at > S), TRUE)
  # the blocks' part, unless they hold a coupled term
  curvature <- if (any(coupled & !in_border)) matrix(0, k, k)
               else coxre_block_curvature(derivatives, inverse)
  sigma <- parametrization$covariance(phi)
  omega <- lapply(sigma, solve)
  # B[[i]][[t]] = Omega_t dSigma_t/dphi_i Omega_t: D_i is I (x) B_i on term t
  B <- lapply(coxre_covariance_derivatives(parametrization, phi), function(ds)
    Map(function(o, d) o %*% d %*% o, omega, ds))
  acts <- matrix(vapply(seq_len(k), function(i) vapply(B[[i]], function(b) any(b != 0), TRUE),
                        logical(length(sigma))), length(sigma), k)
  for (t in seq_along(index)) for (u in seq_along(index)) {
    if (coupled[t] || coupled[u]) {
      if (t == u)
        curvature <- curvature + coupled_part(t)
      next
    }
    if (u < t || !(in_border[t] || in_border[u]))
      next
    at_t <- index[[t]]
    at_u <- index[[u]]
    kt <- ncol(at_t)
    ku <- ncol(at_u)
    # column (a, b) of X: C[at_t[l, a], at_u[m, b]] over all pairs (l, m)
    X <- matrix(0, nrow(at_t) * nrow(at_u), kt * ku)
    for (a in seq_len(kt)) for (b in seq_len(ku))
      X[, a + (b - 1L) * kt] <- coxre_bds_elements(inverse, rep(at_t[, a], nrow(at_u)),
                                                   rep(at_u[, b], each = nrow(at_t)))
    F <- crossprod(X)
    for (j in which(acts[t, ])) for (i in which(acts[u, ])) {
      Bj <- B[[j]][[t]]
      Bi <- B[[i]][[u]]
      total <- 0
      for (a in seq_len(kt)) for (b in seq_len(ku)) for (c in seq_len(ku)) for (d in seq_len(kt))
        total <- total + Bj[d, a] * Bi[b, c] * F[a + (b - 1L) * kt, d + (c - 1L) * kt]
      curvature[j, i] <- curvature[j, i] + 0.5 * total
      if (t != u)
        curvature[i, j] <- curvature[i, j] + 0.5 * total
    }
  }
  curvature
}

# Work (multiplications) below which the traces of products of the blocks
# are taken, a few hundredths of a second in R's matrix products.
coxre_trace_work <- 1e7

# The diagonal blocks' part of 1/2 tr(D_j C D_i C): the sum over blocks of
# 1/2 tr(D_j,b C_b D_i,b C_b), blocks of one size at a time as arrays.
coxre_block_curvature <- function(derivatives, inverse) {
  k <- length(derivatives)
  curvature <- matrix(0, k, k)
  sizes <- inverse$block_sizes
  if (!length(sizes) || k * sum(as.double(sizes[sizes > 8L])^3) > coxre_trace_work)
    return(curvature)
  inverse <- coxre_expand_packed(inverse)
  derivatives <- lapply(derivatives, coxre_expand_packed)
  packed <- packed_layout(sizes)
  block <- rep(seq_along(sizes), sizes * (sizes + 1L) / 2L)
  first <- c(0L, cumsum(sizes))[block]
  for (m in unique(sizes)) {
    if (m > 8L) {
      # large blocks one at a time, by matrix products
      for (b in which(sizes == m)) {
        at <- which(block == b)
        cells <- cbind(packed$row[at] - first[at], packed$column[at] - first[at])
        unpack <- function(values) {
          out <- matrix(0, m, m)
          out[cells] <- values[at]
          out[cells[, 2:1, drop = FALSE]] <- values[at]
          out
        }
        C <- unpack(inverse$blocks)
        curvature <- curvature +
          coxre_half_traces(lapply(derivatives, function(D) unpack(D$blocks) %*% C), t)
      }
      next
    }
    at <- which(sizes[block] == m)
    rank <- match(block[at], unique(block[at]))
    count <- max(rank)
    cells <- rbind(cbind(packed$row[at] - first[at], packed$column[at] - first[at], rank),
                   cbind(packed$column[at] - first[at], packed$row[at] - first[at], rank))
    unpack <- function(values) {
      out <- array(0, c(m, m, count))
      out[cells] <- c(values[at], values[at])
      out
    }
    # X_i = D_i C, block by block
    C <- unpack(inverse$blocks)
    products <- lapply(derivatives, function(D) {
      Dm <- unpack(D$blocks)
      X <- array(0, c(m, m, count))
      for (b in seq_len(m))
        X <- X + Dm[, rep(b, m), , drop = FALSE] * C[rep(b, m), , , drop = FALSE]
      X
    })
    curvature <- curvature +
      coxre_half_traces(products, function(x) aperm(x, c(2L, 1L, 3L)))
  }
  curvature
}

# 1/2 tr(X_j X_i) for every pair of the matrices X (or the sum of it over
# the slices of arrays of blocks), `transpose` transposing one.
coxre_half_traces <- function(products, transpose) {
  k <- length(products)
  traces <- matrix(0, k, k)
  for (i in seq_len(k)) for (j in seq_len(i))
    traces[i, j] <- traces[j, i] <- 0.5 * sum(products[[j]] * transpose(products[[i]]))
  traces
}

# 1/2 tr(D C D C) of a coupled term t (a relationship matrix, one
# parameter, the log of theta, for which D = -dP/dphi is P_t, the term's
# part of the penalty): over all of C = H_bb^-1, with PC = I - Lambda C
# (Lambda = H_bb - P, the likelihood's part),
#   tr(P_t C P_t C) = m - 2 tau + tr(E_t Lambda C E_t Lambda C),
# tau = m - tr(P_t C) (exact, from the moments' trace) and the last, a
# second-order term, estimated from `probes` random sign vectors on the
# term's m coefficients by solves with H_bb (solve_C).  A k x k matrix with
# the term's parameter's entry; zero where D is not P_t.
coxre_coupled_curvature <- function(derivatives, penalty, solve_C, G, at, trace, probes = 8L,
                                    inverse = NULL) {
  k <- length(derivatives)
  curvature <- matrix(0, k, k)
  rows <- as.vector(at)
  m <- length(rows)
  product <- function(D, x) {
    out <- coxre_packed_multiply(D, as.matrix(x), G)
    if (ncol(out) == 1L) as.vector(out) else out
  }
  signs <- coxre_with_seed(1L, matrix(sample(c(-1, 1), m * probes, replace = TRUE), m, probes))
  # a term that is a few whole blocks of the penalty and of H_bb^-1
  # (`inverse`, its stored part; large sets): products by the dense blocks
  run <- if (!is.null(inverse)) coxre_block_run(penalty, rows)
  if (!is.null(run) &&
      identical(as.integer(inverse$block_sizes), as.integer(penalty$block_sizes))) {
    # (a derivative made from the penalty says so itself)
    if (length(derivatives) == 1L && !is.null(derivatives[[1L]]$of_penalty)) {
      own <- 1L
      if (abs(derivatives[[1L]]$of_penalty - 1) > 1e-6)
        return(curvature)
    } else {
      span <- run[[1L]]$range[1L]:run[[length(run)]]$range[length(run[[length(run)]]$range)]
      own <- which(vapply(derivatives, function(D) any(D$blocks[span] != 0), TRUE))
      packed <- penalty$blocks[span]
      if (length(own) != 1L ||
          max(abs(derivatives[[own]]$blocks[span] - packed)) > 1e-6 * max(abs(packed)))
        return(curvature)
    }
    second_order <- 0
    for (block in run) {
      P <- coxre_unpack(coxre_packed_block(penalty, block$block), block$size)
      C <- coxre_unpack(coxre_packed_block(inverse, block$block), block$size)
      z <- signs[block$rows, , drop = FALSE]
      W <- z - P %*% (C %*% z)
      V <- W - P %*% (C %*% W)
      second_order <- second_order + sum(z * V)
    }
    curvature[own, own] <- 0.5 * (m - 2 * (m - trace) + second_order / probes)
    return(curvature)
  }
  Z <- matrix(0, G, probes)
  Z[rows, ] <- signs
  PZ <- product(penalty, Z)
  if (length(derivatives) == 1L && !is.null(derivatives[[1L]]$of_penalty)) {
    # (a derivative made from the penalty says so itself)
    own <- 1L
    if (abs(derivatives[[1L]]$of_penalty - 1) > 1e-6)
      return(curvature)
  } else {
    own <- which(vapply(derivatives, function(D) any(product(D, Z[, 1L])[rows] != 0), TRUE))
    if (length(own) != 1L ||
        max(abs(product(derivatives[[own]], Z[, 1L]) - PZ[, 1L])) > 1e-6 * max(abs(PZ[, 1L])))
      return(curvature)
  }
  # Lambda C Z = Z - P C Z, kept to the term's rows, and once more
  W <- Z - product(penalty, solve_C(Z))
  U <- matrix(0, G, probes)
  U[rows, ] <- W[rows, ]
  V <- U - product(penalty, solve_C(U))
  tau <- m - trace
  curvature[own, own] <- 0.5 * (m - 2 * tau + sum(Z[rows, ] * V[rows, ]) / probes)
  curvature
}

# Where the block of a symmetric matrix held as list(block_sizes, blocks,
# border, patterns) whose positions are exactly `rows` holds the entries at
# the packed positions `at` (0-based, column by column of its lower
# triangle): their indices in blocks (NA where a compact block holds none);
# NULL where no one block is.
coxre_block_range <- function(x, rows, at) {
  sizes <- x$block_sizes
  first <- cumsum(c(0L, sizes))
  b <- match(rows[1L] - 1L, first)
  m <- length(rows)
  if (is.na(b) || b > length(sizes) || sizes[b] != m ||
      !identical(as.integer(rows), first[b] + seq_len(m)))
    return(NULL)
  pattern <- x$patterns[[b]]
  sum(coxre_stored_sizes(x)[seq_len(b - 1L)]) +
    if (is.null(pattern)) at + 1 else match(at, pattern)
}

# Where the whole blocks of a symmetric matrix held as list(block_sizes,
# blocks, border) whose positions are exactly `rows` lie, when they are at
# most `most`: for each, its size, its index among the blocks, its rows
# among `rows` and the indices of its values in blocks
# (coxre_stored_sizes()); NULL otherwise.
coxre_block_run <- function(x, rows, most = 64L) {
  sizes <- x$block_sizes
  first <- cumsum(c(0L, sizes))
  m <- length(rows)
  b <- match(rows[1L] - 1L, first)
  last <- match(rows[1L] - 1L + m, first) - 1L
  if (!m || is.na(b) || is.na(last) || last < b || last > length(sizes) ||
      last - b >= most || !identical(as.integer(rows), first[b] + seq_len(m)))
    return(NULL)
  stored <- coxre_stored_sizes(x)
  offsets <- cumsum(c(0, stored))
  lapply(b:last, function(j)
    list(size = sizes[j], block = j, rows = first[j] - first[b] + seq_len(sizes[j]),
         range = offsets[j] + seq_len(stored[j])))
}

# The symmetric m x m matrix of packed lower-triangle values.
coxre_unpack <- function(values, m) {
  at <- coxre_packed_positions(m)
  out <- matrix(0, m, m)
  out[at$lower] <- values
  out[at$upper] <- values
  out
}

# The positions in an m x m matrix of the packed lower triangle, column by
# column, and of its mirror image; kept for the sizes last asked for.
coxre_packed_positions <- local({
  kept <- list()
  function(m) {
    key <- as.character(m)
    if (is.null(kept[[key]])) {
      lower <- which(lower.tri(matrix(0, m, m), diag = TRUE))
      row <- (lower - 1L) %% m
      column <- (lower - 1L) %/% m
      if (length(kept) >= 4L)
        kept <<- list()
      kept[[key]] <<- list(lower = lower, upper = column + m * row + 1L)
    }
    kept[[key]]
  }
})

# The value of expr evaluated with R's random numbers from `seed`, the
# caller's stream left as it was.
coxre_with_seed <- function(seed, expr) {
  saved <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
             get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, envir = globalenv()))
  set.seed(seed)
  expr
}

# Work of one Newton step, in units of simple operations: the observation
# pass adds to the border's moments, the factorization takes the blocks
# and the border.
coxre_step_work <- function(prep) {
  B <- as.double(prep$counts$coefficients - prep$counts$sparse)
  sizes <- as.double(prep$setup$block_sizes)
  prep$counts$n * (B + 1) * (B + 2) / 2 + sum(sizes[is.finite(sizes)]^3) / 3 + B^3 / 3
}

# Largest work of a step (coxre_step_work()) for which an evaluation of the
# search carries its fit on until the coefficients settle: about a
# millisecond.
coxre_cheap_step <- 2e5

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
       coupled = vapply(rterms, function(t) !is.null(t$relationship), TRUE),
       moments = function(random, inverse)
         Map(function(at, relationship) {
           if (is.null(relationship))
             return(coxre_term_moments(list(at), random, inverse)[[1L]])
           relationship(random[at[, 1L]], inverse)
         }, lapply(rterms, `[[`, "coefficients"), relationship_moments))
}

# b'K^-1 b + tr(K^-1 C) of a relationship term with effects b at positions
# `at`, with tr(K^-1 C) as its attribute "trace": K^-1 is held in packed
# blocks and dense border parts.  The result is
# a function(b, inverse) of the effects and the stored part of H_bb^-1;
# what depends only on K and on the layout of the inverse (the same at every
# evaluation of a search) is worked out at its first call.
coxre_relationship_moment <- function(t, at) {
  rel <- t$relationship
  plan <- NULL
  make_plan <- function(inverse) {
    out <- list(stored = coxre_stored_sizes(inverse), covered = NULL, border = NULL)
    if (rel$covered > 0L) {
      packed <- packed_layout(rel$block_sizes)
      weights <- ifelse(packed$row == packed$column, 1, 2) * rel$blocks
      b_row <- packed$row
      b_column <- packed$column
      # the term's blocks as the inverse's leading blocks: the same packed
      # positions
      same <- identical(as.integer(at[seq_len(rel$covered)]), seq_len(rel$covered)) &&
        identical(as.integer(inverse$block_sizes[seq_along(rel$block_sizes)]),
                  as.integer(rel$block_sizes))
      out$covered <- list(weights = weights, b_row = b_row, b_column = b_column,
                          cells = if (same) seq_along(weights)
                                  else coxre_bds_positions(inverse, at[packed$row],
                                                           at[packed$column]))
    }
    S <- sum(inverse$block_sizes)
    # every set a compact block of the inverse, in the term's order: the
    # trace and the quadratic form over all of them at once
    if (rel$covered == 0L && length(rel$border) && !is.null(inverse$patterns) &&
        identical(as.integer(at), seq_len(S)) &&
        all(vapply(seq_along(rel$border), function(b)
          identical(rel$border[[b]]$lower$packed, inverse$patterns[[b]]), TRUE))) {
      values <- unlist(lapply(rel$border, function(part) part$lower$value))
      out$sets <- list(
        weights = unlist(lapply(rel$border, function(part)
          2 - (part$lower$row == part$lower$column))) * values,
        inverse = list(block_sizes = inverse$block_sizes, blocks = values,
                       border = matrix(0, 0L, S), patterns = inverse$patterns))
      return(out)
    }
    out$border <- lapply(rel$border, function(part) {
      pos <- at[part$rows]
      # a set wholly in the inverse's border (its square of border rows)
      # or one block of it; otherwise the positions of its entries
      square <- all(pos > S)
      # the block's entries where the part is non-zero
      lower <- if (!square) coxre_part_lower(part)
      range <- if (!square) coxre_block_range(inverse, pos, lower$packed)
      weights <- NULL
      if (!is.null(range)) {
        on_diagonal <- lower$packed %in% (bds_diagonal_positions(length(pos)) - 1L)
        weights <- (2 - on_diagonal) * lower$value
      }
      list(rows = part$rows, part = part,
           weights = if (is.null(range)) as.vector(coxre_part_dense(part)) else weights,
           square = if (square) pos, range = range,
           cells = if (!square && is.null(range))
                     coxre_bds_positions(inverse, rep(pos, length(pos)),
                                         rep(pos, each = length(pos))))
    })
    out
  }
  function(b, inverse) {
    if (is.null(plan) || !identical(plan$stored, coxre_stored_sizes(inverse)))
      plan <<- make_plan(inverse)
    total <- 0
    trace <- 0
    if (!is.null(plan$sets)) {
      trace <- sum(plan$sets$weights * inverse$blocks)
      total <- sum(b * coxre_packed_multiply(plan$sets$inverse, b, length(b)))
      return(structure(matrix(total + trace, 1L, 1L), trace = trace))
    }
    if (!is.null(plan$covered)) {
      cov <- plan$covered
      stored <- if (is.numeric(cov$cells)) inverse$blocks[cov$cells]
                else coxre_bds_take(inverse, cov$cells)
      trace <- sum(cov$weights * stored)
      total <- sum(cov$weights * b[cov$b_row] * b[cov$b_column])
    }
    S <- sum(inverse$block_sizes)
    for (part in plan$border) {
      stored <- if (!is.null(part$square))
                  inverse$border[part$square - S, part$square, drop = FALSE]
                else if (!is.null(part$range)) inverse$blocks[part$range]
                else coxre_bds_take(inverse, part$cells)
      trace <- trace + sum(part$weights * stored)
      total <- total + coxre_part_quadratic(part$part, b[part$rows])
    }
    structure(matrix(total + trace, 1L, 1L), trace = trace)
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
#' for the prepared fit `prep`.  Every evaluation ends with a wrap-up of its
#' fit (on the block engine one fit serves all but the first).  The first
#' takes 4 Newton steps from zero at the start and is no evaluation of the
#' criterion; the others start from the best fit so far (projected along
#' d theta / d phi), iterate to the tolerance `min(eps, 1e-12)` with at
#' least 2 Newton steps, so that the criterion values are smooth in phi,
#' and have their gradient measured by one pass per parameter at the start
#' of the next session.  Where a Newton step costs little
#' (coxre_step_work()), a fit with sparse storage carries on in runs of 3
#' steps until its coefficients settle.  Where it does not and there are
#' several parameters, an evaluation after the first reached by a step
#' longer than 0.1 in some parameter is fitted loose (3 Newton steps at
#' most), its gradient not measured (r carried from the last measured
#' evaluation), and the search does not stop at it.  With one parameter
#' stored sparse and steps that are not cheap, Newton steps take the
#' secant of the last two measured gradients as the curvature once there
#' are two.  The search stops when the Newton
#' step on the criterion's gradient is below `control$ml.tol` in every free
#' parameter (or below what the fits' lag resolves); the last evaluation is
#' then the fit at the estimate.
#' @return list(session (coxre_session()'s result of the estimate's fit),
#'   phi, last (the number of the estimate's evaluation), evaluations (list
#'   of phi, value, converged, iterations, null, coefficients, log_det,
#'   partial), at_bound, search_failed).
#' @noRd
coxre_search <- function(prep, parametrization, control, report = coxre_reporter(control)) {
  k <- length(parametrization$start)
  lower <- parametrization$lower
  upper <- parametrization$upper
  sizes <- vapply(parametrization$index, nrow, integer(1))
  coupled <- parametrization$coupled
  if (is.null(coupled))
    coupled <- rep(TRUE, length(sizes))
  G <- prep$counts$random
  M <- prep$counts$coefficients
  tol <- control$ml.tol
  tight_eps <- min(control$eps, 1e-12)
  inner_max <- max(control$iter.max, 200L)
  max_evaluations <- 30L + 10L * k
  # evaluations in a row without a gain beyond noise after which the search
  # ends: at the estimate where its steps were short, otherwise with the
  # bracketing search below
  stall_limit <- 3L + k
  # With sparse storage the coefficients converge linearly, and the
  # criterion, unlike the penalized likelihood, lags to first order.  Where
  # a step is cheap every evaluation carries on in runs of 3 steps until no
  # coefficient moves by more than 1e-9 (relative); otherwise the projected
  # starts and 2 steps at least keep the lag below what the search's steps
  # resolve, and the search stops where its steps would gain less than
  # that lag.
  block_limited <- prep$counts$sparse > 0L
  # Where it costs little, the criterion's log|H_bb| is the exact one (the
  # fits' Newton steps stay block-limited): its value, the moments from
  # the exact H_bb^-1 and r from the exact log-determinant along d theta /
  # d phi, without passes of the engine.
  exact_inputs <- if (block_limited) coxre_exact_inputs(prep)
  exact_latest <- NULL
  cheap <- coxre_step_work(prep) <= coxre_cheap_step
  settle <- block_limited && cheap
  # An evaluation reached by a step longer than this in some parameter is
  # fitted loose (see fit_at()) where steps are not cheap and there are
  # several parameters, whose gradient takes a pass each.  (With one, the
  # secant corrections learnt from successive settled fits serve more.)
  far_step <- if (cheap || k == 1L) Inf else 0.1
  # With one parameter stored sparse whose steps are not cheap, the
  # curvature comes from the measured gradients of two evaluations (their
  # secant) once there are two: where the moments change almost as fast as
  # the parameter (few observations per level, as with one per relative),
  # the model's curvature, which leaves out how the likelihood's part of a
  # block changes with the effects, is a small difference of large terms,
  # several times too large, and its steps fall short.  The model (its
  # traces, the costly part of an evaluation) is then formed only where no
  # secant serves.
  secant_steps <- k == 1L && !cheap && block_limited
  latest_model <- NULL

  evaluations <- list()
  # the evaluation whose gradient is still to be measured, by passes at the
  # start of the next session
  pending <- NULL
  current <- NULL
  anchor <- NULL
  last_measured <- NULL
  # the secant correction of the Hessian for the change of r, and that of
  # the block-limited solves for d theta / d phi (M x k)
  correction <- matrix(0, k, k)
  directions <- matrix(0, M, k)
  value_pairs <- list()
  mismatches <- double(0)
  noise_level <- 0
  stalled <- 0L
  short_steps <- FALSE
  radius <- 2
  search_failed <- TRUE
  # r of the last evaluation whose gradient was measured (zero before the
  # first): it changes slowly with phi, and serves the evaluations whose
  # own is not measured
  last_r <- double(k)

  # The penalty at phi, kept for the last two: the passes that measure an
  # evaluation's gradient at the start of the next session take its own.
  built_recently <- list()
  build_at <- function(phi) {
    for (b in built_recently)
      if (identical(b$phi, phi))
        return(b$built)
    built <- parametrization$build(phi)
    built_recently <<- c(list(list(phi = phi, built = built)), utils::head(built_recently, 1L))
    built
  }

  # The fit at phi from `start`: to the tight tolerance and settled; on the
  # first fit 4 Newton steps from zero, and after a long step (`loose`) 3
  # at most from the projected start, which place the criterion well
  # enough to compare it with values far off.
  fit_at <- function(iterate, penalty, start, partial, loose) {
    if (loose) {
      fit <- iterate(penalty, start = start, iter.max = min(3L, control$iter.max),
                     iter.min = min(2L, control$iter.max))
      fit$converged <- TRUE
      return(fit)
    }
    if (partial) {
      fit <- iterate(penalty, start = start, iter.max = min(4L, control$iter.max))
      fit$converged <- TRUE
      return(fit)
    }
    fit <- iterate(penalty, start = start, iter.max = inner_max, iter.min = min(2L, inner_max))
    if (!settle || !fit$converged)
      return(fit)
    out <- coxre_settle(iterate, penalty, fit, inner_max)
    if (!is.null(out$settled))
      out$converged <- out$settled
    out
  }

  # r of evaluation e, by a pass at e's coefficients moved along each column
  # of its d theta / d phi, with e's penalty: -1/2 the change of
  # log|H_bb|.  NULL where a pass does not give a finite value.
  measure <- function(e, iterate) {
    penalty <- build_at(e$phi)$penalty
    r <- vapply(seq_len(k), function(i) {
      v <- e$slope[, i]
      h <- 1e-4 / max(1, abs(v))
      moved <- e$coefficients + h * v
      if (isTRUE(e$exact) && identical(exact_latest$number, e$number)) {
        # tr(H_bb^-1 dH_bb) along v, with the change of the likelihood's
        # information from one sweep: tr(C Lambda) at e is G - tr(C P)
        moved_trace <- coxre_exact_information(exact_inputs, moved,
                                               list(trace = exact_latest$inverse))
        return(-0.5 * (moved_trace - (G - exact_latest$penalty_trace)) / h)
      }
      log_det <- if (isTRUE(e$exact)) coxre_exact_log_det(exact_inputs, penalty, moved)
                 else iterate(penalty, start = moved, iter.max = 0L,
                              iter.min = 0L)$log_diagonal_sum
      if (is.null(log_det)) NA_real_ else -0.5 * (log_det - e$log_diagonal_sum) / h
    }, 0)
    if (all(is.finite(r))) r
  }

  # The evaluation whose measured gradient pairs with one at phi in a
  # secant: the latest other settled one between 10 tol and 1 away.
  secant_partner <- function(phi, number = 0L) {
    for (e in rev(evaluations))
      if (!identical(e$number, number) && !e$partial && !e$loose && !is.null(e$gradient) &&
          max(abs(e$phi - phi)) >= 10 * tol && max(abs(e$phi - phi)) <= 1)
        return(e)
    NULL
  }
  # The curvature of a one-parameter search at evaluation e with gradient
  # g: the secant with its partner where it is negative, NULL otherwise.
  secant_curvature <- function(e, g) {
    partner <- if (secant_steps && !is.null(g)) secant_partner(e$phi, e$number)
    if (is.null(partner))
      return(NULL)
    curvature <- (g - partner$gradient) / (e$phi - partner$phi)
    if (is.finite(curvature) && curvature < 0) matrix(curvature, 1L, 1L)
  }
  # The Hessian's model at e with its correction, or the latest model
  # formed where e's was not.
  model_at <- function(e)
    (if (!is.null(e$hessian)) e$hessian else latest_model) + correction

  # The step from the current evaluation: Newton on the gradient where the
  # Hessian is negative definite on the free parameters, the fixed-point
  # step otherwise.  list(target, converged).
  decide <- function() {
    at_lower <- current$phi <= lower
    at_upper <- current$phi >= upper
    g <- if (!is.null(current$gradient)) current$gradient
         else if (current$loose) current$fixed_gradient + last_r
         else current$fixed_gradient
    secant <- secant_curvature(current, current$gradient)
    if (!is.null(anchor) && !identical(anchor$number, current$number) &&
        max(abs(anchor$phi - current$phi)) <= 0.05)
      g <- anchor$gradient + drop((if (!is.null(secant)) secant else model_at(current)) %*%
                                    (current$phi - anchor$phi))
    if (!is.null(current$gradient))
      g <- g + coxre_gradient_bias(value_pairs, current$phi, k)
    # a variance at a bound stays there while the gradient points out
    free <- !((at_lower & g <= 0) | (at_upper & g >= 0))
    newton <- FALSE
    step <- current$fixed_point - current$phi
    fixed_step <- step
    # the secant, or the model with its correction, or else the model alone
    model <- NULL
    for (hessian in Filter(Negate(is.null), list(secant, model_at(current), current$hessian))) {
      hf <- hessian[free, free, drop = FALSE]
      if (any(free) && all(eigen(hf, symmetric = TRUE, only.values = TRUE)$values < 0)) {
        step <- double(k)
        step[free] <- -solve(hf, g[free])
        newton <- TRUE
        model <- hessian
        break
      }
    }
    step[!free] <- 0
    if (newton && any(free) && is.null(secant))
      step <- coxre_moment_step(parametrization, current, g, current$hessian, model - current$hessian,
                                step, free, sizes, lower, upper)
    # After the first fit, which is no evaluation of the criterion, a Newton
    # step much longer than the fixed-point step comes from a model far from
    # the estimate (as with several parameters of a covariance matrix).
    # Where the moments change little with phi (many observations per
    # level: the fixed-point iteration converges fast) and steps are not
    # cheap, the fixed-point step is then the one taken.
    moments_settled <- function()
      all(diag(current$hessian - current$fixed_jacobian)[free] <=
            -0.5 * diag(current$fixed_jacobian)[free])
    if (current$partial && !cheap && newton && moments_settled() &&
        max(abs(step)) > 1.5 * max(abs(fixed_step))) {
      step <- fixed_step
      newton <- FALSE
    }
    # Converged: the Newton step is below the tolerance, or it would move
    # the fitted coefficients by less than their own lag, or gain less than
    # the criterion's values resolve.
    if (!is.null(current$gradient) && !current$loose &&
        (!any(free) || (newton && (max(abs(step)) < tol ||
                                   max(abs(current$slope %*% step)) < 10 * current$lag ||
                                   sum(g * step) / 2 < noise_level))))
      return(list(converged = TRUE))
    if (max(abs(step)) > radius)
      step <- step * (radius / max(abs(step)))
    target <- pmin(pmax(current$phi + step, lower), upper)
    if (max(abs(target - current$phi)) == 0)
      return(list(converged = FALSE))
    d <- target - current$phi
    list(target = target, converged = FALSE,
         predicted = if (newton) sum(g * d) + 0.5 * sum(d * (model %*% d)))
  }

  # What the gradient of evaluation e, now measured, adds to the search's
  # corrections.
  learn <- function(e) {
    # Gradients of evaluations not too far apart (the change of r over a
    # long step says little about it here) and not too close (they would
    # measure the gradients' noise) update the secant correction.
    # (a loose fit's gradient gives r alone)
    if (!is.null(last_measured) && !last_measured$loose) {
      d <- e$phi - last_measured$phi
      apart <- max(abs(d))
      moved <- max(abs(e$coefficients - last_measured$coefficients))
      if (apart >= 10 * tol && apart <= 0.5 && !is.null(e$hessian) &&
          !is.null(last_measured$hessian) && moved >= 100 * max(e$lag, last_measured$lag))
        correction <<- coxre_secant_correction(correction, last_measured, e)
      # Settled fits with sparse storage give the criterion to its last
      # digits: pairs of successive evaluations a short step apart measure
      # what the gradient still misses, their change less its integral.
      if (settle && apart <= 0.02 && apart >= 10 * tol)
        value_pairs[[length(value_pairs) + 1L]] <<- list(
          step = d, middle = (e$phi + last_measured$phi) / 2,
          rest = e$value - last_measured$value - sum((e$gradient + last_measured$gradient) * d) / 2)
      # Otherwise the lag of the fits limits what the criterion resolves:
      # what short steps' changes of the criterion differ from the integral
      # of the gradient (the smaller of the last two, since an error of a
      # gradient shows there too).
      if (block_limited && !settle && apart <= 0.01) {
        mismatches <<- c(mismatches, abs(e$value - last_measured$value -
                                           sum((e$gradient + last_measured$gradient) * d) / 2))
        if (length(mismatches) >= 2L)
          noise_level <<- max(min(utils::tail(mismatches, 2L)), 1e-10 * abs(e$value))
      }
      # With sparse storage the gradient of an evaluation reached by a short
      # step is the better measured one, and serves the best evaluation too
      # when that stays the current one.
      if (block_limited && apart <= 0.05)
        anchor <<- e
    }
    last_measured <<- e
  }

  # On the block engine the evaluations after the first share one fit of
  # the engine, set up once and wrapped up after each of them; the first,
  # from zero to the fit's own tolerance, has a session of its own.
  shared <- NULL
  on.exit(if (!is.null(shared)) shared$release(), add = TRUE)
  open_session <- function(body, partial) {
    if (partial || !isTRUE(prep$engine))
      return(coxre_session(prep, body, eps = if (partial) control$eps else tight_eps))
    if (is.null(shared))
      shared <<- coxre_engine_open(prep, tight_eps)
    value <- body(shared$iterate)
    if (is.null(value)) list(value = NULL) else c(list(value = value), shared$wrap_up())
  }

  # One session: the passes that measure the pending evaluation's
  # gradient, the step, and the fit at its target (none when the search has
  # converged).
  run_session <- function(start_phi = NULL, start_coefficients = NULL, partial = FALSE) {
    started <- proc.time()[["elapsed"]]
    built <- NULL
    decision <- NULL
    loose <- FALSE
    session <- open_session(function(iterate) {
      if (!is.null(pending)) {
        r <- measure(pending, iterate)
        if (!is.null(r)) {
          pending$gradient <<- pending$fixed_gradient + r
          last_r <<- r
          evaluations[[pending$number]]$gradient <<- pending$gradient
          if (identical(current$number, pending$number))
            current <<- pending
          learn(pending)
        }
        pending <<- NULL
      }
      if (is.null(start_phi)) {
        decision <<- decide()
        if (is.null(decision$target))
          return(NULL)
        phi <- decision$target
        # the coefficients projected along d theta / d phi
        start <- current$coefficients + drop(current$slope %*% (phi - current$phi))
        if (!all(is.finite(start)))
          start <- current$coefficients
      } else {
        phi <- start_phi
        start <- start_coefficients
      }
      built <<- c(build_at(phi), list(phi = phi))
      # (the first evaluation is a tight fit: with the next tight one it
      # measures what the block-limited solves for d theta / d phi leave
      # out)
      loose <<- is.null(start_phi) && !current$partial && max(abs(phi - current$phi)) > far_step
      fit_at(iterate, built$penalty, start, partial, loose)
    }, partial)
    if (is.null(session$value))
      return(list(decision = decision))
    session <- coxre_exact_session(session, exact_inputs, built$penalty, full = TRUE)
    e <- record(session, built, partial, loose, proc.time()[["elapsed"]] - started)
    # (what the exact log-determinant's gradient needs is kept for the
    # latest evaluation only)
    session$final$exact_state <- NULL
    list(decision = decision, e = e, session = session)
  }

  # The evaluation of a session's fit: its criterion, moments, the
  # fixed-moment gradient and the Hessian's model, and d theta / d phi.
  previous_base <- NULL
  record <- function(session, built, partial, loose, seconds) {
    fit <- session$value
    phi <- built$phi
    solver <- coxre_session_solver(session, G)
    if (!all(is.finite(fit$coefficients)) || !solver$finite)
      coxre_stop_not_finite(block_limited)
    exact <- session$final$exact_state
    inverse <- if (!is.null(exact)) exact$packed else solver$random_inverse
    step <- solver$newton_step
    random <- fit$coefficients[seq_len(G)] + if (all(is.finite(step))) step[seq_len(G)] else 0
    # how far the fit's coefficients may lie from the maximum: the step
    # that would come next
    lag <- max(abs(random - fit$coefficients[seq_len(G)]))
    moments <- parametrization$moments(random, inverse)
    # d theta / d phi_i = H^-1 (D_i b, 0), solved with this factor
    derivatives <- coxre_penalty_derivatives(parametrization, phi, penalty = built$penalty)
    rhs <- matrix(unlist(coxre_derivative_products(derivatives, fit$coefficients[seq_len(G)])),
                  G, k)
    base <- if (!is.null(exact$solve)) exact$solve(rbind(rhs, matrix(0, M - G, k)))
            else matrix(vapply(seq_len(k), function(i) solver$solve(c(rhs[, i], double(M - G))),
                               double(M)), M, k)
    # With sparse storage the fitted coefficients of the evaluation before
    # measure d theta / d phi along the step between the two, where they
    # move by much more than the fits' own lag: the part that the solves
    # with the block-limited information leave out is carried from step
    # to step (between settled fits: a loose fit's coefficients lie
    # farther from the maximum than its lag).
    if (block_limited && !partial && !loose && !is.null(previous_base)) {
      d <- phi - previous_base$phi
      if (max(abs(d)) <= 1 &&
          max(abs(fit$coefficients - previous_base$coefficients)) >= 100 * previous_base$lag) {
        rest <- (fit$coefficients - previous_base$coefficients) -
          ((previous_base$base + base) / 2 + directions) %*% d
        # a long step measures the mean over a stretch along which the
        # part left out changes: it counts for less, except with one
        # parameter stepped by secants, whose gradients are such means too
        weight <- if (secant_steps) 1 else min(1, 0.2 / max(abs(d)))
        directions <<- directions + weight * rest %*% t(d) / sum(d * d)
      }
    }
    slope <- base + directions
    if (!partial && !loose)
      previous_base <<- list(phi = phi, coefficients = fit$coefficients, base = base, lag = lag)
    # (with the block-limited solves alone: the correction, measured
    # over the steps before, serves the gradient and the starts)
    through_b <- crossprod(rhs, base[seq_len(G), , drop = FALSE])
    fixed_jacobian <- coxre_fixed_jacobian(parametrization, phi, moments, sizes)
    # (none where a secant with a measured gradient will serve)
    model_needed <- !secant_steps || partial || loose || is.null(secant_partner(phi))
    hessian <- if (model_needed) fixed_jacobian + (through_b + t(through_b)) / 2 +
      coxre_inverse_curvature(parametrization, phi, derivatives, inverse, coupled,
                              function(t) coxre_coupled_curvature(
                                derivatives, built$penalty, solver$solve_random, G,
                                parametrization$index[[t]],
                                # (a selected inverse holds too little of
                                # a sparse set for products)
                                inverse = if (!isTRUE(solver$selected)) inverse,
                                # tr(P_t C): the moment's part tr(K^-1 C), over theta
                                (if (!is.null(attr(moments[[t]], "trace")))
                                   attr(moments[[t]], "trace")
                                 else parametrization$moments(0 * random, inverse)[[t]][1L, 1L]) /
                                  parametrization$covariance(phi)[[t]][1L, 1L]))
    if (!is.null(hessian))
      latest_model <<- hessian
    value <- fit$loglik[2L] - 0.5 * built$log_det - 0.5 * fit$log_diagonal_sum
    e <- list(phi = phi, value = if (is.finite(value)) value else -Inf,
              log_det = built$log_det, number = length(evaluations) + 1L,
              fixed_gradient = coxre_fixed_gradient(parametrization, phi, moments, sizes),
              moments = moments, fixed_jacobian = fixed_jacobian,
              gradient = NULL, hessian = hessian, slope = slope, lag = lag,
              log_diagonal_sum = fit$log_diagonal_sum,
              exact = !is.null(exact),
              fixed_point = pmin(pmax(parametrization$parameters(
                Map(`/`, moments, sizes)), lower), upper),
              coefficients = fit$coefficients, converged = fit$converged,
              iterations = fit$iterations, null = fit$loglik[1L], partial = partial,
              loose = loose, seconds = seconds)
    evaluations[[e$number]] <<- e
    if (!is.null(exact))
      exact_latest <<- list(number = e$number, inverse = exact$inverse,
                            penalty_trace = exact$penalty_trace)
    # the first fit is no evaluation of the criterion
    if (!partial)
      report$evaluation(e$number - 1L, parametrization$variances(phi), e)
    e
  }

  start <- pmin(pmax(parametrization$start, lower), upper)
  # The first fit, from zero, only has to show where the first step goes:
  # 4 Newton steps, and it is no evaluation of the criterion.
  first <- run_session(start, partial = TRUE)
  current <- first$e
  session <- first$session
  repeat {
    if (length(evaluations) >= max_evaluations)
      break
    if (stalled >= stall_limit) {
      # Newton steps that stay short and gain nothing beyond noise: the
      # estimate is as close as the criterion's values resolve
      search_failed <- !short_steps
      break
    }
    out <- run_session()
    if (is.null(out$e)) {
      search_failed <- !isTRUE(out$decision$converged)
      break
    }
    e <- out$e
    size <- max(abs(e$phi - current$phi))
    noise <- 1e-10 * max(1, abs(current$value))
    stalled <- if (e$value > current$value + 10 * noise) 0L else stalled + 1L
    short_steps <- if (stalled <= 1L) !is.null(out$decision$predicted) && size <= 0.01
                   else short_steps && !is.null(out$decision$predicted) && size <= 0.01
    # the gain against the model's: a Newton step that gains much less than
    # the model said shrinks the trust radius
    gain <- if (is.null(out$decision$predicted) || current$partial || current$loose) NA
            else (e$value - current$value) / out$decision$predicted
    # (a loose fit's criterion is good to about 1e-6 of its size: a step
    # from it is taken unless it is clearly worse)
    if (e$value >= current$value - noise || current$partial ||
        (current$loose && e$value >= current$value - 1e-6 * max(1, abs(current$value)))) {
      current <- e
      session <- out$session
      if (isTRUE(gain < 0.25))
        radius <- size / 2
      else if (size >= 0.9 * radius)
        radius <- min(2 * radius, 2)
    } else {
      radius <- size / 4
    }
    # the gradient of a loose fit (k passes) is measured only where none
    # has been: r serves from the last measured evaluation
    pending <- if (!e$loose || is.null(last_measured)) e
    # An estimate a step far below the tolerance from the last measured
    # gradient needs no passes of its own: r changes little over that step,
    # and a Newton step below the tolerance from there ends the search.
    if (identical(current$number, e$number) && !e$loose && !is.null(last_measured) &&
        max(abs(e$phi - last_measured$phi)) <= 100 * tol) {
      d <- e$phi - last_measured$phi
      g <- e$fixed_gradient + last_measured$gradient - last_measured$fixed_gradient +
        drop(correction %*% d) + coxre_gradient_bias(value_pairs, e$phi, k)
      free <- !((e$phi <= lower & g <= 0) | (e$phi >= upper & g >= 0))
      secant <- secant_curvature(last_measured, last_measured$gradient)
      hessian <- (if (!is.null(secant)) secant else model_at(e))[free, free, drop = FALSE]
      if (any(free) && all(eigen(hessian, symmetric = TRUE, only.values = TRUE)$values < 0) &&
          max(abs(solve(hessian, g[free]))) < tol) {
        search_failed <- FALSE
        break
      }
    }
  }
  if (search_failed) {
    # Where the steps do not settle (a flat or irregular criterion), a
    # bracketing search over the criterion about the best evaluation, with
    # the same warm-started fits, finishes the work.
    pending <- NULL
    nearest <- function(phi) {
      distance <- vapply(evaluations, function(e) max(abs(e$phi - phi)), 0)
      evaluations[[which.min(distance)]]$coefficients
    }
    polish <- function(phi) {
      phi <- pmin(pmax(phi, lower), upper)
      for (e in evaluations)
        if (identical(e$phi, phi) && !e$partial && !e$loose)
          return(e$value)
      out <- run_session(phi, nearest(phi))
      if (out$e$value > current$value || current$partial || current$loose) {
        current <<- out$e
        session <<- out$session
      }
      if (is.finite(out$e$value)) out$e$value else -.Machine$double.xmax / 4
    }
    if (k == 1L) {
      stats::optimize(polish, c(max(lower, current$phi - 0.2),
                                min(upper, current$phi + 0.2)),
                      maximum = TRUE, tol = tol)
      search_failed <- FALSE
    } else {
      opt <- stats::optim(current$phi, polish, method = "L-BFGS-B",
                          lower = lower, upper = upper,
                          control = list(fnscale = -1, pgtol = 0,
                                         factr = max(1, tol^2 / .Machine$double.eps),
                                         ndeps = rep(1e-4, k), maxit = 100L))
      search_failed <- opt$convergence != 0L
    }
  }
  if (current$loose) {
    # the fit at the estimate is a tight one
    out <- run_session(current$phi, current$coefficients)
    current <- out$e
    session <- out$session
  }
  report$done(length(evaluations) - 1L)
  phi <- current$phi
  list(session = session, phi = phi, last = current$number,
       evaluations = lapply(evaluations, function(e)
         e[c("phi", "value", "converged", "iterations", "null", "coefficients",
             "log_det", "partial")]),
       at_bound = phi - lower < 1e-3 | upper - phi < 1e-3,
       search_failed = search_failed)
}

# The Newton step from evaluation `at` with gradient g and the Hessian's
# model `moment_part` (J + the change of T) and `correction` (E), taken
# with a's own dependence on phi and a linear change of the moments T:
# the zero over the free parameters of
#   g + a(at + s; T + sum_i dT_i s_i) - a(at; T) + E s,
# with the dT_i that make the model's change of T (moment_part - J) exact at
# `at`, by Newton iterations from `step`, the plain Newton step.  The plain
# step linearizes a's exp(-phi) of a log variance: where the moments hardly
# change with phi, as with many observations per level, it overshoots the
# fixed point that this step reaches.  Where they change by more than half
# of J's curvature, the plain step is returned.
coxre_moment_step <- function(parametrization, at, g, moment_part, correction, step, free,
                              sizes, lower, upper) {
  k <- length(at$phi)
  gradient_at <- function(phi, moments)
    coxre_fixed_gradient(parametrization, phi, moments, sizes)
  change <- moment_part - at$fixed_jacobian
  # Where the moments change much with phi (few observations per level),
  # their change is far from linear over a step, and the plain step holds.
  if (any(diag(change)[free] > -0.5 * diag(at$fixed_jacobian)[free]))
    return(step)
  # a is affine in T: the columns of the map from each term's moments
  # (its symmetric unit matrices) to a
  moment_changes <- lapply(seq_len(k), function(i) lapply(at$moments, function(m) 0 * m))
  for (t in seq_along(at$moments)) {
    kt <- nrow(at$moments[[t]])
    cells <- which(lower.tri(diag(kt), diag = TRUE), arr.ind = TRUE)
    units <- lapply(seq_len(nrow(cells)), function(c) {
      u <- matrix(0, kt, kt)
      u[cells[c, 1L], cells[c, 2L]] <- u[cells[c, 2L], cells[c, 1L]] <- 1
      u
    })
    map <- vapply(units, function(u) {
      moved <- at$moments
      moved[[t]] <- moved[[t]] + u
      gradient_at(at$phi, moved) - at$fixed_gradient
    }, double(k))
    map <- matrix(map, k, length(units))
    own <- which(rowSums(abs(map)) > 0)
    if (length(own) != length(units))
      return(step)
    x <- tryCatch(solve(map[own, , drop = FALSE], change[own, , drop = FALSE]),
                  error = function(e) NULL)
    if (is.null(x))
      return(step)
    for (i in seq_len(k))
      moment_changes[[i]][[t]] <- Reduce(`+`, Map(`*`, units, x[, i]))
  }
  moments_at <- function(s)
    Map(function(m, t) m + Reduce(`+`, lapply(seq_len(k), function(i) moment_changes[[i]][[t]] * s[i])),
        at$moments, seq_along(at$moments))
  s <- step
  for (iteration in 1:8) {
    phi <- pmin(pmax(at$phi + s, lower), upper)
    s <- phi - at$phi
    moments <- moments_at(s)
    base <- gradient_at(phi, moments)
    value <- g + base - at$fixed_gradient + drop(correction %*% s)
    jacobian <- coxre_fixed_jacobian(parametrization, phi, moments, sizes) + correction +
      vapply(seq_len(k), function(i)
        gradient_at(phi, Map(`+`, moments, moment_changes[[i]])) - base, double(k))
    jacobian <- ((jacobian + t(jacobian)) / 2)[free, free, drop = FALSE]
    if (!all(is.finite(value)) || !all(is.finite(jacobian)) ||
        any(eigen(jacobian, symmetric = TRUE, only.values = TRUE)$values >= 0))
      return(step)
    delta <- -solve(jacobian, value[free])
    s[free] <- s[free] + delta
    if (max(abs(delta)) < 1e-10 * max(1, abs(s)))
      break
  }
  # an ascent direction no longer than a few plain steps, or the plain step
  if (!all(is.finite(s)) || max(abs(delta)) > 1e-6 || sum(g * s) <= 0 ||
      max(abs(s)) > 3 * max(abs(step)))
    return(step)
  s
}

# The secant correction E of the Hessian (see the head of this file) after
# the gradients of evaluations `from` and `to`: the symmetric update of
# least change (Powell's) for which the model, E included, takes the
# gradient from one to the other.
coxre_secant_correction <- function(correction, from, to) {
  d <- to$phi - from$phi
  dd <- sum(d * d)
  if (dd == 0)
    return(correction)
  model <- (from$hessian + to$hessian) / 2 + correction
  rest <- (to$gradient - from$gradient) - drop(model %*% d)
  update <- (outer(rest, d) + outer(d, rest)) / dd - sum(rest * d) * outer(d, d) / dd^2
  if (!all(is.finite(update)))
    return(correction)
  # The correction may take at most half the model's curvature away, so
  # that a noisy secant does not leave the model without a maximum: the
  # update is halved until it keeps that, and one that only adds curvature
  # is taken as it is.
  for (part in c(1, 0.5, 0.25)) {
    if (all(eigen(to$hessian / 2 + correction + part * update, symmetric = TRUE,
                  only.values = TRUE)$values < 0))
      return(correction + part * update)
  }
  if (all(eigen(update, symmetric = TRUE, only.values = TRUE)$values <= 0))
    return(correction + update)
  correction
}

# What the measured gradient misses near phi, from `pairs` (steps d whose
# criterion changes, less the integral of the measured gradient, are
# rest = bias' d): the latest pairs near phi, as many as span the
# parameters (at most 2k), in the least-squares solution of minimum norm,
# each pair's equation scaled to unit length.  Zero without pairs.
coxre_gradient_bias <- function(pairs, phi, k) {
  chosen <- list()
  for (p in rev(pairs)) {
    if (max(abs(p$middle - phi)) > 0.05)
      next
    chosen[[length(chosen) + 1L]] <- p
    D <- matrix(vapply(chosen, `[[`, double(k), "step"), ncol = k, byrow = TRUE)
    if (qr(D, tol = 0.1)$rank >= k || length(chosen) >= 2L * k)
      break
  }
  if (!length(chosen))
    return(double(k))
  lengths <- sqrt(rowSums(D^2))
  rest <- vapply(chosen, `[[`, 0, "rest") / lengths
  s <- svd(D / lengths)
  keep <- s$d > 0.1 * max(s$d)
  drop(s$v[, keep, drop = FALSE] %*% (crossprod(s$u[, keep, drop = FALSE], rest) / s$d[keep]))
}
