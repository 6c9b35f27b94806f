# The set-up, iteration and wrap-up calls of one fit, seen from R: every way
# out of a session wraps the fit up, and sessions never interleave.

# The random intercept in the border: exact Newton steps, so that fits from
# different start values meet at the maximum.
session_prep <- function() {
  case <- fit_cases()$lung
  coxre_prepare(case$y, case$x, groups = list(inst = case$group), theta = 0.5,
                sparse = FALSE, control = tight())
}

interrupt_condition <- function() {
  structure(class = c("interrupt", "condition"), list(message = "", call = NULL))
}

test_that("errors and interrupts between set-up and wrap-up still wrap the fit up", {
  skip_without_native_fit()
  prep <- session_prep()
  reference <- coxre_fit_prepared(prep)
  ways_out <- list(
    error_before_iterations = function(iterate) stop("broken"),
    error_after_iterations = function(iterate) { iterate(); stop("broken") },
    bad_penalty = function(iterate) iterate(penalty = list(block_sizes = 1L)),
    interrupt = function(iterate) { iterate(); signalCondition(interrupt_condition()); 1 })
  for (name in names(ways_out)) {
    wrap_ups <- count_wrap_ups(
      outcome <- tryCatch(coxre_session(prep, ways_out[[name]]),
                          error = function(e) "error", interrupt = function(e) "interrupt"))
    expect_identical(outcome, if (name == "interrupt") "interrupt" else "error", label = name)
    expect_identical(wrap_ups, 1, label = name)
    expect_false(coxre_fit_in_progress(), label = name)
  }
  # The library is free again, and the next fit is unaffected.
  expect_identical(count_wrap_ups(again <- coxre_fit_prepared(prep)), 1)
  expect_identical(again, reference)
})

test_that("a second fit cannot start inside a session, nor a wrapped-up fit iterate", {
  skip_without_native_fit()
  prep <- session_prep()
  expect_error(coxre_session(prep, function(iterate) coxre_fit_prepared(prep)),
               "another fit is in progress")
  expect_false(coxre_fit_in_progress())
  leaked <- coxre_session(prep, function(iterate) iterate)$value
  expect_error(leaked(), "has been wrapped up")
})

test_that("iteration calls with other penalties and start values continue one fit", {
  skip_without_native_fit()
  prep <- session_prep()
  other <- qemb_ns$coxre_theta_penalty(prep, 2)
  run <- coxre_session(prep, function(iterate) {
    first <- iterate()
    list(first = first, second = iterate(penalty = other),
         restart = iterate(start = numeric(length(first$coefficients)), penalty = other))
  })
  case <- fit_cases()$lung
  direct <- coxre_fit(case$y, case$x, groups = list(inst = case$group), theta = 2,
                      sparse = FALSE, control = tight())
  expect_equal(run$value$first$coefficients, coxre_fit_prepared(prep)$coefficients,
               tolerance = 1e-12)
  # The second call starts where the first ended, the third from zero.
  expect_equal(run$value$second$loglik[1],
               coxre_fit(case$y, case$x, groups = list(inst = case$group), theta = 2,
                         sparse = FALSE, start = run$value$first$coefficients,
                         control = coxre_control(iter.max = 0))$loglik[1], tolerance = 1e-12)
  for (call in run$value[c("second", "restart")])
    expect_lt(relative_error(call$coefficients, direct$coefficients), 1e-9)
  expect_equal(run$value$restart$loglik, direct$loglik, tolerance = 1e-12)
  expect_lt(relative_error(coxre_bds_dense(run$final$inverse),
                           coxre_bds_dense(direct$inverse)), 1e-8)
})

test_that("an iteration call run step by step gives the single call's fit, step-halving included", {
  skip_without_native_fit()
  d <- survival::lung
  d <- d[stats::complete.cases(d[c("age", "ph.karno", "inst")]), ]
  x <- cbind(age = d$age, karno = d$ph.karno)
  cases <- expand.grid(counting = c(FALSE, TRUE), start = c(0, 2), iter.min = c(1L, 9L),
                       stepwise = c(TRUE, FALSE))
  halvings <- 0
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    y <- if (case$counting) survival::Surv(rep(0, nrow(d)), d$time, d$status)
         else survival::Surv(d$time, d$status)
    prep <- qemb_ns$coxre_prepare(y, x, groups = list(inst = factor(d$inst)), theta = 0.5,
                                  control = coxre_control(eps = 1e-10, iter.max = 40L,
                                                          iter.min = case$iter.min))
    # a start far out in the fixed effects: the first steps overshoot and are halved
    start <- c(double(prep$counts$coefficients - 2L), case$start * c(0.1, -0.1))
    single <- coxre_fit_prepared(prep, start)
    passes <- list()
    prep$steps <- list(keep = function(seconds) case$stepwise,
                       report = function(step, loglik, change, seconds, halved)
                         passes[[length(passes) + 1L]] <<- list(step = step, loglik = loglik,
                                                                halved = halved))
    split <- coxre_fit_prepared(prep, start)
    for (part in c("coefficients", "loglik", "iterations", "converged", "log_diagonal_sum",
                   "score", "var"))
      expect_identical(split[[part]], single[[part]], label = paste(part, i))
    if (case$stepwise) {
      expect_identical(vapply(passes, `[[`, 0, "step"), as.double(seq_len(single$iterations)))
      expect_identical(passes[[length(passes)]]$loglik, single$loglik[2L])
      halvings <- halvings + sum(vapply(passes, `[[`, TRUE, "halved"))
    } else {
      expect_length(passes, 0L)
    }
  }
  expect_gt(halvings, 0)
})
