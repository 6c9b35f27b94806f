# The data of a fit, from its model frame, and the risk-set sums at the
# fit that residuals, predictions and survival curves are made of.

# The model frame of a fit (the fixed and random terms' variables of the
# observations used).
coxre_fit_frame <- function(fit) coxre_fit_frame_stage(fit)$mf

# The model frame stage of a fit (coxre_frame()'s list) again: from the
# frame the fit keeps, or else rebuilt as the fit built it, from its call in
# the environment where the fit evaluated it (or else the formula's).  The
# rebuilt frame must hold the fit's observations.
coxre_fit_frame_stage <- function(fit) {
  if (!is.null(fit$model))
    return(coxre_frame_contents(fit$model, NULL, NULL))
  env <- if (is.environment(fit$call.env)) fit$call.env else environment(fit$formula)
  if (is.null(env))
    env <- globalenv()
  call <- fit$call
  lost <- function(why)
    coxre_stop("fit: keeps no model frame, and it cannot be rebuilt from its data (%s); refit with model = TRUE to keep it",
               why)
  frame <- tryCatch({
    data <- if (!is.null(call$data)) eval(call$data, env)
    coxre_frame(call, fit$formula, data, coxre_random_terms(fit$random.formula), env)
  }, error = function(e) lost(conditionMessage(e)))
  if (frame$n != fit$n || (!is.null(fit$y) && !identical(frame$y, fit$y)))
    lost("they have changed since the fit")
  frame
}

# Whether the fit's model has strata (which the fit keeps only with x = TRUE).
coxre_has_strata <- function(fit)
  length(attr(stats::terms(fit$formula, specials = "strata"), "specials")$strata) > 0L

# The fit with its model frame, for work that refits it elsewhere (worker
# processes may not see its data).
coxre_keeping_frame <- function(fit) {
  if (is.null(fit$model))
    fit$model <- coxre_fit_frame(fit)
  fit
}

# The stages of a fit that the methods need again: list(frame (the model
# frame stage), X (the fixed design), rterms (the random terms with their
# random design, levels as the model frame has them)).
coxre_fit_stages <- function(fit, random = FALSE) {
  frame <- coxre_fit_frame_stage(fit)
  X <- if (!is.null(fit$x)) fit$x else coxre_fit_design(fit, frame)
  rterms <- if (random) coxre_random_design(frame, coxre_random_terms(fit$random.formula))
  list(frame = frame, X = X, rterms = rterms)
}

# The fixed design of the observations of the fit's model frame stage
# `frame`, as the fit had it.
coxre_fit_design <- function(fit, frame) {
  if (!length(fit$coefficients))
    return(matrix(0, frame$n, 0L))
  columns <- coxre_numeric_columns(frame, fit$terms)
  if (!is.null(columns))
    return(coxre_column_matrix(columns, frame$n, attr(fit$terms, "term.labels")))
  X <- stats::model.matrix(fit$terms, frame$mf, contrasts.arg = fit$contrasts)
  X <- X[, names(fit$coefficients), drop = FALSE]
  dimnames(X) <- list(NULL, names(fit$coefficients))
  X
}

# The strata of the values of the strata() terms (a list of them): only
# those that occur, so that a stratum emptied by subset or na.action is none.
coxre_strata_codes <- function(values) {
  s <- if (length(values) == 1L) values[[1L]]
       else do.call(survival::strata, c(values, list(shortlabel = TRUE)))
  s <- droplevels(as.factor(s))
  list(code = as.integer(s), levels = levels(s))
}

# The fixed-effect design of new data under the fit's terms (no intercept).
coxre_new_fixed_design <- function(fit, data) {
  if (!length(fit$coefficients))
    return(matrix(0, nrow(data), 0L))
  coxre_new_variables(all.vars(delete.response(fit$terms)), data, environment(fit$terms),
                      "the fixed effects")
  # (what model.frame() finds wrong with the data: a factor level not in
  # the fit, variables of other lengths)
  X <- tryCatch({
    mf <- stats::model.frame(fit$terms, data, na.action = stats::na.pass, xlev = fit$xlevels)
    stats::model.matrix(fit$terms, mf, contrasts.arg = fit$contrasts)
  }, error = function(e) coxre_stop("newdata: %s", conditionMessage(e)))
  X[, names(fit$coefficients), drop = FALSE]
}

