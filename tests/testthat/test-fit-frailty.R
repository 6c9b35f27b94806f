# A random intercept with penalty I / theta at a fixed theta, against coxph's
# gaussian frailty term, and our storage and update modes against each other.
#
# Stored in the border, the information matrix is complete and the fit is
# the exact maximum, which coxph's non-sparse frailty also finds.  Stored in
# diagonal blocks, the information matrix leaves out the terms between two
# blocks, as coxph's sparse frailty does: both then take the same
# approximate Newton steps and stop at the same point, about sqrt(eps) short
# of the maximum, with the same (approximate) inverse information; more
# steps (iter.min) carry the fit to the maximum.

frailty_runs <- list(
  list(case = "lung", theta = 0.5, ties = "efron"),
  list(case = "lung", theta = 2, ties = "breslow"),
  list(case = "rats", theta = 1, ties = "efron"),
  list(case = "kidney", theta = 0.3, ties = "breslow"),
  list(case = "cgd", theta = 0.8, ties = "breslow"),
  list(case = "heart", theta = 0.6, ties = "efron"),
  list(case = "bladder", theta = 1.2, ties = "efron"))

coxph_frailty <- function(case, theta, ties, sparse) {
  coxph_case(case, ties, sprintf(
    "frailty(g, distribution = 'gaussian', theta = %.17g, method = 'fixed', sparse = %s)",
    theta, sparse), list(g = case$group))
}

test_that("a random intercept in the border is coxph's exact gaussian frailty fit", {
  skip_without_native_fit()
  cases <- fit_cases()
  for (run in frailty_runs) {
    case <- cases[[run$case]]
    label <- paste(run$case, run$ties, run$theta)
    ours <- our_case(case, run$ties, groups = list(g = case$group), theta = run$theta,
                     sparse = FALSE)
    theirs <- coxph_frailty(case, run$theta, run$ties, sparse = FALSE)
    p <- ncol(case$x)
    b <- theirs$coefficients[-seq_len(p)]
    expect_true(ours$converged, label = label)
    expect_lt(relative_error(ours$fixed, theirs$coefficients[seq_len(p)]), 1e-6, label = label)
    expect_lt(relative_error(ours$random, b), 1e-6, label = label)
    expect_lt(abs(sum(ours$random)), 1e-10 * max(abs(ours$random)), label = label)
    # coxph's loglik leaves the penalty out.
    expect_close(ours$loglik[2], theirs$loglik[2] - sum(b^2) / (2 * run$theta), 1e-8,
                 label = label)
    # Its variance is the inverse of the penalized information.
    order <- c(p + seq_along(b), seq_len(p))
    expect_lt(relative_error(coxre_bds_dense(ours$inverse), theirs$var[order, order]), 1e-6,
              label = label)
    expect_identical(ours$positive_pivots, length(b) + p, label = label)
  }
})

test_that("a random intercept in blocks takes the steps of coxph's sparse frailty", {
  skip_without_native_fit()
  cases <- fit_cases()
  for (run in frailty_runs) {
    case <- cases[[run$case]]
    label <- paste(run$case, run$ties, run$theta)
    p <- ncol(case$x)
    exact <- coxph_frailty(case, run$theta, run$ties, sparse = FALSE)
    G <- length(exact$coefficients) - p
    order <- c(p + seq_len(G), seq_len(p))
    # Carried on, the steps reach the exact maximum; the inverse is that of
    # the information without its terms between blocks.
    longer <- our_case(case, run$ties, groups = list(g = case$group), theta = run$theta,
                       iter.min = 40L)
    expect_identical(longer$counts$sparse, G, label = label)
    expect_lt(relative_error(longer$coefficients, exact$coefficients[order]), 1e-6,
              label = label)
    expected <- block_inverse(exact$var[order, order], rep(1L, G))
    expect_lt(relative_error(longer$inverse$blocks, expected$blocks), 1e-6, label = label)
    expect_lt(relative_error(longer$inverse$border, expected$border), 1e-6, label = label)
    # coxph's sparse frailty weighs the terms it leaves out differently when
    # there are case weights; without them it takes our steps.
    if (!is.null(case$weights))
      next
    ours <- our_case(case, run$ties, groups = list(g = case$group), theta = run$theta)
    theirs <- coxph_frailty(case, run$theta, run$ties, sparse = TRUE)
    expect_lt(relative_error(ours$fixed, theirs$coefficients), 1e-6, label = label)
    expect_lt(relative_error(ours$random, theirs$frail), 1e-6, label = label)
    expect_lt(relative_error(ours$var, theirs$var), 1e-6, label = label)
    expect_lt(relative_error(ours$inverse$blocks, theirs$fvar), 1e-6, label = label)
  }
})

test_that("blocks of size 1 and the border, eager and deferred, give one fit", {
  skip_without_native_fit()
  cases <- fit_cases()
  for (run in frailty_runs[c(1, 3, 5, 7)]) {
    case <- cases[[run$case]]
    label <- paste(run$case, run$ties)
    fit <- function(sparse, updates, iter.min)
      our_case(case, run$ties, groups = list(g = case$group), theta = run$theta,
               sparse = sparse, sparse_updates = updates, iter.min = iter.min)
    # The same approximate steps, eager or deferred.
    deferred <- fit(TRUE, 1L, 1L)
    eager <- fit(TRUE, 0L, 1L)
    expect_identical(eager$iterations, deferred$iterations, label = label)
    expect_lt(relative_error(eager$coefficients, deferred$coefficients), 1e-9, label = label)
    expect_close(eager$loglik, deferred$loglik, 1e-9, label = label)
    expect_lt(relative_error(eager$inverse$blocks, deferred$inverse$blocks), 1e-9, label = label)
    expect_lt(relative_error(eager$inverse$border, deferred$inverse$border), 1e-9, label = label)
    # At the maximum, blocks and border agree.
    blocks <- fit(TRUE, 1L, 40L)
    border <- fit(FALSE, 1L, 1L)
    expect_identical(border$counts$sparse, 0L, label = label)
    expect_lt(relative_error(blocks$coefficients, border$coefficients), 1e-8, label = label)
    expect_close(blocks$loglik, border$loglik, 1e-8, label = label)
  }
})
