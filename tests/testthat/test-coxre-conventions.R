# coxph's conventions: na.exclude padding, survival curves named by the new
# data and their confidence limits, unknown arguments refused, summary's
# hazard ratios, tests and concordance, and the residual types built on the
# score and Schoenfeld residuals.

test_that("na.exclude pads residuals, predictions and augment's columns as coxph does", {
  skip_without_native_fit()
  lung <- survival::lung
  f <- Surv(time, status) ~ age + ph.ecog
  excluded <- coxre(f, data = lung, random = ~ inst, variance = 0.2, na.action = na.exclude)
  omitted <- coxre(f, data = lung, random = ~ inst, variance = 0.2, na.action = na.omit)
  gone <- as.integer(excluded$na.action)
  incomplete <- !stats::complete.cases(lung[c("time", "status", "age", "ph.ecog", "inst")])
  expect_identical(gone, which(incomplete))
  for (type in c("martingale", "deviance", "score", "dfbeta", "dfbetas")) {
    padded <- residuals(excluded, type = type)
    expect_identical(NROW(padded), nrow(lung), label = type)
    expect_identical(unname(is.na(as.matrix(padded)[, 1L])), incomplete, label = type)
    expect_equal(as.matrix(padded)[-gone, ], as.matrix(residuals(omitted, type = type)),
                 ignore_attr = TRUE, label = type)
  }
  # one row per event: nothing to pad
  expect_identical(residuals(excluded, type = "schoenfeld"), residuals(omitted, type = "schoenfeld"))
  for (type in c("lp", "risk", "expected", "survival")) {
    padded <- predict(excluded, type = type, se.fit = TRUE)
    expect_identical(names(padded$fit), rownames(lung), label = type)
    expect_true(all(is.na(padded$fit[gone])) && all(is.na(padded$se.fit[gone])), label = type)
    expect_equal(padded$fit[-gone], predict(omitted, type = type), label = type)
  }
  skip_if_not_installed("generics")
  augmented <- generics::augment(excluded, data = lung)
  expect_identical(nrow(augmented), nrow(lung))
  expect_identical(which(is.na(augmented$.fitted)), gone)
  expect_equal(augmented$.resid[-gone], unname(residuals(omitted)))
  expect_identical(nrow(generics::augment(excluded)), excluded$n)
  # na.omit: the data given to the fit loses the rows left out
  expect_equal(generics::augment(omitted, data = lung)$.fitted, unname(predict(omitted)))
  expect_error(generics::augment(omitted, data = lung[1:10, ]),
               "^data: must hold the 226 observations of the fit \\(or the 228 given to it\\), not 10")
})

test_that("survival curves are named by the rows of newdata and take coxph's limits", {
  skip_without_native_fit()
  rats <- survival::rats
  for (stratified in c(FALSE, TRUE)) {
    f <- if (stratified) Surv(time, status) ~ rx + strata(sex) else Surv(time, status) ~ rx
    fit <- coxre(f, data = rats, random = ~ litter, variance = 0.5)
    data <- transform(rats, rp = fit$random$litter[as.character(litter)])
    # the coxph fit at the same coefficients, random effects as an offset,
    # with the coxre fit's covariance: the same standard errors
    ph <- survival::coxph(stats::update(f, . ~ . + offset(rp)), data = data,
                          init = fit$coefficients, control = survival::coxph.control(iter.max = 0))
    ph$var <- fit$var
    new <- data.frame(rx = c(0, 1, 1), sex = c("f", "m", "f"), litter = c(3, 8, 50),
                      row.names = c("a", "b", "c"))
    new$rp <- fit$random$litter[as.character(new$litter)]
    label <- deparse1(f)
    for (type in c("log", "log-log", "plain", "logit", "arcsin")) {
      ours <- survival::survfit(fit, newdata = new, conf.type = type, conf.int = 0.9)
      theirs <- survival::survfit(ph, newdata = new, conf.type = type, conf.int = 0.9)
      expect_identical(ours$conf.type, type)
      expect_lt(relative_error(ours$std.err, theirs$std.err), 1e-6, label = paste(label, type))
      for (side in c("lower", "upper")) {
        a <- as.vector(ours[[side]])
        b <- as.vector(theirs[[side]])
        # (coxph gives NaN at S = 1 for "arcsin", NA for the others)
        expect_identical(is.na(a), is.na(b), label = paste(label, type, side))
        expect_lt(max(abs(a - b), na.rm = TRUE), 1e-6, label = paste(label, type, side))
      }
    }
    expect_identical(colnames(ours$surv), colnames(theirs$surv))
    expect_identical(names(ours$strata), names(theirs$strata))
    expect_identical(if (stratified) names(ours$strata) else colnames(ours$surv), c("a", "b", "c"))
    for (args in list(list(se.fit = FALSE), list(conf.type = "none"))) {
      ours <- do.call(survival::survfit, c(list(fit, newdata = new), args))
      theirs <- do.call(survival::survfit, c(list(ph, newdata = new), args))
      expect_setequal(setdiff(names(ours), "type"), names(theirs))
    }
  }
  expect_error(survival::survfit(fit, conf.type = "loglog"),
               "^conf.type: must be one of \"log\", \"log-log\"")
})