# An error naming the variables `names` (of `what`) that neither new data
# `data` nor the environment `env` they are looked up in next holds.
coxre_new_variables <- function(names, data, env, what) {
  absent <- names[!(names %in% names(data)) &
                  !vapply(names, exists, TRUE, envir = env, inherits = TRUE)]
  if (length(absent))
    coxre_stop("newdata: has no column %s of %s; add %s", paste(absent, collapse = ", "), what,
               if (length(absent) > 1L) "them" else "it")
}

# Everything the methods need about the observations of the fit, in the
# fit's order: response columns (start, stop, status), stratum codes,
# weights, the fixed design, the linear predictor, the offset.
coxre_fit_data <- function(fit) {
  stages <- coxre_fit_stages(fit)
  frame <- stages$frame
  y <- frame$y
  n <- nrow(y)
  columns <- ncol(y)
  strata <- if (is.null(frame$strata)) list(code = rep(1L, n), levels = NULL)
            else coxre_strata_codes(list(frame$strata))
  list(frame = frame$mf, start = if (columns == 3L) coxre_column(y, n, 1L) else rep(-Inf, n),
       stop = coxre_column(y, n, columns - 1L), status = coxre_column(y, n, columns),
       counting = columns == 3L,
       strata = strata, weights = if (is.null(frame$weights)) rep(1, n) else frame$weights,
       x = stages$X, eta = fit$linear.predictors, offset = frame$offset)
}

# Sums over the risk sets of the distinct event times of each stratum, at
# linear predictor `eta`; with `x`, also the weighted covariate means.  For
# the Efron approximation a set of d tied events is taken in d steps,
# step k (0-based) removing the fraction k/d of the events' risk; Breslow
# has one step.  Returns, per event time (ordered by stratum and time):
#   stratum, time, events (count), hazard (the increment for an observation
#   at risk that has no event there), event_hazard (for one that has),
#   hazard_var (the increment of the variance of the cumulative hazard),
#   xbar (the events' mean of the steps' covariate means), and with x
#   hazard_x, event_hazard_x (the increments of the hazard times the mean).
coxre_risk_sets <- function(d, eta, ties, x = NULL) {
  risk <- d$weights * exp(eta)
  x <- if (is.null(x)) matrix(0, length(eta), 0L) else x
  p <- ncol(x)
  wx <- risk * x
  out <- list()
  for (s in sort(unique(d$strata$code))) {
    at <- which(d$strata$code == s)
    events <- at[d$status[at] == 1]
    if (!length(events))
      next
    times <- sort(unique(d$stop[events]))
    # sums over {stop >= t} less those over {start >= t}
    tail_sums <- function(key, values) {
      o <- order(key)
      values <- as.matrix(values)[o, , drop = FALSE]
      sums <- rbind(apply(values, 2L, function(v) rev(cumsum(rev(v)))), 0)
      sums[findInterval(times, key[o], left.open = TRUE) + 1L, , drop = FALSE]
    }
    stop_sums <- tail_sums(d$stop[at], cbind(risk[at], wx[at, , drop = FALSE]))
    start_sums <- tail_sums(d$start[at], cbind(risk[at], wx[at, , drop = FALSE]))
    in_risk <- stop_sums - start_sums
    which_time <- match(d$stop[events], times)
    death_sums <- rowsum(cbind(risk[events], wx[events, , drop = FALSE], d$weights[events], 1),
                         which_time, reorder = TRUE)
    S0 <- in_risk[, 1L]
    S1 <- in_risk[, 1L + seq_len(p), drop = FALSE]
    S0d <- death_sums[, 1L]
    S1d <- death_sums[, 1L + seq_len(p), drop = FALSE]
    wd <- death_sums[, p + 2L]
    nd <- death_sums[, p + 3L]
    steps <- if (ties == "efron") nd else rep(1, length(times))
    t_of <- rep(seq_along(times), steps)
    k <- sequence(steps) - 1L
    frac <- if (ties == "efron") k / nd[t_of] else double(length(t_of))
    denom <- S0[t_of] - frac * S0d[t_of]
    h <- wd[t_of] / steps[t_of] / denom
    xbar <- (S1[t_of, , drop = FALSE] - frac * S1d[t_of, , drop = FALSE]) / denom
    sum_by <- function(v) {
      v <- as.matrix(v)
      if (!ncol(v))
        return(matrix(0, length(times), 0L))
      rowsum(v, t_of, reorder = TRUE)
    }
    out[[length(out) + 1L]] <- list(
      stratum = rep(s, length(times)), time = times, events = nd,
      hazard = as.vector(sum_by(h)), event_hazard = as.vector(sum_by(h * (1 - frac))),
      hazard_var = as.vector(sum_by(h / denom)),
      xbar = sum_by(xbar) / steps,
      hazard_x = sum_by(h * xbar), event_hazard_x = sum_by(h * (1 - frac) * xbar))
  }
  if (!length(out))
    coxre_stop("the fit has no events")
  list(stratum = unlist(lapply(out, `[[`, "stratum")),
       time = unlist(lapply(out, `[[`, "time")),
       events = unlist(lapply(out, `[[`, "events")),
       hazard = unlist(lapply(out, `[[`, "hazard")),
       event_hazard = unlist(lapply(out, `[[`, "event_hazard")),
       hazard_var = unlist(lapply(out, `[[`, "hazard_var")),
       xbar = do.call(rbind, lapply(out, `[[`, "xbar")),
       hazard_x = do.call(rbind, lapply(out, `[[`, "hazard_x")),
       event_hazard_x = do.call(rbind, lapply(out, `[[`, "event_hazard_x")))
}

