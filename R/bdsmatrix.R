#' Block-diagonal symmetric matrices with a dense border
#'
#' A `bdsmatrix` is a symmetric matrix of order \eqn{n} whose leading rows and
#' columns form a chain of small dense symmetric blocks on the diagonal, and
#' whose last \eqn{m} rows and columns (the border) are dense. Only the blocks
#' (packed) and the border rows are stored, so a matrix with thousands of
#' small blocks costs little. Every element of the block region that lies
#' outside the diagonal blocks has one common value, `off_block` (usually 0).
#'
#' `blocks` holds each block's lower triangle column by column, each column
#' starting at its diagonal element, block after block:
#' \eqn{s(s+1)/2} values for a block of size \eqn{s}. `border` is an
#' \eqn{m \times n} matrix whose row \eqn{k} is row \eqn{S + k} of the full
#' matrix, \eqn{S} being the sum of the block sizes.
#'
#' @param block_sizes non-negative integer sizes of the diagonal blocks.
#' @param blocks the packed blocks, `sum(block_sizes * (block_sizes + 1) / 2)`
#'   values.
#' @param border `NULL` (no border) or the \eqn{m \times n} matrix of border
#'   rows; its last \eqn{m} columns must form a symmetric matrix.
#' @param off_block the common value of the elements between different blocks.
#' @param dimnames `NULL` or a list of two character vectors of length
#'   \eqn{n}.
#' @return An object of class `"bdsmatrix"`: a list with components
#'   `block_sizes` (integer), `blocks` (double), `border` (an
#'   \eqn{m \times n} double matrix, possibly with no rows), `off_block` and
#'   `dimnames`. Every function that takes a `bdsmatrix` to native code
#'   first checks these components' types, lengths and consistency, so that
#'   a hand-edited object is an error naming the faulty component.
#' @seealso [as.bdsmatrix()] to build one from a dense matrix, [gchol()] to
#'   factor it, `%*%` to multiply by it.
#' @examples
#' # Blocks (2 1; 1 3) and (4), one border row (1, 2, 3, 5).
#' a <- bdsmatrix(c(2, 1), blocks = c(2, 1, 3, 4), border = rbind(c(1, 2, 3, 5)))
#' as.matrix(a)
#' a %*% rep(1, 4)
#' f <- gchol(a)
#' solve(f, 1:4)
#' solve(as.matrix(a), 1:4)
#' @export
bdsmatrix <- function(block_sizes, blocks, border = NULL, off_block = 0,
                      dimnames = NULL) {
  block_sizes <- check_block_sizes(block_sizes, "block_sizes")
  packed <- sum(block_sizes * (block_sizes + 1) / 2)
  if (!is.numeric(blocks) || length(blocks) != packed)
    stop_arg("blocks", sprintf("must be a numeric vector of length %g for block sizes (%s)",
                               packed, paste(block_sizes, collapse = ", ")))
  if (anyNA(blocks) || any(!is.finite(blocks)))
    stop_arg("blocks", "must not contain missing or non-finite values")
  covered <- sum(block_sizes)
  if (is.null(border))
    border <- matrix(0, 0, covered)
  check_numeric_matrix(border, "border")
  m <- nrow(border)
  if (ncol(border) != covered + m)
    stop_arg("border", sprintf("must have %d columns (the block sizes' sum %d plus its %d rows), not %d",
                               covered + m, covered, m, ncol(border)))
  if (m > 0 && !isSymmetric(unname(border[, covered + seq_len(m), drop = FALSE]),
                            tol = 100 * .Machine$double.eps))
    stop_arg("border", "must be symmetric in its last nrow(border) columns")
  if (!is.numeric(off_block) || length(off_block) != 1L || !is.finite(off_block))
    stop_arg("off_block", "must be a single finite number")
  n <- covered + m
  if (!is.null(dimnames) &&
      (!is.list(dimnames) || length(dimnames) != 2L ||
       any(vapply(dimnames, function(d) !is.null(d) && length(d) != n, logical(1)))))
    stop_arg("dimnames", sprintf("must be NULL or a list of two vectors of length %d", n))
  storage.mode(border) <- "double"
  dimnames(border) <- NULL
  dispatchable(structure(list(block_sizes = block_sizes, blocks = as.double(blocks),
                              border = border, off_block = as.double(off_block),
                              dimnames = dimnames),
                         class = "bdsmatrix"))
}