test_that("unknown arguments of the methods are errors that name them", {
  skip_without_native_fit()
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter, variance = 0.5)
  ml <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
  cases <- list(
    list(quote(predict(fit, foo = 3)), "^predict: unknown argument foo; the arguments are object, newdata, type"),
    list(quote(predict(fit, newdata = rats, kind = "risk", standard.errors = TRUE)),
         "^predict: unknown arguments kind, standard.errors;"),
    list(quote(survival::survfit(fit, foo = 3)), "^survfit: unknown argument foo;"),
    list(quote(residuals(fit, "score", TRUE, 1)), "^residuals: unknown argument \\(unnamed\\);"),
    list(quote(residuals(fit, collapse = rats$litter)), "^residuals: unknown argument collapse;"),
    list(quote(confint(ml, method = "Wald")), "^confint: unknown argument method; the arguments are object, parm, level"),
    list(quote(summary(fit, foo = 3)), "^summary: unknown argument foo;"),
    list(quote(profile(ml, foo = 3)), "^profile: unknown argument foo;"),
    list(quote(fitted(fit, type = "risk")), "^fitted: unknown argument type;"),
    list(quote(ranef(fit, condvar = TRUE)), "^ranef: unknown argument condvar; the arguments are object, condVar"),
    list(quote(fixef(fit, foo = 3)), "^fixef: unknown argument foo;"),
    list(quote(VarCorr(fit, foo = 3)), "^VarCorr: unknown argument foo;"),
    list(quote(drop1(fit, foo = 3)), "^drop1: unknown argument foo;"),
    list(quote(survival::concordance(fit, ml)), "^concordance: unknown argument \\(unnamed\\);"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse1(case[[1L]]))
})

