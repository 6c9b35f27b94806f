# Random terms of coxre(): parsing, covariance parametrizations, the random
# design, the coefficient layout handed to coxre_prepare() and the penalty
# built from the terms' covariances.
#
# The term structure.  coxre_random_terms() returns a named list (names =
# term names) of terms, each a list with
#   name        the term's name: "g" for an intercept, otherwise the term
#               as written, "0 + x | g" (a slope), "x | g", "1 + x | g";
#   type        "intercept", "slope" (one column, not an intercept) or
#               "correlated" (several columns);
#   group       the grouping factor, as an expression;
#   columns     the names of the term's coefficients per level, one per
#               design column: "(Intercept)" or the slope variable's text
#               (coxre_random_design() puts model.matrix()'s names of a
#               factor's columns, such as "treatB", in its place);
#   variables   a list with one expression per variable, NULL first for
#               the intercept;
#   covariance  the covariance parametrization of the term's k x k
#               covariance matrix (k = length(columns)), from
#               coxre_covariance(k): the term's part of the unconstrained
#               parameter vector `par`;
#   relationship  NULL, or (after coxre_relationships()) the term's
#               relationship matrix as coxre_relationship_term() stores it.
# coxre_random_design() adds, from the model frame,
#   factor      the grouping factor (unused levels dropped; for a
#               relationship term, all of K's levels in block order);
#   levels      its level names (the names of the random effects);
#   nlevels     their number;
#   xlevels, contrasts  those of its factor slopes (NULL without);
#   design      the n x k matrix of the term's design columns (1 for the
#               intercept column, the variable's values otherwise): level
#               l's effects enter observation i's linear predictor as
#               sum_j design[i, j] * b[l, j] when factor[i] is level l;
#               NULL for an intercept alone (design 1);
#   scales      one per column: 1 for the intercept, and for a slope the
#               root mean square of its variable rounded to a power of 2.
#               The fit works on the design columns divided by their
#               scales, so that a variable's units do not change the
#               numbers the fit handles: its coefficients are those times
#               the scales, its covariance D Sigma D with D =
#               diag(scales) (coxre_fitting_covariances()), and the bounds
#               of the variance search apply on that scale.  Powers of 2
#               make the change of scale exact.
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
         if (k == 1L)
           return(matrix(exp(par), 1L, 1L, dimnames = list(columns, columns)))
         L <- matrix(0, k, k)
         L[lower] <- ifelse(diagonal, exp(0.5 * par), par)
         Sigma <- tcrossprod(L)
         dimnames(Sigma) <- list(columns, columns)
         Sigma
       },
       par = function(Sigma) {
         if (k == 1L)
           return(log(Sigma[1L, 1L]))
         L <- t(chol(Sigma))
         ifelse(diagonal, log(L[lower]^2), L[lower])
       })
}

# The terms of a one-sided random formula: the term structures described
# above, before the model frame is built.  `(1 | g)` and `g` are
# intercepts, `(0 + x | g)` a slope alone, `(x | g)` and `(1 + x | g)` a
# correlated intercept and slope (more variables give more columns), and a
# grouping factor `a/b` stands for the two factors `a` and `a:b`.
coxre_random_terms <- function(random) {
  if (is.null(random))
    return(stats::setNames(list(), character(0)))
  if (!inherits(random, "formula") || length(random) != 2L)
    coxre_stop("random: must be a one-sided formula such as ~ g, ~ g1 + g2 or ~ (1 + x | g)")
  split_sum <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L)
      c(split_sum(e[[2L]]), split_sum(e[[3L]]))
    else list(e)
  }
  terms <- unlist(lapply(split_sum(random[[2L]]), function(e) {
    while (is.call(e) && identical(e[[1L]], as.name("(")))
      e <- e[[2L]]
    if (is.call(e) && identical(e[[1L]], as.name("|"))) {
      if (length(e) != 3L)
        coxre_stop("random: a random term is written (1 + x | g)")
      return(lapply(coxre_nested_groups(e[[3L]]), function(g) coxre_bar_term(e[[2L]], g)))
    }
    if (is.call(e) && identical(e[[1L]], as.name("||"))) {
      if (length(e) != 3L)
        coxre_stop("random: independent random terms are written (1 + x || g)")
      return(unlist(lapply(coxre_nested_groups(e[[3L]]), function(g)
        lapply(coxre_independent_parts(e[[2L]]), coxre_bar_term, group = g)),
        recursive = FALSE))
    }
    lapply(coxre_nested_groups(e), function(g) coxre_bar_term(1, g))
  }), recursive = FALSE)
  names <- vapply(terms, `[[`, "", "name")
  if (anyDuplicated(names))
    coxre_stop("random: term %s appears twice", names[anyDuplicated(names)])
  stats::setNames(terms, names)
}

# The left-hand sides of the independent terms of (lhs || g): the intercept
# (unless lhs says 0 or -1) and `0 + v` for each variable v, as in lme4.
coxre_independent_parts <- function(lhs) {
  tt <- stats::terms(stats::as.formula(call("~", lhs), env = emptyenv()))
  labels <- attr(tt, "term.labels")
  if (any(attr(tt, "order") > 1L))
    coxre_stop("random: the variables of term (%s || ...) cannot hold interactions",
               deparse1(lhs))
  c(if (attr(tt, "intercept") == 1L) list(1),
    lapply(labels, function(v) call("+", 0, str2lang(v))))
}

# The grouping factors of `e`: a/b is a and a:b (a/b/c also a:b:c); the
# parts of a factor are variables joined by `:`.
coxre_nested_groups <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name("/")) && length(e) == 3L) {
    outer <- coxre_nested_groups(e[[2L]])
    inner <- coxre_nested_groups(e[[3L]])
    last <- outer[[length(outer)]]
    return(c(outer, lapply(inner, function(i) call(":", last, i))))
  }
  parts <- coxre_group_parts(e)
  for (part in parts)
    if (!(is.name(part) || is.call(part)) ||
        (is.call(part) && as.character(part[[1L]])[1L] %in% c("-", "*", "^", "/", "|", "+")))
      coxre_stop("random: term %s is neither a grouping factor nor a random term (1 + x | g)",
                 deparse1(e))
  list(e)
}

# The variables that a grouping factor a:b:c joins.
coxre_group_parts <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name(":")) && length(e) == 3L)
    c(coxre_group_parts(e[[2L]]), coxre_group_parts(e[[3L]]))
  else list(e)
}