# Before R 4.4, %*% dispatches only on objects that carry the S4 bit, so the
# list objects of the S3 classes below carry it.  They remain lists: `$`,
# S3 methods and unclass() work as usual.
dispatchable <- function(x) asS4(x)

#' Build a bdsmatrix from a dense symmetric matrix
#'
#' @param x a symmetric numeric matrix.
#' @param block_sizes the sizes of the diagonal blocks; the rows after them
#'   form the border.
#' @return A [bdsmatrix()]. Every element of `x` between two different blocks
#'   must have the same value, which becomes `off_block`.
#' @examples
#' x <- diag(c(2, 3, 4, 5))
#' x[4, ] <- x[, 4] <- c(1, 1, 1, 5)
#' as.bdsmatrix(x, c(1, 1, 1))
#' @export
as.bdsmatrix <- function(x, block_sizes) {
  if (inherits(x, "bdsmatrix"))
    return(x)
  check_symmetric_matrix(x, "x")
  block_sizes <- check_block_sizes(block_sizes, "block_sizes")
  n <- nrow(x)
  covered <- sum(block_sizes)
  if (covered > n)
    stop_arg("block_sizes", sprintf("must sum to at most nrow(x) = %d, not %d", n, covered))
  layout <- packed_layout(block_sizes)
  off_block <- 0
  if (covered > 0) {
    block_of <- rep(seq_along(block_sizes), block_sizes)
    between <- outer(block_of, block_of, "!=")
    values <- x[seq_len(covered), seq_len(covered)][between]
    if (length(values)) {
      off_block <- values[1]
      if (any(values != off_block))
        stop_arg("x", "must have one common value in all elements between its diagonal blocks")
    }
  }
  bdsmatrix(block_sizes, x[cbind(layout$row, layout$column)],
            border = x[covered + seq_len(n - covered), , drop = FALSE],
            off_block = off_block, dimnames = dimnames(x))
}

check_block_sizes <- function(x, arg) {
  if (is.factor(x))
    stop_arg(arg, "must be a vector of non-negative whole numbers, not a factor (whose codes are not its labels)")
  if (!is.numeric(x) || anyNA(x) || any(x < 0) || any(x != round(x)))
    stop_arg(arg, "must be a vector of non-negative whole numbers")
  as.integer(x)
}

# Row and column (1-based, row >= column) of every packed block element.
packed_layout <- function(block_sizes) {
  packed <- sum(block_sizes * (block_sizes + 1) / 2)
  out <- .C("bdsmatrix_index2", length(block_sizes), block_sizes,
            row = integer(packed), column = integer(packed), PACKAGE = "qemb")
  list(row = out$row, column = out$column)
}

# The border as the native factorization and inverse take it, an n x m
# matrix whose column k holds border row k (.C passes the matrix's values and
# gives it back with its dimensions).  Solves and products work on the
# stored rows directly; only those two routines, whose work is a multiple of
# the border's size, pay for this conversion (once in, once out).
native_border <- function(border) t(border)

bds_dimension <- function(x) sum(x$block_sizes) + nrow(x$border)

#' @export
dim.bdsmatrix <- function(x) rep(bds_dimension(x), 2L)

#' @export
dimnames.bdsmatrix <- function(x) x$dimnames

#' @describeIn bdsmatrix The full symmetric matrix.
#' @param x a `bdsmatrix`.
#' @param ... unused.
#' @export
as.matrix.bdsmatrix <- function(x, ...) {
  check_bdsmatrix(x, "x")
  bds_matrix(x)
}

bds_matrix <- function(x) {
  dense <- bds_dense(x$block_sizes, x$blocks, x$border, x$off_block)
  dimnames(dense) <- x$dimnames
  dense
}

