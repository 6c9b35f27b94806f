# Profiles and intervals of the variances finish on real data: they stay
# within the range the data support, take exact steps where the sparse
# storage's steps fail, and report a bound of the search as a bound.

# The fall of the refitted criterion below the fit's maximum at variance v.
profile_fall <- function(fit, name, v)
  fit$integrated.loglik - qemb:::coxre_profile_point(fit, name, v)$value

test_that("confint on nafld1 finishes: the upper end where the criterion falls by 1.92, the lower at the bound", {
  skip_without_native_fit()
  ml <- coxre(Surv(futime, status) ~ age + male + bmi, data = survival::nafld1,
              random = ~ case.id)
  expect_identical(ml$random.terms$storage, "sparse")
  expect_warning(ci <- confint(ml, "var(case.id)"),
                 "interval of the variance of case.id reaches the lower bound of the search")
  expect_identical(ci[1L, 1L], 0)
  expect_lt(abs(profile_fall(ml, "case.id", ci[1L, 2L]) - stats::qchisq(0.95, 1) / 2), 1e-4)
  # the bound itself lies within the interval
  expect_lt(profile_fall(ml, "case.id", ml$control$ml.bounds[1L]), stats::qchisq(0.95, 1) / 2)
  # the profile reaches the lower bound within the supported range
  p <- profile(ml, cores = 1L)
  expect_identical(attr(p, "ends")$end, c("bound", "beyond"))
  expect_equal(min(p$variance), ml$control$ml.bounds[1L])
  # a narrower level gives a narrower interval, its end where the fall is smaller
  narrow <- suppressWarnings(confint(ml, "var(case.id)", level = 0.5))
  expect_lt(narrow[1L, 2L], ci[1L, 2L])
  expect_lt(abs(profile_fall(ml, "case.id", narrow[1L, 2L]) - stats::qchisq(0.5, 1) / 2), 1e-4)
})

test_that("where the sparse storage's steps fail, a profile's refits take exact steps and keep the fit's criterion", {
  skip_without_native_fit()
  colon <- survival::colon
  d <- colon[colon$id <= 300, ]
  f <- Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere + nodes + extent +
    strata(etype)
  # (the search's own fits reach their iteration limit with this storage)
  ml <- suppressWarnings(coxre(f, data = d, random = ~ id, sparse = TRUE))
  v <- ml$variance[["id"]]
  # above the estimate the block-limited steps fail here
  beyond <- qemb:::coxre_profile_point(ml, "id", 1.6 * v)
  expect_true(beyond$exact)
  expect_null(beyond$error)
  sparse_refit <- tryCatch(suppressWarnings(qemb:::coxre_refit(ml, c(id = 1.6 * v))),
                           error = function(e) NULL)
  if (!is.null(sparse_refit))
    expect_gt(abs(sparse_refit$integrated.loglik - beyond$value), 1)
  # the value is the sparse storage's criterion at the exact maximum: the
  # dense fit's coefficients; its log-determinant is the exact one here, so
  # it is the dense fit's criterion too
  dense <- coxre(f, data = d, random = ~ id, variance = 1.6 * v, sparse = FALSE,
                 control = coxre_tight())
  at <- suppressWarnings(qemb:::coxre_refit(ml, c(id = 1.6 * v), start = dense, evaluate = TRUE))
  expect_equal(at$integrated.loglik, beyond$value, tolerance = 1e-12)
  expect_identical(at$log.det, "exact")
  expect_equal(beyond$value, dense$integrated.loglik, tolerance = 1e-10)

  p <- profile(ml, cores = 1L)
  below <- p[p$variance < v, ]
  above <- p[p$variance > v, ]
  expect_gte(nrow(below), 3L)
  expect_gte(nrow(above), 3L)
  # one maximum: the criterion falls away from the estimate on both sides
  expect_true(all(diff(below$integrated.loglik) > 0))
  expect_true(all(diff(above$integrated.loglik) < 0))
  # within the supported range: it stops at the first value beyond the 99.9% level
  level <- stats::qchisq(0.999, 1) / 2
  for (side in list(below, above)) {
    falls <- ml$integrated.loglik - side$integrated.loglik
    expect_identical(sum(falls > level), 1L)
  }
  expect_lt(max(p$variance), 10 * v)
  expect_identical(attr(p, "ends")$end, c("beyond", "beyond"))

  ci <- confint(ml, "var(id)")
  for (end in ci[1L, ])
    expect_lt(abs(profile_fall(ml, "id", end) - stats::qchisq(0.95, 1) / 2), 1e-4)
})

