/*
 * Single passes over the data of a fit that R would make in several, each
 * with vectors of the data's length: the check of the sort orders, the
 * summary of the response, the response matrix of plain time and status
 * vectors, and the product of a design with coefficients.  Registered for
 * .Call with the engine's routines (r_entry.cpp).  The routines read R's
 * vectors in place and check the lengths and types of what they read; what
 * the results mean is R's to say (R/fit-check.R, R/fit-prep.R).
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "r_scans.h"

namespace {

// R_FINITE: not NaN (NA among them) and not infinite.  In a package the
// macro is a call of R's R_finite() for each value, which these scans
// cannot afford; the standard test says the same inline.
inline bool is_finite(double x)
{
    return std::isfinite(x);
}

// Runs `work`, telling whether it finished instead of letting an
// exception (memory refused) reach R; the work's own storage is released
// before the caller goes on to R's error.
template <typename Work>
bool finishes(Work &&work)
{
    try {
        work();
        return true;
    } catch (...) {
        return false;
    }
}

R_xlen_t count_value(SEXP v, const char *name)
{
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
        INTEGER(v)[0] < 0)
        Rf_error("scan: %s must be one non-negative integer", name);
    return INTEGER(v)[0];
}

// rows(begin, end) over `threads` equal ranges of 0 .. n-1, on threads of
// their own from 10^5 rows on, the ranges of threads that cannot be had on
// this one; `rows` must not call R, and each row's result must not depend
// on the range it falls in.
template <typename Rows>
void rows_shared(R_xlen_t n, R_xlen_t threads, Rows rows)
{
    std::vector<std::thread> pool;
    R_xlen_t W = threads < 1 ? 1 : threads;
    if (W > 1 && n >= 100000) {
        try {
            for (R_xlen_t k = 1; k < W; k++)
                pool.emplace_back(rows, n * k / W, n * (k + 1) / W);
        } catch (...) {
        }
    }
    if (pool.empty())
        W = 1;
    rows(R_xlen_t{0}, n / W);
    for (std::thread &t : pool)
        t.join();
    const R_xlen_t started = static_cast<R_xlen_t>(pool.size()) + 1;
    if (W > 1 && started < W)
        rows(n * started / W, n);
}

// Distinct values among `count` doubles, counted by an open-addressing
// table of them that doubles as it fills, so that few distinct values (whole
// units of time) keep it small and in cache; 0 and -0 count as one value,
// as they compare equal.
class distinct_counter {
  public:
    distinct_counter() : table_(16), used_(16, 0) {}

    void add(double v)
    {
        const double key = v == 0.0 ? 0.0 : v;
        std::size_t at = slot(key);
        if (used_[at])
            return;
        used_[at] = 1;
        table_[at] = key;
        if (static_cast<std::size_t>(++count_) * 2 > table_.size())
            grow();
    }

    R_xlen_t count() const { return count_; }

  private:
    std::size_t slot(double key) const
    {
        std::uint64_t bits;
        std::memcpy(&bits, &key, sizeof bits);
        bits ^= bits >> 33;
        bits *= 0xff51afd7ed558ccdULL;
        bits ^= bits >> 33;
        const std::size_t mask = table_.size() - 1;
        std::size_t at = static_cast<std::size_t>(bits) & mask;
        while (used_[at] && table_[at] != key)
            at = (at + 1) & mask;
        return at;
    }

    void grow()
    {
        std::vector<double> old_table(2 * table_.size());
        std::vector<unsigned char> old_used(2 * table_.size(), 0);
        old_table.swap(table_);
        old_used.swap(used_);
        for (std::size_t i = 0; i < old_table.size(); i++)
            if (old_used[i]) {
                std::size_t at = slot(old_table[i]);
                used_[at] = 1;
                table_[at] = old_table[i];
            }
    }

    std::vector<double> table_;
    std::vector<unsigned char> used_;
    R_xlen_t count_ = 0;
};

} // namespace

/*
 * The check of one sort order of a fit's set-up: `order` holds n 0-based
 * positions at order[half * n ...]; they must be a permutation of 0 .. n -
 * 1, list the observations stratum by stratum as the stratum numbers
 * (1-based) and the strata ends say, and by decreasing values of column
 * `column` (0-based) of the n-row double matrix `values` within each
 * stratum.  Returns c(code, position): code 0 for a sound order, else the
 * first of 1 (no permutation), 2 (strata not listed in turn), 3 (a value
 * rises within a stratum between sorted positions position - 1 and
 * position, 1-based, the first such place).
 */
