test_that("order-one factors keep or drop the pivot", {
  zero <- call_gchol(matrix(0, 1, 1), 0.5)
  expect_identical(zero$rank, 0)
  expect_identical(zero$factor[1, 1], 0)
  negative <- call_gchol(matrix(-2, 1, 1), 0.5)
  expect_identical(negative$rank, 1)
  expect_identical(negative$factor[1, 1], -2)
})

test_that("the matrix of ones has rank one and a padded inverse", {
  f <- call_gchol(matrix(1, 2, 2))
  expect_identical(f$rank, 1)
  expect_identical(as.vector(f$factor), c(1, 0, 1, 0))
  expect_identical(as.vector(call_gchol_inv(f$factor, 0)), c(1, 0, 0, 0))
  expect_identical(as.vector(call_gchol_inv(f$factor, 1)), c(1, 0, -1, 1))
  for (flag in 0:1)
    expect_identical(call_gchol_solve(f$factor, c(3, 5), flag), c(3, 0))
})

test_that("the 3 x 3 example factors, inverts and solves exactly", {
  a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3, 3)
  f <- call_gchol(a)
  expect_identical(f$rank, 3)
  expect_identical(as.vector(f$factor), c(4, 0, 0, 0.5, 4, 0, 0.5, 0.5, 4))
  expect_identical(as.vector(call_gchol_inv(f$factor, 1)),
                   c(1, 0, 0, -0.5, 1, 0, -0.25, -0.5, 1))
  g <- call_gchol_inv(f$factor, 0)
  expect_identical(g[, 1], c(0.328125, -0.09375, -0.0625))
  expect_identical(g, t(g))
  expect_equal(g, solve(a), tolerance = 1e-14)
  expect_identical(call_gchol_solve(f$factor, 1:3, 0), c(-0.046875, 0.15625, 0.4375))
  expect_identical(call_gchol_solve(f$factor, 1:3, 1), c(0.5, 0.75, 0.875))
})

test_that("whatever lies below the diagonal, the factor is the same", {
  a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3, 3)
  dirty <- a
  dirty[lower.tri(dirty)] <- c(-7, NaN, 1e300)
  expect_identical(call_gchol(dirty), call_gchol(a))
  expect_true(all(call_gchol(dirty)$factor[lower.tri(a)] == 0))
})

test_that("order zero writes only the rank", {
  out <- .C("gchol", 0L, matrix = c(42, 43), tolerance = 1e-9, PACKAGE = "qemb")
  expect_identical(out$tolerance, 0)
  expect_identical(out$matrix, c(42, 43))
})

test_that("random positive definite matrices agree with solve()", {
  set.seed(20261222)
  for (n in c(1, 2, 3, 7, 20, 60, 120, 200)) {
    a <- random_positive_definite(n)
    f <- call_gchol(a)
    expect_identical(f$rank, n)
    g <- call_gchol_inv(f$factor, 0)
    expect_lt(relative_difference(g, solve(a)), 1e-10)
    y <- rnorm(n)
    expect_lt(relative_difference(call_gchol_solve(f$factor, y, 0), solve(a, y)), 1e-10)
    # The factor rebuilds the matrix: U' D U with U unit upper triangular.
    u <- f$factor
    d <- diag(u)
    diag(u) <- 1
    expect_lt(relative_difference(t(u) %*% (d * u), a), 1e-12)
  }
})

test_that("a semi-definite matrix gets its rank and a generalized inverse", {
  set.seed(7)
  x <- matrix(rnorm(8 * 5), 8, 5)
  a <- tcrossprod(x)                     # order 8, rank 5
  f <- call_gchol(a)
  expect_identical(f$rank, 5)
  g <- call_gchol_inv(f$factor, 0)
  expect_lt(relative_difference(a %*% g %*% a, a), 1e-10)
  expect_lt(relative_difference(g %*% a %*% g, g), 1e-10)
})
