# Methods for the tidy-output generics of the generics package (and so of
# broom), registered when that package's namespace is loaded, so that
# generics is not a dependency.

#' Tidy summaries of a coxre fit
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` of the
#' \pkg{generics} package (re-exported by \pkg{broom}); they are registered
#' when \pkg{generics} is loaded and are called as `generics::tidy(fit)` or
#' `broom::tidy(fit)`.
#'
#' `tidy()` gives, in broom.mixed's layout, the fixed effects (`effects =
#' "fixed"`: `term`, `estimate`, `std.error`, `statistic`, `p.value`, and
#' with `conf.int` the Wald interval `conf.low`, `conf.high`; with
#' `exponentiate` the estimates and ends as hazard ratios), the parameters
#' of the random effects (`effects = "ran_pars"`: `group` (the grouping
#' factor), `term` (`"sd__"` and the coefficient's column, `"cor__"` and two
#' columns for the correlations of a term of several columns; `"var__"` and
#' `"cov__"` with `scales = "vcov"`), `estimate`, and with `conf.int` and
#' estimated variances the profile-likelihood interval of [confint.coxre()]
#' for each variance (its square roots for a standard deviation), `NA` for
#' the correlations and covariances) or the predicted random effects
#' (`effects = "ran_vals"`: `group`, `level`, `term` (the column),
#' `estimate`, `std.error` (the conditional standard deviation, see
#' [ranef.coxre()]), and with `conf.int` the interval `estimate` \eqn{\pm
#' z}{+/- z} `std.error`).  Several `effects` give their rows together,
#' with a first column `effect`; the fixed effects alone have none, as
#' broom's coxph rows.
#' `glance()` gives one row: `n`, `nevent`, `logLik` (integrated), the
#' penalized and null log-likelihoods, `partial.logLik`, `AIC`, `BIC`,
#' `iter`, `converged`, `nobs`. `augment()` adds to `data` (by default the
#' model frame) the columns `.fitted` (the linear predictor as
#' [predict.coxre()] gives it), `.se.fit` with `se_fit`, and `.resid` (the
#' residuals of type `type.residuals`).  `data` may hold the observations
#' used or all those given to the fit: then the rows that `na.action` left
#' out have `NA` with `na.exclude`, and are dropped with `na.omit`.
#'
#' @param x a [coxre()] fit.
#' @param effects one or more of `"fixed"`, `"ran_pars"` and `"ran_vals"`.
#' @param scales `"sdcor"` (standard deviations and correlations) or
#'   `"vcov"` (variances and covariances), for `"ran_pars"`.
#' @param conf.int `TRUE` to add confidence intervals.
#' @param conf.level their level.
#' @param exponentiate `TRUE` for hazard ratios (fixed effects).
#' @param data the data of the fit's observations (default: the model frame).
#' @param newdata new data to predict for, instead of `data`.
#' @param type.predict the `type` of [predict.coxre()].
#' @param type.residuals the `type` of [residuals.coxre()].
#' @param se_fit `TRUE` to add the standard errors of `.fitted`.
#' @param ... passed on to [predict.coxre()] by `augment()`; unused otherwise.
#' @return A data frame.
#' @name coxre-tidy
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::tidy(fit, effects = "ran_pars")
#'   generics::glance(fit)
#'   head(generics::augment(fit))
#' }
NULL

