# The block engine (the shared object qemb_engine, src/engine/): a penalized
# Cox fit in which a diagonal block of the information matrix holds all the
# coefficients of one level of a random term (a group's intercept and
# slopes) or a connected set of a relationship term, and each observation
# carries the design values of the coefficients it touches.  Its fits are
# objects of their own (external pointers), so several may live at once,
# and a pass may run its strata on several threads.
#
# Coefficient layout of an engine preparation (1-based here): the terms in
# the layout's storage order, each with its levels one after another and a
# level's k coefficients consecutive (level l of a term starting at f holds
# f + (l - 1) k + 0 .. k - 1); the first term's coefficients fill the
# diagonal blocks; then the fixed coefficients.

#' Prepare a fit for the block engine (internal)
#'
#' @param y the Surv response (right-censored or counting process).
#' @param x the fixed covariates: an n x p numeric matrix, or a named list of
#'   p numeric columns, which the engine reads where they are.
#' @param strata,weights,offset as for coxre_prepare() (NULL for none).
#' @param layout coxre_layout()'s list for the engine: `terms` (with their
#'   `coefficients` in the layout above, `factor`, `design`, `type`),
#'   `storage` (the terms' order), `block_sizes`, `S`, `G`, and
#'   `block_patterns`, `block_orders` (coxre_engine_layout()).
#' @param ties "efron" or "breslow".
#' @param control coxre_control() values and `threads`.
#' @param penalty_max,response_summary as for coxre_prepare().
#' @return A preparation with the fields that coxre_session() and the
#'   variance search read (`engine` TRUE, `setup` for the engine, `penalty`
#'   (the identity in the layout, NULL for blocks of more than 2^20 entries),
#'   `counts`, `coefficient_names`, `fixed_names`, `stratum`, `control`,
#'   `analysis` (an environment in which the first session leaves its
#'   sparse blocks' elimination orders for the later ones)).
#' @noRd
coxre_engine_prepare <- function(y, x, strata = NULL, weights = NULL, offset = NULL,
                                 layout, ties = c("efron", "breslow"),
                                 control = coxre_control(), penalty_max = NULL,
                                 threads = 1L, response_summary = NULL) {
  response <- coxre_response_matrix(y, response_summary)
  n <- response$n
  ties <- match.arg(ties)
  if (is.null(x))
    x <- matrix(0, n, 0L)
  if (is.list(x)) {
    if (!all(vapply(x, function(v) is.numeric(v) && length(v) == n &&
                      coxre_all_finite(v, threads), TRUE)))
      coxre_stop("x: must be finite numeric columns of %d values", n)
    x <- lapply(x, function(v) if (is.double(v)) v else as.double(v))
  } else {
    if (!is.matrix(x) || !is.numeric(x) || nrow(x) != n || !coxre_all_finite(x, threads))
      coxre_stop("x: must be a finite numeric matrix with %d rows", n)
    if (!is.double(x))
      storage.mode(x) <- "double"
  }
  fixed_names <- coxre_design_names(x)
  if (is.null(fixed_names))
    fixed_names <- sprintf("x%d", seq_len(coxre_design_width(x)))
  # no weights or offset: NULL, which the engine reads as 1 and 0
  weighted <- !is.null(weights)
  if (weighted) {
    weights <- coxre_numeric(weights, n, "weights", 1)
    if (min(weights) <= 0)
      coxre_stop("weights: must be positive")
  }
  if (!is.null(strata))
    strata <- coxre_factor(strata, n, "strata", threads = threads)
  stratum <- if (is.null(strata)) rep.int(1L, n) else as.integer(strata)
  offset <- if (!is.null(offset)) coxre_centred_offset(coxre_numeric(offset, n, "offset", 0),
                                      if (!is.null(strata)) stratum)

  rterms <- layout$terms[layout$storage]
  G <- as.integer(layout$G)
  S <- as.integer(layout$S)
  p <- coxre_design_width(x)
  M <- G + p
  if (M == 0L)
    coxre_stop("the model has no coefficients")
  terms <- lapply(rterms, function(t) {
    at <- t$coefficients
    # each observation's level's first coefficient, 0-based, in one pass
    # over the codes (a factor indexes by its codes)
    level_first <- as.integer(at[, 1L] - 1L)
    list(first = coxre_level_index(level_first, t$factor, threads), width = ncol(at),
         values = if (t$type == "intercept") NULL else coxre_fitting_design(t))
  })
  # Directions in which the partial likelihood does not change, which the
  # engine recentres along: each intercept column (every observation has
  # one level, with value 1), and each slope column whose variable is also
  # a fixed covariate, with the opposite shift of that fixed effect.
  directions <- list()
  for (t in rterms) {
    # the slope values as the engine has them
    design <- coxre_fitting_design(t)
    for (j in seq_along(t$columns)) {
      at <- t$coefficients[, j]
      if (t$type == "intercept" || identical(t$columns[j], "(Intercept)")) {
        directions[[length(directions) + 1L]] <- list(at = at, partner = -1L, ratio = 0)
        next
      }
      partner <- coxre_affine_partner(design[, j], x, n)
      if (!is.null(partner))
        directions[[length(directions) + 1L]] <- list(at = at, partner = partner$column - 1L,
                                                      ratio = partner$ratio)
    }
  }
  centring <- matrix(0L, G, length(directions))
  for (f in seq_along(directions))
    centring[directions[[f]]$at, f] <- 1L
  slope_ranges <- unlist(lapply(rterms, function(t) {
    if (t$type == "intercept")
      return(NULL)
    design <- coxre_fitting_design(t)
    lapply(seq_len(ncol(design)), function(j) list(x = range(design[, j])))
  }), recursive = FALSE)

  # stratum by stratum, by decreasing time (stable: ties keep their order)
  # (every level of the strata is used)
  strata_ends <- cumsum(coxre_tabulate(stratum, if (is.null(strata)) 1L else nlevels(strata),
                                       threads))
  columns <- ncol(response$values)
  sort_order <- coxre_sort_orders(response$values, n,
                                  if (response$kind == "right") 1L else c(2L, 1L),
                                  stratum, length(strata_ends), threads)
  # The identity penalty, the iterations' default (callers give theirs),
  # only where it is small: its diagonal's largest is 1 in any case.
  unit <- if (sum(as.double(layout$block_sizes)^2) <= 2^20)
            coxre_engine_unit_penalty(layout$block_sizes, S, G, layout$block_patterns)
  event_weight <- if (!weighted) response$events
                  else sum(weights[coxre_column(response$values, n, columns) == 1])
  tolerance <- coxre_pivot_tolerance(control$toler.chol, event_weight, x, slope_ranges, n,
                                     max(penalty_max, if (G > 0L) 1 else 0))

  setup <- list(
    obs_count = as.integer(n), fixed_count = as.integer(p), random_count = G,
    response_columns = as.integer(columns), response = response$values, covariates = x,
    offset = offset,
    weights = weights, strata = as.integer(strata_ends),
    sort_order = sort_order, terms = unname(terms),
    block_sizes = as.integer(layout$block_sizes), block_patterns = layout$block_patterns,
    block_orders = layout$block_orders,
    centring = centring,
    centring_partner = vapply(directions, function(d) as.integer(d$partner), 0L),
    centring_ratio = vapply(directions, function(d) as.double(d$ratio), 0),
    efron = as.integer(ties == "efron"), chol_tolerance = as.double(tolerance),
    convergence_eps = as.double(control$eps),
    deferred = as.integer(control$sparse_updates), threads = as.integer(threads))

  level_names <- unlist(lapply(rterms, function(t) {
    if (ncol(t$coefficients) == 1L)
      return(paste0(t$name, ":", t$levels))
    paste0(t$name, ":", rep(t$levels, each = ncol(t$coefficients)), ":",
           rep(t$columns, t$nlevels))
  }), use.names = FALSE)
  # (the sparse blocks' elimination orders of the first session, which
  # the later sessions of a variance search take: coxre_engine_session())
  analysis <- new.env(parent = emptyenv())
  list(engine = TRUE, kind = response$kind, setup = setup, penalty = unit, analysis = analysis,
       counts = list(n = n, fixed = p, random = G, sparse = S, indexed = NA_integer_,
                     coefficients = M, factors = length(directions)),
       terms = data.frame(name = vapply(rterms, `[[`, "", "name"),
                          type = vapply(rterms, `[[`, "", "type"),
                          first = vapply(rterms, function(t) as.integer(t$coefficients[1L]), 0L),
                          size = vapply(rterms, function(t) length(t$coefficients), 0L),
                          stringsAsFactors = FALSE, row.names = NULL),
       coefficient_names = c(level_names, fixed_names), fixed_names = fixed_names,
       stratum = stratum, control = control)
}

