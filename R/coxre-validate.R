# The check of a fit at the entry of its methods.
#
# A fit is a list that anyone can edit, save and load again, so each method
# first checks that the components the methods read are as coxre() makes
# them: types, shapes and sizes that agree with one another, and the values
# that the methods' arithmetic relies on (finite numbers, non-negative
# variances, positive definite covariances, statuses 0 or 1).  An altered
# fit is then an error that names the component, before any computation or
# allocation sized by what the fit claims.  Components this version does
# not know are left alone, and the optional ones are checked where present
# (what a fit keeps of its data, y, x, strata and the model frame, depends
# on coxre()'s arguments; the methods rebuild the rest from the data).
#
# The structure costs O(1) per component, the values of the small
# components (coefficients, covariances, random effects) one pass each.
# With `data = TRUE`, for the methods that work on the observations, the
# per-observation values are checked too, again one pass each.

# `arg` names the fit in messages, as the calling method's argument.  The
# components are read with `$`, as the methods read them: where one is
# absent, `$` may match another by its first letters (`x` stands for
# `xlevels` then), and the check sees what the methods would.
coxre_check_fit <- function(object, data = FALSE, arg = deparse1(substitute(object))) {
  force(arg)
  if (!is.list(object) || !inherits(object, "coxre"))
    coxre_stop("%s: must be a fit made by coxre()", arg)
  bad <- function(component, ...)
    coxre_stop("%s$%s: %s; the fit is not as coxre() made it (altered, or saved by another version): refit the model",
               arg, component, sprintf(...))
  absent <- setdiff(coxre_fit_required, names(object))
  if (length(absent))
    bad(absent[1L], "is missing")

  # the sizes every other component is checked against
  beta <- object$coefficients
  if (!is.double(beta) || !is.null(dim(beta)))
    bad("coefficients", "must be a numeric vector")
  p <- length(beta)
  if (p && (!is.character(names(beta)) || anyNA(names(beta)) || !all(nzchar(names(beta))) ||
            anyDuplicated(names(beta))))
    bad("coefficients", "must be named by the fixed effects, each name once")
  if (!all(is.finite(beta)))
    bad("coefficients", "must be finite")
  lp <- object$linear.predictors
  if (!is.double(lp) || !is.null(dim(lp)))
    bad("linear.predictors", "must be a numeric vector, one value per observation")
  n <- length(lp)
  if (!coxre_fit_count(object$n) || object$n != n)
    bad("n", "must be the number of observations, %d (the linear predictors')", n)
  y <- object$y
  if (!is.null(y) && (!inherits(y, "Surv") || !is.matrix(y) || !is.double(y) ||
                      !(ncol(y) %in% 2:3) || nrow(y) != n ||
                      !identical(attr(y, "type"), if (ncol(y) == 2L) "right" else "counting")))
    bad("y", "must be NULL or the Surv() response of the n = %d observations, right-censored or counting-process",
        n)
  design <- object$random.design
  if (!is.list(design) || is.object(design) || (length(design) && !coxre_fit_names(names(design))))
    bad("random.design", "must be a list named by the random terms")
  terms <- names(design)
  k <- length(design)

  coxre_check_fit_fixed(object, bad, p, n)
  coxre_check_fit_random(object, bad, n, terms)
  coxre_check_fit_summary(object, bad, n, terms)
  coxre_check_fit_model(object, bad, n, k)
  if (data)
    coxre_check_fit_data(object, bad)
  invisible(object)
}

# The components that every method may read (the others are optional, or
# NULL when the fit does not keep them or the model has none: y, x,
# strata, model, weights, call.env, relationship, profile, na.action,
# xlevels, contrasts, offset.expressions, random.formula, lower.bound,
# aliased).
coxre_fit_required <- c(
  "coefficients", "var", "random", "variance", "variance.fixed", "loglik",
  "partial.loglik", "integrated.loglik", "linear.predictors", "n", "nevent", "ngroups",
  "iter", "converged", "dropped.pivots", "ties", "call", "formula", "terms", "assign",
  "random.terms", "control", "random.design", "covariance", "random.condvar")

coxre_fit_count <- function(v)
  is.numeric(v) && length(v) == 1L && is.null(dim(v)) && is.finite(v) && v >= 0 &&
    v == round(v) && v <= .Machine$integer.max

coxre_fit_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)

coxre_fit_number <- function(v) is.double(v) && length(v) == 1L && is.finite(v)

coxre_fit_names <- function(v)
  is.character(v) && !anyNA(v) && all(nzchar(v)) && !anyDuplicated(v)

coxre_fit_numeric_matrix <- function(v, rows, columns)
  is.matrix(v) && is.double(v) && nrow(v) == rows && ncol(v) == columns