# Sum of the per-time values `v` (rows) over the event times of each
# observation's stratum in (start, stop]; `event` marks observations whose
# own event at `stop` contributes `v_event` instead of `v` there.
coxre_interval_sums <- function(sets, v, v_event, stratum, start, stop, event) {
  v <- as.matrix(v)
  v_event <- as.matrix(v_event)
  out <- matrix(0, length(stop), ncol(v))
  if (!ncol(v))
    return(out)
  for (s in unique(sets$stratum)) {
    at_t <- which(sets$stratum == s)
    times <- sets$time[at_t]
    cum <- rbind(0, apply(v[at_t, , drop = FALSE], 2L, cumsum))
    obs <- which(stratum == s)
    upper <- findInterval(stop[obs], times) + 1L
    lower <- findInterval(start[obs], times) + 1L
    out[obs, ] <- cum[upper, , drop = FALSE] - cum[lower, , drop = FALSE]
    # (an event of new data at a time without events of the fit has none)
    own <- obs[event[obs] & stop[obs] %in% times]
    if (length(own)) {
      j <- at_t[match(stop[own], times)]
      out[own, ] <- out[own, , drop = FALSE] - v[j, , drop = FALSE] + v_event[j, , drop = FALSE]
    }
  }
  out
}

# Sums over the event times of stratum `stratum` in (lower, upper] (vectors
# of the same length, or one lower end for all) of the pieces of the variance of a cumulative hazard:
# base (the baseline's own variance), hazard and hazard_x (the hazard and
# the hazard times the covariate means; a matrix).
coxre_variance_pieces <- function(sets, stratum, lower, upper) {
  at <- which(sets$stratum == stratum)
  times <- sets$time[at]
  # (a stratum without events has no event times: its sums are 0)
  cumulate <- function(v) {
    v <- matrix(v, length(at), NCOL(v))
    rbind(matrix(0, 1L, ncol(v)), if (ncol(v) && nrow(v)) apply(v, 2L, cumsum) else v)
  }
  hi <- findInterval(upper, times) + 1L
  lo <- rep_len(findInterval(lower, times) + 1L, length(hi))
  between <- function(cum) cum[hi, , drop = FALSE] - cum[lo, , drop = FALSE]
  list(base = between(cumulate(sets$hazard_var[at]))[, 1L],
       hazard = between(cumulate(sets$hazard[at]))[, 1L],
       hazard_x = between(cumulate(sets$hazard_x[at, , drop = FALSE])))
}

# The variance of exp(eta) times the cumulative hazard of the pieces, for
# subjects with fixed design rows `x` (one row per row of the pieces): the
# baseline's own variance plus that from the fixed effects' covariance, the
# random effects taken as known.
coxre_cumhaz_variance <- function(fit, pieces, x, eta) {
  out <- pieces$base
  if (length(fit$coefficients)) {
    d <- pieces$hazard * x - pieces$hazard_x
    out <- out + rowSums((d %*% fit$var) * d)
  }
  exp(2 * eta) * out
}
