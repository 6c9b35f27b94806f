# Random terms as lme4 writes them: independent terms with ||, factor
# slopes expanded by model.matrix(); singular fits said to be singular;
# a fit without random terms shown as a Cox model.

lung2_data <- function() transform(survival::lung, status = status - 1, age10 = age / 10)

test_that("(1 + x || g) is the independent intercept and slope", {
  skip_without_native_fit()
  lung2 <- lung2_data()
  f <- Surv(time, status) ~ age10 + sex
  bars <- coxre(f, data = lung2, random = ~ (1 + age10 || inst), variance = c(0.1, 0.01))
  terms <- coxre(f, data = lung2, random = ~ (1 | inst) + (0 + age10 | inst),
                 variance = c(0.1, 0.01))
  expect_identical(names(VarCorr(bars)), c("inst", "0 + age10 | inst"))
  expect_identical(bars$random.terms$type, c("intercept", "slope"))
  expect_equal(coef(bars), coef(terms), tolerance = 1e-12)
  expect_equal(ranef(bars), ranef(terms), tolerance = 1e-12)
  expect_equal(bars$integrated.loglik, terms$integrated.loglik, tolerance = 1e-12)
  # without an intercept, and over nested factors
  slopes <- coxre(f, data = lung2, random = ~ (0 + age10 + sex || inst), variance = 0.01)
  expect_identical(names(VarCorr(slopes)), c("0 + age10 | inst", "0 + sex | inst"))
  nested <- coxre(f, data = lung2, random = ~ (1 + age10 || inst/ph.ecog), variance = 0.01)
  expect_identical(names(VarCorr(nested)),
                   c("inst", "0 + age10 | inst", "inst:ph.ecog", "0 + age10 | inst:ph.ecog"))
  expect_error(coxre(f, data = lung2, random = ~ (age10:sex || inst), variance = 1),
               "^random: the variables of term \\(age10:sex \\|\\| \\.\\.\\.\\) cannot hold interactions")
})

test_that("a factor slope has the columns of model.matrix(), as numeric indicators would", {
  skip_without_native_fit()
  cgd <- survival::cgd
  cgd$rifn <- as.numeric(cgd$treat == "rIFN-g")
  f <- Surv(tstart, tstop, status) ~ age + inherit
  Sigma <- matrix(c(0.3, -0.05, -0.05, 0.2), 2)
  factor_slope <- coxre(f, data = cgd, random = ~ (1 + treat | center), variance = list(Sigma))
  numeric_slope <- coxre(f, data = cgd, random = ~ (1 + rifn | center), variance = list(Sigma))
  expect_identical(colnames(VarCorr(factor_slope)[[1L]]), c("(Intercept)", "treatrIFN-g"))
  expect_identical(colnames(ranef(factor_slope)[[1L]]), c("(Intercept)", "treatrIFN-g"))
  expect_equal(coef(factor_slope), coef(numeric_slope), tolerance = 1e-12)
  expect_equal(unname(as.matrix(ranef(factor_slope)[[1L]])),
               unname(as.matrix(ranef(numeric_slope)[[1L]])), tolerance = 1e-12)
  # new data: factor or character, its levels those of the fit
  rows <- cgd[c(1, 40, 90), ]
  expect_equal(predict(factor_slope, newdata = rows), predict(factor_slope)[c(1, 40, 90)],
               tolerance = 1e-12, ignore_attr = TRUE)
  rows$treat <- as.character(rows$treat)
  expect_equal(predict(factor_slope, newdata = rows), predict(factor_slope)[c(1, 40, 90)],
               tolerance = 1e-12, ignore_attr = TRUE)
  rows$treat[2] <- "other"
  expect_error(predict(factor_slope, newdata = rows),
               "^newdata: slope variable treat of random term 1 \\+ treat \\| center has levels not in the fit \\(other\\)")
  # without the intercept every level is a column; a logical is a factor
  levels_slope <- coxre(f, data = cgd, random = ~ (0 + treat | center), variance = list(Sigma))
  expect_identical(colnames(VarCorr(levels_slope)[[1L]]), c("treatplacebo", "treatrIFN-g"))
  expect_identical(levels_slope$random.terms$type, "correlated")
  logical_slope <- coxre(f, data = cgd, random = ~ (1 + I(treat == "placebo") | center),
                         variance = list(Sigma))
  expect_identical(colnames(VarCorr(logical_slope)[[1L]]),
                   c("(Intercept)", "I(treat == \"placebo\")TRUE"))
  expect_error(coxre(f, data = cgd, random = ~ (0 + treat | center), variance = 0.2),
               "^variance: term 0 \\+ treat \\| center needs a 2 x 2 covariance matrix")
})

test_that("a fit on the edge of the covariances is called singular", {
  skip_without_native_fit()
  lung2 <- lung2_data()
  f <- Surv(time, status) ~ age10 + sex
  # the correlated intercept and slope per institution: singular at the
  # maximum, both variances at the lower bound
  expect_warning(edge <- coxre(f, data = lung2, random = ~ (1 + age10 | inst)),
                 "^coxre: singular fit: the variance of \\(Intercept\\) in 1 \\+ age10 \\| inst is at the lower bound of the search \\(1e-06\\)")
  expect_true(coxre_singular(edge))
  expect_lt(max(diag(VarCorr(edge)[[1L]])), 2e-6)
  expect_output(print(edge), "Singular fit: the variance of \\(Intercept\\) in 1 \\+ age10 \\| inst")
  # a correlation within the tolerance of -1 or 1, at given covariances
  near <- matrix(c(0.2, 0.99995 * sqrt(0.2 * 0.01), 0.99995 * sqrt(0.2 * 0.01), 0.01), 2)
  expect_warning(given <- coxre(f, data = lung2, random = ~ (1 + age10 | inst),
                                variance = list(near)),
                 "singular fit: the correlation of \\(Intercept\\) and age10 in 1 \\+ age10 \\| inst is 0.99995")
  expect_true(coxre_singular(given))
  expect_false(coxre_singular(given, tolerance = 1e-5))
  # a regular fit is not singular
  rats <- coxre(Surv(time, status) ~ rx, data = survival::rats, random = ~ litter)
  expect_false(coxre_singular(rats))
  expect_identical(attr(coxre_singular(rats), "causes"), character(0))
  expect_error(coxre_singular(rats, tolerance = 2), "^tolerance: must be a single number")
})

test_that("a fit without random terms prints as a Cox model with its partial log-likelihood", {
  skip_without_native_fit()
  lung2 <- lung2_data()
  f <- Surv(time, status) ~ age10 + sex
  fit <- coxre(f, data = lung2)
  ph <- survival::coxph(f, data = lung2)
  printed <- capture.output(print(fit))
  expect_false(any(grepl("Integrated|Laplace|Random effects", printed)))
  line <- grep("^Partial log-likelihood", printed, value = TRUE)
  expect_match(line, sprintf("Partial log-likelihood = %s \\(null model %s\\)",
                             format(ph$loglik[2L], digits = 7L), format(ph$loglik[1L], digits = 7L)))
  expect_false(coxre_singular(fit))
})
