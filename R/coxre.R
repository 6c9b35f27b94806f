#' Control values of coxre()
#'
#' @param eps relative change of the penalized log partial likelihood between
#'   two Newton-Raphson passes at which the iterations stop.
#' @param iter.max largest number of Newton steps of a fit.
#' @param iter.min number of Newton steps before which convergence is not
#'   declared.
#' @param toler.chol tolerance below which a pivot of the information matrix
#'   is dropped (relative to the largest diagonal element).
#' @param sparse_updates `TRUE` to bring the coefficients of the sparse
#'   grouping factor up to date lazily (the default), `FALSE` for the eager
#'   update at every set of tied event times; both give the same fit.
#' @param sparse `TRUE` to store the random intercepts of the term with the
#'   most levels in diagonal blocks of size 1, `FALSE` to keep every random
#'   coefficient in the dense border of the information matrix (exact Newton
#'   steps and the exact \eqn{\log|H_{bb}|}{log|H_bb|}; see [coxre()]).
#' @param ml.tol tolerance of the maximum-likelihood search, on the scale of
#'   the logarithm of the variances.
#' @param ml.bounds lower and upper bound of the variances searched by maximum
#'   likelihood.
#' @param verbose `TRUE` to report every evaluation of the variance search
#'   (variances, integrated log-likelihood, Newton steps, time) and every
#'   fit's Newton steps as messages while the fit runs.
#' @return A list of class `"coxre.control"` with these values.
#' @seealso [coxre()]
#' @examples
#' coxre.control(eps = 1e-12, iter.max = 50)
#' @export
coxre.control <- function(eps = 1e-9, iter.max = 20L, iter.min = 1L,
                          toler.chol = .Machine$double.eps^0.75,
                          sparse_updates = TRUE, sparse = TRUE,
                          ml.tol = 1e-5, ml.bounds = c(1e-6, 1e3),
                          verbose = FALSE) {
  for (flag in c("sparse_updates", "sparse", "verbose")) {
    value <- get(flag)
    if (!is.logical(value) || length(value) != 1L || is.na(value))
      coxre_stop("control: %s must be TRUE or FALSE", flag)
  }
  base <- coxre_control(eps = eps, iter.max = iter.max, iter.min = iter.min,
                        toler.chol = toler.chol,
                        sparse_updates = as.integer(sparse_updates))
  if (!is.numeric(ml.tol) || length(ml.tol) != 1L || !is.finite(ml.tol) || ml.tol <= 0)
    coxre_stop("control: ml.tol must be a single positive number")
  if (!is.numeric(ml.bounds) || length(ml.bounds) != 2L || any(!is.finite(ml.bounds)) ||
      any(ml.bounds <= 0) || ml.bounds[1L] >= ml.bounds[2L])
    coxre_stop("control: ml.bounds must be two positive increasing numbers (lower, upper)")
  base$sparse_updates <- sparse_updates
  structure(c(base, list(sparse = sparse, ml.tol = as.double(ml.tol),
                         ml.bounds = as.double(ml.bounds), verbose = verbose)),
            class = "coxre.control")
}

# The user's control list (or the control arguments given through `...`)
# validated as coxre.control() values.
coxre_user_control <- function(control, dots) {
  if (!is.list(control))
    coxre_stop("control: must be a list made by coxre.control()")
  known <- names(formals(coxre.control))
  control <- unclass(control)
  if (length(control) && (is.null(names(control)) || any(!(names(control) %in% known))))
    coxre_stop("control: unknown element(s) %s",
               paste(setdiff(c(names(control), "")[seq_along(control)], known), collapse = ", "))
  if (length(dots) && (is.null(names(dots)) || any(!(names(dots) %in% known)))) {
    bad <- if (is.null(names(dots))) rep("", length(dots)) else setdiff(names(dots), known)
    bad[bad == ""] <- "(unnamed)"
    coxre_stop("unknown argument(s) %s; coxre() takes the control values %s",
               paste(unique(bad), collapse = ", "), paste(known, collapse = ", "))
  }
  control[names(dots)] <- dots
  do.call(coxre.control, control)
}

