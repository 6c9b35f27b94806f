# Argument checks shared by the R functions.  Each stops with a message that
# names the offending argument, before any native call is made.

stop_arg <- function(arg, ...) {
  stop(sprintf("`%s` %s", arg, paste0(...)), call. = FALSE)
}

check_numeric_matrix <- function(x, arg) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    stop_arg(arg, "must be a numeric matrix")
  # A finite sum proves every value finite without an n-element test.
  if (!(is.finite(sum(x)) || all(is.finite(x))))
    stop_arg(arg, "must not contain missing or non-finite values")
  invisible(x)
}

check_symmetric_matrix <- function(x, arg) {
  check_numeric_matrix(x, arg)
  if (nrow(x) != ncol(x))
    stop_arg(arg, sprintf("must be square, not %d x %d", nrow(x), ncol(x)))
  if (!nearly_symmetric(x, 100 * .Machine$double.eps))
    stop_arg(arg, "must be symmetric")
  invisible(x)
}

# isSymmetric(unname(x), tol = tolerance) for a finite square matrix: the
# mean relative difference of x and t(x) over the entries where they differ,
# as all.equal() measures it, without all.equal()'s copies of the matrix.
nearly_symmetric <- function(x, tolerance) {
  difference <- x - t(x)
  differ <- difference != 0
  if (!any(differ))
    return(TRUE)
  count <- sum(differ)
  scale <- sum(abs(x[differ])) / count
  if (!(is.finite(scale) && scale > tolerance))
    scale <- 1
  sum(abs(difference[differ])) / (count * scale) <= tolerance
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

# Checks of the objects that the package's functions hand to .C.  Each
# validator is called once per user call, before any native routine sees the
# object, and stops with the name of the offending component.  It costs one
# pass over the stored values at most, as much as reading them.

stop_component <- function(arg, component, ...) {
  stop_arg(sprintf("%s$%s", arg, component), ...)
}

check_count <- function(value, arg, component, upper) {
  if (!is.integer(value) || length(value) != 1L || is.na(value) ||
      value < 0L || value > upper)
    stop_component(arg, component, sprintf(
      "must be a single integer between 0 and %d, the order of the factor", upper))
}

check_double_values <- function(value, arg, component, what, length) {
  if (!is.double(value))
    stop_component(arg, component, sprintf("must be %s of doubles, not of type %s",
                                           what, typeof(value)))
  if (!is.null(length) && length(value) != length)
    stop_component(arg, component, sprintf("must hold %.0f values, one per row, not %d",
                                           length, length(value)))
  if (anyNA(value))
    stop_component(arg, component, "must not contain NA or NaN")
}

check_object_tolerance <- function(value, arg) {
  if (!is.double(value) || length(value) != 1L || is.na(value) || value < 0)
    stop_component(arg, "tolerance", "must be a single non-negative double")
}

check_object_dimnames <- function(value, n, arg) {
  if (is.null(value))
    return(invisible())
  if (!is.list(value) || length(value) != 2L ||
      any(vapply(value, function(d) !is.null(d) && length(d) != n, logical(1))))
    stop_component(arg, "dimnames", sprintf(
      "must be NULL or a list of two vectors of length %d (or NULL)", n))
}

check_components <- function(x, arg, class, components) {
  if (!is.list(x) || !inherits(x, class))
    stop_arg(arg, sprintf("must be a %s object", class))
  absent <- setdiff(components, names(x))
  if (length(absent))
    stop_arg(arg, sprintf("lacks the component%s %s of a %s object",
                          if (length(absent) > 1L) "s" else "",
                          paste0("`", absent, "`", collapse = ", "), class))
}

# The block layout shared by a bdsmatrix and its factor: block sizes, packed
# blocks, border rows and dimnames.  Returns the order n.
check_block_layout <- function(x, arg) {
  sizes <- x$block_sizes
  if (!is.integer(sizes) || !is.null(dim(sizes)) || is.object(sizes))
    stop_component(arg, "block_sizes", sprintf(
      "must be an integer vector (as bdsmatrix() makes it), not %s",
      if (is.factor(sizes)) "a factor"
      else if (!is.null(dim(sizes))) "a matrix"
      else if (is.object(sizes)) sprintf("an object of class %s", class(sizes)[1L])
      else sprintf("of type %s", typeof(sizes))))
  if (anyNA(sizes))
    stop_component(arg, "block_sizes", "must not contain NA")
  if (any(sizes < 0L))
    stop_component(arg, "block_sizes", "must not be negative")
  covered <- sum(as.double(sizes))
  packed <- sum(as.double(sizes) * (sizes + 1) / 2)
  if (packed > .Machine$integer.max)
    stop_component(arg, "block_sizes", "describes more packed values than R can index")
  check_double_values(x$blocks, arg, "blocks", "a vector", NULL)
  if (length(x$blocks) != packed)
    stop_component(arg, "blocks", sprintf(
      "must hold %.0f values, the packed blocks of block_sizes, not %d",
      packed, length(x$blocks)))
  border <- x$border
  if (!is.matrix(border))
    stop_component(arg, "border", "must be a matrix of border rows")
  check_double_values(border, arg, "border", "a matrix", NULL)
  m <- nrow(border)
  if (ncol(border) != covered + m)
    stop_component(arg, "border", sprintf(
      "must have %.0f columns (the block sizes' sum %.0f plus nrow(border) = %d), not %d",
      covered + m, covered, m, ncol(border)))
  n <- covered + m
  if (n > .Machine$integer.max)
    stop_component(arg, "border", "describes a matrix of an order R cannot index")
  check_object_dimnames(x$dimnames, n, arg)
  as.integer(n)
}

check_bdsmatrix <- function(x, arg) {
  check_components(x, arg, "bdsmatrix",
                   c("block_sizes", "blocks", "border", "off_block"))
  n <- check_block_layout(x, arg)
  off <- x$off_block
  if (!is.double(off) || length(off) != 1L || !is.finite(off))
    stop_component(arg, "off_block", "must be a single finite double")
  m <- nrow(x$border)
  if (m > 0L && !isSymmetric(unname(x$border[, n - m + seq_len(m), drop = FALSE]),
                             tol = 100 * .Machine$double.eps))
    stop_component(arg, "border", "must be symmetric in its last nrow(border) columns")
  n
}

check_gchol_bdsmatrix <- function(x, arg) {
  check_components(x, arg, "gchol_bdsmatrix",
                   c("block_sizes", "blocks", "border", "rank", "pivots", "tolerance"))
  n <- check_block_layout(x, arg)
  check_factor_summary(x, n, arg)
  n
}

check_gchol <- function(x, arg) {
  check_components(x, arg, "gchol", c("factor", "rank", "pivots", "tolerance"))
  factor <- x$factor
  if (!is.matrix(factor) || nrow(factor) != ncol(factor))
    stop_component(arg, "factor", "must be a square matrix")
  check_double_values(factor, arg, "factor", "a matrix", NULL)
  n <- nrow(factor)
  check_object_dimnames(x$dimnames, n, arg)
  check_factor_summary(x, n, arg)
  n
}

# Rank, pivots and tolerance of a factor of order n.
check_factor_summary <- function(x, n, arg) {
  check_count(x$rank, arg, "rank", n)
  check_double_values(x$pivots, arg, "pivots", "a vector", n)
  check_object_tolerance(x$tolerance, arg)
}