SEXP engine_scan_order(SEXP order, SEXP half, SEXP stratum, SEXP ends, SEXP values,
                       SEXP column)
{
    if (TYPEOF(stratum) != INTSXP || TYPEOF(ends) != INTSXP || TYPEOF(order) != INTSXP ||
        TYPEOF(values) != REALSXP)
        Rf_error("scan: order, stratum and ends must be integer vectors, values doubles");
    R_xlen_t n = Rf_xlength(stratum);
    R_xlen_t h = count_value(half, "half");
    R_xlen_t j = count_value(column, "column");
    if (Rf_xlength(order) < (h + 1) * n || Rf_xlength(values) < (j + 1) * n)
        Rf_error("scan: order or values too short");
    const int *positions = INTEGER(order) + h * n;
    const int *strata = INTEGER(stratum);
    const int *stratum_ends = INTEGER(ends);
    R_xlen_t strata_count = Rf_xlength(ends);
    const double *v = REAL(values) + j * n;

    bool permutation = true;
    bool listed = true;
    R_xlen_t rise = 0;
    const bool done = finishes([&]() {
        std::vector<unsigned char> seen(static_cast<std::size_t>(n), 0);
        R_xlen_t k = 0;        // the stratum of sorted position i
        R_xlen_t start = 0;    // its first sorted position
        for (R_xlen_t i = 0; i < n; i++) {
            while (k < strata_count && i >= stratum_ends[k]) {
                start = stratum_ends[k];
                k++;
            }
            int at = positions[i];
            if (at == NA_INTEGER || at < 0 || at >= n || seen[at]) {
                permutation = false;
                break;
            }
            seen[at] = 1;
            if (strata_count == 1 ? strata[at] != 1
                                  : (k >= strata_count || strata[at] != k + 1))
                listed = false;
            if (!rise && i > start && v[at] > v[positions[i - 1]])
                rise = i;
        }
    });
    if (!done)
        Rf_error("scan: out of memory");
    SEXP out = Rf_allocVector(INTSXP, 2);
    int *o = INTEGER(out);
    o[0] = !permutation ? 1 : !listed ? 2 : rise ? 3 : 0;
    o[1] = o[0] == 3 ? static_cast<int>(rise) : 0;
    return out;
}

/*
 * One pass over the n-row double response matrix `y` of 2 (time, status)
 * or 3 (start, stop, status) columns: list(fault (0 none, 1 a value not
 * finite, 2 a status neither 0 nor 1, 3 a start not below its stop, in
 * that precedence), row (1-based, the first row of fault 3), events (the
 * number of statuses 1) and event_times (the number of distinct event
 * times, with `times` TRUE; else NA)).
 */
SEXP engine_scan_response(SEXP y, SEXP rows, SEXP columns, SEXP times)
{
    R_xlen_t n = count_value(rows, "rows");
    R_xlen_t k = count_value(columns, "columns");
    if (TYPEOF(y) != REALSXP || Rf_xlength(y) != n * k || k < 2 || k > 3)
        Rf_error("scan: the response must be a double matrix of %.0f rows and 2 or 3 columns",
                 static_cast<double>(n));
    if (TYPEOF(times) != LGLSXP || Rf_xlength(times) != 1)
        Rf_error("scan: times must be TRUE or FALSE");
    const double *start = k == 3 ? REAL(y) : nullptr;
    const double *stop = REAL(y) + (k - 2) * n;
    const double *status = REAL(y) + (k - 1) * n;
    bool finite = true;
    bool binary = true;
    R_xlen_t first_order = 0;
    R_xlen_t events = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        if (!is_finite(stop[i]) || !is_finite(status[i]) || (start && !is_finite(start[i]))) {
            finite = false;
            break;
        }
        if (status[i] == 1)
            events++;
        else if (status[i] != 0)
            binary = false;
        if (start && !first_order && start[i] >= stop[i])
            first_order = i + 1;
    }
    int fault = !finite ? 1 : !binary ? 2 : first_order ? 3 : 0;
    int distinct = NA_INTEGER;
    if (fault == 0 && LOGICAL(times)[0] == TRUE) {
        const bool done = finishes([&]() {
            distinct_counter event_times;
            for (R_xlen_t i = 0; i < n; i++)
                if (status[i] == 1)
                    event_times.add(stop[i]);
            distinct = static_cast<int>(event_times.count());
        });
        if (!done)
            Rf_error("scan: out of memory");
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 4));
    int *o = INTEGER(out);
    o[0] = fault;
    o[1] = fault == 3 ? static_cast<int>(first_order) : NA_INTEGER;
    o[2] = fault == 0 ? static_cast<int>(events) : NA_INTEGER;
    o[3] = distinct;
    UNPROTECT(1);
    return out;
}

