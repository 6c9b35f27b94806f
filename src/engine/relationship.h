/*
 * Relationship matrices for the block engine: connected sets of a dense
 * symmetric matrix, and each set's inverse and log-determinant.  The
 * matrices are the host's column-major q x q doubles; indices are 0-based.
 */
#ifndef QEMB_ENGINE_RELATIONSHIP_H
#define QEMB_ENGINE_RELATIONSHIP_H

namespace engine {

struct relationship_scan {
    bool finite;            // every entry finite
    int asymmetric_row;     // the first (row, column) in column-major order where
    int asymmetric_column;  // K differs from K' by more than 1e-10 relative; -1 if none
};

/*
 * Reads the q x q matrix K once: its finiteness, its symmetry, and in set
 * each level's connected set, labelled by its first member (levels linked
 * by a non-zero entry, directly or through others).  parent: q ints of
 * work.  A set is meaningful only when K is finite and symmetric.
 */
relationship_scan scan_relationship(const double *K, int q, int *set, int *parent);

/*
 * The same for a sparse K in compressed columns (column_start q + 1
 * offsets, row ascending within each column, value): stored zeros relate
 * nothing, and a missing entry counts as 0 against its mirror; with
 * `symmetric` (K known to be symmetric, as a symmetric class is) the
 * mirrors are not compared.  work: 3 (q + 1) + 2 nnz ints and nnz doubles.
 */
relationship_scan scan_sparse_relationship(const int *column_start, const int *row,
                                           const double *value, int q, int *set,
                                           int *work, double *value_work,
                                           bool symmetric = false);

/*
 * Both triangles of a symmetric q x q matrix of which one triangle is
 * stored in compressed columns (column_start q + 1 offsets, row ascending
 * within each column): the upper (rows at most the column) with `upper`,
 * else the lower.  Writes the whole matrix's compressed columns, rows
 * ascending within each column, into out_start (q + 1), out_row and
 * out_value (expanded_count() entries: twice those stored off the
 * diagonal and the diagonal's once); entries keep their values, stored
 * zeros included, and those of the other triangle, which the stored one
 * should not hold, are dropped.  fill: q ints of work.
 */
void expand_symmetric(const int *column_start, const int *row, const double *value, int q,
                      bool upper, int *out_start, int *out_row, double *out_value, int *fill);
long expanded_count(const int *column_start, const int *row, int q, bool upper);

/*
 * The part of a sparse K (compressed columns) over the levels rows[0 ..
 * s-1] as a dense s x s column-major matrix into part; position: q ints of
 * work.  With mirror (K holding one triangle alone) each entry is written
 * to both of its places.
 */
void sparse_part(const int *column_start, const int *row, const double *value, int q,
                 const int *rows, int s, double *part, int *position, bool mirror = false);

/* The part of the q x q column-major K over the levels rows[0 .. s-1] as
 * a dense s x s column-major matrix into part. */
void dense_part(const double *K, int q, const int *rows, int s, double *part);

/* The entries (rows[k], columns[k]), k < count, of a sparse K in
 * compressed columns (0 where none is stored). */
void sparse_entries(const int *column_start, const int *row, const double *value,
                    const int *rows, const int *columns, long count, double *out);

struct set_inverse {
    double log_det;  // of the set's part, when positive definite
    int first_bad;   // the first position whose pivot is not positive, or -1
    long nonzero;    // the inverse's non-zero entries
};

/*
 * The inverse of the part of K (q x q) over the levels rows[0 .. s-1], in
 * that order, into inverse (s x s, column-major, both triangles), through
 * the column pointers column (s of them): generalized Cholesky with a
 * relative tolerance of 1e-12, then the inverse of the factor, whose
 * entries below 1e-12 of its largest are set to 0.  When a pivot is not
 * positive (K not positive definite there) the inverse is not formed and
 * first_bad says where.
 */
set_inverse invert_set(const double *K, int q, const int *rows, int s, double *inverse,
                       double **column);

/* The same for the s x s column-major matrix square, in place. */
set_inverse invert_in_place(double *square, int s, double **column);

/*
 * For the part of K^-1 over a set, given as the s x s column-major matrix
 * square: K's log-determinant over the set (minus the part's), where the
 * part is not positive definite (first_bad, a row of the part), its
 * non-zero entries, and K's diagonal over the set (the part's inverse's)
 * into diagonal (unless null: a sparse part's costs about a factorization
 * more).  A part with at most a quarter of its entries non-zero is
 * factored sparse in a minimum-degree order (sparse_block.h) when s is at
 * most 8192, any other densely on a copy (s x s doubles of the host's
 * transient memory) through the column pointers column.
 */
set_inverse given_inverse_part(const double *square, int s, double *diagonal, double **column);

/*
 * A set's part held sparse: the non-zero entries of its lower triangle in
 * packed order (column by column from the diagonal), as packed positions
 * (0-based, ascending), rows and columns (0-based, row >= column) and
 * values.
 */
struct sparse_lower {
    long count;
    int *packed;
    int *row;
    int *column;
    double *value;
};

/*
 * The part of a sparse K (compressed columns) over the levels rows[0 ..
 * s-1] as its lower triangle's non-zero entries into out, whose arrays
 * hold at least the entries of K's columns rows[..] (their sum bounds the
 * count); position: q ints of work.  Returns the count.
 */
long sparse_lower_part(const int *column_start, const int *row, const double *value, int q,
                       const int *rows, int s, sparse_lower &out, int *position);

/* The lower triangle's non-zero entries of the s x s column-major matrix
 * into out (arrays of at least `nonzero` of the matrix's count); returns
 * the count. */
long dense_lower_entries(const double *square, int s, sparse_lower &out);

/*
 * given_inverse_part() for a part held sparse (its lower entries, the
 * diagonal among them), factored sparse in a minimum-degree order:
 * log_det, first_bad (a row of the part), nonzero, and K's diagonal over
 * the set into diagonal (unless null); the minimum-degree order into order
 * (s ints, unless null), for the engine's analysis of the same pattern.  Uses 2 s^2 bits
 * of memory while it runs and the entries' size of the host's transient memory.
 */
set_inverse given_inverse_sparse(const sparse_lower &part, int s, double *diagonal,
                                 int *order = nullptr);

/*
 * The inverse of the part of K over the levels rows[0 .. s-1] when it is
 * sparse, without a dense factorization: row by row, the unit lower
 * triangular T = L^-1 of the part L D L' (row i is (-beta', 1), beta =
 * K_<i^-1 a for K_<i the leading part and a = K(0 .. i-1, i); with
 * K_<i^-1 = T' D^-1 T over the rows so far, whose entries below 1e-13 of a
 * row's largest are dropped; d_i = K(i, i) - a' beta), then K^-1 =
 * T' D^-1 T, its entries below 1e-12 of its largest 0.  The products
 * follow the entries of a through T's columns and rows, so that the work
 * is that of the entries reached, not of s: a pedigree's relationship in
 * an order with parents before their offspring has a row of T per member
 * with the member and its parents, a chain's an inverse that decays, and
 * either costs far less than the dense factorization's s^3 / 3.
 * Gives up (false, out left empty) when T passes 64 s entries, or its first
 * i rows 64 i + s / 2; when a pivot is not above 1e-12 of the largest
 * diagonal element; or when K times K^-1 z differs from z by more than
 * 1e-8 for a probe z of signs.  On success out holds K^-1's lower entries
 * in packed order (persistent arrays, release_lower()) and log_det the
 * part's log-determinant.  s must be at most 65535.  The dense K (q x q,
 * column-major) or a sparse one in compressed columns (position: q ints of
 * work).
 */
bool bordered_sparse_inverse(const double *K, int q, const int *rows, int s, sparse_lower &out,
                             double &log_det);
bool bordered_sparse_inverse(const int *column_start, const int *row, const double *value, int q,
                             const int *rows, int s, int *position, sparse_lower &out,
                             double &log_det);

/* Releases the persistent arrays of a sparse_lower. */
void release_lower(sparse_lower &part);

/* The lower triangle of the s x s column-major matrix, column by column
 * from the diagonal (a bdsmatrix block's packing), times scale. */
void pack_lower(const double *matrix, int s, double scale, double *packed);

} // namespace engine

#endif
