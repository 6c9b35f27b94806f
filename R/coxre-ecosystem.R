# Methods for the generics of packages that users combine with a fitted
# model (emmeans, insight and performance, parameters), registered when
# those packages' namespaces are loaded, so that none of them is a
# dependency.

#' coxre fits in emmeans, parameters and performance
#'
#' Methods registered with these packages when they are loaded (none of
#' them is needed by qemb):
#'
#' * **emmeans**: `emmeans(fit, ~ rx)` and its contrasts are those of the
#'   fixed effects and their covariance `vcov(fit)`, on the scale of the
#'   log hazard (the linear predictor without an intercept, as emmeans
#'   treats coxph fits; `type = "response"` gives hazard ratios), with
#'   normal (asymptotic) tests.
#' * **parameters**: `model_parameters(fit)` gives the fixed effects (Wald
#'   intervals and tests; `exponentiate = TRUE` for hazard ratios) and the
#'   random effects' standard deviations and correlations (`effects`).
#' * **performance**, through insight's `get_variance()` and
#'   `is_mixed_model()`: `icc(fit)` and `r2(fit)` (Nakagawa's marginal and
#'   conditional \eqn{R^2}, `r2_nakagawa()`) on the latent scale of the
#'   proportional-hazards model, and `check_singularity(fit)`, which is
#'   [coxre_singular()].
#'
#' **The latent scale.** A proportional-hazards model is a linear model for
#' the log cumulative hazard of the event time: \eqn{\log H_0(T) = -\eta -
#' \epsilon}{log H0(T) = -eta - e}, with \eqn{\epsilon}{e} of the
#' extreme-value distribution of the log of a unit exponential, whose
#' variance is \eqn{\pi^2/6}{pi^2/6}: the distribution-specific variance
#' that performance and insight use for the complementary log-log link, the
#' link of grouped proportional-hazards data.  On that scale the fixed
#' effects' variance is the variance of \eqn{x\beta}{x beta} over the
#' observations, the random effects' variance the mean over the
#' observations of \eqn{z_i' \Sigma z_i}{z_i' Sigma z_i} summed over the
#' terms (\eqn{\theta K_{ll}}{theta K_ll} for a relationship term), so that
#' the adjusted ICC of a random intercept of variance \eqn{\sigma^2}{s^2}
#' is \eqn{\sigma^2 / (\sigma^2 + \pi^2/6)}{s^2 / (s^2 + pi^2/6)}.
#'
#' @name coxre-ecosystem
#' @examples
#' library(survival)
#' rats2 <- transform(rats, rx = factor(rx, labels = c("control", "drug")))
#' fit <- coxre(Surv(time, status) ~ rx + sex, data = rats2, random = ~ litter)
#' if (requireNamespace("emmeans", quietly = TRUE))
#'   print(emmeans::contrast(emmeans::emmeans(fit, ~ rx), "revpairwise"))
#' if (requireNamespace("performance", quietly = TRUE))
#'   print(performance::icc(fit))
#' if (requireNamespace("parameters", quietly = TRUE))
#'   print(parameters::model_parameters(fit))
NULL

recover_data.coxre <- function(object, ...) {
  coxre_check_fit(object, data = TRUE)
  trms <- stats::delete.response(object$terms)
  data <- emmeans::recover_data(object$call, trms, object$na.action,
                                frame = stats::model.frame(object), ...)
  # emmeans reads a transformation of the response off the call's formula,
  # and Surv() is none
  call <- attr(data, "call")
  if (is.call(call))
    attr(data, "call")$formula <- stats::formula(trms)
  data
}

emm_basis.coxre <- function(object, trms, xlev, grid, ...) {
  coxre_check_fit(object)
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, frame, contrasts.arg = object$contrasts)
  X <- X[, names(object$coefficients), drop = FALSE]
  list(X = X, bhat = object$coefficients, nbasis = matrix(NA_real_), V = object$var,
       dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = "log", inv.lbl = "hazard"))
}