namespace {

// Element i of an integer, logical or double vector as a double.
inline double as_double(SEXP v, R_xlen_t i)
{
    if (TYPEOF(v) == REALSXP)
        return REAL(v)[i];
    int x = TYPEOF(v) == INTSXP ? INTEGER(v)[i] : LOGICAL(v)[i];
    return x == NA_INTEGER ? NA_REAL : static_cast<double>(x);
}

bool plain_numbers(SEXP v, bool logical_too)
{
    return ATTRIB(v) == R_NilValue &&
           (TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP || (logical_too && TYPEOF(v) == LGLSXP));
}

} // namespace

/*
 * The response matrix of right-censored (start NULL) or (start, stop]
 * data from plain vectors (integer or double times, integer, logical or
 * double statuses, no attributes) in the one case that needs no recoding:
 * every time finite, every status 0 or 1, every start below its stop.  The
 * matrix has the columns time and status, or start, stop and status, each
 * the values as given (as doubles), with dim, the column names, type
 * "right" or "counting" and class "Surv".  NULL where that case does not
 * hold.
 */
SEXP engine_surv_matrix(SEXP start, SEXP stop, SEXP status)
{
    bool counting = !Rf_isNull(start);
    if (!plain_numbers(stop, false) || !plain_numbers(status, true) ||
        (counting && !plain_numbers(start, false)))
        return R_NilValue;
    R_xlen_t n = Rf_xlength(stop);
    if (Rf_xlength(status) != n || (counting && Rf_xlength(start) != n) || n == 0)
        return R_NilValue;
    for (R_xlen_t i = 0; i < n; i++) {
        double t = as_double(stop, i);
        double s = as_double(status, i);
        if (!is_finite(t) || !(s == 0 || s == 1))
            return R_NilValue;
        if (counting) {
            double a = as_double(start, i);
            if (!is_finite(a) || !(a < t))
                return R_NilValue;
        }
    }
    int columns = counting ? 3 : 2;
    if (n > R_XLEN_T_MAX / columns || n > INT_MAX)
        return R_NilValue;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), columns));
    double *m = REAL(out);
    SEXP parts[3] = {start, stop, status};
    for (int c = counting ? 0 : 1, j = 0; c < 3; c++, j++) {
        SEXP v = parts[c];
        double *to = m + j * n;
        if (TYPEOF(v) == REALSXP)
            std::memcpy(to, REAL(v), static_cast<std::size_t>(n) * sizeof(double));
        else
            for (R_xlen_t i = 0; i < n; i++)
                to[i] = as_double(v, i);
    }
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = Rf_allocVector(STRSXP, columns);
    SET_VECTOR_ELT(dimnames, 1, names);
    const char *right[] = {"time", "status"};
    const char *interval[] = {"start", "stop", "status"};
    for (int j = 0; j < columns; j++)
        SET_STRING_ELT(names, j, Rf_mkChar(counting ? interval[j] : right[j]));
    Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
    Rf_setAttrib(out, Rf_install("type"), Rf_mkString(counting ? "counting" : "right"));
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("Surv"));
    UNPROTECT(2);
    return out;
}

/*
 * The product of an n-row design with the coefficients `beta`: the sum
 * over the columns in order, 0 + beta[1] x[, 1] + beta[2] x[, 2] + ...,
 * for each row, as R's column-by-column sum of the vectors forms it.  `x`
 * is an n x length(beta) double matrix, or a list of length(beta) integer
 * or double columns of length n.  The rows are shared out over `threads`
 * threads.
 */
