# A random slope's variable in other units is the same model, and a valid
# covariance matrix is a valid penalty however ill-conditioned it is.

units_lung <- function() {
  d <- survival::lung
  d <- d[!is.na(d$inst), c("time", "status", "age", "sex", "inst")]
  d$status <- d$status - 1
  d$age10 <- d$age / 10
  d$inst <- factor(d$inst)
  d
}

# A 2 x 2 covariance of condition number `condition`: eigenvalues `size`
# and size / condition along axes turned by `angle`.
conditioned_covariance <- function(condition, size = 0.2, angle = 0.3) {
  Q <- matrix(c(cos(angle), sin(angle), -sin(angle), cos(angle)), 2)
  Q %*% diag(c(size, size / condition)) %*% t(Q)
}

test_that("ill-conditioned covariances give coxph's ridge fit", {
  skip_without_native_fit()
  d <- units_lung()
  ind <- level_indicators(d$inst, levels(d$inst))
  Z <- cbind(ind, ind * d$age10)
  reported <- matrix(c(1e-6, -1.78268481482771e-5, -1.78268481482771e-5, 0.2), 2)
  cases <- c(list(reported), lapply(10^c(2, 4, 6, 8, 10, 12), conditioned_covariance))
  for (S in cases) {
    condition <- kappa(S, exact = TRUE)
    label <- sprintf("condition %.3g", condition)
    # the penalty's rounding errors grow with its condition number; with a
    # smaller eps the penalized log-likelihood of the last cases does not
    # settle within its own rounding
    run <- with_warnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                               random = ~ (1 + age10 | inst), variance = list(S)))
    fit <- run$value
    # a correlation within 1e-4 of 1 or -1 is a singular covariance, and says so
    singular <- abs(stats::cov2cor(S)[1L, 2L]) > 1 - 1e-4
    expect_identical(run$messages, if (singular) grep("singular fit", run$messages, value = TRUE)
                                   else character(0), label = label)
    expect_identical(length(run$messages), as.integer(singular), label = label)
    expect_true(fit$converged, label = label)
    ridge <- ridge_fit(d, "age10 + sex", Z, kronecker(S, diag(nlevels(d$inst))))
    b <- unlist(ranef(fit)[[1L]], use.names = FALSE)
    expect_lt(max(abs(fit$coefficients / ridge$fixed - 1)), max(1e-7, 1e-16 * condition),
              label = label)
    expect_lt(max(abs(b - ridge$random)), max(1e-6, 1e-15 * condition) * max(abs(ridge$random)),
              label = label)
    expect_lt(abs(fit$integrated.loglik - ridge$criterion), max(1e-7, 1e-15 * condition),
              label = label)
    expect_identical(unname(VarCorr(fit)[[1L]]), S, label = label)
    expect_true(all(diag(vcov(fit)) > 0), label = label)
  }
  # Stopped by the iteration limit on a halved step (eps = 1e-12 lies below
  # the rounding of this penalized log-likelihood): the numbers reported are
  # those at the coefficients returned
  S <- conditioned_covariance(1e10)
  ridge <- ridge_fit(d, "age10 + sex", Z, kronecker(S, diag(nlevels(d$inst))))
  for (limit in c(5L, 7L, 12L)) {
    run <- with_warnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                               random = ~ (1 + age10 | inst), variance = list(S),
                               control = coxre.control(eps = 1e-12, iter.max = limit)))
    stopped <- run$value
    expect_true(any(grepl("iteration limit reached", run$messages)), label = limit)
    expect_lt(abs(stopped$integrated.loglik - ridge$criterion), 1e-6, label = limit)
    expect_identical(stopped$dropped.pivots, 0L, label = limit)
    expect_equal(unname(sqrt(diag(vcov(stopped)))), unname(sqrt(diag(ridge$var))),
                 tolerance = 1e-6, label = limit)
  }
  # the maximum-likelihood fit of the model and its profile
  ml <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                               random = ~ (1 + age10 | inst)))
  p <- profile(ml, which = 2L, variances = ml$variance[[2L]] * c(0.5, 2), cores = 1L)
  expect_true(all(is.finite(p$integrated.loglik)))
  expect_true(all(p$integrated.loglik <= ml$integrated.loglik + 1e-4))
  slope <- names(ml$variance)[2L]
  expect_warning(ci <- confint(ml, sprintf("var(%s)", slope)),
                 "reaches the lower bound of the search")
  expect_identical(ci[1L, 1L], 0)
  # the refitted criterion (the other parameters re-maximized by the
  # variance search, within its tolerance) crosses max - 1.92 there
  around <- ci[1L, 2L] * c(0.98, 1.02)
  upper <- profile(ml, which = 2L, variances = around, cores = 1L)
  falls <- ml$integrated.loglik - upper$integrated.loglik[match(around, upper$variance)]
  expect_lt(falls[1L], stats::qchisq(0.95, 1) / 2)
  expect_gt(falls[2L], stats::qchisq(0.95, 1) / 2)
  # and perturbations of the reported covariance are penalties too
  set.seed(21)
  reported <- matrix(c(1e-6, -1.78268481482771e-5, -1.78268481482771e-5, 0.2), 2)
  for (i in 1:20) {
    S <- reported * exp(stats::rnorm(1, sd = 0.002)) * c(1, exp(stats::rnorm(1, sd = 0.002)))
    S[1L, 2L] <- S[2L, 1L] <- reported[1L, 2L] * exp(stats::rnorm(1, sd = 0.002))
    fit <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                  random = ~ (1 + age10 | inst), variance = list(S)))
    expect_true(fit$converged && all(diag(vcov(fit)) > 0), label = i)
  }
})

