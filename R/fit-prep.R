# Preparation of a penalized Cox fit for the native routines coxfit6a,
# coxfit6b / agfit6b and coxfit6c.
#
# Coefficient layout handed to the library (positions 1-based here, 0-based
# in the native code):
#   1. the levels of grouping factor 1, then those of factor 2, ..., F
#      (random intercepts; each factor's levels form one consecutive range);
#   2. the random slopes: one coefficient per level of the slope's factor,
#      with the design column x * (group == level);
#   3. the fixed coefficients, one per column of the covariate matrix.
# Ranges 1 and 2 hold the random coefficients.  The first sum(block_sizes) of
# them (taken from factor 1's levels) are stored in the diagonal blocks of the
# penalty and information matrices; all other coefficients lie in the
# border.  Every observation gets one index per factor, increasing from
# factor to factor, and only factor 1's index can fall in the blocks, which is
# what the native passes require.

coxre_stop <- function(...) stop(sprintf(...), call. = FALSE)

# Are all values of a numeric vector or matrix finite?  One native pass
# over doubles (its rows shared out over `threads` threads), without a
# full-length logical vector.  Integers are finite unless NA.
coxre_all_finite <- function(v, threads = 1L) {
  if (!is.double(v))
    return(!anyNA(v))
  coxre_engine_call(C_engine_all_finite, v, as.integer(threads))
}

coxre_count <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value < 0 || value != round(value) || value > .Machine$integer.max)
    coxre_stop("control: %s must be a single non-negative whole number", name)
  as.integer(value)
}

#' Control values of a penalized Cox fit (internal)
#'
#' `eps` is the relative change of the penalized log partial likelihood at
#' which the Newton-Raphson iterations stop; `iter.max` the largest number of
#' Newton steps of one iteration call; `iter.min` the number of steps before
#' which convergence is not declared; `toler.chol` the tolerance below which
#' a pivot of the information matrix is dropped; `sparse_updates` 1 to bring
#' the sparse (block) coefficients up to date lazily, 0 for the eager update
#' at every tied set.
#'
#' The information matrix holds no terms between two different diagonal
#' blocks, so with random intercepts in blocks the Newton steps are those of
#' an approximate Hessian and the coefficients converge linearly: the change
#' of the log-likelihood then falls below `eps` while the coefficients are
#' still some way from the maximum (about sqrt(eps) relative).  A larger
#' `iter.min` carries the steps on to full precision.
#' @noRd
coxre_control <- function(eps = 1e-9, iter.max = 20L, iter.min = 1L,
                          toler.chol = .Machine$double.eps^0.75,
                          sparse_updates = 1L) {
  if (!is.numeric(eps) || length(eps) != 1L || !is.finite(eps) || eps <= 0)
    coxre_stop("control: eps must be a single positive number")
  iter.max <- coxre_count(iter.max, "iter.max")
  iter.min <- coxre_count(iter.min, "iter.min")
  if (!is.numeric(toler.chol) || length(toler.chol) != 1L ||
      !is.finite(toler.chol) || toler.chol < 0)
    coxre_stop("control: toler.chol must be a single non-negative number")
  if (!(identical(as.numeric(sparse_updates), 0) ||
        identical(as.numeric(sparse_updates), 1)))
    coxre_stop("control: sparse_updates must be 0 (eager) or 1 (deferred)")
  list(eps = as.double(eps), iter.max = iter.max, iter.min = iter.min,
       toler.chol = as.double(toler.chol),
       sparse_updates = as.integer(sparse_updates))
}

# A survival response as its columns: list(kind, time, status and, for
# (start, stop] data, start), each a double vector.
coxre_response <- function(y) {
  r <- coxre_response_matrix(y)
  column <- function(j) coxre_column(r$values, r$n, j)
  if (r$kind == "right")
    return(list(kind = "right", time = column(1L), status = column(2L)))
  list(kind = "counting", start = column(1L), time = column(2L), status = column(3L))
}

