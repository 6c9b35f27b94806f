# Random terms of coxre(): parsing, covariance parametrizations, the random
# design, the coefficient layout handed to coxre_prepare() and the penalty
# built from the terms' covariances.
#
# The term structure.  coxre_random_terms() returns a named list (names =
# term names) of terms, each a list with
#   name        the term's name: "g" for an intercept, "x | g" for a slope;
#   type        "intercept" or "slope";
#   group       the grouping factor, as an expression;
#   columns     the names of the term's coefficients per level, one per
#               design column: "(Intercept)" or the slope variable's text;
#   variables   a list with one expression per column, NULL for the
#               intercept column;
#   covariance  the covariance parametrization of the term's k x k
#               covariance matrix (k = length(columns)), from
#               coxre_covariance(k): the term's part of the unconstrained
#               parameter vector `par`.
# coxre_random_design() adds, from the model frame,
#   factor      the grouping factor (unused levels dropped);
#   levels      its level names (the names of the random effects);
#   nlevels     their number;
#   design      the n x k matrix of the term's design columns (1 for the
#               intercept column, the variable's values otherwise): level
#               l's effects enter observation i's linear predictor as
#               sum_j design[i, j] * b[l, j] when factor[i] is level l.
# coxre_layout() adds
#   coefficients  an nlevels x k integer matrix: the position (1-based) of
#               each level's coefficient of each column in the prepared
#               random coefficient vector.
#
# The covariance parametrization of a k x k matrix Sigma = L L' (L lower
# triangular with positive diagonal) is the vector `par` of the lower
# triangle of L column by column, each diagonal element L[j, j] given as
# log(L[j, j]^2) and the others as they are; for a scalar term par is the
# log variance.  coxre_covariance(k) returns list(k, size = number of
# parameters, names, matrix = function(par) -> Sigma, par = function(Sigma)
# -> par, diagonal = which parameters are log squared diagonal elements).

# The covariance parametrization of a k x k covariance matrix.
coxre_covariance <- function(k, columns = NULL) {
  lower <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  lower <- lower[order(lower[, 2L], lower[, 1L]), , drop = FALSE]
  diagonal <- lower[, 1L] == lower[, 2L]
  if (is.null(columns))
    columns <- as.character(seq_len(k))
  names <- ifelse(diagonal, paste0("log.var.", columns[lower[, 1L]]),
                  paste0("chol.", columns[lower[, 1L]], ".", columns[lower[, 2L]]))
  list(k = k, size = nrow(lower), names = names, diagonal = diagonal,
       matrix = function(par) {
         L <- matrix(0, k, k)
         L[lower] <- ifelse(diagonal, exp(0.5 * par), par)
         if (k == 1L) matrix(exp(par), 1L, 1L) else tcrossprod(L)
       },
       par = function(Sigma) {
         if (k == 1L)
           return(log(Sigma[1L, 1L]))
         L <- t(chol(Sigma))
         ifelse(diagonal, log(L[lower]^2), L[lower])
       })
}

# The terms of a one-sided random formula: the term structures described
# above, before the model frame is built.
coxre_random_terms <- function(random) {
  if (is.null(random))
    return(stats::setNames(list(), character(0)))
  if (!inherits(random, "formula") || length(random) != 2L)
    coxre_stop("random: must be a one-sided formula such as ~ g, ~ g1 + g2 or ~ g + (x | g)")
  split_sum <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L)
      c(split_sum(e[[2L]]), split_sum(e[[3L]]))
    else list(e)
  }
  intercept <- function(name, group)
    list(name = name, type = "intercept", group = group, columns = "(Intercept)",
         variables = list(NULL), covariance = coxre_covariance(1L, "(Intercept)"))
  terms <- lapply(split_sum(random[[2L]]), function(e) {
    while (is.call(e) && identical(e[[1L]], as.name("(")))
      e <- e[[2L]]
    if (is.call(e) && identical(e[[1L]], as.name("|"))) {
      if (length(e) != 3L)
        coxre_stop("random: a random slope is written (x | g)")
      if (identical(e[[2L]], 1) || identical(e[[2L]], 1L))
        return(intercept(deparse1(e[[3L]]), e[[3L]]))
      variable <- deparse1(e[[2L]])
      return(list(name = paste(variable, "|", deparse1(e[[3L]])), type = "slope",
                  group = e[[3L]], columns = variable, variables = list(e[[2L]]),
                  covariance = coxre_covariance(1L, variable)))
    }
    if (!(is.name(e) || is.call(e)) ||
        (is.call(e) && as.character(e[[1L]])[1L] %in% c("-", "*", ":", "^", "/")))
      coxre_stop("random: term %s is neither a grouping factor nor a slope (x | g)",
                 deparse1(e))
    intercept(deparse1(e), e)
  })
  names <- vapply(terms, `[[`, "", "name")
  if (anyDuplicated(names))
    coxre_stop("random: term %s appears twice", names[anyDuplicated(names)])
  stats::setNames(terms, names)
}

