# The model frame of coxre(): strata, weights, offsets, subset, na.action,
# factor covariates, several grouping factors and random slopes give the fit
# of the internal layer on the data prepared by hand; and the methods.

frame_data <- function() {
  d <- survival::lung
  d$status <- d$status - 1
  set.seed(20240612)
  d$w <- stats::runif(nrow(d), 0.3, 2.5)
  d$o <- 0.002 * d$meal.cal          # NA where meal.cal is
  d$age10 <- d$age / 10
  d$ecog <- factor(d$ph.ecog)
  d
}

# The internal fit of the same model, on rows `keep` of `d`.
internal_fit <- function(d, keep, x, groups, slopes, theta, ...) {
  k <- d[keep, ]
  coxre_fit(survival::Surv(k$time, k$status), x[keep, , drop = FALSE], ...,
            groups = lapply(groups, function(g) g[keep]),
            slopes = lapply(slopes, function(s) list(x = s$x[keep], group = s$group[keep])),
            theta = theta)
}

expect_same_fit <- function(ours, internal, label) {
  p <- length(ours$coefficients)
  expect_equal(ours$coefficients, internal$fixed, tolerance = 1e-10, label = label)
  expect_equal(unname(unlist(ours$random[internal$terms$name], use.names = FALSE)),
               unname(internal$random), tolerance = 1e-10, label = label)
  expect_equal(ours$var, internal$var, tolerance = 1e-10, label = label)
  expect_equal(unname(ours$loglik), internal$loglik, tolerance = 1e-12, label = label)
  expect_identical(ours$iter, internal$iterations, label = label)
}

test_that("strata, weights, offset, subset and na.action build the internal fit's data", {
  skip_without_native_fit()
  d <- frame_data()
  ctl <- coxre_tight(iter.min = 40L, sparse = TRUE)
  fit <- coxre(Surv(time, status) ~ age + ph.karno + strata(sex) + offset(o), data = d,
               random = ~ ecog + inst + (0 + age10 | ecog), variance = c(0.2, 0.5, 0.05),
               weights = w, subset = age > 45, ties = "breslow", control = ctl)
  keep <- stats::complete.cases(d[c("time", "status", "age", "ph.karno", "sex", "o", "ecog",
                                    "inst", "w")]) & d$age > 45
  expect_identical(fit$n, sum(keep))
  expect_identical(fit$nevent, as.integer(sum(d$status[keep])))
  expect_identical(sort(as.integer(names(fit$na.action))),
                   which(!stats::complete.cases(d[c("time", "status", "age", "ph.karno", "sex",
                                                    "o", "ecog", "inst", "w")]) & d$age > 45))
  # the term with most levels (inst) goes first and sparse
  expect_identical(fit$random.terms$storage, c("dense", "sparse", "dense"))
  expect_identical(fit$random.terms$name, c("ecog", "inst", "0 + age10 | ecog"))
  expect_identical(fit$random.terms$variable, c(NA, NA, "age10"))
  internal <- internal_fit(d, keep, cbind(age = d$age, ph.karno = d$ph.karno),
                           groups = list(inst = d$inst, ecog = d$ecog),
                           slopes = list(`0 + age10 | ecog` = list(x = d$age10, group = d$ecog)),
                           theta = c(0.5, 0.2, 0.05), strata = d$sex[keep],
                           weights = d$w[keep], offset = d$o[keep], ties = "breslow",
                           control = tight(iter.min = 40L))
  expect_same_fit(fit, internal, "right-censored")
  expect_identical(fit$variance, c(ecog = 0.2, inst = 0.5, `0 + age10 | ecog` = 0.05))
  expect_identical(fit$ngroups, c(ecog = 4L, inst = length(unique(d$inst[keep])),
                                  `0 + age10 | ecog` = 4L))
  # named variances in any order
  named <- coxre(Surv(time, status) ~ age + ph.karno + strata(sex) + offset(o), data = d,
                 random = ~ ecog + inst + (0 + age10 | ecog),
                 variance = c(`0 + age10 | ecog` = 0.05, inst = 0.5, ecog = 0.2),
                 weights = w, subset = age > 45, ties = "breslow", control = ctl)
  expect_identical(named$coefficients, fit$coefficients)
  # the linear predictor, by hand
  k <- d[keep, ]
  lp <- k$age * fit$coefficients[["age"]] + k$ph.karno * fit$coefficients[["ph.karno"]] + k$o +
    fit$random$inst[as.character(k$inst)] + fit$random$ecog[as.character(k$ecog)] +
    fit$random$`0 + age10 | ecog`[as.character(k$ecog)] * k$age10
  expect_equal(fit$linear.predictors, unname(lp), tolerance = 1e-12)
  expect_equal(predict(fit, reference = "zero"), fit$linear.predictors, ignore_attr = TRUE)
  expect_equal(unname(predict(fit, newdata = k, reference = "zero")), fit$linear.predictors,
               tolerance = 1e-12)
})

