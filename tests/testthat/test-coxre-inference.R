# Tests, intervals, profiles, accessors and tidy output of coxre fits.

test_that("anova of two fits is the likelihood-ratio test on the integrated log-likelihood", {
  skip_without_native_fit()
  rats <- survival::rats
  fit0 <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
  fit1 <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter)
  table <- anova(fit1, fit0)
  expect_s3_class(table, "anova")
  expect_identical(rownames(table), c("fit0", "fit1"))
  expect_identical(table$Df, c(2, 3))
  chisq <- 2 * (fit1$integrated.loglik - fit0$integrated.loglik)
  expect_equal(table$Chisq[2L], chisq, tolerance = 1e-12)
  expect_equal(table[["Pr(>Chisq)"]][2L], stats::pchisq(chisq, 1, lower.tail = FALSE),
               tolerance = 1e-12)
  expect_equal(table$AIC, c(stats::AIC(fit0), stats::AIC(fit1)))
  expect_true(any(grepl("boundary", attr(table, "heading"))))
  # against the model without the random term: coxph's partial likelihood,
  # one variance parameter apart
  plain <- survival::coxph(Surv(time, status) ~ rx, data = rats)
  table <- anova(fit0, plain)
  expect_identical(table$`Chi Df`, c(NA, 1))
  expect_identical(rownames(anova(fit0, survival::coxph(Surv(time, status) ~ rx, data = rats))),
                   c("model 2", "fit0"))
  expect_equal(table$Chisq[2L], 2 * (fit0$integrated.loglik - plain$loglik[2L]), tolerance = 1e-12)
  expect_error(anova(fit0, coxre(Surv(time, status) ~ rx, data = rats[-1, ], random = ~ litter)),
               "different numbers of observations")
})

test_that("anova of one fit gives Wald tests of its terms", {
  skip_without_native_fit()
  model <- coxre_models()$kidney
  fit <- coxre_model_fit(model, variance = 0.4)
  table <- anova(fit)
  expect_identical(rownames(table), c("age", "sex", "disease"))
  expect_identical(table$Df, c(1, 1, 3))
  at <- grep("^disease", names(fit$coefficients))
  b <- fit$coefficients[at]
  expect_equal(table$Chisq[3L], as.double(t(b) %*% solve(fit$var[at, at]) %*% b), tolerance = 1e-10)
  expect_equal(table$Chisq[1L], (fit$coefficients[["age"]])^2 / fit$var[1L, 1L], tolerance = 1e-10)
  expect_equal(table[["Pr(>Chisq)"]], stats::pchisq(table$Chisq, table$Df, lower.tail = FALSE))
})

test_that("the ends of a variance's interval lie where the refitted criterion falls by 1.92", {
  skip_without_native_fit()
  for (sparse in c(TRUE, FALSE)) {
    fit <- coxre(Surv(time, status) ~ rx, data = survival::rats, random = ~ litter,
                 control = coxre.control(sparse = sparse))
    ci <- confint(fit)
    expect_identical(rownames(ci), c("rx", "var(litter)"))
    se <- sqrt(fit$var[1L, 1L])
    expect_equal(ci["rx", ], fit$coefficients[["rx"]] + c(-1, 1) * stats::qnorm(0.975) * se,
                 ignore_attr = TRUE)
    v <- ci["var(litter)", ]
    expect_true(v[1L] < fit$variance[[1L]] && fit$variance[[1L]] < v[2L])
    for (end in v) {
      refit <- coxre(Surv(time, status) ~ rx, data = survival::rats, random = ~ litter,
                     variance = end, control = coxre.control(sparse = sparse, eps = 1e-12,
                                                             iter.max = 200))
      expect_lt(abs(refit$integrated.loglik - (fit$integrated.loglik - stats::qchisq(0.95, 1) / 2)),
                2e-3)
    }
    expect_identical(rownames(confint(fit, "var(litter)", level = 0.5)), "var(litter)")
    expect_lt(diff(confint(fit, "var(litter)", level = 0.5)[1L, ]), diff(v))
  }
  expect_error(confint(fit, "var(x)"), "parm: must name")
})

