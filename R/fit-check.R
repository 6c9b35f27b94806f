# Checks of the arguments built for the native fit.  The native routines
# validate nothing, so everything that they assume (lengths, storage types,
# 0-based index ranges, permutations, strata ends, sort orders, the layout of
# the coefficient vector) is verified here before any .C call.  Each failure
# stops with a message naming the argument and the problem.

coxre_bad <- function(argument, ...) {
  stop(sprintf("coxfit6a argument %s: %s", argument, sprintf(...)), call. = FALSE)
}

coxre_check_scalar <- function(s, name, type = "integer") {
  v <- s[[name]]
  if (typeof(v) != type || length(v) != 1L || is.na(v))
    coxre_bad(name, "must be a single %s", type)
  v
}

coxre_check_vector <- function(s, name, length, type) {
  v <- s[[name]]
  if (typeof(v) != type)
    coxre_bad(name, "must be of type %s, not %s", type, typeof(v))
  if (length(v) != length)
    coxre_bad(name, "length %.0f, expected %.0f", length(v), length)
  # a sum over a missing value is not finite either
  if (if (type == "double") !coxre_all_finite(v) else anyNA(v))
    coxre_bad(name, "missing or non-finite values")
  v
}

# One sort order of the set-up, `order[part * n + 1:n]` (0-based
# positions), checked in one native pass against column `column` (1-based)
# of the response matrix: a permutation, listing the strata one after
# another as `ends` says, by decreasing value within a stratum.
coxre_check_order <- function(order, part, stratum, ends, response, column, name, half) {
  n <- length(stratum)
  found <- coxre_engine_call(C_engine_scan_order, order, as.integer(part), stratum, ends,
                             response, as.integer(column - 1L))
  switch(found[1L] + 1L, NULL,
         coxre_bad("sort_order", "the %s is not a permutation of 0 .. %d", half, n - 1L),
         coxre_bad("sort_order", "the %s does not list the strata one after another as the strata ends say",
                   half),
         coxre_bad("sort_order", "the %s is not by decreasing %s within a stratum (positions %d and %d)",
                   half, name, found[2L] - 1L, found[2L]))
  invisible(TRUE)
}