# The latent-scale variances of the fit, as insight's get_variance() gives
# them (see coxre-ecosystem).
get_variance.coxre <- function(x, component = c("all", "fixed", "random", "residual",
                                                 "distribution", "dispersion", "intercept",
                                                 "slope", "rho01", "rho00"),
                               verbose = TRUE, ...) {
  coxre_check_fit(x, data = TRUE)
  component <- coxre_match_arg(component, "component",
                               c("all", "fixed", "random", "residual", "distribution",
                                 "dispersion", "intercept", "slope", "rho01", "rho00"))
  stages <- coxre_fit_stages(x, random = TRUE)
  fixed <- if (length(x$coefficients)) as.vector(stages$X %*% x$coefficients) else double(x$n)
  terms <- x$random.terms
  random <- sum(vapply(seq_len(nrow(terms)), function(i) {
    t <- stages$rterms[[terms$name[i]]]
    S <- x$random.design[[i]]$covariance
    scale <- if (terms$relationship[i]) coxre_relationship_diagonal(x, i, t$factor) else 1
    # an intercept alone has no design matrix: z_i = 1
    zSz <- if (is.null(t$design)) S[1L, 1L] else rowSums((t$design %*% S) * t$design)
    mean(zSz * scale)
  }, 0))
  intercepts <- vapply(x$random.design, function(t) {
    at <- match("(Intercept)", t$columns)
    if (is.na(at)) NA_real_ else t$covariance[at, at]
  }, 0)
  names(intercepts) <- terms$group
  slopes <- unlist(lapply(seq_len(nrow(terms)), function(i) {
    t <- x$random.design[[i]]
    at <- which(t$columns != "(Intercept)")
    if (length(at))
      stats::setNames(diag(t$covariance)[at], paste0(terms$group[i], ".", t$columns[at]))
  }))
  correlations <- unlist(lapply(seq_len(nrow(terms)), function(i) {
    t <- x$random.design[[i]]
    if (nrow(t$covariance) < 2L || t$columns[1L] != "(Intercept)")
      return(NULL)
    stats::setNames(stats::cov2cor(t$covariance)[-1L, 1L],
                    paste0(terms$group[i], ".", t$columns[-1L]))
  }))
  distribution <- pi^2 / 6
  out <- list(var.fixed = stats::var(fixed), var.random = random,
              var.residual = distribution, var.distribution = distribution,
              var.dispersion = 0, var.intercept = intercepts[!is.na(intercepts)],
              var.slope = slopes, cor.slope_intercept = correlations)
  out <- Filter(function(v) length(v) > 0L, out)
  if (component == "all")
    return(out)
  key <- switch(component, rho01 = "cor.slope_intercept", rho00 = "cor.slopes",
                paste0("var.", component))
  out[[key]]
}

# The mean over the observations of the relationship matrix's diagonal at
# their levels `levels` (a factor), for the relationship term `i` of the fit.
coxre_relationship_diagonal <- function(fit, i, levels) {
  K <- fit$relationship[[fit$random.terms$name[i]]]
  if (coxre_is_inverse_relationship(K)) {
    diagonal <- K$diagonal
    if (is.null(diagonal))
      diagonal <- coxre_inverse_relationship_diagonal(K, fit$random.terms$name[i])
  } else if (inherits(K, "bdsmatrix")) {
    diagonal <- bds_diagonal(K$block_sizes, K$blocks, K$border)
    names(diagonal) <- K$dimnames[[1L]]
  } else {
    diagonal <- if (methods::is(K, "Matrix")) Matrix::diag(K) else diag(K)
    names(diagonal) <- rownames(K)
  }
  mean(diagonal[as.character(levels)])
}

# The diagonal of a relationship K given as list(inverse = ), named by its
# levels: set by set from the inverse's factors.
coxre_inverse_relationship_diagonal <- function(K, name) {
  levels <- as.character(if (inherits(K$inverse, "bdsmatrix")) K$inverse$dimnames[[1L]]
                         else rownames(K$inverse))
  term <- list(levels = levels, factor = factor(levels, levels = levels), group = as.name(name))
  coxre_relationship_term(term, K, name, diagonal = TRUE)$relationship$diagonal
}