test_that("a profile holds refits at its variances, spread over worker processes", {
  skip_without_native_fit()
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter)
  grid <- c(0.1, 0.5, 2)
  p <- profile(fit, variances = grid, cores = 2)
  expect_s3_class(p, "coxre.profile")
  expect_identical(p$variance, sort(c(grid, fit$variance[[1L]])))
  for (v in grid)
    expect_equal(p$integrated.loglik[p$variance == v],
                 coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter,
                       variance = v, control = coxre_tight())$integrated.loglik,
                 tolerance = 1e-8)
  expect_true(all(p$integrated.loglik <= fit$integrated.loglik + 1e-9))
  expect_identical(sign(p$zeta), sign(log(p$variance) - log(fit$variance[[1L]])))
  expect_identical(sum(p$zeta == 0), 1L)
  expect_equal(abs(p$zeta), sqrt(2 * (fit$integrated.loglik - p$integrated.loglik)))
  pdf(NULL)
  expect_identical(plot(p), p)
  grDevices::dev.off()
  # with two terms, a point of the profile maximizes over the other variance
  lung <- survival::lung
  two <- coxre(Surv(time, status) ~ age, data = lung, random = ~ inst + ph.ecog)
  p2 <- profile(two, which = "ph.ecog", variances = 0.05, cores = 1)
  value <- p2$integrated.loglik[p2$variance == 0.05]
  for (other in two$variance[["inst"]] * c(0.5, 2))
    expect_gt(value, coxre(Surv(time, status) ~ age, data = lung, random = ~ inst + ph.ecog,
                           variance = c(other, 0.05),
                           control = coxre_tight())$integrated.loglik)
  expect_error(profile(coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
                             variance = 1)), "profile: the fit's variances were given")
})

test_that("the accessors give the fit's parts; conditional variances are coxph's", {
  skip_without_native_fit()
  model <- coxre_models()$kidney
  for (sparse in c(TRUE, FALSE)) {
    fit <- coxre_model_fit(model, variance = 0.4, control = coxre_tight(sparse = sparse))
    theirs <- coxph_model(model, sprintf(
      "frailty(id, distribution = 'gaussian', theta = 0.4, method = 'fixed', sparse = %s)",
      sparse))
    p <- length(fit$coefficients)
    expected <- if (sparse) theirs$fvar else diag(theirs$var)[-seq_len(p)]
    re <- ranef(fit, condVar = TRUE)$id
    expect_lt(relative_error(unname(attr(re, "condVar")), expected), 1e-6)
    expect_identical(names(attr(re, "condVar")), names(re))
    expect_null(attr(ranef(fit)$id, "condVar"))
  }
  expect_identical(fixef(fit), fit$coefficients)
  expect_identical(nobs(fit), fit$nevent)
  expect_null(fit$model)
  kept <- coxre(model$formula, data = model$data, random = ~ id, variance = 0.4,
                model = TRUE, x = TRUE, control = coxre_tight(sparse = FALSE))
  expect_identical(stats::model.frame(kept), kept$model)
  expect_identical(stats::model.frame(fit), kept$model)
  expect_identical(stats::model.matrix(fit), kept$x)
  expect_identical(colnames(stats::model.matrix(fit)), names(fit$coefficients))
  expect_equal(stats::model.matrix(fit),
               stats::model.matrix(~ age + sex + disease, model$data)[, -1], ignore_attr = TRUE)
  expect_equal(stats::BIC(fit), -2 * fit$integrated.loglik + log(fit$nevent) * p)
})