# The term (lhs | group): its columns from the left-hand side, read as the
# right-hand side of a model formula (with an intercept unless it says 0 or
# -1).
coxre_bar_term <- function(lhs, group) {
  tt <- stats::terms(stats::as.formula(call("~", lhs), env = emptyenv()))
  labels <- attr(tt, "term.labels")
  if (any(attr(tt, "order") > 1L))
    coxre_stop("random: the variables of term (%s | %s) cannot hold interactions",
               deparse1(lhs), deparse1(group))
  intercept <- attr(tt, "intercept") == 1L
  if (!intercept && !length(labels))
    coxre_stop("random: term (%s | %s) has no coefficient", deparse1(lhs), deparse1(group))
  variables <- c(if (intercept) list(NULL), lapply(labels, str2lang))
  columns <- c(if (intercept) "(Intercept)", labels)
  group_text <- deparse1(group)
  k <- length(columns)
  type <- if (k > 1L) "correlated" else if (intercept) "intercept" else "slope"
  name <- if (type == "intercept") group_text else paste(deparse1(lhs), "|", group_text)
  list(name = name, type = type, group = group, columns = columns, variables = variables,
       covariance = coxre_covariance(k, columns), relationship = NULL)
}

# The variables of the random terms that the model frame must hold.
coxre_term_variables <- function(rterms)
  unlist(lapply(rterms, function(t) c(Filter(Negate(is.null), t$variables),
                                      coxre_group_parts(t$group))),
         recursive = FALSE)

# The covariances given by the user: NULL (to be estimated), or a list of
# covariance matrices, one per random term in the order of `rterms` and
# named by them.  `variance` is a list of matrices (k x k for a term of k
# columns, a number also for a one-column term) or numbers for one-column
# terms, in the order of the terms or named by them; a single number serves
# every term.
coxre_user_variance <- function(variance, rterms) {
  if (is.null(variance))
    return(NULL)
  names <- names(rterms)
  k <- length(names)
  if (!(is.numeric(variance) || is.list(variance)) || length(variance) == 0L)
    coxre_stop("variance: must be NULL (estimate), positive numbers or a list of covariance matrices, one per random term")
  if (k == 0L)
    coxre_stop("variance: the model has no random terms")
  if (!is.list(variance)) {
    if (anyNA(variance) || any(!is.finite(variance)) || any(variance <= 0))
      coxre_stop("variance: must be positive and finite")
    variance <- as.list(variance)
  }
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
  stats::setNames(lapply(seq_len(k), function(i) {
    v <- variance[[i]]
    size <- length(rterms[[i]]$columns)
    if (!is.numeric(v) || !(length(v) == size^2 || (size == 1L && length(v) == 1L)))
      coxre_stop("variance: term %s needs a %d x %d covariance matrix", names[i], size, size)
    v <- matrix(as.double(v), size, size)
    if (anyNA(v) || any(!is.finite(v)))
      coxre_stop("variance: must be positive and finite (term %s)", names[i])
    if (size == 1L && v[1L, 1L] <= 0)
      coxre_stop("variance: must be positive and finite")
    # positive definite whatever the units of the variables: on the scale
    # of the correlations
    if (!isSymmetric(unname(v), tol = 1e-10) || any(diag(v) <= 0) ||
        any(eigen(stats::cov2cor(v), symmetric = TRUE, only.values = TRUE)$values <= 0))
      coxre_stop("variance: the covariance matrix of term %s must be symmetric and positive definite",
                 names[i])
    dimnames(v) <- list(rterms[[i]]$columns, rterms[[i]]$columns)
    v
  }), names)
}

# Stage: the random design of each term from the model frame (see the term
# structure above).  The terms named in `relationship_terms` take their
# levels in the order the data first show them, unsorted: their
# relationship matrix orders them (coxre_relationship_term()), and sorting
# 10^4 labels in the locale's collation costs more than the rest of their
# preparation in R; `first_seen` keeps their distinct values for the
# messages that list levels in order.
coxre_random_design <- function(frame, rterms, relationship_terms = character(0)) {
  lapply(rterms, function(t) {
    parts <- lapply(coxre_group_parts(t$group), function(e) {
      g <- coxre_frame_column(frame$mf, frame$Terms, e)
      if (!(is.factor(g) || is.character(g) || is.numeric(g) || is.logical(g)))
        coxre_stop("random: grouping factor %s must be a factor, character, numeric or logical vector",
                   deparse1(e))
      g
    })
    g <- if (length(parts) == 1L) parts[[1L]]
         else do.call(paste, c(lapply(parts, as.character), list(sep = ":")))
    first_seen <- NULL
    if (!is.factor(g) && t$name %in% relationship_terms) {
      first_seen <- unique(g)
      g <- structure(match(g, first_seen), levels = as.character(first_seen), class = "factor")
    } else {
      g <- coxre_used_levels(as.factor(g))
    }
    if (nlevels(g) < 2L)
      coxre_stop("random: grouping factor %s has fewer than two levels", deparse1(t$group))
    slopes <- Filter(Negate(is.null), t$variables)
    # an intercept alone has the design 1, which no n x 1 matrix need hold
    if (!length(slopes))
      return(c(t, list(factor = g, levels = levels(g), nlevels = nlevels(g), design = NULL,
                       xlevels = NULL, contrasts = NULL, scales = 1, first_seen = first_seen)))
    values <- lapply(slopes, function(v) coxre_frame_column(frame$mf, frame$Terms, v))
    columns <- coxre_term_design(t, values, frame$n)
    c(coxre_term_columns(t, colnames(columns$design)),
      list(factor = g, levels = levels(g), nlevels = nlevels(g), design = columns$design,
           xlevels = columns$xlevels, contrasts = columns$contrasts,
           scales = coxre_design_scales(columns$design), first_seen = first_seen))
  })
}

# The effects B (levels x columns) of term `t` (with its random design) in
# the linear predictor of each observation.
coxre_term_effects <- function(t, B) {
  B <- unname(B)
  if (is.null(t$design))
    return(B[, 1L][t$factor])
  rowSums(B[t$factor, , drop = FALSE] * t$design)
}