# The full symmetric matrix of packed blocks, border rows and the value
# between blocks.
bds_dense <- function(block_sizes, blocks, border, off_block = 0) {
  covered <- sum(block_sizes)
  m <- nrow(border)
  n <- covered + m
  dense <- matrix(0, n, n)
  dense[seq_len(covered), seq_len(covered)] <- off_block
  layout <- packed_layout(block_sizes)
  dense[cbind(layout$row, layout$column)] <- blocks
  dense[cbind(layout$column, layout$row)] <- blocks
  if (m > 0) {
    dense[covered + seq_len(m), ] <- border
    dense[, covered + seq_len(m)] <- t(border)
  }
  dense
}

#' @export
print.bdsmatrix <- function(x, ...) {
  n <- check_bdsmatrix(x, "x")
  cat(sprintf("bdsmatrix of order %d: %d diagonal block%s, border of %d row%s\n",
              n, length(x$block_sizes), if (length(x$block_sizes) == 1) "" else "s",
              nrow(x$border), if (nrow(x$border) == 1) "" else "s"))
  if (n <= 12) {
    print(bds_matrix(x), ...)
  } else {
    cat("block sizes:", utils::head(x$block_sizes, 20),
        if (length(x$block_sizes) > 20) "...", "\n")
  }
  invisible(x)
}

# A y for a bdsmatrix A of order n and an n-row matrix y: the native product
# over the blocks (and the common value between them), BLAS products with
# the border rows as stored.
bds_multiply <- function(a, y, n) {
  covered <- n - nrow(a$border)
  top <- seq_len(covered)
  bottom <- covered + seq_len(n - covered)
  out <- matrix(0, n, ncol(y))
  if (covered > 0L)
    out[top, ] <- .C("bdsmatrix_prod", length(a$block_sizes), a$block_sizes,
                     c(covered, ncol(y)), a$blocks, double(0), a$off_block,
                     double(covered), integer(max(a$block_sizes, 1L)),
                     y = as.double(y[top, , drop = FALSE]), PACKAGE = "qemb")$y
  if (covered < n) {
    out[top, ] <- out[top, , drop = FALSE] +
      crossprod(a$border[, top, drop = FALSE], y[bottom, , drop = FALSE])
    out[bottom, ] <- a$border %*% y
  }
  out
}

# A y for the %*% methods: y a numeric vector (a column) or an n-row matrix.
bds_product <- function(a, y, arg_a, arg_y) {
  n <- check_bdsmatrix(a, arg_a)
  y <- product_operand(y, n, arg_y)
  product_dimnames(bds_multiply(a, y, n), a$dimnames[[1]], colnames(y))
}

# y A for a vector (a row) or an n-column matrix y, by the symmetry of A.
bds_left_product <- function(y, a, arg_y, arg_a) {
  n <- check_bdsmatrix(a, arg_a)
  y <- if (is.matrix(y)) t(y) else y
  y <- product_operand(y, n, arg_y, "columns")
  product_dimnames(t(bds_multiply(a, y, n)), colnames(y), a$dimnames[[2]])
}

product_dimnames <- function(out, rows, columns) {
  if (!is.null(rows) || !is.null(columns))
    dimnames(out) <- list(rows, columns)
  out
}

product_operand <- function(y, n, arg, rows = "rows") {
  if (inherits(y, "bdsmatrix"))
    y <- as.matrix(y)
  if (!is.matrix(y) && (is.numeric(y) || is.logical(y)) && is.null(dim(y)))
    y <- matrix(y, ncol = 1L)
  if (!is.matrix(y) || !(is.numeric(y) || is.logical(y)))
    stop_arg(arg, "must be a numeric vector or matrix")
  if (nrow(y) != n)
    stop_arg(arg, sprintf("must have %d %s, not %d", n, rows, nrow(y)))
  if (anyNA(y) || any(!is.finite(y)))
    stop_arg(arg, "must not contain missing or non-finite values")
  storage.mode(y) <- "double"
  y
}

