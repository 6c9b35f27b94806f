# The exact information of a term in sparse storage (one sweep of the data
# for what the blocks leave out between levels) against the dense storage's
# information matrix at the same coefficients and penalty.

structured_sigma_exact <- function() matrix(c(0.6, 0.2, 0.1, 0.2, 0.4, 0.1, 0.1, 0.1, 0.3), 3)

# The prepared model of `fit`'s model and data with the given storage.
exact_prepared <- function(fit, sparse) {
  inputs <- qemb:::coxre_refit_inputs(fit, sparse)
  qemb:::coxre_prepared_model(inputs$frame, inputs$fixed,
                              qemb:::coxre_random_terms(fit$random.formula), NULL,
                              fit$relationship, fit$ties, inputs$control)
}

# The information of the dense storage at coefficients beta with penalty
# `penalty`, from the factor of one pass (L D L', all coefficients in the
# border), and log|H_bb| as the fit reports it.
dense_information <- function(prepared, penalty, beta) {
  prep <- prepared$prep
  s <- qemb:::coxre_session(prep, function(iterate)
    iterate(penalty, start = beta, iter.max = 0L, iter.min = 0L))
  G <- prep$counts$random
  f <- s$final$factor
  stopifnot(sum(f$block_sizes) == 0L)
  # the whole information, fixed coefficients on their original scale
  M <- nrow(f$border)
  B <- f$border[, seq_len(M), drop = FALSE]
  L <- B
  diag(L) <- 1
  L[upper.tri(L)] <- 0
  scale <- c(rep(1, G), s$scales)
  H <- L %*% (diag(B) * t(L))
  list(H = H * outer(scale, scale), log_det = s$value$log_diagonal_sum)
}

test_that("the sweep's exact information equals the dense storage's, to rounding", {
  skip_without_native_fit()
  skip_if_not_installed("Matrix")
  set.seed(2)
  n <- 400
  d <- data.frame(g = factor(sample(12, n, TRUE)), x = rnorm(n), z = rnorm(n),
                  w = runif(n, 0.5, 2), s = sample(2, n, TRUE), off = rnorm(n, sd = 0.3))
  # rounded times: many ties, and starts that meet other rows' stops
  d$time <- round(rexp(n, exp(0.3 * d$x)), 1) + 0.1
  d$status <- rbinom(n, 1, 0.7)
  d$start <- pmax(0, d$time - round(runif(n, 0.1, 2), 1))
  K <- chain_sets(3, 20)
  r <- relationship_data(K, 150, 0.5, seed = 5)
  r$time <- round(r$time, 1) + 0.1
  r$w <- runif(nrow(r), 0.5, 2)
  # a sparse precision (a chain's), held as the sparse storage's sparse
  # blocks: their likelihood part is a diagonal
  precision <- diag(2.2, 120)
  precision[cbind(1:119, 2:120)] <- precision[cbind(2:120, 1:119)] <- -1
  precision <- Matrix::Matrix(kronecker(diag(2), precision), sparse = TRUE)
  ids <- sprintf("p%03d", 1:240)
  dimnames(precision) <- list(ids, ids)
  set.seed(7)
  p <- data.frame(id = sample(ids, 400, TRUE), x = rnorm(400))
  p$time <- round(rexp(400, exp(0.5 * p$x)), 1) + 0.1
  p$status <- rbinom(400, 1, 0.8)
  slopes <- list("1 + z | g" = matrix(c(0.3, 0.05, 0.05, 0.1), 2))
  cases <- list(
    list(formula = Surv(time, status) ~ x, random = ~ (1 + z | g), variance = slopes),
    list(formula = Surv(time, status) ~ x + offset(off), random = ~ (1 | g), variance = 0.3),
    list(formula = Surv(start, time, status) ~ x, random = ~ (1 + z | g), variance = slopes),
    list(formula = Surv(time, status) ~ x + strata(s), random = ~ (1 + z | g),
         variance = slopes, weights = TRUE),
    list(formula = Surv(start, time, status) ~ x + strata(s), random = ~ (1 | g),
         variance = 0.3, weights = TRUE),
    list(formula = Surv(time, status) ~ x, random = ~ id, variance = 0.5, data = r,
         relationship = list(id = K), weights = TRUE),
    list(formula = Surv(time, status) ~ x, random = ~ id, variance = 0.5, data = p,
         relationship = list(id = list(inverse = precision)), sparse_blocks = TRUE))
  for (case in cases) for (ties in c("efron", "breslow")) {
    data <- if (is.null(case$data)) d else case$data
    args <- list(case$formula, data = data, random = case$random, variance = case$variance,
                 relationship = case$relationship, ties = ties,
                 control = coxre.control(sparse = TRUE, iter.max = 200L))
    if (isTRUE(case$weights))
      args$weights <- data$w
    fit <- do.call(coxre, args)
    label <- paste(deparse(case$formula), deparse(case$random), ties)
    sparse <- exact_prepared(fit, TRUE)
    dense <- exact_prepared(fit, FALSE)
    expect_gt(sparse$prep$counts$sparse, 0L)
    expect_identical(dense$prep$counts$sparse, 0L)
    if (isTRUE(case$sparse_blocks))
      expect_false(is.null(sparse$prep$setup$block_patterns), label = label)
    beta <- qemb:::coxre_layout_start(fit, sparse$rterms, qemb:::coxre_refit_inputs(fit)$fixed)
    # (away from the fit, so that the fixed coefficients' part is checked
    # at a point of its own)
    beta <- beta + 0.05 * sin(seq_along(beta))
    inputs <- qemb:::coxre_exact_inputs(sparse$prep)
    expect_false(is.null(inputs), label = label)
    penalty <- sparse$model$build(sparse$model$start)$penalty
    S <- inputs$sizes[1L]
    packed <- qemb:::coxre_expand_packed(penalty)
    ours <- qemb:::coxre_exact_information(inputs, beta)
    ours[seq_len(S), seq_len(S)] <- ours[seq_len(S), seq_len(S)] +
      qemb:::coxre_dense_blocks(packed$block_sizes, packed$blocks, S)
    theirs <- dense_information(dense, dense$model$build(dense$model$start)$penalty, beta)
    expect_lt(max(abs(ours - theirs$H)) / max(abs(theirs$H)), 1e-12, label = label)
    exact <- qemb:::coxre_exact_state(inputs, penalty, beta, full = TRUE)
    expect_equal(exact$log_det, theirs$log_det, tolerance = 1e-12, label = label)
    # H_bb^-1 and its blocks, as the variance search reads them, and the
    # solves with the whole information
    C <- solve(theirs$H[seq_len(S), seq_len(S)])
    expect_lt(max(abs(exact$inverse - C)) / max(abs(C)), 1e-10, label = label)
    layout <- qemb:::packed_layout(inputs$block_sizes)
    expect_identical(exact$packed$blocks, exact$inverse[cbind(layout$row, layout$column)])
    y <- matrix(rnorm(2 * nrow(ours)), ncol = 2)
    expected <- solve(theirs$H, y)
    expect_lt(max(abs(exact$solve(y) - expected)) / max(abs(expected)), 1e-10, label = label)
    # tr(C P) and the trace of a matrix with the information, which the
    # search's gradient takes
    P <- qemb:::coxre_dense_blocks(packed$block_sizes, packed$blocks, S)
    expect_equal(exact$penalty_trace, sum(C * P), tolerance = 1e-10, label = label)
    expect_equal(qemb:::coxre_exact_information(inputs, beta, list(trace = C)),
                 sum(C * (theirs$H[seq_len(S), seq_len(S)] - P)), tolerance = 1e-10,
                 label = label)
    # what the blocks alone give differs: the cases have risk sets that
    # meet several blocks
    limited <- qemb:::coxre_session(sparse$prep, function(iterate)
      iterate(penalty, start = beta, iter.max = 0L, iter.min = 0L))
    expect_gt(abs(limited$value$log_diagonal_sum - theirs$log_det), 1e-6, label = label)
  }
})