# A survival response as the matrix handed to the set-up.  Takes a Surv
# object of type "right" or "counting" or a numeric matrix of 2 (time,
# status) or 3 (start, stop, status) columns; returns list(kind ("right"
# or "counting"), values (the double matrix: `y` itself when it is one, so
# that nothing is copied), n, events, event_times (NA unless `summary` has
# them)).  `summary`, when given, is coxre_response_summary() of `y`,
# already found sound.
coxre_response_matrix <- function(y, summary = NULL) {
  type <- attr(y, "type")
  if (inherits(y, "Surv") && !(type %in% c("right", "counting")))
    coxre_stop("response: Surv type \"%s\" is not supported; use right-censored or (start, stop] data", type)
  if (!is.matrix(y) || !is.numeric(y) || !(ncol(y) %in% 2:3))
    coxre_stop("response: must be a Surv object or a numeric matrix of 2 or 3 columns")
  if (!is.double(y))
    storage.mode(y) <- "double"
  if (is.null(summary)) {
    summary <- coxre_response_summary(y)
    fault <- coxre_response_fault(
      summary, "response: missing or non-finite values",
      "response: status must be 0 (censored) or 1 (event)",
      "response: every interval needs start < stop (first offending row: %d)")
    if (!is.null(fault))
      coxre_stop("%s", fault)
  }
  if (summary$events == 0L)
    coxre_stop("response: there are no events (every observation is censored); a Cox model needs at least one")
  list(kind = if (ncol(y) == 2L) "right" else "counting", values = y, n = nrow(y),
       events = summary$events, event_times = summary$event_times)
}

# A design (the columns of a numeric matrix with n rows) given as such a
# matrix, a data frame, a vector (one column), NULL (none), or a list of
# numeric columns of length n: a double matrix, or the list of double
# columns, each column as it is where it is a double vector already.
coxre_design <- function(x, n) {
  if (is.null(x))
    return(matrix(0, n, 0L))
  if (is.data.frame(x))
    x <- as.matrix(x)
  if (is.list(x)) {
    if (!all(vapply(x, function(v) is.numeric(v) && is.null(dim(v)) && length(v) == n, TRUE)))
      coxre_stop("x: the columns of a design given as a list must be numeric vectors of length %d",
                 n)
    return(lapply(x, function(v) if (is.double(v)) v else as.double(v)))
  }
  if (!is.matrix(x))
    x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || nrow(x) != n)
    coxre_stop("x: must be a numeric matrix with %d rows", n)
  x
}

coxre_design_width <- function(x) if (is.list(x)) length(x) else ncol(x)

coxre_design_names <- function(x) if (is.list(x)) names(x) else colnames(x)

coxre_design_column <- function(x, n, j) if (is.list(x)) x[[j]] else coxre_column(x, n, j)

# The design as a double matrix, column names kept.
coxre_design_matrix <- function(x, n) {
  if (!is.list(x))
    return(if (is.double(x)) x else x + 0)
  coxre_column_matrix(x, n, names(x))
}

# The design's product with beta, column by column in order (the sums of a
# plain matrix-vector product), in one native pass where the design is a
# double matrix or a list of integer or double columns, its rows shared out
# over `threads` threads.
coxre_design_product <- function(x, n, beta, threads = 1L) {
  if (is.double(beta) && (if (is.list(x)) all(vapply(x, function(v) is.double(v) || is.integer(v), TRUE))
                          else is.double(x)))
    return(coxre_engine_call(C_engine_design_product, x, as.integer(n), unname(beta),
                             as.integer(threads)))
  out <- double(n)
  for (j in seq_along(beta))
    out <- out + beta[[j]] * coxre_design_column(x, n, j)
  out
}

