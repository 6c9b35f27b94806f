#' Generalized Cholesky decomposition
#'
#' Factors a symmetric matrix as \eqn{A = L D L'} with \eqn{L} unit lower
#' triangular and \eqn{D} diagonal, taking the rows in their given order (no
#' pivoting). A pivot whose magnitude is below `tolerance` times the largest
#' diagonal magnitude is dropped: its entry of \eqn{D} and its column of
#' \eqn{L} become 0. Singular, semi-definite and indefinite matrices are
#' therefore factored too, and the rank (the number of pivots kept, negative
#' ones included) is reported.
#'
#' @param x a symmetric numeric matrix, or a [bdsmatrix()].
#' @param tolerance relative tolerance for dropping pivots; 0 drops none.
#' @param ... unused.
#' @return For a dense matrix, an object of class `"gchol"`, a list with
#'   \describe{
#'     \item{`factor`}{the factor as the native routine leaves it: \eqn{D} on
#'       the diagonal, \eqn{L'} above it, zeros below;}
#'     \item{`rank`}{the number of pivots kept;}
#'     \item{`pivots`}{the diagonal of \eqn{D} (0 at dropped pivots);}
#'     \item{`tolerance`, `dimnames`}{as given.}
#'   }
#'   For a `bdsmatrix`, an object of class `"gchol_bdsmatrix"`; see
#'   [gchol.bdsmatrix()].
#' @seealso [solve.gchol()], [ginverse()], [bdsmatrix()]
#' @examples
#' a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3, 3)
#' f <- gchol(a)
#' f$rank
#' L <- as.matrix(f)
#' all.equal(L %*% diag(f$pivots) %*% t(L), a)
#' solve(f, c(1, 2, 3))
#' gchol(matrix(1, 2, 2))$rank       # semi-definite: rank 1
#' @export
gchol <- function(x, tolerance = 1e-9, ...) UseMethod("gchol")

#' @rdname gchol
#' @export
gchol.default <- function(x, tolerance = 1e-9, ...) {
  check_symmetric_matrix(x, "x")
  tolerance <- check_tolerance(tolerance, "tolerance")
  n <- nrow(x)
  out <- .C("gchol", n = as.integer(n), matrix = as.double(x),
            tolerance = tolerance, PACKAGE = "qemb")
  factor <- matrix(out$matrix, n, n)
  structure(list(factor = factor, rank = as.integer(out$tolerance),
                 pivots = diag(factor), tolerance = tolerance,
                 dimnames = dimnames(x)),
            class = "gchol")
}

#' Solve with a generalized Cholesky factor
#'
#' With `full = TRUE`, `solve(a, b)` returns \eqn{G b}, where \eqn{G} is the
#' generalized inverse: the inverse of the submatrix of kept pivots, padded
#' with zero rows and columns at the dropped ones (\eqn{A^{-1} b} when no
#' pivot was dropped). With `full = FALSE` it returns the half solution
#' \eqn{D^{-1/2} L^{-1} b}, with 0 at every non-positive pivot, whose squared
#' length is \eqn{b' A^{-1} b} for a positive definite matrix. Without `b`,
#' the result is \eqn{G} itself, or \eqn{D^{-1/2} L^{-1}}.
#'
#' A single right-hand side is solved by the native routine. The columns of
#' a matrix `b` are solved together in one pass, by triangular solves on the
#' stored factor (level-3 BLAS for a dense factor; for a block factor, the
#' blocks of each size together and the border rows as stored, at a cost
#' linear in the number of blocks). The results agree with the column-by-
#' column native solve within rounding, with the same exact zeros at dropped
#' (and, for the half solve, non-positive) pivots.
#'
#' A factor whose components were edited by hand into something `gchol()`
#' cannot return (wrong types, lengths or shapes, `NA`) is an error naming
#' the component.
#'
#' @param a a factor from [gchol()].
#' @param b a numeric vector or matrix with as many rows as the factor.
#' @param full `TRUE` for the full solve, `FALSE` for the half solve.
#' @param ... unused.
#' @return A vector or matrix shaped like `b`.
#' @examples
#' a <- matrix(c(4, 2, 2, 2, 5, 3, 2, 3, 6), 3, 3)
#' f <- gchol(a)
#' all.equal(solve(f, 1:3), solve(a, 1:3))
#' z <- solve(f, 1:3, full = FALSE)
#' all.equal(sum(z^2), drop(t(1:3) %*% solve(a) %*% 1:3))
#' @export
solve.gchol <- function(a, b, full = TRUE, ...) {
  n <- check_gchol(a, "a")
  half <- !isTRUE(full)
  if (missing(b)) {
    if (!half)
      return(dense_inverse(a$factor, a$dimnames))
    b <- diag(n)
  }
  check_right_hand_side(b, n, "b")
  if (!is.matrix(b) || ncol(b) == 1L) {
    y <- .C("gchol_solve", n, a$factor, y = as.double(b), if (half) 1L else 0L,
            PACKAGE = "qemb")$y
    return(if (is.matrix(b)) matrix(y, n, 1L, dimnames = dimnames(b)) else y)
  }
  out <- dense_solve_columns(a$factor, b, half)
  dimnames(out) <- dimnames(b)
  out
}

