# What a fit keeps of its data, what its methods find again, and the copies
# that the preparation does not make.

storage_data <- function() {
  d <- survival::lung
  d <- d[!is.na(d$inst) & !is.na(d$ph.karno), ]
  d$status <- d$status - 1
  d$dose <- log(d$age)
  d
}

storage_formula <- Surv(time, status) ~ age + ph.karno + strata(sex) + offset(0.1 * dose)

# The components of fit whose values number n or more.
long_components <- function(fit, n) {
  atoms <- function(e) if (is.atomic(e)) length(e) else if (is.list(e)) sum(vapply(e, atoms, 0)) else 0
  names(fit)[vapply(fit, atoms, 0) >= n]
}

test_that("a fit keeps what coxph keeps; its methods find the rest again", {
  skip_without_native_fit()
  d <- storage_data()
  fit <- coxre(storage_formula, data = d, random = ~ inst, variance = 0.5)
  kept <- coxre(storage_formula, data = d, random = ~ inst, variance = 0.5,
                model = TRUE, x = TRUE)
  expect_identical(long_components(fit, nrow(d)), c("linear.predictors", "y"))
  expect_null(fit$model)
  expect_null(fit$x)
  expect_identical(kept$model, stats::model.frame(fit))
  expect_identical(kept$x, stats::model.matrix(fit))
  expect_identical(kept$strata, stats::model.frame(fit)[["strata(sex)"]])
  expect_identical(fit$coefficients, kept$coefficients)
  expect_identical(fit$assign, list(age = 1L, ph.karno = 2L))
  no_y <- coxre(storage_formula, data = d, random = ~ inst, variance = 0.5, y = FALSE)
  expect_null(no_y$y)
  for (type in c("martingale", "deviance", "score", "schoenfeld")) {
    expect_identical(residuals(fit, type = type), residuals(kept, type = type), label = type)
    expect_identical(residuals(no_y, type = type), residuals(kept, type = type), label = type)
  }
  for (type in c("lp", "risk", "expected", "survival"))
    expect_identical(predict(fit, type = type, se.fit = TRUE),
                     predict(kept, type = type, se.fit = TRUE), label = type)
  expect_identical(predict(fit, re.form = NA), predict(kept, re.form = NA))
  expect_identical(survfit(fit, newdata = d[1:2, ])$surv, survfit(kept, newdata = d[1:2, ])$surv)
  expect_identical(anova(fit), anova(kept))
  expect_error(coxre(storage_formula, data = d, random = ~ inst, variance = 0.5, model = NA),
               "model: must be TRUE or FALSE")
})

test_that("the data are found where the fit was called, and a change or loss is an error", {
  skip_without_native_fit()
  d <- storage_data()
  reference <- coxre(storage_formula, data = d, random = ~ inst, variance = 0.5, x = TRUE)
  # a wrapper's argument, which the formula's environment does not see
  wrapped <- function(data) coxre(storage_formula, data = data, random = ~ inst, variance = 0.5)
  fit <- wrapped(d)
  expect_identical(stats::model.matrix(fit), reference$x)
  expect_identical(residuals(fit, type = "score"), residuals(reference, type = "score"))
  where <- new.env()
  where$data <- d
  fit <- eval(quote(coxre(storage_formula, data = data, random = ~ inst, variance = 0.5)),
              where)
  where$data <- d[-1, ]
  expect_error(residuals(fit, type = "score"), "changed since the fit.*model = TRUE")
  where$data$time[1] <- where$data$time[1] + 1
  rm("data", envir = where)
  expect_error(predict(fit, type = "lp"), "cannot be rebuilt.*model = TRUE")
  kept <- eval(quote(coxre(storage_formula, data = data, random = ~ inst, variance = 0.5,
                           model = TRUE)), list2env(list(data = d)))
  expect_identical(residuals(kept, type = "score"), residuals(reference, type = "score"))
})

test_that("missing values are found in every column, the response's too", {
  skip_without_native_fit()
  d <- storage_data()
  complete <- coxre(Surv(time, status) ~ age, data = d[-c(3, 8), ], random = ~ inst,
                    variance = 0.5)
  d$time[3] <- NA
  d$age[8] <- NA
  for (action in list(NULL, "na.omit", stats::na.exclude)) {
    fit <- if (is.null(action))
      coxre(Surv(time, status) ~ age, data = d, random = ~ inst, variance = 0.5)
    else coxre(Surv(time, status) ~ age, data = d, random = ~ inst, variance = 0.5,
               na.action = action)
    expect_identical(fit$coefficients, complete$coefficients)
    expect_identical(as.integer(fit$na.action), c(3L, 8L))
  }
  expect_error(coxre(Surv(time, status) ~ age, data = d, random = ~ inst, variance = 0.5,
                     na.action = "na.fail"), "missing values")
})

test_that("the preparation hands the response and the design over without copies", {
  skip_if_not(capabilities("profmem"))
  d <- storage_data()
  y <- survival::Surv(d$time, d$status)
  x <- cbind(age = d$age, karno = as.double(d$ph.karno))
  traced <- c(tracemem(y), tracemem(x))
  on.exit({ untracemem(y); untracemem(x) })
  copies <- capture.output(
    prep <- coxre_prepare(y, x, groups = list(inst = d$inst), theta = 0.5))
  expect_identical(copies, character(0))
  expect_identical(c(tracemem(prep$setup$response), tracemem(prep$setup$covariates)), traced)
})