# Whether a symmetric matrix is positive semi-definite (`definite`: positive
# definite) up to rounding: its pivots by the generalized Cholesky
# factorization, relative to its largest diagonal element.
coxre_fit_semidefinite <- function(m, definite) {
  size <- nrow(m)
  if (!size)
    return(TRUE)
  if (!nearly_symmetric(m, 1e-8))
    return(FALSE)
  scale <- max(abs(diag(m)))
  if (!(scale > 0))
    return(!definite && all(m == 0))
  pivots <- diag(matrix(.C("gchol", size, matrix = as.double(m), 0,
                           PACKAGE = "qemb")$matrix, size, size))
  if (definite) all(pivots > 0) else all(pivots >= -1e-8 * scale)
}

# The fixed effects: their covariance, design and terms.
coxre_check_fit_fixed <- function(object, bad, p, n) {
  var <- object$var
  if (!coxre_fit_numeric_matrix(var, p, p))
    bad("var", "must be the %d x %d covariance matrix of the fixed effects", p, p)
  # NA in the rows and columns of coefficients whose pivot was dropped;
  # an infinite variance where a covariate's units make it overflow
  unknown <- is.na(diag(var)) & !is.nan(diag(var))
  infinite <- diag(var) == Inf & !is.na(diag(var))
  known <- var[!(unknown | infinite), !(unknown | infinite), drop = FALSE]
  dropped <- object$dropped.pivots
  lines <- c(var[unknown, ], var[, unknown])
  if (!all(is.na(lines) & !is.nan(lines)) ||
      (coxre_fit_count(dropped) && sum(unknown) > dropped) ||
      !all(is.finite(known)) || any(diag(known) < 0) || !coxre_fit_semidefinite(known, FALSE))
    bad("var", "must be a finite, symmetric, positive semi-definite covariance matrix (NA only in the rows and columns of coefficients whose pivot was dropped)")
  x <- object$x
  if (!is.null(x) && (!coxre_fit_numeric_matrix(x, n, p) ||
                      (p && !identical(colnames(x), names(object$coefficients)))))
    bad("x", "must be NULL or the %d x %d design of the fixed effects, its columns named as the coefficients",
        n, p)
  labels <- attr(object$terms, "term.labels")
  if (!inherits(object$terms, "terms") || !is.environment(environment(object$terms)) ||
      !is.character(labels))
    bad("terms", "must be the terms of the fixed effects")
  assign <- object$assign
  if (!is.list(assign) || !identical(as.character(names(assign)), as.character(labels)) ||
      !identical(sort(as.integer(unlist(assign, use.names = FALSE))), seq_len(p)))
    bad("assign", "must give the columns of each fixed term (%s), every one of the %d once",
        paste(labels, collapse = ", "), p)
  formula <- object$formula
  if (!inherits(formula, "formula") || length(formula) != 3L ||
      !is.environment(environment(formula)))
    bad("formula", "must be the model's two-sided formula")
  if (!is.null(object$xlevels) && (!is.list(object$xlevels) ||
      !all(vapply(object$xlevels, is.character, TRUE))))
    bad("xlevels", "must be NULL or a list of the factors' levels")
  if (!is.null(object$contrasts) && (!is.list(object$contrasts) ||
      !coxre_fit_names(names(object$contrasts))))
    bad("contrasts", "must be NULL or a list of contrasts named by the factors")
  expressions <- object$offset.expressions
  if (!is.null(expressions) && (!is.list(expressions) ||
      !all(vapply(expressions, is.language, TRUE))))
    bad("offset.expressions", "must be a list of the offset() expressions")
  if (!is.call(object$call))
    bad("call", "must be the call that made the fit")
  if (!is.null(object$call.env) && !is.environment(object$call.env))
    bad("call.env", "must be NULL or the environment in which coxre() was called")
}

# Log-likelihoods, counts and the other summaries of the fit.
coxre_check_fit_summary <- function(object, bad, n, terms) {
  loglik <- object$loglik
  if (!is.double(loglik) || length(loglik) != 2L || !all(is.finite(loglik)) ||
      !identical(names(loglik), c("null", "fitted")))
    bad("loglik", "must be the finite values c(null = , fitted = )")
  for (component in c("partial.loglik", "integrated.loglik"))
    if (!coxre_fit_number(object[[component, exact = FALSE]]))
      bad(component, "must be a single finite number")
  if (!coxre_fit_count(object$iter))
    bad("iter", "must be a single non-negative whole number")
  coefficients <- length(object$coefficients) +
    sum(vapply(object$random.design, function(t) length(t$levels) * length(t$columns), 0))
  if (!coxre_fit_count(object$dropped.pivots) || object$dropped.pivots > coefficients)
    bad("dropped.pivots", "must be a whole number of at most the %.0f coefficients", coefficients)
  if (!coxre_fit_count(object$nevent) || object$nevent > n)
    bad("nevent", "must be the number of events, a whole number of at most n = %d", n)
  for (component in c("converged", "variance.fixed"))
    if (!coxre_fit_flag(object[[component, exact = FALSE]]))
      bad(component, "must be TRUE or FALSE")
  if (!is.character(object$ties) || length(object$ties) != 1L ||
      !(object$ties %in% c("efron", "breslow")))
    bad("ties", "must be \"efron\" or \"breslow\"")
  profile <- object$profile
  if (!is.null(profile) && (!is.data.frame(profile) ||
      !is.double(profile$integrated.loglik)))
    bad("profile", "must be NULL or the data frame of the variance search's evaluations")
  if (!is.null(object$na.action) && (!is.numeric(object$na.action) ||
      !is.null(dim(object$na.action))))
    bad("na.action", "must be NULL or the rows removed by na.action")
  if (!is.list(object$control))
    bad("control", "must be the control values of coxre.control()")
}

