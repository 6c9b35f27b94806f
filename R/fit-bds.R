# The packed block matrices of a fit (penalty, information, inverse) seen
# from R: a list(block_sizes, blocks, border) with the blocks packed as the
# native routines hold them and border the m x n matrix of border rows.

# Rows and columns (1-based) of every packed element of the diagonal blocks,
# in storage order: each block's lower triangle column by column.
coxre_block_triplets <- function(block_sizes) {
  packed <- (block_sizes * (block_sizes + 1L)) %/% 2L
  total <- sum(packed)
  row <- integer(total)
  col <- integer(total)
  first_row <- cumsum(c(0L, block_sizes))[seq_along(block_sizes)]
  first_packed <- cumsum(c(0L, packed))[seq_along(block_sizes)]
  for (size in unique(block_sizes[block_sizes > 0L])) {
    these <- which(block_sizes == size)
    local_col <- rep.int(seq_len(size) - 1L, size:1)
    local_row <- sequence(size:1, from = seq_len(size))
    at <- rep(first_packed[these], each = length(local_col)) + seq_along(local_col)
    row[at] <- rep(first_row[these], each = length(local_col)) + local_row
    col[at] <- rep(first_row[these], each = length(local_col)) + local_col + 1L
  }
  list(row = row, col = col)
}

# Column sums of the symmetric matrix given by packed blocks and border rows.
coxre_column_sums <- function(block_sizes, blocks, border) {
  S <- sum(block_sizes)
  sums <- colSums(border)
  if (S > 0L && all(block_sizes == 1L)) {
    # blocks of size 1: the packed values are the diagonal itself
    sums[seq_len(S)] <- sums[seq_len(S)] + blocks
  } else if (S > 0L) {
    at <- coxre_block_triplets(block_sizes)
    off <- at$row != at$col
    # every block column holds its diagonal, so rowsum() sees all of 1 .. S
    sums[seq_len(S)] <- sums[seq_len(S)] +
      as.vector(rowsum(c(blocks, blocks[off]), c(at$col, at$row[off])))
  }
  sums
}

# The full symmetric matrix of list(block_sizes, blocks, border).
coxre_bds_dense <- function(x) {
  S <- sum(x$block_sizes)
  n <- S + nrow(x$border)
  full <- matrix(0, n, n)
  if (S > 0L) {
    at <- coxre_block_triplets(x$block_sizes)
    full[cbind(at$row, at$col)] <- x$blocks
    full[cbind(at$col, at$row)] <- x$blocks
  }
  if (n > S) {
    full[S + seq_len(n - S), ] <- x$border
    full[, S + seq_len(n - S)] <- t(x$border)
  }
  full
}