# The terms of a one-sided random formula: a list with one element per term,
# list(name, type ("intercept" or "slope"), group (an expression), variable
# (the slope's expression, NULL for an intercept)).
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
  terms <- lapply(split_sum(random[[2L]]), function(e) {
    while (is.call(e) && identical(e[[1L]], as.name("(")))
      e <- e[[2L]]
    if (is.call(e) && identical(e[[1L]], as.name("|"))) {
      if (length(e) != 3L)
        coxre_stop("random: a random slope is written (x | g)")
      if (identical(e[[2L]], 1) || identical(e[[2L]], 1L))
        return(list(name = deparse1(e[[3L]]), type = "intercept", group = e[[3L]],
                    variable = NULL))
      return(list(name = paste(deparse1(e[[2L]]), "|", deparse1(e[[3L]])),
                  type = "slope", group = e[[3L]], variable = e[[2L]]))
    }
    if (!(is.name(e) || is.call(e)) ||
        (is.call(e) && as.character(e[[1L]])[1L] %in% c("-", "*", ":", "^", "/")))
      coxre_stop("random: term %s is neither a grouping factor nor a slope (x | g)",
                 deparse1(e))
    list(name = deparse1(e), type = "intercept", group = e, variable = NULL)
  })
  names <- vapply(terms, `[[`, "", "name")
  if (anyDuplicated(names))
    coxre_stop("random: term %s appears twice", names[anyDuplicated(names)])
  stats::setNames(terms, names)
}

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

# The column of model frame `mf` that holds variable `expr` of `terms`.
coxre_frame_column <- function(mf, terms, expr) {
  variables <- as.list(attr(terms, "variables"))[-1L]
  at <- which(vapply(variables, identical, logical(1), expr))
  mf[[at[1L]]]
}

# Turns the warnings by which Surv() marks unusable values (it returns NA
# there, which na.action would then drop silently) into errors.
coxre_model_frame <- function(call, envir) {
  withCallingHandlers(eval(call, envir), warning = function(w) {
    message <- conditionMessage(w)
    if (grepl("Invalid status value", message, fixed = TRUE))
      coxre_stop("formula: the status in Surv() must be 0 (censored) or 1 (event)")
    if (grepl("Stop time must be > start time", message, fixed = TRUE))
      coxre_stop("formula: Surv(start, stop, status) needs start < stop in every row")
  })
}