is_mixed_model.coxre <- function(x) {
  coxre_check_fit(x)
  nrow(x$random.terms) > 0L
}

r2.coxre <- function(model, ...) {
  coxre_check_fit(model, data = TRUE)
  performance::r2_nakagawa(model, ...)
}

check_singularity.coxre <- function(x, tolerance = 1e-4, ...) {
  coxre_check_fit(x)
  coxre_no_arguments(list(...), "check_singularity")
  as.vector(coxre_singular(x, tolerance))
}

model_parameters.coxre <- function(model, ci = 0.95, effects = c("all", "fixed", "random"),
                                   exponentiate = FALSE, verbose = TRUE, ...) {
  coxre_check_fit(model)
  coxre_no_arguments(list(...), "model_parameters")
  effects <- coxre_match_arg(effects, "effects", c("all", "fixed", "random"))
  if (!is.numeric(ci) || length(ci) != 1L || !(ci > 0 && ci < 1))
    coxre_stop("ci: must be a single number between 0 and 1")
  beta <- model$coefficients
  se <- sqrt(diag(model$var))
  z <- stats::qnorm((1 + ci) / 2)
  fixed <- data.frame(Parameter = names(beta), Coefficient = unname(beta), SE = unname(se),
                      CI = ci, CI_low = unname(beta - z * se), CI_high = unname(beta + z * se),
                      z = unname(beta / se), df_error = Inf,
                      p = unname(2 * stats::pnorm(-abs(beta / se))), Effects = "fixed",
                      Group = "", stringsAsFactors = FALSE)
  if (exponentiate) {
    fixed$SE <- fixed$SE * exp(fixed$Coefficient)
    for (column in c("Coefficient", "CI_low", "CI_high"))
      fixed[[column]] <- exp(fixed[[column]])
  }
  random <- do.call(rbind, lapply(seq_len(nrow(model$random.terms)), function(i) {
    S <- model$random.design[[i]]$covariance
    columns <- sub("^\\(Intercept\\)$", "Intercept", colnames(S))
    pairs <- which(lower.tri(S), arr.ind = TRUE)
    data.frame(Parameter = c(paste0("SD (", columns, ")"),
                             if (nrow(pairs)) paste0("Cor (", columns[pairs[, 2L]], "~",
                                                     columns[pairs[, 1L]], ")")),
               Coefficient = c(sqrt(diag(S)), stats::cov2cor(S)[pairs]),
               SE = NA_real_, CI = ci, CI_low = NA_real_, CI_high = NA_real_, z = NA_real_,
               df_error = NA_real_, p = NA_real_, Effects = "random",
               Group = model$random.terms$group[i], stringsAsFactors = FALSE)
  }))
  out <- switch(effects, fixed = fixed, random = random, all = rbind(fixed, random))
  if (is.null(out))
    out <- fixed[0L, ]
  rownames(out) <- NULL
  if (effects == "fixed" || !nrow(model$random.terms))
    out$Effects <- out$Group <- NULL
  labels <- stats::setNames(out$Parameter, out$Parameter)
  attributes(out) <- c(attributes(out), list(
    pretty_names = labels, pretty_labels = labels, ci = ci, ci_method = "Wald",
    df_method = "Wald", verbose = verbose, exponentiate = exponentiate,
    ordinal_model = FALSE, linear_model = FALSE,
    mixed_model = nrow(model$random.terms) > 0L, n_obs = model$n, model_class = "coxre",
    bootstrap = FALSE, iterations = 1000, robust_vcov = FALSE, ignore_group = TRUE,
    ran_pars = TRUE, show_summary = FALSE, log_link = FALSE,
    test_statistic = "z-statistic", log_response = FALSE, log_predictors = FALSE,
    no_caption = TRUE, title = "", weighted_nobs = model$n,
    model_formula = deparse1(model$formula), coefficient_name = "Coefficient",
    zi_coefficient_name = "Log-Odds", digits = 2, ci_digits = 2, p_digits = 3,
    footer_digits = 3))
  class(out) <- c("parameters_model", "see_parameters_model", "data.frame")
  out
}