#' @rdname coxre-tidy
tidy.coxre <- function(x, effects = "fixed", conf.int = FALSE, conf.level = 0.95,
                       exponentiate = FALSE, scales = c("sdcor", "vcov"), ...) {
  coxre_check_fit(x)
  coxre_no_arguments(list(...), "tidy")
  kinds <- c("fixed", "ran_pars", "ran_vals")
  if (!is.character(effects) || !length(effects) || anyNA(effects) || !all(effects %in% kinds))
    coxre_stop("effects: must be one or more of %s", paste0("\"", kinds, "\"", collapse = ", "))
  scales <- coxre_match_arg(scales, "scales", c("sdcor", "vcov"))
  if (!is.numeric(conf.level) || length(conf.level) != 1L || !(conf.level > 0 && conf.level < 1))
    coxre_stop("conf.level: must be a single number between 0 and 1")
  parts <- lapply(unique(effects), function(kind)
    switch(kind, fixed = coxre_tidy_fixed(x, conf.int, conf.level, exponentiate),
           ran_pars = coxre_tidy_ran_pars(x, conf.int, conf.level, scales),
           ran_vals = coxre_tidy_ran_vals(x, conf.int, conf.level)))
  if (identical(unique(effects), "fixed"))
    return(parts[[1L]])
  parts <- Map(function(part, kind) cbind(effect = rep(kind, nrow(part)), part,
                                          stringsAsFactors = FALSE),
               parts, unique(effects))
  columns <- unique(unlist(lapply(parts, names)))
  columns <- c(intersect(c("effect", "group", "level", "term"), columns),
               setdiff(columns, c("effect", "group", "level", "term")))
  out <- do.call(rbind, lapply(parts, function(part) {
    for (column in setdiff(columns, names(part)))
      part[[column]] <- if (column %in% c("group", "level", "term")) NA_character_ else NA_real_
    part[columns]
  }))
  rownames(out) <- NULL
  out
}

coxre_tidy_fixed <- function(x, conf.int, conf.level, exponentiate) {
  table <- coxre_coefficient_table(x)
  out <- data.frame(term = as.character(names(x$coefficients)), estimate = table[, "coef"],
                    std.error = table[, "se(coef)"], statistic = table[, "z"],
                    p.value = table[, "p"], stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - z * out$std.error
    out$conf.high <- out$estimate + z * out$std.error
  }
  if (exponentiate)
    for (column in intersect(c("estimate", "conf.low", "conf.high"), names(out)))
      out[[column]] <- exp(out[[column]])
  rownames(out) <- NULL
  out
}

# The standard deviations (variances) and correlations (covariances) of
# each term: its variances first, then the pairs below the diagonal.
coxre_tidy_ran_pars <- function(x, conf.int, conf.level, scales) {
  sd <- scales == "sdcor"
  out <- do.call(rbind, lapply(seq_along(x$random.design), function(i) {
    S <- x$random.design[[i]]$covariance
    columns <- x$random.design[[i]]$columns
    pairs <- which(lower.tri(S), arr.ind = TRUE)
    between <- if (nrow(pairs))
      paste0(if (sd) "cor__" else "cov__", columns[pairs[, 2L]], ".", columns[pairs[, 1L]])
    data.frame(group = x$random.terms$group[i],
               term = c(paste0(if (sd) "sd__" else "var__", columns), between),
               estimate = c(if (sd) sqrt(diag(S)) else diag(S),
                            if (sd) stats::cov2cor(S)[pairs] else S[pairs]),
               stringsAsFactors = FALSE, row.names = NULL)
  }))
  if (is.null(out))
    out <- data.frame(group = character(0), term = character(0), estimate = numeric(0))
  if (conf.int && !x$variance.fixed && nrow(out)) {
    ci <- stats::confint(x, level = conf.level)
    # a variance's row of confint() is named by the term, and by the term
    # and column for a term of several columns; the pairs have none
    labels <- unlist(lapply(names(x$random.design), function(name) {
      columns <- x$random.design[[name]]$columns
      k <- length(columns)
      c(if (k == 1L) name else paste0(name, ":", columns), rep(NA, k * (k - 1L) / 2L))
    }))
    at <- match(sprintf("var(%s)", labels), rownames(ci))
    ends <- ci[at, , drop = FALSE]
    if (sd)
      ends <- sqrt(ends)
    out$conf.low <- unname(ends[, 1L])
    out$conf.high <- unname(ends[, 2L])
  }
  rownames(out) <- NULL
  out
}