# The random terms: their designs, covariances, effects and conditional
# variances, which must agree in terms, levels and columns.
coxre_check_fit_random <- function(object, bad, n, terms) {
  k <- length(terms)
  table <- object$random.terms
  if (!is.data.frame(table) || nrow(table) != k || any(lengths(table) != k) ||
      !all(c("name", "type", "group", "variable", "levels", "storage", "relationship") %in%
           names(table)) ||
      !identical(table$name, terms))
    bad("random.terms", "must be the data frame of the %d random terms", k)
  if (!all(table$type %in% c("intercept", "slope", "correlated")) ||
      !all(table$storage %in% c("sparse", "dense")) ||
      !is.character(table$group) || anyNA(table$group) || !is.character(table$variable) ||
      !is.logical(table$relationship) || anyNA(table$relationship))
    bad("random.terms", "must give each term's type, grouping factor, variables, storage and relationship as coxre() does")
  formula <- object$random.formula
  if (!is.null(formula) && !(inherits(formula, "formula") && length(formula) == 2L))
    bad("random.formula", "must be the one-sided formula of the random terms")
  for (component in c("covariance", "random", "random.condvar")) {
    value <- object[[component, exact = FALSE]]
    if (!(is.null(value) && !k) && (!is.list(value) || is.object(value) || length(value) != k ||
                                    (k && !identical(names(value), terms))))
      bad(component, "must be a list named by the random terms %s", paste(terms, collapse = ", "))
  }
  ngroups <- object$ngroups
  if (!is.numeric(ngroups) || length(ngroups) != k ||
      !all(vapply(ngroups, coxre_fit_count, TRUE)) || (k && !identical(names(ngroups), terms)))
    bad("ngroups", "must give the number of levels of each random term")
  labels <- character(0)
  for (i in seq_len(k)) {
    name <- terms[i]
    t <- object$random.design[[i]]
    component <- sprintf("random.design$`%s`", name)
    if (!is.list(t) || !all(c("levels", "columns", "covariance") %in% names(t)))
      bad(component, "must be a list of the term's levels, columns and covariance")
    levels <- t$levels
    if (!coxre_fit_names(levels))
      bad(paste0(component, "$levels"), "must be the term's distinct level names")
    if (length(levels) != ngroups[[i]])
      bad("ngroups", "must give the number of levels of each random term (%d for %s)",
          length(levels), name)
    if (!is.numeric(table$levels) || !identical(table$levels[[i]] == length(levels), TRUE))
      bad("random.terms", "must give the number of levels of each random term (%d for %s)",
          length(levels), name)
    columns <- t$columns
    if (!coxre_fit_names(columns))
      bad(paste0(component, "$columns"), "must name the term's coefficients")
    width <- length(columns)
    S <- object$covariance[[i]]
    if (!coxre_fit_numeric_matrix(S, width, width) || !identical(colnames(S), columns) ||
        !all(is.finite(S)) || !coxre_fit_semidefinite(S, TRUE))
      bad(sprintf("covariance$`%s`", name),
          "must be the term's positive definite %d x %d covariance matrix, named by its columns",
          width, width)
    if (!identical(t$covariance, S))
      bad(paste0(component, "$covariance"), "must be the term's covariance, as in covariance$`%s`",
          name)
    b <- object$random[[i]]
    effects_ok <- if (width == 1L)
      is.double(b) && is.null(dim(b)) && identical(names(b), levels) && all(is.finite(b))
    else
      is.data.frame(b) && identical(names(b), columns) && identical(rownames(b), levels) &&
        all(vapply(b, function(v) is.double(v) && all(is.finite(v)), TRUE))
    if (!effects_ok)
      bad(sprintf("random$`%s`", name),
          "must hold the term's finite effects, one per level%s, named by the levels",
          if (width == 1L) "" else " and column")
    v <- object$random.condvar[[i]]
    shape <- if (width == 1L) NULL else c(width, width, length(levels))
    if (!is.double(v) || length(v) != length(levels) * width^2 || !identical(dim(v), shape) ||
        !all(is.finite(v)))
      bad(sprintf("random.condvar$`%s`", name),
          "must hold the finite conditional variances of the term's effects")
    labels <- c(labels, if (width == 1L) name else paste0(name, ":", columns))
  }
  variance <- object$variance
  if (!is.double(variance) || !identical(unname(variance) > 0, rep(TRUE, length(labels))) ||
      !identical(names(variance), if (length(labels)) labels else names(variance)) ||
      !all(is.finite(variance)))
    bad("variance", "must hold the positive variances %s", paste(labels, collapse = ", "))
  if (!is.null(object$relationship) && !is.list(object$relationship))
    bad("relationship", "must be NULL or the list of relationship matrices")
  aliased <- object$aliased
  if (!is.null(aliased) && (!coxre_fit_names(aliased) ||
                            !all(aliased %in% names(object$coefficients))))
    bad("aliased", "must be NULL or names of fixed effects")
  lower <- object$lower.bound
  widths <- vapply(object$random.design, function(t) length(t$columns), 0L)
  if (!is.null(lower) && (!is.data.frame(lower) || !is.character(lower$term) ||
      !all(lower$term %in% terms) || !is.numeric(lower$column) ||
      !all(lower$column >= 1 & lower$column <= widths[match(lower$term, terms)])))
    bad("lower.bound", "must be NULL or the data frame of the terms and columns whose variance is at the search's lower bound")
}

