/*
 * Newton-Raphson maximization of the penalized log partial likelihood
 *   L(beta) = l(beta) - 1/2 beta_r' P beta_r
 * on the block engine: the loop of coxfit6b (penalty terms, data pass,
 * step-halving, factorization, convergence, Newton step), with the
 * recentring done as an exact line search.  Each centring direction z (the
 * coefficients of one intercept column of a random term) leaves the partial
 * likelihood unchanged, since every observation has exactly one of them
 * with design value 1 and a constant shift of the linear predictor within a
 * stratum cancels; so does a slope column's z together with the opposite
 * shift of a fixed effect whose covariate is the slope's variable (u, in
 * centring_partner).  Along it the penalized likelihood is a parabola, whose
 * maximum is at beta_r - h z (and the fixed effect + h ratio scale_u, on the
 * fitting scale) with h = z' P beta / z' P z.  A direction with z' P z not
 * positive is left alone.
 */
#include <climits>
#include <cmath>
#include <limits>

#include "../frame/host.h"
#include "engine.h"

namespace engine {

namespace {

struct penalty {
    const double *blocks;  // penalty_size() doubles (engine.h)
    const double *border;  // (G - S) x G, column-major
};

// out[0 .. G-1] := P y.
void penalty_product(const cox_engine &e, const penalty &P, const double *y, double *out)
{
    const int S = e.S, G = e.G, R = G - S;
    for (int c = 0; c < G; c++)
        out[c] = 0;
    for (int b = 0; b < e.Q; b++) {
        const int first = e.block_start[b];
        const int end = first + e.block_sizes[b];
        const double *block = P.blocks + e.penalty_offset[b];
        if (e.penalty_pattern[b]) {
            // the pattern's entries alone: the rest are zeros
            for_each_pattern_entry(e.penalty_pattern[b],
                                   e.penalty_offset[b + 1] - e.penalty_offset[b], end - first,
                                   [&](long t, int r, int c) {
                                       const double v = block[t];
                                       out[first + r] += v * y[first + c];
                                       if (r != c)
                                           out[first + c] += v * y[first + r];
                                   });
            continue;
        }
        long p = 0;
        for (int c = first; c < end; c++) {
            out[c] += block[p] * y[c];
            for (int r = c + 1; r < end; r++) {
                const double v = block[p + (r - c)];
                out[r] += v * y[c];
                out[c] += v * y[r];
            }
            p += end - c;
        }
    }
    for (int k = 0; k < R; k++) {
        double sum = 0;
        for (int j = 0; j < G; j++)
            sum += P.border[k + static_cast<long>(j) * R] * y[j];
        out[S + k] += sum;
        const double v = y[S + k];
        for (int c = 0; c < S; c++)
            out[c] += P.border[k + static_cast<long>(c) * R] * v;
    }
}

// Information := P (random part, upper triangle of each block, lower
// triangle 0) and 0 elsewhere; score := -P beta_r; returns
// -1/2 beta_r' P beta_r.
double load_penalty(cox_engine &e, const penalty &P, const double *beta)
{
    const int S = e.S, G = e.G, M = e.M, R = G - S;
    for (long x = 0; x < e.block_storage; x++)
        e.blocks[x] = 0;
    for (int b = 0; b < e.Q; b++) {
        const int first = e.block_start[b];
        const int end = first + e.block_sizes[b];
        const double *block = P.blocks + e.penalty_offset[b];
        // A sparse block takes its diagonal here; the factorization reads
        // the rest from the penalty itself.
        const bool sparse = e.kinds[b] == sparse_block;
        if (e.penalty_pattern[b]) {
            for_each_pattern_entry(e.penalty_pattern[b],
                                   e.penalty_offset[b + 1] - e.penalty_offset[b], end - first,
                                   [&](long t, int r, int c) {
                                       if (!sparse || r == c)
                                           e.column[first + r][first + c] = block[t];
                                   });
            continue;
        }
        long p = 0;
        for (int c = first; c < end; c++) {
            if (sparse) {
                e.column[c][c] = block[p];
                p += end - c;
                continue;
            }
            for (int r = c; r < end; r++)
                e.column[r][c] = block[p++];
        }
    }
    for (int k = 0; k < e.B; k++) {
        double *row = e.information[S + k];
        for (int j = 0; j < M; j++)
            row[j] = k < R && j < G ? P.border[k + static_cast<long>(j) * R] : 0;
    }
    penalty_product(e, P, beta, e.penalty_scratch);
    double quadratic = 0;
    for (int j = 0; j < G; j++) {
        e.score[j] = -e.penalty_scratch[j];
        quadratic += e.penalty_scratch[j] * beta[j];
    }
    for (int j = G; j < M; j++)
        e.score[j] = 0;
    return -0.5 * quadratic;
}

double centring_product(const cox_engine &e, int f, const double *v)
{
    const double *z = e.centring + static_cast<long>(f) * e.G;
    double sum = 0;
    for (int j = 0; j < e.G; j++)
        if (z[j] == 1)
            sum += v[j];
    return sum;
}

void recentre(cox_engine &e, const penalty &P, double *beta)
{
    for (int f = 0; f < e.F; f++) {
        const double curvature = e.scratch[e.M + f];
        if (!(curvature > 0) || !std::isfinite(curvature))
            continue;
        penalty_product(e, P, beta, e.penalty_scratch);
        const double shift = centring_product(e, f, e.penalty_scratch) / curvature;
        const double *z = e.centring + static_cast<long>(f) * e.G;
        for (int j = 0; j < e.G; j++)
            if (z[j] == 1)
                beta[j] -= shift;
        const int u = e.centring_partner[f];
        if (u >= 0)
            beta[e.G + u] += shift * e.centring_ratio[f] * e.scales[u];
    }
}

long factor_work(const cox_engine &e)
{
    return e.block_storage + static_cast<long>(e.B) * e.M * (e.B + 2);
}

} // namespace

iteration_result iterate(cox_engine &e, int first, int limit, double *beta, double reference,
                         const double *penalty_blocks, const double *penalty_border)
{
    reset_interrupt_polling();
    iteration_result out{};
    const int G = e.G, M = e.M;
    const double eps = e.convergence_eps;
    const penalty P{penalty_blocks, penalty_border};
    e.stopped = false;
    e.penalty_blocks = penalty_blocks;

    for (int j = 0; j < M; j++)
        e.previous_beta[j] = beta[j];
    for (int f = 0; f < e.F; f++) {
        penalty_product(e, P, e.centring + static_cast<long>(f) * G, e.penalty_scratch);
        e.scratch[M + f] = centring_product(e, f, e.penalty_scratch);
    }

    int k = 0;
    double L = 0;
    double last_accepted = reference;
    bool stopped = false;
    while (k <= limit) {
        L = load_penalty(e, P, beta);
        if (!data_pass(e, beta, &L)) {
            stopped = true;
            break;
        }
        e.factored = false;
        if (k == 0)
            out.loglik[0] = L;
        // Comparisons with a NaN are false: such a pass is never rejected
        // and never converged.
        const double change = std::fabs(1 - last_accepted / L);
        bool reject = e.counting && L > 0;
        if (k > 0 && last_accepted > L && change > eps)
            reject = true;
        if (reject) {
            for (int j = 0; j < M; j++)
                beta[j] = 0.5 * (e.previous_beta[j] + beta[j]);
            k++;
            continue;
        }
        factor_information(e);
        if (k >= first && change <= eps)
            break;
        last_accepted = L;
        if (k < limit) {
            for (int j = 0; j < M; j++)
                e.scratch[j] = e.score[j];
            solve_information(e, e.scratch);
            for (int j = 0; j < M; j++) {
                e.previous_beta[j] = beta[j];
                beta[j] += e.scratch[j];
            }
            recentre(e, P, beta);
        }
        k++;
        charge_work(factor_work(e));
        if (interrupt_due()) {
            stopped = true;
            break;
        }
    }
    if (stopped) {
        e.stopped = true;
        out.stopped = true;
        out.iterations = limit < INT_MAX ? limit + 1 : limit;
        out.loglik[1] = std::numeric_limits<double>::quiet_NaN();
        out.log_diagonal_sum = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    double log_sum = 0;
    for (int c = 0; c < e.S; c++)
        log_sum += std::log(e.column[c][c]);
    for (int i = e.S; i < G; i++)
        log_sum += std::log(e.information[i][i]);
    out.log_diagonal_sum = log_sum;
    out.iterations = k < limit ? k : limit;
    out.loglik[1] = L;
    return out;
}

bool information_is_exact(const cox_engine &e)
{
    for (int b = 0; b < e.Q; b++)
        if (e.kinds[b] == sparse_block)
            return false;
    if (e.Q <= 1)
        return true;
    // Blocks of one block term never meet in a risk set when each stratum
    // holds a single block of every block term.
    const engine_columns &v = e.visits;
    int m = 0;
    int start = 0;
    for (int p = 0; p < e.n; p++) {
        if (p == e.strata[m]) {
            m++;
            start = p;
        }
        for (int t = 0; t < e.block_term_count; t++)
            if (e.coefficient_block[v.level_first[t][p]] !=
                e.coefficient_block[v.level_first[t][start]])
                return false;
    }
    return e.block_term_count <= 1;
}

} // namespace engine