# The design columns of term `t` over `n` rows, given the values of its
# variables (`values`, in the order of its non-intercept variables): a
# numeric variable is one column, a factor (or a character or logical
# vector) the columns model.matrix() makes of it, with the fit's levels
# `xlevels` and `contrasts` when they are given (new data).  Returns
# list(design (n x k, named by the columns), xlevels, contrasts; both NULL
# when every variable is numeric).
coxre_term_design <- function(t, values, n, xlevels = NULL, contrasts = NULL) {
  intercept <- length(t$variables) > 0L && is.null(t$variables[[1L]])
  labels <- vapply(Filter(Negate(is.null), t$variables), deparse1, "")
  for (j in seq_along(values)) {
    x <- values[[j]]
    if (!(is.numeric(x) || is.factor(x) || is.character(x) || is.logical(x)) ||
        is.matrix(x) && ncol(x) != 1L)
      coxre_stop("random: slope variable %s must be a numeric vector, a factor, or a character or logical vector",
                 labels[j])
    if (is.numeric(x) && any(!is.finite(x)))
      coxre_stop("random: slope variable %s has non-finite values", labels[j])
  }
  numeric <- vapply(values, is.numeric, TRUE)
  if (all(numeric)) {
    design <- matrix(1, n, intercept + length(values),
                     dimnames = list(NULL, c(if (intercept) "(Intercept)", labels)))
    for (j in seq_along(values))
      design[, intercept + j] <- as.double(values[[j]])
    return(list(design = design, xlevels = NULL, contrasts = NULL))
  }
  # model.matrix() on stand-in names, whose column names are then mapped
  # back to the variables' text
  names <- sprintf(".slope%d", seq_along(values))
  data <- as.data.frame(stats::setNames(lapply(values, function(x)
    if (is.matrix(x)) as.vector(x) else x), names), stringsAsFactors = FALSE)
  formula <- stats::reformulate(names, intercept = intercept, env = baseenv())
  frame <- withCallingHandlers(
    stats::model.frame(formula, data, xlev = xlevels, na.action = stats::na.pass),
    error = function(e) {
      text <- conditionMessage(e)
      at <- regmatches(text, regexpr("\\.slope[0-9]+", text))
      if (length(at) && grepl("new level", text))
        coxre_stop("newdata: slope variable %s of random term %s has levels not in the fit (%s)",
                   labels[match(at, names)], t$name, sub(".*new levels? ", "", text))
    })
  design <- stats::model.matrix(formula, frame, contrasts.arg = contrasts)
  assign <- attr(design, "assign")
  cn <- colnames(design)
  for (j in which(assign > 0L))
    cn[j] <- paste0(labels[assign[j]], substring(cn[j], nchar(names[assign[j]]) + 1L))
  used_contrasts <- attr(design, "contrasts")
  design <- matrix(as.double(design), nrow(design), ncol(design), dimnames = list(NULL, cn))
  list(design = design, xlevels = stats::.getXlevels(stats::terms(frame), frame),
       contrasts = used_contrasts)
}

# Term `t` with the design columns `columns` (those of coxre_term_design()):
# its columns, type and covariance parametrization follow them.
coxre_term_columns <- function(t, columns) {
  if (identical(columns, t$columns))
    return(t)
  k <- length(columns)
  t$columns <- columns
  t$type <- if (k > 1L) "correlated" else if (columns[1L] == "(Intercept)") "intercept" else "slope"
  t$covariance <- coxre_covariance(k, columns)
  t
}

# The scales of a term's design columns (finite, named): 1 for the
# intercept, and for a slope the root mean square of its column, rounded to
# a power of 2.  A column that is 0 everywhere has no slope to fit, and one
# whose scale lies beyond 2^+-400 has slope variances (the fit's over its
# scale squared) outside a double's range in the variable's units.
coxre_design_scales <- function(design) {
  vapply(seq_len(ncol(design)), function(j) {
    name <- colnames(design)[j]
    if (identical(name, "(Intercept)"))
      return(1)
    x <- design[, j]
    largest <- max(abs(x))
    if (largest == 0)
      coxre_stop("random: slope variable %s is 0 in every observation, so its random slope has no effect on the model; remove it from the random term",
                 name)
    exponent <- round(log2(largest * sqrt(mean((x / largest)^2))))
    if (abs(exponent) > 400)
      coxre_stop("random: slope variable %s has values of the order of %.0e, in whose units its random slopes' variances lie beyond the range of a double; rescale it (to values of the order of 1, for example)",
                 name, 2^exponent)
    2^exponent
  }, 0)
}

# A term's covariance matrices between the user's scale and the fit's (see
# the term structure above): D Sigma D and D^-1 Sigma D^-1.  A term without
# scales (a fit stored before they were kept) has scale 1.
coxre_term_scales <- function(t) {
  if (is.null(t$scales)) rep(1, length(t$columns)) else t$scales
}
# The design columns of term `t` as the native engines fit them: divided
# by their scales (NULL for an intercept alone).
coxre_fitting_design <- function(t) {
  if (is.null(t$design))
    return(NULL)
  sweep(t$design, 2L, coxre_term_scales(t), "/")
}
coxre_fitting_covariances <- function(rterms, covariances)
  Map(function(t, S) S * tcrossprod(coxre_term_scales(t)), rterms, covariances)
coxre_user_covariances <- function(rterms, covariances)
  Map(function(t, S) S / tcrossprod(coxre_term_scales(t)), rterms, covariances)

# Largest connected set of levels of a relationship matrix that becomes one
# diagonal block of the penalty; larger sets go to its border, unless no
# set is that small and the term is the one stored in blocks (coxre_layout()).
coxre_block_limit <- 100L

# Stage: the relationship matrices of `relationship` (a named list, one
# matrix per term name) attached to their terms.  Each such term gains
# `relationship` = list(name, levels (all of K's levels, in block order:
# the connected sets of K one after another), sets (the size of each
# connected set), blocked (the number of leading sets small enough to be
# diagonal blocks), inverse (K^-1 as list(blocks = packed blocks of the
# blocked sets, border = the other sets' parts, coxre_part_dense()),
# log_det (log|K|)); its factor and levels then cover all of K's levels,
# those without observations included.
coxre_relationships <- function(relationship, rterms) {
  if (is.null(relationship))
    return(rterms)
  if (!is.list(relationship) || is.null(names(relationship)) ||
      !all(nzchar(names(relationship))) || inherits(relationship, "bdsmatrix"))
    coxre_stop("relationship: must be a list of matrices named by random terms, such as list(id = K)")
  unknown <- setdiff(names(relationship), names(rterms))
  if (length(unknown))
    coxre_stop("relationship: the random formula has no term %s (its terms are %s)",
               paste(unknown, collapse = ", "),
               if (length(rterms)) paste(names(rterms), collapse = ", ") else "none")
  for (name in names(relationship)) {
    t <- rterms[[name]]
    if (length(t$columns) != 1L)
      coxre_stop("relationship: term %s has %d coefficients per level; a relationship matrix applies to a term with one",
                 name, length(t$columns))
    rterms[[name]] <- coxre_relationship_term(t, relationship[[name]], name)
  }
  rterms
}