SEXP engine_design_product(SEXP x, SEXP rows, SEXP beta, SEXP threads)
{
    R_xlen_t n = count_value(rows, "rows");
    const R_xlen_t W = count_value(threads, "threads");
    if (TYPEOF(beta) != REALSXP)
        Rf_error("scan: beta must be a double vector");
    R_xlen_t p = Rf_xlength(beta);
    const double *b = REAL(beta);
    bool list = TYPEOF(x) == VECSXP;
    if (list) {
        if (Rf_xlength(x) != p)
            Rf_error("scan: the design needs %.0f columns", static_cast<double>(p));
        for (R_xlen_t j = 0; j < p; j++) {
            SEXP c = VECTOR_ELT(x, j);
            if ((TYPEOF(c) != REALSXP && TYPEOF(c) != INTSXP) || Rf_xlength(c) != n)
                Rf_error("scan: design column %.0f must be numeric of length %.0f",
                         static_cast<double>(j + 1), static_cast<double>(n));
        }
    } else if (TYPEOF(x) != REALSXP || Rf_xlength(x) != n * p) {
        Rf_error("scan: the design must be a double matrix of %.0f x %.0f",
                 static_cast<double>(n), static_cast<double>(p));
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *lp = REAL(out);
    // the columns' addresses first: the threads do not call R
    std::vector<const double *> reals(static_cast<std::size_t>(p), nullptr);
    std::vector<const int *> ints(static_cast<std::size_t>(p), nullptr);
    for (R_xlen_t j = 0; j < p; j++) {
        SEXP c = list ? VECTOR_ELT(x, j) : x;
        if (!list)
            reals[j] = REAL(x) + j * n;
        else if (TYPEOF(c) == REALSXP)
            reals[j] = REAL(c);
        else
            ints[j] = INTEGER(c);
    }
    rows_shared(n, W, [lp, p, b, &reals, &ints](R_xlen_t begin, R_xlen_t end) {
        for (R_xlen_t i = begin; i < end; i++)
            lp[i] = 0.0;
        for (R_xlen_t j = 0; j < p; j++) {
            const double bj = b[j];
            if (const double *col = reals[j]) {
                for (R_xlen_t i = begin; i < end; i++)
                    lp[i] = lp[i] + bj * col[i];
            } else {
                const int *icol = ints[j];
                for (R_xlen_t i = begin; i < end; i++)
                    lp[i] = lp[i] +
                            bj * (icol[i] == NA_INTEGER ? NA_REAL : static_cast<double>(icol[i]));
            }
        }
    });
    UNPROTECT(1);
    return out;
}

/*
 * Are all values of the double vector `v` finite?  One pass that stops at
 * the first value that is not.
 */
SEXP engine_all_finite(SEXP v)
{
    if (TYPEOF(v) != REALSXP)
        Rf_error("scan: a double vector is needed");
    const double *x = REAL(v);
    const R_xlen_t n = Rf_xlength(v);
    // blocks of the test without a branch per value
    const R_xlen_t block = 4096;
    for (R_xlen_t begin = 0; begin < n; begin += block) {
        const R_xlen_t end = begin + block < n ? begin + block : n;
        bool finite = true;
        for (R_xlen_t i = begin; i < end; i++)
            finite &= static_cast<bool>(is_finite(x[i]));
        if (!finite)
            return Rf_ScalarLogical(FALSE);
    }
    return Rf_ScalarLogical(TRUE);
}

namespace {

// The key of a finite double whose unsigned order is the doubles'
// decreasing order, 0 and -0 alike.
inline std::uint64_t decreasing_key(double v)
{
    if (v == 0.0)
        v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint64_t increasing = bits >> 63 ? ~bits : bits ^ (1ULL << 63);
    return ~increasing;
}

// Sorts positions[0 .. m-1] stably by increasing keys[0 .. m-1] (their
// keys, moved along): a least-significant-digit radix sort, 8 bits a
// pass, over the digits in which the keys differ only.
void radix_sort(std::uint64_t *keys, int *positions, R_xlen_t m,
                std::vector<std::uint64_t> &key_buffer, std::vector<int> &position_buffer)
{
    std::uint64_t all_ones = ~0ULL, any_ones = 0;
    for (R_xlen_t i = 0; i < m; i++) {
        all_ones &= keys[i];
        any_ones |= keys[i];
    }
    const std::uint64_t varying = all_ones ^ any_ones;
    std::uint64_t *from_keys = keys, *to_keys = key_buffer.data();
    int *from = positions, *to = position_buffer.data();
    R_xlen_t count[256];
    for (int d = 0; d < 8; d++) {
        if (((varying >> (8 * d)) & 255) == 0)
            continue;
        for (int b = 0; b < 256; b++)
            count[b] = 0;
        for (R_xlen_t i = 0; i < m; i++)
            count[(from_keys[i] >> (8 * d)) & 255]++;
        R_xlen_t at = 0;
        for (int b = 0; b < 256; b++) {
            const R_xlen_t c = count[b];
            count[b] = at;
            at += c;
        }
        for (R_xlen_t i = 0; i < m; i++) {
            const R_xlen_t j = count[(from_keys[i] >> (8 * d)) & 255]++;
            to_keys[j] = from_keys[i];
            to[j] = from[i];
        }
        std::swap(from_keys, to_keys);
        std::swap(from, to);
    }
    if (from != positions)
        std::memcpy(positions, from, static_cast<std::size_t>(m) * sizeof(int));
}

// Keys of positions[0 .. m-1] by decreasing value of `values`, and those
// positions sorted by them (see radix_sort); false where a value is not
// finite.
bool sort_decreasing(const double *values, int *positions, R_xlen_t m)
{
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(m)),
        key_buffer(static_cast<std::size_t>(m));
    std::vector<int> position_buffer(static_cast<std::size_t>(m));
    for (R_xlen_t i = 0; i < m; i++) {
        const double v = values[positions[i]];
        if (!is_finite(v))
            return false;
        keys[i] = decreasing_key(v);
    }
    radix_sort(keys.data(), positions, m, key_buffer, position_buffer);
    return true;
}

// Positions 0 .. n-1 of `values` by decreasing value, ties in their order;
// with `stratum` (1 .. strata_count) first by increasing stratum (a stable
// counting sort), each stratum then sorted on its own, the strata shared
// out over `threads` threads where there are several (on this thread
// where no thread can be had).  False where a value is not finite; throws
// where memory is refused.
bool decreasing_order(const double *values, R_xlen_t n, const int *stratum, int strata_count,
                      int threads, int *out)
{
    std::vector<R_xlen_t> ends(1, n);
    if (stratum && strata_count > 1) {
        ends.assign(static_cast<std::size_t>(strata_count) + 1, 0);
        for (R_xlen_t i = 0; i < n; i++)
            ends[stratum[i]]++;
        for (int k = 1; k <= strata_count; k++)
            ends[k] += ends[k - 1];
        std::vector<R_xlen_t> next(ends.begin(), ends.end() - 1);
        for (R_xlen_t i = 0; i < n; i++)
            out[next[stratum[i] - 1]++] = static_cast<int>(i);
        ends.erase(ends.begin());
    } else {
        for (R_xlen_t i = 0; i < n; i++)
            out[i] = static_cast<int>(i);
    }
    const int T = static_cast<int>(ends.size());
    auto sort_stratum = [&](int k) {
        const R_xlen_t begin = k > 0 ? ends[k - 1] : 0;
        return sort_decreasing(values, out + begin, ends[k] - begin);
    };
    // stratum k on worker k % W; a worker's failure is noted, and its
    // strata are sorted again here (sorting is idempotent on positions)
    const int W = threads < T ? threads : T;
    std::vector<char> sorted(static_cast<std::size_t>(T), 0);
    std::vector<char> finite(static_cast<std::size_t>(T), 1);
    if (W > 1 && n >= 100000) {
        std::vector<std::thread> pool;
        try {
            for (int w = 1; w < W; w++)
                pool.emplace_back([&, w]() {
                    for (int k = w; k < T; k += W) {
                        try {
                            finite[k] = sort_stratum(k);
                            sorted[k] = 1;
                        } catch (...) {
                            return;
                        }
                    }
                });
        } catch (...) {
        }
        bool refused = false;
        try {
            for (int k = 0; k < T; k += W) {
                finite[k] = sort_stratum(k);
                sorted[k] = 1;
            }
        } catch (...) {
            refused = true;
        }
        for (std::thread &t : pool)
            t.join();
        if (refused)
            throw std::bad_alloc();
    }
    for (int k = 0; k < T; k++)
        if (!sorted[k])
            finite[k] = sort_stratum(k);
    for (int k = 0; k < T; k++)
        if (!finite[k])
            return false;
    return true;
}

} // namespace