#' Check the set-up arguments of a prepared fit (internal)
#'
#' Stops with an error naming the first argument of coxfit6a that breaks a
#' precondition of the native set-up or iterations.  `values = FALSE` leaves
#' out the passes over the values that the model frame stage has checked
#' (the response's, and whether a fixed covariate is constant); every
#' length, type and index range is checked either way.  `orders = FALSE`
#' leaves out the passes over the sort orders, for orders that
#' coxre_sort_orders() has just made from the set-up's own response and
#' strata.
#' @noRd
coxre_check <- function(prep, values = TRUE, orders = TRUE) {
  s <- prep$setup
  n <- coxre_check_scalar(s, "obs_count")
  p <- coxre_check_scalar(s, "fixed_count")
  columns <- coxre_check_scalar(s, "response_columns")
  strata_count <- coxre_check_scalar(s, "strata_count")
  F <- coxre_check_scalar(s, "factor_count")
  Q <- coxre_check_scalar(s, "block_count")
  other <- coxre_check_scalar(s, "other_random_count")
  efron <- coxre_check_scalar(s, "efron")
  sparse_updates <- coxre_check_scalar(s, "sparse_updates")
  tolerance <- coxre_check_scalar(s, "chol_tolerance", "double")
  eps <- coxre_check_scalar(s, "convergence_eps", "double")
  if (n < 1L) coxre_bad("obs_count", "%d; at least one observation is needed", n)
  if (p < 0L) coxre_bad("fixed_count", "negative (%d)", p)
  if (!(columns %in% 2:3)) coxre_bad("response_columns", "%d; must be 2 or 3", columns)
  if (strata_count < 1L) coxre_bad("strata_count", "%d; at least one stratum is needed", strata_count)
  if (F < 0L) coxre_bad("factor_count", "negative (%d)", F)
  if (Q < 0L) coxre_bad("block_count", "negative (%d)", Q)
  if (other < 0L) coxre_bad("other_random_count", "negative (%d)", other)
  if (!(efron %in% 0:1)) coxre_bad("efron", "%d; must be 0 or 1", efron)
  if (!(sparse_updates %in% 0:1)) coxre_bad("sparse_updates", "%d; must be 0 or 1", sparse_updates)
  if (!is.finite(tolerance) || tolerance < 0) coxre_bad("chol_tolerance", "must be finite and not negative")
  if (!is.finite(eps) || eps <= 0) coxre_bad("convergence_eps", "must be finite and positive")

  sizes <- coxre_check_vector(s, "block_sizes", Q, "integer")
  if (any(sizes < 0L)) coxre_bad("block_sizes", "negative block size")
  S <- sum(sizes)
  G <- S + other
  M <- G + p
  if (M < 1L) coxre_bad("fixed_count", "the model has no coefficients")

  index <- coxre_check_vector(s, "frailty_index", n * F, "integer")
  index_range <- if (F > 0L) coxre_range(index)
  if (F > 0L && (index_range[1L] < 0L || index_range[2L] >= G))
    coxre_bad("frailty_index", "values must lie in 0 .. %d (random coefficients)", G - 1L)
  I <- if (F > 0L) 1L + index_range[2L] else 0L
  if (!identical(as.integer(I), as.integer(prep$counts$indexed)))
    coxre_bad("frailty_index", "the largest index %d does not close the %d indexed coefficients (an unused level?)",
              I - 1L, prep$counts$indexed)
  if (S > I)
    coxre_bad("block_sizes", "the blocks cover %d coefficients, more than the %d indexed ones", S, I)
  if (F > 1L) {
    dim(index) <- c(n, F)
    if (any(index[, -1L] <= index[, -F]))
      coxre_bad("frailty_index", "each observation's indices must increase strictly from factor to factor")
    if (any(index[, -1L] < S))
      coxre_bad("frailty_index", "only the first factor may index a sparse (block) coefficient")
  }
  indicator <- coxre_check_vector(s, "factor_indicator", G * F, "integer")
  if (any(indicator != 0L & indicator != 1L))
    coxre_bad("factor_indicator", "values must be 0 or 1")

  # Columns are taken one at a time from the flat vectors: giving the vector
  # a dim would copy all of it.
  response <- s$response
  if (typeof(response) != "double")
    coxre_bad("response", "must be of type double, not %s", typeof(response))
  # the values of a matrix: a Surv object's length() counts its rows
  size <- if (is.null(dim(response))) length(response) else prod(dim(response))
  if (size != n * columns)
    coxre_bad("response", "length %.0f, expected %.0f", size, n * columns)
  fault <- if (values) coxre_response_fault(
    coxre_response_summary(response, n, columns), "missing or non-finite values",
    "status must be 0 or 1", "start must be below stop (first offending observation: %d)")
  if (!is.null(fault))
    coxre_bad("response", "%s", fault)
  K <- M - I
  # the design columns as one n x K block, or as a list of K columns
  covariates <- s$covariates
  if (is.list(covariates)) {
    if (length(covariates) != K)
      coxre_bad("covariates", "%d columns, expected %d", length(covariates), K)
    for (design_column in covariates)
      coxre_check_vector(list(covariates = design_column), "covariates", n, "double")
  } else {
    covariates <- coxre_check_vector(s, "covariates", n * K, "double")
  }
  if (values && p > 0L) {
    # all values are finite here, so a column is constant when its range is
    constant <- which(vapply(K - p + seq_len(p), function(j) {
      r <- coxre_range(coxre_design_column(covariates, n, j))
      r[1L] == r[2L]
    }, logical(1)))
    if (length(constant))
      coxre_bad("covariates", "fixed covariate %d (%s) is constant; it cannot be scaled",
                constant[1L], prep$fixed_names[constant[1L]])
  }
  # none: 0 and 1 for every observation
  if (!is.null(s$offset))
    coxre_check_vector(s, "offset", n, "double")
  if (!is.null(s$weights)) {
    weights <- coxre_check_vector(s, "weights", n, "double")
    if (min(weights) <= 0) coxre_bad("weights", "must be positive")
  }
  coxre_check_vector(s, "means", p, "double")
  coxre_check_vector(s, "scales", p, "double")

  ends <- coxre_check_vector(s, "strata", strata_count, "integer")
  if (ends[1L] < 1L || any(diff(ends) <= 0L) || ends[strata_count] != n)
    coxre_bad("strata", "the ends must increase strictly from at least 1 to %d", n)
  stratum <- prep$stratum
  if (!is.integer(stratum) || length(stratum) != n)
    coxre_bad("strata", "the stratum of each observation is missing")
  order <- coxre_check_vector(s, "sort_order", if (columns == 2L) n else 2L * n, "integer")
  if (orders && columns == 2L) {
    coxre_check_order(order, 0L, stratum, ends, response, 1L, "time", "order")
  } else if (orders) {
    coxre_check_order(order, 0L, stratum, ends, response, 2L, "stop time", "stop order")
    coxre_check_order(order, 1L, stratum, ends, response, 1L, "start time", "start order")
  }
  invisible(TRUE)
}