# `diagonal`: whether a relationship given by its inverse has K's diagonal
# worked out too (relationship$diagonal, NULL otherwise), which the fit
# does not need.
coxre_relationship_term <- function(t, K, name, diagonal = FALSE) {
  symmetric <- FALSE
  # list(inverse = ) gives K by its inverse, which a pedigree's is sparse:
  # its sets' parts are their penalty blocks as they stand
  given_inverse <- coxre_is_inverse_relationship(K)
  want_diagonal <- given_inverse && diagonal
  if (given_inverse)
    K <- K$inverse
  what <- sprintf(if (given_inverse) "relationship: the inverse matrix of %s"
                  else "relationship: the matrix of %s", name)
  if (inherits(K, "bdsmatrix")) {
    dn <- K$dimnames
    K <- if (K$off_block != 0) as.matrix(K) else coxre_bds_entries(K)
  } else if (methods::is(K, "denseMatrix")) {
    dn <- dimnames(K)
    K <- as.matrix(K)
  } else if (methods::is(K, "Matrix")) {
    dn <- dimnames(K)
    # (a symmetric class's expansion needs no check of its symmetry)
    symmetric <- methods::is(K, "symmetricMatrix")
    # (a given inverse is read by its lower triangle: both are formed)
    K <- if (methods::is(K, "dsCMatrix") && !given_inverse) coxre_triangle_columns(K)
         else if (methods::is(K, "dsCMatrix")) coxre_symmetric_columns(K)
         else coxre_compressed_columns(methods::as(methods::as(methods::as(K, "dMatrix"),
                                                               "generalMatrix"),
                                                   "CsparseMatrix"))
  } else if (is.matrix(K) && is.numeric(K)) {
    dn <- dimnames(K)
  } else {
    coxre_stop("%s must be a numeric matrix, a Matrix or a bdsmatrix, or list(inverse = ) of one",
               what)
  }
  compressed <- inherits(K, "coxre_columns")
  dims <- if (inherits(K, "coxre_columns")) K$Dim
          else if (is.list(K) && !is.null(K$entries)) c(K$nrow, K$ncol) else dim(K)
  q <- dims[1L]
  if (dims[1L] != dims[2L])
    coxre_stop("%s must be square, not %d x %d", what, dims[1L], dims[2L])
  if (is.null(dn) || is.null(dn[[1L]]) || is.null(dn[[2L]]))
    coxre_stop("%s has no dimnames; name its rows and columns by the levels of %s",
               what, deparse1(t$group))
  if (!identical(as.character(dn[[1L]]), as.character(dn[[2L]])))
    coxre_stop("%s must have the same row and column names", what)
  levels_K <- as.character(dn[[1L]])
  if (anyDuplicated(levels_K))
    coxre_stop("%s names level %s twice", what, levels_K[anyDuplicated(levels_K)])
  # each level of the data's row of K, by one match for all that follows
  row_of_level <- match(t$levels, levels_K)
  missing_levels <- t$levels[is.na(row_of_level)]
  # (in sorted order, as the levels of a term without a relationship are)
  if (length(missing_levels) && !is.null(t$first_seen))
    missing_levels <- setdiff(as.character(sort(t$first_seen)), levels_K)
  if (length(missing_levels))
    coxre_stop("%s has no row for level %s of %s", what,
               paste(utils::head(missing_levels, 3L), collapse = ", "), deparse1(t$group))
  dense <- is.matrix(K)
  if (dense) {
    # read once natively: finiteness, symmetry and the connected sets
    if (!is.double(K))
      storage.mode(K) <- "double"
    scan <- coxre_engine_call(C_engine_relationship_sets, K)
    if (!scan$finite)
      coxre_stop("%s has missing or non-finite values", what)
    if (length(scan$asymmetric))
      coxre_stop("%s is not symmetric (row %s, column %s)", what,
                 levels_K[scan$asymmetric[1L]], levels_K[scan$asymmetric[2L]])
    set <- scan$set
  } else if (compressed) {
    # read once natively from the compressed columns
    scan <- coxre_engine_call(C_engine_relationship_sparse, K$p, K$i, K$x, as.integer(q),
                              symmetric)
    if (!scan$finite)
      coxre_stop("%s has missing or non-finite values", what)
    if (length(scan$asymmetric))
      coxre_stop("%s is not symmetric (row %s, column %s)", what,
                 levels_K[scan$asymmetric[1L]], levels_K[scan$asymmetric[2L]])
    set <- scan$set
  } else {
    entries <- coxre_relationship_entries(K, q, what, levels_K)
    i <- entries$i
    j <- entries$j
    x <- entries$x
    set <- entries$set
  }
  sizes <- tabulate(set, q)
  small <- sizes[set] <= coxre_block_limit
  # blocked sets first, then the others; the data's levels last within the
  # whole factor, so that the last coefficient has observations
  has_data <- tabulate(row_of_level, q) > 0L
  order_key <- order(!small, set, has_data)
  if (!has_data[order_key[q]]) {
    # put a set with observations last among its kind
    last_kind <- !small[order_key[q]]
    candidates <- unique(set[has_data & small != last_kind])
    if (!length(candidates))
      candidates <- unique(set[has_data])
    move <- candidates[1L]
    order_key <- order(!small, set == move, set, has_data)
  }
  levels_K <- levels_K[order_key]
  position <- match(seq_len(q), order_key)
  set <- set[order_key]
  small <- small[order_key]
  runs <- rle(set)
  blocked <- sum(small[cumsum(runs$lengths)])
  block_sizes <- runs$lengths[seq_len(blocked)]
  covered <- sum(block_sizes)
  # the inverse of a connected set's part of K (rows: positions in the
  # blocked order), by the block engine's kernels
  set_inverse <- function(rows) {
    if (dense)
      return(coxre_engine_call(C_engine_set_inverse, K, order_key[rows], given_inverse,
                               want_diagonal))
    if (compressed)
      return(coxre_engine_call(C_engine_set_inverse_sparse, K$p, K$i, K$x, as.integer(q),
                               as.integer(order_key[rows]), given_inverse, want_diagonal,
                               isTRUE(K$upper)))
    m <- matrix(0, length(rows), length(rows))
    keep <- position[i] %in% rows & position[j] %in% rows
    m[cbind(match(position[i][keep], rows), match(position[j][keep], rows))] <- x[keep]
    coxre_engine_call(C_engine_set_inverse, m, seq_along(rows), given_inverse, want_diagonal)
  }
  diagonal <- if (want_diagonal) double(q)
  log_det <- 0
  fail <- function(at)
    coxre_stop("%s is not positive definite: the factorization fails at level %s (in the block of levels %s)",
               what, levels_K[at],
               paste(utils::head(levels_K[set == set[at]], 8L), collapse = ", "))
  inverse_blocks <- double(0)
  if (covered > 0L) {
    packed <- packed_layout(block_sizes)
    if (dense) {
      blocks <- K[cbind(order_key[packed$row], order_key[packed$column])]
    } else if (compressed) {
      rows <- order_key[packed$row]
      columns <- order_key[packed$column]
      if (isTRUE(K$upper)) {
        # (an entry below the diagonal is stored as its mirror)
        mirrored <- rows > columns
        swap <- rows[mirrored]
        rows[mirrored] <- columns[mirrored]
        columns[mirrored] <- swap
      }
      blocks <- coxre_engine_call(C_engine_sparse_entries, K$p, K$i, K$x, as.integer(q),
                                  as.integer(rows), as.integer(columns))
    } else {
      key <- function(a, b) (a - 1) * q + b
      keep <- position[i] <= covered & position[j] <= covered &
        position[i] >= position[j]
      slot <- match(key(position[j][keep], position[i][keep]), key(packed$column, packed$row))
      blocks <- double(length(packed$row))
      blocks[slot] <- x[keep]
    }
    f <- gchol(bdsmatrix(block_sizes, blocks), tolerance = 1e-12)
    bad <- which(f$pivots <= 0)
    if (length(bad))
      fail(bad[1L])
    if (given_inverse) {
      log_det <- log_det - sum(log(f$pivots))
      inverse_blocks <- blocks
      if (want_diagonal)
        diagonal[seq_len(covered)] <- ginverse(f)$blocks[bds_diagonal_positions(block_sizes)]
    } else {
      log_det <- log_det + sum(log(f$pivots))
      inverse_blocks <- ginverse(f)$blocks
    }
  }
  inverse_border <- list()
  rest <- if (covered < q) split(seq(covered + 1L, q), set[seq(covered + 1L, q)]) else list()
  # the upper triangle serves a set whose members keep K's order; else both
  if (compressed && isTRUE(K$upper) &&
      !all(vapply(rest, function(rows) !is.unsorted(order_key[rows], strictly = TRUE), TRUE)))
    K <- coxre_symmetric_columns(K, upper = TRUE)
  for (rows in rest) {
    part <- set_inverse(rows)
    if (part$bad > 0L)
      fail(rows[part$bad])
    log_det <- log_det + part$log_det
    if (want_diagonal)
      diagonal[rows] <- part$diagonal
    inverse_border[[length(inverse_border) + 1L]] <- list(rows = rows, inverse = part$inverse,
                                                          lower = part$lower,
                                                          nonzero = part$nonzero,
                                                          order = part$order)
  }
  g <- structure(position[row_of_level][as.integer(t$factor)], levels = levels_K,
                 class = "factor")
  t$factor <- g
  t$first_seen <- NULL
  t$levels <- levels_K
  t$nlevels <- q
  t$relationship <- list(name = name, block_sizes = block_sizes, covered = covered,
                         blocks = inverse_blocks, border = inverse_border,
                         log_det = log_det,
                         diagonal = if (want_diagonal) stats::setNames(diagonal, levels_K))
  t
}