# A call of one of the engine's registered routines.  R CMD check takes a
# package's first shared object (qemb.so) for all of its native routines,
# and would read these, registered in qemb_engine.so, as another
# package's; do.call() keeps them out of its reading.
coxre_engine_call <- function(routine, ...) do.call(.Call, list(routine, ...))

# The fixed covariate (column of x) of which the slope values v are an
# affine function, v = ratio x + constant, to rounding: list(column, ratio),
# or NULL when there is none.
coxre_affine_partner <- function(v, x, n) {
  vc <- v - mean(v)
  scale <- max(abs(vc))
  if (!coxre_design_width(x) || !(scale > 0))
    return(NULL)
  for (u in seq_len(coxre_design_width(x))) {
    column <- coxre_design_column(x, n, u)
    xc <- column - mean(column)
    ratio <- sum(xc * vc) / sum(xc * xc)
    if (is.finite(ratio) && ratio != 0 && max(abs(vc - ratio * xc)) <= 1e-10 * scale)
      return(list(column = u, ratio = ratio))
  }
  NULL
}

# The identity penalty with the layout's blocks (those with patterns
# compact).
coxre_engine_unit_penalty <- function(block_sizes, S, G, patterns = NULL) {
  blocks <- double(sum(as.double(block_sizes) * (block_sizes + 1) / 2))
  blocks[bds_diagonal_positions(block_sizes)] <- 1
  border <- matrix(0, G - S, G)
  border[cbind(seq_len(G - S), S + seq_len(G - S))] <- 1
  unit <- list(block_sizes = as.integer(block_sizes), blocks = blocks, border = border)
  if (is.null(patterns))
    return(unit)
  packed <- unit
  unit$patterns <- patterns
  unit$blocks <- unlist(lapply(seq_along(block_sizes), function(b) {
    values <- coxre_packed_block(packed, b)
    if (is.null(patterns[[b]])) values else values[patterns[[b]] + 1L]
  }))
  unit
}

