# Residuals, predictions and survival curves of coxre fits against coxph
# with the fit's fixed effects and its random part as an offset (no
# iterations), on right-censored, clustered and stratified
# counting-process data, with both tie methods.

postfit_cases <- function() {
  models <- coxre_models()
  models$cgd$formula <- survival::Surv(tstart, tstop, status) ~ treat + age + inherit +
    strata(hos.cat)
  list(list(model = models$rats, variance = 0.7, new = c(2, 5)),
       list(model = models$kidney, variance = 0.4, new = c(3, 40)),
       list(model = models$cgd, variance = 1.1, new = c(3, 7, 100)))
}

# coxph at the coefficients of `fit`, with its random part as the offset rp.
coxph_at <- function(model, fit, ties) {
  data <- model$data
  data$rp <- unname(fit$random[[1L]][as.character(data[[model$group]])])
  formula <- stats::update(model$formula, . ~ . + offset(rp))
  ph <- survival::coxph(formula, data = data, ties = ties, init = fit$coefficients,
                        model = TRUE, x = TRUE,
                        control = survival::coxph.control(iter.max = 0))
  list(fit = ph, data = data)
}

test_that("residuals, predictions and curves are those of coxph at the fit", {
  skip_without_native_fit()
  for (case in postfit_cases()) for (ties in c("efron", "breslow")) {
    model <- case$model
    label <- paste(deparse1(model$formula), ties)
    fit <- coxre_model_fit(model, variance = case$variance, ties = ties,
                           control = coxre_tight())
    ref <- coxph_at(model, fit, ties)
    ph <- ref$fit
    for (type in c("martingale", "deviance", "score", "schoenfeld"))
      expect_lt(relative_error(unname(residuals(fit, type = type)),
                               unname(residuals(ph, type = type))), 1e-6,
                label = paste(label, type))
    expect_identical(rownames(as.matrix(residuals(fit, type = "schoenfeld"))),
                     rownames(as.matrix(residuals(ph, type = "schoenfeld"))))
    # coxph subtracts the mean offset, here the random part; coxre does not
    shift <- c(lp = mean(ref$data$rp), risk = 0, expected = 0, survival = 0)
    for (type in names(shift)) {
      theirs <- unname(predict(ph, type = type))
      if (type == "risk")
        theirs <- theirs * exp(mean(ref$data$rp))
      expect_lt(relative_error(unname(predict(fit, type = type)), theirs + shift[[type]]), 1e-6,
                label = paste(label, type))
      # the same rows given as newdata
      expect_lt(relative_error(predict(fit, newdata = model$data[case$new, ], type = type),
                               predict(fit, type = type)[case$new]), 1e-12,
                label = paste(label, type, "newdata"))
    }
    expect_equal(fitted(fit), predict(fit))
    # residuals against their definitions
    expect_equal(residuals(fit), model$data$status - predict(fit, type = "expected"),
                 tolerance = 1e-12, ignore_attr = TRUE)
    # the score residuals sum to the fixed effects' score of the penalized
    # fit, zero at its maximum
    expect_lt(max(abs(colSums(as.matrix(residuals(fit, type = "score"))))), 1e-6)
    # survival curves for subjects of known levels, and at population level
    new <- ref$data[case$new, ]
    ours <- survival::survfit(fit, newdata = new)
    theirs <- survival::survfit(ph, newdata = new)
    expect_identical(ours$time, theirs$time, label = label)
    expect_identical(unname(ours$strata), unname(theirs$strata), label = label)
    expect_lt(relative_error(ours$surv, theirs$surv), 1e-6, label = label)
    expect_lt(relative_error(ours$cumhaz, theirs$cumhaz), 1e-6, label = label)
    expect_identical(ours$n.risk, theirs$n.risk, label = label)
    new$rp <- 0
    ours <- survival::survfit(fit, newdata = new, re.form = NA)
    theirs <- survival::survfit(ph, newdata = new)
    expect_lt(relative_error(ours$surv, theirs$surv), 1e-6, label = paste(label, "population"))
  }
})