#' Extract parts of a bdsmatrix
#'
#' Subscripts work as for the dense matrix: positive, negative, logical or
#' character (through the dimnames) indices, missing ones for all rows or
#' columns, and `x[i]` for elements; out-of-range ones are errors, with the
#' dense matrix's messages. `x[i, i]` with the same increasing indices for
#' rows and columns (at least one) gives a `bdsmatrix` again, whatever
#' `drop` says: the selected rows and columns of each block form the new
#' blocks. Any other selection gives the corresponding part of the dense
#' matrix.
#'
#' @param x a `bdsmatrix`.
#' @param i,j row and column indices, as for a matrix.
#' @param drop as for matrices, when the result is dense.
#' @return A `bdsmatrix` or a matrix (or vector).
#' @examples
#' a <- bdsmatrix(c(3, 2), blocks = c(4, 1, 1, 5, 2, 6, 3, 1, 2),
#'                border = rbind(c(1, 0, 1, 0, 1, 9)))
#' a[c(1, 3, 4, 6), c(1, 3, 4, 6)]
#' a[-2, -2]
#' a[2, ]
#' @export
`[.bdsmatrix` <- function(x, i, j, drop = TRUE) {
  n <- check_bdsmatrix(x, "x")
  if (nargs() - as.integer(!missing(drop)) < 3L) {
    if (missing(i))
      return(x)
    return(bds_matrix(x)[i])
  }
  if (missing(i) && missing(j))
    return(x)
  call <- sys.call()
  call[[1L]] <- as.name("[")
  names <- x$dimnames
  if (all(vapply(names, is.null, logical(1))))
    names <- NULL
  rows <- if (missing(i)) seq_len(n) else resolve_subscript(i, n, names, 1L, call)
  columns <- if (missing(j)) seq_len(n) else resolve_subscript(j, n, names, 2L, call)
  same <- length(rows) == length(columns) && length(rows) > 0L &&
    !anyNA(rows) && !anyNA(columns) &&
    all(rows == columns) && all(diff(rows) > 0)
  if (!same)
    return(bds_matrix(x)[rows, columns, drop = drop])
  bds_select(x, rows)
}

# The positions (1 .. n, or NA) that a subscript of the rows (margin 1) or
# columns (margin 2) selects, with the errors that a matrix of order n with
# these dimnames would give.
resolve_subscript <- function(index, n, dimnames, margin, call) {
  positions <- if (margin == 1L) matrix(seq_len(n), n, 1L) else matrix(seq_len(n), 1L, n)
  if (!is.null(dimnames)) {
    names <- list(NULL, NULL)
    names[margin] <- dimnames[margin]
    positions <- matrix(positions, nrow(positions), ncol(positions), dimnames = names)
  }
  tryCatch(if (margin == 1L) positions[index, 1L] else positions[1L, index],
           error = function(e) stop(simpleError(conditionMessage(e), call)))
}

# The bdsmatrix of the rows and columns `rows` (increasing) of x.
bds_select <- function(x, rows) {
  covered <- sum(x$block_sizes)
  in_blocks <- rows[rows <= covered]
  block_of <- rep(seq_along(x$block_sizes), x$block_sizes)
  counts <- tabulate(block_of[in_blocks], length(x$block_sizes))
  packed <- sum(counts * (counts + 1) / 2)
  blocks <- numeric(0)
  if (length(in_blocks) > 0) {
    out <- .C("bdsmatrix_index1", length(x$block_sizes),
              block_sizes = x$block_sizes, c(0L, 0L, 1L),
              length(in_blocks), as.integer(in_blocks - 1L),
              integer(1), integer(1), packed_positions = integer(packed),
              PACKAGE = "qemb")
    blocks <- x$blocks[out$packed_positions]
  }
  selected_border <- rows[rows > covered] - covered
  dimnames <- if (is.null(x$dimnames)) NULL else
    lapply(x$dimnames, function(d) if (is.null(d)) NULL else d[rows])
  bdsmatrix(counts, blocks, border = x$border[selected_border, rows, drop = FALSE],
            off_block = x$off_block, dimnames = dimnames)
}