# A penalty for an engine fit: the fit's blocks (compact where the fit's
# block patterns say, coxre_stored_sizes()), finite values, a symmetric
# border square; the engine reads blocks and border as they are.
coxre_engine_check_penalty <- function(prep, penalty) {
  sizes <- prep$setup$block_sizes
  S <- prep$counts$sparse
  G <- prep$counts$random
  bad <- function(...) stop(sprintf("penalty: %s", sprintf(...)), call. = FALSE)
  if (!is.list(penalty))
    bad("must be a list with block_sizes, blocks and border")
  if (!identical(as.integer(penalty$block_sizes), sizes))
    bad("its block sizes differ from the fit's")
  if (!identical(penalty$patterns, prep$setup$block_patterns))
    bad("its compact blocks differ from the fit's block patterns")
  blocks <- penalty$blocks
  stored <- sum(coxre_stored_sizes(penalty))
  if (!is.numeric(blocks) || length(blocks) != stored)
    bad("blocks must hold %.0f values", stored)
  border <- penalty$border
  if (is.null(border))
    border <- matrix(0, 0L, G)
  if (!is.matrix(border) || !is.numeric(border) || nrow(border) != G - S || ncol(border) != G)
    bad("border must be a %d x %d matrix", G - S, G)
  if (!coxre_all_finite(blocks) || !coxre_all_finite(border))
    bad("missing or non-finite values")
  if (G > S && !isSymmetric(unname(border[, S + seq_len(G - S), drop = FALSE]),
                            tol = 100 * .Machine$double.eps))
    bad("the border's last %d columns must be symmetric", G - S)
  if (!is.double(blocks))
    blocks <- as.double(blocks)
  if (!is.double(border))
    storage.mode(border) <- "double"
  list(block_sizes = sizes, blocks = blocks, border = border, patterns = penalty$patterns)
}

# The number of values each block of a symmetric matrix held as
# list(block_sizes, blocks, border, patterns) stores in blocks: its packed
# lower triangle, column by column from the diagonal, or, where `patterns`
# (NULL, or a list over the blocks of NULL or packed positions, 0-based and
# ascending) gives the block one, compact: its values at those positions
# alone (a large sparse set's zeros are never held).
coxre_stored_sizes <- function(x) {
  sizes <- as.double(x$block_sizes)
  stored <- sizes * (sizes + 1) / 2
  if (!is.null(x$patterns)) {
    compact <- !vapply(x$patterns, is.null, TRUE)
    stored[compact] <- lengths(x$patterns[compact])
  }
  stored
}

