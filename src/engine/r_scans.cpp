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

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

// part(0), ..., part(parts - 1), each on a thread of its own but part 0,
// which runs on this one, as do the parts whose threads cannot be had;
// `part` must not call R, nor let an exception out.
template <typename Part>
void parts_shared(R_xlen_t parts, Part part)
{
    std::vector<std::thread> pool;
    R_xlen_t started = 1;
    try {
        pool.reserve(static_cast<std::size_t>(parts > 1 ? parts - 1 : 0));
        for (R_xlen_t c = 1; c < parts; c++, started++)
            pool.emplace_back(part, c);
    } catch (...) {
    }
    part(R_xlen_t{0});
    for (std::thread &t : pool)
        t.join();
    for (R_xlen_t c = started; c < parts; c++)
        part(c);
}

// The number of equal row ranges of 0 .. n-1 that `threads` threads share:
// one below 10^5 rows.
R_xlen_t row_parts(R_xlen_t n, R_xlen_t threads)
{
    return threads > 1 && n >= 100000 ? threads : 1;
}

// rows(begin, end) over `threads` equal ranges of 0 .. n-1 (parts_shared(),
// from 10^5 rows on); `rows` must not call R, and each row's result must
// not depend on the range it falls in.
template <typename Rows>
void rows_shared(R_xlen_t n, R_xlen_t threads, Rows rows)
{
    const R_xlen_t W = row_parts(n, threads);
    parts_shared(W, [&](R_xlen_t c) { rows(n * c / W, n * (c + 1) / W); });
}

// put(i, code[i] - 1) for each of the n 1-based codes (-1 for a code that
// is NA or not in 1 .. levels), the rows shared out as by rows_shared().
template <typename Put>
void by_codes(const int *code, R_xlen_t n, R_xlen_t levels, R_xlen_t threads, Put put)
{
    rows_shared(n, threads, [code, levels, &put](R_xlen_t begin, R_xlen_t end) {
        for (R_xlen_t i = begin; i < end; i++) {
            const int c = code[i];
            put(i, c == NA_INTEGER || c < 1 || c > levels ? -1 : c - 1);
        }
    });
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

    // Adds the values that `other` counted.
    void merge(const distinct_counter &other)
    {
        for (std::size_t i = 0; i < other.table_.size(); i++)
            if (other.used_[i])
                add(other.table_[i]);
    }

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
 * times, with `times` TRUE; else NA)).  The rows are shared out over
 * `threads` threads, whose findings are combined (all counts and firsts
 * exact, so the result does not depend on the threads).
 */
