/*
 * The likelihood's information over the coefficients of one random term
 * whose observations each touch one level's k coefficients (design values
 * z, or 1), dense over all S = levels x k of them: what the block storage
 * leaves out between its blocks, exactly, in one sweep of the data.
 *
 * With a_j = w_j r_j z_j (r_j the risk score) placed at j's level, s_t the
 * sum of a over the risk set at event time t and S0_t that of w r, the
 * information of a tied set at t is (Breslow: one term, rho = 0, weight
 * the deaths' total weight; Efron: d terms, weight their mean)
 *   sum_rho  weight / S0_rho * (S2_t - rho S2_deaths)
 *          - weight / S0_rho^2 * (s_t - rho s_deaths)(s_t - rho s_deaths)'
 * with S0_rho = S0_t - rho S0_deaths, rho = 0, 1/d, .. (d-1)/d, and S2
 * the risk set's sum of w r z z', which has only the levels' own blocks.
 * The cross part is  c s s' - gamma (s s_D' + s_D s') + delta s_D s_D'
 * with c, gamma, delta the sums of weight / S0_rho^2 times 1, rho, rho^2.
 * Since s_t is a sum over the observations at risk, the part c s s' is
 *   sum_j a_j (sum of c_t s_t over the event times t at which j is at risk)'
 * and, with P the running sum of c_t s_t over the event times passed, a
 * sweep down the times (within each stratum) takes it as -a_j P' where j
 * joins the risk sets (its stop) and +a_j P' where it leaves them (its
 * start, or the stratum's end): O(k S) per observation and O(S) per event
 * time.  The levels' own blocks take the hazard sums h (sum weight /
 * S0_rho) the same way, less epsilon (sum weight rho / S0_rho) for a death
 * of an Efron set.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "r_cross_information.h"

namespace {

const double *doubles_of(SEXP v, R_xlen_t length, const char *name)
{
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != length)
        Rf_error("cross information: %s must be %.0f doubles", name,
                 static_cast<double>(length));
    return REAL(v);
}

const int *integers_of(SEXP v, R_xlen_t length, const char *name)
{
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != length)
        Rf_error("cross information: %s must be %.0f integers", name,
                 static_cast<double>(length));
    return INTEGER(v);
}

struct sweep {
    R_xlen_t S;
    int k;
    const int *first;
    const double *values;  // n x k, or null: every value 1
    const double *weights;
    R_xlen_t n;
    std::vector<double> risk;   // r_j, scaled by the largest
    std::vector<double> s;      // S: sum of a over the risk set
    std::vector<double> P;      // S: running sum of c_t s_t
    std::vector<double> deaths; // S: sum of a over a tied set's deaths
    std::vector<double> own;    // S x k: the levels' own blocks
    double *cross;              // S x S, column r holds row r's terms
    double S0 = 0, hazard = 0;

    double value(R_xlen_t j, int u) const { return values ? values[u * n + j] : 1.0; }

    // sign +1: j leaves the risk sets; -1: j joins them
    void move(R_xlen_t j, double sign)
    {
        const double wr = weights[j] * risk[j];
        const R_xlen_t f = first[j];
        for (int u = 0; u < k; u++) {
            const double a = sign * wr * value(j, u);
            double *column = cross + (f + u) * S;
            for (R_xlen_t c = 0; c < S; c++)
                column[c] += a * P[c];
            for (int v = 0; v < k; v++)
                own[(f + u) + S * v] += a * value(j, v) * hazard;
        }
        for (int u = 0; u < k; u++)
            s[f + u] -= sign * wr * value(j, u);
        S0 -= sign * wr;
    }
};

} // namespace

// response n x 2 (time, status) or n x 3 (start, stop, status); stratum n
// codes; by_stop the 0-based observations by stratum, and within one by
// decreasing stop; by_start likewise by decreasing start ((start, stop]
// data; NULL otherwise), with the strata in the same order; first the
// 0-based first coefficient of each observation's level; values n x k or
// NULL; sizes c(S, k, efron).  Returns the S x S information.
SEXP engine_cross_information(SEXP response, SEXP stratum, SEXP by_stop, SEXP by_start,
                              SEXP weights, SEXP eta, SEXP first, SEXP values, SEXP sizes)
{
    const int *size = integers_of(sizes, 3, "sizes");
    const R_xlen_t S = size[0];
    const int k = size[1];
    const bool efron = size[2] != 0;
    if (S < 0 || k < 1 || S % k != 0)
        Rf_error("cross information: S must be a multiple of k");
    if (!Rf_isMatrix(response))
        Rf_error("cross information: response must be a matrix");
    const R_xlen_t n = Rf_nrows(response);
    const int columns = Rf_ncols(response);
    if (columns != 2 && columns != 3)
        Rf_error("cross information: response must have 2 or 3 columns");
    const double *y = doubles_of(response, n * columns, "response");
    const bool counting = columns == 3;
    const double *start = counting ? y : nullptr;
    const double *stop = y + (counting ? n : 0);
    const double *status = y + (counting ? 2 * n : n);
    const int *code = integers_of(stratum, n, "stratum");
    const int *down = integers_of(by_stop, n, "by_stop");
    const int *down_start = counting ? integers_of(by_start, n, "by_start") : nullptr;
    const double *w = doubles_of(weights, n, "weights");
    const double *lp = doubles_of(eta, n, "eta");
    const int *level = integers_of(first, n, "first");
    const double *z = Rf_isNull(values) ? nullptr : doubles_of(values, n * k, "values");
    for (R_xlen_t i = 0; i < n; i++) {
        if (down[i] < 0 || down[i] >= n || (counting && (down_start[i] < 0 || down_start[i] >= n)))
            Rf_error("cross information: an order holds an observation out of range");
        if (level[i] < 0 || level[i] > S - k || level[i] % k != 0)
            Rf_error("cross information: a level's first coefficient is out of range");
        if (!std::isfinite(lp[i]) || !(w[i] > 0))
            Rf_error("cross information: eta must be finite and weights positive");
    }

    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, S, S));
    double *information = REAL(out);
    std::fill(information, information + S * S, 0.0);
    sweep sw;
    sw.S = S;
    sw.k = k;
    sw.first = level;
    sw.values = z;
    sw.weights = w;
    sw.n = n;
    sw.cross = information;
    sw.risk.resize(n);
    const double top = n ? *std::max_element(lp, lp + n) : 0.0;
    for (R_xlen_t i = 0; i < n; i++)
        sw.risk[i] = std::exp(lp[i] - top);
    sw.s.assign(S, 0.0);
    sw.P.assign(S, 0.0);
    sw.deaths.assign(S, 0.0);
    sw.own.assign(S * k, 0.0);
    std::vector<R_xlen_t> dying;

    R_xlen_t a = 0;
    while (a < n) {
        R_xlen_t b = a;
        while (b < n && code[down[b]] == code[down[a]])
            b++;
        if (counting)
            for (R_xlen_t i = a; i < b; i++)
                if (code[down_start[i]] != code[down[a]])
                    Rf_error("cross information: the orders' strata differ");
        std::fill(sw.s.begin(), sw.s.end(), 0.0);
        std::fill(sw.P.begin(), sw.P.end(), 0.0);
        sw.S0 = 0;
        sw.hazard = 0;
        R_xlen_t leaving = a;
        R_xlen_t i = a;
        while (i < b) {
            const double t = stop[down[i]];
            // those no longer at risk at t, with the sums of the times after
            // their start
            if (counting)
                while (leaving < b && start[down_start[leaving]] >= t)
                    sw.move(down_start[leaving++], 1.0);
            R_xlen_t e = i;
            dying.clear();
            double death_weight = 0, death_risk = 0;
            for (; e < b && stop[down[e]] == t; e++) {
                const R_xlen_t j = down[e];
                sw.move(j, -1.0);
                if (status[j] == 1) {
                    dying.push_back(j);
                    death_weight += w[j];
                    death_risk += w[j] * sw.risk[j];
                }
            }
            i = e;
            if (dying.empty())
                continue;
            const double d = static_cast<double>(dying.size());
            double h = 0, eps = 0, c = 0, gamma = 0, delta = 0;
            if (efron) {
                const double mean_weight = death_weight / d;
                for (std::size_t r = 0; r < dying.size(); r++) {
                    const double rho = static_cast<double>(r) / d;
                    const double v = sw.S0 - rho * death_risk;
                    h += mean_weight / v;
                    eps += mean_weight * rho / v;
                    c += mean_weight / (v * v);
                    gamma += mean_weight * rho / (v * v);
                    delta += mean_weight * rho * rho / (v * v);
                }
            } else {
                h = death_weight / sw.S0;
                c = death_weight / (sw.S0 * sw.S0);
            }
            if (gamma != 0 || delta != 0) {
                for (R_xlen_t j : dying)
                    for (int u = 0; u < k; u++)
                        sw.deaths[level[j] + u] += w[j] * sw.risk[j] * sw.value(j, u);
                // the Efron terms as rows of the deaths, halved where the
                // result's symmetric part counts them twice
                for (R_xlen_t j : dying) {
                    const double wr = w[j] * sw.risk[j];
                    for (int u = 0; u < k; u++) {
                        const double aj = wr * sw.value(j, u);
                        double *column = information + (level[j] + u) * S;
                        for (R_xlen_t col = 0; col < S; col++)
                            column[col] += aj * (delta * sw.deaths[col] - 2 * gamma * sw.s[col]);
                        for (int v = 0; v < k; v++)
                            sw.own[(level[j] + u) + S * v] -= eps * aj * sw.value(j, v);
                    }
                }
                for (R_xlen_t j : dying)
                    for (int u = 0; u < k; u++)
                        sw.deaths[level[j] + u] = 0;
            }
            for (R_xlen_t col = 0; col < S; col++)
                sw.P[col] += c * sw.s[col];
            sw.hazard += h;
        }
        // the rest leave at the stratum's start
        if (counting) {
            while (leaving < b)
                sw.move(down_start[leaving++], 1.0);
        } else {
            for (R_xlen_t j = a; j < b; j++)
                sw.move(down[j], 1.0);
        }
        a = b;
    }

    // information = own blocks - the symmetric part of the cross terms
    for (R_xlen_t r = 0; r < S; r++)
        for (R_xlen_t c = 0; c < r; c++) {
            const double x = -0.5 * (information[r * S + c] + information[c * S + r]);
            information[r * S + c] = x;
            information[c * S + r] = x;
        }
    for (R_xlen_t r = 0; r < S; r++)
        information[r * S + r] = -information[r * S + r];
    for (R_xlen_t r = 0; r < S; r += k)
        for (int u = 0; u < k; u++)
            for (int v = 0; v < k; v++)
                information[(r + u) + S * (r + v)] += sw.own[(r + u) + S * v];
    UNPROTECT(1);
    return out;
}