# The observations' components: their sizes (the values with data = TRUE).
coxre_check_fit_model <- function(object, bad, n, k) {
  model <- object$model
  Terms <- attr(model, "terms")
  if (!is.null(model) &&
      (!is.data.frame(model) || .row_names_info(model, 2L) != n || !inherits(Terms, "terms") ||
       !all(vapply(as.list(attr(Terms, "variables"))[-1L], deparse1, "") %in% names(model))))
    bad("model", "must be NULL or the model frame of the n = %d observations, a column per variable of its terms",
        n)
  w <- object$weights
  if (!is.null(w) && (!is.numeric(w) || !is.null(dim(w)) || length(w) != n))
    bad("weights", "must be NULL or a numeric vector of length n = %d", n)
  if (!is.null(object$strata) && (!is.factor(object$strata) || length(object$strata) != n))
    bad("strata", "must be NULL or the strata of the n = %d observations, a factor", n)
}

# The values of the observations' components, one pass each, and what the
# methods that refit the model or read new data use: the random terms'
# formula and the control values.
coxre_check_fit_data <- function(object, bad) {
  n <- object$n
  terms <- names(object$random.design)
  parsed <- tryCatch(names(coxre_random_terms(object$random.formula)), error = function(e) NULL)
  if (!identical(parsed, if (length(terms)) terms else character(0)))
    bad("random.formula", "must be the formula of the random terms %s",
        paste(terms, collapse = ", "))
  control <- object$control
  read <- c("eps", "iter.max", "ml.tol", "ml.bounds")
  if (!all(read %in% names(control)))
    bad("control", "must be the control values of coxre.control()")
  known <- intersect(names(control), names(formals(coxre.control)))
  message <- tryCatch({
    do.call(coxre.control, unclass(control)[known])
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(message))
    bad("control", "%s", sub("^control: ", "", message))
  if (!is.null(object$y)) {
    y <- unclass(object$y)
    if (!coxre_all_finite(y))
      bad("y", "must be finite")
    status <- y[, ncol(y)]
    events <- sum(status == 1)
    if (n && (min(status) < 0 || max(status) > 1 || sum(status) != events))
      bad("y", "must have the status 0 (censored) or 1 (event)")
    if (ncol(y) == 3L && any(y[, 1L] >= y[, 2L]))
      bad("y", "must have start < stop in every row")
    if (events != object$nevent)
      bad("nevent", "must be the number of events of the response, %d", events)
  }
  if (!is.null(object$x) && !coxre_all_finite(object$x))
    bad("x", "must be finite")
  if (!coxre_all_finite(object$linear.predictors))
    bad("linear.predictors", "must be finite")
  w <- object$weights
  if (!is.null(w) && (!coxre_all_finite(w) || min(w) <= 0))
    bad("weights", "must be positive and finite")
  if (!is.null(object$strata) && anyNA(object$strata))
    bad("strata", "must not be NA")
  model <- object$model
  for (column in names(model))
    if (anyNA(model[[column]]))
      bad("model", "must not have missing values (column %s)", column)
  if (!is.null(object$na.action) && (anyNA(object$na.action) || min(object$na.action) < 1))
    bad("na.action", "must be NULL or the rows removed by na.action")
}
