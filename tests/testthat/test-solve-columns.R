# solve() with a matrix of right-hand sides against the native solve taken
# column by column, for dense and block factors, full and half solves, on
# positive definite, semi-definite (dropped pivots) and indefinite matrices.
#
# Tolerance: the matrix route performs the native solve's operations with
# the sums grouped differently (BLAS), so the two agree within a few
# hundred units of rounding for the well-conditioned factors built here
# (multipliers of size 0.2, pivots between 0.5 and 2 in magnitude); 1e-10
# relative to the largest entry leaves a wide margin and still catches any
# wrong term.  Entries at dropped (or, for the half solve, non-positive)
# pivots must be exactly 0 in both.

# Pivots: "definite" all in [0.5, 2]; "semi-definite" with zeros; "indefinite"
# with negative values and zeros.
test_pivots <- function(n, kind) {
  d <- runif(n, 0.5, 2)
  if (kind != "definite")
    d[seq_len(n) %% 5 == 2] <- 0
  if (kind == "indefinite")
    d[seq_len(n) %% 4 == 3] <- -d[seq_len(n) %% 4 == 3]
  d
}

# L D L' for a unit lower triangular L whose pattern is that of `pattern`
# (TRUE where a multiplier may be nonzero) and pivots d.
ldl_matrix <- function(pattern, d) {
  n <- length(d)
  L <- diag(n)
  lower <- lower.tri(L) & pattern
  L[lower] <- rnorm(sum(lower), sd = 0.2)
  a <- L %*% (d * t(L))
  (a + t(a)) / 2
}

solve_kinds <- c("definite", "semi-definite", "indefinite")

expect_solves_match <- function(ours, native, pivots, half, label) {
  expect_identical(dim(ours), dim(native), label = label)
  expect_lt(relative_difference(ours, native), 1e-10, label = label)
  zero <- if (half) !(pivots > 0) else pivots == 0
  expect_true(all(ours[zero, ] == 0) && all(native[zero, ] == 0), label = label)
}

test_that("a dense factor solves all columns at once as the native solve does each", {
  set.seed(1301)
  for (kind in solve_kinds) for (n in c(2, 9, 70)) {
    d <- test_pivots(n, kind)
    a <- ldl_matrix(matrix(TRUE, n, n), d)
    f <- gchol(a)
    if (kind != "definite")
      expect_lt(f$rank, n)
    b <- matrix(rnorm(n * 6), n, 6, dimnames = list(NULL, letters[1:6]))
    for (half in c(FALSE, TRUE)) {
      label <- sprintf("%s, n = %d, half = %s", kind, n, half)
      native <- apply(b, 2, function(y) call_gchol_solve(f$factor, y, as.integer(half)))
      if (n == 1) native <- matrix(native, 1)
      ours <- solve(f, b, full = !half)
      expect_solves_match(ours, native, f$pivots, half, label)
      expect_identical(dimnames(ours), dimnames(b), label = label)
      # a single column takes the native route, bit for bit
      expect_identical(solve(f, b[, 2], full = !half), native[, 2], label = label)
      expect_identical(solve(f, b[, 2, drop = FALSE], full = !half), native[, 2, drop = FALSE],
                       label = label)
    }
    # without b, the half solve is D^(-1/2) L^(-1), column by column of I
    native <- apply(diag(n), 2, function(y) call_gchol_solve(f$factor, y, 1L))
    expect_solves_match(solve(f, full = FALSE), native, f$pivots, TRUE, kind)
    expect_identical(solve(f, b[, 0]), b[, 0])
  }
})

# A bdsmatrix with the given block sizes and border count whose factor has
# pivots d, and its factor in the layout of helper-bds.R for the native
# routines.
ldl_bdsmatrix <- function(sizes, m, d) {
  n <- sum(sizes) + m
  owner <- c(rep(seq_along(sizes), sizes), rep(0L, m))
  pattern <- outer(owner, owner, function(i, j) i == 0 | i == j)
  a <- ldl_matrix(pattern, d)
  x <- as.bdsmatrix(a, sizes)
  expect_identical(x$off_block, 0)
  x
}

native_layout <- function(f) {
  list(sizes = f$block_sizes, n = length(f$pivots), blocks = f$blocks,
       border = t(f$border))
}

block_solve_shapes <- list(
  # many blocks of one size: the sizes are eliminated together
  list(sizes = rep(3L, 40), m = 4), list(sizes = rep(c(2L, 3L, 1L, 0L), 12), m = 0),
  # a size with more elimination steps than blocks: block by block
  list(sizes = c(12L, 2L, 2L, 12L, 5L), m = 3),
  list(sizes = integer(0), m = 9), list(sizes = c(4L, 4L, 1L), m = 1),
  # blocks of more columns than a panel (64): a panel and a part, and the
  # panel's width exactly
  list(sizes = c(150L, 3L, 3L), m = 2), list(sizes = c(64L, 65L, 1L), m = 0))

