# Survival curves from the baseline hazard of a coxre fit.

#' Survival curves of a coxre fit
#'
#' The baseline cumulative hazard at the fit (Breslow's estimator, or
#' Efron's with the Efron approximation, as in coxph; one per stratum),
#' scaled by the risk score of each row of `newdata`: its fixed effects,
#' offset and, unless `re.form = NA`, the random effects of its levels.
#' Survival is `exp(-cumhaz)`. Without `newdata` the curve is that of a
#' subject at the mean covariates (0/1 columns at 0) and mean offset, with
#' random effects 0.
#'
#' Curves are given at every distinct observation time of each stratum. In
#' a stratified model, as in coxph, each row of a `newdata` that holds the
#' strata variables gets one curve, in its stratum (component `strata`
#' named by the rows of `newdata`); otherwise every row gets a curve in
#' every stratum (columns of `surv`, named by the rows of `newdata`, the
#' strata stacked).
#'
#' `std.err` is the standard error of the cumulative hazard, from the
#' baseline's own variance and the covariance of the fixed effects (the
#' random effects taken as known), as coxph computes it; the limits
#' `lower`, `upper` are those of `conf.type`, as in coxph: `"log"`
#' (\eqn{S e^{\mp z\,se}}{S exp(-/+ z se)}, at most 1), `"log-log"` (on the
#' scale of \eqn{\log(-\log S)}{log(-log S)}, `NA` where S is 0 or 1),
#' `"plain"` (\eqn{S \mp z S se}{S -/+ z S se} within 0 and 1), `"logit"`,
#' `"arcsin"` (on the scales of \eqn{\log(S/(1-S))}{log(S/(1-S))} and
#' \eqn{\arcsin\sqrt S}{asin(sqrt(S))}), or `"none"`.
#'
#' `coxre_basehaz()` gives the same baseline as a data frame (`hazard`, the
#' cumulative hazard, `time`, and `strata` in a stratified model), at the
#' mean covariates (`centered = TRUE`) or at zero, in the layout of
#' survival's [basehaz()][survival::basehaz()]; with `newdata`, the
#' cumulative hazard of each of its rows (`survfit(fit, newdata)$cumhaz`).
#' survival's own `basehaz()` refuses a coxre fit ("must be a coxph
#' object"), and qemb leaves it alone rather than mask it; it works on the
#' coxph fit of [coxre_coxph()], whose random effects are an offset.
#'
#' @param formula a [coxre()] fit.
#' @param fit a [coxre()] fit.
#' @param newdata optional data frame of covariates (and grouping factors).
#' @param re.form `NULL` to include the random effects, `NA` to leave them
#'   out (population level).
#' @param allow.new.levels `TRUE` to give levels not seen in the fit the
#'   random effect 0; by default they are an error.
#' @param conf.int the level of the confidence limits.
#' @param se.fit `FALSE` to leave out the standard errors and the limits.
#' @param conf.type the scale of the limits (see above).
#' @param centered `TRUE` for the baseline at the mean covariates, `FALSE`
#'   at zero covariates.
#' @param ... unused; other arguments are an error.
#' @return `survfit()`: an object of class `"survfit"` (components `n`,
#'   `time`, `n.risk`, `n.event`, `n.censor`, `surv`, `cumhaz`, `std.err`
#'   and `std.chaz` (both of the cumulative hazard, `logse = TRUE`),
#'   `lower`, `upper`, `conf.int`, `conf.type`, `strata`, `type`, `call`);
#'   `surv` and `cumhaz` have one column per row of `newdata` when it has
#'   several. `coxre_basehaz()`: a data frame.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' sf <- survfit(fit, newdata = data.frame(rx = 1, litter = 1))
#' summary(sf, times = c(60, 90))
#' population <- survfit(fit, newdata = data.frame(rx = 0:1), re.form = NA)
#' head(coxre_basehaz(fit))
#' @importFrom survival survfit
#' @export
survfit.coxre <- function(formula, newdata, re.form = NULL, allow.new.levels = FALSE,
                          conf.int = 0.95, se.fit = TRUE,
                          conf.type = c("log", "log-log", "plain", "logit", "arcsin", "none"),
                          ...) {
  coxre_check_fit(formula, data = TRUE)
  coxre_no_arguments(list(...), "survfit")
  fit <- formula
  if (!is.numeric(conf.int) || length(conf.int) != 1L || !(conf.int > 0 && conf.int < 1))
    coxre_stop("conf.int: must be a single number between 0 and 1")
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
    coxre_stop("se.fit: must be TRUE or FALSE")
  conf.type <- coxre_match_arg(conf.type, "conf.type",
                               c("log", "log-log", "plain", "logit", "arcsin", "none"))
  d <- coxre_fit_data(fit)
  rows <- if (missing(newdata) || is.null(newdata))
    list(eta = coxre_mean_eta(fit, d), strata = NA_integer_,
         x = coxre_centre_means(fit, d, "sample", 1L))
  else coxre_new_rows(fit, d, newdata, re.form, allow.new.levels)
  coxre_known_strata(rows$strata, d)
  base <- coxre_baseline(fit, d)
  sets <- coxre_risk_sets(d, d$eta, fit$ties, d$x)
  # the standard error of the cumulative hazard of row r at the curve's
  # rows `at` (of the baseline)
  std_err <- function(at, r)
    sqrt(coxre_cumhaz_variance(fit, coxre_variance_pieces(sets, base$stratum[at[1L]], -Inf,
                                                          base$time[at]),
                               rows$x[rep(r, length(at)), , drop = FALSE], rows$eta[r]))
  type <- if (d$counting) "counting" else "right"
  stratified <- !is.null(d$strata$levels)
  if (stratified && !anyNA(rows$strata)) {
    # one curve per row, in the row's stratum
    pick <- lapply(rows$strata, function(s) which(base$stratum == s))
    at <- unlist(pick)
    cumhaz <- base$hazard[at] * rep(exp(rows$eta), lengths(pick))
    labels <- if (is.null(rownames(newdata))) seq_along(pick) else rownames(newdata)
    out <- list(n = as.vector(table(factor(d$strata$code, seq_along(d$strata$levels))))[rows$strata],
                time = base$time[at], n.risk = base$n.risk[at], n.event = base$n.event[at],
                n.censor = base$n.censor[at], surv = exp(-cumhaz), cumhaz = cumhaz,
                std.err = if (se.fit)
                  unlist(lapply(seq_along(pick), function(r) std_err(pick[[r]], r))),
                strata = stats::setNames(lengths(pick), labels))
  } else {
    cumhaz <- outer(base$hazard, exp(rows$eta))
    # a column per row of newdata, named by it
    one <- function(m) {
      if (ncol(m) == 1L)
        return(m[, 1L])
      if (!is.null(newdata_names))
        colnames(m) <- newdata_names
      m
    }
    newdata_names <- if (!missing(newdata) && !is.null(newdata)) rownames(newdata)
    se <- if (se.fit) vapply(seq_along(rows$eta), function(r)
      unlist(lapply(split(seq_along(base$time), base$stratum), std_err, r), use.names = FALSE),
      base$time)
    out <- list(n = if (stratified) as.vector(table(d$strata$code)) else length(d$stop),
                time = base$time, n.risk = base$n.risk, n.event = base$n.event,
                n.censor = base$n.censor, surv = one(exp(-cumhaz)), cumhaz = one(cumhaz),
                std.err = if (se.fit) one(matrix(se, length(base$time))))
    if (stratified)
      out$strata <- stats::setNames(as.vector(table(factor(base$stratum,
                                                             seq_along(d$strata$levels)))),
                                    d$strata$levels)
  }
  if (!se.fit)
    out$std.err <- NULL
  if (se.fit) {
    out$logse <- TRUE
    out$std.chaz <- out$std.err
    if (conf.type != "none")
      out <- c(out, coxre_survival_limits(out$surv, out$std.err, conf.type, conf.int),
               list(conf.type = conf.type, conf.int = conf.int))
  }
  out <- c(out, list(type = type, call = match.call()))
  structure(out, class = "survfit")
}

