/*
 * The likelihood's information over the coefficients of one random term
 * whose observations each touch one level's k coefficients (design values
 * z, or 1) and over the p fixed ones, dense over all M = S + p of them
 * (S = levels x k): what the block storage leaves out between its blocks,
 * exactly, in one sweep of the data.
 *
 * With a_j = w_j r_j u_j (r_j the risk score, u_j its design values z at
 * its level's coefficients and its covariates at the fixed ones), s_t the
 * sum of a over the risk set at event time t and S0_t that of w r, the
 * information of a tied set at t is (Breslow: one term, rho = 0, weight
 * the deaths' total weight; Efron: d terms, weight their mean)
 *   sum_rho  weight / S0_rho * (S2_t - rho S2_deaths)
 *          - weight / S0_rho^2 * (s_t - rho s_deaths)(s_t - rho s_deaths)'
 * with S0_rho = S0_t - rho S0_deaths, rho = 0, 1/d, .. (d-1)/d, and S2
 * the risk set's sum of w r u u', which has no entries between two levels.
 * The cross part is  c s s' - gamma (s s_D' + s_D s') + delta s_D s_D'
 * with c, gamma, delta the sums of weight / S0_rho^2 times 1, rho, rho^2.
 * Since s_t is a sum over the observations at risk, the part c s s' is
 *   sum_j a_j (sum of c_t s_t over the event times t at which j is at risk)'
 * and, with P the running sum of c_t s_t over the event times passed, a
 * sweep down the times (within each stratum) takes it as -a_j P' where j
 * joins the risk sets (its stop) and +a_j P' where it leaves them (its
 * start, or the stratum's end, where those left share P and leave
 * together: s P'): O((k + p) M) per observation and O(M) per event time.
 * The observations' own products u u' take the hazard sums h (sum weight
 * / S0_rho) the same way, less epsilon (sum weight rho / S0_rho) for a
 * death of an Efron set.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "qemb.h"
#include "r_arguments.h"
#include "r_cross_information.h"

namespace {

const double *doubles_of(SEXP v, R_xlen_t length, const char *name)
{
    return engine_r::checked_doubles(v, length, "cross information", name);
}

const int *integers_of(SEXP v, R_xlen_t length, const char *name)
{
    return engine_r::checked_integers(v, length, "cross information", name);
}

// An observation's coordinates among the M coefficients: its level's k
// (design values z, or 1) and the p fixed ones (its covariates).
struct sweep {
    R_xlen_t S, M;
    int k, p;
    const int *first;
    const double *values;      // n x k, or null: every value 1
    const double *covariates;  // n x p
    const double *weights;
    R_xlen_t n;
    std::vector<double> risk;   // r_j, scaled by the largest
    std::vector<double> s;      // M: sum of a over the risk set
    std::vector<double> P;      // M: running sum of c_t s_t
    std::vector<double> deaths; // M: sum of a over a tied set's deaths
    std::vector<double> own;    // M x M: the observations' own products
    std::vector<R_xlen_t> at;   // k + p: one observation's coordinates
    std::vector<double> u;      // their design values
    double *cross;              // M x M, column r holds row r's terms
    double S0 = 0, hazard = 0;

    void coordinates(R_xlen_t j)
    {
        for (int a = 0; a < k; a++) {
            at[a] = first[j] + a;
            u[a] = values ? values[a * n + j] : 1.0;
        }
        for (int f = 0; f < p; f++) {
            at[k + f] = S + f;
            u[k + f] = covariates[f * n + j];
        }
    }

    // sign +1: j leaves the risk sets; -1: j joins them.  Without `with_cross`
    // only j's own products (the cross terms of those still at risk at
    // the stratum's start are added together, by leave_together()).
    void move(R_xlen_t j, double sign, bool with_cross = true)
    {
        coordinates(j);
        const double wr = weights[j] * risk[j];
        const int width = k + p;
        for (int a = 0; a < width; a++) {
            const double value = sign * wr * u[a];
            if (with_cross) {
                double *column = cross + at[a] * M;
                for (R_xlen_t c = 0; c < M; c++)
                    column[c] += value * P[c];
            }
            double *own_column = own.data() + at[a] * M;
            for (int b = 0; b < width; b++)
                own_column[at[b]] += value * u[b] * hazard;
        }
        for (int a = 0; a < width; a++)
            s[at[a]] -= sign * wr * u[a];
        S0 -= sign * wr;
    }

    // The cross terms +a_j P' of all those still at risk at the stratum's
    // start, which share P: s P', over s's non-zero coordinates.
    void leave_together()
    {
        for (R_xlen_t r = 0; r < M; r++) {
            const double value = s[r];
            if (value == 0)
                continue;
            double *column = cross + r * M;
            for (R_xlen_t c = 0; c < M; c++)
                column[c] += value * P[c];
        }
    }
};

} // namespace

// response n x 2 (time, status) or n x 3 (start, stop, status); stratum n
// codes; by_stop the 0-based observations by stratum, and within one by
// decreasing stop; by_start likewise by decreasing start ((start, stop]
// data; NULL otherwise), with the strata in the same order; first the
// 0-based first coefficient of each observation's level; values n x k or
// NULL; covariates n x p; sizes c(S, k, p, efron).  With task NULL, the
// result is the M x M information, M = S + p; task is otherwise
//   list(trace = W)  (W S x S): sum of W times the information's leading
//                    S x S part, one number;
//   list(block_sizes, blocks, inverse): the information plus the packed
//                    blocks of the penalty on the leading S coefficients,
//                    factored (as gchol()): list(factor, log_det (of the
//                    leading S pivots), positive (all of those > 0), rank,
//                    inverse (with inverse TRUE: of the leading S x S part,
//                    dense; NULL otherwise)).
SEXP engine_cross_information(SEXP response, SEXP stratum, SEXP by_stop, SEXP by_start,
                              SEXP weights, SEXP eta, SEXP first, SEXP values, SEXP covariates,
                              SEXP sizes, SEXP task)
{
    const int *size = integers_of(sizes, 4, "sizes");
    const R_xlen_t S = size[0];
    const int k = size[1];
    const int p = size[2];
    const bool efron = size[3] != 0;
    const R_xlen_t M = S + p;
    if (S < 0 || k < 1 || S % k != 0 || p < 0)
        Rf_error("cross information: S must be a multiple of k, p at least 0");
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
    const double *x = doubles_of(covariates, n * p, "covariates");
    for (R_xlen_t i = 0; i < n; i++) {
        if (down[i] < 0 || down[i] >= n || (counting && (down_start[i] < 0 || down_start[i] >= n)))
            Rf_error("cross information: an order holds an observation out of range");
        if (level[i] < 0 || level[i] > S - k || level[i] % k != 0)
            Rf_error("cross information: a level's first coefficient is out of range");
        if (!std::isfinite(lp[i]) || !(w[i] > 0))
            Rf_error("cross information: eta must be finite and weights positive");
        if (counting && code[down[i]] != code[down_start[i]])
            Rf_error("cross information: the orders' strata differ");
    }
    SEXP trace_with = R_NilValue, block_sizes = R_NilValue, blocks = R_NilValue;
    bool want_inverse = false;
    if (!Rf_isNull(task)) {
        if (TYPEOF(task) != VECSXP)
            Rf_error("cross information: task must be a list");
        SEXP names = Rf_getAttrib(task, R_NamesSymbol);
        for (R_xlen_t i = 0; i < Rf_xlength(task); i++) {
            const char *name = Rf_isNull(names) ? "" : CHAR(STRING_ELT(names, i));
            SEXP v = VECTOR_ELT(task, i);
            if (std::strcmp(name, "trace") == 0)
                trace_with = v;
            else if (std::strcmp(name, "block_sizes") == 0)
                block_sizes = v;
            else if (std::strcmp(name, "blocks") == 0)
                blocks = v;
            else if (std::strcmp(name, "inverse") == 0)
                want_inverse = Rf_asLogical(v) == TRUE;
        }
        if (!Rf_isNull(trace_with))
            doubles_of(trace_with, S * S, "trace");
        else if (Rf_isNull(block_sizes) || Rf_isNull(blocks))
            Rf_error("cross information: task must hold trace, or block_sizes and blocks");
    }
    const int *packed_sizes = nullptr;
    const double *packed = nullptr;
    R_xlen_t packed_count = Rf_isNull(block_sizes) ? 0 : Rf_xlength(block_sizes);
    if (packed_count > 0 || !Rf_isNull(block_sizes)) {
        packed_sizes = integers_of(block_sizes, packed_count, "block_sizes");
        R_xlen_t covered = 0, values_count = 0;
        for (R_xlen_t b = 0; b < packed_count; b++) {
            if (packed_sizes[b] < 0)
                Rf_error("cross information: block sizes must not be negative");
            covered += packed_sizes[b];
            values_count += static_cast<R_xlen_t>(packed_sizes[b]) * (packed_sizes[b] + 1) / 2;
        }
        if (covered != S)
            Rf_error("cross information: the blocks must cover the S coefficients");
        packed = doubles_of(blocks, values_count, "blocks");
    }

    // (a trace needs the leading S x S part only: the sweep then leaves
    // the fixed coefficients out)
    const bool trace_only = !Rf_isNull(trace_with);
    const R_xlen_t Mw = trace_only ? S : M;
    const int pw = trace_only ? 0 : p;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, Mw, Mw));
    double *information = REAL(out);
    std::fill(information, information + Mw * Mw, 0.0);
    // (a refused allocation ends the sweep here, before R's error jumps
    // past the vectors' destructors)
    const bool finished = [&]() -> bool {
        try {
            sweep sw;
            sw.S = S;
            sw.M = Mw;
            sw.k = k;
            sw.p = pw;
            sw.first = level;
            sw.values = z;
            sw.covariates = x;
            sw.weights = w;
            sw.n = n;
            sw.cross = information;
            sw.risk.resize(n);
            const double top = n ? *std::max_element(lp, lp + n) : 0.0;
            for (R_xlen_t i = 0; i < n; i++)
                sw.risk[i] = std::exp(lp[i] - top);
            sw.s.assign(Mw, 0.0);
            sw.P.assign(Mw, 0.0);
            sw.deaths.assign(Mw, 0.0);
            sw.own.assign(Mw * Mw, 0.0);
            sw.at.resize(k + pw);
            sw.u.resize(k + pw);
            std::vector<R_xlen_t> dying;

            R_xlen_t lo = 0;
            while (lo < n) {
                R_xlen_t hi = lo;
                while (hi < n && code[down[hi]] == code[down[lo]])
                    hi++;
                std::fill(sw.s.begin(), sw.s.end(), 0.0);
                std::fill(sw.P.begin(), sw.P.end(), 0.0);
                sw.S0 = 0;
                sw.hazard = 0;
                R_xlen_t leaving = lo;
                R_xlen_t i = lo;
                while (i < hi) {
                    const double t = stop[down[i]];
                    // those no longer at risk at t, with the sums of the
                    // times after their start
                    if (counting)
                        while (leaving < hi && start[down_start[leaving]] >= t)
                            sw.move(down_start[leaving++], 1.0);
                    R_xlen_t e = i;
                    dying.clear();
                    double death_weight = 0, death_risk = 0;
                    for (; e < hi && stop[down[e]] == t; e++) {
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
                        const int width = k + pw;
                        for (R_xlen_t j : dying) {
                            sw.coordinates(j);
                            for (int a = 0; a < width; a++)
                                sw.deaths[sw.at[a]] += w[j] * sw.risk[j] * sw.u[a];
                        }
                        // the Efron terms as rows of the deaths, halved where
                        // the result's symmetric part counts them twice
                        for (R_xlen_t j : dying) {
                            sw.coordinates(j);
                            const double wr = w[j] * sw.risk[j];
                            for (int a = 0; a < width; a++) {
                                const double aj = wr * sw.u[a];
                                double *column = information + sw.at[a] * Mw;
                                for (R_xlen_t col = 0; col < Mw; col++)
                                    column[col] +=
                                        aj * (delta * sw.deaths[col] - 2 * gamma * sw.s[col]);
                                double *own_column = sw.own.data() + sw.at[a] * Mw;
                                for (int q = 0; q < width; q++)
                                    own_column[sw.at[q]] -= eps * aj * sw.u[q];
                            }
                        }
                        for (R_xlen_t j : dying) {
                            sw.coordinates(j);
                            for (int a = 0; a < width; a++)
                                sw.deaths[sw.at[a]] = 0;
                        }
                    }
                    for (R_xlen_t col = 0; col < Mw; col++)
                        sw.P[col] += c * sw.s[col];
                    sw.hazard += h;
                }
                // the rest leave at the stratum's start
                sw.leave_together();
                if (counting) {
                    while (leaving < hi)
                        sw.move(down_start[leaving++], 1.0, false);
                } else {
                    for (R_xlen_t j = lo; j < hi; j++)
                        sw.move(down[j], 1.0, false);
                }
                lo = hi;
            }

            // information = own products - the cross terms' symmetric part
            for (R_xlen_t r = 0; r < Mw; r++)
                for (R_xlen_t c = 0; c <= r; c++) {
                    const double entry =
                        0.5 * (sw.own[r * Mw + c] + sw.own[c * Mw + r]) -
                        0.5 * (information[r * Mw + c] + information[c * Mw + r]);
                    information[r * Mw + c] = entry;
                    information[c * Mw + r] = entry;
                }
        } catch (...) {
            return false;
        }
        return true;
    }();
    if (!finished)
        Rf_error("cross information: memory for %.0f coefficients refused",
                 static_cast<double>(M));
    if (!Rf_isNull(trace_with)) {
        const double *W = REAL(trace_with);
        double total = 0;
        for (R_xlen_t c = 0; c < S; c++)
            for (R_xlen_t r = 0; r < S; r++)
                total += W[r + S * c] * information[r + Mw * c];
        UNPROTECT(1);
        return Rf_ScalarReal(total);
    }
    if (packed_sizes) {
        // the penalty's packed lower triangles, column by column
        R_xlen_t at = 0, offset = 0;
        for (R_xlen_t b = 0; b < packed_count; b++) {
            const R_xlen_t m = packed_sizes[b];
            for (R_xlen_t c = 0; c < m; c++)
                for (R_xlen_t r = c; r < m; r++) {
                    const double v = packed[at++];
                    information[(offset + r) + M * (offset + c)] += v;
                    if (r != c)
                        information[(offset + c) + M * (offset + r)] += v;
                }
            offset += m;
        }
        int order = static_cast<int>(M);
        double tolerance = 1e-9;
        gchol(&order, information, &tolerance);
        double log_det = 0;
        bool positive = true;
        for (R_xlen_t i = 0; i < S; i++) {
            const double pivot = information[i + M * i];
            positive = positive && pivot > 0;
            log_det += pivot > 0 ? std::log(pivot) : 0.0;
        }
        SEXP inverse = R_NilValue;
        if (want_inverse && positive) {
            inverse = PROTECT(Rf_allocMatrix(REALSXP, S, S));
            double *v = REAL(inverse);
            for (R_xlen_t c = 0; c < S; c++)
                for (R_xlen_t r = 0; r < S; r++)
                    v[r + S * c] = information[r + M * c];
            int lead = static_cast<int>(S), flag = 0;
            gchol_inv(&lead, v, &flag);
        } else {
            PROTECT(inverse);
        }
        SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
        SET_VECTOR_ELT(result, 0, out);
        SET_VECTOR_ELT(result, 1, Rf_ScalarReal(log_det));
        SET_VECTOR_ELT(result, 2, Rf_ScalarLogical(positive));
        SET_VECTOR_ELT(result, 3, Rf_ScalarInteger(static_cast<int>(tolerance)));
        SET_VECTOR_ELT(result, 4, inverse);
        SEXP names = Rf_allocVector(STRSXP, 5);
        Rf_setAttrib(result, R_NamesSymbol, names);
        const char *labels[] = {"factor", "log_det", "positive", "rank", "inverse"};
        for (int i = 0; i < 5; i++)
            SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
        UNPROTECT(3);
        return result;
    }
    UNPROTECT(1);
    return out;
}

// H^-1 y for each column of y (n x m), with the factor of
// engine_cross_information()'s task (gchol()'s form, n x n).
SEXP engine_dense_solve(SEXP factor, SEXP y)
{
    if (!Rf_isMatrix(factor) || Rf_nrows(factor) != Rf_ncols(factor))
        Rf_error("dense solve: factor must be a square matrix");
    const R_xlen_t n = Rf_nrows(factor);
    if (!Rf_isMatrix(y) || Rf_nrows(y) != n)
        Rf_error("dense solve: y must be a matrix of %.0f rows", static_cast<double>(n));
    const R_xlen_t m = Rf_ncols(y);
    double *f = const_cast<double *>(doubles_of(factor, n * n, "factor"));
    const double *source = doubles_of(y, n * m, "y");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, m));
    double *target = REAL(out);
    int order = static_cast<int>(n), flag = 0;
    for (R_xlen_t j = 0; j < m; j++) {
        std::copy(source + j * n, source + (j + 1) * n, target + j * n);
        gchol_solve(&order, f, target + j * n, &flag);
    }
    UNPROTECT(1);
    return out;
}