test_that("summary gives coxph's hazard ratios, tests, concordance and AIC", {
  skip_without_native_fit()
  models <- coxre_models()
  # without random terms: coxph's own summary
  kidney <- models$kidney2
  plain <- coxre(kidney$formula, data = kidney$data, control = coxre_tight())
  ph <- survival::coxph(kidney$formula, data = kidney$data, control = coxph_tight())
  ours <- summary(plain, conf.int = 0.9)
  theirs <- summary(ph, conf.int = 0.9)
  expect_equal(unname(ours$conf.int), unname(theirs$conf.int), tolerance = 1e-7)
  for (test in c("logtest", "sctest"))
    expect_equal(ours[[test]], theirs[[test]], tolerance = 1e-7, label = test)
  # (coxph's summary rounds its Wald test)
  expect_equal(ours$waldtest[["test"]], ph$wald.test, tolerance = 1e-7)
  expect_equal(unname(ours$concordance), unname(theirs$concordance), tolerance = 1e-7)
  expect_equal(ours$AIC, stats::AIC(ph), tolerance = 1e-9)
  # with a random intercept at a given variance: the likelihood ratio of the
  # Laplace criteria and the score test at the fit without fixed effects,
  # both from coxph's ridge fits of the intercepts
  model <- models$rats
  v <- 0.7
  fit <- coxre_model_fit(model, variance = v, control = coxre_tight())
  s <- summary(fit)
  groups <- term_indicators(list(model$data[[model$group]]))
  full <- ridge_criterion(model, groups$z, groups$term, v)
  null_model <- model
  null_model$formula <- survival::Surv(time, status) ~ 1
  null <- ridge_criterion(null_model, groups$z, groups$term, v)
  expect_equal(s$logtest[["test"]], 2 * (full$value - null$value), tolerance = 1e-6)
  expect_identical(s$logtest[["df"]], 1)
  env <- list2env(list(zs = groups$z * sqrt(v)), parent = asNamespace("survival"))
  at_null <- survival::coxph(stats::as.formula("Surv(time, status) ~ rx + ridge(zs, theta = 1, scale = FALSE)",
                                               env = env),
                             data = model$data, init = c(0, null$random / sqrt(v)), x = TRUE,
                             control = survival::coxph.control(iter.max = 0))
  u <- sum(residuals(at_null, type = "score")[, 1L])
  expect_equal(s$sctest[["test"]], u^2 * at_null$var[1L, 1L], tolerance = 1e-6)
  expect_equal(s$waldtest[["test"]], coef(fit)^2 / fit$var[1L, 1L], ignore_attr = TRUE)
  expect_equal(s$conf.int[, "lower 0.95"], exp(confint(fit)[, 1L]))
  expect_equal(s$AIC, stats::AIC(fit))
  expect_output(print(s), "Score test +=")
})

test_that("the concordance is that of the fit's linear predictor", {
  skip_without_native_fit()
  cgd <- survival::cgd
  fit <- coxre(Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat), data = cgd,
               random = ~ id, variance = 1, weights = rep(c(1, 2), length.out = nrow(cgd)))
  cgd$lp <- predict(fit)
  cgd$w <- rep(c(1, 2), length.out = nrow(cgd))
  theirs <- survival::concordance(Surv(tstart, tstop, status) ~ lp + strata(hos.cat), data = cgd,
                                  weights = w, reverse = TRUE)
  ours <- survival::concordance(fit)
  expect_s3_class(ours, "concordance")
  expect_equal(ours$concordance, theirs$concordance, tolerance = 1e-12)
  expect_equal(ours$var, theirs$var, tolerance = 1e-12)
  expect_equal(unname(summary(fit)$concordance[["C"]]), ours$concordance)
  expect_output(print(ours), "Concordance=")
})