# A sparse relationship's compressed columns (rows ascending within each
# column) as list(p, i, x, Dim, upper) of class "coxre_columns": both
# triangles, or with `upper` TRUE the upper one alone, which a dsCMatrix
# stores as it is and which the bordered inverse of a set whose members
# keep K's order reads as it would read both (engine_set_inverse_sparse()).
coxre_compressed_columns <- function(K, upper = FALSE)
  structure(list(p = K@p, i = K@i, x = K@x, Dim = dim(K), upper = upper),
            class = "coxre_columns")
coxre_triangle_columns <- function(K)
  if (identical(K@uplo, "U")) coxre_compressed_columns(K, upper = TRUE) else coxre_symmetric_columns(K)
# Both triangles from the one stored (a dsCMatrix, or coxre_columns of its
# upper triangle), natively: the same columns as Matrix's expansion to a
# dgCMatrix, without its general route.
coxre_symmetric_columns <- function(K, upper = identical(K@uplo, "U")) {
  slots <- if (inherits(K, "coxre_columns")) K else coxre_compressed_columns(K)
  columns <- coxre_engine_call(C_engine_symmetric_columns, slots$p, slots$i, slots$x,
                               as.integer(slots$Dim[1L]), upper)
  structure(c(columns, list(Dim = slots$Dim, upper = FALSE)), class = "coxre_columns")
}

# A connected set's part of K^-1 (an element of a relationship's `border`:
# list(rows, inverse, lower, nonzero, order)) is held as the dense matrix
# `inverse`, or, when at most a quarter of it is non-zero, as `lower`, the
# non-zero entries of its lower triangle: list(packed (0-based positions in
# the packed lower triangle, ascending), row, column (row >= column), value);
# `order`, NULL or the minimum-degree order (0-based) in which the part was
# factored, spares the engine its analysis.
# The part as a dense matrix:
coxre_part_dense <- function(part) {
  if (!is.null(part$inverse))
    return(part$inverse)
  s <- length(part$rows)
  lower <- part$lower
  m <- matrix(0, s, s)
  m[cbind(lower$row, lower$column)] <- lower$value
  m[cbind(lower$column, lower$row)] <- lower$value
  m
}

# Its diagonal.
coxre_part_diagonal <- function(part) {
  if (!is.null(part$inverse))
    return(diag(part$inverse))
  lower <- part$lower
  d <- double(length(part$rows))
  on <- lower$row == lower$column
  d[lower$row[on]] <- lower$value[on]
  d
}