test_that("confint on degenerate fits gives ends, bounds or NA with a warning, not internal errors", {
  skip_without_native_fit()
  kidney <- survival::kidney
  rats <- survival::rats
  cases <- list(
    # sex is constant within the patients, and the sparse steps diverge far up
    list(Surv(time, status) ~ age + sex, kidney[kidney$id <= 30, ], ~ id),
    list(Surv(time, status) ~ age + sex, kidney, ~ id + disease),
    # rx separates the events of these litters
    list(Surv(time, status) ~ rx, rats[rats$litter <= 10, ], ~ litter))
  for (case in cases) {
    label <- deparse1(case[[3L]])
    ml <- suppressWarnings(coxre(case[[1L]], data = case[[2L]], random = case[[3L]]))
    run <- with_warnings(confint(ml))
    ci <- run$value
    messages <- run$messages
    ends <- ci[grepl("^var", rownames(ci)), , drop = FALSE]
    expect_true(all(is.na(ends) | ends >= 0), label = label)
    expect_true(all(ends[, 1L] <= ml$variance | is.na(ends[, 1L])), label = label)
    expect_true(all(ends[, 2L] >= ml$variance | is.na(ends[, 2L])), label = label)
    bounded <- sum(ends == 0 | is.infinite(ends), na.rm = TRUE)
    expect_identical(sum(grepl("reaches the (lower|upper) bound", messages)), bounded,
                     label = label)
    expect_identical(sum(grepl("is not known", messages)), sum(is.na(ends)), label = label)
  }
})

test_that("profile and confint on colon finish within the supported range, without runaway warnings", {
  skip_without_native_fit()
  ml <- coxre(Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere + nodes + extent +
                strata(etype), data = survival::colon, random = ~ id)
  v <- ml$variance[["id"]]
  # both sides end beyond the 99.9% level, short of the variance of 20
  # where the refits used to fail, and the refits warn of nothing
  expect_silent(p <- profile(ml, cores = 2L))
  expect_identical(attr(p, "ends")$end, c("beyond", "beyond"))
  expect_true(all(is.finite(p$integrated.loglik)))
  expect_lt(max(p$variance), 2 * v)
  falls <- ml$integrated.loglik - p$integrated.loglik
  level <- stats::qchisq(0.999, 1) / 2
  expect_identical(sum(falls[p$variance < v] > level), 1L)
  expect_identical(sum(falls[p$variance > v] > level), 1L)
  expect_silent(ci <- confint(ml, "var(id)"))
  expect_lt(ci[1L, 1L], v)
  expect_gt(ci[1L, 2L], v)
  for (end in ci[1L, ])
    expect_lt(abs(profile_fall(ml, "id", end) - stats::qchisq(0.95, 1) / 2), 1e-4)
})

