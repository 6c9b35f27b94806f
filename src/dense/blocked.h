/*
 * Blocked, vectorized forms of the dense generalized Cholesky loops.
 *
 * They work on the upper triangle of a symmetric matrix seen through column
 * pointers: element (i, j), i <= j, is col[j][offset + i].  With offset 0
 * that is cholesky5's matrix; with the border rows of a bdsmatrix and
 * offset S it is the border's own square (element (S + j, S + i) of the
 * full matrix, in its lower triangle).
 *
 * Every routine here gives bit for bit what the literal loops give: each
 * element receives its updates in increasing pivot order, every product is
 * rounded before it is subtracted, the diagonal takes (t * t) * d, and no
 * multiply and add are fused.  The tests compare them with the literal
 * twins declared below.
 *
 * Memory: none is taken from the host.  Each call keeps one panel's packed
 * multipliers in fixed buffers on its stack (at most about 80 KB), whatever
 * the order of the matrix.
 */
#ifndef QEMB_DENSE_BLOCKED_H
#define QEMB_DENSE_BLOCKED_H

/* Pivots eliminated together: the depth of one trailing update. */
constexpr int kPanelWidth = 128;

/*
 * factor_upper(col, offset, n, eps) -> number of accepted pivots.
 * Right-looking generalized Cholesky of the n x n upper triangle: a pivot
 * whose magnitude is strictly below eps is dropped (it and the rest of its
 * row become 0); otherwise each later element of its row is divided by it.
 */
int factor_upper(double *const *col, int offset, int n, double eps);

/*
 * subtract_pivot_updates(col, offset, count, source, width, pivot, dropped)
 * applies `width` pivots to the count x count upper triangle at `offset`,
 * in increasing pivot order.  Pivot r's undivided multipliers are
 * col[j][source + r], j = 0 .. count-1; its value is pivot[r] and dropped[r]
 * says it was dropped (its multipliers are then 0).  Element (i, j), i < j,
 * loses u(r, j) * (u(r, i) / pivot[r]) for each pivot r; the diagonal loses
 * (t * t) * pivot[r] with t = u(r, j) / pivot[r].  On return the
 * multipliers are divided, col[j][source + r] = u(r, j) / pivot[r] (dropped
 * ones stay 0).  width <= kPanelWidth.
 */
void subtract_pivot_updates(double *const *col, int offset, int count, int source,
                            int width, const double *pivot, const unsigned char *dropped);

/*
 * invert_upper(col, n, flag): chinv5's two stages on col[j][i] = A(i, j);
 * stage 2 only when flag != 1.
 */
void invert_upper(double *const *col, int n, int flag);

/*
 * The border steps of chinv4 for the block columns c0 .. c1-1, each of which
 * has a nonzero pivot; border[k][c] is element (S + k, c), covered = S, and
 * the border square's lower triangle holds L (stage 1) or X (stage 2).
 *   border_solve_columns: row k -= L(k, j) * row j, j = 0 .. k-1 in order;
 *   border_product_columns: row k += row j * X(j, k), j = k+1 .. m-1 in
 *   order, for k = 0 .. m-2, each from the rows below it as they were.
 */
void border_solve_columns(double *const *border, int covered, int m, int c0, int c1);
void border_product_columns(double *const *border, int covered, int m, int c0, int c1);

/*
 * chinv4's steps on the border square itself: stage 1 (X = L^-1 in the
 * lower triangle, 1/D on the diagonal) and stage 2 (G in the lower triangle
 * and its mirror right of the diagonal).
 */
void border_square_inverse_factor(double *const *border, int covered, int m);
void border_square_generalized_inverse(double *const *border, int covered, int m);

/* chsolve5 as the plain loops; for tests. */
void chsolve5_literal(double **matrix, int n, double *y, int flag);

/* chinv5 as the plain pivot-by-pivot loops; for tests. */
void chinv5_literal(double **matrix, int n, int flag);

/* The literal loop that factor_upper reproduces; for tests. */
int factor_upper_literal(double *const *col, int offset, int n, double eps);

/* cholesky5 as the plain pivot-by-pivot loop; for tests. */
int cholesky5_literal(double **matrix, int n, double tolerance);

/* Largest |diagonal| and the pivot threshold that cholesky5 derives from it. */
double dense_pivot_threshold(double *const *matrix, int n, double tolerance);

#endif