# The quadratic form b' K_part^-1 b of effects b over the part's rows.
coxre_part_quadratic <- function(part, b) {
  if (!is.null(part$inverse))
    return(sum(b * (part$inverse %*% b)))
  lower <- part$lower
  sum((2 - (lower$row == lower$column)) * lower$value * b[lower$row] * b[lower$column])
}

# Its packed lower triangle's non-zero positions (0-based, ascending) and
# their values.
coxre_part_lower <- function(part) {
  if (!is.null(part$lower))
    return(part$lower[c("packed", "value")])
  packed <- coxre_engine_call(C_engine_packed_nonzero, part$inverse)
  lower <- part$inverse[lower.tri(part$inverse, diag = TRUE)]
  list(packed = packed, value = lower[lower != 0])
}

# The part as engine_pack_sets() reads it.
coxre_part_packing <- function(part) {
  if (!is.null(part$inverse))
    return(part$inverse)
  list(size = length(part$rows), lower = part$lower)
}

# Whether a relationship is given by its inverse, as list(inverse = ).
coxre_is_inverse_relationship <- function(K)
  is.list(K) && !inherits(K, "bdsmatrix") && !is.null(K$inverse)

# A relationship whose connected sets are all held as dense inverses of the
# border (none within the block limit), with those sets as its diagonal
# blocks instead: they cover its levels one after another, in order.
coxre_relationship_blocks <- function(rel) {
  parts <- rel$border
  sizes <- vapply(parts, function(part) length(part$rows), 0L)
  packed <- packed_layout(sizes)
  first <- c(0L, cumsum(sizes))
  owner <- rep(seq_along(parts), sizes)[packed$column]
  blocks <- double(length(owner))
  for (b in seq_along(parts)) {
    at <- which(owner == b)
    blocks[at] <- coxre_part_dense(parts[[b]])[cbind(packed$row[at] - first[b],
                                                     packed$column[at] - first[b])]
  }
  rel$block_sizes <- sizes
  rel$covered <- sum(sizes)
  rel$blocks <- blocks
  rel$border <- list()
  rel
}

# The non-zero entries of a bdsmatrix relationship (coxre_bds_entries()'s
# list) as (i, j, x), 1-based, checked
# finite and symmetric, with each level's connected set (labelled by its
# first member).
coxre_relationship_entries <- function(K, q, what, levels_K) {
  # the non-zero pattern: (i, j, value) with i, j 1-based
  i <- K$i
  j <- K$j
  x <- K$x
  if (anyNA(x) || any(!is.finite(x)))
    coxre_stop("%s has missing or non-finite values", what)
  # stored zeros (of a dense Matrix, say) relate nothing
  stored <- x != 0
  if (!all(stored)) {
    i <- i[stored]
    j <- j[stored]
    x <- x[stored]
  }
  # symmetric: every (i, j, x) has its (j, i, x)
  key <- function(a, b) (a - 1) * q + b
  mirror <- match(key(j, i), key(i, j))
  if (anyNA(mirror) || any(abs(x[mirror] - x) > 1e-10 * pmax(1, abs(x)))) {
    bad <- which(is.na(mirror) | abs(x[mirror] - x) > 1e-10 * pmax(1, abs(x)))[1L]
    coxre_stop("%s is not symmetric (row %s, column %s)", what, levels_K[i[bad]],
               levels_K[j[bad]])
  }
  # connected sets of levels, by repeated minimum labels along the entries
  set <- seq_len(q)
  repeat {
    low <- pmin(set[i], set[j])
    # each level takes the lowest label among its entries: of repeated
    # indices the assignment keeps the last, so the lowest goes last
    o <- order(low, decreasing = TRUE, method = "radix")
    nxt <- set
    nxt[i[o]] <- low[o]
    nxt <- pmin(nxt, set)
    nxt <- nxt[nxt]
    if (identical(nxt, set))
      break
    set <- nxt
  }
  list(i = i, j = j, x = x, set = set)
}

# The non-zero entries of a bdsmatrix (off_block 0) as (i, j, x), both
# triangles, without forming the dense matrix.
coxre_bds_entries <- function(K) {
  S <- sum(K$block_sizes)
  n <- S + nrow(K$border)
  i <- integer(0)
  j <- integer(0)
  x <- double(0)
  if (S > 0L) {
    packed <- packed_layout(K$block_sizes)
    keep <- K$blocks != 0
    off <- keep & packed$row != packed$column
    i <- c(packed$row[keep], packed$column[off])
    j <- c(packed$column[keep], packed$row[off])
    x <- c(K$blocks[keep], K$blocks[off])
  }
  if (nrow(K$border)) {
    at <- which(K$border != 0, arr.ind = TRUE)
    rows <- S + at[, 1L]
    # the border's own square holds both triangles already
    mirror <- at[, 2L] <= S
    i <- c(i, rows, at[mirror, 2L])
    j <- c(j, at[, 2L], rows[mirror])
    x <- c(x, K$border[at], K$border[at][mirror])
  }
  list(entries = TRUE, i = i, j = j, x = x, nrow = n, ncol = n)
}

