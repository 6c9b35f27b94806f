# Strata without events, and strata that subset or na.action emptied.

# rats with no event among the males; the litters are of one sex each
rats_no_male_events <- function() {
  d <- survival::rats
  d$status[d$sex == "m"] <- 0
  d$start <- 0
  d
}

# A stratum without events has a survival curve of 1 (standard error 0)
# and no expected events, as in coxph: fits without random effects against
# coxph, in right-censored and (start, stop] form.
test_that("a stratum without events gives coxph's curves and predictions", {
  d <- rats_no_male_events()
  newdata <- data.frame(rx = c(0, 1), sex = c("m", "f"), time = 80, start = 0, status = 0)
  forms <- list(right = survival::Surv(time, status) ~ rx + strata(sex),
                counting = survival::Surv(start, time, status) ~ rx + strata(sex))
  for (form in names(forms)) {
    fit <- coxre(forms[[form]], data = d, control = coxre_tight())
    cf <- survival::coxph(forms[[form]], data = d, control = coxph_tight())
    ours <- survival::survfit(fit)
    theirs <- survival::survfit(cf)
    expect_identical(ours$strata, theirs$strata, label = form)
    for (part in c("time", "surv", "cumhaz", "std.err", "n.risk", "n.event"))
      expect_close(ours[[part]], theirs[[part]], 1e-12, label = paste(form, part))
    expect_true(all(ours$surv[-seq_len(ours$strata[["f"]])] == 1), label = form)
    ours <- predict(fit, type = "expected", se.fit = TRUE)
    theirs <- predict(cf, type = "expected", se.fit = TRUE)
    expect_close(ours$fit, theirs$fit, 1e-12, label = form)
    expect_close(ours$se.fit, theirs$se.fit, 1e-12, label = form)
    expect_true(all(ours$fit[d$sex == "m"] == 0 & ours$se.fit[d$sex == "m"] == 0), label = form)
    ours <- predict(fit, newdata = newdata, type = "survival", se.fit = TRUE)
    expect_identical(c(ours$fit[[1]], ours$se.fit[[1]]), c(1, 0), label = form)
    theirs <- predict(cf, newdata = newdata, type = "survival", se.fit = TRUE)
    expect_close(ours$fit[[2]], theirs$fit[[2]], 1e-12, label = form)
    # (coxph's standard error for new (start, stop] data is not that of the
    # same row given as right-censored; ours is, as the first two tests show)
    if (form == "right")
      expect_close(ours$se.fit[[2]], theirs$se.fit[[2]], 1e-12)
    curves <- survival::survfit(fit, newdata = newdata)
    expect_true(all(curves$surv[seq_len(curves$strata[[1]])] == 1), label = form)
    base <- coxre_basehaz(fit)
    expect_true(all(base$hazard[base$strata == "m"] == 0), label = form)
  }
})

# With random effects: the males' stratum adds nothing to the partial
# likelihood, and their litters only penalized effects of 0, so at a given
# variance the females' stratum has the curves and predictions of the fit
# to the females alone.
test_that("a stratum without events leaves the other strata as fitted alone", {
  d <- rats_no_male_events()
  females <- d[d$sex == "f", ]
  for (form in c("right", "counting")) {
    formula <- if (form == "right") survival::Surv(time, status) ~ rx + strata(sex)
               else survival::Surv(start, time, status) ~ rx + strata(sex)
    fit <- coxre(formula, data = d, random = ~ litter, variance = 0.5, control = coxre_tight())
    alone <- coxre(formula, data = females, random = ~ litter, variance = 0.5,
                   control = coxre_tight())
    expect_close(coef(fit), coef(alone), 1e-10, label = form)
    curves <- survival::survfit(fit)
    f <- seq_len(curves$strata[["f"]])
    expect_close(curves$surv[f], survival::survfit(alone)$surv, 1e-10, label = form)
    expect_close(curves$std.err[f], survival::survfit(alone)$std.err, 1e-10, label = form)
    expect_true(all(curves$surv[-f] == 1 & curves$std.err[-f] == 0), label = form)
    ours <- predict(fit, type = "expected", se.fit = TRUE)
    theirs <- predict(alone, type = "expected", se.fit = TRUE)
    expect_close(ours$fit[d$sex == "f"], theirs$fit, 1e-10, label = form)
    expect_close(ours$se.fit[d$sex == "f"], theirs$se.fit, 1e-10, label = form)
    expect_true(all(ours$se.fit[d$sex == "m"] == 0), label = form)
  }
})