# Block b's packed lower triangle, from either form.
coxre_packed_block <- function(x, b) {
  first <- sum(coxre_stored_sizes(x)[seq_len(b - 1L)])
  pattern <- x$patterns[[b]]
  s <- x$block_sizes[b]
  if (is.null(pattern))
    return(x$blocks[first + seq_len(s * (s + 1) / 2)])
  out <- double(s * (s + 1) / 2)
  out[pattern + 1L] <- x$blocks[first + seq_along(pattern)]
  out
}

# x with every block packed: for the readers of small blocks by packed
# position.
coxre_expand_packed <- function(x) {
  if (is.null(x$patterns))
    return(x)
  x$blocks <- unlist(lapply(seq_along(x$block_sizes), function(b) coxre_packed_block(x, b)))
  x$patterns <- NULL
  x
}

#' Run a block-engine session on a prepared fit (internal)
#'
#' The engine's counterpart of coxre_session(), with the same contract
#' (`prep$results`, when given, names the parts of `final` to form:
#' "factor", "inverse" or "conditional" (the inverse's border rows and,
#' within the blocks, only the entries the conditional variances read: a
#' level's block, a set's diagonal as blocks of one each), "random_inverse";
#' NULL for all):
#' `body(iterate)` is called with `iterate(penalty = prep$penalty, start =
#' NULL, iter.max, iter.min)`, which runs one iteration call and returns
#' list(coefficients (original scale), loglik (at the start and at the
#' end), iterations, converged, log_diagonal_sum); the result is
#' list(value = body's value, final = list(score, inverse, factor,
#' positive_pivots, random_inverse, exact), means, scales), or list(value =
#' NULL) where the body returns NULL (nothing of the wrap-up is formed).
#' Beyond
#' coxre_session()'s `final`:
#'   random_inverse  the inverse of the random coefficients' own information
#'       H_bb as list(block_sizes, blocks, border): the C of the variance
#'       search's moments, without a further factorization;
#'   exact  TRUE when the information matrix leaves out nothing (no risk
#'       set meets two blocks), so that log_diagonal_sum is log|H_bb|
#'       itself; otherwise it is that of the block-limited H_bb;
#'   factor  as coxre_session()'s, or NULL when a block is a sparse block
#'       (a large relationship set with a sparse inverse), whose factor has
#'       no packed form: use random_inverse and newton_step instead;
#'   newton_step  the step one more Newton iteration would take from the
#'       end of the last iteration call (the information's solve of the
#'       score; all coefficients, on their scale), with no pass;
#'   selected, sparse_factors  with "selected" among the parts, whether
#'       random_inverse holds each sparse block's selected inverse alone (on
#'       its penalty's pattern, compact (random_inverse$patterns): when no
#'       random coefficient lies in the border and the whole inverse is not
#'       asked for); with
#'       "sparse_factor", each sparse block's factor, for
#'       C_engine_sparse_solve().
#' The engine's fit is released when the session ends, however it ends.
#' @noRd
coxre_engine_session <- function(prep, body, eps = NULL) {
  session <- coxre_engine_open(prep, eps)
  on.exit(session$release())
  value <- body(session$iterate)
  if (is.null(value))
    return(list(value = NULL))
  c(list(value = value), session$wrap_up())
}