/*
 * The sort orders of a fit's set-up: for each column j (0-based) in
 * `columns` of the n-row double matrix `y`, the 0-based positions by
 * increasing stratum (`stratum`, numbers 1 .. strata_count, or NULL for
 * one stratum) and decreasing value of the column within a stratum, ties
 * in the order of the data (R's stable order()); the orders one after
 * another.  The strata are sorted on up to `threads` threads, none of
 * which calls R.  NULL where a value is not finite.
 */
SEXP engine_sort_orders(SEXP y, SEXP rows, SEXP columns, SEXP stratum, SEXP strata_count,
                        SEXP threads)
{
    const R_xlen_t n = count_value(rows, "rows");
    const R_xlen_t T = count_value(strata_count, "strata_count");
    const R_xlen_t W = count_value(threads, "threads");
    if (TYPEOF(columns) != INTSXP)
        Rf_error("scan: columns must be integers");
    const R_xlen_t k = Rf_xlength(columns);
    if (TYPEOF(y) != REALSXP || n > INT_MAX)
        Rf_error("scan: the response must be a double matrix");
    for (R_xlen_t c = 0; c < k; c++) {
        const int j = INTEGER(columns)[c];
        if (j == NA_INTEGER || j < 0 || (j + 1) * n > Rf_xlength(y))
            Rf_error("scan: column %d is not one of the response's", j);
    }
    const int *strata = nullptr;
    if (!Rf_isNull(stratum)) {
        if (TYPEOF(stratum) != INTSXP || Rf_xlength(stratum) != n)
            Rf_error("scan: stratum must be an integer vector of length %.0f",
                     static_cast<double>(n));
        strata = INTEGER(stratum);
        for (R_xlen_t i = 0; i < n; i++)
            if (strata[i] == NA_INTEGER || strata[i] < 1 || strata[i] > T)
                Rf_error("scan: stratum numbers must lie in 1 .. %.0f", static_cast<double>(T));
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, k * n));
    const int *column_of = INTEGER(columns);
    const double *values = REAL(y);
    int *orders = INTEGER(out);
    bool finite = true;
    const bool done = finishes([&]() {
        for (R_xlen_t c = 0; c < k && finite; c++)
            finite = decreasing_order(values + column_of[c] * n, n, strata, static_cast<int>(T),
                                      static_cast<int>(W > INT_MAX ? INT_MAX : W),
                                      orders + c * n);
    });
    UNPROTECT(1);
    if (!done)
        Rf_error("scan: out of memory");
    return finite ? out : R_NilValue;
}