# The predicted effects of every level of each term, with their
# conditional standard deviations.
coxre_tidy_ran_vals <- function(x, conf.int, conf.level) {
  effects <- ranef.coxre(x, condVar = TRUE)
  out <- as.data.frame.ranef.coxre(effects)
  out <- data.frame(group = out$grpvar, level = as.character(out$grp), term = out$term,
                    estimate = out$condval, std.error = out$condsd, stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - z * out$std.error
    out$conf.high <- out$estimate + z * out$std.error
  }
  out
}

#' @rdname coxre-tidy
glance.coxre <- function(x, ...) {
  coxre_check_fit(x)
  ll <- stats::logLik(x)
  data.frame(n = x$n, nevent = x$nevent, logLik = as.double(ll),
             penalized.logLik = x$loglik[["fitted"]], null.logLik = x$loglik[["null"]],
             partial.logLik = x$partial.loglik, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             iter = x$iter, converged = x$converged, nobs = attr(ll, "nobs"))
}

#' @rdname coxre-tidy
augment.coxre <- function(x, data = NULL, newdata = NULL, type.predict = "lp",
                          type.residuals = "martingale", se_fit = FALSE, ...) {
  coxre_check_fit(x, data = TRUE)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    p <- stats::predict(x, newdata = newdata, type = type.predict, se.fit = se_fit, ...)
    r <- NULL
  } else {
    # with na.exclude, predictions and residuals come padded to the rows of
    # the data given to the fit; the model frame has the rows used
    p <- stats::predict(x, type = type.predict, se.fit = se_fit, ...)
    r <- stats::residuals(x, type = type.residuals)
    omitted <- x$na.action
    padded <- inherits(omitted, "exclude")
    used <- function(v) if (padded) v[-as.integer(omitted)] else v
    out <- as.data.frame(if (is.null(data)) coxre_fit_frame(x) else data)
    all_rows <- x$n + length(omitted)
    if (nrow(out) == x$n && padded) {
      p <- if (se_fit) lapply(p, used) else used(p)
      r <- used(r)
    } else if (nrow(out) == all_rows && length(omitted) && !padded) {
      out <- out[-as.integer(omitted), , drop = FALSE]
    } else if (nrow(out) != (if (padded) all_rows else x$n)) {
      coxre_stop("data: must hold the %d observations of the fit%s, not %d", x$n,
                 if (length(omitted)) sprintf(" (or the %d given to it)", all_rows) else "",
                 nrow(out))
    }
  }
  if (se_fit) {
    out$.fitted <- unname(p$fit)
    out$.se.fit <- unname(p$se.fit)
  } else {
    out$.fitted <- unname(p)
  }
  if (!is.null(r))
    out$.resid <- unname(r)
  out
}

# Registers `method` for generic `generic` of package `package` now if its
# namespace is loaded, and whenever it is loaded later.
coxre_register_s3 <- function(package, generic, class, method) {
  register <- function(...)
    registerS3method(generic, class, method, envir = asNamespace(package))
  if (isNamespaceLoaded(package))
    register()
  setHook(packageEvent(package, "onLoad"), register)
}

.onLoad <- function(libname, pkgname) {
  coxre_register_s3("generics", "tidy", "coxre", tidy.coxre)
  coxre_register_s3("generics", "glance", "coxre", glance.coxre)
  coxre_register_s3("generics", "augment", "coxre", augment.coxre)
  coxre_register_s3("emmeans", "recover_data", "coxre", recover_data.coxre)
  coxre_register_s3("emmeans", "emm_basis", "coxre", emm_basis.coxre)
  coxre_register_s3("insight", "get_variance", "coxre", get_variance.coxre)
  coxre_register_s3("insight", "is_mixed_model", "coxre", is_mixed_model.coxre)
  coxre_register_s3("performance", "r2", "coxre", r2.coxre)
  coxre_register_s3("performance", "check_singularity", "coxre", check_singularity.coxre)
  coxre_register_s3("parameters", "model_parameters", "coxre", model_parameters.coxre)
}
