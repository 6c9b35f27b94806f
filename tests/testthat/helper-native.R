# Thin .C callers shared by the tests.

call_gchol <- function(matrix, tolerance = 1e-9) {
  n <- nrow(matrix)
  out <- .C("gchol", n = as.integer(n), matrix = as.double(matrix),
            tolerance = as.double(tolerance), NAOK = TRUE, PACKAGE = "qemb")
  list(factor = matrix(out$matrix, n, n), rank = out$tolerance)
}

call_gchol_solve <- function(factor, y, flag) {
  .C("gchol_solve", as.integer(nrow(factor)), as.double(factor),
     y = as.double(y), as.integer(flag), PACKAGE = "qemb")$y
}

call_gchol_inv <- function(factor, flag) {
  n <- nrow(factor)
  matrix(.C("gchol_inv", as.integer(n), matrix = as.double(factor),
            as.integer(flag), PACKAGE = "qemb")$matrix, n, n)
}

relative_difference <- function(actual, expected) {
  max(abs(actual - expected)) / max(abs(expected))
}

random_positive_definite <- function(n) {
  x <- matrix(rnorm(n * n), n, n)
  crossprod(x) + diag(n, n)
}
