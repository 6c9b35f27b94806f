# The exact log-determinant of H_bb for a fit whose random coefficients
# all lie in diagonal blocks (sparse storage of one random term).  The
# blocks leave out the information between levels (the risk sets' mean
# design values of two levels); one sweep of the data gives the term's whole
# information, dense (C_engine_cross_information, src/engine/), and a
# dense factorization of it with the penalty the log-determinant and the
# inverse.  Used where that costs little next to a fit (coxre_exact_bounds).

# Bounds on the work of the exact log-determinant: the block coefficients
# S (the factorization and inverse of H_bb, about S^3 operations: 0.2 s at
# 1,000) and the sweep's multiply-adds (2 n M (k + p), with M = S + p: a
# tenth of a second at 1e8).
coxre_exact_bounds <- list(coefficients = 1000, sweep = 1e8)

# What the sweep reads of a prepared fit, or NULL where the exact
# log-determinant is not taken: no blocks, random coefficients in the
# border, or more work than coxre_exact_bounds allows.
#   list(response (n x 2 or 3 doubles), stratum, by_stop, by_start
#        (0-based orders), weights, offset, x (n x p doubles, the fixed
#        covariates on their original scale), first (0-based first
#        coefficient of each observation's level), values (n x k or NULL),
#        sizes = c(S, k, p, efron), block_sizes)
coxre_exact_inputs <- function(prep, bounds = coxre_exact_bounds) {
  counts <- prep$counts
  S <- counts$sparse
  G <- counts$random
  n <- counts$n
  p <- counts$fixed
  setup <- prep$setup
  if (!isTRUE(S > 0L) || G != S)
    return(NULL)
  if (isTRUE(prep$engine)) {
    if (length(setup$terms) != 1L)
      return(NULL)
    term <- setup$terms[[1L]]
    k <- as.integer(term$width)
    first <- as.integer(term$first)
    values <- term$values
  } else {
    if (setup$factor_count != 1L || setup$other_random_count != 0L)
      return(NULL)
    k <- 1L
    first <- as.integer(setup$frailty_index)
    values <- NULL
  }
  if (S > bounds$coefficients || 2 * as.double(n) * (S + p) * (k + p) > bounds$sweep)
    return(NULL)
  columns <- setup$response_columns
  orders <- setup$sort_order
  x <- coxre_design_matrix(setup$covariates, n)
  storage.mode(x) <- "double"
  list(response = matrix(as.double(unclass(setup$response)), n, columns),
       stratum = as.integer(prep$stratum),
       by_stop = as.integer(orders[seq_len(n)]),
       by_start = if (columns == 3L) as.integer(orders[n + seq_len(n)]),
       weights = if (is.null(setup$weights)) rep(1, n) else as.double(setup$weights),
       offset = if (is.null(setup$offset)) double(n) else as.double(setup$offset),
       x = matrix(x, n, p), n = n, first = first,
       values = if (!is.null(values)) matrix(as.double(values), n, k),
       sizes = as.integer(c(S, k, p, setup$efron)), block_sizes = as.integer(setup$block_sizes))
}

# The likelihood's information over all coefficients at `coefficients`
# (the S block ones first, then the fixed ones, on their original scale),
# dense M x M; with `task`, what C_engine_cross_information makes of it
# instead (src/engine/r_cross_information.cpp).
coxre_exact_information <- function(inputs, coefficients, task = NULL) {
  S <- inputs$sizes[1L]
  k <- inputs$sizes[2L]
  p <- inputs$sizes[3L]
  b <- coefficients[seq_len(S)]
  eta <- inputs$offset
  if (p > 0L)
    eta <- eta + drop(inputs$x %*% coefficients[S + seq_len(p)])
  for (u in seq_len(k)) {
    effect <- b[inputs$first + u]
    eta <- eta + if (is.null(inputs$values)) effect else effect * inputs$values[, u]
  }
  coxre_engine_call(C_engine_cross_information, inputs$response, inputs$stratum,
                    inputs$by_stop, inputs$by_start, inputs$weights, as.double(eta),
                    inputs$first, inputs$values, inputs$x, inputs$sizes, task)
}

