# Shared by the tests of coxre(): the data sets, tight controls on both
# sides, and the independent computation of the Laplace criterion from
# coxph's ridge fits.

coxre_tight <- function(...) coxre.control(eps = 1e-12, iter.max = 200L, ...)

# The models of survival's data sets that the coxre tests fit, each with the
# formula of the fixed part, the data and the grouping variable.
coxre_models <- function() {
  cgd <- survival::cgd
  list(
    rats = list(formula = survival::Surv(time, status) ~ rx, data = survival::rats,
                group = "litter"),
    kidney = list(formula = survival::Surv(time, status) ~ age + sex + disease,
                  data = survival::kidney, group = "id"),
    kidney2 = list(formula = survival::Surv(time, status) ~ age + sex,
                   data = survival::kidney, group = "id"),
    cgd = list(formula = survival::Surv(tstart, tstop, status) ~ treat + age + inherit,
               data = cgd, group = "id"))
}

coxre_model_fit <- function(model, ...) {
  coxre(model$formula, data = model$data,
        random = stats::as.formula(paste("~", model$group)), ...)
}

# coxph with an extra term (text) added to a model's formula; `values` are
# variables the term refers to.
coxph_model <- function(model, term, values = list(), ties = "efron") {
  env <- list2env(values, parent = asNamespace("survival"))
  formula <- stats::as.formula(paste(deparse1(model$formula), "+", term), env = env)
  survival::coxph(formula, data = model$data, ties = ties, control = coxph_tight())
}

# The Laplace criterion at variances v (one per term) computed from coxph:
# a ridge() term on the group indicator columns scaled by sqrt(v) (so that
# one ridge penalty u'u / 2 is b' diag(1/v) b / 2), the information H of
# (b, beta) as solve(var), and log|H_bb| from it, with the entries between
# two levels of the `sparse` term set to 0 first when it is given.
ridge_criterion <- function(model, z, term, v, sparse = NA, ties = "efron") {
  scale <- sqrt(v[term])
  zs <- sweep(z, 2L, scale, "*")
  fit <- coxph_model(model, "ridge(zs, theta = 1, scale = FALSE)", list(zs = zs), ties)
  b <- grep("^ridge", names(fit$coefficients))
  information <- solve(fit$var)
  # from u = b / scale to b
  hbb <- information[b, b] / outer(scale, scale)
  if (!is.na(sparse)) {
    in_sparse <- term == sparse
    between <- outer(in_sparse, in_sparse, "&") & !diag(length(term))
    hbb[between] <- 0
  }
  list(value = fit$loglik[2] - fit$penalty[2] - 0.5 * sum(log(v[term])) -
         0.5 * as.numeric(determinant(hbb, logarithm = TRUE)$modulus),
       fixed = fit$coefficients[-b], random = as.vector(fit$coefficients[b] * scale))
}

# Indicator columns of the levels of each term, and the term of each column.
term_indicators <- function(groups) {
  z <- lapply(groups, indicators)
  list(z = do.call(cbind, z),
       term = rep(seq_along(z), vapply(z, ncol, integer(1))))
}

# The value of `expr` and the messages of the warnings it gave.
with_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, messages = messages)
}