test_that("a model without fixed effects has residuals, predictions and curves", {
  skip_without_native_fit()
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ 1, data = rats, random = ~ litter, variance = 0.5)
  with_x <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter, variance = 0.5)
  expect_identical(dim(residuals(fit, type = "score")), c(300L, 0L))
  expect_identical(dim(residuals(fit, type = "schoenfeld")), c(42L, 0L))
  # its residuals are coxph's with the random part as the only offset
  rats$rp <- unname(fit$random$litter[as.character(rats$litter)])
  ph <- survival::coxph(Surv(time, status) ~ offset(rp), data = rats)
  expect_lt(relative_error(unname(residuals(fit)), unname(residuals(ph))), 1e-6)
  # and its curves the baseline scaled by the litters' risks
  new <- rats[c(1, 4), ]
  curves <- survival::survfit(fit, newdata = new)
  expect_equal(curves$cumhaz, outer(coxre_basehaz(fit, centered = FALSE)$hazard, exp(new$rp)),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(dim(curves$std.err), dim(curves$surv))
  expect_identical(unname(predict(fit, type = "risk", se.fit = TRUE)$se.fit), double(300))
  expect_false(identical(residuals(fit), residuals(with_x)))
})

test_that("case weights and an offset enter as in coxph", {
  skip_without_native_fit()
  set.seed(3)
  d <- survival::cgd
  d$w <- stats::runif(nrow(d), 0.5, 2)
  d$o <- stats::rnorm(nrow(d), 0, 0.2)
  for (ties in c("efron", "breslow")) {
    fit <- coxre(Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) + offset(o),
                 data = d, random = ~ id, variance = 0.6, weights = w, ties = ties,
                 control = coxre_tight())
    d$rp <- unname(fit$random$id[as.character(d$id)]) + d$o
    ph <- survival::coxph(Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) +
                            offset(rp), data = d, weights = w, ties = ties,
                          init = fit$coefficients, model = TRUE, x = TRUE,
                          control = survival::coxph.control(iter.max = 0))
    ph$var <- fit$var
    for (type in c("martingale", "deviance", "score", "schoenfeld"))
      expect_lt(relative_error(unname(residuals(fit, type = type)),
                               unname(residuals(ph, type = type))), 1e-6,
                label = paste(ties, type))
    # coxph centres the whole offset, coxre the user's offset only
    shift <- mean(d$rp) - mean(d$o)
    expect_lt(relative_error(unname(predict(fit)) - shift, unname(predict(ph))), 1e-6)
    for (type in c("expected", "survival"))
      expect_lt(relative_error(unname(predict(fit, type = type)),
                               unname(predict(ph, type = type))), 1e-6, label = paste(ties, type))
    ours <- survival::survfit(fit, newdata = d[c(1, 9), ])
    theirs <- survival::survfit(ph, newdata = d[c(1, 9), ])
    expect_lt(relative_error(ours$surv, theirs$surv), 1e-6)
    expect_lt(relative_error(ours$std.err, theirs$std.err), 1e-6)
  }
})

test_that("newdata finds the levels of crossed grouping factors and correlated effects", {
  skip_without_native_fit()
  cgd <- survival::cgd
  fit <- coxre(Surv(tstart, tstop, status) ~ treat + age, data = cgd,
               random = ~ (1 | center:sex) + (1 + age | center),
               variance = list(0.3, matrix(c(0.2, 0.001, 0.001, 1e-4), 2)))
  expect_equal(predict(fit, newdata = cgd, reference = "zero"), fit$linear.predictors,
               tolerance = 1e-12, ignore_attr = TRUE)
  one <- cgd[5, ]
  b <- as.matrix(fit$random[[2L]])[as.character(one$center), ]
  expected <- sum(fit$coefficients * c(one$treat == "rIFN-g", one$age)) +
    fit$random[[1L]][[paste(one$center, one$sex, sep = ":")]] + b[[1L]] + b[[2L]] * one$age
  expect_equal(unname(predict(fit, newdata = one, reference = "zero")), expected,
               tolerance = 1e-12)
  one$sex <- NA
  expect_error(predict(fit, newdata = one), "level NA of center:sex")
})