test_that("profile's errors name the argument and the cause", {
  skip_without_native_fit()
  kidney <- survival::kidney
  f <- Surv(time, status) ~ age + sex
  ml <- coxre(f, data = kidney, random = ~ disease)
  given <- coxre(f, data = kidney, random = ~ disease, variance = 0.2)
  plain <- coxre(f, data = kidney)
  cases <- list(
    list(quote(profile(plain)), "profile: the fit has no random terms, hence no variances to profile"),
    list(quote(profile(given)), "profile: the fit's variances were given, not estimated; fit with variance = NULL"),
    list(quote(profile(ml, which = 2L)), "which: must name random terms or variances of the fit \\(disease\\), or number the variances \\(1 to 1\\)"),
    list(quote(profile(ml, which = "id")), "which: must name random terms or variances of the fit \\(disease\\)"),
    list(quote(profile(ml, variances = -1)), "variances: must be positive numbers"),
    list(quote(confint(plain, "var(disease)")), "parm: must name parameters of the fit \\(age, sex\\)"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse1(case[[1L]]))
  # the coefficients of a fit without random terms have Wald intervals
  expect_equal(confint(plain), confint(survival::coxph(f, data = kidney)), tolerance = 1e-6)
})

test_that("confint of a profile reads the interval off its points, as the fit's refits find it", {
  skip_without_native_fit()
  f <- Surv(time, status) ~ age + sex
  ml <- coxre(f, data = survival::kidney, random = ~ id)
  p <- profile(ml, cores = 1L)
  from_profile <- confint(p)
  expect_identical(dimnames(from_profile), list("var(id)", c("2.5 %", "97.5 %")))
  # within the interpolation between the profile's points
  expect_equal(from_profile, confint(ml, "var(id)"), tolerance = 0.02)
  expect_identical(confint(p, "id", level = 0.5), confint(p, "var(id)", level = 0.5))
  expect_lt(diff(confint(p, 1L, level = 0.5)[1L, ]), diff(from_profile[1L, ]))
  # a bound reached within the level, and a grid that does not reach it
  nafld <- coxre(Surv(futime, status) ~ age + male + bmi, data = survival::nafld1,
                 random = ~ case.id)
  expect_warning(ends <- confint(profile(nafld, cores = 1L)),
                 "interval of the variance of case.id reaches the lower bound of the search")
  expect_identical(ends[1L, 1L], 0)
  expect_equal(ends[1L, 2L], 0.1619216, tolerance = 0.01)
  grid <- profile(ml, variances = ml$variance[["id"]] * c(0.9, 1.1), cores = 1L)
  expect_warning(expect_warning(narrow <- confint(grid),
                                "does not reach the 0.95 level below the estimate"),
                 "does not reach the 0.95 level above the estimate")
  expect_true(all(is.na(narrow)))
  expect_error(confint(p, "var(x)"), "parm: must name variances of the profile \\(var\\(id\\)\\)")
  expect_error(confint(p, method = "Wald"), "method")
})

test_that("a profile's variance search keeps the model's coupling of its terms and maximizes over the others", {
  set.seed(3)
  G <- 150
  n <- 6000
  g <- sample(c(seq_len(G), sample.int(G, n - G, replace = TRUE)))
  u <- matrix(rnorm(2L * G), G) %*% chol(matrix(c(0.3, 0.05, 0.05, 0.1), 2))
  x <- rnorm(n)
  z <- rnorm(n)
  time <- rexp(n, exp(0.4 * x + u[g, 1L] + u[g, 2L] * z))
  censor <- rexp(n, 0.5)
  d <- data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x, z = z,
                  g = factor(g))
  fit <- coxre(Surv(time, status) ~ x, data = d, random = ~ (1 + z | g), sparse = TRUE)
  expect_identical(fit$random.terms$storage, "sparse")
  label <- names(fit$variance)[1L]
  v <- 1.3 * fit$variance[[1L]]
  # the parametrization the profile's search is given
  box <- new.env()
  suppressMessages(trace("coxre_search", print = FALSE, where = asNamespace("qemb"),
                         tracer = bquote(assign("seen", parametrization, envir = .(box)))))
  value <- qemb:::coxre_profile_search(fit, label, v)
  suppressMessages(untrace("coxre_search", where = asNamespace("qemb")))
  seen <- box$seen
  expect_equal(unname(seen$coupled), FALSE)
  expect_length(seen$start, 2L)
  expect_equal(seen$variances(seen$start)[1L], v, tolerance = 1e-12)
  # the maximum over the correlation and the slope's variance by refits
  at <- function(par) {
    sd <- sqrt(c(v, exp(par[1L])))
    Sigma <- diag(sd^2)
    Sigma[1L, 2L] <- Sigma[2L, 1L] <- tanh(par[2L]) * sd[1L] * sd[2L]
    coxre(Surv(time, status) ~ x, data = d, random = ~ (1 + z | g), variance = list(Sigma),
          sparse = TRUE, control = coxre.control(eps = 1e-12, iter.max = 100L))$integrated.loglik
  }
  S <- fit$covariance[[1L]]
  best <- stats::optim(c(log(S[2L, 2L]), atanh(stats::cov2cor(S)[1L, 2L])), at,
                       control = list(fnscale = -1, reltol = 1e-12, maxit = 200))$value
  expect_lt(abs(value - best), 1e-4)
  expect_lt(value, fit$integrated.loglik)
})
