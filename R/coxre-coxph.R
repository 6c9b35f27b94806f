# A coxre fit as survival's coxph fit with the random effects as an offset,
# for the tools of survival that accept coxph fits alone.

#' A coxre fit as a coxph fit with its random effects as an offset
#'
#' The [coxph][survival::coxph()] fit of the same response, fixed effects,
#' strata, case weights and tie method, with the predicted random effects
#' (and the fit's own offset) as an offset, evaluated at the coxre fit's
#' fixed effects without iterating (`init`, `iter.max = 0`).  Its linear
#' predictor, residuals and risk sets are those of the coxre fit, so that
#' the functions of survival that accept only coxph fits apply to it:
#' [cox.zph()][survival::cox.zph()] (see also [coxre_zph()]),
#' [basehaz()][survival::basehaz()], [concordance()][survival::concordance()],
#' `residuals()` of every type.  Its variance, `vcov()`, is coxph's for the
#' fixed effects with the random effects taken as known, smaller than the
#' coxre fit's, which accounts for their prediction: take standard errors,
#' tests and intervals from the coxre fit.  Its design matrix, response and
#' strata are stored in it (`x = TRUE`, `y = TRUE`), so that nothing is
#' evaluated again; predictions for new data need the coxre fit's own
#' [predict()][predict.coxre()] and [survfit()][survfit.coxre()].
#'
#' @param fit a [coxre()] fit.
#' @return An object of class `"coxph"` (`"coxph.null"` without fixed
#'   effects), with the coxre fit's coefficient names and term assignment.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx + strata(sex), data = rats,
#'              random = ~ litter, variance = 0.5)
#' ph <- coxre_coxph(fit)
#' cox.zph(ph)
#' head(basehaz(ph, centered = FALSE))
#' @export
coxre_coxph <- function(fit) {
  if (!inherits(fit, "coxre"))
    coxre_stop("fit: must be a coxre() fit")
  coxre_check_fit(fit, data = TRUE)
  beta <- fit$coefficients
  stages <- coxre_fit_stages(fit)
  X <- stages$X
  fixed <- if (length(beta)) as.vector(X %*% beta) else 0
  env <- new.env(parent = asNamespace("survival"))
  env$Y <- stages$frame$y
  env$X <- unname(X)
  env$O <- fit$linear.predictors - fixed
  env$S <- stages$frame$strata
  env$W <- stages$frame$weights
  rhs <- c(if (length(beta)) "X", "offset(O)", if (!is.null(env$S)) "strata(S)")
  formula <- stats::as.formula(paste("Y ~", paste(rhs, collapse = " + ")), env = env)
  call <- list(quote(survival::coxph), formula = formula, ties = fit$ties,
               control = survival::coxph.control(iter.max = 0L), x = TRUE, y = TRUE)
  if (length(beta))
    call$init <- unname(beta)
  if (!is.null(env$W))
    call$weights <- quote(W)
  ph <- eval(as.call(call), env)
  if (!length(beta))
    return(ph)
  names(ph$coefficients) <- names(beta)
  dimnames(ph$var) <- list(names(beta), names(beta))
  names(ph$means) <- names(beta)
  colnames(ph$x) <- names(beta)
  ph$assign <- fit$assign
  ph
}

#' Test of proportional hazards of a coxre fit
#'
#' survival's [cox.zph()][survival::cox.zph()] on [coxre_coxph()]`(fit)`:
#' the score tests of a time-varying coefficient for each fixed term and
#' globally, and the scaled Schoenfeld residuals, with the random effects
#' at their predicted values (an offset).  survival's `print()` and
#' `plot()` methods show the result.
#'
#' @param fit a [coxre()] fit with fixed effects.
#' @param transform,terms,singledf,global as in survival's `cox.zph()`.
#' @return An object of class `"cox.zph"`.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter,
#'              variance = 0.5)
#' zph <- coxre_zph(fit)
#' zph
#' plot(zph[1])
#' @export
coxre_zph <- function(fit, transform = "km", terms = TRUE, singledf = FALSE, global = TRUE) {
  coxre_check_fit(fit, data = TRUE)
  if (inherits(fit, "coxre") && !length(fit$coefficients))
    coxre_stop("fit: has no fixed effects, whose proportional hazards cox.zph() tests")
  label <- if (is.character(transform)) transform else deparse1(substitute(transform))
  out <- survival::cox.zph(coxre_coxph(fit), transform = transform, terms = terms,
                           singledf = singledf, global = global)
  out$transform <- label
  out$call <- match.call()
  out
}

# survival's concordance of the fit's linear predictor (fixed and random
# effects), within strata, with the case weights.
coxre_concordance <- function(fit, timewt = "n", influence = 0, ranks = FALSE,
                              keepstrata = 10) {
  kept <- !is.null(fit$y) && (!is.null(fit$x) || !coxre_has_strata(fit))
  frame <- if (!kept) coxre_fit_frame_stage(fit)
  strata <- if (kept) fit$strata else frame$strata
  args <- list(if (kept) fit$y else frame$y, fit$linear.predictors, weights = fit$weights,
               reverse = TRUE,
               timewt = timewt, influence = influence, ranks = ranks, keepstrata = keepstrata)
  if (!is.null(strata))
    args$strata <- strata
  do.call(survival::concordancefit, args)
}

#' Concordance of a coxre fit
#'
#' The method of survival's generic `concordance()`: Harrell's concordance
#' of the fit's linear predictor with the survival times, the random
#' effects included (as coxph's concordance of a fit with frailty terms
#' includes them), within strata, with the case weights; higher risk
#' scores go with shorter times.  It equals
#' `concordance(Surv(...) ~ predict(fit), reverse = TRUE)`.
#'
#' @param object a [coxre()] fit.
#' @param timewt,influence,ranks,keepstrata as in survival's
#'   [concordance()][survival::concordance()].
#' @param ... unused; other fits or arguments are an error.
#' @return An object of class `"concordance"`, printed by survival.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' concordance(fit)
#' @importFrom survival concordance
#' @export
concordance.coxre <- function(object, ..., timewt = c("n", "S", "S/G", "n/G2", "I"),
                              influence = 0, ranks = FALSE, keepstrata = 10) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "concordance")
  timewt <- coxre_match_arg(timewt, "timewt", c("n", "S", "S/G", "n/G2", "I"))
  out <- coxre_concordance(object, timewt, influence, ranks, keepstrata)
  out$call <- match.call()
  class(out) <- "concordance"
  out
}