# coxph with the fixed effects' covariance of `fit` instead of its own (that
# of the fixed effects alone, the random part being an offset).
coxph_with_var <- function(model, fit, ties = "efron") {
  ph <- coxph_at(model, fit, ties)$fit
  ph$var <- fit$var
  ph
}

test_that("standard errors are coxph's from the fixed effects' covariance", {
  skip_without_native_fit()
  models <- coxre_models()
  for (ties in c("efron", "breslow")) for (name in c("rats", "kidney")) {
    model <- models[[name]]
    label <- paste(name, ties)
    fit <- coxre_model_fit(model, variance = 0.4, ties = ties, control = coxre_tight())
    ph <- coxph_with_var(model, fit, ties)
    for (type in c("lp", "expected", "survival")) {
      ours <- predict(fit, type = type, se.fit = TRUE)
      theirs <- predict(ph, type = type, se.fit = TRUE)
      expect_lt(relative_error(unname(ours$se.fit), unname(theirs$se.fit)), 1e-6,
                label = paste(label, type))
    }
    # the delta method on exp(lp); coxph leaves the offset out of its
    # risk's standard error
    risk <- predict(fit, type = "risk", se.fit = TRUE)
    expect_equal(risk$se.fit, predict(fit, se.fit = TRUE)$se.fit * risk$fit, tolerance = 1e-12)
    new <- model$data[c(2, 9), ]
    new$rp <- unname(fit$random[[1L]][as.character(new[[model$group]])])
    ours <- survival::survfit(fit, newdata = new)
    theirs <- survival::survfit(ph, newdata = new)
    for (part in c("std.err", "lower", "upper"))
      expect_lt(relative_error(ours[[part]], theirs[[part]]), 1e-6, label = paste(label, part))
  }
})

test_that("the expected number's variance over (start, stop] is that of the interval", {
  skip_without_native_fit()
  # coxph takes the difference of the variances at stop and start; the
  # delta method's variance of the interval's cumulative hazard is the
  # baseline's part (additive over time, so coxph's with a zero covariance)
  # plus g' V g, g the gradient of the expected number in the fixed effects,
  # here by central differences of coxph's expected numbers.
  model <- coxre_models()$cgd
  model$formula <- survival::Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat)
  # (Breslow: with Efron, an event's own expected number has its own hazard
  # increment, which the standard errors leave out, as coxph's do)
  fit <- coxre_model_fit(model, variance = 0.6, ties = "breslow", control = coxre_tight())
  ours <- predict(fit, type = "expected", se.fit = TRUE)
  ph <- coxph_with_var(model, fit, "breslow")
  ph$var <- 0 * fit$var
  baseline <- predict(ph, type = "expected", se.fit = TRUE)$se.fit^2
  expected_at <- function(beta) {
    shifted <- fit
    shifted$coefficients <- beta
    unname(predict(coxph_at(model, shifted, "breslow")$fit, type = "expected"))
  }
  h <- 1e-5 * pmax(1, abs(fit$coefficients))
  g <- vapply(seq_along(h), function(j) {
    e <- replace(double(length(h)), j, h[j])
    (expected_at(fit$coefficients + e) - expected_at(fit$coefficients - e)) / (2 * h[j])
  }, double(fit$n))
  expect_lt(relative_error(unname(ours$se.fit^2), baseline + rowSums((g %*% fit$var) * g)), 1e-6)
  # rows from time 0 are coxph's
  first <- model$data$tstart == 0
  theirs <- predict(coxph_with_var(model, fit, "breslow"), type = "expected",
                    se.fit = TRUE)$se.fit
  expect_lt(relative_error(unname(ours$se.fit[first]), unname(theirs[first])), 1e-10)
})

