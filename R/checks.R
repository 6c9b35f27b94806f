# Argument checks shared by the R functions.  Each stops with a message that
# names the offending argument, before any native call is made.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

check_numeric_matrix <- function(x, arg) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    stop_arg(arg, "must be a numeric matrix")
  if (anyNA(x) || any(!is.finite(x)))
    stop_arg(arg, "must not contain missing or non-finite values")
  invisible(x)
}

check_symmetric_matrix <- function(x, arg) {
  check_numeric_matrix(x, arg)
  if (nrow(x) != ncol(x))
    stop_arg(arg, sprintf("must be square, not %d x %d", nrow(x), ncol(x)))
  if (!isSymmetric(unname(x), tol = 100 * .Machine$double.eps))
    stop_arg(arg, "must be symmetric")
  invisible(x)
}

check_tolerance <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x < 0)
    stop_arg(arg, "must be a single non-negative number")
  as.double(x)
}

check_right_hand_side <- function(b, n, arg) {
  if (!(is.numeric(b) || is.logical(b)))
    stop_arg(arg, "must be a numeric vector or matrix")
  rows <- if (is.matrix(b)) nrow(b) else length(b)
  if (rows != n)
    stop_arg(arg, sprintf("must have %d rows, not %d", n, rows))
  if (anyNA(b) || any(!is.finite(b)))
    stop_arg(arg, "must not contain missing or non-finite values")
  invisible(b)
}

# Applies a vector-to-vector function to b column by column, keeping b's
# shape (a vector stays a vector).
by_columns <- function(b, f) {
  if (!is.matrix(b))
    return(f(as.double(b)))
  out <- matrix(0, nrow(b), ncol(b), dimnames = dimnames(b))
  for (j in seq_len(ncol(b)))
    out[, j] <- f(as.double(b[, j]))
  out
}
