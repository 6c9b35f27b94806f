# Subscripts and products of a bdsmatrix against those of the dense matrix
# it stands for: the same values, names and shapes, and the same errors.

subscript_fixture <- function(named) {
  a <- matrix(c(4, 1, 0.25, 1, 0.5,
                1, 5, 0.25, 0.5, 1,
                0.25, 0.25, 3, 1, 0.5,
                1, 0.5, 1, 6, 1,
                0.5, 1, 0.5, 1, 7), 5, 5)
  if (named)
    dimnames(a) <- list(letters[1:5], letters[1:5])
  as.bdsmatrix(a, c(2, 1))
}

# Row or column subscripts: NULL stands for a missing one.
subscripts <- list(NULL, 2, c(1, 3), c(3, 1), c(2, 2), 1:5, 2.7, -1, -c(1, 4), 0, c(0, 2),
                   c(TRUE, FALSE, TRUE, TRUE, FALSE), TRUE, c(TRUE, FALSE), NA,
                   "b", c("a", "e"), 6, 1:6, 10, -6, "z", rep(TRUE, 6))

# x[i, j, drop = drop] as a call, with an empty argument for a NULL index.
subscript_call <- function(i, j, drop) {
  call <- quote(x[, , drop = TRUE])
  if (!is.null(i)) call[[3]] <- i
  if (!is.null(j)) call[[4]] <- j
  call$drop <- drop
  call
}

outcome <- function(call, x) {
  tryCatch(eval(call), error = function(e) e)
}

test_that("x[i, j] gives the dense matrix's result or error for a table of subscripts", {
  for (named in c(FALSE, TRUE)) {
    b <- subscript_fixture(named)
    dense <- as.matrix(b)
    errors <- 0
    for (i in subscripts) for (j in subscripts) for (drop in c(TRUE, FALSE)) {
      call <- subscript_call(i, j, drop)
      label <- paste(deparse(call), if (named) "(with dimnames)" else "")
      expected <- outcome(call, dense)
      ours <- outcome(call, b)
      if (inherits(expected, "error")) {
        errors <- errors + 1
        expect_s3_class(ours, "error")
        expect_identical(conditionMessage(ours), conditionMessage(expected), label = label)
      } else if (inherits(ours, "bdsmatrix")) {
        # a bdsmatrix stands for the selection with drop = FALSE
        expect_identical(as.matrix(ours), eval(subscript_call(i, j, FALSE), list(x = dense)),
                         label = label)
      } else {
        expect_identical(ours, expected, label = label)
      }
    }
    expect_gt(errors, 100)
  }
})

test_that("out-of-range subscripts are errors", {
  b <- subscript_fixture(TRUE)
  for (call in list(quote(b[5, 6]), quote(b[1:6, 1:6]), quote(b[10, ]), quote(b["y", "y"])))
    expect_error(eval(call), "subscript out of bounds", label = deparse(call))
  expect_error(subscript_fixture(FALSE)["a", "a"], "no 'dimnames' attribute for array")
})

test_that("x[i] indexes the elements of the dense matrix", {
  b <- subscript_fixture(TRUE)
  dense <- as.matrix(b)
  for (i in list(7, c(1, 25), 26, -(1:20), c(TRUE, FALSE), cbind(1:2, 2:3),
                 cbind(c("a", "e"), c("b", "e"))))
    expect_identical(b[i], dense[i], label = deparse(i))
  expect_identical(b[], b)
  expect_identical(b[, ], b)
})

test_that("vectors and matrices multiply a bdsmatrix from either side as the dense matrix", {
  for (named in c(FALSE, TRUE)) {
    b <- subscript_fixture(named)
    dense <- as.matrix(b)
    y <- matrix(rnorm(10), 5, 2, dimnames = list(NULL, c("u", "v")))
    products <- list(
      list(b %*% 1:5, dense %*% 1:5), list(1:5 %*% b, 1:5 %*% dense),
      list(b %*% y, dense %*% y), list(t(y) %*% b, t(y) %*% dense),
      list(c(TRUE, FALSE, TRUE, TRUE, FALSE) %*% b, c(TRUE, FALSE, TRUE, TRUE, FALSE) %*% dense),
      list(b %*% b, dense %*% dense))
    for (k in seq_along(products)) {
      label <- sprintf("product %d, dimnames %s", k, named)
      expect_identical(dim(products[[k]][[1]]), dim(products[[k]][[2]]), label = label)
      expect_identical(dimnames(products[[k]][[1]]), dimnames(products[[k]][[2]]), label = label)
      expect_lt(relative_difference(products[[k]][[1]], products[[k]][[2]]), 1e-14)
    }
    expect_error(1:4 %*% b, "`x` must have 5 columns, not 4")
    expect_error(b %*% 1:4, "`y` must have 5 rows, not 4")
    expect_error(matrix(1, 2, 4) %*% b, "`x` must have 5 columns, not 4")
  }
})