# A stratum emptied by subset or by na.action is not a stratum of the fit:
# every method gives what it gives for the fit to the remaining rows alone,
# and new data in the emptied stratum is an error that names it.
test_that("a stratum emptied by subset or na.action is no stratum of the fit", {
  d <- survival::rats
  d$sex <- factor(d$sex)
  set.seed(11)
  d$z <- stats::rnorm(nrow(d))
  alone <- coxre(survival::Surv(time, status) ~ rx + z + strata(sex),
                 data = droplevels(d[d$sex == "f", ]), random = ~ litter, variance = 0.5)
  # (keeping its design and strata; the other's methods rebuild them)
  subset <- coxre(survival::Surv(time, status) ~ rx + z + strata(sex), data = d,
                  random = ~ litter, variance = 0.5, subset = sex == "f", x = TRUE)
  dropped <- d
  dropped$z[dropped$sex == "m"] <- NA
  omitted <- coxre(survival::Surv(time, status) ~ rx + z + strata(sex), data = dropped,
                   random = ~ litter, variance = 0.5)
  newdata <- d[d$sex == "f", ][1:3, ]
  methods <- fit_methods(newdata, alone)
  expected <- lapply(methods, function(m) m(alone))
  for (fit in list(subset = subset, omitted = omitted)) {
    if (!is.null(fit$strata))
      expect_identical(levels(fit$strata), "f")
    expect_identical(names(survival::survfit(fit)$strata), "f")
    # (the printed call and the test against the fit itself differ)
    for (m in c("print", "summary", "lrt"))
      expect_no_error(methods[[m]](fit))
    for (m in setdiff(names(methods), c("print", "summary", "lrt"))) {
      value <- methods[[m]](fit)
      if (m == "model.frame")
        value <- value[names(expected$model.frame)]
      expect_equal(value, expected[[m]], tolerance = 1e-10, ignore_attr = TRUE, label = m)
    }
    males <- d[d$sex == "m", ][1:2, ]
    for (call in list(function() predict(fit, newdata = males, re.form = NA),
                      function() predict(fit, newdata = males, type = "expected", re.form = NA),
                      function() survival::survfit(fit, newdata = males, re.form = NA)))
      expect_error(call(), "newdata: stratum \"m\" has no observations in the fit")
    expect_silent(predict(fit, newdata = males, re.form = NA, reference = "sample"))
  }
})

# The case as reported: bootstrap replicates of the README's rats model
# (the variance estimated), about one in eight of which has no event among
# the males.
test_that("bootstrap replicates of the rats model with a stratum without events fit and predict", {
  skip_without_native_fit()
  set.seed(1)
  replicates <- list()
  while (length(replicates) < 3L) {
    d <- survival::rats[sample(nrow(survival::rats), replace = TRUE), ]
    if (any(tapply(d$status, d$sex, sum) == 0))
      replicates[[length(replicates) + 1L]] <- d
  }
  for (d in replicates) {
    quiet <- names(which(tapply(d$status, d$sex, sum) == 0))
    fit <- suppressWarnings(coxre(survival::Surv(time, status) ~ rx + strata(sex), data = d,
                                  random = ~ litter))
    curves <- survival::survfit(fit)
    in_quiet <- rep(names(curves$strata), curves$strata) == quiet
    expect_true(all(curves$surv[in_quiet] == 1 & curves$std.err[in_quiet] == 0))
    expect_true(all(is.finite(curves$surv) & is.finite(curves$std.err)))
    expected <- predict(fit, type = "expected", se.fit = TRUE)
    expect_true(all(expected$fit[d$sex == quiet] == 0 & expected$se.fit[d$sex == quiet] == 0))
    expect_true(all(is.finite(expected$fit) & is.finite(expected$se.fit)))
  }
})
