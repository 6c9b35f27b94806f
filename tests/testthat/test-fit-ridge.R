# Models that coxph cannot express directly (two grouping factors, random
# slopes, penalties with 2 x 2 blocks and a dense border), against coxph's
# ridge() on the design transformed by the inverse Cholesky factor of the
# penalty.

# Penalty of k 2 x 2 blocks (a, c; c, a).
paired_blocks <- function(k, a, c) {
  kronecker(diag(k), matrix(c(a, c, c, a), 2))
}

# A dense symmetric positive definite penalty for one factor's levels.
correlated_levels <- function(k, rho, variance) {
  p <- solve(variance * rho^abs(outer(seq_len(k), seq_len(k), "-")))
  (p + t(p)) / 2
}

ridge_models <- function() {
  lung <- lung_data()
  lung$karno <- (lung$ph.karno - mean(lung$ph.karno)) / 10
  cases <- fit_cases()
  inst <- indicators(lung$inst)
  ecog <- indicators(lung$ph.ecog)
  sex <- indicators(lung$sex)
  cgd <- survival::cgd
  id <- indicators(cgd$id)
  center <- indicators(cgd$center)
  list(
    list(name = "two factors", case = cases$lung, ties = "efron",
         groups = list(inst = lung$inst, ecog = lung$ph.ecog), theta = c(0.5, 0.2),
         z = cbind(inst, ecog), p = diag(c(rep(2, 18), rep(5, 4)))),
    list(name = "random slope", case = cases$lung, ties = "breslow",
         groups = list(inst = lung$inst),
         slopes = list(karno = list(x = lung$karno, group = lung$sex)), theta = c(0.5, 0.1),
         z = cbind(inst, sex * lung$karno), p = diag(c(rep(2, 18), rep(10, 2)))),
    list(name = "2 x 2 blocks and a dense border", case = cases$lung, ties = "efron",
         groups = list(inst = lung$inst, ecog = lung$ph.ecog),
         block_sizes = rep(2L, 9), z = cbind(inst, ecog),
         p = block_diagonal(paired_blocks(9, 3, -1.2), correlated_levels(4, 0.6, 0.3))),
    list(name = "counting process, strata, weights, offset", case = cases$cgd, ties = "breslow",
         groups = list(id = cgd$id, center = cgd$center),
         block_sizes = rep(2L, 64), z = cbind(id, center),
         p = block_diagonal(paired_blocks(64, 2, 0.7), correlated_levels(13, 0.4, 0.5))))
}

test_that("penalties beyond coxph's terms agree with its ridge on a transformed design", {
  skip_without_native_fit()
  for (model in ridge_models()) {
    if (is.null(model$block_sizes)) {
      penalty <- NULL
    } else {
      penalty <- pack_penalty(model$p, model$block_sizes)
      expect_identical(coxre_bds_dense(penalty), model$p, label = model$name)
    }
    # With blocks the steps converge linearly; 40 take them to the maximum.
    fit <- function(updates)
      our_case(model$case, model$ties, groups = model$groups, slopes = model$slopes,
               theta = model$theta, penalty = penalty, sparse_updates = updates,
               iter.min = 40L)
    ours <- fit(1L)
    oracle <- ridge_oracle(model$case, model$ties, model$z, model$p)
    label <- model$name
    expect_true(ours$converged, label = label)
    expect_lt(relative_error(ours$random, oracle$random), 1e-6, label = label)
    expect_lt(relative_error(ours$fixed, oracle$fixed), 1e-6, label = label)
    expect_close(ours$loglik[2], oracle$loglik, 1e-8, label = label)
    expected <- block_inverse(oracle$var, ours$inverse$block_sizes)
    expect_lt(relative_error(ours$inverse$blocks, expected$blocks), 1e-6, label = label)
    expect_lt(relative_error(ours$inverse$border, expected$border), 1e-6, label = label)
    eager <- fit(0L)
    expect_lt(relative_error(eager$coefficients, ours$coefficients), 1e-9, label = label)
  }
})