test_that("tidy, glance and augment give the fit's numbers, through broom too", {
  skip_without_native_fit()
  skip_if_not_installed("generics")
  fit <- coxre(Surv(time, status) ~ rx + sex, data = survival::rats, random = ~ litter)
  fixed <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(fixed$term, names(fit$coefficients))
  expect_identical(fixed$estimate, unname(fit$coefficients))
  expect_identical(fixed$std.error, unname(sqrt(diag(fit$var))))
  expect_equal(as.matrix(fixed[c("conf.low", "conf.high")]),
               unname(confint(fit, names(fit$coefficients))), ignore_attr = TRUE)
  expect_equal(generics::tidy(fit, exponentiate = TRUE)$estimate, exp(unname(fit$coefficients)))
  pars <- generics::tidy(fit, effects = "ran_pars", scales = "vcov")
  expect_identical(pars$group, "litter")
  expect_identical(pars$estimate, unname(fit$variance))
  expect_identical(generics::tidy(fit, effects = "ran_pars")$estimate, sqrt(unname(fit$variance)))
  one <- generics::glance(fit)
  expect_identical(nrow(one), 1L)
  expect_identical(one$logLik, fit$integrated.loglik)
  expect_identical(one$null.logLik, fit$loglik[["null"]])
  expect_identical(c(one$n, one$nevent, one$iter), c(fit$n, fit$nevent, fit$iter))
  expect_identical(one$converged, fit$converged)
  expect_identical(one$AIC, stats::AIC(fit))
  aug <- generics::augment(fit)
  expect_identical(nrow(aug), fit$n)
  expect_identical(aug$.fitted, unname(predict(fit)))
  expect_identical(aug$.resid, unname(residuals(fit)))
  new <- generics::augment(fit, newdata = survival::rats[1:4, ], type.predict = "risk",
                           se_fit = TRUE)
  expect_identical(new$.fitted, unname(predict(fit, survival::rats[1:4, ], type = "risk")))
  none <- coxre(Surv(time, status) ~ 1, data = survival::rats, random = ~ litter,
                variance = 0.5)
  expect_identical(names(generics::tidy(none)), names(generics::tidy(fit)))
  expect_identical(nrow(generics::tidy(none)), 0L)
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fit), generics::tidy(fit))
  expect_identical(broom::glance(fit), one)
})

test_that("tidy gives the variances and correlation of a term of correlated effects", {
  skip_without_native_fit()
  skip_if_not_installed("generics")
  fit <- coxre(Surv(time, status) ~ rx, data = survival::rats, random = ~ (1 + rx | litter),
               variance = list(`1 + rx | litter` = matrix(c(0.5, 0.1, 0.1, 0.3), 2)))
  pars <- generics::tidy(fit, effects = "ran_pars")
  expect_identical(pars$term, c("sd__(Intercept)", "sd__rx", "cor__(Intercept).rx"))
  expect_equal(pars$estimate, c(sqrt(0.5), sqrt(0.3), 0.1 / sqrt(0.5 * 0.3)))
  pars <- generics::tidy(fit, effects = "ran_pars", scales = "vcov")
  expect_identical(pars$term, c("var__(Intercept)", "var__rx", "cov__(Intercept).rx"))
  expect_equal(pars$estimate, c(0.5, 0.3, 0.1))
  expect_error(profile(fit), "profile: the fit's variances were given")
})

# Simulated data with a correlated random intercept and slope.
correlated_data <- function() {
  set.seed(11)
  n <- 240L
  g <- rep(1:12, each = 20L)
  x <- stats::rnorm(n)
  b0 <- stats::rnorm(12L, 0, 0.7)
  b1 <- 0.5 * b0 + stats::rnorm(12L, 0, 0.4)
  time <- stats::rexp(n, exp(0.5 * x + b0[g] + b1[g] * x))
  censor <- stats::rexp(n, 0.3)
  data.frame(time = pmin(time, censor), status = as.integer(time <= censor), x = x,
             g = factor(g))
}