test_that("predictions need known levels or say what to do", {
  skip_without_native_fit()
  fit <- coxre(survival::Surv(time, status) ~ rx, data = survival::rats, random = ~ litter,
               variance = 0.5)
  new <- data.frame(rx = c(0, 1), litter = c(1, 500))
  expect_error(predict(fit, newdata = new), "level \"500\" of litter is not among the fit's levels; use allow.new.levels")
  expect_error(predict(fit, newdata = data.frame(rx = 1)),
               "newdata: has no column for the grouping factor litter.*re.form = NA")
  expect_error(survival::survfit(fit, newdata = new), "allow.new.levels")
  lp <- predict(fit, newdata = new, allow.new.levels = TRUE, reference = "zero")
  expect_equal(unname(lp), c(fit$random$litter[["1"]], fit$coefficients[["rx"]]))
  expect_equal(unname(predict(fit, newdata = new["rx"], re.form = NA, reference = "zero")),
               c(0, fit$coefficients[["rx"]]))
  expect_error(predict(fit, newdata = new, re.form = ~ litter), "re.form: must be NULL")
  expect_error(predict(fit, type = "terms"), "type: must be one of")
  expect_error(predict(fit, newdata = new, type = "expected", allow.new.levels = TRUE),
               "newdata: needs the variables of the response .*Surv\\(time, status\\)")
  stratified <- coxre(Surv(time, status) ~ rx + strata(sex), data = survival::rats,
                      random = ~ litter, variance = 0.5)
  expect_error(predict(stratified, newdata = transform(survival::rats[1:2, ], sex = NULL),
                       type = "survival"), "newdata: needs the strata variables")
  # an event of new data at a time without events of the fit
  new <- data.frame(time = c(35.5, 35.5), status = c(1, 0), rx = 1, litter = 1)
  expected <- predict(fit, newdata = new, type = "expected")
  expect_identical(expected[[1L]], expected[[2L]])
  expect_gt(expected[[1L]], 0)
  expect_equal(expected[[1L]], predict(fit, newdata = transform(new, time = 35), type = "expected")[[2L]])
  # the baseline: a curve at random effect 0 and rx = 0 is exp(-basehaz)
  base <- coxre_basehaz(fit, centered = FALSE)
  sf <- survival::survfit(fit, newdata = data.frame(rx = 0), re.form = NA)
  expect_equal(sf$surv, exp(-base$hazard), tolerance = 1e-14)
  expect_identical(sf$time, base$time)
  expect_equal(coxre_basehaz(fit)$hazard, base$hazard, tolerance = 1e-14)  # mean of 0/1 rx taken as 0
})

test_that("terms coxph reads differently are refused, each naming what to use", {
  skip_without_native_fit()
  rats <- survival::rats
  refused <- list(
    list(f = Surv(time, status) ~ rx + cluster(litter), message = "robust variance.*random = ~ litter"),
    list(f = Surv(time, status) ~ rx + frailty(litter), message = "frailty term.*random = ~ litter"),
    list(f = Surv(time, status) ~ rx + survival::frailty.gaussian(litter), message = "frailty term"),
    list(f = Surv(time, status) ~ pspline(rx), message = "penalized term"),
    list(f = Surv(time, status) ~ ridge(rx), message = "penalized term"),
    list(f = Surv(time, status) ~ rx + tt(rx), message = "time-transform term.*survSplit"),
    list(f = Surv(time, status) ~ rx + (1 | litter), message = "belongs in the random argument: random = ~ \\(1 \\| litter\\)"))
  for (r in refused)
    expect_error(coxre(r$f, data = rats, variance = 0.5, random = ~ litter), r$message,
                 label = deparse1(r$f))
  # I() shields an ordinary use of |
  fit <- coxre(Surv(time, status) ~ I(rx == 1 | sex == "f"), data = rats, random = ~ litter,
               variance = 0.5)
  expect_length(fit$coefficients, 1L)
})

test_that("the null log-likelihood of a maximum-likelihood fit is that at zero", {
  skip_without_native_fit()
  for (model in coxre_models()[c("rats", "cgd")]) {
    ml <- coxre_model_fit(model)
    given <- coxre_model_fit(model, variance = 0.5)
    null <- survival::coxph(model$formula, data = model$data,
                            control = survival::coxph.control(iter.max = 0))$loglik[1L]
    expect_equal(ml$loglik[["null"]], null, tolerance = 1e-10)
    expect_equal(given$loglik[["null"]], null, tolerance = 1e-10)
  }
})
