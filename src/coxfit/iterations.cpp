/*
 * The two iteration routines.  Each keeps its own deferred state, private
 * to it and its pass; nothing in either outlives one call.
 */
#include "fit_internal.h"

namespace {
deferred_state right_censored_state;
deferred_state counting_process_state;
} // namespace

/*
 * coxfit6b: Newton-Raphson iterations on the fit that coxfit6a set up with
 * response_columns 2.  Allocates nothing.
 *   iterations        2 ints: [0] first pass at which convergence may be
 *                     declared; [1] in: the last pass that may run (negative:
 *                     none), out: the pass that converged if below the limit,
 *                     the limit + 1 if the call stopped on an interrupt
 *   beta              M doubles: start values in, final values out
 *   loglik            2 doubles: [0] out: L at the start values; [1] in: the
 *                     reference for pass 0's convergence test, out: L of the
 *                     last pass run
 *   penalty_blocks    the penalty's packed diagonal blocks, V doubles
 *   penalty_border    the penalty's G - S border rows of G doubles each
 *   log_diagonal_sum  1 double out: sum of log(information[i][i]), i < G
 * Leaves the score and the factored information matrix of the last
 * accepted pass in c6 for another call or for coxfit6c.  A user interrupt
 * stops the call early (include/qemb.h: stops).
 */
void coxfit6b(int *iterations, double *beta, double *loglik, double *penalty_blocks,
              double *penalty_border, double *log_diagonal_sum)
{
    newton_raphson(data_kind::right_censored, right_censored_state, iterations, beta,
                   loglik, penalty_blocks, penalty_border, log_diagonal_sum);
}

/*
 * agfit6b: as coxfit6b, on the fit that coxfit6a set up with (start, stop]
 * data; arguments as for coxfit6b.  Also rejects every pass whose penalized
 * log-likelihood is above 0, pass 0 included.  Allocates nothing.
 */
void agfit6b(int *iterations, double *beta, double *loglik, double *penalty_blocks,
             double *penalty_border, double *log_diagonal_sum)
{
    newton_raphson(data_kind::counting_process, counting_process_state, iterations, beta,
                   loglik, penalty_blocks, penalty_border, log_diagonal_sum);
}
