# Tests of the fixed effects of a coxre fit (those of summary()), the
# effect of dropping each fixed term, and the fit's AIC.

# The fixed design X of the fit without the columns `drop` (indices into
# it) and without the terms `labels`: coxre_from_frame()'s `fixed`.
coxre_reduced_design <- function(fit, X, drop, labels) {
  kept_columns <- setdiff(seq_len(ncol(X)), drop)
  X <- X[, kept_columns, drop = FALSE]
  all_labels <- attr(fit$terms, "term.labels")
  keep <- setdiff(all_labels, labels)
  Xterms <- if (length(keep)) stats::drop.terms(fit$terms, match(labels, all_labels),
                                                keep.response = FALSE)
            else stats::delete.response(stats::terms(stats::reformulate(
              "1", env = environment(fit$formula))))
  list(X = X, Xterms = Xterms, xlevels = fit$xlevels[intersect(names(fit$xlevels), keep)],
       contrasts = fit$contrasts[intersect(names(fit$contrasts), keep)],
       assign = lapply(fit$assign[keep], function(a) match(a, kept_columns)))
}

# The fit of the model without the fixed terms `labels`, from the fit's
# frame: at the fit's covariances (`estimate = FALSE`) or with them
# estimated again.  Warnings of the refit are the caller's to report.
coxre_reduced_fit <- function(fit, labels, estimate) {
  inputs <- coxre_refit_inputs(fit)
  drop <- unlist(fit$assign[labels], use.names = FALSE)
  fixed <- coxre_reduced_design(fit, inputs$fixed$X, drop, labels)
  variance <- if (estimate || !length(fit$covariance)) NULL else fit$covariance
  withCallingHandlers(
    coxre_from_frame(inputs$frame, fixed, coxre_random_terms(fit$random.formula), variance,
                     fit$relationship, fit$ties, inputs$control, fit$call, fit$formula,
                     fit$random.formula),
    warning = function(w) invokeRestart("muffleWarning"))
}

# The likelihood-ratio, Wald and score tests that all fixed effects are 0,
# with the covariances of the random effects held at the fit's: each a
# vector c(test, df, pvalue) as coxph's summary gives them.  The
# likelihood-ratio test compares the integrated (Laplace) log-likelihoods
# of the fit and of the model without fixed effects (the partial
# log-likelihoods without random terms); the score test is the efficient
# score of the fixed effects at that model's fit, u' [H^-1]_fixed u, with H
# the information of all coefficients there.
coxre_fixed_tests <- function(fit) {
  beta <- fit$coefficients
  p <- length(beta)
  identified <- coxre_identified(fit)
  df <- sum(identified)
  test <- function(statistic)
    c(test = statistic, df = df, pvalue = stats::pchisq(statistic, df, lower.tail = FALSE))
  wald <- tryCatch(sum(beta[identified] * solve(fit$var[identified, identified, drop = FALSE],
                                                beta[identified])),
                   error = function(e) NA_real_)
  inputs <- coxre_refit_inputs(fit)
  random <- length(fit$covariance) > 0L
  null <- if (random) coxre_reduced_fit(fit, attr(fit$terms, "term.labels"), estimate = FALSE)
  null_loglik <- if (random) null$integrated.loglik else fit$loglik[["null"]]
  fitted_loglik <- if (random) fit$integrated.loglik else fit$partial.loglik
  # the full model at the null fit: random effects at their prediction
  # there, fixed effects 0, no Newton step
  prepared <- coxre_prepared_model(inputs$frame, inputs$fixed,
                                   coxre_random_terms(fit$random.formula),
                                   if (random) fit$covariance, fit$relationship, fit$ties,
                                   inputs$control)
  G <- prepared$prep$counts$random
  start <- double(G + p)
  for (t in prepared$rterms)
    start[t$coefficients] <- as.matrix(null$random[[t$name]])[t$levels, , drop = FALSE]
  model <- prepared$model
  run <- coxre_session(prepared$prep, function(iterate)
    if (G) iterate(model$build(model$start)$penalty, start = start, iter.max = 0L)
    else iterate(start = start, iter.max = 0L))
  u <- run$final$score[G + seq_len(p)]
  border <- run$final$inverse$border
  V0 <- border[nrow(border) - p + seq_len(p), G + seq_len(p), drop = FALSE]
  list(logtest = test(2 * (fitted_loglik - null_loglik)), waldtest = test(wald),
       sctest = test(sum(u * (V0 %*% u))),
       null.converged = if (random) null$converged else TRUE)
}