# The set-up's sort orders (0-based, one after another): for each column
# of the response matrix `values` in `columns`, by stratum (1 ..
# strata_count) and within a stratum by decreasing value, ties in the
# order of the data, as R's stable order() gives them; one native radix
# sort each (its strata on up to `threads` threads), or order() itself
# where a value is not finite.
coxre_sort_orders <- function(values, n, columns, stratum, strata_count, threads = 1L) {
  out <- coxre_engine_call(C_engine_sort_orders, values, as.integer(n), as.integer(columns - 1L),
                           if (strata_count > 1L) stratum, as.integer(strata_count),
                           as.integer(threads))
  if (!is.null(out))
    return(out)
  unlist(lapply(columns, function(j) {
    time <- coxre_column(values, n, j)
    (if (strata_count == 1L) order(time, decreasing = TRUE, method = "radix")
     else order(stratum, time, decreasing = c(FALSE, TRUE), method = "radix")) - 1L
  }))
}

# The smallest and largest value of v: range() would first copy v.
coxre_range <- function(v) c(min(v), max(v))

# The 2 x p matrix of coxre_range() of each column of a design (as
# coxre_design() gives one: a double matrix or a list of integer or double
# columns) with n rows, in one native pass over the rows shared out over
# `threads` threads (NaN for a column holding a missing value).
coxre_column_ranges <- function(x, n, threads = 1L) {
  if (!is.list(x) && !is.double(x))
    x <- x + 0
  matrix(coxre_engine_call(C_engine_column_ranges, x, as.integer(n), as.integer(threads)),
         2L)
}

# Column j of the n-row matrix (or vector of n-row columns) `v`, without
# dispatch on its class and without touching the other columns.
coxre_column <- function(v, n, j) {
  if (is.matrix(v) && !is.object(v))
    return(v[, j])
  .subset(v, ((j - 1L) * n + 1L):(j * n))
}

# table[g] for a factor g (its codes index), in one native pass shared out
# over `threads` threads where table is an integer vector.
coxre_level_index <- function(table, g, threads = 1L) {
  if (!is.integer(table) || !is.null(names(table)) || !is.factor(g) || !is.integer(g))
    return(table[g])
  coxre_engine_call(C_engine_level_index, table, g, as.integer(threads))
}

coxre_factor <- function(g, n, what, keep_levels = FALSE, threads = 1L) {
  if (length(g) != n)
    coxre_stop("%s: length %d, but there are %d observations", what, length(g), n)
  if (coxre_any_na(g))
    coxre_stop("%s: missing values", what)
  if (keep_levels) as.factor(g) else coxre_used_levels(as.factor(g), threads)
}

# tabulate(g, bins) for a factor or integer vector g, in one native pass
# shared out over `threads` threads.
coxre_tabulate <- function(g, bins, threads = 1L) {
  if (!is.integer(g))
    return(tabulate(g, bins))
  coxre_engine_call(C_engine_tabulate, g, as.integer(bins), as.integer(threads))
}

# Factor g without its unused levels, keeping the order of the others (what
# droplevels() gives, without its re-sorting of a factor with many levels).
coxre_used_levels <- function(g, threads = 1L) {
  used <- coxre_tabulate(g, nlevels(g), threads) > 0L
  if (all(used))
    return(g)
  codes <- cumsum(used)[as.integer(g)]
  structure(codes, levels = levels(g)[used], class = class(g))
}

coxre_numeric <- function(v, n, what, default) {
  if (is.null(v))
    return(rep(default, n))
  if (!is.numeric(v) || length(v) != n)
    coxre_stop("%s: must be a numeric vector of length %d", what, n)
  if (!coxre_all_finite(v))
    coxre_stop("%s: missing or non-finite values", what)
  as.double(v)
}