#' Check a penalty matrix against a prepared fit (internal)
#'
#' @param penalty list(block_sizes, blocks, border) with the fit's block
#'   structure; border is a (G - S) x G matrix of border rows.
#' @return The penalty with blocks and border as doubles.
#' @noRd
coxre_check_penalty <- function(prep, penalty) {
  sizes <- prep$setup$block_sizes
  S <- sum(sizes)
  G <- S + prep$setup$other_random_count
  bad <- function(...) stop(sprintf("penalty: %s", sprintf(...)), call. = FALSE)
  if (!is.list(penalty))
    bad("must be a list with block_sizes, blocks and border")
  if (!identical(as.integer(penalty$block_sizes), sizes))
    bad("its block sizes differ from the fit's")
  if (!is.null(penalty$off_block) && !identical(as.double(penalty$off_block), 0))
    bad("the elements between blocks must be 0")
  blocks <- penalty$blocks
  if (!is.numeric(blocks) || length(blocks) != sum(sizes * (sizes + 1L) / 2L))
    bad("blocks must hold %d values", sum(sizes * (sizes + 1L) / 2L))
  border <- penalty$border
  if (is.null(border))
    border <- matrix(0, 0L, G)
  if (!is.matrix(border) || !is.numeric(border) || nrow(border) != G - S || ncol(border) != G)
    bad("border must be a %d x %d matrix", G - S, G)
  if (anyNA(blocks) || any(!is.finite(blocks)) || anyNA(border) || any(!is.finite(border)))
    bad("missing or non-finite values")
  square <- border[, S + seq_len(G - S), drop = FALSE]
  if (G > S && !isSymmetric(unname(square), tol = 100 * .Machine$double.eps))
    bad("the border's last %d columns must be symmetric", G - S)
  blocks <- as.double(blocks)
  storage.mode(border) <- "double"

  F <- prep$setup$factor_count
  if (F > 0L) {
    terms <- prep$terms
    # factor number of each random coefficient, 0 for a slope
    owner <- rep(ifelse(terms$type == "intercept", seq_len(nrow(terms)), 0L), terms$size)
    nonzero <- which(border != 0, arr.ind = TRUE)
    a <- owner[S + nonzero[, 1L]]
    b <- owner[nonzero[, 2L]]
    coupled <- which(a != b & (a > 0L | b > 0L))
    if (length(coupled)) {
      f <- max(a[coupled[1L]], b[coupled[1L]])
      bad("it couples the coefficients of grouping factor %s with coefficients outside it; the recentring of a factor needs a penalty without such terms",
          terms$name[f])
    }
    sums <- coxre_column_sums(sizes, blocks, border)
    for (f in seq_len(F)) {
      centring <- sum(sums[owner == f])
      if (!is.finite(centring) || centring == 0)
        bad("the sum of its entries for grouping factor %s is 0; the recentring divides by it",
            terms$name[f])
    }
  }
  list(block_sizes = sizes, blocks = blocks, border = border)
}
