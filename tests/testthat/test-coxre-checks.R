# coxre()'s input checks (each names the argument, none reaches the native
# fit), its warnings, and fits broken off by an error or an interrupt.

check_data <- function() {
  d <- survival::lung
  d <- d[stats::complete.cases(d[c("inst", "ph.karno", "ph.ecog")]), ]
  d$status <- d$status - 1
  d$one <- 1
  d$sexf <- factor(d$sex)
  d$bad_status <- d$status
  d$bad_status[3] <- 2
  d$w <- 1
  d$start <- 0
  d$start[4] <- d$time[4]
  d
}

# The native sessions begun while `code` runs, and whether a fit was in
# progress at each start.
sessions_begun <- function(code) {
  started <- logical(0)
  trace("coxre_session", tracer = function() started <<- c(started, coxre_fit_in_progress()),
        where = qemb_ns, print = FALSE)
  on.exit(untrace("coxre_session", where = qemb_ns))
  force(code)
  started
}

test_that("every malformed input stops with a message naming the argument, before any native call", {
  d <- check_data()
  f <- Surv(time, status) ~ age + sex
  cases <- list(
    list(quote(coxre("Surv(time, status) ~ age", d, ~ inst)), "^formula: must be a two-sided formula"),
    list(quote(coxre(data = d, ~ age, random = ~ inst)), "^formula: must be a two-sided formula"),
    list(quote(coxre(data = d, time ~ age, random = ~ inst, variance = 1)), "^formula: the response must be a Surv"),
    list(quote(coxre(data = d, Surv(time, status, type = "left") ~ age, random = ~ inst, variance = 1)),
         "^formula: Surv type \"left\""),
    list(quote(coxre(data = d, Surv(time, bad_status) ~ age, random = ~ inst, variance = 1)),
         "^formula: the status in Surv\\(\\) must be 0 \\(censored\\) or 1"),
    list(quote(coxre(data = d, Surv(start, time, status) ~ age, random = ~ inst, variance = 1)),
         "^formula: Surv\\(start, stop, status\\) needs start < stop"),
    list(quote(coxre(data = d, Surv(time, status) ~ age + one, random = ~ inst, variance = 1)),
         "^formula: covariate one is constant"),
    list(quote(coxre(data = d, Surv(time, status) ~ age + strata(sex):age, random = ~ inst, variance = 1)),
         "^formula: strata\\(\\) cannot be part of an interaction"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, weights = w - 1)), "^weights: must be positive"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, weights = w / 0)), "^weights: must be finite"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, weights = as.character(w))),
         "^weights: must be numeric"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, weights = w[-1])),
         "variable lengths differ \\(found for '\\(weights\\)'\\)"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, weights = replace(w, 2, NA),
                   na.action = na.pass)), "^weights: missing values left after na.action"),
    list(quote(coxre(data = d, Surv(time, status) ~ age + offset(log(w - 1)), random = ~ inst, variance = 1)),
         "^formula: the offset has non-finite values"),
    list(quote(coxre(data = d, f, random = ~ one, variance = 1)),
         "^random: grouping factor one has fewer than two levels"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, subset = inst == 1)),
         "^random: grouping factor inst has fewer than two levels"),
    list(quote(coxre(data = d, f, random = ~ (0 + I(age * 1i) | inst), variance = 1)),
         "^random: slope variable I\\(age.*\\) must be a numeric vector, a factor"),
    list(quote(coxre(data = d, f, random = "inst", variance = 1)), "^random: must be a one-sided formula"),
    list(quote(coxre(data = d, f, random = (1 | inst), variance = 1)),
         "^random: must be a one-sided formula such as ~ \\(1 \\| g\\), with its tilde"),
    list(quote(coxre(data = d, f, random = ~ (1 | insst), variance = 1)), "^random: variable insst is neither"),
    list(quote(coxre(data = d, Surv(time, status) ~ agee, random = ~ inst, variance = 1)),
         "^formula: variable agee is neither"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, weights = ww)), "^weights: variable ww is neither"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, subset = agee > 50)),
         "^subset: variable agee is neither"),
    list(quote(coxre(data = d, f, random = y ~ inst, variance = 1)), "^random: must be a one-sided formula"),
    list(quote(coxre(data = d, f, random = ~ inst * sex, variance = 1)), "^random: term inst \\* sex is neither"),
    list(quote(coxre(data = d, f, random = ~ (0 | inst), variance = 1)), "^random: term \\(0 \\| inst\\) has no coefficient"),
    list(quote(coxre(data = d, f, random = ~ (age:sex | inst), variance = 1)), "^random: the variables of term \\(age:sex \\| inst\\) cannot hold interactions"),
    list(quote(coxre(data = d, f, random = ~ inst + inst, variance = 1)), "^random: term inst appears twice"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 0)), "^variance: must be positive"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = -1)), "^variance: must be positive"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = NA_real_)), "^variance: must be positive"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = Inf)), "^variance: must be positive"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = "1")), "^variance: must be NULL \\(estimate\\)"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = c(1, 2))), "^variance: needs one value per random term \\(1\\)"),
    list(quote(coxre(data = d, f, random = ~ inst + ph.ecog, variance = c(inst = 1, ecog = 2))),
         "^variance: no random term is named ecog"),
    list(quote(coxre(data = d, f, variance = 1)), "^variance: the model has no random terms"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, ties = "exact")),
         "^ties: must be \"efron\" or \"breslow\""),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, ties = 1)), "^ties: must be"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, control = "tight")),
         "^control: must be a list"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, control = list(eps = -1))),
         "^control: eps must be a single positive number"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, control = list(speed = 1))),
         "^control: unknown element\\(s\\) speed"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, iter.max = 2.5)),
         "^control: iter.max must be a single non-negative whole number"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, iter.min = -1)), "^control: iter.min"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, toler.chol = NA)), "^control: toler.chol"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, sparse = c(TRUE, FALSE))),
         "^control: sparse must be TRUE, FALSE or NA"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, sparse_updates = 1)),
         "^control: sparse_updates must be TRUE or FALSE"),
    list(quote(coxre(data = d, f, random = ~ inst, ml.bounds = c(2, 1))), "^control: ml.bounds"),
    list(quote(coxre(data = d, f, random = ~ inst, ml.tol = 0)), "^control: ml.tol"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, speed = 2)), "^unknown argument\\(s\\) speed"),
    list(quote(coxre(f, data = 1:3, random = ~ inst, variance = 1)), "^data: must be a data frame"),
    list(quote(coxre(data = d, f, random = ~ inst, variance = 1, subset = age > 1000)),
         "^data: no observations left"))
  for (case in cases) {
    label <- deparse1(case[[1]])
    begun <- sessions_begun(expect_error(eval(case[[1]]), case[[2]], label = label))
    expect_length(begun, 0L)
    expect_false(coxre_fit_in_progress())
  }
  # the checks of the control values stand alone too
  expect_error(coxre.control(eps = 0), "^control: eps")
  expect_s3_class(coxre.control(), "coxre.control")
})