#' @rdname gchol
#' @details For a `bdsmatrix` (whose `off_block` value must be 0), the factor
#'   keeps the block structure: \eqn{L} has the same blocks and border as the
#'   matrix. The result has class `"gchol_bdsmatrix"`, a list with
#'   `block_sizes`, `blocks` and `border` (the factor in the matrix's layout:
#'   \eqn{D} on the diagonal, \eqn{L} below it), `rank`, `pivots`,
#'   `tolerance` and `dimnames`. `as.matrix()` gives the dense unit lower
#'   triangular \eqn{L}, `solve()` solves, [ginverse()] inverts, and
#'   `f %*% y` multiplies by the square-root factor \eqn{F = L D^{1/2}}, for
#'   which \eqn{A = F F'} when no pivot is negative.
#' @export
gchol.bdsmatrix <- function(x, tolerance = 1e-9, ...) {
  n <- check_bdsmatrix(x, "x")
  tolerance <- check_tolerance(tolerance, "tolerance")
  if (x$off_block != 0)
    stop_arg("x", "must have off_block 0 to be factored block by block")
  out <- .C("gchol_bds", length(x$block_sizes), x$block_sizes, n,
            blocks = x$blocks, border = native_border(x$border),
            tolerance = tolerance, PACKAGE = "qemb")
  border <- t(out$border)
  dispatchable(structure(list(block_sizes = x$block_sizes, blocks = out$blocks,
                              border = border, rank = as.integer(out$tolerance),
                              pivots = bds_diagonal(x$block_sizes, out$blocks, border),
                              tolerance = tolerance, dimnames = x$dimnames),
                         class = "gchol_bdsmatrix"))
}

# Packed positions (1-based) of the diagonal elements of the blocks.  Within
# a block of size s the diagonal elements of local columns j and j + 1 lie
# s - j + 1 apart (j from 1), and so do the last of one block and the first
# of the next (s = j there).
bds_diagonal_positions <- function(block_sizes) {
  covered <- sum(block_sizes)
  if (covered == 0L)
    return(integer(0))
  local <- sequence(block_sizes)
  gaps <- rep.int(block_sizes, block_sizes) - local + 1L
  as.integer(cumsum(c(1, gaps[-covered])))
}

# The diagonal of packed blocks and border rows: the pivots of a factor.
bds_diagonal <- function(block_sizes, blocks, border) {
  covered <- sum(block_sizes)
  m <- nrow(border)
  c(blocks[bds_diagonal_positions(block_sizes)],
    border[cbind(seq_len(m), covered + seq_len(m))])
}

#' @rdname solve.gchol
#' @export
solve.gchol_bdsmatrix <- function(a, b, full = TRUE, ...) {
  bds_factor_solve(a, b, check_gchol_bdsmatrix(a, "a"), isTRUE(full))
}

#' @rdname solve.gchol
#' @param tolerance pivot tolerance for factoring a `bdsmatrix`.
#' @export
solve.bdsmatrix <- function(a, b, tolerance = 1e-9, full = TRUE, ...) {
  f <- gchol(a, tolerance = tolerance)
  bds_factor_solve(f, b, bds_dimension(f), isTRUE(full))
}

# The full or half solve with a block factor f of order n, keeping b's shape;
# without b, the inverse or D^(-1/2) L^(-1).  A single column without a
# border takes the native solve; anything else is solved for all columns at
# once in R, through the stored blocks and border rows, within rounding of
# the native solve.
bds_factor_solve <- function(f, b, n, full) {
  if (missing(b)) {
    if (full)
      return(bds_inverse(f, n))
    b <- diag(n)
  }
  half <- !full
  check_right_hand_side(b, n, "b")
  m <- nrow(f$border)
  if (m == 0L && (!is.matrix(b) || ncol(b) == 1L)) {
    y <- .C("gchol_bdssolve", length(f$block_sizes), f$block_sizes, n,
            f$blocks, double(0), f$tolerance, y = as.double(b),
            if (half) 3L else 1L, PACKAGE = "qemb")$y
    return(if (is.matrix(b)) matrix(y, n, 1L, dimnames = dimnames(b)) else y)
  }
  y <- if (is.matrix(b)) b else matrix(b, ncol = 1L)
  storage.mode(y) <- "double"
  out <- bds_solve_columns(f, y, n, half)
  if (!is.matrix(b))
    return(as.vector(out))
  dimnames(out) <- dimnames(b)
  out
}

