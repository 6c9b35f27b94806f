# A random intercept with penalty I / theta at a fixed theta, against coxph's
# gaussian frailty term (its non-sparse form, which converges to the exact
# maximum), and our storage and update modes against each other.

frailty_runs <- list(
  list(case = "lung", theta = 0.5, ties = "efron"),
  list(case = "lung", theta = 2, ties = "breslow"),
  list(case = "rats", theta = 1, ties = "efron"),
  list(case = "kidney", theta = 0.3, ties = "breslow"),
  list(case = "cgd", theta = 0.8, ties = "efron"),
  list(case = "cgd", theta = 0.8, ties = "breslow"),
  list(case = "heart", theta = 0.6, ties = "efron"),
  list(case = "bladder", theta = 1.2, ties = "efron"))

coxph_frailty <- function(case, theta, ties) {
  coxph_case(case, ties, sprintf(
    "frailty(g, distribution = 'gaussian', theta = %.17g, method = 'fixed', sparse = FALSE)",
    theta), list(g = case$group))
}

test_that("a random intercept at fixed theta agrees with coxph's gaussian frailty", {
  skip_without_native_fit()
  cases <- fit_cases()
  for (run in frailty_runs) {
    case <- cases[[run$case]]
    label <- paste(run$case, run$ties, run$theta)
    ours <- our_case(case, run$ties, groups = list(g = case$group), theta = run$theta)
    theirs <- coxph_frailty(case, run$theta, run$ties)
    p <- ncol(case$x)
    b <- theirs$coefficients[-seq_len(p)]
    expect_true(ours$converged, label = label)
    expect_lt(relative_error(ours$fixed, theirs$coefficients[seq_len(p)]), 1e-6, label = label)
    expect_lt(relative_error(ours$random, b), 1e-6, label = label)
    expect_lt(abs(sum(ours$random)), 1e-10 * max(abs(ours$random)), label = label)
    # coxph's loglik is the unpenalized one.
    expect_equal(ours$loglik[2], theirs$loglik[2] - sum(b^2) / (2 * run$theta),
                 tolerance = 1e-8, scale = 1, label = label)
    # coxph's variance is the inverse of the penalized information.
    order <- c(p + seq_along(b), seq_len(p))
    expect_lt(relative_error(coxre_bds_dense(ours$inverse), theirs$var[order, order]), 1e-6,
              label = label)
    expect_lt(relative_error(ours$var, theirs$var[seq_len(p), seq_len(p)]), 1e-6, label = label)
    expect_identical(ours$positive_pivots, length(b) + p, label = label)
  }
})

test_that("blocks of size 1 and the border, eager and deferred, give one fit", {
  skip_without_native_fit()
  cases <- fit_cases()
  for (run in frailty_runs[c(1, 3, 5, 8)]) {
    case <- cases[[run$case]]
    label <- paste(run$case, run$ties)
    fit <- function(sparse, updates)
      our_case(case, run$ties, groups = list(g = case$group), theta = run$theta,
               sparse = sparse, sparse_updates = updates)
    deferred <- fit(TRUE, 1L)
    eager <- fit(TRUE, 0L)
    border <- fit(FALSE, 1L)
    expect_identical(deferred$counts$sparse, length(deferred$random), label = label)
    expect_identical(border$counts$sparse, 0L, label = label)
    expect_lt(relative_error(eager$coefficients, deferred$coefficients), 1e-9, label = label)
    expect_lt(relative_error(border$coefficients, deferred$coefficients), 1e-8, label = label)
    expect_equal(border$loglik, deferred$loglik, tolerance = 1e-8, scale = 1, label = label)
    expect_equal(eager$loglik, deferred$loglik, tolerance = 1e-9, scale = 1, label = label)
    expect_lt(relative_error(coxre_bds_dense(border$inverse),
                             coxre_bds_dense(deferred$inverse)), 1e-8, label = label)
    expect_equal(border$log_diagonal_sum, deferred$log_diagonal_sum, tolerance = 1e-8,
                 label = label)
  }
})
