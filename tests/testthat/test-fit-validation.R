# Every method checks the fit it is given: each component altered by hand
# is an error that names it, raised before the method computes anything,
# or, where no method relies on the component, the results stay finite.

validation_fixtures <- local({
  set.seed(3)
  rats2 <- survival::rats
  rats2$w <- stats::runif(nrow(rats2), 0.5, 2)
  rats2$z <- stats::rnorm(nrow(rats2))
  lung2 <- transform(survival::lung, status = status - 1, age10 = age / 10)
  lung2 <- lung2[stats::complete.cases(lung2[c("time", "status", "age10", "sex", "inst")]), ]
  lung2$start <- 0
  list(
    # estimated variance; strata, weights and an offset; keeping its data
    stratified = list(
      fit = suppressWarnings(coxre(
        survival::Surv(time, status) ~ rx + z + offset(0.1 * z) + strata(sex), data = rats2,
        random = ~ litter, weights = w, model = TRUE, x = TRUE)),
      newdata = rats2[c(1, 2, 151), ]),
    # counting process, a correlated intercept and slope, given covariance;
    # keeping only the response (its methods rebuild the rest from the data)
    slopes = list(
      fit = coxre(survival::Surv(start, time, status) ~ age10 + sex, data = lung2,
                  random = ~ (1 + age10 | inst),
                  variance = list(matrix(c(0.2, 0.02, 0.02, 0.05), 2))),
      newdata = lung2[1:3, ]))
})

test_that("the fits of every kind pass their check", {
  K <- matrix(c(1, 0.5, 0.5, 1), 2, dimnames = list(c("a", "b"), c("a", "b")))
  K <- as.matrix(Matrix::bdiag(replicate(30, K, simplify = FALSE)))
  ids <- paste0(c("a", "b"), rep(1:30, each = 2))
  dimnames(K) <- list(ids, ids)
  set.seed(4)
  related <- data.frame(time = stats::rexp(40), status = 1, x = stats::rnorm(40),
                        id = ids[-(1:20)])
  cgd <- survival::cgd
  fits <- list(
    no_random = coxre(survival::Surv(time, status) ~ rx, data = survival::rats),
    no_fixed = coxre(survival::Surv(time, status) ~ strata(sex), data = survival::rats,
                     random = ~ litter, variance = 0.5),
    relationship = coxre(survival::Surv(time, status) ~ x, data = related, random = ~ id,
                         relationship = list(id = K), variance = 0.5),
    nested = coxre(survival::Surv(tstart, tstop, status) ~ treat + age, data = cgd,
                   random = ~ (1 | center/id), variance = c(0.3, 0.2),
                   weights = rep(1:2, length.out = nrow(cgd))),
    excluded = coxre(survival::Surv(time, status) ~ factor(ph.ecog) + sex, data = survival::lung,
                     random = ~ (0 + age | inst), variance = 0.001, na.action = na.exclude),
    # a variance that overflows: a single event, a covariate in tiny units
    overflow = suppressWarnings(coxre(
      survival::Surv(time, status) ~ tiny, random = ~ litter, variance = 0.5,
      data = transform(survival::rats, status = as.numeric(seq_along(status) == 2L),
                       tiny = rx * 1e-160))),
    # an aliased coefficient: NA in its row and column of var
    aliased = suppressWarnings(coxre(survival::Surv(time, status) ~ age + I(2 * age) + sex,
                                     data = survival::lung, random = ~ inst, variance = 0.1)),
    blocks = coxre(survival::Surv(time, status) ~ sex, data = survival::lung,
                   random = ~ (1 + ph.ecog | inst),
                   variance = list(matrix(c(0.2, 0.02, 0.02, 0.05), 2)),
                   control = coxre.control(engine = "blocks"), model = TRUE, x = TRUE))
  fits <- c(fits, lapply(validation_fixtures, `[[`, "fit"))
  for (name in names(fits))
    expect_silent(qemb:::coxre_check_fit(fits[[name]], data = TRUE))
  expect_identical(unname(is.na(fits$aliased$var[, 2L])), rep(TRUE, 3L))
  expect_identical(c(fits$overflow$var), Inf)
  # NA elsewhere than in a whole row and column, or in more of them than
  # the pivots dropped, is refused
  aliased <- fits$aliased
  alterations <- list(one = function(v) replace(v, 7L, NA),
                      line = function(v) replace(v, cbind(1:3, 1L), NA),
                      two = function(v) { v[1L, ] <- v[, 1L] <- NA; v },
                      nan = function(v) replace(v, is.na(v), NaN))
  for (a in names(alterations)) {
    altered <- aliased
    altered$var <- alterations[[a]](aliased$var)
    expect_error(qemb:::coxre_check_fit(altered, arg = "object"), "object\\$var: must be a finite",
                 label = a)
  }
})

