# Residuals, fitted values and predictions of a coxre fit.  The random
# effects enter the linear predictor like an offset, at their predicted
# values; the score and Schoenfeld residuals are those of the fixed effects.

#' Residuals and fitted values of a coxre fit
#'
#' The residuals of survival's [coxph][survival::coxph()] fit that has the
#' fit's fixed effects and its predicted random effects (as an offset) at
#' their fitted values: martingale, deviance, score (one column per fixed
#' effect, one row per observation) and Schoenfeld residuals (one row per
#' event, ordered by stratum and time, named by the event times; a vector
#' when the model has one fixed effect). With the
#' Efron approximation the hazard and the covariate means of tied events
#' are those of its steps, as in coxph. `fitted()` gives the linear
#' predictor, centred as [predict.coxre()] centres it.
#'
#' As for coxph's frailty terms, `"dfbeta"` is the score residuals of the
#' fixed effects times their covariance matrix `vcov(fit)` (the approximate
#' change of the fixed effects when the observation is left out, the random
#' effects' own scores not counted), `"dfbetas"` the same divided by the
#' standard errors, and `"scaledsch"` the Schoenfeld residuals times
#' `vcov(fit)` and the number of events, plus the coefficients (the
#' residuals that survival's [cox.zph()][survival::cox.zph()] plots).
#'
#' With `na.action = na.exclude` the residuals of each observation are
#' padded with `NA` at the rows left out, as coxph pads them, so that they
#' line up with the data.
#'
#' @param object a [coxre()] fit.
#' @param type the kind of residual.
#' @param weighted `TRUE` to multiply the residuals by the case weights
#'   (the default for `"dfbeta"` and `"dfbetas"`, as in coxph).
#' @param ... unused; other arguments are an error.
#' @return A vector (martingale, deviance) or a matrix (score, schoenfeld,
#'   dfbeta, dfbetas, scaledsch; a vector with one fixed effect).
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' summary(residuals(fit))
#' head(residuals(fit, type = "schoenfeld"))
#' head(residuals(fit, type = "dfbeta"))
#' @export
residuals.coxre <- function(object, type = c("martingale", "deviance", "score", "schoenfeld",
                                             "dfbeta", "dfbetas", "scaledsch"),
                            weighted = type %in% c("dfbeta", "dfbetas"), ...) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "residuals")
  type <- coxre_match_arg(type, "type", c("martingale", "deviance", "score", "schoenfeld",
                                          "dfbeta", "dfbetas", "scaledsch"))
  if (!is.logical(weighted) || length(weighted) != 1L || is.na(weighted))
    coxre_stop("weighted: must be TRUE or FALSE")
  p <- length(object$coefficients)
  d <- coxre_fit_data(object)
  base <- switch(type, dfbeta = , dfbetas = "score", scaledsch = "schoenfeld", type)
  r <- coxre_residuals(object, d, base)
  if (weighted && !is.null(object$weights)) {
    w <- if (base == "schoenfeld") coxre_event_rows(d, object$weights) else object$weights
    r <- r * w
  }
  if (type %in% c("dfbeta", "dfbetas", "scaledsch")) {
    rows <- if (is.matrix(r)) rownames(r) else names(r)
    r <- as.matrix(r) %*% object$var
    if (type == "dfbetas")
      r <- sweep(r, 2L, sqrt(diag(object$var)), "/")
    if (type == "scaledsch")
      r <- r * object$nevent + rep(object$coefficients, each = nrow(r))
    dimnames(r) <- list(rows, names(object$coefficients))
    if (p == 1L)
      r <- r[, 1L]
  }
  if (base == "schoenfeld")
    return(r)
  stats::naresid(object$na.action, r)
}

# The values `v` of the observations at the rows of the Schoenfeld
# residuals: the events, ordered by stratum and time.
coxre_event_rows <- function(d, v) {
  o <- order(d$strata$code, d$stop)
  v[o[d$status[o] == 1]]
}

#' @rdname residuals.coxre
#' @export
fitted.coxre <- function(object, ...) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "fitted")
  stats::predict(object, type = "lp")
}

coxre_match_arg <- function(value, name, choices) {
  if (!is.character(value) || length(value) < 1L || is.na(value[1L]) ||
      !(value[1L] %in% choices))
    coxre_stop("%s: must be one of %s", name, paste0("\"", choices, "\"", collapse = ", "))
  value[1L]
}