# The per-term-variance penalty: diagonal, 1 / theta[t] for every
# coefficient of term t, with the first `sparse_count` coefficients in blocks
# of size 1.
coxre_diagonal_penalty <- function(term_sizes, theta, sparse_count) {
  if (!is.numeric(theta) || length(theta) != length(term_sizes))
    coxre_stop("theta: needs one variance per grouping factor and random slope (%d), not %d",
               length(term_sizes), length(theta))
  if (anyNA(theta) || any(!is.finite(theta)) || any(theta <= 0))
    coxre_stop("theta: variances must be positive and finite")
  d <- rep(1 / as.double(theta), term_sizes)
  G <- length(d)
  m <- G - sparse_count
  border <- matrix(0, m, G)
  if (m > 0)
    border[cbind(seq_len(m), sparse_count + seq_len(m))] <- d[sparse_count + seq_len(m)]
  list(block_sizes = rep(1L, sparse_count), blocks = d[seq_len(sparse_count)],
       border = border)
}

# A constant added to the linear predictor of every observation of a stratum
# cancels from the partial likelihood, but exp() of a large one overflows
# the risk sums.  So the offset is handed over with the midpoint of its range
# taken off in each stratum; the linear predictors reported keep the offset
# as given.
coxre_centred_offset <- function(offset, stratum) {
  single <- is.null(stratum)
  ends <- if (single) coxre_range(offset)
  low <- if (single) ends[1L] else as.vector(tapply(offset, stratum, min))
  high <- if (single) ends[2L] else as.vector(tapply(offset, stratum, max))
  centre <- (low + high) / 2
  if (!any(centre != 0))
    return(offset)
  offset - if (single) centre else centre[stratum]
}

# An upper bound, up to a small factor, of the diagonal of the information
# matrix that the data alone contribute: each diagonal element is a sum over
# the events of weight times the variance of a design column over a risk
# set, and a variable within [a, b] has variance at most (b - a)^2 / 4.  The
# fixed covariates enter as the library centres and scales them (by the mean
# absolute deviation); random intercepts are 0/1 columns.
coxre_information_bound <- function(event_weight, x, slopes, n) {
  spread <- 1
  for (j in seq_len(coxre_design_width(x))) {
    column <- coxre_design_column(x, n, j)
    centre <- mean(column)
    # the largest |x - centre|, which the extremes attain
    ends <- coxre_range(column)
    scale <- mean(abs(column - centre))
    if (scale > 0)
      spread <- max(spread, (2 * max(centre - ends[1L], ends[2L] - centre) / scale)^2)
  }
  for (s in slopes)
    spread <- max(spread, (max(s$x, 0) - min(s$x, 0))^2)
  event_weight * spread / 4
}

coxre_penalty_diagonal_max <- function(penalty) {
  diagonal <- bds_diagonal(penalty$block_sizes, penalty$blocks, penalty$border)
  if (length(diagonal)) max(abs(diagonal)) else 0
}

# The library drops a pivot below its tolerance times the largest diagonal
# element of the information matrix, penalty included.  A penalty far above
# the data's information (a variance near zero) would then set that scale
# and drop the pivots of coefficients the data determine well, such as the
# fixed effects; the limit of a vanishing variance is the fit without the
# term.  So where the penalty's diagonal exceeds the bound of the data's,
# the tolerance handed over is reduced by their ratio, which keeps the
# threshold at toler.chol times the data's scale.  Where the penalty does
# not dominate, the tolerance is toler.chol as given.
# The data's bound is at least a quarter of the events' weight, so a
# penalty below that leaves the tolerance as it is without the covariates'
# pass of the bound.
coxre_pivot_tolerance <- function(toler, event_weight, x, slopes, n, penalty_max) {
  if (!(penalty_max > event_weight / 4))
    return(toler)
  data_bound <- coxre_information_bound(event_weight, x, slopes, n)
  if (!(penalty_max > data_bound) || data_bound <= 0)
    return(toler)
  toler * (data_bound / penalty_max)
}

#' The diagonal penalty of a prepared fit for other variances (internal)
#'
#' One variance per grouping factor, then per random slope, as `theta` of
#' coxre_prepare(); the result has the fit's block structure and can be
#' handed to the `iterate` function of coxre_session().
#' @noRd
coxre_theta_penalty <- function(prep, theta) {
  if (!all(prep$penalty$block_sizes == 1L))
    coxre_stop("theta: this fit's penalty has blocks larger than 1; give the penalty matrix")
  coxre_diagonal_penalty(prep$terms$size, theta, prep$counts$sparse)
}

