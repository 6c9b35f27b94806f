# What a fit keeps of its data, what its methods find again, and the copies
# that the preparation and the set-up do not make.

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

# The library's own routines through .C on the arguments as .C takes them:
# the design as one matrix, offsets and case weights as vectors.
library_route <- function(prep) {
  s <- prep$setup
  n <- s$obs_count
  s$covariates <- qemb_ns$coxre_design_matrix(s$covariates, n)
  if (is.null(s$offset))
    s$offset <- double(n)
  if (is.null(s$weights))
    s$weights <- rep(1, n)
  sizes <- qemb_ns$coxre_sizes(s)
  set_up <- do.call(.C, c(list("coxfit6a"), s, list(PACKAGE = "qemb")))
  iterations <- .C(if (s$response_columns == 2L) "coxfit6b" else "agfit6b",
                   iterations = c(prep$control$iter.min, prep$control$iter.max),
                   beta = double(sizes$M), loglik = c(0, 0),
                   penalty_blocks = prep$penalty$blocks,
                   penalty_border = as.double(t(prep$penalty$border)),
                   log_diagonal_sum = 0, PACKAGE = "qemb")
  wrap_up <- .C("coxfit6c", final_score = double(sizes$M), factor_blocks = double(sizes$V),
                factor_border = double(sizes$B * sizes$M), inverse_blocks = double(sizes$V),
                inverse_border = double(sizes$B * sizes$M), positive_pivots = 0L,
                response_columns = s$response_columns, PACKAGE = "qemb")
  list(set_up = set_up, iterations = iterations, wrap_up = wrap_up,
       scale = c(rep(1, sizes$G), set_up$scales))
}

test_that("the set-up reads R's vectors in place and fits as the library's routines do", {
  skip_without_native_fit()
  d <- storage_data()
  cases <- list(
    right = list(y = survival::Surv(d$time, d$status), x = list(age = d$age, dose = d$dose),
                 weights = NULL, offset = NULL),
    weighted = list(y = survival::Surv(d$time, d$status),
                    x = cbind(age = d$age, karno = d$ph.karno),
                    weights = rep(c(1, 2), length.out = nrow(d)), offset = 0.1 * d$dose),
    counting = list(y = survival::Surv(d$time / 2, d$time, d$status),
                    x = list(age = d$age, karno = as.double(d$ph.karno)),
                    weights = NULL, offset = 0.1 * d$dose))
  for (name in names(cases)) {
    case <- cases[[name]]
    prep <- coxre_prepare(case$y, case$x, weights = case$weights, offset = case$offset,
                          groups = list(inst = d$inst), theta = 0.5,
                          control = coxre_control(eps = 1e-12, iter.max = 30L))
    expect_identical(is.null(prep$setup$weights), is.null(case$weights), label = name)
    ours <- coxre_session(prep, function(iterate) iterate())
    theirs <- library_route(prep)
    expect_identical(unname(ours$scales), theirs$set_up$scales, label = name)
    expect_identical(unname(ours$value$coefficients),
                     theirs$iterations$beta / theirs$scale, label = name)
    expect_identical(ours$value$loglik, theirs$iterations$loglik, label = name)
    expect_identical(ours$value$log_diagonal_sum, theirs$iterations$log_diagonal_sum,
                     label = name)
    expect_identical(ours$final$inverse$blocks, theirs$wrap_up$inverse_blocks, label = name)
    expect_identical(ours$final$positive_pivots, theirs$wrap_up$positive_pivots, label = name)
  }
})

test_that("the preparation hands the response and the design over without copies", {
  skip_if_not(capabilities("profmem"))
  d <- storage_data()
  y <- survival::Surv(d$time, d$status)
  x <- cbind(age = d$age, karno = as.double(d$ph.karno))
  traced <- c(tracemem(y), tracemem(x))
  on.exit({ untracemem(y); untracemem(x) })
  copies <- capture.output({
    prep <- coxre_prepare(y, x, groups = list(inst = d$inst), theta = 0.5)
    fit <- coxre_session(prep, function(iterate) iterate())
  })
  expect_identical(copies, character(0))
  expect_identical(c(tracemem(prep$setup$response), tracemem(prep$setup$covariates)), traced)
  columns <- list(age = d$age, karno = as.double(d$ph.karno))
  traced <- vapply(columns, tracemem, "")
  on.exit(for (column in columns) untracemem(column), add = TRUE)
  copies <- capture.output({
    prep <- coxre_prepare(y, columns, groups = list(inst = d$inst), theta = 0.5)
    fit <- coxre_session(prep, function(iterate) iterate())
  })
  expect_identical(copies, character(0))
  expect_identical(vapply(prep$setup$covariates, tracemem, ""), traced)
})
