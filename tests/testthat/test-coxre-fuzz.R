# A small fuzzer: random data sets and models, the methods called with
# random (and mistaken) arguments, and fits altered at random.  Every error
# must be one of ours, naming the argument or component at fault, never an
# error from inside R's own functions; and what the methods return must
# hold no NaN or infinite value that the intact model would not give.

# A random data set: n rows with numeric, binary and factor covariates, a
# grouping factor, strata (one of them, at times, without events), weights,
# an offset, right-censored or (start, stop] times with ties, and at times
# missing values.
fuzz_data <- function(n) {
  g <- sample(sprintf("g%02d", seq_len(sample(3:12, 1L))), n, replace = TRUE)
  d <- data.frame(x = stats::rnorm(n),
                  b = stats::rbinom(n, 1L, 0.4),
                  f = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                  g = g, s = sample(c("s1", "s2"), n, replace = TRUE),
                  w = stats::runif(n, 0.5, 2), o = stats::rnorm(n, sd = 0.1),
                  stringsAsFactors = FALSE)
  risk <- exp(0.5 * d$x + 0.3 * d$b)
  time <- stats::rexp(n, risk)
  censor <- stats::rexp(n, 0.5)
  d$time <- round(pmin(time, censor) * 10) / 10 + 0.1
  d$status <- as.integer(time <= censor)
  if (stats::runif(1) < 0.2)
    d$status[d$s == "s2"] <- 0L
  d$start <- pmax(0, d$time - stats::runif(n, 0.05, 2))
  if (stats::runif(1) < 0.2)
    d$x[sample(n, 3L)] <- NA
  d
}

# A random model of a data set: list(formula, random, variance, ...) as the
# arguments of coxre().
fuzz_model <- function() {
  response <- if (stats::runif(1) < 0.3) "survival::Surv(start, time, status)"
              else "survival::Surv(time, status)"
  fixed <- sample(c("x", "b", "f", "x:b", "strata(s)", "offset(o)"), sample(0:3, 1L))
  formula <- stats::as.formula(paste(response, "~",
                                     if (length(fixed)) paste(fixed, collapse = " + ") else "1"))
  kind <- sample(c("none", "intercept", "correlated", "slope"), 1L)
  random <- switch(kind, none = NULL, intercept = ~ g, correlated = ~ (1 + x | g),
                   slope = ~ (0 + x | g))
  variance <- if (kind == "none" || stats::runif(1) < 0.3) NULL
              else if (kind == "correlated") list(matrix(c(0.4, 0.05, 0.05, 0.1), 2))
              else stats::runif(1, 0.05, 2)
  list(formula = formula, random = random, variance = variance,
       weights = stats::runif(1) < 0.3, subset = stats::runif(1) < 0.15,
       ties = sample(c("efron", "breslow"), 1L))
}

fuzz_fit <- function(model, d) {
  args <- list(model$formula, data = d, ties = model$ties)
  if (!is.null(model$random))
    args$random <- model$random
  if (!is.null(model$variance))
    args$variance <- model$variance
  if (model$weights)
    args$weights <- quote(w)
  if (model$subset)
    args$subset <- quote(s == "s1")
  do.call(coxre, args)
}

