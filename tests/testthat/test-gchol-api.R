test_that("gchol() factors dense matrices: L D L' = A, rank, pivots", {
  set.seed(11)
  a <- random_positive_definite(6)
  f <- gchol(a)
  expect_s3_class(f, "gchol")
  expect_identical(f$rank, 6L)
  L <- as.matrix(f)
  expect_true(all(L[upper.tri(L)] == 0) && all(diag(L) == 1))
  expect_lt(relative_difference(L %*% diag(f$pivots) %*% t(L), a), 1e-12)
  expect_output(print(f), "order 6, rank 6")
})

test_that("solve() gives G b, the half solve and the generalized inverse", {
  set.seed(12)
  x <- matrix(rnorm(7 * 4), 7, 4)
  a <- tcrossprod(x)                        # rank 4
  f <- gchol(a)
  expect_identical(f$rank, 4L)
  g <- solve(f)
  expect_identical(g, ginverse(a))
  expect_lt(relative_difference(a %*% g %*% a, a), 1e-10)
  expect_lt(relative_difference(g %*% a %*% g, g), 1e-10)
  b <- matrix(rnorm(14), 7, 2)
  expect_lt(relative_difference(solve(f, b), g %*% b), 1e-10)
  expect_identical(dim(solve(f, b)), c(7L, 2L))

  p <- random_positive_definite(5)
  y <- rnorm(5)
  half <- solve(gchol(p), y, full = FALSE)
  expect_equal(sum(half^2), drop(t(y) %*% solve(p, y)), tolerance = 1e-12)
  # Without b, the half solve gives D^(-1/2) L^(-1): its crossproduct is A^-1.
  h <- solve(gchol(p), full = FALSE)
  expect_lt(relative_difference(crossprod(h), solve(p)), 1e-10)
})

test_that("gchol() and solve() reject malformed input by name", {
  expect_error(gchol(matrix(1:6, 2, 3)), "`x` must be square")
  expect_error(gchol(matrix(c(1, 2, 3, 4), 2)), "`x` must be symmetric")
  expect_error(gchol(matrix(c(1, NA, NA, 1), 2)), "`x` must not contain missing")
  expect_error(gchol("a"), "`x` must be a numeric matrix")
  expect_error(gchol(diag(2), tolerance = -1), "`tolerance` must be a single non-negative")
  expect_error(gchol(diag(2), tolerance = c(1, 2)), "`tolerance`")
  f <- gchol(diag(3))
  expect_error(solve(f, 1:2), "`b` must have 3 rows, not 2")
  expect_error(solve(f, c(1, NA, 3)), "`b` must not contain missing")
})

test_that("the symmetry check accepts and refuses what isSymmetric() does", {
  nearly_symmetric <- get("nearly_symmetric", envir = asNamespace("qemb"))
  tolerance <- 100 * .Machine$double.eps
  set.seed(41)
  for (case in seq_len(400)) {
    n <- sample(1:6, 1)
    x <- crossprod(matrix(rnorm(n * n), n))
    for (k in seq_len(sample(0:3, 1))) {
      at <- sample(n, 2, replace = TRUE)
      x[at[1], at[2]] <- x[at[1], at[2]] * (1 + sample(c(1e-16, 1e-13, 1e-12, 1e-10, 1), 1))
    }
    if (case %% 5 == 0)
      x <- x * 1e-20
    expect_identical(nearly_symmetric(x, tolerance), isSymmetric(unname(x), tol = tolerance),
                     label = sprintf("case %d", case))
  }
  expect_error(gchol(matrix(c(2, 1, 1.001, 2), 2)), "`x` must be symmetric")
})