test_that("the variances of a term of correlated effects are profiled with the rest re-maximized", {
  skip_without_native_fit()
  d <- correlated_data()
  f <- Surv(time, status) ~ x
  fit <- coxre(f, data = d, random = ~ (1 + x | g))
  labels <- names(fit$variance)
  # the criterion at variance v of column j, maximized over the other
  # variance and the correlation by a plain search over fits at given
  # covariances (an independent route)
  held <- function(j, v) {
    S <- fit$covariance[[1L]]
    at <- function(par) {
      sd <- sqrt(c(v, exp(par[1L])))[if (j == 1L) 1:2 else 2:1]
      Sigma <- diag(sd^2)
      Sigma[1L, 2L] <- Sigma[2L, 1L] <- tanh(par[2L]) * sd[1L] * sd[2L]
      coxre(f, data = d, random = ~ (1 + x | g), variance = list(Sigma),
            control = coxre_tight())$integrated.loglik
    }
    start <- c(log(S[3L - j, 3L - j]), atanh(stats::cov2cor(S)[1L, 2L]))
    stats::optim(start, at, control = list(fnscale = -1, reltol = 1e-12, maxit = 400))$value
  }
  ci <- confint(fit)
  expect_identical(rownames(ci), c("x", sprintf("var(%s)", labels)))
  target <- fit$integrated.loglik - stats::qchisq(0.95, 1) / 2
  for (j in 1:2) {
    v <- ci[sprintf("var(%s)", labels[j]), ]
    expect_true(v[1L] < fit$variance[[j]] && fit$variance[[j]] < v[2L])
    for (end in v)
      expect_lt(abs(held(j, end) - target), 2e-3)
  }
  grid <- fit$variance[[2L]] * c(0.3, 3)
  p <- profile(fit, which = labels[2L], variances = grid, cores = 1)
  expect_identical(unique(p$term), labels[2L])
  expect_identical(p$variance, sort(c(grid, fit$variance[[2L]])))
  expect_true(all(p$integrated.loglik <= fit$integrated.loglik + 1e-9))
  for (v in grid)
    expect_lt(abs(p$integrated.loglik[p$variance == v] - held(2L, v)), 1e-4)
  # a term's name stands for all its variances
  expect_identical(unique(profile(fit, variances = 0.2, cores = 1)$term), labels)
  pars <- generics::tidy(fit, effects = "ran_pars", conf.int = TRUE, scales = "vcov")
  expect_equal(unname(as.matrix(pars[1:2, c("conf.low", "conf.high")])), unname(ci[-1L, ]))
  expect_true(is.na(pars$conf.low[3L]))
})

test_that("a term of correlated effects counts its covariance parameters", {
  skip_without_native_fit()
  kidney <- survival::kidney
  one <- suppressWarnings(coxre(Surv(time, status) ~ age, data = kidney, random = ~ disease))
  two <- suppressWarnings(coxre(Surv(time, status) ~ age, data = kidney,
                                random = ~ (1 + age | disease)))
  expect_identical(attr(logLik(two), "df"), 4L)
  table <- anova(one, two)
  expect_identical(table$`Chi Df`, c(NA, 2))
  expect_equal(table$Chisq[2L], 2 * (two$integrated.loglik - one$integrated.loglik))
})

test_that("conditional covariances of correlated effects are those of coxph's ridge fit", {
  skip_without_native_fit()
  # b_l = L u_l with u_l ~ N(0, I): a ridge penalty u'u / 2 on the columns
  # (1, rx) L of each litter
  rats <- survival::rats
  S <- matrix(c(0.5, 0.1, 0.1, 0.3), 2)
  fit <- coxre(Surv(time, status) ~ sex, data = rats, random = ~ (1 + rx | litter),
               variance = list(S), control = coxre_tight())
  effects <- ranef(fit, condVar = TRUE)[[1L]]
  L <- t(chol(S))
  g <- as.integer(factor(rats$litter))
  q <- max(g)
  z <- matrix(0, nrow(rats), 2L * q)
  for (l in seq_len(q))
    z[g == l, 2L * l - 1:0] <- cbind(1, rats$rx[g == l]) %*% L
  ph <- survival::coxph(Surv(time, status) ~ sex + survival::ridge(z, theta = 1, scale = FALSE),
                        data = rats, control = coxph_tight())
  V <- ph$var[-1L, -1L]
  u <- ph$coefficients[-1L]
  condvar <- attr(effects, "condVar")
  expect_identical(dim(condvar), c(2L, 2L, q))
  for (l in seq_len(q)) {
    at <- 2L * l - 1:0
    expect_lt(relative_error(condvar[, , l], L %*% V[at, at] %*% t(L)), 1e-6)
    expect_lt(relative_error(unlist(effects[l, ]), as.vector(L %*% u[at])), 1e-6)
  }
})