# A fit of the engine held open for several wrap-ups (as a variance
# search's evaluations take them, one after each fit): list(iterate (as
# coxre_engine_session() hands to its body), wrap_up() (list(final, means,
# scales) of coxre_engine_session(), from the last iteration call; the fit
# stays usable), release() (ends the fit; a second call does nothing)).
coxre_engine_open <- function(prep, eps = NULL) {
  setup <- prep$setup
  if (!is.null(eps))
    setup$convergence_eps <- as.double(eps)
  G <- prep$counts$random
  S <- prep$counts$sparse
  M <- prep$counts$coefficients
  p <- prep$counts$fixed
  B <- M - S
  counting <- setup$response_columns == 3L
  if (is.null(setup$block_orders) && !is.null(prep$analysis$block_orders))
    setup$block_orders <- prep$analysis$block_orders
  created <- coxre_engine_call(C_engine_create, setup)
  if (is.environment(prep$analysis) && is.null(setup$block_orders))
    prep$analysis$block_orders <- created$block_orders
  fit <- created$fit
  released <- FALSE
  release <- function() {
    if (!released)
      coxre_engine_call(C_engine_release, fit)
    released <<- TRUE
    invisible(NULL)
  }
  scale <- c(rep(1, G), created$scales)
  beta <- double(M)
  given_penalty <- NULL
  checked_penalty <- NULL

  iterate <- function(penalty = prep$penalty, start = NULL,
                      iter.max = prep$control$iter.max,
                      iter.min = prep$control$iter.min) {
    if (is.null(penalty))
      stop("coxre: this fit's blocks are large; give iterate() a penalty", call. = FALSE)
    if (!identical(penalty, given_penalty)) {
      checked_penalty <<- coxre_engine_check_penalty(prep, penalty)
      given_penalty <<- penalty
    }
    penalty <- checked_penalty
    if (!is.null(start))
      beta <<- coxre_session_start(start, M, scale)
    limit <- min(coxre_count(iter.max, "iter.max"), .Machine$integer.max - 1L)
    minimum <- coxre_count(iter.min, "iter.min")
    call_routine <- function(first, last, start_beta, reference) {
      coxre_iteration_hook()
      r <- coxre_engine_call(C_engine_iterate, fit, c(as.integer(first), as.integer(last)),
                 as.double(start_beta), as.double(reference), penalty$blocks,
                 penalty$border)
      if (r$stopped)
        coxre_interrupted()
      list(iterations = c(first, r$iterations), beta = r$beta, loglik = r$loglik,
           log_diagonal_sum = r$log_diagonal_sum)
    }
    r <- coxre_run_iterations(call_routine, beta, minimum, limit, setup$convergence_eps,
                              counting, prep$steps)
    beta <<- r$beta
    coxre_iteration_value(r, scale, prep$coefficient_names, limit)
  }

  wrap_up <- function() {
    parts <- if (is.null(prep$results)) c("factor", "inverse", "random_inverse") else prep$results
    w <- coxre_engine_call(C_engine_results, fit, parts)
    bds <- function(blocks, border, sizes = setup$block_sizes)
      if (!is.null(blocks)) list(block_sizes = sizes, blocks = blocks, border = border)
    random_inverse <- bds(w$random_inverse_blocks, w$random_inverse_border)
    if (length(w$random_inverse_compact)) {
      patterns <- rep(list(NULL), length(setup$block_sizes))
      patterns[w$random_inverse_compact] <- setup$block_patterns[w$random_inverse_compact]
      random_inverse$patterns <- patterns
    }
    list(final = list(score = stats::setNames(w$score * scale, prep$coefficient_names),
                      inverse = bds(w$inverse_blocks,
                                    if (!is.null(w$inverse_border))
                                      sweep(w$inverse_border / scale[S + seq_len(B)], 2L, scale,
                                            "/"),
                                    if (is.null(w$inverse_block_sizes)) setup$block_sizes
                                    else w$inverse_block_sizes),
                      factor = if (w$factor_packed) bds(w$factor_blocks, w$factor_border),
                      positive_pivots = w$positive_pivots,
                      random_inverse = random_inverse,
                      exact = w$exact,
                      selected = isTRUE(w$selected), sparse_factors = w$sparse_factors,
                      newton_step = stats::setNames(w$newton_step / scale, prep$coefficient_names)),
         means = stats::setNames(created$means, prep$fixed_names),
         scales = stats::setNames(created$scales, prep$fixed_names))
  }
  list(iterate = iterate, wrap_up = wrap_up, release = release)
}

# The penalty's diagonal blocks of the block engine's leading term at
# covariance Sigma: Sigma^-1 per level, or the inverse of each connected
# set of a relationship matrix over theta, packed, a set held sparse
# compact (coxre_engine_patterns()).
coxre_engine_lead_blocks <- function(t, Sigma) {
  rel <- t$relationship
  if (is.null(rel)) {
    precision <- coxre_precision(Sigma)
    return(rep(precision[lower.tri(precision, diag = TRUE)], t$nlevels))
  }
  theta <- Sigma[1L, 1L]
  coxre_engine_call(C_engine_pack_sets, as.double(rel$blocks / theta),
                    lapply(rel$border, coxre_part_packing), 1 / theta)
}
