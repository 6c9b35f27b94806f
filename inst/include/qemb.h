/*
 * qemb.h: the exported interface of the QEMB library.
 *
 * R loads the library as a shared object and calls the R-callable routines
 * by name through .C: every argument is a pointer to a caller-owned vector
 * of 32-bit integers or doubles, read and overwritten in place.  The kernels
 * take counts, flags and tolerances by value and matrices as arrays of
 * row (or column) pointers; native code may call them directly.
 *
 * None of the routines validates its arguments.  Each one's contract (sizes,
 * orders, what the caller must guarantee) is stated beside its definition.
 * Matrices from the host are column-major.  Indices handed in are 0-based;
 * positions handed back by the index maps are 1-based.
 *
 * The only state is the fit record c6, which lives from coxfit6a to
 * coxfit6c; one fit may be in progress per process.
 */
#ifndef QEMB_H
#define QEMB_H

#if defined(BUILDING_QEMB)
#define QEMB_EXPORT __attribute__((visibility("default")))
#else
#define QEMB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Array of pointers to the columns of a column-major matrix: pointer i
 * addresses element 0 of column i.  Also used for arrays of row pointers. */
typedef double **column_view;

/* ---- dense generalized Cholesky ---------------------------------------- */

QEMB_EXPORT int cholesky5(column_view matrix, int n, double tolerance);
QEMB_EXPORT void chsolve5(column_view matrix, int n, double *y, int flag);
QEMB_EXPORT void chinv5(column_view matrix, int n, int flag);

QEMB_EXPORT void gchol(int *n, double *matrix, double *tolerance);
QEMB_EXPORT void gchol_solve(int *n, double *matrix, double *y, int *flag);
QEMB_EXPORT void gchol_inv(int *n, double *matrix, int *flag);

/* ---- bdsmatrix: block-diagonal symmetric matrix with a dense border ----- */

QEMB_EXPORT int cholesky4(column_view border, int dimension, int block_count,
                          const int *block_sizes, double *blocks,
                          double tolerance);
QEMB_EXPORT void chsolve4(column_view border, int dimension, int block_count,
                          const int *block_sizes, const double *blocks,
                          double *y, int flag);
QEMB_EXPORT void chinv4(column_view border, int dimension, int block_count,
                        const int *block_sizes, double *blocks, int flag);

QEMB_EXPORT void gchol_bds(int *block_count, int *block_sizes, int *dimension,
                           double *blocks, double *border, double *tolerance);
QEMB_EXPORT void gchol_bdssolve(int *block_count, int *block_sizes,
                                int *dimension, double *blocks, double *border,
                                double *tolerance, double *y, int *flag);
QEMB_EXPORT void gchol_bdsinv(int *block_count, int *block_sizes,
                              int *dimension, double *blocks, double *border,
                              double *tolerance, int *flag);

QEMB_EXPORT void bdsmatrix_index1(int *block_count, int *block_sizes,
                                  int *flags, int *row_count, int *rows,
                                  int *submatrix_positions,
                                  int *diagonal_positions,
                                  int *packed_positions);
QEMB_EXPORT void bdsmatrix_index2(int *block_count, int *block_sizes,
                                  int *row_numbers, int *column_numbers);
QEMB_EXPORT void bdsmatrix_index3(int *block_count, int *block_sizes,
                                  int *square_positions);

QEMB_EXPORT void bdsmatrix_prod(int *block_count, int *block_sizes, int *dims,
                                double *blocks, double *border,
                                double *off_block_value, double *work,
                                int *work_index, double *y);
QEMB_EXPORT void bdsmatrix_prod2(int block_count, const int *block_sizes,
                                 int dimension, const double *blocks,
                                 const double *border, const double *y,
                                 double *result, int *work_index);
QEMB_EXPORT void bdsmatrix_prod3(int *block_count, int *block_sizes,
                                 int *dims, double *blocks, double *border,
                                 double *work, double *y);

/* ---- penalized Cox fit --------------------------------------------------- */