test_that("counting-process data, factor covariates and the dense storage", {
  skip_without_native_fit()
  cgd <- survival::cgd
  set.seed(5)
  cgd$w <- stats::runif(nrow(cgd), 0.5, 2)
  fit <- coxre(Surv(tstart, tstop, status) ~ treat + age + inherit + strata(hos.cat),
               data = cgd, random = ~ center + id, variance = c(0.3, 0.8), weights = w,
               control = coxre_tight(sparse = FALSE))
  x <- stats::model.matrix(~ treat + age + inherit, cgd)[, -1]
  internal <- coxre_fit(survival::Surv(cgd$tstart, cgd$tstop, cgd$status), x,
                        strata = cgd$hos.cat, weights = cgd$w,
                        groups = list(center = cgd$center, id = cgd$id), theta = c(0.3, 0.8),
                        sparse = FALSE, control = tight())
  expect_identical(fit$random.terms$storage, c("dense", "dense"))
  expect_identical(names(fit$coefficients), c("treatrIFN-g", "age", "inheritautosomal"))
  expect_same_fit(fit, internal, "counting process")
  expect_equal(predict(fit, newdata = cgd, reference = "zero"), fit$linear.predictors,
               tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("na.action: omit and exclude drop, fail and pass stop", {
  skip_without_native_fit()
  d <- frame_data()
  f <- Surv(time, status) ~ age + ph.karno
  omit <- coxre(f, data = d, random = ~ inst, variance = 0.5, na.action = na.omit)
  complete <- d[stats::complete.cases(d[c("time", "status", "age", "ph.karno", "inst")]), ]
  expect_identical(omit$n, nrow(complete))
  expect_s3_class(omit$na.action, "omit")
  by_hand <- coxre(f, data = complete, random = ~ inst, variance = 0.5)
  expect_identical(omit$coefficients, by_hand$coefficients)
  expect_identical(omit$random, by_hand$random)
  exclude <- coxre(f, data = d, random = ~ inst, variance = 0.5, na.action = na.exclude)
  expect_s3_class(exclude$na.action, "exclude")
  expect_identical(exclude$coefficients, omit$coefficients)
  expect_error(coxre(f, data = d, random = ~ inst, variance = 0.5, na.action = na.fail),
               "missing values")
  expect_error(coxre(f, data = d, random = ~ inst, variance = 0.5, na.action = na.pass),
               "formula: variable ph.karno has missing values left after na.action")
  # the random formula's variables are in the model frame too
  d$inst[5] <- NA
  expect_identical(coxre(Surv(time, status) ~ age, data = d, random = ~ inst,
                         variance = 0.5)$n, nrow(d) - 1L - sum(is.na(survival::lung$inst)))
  expect_error(coxre(Surv(time, status) ~ age, data = d, random = ~ inst, variance = 0.5,
                     na.action = na.pass),
               "random: variable inst has missing values left after na.action")
})

test_that("variables outside data, no random terms and no fixed effects", {
  skip_without_native_fit()
  d <- frame_data()
  d <- d[stats::complete.cases(d[c("ph.karno", "inst")]), ]
  time <- d$time; status <- d$status; age <- d$age; inst <- d$inst
  outside <- coxre(Surv(time, status) ~ age, random = ~ inst, variance = 0.4)
  inside <- coxre(Surv(time, status) ~ age, data = d, random = ~ inst, variance = 0.4)
  expect_identical(outside$coefficients, inside$coefficients)
  # without random terms: coxph
  plain <- coxre(Surv(time, status) ~ age + ph.karno, data = d, control = coxre_tight())
  ref <- survival::coxph(survival::Surv(time, status) ~ age + ph.karno, data = d,
                         control = coxph_tight())
  expect_lt(relative_error(plain$coefficients, ref$coefficients), 1e-9)
  expect_lt(relative_error(plain$var, ref$var), 1e-9)
  expect_identical(plain$random, stats::setNames(list(), character(0)))
  expect_identical(logLik(plain)[1], plain$integrated.loglik)
  expect_close(plain$integrated.loglik, ref$loglik[2], 1e-9)
  # only random effects
  only <- coxre(Surv(time, status) ~ 1, data = d, random = ~ inst, variance = 0.4)
  expect_length(only$coefficients, 0L)
  expect_identical(dim(only$var), c(0L, 0L))
  expect_equal(only$linear.predictors, unname(only$random$inst[as.character(d$inst)]))
})

test_that("predict adds known levels' random effects and 0 for allowed new ones", {
  skip_without_native_fit()
  d <- frame_data()
  d <- d[stats::complete.cases(d[c("ph.karno", "inst", "o")]), ]
  fit <- coxre(Surv(time, status) ~ age + ecog + offset(o), data = d,
               random = ~ inst + (0 + age10 | sex), variance = c(0.5, 0.02))
  new <- d[1:6, c("age", "ecog", "o", "inst", "age10", "sex")]
  new$inst[1:2] <- c(999, NA)
  new$sex[3] <- 7
  b <- fit$random
  fixed <- stats::model.matrix(~ age + ecog, new)[, -1] %*% fit$coefficients + new$o
  inst_effect <- ifelse(is.na(b$inst[as.character(new$inst)]), 0, b$inst[as.character(new$inst)])
  slope <- b$`0 + age10 | sex`[as.character(new$sex)]
  slope[is.na(slope)] <- 0
  pred <- function(...) predict(fit, ..., allow.new.levels = TRUE, reference = "zero")
  expect_equal(unname(pred(newdata = new)),
               as.vector(fixed) + unname(inst_effect) + unname(slope) * new$age10,
               tolerance = 1e-12)
  expect_identical(names(pred(newdata = new)), rownames(new))
  # a factor level seen in the fit keeps its coding when newdata lacks others
  one <- new[4, ]
  one$ecog <- factor(as.character(one$ecog))
  expect_equal(pred(newdata = one), pred(newdata = new)[4])
  expect_error(predict(fit, type = "risk", se.fit = NA), "se.fit: must be TRUE or FALSE")
  expect_error(predict(fit, newdata = 1:3), "newdata: must be a data frame")
})

test_that("the methods report the fit's components", {
  skip_without_native_fit()
  model <- coxre_models()$kidney
  fixed <- coxre_model_fit(model, variance = 0.3)
  ml <- coxre_model_fit(model)
  expect_identical(coef(fixed), fixed$coefficients)
  expect_identical(vcov(fixed), fixed$var)
  expect_identical(c(ranef(ml)), ml$random)
  expect_s3_class(ranef(ml), "ranef.coxre")
  expect_identical(nobs(ml), ml$nevent)
  expect_identical(ml$nevent, as.integer(sum(model$data$status)))
  for (fit in list(fixed, ml)) {
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_identical(as.numeric(ll), fit$integrated.loglik)
    expect_identical(attr(ll, "df"), length(fit$coefficients) + if (fit$variance.fixed) 0L else 1L)
    expect_identical(attr(ll, "nobs"), fit$nevent)
    expect_equal(stats::AIC(fit), -2 * fit$integrated.loglik + 2 * attr(ll, "df"))
  }
  expect_identical(fixed$profile, NULL)
  expect_identical(names(ml$profile), c("variance", "integrated.loglik"))
  expect_identical(ml$integrated.loglik >= max(ml$profile$integrated.loglik) - 1e-9, TRUE)
  s <- summary(ml)
  expect_s3_class(s, "summary.coxre")
  expect_identical(colnames(s$coefficients), c("coef", "exp(coef)", "se(coef)", "z", "p"))
  expect_equal(s$coefficients[, "se(coef)"], sqrt(diag(ml$var)))
  expect_equal(s$coefficients[, "p"], 2 * stats::pnorm(-abs(coef(ml) / sqrt(diag(ml$var)))))
  expect_identical(s$variances$variance, unname(ml$variance))
  printed <- capture.output(print(s))
  for (text in c("n = 76, number of events = 58", "se\\(coef\\)", "estimated by maximum",
                 "integrated \\(Laplace\\)", "iterations"))
    expect_true(any(grepl(text, printed)), label = text)
  expect_output(expect_identical(print(fixed), fixed), "variance given")
  expect_identical(names(fixed), c(
    "coefficients", "var", "random", "variance", "variance.fixed", "loglik",
    "partial.loglik", "integrated.loglik", "profile", "linear.predictors", "n", "nevent",
    "ngroups", "iter", "converged", "dropped.pivots", "engine", "block.sizes", "log.det",
    "ties", "call", "formula", "terms",
    "random.terms", "na.action", "means", "control", "xlevels", "contrasts",
    "offset.expressions", "random.formula", "y", "x", "weights", "strata", "model",
    "call.env", "assign", "random.design", "covariance", "random.condvar", "lower.bound", "aliased",
    "relationship"))
  expect_identical(fixed$ties, "efron")
  expect_identical(fixed$dropped.pivots, 0L)
  expect_true(fixed$converged)
})