#' Drop each fixed term of a coxre fit
#'
#' The fit refitted without each of its fixed terms in turn (strata and
#' random terms kept), with the covariances of the random effects estimated
#' again when the fit estimated them and held at the given ones otherwise,
#' compared on the integrated (Laplace) log-likelihood, as [anova.coxre()]
#' compares fits; `extractAIC()` gives the fit's degrees of freedom (those
#' of [logLik()][coxre-accessors]) and AIC, which [step()][stats::step()]
#' and `drop1()` use.
#'
#' @param object,fit a [coxre()] fit.
#' @param scope the terms to drop: a character vector of term labels or a
#'   one-sided formula; all fixed terms by default.
#' @param scale unused (there for the generic's sake; must be 0).
#' @param test `"none"` or `"Chisq"` for the likelihood-ratio tests.
#' @param k the weight of the degrees of freedom in the AIC.
#' @param ... unused; other arguments are an error.
#' @return `drop1()`: a data frame of class `"anova"` with a row for the
#'   fit (`<none>`) and one per term: `Df` (the parameters dropped),
#'   `AIC`, and with `test = "Chisq"` `LRT` and `Pr(>Chi)`.
#'   `extractAIC()`: `c(edf, AIC)`.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter,
#'              variance = 0.5)
#' drop1(fit, test = "Chisq")
#' extractAIC(fit)
#' @importFrom stats drop1 extractAIC
#' @export
drop1.coxre <- function(object, scope, scale = 0, test = c("none", "Chisq"), k = 2, ...) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "drop1")
  fit <- object
  test <- coxre_match_arg(test, "test", c("none", "Chisq"))
  labels <- attr(fit$terms, "term.labels")
  if (!length(labels))
    coxre_stop("drop1: the model has no fixed terms to drop")
  if (!missing(scope)) {
    scope <- if (inherits(scope, "formula")) attr(stats::terms(scope), "term.labels") else scope
    if (!is.character(scope) || !all(scope %in% labels))
      coxre_stop("scope: must name fixed terms of the model (%s)", paste(labels, collapse = ", "))
    labels <- scope
  }
  if (!identical(scale, 0))
    coxre_stop("scale: must be 0 (the Cox model has no scale parameter)")
  full <- extractAIC.coxre(fit, k = k)
  rows <- lapply(labels, function(label) {
    reduced <- coxre_reduced_fit(fit, label, estimate = !fit$variance.fixed)
    c(extractAIC.coxre(reduced, k = k), stats::logLik(reduced))
  })
  edf <- vapply(rows, `[`, 0, 1L)
  table <- data.frame(Df = c(NA, full[1L] - edf), AIC = c(full[2L], vapply(rows, `[`, 0, 2L)),
                      row.names = c("<none>", labels), check.names = FALSE)
  if (test == "Chisq") {
    lrt <- 2 * (as.double(stats::logLik(fit)) - vapply(rows, `[`, 0, 3L))
    table$LRT <- c(NA, lrt)
    table$`Pr(>Chi)` <- c(NA, stats::pchisq(lrt, table$Df[-1L], lower.tail = FALSE))
  }
  structure(table, class = c("anova", "data.frame"), heading = c(
    "Single term deletions on the integrated (Laplace) log-likelihood\n",
    paste0("Model: ", deparse1(fit$formula),
           if (!is.null(fit$random.formula)) paste0(", random ", deparse1(fit$random.formula)),
           "\n")))
}

#' @rdname drop1.coxre
#' @export
extractAIC.coxre <- function(fit, scale = 0, k = 2, ...) {
  coxre_check_fit(fit)
  coxre_no_arguments(list(...), "extractAIC")
  ll <- stats::logLik(fit)
  edf <- attr(ll, "df")
  c(edf, -2 * as.double(ll) + k * edf)
}