coxre_residuals <- function(object, d, type) {
  x <- if (type %in% c("score", "schoenfeld")) d$x else NULL
  sets <- coxre_risk_sets(d, d$eta, object$ties, x)
  event <- d$status == 1
  if (type == "schoenfeld") {
    o <- order(d$strata$code, d$stop)
    o <- o[event[o]]  # the rows of coxre_event_rows()
    j <- match(paste(d$strata$code[o], d$stop[o]), paste(sets$stratum, sets$time))
    out <- d$x[o, , drop = FALSE] - sets$xbar[j, , drop = FALSE]
    dimnames(out) <- list(as.character(d$stop[o]), colnames(d$x))
    return(if (ncol(out) == 1L) out[, 1L] else out)
  }
  risk <- exp(d$eta)
  if (type == "score") {
    H <- coxre_interval_sums(sets, sets$hazard, sets$event_hazard, d$strata$code,
                             d$start, d$stop, event)[, 1L]
    HX <- coxre_interval_sums(sets, sets$hazard_x, sets$event_hazard_x, d$strata$code,
                              d$start, d$stop, event)
    j <- match(paste(d$strata$code, d$stop), paste(sets$stratum, sets$time))
    own <- matrix(0, nrow(d$x), ncol(d$x))
    own[event, ] <- d$x[event, , drop = FALSE] - sets$xbar[j[event], , drop = FALSE]
    out <- own - risk * (d$x * H - HX)
    dimnames(out) <- list(rownames(d$frame), colnames(d$x))
    return(if (ncol(out) == 1L) out[, 1L] else out)
  }
  H <- coxre_interval_sums(sets, sets$hazard, sets$event_hazard, d$strata$code,
                           d$start, d$stop, event)[, 1L]
  martingale <- d$status - risk * H
  out <- if (type == "martingale") martingale
         else sign(martingale) *
           sqrt(-2 * (martingale + ifelse(event, log(d$status - martingale), 0)))
  stats::setNames(out, rownames(d$frame))
}

# The rows of `newdata` prepared for prediction: the fixed design, the
# linear predictor (fixed part, offset and, unless re.form = NA, the random
# effects), stratum codes (NA where newdata lacks the strata) and, when
# newdata holds the response, its columns.
coxre_new_rows <- function(object, d, newdata, re.form, allow.new.levels,
                           need_response = FALSE) {
  if (!is.data.frame(newdata))
    coxre_stop("newdata: must be a data frame")
  population <- coxre_population(re.form)
  env <- environment(object$formula)
  n <- nrow(newdata)
  x <- coxre_new_fixed_design(object, newdata)
  eta <- if (length(object$coefficients)) as.vector(x %*% object$coefficients) else double(n)
  for (e in object$offset.expressions) {
    coxre_new_variables(all.vars(e), newdata, env, deparse1(e))
    eta <- eta + eval(e, newdata, env)
  }
  if (!population) {
    random_terms <- coxre_random_terms(object$random.formula)
    for (name in object$random.terms$name) {
      term <- random_terms[[name]]
      group_name <- deparse1(term$group)
      parts <- tryCatch(lapply(coxre_group_parts(term$group), function(e)
        as.character(eval(e, newdata, env))), error = function(e) NULL)
      if (is.null(parts) || any(lengths(parts) != n))
        coxre_stop("newdata: has no column for the grouping factor %s of random term %s; add it, or use re.form = NA to predict at the population level (random effects 0)",
                   group_name, name)
      g <- do.call(paste, c(parts, list(sep = ":")))
      g[Reduce(`|`, lapply(parts, is.na))] <- NA
      level <- match(g, object$random.design[[name]]$levels)
      unknown <- is.na(level)
      if (any(unknown) && !allow.new.levels)
        coxre_stop("newdata: level %s of %s is not among the fit's levels; use allow.new.levels = TRUE to give new levels the random effect 0, or re.form = NA for the population level",
                   if (is.na(g[unknown][1L])) "NA" else paste0("\"", g[unknown][1L], "\""),
                   group_name)
      stored <- object$random.design[[name]]
      coxre_new_variables(unlist(lapply(term$variables, all.vars)), newdata, env,
                          sprintf("the slopes of random term %s", name))
      values <- lapply(Filter(Negate(is.null), term$variables), eval, newdata, env)
      design <- coxre_term_design(term, values, n, stored$xlevels, stored$contrasts)$design
      b <- rbind(as.matrix(object$random[[name]]), 0)
      level[unknown] <- nrow(b)
      eta <- eta + unname(rowSums(b[level, , drop = FALSE] * design[, stored$columns, drop = FALSE]))
    }
  }
  strata <- coxre_new_strata(d, newdata, env)
  response <- NULL
  if (need_response) {
    y <- tryCatch(eval(object$formula[[2L]], newdata, coxre_survival_env(env)),
                  error = function(e) NULL)
    if (is.null(y) || !inherits(y, "Surv"))
      coxre_stop("newdata: needs the variables of the response %s for this type",
                 deparse1(object$formula[[2L]]))
    y <- unclass(y)
    response <- list(start = if (ncol(y) == 3L) y[, 1L] else rep(-Inf, n),
                     stop = y[, ncol(y) - 1L], status = y[, ncol(y)])
  }
  list(x = x, eta = eta, strata = strata, response = response)
}