# The penalty's packed blocks of S coefficients as a dense S x S matrix.
coxre_dense_blocks <- function(block_sizes, blocks, S) {
  out <- matrix(0, S, S)
  if (S == 0L)
    return(out)
  layout <- packed_layout(block_sizes)
  out[cbind(layout$row, layout$column)] <- blocks
  out[cbind(layout$column, layout$row)] <- blocks
  out
}

# The exact H_bb = (the likelihood's information + the penalty) at
# `coefficients`: list(log_det = log|H_bb|, solve (y -> H^-1 y for the
# whole information H, fixed coefficients included, on the original scale;
# NULL where H is singular)), and with `full` also inverse (H_bb^-1,
# dense), packed (H_bb^-1 in the blocks' packed layout, list(block_sizes,
# blocks, border)) and penalty_trace (tr(H_bb^-1 P), P the penalty).
# NULL where H_bb is not positive definite.  One sweep and the library's
# dense generalized Cholesky kernels, in one native call.
coxre_exact_state <- function(inputs, penalty, coefficients, full = FALSE) {
  S <- inputs$sizes[1L]
  # (a compact penalty's sparse sets, packed: H is dense here in any case)
  penalty <- coxre_expand_packed(penalty)
  M <- S + inputs$sizes[3L]
  state <- coxre_exact_information(inputs, coefficients, list(
    block_sizes = inputs$block_sizes, blocks = as.double(penalty$blocks), inverse = full))
  if (!state$positive || !is.finite(state$log_det))
    return(NULL)
  out <- list(log_det = state$log_det)
  if (state$rank == M) {
    factor <- state$factor
    out$solve <- function(y) coxre_engine_call(C_engine_dense_solve, factor, as.matrix(y) + 0)
  }
  if (!full)
    return(out)
  out$inverse <- state$inverse
  layout <- packed_layout(inputs$block_sizes)
  lower <- cbind(layout$row, layout$column)
  out$packed <- list(block_sizes = inputs$block_sizes, blocks = out$inverse[lower],
                     border = matrix(0, 0L, S))
  # tr(C P) over the penalty's packed entries (twice off the diagonal)
  out$penalty_trace <- sum(ifelse(layout$row == layout$column, 1, 2) * penalty$blocks *
                             out$packed$blocks)
  out
}

# The fixed coefficients' block of H^-1 (p x p, original scale) from a
# state of coxre_exact_state(); NULL where H is singular.
coxre_exact_fixed_inverse <- function(state, inputs) {
  S <- inputs$sizes[1L]
  p <- inputs$sizes[3L]
  if (is.null(state$solve) || p == 0L)
    return(NULL)
  unit <- rbind(matrix(0, S, p), diag(p))
  out <- state$solve(unit)[S + seq_len(p), , drop = FALSE]
  (out + t(out)) / 2
}

# log|H_bb| at `coefficients` with `penalty`, or NULL (coxre_exact_state()).
coxre_exact_log_det <- function(inputs, penalty, coefficients)
  coxre_exact_state(inputs, penalty, coefficients)$log_det

# A session's result (coxre_session(), coxre_engine_session()) with the
# exact log-determinant at its fit in place of the block-limited one:
# value$log_diagonal_sum replaced, final$exact TRUE, final$fixed_inverse
# the fixed coefficients' block of the exact H^-1 (coxre_exact_fixed_inverse()),
# and with `full` final$exact_state (coxre_exact_state()'s).  Unchanged
# where `inputs` is NULL, the session's own is exact, or H_bb is not
# positive definite.
coxre_exact_session <- function(session, inputs, penalty, full = FALSE) {
  if (is.null(inputs) || is.null(session$value) || isTRUE(session$final$exact) ||
      !all(is.finite(session$value$coefficients)))
    return(session)
  exact <- coxre_exact_state(inputs, penalty, session$value$coefficients, full)
  if (is.null(exact))
    return(session)
  session$value$log_diagonal_sum <- exact$log_det
  session$final$exact <- TRUE
  session$final$fixed_inverse <- coxre_exact_fixed_inverse(exact, inputs)
  if (full)
    session$final$exact_state <- exact
  session
}
