# solve() with a generalized Cholesky factor and a matrix of right-hand
# sides, from R, against base R's triangular solves with chol():
#
#   dense: solve(f, B) with f <- gchol(A), against
#          backsolve(R, forwardsolve(t(R), B)) with R <- chol(A),
#          A of order 2000 and 4000, B with 100 columns; also the native
#          solve called once per column (the former route) and the
#          factorizations themselves, for reference;
#   block: solve(f, B) with f the factor of a bdsmatrix of 10^3 to 10^5
#          blocks of size 3 or 10 and a border of 10 rows, B with 10
#          columns: the time per block should stay flat;
#   one large block: solve(f, B) for one block of 4000 and a border of
#          10, B with 1 and 10 columns, against the native solve of one
#          vector, with the extra memory each takes.
#
# Prints tables (medians of the repetitions, seconds); not a test.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=build/rlib Rscript bench/solve_vs_backsolve.R [repetitions]
#
# R takes whichever BLAS the system's libblas.so.3 points to (the header
# lines name it); to run on OpenBLAS whatever that is, preload it:
#
#   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3 ...

suppressPackageStartupMessages(library(qemb))
args <- commandArgs(TRUE)
times <- if (length(args) >= 1L) as.integer(args[1]) else 5L
stopifnot(!is.na(times), times >= 1L)

seconds <- function(expr, times) {
  expr <- substitute(expr)
  frame <- parent.frame()
  median(vapply(seq_len(times), function(k) {
    gc(FALSE)
    system.time(eval(expr, frame))[["elapsed"]]
  }, numeric(1)))
}

cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
cat("LAPACK:", La_library(), "\n")
cat("OPENBLAS_NUM_THREADS:", Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), "\n\n")

set.seed(20261224)
dense_rows <- list()
for (n in c(2000L, 4000L)) {
  x <- matrix(rnorm(n * n), n, n)
  a <- crossprod(x) / n + diag(n)
  rm(x)
  b <- matrix(rnorm(n * 100), n, 100)
  gchol_s <- seconds(f <- gchol(a), 1L)
  chol_s <- seconds(r <- chol(a), 1L)
  ours_s <- seconds(ours <- solve(f, b), times)
  base_s <- seconds(theirs <- backsolve(r, forwardsolve(t(r), b)), times)
  per_column_s <- seconds(for (j in seq_len(ncol(b)))
    .C("gchol_solve", n, f$factor, y = b[, j], 0L, PACKAGE = "qemb"), 1L)
  dense_rows[[length(dense_rows) + 1L]] <- data.frame(
    n = n, columns = ncol(b), solve_s = ours_s, backsolve_s = base_s,
    ratio = ours_s / base_s, per_column_native_s = per_column_s,
    rel_diff = max(abs(ours - theirs)) / max(abs(theirs)),
    gchol_s = gchol_s, chol_s = chol_s)
  rm(a, b, f, r, ours, theirs)
}
cat("Dense: solve(gchol(A) factor, B) against backsolve(R, forwardsolve(t(R), B))\n")
print(do.call(rbind, dense_rows), digits = 3, row.names = FALSE)

# A positive definite bdsmatrix: `count` blocks of size `size`, `m` border
# rows, diagonally dominant.
bench_bdsmatrix <- function(count, size, m) {
  packed <- size * (size + 1) / 2
  block <- matrix(0.1, size, size)
  diag(block) <- size + m
  one <- block[lower.tri(block, diag = TRUE)]
  n <- count * size + m
  border <- matrix(runif(m * n, -0.05, 0.05), m, n)
  square <- matrix(0.05, m, m)
  diag(square) <- n
  border[, count * size + seq_len(m)] <- square
  bdsmatrix(rep(size, count), rep(one, count) + runif(count * packed, 0, 0.01),
            border = border)
}

block_rows <- list()
for (size in c(3L, 10L)) for (count in c(1000L, 10000L, 100000L)) {
  x <- bench_bdsmatrix(count, size, 10L)
  f <- gchol(x)
  n <- count * size + 10L
  b <- matrix(rnorm(n * 10), n, 10)
  full_s <- seconds(solve(f, b), times)
  half_s <- seconds(solve(f, b, full = FALSE), times)
  product_s <- seconds(x %*% b, times)
  block_rows[[length(block_rows) + 1L]] <- data.frame(
    block_size = size, blocks = count, border = 10L, columns = ncol(b),
    solve_s = full_s, half_s = half_s, product_s = product_s,
    solve_us_per_block = 1e6 * full_s / count)
}
cat("\nBlock: solve(f, B) with f <- gchol(bdsmatrix), B with 10 columns\n")
print(do.call(rbind, block_rows), digits = 3, row.names = FALSE)

# One large block (4000 rows, a border of 10): solve(f, B) with B of 1 and
# 10 columns against the native solve of one vector, and the extra memory
# each call takes at its peak (megabytes beyond the session's at the call,
# from R's own count of its heap, garbage not yet collected included).
peak_extra_mb <- function(expr) {
  expr <- substitute(expr)
  frame <- parent.frame()
  gc(reset = TRUE)
  before <- sum(gc()[, 2L])
  value <- eval(expr, frame)
  after <- sum(gc()[, 6L])
  rm(value)
  after - before
}
large_rows <- list()
s <- 4000L
a <- crossprod(matrix(rnorm(50 * s), 50, s)) / 50 + diag(s)
x <- bdsmatrix(s, blocks = a[lower.tri(a, diag = TRUE)],
               border = cbind(matrix(runif(10 * s, -0.01, 0.01), 10, s), diag(s, 10)))
rm(a)
f <- gchol(x)
n <- s + 10L
# the library's solve of one vector, through .C (which copies the factor)
native_vector_solve <- function(f, y)
  .C("gchol_bdssolve", length(f$block_sizes), f$block_sizes, length(y), f$blocks,
     t(f$border), 1e-9, y = y, 1L, PACKAGE = "qemb")$y
y <- rnorm(n)
native_s <- seconds(native_vector_solve(f, y), times)
native_mb <- peak_extra_mb(native_vector_solve(f, y))
for (columns in c(1L, 10L)) {
  b <- matrix(rnorm(n * columns), n, columns)
  matrix_s <- seconds(solve(f, b), times)
  large_rows[[length(large_rows) + 1L]] <- data.frame(
    block = s, border = 10L, columns = columns, native_vector_s = native_s,
    solve_s = matrix_s, ratio = matrix_s / native_s, native_vector_extra_mb = native_mb,
    solve_extra_mb = peak_extra_mb(solve(f, b)),
    factor_mb = as.numeric(object.size(f)) / 2^20)
}
cat("\nOne block of 4000: solve(f, B) against the solve of one vector\n")
print(do.call(rbind, large_rows), digits = 3, row.names = FALSE)