# Each alteration of each component (removed, of another type, NA, a huge
# count, one value NA, NaN or infinite, shorter, longer, negated, ...) of
# each fixture, given to every method.  An alteration that the check of the
# structure refuses must stop every method with the check's own message
# (the check runs first); one refused only by the check of the
# observations' values must stop the methods that use them so; and where a
# method runs, its results must be as finite as for the intact fit.  The
# methods that refit the model run on the alterations the check refuses.
test_that("each altered component is an error naming it, or harmless", {
  check <- function(fit, data) tryCatch({
    qemb:::coxre_check_fit(fit, data = data, arg = "fit")
    NULL
  }, error = conditionMessage)
  # the kinds of alteration (component, refused by which check) already run:
  # components that both fixtures have run on the first one's
  seen <- character(0)
  gc(reset = TRUE)
  before <- sum(gc()[, 2L])
  for (fixture in validation_fixtures) {
    methods <- fit_methods(fixture$newdata, fixture$fit)
    intact <- lapply(methods, run_method, fit = fixture$fit)
    expect_false(any(vapply(intact, function(r) !is.null(r$error), TRUE)))
    baseline <- vapply(intact, `[[`, 0, "nonfinite")
    # what went otherwise than it should, one line per call
    wrong <- character(0)
    for (case in altered_fits(fixture$fit)) {
      structure <- check(case$fit, FALSE)
      values <- if (is.null(structure)) check(case$fit, TRUE)
      for (message in c(structure, values))
        if (!startsWith(message, "fit$"))
          wrong <- c(wrong, paste0(case$label, ", the check: ", message))
      # That every method checks first is shown by one alteration of each
      # component that the check refuses (it alone refuses the others); the
      # methods run on the component's first alteration that the check lets
      # through, and on the first that only the check of the values refuses.
      key <- paste(case$path, is.null(structure), is.null(values))
      if (key %in% seen)
        next
      seen <- c(seen, key)
      run <- if (is.null(structure) && is.null(values)) methods else c(methods, refit_methods)
      for (m in names(run)) {
        result <- run_method(run[[m]], case$fit)
        error <- if (!is.null(result$error)) sub("^[a-z]+\\$", "fit$", result$error)
        fine <- if (!is.null(structure)) identical(error, structure)
                else if (!is.null(error)) identical(error, values)
                else result$nonfinite <= baseline[[m]] || case$label %in% valid_alterations
        if (!fine)
          wrong <- c(wrong, paste0(case$label, ", ", m, ": ",
                                   if (is.null(error)) "non-finite results" else error))
      }
    }
    expect_identical(wrong, character(0))
  }
  # no alteration (a huge count of 2e9 among them) made any method
  # allocate by it: the most megabytes in use at once beyond those at the
  # start (about 80, garbage included, against the 8 GB of 2e9 integers)
  expect_lt(sum(gc()[, 6L]) - before, 1000)
})