# The fit's stratum of each row of `newdata`: NA where newdata lacks the
# strata variables, or where it holds a stratum that the fit has no
# observations of, whose labels are then the attribute "unknown".
coxre_new_strata <- function(d, newdata, env) {
  n <- nrow(newdata)
  if (is.null(d$strata$levels))
    return(rep(1L, n))
  Terms <- attr(d$frame, "terms")
  variables <- as.list(attr(Terms, "variables"))[-1L][attr(Terms, "specials")$strata]
  values <- tryCatch(lapply(variables, eval, newdata, coxre_survival_env(env)),
                     error = function(e) NULL)
  if (is.null(values) || any(lengths(values) != n))
    return(rep(NA_integer_, n))
  s <- coxre_strata_codes(values)
  labels <- s$levels[s$code]
  code <- match(labels, d$strata$levels)
  if (anyNA(code))
    attr(code, "unknown") <- unique(labels[is.na(code)])
  code
}

# An error where rows of newdata lie in strata that the fit has no
# observations of (see coxre_new_strata()).
coxre_known_strata <- function(strata, d) {
  unknown <- attr(strata, "unknown")
  if (length(unknown))
    coxre_stop("newdata: stratum %s has no observations in the fit (its strata: %s)",
               if (is.na(unknown[1L])) "NA" else paste0("\"", unknown[1L], "\""),
               paste0("\"", utils::head(d$strata$levels, 5L), "\"", collapse = ", "))
}

coxre_survival_env <- function(env) {
  lookup <- new.env(parent = env)
  lookup$Surv <- survival::Surv
  lookup$strata <- survival::strata
  lookup
}

coxre_population <- function(re.form) {
  if (is.null(re.form))
    return(FALSE)
  if (identical(re.form, NA) || (inherits(re.form, "formula") && identical(re.form[[2L]], 0)))
    return(TRUE)
  coxre_stop("re.form: must be NULL (include the random effects) or NA (leave them out)")
}