# Solves with L D L' for every column of y: the block part of the unit
# factor block size by block size, the border by triangular solves and
# products with the stored border rows.  Zero at dropped pivots in the full
# solve, and at non-positive pivots in the half solve, as natively.
bds_solve_columns <- function(f, y, n, half) {
  sizes <- f$block_sizes
  m <- nrow(f$border)
  covered <- n - m
  top <- seq_len(covered)
  bottom <- covered + seq_len(m)
  pivots <- bds_diagonal(sizes, f$blocks, f$border)
  y <- block_unit_solve(sizes, f$blocks, y, FALSE)
  if (m > 0L) {
    coupling <- f$border[, top, drop = FALSE]
    square <- f$border[, bottom, drop = FALSE]
    diag(square) <- 1
    y[bottom, ] <- forwardsolve(square, y[bottom, , drop = FALSE] -
                                  coupling %*% y[top, , drop = FALSE])
  }
  if (half)
    return(y * half_solve_scale(pivots))
  y <- y * full_solve_scale(pivots)
  if (m > 0L) {
    y[bottom, ] <- backsolve(square, y[bottom, , drop = FALSE], upper.tri = FALSE,
                             transpose = TRUE)
    y[top, ] <- y[top, , drop = FALSE] - crossprod(coupling, y[bottom, , drop = FALSE])
  }
  y <- block_unit_solve(sizes, f$blocks, y, TRUE)
  y[which(pivots == 0), ] <- 0
  y
}

# Solves L z = y (or L' z = y with transpose) for the unit lower triangular
# block part L of a factor and every column of y, whose rows after the
# blocks are left alone.  Blocks of one size are eliminated together,
# position by position within the block, each step working on many blocks
# and all columns at once: a pass takes as many blocks as keep its operands
# within a cache (32768 values), so the number of R-level steps grows with
# the number of blocks only by one per pass.  A size whose elimination has
# more steps than a pass has blocks is solved block by block instead.
block_unit_solve <- function(block_sizes, blocks, y, transpose) {
  first_row <- cumsum(c(0L, block_sizes))
  first_packed <- cumsum(c(0, block_sizes * (block_sizes + 1) / 2))
  per_pass <- max(1L, 32768L %/% max(ncol(y), 1L))
  for (s in unique(block_sizes[block_sizes > 1L])) {
    chosen <- which(block_sizes == s)
    if (s * (s - 1) / 2 <= min(length(chosen), per_pass)) {
      # offset in its block of the diagonal element of local column j
      diagonal <- (seq_len(s) - 1) * s - (seq_len(s) - 1) * (seq_len(s) - 2) / 2
      for (pass in split(chosen, (seq_along(chosen) - 1L) %/% per_pass)) {
        rows <- first_row[pass]
        packed <- first_packed[pass] + 1
        parts <- lapply(seq_len(s), function(j) y[rows + j, , drop = FALSE])
        if (transpose) {
          for (j in rev(seq_len(s - 1L))) for (r in (j + 1L):s)
            parts[[j]] <- parts[[j]] - blocks[packed + (diagonal[j] + r - j)] * parts[[r]]
        } else {
          for (j in seq_len(s - 1L)) for (r in (j + 1L):s)
            parts[[r]] <- parts[[r]] - blocks[packed + (diagonal[j] + r - j)] * parts[[j]]
        }
        for (j in seq_len(s))
          y[rows + j, ] <- parts[[j]]
      }
    } else {
      panels <- block_panels(s)
      for (k in chosen)
        y[first_row[k] + seq_len(s), ] <- block_panel_solve(
          panels, blocks, first_packed[k], y[first_row[k] + seq_len(s), , drop = FALSE],
          transpose)
    }
  }
  y
}