test_that("a slope variable in other units is the same model, at a given covariance and by ML", {
  skip_without_native_fit()
  d <- units_lung()
  S <- matrix(c(0.2, -0.02, -0.02, 0.05), 2)
  # either native engine (the block engine with the level blocks of sparse storage)
  fit_at <- function(scale, variance, engine) {
    d$ax <- d$age10 * scale
    coxre(Surv(time, status) ~ age10 + sex, data = d, random = ~ (1 + ax | inst),
          variance = variance, engine = engine, sparse = engine == "blocks",
          control = coxre_tight())
  }
  for (engine in c("coxfit", "blocks")) {
    base <- fit_at(1, list(S), engine)
    expect_identical(base$engine, engine)
    for (scale in 10^c(-7, -3, 3, 7)) {
      D <- diag(c(1, 1 / scale))
      fit <- fit_at(scale, list(D %*% S %*% D), engine)
      label <- sprintf("%s, scale %g", engine, scale)
      expect_equal(fit$coefficients, base$coefficients, tolerance = 1e-9, label = label)
      expect_equal(fit$var, base$var, tolerance = 1e-8, label = label)
      expect_equal(fit$loglik, base$loglik, tolerance = 1e-12, label = label)
      expect_equal(fit$integrated.loglik, base$integrated.loglik, tolerance = 1e-12, label = label)
      b <- as.matrix(ranef(fit)[[1L]])
      expect_equal(unname(b %*% diag(c(1, scale))), unname(as.matrix(ranef(base)[[1L]])),
                   tolerance = 1e-8, label = label)
      condvar <- attr(ranef(fit, condVar = TRUE)[[1L]], "condVar")
      expect_equal(unname(condvar[2L, 2L, ] * scale^2),
                   unname(attr(ranef(base, condVar = TRUE)[[1L]], "condVar")[2L, 2L, ]),
                   tolerance = 1e-8, label = label)
    }
  }

  # A covariance whose variances span more than a double's precision (a
  # slope variance meant for other units) is still the same model in the
  # variable's units: ax = 1e12 age10 at S is age10 at D S D
  for (scale in 10^c(-12, 12)) {
    d$ax <- d$age10 * scale
    D <- diag(c(1, scale))
    label <- sprintf("S at scale %g", scale)
    fit <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                  random = ~ (1 + ax | inst), variance = list(S)))
    same <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                   random = ~ (1 + age10 | inst), variance = list(D %*% S %*% D)))
    expect_equal(fit$integrated.loglik, same$integrated.loglik, tolerance = 1e-12, label = label)
    expect_equal(fit$coefficients, same$coefficients, tolerance = 1e-9, label = label)
    expect_equal(fit$var, same$var, tolerance = 1e-8, label = label)
  }

  # By ML: simulated groups with a well-determined covariance
  g <- grouped_data(20, 30, diag(c(0.5, 0.3, 0.01)) + 0.05, seed = 2)
  ml_at <- function(scale) {
    g$xs <- g$x1 * scale
    coxre(Surv(time, status) ~ x1 + x2, data = g, random = ~ (1 + xs | g),
          control = coxre_tight())
  }
  base <- ml_at(1)
  for (scale in 10^c(-7, -3, 3, 7)) {
    fit <- ml_at(scale)
    label <- sprintf("ML, scale %g", scale)
    D <- diag(c(1, scale))
    expect_lt(abs(fit$integrated.loglik - base$integrated.loglik), 1e-7, label = label)
    expect_equal(unname(D %*% VarCorr(fit)[[1L]] %*% D), unname(VarCorr(base)[[1L]]),
                 tolerance = 1e-3, label = label)
    expect_equal(fit$coefficients, base$coefficients, tolerance = 1e-5, label = label)
  }

  # age in days on lung reaches the maximum that age in decades does
  decades <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                    random = ~ (1 + age10 | inst)))
  d$days <- d$age * 365.25
  days <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                 random = ~ (1 + days | inst)))
  expect_lt(abs(days$integrated.loglik - decades$integrated.loglik), 1e-3)
  # and so do the extreme units, where the fit's covariance (both variances
  # at their bounds) spans more than a double's precision in the user's units
  for (scale in 10^c(-7, 7)) {
    d$ax <- d$age10 * scale
    label <- sprintf("lung by ML, scale %g", scale)
    fit <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                  random = ~ (1 + ax | inst)))
    expect_lt(abs(fit$integrated.loglik - decades$integrated.loglik), 1e-4, label = label)
    expect_equal(fit$coefficients, decades$coefficients, tolerance = 1e-5, label = label)
    expect_equal(VarCorr(fit)[[1L]][1L, 1L], VarCorr(decades)[[1L]][1L, 1L], tolerance = 1e-3,
                 label = label)
  }
})

