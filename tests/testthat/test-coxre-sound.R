# Inputs far from the usual scale give the fit of the same model, or an
# error that names the cause; never NaN or infinite results.

sound_rats <- function() {
  d <- survival::rats
  d$sex2 <- as.integer(d$sex == "m")
  d
}

test_that("a per-stratum constant added to the linear predictor changes nothing", {
  skip_without_native_fit()
  d <- sound_rats()
  h <- survival::heart
  cases <- list(
    list(formula = Surv(time, status) ~ rx + offset(off), base = Surv(time, status) ~ rx,
         data = d, random = ~ litter, by = NULL),
    list(formula = Surv(time, status) ~ rx + strata(sex) + offset(off),
         base = Surv(time, status) ~ rx + strata(sex), data = d, random = ~ litter,
         by = "sex"),
    list(formula = Surv(start, stop, event) ~ age + offset(off),
         base = Surv(start, stop, event) ~ age, data = h, random = ~ id, by = NULL))
  for (case in cases) {
    base <- coxre(case$base, data = case$data, random = case$random, variance = 0.5,
                  control = coxre_tight())
    strata <- if (is.null(case$by)) rep(1L, nrow(case$data))
              else as.integer(factor(case$data[[case$by]]))
    for (shift in c(-400, 400, 5000)) {
      case$data$off <- shift * strata
      label <- sprintf("%s, offset %g", deparse1(case$formula), shift)
      fit <- coxre(case$formula, data = case$data, random = case$random, variance = 0.5,
                   control = coxre_tight())
      expect_equal(fit$coefficients, base$coefficients, tolerance = 1e-8, label = label)
      expect_equal(fit$random, base$random, tolerance = 1e-8, label = label)
      expect_equal(fit$loglik, base$loglik, tolerance = 1e-10, label = label)
      expect_equal(fit$integrated.loglik, base$integrated.loglik, tolerance = 1e-10,
                   label = label)
      expect_equal(fit$linear.predictors, base$linear.predictors + case$data$off,
                   tolerance = 1e-12, label = label)
    }
  }
  # a varying offset far from 0 fits as the same offset near 0
  d$off <- seq(-1, 1, length.out = nrow(d))
  near <- coxre(Surv(time, status) ~ rx + offset(off), data = d, random = ~ litter,
                variance = 0.5, control = coxre_tight())
  d$off <- d$off - 700
  far <- coxre(Surv(time, status) ~ rx + offset(off), data = d, random = ~ litter,
               variance = 0.5, control = coxre_tight())
  expect_equal(far$coefficients, near$coefficients, tolerance = 1e-8)
  expect_equal(far$loglik, near$loglik, tolerance = 1e-10)
})

test_that("weights: a common factor c is the model with c times the variance, and no weight gives NaN", {
  skip_without_native_fit()
  d <- sound_rats()
  for (c in c(1e-6, 1e3)) {
    d$w <- c
    scaled <- coxre(Surv(time, status) ~ rx, data = d, random = ~ litter, variance = 0.5,
                    weights = w, control = coxre_tight(sparse = FALSE))
    same <- coxre(Surv(time, status) ~ rx, data = d, random = ~ litter, variance = 0.5 * c,
                  control = coxre_tight(sparse = FALSE))
    expect_equal(scaled$coefficients, same$coefficients, tolerance = 1e-6, label = c)
    expect_equal(scaled$random, same$random, tolerance = 1e-6, label = c)
  }
  # One huge weight on a censored or an event observation, with either
  # storage: a fit with finite numbers, or an error saying why.
  for (big in c(1e10, 1e12)) for (row in c(3L, which(d$status == 1)[1L])) for (sparse in c(TRUE, FALSE)) {
    d$w <- 1
    d$w[row] <- big
    label <- sprintf("weight %g at row %d, sparse %s", big, row, sparse)
    fit <- tryCatch(suppressWarnings(
      coxre(Surv(time, status) ~ rx, data = d, random = ~ litter, variance = 0.5,
            weights = w, control = coxre.control(sparse = sparse))),
      error = function(e) e)
    if (inherits(fit, "error")) {
      expect_match(conditionMessage(fit), "^coxre: .*not (finite|defined).*the case weights range from 1 to",
                   label = label)
    } else {
      expect_true(all(is.finite(c(fit$coefficients, unlist(fit$random), fit$loglik,
                                  fit$integrated.loglik))), label = label)
    }
  }
})

