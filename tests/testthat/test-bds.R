example_bds <- function() {
  bds_pack(matrix(c(4, 2, 1, 2, 5, 2, 1, 2, 6), 3, 3), 2)
}

test_that("gchol_bds factors the example and returns the rank", {
  f <- call_gchol_bds(example_bds())
  expect_identical(f$rank, 3)
  expect_identical(f$factor$blocks, c(4, 0.5, 4))
  expect_identical(as.vector(f$factor$border), c(0.25, 0.375, 5.1875))
})

test_that("gchol_bds ignores the border right of the diagonal", {
  x <- bds_pack(matrix(c(4, 2, 1, 0.5, 2, 5, 2, 1, 1, 2, 6, 1, 0.5, 1, 1, 3), 4, 4), 2)
  clean <- call_gchol_bds(x)
  x$border[4, 1] <- NaN
  dirty <- call_gchol_bds(x)
  expect_identical(dirty$factor$blocks, clean$factor$blocks)
  expect_identical(dirty$factor$border[-4], clean$factor$border[-4])
  expect_true(is.nan(dirty$factor$border[4, 1]))
})

# Shapes of random matrices: block sizes and border count.
shapes <- list(list(c(3, 3, 3), 2), list(c(2, 0, 5, 1), 4), list(c(1, 2, 3), 0),
               list(integer(0), 5), list(rep(3, 40), 6))

test_that("the factor rebuilds the matrix", {
  set.seed(31)
  for (shape in shapes) {
    x <- random_bds(shape[[1]], shape[[2]])
    f <- call_gchol_bds(x)
    expect_identical(f$rank, as.double(x$n))
    lower <- bds_expand(f$factor)
    lower[upper.tri(lower)] <- 0
    d <- diag(lower)
    diag(lower) <- 1
    expect_lt(relative_difference(lower %*% (d * t(lower)), bds_expand(x)), 1e-12)
  }
})

test_that("gchol_bdssolve agrees with solve() for flags 0 to 3", {
  set.seed(32)
  for (shape in shapes) {
    x <- random_bds(shape[[1]], shape[[2]])
    a <- bds_expand(x)
    y <- rnorm(x$n)
    f <- call_gchol_bds(x)$factor
    lower <- bds_expand(f)
    lower[upper.tri(lower)] <- 0
    d <- diag(lower)
    diag(lower) <- 1
    half <- solve(lower %*% diag(sqrt(d), x$n), y)
    for (flag in 0:3) {
      out <- call_gchol_bdssolve(if (flag %in% c(0, 2)) x else f, y, flag)
      expected <- if (flag < 2) solve(a, y) else half
      expect_lt(relative_difference(out$y, expected), 1e-10)
      expect_identical(out$tolerance, 1e-9)
      expect_identical(out$matrix, f)
    }
  }
})

test_that("gchol_bdsinv agrees with solve() for flags 0 to 3", {
  set.seed(33)
  for (shape in shapes) {
    x <- random_bds(shape[[1]], shape[[2]])
    a <- bds_expand(x)
    stored <- bds_stored(x$sizes, x$n)
    f <- call_gchol_bds(x)$factor
    lower <- bds_expand(f)
    lower[upper.tri(lower)] <- 0
    d <- diag(lower)
    diag(lower) <- 1
    inverse_factor <- solve(lower)
    diag(inverse_factor) <- 1 / d
    for (flag in 0:3) {
      out <- call_gchol_bdsinv(if (flag %in% c(0, 2)) x else f, flag)
      expect_identical(out$tolerance, if (flag %in% c(0, 2)) as.double(x$n) else 1e-9)
      if (flag <= 1) {
        g <- bds_expand(out$matrix)
        expect_lt(relative_difference(g[stored], solve(a)[stored]), 1e-10)
        # The border holds both triangles of the inverse.
        expect_identical(out$matrix$border, bds_pack(g, x$sizes)$border)
      } else {
        g <- bds_expand(out$matrix)
        keep <- stored & lower.tri(stored, diag = TRUE)
        expect_lt(relative_difference(g[keep], inverse_factor[keep]), 1e-10)
      }
    }
  }
})

test_that("the index maps give the examples", {
  index2 <- .C("bdsmatrix_index2", 2L, c(3L, 2L), rows = integer(9),
               columns = integer(9), PACKAGE = "qemb")
  expect_identical(index2$rows, c(1L, 2L, 3L, 2L, 3L, 3L, 4L, 5L, 5L))
  expect_identical(index2$columns, c(1L, 1L, 1L, 2L, 2L, 3L, 4L, 4L, 5L))

  index3 <- function(sizes) {
    .C("bdsmatrix_index3", length(sizes), as.integer(sizes),
       positions = integer(sum(sizes * (sizes + 1) / 2)), PACKAGE = "qemb")$positions
  }
  expect_identical(index3(c(3, 2)), c(1L, 2L, 3L, 5L, 6L, 9L, 10L, 11L, 13L))
  expect_identical(index3(c(2, 1)), c(1L, 2L, 4L, 5L))

  index1 <- function(sizes, rows, flags = c(1L, 1L, 1L)) {
    r <- length(rows)
    .C("bdsmatrix_index1", length(sizes), sizes = as.integer(sizes),
       as.integer(flags), r, as.integer(rows), submatrix = integer(r * r),
       diagonal = integer(r), packed = integer(r * (r + 1) / 2), PACKAGE = "qemb")
  }
  out <- index1(c(3, 2), c(0, 2, 3))
  expect_identical(out$sizes, c(2L, 1L))
  expect_identical(out$submatrix, c(1L, 3L, 0L, 3L, 6L, 0L, 0L, 0L, 7L))
  expect_identical(out$diagonal, c(1L, 6L, 7L))
  expect_identical(out$packed, c(1L, 3L, 6L, 7L, 0L, 0L))

  out <- index1(c(3, 2, 2), c(1, 2))
  expect_identical(out$sizes, c(2L, 0L, 0L))
  expect_identical(out$submatrix, c(4L, 5L, 5L, 6L))
  expect_identical(out$diagonal, c(4L, 6L))
  expect_identical(out$packed, c(4L, 5L, 6L))

  out <- index1(2, c(1, 3))
  expect_identical(out$sizes, 1L)
  expect_identical(out$submatrix, c(3L, 0L, 0L, 0L))
  expect_identical(out$diagonal, c(3L, 0L))
  expect_identical(out$packed, c(3L, 0L, 0L))

  expect_identical(index1(c(3, 2), integer(0))$sizes, c(0L, 0L))
})

test_that("the products give the examples", {
  out <- .C("bdsmatrix_prod", 2L, c(2L, 1L), c(4L, 2L), blocks = c(2, 1, 3, 4),
            c(1, 2, 3, 5), 0.5, double(4), integer(2), y = c(1, 1, 1, 1, 1, 0, 0, 0),
            PACKAGE = "qemb")
  expect_identical(out$y, c(4.5, 6.5, 8, 11, 2, 1, 0.5, 1))
  expect_identical(out$blocks, c(1.5, 0.5, 2.5, 3.5))
  out <- .C("bdsmatrix_prod3", 2L, c(2L, 1L), c(4L, 1L), c(4, 0.5, 1, 9),
            c(1, 2, 3, 16), work = double(4), y = c(1, 1, 1, 1), PACKAGE = "qemb")
  expect_identical(out$y, c(2, 2, 3, 17))
  expect_identical(out$work, c(2, 2, 3, 17))
})