test_that("no convergence, dropped pivots and a variance at its bound are warnings naming the cause", {
  skip_without_native_fit()
  d <- check_data()
  expect_warning(short <- coxre(Surv(time, status) ~ age + ph.karno, data = d, random = ~ inst,
                                variance = 2, control = coxre.control(iter.max = 1)),
                 "iteration limit reached")
  expect_false(short$converged)
  expect_identical(short$iter, 1L)
  d$age_again <- d$age
  expect_warning(twice <- coxre(Surv(time, status) ~ age + age_again + ph.karno, data = d,
                                random = ~ inst, variance = 0.5),
                 "dropped pivots: the information matrix is rank deficient \\(1 pivot dropped\\)")
  expect_identical(twice$dropped.pivots, 1L)
  expect_true(twice$converged)
  # the collinear pair shares the effect that a single column gets
  single <- coxre(Surv(time, status) ~ age + ph.karno, data = d, random = ~ inst, variance = 0.5)
  expect_equal(sum(twice$coefficients[c("age", "age_again")]), single$coefficients[["age"]],
               tolerance = 1e-6)
  # Here the institutions hardly differ: the variance goes to the lower
  # bound, and the fit is singular.
  expect_warning(bound <- coxre(Surv(time, status) ~ age + ph.karno, data = d,
                                random = ~ inst, ml.bounds = c(1e-5, 10)),
                 "singular fit: the variance of inst is at the lower bound of the search \\(1e-05\\)")
  expect_lt(bound$variance[["inst"]], 1.01e-5)
  expect_true(all(bound$profile$variance >= 1e-5 & bound$profile$variance <= 10))
  # none of these for a regular fit
  expect_silent(coxre_model_fit(coxre_models()$kidney))
})

test_that("an error or interrupt inside a fit leaves no fit in progress, and the next fit works", {
  skip_without_native_fit()
  run <- function(variance = NULL)
    coxre_model_fit(coxre_models()$kidney, variance = variance)
  reference_ml <- run()
  reference_fixed <- run(0.5)
  interrupt <- structure(class = c("interrupt", "condition"), list(message = "", call = NULL))
  ways_out <- list(
    list(name = "error in the first iteration call", variance = 0.5,
         raise = function() stop("broken")),
    list(name = "interrupt in the variance search", variance = NULL,
         raise = function() signalCondition(interrupt)))
  for (way in ways_out) {
    calls <- 0
    wrap_ups <- 0
    # raised in the penalty of the fourth iteration call (the first for a
    # fixed variance), after the set-up
    trace("coxre_term_penalty", where = qemb_ns, print = FALSE, tracer = function() {
      calls <<- calls + 1
      if (calls == (if (is.null(way$variance)) 4 else 1)) way$raise()
    })
    trace("coxre_wrap_up", where = qemb_ns, print = FALSE,
          tracer = function() wrap_ups <<- wrap_ups + 1)
    # each evaluation of the variance search is a session of its own
    begun_here <- sessions_begun(
      outcome <- tryCatch(run(way$variance), error = function(e) "error",
                          interrupt = function(e) "interrupt"))
    untrace("coxre_term_penalty", where = qemb_ns)
    untrace("coxre_wrap_up", where = qemb_ns)
    expect_identical(outcome, if (is.null(way$variance)) "interrupt" else "error",
                     label = way$name)
    expect_identical(wrap_ups, as.numeric(length(begun_here)), label = way$name)
    expect_true(all(!begun_here), label = way$name)
    expect_false(coxre_fit_in_progress(), label = way$name)
    # the next fits start with no fit in progress and give the same results
    begun <- sessions_begun({
      again_ml <- run()
      again_fixed <- run(0.5)
    })
    expect_gt(length(begun), 2L)
    expect_true(all(!begun), label = way$name)
    expect_identical(again_ml$coefficients, reference_ml$coefficients, label = way$name)
    expect_identical(again_ml$variance, reference_ml$variance, label = way$name)
    expect_identical(again_fixed$random, reference_fixed$random, label = way$name)
  }
})