test_that("a block factor solves all columns at once as the native solve does each", {
  set.seed(1302)
  for (shape in block_solve_shapes) for (kind in solve_kinds) {
    n <- sum(shape$sizes) + shape$m
    x <- ldl_bdsmatrix(shape$sizes, shape$m, test_pivots(n, kind))
    f <- gchol(x)
    if (kind != "definite")
      expect_lt(f$rank, n)
    native_factor <- native_layout(f)
    b <- matrix(rnorm(n * 5), n, 5)
    for (half in c(FALSE, TRUE)) {
      label <- sprintf("sizes (%s), border %d, %s, half = %s",
                       paste(shape$sizes, collapse = " "), shape$m, kind, half)
      flag <- if (half) 3L else 1L
      native <- apply(b, 2, function(y) call_gchol_bdssolve(native_factor, y, flag)$y)
      expect_solves_match(solve(f, b, full = !half), native, f$pivots, half, label)
      # one column: the native route without a border, the same route as for
      # a matrix otherwise
      one <- solve(f, b[, 4], full = !half)
      expect_true(is.null(dim(one)), label = label)
      expect_solves_match(cbind(one), native[, 4, drop = FALSE], f$pivots, half, label)
      if (shape$m == 0)
        expect_identical(one, native[, 4], label = label)
    }
    native <- apply(diag(n), 2, function(y) call_gchol_bdssolve(native_factor, y, 3L)$y)
    expect_solves_match(solve(f, full = FALSE), native, f$pivots, TRUE, kind)
    # solve() of the matrix itself factors it first
    expect_lt(relative_difference(solve(x, b), solve(f, b)), 1e-15)
    expect_identical(solve(f, b[, 0]), b[, 0])
  }
})

test_that("many right-hand sides split the blocks of one size into several passes", {
  set.seed(1304)
  # 1200 columns: passes of 27 blocks; size 3 is eliminated 27 and 13 blocks
  # at a time, size 10 (45 steps) block by block.
  sizes <- c(rep(3L, 40), rep(10L, 20))
  n <- sum(sizes) + 2
  x <- ldl_bdsmatrix(sizes, 2, test_pivots(n, "indefinite"))
  f <- gchol(x)
  b <- matrix(rnorm(n * 1200), n, 1200)
  native_factor <- native_layout(f)
  for (half in c(FALSE, TRUE)) {
    native <- apply(b, 2, function(y)
      call_gchol_bdssolve(native_factor, y, if (half) 3L else 1L)$y)
    expect_solves_match(solve(f, b, full = !half), native, f$pivots, half,
                        sprintf("half = %s", half))
  }
})

test_that("dense and block factors of one positive definite matrix solve alike", {
  set.seed(1303)
  sizes <- rep(c(1L, 2L, 3L, 20L), c(50, 30, 20, 1))
  x <- ldl_bdsmatrix(sizes, 6, runif(sum(sizes) + 6, 0.5, 2))
  dense <- as.matrix(x)
  b <- matrix(rnorm(nrow(dense) * 3), nrow(dense), 3)
  expect_lt(relative_difference(solve(gchol(x), b), solve(dense, b)), 1e-10)
  half <- solve(gchol(x), b, full = FALSE)
  expect_lt(relative_difference(crossprod(half), t(b) %*% solve(dense, b)), 1e-10)
})

# A large block is solved panel by panel from its packed values: the work
# space is a few panels, never the block's dense square (which, with a
# unit triangle and its pattern beside it, once took 33 times the time of
# a single column's native solve).
test_that("a large block solves many columns without a dense square of its size", {
  skip_if_not(capabilities("profmem"))
  set.seed(1305)
  s <- 1500L
  # well conditioned: L's multipliers stay small
  a <- crossprod(matrix(rnorm(20 * s), 20, s)) / 20 + diag(s)
  x <- bdsmatrix(s, blocks = a[lower.tri(a, diag = TRUE)])
  f <- gchol(x)
  b <- matrix(rnorm(s * 3), s, 3)
  log <- tempfile()
  # an eighth of the dense square: the packed factor alone is half of it
  utils::Rprofmem(log, threshold = s * s)
  full <- solve(f, b)
  half <- solve(f, b, full = FALSE)
  utils::Rprofmem(NULL)
  expect_identical(readLines(log), character(0))
  native_factor <- native_layout(f)
  expect_solves_match(full, apply(b, 2, function(y) call_gchol_bdssolve(native_factor, y, 1L)$y),
                      f$pivots, FALSE, "full")
  expect_solves_match(half, apply(b, 2, function(y) call_gchol_bdssolve(native_factor, y, 3L)$y),
                      f$pivots, TRUE, "half")
})

test_that("factors of order 0 solve right-hand sides of no rows", {
  for (f in list(gchol(matrix(0, 0, 0)), gchol(bdsmatrix(integer(0), blocks = numeric(0))))) {
    for (full in c(TRUE, FALSE)) {
      expect_identical(solve(f, matrix(0, 0, 2), full = full), matrix(0, 0, 2))
      expect_identical(solve(f, numeric(0), full = full), numeric(0))
      expect_identical(dim(solve(f, full = full)), c(0L, 0L))
    }
  }
})
