# The bdsmatrix layout on the R side, and thin .C callers for the tests.
# A bdsmatrix is a list: sizes (block sizes), n (order), blocks (each
# block's lower triangle, column by column) and border (n x m matrix whose
# column k is row S + k of the full matrix).

bds_pack <- function(a, sizes) {
  n <- nrow(a)
  covered <- sum(sizes)
  first <- cumsum(c(0, sizes))
  blocks <- unlist(lapply(seq_along(sizes), function(b) {
    if (sizes[b] == 0) return(numeric(0))
    idx <- first[b] + seq_len(sizes[b])
    block <- a[idx, idx, drop = FALSE]
    block[lower.tri(block, diag = TRUE)]
  }))
  list(sizes = as.integer(sizes), n = n, blocks = as.double(blocks),
       border = a[, covered + seq_len(n - covered), drop = FALSE])
}

# The full matrix from the lower triangle of the layout, both triangles
# filled; elements between two different blocks get `off`.
bds_expand <- function(x, off = 0) {
  n <- x$n
  covered <- sum(x$sizes)
  a <- matrix(0, n, n)
  a[seq_len(covered), seq_len(covered)] <- off
  first <- cumsum(c(0, x$sizes))
  p <- 0
  for (b in seq_along(x$sizes)) {
    s <- x$sizes[b]
    if (s == 0) next
    idx <- first[b] + seq_len(s)
    block <- matrix(0, s, s)
    block[lower.tri(block, diag = TRUE)] <- x$blocks[p + seq_len(s * (s + 1) / 2)]
    p <- p + s * (s + 1) / 2
    a[idx, idx] <- block + t(block) - diag(diag(block), s)
  }
  for (k in seq_len(n - covered)) {
    r <- covered + k
    a[r, 1:r] <- x$border[1:r, k]
    a[1:r, r] <- x$border[1:r, k]
  }
  a
}

# TRUE where the layout stores an element of the full matrix.
bds_stored <- function(sizes, n) {
  owner <- c(rep(seq_along(sizes), sizes), rep(0L, n - sum(sizes)))
  outer(owner, owner, function(i, j) i == 0 | j == 0 | i == j)
}

# A random diagonally dominant (so positive definite) bdsmatrix.
random_bds <- function(sizes, border_count) {
  n <- sum(sizes) + border_count
  stored <- bds_stored(sizes, n)
  a <- matrix(rnorm(n * n), n, n)
  a <- (a + t(a)) * stored
  diag(a) <- rowSums(abs(a)) + 1
  bds_pack(a, sizes)
}

call_bds <- function(routine, x, ...) {
  .C(routine, length(x$sizes), x$sizes, as.integer(x$n),
     blocks = as.double(x$blocks), border = as.double(x$border), ...,
     NAOK = TRUE, PACKAGE = "qemb")
}

# The matrix part of a .C result, in the layout of x.
bds_result <- function(x, out) {
  x$blocks <- out$blocks
  x$border <- matrix(out$border, x$n, x$n - sum(x$sizes))
  x
}

call_gchol_bds <- function(x, tolerance = 1e-9) {
  out <- call_bds("gchol_bds", x, tolerance = as.double(tolerance))
  list(factor = bds_result(x, out), rank = out$tolerance)
}

call_gchol_bdssolve <- function(x, y, flag, tolerance = 1e-9) {
  out <- call_bds("gchol_bdssolve", x, tolerance = as.double(tolerance),
                  y = as.double(y), as.integer(flag))
  list(y = out$y, matrix = bds_result(x, out), tolerance = out$tolerance)
}

call_gchol_bdsinv <- function(x, flag, tolerance = 1e-9) {
  out <- call_bds("gchol_bdsinv", x, tolerance = as.double(tolerance),
                  as.integer(flag))
  list(matrix = bds_result(x, out), tolerance = out$tolerance)
}
