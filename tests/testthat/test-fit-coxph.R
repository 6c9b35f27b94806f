# Fixed effects only, against survival's coxph on its own data sets.

test_that("fixed-effect fits agree with coxph", {
  skip_without_native_fit()
  cases <- fit_cases()
  for (name in names(cases)) for (ties in c("efron", "breslow")) {
    case <- cases[[name]]
    label <- paste(name, ties)
    ours <- our_case(case, ties)
    theirs <- coxph_case(case, ties)
    expect_true(ours$converged, label = label)
    expect_lt(relative_error(ours$fixed, theirs$coefficients), 1e-6, label = label)
    expect_close(ours$loglik, theirs$loglik, 1e-8, label = label)
    expect_lt(relative_error(ours$var, theirs$var), 1e-6, label = label)
    expect_equal(ours$means, colMeans(case$x), label = label)
    expect_equal(ours$positive_pivots, ncol(case$x), label = label)
    # At the maximum the score vanishes (on the original scale).
    expect_lt(max(abs(ours$score)), 1e-6, label = label)
  }
})

test_that("an iteration limit of zero evaluates the start values only", {
  skip_without_native_fit()
  case <- fit_cases()$veteran
  start <- c(-0.03, 0.001, 0.2)
  ours <- coxre_fit(case$y, case$x, strata = case$strata, start = start,
                    control = coxre_control(iter.max = 0))
  theirs <- suppressWarnings(coxph_case(case, "efron", init = start,
                                        control = survival::coxph.control(iter.max = 0)))
  expect_identical(unname(ours$fixed), start)
  expect_identical(ours$iterations, 0L)
  expect_false(ours$converged)
  expect_close(ours$loglik, rep(theirs$loglik[1], 2), 1e-10)
  # The inverse information at the start values.
  expect_lt(relative_error(ours$var, theirs$var), 1e-8)
})