test_that("an aliased coefficient counts in no degrees of freedom, as coxph's NA coefficients", {
  skip_without_native_fit()
  d <- survival::rats
  d$rx2 <- 2 * d$rx
  for (case in c("given", "estimated", "none")) {
    fit_of <- function(formula) {
      random <- if (case == "none") NULL else ~ litter
      suppressWarnings(coxre(formula, data = d, random = random,
                             variance = if (case == "given") 0.5))
    }
    aliased <- fit_of(Surv(time, status) ~ rx + rx2 + sex)
    single <- fit_of(Surv(time, status) ~ rx + sex)
    expect_identical(aliased$aliased, "rx2", info = case)
    expect_identical(single$aliased, character(0), info = case)
    expect_identical(attr(logLik(aliased), "df"), attr(logLik(single), "df"), info = case)
    expect_equal(AIC(aliased), AIC(single), tolerance = 1e-6, info = case)
    a <- summary(aliased)
    s <- summary(single)
    for (test in c("logtest", "waldtest", "sctest"))
      expect_equal(a[[test]], s[[test]], tolerance = 1e-5, info = paste(case, test))
  }
  plain <- survival::coxph(Surv(time, status) ~ rx + rx2 + sex, data = d)
  without_random <- suppressWarnings(coxre(Surv(time, status) ~ rx + rx2 + sex, data = d))
  expect_identical(attr(logLik(without_random), "df"), attr(logLik(plain), "df"))
  # a coefficient that runs away is estimated, not aliased
  lung <- survival::lung[!is.na(survival::lung$inst), ]
  lung$sep <- as.numeric(lung$time < stats::median(lung$time) & lung$status == 2)
  runaway <- suppressWarnings(coxre(Surv(time, status) ~ age + sep, data = lung,
                                    random = ~ inst, variance = 0.5))
  expect_identical(runaway$aliased, character(0))
  expect_identical(attr(logLik(runaway), "df"), 2L)
  # a fit made before fits recorded what is aliased counts every coefficient
  old <- aliased
  old$aliased <- NULL
  expect_identical(attr(logLik(old), "df"), 3L)
})

test_that("anova of a fit with an aliased coefficient tests what is identified; a fit twice is one model twice", {
  skip_without_native_fit()
  d <- survival::rats
  d$rx2 <- 2 * d$rx
  aliased <- suppressWarnings(coxre(Surv(time, status) ~ rx + rx2 + sex, data = d,
                                    random = ~ litter, variance = 0.5))
  expect_identical(aliased$dropped.pivots, 1L)
  expect_true(is.na(vcov(aliased)["rx2", "rx2"]))
  table <- anova(aliased)
  single <- anova(coxre(Surv(time, status) ~ rx + sex, data = d, random = ~ litter,
                        variance = 0.5))
  expect_equal(table["sex", ], single["sex", ], tolerance = 1e-6)
  expect_identical(table["rx2", "Df"], 0)
  expect_true(is.na(table["rx2", "Chisq"]))
  # a term whose coefficients have a singular covariance: its rank
  d$litter_group <- factor(d$litter %% 3)
  f <- coxre(Surv(time, status) ~ rx + litter_group, data = d, random = ~ litter, variance = 0.5)
  expect_identical(anova(f)["litter_group", "Df"], 2)

  twice <- anova(f, f)
  expect_identical(rownames(twice), c("f", "f.1"))
  expect_identical(twice[["Chi Df"]], c(NA, 0))
  expect_true(all(is.na(twice[["Pr(>Chisq)"]])))
})