/* Everything one fit's host calls share, from coxfit6a to coxfit6c.  The
 * field order is part of the interface.  Coefficient layout: 0 .. S-1 sparse
 * (block) random coefficients, S .. G-1 other random coefficients, G .. M-1
 * fixed coefficients; 0 .. I-1 are indexed by frailty_index, I .. M-1 have a
 * design column in covar.  The information matrix is held as M row
 * pointers: block rows shifted so that information[r][j] is element (r, j)
 * within r's block, then B = M - S full border rows of M doubles. */
typedef struct fit_state {
    double convergence_eps;
    double chol_tolerance;
    double *stop_time;
    double *start_time;
    double **covar;
    double *weights;
    double *offset;
    double *risk_xsum;
    double *death_xsum;
    double *score;
    double *block_values;
    double *death_weight_mean;
    double *previous_beta;
    double *scratch;
    double *factor_indicator;
    double *sparse_mark;
    double *dense_mark;
    double **moment_rows;
    double **death_moment_rows;
    double **information;
    double **information_mark;
    int *work_index;
    int *status;
    int *tie_count;
    int *sort_stop;
    int *sort_start;
    int *strata;
    int *frailty_index;
    int *block_sizes;
    int *dirty_list;
    int *block_first;
    int *block_end;
    int obs_count;
    int fixed_count;
    int random_count;
    int sparse_count;
    int indexed_count;
    int block_count;
    int block_values_size;
    int factor_count;
    int efron;
    int sparse_updates;
} fit_state;

QEMB_EXPORT extern fit_state c6;

QEMB_EXPORT void coxfit6a(int *obs_count, int *fixed_count,
                          int *response_columns, double *response,
                          double *covariates, double *offset, double *weights,
                          int *strata_count, int *strata, int *sort_order,
                          int *factor_count, int *frailty_index,
                          int *factor_indicator, int *block_count,
                          int *block_sizes, int *other_random_count,
                          double *means, double *scales, int *efron,
                          double *chol_tolerance, double *convergence_eps,
                          int *sparse_updates);
/*
 * Stops.  While they run, coxfit6b and agfit6b ask the host every few
 * milliseconds of work whether the user has asked to interrupt
 * (R_CheckUserInterrupt run inside R_ToplevelExec, when the host provides
 * both; otherwise never).  On an interrupt the call stops after the
 * observation at hand and returns at once with
 *   iterations[1] = the limit passed in + 1 (the limit itself when that is
 *                   INT_MAX), which no finished call returns,
 *   loglik[1] and log_diagonal_sum = NaN,
 * and beta and loglik[0] unspecified; a caller that reads iterations[1]
 * below the limit as "converged" sees a fit that did not converge.  The
 * same outputs, with nothing else touched, come from an iteration call
 * made when no complete set-up is in progress.  After a stop the record
 * holds partial sums: coxfit6c then releases the fit and writes none of
 * its outputs.  The interrupt itself is consumed by the check, so the
 * caller must pass it on to the user (the R functions signal an
 * interrupt condition).
 *
 * Memory.  coxfit6a takes the fit's memory from R_chk_calloc, which ends
 * the call (R raises an error) when memory runs out.  The record is then a
 * partial set-up: coxfit6c releases exactly what was taken and writes none
 * of its outputs, and the iteration calls refuse it as above.
 */
QEMB_EXPORT void coxfit6b(int *iterations, double *beta, double *loglik,
                          double *penalty_blocks, double *penalty_border,
                          double *log_diagonal_sum);
QEMB_EXPORT void agfit6b(int *iterations, double *beta, double *loglik,
                         double *penalty_blocks, double *penalty_border,
                         double *log_diagonal_sum);
QEMB_EXPORT void coxfit6c(double *final_score, double *factor_blocks,
                          double *factor_border, double *inverse_blocks,
                          double *inverse_border, int *positive_pivots,
                          int *response_columns);

#ifdef __cplusplus
}
#endif

#endif /* QEMB_H */
