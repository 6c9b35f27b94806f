# The packed block matrices of a fit (penalty, information, inverse) seen
# from R: a list(block_sizes, blocks, border) with the blocks packed as the
# native routines hold them and border the m x n matrix of border rows.

# Column sums of the symmetric matrix given by packed blocks and border rows.
coxre_column_sums <- function(block_sizes, blocks, border) {
  S <- sum(block_sizes)
  sums <- colSums(border)
  if (S > 0L && all(block_sizes == 1L)) {
    # blocks of size 1: the packed values are the diagonal itself
    sums[seq_len(S)] <- sums[seq_len(S)] + blocks
  } else if (S > 0L) {
    # the blocks' column sums are their row sums, a product with ones
    blocks_only <- list(block_sizes = block_sizes, blocks = blocks,
                        border = matrix(0, 0L, S), off_block = 0)
    sums[seq_len(S)] <- sums[seq_len(S)] + as.vector(bds_multiply(blocks_only, rep(1, S)))
  }
  sums
}

# The full symmetric matrix of list(block_sizes, blocks, border).
coxre_bds_dense <- function(x) bds_dense(x$block_sizes, x$blocks, x$border)