#' Build every argument of a penalized Cox fit (internal)
#'
#' @param y the response: a Surv object (right-censored or counting process)
#'   or a numeric matrix (time, status) or (start, stop, status).
#' @param x the fixed-effect covariates: a numeric matrix with one row per
#'   observation (or NULL).
#' @param strata stratum of each observation (NULL: one stratum).
#' @param weights,offset case weights (positive) and offsets (NULL: 1 and 0).
#' @param groups list of grouping factors (random intercepts); its names name
#'   the coefficients.
#' @param slopes list of random slopes, each a list(x = numeric vector,
#'   group = factor): one coefficient per level of `group`, with design
#'   column x * (group == level).
#' @param theta the variance of each grouping factor, then of each slope: a
#'   diagonal penalty.  Alternatively `penalty`:
#' @param penalty the penalty matrix of the random coefficients as a list
#'   (block_sizes, blocks, border): packed diagonal blocks covering the first
#'   sum(block_sizes) coefficients (taken from the first factor's levels) and
#'   border rows, a (G - S) x G matrix whose row k is row S + k of the penalty.
#' @param keep_levels names of the `groups` and `slopes` whose levels without
#'   observations stay (coefficients tied to the others by the penalty
#'   alone); the last level of the last such factor must have observations.
#' @param sparse with `theta`: store the first factor in diagonal blocks of
#'   size 1 (TRUE) or in the border (FALSE).
#' @param ties "efron" or "breslow".
#' @param control from coxre_control().
#' @param penalty_max the largest diagonal element of any penalty that the
#'   session's iteration calls will be given, when it exceeds that of
#'   `theta` or `penalty` (a variance search going down to small variances);
#'   see coxre_pivot_tolerance().
#' @param response_summary coxre_response_summary() of `y`, when the caller
#'   has found it sound.
#' @param validated `TRUE` when the model frame stage has checked the
#'   response and found no fixed covariate constant: the checks then leave
#'   those passes out.
#' @return A list: `kind` ("right" or "counting"), `setup` (the 22 arguments
#'   of coxfit6a, by name), `penalty` (block_sizes, blocks, border), `counts`,
#'   `terms` (one row per random term: name, type, first coefficient, size),
#'   `coefficient_names`, `fixed_names`, `stratum` (stratum number of each
#'   observation, numbered in storage order) and `control`.
#' @noRd
coxre_prepare <- function(y, x = NULL, strata = NULL, weights = NULL,
                          offset = NULL, groups = list(), slopes = list(),
                          theta = NULL, penalty = NULL, sparse = TRUE,
                          keep_levels = character(0),
                          ties = c("efron", "breslow"),
                          control = coxre_control(), penalty_max = NULL,
                          response_summary = NULL, validated = FALSE) {
  response <- coxre_response_matrix(y, response_summary)
  n <- response$n
  if (n == 0L)
    coxre_stop("response: no observations")
  ties <- match.arg(ties)

  x <- coxre_design(x, n)
  if (!all(vapply(seq_len(coxre_design_width(x)), function(j)
    coxre_all_finite(coxre_design_column(x, n, j)), TRUE)))
    coxre_stop("x: missing or non-finite values")
  fixed_names <- coxre_design_names(x)
  if (is.null(fixed_names))
    fixed_names <- sprintf("x%d", seq_len(coxre_design_width(x)))

  # No case weights and no offset go to the set-up as none (1 and 0 for
  # every observation).
  weighted <- !is.null(weights)
  if (weighted) {
    weights <- coxre_numeric(weights, n, "weights", 1)
    if (min(weights) <= 0)
      coxre_stop("weights: must be positive")
  }
  stratum <- if (is.null(strata)) rep.int(1L, n)
             else as.integer(coxre_factor(strata, n, "strata"))
  if (!is.null(offset))
    offset <- coxre_centred_offset(coxre_numeric(offset, n, "offset", 0),
                                   if (!is.null(strata)) stratum)

  if (is.null(groups))
    groups <- list()
  if (is.null(slopes))
    slopes <- list()
  if (is.factor(groups) || !is.list(groups))
    groups <- list(groups)
  if (is.null(names(groups)))
    names(groups) <- sprintf("g%d", seq_along(groups))
  groups <- Map(function(g, name) coxre_factor(g, n, sprintf("groups[[\"%s\"]]", name),
                                               name %in% keep_levels),
                groups, names(groups))
  if (!is.list(slopes) || (length(slopes) > 0L && !is.list(slopes[[1L]])))
    coxre_stop("slopes: must be a list of list(x = , group = )")
  if (is.null(names(slopes)))
    names(slopes) <- sprintf("s%d", seq_along(slopes))
  slopes <- Map(function(s, name) {
    what <- sprintf("slopes[[\"%s\"]]", name)
    list(x = coxre_numeric(s$x, n, paste0(what, "$x"), NA),
         group = coxre_factor(s$group, n, paste0(what, "$group"), name %in% keep_levels))
  }, slopes, names(slopes))

  factor_count <- length(groups)
  level_counts <- vapply(groups, nlevels, integer(1))
  slope_counts <- vapply(slopes, function(s) nlevels(s$group), integer(1))
  indexed_count <- sum(level_counts)
  random_count <- indexed_count + sum(slope_counts)
  fixed_count <- coxre_design_width(x)
  if (random_count + fixed_count == 0L)
    coxre_stop("formula: the model has no coefficients to fit, neither fixed effects nor random terms; for the null model use survival::coxph()")

  terms <- data.frame(
    name = c(names(groups), names(slopes)),
    type = rep(c("intercept", "slope"), c(factor_count, length(slopes))),
    first = cumsum(c(1L, level_counts, slope_counts))[seq_len(factor_count + length(slopes))],
    size = c(level_counts, slope_counts),
    stringsAsFactors = FALSE, row.names = NULL)
  levels_of <- c(lapply(groups, levels), lapply(slopes, function(s) levels(s$group)))
  coefficient_names <- c(unlist(Map(function(name, lv) paste0(name, ":", lv),
                                    terms$name, levels_of), use.names = FALSE),
                         fixed_names)

  if (random_count == 0L && is.null(penalty) && is.null(theta))
    theta <- numeric(0)
  if (is.null(penalty) == is.null(theta))
    coxre_stop("give the penalty either as theta (variances) or as penalty (a block matrix), not %s",
               if (is.null(theta)) "neither" else "both")
  if (is.null(penalty)) {
    if (!is.logical(sparse) || length(sparse) != 1L || is.na(sparse))
      coxre_stop("sparse: must be TRUE or FALSE")
    sparse_count <- if (sparse && factor_count > 0L) level_counts[[1L]] else 0L
    penalty <- coxre_diagonal_penalty(terms$size, theta, sparse_count)
  } else {
    if (!is.list(penalty) || is.null(penalty$blocks) || is.null(penalty$border))
      coxre_stop("penalty: must be a list with block_sizes, blocks and border")
    block_sizes <- penalty$block_sizes
    if (is.null(block_sizes))
      block_sizes <- integer(0)
    if (!is.numeric(block_sizes) || anyNA(block_sizes) || any(block_sizes < 0) ||
        any(block_sizes != round(block_sizes)))
      coxre_stop("penalty: block_sizes must be non-negative whole numbers")
    sparse_count <- sum(block_sizes)
    if (sparse_count > 0L && (factor_count == 0L || sparse_count > level_counts[[1L]]))
      coxre_stop("penalty: the blocks cover %d coefficients, but only the first grouping factor's %d levels may lie in blocks",
                 sparse_count, if (factor_count > 0L) level_counts[[1L]] else 0L)
    penalty$block_sizes <- as.integer(block_sizes)
  }
  sparse_count <- as.integer(sparse_count)

  frailty_index <- if (factor_count == 1L) as.integer(groups[[1L]]) - 1L
                   else matrix(0L, n, factor_count)
  factor_indicator <- matrix(0L, random_count, factor_count)
  for (f in seq_len(factor_count)) {
    first <- terms$first[f]
    if (factor_count > 1L)
      frailty_index[, f] <- first - 2L + as.integer(groups[[f]])
    factor_indicator[first - 1L + seq_len(level_counts[f]), f] <- 1L
  }
  slope_columns <- lapply(slopes, function(s) {
    z <- matrix(0, n, nlevels(s$group))
    z[cbind(seq_len(n), as.integer(s$group))] <- s$x
    z
  })
  covariates <- if (length(slopes)) do.call(cbind, c(slope_columns, list(coxre_design_matrix(x, n))))
                else x

  # The strata are numbered 1 .. T and stored in that order (the orders
  # sort by the number first), which the checks rely on.
  strata_ends <- cumsum(tabulate(stratum))
  sort_order <- coxre_sort_orders(response$values, n,
                                  if (response$kind == "right") 1L else c(2L, 1L),
                                  stratum, length(strata_ends))

  if (!is.null(penalty_max) && (!is.numeric(penalty_max) || length(penalty_max) != 1L ||
                                 is.na(penalty_max) || penalty_max < 0))
    coxre_stop("penalty_max: must be NULL or a single non-negative number")
  event_weight <- if (!weighted) response$events
                  else sum(weights[coxre_column(response$values, n, ncol(response$values)) == 1])
  tolerance <- coxre_pivot_tolerance(control$toler.chol, event_weight, x, slopes, n,
                                     max(penalty_max, coxre_penalty_diagonal_max(penalty)))

  setup <- list(
    obs_count = as.integer(n),
    fixed_count = as.integer(fixed_count),
    response_columns = if (response$kind == "right") 2L else 3L,
    # the set-up reads the vectors as they are: a Surv object's matrix, a
    # double matrix or the design's columns
    response = response$values,
    covariates = if (is.list(covariates) || is.double(covariates)) covariates
                 else as.double(covariates),
    offset = offset,
    weights = weights,
    strata_count = as.integer(length(strata_ends)),
    strata = as.integer(strata_ends),
    sort_order = sort_order,
    factor_count = as.integer(factor_count),
    frailty_index = frailty_index,
    factor_indicator = as.integer(factor_indicator),
    block_count = as.integer(length(penalty$block_sizes)),
    block_sizes = penalty$block_sizes,
    other_random_count = as.integer(random_count - sparse_count),
    means = double(fixed_count),
    scales = double(fixed_count),
    efron = as.integer(ties == "efron"),
    chol_tolerance = tolerance,
    convergence_eps = control$eps,
    sparse_updates = control$sparse_updates)

  prep <- list(kind = response$kind, setup = setup,
               penalty = list(block_sizes = penalty$block_sizes,
                              blocks = penalty$blocks, border = penalty$border),
               counts = list(n = n, fixed = fixed_count, random = random_count,
                             sparse = sparse_count, indexed = indexed_count,
                             coefficients = random_count + fixed_count,
                             factors = factor_count),
               terms = terms, coefficient_names = coefficient_names,
               fixed_names = fixed_names, stratum = stratum, control = control)
  # (the sort orders are this function's own, made above)
  coxre_check(prep, values = !validated, orders = !validated)
  prep$checked <- coxre_checked_inputs(prep)
  prep$penalty <- coxre_check_penalty(prep, prep$penalty)
  prep
}

# What coxre_check() reads of a prepared fit.  A session compares it with
# what the preparation checked: the parts are the same objects unless
# something has replaced them since, and identical() of the same object
# costs nothing.
coxre_checked_inputs <- function(prep) {
  list(prep$setup, prep$stratum, prep$counts$indexed, prep$fixed_names)
}