/*
 * The linear predictors `lp` (a double vector of n) with the effect of
 * each observation's level added: lp[i] + effects[codes[i]] (codes
 * 1-based), NA for a code that is NA or out of range, as R's lp +
 * effects[codes] forms them; the rows shared out over `threads` threads.
 */
SEXP engine_add_level_effects(SEXP lp, SEXP codes, SEXP effects, SEXP threads)
{
    const R_xlen_t W = count_value(threads, "threads");
    if (TYPEOF(lp) != REALSXP || TYPEOF(codes) != INTSXP || TYPEOF(effects) != REALSXP ||
        Rf_xlength(codes) != Rf_xlength(lp))
        Rf_error("scan: lp and effects must be doubles, codes integers of lp's length");
    const R_xlen_t n = Rf_xlength(lp), levels = Rf_xlength(effects);
    SEXP sum = Rf_allocVector(REALSXP, n);
    double *out = REAL(sum);
    const double *in = REAL(lp);
    const int *code = INTEGER(codes);
    const double *b = REAL(effects);
    rows_shared(n, W, [out, in, code, b, levels](R_xlen_t begin, R_xlen_t end) {
        for (R_xlen_t i = begin; i < end; i++) {
            const int c = code[i];
            out[i] = in[i] + (c == NA_INTEGER || c < 1 || c > levels ? NA_REAL : b[c - 1]);
        }
    });
    return sum;
}