test_that("a vanishing variance gives, in the limit, the fit without the term", {
  skip_without_native_fit()
  d <- sound_rats()
  without <- survival::coxph(Surv(time, status) ~ rx + sex, data = d, control = coxph_tight())
  for (v in c(1e-10, 1e-14, 1e-15, 1e-20)) {
    fit <- coxre(Surv(time, status) ~ rx + sex, data = d, random = ~ litter, variance = v,
                 control = coxre_tight())
    expect_identical(fit$dropped.pivots, 0L, label = v)
    expect_equal(unname(fit$coefficients), unname(coef(without)), tolerance = 1e-6, label = v)
    expect_equal(fit$integrated.loglik, without$loglik[2L], tolerance = 1e-6, label = v)
    expect_lt(max(abs(fit$random$litter)), 1e-6)
  }
  # two terms, one of them vanishing: the fit of the other alone
  one <- coxre(Surv(time, status) ~ rx, data = d, random = ~ litter, variance = 0.5,
               control = coxre_tight(sparse = FALSE))
  for (sparse in c(TRUE, FALSE)) {
    two <- coxre(Surv(time, status) ~ rx, data = d, random = ~ litter + sex,
                 variance = c(0.5, 1e-15), control = coxre_tight(sparse = sparse))
    expect_identical(two$dropped.pivots, 0L)
    expect_equal(two$coefficients, one$coefficients, tolerance = 1e-6)
    expect_equal(two$random$litter, one$random$litter, tolerance = 1e-6)
  }
})

test_that("results that are not numbers are errors naming the cause", {
  skip_without_native_fit()
  d <- sound_rats()
  expect_error(coxre(Surv(time, status) ~ rx, data = d, random = ~ litter, variance = 0.5,
                     toler.chol = 1),
               "Laplace criterion is not defined: pivots of the random coefficients' information were dropped \\(100 pivots dropped at toler.chol = 1\\)")
  none <- d
  none$status <- 0
  for (formula in list(Surv(time, status) ~ rx, Surv(time - 1, time, status) ~ rx))
    expect_error(coxre(formula, data = none, random = ~ litter, variance = 0.5),
                 "there are no events \\(every observation is censored\\)")
})

test_that("a coefficient running off to infinity is a warning, as in coxph", {
  skip_without_native_fit()
  d <- sound_rats()
  one <- d
  one$status <- 0
  one$status[which(d$status == 1)[1L]] <- 1
  expect_warning(coxre(Surv(time, status) ~ rx, data = one, random = ~ litter, variance = 0.5),
                 "converged before variable rx; its coefficient may be infinite")
  expect_warning(survival::coxph(Surv(time, status) ~ rx, data = one), "may be infinite")
  # an ordinary fit does not warn
  expect_silent(coxre(Surv(time, status) ~ rx, data = d, random = ~ litter, variance = 0.5))
})

test_that("the runaway warning fires where the likelihood is flat along a coefficient, and only there", {
  skip_without_native_fit()
  lung <- survival::lung
  lung <- lung[!is.na(lung$inst), c("time", "status", "age", "sex", "inst")]
  lung$status <- lung$status - 1
  one <- lung
  one$status <- 0
  one$status[1L] <- 1
  separated <- lung
  separated$sep <- as.numeric(separated$time < stats::median(separated$time) &
                                separated$status == 1)
  rats <- sound_rats()
  single <- rats
  single$status <- 0
  single$status[which(rats$status == 1)[1L]] <- 1
  single$tiny <- single$rx * 1e-160
  rats$tiny <- rats$rx * 1e-160
  colon_one <- survival::colon[survival::colon$etype == 2, ]
  colon_one$status[] <- 0
  colon_one$status[5L] <- 1
  runs <- list(
    # a single event by ML, where a search fit stops on a halved step whose
    # log-likelihood is not finite
    list(quote(coxre(Surv(time, status) ~ rx + age + nodes, data = colon_one, random = ~ id)),
         "rxLev", "converged before variables rxLev, rxLev\\+5FU, age, nodes; their coefficients may be infinite"),
    # a single event: the iteration limit comes from the runaway
    list(quote(coxre(Surv(time, status) ~ age + sex, data = one, random = ~ inst, variance = 0.5)),
         "sex", "iteration limit reached \\(iter.max = 20\\) while variable sex ran away; its coefficient may be infinite"),
    list(quote(coxre(Surv(time, status) ~ age + sex, data = one, random = ~ inst)),
         "sex", "converged before variable sex; its coefficient may be infinite"),
    # events separated by sep, at a given variance and by ML
    list(quote(coxre(Surv(time, status) ~ age + sep, data = separated, random = ~ inst,
                     variance = 0.5)),
         "sep", "converged before variable sep; its coefficient may be infinite"),
    list(quote(coxre(Surv(time, status) ~ age + sep, data = separated, random = ~ inst)),
         "sep", "converged before variable sep; its coefficient may be infinite"),
    # a covariate in units whose variance overflows a double
    list(quote(coxre(Surv(time, status) ~ tiny, data = single, random = ~ litter, variance = 0.5)),
         "tiny", "converged before variable tiny; its coefficient may be infinite"))
  for (run in runs) {
    label <- deparse1(run[[1L]])
    ran <- with_warnings(eval(run[[1L]]))
    fit <- ran$value
    messages <- ran$messages
    expect_true(any(grepl(run[[3L]], messages)), label = label)
    expect_false(any(grepl("collinear|increase iter.max|variable NA", messages)), label = label)
    # no standard error of 0 and p-value of 0 for it
    se <- sqrt(diag(vcov(fit)))[[run[[2L]]]]
    expect_true(is.na(se) || se > 100, label = label)
  }
  # coxph says the same of the single event
  expect_warning(survival::coxph(Surv(time, status) ~ age + sex, data = one), "may be infinite")

  # Coefficients far from their maximum only by the linear convergence of
  # the sparse storage, and finite coefficients in tiny units, do not warn
  colon <- survival::colon
  expect_silent(slow <- coxre(Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere +
                                nodes + extent + strata(etype), data = colon, random = ~ id,
                              variance = 13.18, iter.max = 200L))
  expect_identical(slow$random.terms$storage, "sparse")
  expect_gt(slow$iter, 20L)
  expect_silent(coxre(Surv(time, status) ~ tiny, data = rats, random = ~ litter, variance = 0.5))
})