# Stage: the layout of the random coefficients in the prepared fit.
# Intercepts come first as grouping factors; the leading one is stored in
# diagonal blocks when the storage is sparse: a relationship term whose
# matrix has diagonal blocks (the one with most levels), otherwise the
# intercept with most levels.  Then every column of the slopes and of the
# correlated terms, each with one coefficient per level and design column
# x * (group == level).  Returns the terms with their `coefficients` and
# list(terms, storage (the prepared order of the factors and explicit
# terms, as indices into the user's), sparse, lead (the index of the term
# in blocks, 0 for none), block_sizes, S, G, groups, keep_levels and
# slopes (the arguments of coxre_prepare())).
coxre_layout <- function(rterms, control, event_times) {
  if (coxre_engine_choice(rterms, control, event_times) == "blocks")
    return(coxre_engine_layout(rterms, control, event_times))
  types <- vapply(rterms, `[[`, "", "type")
  levels_count <- vapply(rterms, `[[`, 0L, "nlevels")
  related <- vapply(rterms, function(t) !is.null(t$relationship), TRUE)
  blocked <- vapply(rterms, function(t) !is.null(t$relationship) && t$relationship$covered > 0L,
                    TRUE)
  intercepts <- which(types == "intercept")
  explicit <- which(types != "intercept")
  G <- sum(levels_count * vapply(rterms, function(t) length(t$columns), 0L))
  sparse <- coxre_sparse_storage(control$sparse, G, length(intercepts), event_times)
  lead <- 0L
  if (sparse) {
    candidates <- if (any(blocked[intercepts])) intercepts[blocked[intercepts]] else intercepts
    lead <- candidates[which.max(levels_count[candidates])]
    intercepts <- c(lead, setdiff(intercepts, lead))
    if (related[lead] && !blocked[lead]) {
      # every connected set exceeds the block limit: they become the blocks,
      # since the term stored in blocks has its penalty there
      rterms[[lead]]$relationship <- coxre_relationship_blocks(rterms[[lead]]$relationship)
      blocked[lead] <- TRUE
    }
  }
  storage <- c(intercepts, explicit)
  first <- 1L
  slopes <- list()
  for (i in storage) {
    t <- rterms[[i]]
    k <- length(t$columns)
    rterms[[i]]$coefficients <- matrix(first - 1L + seq_len(t$nlevels * k), t$nlevels, k)
    first <- first + t$nlevels * k
    if (t$type != "intercept") {
      design <- coxre_fitting_design(t)
      for (j in seq_len(k))
        slopes[[paste0(t$name, if (k > 1L) paste0(":", t$columns[j]))]] <-
          list(x = design[, j], group = t$factor)
    }
  }
  block_sizes <- integer(0)
  if (lead > 0L)
    block_sizes <- if (blocked[lead]) rterms[[lead]]$relationship$block_sizes
                   else rep(1L, levels_count[[lead]])
  list(terms = rterms, storage = storage, sparse = sparse, lead = lead,
       block_sizes = as.integer(block_sizes), S = sum(block_sizes), G = as.integer(G),
       groups = stats::setNames(lapply(rterms[intercepts], `[[`, "factor"),
                                names(rterms)[intercepts]),
       keep_levels = c(names(rterms)[intercepts][related[intercepts]],
                       names(rterms)[explicit][related[explicit]]),
       slopes = slopes)
}

# The engine of coxre.control()'s choice: as asked; the block engine for
# several threads, for slopes (the library holds a slope as an explicit
# column of the observations in its dense border, at the cost of every
# observation times the border's square; the engine's observations carry
# their own values only, dense or in blocks), and with sparse storage for
# relationship sets too large for the library's blocks; the library's fit
# otherwise.
coxre_engine_choice <- function(rterms, control, event_times) {
  engine <- control$engine
  if (is.null(engine) || !is.na(engine))
    return(if (is.null(engine)) "coxfit" else engine)
  if (isTRUE(control$threads > 1L))
    return("blocks")
  if (!length(rterms))
    return("coxfit")
  if (any(vapply(rterms, function(t) t$type != "intercept", TRUE)))
    return("blocks")
  G <- coxre_random_count(rterms)
  if (!coxre_sparse_storage(control$sparse, G, length(rterms), event_times))
    return("coxfit")
  large_sets <- vapply(rterms, function(t)
    !is.null(t$relationship) && t$relationship$covered < t$nlevels, TRUE)
  if (any(large_sets)) "blocks" else "coxfit"
}

coxre_random_count <- function(rterms)
  sum(vapply(rterms, function(t) t$nlevels * length(t$columns), 0))

# The layout of the block engine (R/fit-engine.R): with sparse storage the
# term with most coefficients fills the diagonal blocks (a block per level
# of a term with slopes, per connected set of a relationship, or per level
# of an intercept), every other term lies in the border; each level's
# coefficients are consecutive.
coxre_engine_layout <- function(rterms, control, event_times) {
  G <- as.integer(coxre_random_count(rterms))
  sparse <- length(rterms) > 0L &&
    coxre_sparse_storage(control$sparse, G, length(rterms), event_times)
  sizes <- vapply(rterms, function(t) t$nlevels * length(t$columns), 0)
  lead <- if (sparse) which.max(sizes) else 0L
  storage <- if (lead > 0L) c(lead, setdiff(seq_along(rterms), lead)) else seq_along(rterms)
  first <- 1L
  for (i in storage) {
    t <- rterms[[i]]
    k <- length(t$columns)
    rterms[[i]]$coefficients <- matrix(first - 1L + seq_len(t$nlevels * k), t$nlevels, k,
                                       byrow = TRUE)
    first <- first + t$nlevels * k
  }
  block_sizes <- integer(0)
  patterns <- NULL
  orders <- NULL
  if (lead > 0L) {
    t <- rterms[[lead]]
    rel <- t$relationship
    block_sizes <- if (!is.null(rel))
                     c(rel$block_sizes, vapply(rel$border, function(b) length(b$rows), 0L))
                   else rep(length(t$columns), t$nlevels)
    if (!is.null(rel))
      patterns <- coxre_engine_patterns(rel)
    if (!is.null(patterns)) {
      orders <- c(rep(list(NULL), length(rel$block_sizes)),
                  lapply(rel$border, function(b) if (!is.null(b$lower)) b$order))
      if (all(vapply(orders, is.null, TRUE)))
        orders <- NULL
    }
  }
  list(terms = rterms, storage = as.integer(storage), sparse = sparse, lead = as.integer(lead),
       block_sizes = as.integer(block_sizes), S = as.integer(sum(block_sizes)), G = G,
       engine = "blocks", block_patterns = patterns, block_orders = orders, groups = list(),
       keep_levels = character(0), slopes = list())
}

# The penalty patterns of a relationship term's blocks for the block engine
# (setup$block_patterns): the packed positions (0-based) of the non-zero
# entries of each large set's inverse when it is held sparse (at most a
# quarter non-zero), NULL for the other blocks; NULL when no set is sparse.
# A penalty holds a block with a pattern compact: its values there alone.
coxre_engine_patterns <- function(rel) {
  small <- rep(list(NULL), length(rel$block_sizes))
  large <- lapply(rel$border, function(b) b$lower$packed)
  if (all(vapply(large, is.null, TRUE)))
    return(NULL)
  c(small, large)
}

# Whether the leading grouping factor is stored in diagonal blocks: as
# asked, or, with `sparse = NA`, when the dense storage would not be cheap.
# Each distinct event time costs the dense storage about G^2 operations on
# the border of G random coefficients (bench/fit_storage.R: 3.9e-9 s per
# event time and squared coefficient, at 10^4 and 10^5 observations and 50
# to 800 groups), against a few per observation for the sparse storage.
coxre_sparse_storage <- function(sparse, G, intercepts, event_times) {
  if (intercepts == 0L)
    return(FALSE)
  if (is.na(sparse))
    return(as.double(event_times) * G^2 > coxre_dense_budget)
  sparse
}