SEXP engine_scan_response(SEXP y, SEXP rows, SEXP columns, SEXP times, SEXP threads)
{
    R_xlen_t n = count_value(rows, "rows");
    R_xlen_t k = count_value(columns, "columns");
    const R_xlen_t W = row_parts(n, count_value(threads, "threads"));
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
    {
        struct part_finding {
            bool finite = true;
            bool binary = true;
            R_xlen_t first_order = 0;
            R_xlen_t events = 0;
        };
        std::vector<part_finding> found(static_cast<std::size_t>(W));
        parts_shared(W, [&](R_xlen_t c) {
            part_finding &f = found[c];
            for (R_xlen_t i = n * c / W, end = n * (c + 1) / W; i < end; i++) {
                if (!is_finite(stop[i]) || !is_finite(status[i]) ||
                    (start && !is_finite(start[i]))) {
                    f.finite = false;
                    break;
                }
                if (status[i] == 1)
                    f.events++;
                else if (status[i] != 0)
                    f.binary = false;
                if (start && !f.first_order && start[i] >= stop[i])
                    f.first_order = i + 1;
            }
        });
        for (const part_finding &f : found) {
            finite = finite && f.finite;
            binary = binary && f.binary;
            if (!first_order)
                first_order = f.first_order;
            events += f.events;
        }
    }
    int fault = !finite ? 1 : !binary ? 2 : first_order ? 3 : 0;
    int distinct = NA_INTEGER;
    if (fault == 0 && LOGICAL(times)[0] == TRUE) {
        const bool done = finishes([&]() {
            std::vector<distinct_counter> event_times(static_cast<std::size_t>(W));
            std::vector<char> counted(static_cast<std::size_t>(W), 0);
            parts_shared(W, [&](R_xlen_t c) {
                try {
                    for (R_xlen_t i = n * c / W, end = n * (c + 1) / W; i < end; i++)
                        if (status[i] == 1)
                            event_times[c].add(stop[i]);
                    counted[c] = 1;
                } catch (...) {
                }
            });
            for (R_xlen_t c = 0; c < W; c++)
                if (!counted[c])
                    throw std::bad_alloc();
            for (R_xlen_t c = 1; c < W; c++)
                event_times[0].merge(event_times[c]);
            distinct = static_cast<int>(event_times[0].count());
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

// An integer, logical or double vector (or NULL) read as doubles, by its
// address, with no call of R.
struct number_column {
    explicit number_column(SEXP v, R_xlen_t offset = 0)
        : reals(TYPEOF(v) == REALSXP ? REAL(v) + offset : nullptr),
          ints(TYPEOF(v) == INTSXP   ? INTEGER(v) + offset
               : TYPEOF(v) == LGLSXP ? LOGICAL(v) + offset
                                     : nullptr)
    {
    }
    double operator[](R_xlen_t i) const
    {
        if (reals)
            return reals[i];
        return ints[i] == NA_INTEGER ? NA_REAL : static_cast<double>(ints[i]);
    }
    const double *reals;
    const int *ints;
};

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
 * hold.  The rows are checked and copied on `threads` threads.
 */
SEXP engine_surv_matrix(SEXP start, SEXP stop, SEXP status, SEXP threads)
{
    const R_xlen_t threads_given = count_value(threads, "threads");
    bool counting = !Rf_isNull(start);
    if (!plain_numbers(stop, false) || !plain_numbers(status, true) ||
        (counting && !plain_numbers(start, false)))
        return R_NilValue;
    R_xlen_t n = Rf_xlength(stop);
    if (Rf_xlength(status) != n || (counting && Rf_xlength(start) != n) || n == 0)
        return R_NilValue;
    int columns = counting ? 3 : 2;
    if (n > R_XLEN_T_MAX / columns || n > INT_MAX)
        return R_NilValue;
    // the vectors' addresses first: the threads do not call R
    const number_column from_stop(stop), from_status(status), from_start(start);
    const R_xlen_t W = row_parts(n, threads_given);
    bool all_plain = true;
    {
        std::vector<char> plain(static_cast<std::size_t>(W), 1);
        parts_shared(W, [&](R_xlen_t c) {
            for (R_xlen_t i = n * c / W, end = n * (c + 1) / W; i < end; i++) {
                double t = from_stop[i];
                double s = from_status[i];
                if (!is_finite(t) || !(s == 0 || s == 1) ||
                    (counting && !(is_finite(from_start[i]) && from_start[i] < t))) {
                    plain[c] = 0;
                    return;
                }
            }
        });
        for (char p : plain)
            all_plain = all_plain && p;
    }
    if (!all_plain)
        return R_NilValue;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), columns));
    double *m = REAL(out);
    const number_column *parts[3] = {&from_start, &from_stop, &from_status};
    for (int c = counting ? 0 : 1, j = 0; c < 3; c++, j++) {
        const number_column &v = *parts[c];
        double *to = m + j * n;
        rows_shared(n, W, [to, &v](R_xlen_t begin, R_xlen_t end) {
            if (v.reals)
                std::memcpy(to + begin, v.reals + begin,
                            static_cast<std::size_t>(end - begin) * sizeof(double));
            else
                for (R_xlen_t i = begin; i < end; i++)
                    to[i] = v[i];
        });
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
 * the first value that is not, its rows shared out over `threads` threads.
 */
SEXP engine_all_finite(SEXP v, SEXP threads)
{
    const R_xlen_t threads_given = count_value(threads, "threads");
    if (TYPEOF(v) != REALSXP)
        Rf_error("scan: a double vector is needed");
    const double *x = REAL(v);
    const R_xlen_t n = Rf_xlength(v);
    std::atomic<bool> finite(true);
    rows_shared(n, threads_given, [x, &finite](R_xlen_t first, R_xlen_t last) {
        // blocks of the test without a branch per value
        const R_xlen_t block = 4096;
        for (R_xlen_t begin = first; begin < last && finite.load(std::memory_order_relaxed);
             begin += block) {
            const R_xlen_t end = begin + block < last ? begin + block : last;
            bool all = true;
            for (R_xlen_t i = begin; i < end; i++)
                all &= static_cast<bool>(is_finite(x[i]));
            if (!all)
                finite.store(false, std::memory_order_relaxed);
        }
    });
    return Rf_ScalarLogical(finite.load() ? TRUE : FALSE);
}

/*
 * Does the logical, integer, double, complex or character vector `v` hold
 * a missing value (NA or NaN)?  Its values are read as its type stores them,
 * whatever its attributes (a factor's codes, a Surv object's values), in one
 * pass that stops at the first.
 */
SEXP engine_any_na(SEXP v)
{
    const R_xlen_t n = Rf_xlength(v);
    bool found = false;
    switch (TYPEOF(v)) {
    case LGLSXP:
    case INTSXP: {
        const int *x = TYPEOF(v) == LGLSXP ? LOGICAL(v) : INTEGER(v);
        for (R_xlen_t i = 0; i < n && !found; i++)
            found = x[i] == NA_INTEGER;
        break;
    }
    case REALSXP: {
        const double *x = REAL(v);
        for (R_xlen_t i = 0; i < n && !found; i++)
            found = std::isnan(x[i]);
        break;
    }
    case CPLXSXP: {
        const Rcomplex *x = COMPLEX(v);
        for (R_xlen_t i = 0; i < n && !found; i++)
            found = std::isnan(x[i].r) || std::isnan(x[i].i);
        break;
    }
    case STRSXP:
        for (R_xlen_t i = 0; i < n && !found; i++)
            found = STRING_ELT(v, i) == NA_STRING;
        break;
    case RAWSXP:
        break;
    default:
        Rf_error("scan: an atomic vector is needed");
    }
    return Rf_ScalarLogical(found ? TRUE : FALSE);
}

/*
 * The smallest and largest value of each column of an n-row design: an n x
 * p double matrix or a list of p integer or double columns of n values.
 * Returns c(min_1, max_1, ..., min_p, max_p) as doubles (NaN for both
 * where a column holds a missing value), the rows shared out over `threads`
 * threads.
 */
SEXP engine_column_ranges(SEXP x, SEXP rows, SEXP threads)
{
    const R_xlen_t n = count_value(rows, "rows");
    const R_xlen_t threads_given = count_value(threads, "threads");
    const bool list = TYPEOF(x) == VECSXP;
    R_xlen_t p = 0;
    if (list) {
        p = Rf_xlength(x);
        for (R_xlen_t j = 0; j < p; j++) {
            SEXP c = VECTOR_ELT(x, j);
            if ((TYPEOF(c) != REALSXP && TYPEOF(c) != INTSXP) || Rf_xlength(c) != n)
                Rf_error("scan: design column %.0f must be numeric of length %.0f",
                         static_cast<double>(j + 1), static_cast<double>(n));
        }
    } else {
        if (TYPEOF(x) != REALSXP || (n > 0 && Rf_xlength(x) % n != 0))
            Rf_error("scan: the design must be a double matrix of %.0f rows",
                     static_cast<double>(n));
        p = n > 0 ? Rf_xlength(x) / n : 0;
    }
    if (n == 0)
        Rf_error("scan: the design has no rows");
    std::vector<number_column> columns;
    columns.reserve(static_cast<std::size_t>(p));
    for (R_xlen_t j = 0; j < p; j++)
        columns.emplace_back(list ? VECTOR_ELT(x, j) : x, list ? 0 : j * n);
    const R_xlen_t W = row_parts(n, threads_given);
    // per part and column: min, max, missing
    std::vector<double> low(static_cast<std::size_t>(W * p)), high(low.size());
    std::vector<char> missing(low.size(), 0);
    parts_shared(W, [&](R_xlen_t c) {
        const R_xlen_t begin = n * c / W, end = n * (c + 1) / W;
        for (R_xlen_t j = 0; j < p; j++) {
            const number_column &v = columns[j];
            double lo = v[begin], hi = lo;
            bool na = std::isnan(lo);
            for (R_xlen_t i = begin + 1; i < end; i++) {
                const double value = v[i];
                na = na || std::isnan(value);
                lo = value < lo ? value : lo;
                hi = value > hi ? value : hi;
            }
            low[c * p + j] = lo;
            high[c * p + j] = hi;
            missing[c * p + j] = na;
        }
    });
    SEXP out = Rf_allocVector(REALSXP, 2 * p);
    double *r = REAL(out);
    for (R_xlen_t j = 0; j < p; j++) {
        double lo = low[j], hi = high[j];
        bool na = missing[j];
        for (R_xlen_t c = 1; c < W; c++) {
            lo = low[c * p + j] < lo ? low[c * p + j] : lo;
            hi = high[c * p + j] > hi ? high[c * p + j] : hi;
            na = na || missing[c * p + j];
        }
        r[2 * j] = na ? R_NaN : lo;
        r[2 * j + 1] = na ? R_NaN : hi;
    }
    return out;
}

/*
 * The number of codes (an integer vector, a factor's say) equal to each of
 * 1 .. bins, NA and other codes left out: R's tabulate(codes, bins).  The
 * rows are shared out over `threads` threads, whose counts are added.
 */
SEXP engine_tabulate(SEXP codes, SEXP bins, SEXP threads)
{
    const R_xlen_t B = count_value(bins, "bins");
    const R_xlen_t threads_given = count_value(threads, "threads");
    if (TYPEOF(codes) != INTSXP)
        Rf_error("scan: codes must be an integer vector");
    const R_xlen_t n = Rf_xlength(codes);
    const int *code = INTEGER(codes);
    // (one range where the ranges' counts would outgrow the rows)
    R_xlen_t W = row_parts(n, threads_given);
    if (W > 1 && static_cast<double>(W) * B > n / 8.0)
        W = 1;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, B));
    int *total = INTEGER(out);
    const bool done = finishes([&]() {
        std::vector<R_xlen_t> counts(static_cast<std::size_t>(W * B), 0);
        parts_shared(W, [&](R_xlen_t c) {
            R_xlen_t *count = counts.data() + c * B;
            for (R_xlen_t i = n * c / W, end = n * (c + 1) / W; i < end; i++) {
                const int k = code[i];
                if (k != NA_INTEGER && k >= 1 && k <= B)
                    count[k - 1]++;
            }
        });
        for (R_xlen_t k = 0; k < B; k++) {
            R_xlen_t sum = 0;
            for (R_xlen_t c = 0; c < W; c++)
                sum += counts[c * B + k];
            total[k] = static_cast<int>(sum);
        }
    });
    UNPROTECT(1);
    if (!done)
        Rf_error("scan: out of memory");
    return out;
}

/*
 * Entry codes[i] of the integer vector `table` for each 1-based code of
 * `codes` (a factor's codes, say), NA for a code that is NA or not in 1 ..
 * length(table): what R's table[codes] gives for such codes.  The rows are
 * shared out over `threads` threads.
 */
SEXP engine_level_index(SEXP table, SEXP codes, SEXP threads)
{
    const R_xlen_t threads_given = count_value(threads, "threads");
    if (TYPEOF(table) != INTSXP || TYPEOF(codes) != INTSXP)
        Rf_error("scan: table and codes must be integer vectors");
    const R_xlen_t n = Rf_xlength(codes), levels = Rf_xlength(table);
    SEXP out = Rf_allocVector(INTSXP, n);
    int *to = INTEGER(out);
    const int *code = INTEGER(codes);
    const int *value = INTEGER(table);
    by_codes(code, n, levels, threads_given, [to, value](R_xlen_t i, int level) {
        to[i] = level < 0 ? NA_INTEGER : value[level];
    });
    return out;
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
// keys, moved along, through the buffers of m each): a least-significant-
// digit radix sort over the span of bits in which the keys differ, in as
// few digits of at most 12 bits (8 for fewer than 2^16 keys) as cover it,
// every digit's counts from one pass over the keys.
void radix_sort(std::uint64_t *keys, int *positions, R_xlen_t m, std::uint64_t *key_buffer,
                int *position_buffer)
{
    if (m < 2)
        return;
    std::uint64_t all_ones = ~0ULL, any_ones = 0;
    for (R_xlen_t i = 0; i < m; i++) {
        all_ones &= keys[i];
        any_ones |= keys[i];
    }
    const std::uint64_t varying = all_ones ^ any_ones;
    if (!varying)
        return;
    const int low = __builtin_ctzll(varying);
    const int span = 64 - __builtin_clzll(varying) - low;
    const int widest = m >= 65536 ? 12 : 8;
    const int passes = (span + widest - 1) / widest;
    const int width = (span + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << width;
    const std::uint64_t mask = buckets - 1;
    std::vector<R_xlen_t> counts(static_cast<std::size_t>(passes) * buckets, 0);
    for (R_xlen_t i = 0; i < m; i++)
        for (int d = 0; d < passes; d++)
            counts[d * buckets + ((keys[i] >> (low + d * width)) & mask)]++;
    std::uint64_t *from_keys = keys, *to_keys = key_buffer;
    int *from = positions, *to = position_buffer;
    for (int d = 0; d < passes; d++) {
        R_xlen_t *count = counts.data() + d * buckets;
        const int shift = low + d * width;
        // a digit that all keys share leaves the order as it is
        if (count[(keys[0] >> shift) & mask] == m)
            continue;
        R_xlen_t at = 0;
        for (std::size_t b = 0; b < buckets; b++) {
            const R_xlen_t c = count[b];
            count[b] = at;
            at += c;
        }
        for (R_xlen_t i = 0; i < m; i++) {
            const R_xlen_t j = count[(from_keys[i] >> shift) & mask]++;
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
    // (no values set: each is written before it is read)
    std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[static_cast<std::size_t>(m)]),
        key_buffer(new std::uint64_t[static_cast<std::size_t>(m)]);
    std::unique_ptr<int[]> position_buffer(new int[static_cast<std::size_t>(m)]);
    for (R_xlen_t i = 0; i < m; i++) {
        const double v = values[positions[i]];
        if (!is_finite(v))
            return false;
        keys[i] = decreasing_key(v);
    }
    radix_sort(keys.get(), positions, m, key_buffer.get(), position_buffer.get());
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
        // A stable counting sort by stratum on equal row ranges: each range
        // counts its strata, and its observations of a stratum go after
        // those of the ranges before it, as one pass in order puts them.
        // (one range where the per-range counts would outgrow the rows)
        R_xlen_t W = row_parts(n, threads);
        if (W > 1 && static_cast<double>(W) * strata_count > n / 8.0)
            W = 1;
        const std::size_t K = static_cast<std::size_t>(strata_count);
        std::vector<R_xlen_t> next(static_cast<std::size_t>(W) * K, 0);
        parts_shared(W, [&](R_xlen_t c) {
            R_xlen_t *count = next.data() + c * K;
            for (R_xlen_t i = n * c / W, end = n * (c + 1) / W; i < end; i++)
                count[stratum[i] - 1]++;
        });
        ends.assign(K, 0);
        R_xlen_t at = 0;
        for (std::size_t k = 0; k < K; k++) {
            for (R_xlen_t c = 0; c < W; c++) {
                const R_xlen_t m = next[c * K + k];
                next[c * K + k] = at;
                at += m;
            }
            ends[k] = at;
        }
        parts_shared(W, [&](R_xlen_t c) {
            R_xlen_t *place = next.data() + c * K;
            for (R_xlen_t i = n * c / W, end = n * (c + 1) / W; i < end; i++)
                out[place[stratum[i] - 1]++] = static_cast<int>(i);
        });
    } else {
        rows_shared(n, threads, [out](R_xlen_t begin, R_xlen_t end) {
            for (R_xlen_t i = begin; i < end; i++)
                out[i] = static_cast<int>(i);
        });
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
    by_codes(code, n, levels, W, [out, in, b](R_xlen_t i, int level) {
        out[i] = in[i] + (level < 0 ? NA_REAL : b[level]);
    });
    return sum;
}