# The solve of every column of b at once, by triangular solves on the stored
# factor (level-3 BLAS): the same operations as the native solve, grouped
# differently, so equal to it within rounding.  Dropped pivots give exact
# zeros as there.
dense_solve_columns <- function(factor, b, half) {
  storage.mode(b) <- "double"
  # (backsolve() takes no factor of order 0)
  if (!nrow(b))
    return(b)
  pivots <- diag(factor)
  unit <- factor
  diag(unit) <- 1
  z <- backsolve(unit, b, transpose = TRUE)
  if (half)
    return(z * half_solve_scale(pivots))
  x <- backsolve(unit, z * full_solve_scale(pivots))
  x[which(pivots == 0), ] <- 0
  x
}

# Row scales of the half solve, 1/sqrt(d): 0 at every non-positive pivot.
half_solve_scale <- function(pivots) {
  scale <- numeric(length(pivots))
  positive <- which(pivots > 0)
  scale[positive] <- 1 / sqrt(pivots[positive])
  scale
}

# Row scales of the full solve, 1/d: 0 at dropped pivots (exactly 0).
full_solve_scale <- function(pivots) {
  scale <- 1 / pivots
  scale[which(pivots == 0)] <- 0
  scale
}

#' Generalized inverse of a symmetric matrix
#'
#' The inverse of the submatrix formed by the rows and columns of the pivots
#' that the generalized Cholesky decomposition keeps, padded with zeros at the
#' dropped ones. It satisfies \eqn{A G A = A} and \eqn{G A G = G} for a
#' semi-definite \eqn{A}, and equals \eqn{A^{-1}} for a non-singular one.
#'
#' @param x a symmetric matrix, a [bdsmatrix()], or a factor from [gchol()].
#' @param tolerance pivot tolerance, when `x` still has to be factored.
#' @param ... unused.
#' @return A symmetric matrix; for a `bdsmatrix` or its factor, a
#'   `bdsmatrix` (see [gchol.bdsmatrix()]).
#' @examples
#' x <- matrix(c(1, 1, 1, 1, 2, 3), 3, 2)
#' a <- tcrossprod(x)                 # rank 2
#' g <- ginverse(a)
#' all.equal(a %*% g %*% a, a)
#' @export
ginverse <- function(x, ...) UseMethod("ginverse")

#' @rdname ginverse
#' @export
ginverse.default <- function(x, tolerance = 1e-9, ...) {
  ginverse(gchol(x, tolerance = tolerance))
}

#' @rdname ginverse
#' @export
ginverse.gchol <- function(x, ...) {
  check_gchol(x, "x")
  dense_inverse(x$factor, x$dimnames)
}

dense_inverse <- function(factor, dimnames) {
  n <- nrow(factor)
  out <- .C("gchol_inv", n, matrix = as.double(factor), 0L, PACKAGE = "qemb")
  matrix(out$matrix, n, n, dimnames = dimnames)
}

#' @describeIn gchol The unit lower triangular factor \eqn{L}.
#' @export
as.matrix.gchol <- function(x, ...) {
  check_gchol(x, "x")
  gchol_lower(x)
}

gchol_lower <- function(x) {
  lower <- t(x$factor)
  diag(lower) <- 1
  dimnames(lower) <- x$dimnames
  lower
}

#' @export
print.gchol <- function(x, ...) {
  n <- check_gchol(x, "x")
  cat(sprintf("Generalized Cholesky factor of order %d, rank %d\n", n, x$rank))
  cat("Pivots (D):\n")
  print(x$pivots, ...)
  cat("Unit lower triangular factor (L):\n")
  print(gchol_lower(x), ...)
  invisible(x)
}