# The variables of the random terms that the model frame must hold.
coxre_term_variables <- function(rterms)
  unlist(lapply(rterms, function(t) c(Filter(Negate(is.null), t$variables), list(t$group))),
         recursive = FALSE)

# The variances given by the user, as one number per random term in the
# order of `names`.
coxre_user_variance <- function(variance, names) {
  if (is.null(variance))
    return(NULL)
  k <- length(names)
  if (!is.numeric(variance) || length(variance) == 0L)
    coxre_stop("variance: must be NULL (estimate) or positive numbers, one per random term")
  if (anyNA(variance) || any(!is.finite(variance)) || any(variance <= 0))
    coxre_stop("variance: must be positive and finite")
  if (k == 0L)
    coxre_stop("variance: the model has no random terms")
  if (!is.null(names(variance)) && all(nzchar(names(variance)))) {
    unknown <- setdiff(names(variance), names)
    if (length(unknown))
      coxre_stop("variance: no random term is named %s (the terms are %s)",
                 paste(unknown, collapse = ", "), paste(names, collapse = ", "))
    if (length(variance) != k || anyDuplicated(names(variance)))
      coxre_stop("variance: needs one value for each of the %d random terms", k)
    variance <- variance[names]
  } else if (length(variance) == 1L) {
    variance <- rep(variance, k)
  } else if (length(variance) != k) {
    coxre_stop("variance: needs one value per random term (%d) or a single value, not %d",
               k, length(variance))
  }
  stats::setNames(as.double(variance), names)
}

# Stage: the random design of each term from the model frame (see the term
# structure above).
coxre_random_design <- function(frame, rterms) {
  lapply(rterms, function(t) {
    g <- coxre_frame_column(frame$mf, frame$Terms, t$group)
    if (!(is.factor(g) || is.character(g) || is.numeric(g) || is.logical(g)))
      coxre_stop("random: grouping factor %s must be a factor, character, numeric or logical vector",
                 deparse1(t$group))
    g <- coxre_used_levels(as.factor(g))
    if (nlevels(g) < 2L)
      coxre_stop("random: grouping factor %s has fewer than two levels", deparse1(t$group))
    design <- matrix(1, frame$n, length(t$columns), dimnames = list(NULL, t$columns))
    for (j in seq_along(t$variables)) {
      v <- t$variables[[j]]
      if (is.null(v))
        next
      x <- coxre_frame_column(frame$mf, frame$Terms, v)
      if (!is.numeric(x) || is.matrix(x) && ncol(x) != 1L)
        coxre_stop("random: slope variable %s must be a numeric vector", deparse1(v))
      if (any(!is.finite(x)))
        coxre_stop("random: slope variable %s has non-finite values", deparse1(v))
      design[, j] <- as.double(x)
    }
    c(t, list(factor = g, levels = levels(g), nlevels = nlevels(g), design = design))
  })
}

# Stage: the layout of the random coefficients in the prepared fit.
# Intercepts come first, the one with most levels leading (stored in
# diagonal blocks when `sparse`), then the slopes.  Returns the terms with
# their `coefficients` and list(terms, storage (the prepared order of the
# terms as indices into the user's), sparse, groups and slopes (the
# arguments of coxre_prepare())).
coxre_layout <- function(rterms, control) {
  types <- vapply(rterms, `[[`, "", "type")
  levels_count <- vapply(rterms, `[[`, 0L, "nlevels")
  intercepts <- which(types == "intercept")
  if (control$sparse && length(intercepts) > 1L) {
    lead <- intercepts[which.max(levels_count[intercepts])]
    intercepts <- c(lead, setdiff(intercepts, lead))
  }
  slopes <- which(types == "slope")
  storage <- c(intercepts, slopes)
  first <- cumsum(c(1L, levels_count[storage]))
  for (s in seq_along(storage)) {
    i <- storage[s]
    rterms[[i]]$coefficients <- matrix(first[s] - 1L + seq_len(levels_count[i]), ncol = 1L)
  }
  sparse <- control$sparse && length(intercepts) > 0L
  block_sizes <- if (sparse) rep(1L, levels_count[[intercepts[1L]]]) else integer(0)
  list(terms = rterms, storage = storage, sparse = sparse, block_sizes = block_sizes,
       S = sum(block_sizes), G = sum(levels_count),
       groups = stats::setNames(lapply(rterms[intercepts], `[[`, "factor"),
                                names(rterms)[intercepts]),
       slopes = stats::setNames(lapply(rterms[slopes], function(t)
                                  list(x = t$design[, 1L], group = t$factor)),
                                names(rterms)[slopes]))
}