# Method calls with random arguments, some of them mistaken; each is a
# function of the fit and the data.
fuzz_calls <- function(d) {
  rows <- stats::na.omit(d)[sample(sum(stats::complete.cases(d)), 4L), ]
  unseen <- rows
  unseen$g <- "new"
  lacking <- rows[setdiff(names(rows), sample(c("x", "g", "s", "time"), 1L))]
  list(
    function(f) predict(f, type = sample(c("lp", "risk", "expected", "survival"), 1L),
                        se.fit = sample(c(TRUE, FALSE), 1L)),
    function(f) predict(f, newdata = rows, type = sample(c("lp", "risk", "expected", "survival"), 1L),
                        se.fit = TRUE, reference = sample(c("strata", "sample", "zero"), 1L)),
    function(f) predict(f, newdata = unseen, allow.new.levels = sample(c(TRUE, FALSE), 1L)),
    function(f) predict(f, newdata = lacking, type = sample(c("lp", "expected"), 1L)),
    function(f) predict(f, newdata = rows, re.form = NA, type = "risk", se.fit = TRUE),
    function(f) predict(f, type = sample(c("link", "response", "lp"), 1L)),
    function(f) predict(f, newdata = as.matrix(rows)),
    function(f) residuals(f, type = sample(c("martingale", "deviance", "score", "schoenfeld",
                                             "dfbeta", "dfbetas", "scaledsch", "pearson"), 1L)),
    function(f) survival::concordance(f)$concordance,
    function(f) stats::drop1(f, test = "Chisq"),
    function(f) coxre_zph(f)$table,
    function(f) summary(f, conf.int = sample(c(0.9, 95), 1L))$conf.int,
    function(f) coxre_singular(f),
    function(f) unclass(survival::survfit(f))[c("surv", "std.err", "cumhaz")],
    function(f) unclass(survival::survfit(f, newdata = rows[1:2, ], re.form = NA))[c("surv", "cumhaz")],
    function(f) survival::survfit(f, conf.int = sample(c(0.9, 1.5, -1), 1L))$upper,
    function(f) coxre_basehaz(f, centered = sample(c(TRUE, FALSE), 1L)),
    function(f) confint(f, parm = seq_along(coef(f)), level = sample(c(0.9, 0.95, 2), 1L)),
    function(f) confint(f, parm = "nonsense"),
    function(f) anova(f),
    function(f) utils::capture.output(print(summary(f))),
    function(f) ranef(f, condVar = TRUE),
    function(f) c(stats::AIC(f), stats::BIC(f), stats::logLik(f)),
    function(f) generics::tidy(f, conf.int = TRUE, exponentiate = sample(c(TRUE, FALSE), 1L)),
    function(f) generics::tidy(f, effects = sample(c("ran_pars", "fixed", "random"), 1L)),
    function(f) generics::glance(f),
    function(f) generics::augment(f, type.residuals = sample(c("martingale", "deviance"), 1L)),
    function(f) generics::augment(f, newdata = rows, se_fit = TRUE),
    function(f) VarCorr(f), function(f) vcov(f), function(f) model.matrix(f))
}

# The values of a result that must be finite: the first row of a test
# table has no test (NA).
fuzz_values <- function(value) {
  if (inherits(value, "anova"))
    value <- value[-1L, , drop = FALSE]
  value
}

# 30 cases by default; a longer search with other seeds runs by hand, as
#   QEMB_FUZZ_CASES=1000 QEMB_FUZZ_SEED=7 (then testthat::test_file()).
test_that("random models, calls and altered fits give our errors and finite results", {
  skip_without_native_fit()
  cases <- as.integer(Sys.getenv("QEMB_FUZZ_CASES", "30"))
  set.seed(as.integer(Sys.getenv("QEMB_FUZZ_SEED", "20261225")))
  wrong <- character(0)
  note <- function(what, message) wrong <<- c(wrong, paste0(what, ": ", message))
  for (case in seq_len(cases)) {
    d <- fuzz_data(sample(30:150, 1L))
    model <- fuzz_model()
    label <- sprintf("case %d (%s, random %s)", case, deparse1(model$formula),
                     deparse1(model$random))
    fit <- NULL
    error <- tryCatch({
      fit <- suppressWarnings(fuzz_fit(model, d))
      NULL
    }, error = conditionMessage)
    if (!is.null(error)) {
      if (!grepl(our_error, error))
        note(label, error)
      next
    }
    # (a coefficient without a variance, its pivot dropped, has NA results
    # as in coxph)
    unknown <- anyNA(diag(fit$var))
    for (call in sample(fuzz_calls(d), 8L)) {
      result <- run_method(function(f) fuzz_values(call(f)), fit)
      if (!is.null(result$error)) {
        if (!grepl(our_error, result$error))
          note(paste(label, deparse1(body(call))), result$error)
      } else if (result$nonfinite > if (unknown) result$missing else 0) {
        note(paste(label, deparse1(body(call))), "non-finite values")
      }
    }
    # an alteration of a random component, and a random method on it
    paths <- component_paths(fit)
    path <- paths[[sample(length(paths), 1L)]]
    alterations <- component_alterations(fit[[path]])
    a <- sample(names(alterations), 1L)
    altered <- fit
    if (a == "removed") altered[[path]] <- NULL else altered[[path]] <- alterations[[a]]
    methods <- fit_methods(d[1:3, ], fit)
    for (m in sample(names(methods), 4L)) {
      result <- run_method(methods[[m]], altered)
      intact <- run_method(methods[[m]], fit)
      what <- paste(label, paste(path, collapse = "$"), a, m)
      if (!is.null(result$error) && !grepl(our_error, result$error))
        note(what, result$error)
      if (is.null(result$error) && is.null(intact$error) && result$nonfinite > intact$nonfinite &&
          !(paste(paste(path, collapse = "$"), a) %in% valid_alterations))
        note(what, "non-finite values")
    }
  }
  expect_identical(wrong, character(0))
})