# Pointwise limits of survival S whose cumulative hazard has standard error
# `se`, on the scale of `conf.type`: the interval of the transformed S,
# with the delta method's standard error, mapped back.
coxre_survival_limits <- function(S, se, conf.type, level) {
  z <- stats::qnorm((1 + level) / 2)
  inside <- S
  inside[S <= 0 | S >= 1] <- NA
  limits <- switch(conf.type,
    log = list(lower = S * exp(-z * se), upper = pmin(S * exp(z * se), 1)),
    plain = list(lower = pmax(S - z * S * se, 0), upper = pmin(S + z * S * se, 1)),
    `log-log` = {
      # log(-log S) has standard error se / |log S|
      spread <- exp(z * se / -log(inside))
      list(lower = inside^spread, upper = inside^(1 / spread))
    },
    logit = {
      # log(S / (1 - S)) has standard error se / (1 - S)
      centre <- log(inside / (1 - inside))
      half <- z * se / (1 - inside)
      list(lower = stats::plogis(centre - half), upper = stats::plogis(centre + half))
    },
    arcsin = {
      # asin(sqrt(S)) has standard error se sqrt(S / (1 - S)) / 2
      centre <- asin(sqrt(inside))
      half <- z * se * sqrt(inside / (1 - inside)) / 2
      list(lower = sin(pmax(centre - half, 0))^2, upper = sin(pmin(centre + half, pi / 2))^2)
    })
  limits
}