test_that("with sparse storage the variance search maximizes the exact criterion where it is cheap", {
  skip_without_native_fit()
  d <- grouped_data(40, 20, structured_sigma_exact(), seed = 11)
  f <- Surv(time, status) ~ x1 + x2
  fits <- lapply(c(TRUE, FALSE), function(sparse)
    coxre(f, data = d, random = ~ (1 + x1 | g), sparse = sparse))
  expect_identical(fits[[1L]]$random.terms$storage, "sparse")
  expect_identical(vapply(fits, `[[`, "", "log.det"), c("exact", "exact"))
  sigma <- lapply(fits, function(fit) fit$covariance[[1L]])
  expect_lt(max(abs(sigma[[1L]] - sigma[[2L]])) / max(abs(sigma[[2L]])), 2e-3)
  expect_lt(abs(fits[[1L]]$integrated.loglik - fits[[2L]]$integrated.loglik), 1e-5)
  # a fit at a given covariance reports the dense storage's criterion
  at <- lapply(c(TRUE, FALSE), function(sparse)
    coxre(f, data = d, random = ~ (1 + x1 | g), variance = list(sigma[[2L]]),
          control = coxre.control(sparse = sparse, eps = 1e-12, iter.max = 200L)))
  expect_equal(at[[1L]]$integrated.loglik, at[[2L]]$integrated.loglik, tolerance = 1e-9)
  expect_output(print(at[[1L]]), "log\\|H_bb\\| exact")
})

test_that("beyond the sweep's bounds the criterion stays block-limited", {
  skip_without_native_fit()
  set.seed(3)
  n <- 2200
  d <- data.frame(g = factor(c(1:1001, sample(1001, n - 1001, TRUE))), x = rnorm(n))
  d$time <- rexp(n, exp(0.5 * d$x))
  d$status <- rbinom(n, 1, 0.8)
  fit <- coxre(Surv(time, status) ~ x, data = d, random = ~ g, variance = 0.5, sparse = TRUE)
  expect_identical(fit$log.det, "block-limited")
  expect_output(print(fit), "log\\|H_bb\\| block-limited")
  prepared <- exact_prepared(fit, TRUE)
  expect_null(qemb:::coxre_exact_inputs(prepared$prep))
  # the same model within bounds of its own size
  bounds <- list(coefficients = 2000, sweep = 1e8)
  expect_false(is.null(qemb:::coxre_exact_inputs(prepared$prep, bounds)))
  expect_null(qemb:::coxre_exact_inputs(prepared$prep, list(coefficients = 2000, sweep = 1e6)))
})