# The penalty at the covariance matrices `covariances` (a list in the order
# of the terms) in the coefficient layout of coxre_layout(): the inverse of
# the random effects' covariance matrix as list(block_sizes, blocks,
# border), the penalty argument of coxre_prepare() and of its sessions'
# iterate(), and log_det, the log-determinant of that covariance.
coxre_term_penalty <- function(layout, rterms, covariances) {
  S <- layout$S
  G <- layout$G
  block_sizes <- layout$block_sizes
  rows <- list()
  cols <- list()
  values <- list()
  log_det <- 0
  for (i in seq_along(rterms)) {
    t <- rterms[[i]]
    precision <- solve(covariances[[i]])
    at <- t$coefficients
    for (a in seq_len(ncol(at))) {
      for (b in seq_len(ncol(at))) {
        rows[[length(rows) + 1L]] <- at[, a]
        cols[[length(cols) + 1L]] <- at[, b]
        values[[length(values) + 1L]] <- rep(precision[a, b], nrow(at))
      }
    }
    log_det <- log_det + nrow(at) * as.numeric(determinant(covariances[[i]])$modulus)
  }
  rows <- unlist(rows)
  cols <- unlist(cols)
  values <- unlist(values)
  in_blocks <- rows <= S & cols <= S
  blocks <- double(sum(block_sizes * (block_sizes + 1L) / 2L))
  if (S > 0L) {
    keep <- in_blocks & rows >= cols
    if (all(block_sizes == 1L)) {
      blocks[rows[keep]] <- values[keep]
    } else {
      packed <- packed_layout(block_sizes)
      slot <- match(paste(rows[keep], cols[keep]), paste(packed$row, packed$column))
      if (anyNA(slot))
        coxre_stop("penalty: an entry between two diagonal blocks is not 0")
      blocks[slot] <- values[keep]
    }
  }
  border <- matrix(0, G - S, G)
  out <- !in_blocks & rows > S
  border[cbind(rows[out] - S, cols[out])] <- values[out]
  list(penalty = list(block_sizes = block_sizes, blocks = blocks, border = border),
       log_det = log_det)
}

# The identity penalty in the layout's block structure: what the
# preparation checks the layout with, before any covariance is known.
coxre_unit_penalty <- function(layout) {
  sizes <- layout$block_sizes
  S <- layout$S
  blocks <- if (S > 0L && all(sizes == 1L)) rep(1, S)
            else if (S > 0L) with(packed_layout(sizes), as.double(row == column))
            else double(0)
  border <- matrix(0, layout$G - S, layout$G)
  border[cbind(seq_len(layout$G - S), S + seq_len(layout$G - S))] <- 1
  list(block_sizes = sizes, blocks = blocks, border = border)
}

# Stage: the model of the penalty as a function of the parameter vector.
# Returns list(start, lower, upper (bounds of the search on par), names,
# build = function(par) -> coxre_term_penalty()'s list(penalty, log_det),
# covariances = function(par) -> the terms' covariance matrices, named,
# estimate (TRUE when par is to be estimated), given (the given
# covariances, or NULL)).  With `variance` given, build() ignores par and
# returns the penalty at the given covariances.
coxre_penalty_model <- function(layout, rterms, variance, control) {
  sizes <- vapply(rterms, function(t) t$covariance$size, 0L)
  ends <- cumsum(sizes)
  owner <- rep(seq_along(rterms), sizes)
  names <- unlist(lapply(rterms, function(t) t$covariance$names), use.names = FALSE)
  covariances <- function(par)
    stats::setNames(lapply(seq_along(rterms), function(i)
                             rterms[[i]]$covariance$matrix(par[owner == i])),
                    names(rterms))
  diagonal <- unlist(lapply(rterms, function(t) t$covariance$diagonal), use.names = FALSE)
  bounds <- log(control$ml.bounds)
  estimate <- is.null(variance) && length(rterms) > 0L
  start_variance <- min(max(1, control$ml.bounds[1L]), control$ml.bounds[2L])
  given <- NULL
  if (!estimate && length(rterms))
    given <- stats::setNames(lapply(variance, function(v) matrix(v, 1L, 1L)), names(rterms))
  start <- unlist(lapply(seq_along(rterms), function(i) {
    t <- rterms[[i]]
    Sigma <- if (is.null(given)) diag(start_variance, t$covariance$k) else given[[i]]
    t$covariance$par(Sigma)
  }), use.names = FALSE)
  build <- function(par)
    coxre_term_penalty(layout, rterms, if (estimate) covariances(par) else given)
  list(start = as.double(start), names = names,
       lower = ifelse(diagonal, bounds[1L], -Inf), upper = ifelse(diagonal, bounds[2L], Inf),
       build = build, covariances = covariances, estimate = estimate, given = given,
       owner = owner)
}
