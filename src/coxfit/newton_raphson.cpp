/*
 * Newton-Raphson maximization of the penalized log partial likelihood
 *   L(beta) = l(beta) - 1/2 beta_r' P beta_r
 * (beta_r = the G random coefficients, P the penalty bdsmatrix), shared by
 * coxfit6b and agfit6b.  Each pass loads the penalty terms, runs the
 * observation pass, then either rejects the point (step-halving) or factors
 * the information matrix, tests convergence and takes a Newton step, after
 * which each grouping factor's random coefficients are shifted so that
 * 1' P (beta o z_f) = 0.  Everything used lives in c6; nothing is allocated.
 * The passes and the loop ask the host about user interrupts (host.h); an
 * interrupt stops the call early, reported as include/qemb.h describes.
 */
#include <climits>
#include <cmath>
#include <limits>

#include "../frame/host.h"
#include "fit_internal.h"

namespace {

struct penalty {
    const double *blocks;  // packed diagonal blocks, V doubles
    const double *border;  // G - S rows of G doubles
};

// scratch[0 .. G-1] := P y.
void penalty_product(const penalty &P, const double *y)
{
    const fit_state &f = c6;
    bdsmatrix_prod2(f.block_count, f.block_sizes, f.random_count, P.blocks, P.border,
                    y, f.scratch, f.work_index);
}

double scratch_sum(int G)
{
    double sum = 0;
    for (int j = 0; j < G; j++)
        sum += c6.scratch[j];
    return sum;
}

// Information := P (random rows) and 0 (fixed rows); score := -P beta_r;
// returns -1/2 beta_r' P beta_r.
double load_penalty(const penalty &P, int M, const double *beta)
{
    fit_state &f = c6;
    const int G = f.random_count;
    const int S = f.sparse_count;
    for (int p = 0; p < f.block_values_size; p++)
        f.block_values[p] = P.blocks[p];
    for (int i = S; i < G; i++) {
        const double *source = P.border + static_cast<long>(i - S) * G;
        double *row = f.information[i];
        for (int j = 0; j < G; j++)
            row[j] = source[j];
        for (int j = G; j < M; j++)
            row[j] = 0;
    }
    for (int i = G; i < M; i++)
        for (int j = 0; j < M; j++)
            f.information[i][j] = 0;

    penalty_product(P, beta);
    double quadratic = 0;
    for (int j = 0; j < G; j++) {
        f.score[j] = -f.scratch[j];
        quadratic += f.scratch[j] * beta[j];
    }
    for (int j = G; j < M; j++)
        f.score[j] = 0;
    return -0.5 * quadratic;
}

void recentre(const penalty &P, double *beta)
{
    fit_state &f = c6;
    const int G = f.random_count;
    const int M = G + f.fixed_count;
    double *y = f.risk_xsum;
    for (int g = 0; g < f.factor_count; g++) {
        const double *z = f.factor_indicator + static_cast<long>(g) * G;
        for (int j = 0; j < G; j++)
            y[j] = beta[j] * z[j];
        penalty_product(P, y);
        const double shift = scratch_sum(G) / f.scratch[M + g];
        for (int j = 0; j < G; j++)
            if (z[j] == 1)
                beta[j] -= shift;
    }
}

int factor_information()
{
    fit_state &f = c6;
    const int M = f.random_count + f.fixed_count;
    return cholesky4(f.information + f.sparse_count, M, f.block_count, f.block_sizes,
                     f.block_values, f.chol_tolerance);
}

void newton_step(double *beta, int M)
{
    fit_state &f = c6;
    chsolve4(f.information + f.sparse_count, M, f.block_count, f.block_sizes,
             f.block_values, f.score, 0);
    for (int j = 0; j < M; j++) {
        f.previous_beta[j] = beta[j];
        beta[j] += f.score[j];
    }
}

// The outputs of a call that stopped before its end: a pass count above
// the limit (which reads as "not converged" to a caller that does not know
// of stops) and no log-likelihood.
void report_stop(int *iterations, double *loglik, double *log_diagonal_sum, int limit)
{
    iterations[1] = limit < INT_MAX ? limit + 1 : limit;
    loglik[1] = std::numeric_limits<double>::quiet_NaN();
    *log_diagonal_sum = std::numeric_limits<double>::quiet_NaN();
}

// Rough work of a factorization and a solve, for the interrupt poll.
long factor_work()
{
    const fit_state &f = c6;
    const long M = f.random_count + f.fixed_count;
    const long B = M - f.sparse_count;
    return (f.block_values_size + B * M) * (B + 2);
}

} // namespace

void newton_raphson(data_kind kind, deferred_state &state, int *iterations,
                    double *beta, double *loglik, const double *penalty_blocks,
                    const double *penalty_border, double *log_diagonal_sum)
{
    if (current_fit_phase != fit_phase::ready && current_fit_phase != fit_phase::stopped) {
        // No complete set-up to iterate on.
        report_stop(iterations, loglik, log_diagonal_sum, iterations[1]);
        return;
    }
    current_fit_phase = fit_phase::ready;
    reset_interrupt_polling();
    fit_state &f = c6;
    const int G = f.random_count;
    const int M = G + f.fixed_count;
    const double eps = f.convergence_eps;
    const penalty P{penalty_blocks, penalty_border};

    state.coefficient_count = M;
    for (int j = 0; j < M; j++)
        f.previous_beta[j] = beta[j];
    for (int g = 0; g < f.factor_count; g++) {
        penalty_product(P, f.factor_indicator + static_cast<long>(g) * G);
        f.scratch[M + g] = scratch_sum(G);
    }

    const int limit = iterations[1];
    int k = 0;
    double L = 0;
    while (k <= limit) {
        L = load_penalty(P, M, beta);
        if (kind == data_kind::right_censored)
            right_censored_pass(state, beta, &L);
        else
            counting_process_pass(state, beta, &L);
        if (interrupt_due())
            break;
        if (k == 0)
            loglik[0] = L;

        // Comparisons with a NaN are false: such a pass is never rejected
        // and never converged.
        const double change = std::fabs(1 - loglik[1] / L);
        bool reject = kind == data_kind::counting_process && L > 0;
        if (k > 0 && loglik[1] > L && change > eps)
            reject = true;
        if (reject) {
            for (int j = 0; j < M; j++)
                beta[j] = 0.5 * (f.previous_beta[j] + beta[j]);
            k++;
            continue;
        }

        factor_information();
        if (k >= iterations[0] && change <= eps)
            break;
        loglik[1] = L;
        if (k < limit) {
            newton_step(beta, M);
            recentre(P, beta);
        }
        k++;
        charge_work(factor_work());
        if (interrupt_due())
            break;
    }
    if (interrupt_found) {
        current_fit_phase = fit_phase::stopped;
        report_stop(iterations, loglik, log_diagonal_sum, limit);
        return;
    }

    double log_sum = 0;
    for (int i = 0; i < G; i++)
        log_sum += std::log(f.information[i][i]);
    *log_diagonal_sum = log_sum;
    if (k < limit)
        iterations[1] = k;
    loglik[1] = L;
}