#' Cox models with Gaussian random effects
#'
#' Fits a proportional-hazards model with fixed effects and Gaussian random
#' effects (random intercepts of one or more grouping factors, random slopes)
#' by penalized partial likelihood, at given variances of the random effects
#' or with the variances estimated by maximum likelihood of the Laplace
#' approximation of the integrated partial likelihood.
#'
#' The random effects of term \eqn{t} with \eqn{q_t} levels are independent
#' \eqn{N(0, \theta_t)}{N(0, theta_t)}; at given variances the fit maximizes
#' the penalized log partial likelihood \eqn{L = \ell(\beta, b) - \frac12 b'
#' \Sigma^{-1} b}{L = l(beta, b) - 1/2 b' Sigma^-1 b} by Newton-Raphson, with
#' \eqn{\Sigma}{Sigma} diagonal (\eqn{\theta_t}{theta_t} for every
#' coefficient of term \eqn{t}). With `variance = NULL` the variances
#' maximize the Laplace approximation
#' \deqn{\log L(\theta) = \ell(\hat\beta, \hat b) - \frac12 \hat b'
#'   \Sigma^{-1} \hat b - \frac12 \log|\Sigma| - \frac12 \log|H_{bb}|,}{log
#'   L(theta) = l(beta, b) - 1/2 b' Sigma^-1 b - 1/2 log|Sigma| - 1/2
#'   log|H_bb|,}
#' where \eqn{H_{bb}}{H_bb} is the random-effect block of the information
#' matrix of \eqn{L} at the fit.  The search runs on the log scale between
#' `control$ml.bounds`: every evaluation fits the model anew, starting from
#' the fits before; far from the maximum it takes fixed-point steps
#' \eqn{\theta_t = (b_t'b_t + \mathrm{tr}\,C_t)/q_t}{theta_t = (b_t'b_t +
#' tr C_t) / q_t}, with \eqn{C_t}{C_t} the term's part of
#' \eqn{H_{bb}^{-1}}{H_bb^-1}, and near it Newton steps on the criterion's
#' gradient, estimated from these moments and the criterion values of
#' neighbouring evaluations.  It stops when a step is below `control$ml.tol`.
#'
#' **Storage and the approximation made.** The random-intercept term with
#' the most levels is stored sparse: its coefficients lie in diagonal blocks
#' of size 1 of the information matrix, which then has no entries between two
#' of its levels (it is exactly zero only when no risk set holds members of
#' two levels). The Newton steps use this block-limited information (they
#' converge to the exact maximum, linearly rather than quadratically), the
#' standard errors are taken from its inverse, and \eqn{\log|H_{bb}|}{log|H_bb|}
#' is that of the block-limited \eqn{H_{bb}}{H_bb}, as in sparse frailty fits.
#' `control = coxre.control(sparse = FALSE)` keeps all coefficients in the
#' dense part: exact information, exact \eqn{\log|H_{bb}|}{log|H_bb|}, at a
#' cost that grows with the square of the number of levels. With the sparse
#' storage and a large variance, the block-limited information can lose
#' positive definiteness when a fixed covariate is nearly constant within the
#' levels of the sparse term; the fit then stops short of the maximum with
#' dropped pivots (reported in a warning), and `sparse = FALSE` gives the
#' exact fit.
#'
#' In a maximum-likelihood fit every evaluation but the first iterates to a
#' relative change of at most `min(eps, 1e-12)` and takes at least 3 Newton
#' steps; with sparse storage on small data (observations times covariates
#' up to 2e5) it then carries on in runs of 3 steps until a run moves no
#' coefficient by more than 1e-9 (relative to the largest coefficient, at
#' least 1).  The last evaluation is the fit at the estimate.
#'
#' A fit that stops at the iteration limit, whose information matrix is rank
#' deficient (dropped pivots), or whose estimated variance lies at a bound of
#' the search gives a warning naming the cause.
#'
#' @param formula a formula with a [survival::Surv()] response, right-censored
#'   `Surv(time, status)` or counting-process `Surv(start, stop, status)`
#'   (status 0 = censored, 1 = event), and fixed effects on the right; it may
#'   hold `strata()` terms and `offset()`.
#' @param data a data frame in which the variables of `formula`, `random`,
#'   `weights` and `subset` are looked up first.
#' @param random a one-sided formula of random terms: `~ g` (a random
#'   intercept per level of `g`), `~ g1 + g2` (independent intercepts of two
#'   grouping factors), `~ (x | g)` (a random slope of the numeric `x` within
#'   the levels of `g`, with a variance of its own and no intercept implied),
#'   for example `~ g + (x | g)`; `(1 | g)` is the same as `g`. Its variables
#'   enter the model frame, so `subset` and `na.action` apply to them.
#' @param variance `NULL` to estimate the variances by maximum likelihood, or
#'   positive numbers, one per random term (named by the terms, as in the
#'   result's `variance`, or in the order of the terms; a single number is
#'   used for all terms).
#' @param weights positive case weights.
#' @param subset which observations to use, as in [stats::model.frame()].
#' @param na.action what to do with missing values (default
#'   `getOption("na.action")`); values still missing after it are an error.
#' @param ties the method for tied event times, `"efron"` or `"breslow"`.
#' @param control values from [coxre.control()].
#' @param ... control values given directly, such as `iter.max = 50`.
#' @return An object of class `"coxre"`, a list with the components
#'   \describe{
#'     \item{`coefficients`}{the fixed effects (named);}
#'     \item{`var`}{their covariance matrix;}
#'     \item{`random`}{a named list with one vector per random term, the
#'       predicted random effects named by the levels of the grouping factor;}
#'     \item{`variance`}{the variance of each random term (given or estimated);}
#'     \item{`variance.fixed`}{`TRUE` if the variances were given;}
#'     \item{`loglik`}{`c(null, fitted)`: the penalized log partial likelihood
#'       at zero coefficients and at the fit;}
#'     \item{`partial.loglik`}{the log partial likelihood at the fit, without
#'       the penalty;}
#'     \item{`integrated.loglik`}{the Laplace criterion above at the fit;}
#'     \item{`profile`}{for maximum-likelihood fits a data frame of the
#'       criterion evaluations in the order made: columns `variance` (one
#'       term) or `variance.<term>` (one per term) and `integrated.loglik`;
#'       `NULL` at given variances;}
#'     \item{`linear.predictors`}{\eqn{x\beta + zb}{x beta + z b} + offset for
#'       each observation used (not centred);}
#'     \item{`n`, `nevent`}{the numbers of observations and events;}
#'     \item{`ngroups`}{the number of levels of each random term;}
#'     \item{`iter`}{the Newton steps of the final fit;}
#'     \item{`converged`}{`FALSE` if the final fit stopped at `iter.max`;}
#'     \item{`dropped.pivots`}{the number of pivots of the information matrix
#'       dropped as negligible (0 for a full-rank fit);}
#'     \item{`ties`, `call`, `formula`, `terms`}{the tie method, the call, the
#'       model formula and the terms of the fixed effects;}
#'     \item{`random.terms`}{a data frame with one row per random term:
#'       `name`, `type` (`"intercept"` or `"slope"`), `group` and `variable`
#'       (the grouping factor and the slope variable, as text), `levels`,
#'       `storage` (`"sparse"` or `"dense"`);}
#'     \item{`na.action`}{what `na.action` removed, as in [stats::lm()];}
#'     \item{`means`}{the means of the fixed covariates;}
#'     \item{`control`}{the control values used.}
#'   }
#' @seealso [coxre.control()], [summary.coxre()], [predict.coxre()],
#'   [ranef()]
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' fit
#' ranef(fit)$litter[1:5]
#' ml <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' summary(ml)
#' @export
#' @importFrom survival Surv strata
#' @importFrom stats model.frame model.response model.weights model.offset
#'   model.matrix terms delete.response drop.terms optimize optim
coxre <- function(formula, data, random, variance = NULL, weights, subset,
                  na.action, ties = c("efron", "breslow"),
                  control = coxre.control(), ...) {
  call <- match.call()
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    coxre_stop("formula: must be a two-sided formula with a Surv() response, such as Surv(time, status) ~ x")
  if (!is.character(ties) || length(ties) < 1L || is.na(ties[1L]) ||
      !(ties[1L] %in% c("efron", "breslow")))
    coxre_stop("ties: must be \"efron\" or \"breslow\"")
  ties <- ties[1L]
  control <- coxre_user_control(control, list(...))
  if (!missing(data) && !is.null(data) && !is.data.frame(data) && !is.list(data) &&
      !is.environment(data))
    coxre_stop("data: must be a data frame")
  rterms <- coxre_random_terms(if (missing(random)) NULL else random)
  variance <- coxre_user_variance(variance, names(rterms))

  # The model frame holds the fixed and the random terms' variables, so that
  # subset and na.action treat them alike.  Surv() and strata() are found
  # even when the survival package is not attached.
  Fterms <- terms(formula, specials = "strata",
                  data = if (!missing(data) && is.data.frame(data)) data)
  model_formula <- formula(Fterms)
  rhs <- model_formula[[3L]]
  for (t in rterms)
    for (e in c(t$variable, t$group))
      rhs <- call("+", rhs, e)
  model_formula[[3L]] <- rhs
  lookup <- new.env(parent = environment(formula))
  lookup$Surv <- survival::Surv
  lookup$strata <- survival::strata
  environment(model_formula) <- lookup
  mf <- call[c(1L, match(c("data", "weights", "subset", "na.action"), names(call), 0L))]
  mf[[1L]] <- quote(stats::model.frame)
  mf$formula <- terms(model_formula, specials = "strata")
  mf <- coxre_model_frame(mf, parent.frame())
  Terms <- attr(mf, "terms")
  n <- nrow(mf)
  if (n == 0L)
    coxre_stop("data: no observations left (after subset and na.action)")

  variables <- as.list(attr(Terms, "variables"))[-1L]
  labels <- vapply(variables, deparse1, "")
  fixed_variables <- vapply(as.list(attr(Fterms, "variables"))[-1L], deparse1, "")
  for (j in seq_along(mf)) {
    if (anyNA(mf[[j]])) {
      what <- names(mf)[j]
      if (what == "(weights)")
        coxre_stop("weights: missing values left after na.action")
      coxre_stop("%s: variable %s has missing values left after na.action",
                 if (what %in% fixed_variables) "formula" else "random", what)
    }
  }

  y <- model.response(mf)
  if (!inherits(y, "Surv"))
    coxre_stop("formula: the response must be a Surv() object, such as Surv(time, status)")
  type <- attr(y, "type")
  if (!(type %in% c("right", "counting")))
    coxre_stop("formula: Surv type \"%s\" is not supported; use Surv(time, status) or Surv(start, stop, status)",
               type)
  ym <- unclass(y)
  if (any(!is.finite(ym)))
    coxre_stop("formula: the Surv() response has non-finite values")
  status <- ym[, ncol(ym)]
  if (any(status != 0 & status != 1))
    coxre_stop("formula: the status in Surv() must be 0 (censored) or 1 (event)")
  if (type == "counting" && any(ym[, 1L] >= ym[, 2L]))
    coxre_stop("formula: Surv(start, stop, status) needs start < stop in every row (first offending row: %d)",
               which(ym[, 1L] >= ym[, 2L])[1L])

  w <- model.weights(mf)
  if (!is.null(w)) {
    if (!is.numeric(w))
      coxre_stop("weights: must be numeric")
    if (any(!is.finite(w)))
      coxre_stop("weights: must be finite")
    if (any(w <= 0))
      coxre_stop("weights: must be positive")
  }
  offset <- model.offset(mf)
  if (!is.null(offset) && any(!is.finite(offset)))
    coxre_stop("formula: the offset has non-finite values")

  # strata
  strata_at <- attr(Terms, "specials")$strata
  strata <- NULL
  strata_labels <- labels[strata_at]
  if (length(strata_at)) {
    if (any(attr(Terms, "order")[attr(Terms, "term.labels") %in% strata_labels] > 1L) ||
        any(attr(Terms, "factors")[strata_at, attr(Terms, "order") > 1L] != 0))
      coxre_stop("formula: strata() cannot be part of an interaction")
    strata <- if (length(strata_at) == 1L) mf[[strata_labels]]
              else do.call(survival::strata, c(unname(as.list(mf[strata_labels])),
                                               list(shortlabel = TRUE)))
  }

  # fixed design
  fixed_labels <- setdiff(attr(Fterms, "term.labels"), strata_labels)
  all_labels <- attr(Terms, "term.labels")
  drop <- which(!(all_labels %in% fixed_labels))
  if (length(fixed_labels) == 0L) {
    Xterms <- stats::delete.response(stats::terms(stats::reformulate("1", env = lookup)))
    X <- matrix(0, n, 0L)
    xlevels <- NULL
    contrasts <- NULL
  } else {
    Xterms <- if (length(drop)) drop.terms(Terms, drop, keep.response = FALSE)
              else delete.response(Terms)
    kept <- vapply(as.list(attr(Xterms, "variables"))[-1L], deparse1, "")
    predvars <- attr(Terms, "predvars")
    if (!is.null(predvars))
      attr(Xterms, "predvars") <- as.call(c(list(as.name("list")),
                                            as.list(predvars)[-1L][match(kept, labels)]))
    attr(Xterms, "dataClasses") <- attr(Terms, "dataClasses")[kept]
    attr(Xterms, "intercept") <- 1L
    attr(Xterms, "specials") <- NULL
    X <- model.matrix(Xterms, mf)
    contrasts <- attr(X, "contrasts")
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    attr(X, "assign") <- NULL
    xlevels <- stats::.getXlevels(Xterms, mf)
  }
  for (j in seq_len(ncol(X))) {
    if (all(X[, j] == X[1L, j]))
      coxre_stop("formula: covariate %s is constant (a single distinct value); its effect cannot be estimated",
                 colnames(X)[j])
  }

  # random terms
  random_data <- lapply(rterms, function(t) {
    g <- coxre_frame_column(mf, Terms, t$group)
    if (!(is.factor(g) || is.character(g) || is.numeric(g) || is.logical(g)))
      coxre_stop("random: grouping factor %s must be a factor, character, numeric or logical vector",
                 deparse1(t$group))
    g <- coxre_used_levels(as.factor(g))
    if (nlevels(g) < 2L)
      coxre_stop("random: grouping factor %s has fewer than two levels", deparse1(t$group))
    x <- NULL
    if (t$type == "slope") {
      x <- coxre_frame_column(mf, Terms, t$variable)
      if (!is.numeric(x) || is.matrix(x) && ncol(x) != 1L)
        coxre_stop("random: slope variable %s must be a numeric vector", deparse1(t$variable))
      if (any(!is.finite(x)))
        coxre_stop("random: slope variable %s has non-finite values", deparse1(t$variable))
      x <- as.double(x)
    }
    list(group = g, x = x)
  })
  k <- length(rterms)
  types <- vapply(rterms, `[[`, "", "type")
  levels_count <- vapply(random_data, function(r) nlevels(r$group), integer(1))
  # Storage order: intercepts first, the one with most levels leading (the
  # sparse one), then the slopes.
  intercepts <- which(types == "intercept")
  if (control$sparse && length(intercepts) > 1L) {
    lead <- intercepts[which.max(levels_count[intercepts])]
    intercepts <- c(lead, setdiff(intercepts, lead))
  }
  storage <- c(intercepts, which(types == "slope"))
  sparse <- control$sparse && length(intercepts) > 0L

  prep_control <- coxre_control(eps = control$eps, iter.max = control$iter.max,
                                iter.min = control$iter.min,
                                toler.chol = control$toler.chol,
                                sparse_updates = as.integer(control$sparse_updates))
  estimate <- is.null(variance) && k > 0L
  start_theta <- if (estimate) rep(min(max(1, control$ml.bounds[1L]), control$ml.bounds[2L]), k)
                 else as.double(variance[storage])
  slopes <- which(types == "slope")
  prep <- coxre_prepare(
    y, X, strata = strata, weights = w, offset = offset,
    groups = stats::setNames(lapply(random_data[intercepts], `[[`, "group"),
                             names(rterms)[intercepts]),
    slopes = stats::setNames(lapply(random_data[slopes], function(r) r[c("x", "group")]),
                             names(rterms)[slopes]),
    theta = if (k) start_theta else NULL, sparse = sparse, ties = ties,
    control = prep_control)

  run <- coxre_run(prep, start_theta, estimate, control)
  fit <- coxre_result(prep, run, storage, rterms, random_data, X, offset, ym)
  fit <- c(fit, list(
    variance.fixed = !estimate, ties = ties, call = call, formula = formula,
    terms = Xterms,
    random.terms = data.frame(
      name = names(rterms), type = unname(types),
      group = vapply(rterms, function(t) deparse1(t$group), "", USE.NAMES = FALSE),
      variable = vapply(rterms, function(t) if (is.null(t$variable)) NA_character_
                                            else deparse1(t$variable), "", USE.NAMES = FALSE),
      levels = unname(levels_count),
      storage = ifelse(sparse & seq_len(k) == storage[1L], "sparse", "dense"),
      stringsAsFactors = FALSE, row.names = NULL),
    na.action = attr(mf, "na.action"), control = control,
    xlevels = xlevels, contrasts = contrasts,
    offset.expressions = variables[attr(Terms, "offset")],
    random.formula = if (missing(random)) NULL else random))
  fit <- fit[c("coefficients", "var", "random", "variance", "variance.fixed", "loglik",
               "partial.loglik", "integrated.loglik", "profile", "linear.predictors",
               "n", "nevent", "ngroups", "iter", "converged", "dropped.pivots", "ties",
               "call", "formula", "terms", "random.terms", "na.action", "means",
               "control", "xlevels", "contrasts", "offset.expressions", "random.formula")]
  class(fit) <- "coxre"
  coxre_warnings(fit, run$value, names(rterms)[storage])
  fit
}