test_that("dfbeta, dfbetas and scaledsch residuals are coxph's with a frailty term", {
  skip_without_native_fit()
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter, variance = 0.7,
               control = coxre_tight(sparse = TRUE))
  ph <- survival::coxph(Surv(time, status) ~ rx + sex +
                          survival::frailty.gaussian(litter, theta = 0.7, sparse = TRUE),
                        data = rats, control = coxph_tight())
  expect_equal(coef(fit), coef(ph), tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), unname(ph$var), tolerance = 1e-8)
  # with case weights (which coxph's sparse frailty does not take): coxph
  # with the random effects as an offset, given the coxre fit's covariance
  # (integer weights, for which coxph keeps the model-based variance)
  weights <- rep(1:3, length.out = nrow(rats))
  weighted_fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter,
                        variance = 0.7, weights = weights, control = coxre_tight())
  data <- transform(rats, rp = weighted_fit$random$litter[as.character(litter)], w = weights)
  offset_ph <- survival::coxph(Surv(time, status) ~ rx + sex + offset(rp), data = data,
                               weights = w, init = weighted_fit$coefficients,
                               control = survival::coxph.control(iter.max = 0))
  offset_ph$var <- weighted_fit$var
  for (case in list(list(fit, ph, ""), list(weighted_fit, offset_ph, "case weights")))
    for (type in c("dfbeta", "dfbetas", "scaledsch")) for (weighted in c(FALSE, TRUE)) {
      label <- paste(type, case[[3L]], if (weighted) "weighted")
      # coxph weights Schoenfeld residuals, sorted by time, by the weights
      # in the data's order; see the sum below instead
      if (type == "scaledsch" && weighted && case[[3L]] != "")
        next
      ours <- residuals(case[[1L]], type = type, weighted = weighted)
      theirs <- residuals(case[[2L]], type = type, weighted = weighted)
      expect_lt(relative_error(ours, theirs), 1e-6, label = label)
      expect_identical(rownames(ours), rownames(theirs), label = label)
      expect_identical(colnames(ours), c("rx", "sexm"), label = label)
    }
  # weighted by their events' case weights, the Schoenfeld residuals sum
  # to the fixed effects' score, 0 at the fit
  scaled <- residuals(weighted_fit, type = "scaledsch", weighted = TRUE)
  unscaled <- sweep(scaled, 2L, coef(weighted_fit)) %*% solve(vcov(weighted_fit)) /
    weighted_fit$nevent
  expect_lt(max(abs(colSums(unscaled))), 1e-8)
  expect_gt(max(abs(colSums(residuals(weighted_fit, type = "schoenfeld")))), 1)
  # the dense storage: the score residuals times the exact covariance
  dense <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter, variance = 0.7)
  expect_equal(residuals(dense, type = "dfbeta"),
               residuals(dense, type = "score") * vcov(dense)[1L, 1L])
  expect_equal(residuals(dense, type = "dfbetas"),
               residuals(dense, type = "dfbeta") / sqrt(vcov(dense)[1L, 1L]))
  none <- coxre(Surv(time, status) ~ 1, data = rats, random = ~ litter, variance = 1)
  expect_identical(dim(residuals(none, type = "dfbeta")), c(300L, 0L))
  expect_identical(dim(residuals(none, type = "scaledsch")), c(42L, 0L))
})

test_that("drop1 refits without each term, extractAIC is the fit's AIC", {
  skip_without_native_fit()
  kidney <- survival::kidney
  for (variance in list(0.3, NULL)) {
    fit <- coxre(Surv(time, status) ~ age + sex + disease, data = kidney, random = ~ id,
                 variance = variance)
    table <- drop1(fit, test = "Chisq")
    expect_identical(rownames(table), c("<none>", "age", "sex", "disease"))
    without <- coxre(Surv(time, status) ~ age + sex, data = kidney, random = ~ id,
                     variance = variance, control = coxre_tight())
    expect_equal(table["disease", "AIC"], stats::AIC(without), tolerance = 1e-6)
    expect_identical(table["disease", "Df"], 3)
    expect_equal(table["disease", "LRT"], 2 * (logLik(fit)[1L] - logLik(without)[1L]),
                 tolerance = 1e-5)
    expect_equal(extractAIC(fit), c(attr(logLik(fit), "df"), stats::AIC(fit)))
    expect_equal(table["<none>", "AIC"], stats::AIC(fit))
  }
  expect_identical(rownames(drop1(fit, ~ sex)), c("<none>", "sex"))
  expect_error(drop1(fit, "id"), "^scope: must name fixed terms of the model \\(age, sex, disease\\)")
})

test_that("the null log-likelihood of a sparse maximum-likelihood fit is that at zero", {
  skip_without_native_fit()
  # sparse storage on small data: the search's evaluations settle in runs
  # of Newton steps, each starting where the one before ended
  nafld <- subset(survival::nafld1, !is.na(bmi) & !is.na(case.id))
  f <- Surv(futime, status) ~ age + male + bmi
  fit <- coxre(f, data = nafld, random = ~ case.id)
  expect_identical(fit$random.terms$storage, "sparse")
  expect_equal(fit$loglik[["null"]], survival::coxph(f, data = nafld)$loglik[1L],
               tolerance = 1e-10)
  expect_gt(fit$loglik[["fitted"]], fit$loglik[["null"]])
})