# The panels of columns (at most `width` each) in which one block of size s
# is solved: each panel's columns, the rows below it, and where its parts
# lie in the block's packed columns (column c holds rows c to s, one after
# another): `lower`, `triangle` the positions in a dense square and in the
# packed values of the multipliers of the panel's own unit lower triangle,
# `start` the packed position of each column's first row below the panel.
block_panels <- function(s, width = 64L) {
  diagonal <- (seq_len(s) - 1) * s - (seq_len(s) - 1) * (seq_len(s) - 2) / 2
  lapply(seq(1L, s, by = width), function(a) {
    columns <- a:min(s, a + width - 1L)
    last <- columns[length(columns)]
    inside <- outer(columns, columns, ">")
    offsets <- outer(columns, columns, function(r, c) diagonal[c] + r - c + 1)
    list(columns = columns, rows = if (last < s) (last + 1L):s else integer(0),
         lower = which(inside), triangle = offsets[inside],
         start = diagonal[columns] + last - columns + 2)
  })
}

# L z = y (or L' z = y) for one block's unit lower factor, whose packed
# values follow position `first` of `blocks`, panel by panel: a triangular
# solve with the panel's triangle and a product with the rectangle below
# it, gathered from the packed columns.  The work space is a few panels'
# worth of values, never the block's dense square.
block_panel_solve <- function(panels, blocks, first, y, transpose) {
  for (panel in if (transpose) rev(panels) else panels) {
    at <- panel$columns
    w <- length(at)
    unit <- diag(w)
    unit[panel$lower] <- blocks[first + panel$triangle]
    height <- length(panel$rows)
    below <- NULL
    if (height) {
      # (integer positions: a factor's values, made through .C, are never
      # a long vector)
      below <- blocks[sequence(rep(height, w), from = first + panel$start)]
      dim(below) <- c(height, w)
    }
    if (transpose) {
      if (height)
        y[at, ] <- y[at, , drop = FALSE] - crossprod(below, y[panel$rows, , drop = FALSE])
      y[at, ] <- backsolve(unit, y[at, , drop = FALSE], upper.tri = FALSE, transpose = TRUE)
    } else {
      y[at, ] <- forwardsolve(unit, y[at, , drop = FALSE])
      if (height)
        y[panel$rows, ] <- y[panel$rows, , drop = FALSE] - below %*% y[at, , drop = FALSE]
    }
  }
  y
}

#' @rdname ginverse
#' @details For a `bdsmatrix` the generalized inverse is formed at the
#'   positions the layout stores (the diagonal blocks and the border rows)
#'   and returned as a `bdsmatrix`. When there is a border, the elements of
#'   the inverse between two different blocks are in general not zero and
#'   are not formed, so `as.matrix()` of the result shows zeros there; use
#'   `solve(gchol(x), b)` for exact products with the inverse.
#' @export
ginverse.gchol_bdsmatrix <- function(x, ...) {
  bds_inverse(x, check_gchol_bdsmatrix(x, "x"))
}

bds_inverse <- function(f, n) {
  out <- .C("gchol_bdsinv", length(f$block_sizes), f$block_sizes, n,
            blocks = f$blocks, border = native_border(f$border),
            f$tolerance, 1L, PACKAGE = "qemb")
  bdsmatrix(f$block_sizes, out$blocks, border = t(out$border), dimnames = f$dimnames)
}

#' @describeIn gchol The dense unit lower triangular factor of a
#'   `gchol_bdsmatrix`.
#' @export
as.matrix.gchol_bdsmatrix <- function(x, ...) {
  n <- check_gchol_bdsmatrix(x, "x")
  covered <- sum(x$block_sizes)
  lower <- diag(n)
  if (covered > 0) {
    layout <- packed_layout(x$block_sizes)
    below <- layout$row > layout$column
    lower[cbind(layout$row[below], layout$column[below])] <- x$blocks[below]
  }
  m <- nrow(x$border)
  for (k in seq_len(m))
    lower[covered + k, seq_len(covered + k - 1)] <- x$border[k, seq_len(covered + k - 1)]
  dimnames(lower) <- x$dimnames
  lower
}