# The fit of a prepared model: at the variances `theta` (one per term, in
# the prepared order) in one native session, or, with `estimate`, at the
# variances that maximize the Laplace criterion, searched from `theta`
# (coxre_search()).  Returns coxre_session()'s result (of the fit at the
# estimate) with value = list(final (the last iteration call), null (the
# penalized log-likelihood at zero), theta, evaluations (list of the search's
# evaluations), at_bound, search_failed).
coxre_run <- function(prep, theta, estimate, control) {
  report <- coxre_reporter(control)
  if (!estimate) {
    run <- coxre_session(prep, function(iterate)
      iterate(coxre_theta_penalty(prep, theta), start = double(prep$counts$coefficients)))
    report$fit(run$value)
    final <- run$value
    run$value <- list(final = final, null = final$loglik[1L], theta = theta,
                      evaluations = list(), at_bound = logical(length(theta)),
                      search_failed = FALSE)
    return(run)
  }
  parametrization <- coxre_scalar_parametrization(prep, theta, control$ml.bounds)
  search <- coxre_search(prep, parametrization, control, report)
  run <- search$session
  final <- run$value
  run$value <- list(
    final = final, null = search$evaluations[[1L]]$null,
    theta = parametrization$variances(search$phi),
    evaluations = lapply(search$evaluations, function(e)
      list(log_theta = e$phi, theta = parametrization$variances(e$phi), value = e$value,
           converged = e$converged)),
    at_bound = search$at_bound, search_failed = search$search_failed)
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

# The result components computed from a run; `storage` maps the prepared
# order of the random terms to the user's.
coxre_result <- function(prep, run, storage, rterms, random_data, X, offset, ym) {
  final <- run$value$final
  G <- prep$counts$random
  p <- prep$counts$fixed
  k <- length(storage)
  beta <- final$coefficients
  fixed <- stats::setNames(unname(beta[G + seq_len(p)]), prep$fixed_names)
  border_fixed <- nrow(run$final$inverse$border) - p + seq_len(p)
  var <- run$final$inverse$border[border_fixed, G + seq_len(p), drop = FALSE]
  dimnames(var) <- list(prep$fixed_names, prep$fixed_names)

  user_order <- function(values) {
    out <- vector(if (is.list(values)) "list" else "numeric", k)
    out[storage] <- values
    stats::setNames(out, names(rterms))
  }
  random <- user_order(lapply(seq_len(k), function(i) {
    at <- prep$terms$first[i] - 1L + seq_len(prep$terms$size[i])
    stats::setNames(unname(beta[at]), levels(random_data[[storage[i]]]$group))
  }))
  theta <- user_order(run$value$theta)
  q <- vapply(random, length, integer(1))
  quadratic <- sum(vapply(seq_len(k), function(i) sum(random[[i]]^2) / theta[[i]], 0))

  lp <- if (p) as.vector(X %*% fixed) else double(nrow(ym))
  if (!is.null(offset))
    lp <- lp + offset
  for (i in seq_len(k)) {
    r <- random_data[[i]]
    effect <- random[[i]][as.integer(r$group)]
    lp <- lp + if (is.null(r$x)) effect else effect * r$x
  }

  profile <- NULL
  evaluations <- run$value$evaluations
  if (length(evaluations)) {
    thetas <- matrix(0, length(evaluations), k)
    for (e in seq_along(evaluations))
      thetas[e, storage] <- evaluations[[e]]$theta
    colnames(thetas) <- if (k == 1L) "variance" else paste0("variance.", names(rterms))
    profile <- data.frame(thetas, integrated.loglik = vapply(evaluations, `[[`, 0, "value"),
                          check.names = FALSE)
  }

  list(coefficients = fixed, var = var, random = random, variance = theta,
       loglik = c(null = run$value$null, fitted = final$loglik[2L]),
       partial.loglik = final$loglik[2L] + 0.5 * quadratic,
       integrated.loglik = final$loglik[2L] - 0.5 * sum(q * log(theta)) -
         0.5 * final$log_diagonal_sum,
       profile = profile, linear.predictors = unname(lp),
       n = nrow(ym), nevent = as.integer(sum(ym[, ncol(ym)])),
       ngroups = stats::setNames(as.integer(q), names(rterms)),
       iter = as.integer(final$iterations), converged = final$converged,
       dropped.pivots = as.integer(prep$counts$coefficients - run$final$positive_pivots),
       means = run$means)
}

coxre_warnings <- function(fit, value, storage_names) {
  if (!fit$converged)
    warning(sprintf("coxre: iteration limit reached: no convergence within iter.max = %d Newton steps; increase iter.max",
                    fit$control$iter.max), call. = FALSE)
  if (fit$dropped.pivots > 0L)
    warning(sprintf("coxre: dropped pivots: the information matrix is rank deficient (%d pivot%s dropped); some coefficients are not identified, e.g. collinear covariates",
                    fit$dropped.pivots, if (fit$dropped.pivots > 1L) "s" else ""),
            call. = FALSE)
  unconverged <- sum(!vapply(value$evaluations, `[[`, TRUE, "converged"))
  if (unconverged)
    warning(sprintf("coxre: iteration limit reached in %d of the %d fits of the variance search",
                    unconverged, length(value$evaluations)), call. = FALSE)
  if (value$search_failed)
    warning("coxre: the variance search did not converge", call. = FALSE)
  if (any(value$at_bound))
    warning(sprintf("coxre: the maximum-likelihood variance of %s is at a bound of the search (control ml.bounds = c(%g, %g))",
                    paste(storage_names[value$at_bound], collapse = ", "),
                    fit$control$ml.bounds[1L], fit$control$ml.bounds[2L]), call. = FALSE)
}
