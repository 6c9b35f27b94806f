# The user-level bdsmatrix functions against the dense matrix they stand for.

random_bdsmatrix <- function(sizes, border_count, off_block = 0) {
  x <- random_bds(sizes, border_count)             # helper-bds.R layout
  bdsmatrix(sizes, x$blocks, border = t(x$border)[seq_len(border_count), , drop = FALSE],
            off_block = off_block)
}

api_shapes <- list(list(c(3, 3, 3), 2), list(c(2, 0, 5, 1), 4), list(c(1, 2, 3), 0),
                   list(integer(0), 5), list(rep(2, 30), 3))

test_that("as.matrix() and as.bdsmatrix() are inverse to each other", {
  set.seed(41)
  for (shape in api_shapes) {
    a <- random_bdsmatrix(shape[[1]], shape[[2]], off_block = 0.25)
    dense <- as.matrix(a)
    expect_true(isSymmetric(dense))
    expect_identical(dim(a), dim(dense))
    back <- as.bdsmatrix(dense, shape[[1]])
    expect_identical(back$blocks, a$blocks)
    expect_identical(back$border, a$border)
    expect_identical(back$off_block, if (sum(shape[[1]] > 0) > 1) 0.25 else 0)
  }
})

test_that("%*% multiplies by the full matrix, off-block value included", {
  set.seed(42)
  for (shape in api_shapes) {
    a <- random_bdsmatrix(shape[[1]], shape[[2]], off_block = -0.5)
    n <- nrow(as.matrix(a))
    y <- matrix(rnorm(n * 3), n, 3)
    expect_lt(relative_difference(a %*% y, as.matrix(a) %*% y), 1e-13)
    expect_lt(relative_difference(t(y) %*% a, t(y) %*% as.matrix(a)), 1e-13)
    expect_lt(relative_difference(a %*% y[, 1], as.matrix(a) %*% y[, 1]), 1e-13)
  }
})

test_that("gchol(), solve(), ginverse() and the square-root factor of a bdsmatrix", {
  set.seed(43)
  for (shape in api_shapes) {
    a <- random_bdsmatrix(shape[[1]], shape[[2]])
    dense <- as.matrix(a)
    n <- nrow(dense)
    f <- gchol(a)
    expect_true(inherits(f, "gchol_bdsmatrix"))
    expect_identical(f$rank, n)
    expect_equal(as.matrix(f), as.matrix(gchol(dense)), tolerance = 1e-13)
    expect_equal(f$pivots, gchol(dense)$pivots, tolerance = 1e-13)
    b <- matrix(rnorm(2 * n), n, 2)
    expect_lt(relative_difference(solve(f, b), solve(dense, b)), 1e-10)
    expect_lt(relative_difference(solve(a, b[, 1]), solve(dense, b[, 1])), 1e-10)
    half <- solve(f, b[, 1], full = FALSE)
    expect_equal(sum(half^2), drop(t(b[, 1]) %*% solve(dense, b[, 1])), tolerance = 1e-10)
    # The inverse is formed where the layout stores elements.
    g <- as.matrix(ginverse(a))
    stored <- bds_stored(shape[[1]], n)
    expect_lt(max(abs((g - solve(dense))[stored])) / max(abs(solve(dense))), 1e-10)
    root <- f %*% diag(n)
    expect_lt(relative_difference(root %*% t(root), dense), 1e-12)
  }
})

test_that("a semi-definite bdsmatrix gets its rank and a generalized inverse", {
  # Block of ones (rank 1) and a border element with no coupling.
  a <- bdsmatrix(2, c(1, 1, 1), border = rbind(c(0, 0, 2)))
  f <- gchol(a)
  expect_identical(f$rank, 2L)
  expect_identical(f$pivots, c(1, 0, 2))
  expect_identical(solve(f, c(3, 5, 4)), c(3, 0, 2))
  g <- ginverse(a)
  expect_identical(as.matrix(g), diag(c(1, 0, 0.5)))
  expect_output(print(f), "order 3, rank 2")
})

test_that("x[i, i] extracts a bdsmatrix, other selections a dense matrix", {
  set.seed(44)
  a <- random_bdsmatrix(c(3, 2, 2), 2, off_block = 0.1)
  dense <- as.matrix(a)
  for (rows in list(c(1, 3, 4), c(2, 3, 8, 9), 1:9, c(6, 7), 8, c(1, 9))) {
    sub <- a[rows, rows]
    expect_true(inherits(sub, "bdsmatrix"))
    expect_identical(as.matrix(sub), dense[rows, rows, drop = FALSE])
  }
  expect_identical(a[c(1, 3), c(2, 4)], dense[c(1, 3), c(2, 4)])
  expect_identical(a[3, ], dense[3, ])
})

test_that("bdsmatrix() and as.bdsmatrix() reject malformed input by name", {
  expect_error(bdsmatrix(c(2, -1), 1:3), "`block_sizes` must be a vector of non-negative")
  expect_error(bdsmatrix(2, 1:2), "`blocks` must be a numeric vector of length 3")
  expect_error(bdsmatrix(2, c(1, NA, 1)), "`blocks` must not contain missing")
  expect_error(bdsmatrix(1, 1, border = rbind(c(1, 2, 3))), "`border` must have 2 columns")
  expect_error(bdsmatrix(1, 1, border = rbind(c(1, 2, 3), c(1, 4, 5))),
               "`border` must be symmetric")
  expect_error(bdsmatrix(1, 1, off_block = NA), "`off_block` must be a single finite")
  expect_error(bdsmatrix(1, 1, dimnames = list("a", c("a", "b"))), "`dimnames`")
  expect_error(as.bdsmatrix(diag(3), c(2, 2)), "`block_sizes` must sum to at most")
  x <- diag(3)
  x[1, 2] <- x[2, 1] <- 0.5
  expect_error(as.bdsmatrix(x, c(1, 1, 1)), "one common value")
  expect_error(gchol(bdsmatrix(c(1, 1), c(1, 1), off_block = 1)), "`x` must have off_block 0")
  expect_error(bdsmatrix(2, c(1, 0, 1)) %*% 1:3, "`y` must have 2 rows, not 3")
})