#' @rdname survfit.coxre
#' @export
coxre_basehaz <- function(fit, newdata, centered = TRUE) {
  if (!inherits(fit, "coxre"))
    coxre_stop("fit: must be a coxre() fit; for a coxph fit use survival::basehaz()")
  coxre_check_fit(fit, data = TRUE)
  if (!missing(newdata) && !is.null(newdata)) {
    curves <- survfit.coxre(fit, newdata = newdata, se.fit = FALSE)
    out <- data.frame(hazard = curves$cumhaz, time = curves$time)
    if (!is.null(curves$strata))
      out$strata <- factor(rep(names(curves$strata), curves$strata), names(curves$strata))
    return(out)
  }
  d <- coxre_fit_data(fit)
  base <- coxre_baseline(fit, d)
  scale <- if (isTRUE(centered)) exp(coxre_mean_eta(fit, d)) else 1
  out <- data.frame(hazard = base$hazard * scale, time = base$time)
  if (!is.null(d$strata$levels))
    out$strata <- factor(d$strata$levels[base$stratum], d$strata$levels)
  out
}

# The linear predictor of the mean subject: mean covariates (0/1 columns at
# 0), mean offset, random effects 0.
coxre_mean_eta <- function(fit, d) {
  xbar <- coxre_centre_means(fit, d, "sample", 1L)
  sum(xbar * fit$coefficients) + if (is.null(d$offset)) 0 else mean(d$offset)
}

# The baseline cumulative hazard (at linear predictor 0) at every distinct
# observation time of each stratum, with the numbers at risk, of events and
# of censored observations there.
coxre_baseline <- function(fit, d) {
  sets <- coxre_risk_sets(d, d$eta, fit$ties)
  pieces <- lapply(seq_len(max(1L, length(d$strata$levels))), function(s) {
    at <- which(d$strata$code == s)
    times <- sort(unique(d$stop[at]))
    at_t <- which(sets$stratum == s)
    cum <- c(0, cumsum(sets$hazard[at_t]))[findInterval(times, sets$time[at_t]) + 1L]
    # at risk at t: stop >= t less start >= t
    below <- function(v) findInterval(times, sort(v), left.open = TRUE)
    at_risk <- as.double(below(d$start[at]) - below(d$stop[at]))
    ends <- factor(d$stop[at], times)
    data.frame(stratum = s, time = times, hazard = cum, n.risk = at_risk,
               n.event = as.vector(tapply(d$status[at] == 1, ends, sum)),
               n.censor = as.vector(tapply(d$status[at] == 0, ends, sum)))
  })
  do.call(rbind, pieces)
}