test_that("the check names the component that was altered", {
  fit <- validation_fixtures$slopes$fit
  term <- names(fit$random)
  cases <- list(
    list("n", 2e9, sprintf("object\\$n: must be the number of observations, %d", fit$n)),
    list("nevent", fit$n + 1L, "object\\$nevent: must be the number of events"),
    list("var", -fit$var, "object\\$var: must be a finite, symmetric, positive semi-definite"),
    list("var", fit$var[1, , drop = FALSE], "object\\$var: must be the 2 x 2"),
    list("coefficients", c(fit$coefficients, extra = 1), "object\\$var: must be the 3 x 3"),
    list("loglik", unname(fit$loglik), "object\\$loglik"),
    list("linear.predictors", fit$linear.predictors[-1],
         "object\\$n: must be the number of observations, [0-9]+ \\(the linear predictors'\\)"),
    list("linear.predictors", rep(NaN, fit$n), "object\\$linear.predictors: must be finite", TRUE),
    list("assign", rev(fit$assign), "object\\$assign: must give the columns of each fixed term"),
    list("ngroups", 2e9, "object\\$ngroups"),
    list(c("covariance", term), -fit$covariance[[1]], "object\\$covariance\\$`1 \\+ age10 \\| inst`: must be the term's positive definite"),
    list(c("random.design", term, "covariance"), diag(2), "random.design\\$`1 \\+ age10 \\| inst`\\$covariance"),
    list("random.formula", ~ inst, "object\\$random.formula: must be the formula of the random terms 1 \\+ age10 \\| inst", TRUE),
    list("control", list(eps = 1), "object\\$control: must be the control values", TRUE),
    list(c("control", "ml.bounds"), c(2, 1), "object\\$control: ml.bounds must be two positive increasing numbers", TRUE),
    list("model", survival::rats, "object\\$model: must be NULL or the model frame of the n = "),
    list("weights", rep(-1, fit$n), "object\\$weights: must be positive", TRUE),
    list("y", structure(cbind(start = 2, stop = rep(1, fit$n), status = 1), type = "counting",
                       class = "Surv"), "object\\$y: must have start < stop", TRUE),
    list("random", NULL, "object\\$random: is missing"))
  for (case in cases) {
    altered <- fit
    altered[[case[[1]]]] <- case[[2]]
    data <- length(case) > 3L
    expect_error(qemb:::coxre_check_fit(altered, data = data, arg = "object"), case[[3]],
                 label = paste(case[[1]], collapse = "$"))
  }
  expect_error(qemb:::coxre_check_fit(unclass(fit), arg = "object"),
               "object: must be a fit made by coxre\\(\\)")
})

# The sizes a fit claims are checked against one another before a method
# allocates anything by them: n = 2e9 once made predict(re.form = NA),
# confint() and profile() ask for 16 GB.
test_that("a fit that claims huge sizes allocates nothing for them", {
  fit <- validation_fixtures$stratified$fit
  calls <- list(
    population = function(f) predict(f, re.form = NA),
    confint = function(f) confint(f),
    profile = function(f) profile(f, cores = 1),
    survfit = function(f) survival::survfit(f),
    augment = function(f) generics::augment(f))
  altered <- lapply(c(n = "n", nevent = "nevent", ngroups = "ngroups",
                      dropped.pivots = "dropped.pivots"), function(component) {
    f <- fit
    f[[component]] <- if (component == "ngroups") c(litter = 2e9) else 2e9
    f
  })
  # Vector memory only: what a size taken from the fit would allocate.  (The
  # cons cells' "max used" climbs with garbage up to their collection
  # trigger, tens of megabytes depending on the tests run before.)
  gc(reset = TRUE)
  before <- gc()["Vcells", 2L]
  for (component in names(altered))
    for (name in names(calls))
      expect_error(calls[[name]](altered[[component]]), sprintf("\\$%s: must", component),
                   label = paste(component, name))
  # the most megabytes of vectors in use at once since the reset
  expect_lt(gc()["Vcells", 6L] - before, 50)
})