# Largest (distinct event times) x (random coefficients)^2 that the
# automatic choice stores dense: about 0.1 s of dense work per Newton pass.
coxre_dense_budget <- 2.5e7

# The penalty at the covariance matrices `covariances` (a list in the order
# of the terms) in the coefficient layout of coxre_layout(): the inverse of
# the random effects' covariance matrix as list(block_sizes, blocks,
# border, patterns (the layout's block_patterns: NULL, or where blocks holds
# a block compact, coxre_stored_sizes())), the penalty argument of coxre_prepare() and of its sessions'
# iterate(), and log_det, the log-determinant of that covariance.
coxre_term_penalty <- function(layout, rterms, covariances) {
  S <- layout$S
  G <- layout$G
  block_sizes <- layout$block_sizes
  rows <- list()
  cols <- list()
  values <- list()
  add <- function(r, c, v) {
    rows[[length(rows) + 1L]] <<- r
    cols[[length(cols) + 1L]] <<- c
    values[[length(values) + 1L]] <<- v
  }
  # the lead term's blocks replace this, which is only allocated without one
  blocks <- NULL
  log_det <- 0
  for (i in seq_along(rterms)) {
    t <- rterms[[i]]
    Sigma <- covariances[[i]]
    at <- t$coefficients
    rel <- t$relationship
    engine_lead <- i == layout$lead && identical(layout$engine, "blocks")
    if (!is.null(rel)) {
      theta <- Sigma[1L, 1L]
      log_det <- log_det + t$nlevels * log(theta) + rel$log_det
      if (engine_lead) {
        blocks <- coxre_engine_lead_blocks(t, Sigma)
        next
      }
      if (rel$covered > 0L) {
        if (i == layout$lead) {
          blocks <- rel$blocks / theta
        } else {
          # the blocked sets of a term stored in the border
          packed <- packed_layout(rel$block_sizes)
          v <- rel$blocks / theta
          off <- packed$row != packed$column
          add(c(at[packed$row, 1L], at[packed$column[off], 1L]),
              c(at[packed$column, 1L], at[packed$row[off], 1L]), c(v, v[off]))
        }
      }
      for (b in rel$border) {
        pos <- at[b$rows, 1L]
        add(rep(pos, length(pos)), rep(pos, each = length(pos)),
            as.vector(coxre_part_dense(b)) / theta)
      }
      next
    }
    precision <- coxre_precision(Sigma)
    log_det <- log_det + t$nlevels * as.numeric(determinant(Sigma)$modulus)
    if (engine_lead) {
      blocks <- coxre_engine_lead_blocks(t, Sigma)
      next
    }
    if (i == layout$lead) {
      blocks <- rep(precision[1L, 1L], t$nlevels)
      next
    }
    for (a in seq_len(ncol(at)))
      for (b in seq_len(ncol(at)))
        add(at[, a], at[, b], rep(precision[a, b], nrow(at)))
  }
  rows <- unlist(rows)
  cols <- unlist(cols)
  values <- unlist(values)
  border <- matrix(0, G - S, G)
  out <- rows > S
  border[cbind(rows[out] - S, cols[out])] <- values[out]
  if (is.null(blocks))
    blocks <- double(sum(block_sizes * (block_sizes + 1L) / 2L))
  # (the engine's sets held sparse are compact in blocks)
  list(penalty = list(block_sizes = block_sizes, blocks = blocks, border = border,
                      patterns = layout$block_patterns),
       log_det = log_det)
}

# The inverse of a positive definite covariance matrix, exactly symmetric:
# the rounding of an inverse of an ill-conditioned matrix leaves its two
# triangles apart by more than the penalty's symmetry test allows.  Through
# the Cholesky factor, whose accuracy does not depend on the scales of the
# columns (where solve() refuses a matrix whose variances span more than a
# double's precision).
coxre_precision <- function(Sigma) {
  precision <- chol2inv(chol(Sigma))
  (precision + t(precision)) / 2
}

# The penalty's quadratic form of one term's effects B (levels x columns)
# at covariance Sigma: the sum over levels of b' Sigma^-1 b, or b' K^-1 b /
# theta for a relationship term.  Computed on the correlation scale: a
# slope variable in large or small units makes Sigma's diagonal span more
# than a double's precision, the correlations do not.
coxre_term_quadratic <- function(t, Sigma, B) {
  rel <- t$relationship
  if (is.null(rel)) {
    sd <- sqrt(diag(Sigma, names = FALSE))
    standardized <- sweep(B, 2L, sd, "/")
    return(sum((standardized %*% solve(Sigma / tcrossprod(sd))) * standardized))
  }
  b <- B[, 1L]
  total <- 0
  if (rel$covered > 0L) {
    packed <- packed_layout(rel$block_sizes)
    twice <- ifelse(packed$row == packed$column, 1, 2)
    total <- sum(twice * rel$blocks * b[packed$row] * b[packed$column])
  }
  for (part in rel$border)
    total <- total + coxre_part_quadratic(part, b[part$rows])
  total / Sigma[1L, 1L]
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
# returns the penalty at the given covariances.  Everything here is on the
# fit's scale of the design columns: par, the bounds, covariances() and
# `given` (from the user's `variance` by coxre_fitting_covariances()).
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
    given <- coxre_fitting_covariances(rterms, variance)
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
       owner = owner, terms = rterms)
}

# The largest diagonal element that the penalty of `model` can take: at the
# given covariances, or down to the lower bound of the variance search; a
# relationship matrix K scales its term's by the largest diagonal element of
# K^-1.  Computed without building the penalty.
coxre_penalty_bound <- function(model, rterms, control) {
  if (!length(rterms))
    return(0)
  max(vapply(seq_along(rterms), function(i) {
    precision <- if (model$estimate) 1 / control$ml.bounds[1L]
                 else max(diag(coxre_precision(model$given[[i]])))
    rel <- rterms[[i]]$relationship
    if (is.null(rel))
      return(precision)
    inverse_diagonal <- unlist(lapply(rel$border, coxre_part_diagonal))
    if (rel$covered > 0L)
      inverse_diagonal <- c(inverse_diagonal,
                            bds_diagonal(rel$block_sizes, rel$blocks, matrix(0, 0, rel$covered)))
    precision * max(1, inverse_diagonal)
  }, 0))
}
