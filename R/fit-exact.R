# The exact log-determinant of H_bb for a fit whose random coefficients
# all lie in diagonal blocks (sparse storage of one random term).  The
# blocks leave out the information between levels (the risk sets' mean
# design values of two levels); one sweep of the data gives the term's whole
# information, dense (C_engine_cross_information, src/engine/), and a
# dense factorization of it with the penalty the log-determinant and the
# inverse.  Used where that costs little next to a fit (coxre_exact_bounds).

# Bounds on the work of the exact log-determinant: the dense coefficients
# (their factorization and inverse, about S^3 operations: 0.4 s at 1,000)
# and the sweep's multiply-adds (2 n S k: observations times coefficients
# times a level's coefficients, a few hundredths of a second at 5e7).
coxre_exact_bounds <- list(coefficients = 1000, sweep = 5e7)

# What the sweep reads of a prepared fit, or NULL where the exact
# log-determinant is not taken: no blocks, random coefficients in the
# border, or more work than coxre_exact_bounds allows.
#   list(response (n x 2 or 3 doubles), stratum, by_stop, by_start
#        (0-based orders), weights, offset, x, first (0-based first
#        coefficient of each observation's level), values (n x k or NULL),
#        sizes = c(S, k, efron), block_sizes)
coxre_exact_inputs <- function(prep, bounds = coxre_exact_bounds) {
  counts <- prep$counts
  S <- counts$sparse
  G <- counts$random
  n <- counts$n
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
    x <- setup$covariates
  } else {
    if (setup$factor_count != 1L || setup$other_random_count != 0L)
      return(NULL)
    k <- 1L
    first <- as.integer(setup$frailty_index)
    values <- NULL
    x <- setup$covariates
  }
  if (S > bounds$coefficients || 2 * as.double(n) * S * k > bounds$sweep)
    return(NULL)
  response <- setup$response
  columns <- setup$response_columns
  response <- matrix(as.double(unclass(response)), n, columns)
  orders <- setup$sort_order
  if (!is.null(values)) {
    values <- matrix(as.double(values), n, k)
  }
  list(response = response, stratum = as.integer(prep$stratum),
       by_stop = as.integer(orders[seq_len(n)]),
       by_start = if (columns == 3L) as.integer(orders[n + seq_len(n)]),
       weights = if (is.null(setup$weights)) rep(1, n) else as.double(setup$weights),
       offset = if (is.null(setup$offset)) double(n) else as.double(setup$offset),
       x = x, p = counts$fixed, n = n, first = first, values = values,
       sizes = as.integer(c(S, k, setup$efron)), block_sizes = as.integer(setup$block_sizes))
}

# The likelihood's information over the S block coefficients at
# `coefficients` (random ones first, fixed ones on the original scale),
# dense S x S.
coxre_exact_information <- function(inputs, coefficients) {
  S <- inputs$sizes[1L]
  k <- inputs$sizes[2L]
  b <- coefficients[seq_len(S)]
  beta <- coefficients[S + seq_len(inputs$p)]
  eta <- inputs$offset
  if (inputs$p > 0L)
    eta <- eta + coxre_design_product(inputs$x, inputs$n, as.double(beta))
  for (u in seq_len(k)) {
    effect <- b[inputs$first + u]
    eta <- eta + if (is.null(inputs$values)) effect else effect * inputs$values[, u]
  }
  coxre_engine_call(C_engine_cross_information, inputs$response, inputs$stratum,
                    inputs$by_stop, inputs$by_start, inputs$weights, as.double(eta),
                    inputs$first, inputs$values, inputs$sizes)
}

# The penalty list(block_sizes, blocks, border) of S block coefficients as
# a dense S x S matrix.
coxre_dense_blocks <- function(block_sizes, blocks, S) {
  out <- matrix(0, S, S)
  if (S == 0L)
    return(out)
  layout <- packed_layout(block_sizes)
  out[cbind(layout$row, layout$column)] <- blocks
  out[cbind(layout$column, layout$row)] <- blocks
  out
}

# log|H_bb| at `coefficients` with `penalty`, and with `inverse` TRUE also
# H_bb^-1 in the blocks' packed layout (list(block_sizes, blocks, border));
# NULL where H_bb is not positive definite.
coxre_exact_log_det <- function(inputs, penalty, coefficients, inverse = FALSE) {
  S <- inputs$sizes[1L]
  # (a compact penalty's sparse sets, packed: H is dense here in any case)
  penalty <- coxre_expand_packed(penalty)
  H <- coxre_exact_information(inputs, coefficients) +
    coxre_dense_blocks(penalty$block_sizes, penalty$blocks, S)
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R))
    return(NULL)
  out <- list(log_det = 2 * sum(log(diag(R))))
  if (inverse) {
    C <- chol2inv(R)
    layout <- packed_layout(inputs$block_sizes)
    out$inverse <- list(block_sizes = inputs$block_sizes,
                        blocks = C[cbind(layout$row, layout$column)],
                        border = matrix(0, 0L, S))
  }
  out
}

# A session's result (coxre_session(), coxre_engine_session()) with the
# exact log-determinant at its fit in place of the block-limited one:
# value$log_diagonal_sum replaced, final$exact TRUE, and with `inverse`
# final$exact_inverse (coxre_exact_log_det()).  Unchanged where `inputs`
# is NULL or H_bb is not positive definite.
coxre_exact_session <- function(session, inputs, penalty, inverse = FALSE) {
  if (is.null(inputs) || is.null(session$value) || isTRUE(session$final$exact) ||
      !all(is.finite(session$value$coefficients)))
    return(session)
  exact <- coxre_exact_log_det(inputs, penalty, session$value$coefficients, inverse)
  if (is.null(exact))
    return(session)
  session$value$log_diagonal_sum <- exact$log_det
  session$final$exact <- TRUE
  session$final$exact_inverse <- exact$inverse
  session
}