#' Predictions of a coxre fit
#'
#' The predictions of survival's coxph for the fit's fixed effects, with the
#' random effects of the grouping factors' levels added to the linear
#' predictor (or left out with `re.form = NA`, the population level).
#'
#' `"lp"` is \eqn{x\beta + zb}{x beta + z b} + offset less the centre chosen
#' by `reference`: by default, as in coxph, the weighted mean of
#' \eqn{x\beta}{x beta} over the fit's observations of the stratum (over
#' all of them without strata, or when `newdata` lacks the strata, with
#' the means of 0/1 columns taken as 0), and the mean offset of the fit;
#' `"risk"` is `exp(lp)`; `"expected"` the expected number of events of the
#' observation over its time span (its cumulative hazard from the fit's
#' baseline hazard, Breslow or Efron as fitted, in its stratum); `"survival"`
#' `exp(-expected)`. With `newdata` the types `"expected"` and `"survival"`
#' need the response's variables (and the strata's). `se.fit` gives the
#' standard errors from the covariance of the fixed effects (the random
#' effects taken as known) and, for `"expected"` and `"survival"`, the
#' baseline hazard's own variance, as coxph computes them.
#'
#' @param object a [coxre()] fit.
#' @param newdata optional data frame; without it the predictions are those
#'   of the observations used in the fit.
#' @param type `"lp"`, `"risk"`, `"expected"` or `"survival"`.
#' @param se.fit `TRUE` to return standard errors as well.
#' @param re.form `NULL` to include the random effects, `NA` to leave them
#'   out.
#' @param allow.new.levels `TRUE` to give levels of a grouping factor not
#'   seen in the fit (and missing levels) the random effect 0; by default
#'   they are an error.
#' @param reference `"strata"`, `"sample"` or `"zero"`: the centre of `"lp"`
#'   and `"risk"` (see above; `"zero"` leaves them uncentred).
#' @param ... unused; other arguments are an error.
#' @return A vector named by the rows of `newdata`, or with `se.fit = TRUE`
#'   a list with `fit` and `se.fit`.  Without `newdata`, a fit with
#'   `na.action = na.exclude` has `NA` at the observations left out, as in
#'   coxph.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' predict(fit, newdata = rats[1:3, ], type = "risk")
#' predict(fit, newdata = rats[1:3, ], type = "survival")
#' predict(fit, newdata = data.frame(rx = 0:1), re.form = NA)
#' @export
predict.coxre <- function(object, newdata, type = c("lp", "risk", "expected", "survival"),
                          se.fit = FALSE, re.form = NULL, allow.new.levels = FALSE,
                          reference = c("strata", "sample", "zero"), ...) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "predict")
  type <- coxre_match_arg(type, "type", c("lp", "risk", "expected", "survival"))
  reference <- coxre_match_arg(reference, "reference", c("strata", "sample", "zero"))
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
    coxre_stop("se.fit: must be TRUE or FALSE")
  if (!is.logical(allow.new.levels) || length(allow.new.levels) != 1L || is.na(allow.new.levels))
    coxre_stop("allow.new.levels: must be TRUE or FALSE")
  d <- coxre_fit_data(object)
  own_rows <- missing(newdata) || is.null(newdata)
  # the fit's own rows, padded where na.exclude left observations out
  pad <- function(value) {
    if (!own_rows)
      return(value)
    if (is.list(value))
      return(lapply(value, function(v) stats::napredict(object$na.action, v)))
    stats::napredict(object$na.action, value)
  }
  if (own_rows) {
    population <- coxre_population(re.form)
    eta <- d$eta
    if (population)
      eta <- eta - coxre_random_part(object)
    rows <- list(x = d$x, eta = eta, strata = d$strata$code,
                 response = d[c("start", "stop", "status")])
    names <- rownames(d$frame)
  } else {
    rows <- coxre_new_rows(object, d, newdata, re.form, allow.new.levels,
                           need_response = type %in% c("expected", "survival"))
    names <- rownames(newdata)
  }
  if (type %in% c("lp", "risk")) {
    if (reference == "strata")
      coxre_known_strata(rows$strata, d)
    xbar <- coxre_centre_means(object, d, reference, rows$strata)
    lp <- rows$eta - as.vector(xbar %*% object$coefficients)
    if (reference != "zero" && !is.null(d$offset))
      lp <- lp - mean(d$offset)
    fit <- stats::setNames(if (type == "lp") lp else exp(lp), names)
    if (!se.fit)
      return(pad(fit))
    xc <- rows$x - xbar
    se <- sqrt(rowSums((xc %*% object$var) * xc))
    if (type == "risk")
      se <- se * fit
    return(pad(list(fit = fit, se.fit = stats::setNames(se, names))))
  }
  coxre_known_strata(rows$strata, d)
  if (anyNA(rows$strata))
    coxre_stop("newdata: needs the strata variables of the model for type \"%s\"", type)
  sets <- coxre_risk_sets(d, d$eta, object$ties, if (se.fit) d$x)
  r <- rows$response
  expected <- exp(rows$eta) *
    coxre_interval_sums(sets, sets$hazard, sets$event_hazard, rows$strata, r$start, r$stop,
                        r$status == 1)[, 1L]
  fit <- stats::setNames(if (type == "expected") expected else exp(-expected), names)
  if (!se.fit)
    return(pad(fit))
  variance <- double(length(fit))
  for (s in unique(rows$strata)) {
    at <- which(rows$strata == s)
    pieces <- coxre_variance_pieces(sets, s, r$start[at], r$stop[at])
    variance[at] <- coxre_cumhaz_variance(object, pieces, rows$x[at, , drop = FALSE],
                                          rows$eta[at])
  }
  se <- sqrt(variance)
  if (type == "survival")
    se <- se * fit
  pad(list(fit = fit, se.fit = stats::setNames(se, names)))
}

# The covariate means that coxph subtracts before predicting, one row per
# prediction: the weighted means over the fit's observations of the
# prediction's stratum ("strata", in a stratified model with the strata
# known), or over all of them with those of 0/1 columns taken as 0
# ("sample", and "strata" otherwise), or none ("zero").
coxre_centre_means <- function(object, d, reference, strata) {
  p <- length(object$coefficients)
  n <- length(strata)
  if (reference == "zero" || p == 0L)
    return(matrix(0, n, p))
  if (reference == "strata" && length(d$strata$levels) && !anyNA(strata)) {
    means <- rowsum(d$weights * d$x, d$strata$code, reorder = TRUE) /
      as.vector(rowsum(d$weights, d$strata$code, reorder = TRUE))
    return(means[strata, , drop = FALSE])
  }
  means <- colSums(d$weights * d$x) / sum(d$weights)
  means[apply(d$x, 2L, function(v) all(v == 0 | v == 1))] <- 0
  matrix(means, n, p, byrow = TRUE)
}

# The random effects' part of the fit's linear predictor.
coxre_random_part <- function(object) {
  rterms <- coxre_fit_stages(object, random = TRUE)$rterms
  out <- double(object$n)
  for (name in names(object$random.design)) {
    t <- rterms[[name]]
    # the fit's effects in the order of the frame's levels
    b <- as.matrix(object$random[[name]])
    b <- b[match(levels(t$factor), object$random.design[[name]]$levels), , drop = FALSE]
    out <- out + coxre_term_effects(t, b)
  }
  out
}