test_that("a slope variable that is 0 everywhere, or beyond a double's range in its units, is an error naming it", {
  skip_without_native_fit()
  d <- units_lung()
  d$zero <- 0
  cases <- list(list(~ (0 + zero | inst), NULL), list(~ (0 + zero | inst), 0.5),
                list(~ (1 + zero | inst), NULL), list(~ inst + (0 + zero | sex), c(0.5, 0.5)))
  for (case in cases)
    expect_error(coxre(Surv(time, status) ~ age10, data = d, random = case[[1L]],
                       variance = case[[2L]]),
                 "random: slope variable zero is 0 in every observation", label = deparse1(case[[1L]]))
  # values whose slope variances lie beyond a double's range in their units
  # (those up to 1e+-120 fit, as the units test shows of 1e+-12)
  for (size in c(1e200, 1e-200, 1e125)) {
    d$ax <- d$age10 * size
    expect_error(coxre(Surv(time, status) ~ age10, data = d, random = ~ (1 + ax | inst)),
                 sprintf("random: slope variable ax has values of the order of %.0e, in whose units its random slopes' variances lie beyond the range of a double; rescale it",
                         2^round(log2(size * sqrt(mean(d$age10^2))))), fixed = TRUE, label = size)
  }
  d$ax <- d$age10 * 1e-120
  fit <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = d,
                                random = ~ (1 + ax | inst)))
  expect_equal(fit$integrated.loglik, -737.8109, tolerance = 1e-6)
})

test_that("the search bounds of a slope variance are on its variable's scale, and reported so", {
  skip_without_native_fit()
  cgd <- survival::cgd
  scale <- 2^round(log2(sqrt(mean(cgd$age^2))))
  run <- with_warnings(coxre(Surv(tstart, tstop, status) ~ treat + age + inherit, data = cgd,
                             random = ~ center + (0 + age | center)))
  fit <- run$value
  messages <- run$messages
  bound <- fit$control$ml.bounds[1L] / scale^2
  expect_equal(fit$variance[["0 + age | center"]] / bound, 1, tolerance = 1e-6)
  expect_true(any(grepl(sprintf("variance of 0 + age | center is at the lower bound of the search (%g)",
                                bound), messages, fixed = TRUE)))
  # the same model in months: the bound moves with the units (within the
  # rounding of the scale to a power of 2), the fit at it is the same
  cgd$months <- cgd$age * 12
  months <- suppressWarnings(coxre(Surv(tstart, tstop, status) ~ treat + age + inherit,
                                   data = cgd, random = ~ center + (0 + months | center)))
  month_scale <- 2^round(log2(sqrt(mean(cgd$months^2))))
  expect_equal(months$variance[[2L]] / (fit$control$ml.bounds[1L] / month_scale^2), 1,
               tolerance = 1e-6)
  expect_equal(months$integrated.loglik, fit$integrated.loglik, tolerance = 1e-8)
  expect_equal(months$variance[[1L]], fit$variance[[1L]], tolerance = 1e-5)
})