test_that("degenerate fits give no negative variances: information lost in rounding is a coefficient without a variance", {
  skip_without_native_fit()
  lung <- survival::lung
  kidney <- survival::kidney
  separated <- function(rows) {
    d <- lung[as.character(rows), ]
    d$status <- d$status - 1
    d$sep <- as.numeric(d$time < stats::median(d$time) & d$status == 1)
    d
  }
  # small samples where the fixed effects' inverse information came out
  # with negative diagonals: sep separates the events, and 8 kidney rows
  # with 6 events leave both covariates running away
  runs <- list(
    list(quote(coxre(Surv(time, status) ~ age + sep, random = ~ inst, iter.max = 2L,
                     data = separated(c(201, 216, 214, 28, 219, 174, 104, 24, 206, 71, 70, 88)))),
         "sep", "converged before variable sep; its coefficient may be infinite"),
    list(quote(coxre(Surv(time, status) ~ age + sep, random = ~ inst, iter.max = 1L,
                     data = separated(c(170, 87, 119, 102, 88, 80, 10, 103, 194, 107, 172, 114,
                                        97, 126)))),
         "sep", "converged before variable sep; its coefficient may be infinite"),
    list(quote(coxre(Surv(time, status) ~ age + sex, random = ~ (1 + age | disease),
                     data = kidney[c(12, 74, 57, 25, 1, 10, 28, 37), ])),
         c("age", "sex"), "while variables age, sex ran away; their coefficients may be infinite"))
  for (run in runs) {
    label <- deparse1(run[[1L]])
    ran <- with_warnings(eval(run[[1L]]))
    fit <- ran$value
    messages <- ran$messages
    v <- diag(vcov(fit))
    expect_true(all(is.na(v) | v > 0), label = label)
    expect_true(all(is.na(v[run[[2L]]])), label = label)
    expect_true(all(is.na(summary(fit)$coefficients[run[[2L]], "p"])), label = label)
    expect_true(any(grepl(run[[3L]], messages)), label = label)
    expect_false(any(grepl("collinear", messages)), label = label)
  }
})

test_that("a diverged or rank-deficient sparse fit names the causes the data show", {
  skip_without_native_fit()
  # male is constant within nafld1's case-control sets
  error <- tryCatch(coxre(Surv(futime, status) ~ age + male + bmi, data = survival::nafld1,
                          random = ~ case.id, variance = 1000),
                    error = function(e) conditionMessage(e))
  expect_match(error, "coefficients are not finite")
  expect_match(error, "the fixed covariate male is constant within the levels of case.id")
  expect_match(error, "sparse = FALSE gives exact steps")
  expect_false(grepl("duplicates", error))
  # so are colon's covariates within the patients
  colon <- survival::colon
  f <- Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere + nodes + extent +
    strata(etype)
  messages <- with_warnings(coxre(f, data = colon, random = ~ id, variance = 15))$messages
  expect_true(any(grepl("with the sparse storage also where its block-limited information is not positive definite, as at a large variance with fixed covariates constant within the levels of id \\(rxLev, rxLev\\+5FU, sex, age",
                        messages)))
  expect_error(coxre(f, data = colon[colon$id <= 150, ], random = ~ id, sparse = TRUE),
               "the fixed covariates rxLev, rxLev\\+5FU, sex, age, obstruct, perfor, adhere, nodes, extent are constant within the levels of id")
})