#' @export
print.gchol_bdsmatrix <- function(x, ...) {
  n <- check_gchol_bdsmatrix(x, "x")
  cat(sprintf("Generalized Cholesky factor of a bdsmatrix of order %d, rank %d\n",
              n, x$rank))
  cat("Pivots (D):\n")
  print(x$pivots, ...)
  invisible(x)
}

# F y for the square-root factor F = L D^(1/2) of a factored bdsmatrix: the
# native product over the blocks, BLAS products with the border rows.  No
# pivot is tested; a negative one gives NaN, as natively.
bds_sqrt_multiply <- function(f, y) {
  n <- check_gchol_bdsmatrix(f, "x")
  y <- product_operand(y, n, "y")
  m <- nrow(f$border)
  covered <- n - m
  top <- seq_len(covered)
  bottom <- covered + seq_len(m)
  out <- product_dimnames(matrix(0, n, ncol(y)), f$dimnames[[1]], colnames(y))
  if (covered > 0L)
    out[top, ] <- .C("bdsmatrix_prod3", length(f$block_sizes), f$block_sizes,
                     c(covered, ncol(y)), f$blocks, double(0), double(covered),
                     y = y[top, , drop = FALSE], NAOK = TRUE, PACKAGE = "qemb")$y
  if (m > 0L) {
    scaled <- y * suppressWarnings(sqrt(bds_diagonal(f$block_sizes, f$blocks, f$border)))
    square <- f$border[, bottom, drop = FALSE]
    square[upper.tri(square)] <- 0
    diag(square) <- 1
    out[bottom, ] <- f$border[, top, drop = FALSE] %*% scaled[top, , drop = FALSE] +
      square %*% scaled[bottom, , drop = FALSE]
  }
  out
}

#' Matrix products with a bdsmatrix
#'
#' `a %*% y` multiplies by the full symmetric matrix without forming it;
#' `y %*% a` uses its symmetry. As for a dense matrix, a vector `y` is a
#' column on the right and a row on the left. For a factor `f` from
#' [gchol()] of a `bdsmatrix`, `f %*% y` multiplies by the square-root
#' factor \eqn{F = L D^{1/2}}.
#'
#' @param x,y a `bdsmatrix` (or its factor) and a numeric vector or matrix.
#' @return A matrix, with the dimnames of the dense product.
#' @name bdsmatrix-products
#' @aliases %*%,bdsmatrix,ANY-method %*%,ANY,bdsmatrix-method
#'   %*%,gchol_bdsmatrix,ANY-method bdsmatrix-class gchol_bdsmatrix-class
#' @examples
#' a <- bdsmatrix(c(2, 1), blocks = c(2, 1, 3, 4), border = rbind(c(1, 2, 3, 5)))
#' a %*% diag(4)
#' f <- gchol(a)
#' s <- f %*% diag(4)
#' all.equal(s %*% t(s), as.matrix(a))
NULL

# S4 registrations of the S3 classes, so that %*% can dispatch on them;
# auto-printing of objects with the S4 bit goes through show().
methods::setOldClass("bdsmatrix")
methods::setOldClass("gchol_bdsmatrix")
methods::setMethod("show", "bdsmatrix", function(object) print(object))
methods::setMethod("show", "gchol_bdsmatrix", function(object) print(object))

#' @rdname bdsmatrix-products
#' @export
methods::setMethod("%*%", methods::signature(x = "bdsmatrix", y = "ANY"),
                   function(x, y) bds_product(x, y, "x", "y"))

#' @rdname bdsmatrix-products
#' @export
methods::setMethod("%*%", methods::signature(x = "ANY", y = "bdsmatrix"),
                   function(x, y) bds_left_product(x, y, "x", "y"))

#' @rdname bdsmatrix-products
#' @export
methods::setMethod("%*%", methods::signature(x = "gchol_bdsmatrix", y = "ANY"),
                   function(x, y) bds_sqrt_multiply(x, y))
