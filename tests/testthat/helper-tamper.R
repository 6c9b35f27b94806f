# Fits altered by hand, and the methods run on them: shared by the tests of
# the fit check and the fuzzer.

# Every method of a fit, each as a function of the fit that returns the
# values it computes; `newdata` are rows of the fit's data, `reference` a
# fit of the same observations for the likelihood-ratio test.
fit_methods <- function(newdata, reference) list(
  print = function(f) utils::capture.output(print(f)),
  summary = function(f) utils::capture.output(print(summary(f))),
  coef = coef, vcov = vcov, fixef = fixef, VarCorr = VarCorr, nobs = nobs,
  logLik = function(f) c(logLik(f), stats::AIC(f), stats::BIC(f)),
  ranef = function(f) ranef(f, condVar = TRUE),
  model.frame = model.frame, model.matrix = model.matrix,
  deviance = function(f) residuals(f, "deviance"),
  score = function(f) residuals(f, "score"), schoenfeld = function(f) residuals(f, "schoenfeld"),
  fitted = fitted,
  risk = function(f) predict(f, type = "risk", se.fit = TRUE, reference = "sample"),
  expected = function(f) predict(f, type = "expected", se.fit = TRUE),
  population = function(f) predict(f, re.form = NA, se.fit = TRUE),
  new_expected = function(f) predict(f, newdata = newdata, type = "survival", se.fit = TRUE),
  new_lp = function(f) predict(f, newdata = newdata, se.fit = TRUE),
  survfit = function(f) unclass(survival::survfit(f))[c("surv", "std.err", "cumhaz")],
  new_survfit = function(f)
    unclass(survival::survfit(f, newdata = newdata))[c("surv", "std.err", "cumhaz")],
  basehaz = function(f) coxre_basehaz(f),
  coxph = function(f) stats::coef(coxre_coxph(f)),
  concordance = function(f) survival::concordance(f)$concordance,
  extractAIC = function(f) stats::extractAIC(f),
  singular = function(f) coxre_singular(f),
  zph = function(f) coxre_zph(f)$table,
  wald = function(f) anova(f),
  lrt = function(f) anova(f, reference)[, c("logLik", "AIC", "BIC")],
  confint = function(f) confint(f, parm = seq_along(coef(f))),
  tidy = function(f) generics::tidy(f, conf.int = TRUE),
  ran_pars = function(f) generics::tidy(f, effects = "ran_pars"),
  glance = function(f) generics::glance(f),
  augment = function(f) generics::augment(f))

# The methods that refit the model at other variances or without some
# terms (a variance search each, for a fit with estimated variances).
refit_methods <- list(
  drop1 = function(f) stats::drop1(f)$AIC,
  confint_variance = function(f) confint(f, parm = length(coef(f)) + 1L),
  profile = function(f) profile(f, which = 1L, variances = c(0.2, 0.8), cores = 1))

# The number of non-finite numbers in a value (lists searched), or with
# `missing`, of the NA among them (not NaN).
count_nonfinite <- function(value, missing = FALSE) {
  if (is.list(value))
    return(sum(vapply(value, count_nonfinite, 0, missing = missing)))
  if (!is.numeric(value))
    0
  else if (missing) sum(is.na(value) & !is.nan(value))
  else sum(!is.finite(value))
}

# What a call of `method` on `fit` did: list(error = message) or
# list(nonfinite = count, missing = count of NA among them, warnings).
run_method <- function(method, fit) {
  warnings <- character(0)
  withCallingHandlers(
    tryCatch({
      value <- method(fit)
      list(nonfinite = count_nonfinite(value), missing = count_nonfinite(value, TRUE),
           warnings = warnings)
    }, error = function(e) list(error = conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
}

# An error of ours names an argument or component first ("newdata: ...",
# "object$var: ...", "`x` must ...") or the function ("coxre: ...").
our_error <- "^(`[^`]+` |[A-Za-z][A-Za-z0-9._]*(\\$(`[^`]*`|[A-Za-z0-9._]+))*: )"

# Alterations of one component's value: list(name = new value), NULL for a
# component removed.
component_alterations <- function(v) {
  out <- list(removed = NULL, text = "a", missing = NA, huge = 2e9, wrapped = list(v))
  if (inherits(v, "Surv")) {
    m <- unclass(v)
    as_surv <- function(z) {
      attributes(z) <- attributes(v)
      z
    }
    status <- m
    status[1L, ncol(m)] <- 2
    missing <- m
    missing[1L, 1L] <- NA
    infinite <- m
    infinite[1L, 1L] <- -Inf
    return(c(out[1:3], list(status_2 = as_surv(status), first_na = as_surv(missing),
                            infinite = as_surv(infinite), plain = m, shorter = m[-1L, ],
                            negated = as_surv(-m))))
  }
  if (is.numeric(v) && length(v)) {
    first_na <- v
    first_na[1L] <- NA
    last_inf <- v
    last_inf[length(v)] <- Inf
    first_nan <- v
    first_nan[1L] <- NaN
    out <- c(out, list(negated = -v, first_na = first_na, last_inf = last_inf,
                       first_nan = first_nan, shorter = v[-length(v)], longer = c(v, v[1L]),
                       doubled = 2 * v))
    if (is.integer(v))
      out$fraction <- v + 0.5
  }
  if (is.list(v) && length(v)) {
    renamed <- v
    names(renamed) <- paste0(names(v), "_")
    out <- c(out, list(first_dropped = v[-1L], reversed = rev(v), renamed = renamed,
                       unnamed = unname(v)))
  }
  if (is.character(v) && length(v)) {
    first_na <- v
    first_na[1L] <- NA
    out <- c(out, list(first_na = first_na, reversed = rev(v), shorter = v[-1L]))
  }
  if (is.factor(v))
    out <- c(out, list(levels_reversed = factor(v, levels = rev(levels(v))),
                       text_values = as.character(v)))
  if (is.logical(v) && length(v))
    out$negated <- !v
  if (is.matrix(v))
    out <- c(out, list(transposed = t(v), no_dim = as.vector(v)))
  if (!is.null(names(v)))
    out$unnamed <- unname(v)
  out
}

# The paths of the components of a fit that the alterations reach: every
# component, and the elements of the lists that hold one element per term
# (and of each term's design).
component_paths <- function(fit) {
  paths <- list()
  for (name in names(fit)) {
    paths[[length(paths) + 1L]] <- name
    v <- fit[[name]]
    if (name %in% c("random.design", "random", "covariance", "random.condvar", "control",
                    "random.terms"))
      for (inner in names(v)) {
        paths[[length(paths) + 1L]] <- c(name, inner)
        if (is.list(v[[inner]]) && !is.data.frame(v[[inner]]))
          for (innermost in names(v[[inner]]))
            paths[[length(paths) + 1L]] <- c(name, inner, innermost)
      }
  }
  paths
}

# The alterations that leave a fit coxre() itself may make, whose methods
# then rightly give non-finite values: a variance that overflows (a
# covariate in tiny units).
valid_alterations <- c("var last_inf")

# Every alteration of every component of `fit`: a list of list(label, fit).
altered_fits <- function(fit) {
  out <- list()
  for (path in component_paths(fit)) {
    alterations <- component_alterations(fit[[path]])
    for (a in names(alterations)) {
      altered <- fit
      if (a == "removed") altered[[path]] <- NULL else altered[[path]] <- alterations[[a]]
      out[[length(out) + 1L]] <- list(label = paste(paste(path, collapse = "$"), a),
                                      path = paste(path, collapse = "$"), fit = altered)
    }
  }
  out
}
