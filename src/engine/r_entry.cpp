/*
 * The block engine's interface to R: routines registered for .Call in
 * R_init_qemb_engine, the only symbol this shared object exports.  A fit
 * is an external pointer to a holder of the engine, whose finalizer
 * releases it, so several fits may live at once and one that R drops is
 * never leaked.  The routines check the lengths and types of what they
 * read, so that no call reads outside an R vector; the R side
 * (R/fit-engine.R) checks the meaning.
 *
 * R's errors end a call by a jump, which crosses no C++ object with a
 * destructor here: the engine is plain storage from the host's allocator,
 * reached from the holder from the moment it exists.
 */
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <climits>
#include <cstring>

#include "../coxfit/fit_internal.h"
#include "engine.h"
#include "r_arguments.h"
#include "r_cross_information.h"
#include "r_scans.h"
#include "relationship.h"

using engine::cox_engine;

namespace {

// The element of a named list, or null when it has none of that name.
SEXP optional_element(SEXP list, const char *name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
        Rf_error("engine set-up: a named list is needed");
    for (R_xlen_t i = 0; i < Rf_xlength(list); i++)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return nullptr;
}

SEXP element(SEXP list, const char *name)
{
    SEXP v = optional_element(list, name);
    if (!v)
        Rf_error("engine set-up: no element %s", name);
    return v;
}

int integer_value(SEXP list, const char *name)
{
    SEXP v = element(list, name);
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1)
        Rf_error("engine set-up: %s must be one integer", name);
    return INTEGER(v)[0];
}

double double_value(SEXP list, const char *name)
{
    SEXP v = element(list, name);
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != 1)
        Rf_error("engine set-up: %s must be one double", name);
    return REAL(v)[0];
}

const double *doubles(SEXP v, R_xlen_t length, const char *name)
{
    return engine_r::checked_doubles(v, length, "engine", name);
}

const int *integers(SEXP v, R_xlen_t length, const char *name)
{
    return engine_r::checked_integers(v, length, "engine", name);
}

cox_engine **holder_of(SEXP pointer)
{
    if (TYPEOF(pointer) != EXTPTRSXP)
        Rf_error("engine: not a fit");
    auto holder = static_cast<cox_engine **>(R_ExternalPtrAddr(pointer));
    if (!holder)
        Rf_error("engine: the fit has been released");
    return holder;
}

cox_engine &engine_of(SEXP pointer)
{
    cox_engine **holder = holder_of(pointer);
    if (!*holder)
        Rf_error("engine: the fit has been released");
    return **holder;
}

void release_holder(SEXP pointer)
{
    auto holder = static_cast<cox_engine **>(R_ExternalPtrAddr(pointer));
    if (!holder)
        return;
    engine::release_engine(*holder);
    R_Free(holder);
    R_ClearExternalPtr(pointer);
}

/*
 * engine_create(setup) -> list(fit = external pointer, means, scales,
 * block_orders (NULL, or a list over the blocks of each sparse block's
 * elimination order, 0-based, as setup$block_orders takes it)).
 * setup: obs_count, fixed_count, random_count, response_columns (2 or 3),
 * response (n x columns), covariates (n x fixed_count, or a list of its
 * fixed_count columns, read where they are), offset, weights (NULL for 0
 * and 1),
 * strata (cumulative ends), sort_order (0-based, n or 2n), terms (a list of
 * list(first = 0-based first coefficients, width, values = NULL or
 * n x width)), block_sizes, centring (G x F integers 0/1), efron,
 * chol_tolerance, convergence_eps, deferred, threads.
 */
SEXP engine_create(SEXP setup)
{
    engine::fit_input in{};
    in.obs_count = integer_value(setup, "obs_count");
    in.fixed_count = integer_value(setup, "fixed_count");
    in.random_count = integer_value(setup, "random_count");
    in.response_columns = integer_value(setup, "response_columns");
    const R_xlen_t n = in.obs_count;
    if (n < 1 || in.fixed_count < 0 || in.random_count < 0 ||
        (in.response_columns != 2 && in.response_columns != 3))
        Rf_error("engine set-up: bad sizes");
    in.response = doubles(element(setup, "response"), n * in.response_columns, "response");
    SEXP covariates = element(setup, "covariates");
    auto covariate_columns = reinterpret_cast<const double **>(
        R_alloc(in.fixed_count > 0 ? in.fixed_count : 1, sizeof(const double *)));
    if (TYPEOF(covariates) == VECSXP) {
        if (Rf_xlength(covariates) != in.fixed_count)
            Rf_error("engine set-up: covariates must hold %d columns", in.fixed_count);
        for (int u = 0; u < in.fixed_count; u++)
            covariate_columns[u] = doubles(VECTOR_ELT(covariates, u), n, "a covariate column");
    } else {
        const double *block = doubles(covariates, n * in.fixed_count, "covariates");
        for (int u = 0; u < in.fixed_count; u++)
            covariate_columns[u] = block + u * n;
    }
    in.covariates = covariate_columns;
    SEXP offset = element(setup, "offset");
    in.offset = Rf_isNull(offset) ? nullptr : doubles(offset, n, "offset");
    SEXP weights = element(setup, "weights");
    in.weights = Rf_isNull(weights) ? nullptr : doubles(weights, n, "weights");
    SEXP strata = element(setup, "strata");
    in.strata_count = static_cast<int>(Rf_xlength(strata));
    in.strata = integers(strata, in.strata_count, "strata");
    in.sort_order = integers(element(setup, "sort_order"), in.response_columns == 2 ? n : 2 * n,
                             "sort_order");
    SEXP terms = element(setup, "terms");
    if (TYPEOF(terms) != VECSXP)
        Rf_error("engine set-up: terms must be a list");
    in.term_count = static_cast<int>(Rf_xlength(terms));
    auto term_inputs = reinterpret_cast<engine::term_input *>(
        R_alloc(in.term_count > 0 ? in.term_count : 1, sizeof(engine::term_input)));
    for (int t = 0; t < in.term_count; t++) {
        SEXP term = VECTOR_ELT(terms, t);
        engine::term_input &ti = term_inputs[t];
        ti.width = integer_value(term, "width");
        ti.level_first = integers(element(term, "first"), n, "terms' first");
        SEXP values = element(term, "values");
        ti.values = Rf_isNull(values) ? nullptr : doubles(values, n * ti.width, "terms' values");
    }
    in.terms = term_inputs;
    SEXP sizes = element(setup, "block_sizes");
    in.block_count = static_cast<int>(Rf_xlength(sizes));
    in.block_sizes = integers(sizes, in.block_count, "block_sizes");
    // block_patterns: NULL, or a list over the blocks of NULL or the packed
    // positions (0-based) where the block's penalty may be non-zero
    SEXP patterns = optional_element(setup, "block_patterns");
    if (patterns && !Rf_isNull(patterns)) {
        if (TYPEOF(patterns) != VECSXP || Rf_xlength(patterns) != in.block_count)
            Rf_error("engine set-up: block_patterns must be a list over the blocks");
        auto lists = reinterpret_cast<const int **>(
            R_alloc(in.block_count > 0 ? in.block_count : 1, sizeof(int *)));
        auto counts = reinterpret_cast<int *>(R_alloc(in.block_count > 0 ? in.block_count : 1,
                                                      sizeof(int)));
        for (int b = 0; b < in.block_count; b++) {
            SEXP pattern = VECTOR_ELT(patterns, b);
            lists[b] = nullptr;
            counts[b] = 0;
            if (Rf_isNull(pattern))
                continue;
            const long s = in.block_sizes[b];
            counts[b] = static_cast<int>(Rf_xlength(pattern));
            lists[b] = integers(pattern, counts[b], "a block pattern");
            for (int t = 0; t < counts[b]; t++)
                if (lists[b][t] < 0 || lists[b][t] >= s * (s + 1) / 2 ||
                    (t > 0 && lists[b][t] <= lists[b][t - 1]))
                    Rf_error("engine set-up: a block pattern must list packed positions in order");
        }
        in.block_patterns = lists;
        in.pattern_counts = counts;
        // block_orders: NULL, or a list over the blocks of NULL or, for a
        // block with a pattern, its elimination order (0-based)
        SEXP orders = optional_element(setup, "block_orders");
        if (orders && !Rf_isNull(orders)) {
            if (TYPEOF(orders) != VECSXP || Rf_xlength(orders) != in.block_count)
                Rf_error("engine set-up: block_orders must be a list over the blocks");
            auto order_lists = reinterpret_cast<const int **>(
                R_alloc(in.block_count > 0 ? in.block_count : 1, sizeof(int *)));
            for (int b = 0; b < in.block_count; b++) {
                SEXP order = VECTOR_ELT(orders, b);
                order_lists[b] = nullptr;
                if (Rf_isNull(order))
                    continue;
                const int s = in.block_sizes[b];
                if (!lists[b])
                    Rf_error("engine set-up: a block order needs the block's pattern");
                order_lists[b] = integers(order, s, "a block order");
                auto seen = reinterpret_cast<unsigned char *>(R_alloc(s + 1, 1));
                std::memset(seen, 0, s + 1);
                for (int t = 0; t < s; t++) {
                    const int v = order_lists[b][t];
                    if (v < 0 || v >= s || seen[v])
                        Rf_error("engine set-up: a block order must be a permutation");
                    seen[v] = 1;
                }
            }
            in.block_orders = order_lists;
        }
    }
    SEXP centring = element(setup, "centring");
    const R_xlen_t G = in.random_count;
    in.centring_count = G > 0 ? static_cast<int>(Rf_xlength(centring) / G) : 0;
    in.centring = integers(centring, G * in.centring_count, "centring");
    SEXP partner = optional_element(setup, "centring_partner");
    if (partner && !Rf_isNull(partner)) {
        in.centring_partner = integers(partner, in.centring_count, "centring_partner");
        in.centring_ratio = doubles(element(setup, "centring_ratio"), in.centring_count,
                                    "centring_ratio");
        for (int f = 0; f < in.centring_count; f++)
            if (in.centring_partner[f] < -1 || in.centring_partner[f] >= in.fixed_count)
                Rf_error("engine set-up: centring_partner out of range");
    }
    in.efron = integer_value(setup, "efron");
    in.chol_tolerance = double_value(setup, "chol_tolerance");
    in.convergence_eps = double_value(setup, "convergence_eps");
    in.deferred = integer_value(setup, "deferred");
    in.threads = integer_value(setup, "threads");

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP means = PROTECT(Rf_allocVector(REALSXP, in.fixed_count));
    SEXP scales = PROTECT(Rf_allocVector(REALSXP, in.fixed_count));
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, release_holder, TRUE);
    auto holder = R_Calloc(1, cox_engine *);
    R_SetExternalPtrAddr(pointer, holder);
    engine::create_engine(in, REAL(means), REAL(scales), *holder);
    SET_VECTOR_ELT(out, 0, pointer);
    SET_VECTOR_ELT(out, 1, means);
    SET_VECTOR_ELT(out, 2, scales);
    // the sparse blocks' elimination orders, for later fits of the same
    // layout (block_orders); NULL without sparse blocks
    const cox_engine &e = **holder;
    bool any_sparse = false;
    for (int b = 0; b < e.Q; b++)
        any_sparse = any_sparse || e.kinds[b] == engine::sparse_block;
    if (any_sparse) {
        SEXP orders = Rf_allocVector(VECSXP, e.Q);
        SET_VECTOR_ELT(out, 3, orders);
        for (int b = 0; b < e.Q; b++) {
            if (e.kinds[b] != engine::sparse_block)
                continue;
            SEXP order = Rf_allocVector(INTSXP, e.block_sizes[b]);
            SET_VECTOR_ELT(orders, b, order);
            std::memcpy(INTEGER(order), e.sparse[b].order, sizeof(int) * e.block_sizes[b]);
        }
    }
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(names, 0, Rf_mkChar("fit"));
    SET_STRING_ELT(names, 1, Rf_mkChar("means"));
    SET_STRING_ELT(names, 2, Rf_mkChar("scales"));
    SET_STRING_ELT(names, 3, Rf_mkChar("block_orders"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(5);
    return out;
}

SEXP named_list(int count, const char **names, SEXP *values)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, count));
    for (int i = 0; i < count; i++) {
        SET_VECTOR_ELT(out, i, values[i]);
        SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, labels);
    UNPROTECT(2);
    return out;
}

/*
 * engine_iterate(fit, iterations = c(first, limit), beta, reference,
 * penalty_blocks (engine.h's layout: a block with a pattern compact),
 * penalty_border ((G - S) x G matrix)) -> list(beta, loglik (2), iterations,
 * log_diagonal_sum, stopped): one iteration call, as coxfit6b's.
 */
SEXP engine_iterate(SEXP pointer, SEXP iterations, SEXP beta, SEXP reference,
                    SEXP penalty_blocks, SEXP penalty_border)
{
    cox_engine &e = engine_of(pointer);
    const int *limits = integers(iterations, 2, "iterations");
    const double *start = doubles(beta, e.M, "beta");
    const double ref = doubles(reference, 1, "reference")[0];
    const double *blocks = doubles(penalty_blocks, engine::penalty_size(e), "penalty blocks");
    const double *border = doubles(penalty_border, static_cast<R_xlen_t>(e.G - e.S) * e.G,
                                   "penalty border");
    SEXP values[5];
    values[0] = PROTECT(Rf_allocVector(REALSXP, e.M));
    std::memcpy(REAL(values[0]), start, sizeof(double) * e.M);
    values[1] = PROTECT(Rf_allocVector(REALSXP, 2));
    values[2] = PROTECT(Rf_allocVector(INTSXP, 1));
    values[3] = PROTECT(Rf_allocVector(REALSXP, 1));
    values[4] = PROTECT(Rf_allocVector(LGLSXP, 1));
    const engine::iteration_result r =
        engine::iterate(e, limits[0], limits[1], REAL(values[0]), ref, blocks, border);
    REAL(values[1])[0] = r.loglik[0];
    REAL(values[1])[1] = r.loglik[1];
    INTEGER(values[2])[0] = r.iterations;
    REAL(values[3])[0] = r.log_diagonal_sum;
    LOGICAL(values[4])[0] = r.stopped;
    const char *names[] = {"beta", "loglik", "iterations", "log_diagonal_sum", "stopped"};
    SEXP out = named_list(5, names, values);
    UNPROTECT(5);
    return out;
}

// A B x M matrix for R from rows of M doubles.
void rows_to_matrix(const double *rows, int B, int M, SEXP matrix)
{
    double *out = REAL(matrix);
    for (int k = 0; k < B; k++)
        for (int j = 0; j < M; j++)
            out[k + static_cast<R_xlen_t>(j) * B] = rows[static_cast<R_xlen_t>(k) * M + j];
}

// Sparse block b's factor for R: list(first (its first coefficient,
// 1-based), order, column_start, row, value, pivot (the factor's arrays,
// sparse_block.h), information_diagonal (H_b's diagonal, local order)).
SEXP sparse_factor_list(const cox_engine &e, int b)
{
    const engine::sparse_factor &f = e.sparse[b];
    const int s = f.size;
    const int entries = f.column_start[s];
    const int first = e.block_start[b];
    const double *pivot = &e.column[first][first];
    SEXP values[7];
    values[0] = PROTECT(Rf_ScalarInteger(first + 1));
    values[1] = PROTECT(Rf_allocVector(INTSXP, s));
    values[2] = PROTECT(Rf_allocVector(INTSXP, s + 1));
    values[3] = PROTECT(Rf_allocVector(INTSXP, entries));
    values[4] = PROTECT(Rf_allocVector(REALSXP, entries));
    values[5] = PROTECT(Rf_allocVector(REALSXP, s));
    values[6] = PROTECT(Rf_allocVector(REALSXP, s));
    std::memcpy(INTEGER(values[1]), f.order, sizeof(int) * s);
    std::memcpy(INTEGER(values[2]), f.column_start, sizeof(int) * (s + 1));
    std::memcpy(INTEGER(values[3]), f.row, sizeof(int) * entries);
    std::memcpy(REAL(values[4]), f.value, sizeof(double) * entries);
    std::memcpy(REAL(values[5]), pivot, sizeof(double) * s);
    // diag(L D L') by positions, then in local order
    auto by_position = reinterpret_cast<double *>(R_alloc(s + 1, sizeof(double)));
    for (int j = 0; j < s; j++)
        by_position[j] = pivot[j];
    for (int j = 0; j < s; j++)
        for (int x = f.column_start[j]; x < f.column_start[j + 1]; x++)
            by_position[f.row[x]] += f.value[x] * f.value[x] * pivot[j];
    for (int j = 0; j < s; j++)
        REAL(values[6])[f.order[j]] = by_position[j];
    const char *names[] = {"first", "order", "column_start", "row", "value", "pivot",
                           "information_diagonal"};
    SEXP out = named_list(7, names, values);
    UNPROTECT(7);
    return out;
}

/*
 * engine_results(fit, parts) -> list(score, factor_blocks, factor_border
 * (B x M), inverse_blocks, inverse_border (B x M), random_inverse_blocks,
 * random_inverse_border ((G - S) x G), positive_pivots, exact, newton_step,
 * factor_packed (FALSE when a sparse block's factor has no packed form,
 * and factor_blocks and factor_border are then NULL)): the wrap-up's results
 * of the last iteration call, on the fitting scale: of the information
 * matrix of its last pass.  parts names what to form: "factor", "inverse"
 * (or "conditional": within the blocks only what the conditional variances
 * read, engine.h, whose blocks inverse_block_sizes gives) and
 * "random_inverse"; the others are NULL.  With "selected" the random
 * inverse of a sparse block is its selected inverse where
 * selected_inverse_applies() (engine.h; `selected` says whether it did),
 * compact on the block's pattern (random_inverse_compact lists those
 * blocks, 1-based);
 * "sparse_factor" adds sparse_factors, sparse_factor_list() of each sparse
 * block, for engine_sparse_solve().  The fit stays usable for more
 * iteration calls.
 */
SEXP engine_results(SEXP pointer, SEXP parts)
{
    cox_engine &e = engine_of(pointer);
    if (e.stopped)
        Rf_error("engine: the last iteration call was interrupted");
    // A last pass rejected by step-halving leaves its information matrix
    // unfactored: the results are those of that pass.
    if (!e.factored)
        engine::factor_information(e);
    if (TYPEOF(parts) != STRSXP)
        Rf_error("engine: parts must be a character vector");
    bool want_factor = false, want_inverse = false, conditional = false, want_random = false;
    bool selected = false, want_sparse = false;
    for (R_xlen_t i = 0; i < Rf_xlength(parts); i++) {
        const char *part = CHAR(STRING_ELT(parts, i));
        want_factor = want_factor || std::strcmp(part, "factor") == 0;
        want_inverse = want_inverse || std::strcmp(part, "inverse") == 0;
        conditional = conditional || std::strcmp(part, "conditional") == 0;
        want_random = want_random || std::strcmp(part, "random_inverse") == 0;
        selected = selected || std::strcmp(part, "selected") == 0;
        want_sparse = want_sparse || std::strcmp(part, "sparse_factor") == 0;
    }
    // "inverse" asks for every block entry, "conditional" for those the
    // conditional variances read
    conditional = conditional && !want_inverse;
    want_inverse = want_inverse || conditional;
    const long V = engine::packed_block_size(e);
    const int B = e.B, M = e.M, R = e.G - e.S;
    selected = selected && want_random &&
               engine::selected_inverse_applies(e, conditional, want_inverse && !conditional);
    SEXP values[15];
    for (SEXP &v : values)
        v = R_NilValue;
    int protected_count = 0;
    auto keep = [&protected_count](SEXP v) {
        PROTECT(v);
        protected_count++;
        return v;
    };
    values[0] = keep(Rf_allocVector(REALSXP, M));
    std::memcpy(REAL(values[0]), e.score, sizeof(double) * M);
    double *factor_border = nullptr, *inverse_border = nullptr, *random_border = nullptr;
    // a factor without the packed form has no use in R
    want_factor = want_factor && engine::factor_is_packed(e);
    if (want_factor) {
        values[1] = keep(Rf_allocVector(REALSXP, V));
        values[2] = keep(Rf_allocMatrix(REALSXP, B, M));
        factor_border = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(B) * M + 1, sizeof(double)));
    }
    SEXP inverse_sizes = R_NilValue;
    if (conditional) {
        inverse_sizes = keep(Rf_allocVector(INTSXP, engine::conditional_block_sizes(e, nullptr)));
        engine::conditional_block_sizes(e, INTEGER(inverse_sizes));
    }
    if (want_inverse) {
        long packed = V;
        if (conditional) {
            packed = 0;
            for (R_xlen_t b = 0; b < Rf_xlength(inverse_sizes); b++)
                packed += static_cast<long>(INTEGER(inverse_sizes)[b]) *
                          (INTEGER(inverse_sizes)[b] + 1) / 2;
        }
        values[3] = keep(Rf_allocVector(REALSXP, packed));
        values[4] = keep(Rf_allocMatrix(REALSXP, B, M));
        inverse_border = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(B) * M + 1, sizeof(double)));
    }
    if (want_random) {
        values[5] = keep(Rf_allocVector(REALSXP, engine::random_inverse_size(e, selected)));
        values[6] = keep(Rf_allocMatrix(REALSXP, R, e.G));
        random_border = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(R) * e.G + 1, sizeof(double)));
    }
    values[7] = keep(Rf_allocVector(INTSXP, 1));
    values[8] = keep(Rf_ScalarLogical(engine::information_is_exact(e)));
    values[9] = keep(Rf_allocVector(REALSXP, M));
    values[10] = keep(Rf_ScalarLogical(engine::factor_is_packed(e)));
    values[12] = keep(Rf_ScalarLogical(selected));
    int compact = 0;
    for (int b = 0; selected && b < e.Q; b++)
        compact += e.kinds[b] == engine::sparse_block;
    values[14] = keep(Rf_allocVector(INTSXP, compact));
    for (int b = 0, k = 0; selected && b < e.Q; b++)
        if (e.kinds[b] == engine::sparse_block)
            INTEGER(values[14])[k++] = b + 1;
    if (want_sparse) {
        int count = 0;
        for (int b = 0; b < e.Q; b++)
            count += e.kinds[b] == engine::sparse_block;
        values[13] = keep(Rf_allocVector(VECSXP, count));
        for (int b = 0, k = 0; b < e.Q; b++)
            if (e.kinds[b] == engine::sparse_block)
                SET_VECTOR_ELT(values[13], k++, sparse_factor_list(e, b));
    }
    INTEGER(values[7])[0] = engine::engine_results(
        e, want_factor ? REAL(values[1]) : nullptr, factor_border,
        want_inverse ? REAL(values[3]) : nullptr, inverse_border, conditional,
        want_random ? REAL(values[5]) : nullptr, random_border, REAL(values[9]), selected);
    if (want_factor)
        rows_to_matrix(factor_border, B, M, values[2]);
    if (want_inverse)
        rows_to_matrix(inverse_border, B, M, values[4]);
    if (want_random)
        rows_to_matrix(random_border, R, e.G, values[6]);
    values[11] = inverse_sizes;
    const char *names[] = {"score", "factor_blocks", "factor_border", "inverse_blocks",
                           "inverse_border", "random_inverse_blocks", "random_inverse_border",
                           "positive_pivots", "exact", "newton_step", "factor_packed",
                           "inverse_block_sizes", "selected", "sparse_factors",
                           "random_inverse_compact"};
    SEXP out = named_list(15, names, values);
    UNPROTECT(protected_count);
    return out;
}

const double *square_matrix(SEXP K, int &q)
{
    SEXP dims = Rf_getAttrib(K, R_DimSymbol);
    if (TYPEOF(K) != REALSXP || TYPEOF(dims) != INTSXP || Rf_xlength(dims) != 2 ||
        INTEGER(dims)[0] != INTEGER(dims)[1])
        Rf_error("engine: the relationship must be a square double matrix");
    q = INTEGER(dims)[0];
    return REAL(K);
}

/*
 * The list of a relationship's scan: list(finite, asymmetric (row, column,
 * 1-based, or integer(0)), set (each level's connected set, labelled by
 * its first member, 1-based)).  `set` (q integers, protected by the
 * caller) holds the scan's 0-based labels and is made 1-based in place.
 */
SEXP relationship_scan_list(const engine::relationship_scan &scan, SEXP set, int q)
{
    for (int i = 0; i < q; i++)
        INTEGER(set)[i] += 1;
    SEXP values[3];
    values[0] = PROTECT(Rf_ScalarLogical(scan.finite));
    values[1] = PROTECT(Rf_allocVector(INTSXP, scan.asymmetric_row >= 0 ? 2 : 0));
    if (scan.asymmetric_row >= 0) {
        INTEGER(values[1])[0] = scan.asymmetric_row + 1;
        INTEGER(values[1])[1] = scan.asymmetric_column + 1;
    }
    values[2] = set;
    const char *names[] = {"finite", "asymmetric", "set"};
    SEXP out = named_list(3, names, values);
    UNPROTECT(2);
    return out;
}

/* engine_relationship_sets(K) -> relationship_scan_list() of a dense K. */
SEXP engine_relationship_sets(SEXP K)
{
    int q = 0;
    const double *k = square_matrix(K, q);
    SEXP set = PROTECT(Rf_allocVector(INTSXP, q));
    auto parent = reinterpret_cast<int *>(R_alloc(q > 0 ? q : 1, sizeof(int)));
    const engine::relationship_scan scan = engine::scan_relationship(k, q, INTEGER(set),
                                                                     parent);
    SEXP out = relationship_scan_list(scan, set, q);
    UNPROTECT(1);
    return out;
}

bool logical_value(SEXP v)
{
    if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
        Rf_error("engine: expected TRUE or FALSE");
    return LOGICAL(v)[0] != 0;
}

// A set's part held sparse as the R list(packed, row, column, value),
// rows and columns 1-based.
SEXP lower_list(const engine::sparse_lower &part)
{
    SEXP values[4];
    values[0] = PROTECT(Rf_allocVector(INTSXP, part.count));
    values[1] = PROTECT(Rf_allocVector(INTSXP, part.count));
    values[2] = PROTECT(Rf_allocVector(INTSXP, part.count));
    values[3] = PROTECT(Rf_allocVector(REALSXP, part.count));
    for (long t = 0; t < part.count; t++) {
        INTEGER(values[0])[t] = part.packed[t];
        INTEGER(values[1])[t] = part.row[t] + 1;
        INTEGER(values[2])[t] = part.column[t] + 1;
        REAL(values[3])[t] = part.value[t];
    }
    const char *names[] = {"packed", "row", "column", "value"};
    SEXP out = named_list(4, names, values);
    UNPROTECT(4);
    return out;
}

// Whether a part of s levels with that many non-zero entries is held
// sparse (as the engine takes a set's pattern: at most a quarter
// non-zero, and small enough for its minimum-degree analysis).
bool held_sparse(long nonzero, int s)
{
    return nonzero <= static_cast<long>(s) * s / 4 && s <= 8192 &&
           static_cast<long>(s) * (s + 1) / 2 <= INT_MAX;
}

// engine_set_inverse()'s list from the inversion's results: the inverse
// as the dense part (protected by the caller), or, when it is sparse, as
// its lower entries.
SEXP set_inverse_result(SEXP part, int s, const engine::set_inverse &r, SEXP diagonal,
                        SEXP order = R_NilValue)
{
    SEXP values[7];
    values[0] = part;
    values[4] = diagonal;
    values[5] = R_NilValue;
    values[6] = order;
    values[1] = PROTECT(Rf_ScalarReal(r.log_det));
    values[2] = PROTECT(Rf_ScalarInteger(r.first_bad + 1));
    values[3] = PROTECT(Rf_ScalarReal(static_cast<double>(r.nonzero)));
    int protected_count = 3;
    if (r.first_bad >= 0) {
        values[0] = R_NilValue;
        values[4] = R_NilValue;
        values[6] = R_NilValue;
    } else if (part != R_NilValue && held_sparse(r.nonzero, s)) {
        const long lower = (r.nonzero + s) / 2;
        engine::sparse_lower entries{};
        entries.packed = reinterpret_cast<int *>(R_alloc(lower + 1, sizeof(int)));
        entries.row = reinterpret_cast<int *>(R_alloc(lower + 1, sizeof(int)));
        entries.column = reinterpret_cast<int *>(R_alloc(lower + 1, sizeof(int)));
        entries.value = reinterpret_cast<double *>(R_alloc(lower + 1, sizeof(double)));
        engine::dense_lower_entries(REAL(part), s, entries);
        values[5] = PROTECT(lower_list(entries));
        protected_count++;
        values[0] = R_NilValue;
    }
    const char *names[] = {"inverse", "log_det", "bad", "nonzero", "diagonal", "lower",
                           "order"};
    SEXP out = named_list(7, names, values);
    UNPROTECT(protected_count);
    return out;
}

// engine_set_inverse()'s list for a set's inverse that came sparse from
// bordered_sparse_inverse() (whose arrays it releases), when it is held
// sparse; otherwise null.
SEXP bordered_inverse_list(int s, engine::sparse_lower &entries, double log_det)
{
    engine::set_inverse r{log_det, -1, 0};
    for (long t = 0; t < entries.count; t++)
        r.nonzero += entries.row[t] == entries.column[t] ? 1 : 2;
    SEXP out = nullptr;
    if (held_sparse(r.nonzero, s)) {
        out = PROTECT(set_inverse_result(R_NilValue, s, r, R_NilValue));
        SET_VECTOR_ELT(out, 5, lower_list(entries));
        UNPROTECT(1);
    }
    engine::release_lower(entries);
    return out;
}

// engine_set_inverse()'s list for the set's part (s x s, protected by the
// caller), inverted in place unless it is the given inverse's.
SEXP set_inverse_list(SEXP part, int s, bool given, bool want_diagonal)
{
    auto column = reinterpret_cast<double **>(R_alloc(s > 0 ? s : 1, sizeof(double *)));
    if (!given)
        return set_inverse_result(part, s, engine::invert_in_place(REAL(part), s, column),
                                  R_NilValue);
    SEXP diagonal = PROTECT(want_diagonal ? Rf_allocVector(REALSXP, s) : R_NilValue);
    const engine::set_inverse r = engine::given_inverse_part(
        REAL(part), s, want_diagonal ? REAL(diagonal) : nullptr, column);
    SEXP out = set_inverse_result(part, s, r, diagonal);
    UNPROTECT(1);
    return out;
}

/*
 * engine_set_inverse(K, rows, given, diagonal) -> list(inverse (s x s, or
 * NULL), log_det, bad (the first position of rows, 1-based, whose pivot is
 * not positive; 0 when positive definite), nonzero (the inverse's non-zero
 * entries), diagonal, lower, order): the inverse of K's part over rows
 * (1-based), negligible entries 0, and its log-determinant.  With given
 * TRUE, K is the inverse of the relationship: the part is the set's
 * inverse as it stands, log_det the relationship's over the set and
 * diagonal (else, or with diagonal FALSE, NULL) the relationship's
 * diagonal over the set.  An inverse with at most a quarter of its entries
 * non-zero comes as lower (lower_list(): the non-zero entries of its lower
 * triangle) instead of inverse; such an inverse of K is tried first by
 * bordered_sparse_inverse(), without the dense part.  order: NULL, or (for
 * a given inverse read sparse by engine_set_inverse_sparse()) the
 * minimum-degree order (0-based) of its factorization, the engine's
 * block_orders.
 */
SEXP engine_set_inverse(SEXP K, SEXP rows, SEXP given, SEXP diagonal)
{
    int q = 0;
    const double *k = square_matrix(K, q);
    if (TYPEOF(rows) != INTSXP)
        Rf_error("engine: rows must be integers");
    const int s = static_cast<int>(Rf_xlength(rows));
    auto index = reinterpret_cast<int *>(R_alloc(s > 0 ? s : 1, sizeof(int)));
    for (int r = 0; r < s; r++) {
        index[r] = INTEGER(rows)[r] - 1;
        if (index[r] < 0 || index[r] >= q)
            Rf_error("engine: rows out of range");
    }
    engine::sparse_lower entries{};
    double log_det = 0;
    if (!logical_value(given) && s <= 8192 &&
        engine::bordered_sparse_inverse(k, q, index, s, entries, log_det)) {
        SEXP out = bordered_inverse_list(s, entries, log_det);
        if (out)
            return out;
    }
    SEXP part = PROTECT(Rf_allocMatrix(REALSXP, s, s));
    engine::dense_part(k, q, index, s, REAL(part));
    SEXP out = set_inverse_list(part, s, logical_value(given), logical_value(diagonal));
    UNPROTECT(1);
    return out;
}

struct compressed_columns {
    const int *start;
    const int *row;
    const double *value;
    int q;
};

// A dgCMatrix's slots p, i, x and its order; with all_rows false the rows
// are left for the caller to check in the columns it reads
// (columns_within()).
compressed_columns sparse_matrix(SEXP p, SEXP i, SEXP x, SEXP order, bool all_rows = true)
{
    compressed_columns m;
    m.q = integers(order, 1, "order")[0];
    if (m.q < 0)
        Rf_error("engine: bad order");
    m.start = integers(p, m.q + 1L, "column starts");
    const R_xlen_t nnz = m.start[m.q];
    m.row = integers(i, nnz, "rows");
    m.value = doubles(x, nnz, "values");
    for (R_xlen_t k = 0; all_rows && k < nnz; k++)
        if (m.row[k] < 0 || m.row[k] >= m.q)
            Rf_error("engine: rows out of range");
    return m;
}

// Checks the columns index[0 .. s-1] of m: their entries within the
// slots, their rows within the matrix.
void columns_within(const compressed_columns &m, const int *index, int s)
{
    const int nnz = m.start[m.q];
    for (int r = 0; r < s; r++) {
        const int j = index[r];
        if (m.start[j] < 0 || m.start[j] > m.start[j + 1] || m.start[j + 1] > nnz)
            Rf_error("engine: bad column starts");
        for (int k = m.start[j]; k < m.start[j + 1]; k++)
            if (m.row[k] < 0 || m.row[k] >= m.q)
                Rf_error("engine: rows out of range");
    }
}

/* engine_relationship_sparse(p, i, x, q, symmetric): engine_relationship_sets()
 * for a dgCMatrix's slots; with symmetric TRUE (the expansion of a
 * symmetric Matrix) the symmetry is not checked. */
SEXP engine_relationship_sparse(SEXP p, SEXP i, SEXP x, SEXP order, SEXP symmetric)
{
    const compressed_columns m = sparse_matrix(p, i, x, order);
    const bool known = logical_value(symmetric);
    const long nnz = known ? 0 : m.start[m.q];
    SEXP set = PROTECT(Rf_allocVector(INTSXP, m.q));
    auto work = reinterpret_cast<int *>(R_alloc(3L * (m.q + 1) + 2 * nnz + 1, sizeof(int)));
    auto value_work = reinterpret_cast<double *>(R_alloc(nnz + 1, sizeof(double)));
    const engine::relationship_scan scan = engine::scan_sparse_relationship(
        m.start, m.row, m.value, m.q, INTEGER(set), work, value_work, known);
    SEXP out = relationship_scan_list(scan, set, m.q);
    UNPROTECT(1);
    return out;
}

/* engine_symmetric_columns(p, i, x, q, upper) -> list(p, i, x): the
 * compressed columns of both triangles of a symmetric matrix (a
 * dsCMatrix's slots, with upper TRUE for its upper triangle stored), as
 * the dgCMatrix of the same matrix holds them: rows ascending within each
 * column. */
SEXP engine_symmetric_columns(SEXP p, SEXP i, SEXP x, SEXP order, SEXP upper)
{
    const compressed_columns m = sparse_matrix(p, i, x, order);
    const bool stored_upper = logical_value(upper);
    const long count = engine::expanded_count(m.start, m.row, m.q, stored_upper);
    if (count > INT_MAX)
        Rf_error("engine: the matrix has too many entries for compressed columns");
    SEXP values[3];
    values[0] = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.q) + 1));
    values[1] = PROTECT(Rf_allocVector(INTSXP, count));
    values[2] = PROTECT(Rf_allocVector(REALSXP, count));
    auto fill = reinterpret_cast<int *>(R_alloc(m.q > 0 ? m.q : 1, sizeof(int)));
    engine::expand_symmetric(m.start, m.row, m.value, m.q, stored_upper, INTEGER(values[0]),
                             INTEGER(values[1]), REAL(values[2]), fill);
    const char *names[] = {"p", "i", "x"};
    SEXP out = named_list(3, names, values);
    UNPROTECT(3);
    return out;
}

/* engine_set_inverse_sparse(p, i, x, q, rows, given, diagonal, upper):
 * engine_set_inverse() for a dgCMatrix's slots; a given inverse that is
 * sparse is read and factored sparse, without its dense part.  With upper
 * TRUE the columns hold K's upper triangle alone (a dsCMatrix's), and rows
 * must ascend: then a column's stored rows are exactly the entries of the
 * part's column on and above its diagonal, in the order the whole
 * matrix's column lists them, which the bordered inverse reads (K, not
 * its inverse, is given that way). */
SEXP engine_set_inverse_sparse(SEXP p, SEXP i, SEXP x, SEXP order, SEXP rows, SEXP given,
                               SEXP diagonal, SEXP upper)
{
    // (called once per set: only the set's columns are checked)
    const compressed_columns m = sparse_matrix(p, i, x, order, false);
    const bool triangle = logical_value(upper);
    if (triangle && logical_value(given))
        Rf_error("engine: a given inverse must hold both triangles");
    if (TYPEOF(rows) != INTSXP)
        Rf_error("engine: rows must be integers");
    const int s = static_cast<int>(Rf_xlength(rows));
    auto index = reinterpret_cast<int *>(R_alloc(s > 0 ? s : 1, sizeof(int)));
    long stored = 0;  // K's entries in the set's columns: all of the part's
    for (int r = 0; r < s; r++) {
        index[r] = INTEGER(rows)[r] - 1;
        if (index[r] < 0 || index[r] >= m.q)
            Rf_error("engine: rows out of range");
        stored += m.start[index[r] + 1] - m.start[index[r]];
        if (triangle && r > 0 && index[r] <= index[r - 1])
            Rf_error("engine: rows must ascend where the upper triangle is read");
    }
    columns_within(m, index, s);
    auto position = reinterpret_cast<int *>(R_alloc(m.q > 0 ? m.q : 1, sizeof(int)));
    if (logical_value(given) && s > 0 && held_sparse(stored, s)) {
        engine::sparse_lower entries{};
        entries.packed = reinterpret_cast<int *>(R_alloc(stored + 1, sizeof(int)));
        entries.row = reinterpret_cast<int *>(R_alloc(stored + 1, sizeof(int)));
        entries.column = reinterpret_cast<int *>(R_alloc(stored + 1, sizeof(int)));
        entries.value = reinterpret_cast<double *>(R_alloc(stored + 1, sizeof(double)));
        engine::sparse_lower_part(m.start, m.row, m.value, m.q, index, s, entries, position);
        const bool want_diagonal = logical_value(diagonal);
        SEXP k_diagonal = PROTECT(want_diagonal ? Rf_allocVector(REALSXP, s) : R_NilValue);
        SEXP order = PROTECT(Rf_allocVector(INTSXP, s));
        const engine::set_inverse r = engine::given_inverse_sparse(
            entries, s, want_diagonal ? REAL(k_diagonal) : nullptr, INTEGER(order));
        SEXP out = PROTECT(set_inverse_result(R_NilValue, s, r, k_diagonal, order));
        if (r.first_bad < 0)
            SET_VECTOR_ELT(out, 5, lower_list(entries));
        UNPROTECT(3);
        return out;
    }
    engine::sparse_lower bordered{};
    double log_det = 0;
    if (!logical_value(given) && s <= 8192 &&
        engine::bordered_sparse_inverse(m.start, m.row, m.value, m.q, index, s, position,
                                        bordered, log_det)) {
        SEXP out = bordered_inverse_list(s, bordered, log_det);
        if (out)
            return out;
    }
    SEXP part = PROTECT(Rf_allocMatrix(REALSXP, s, s));
    engine::sparse_part(m.start, m.row, m.value, m.q, index, s, REAL(part), position, triangle);
    SEXP out = set_inverse_list(part, s, logical_value(given), logical_value(diagonal));
    UNPROTECT(1);
    return out;
}

/* engine_sparse_entries(p, i, x, q, rows, columns): the entries at the
 * (1-based) positions. */
SEXP engine_sparse_entries(SEXP p, SEXP i, SEXP x, SEXP order, SEXP rows, SEXP columns)
{
    const compressed_columns m = sparse_matrix(p, i, x, order);
    const R_xlen_t count = Rf_xlength(rows);
    const int *r = integers(rows, count, "rows");
    const int *c = integers(columns, count, "columns");
    auto zero_based = reinterpret_cast<int *>(R_alloc(2 * count + 1, sizeof(int)));
    for (R_xlen_t k = 0; k < count; k++) {
        if (r[k] < 1 || r[k] > m.q || c[k] < 1 || c[k] > m.q)
            Rf_error("engine: positions out of range");
        zero_based[k] = r[k] - 1;
        zero_based[count + k] = c[k] - 1;
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
    engine::sparse_entries(m.start, m.row, m.value, zero_based, zero_based + count, count,
                           REAL(out));
    UNPROTECT(1);
    return out;
}

/*
 * engine_pack_sets(leading, parts, scale) -> leading, then each part times
 * scale: a penalty's blocks in one allocation.  A part is a square matrix,
 * packed (its lower triangle column by column), or a set held sparse as
 * list(size, lower) with lower_list()'s entries, compact (its lower
 * entries' values, in their order: a block with that pattern, engine.h).
 */
SEXP engine_pack_sets(SEXP leading, SEXP parts, SEXP scale)
{
    if (TYPEOF(leading) != REALSXP || TYPEOF(parts) != VECSXP)
        Rf_error("engine: leading must be doubles and parts a list");
    const double factor = doubles(scale, 1, "scale")[0];
    // a part's values: the compact count, or the packed size
    auto part_values = [](SEXP part) -> R_xlen_t {
        if (TYPEOF(part) == VECSXP)
            return Rf_xlength(element(element(part, "lower"), "value"));
        int s = 0;
        square_matrix(part, s);
        return static_cast<R_xlen_t>(s) * (s + 1) / 2;
    };
    R_xlen_t total = Rf_xlength(leading);
    for (R_xlen_t k = 0; k < Rf_xlength(parts); k++)
        total += part_values(VECTOR_ELT(parts, k));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, total));
    double *packed = REAL(out);
    std::memcpy(packed, REAL(leading), sizeof(double) * Rf_xlength(leading));
    packed += Rf_xlength(leading);
    for (R_xlen_t k = 0; k < Rf_xlength(parts); k++) {
        SEXP part = VECTOR_ELT(parts, k);
        const R_xlen_t count = part_values(part);
        if (TYPEOF(part) == VECSXP) {
            const double *value = doubles(element(element(part, "lower"), "value"), count,
                                          "value");
            for (R_xlen_t t = 0; t < count; t++)
                packed[t] = value[t] * factor;
        } else {
            int s = 0;
            const double *square = square_matrix(part, s);
            engine::pack_lower(square, s, factor, packed);
        }
        packed += count;
    }
    UNPROTECT(1);
    return out;
}

/* engine_packed_nonzero(matrix) -> the packed positions (0-based) of the
 * non-zero entries of the square matrix's lower triangle. */
SEXP engine_packed_nonzero(SEXP matrix)
{
    int s = 0;
    const double *m = square_matrix(matrix, s);
    R_xlen_t count = 0;
    for (R_xlen_t c = 0; c < s; c++)
        for (R_xlen_t r = c; r < s; r++)
            count += m[r + c * s] != 0;
    if (static_cast<R_xlen_t>(s) * (s + 1) / 2 > INT_MAX)
        Rf_error("engine: a block of %d levels is too large for a pattern", s);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    int *at = INTEGER(out);
    R_xlen_t p = 0, k = 0;
    for (R_xlen_t c = 0; c < s; c++)
        for (R_xlen_t r = c; r < s; r++, p++)
            if (m[r + c * s] != 0)
                at[k++] = static_cast<int>(p);
    UNPROTECT(1);
    return out;
}

/*
 * engine_sparse_solve(factor, y) -> H_b^- y for the columns of y (s x k,
 * the block's local order), with sparse_factor_list()'s factor of H_b; a
 * dropped pivot's part is 0.
 */
SEXP engine_sparse_solve(SEXP factor, SEXP y)
{
    engine::sparse_factor f{};
    SEXP order = element(factor, "order");
    f.size = static_cast<int>(Rf_xlength(order));
    const int s = f.size;
    f.order = const_cast<int *>(integers(order, s, "order"));
    f.column_start = const_cast<int *>(integers(element(factor, "column_start"), s + 1L,
                                                "column starts"));
    const int entries = f.column_start[s];
    for (int j = 0; j < s; j++)
        if (f.column_start[j] < 0 || f.column_start[j] > f.column_start[j + 1] ||
            f.order[j] < 0 || f.order[j] >= s)
            Rf_error("engine: a malformed sparse factor");
    f.row = const_cast<int *>(integers(element(factor, "row"), entries, "rows"));
    for (int x = 0; x < entries; x++)
        if (f.row[x] < 0 || f.row[x] >= s)
            Rf_error("engine: a malformed sparse factor");
    f.value = const_cast<double *>(doubles(element(factor, "value"), entries, "values"));
    const double *pivot = doubles(element(factor, "pivot"), s, "pivots");
    SEXP dims = Rf_getAttrib(y, R_DimSymbol);
    if (TYPEOF(y) != REALSXP || TYPEOF(dims) != INTSXP || Rf_xlength(dims) != 2 ||
        INTEGER(dims)[0] != s)
        Rf_error("engine: y must be a double matrix of %d rows", s);
    const int k = INTEGER(dims)[1];
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, s, k));
    auto work = reinterpret_cast<double *>(R_alloc(s + 1, sizeof(double)));
    for (int column = 0; column < k; column++) {
        const double *in = REAL(y) + static_cast<R_xlen_t>(column) * s;
        double *result = REAL(out) + static_cast<R_xlen_t>(column) * s;
        for (int a = 0; a < s; a++)
            work[a] = in[f.order[a]];
        engine::sparse_forward(f, work);
        for (int a = 0; a < s; a++)
            work[a] = pivot[a] != 0 ? work[a] / pivot[a] : 0;
        engine::sparse_backward(f, work);
        for (int a = 0; a < s; a++)
            result[f.order[a]] = work[a];
    }
    UNPROTECT(1);
    return out;
}

/*
 * engine_packed_product(block_sizes, blocks, y, patterns) -> A y for the
 * block diagonal A of a penalty's or an inverse's blocks (packed lower
 * blocks; with patterns, a list over the blocks of NULL or a pattern's
 * packed positions (0-based, ascending), those blocks compact, engine.h)
 * and the columns of y (S x k): one pass over the blocks, each non-zero
 * entry taken once for all columns.
 */
SEXP engine_packed_product(SEXP block_sizes, SEXP blocks, SEXP y, SEXP patterns)
{
    if (TYPEOF(block_sizes) != INTSXP)
        Rf_error("engine: block sizes must be integers");
    const R_xlen_t Q = Rf_xlength(block_sizes);
    const int *sizes = INTEGER(block_sizes);
    const bool compact = !Rf_isNull(patterns);
    if (compact && (TYPEOF(patterns) != VECSXP || Rf_xlength(patterns) != Q))
        Rf_error("engine: patterns must be a list over the blocks");
    auto pattern_of = [&](R_xlen_t b) -> SEXP {
        return compact ? VECTOR_ELT(patterns, b) : R_NilValue;
    };
    R_xlen_t S = 0, V = 0;
    for (R_xlen_t b = 0; b < Q; b++) {
        if (sizes[b] < 0)
            Rf_error("engine: bad block sizes");
        S += sizes[b];
        const R_xlen_t packed = static_cast<R_xlen_t>(sizes[b]) * (sizes[b] + 1) / 2;
        SEXP pattern = pattern_of(b);
        if (Rf_isNull(pattern)) {
            V += packed;
            continue;
        }
        const R_xlen_t count = Rf_xlength(pattern);
        const int *at = integers(pattern, count, "a pattern");
        for (R_xlen_t t = 0; t < count; t++)
            if (at[t] < 0 || at[t] >= packed || (t > 0 && at[t] <= at[t - 1]))
                Rf_error("engine: a pattern must list packed positions in order");
        V += count;
    }
    const double *values = doubles(blocks, V, "blocks");
    SEXP dims = Rf_getAttrib(y, R_DimSymbol);
    if (TYPEOF(y) != REALSXP || TYPEOF(dims) != INTSXP || Rf_xlength(dims) != 2 ||
        INTEGER(dims)[0] != S)
        Rf_error("engine: y must be a double matrix of %d rows", static_cast<int>(S));
    const int k = INTEGER(dims)[1];
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(S), k));
    double *o = REAL(out);
    const double *in = REAL(y);
    for (R_xlen_t x = 0; x < S * k; x++)
        o[x] = 0;
    // on rows of k values (y and the result transposed), so that an entry
    // reads and writes two contiguous rows
    auto yt = reinterpret_cast<double *>(R_Calloc(static_cast<size_t>(S) * k + 1, double));
    auto ot = reinterpret_cast<double *>(R_Calloc(static_cast<size_t>(S) * k + 1, double));
    for (int j = 0; j < k; j++)
        for (R_xlen_t c = 0; c < S; c++)
            yt[c * k + j] = in[c + j * S];
    auto add = [&](double v, R_xlen_t r, R_xlen_t c) {
        if (v == 0)
            return;
        double *orow = ot + r * k;
        const double *ycolumn = yt + c * k;
        for (int j = 0; j < k; j++)
            orow[j] += v * ycolumn[j];
        if (r == c)
            return;
        double *ocolumn = ot + c * k;
        const double *yrow = yt + r * k;
        for (int j = 0; j < k; j++)
            ocolumn[j] += v * yrow[j];
    };
    R_xlen_t p = 0, first = 0;
    for (R_xlen_t b = 0; b < Q; b++) {
        const R_xlen_t end = first + sizes[b];
        SEXP pattern = pattern_of(b);
        if (!Rf_isNull(pattern)) {
            const R_xlen_t count = Rf_xlength(pattern);
            engine::for_each_pattern_entry(INTEGER(pattern), count, sizes[b],
                                           [&](long t, int r, int c) {
                                               add(values[p + t], first + r, first + c);
                                           });
            p += count;
        } else {
            for (R_xlen_t c = first; c < end; c++)
                for (R_xlen_t r = c; r < end; r++, p++)
                    add(values[p], r, c);
        }
        first = end;
    }
    for (int j = 0; j < k; j++)
        for (R_xlen_t c = 0; c < S; c++)
            o[c + j * S] = ot[c * k + j];
    R_Free(yt);
    R_Free(ot);
    UNPROTECT(1);
    return out;
}

SEXP engine_release(SEXP pointer)
{
    if (TYPEOF(pointer) == EXTPTRSXP)
        release_holder(pointer);
    return R_NilValue;
}

/* ---- the library's fit, its arguments read in place ---------------------- */

/*
 * library_setup(setup) -> list(means, scales): the set-up (coxfit6a's) of
 * this shared object's own copy of the library's fit, from R's vectors as
 * they are, without the copies of every argument that .C makes.  `setup`
 * holds coxfit6a's arguments by name, except that covariates may also be a
 * list of the design columns, offset and weights NULL for 0 and 1, and
 * means and scales are made here.  The calls library_coxfit6b or
 * library_agfit6b (iterations) and library_coxfit6c (wrap-up), through .C,
 * go on with this copy's fit as the library's routines of those names do
 * with theirs.
 */
SEXP library_setup(SEXP setup)
{
    const int n = integer_value(setup, "obs_count");
    const int fixed = integer_value(setup, "fixed_count");
    const int columns = integer_value(setup, "response_columns");
    const int F = integer_value(setup, "factor_count");
    const int Q = integer_value(setup, "block_count");
    const int other = integer_value(setup, "other_random_count");
    const int T = integer_value(setup, "strata_count");
    if (n < 0 || fixed < 0 || F < 0 || Q < 0 || other < 0 || T < 1 ||
        (columns != 2 && columns != 3))
        Rf_error("library set-up: bad sizes");
    const R_xlen_t rows = n;
    const double *response = doubles(element(setup, "response"), rows * columns, "response");
    const int *sizes = integers(element(setup, "block_sizes"), Q, "block_sizes");
    R_xlen_t G = other;
    for (int b = 0; b < Q; b++) {
        if (sizes[b] < 0)
            Rf_error("library set-up: negative block size");
        G += sizes[b];
    }
    const int *index = integers(element(setup, "frailty_index"), rows * F, "frailty_index");
    int largest = 0;
    for (R_xlen_t t = 0; t < rows * F; t++)
        largest = index[t] > largest ? index[t] : largest;
    const R_xlen_t K = G + fixed - (F > 0 ? largest + 1 : 0);
    if (K < fixed)
        Rf_error("library set-up: the frailty indices exceed the random coefficients");

    setup_input in{};
    in.obs_count = n;
    in.fixed_count = fixed;
    in.counting = columns == 3;
    in.start_time = in.counting ? response : nullptr;
    in.stop_time = response + (in.counting ? rows : 0);
    in.status = response + (in.counting ? 2 * rows : rows);
    SEXP covariates = element(setup, "covariates");
    if (TYPEOF(covariates) == VECSXP) {
        if (Rf_xlength(covariates) != K)
            Rf_error("library set-up: covariates must hold %.0f columns",
                     static_cast<double>(K));
        auto pointers = reinterpret_cast<const double **>(
            R_alloc(K > 0 ? K : 1, sizeof(const double *)));
        for (R_xlen_t k = 0; k < K; k++)
            pointers[k] = doubles(VECTOR_ELT(covariates, k), rows, "a covariate column");
        in.covariate_columns = pointers;
    } else {
        in.covariate_block = doubles(covariates, rows * K, "covariates");
    }
    SEXP offset = element(setup, "offset");
    in.offset = Rf_isNull(offset) ? nullptr : doubles(offset, rows, "offset");
    SEXP weights = element(setup, "weights");
    in.weights = Rf_isNull(weights) ? nullptr : doubles(weights, rows, "weights");
    in.strata_count = T;
    in.strata = integers(element(setup, "strata"), T, "strata");
    in.sort_order = integers(element(setup, "sort_order"), in.counting ? 2 * rows : rows,
                             "sort_order");
    in.factor_count = F;
    in.frailty_block = index;
    in.factor_indicator = integers(element(setup, "factor_indicator"), G * F,
                                   "factor_indicator");
    in.block_count = Q;
    in.block_sizes = sizes;
    in.other_random_count = other;
    in.efron = integer_value(setup, "efron");
    in.chol_tolerance = double_value(setup, "chol_tolerance");
    in.convergence_eps = double_value(setup, "convergence_eps");
    in.sparse_updates = integer_value(setup, "sparse_updates");
    in.ordered_copies_only = in.counting;

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP means = Rf_allocVector(REALSXP, fixed);
    SET_VECTOR_ELT(out, 0, means);
    SEXP scales = Rf_allocVector(REALSXP, fixed);
    SET_VECTOR_ELT(out, 1, scales);
    SEXP names = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(out, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("means"));
    SET_STRING_ELT(names, 1, Rf_mkChar("scales"));
    set_up_fit(in, REAL(means), REAL(scales));
    UNPROTECT(1);
    return out;
}

// R keeps every routine as a DL_FUNC; the cast goes through the generic
// function pointer type, which converts to and from any other.
template <typename Routine>
DL_FUNC routine(Routine *f)
{
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

const R_CallMethodDef call_routines[] = {
    {"engine_create", routine(&engine_create), 1},
    {"engine_iterate", routine(&engine_iterate), 6},
    {"engine_results", routine(&engine_results), 2},
    {"engine_release", routine(&engine_release), 1},
    {"engine_relationship_sets", routine(&engine_relationship_sets), 1},
    {"engine_set_inverse", routine(&engine_set_inverse), 4},
    {"engine_pack_sets", routine(&engine_pack_sets), 3},
    {"engine_packed_nonzero", routine(&engine_packed_nonzero), 1},
    {"engine_relationship_sparse", routine(&engine_relationship_sparse), 5},
    {"engine_set_inverse_sparse", routine(&engine_set_inverse_sparse), 8},
    {"engine_sparse_entries", routine(&engine_sparse_entries), 6},
    {"engine_symmetric_columns", routine(&engine_symmetric_columns), 5},
    {"engine_sparse_solve", routine(&engine_sparse_solve), 2},
    {"engine_packed_product", routine(&engine_packed_product), 4},
    {"library_setup", routine(&library_setup), 1},
    {"engine_scan_order", routine(&engine_scan_order), 6},
    {"engine_scan_response", routine(&engine_scan_response), 5},
    {"engine_surv_matrix", routine(&engine_surv_matrix), 4},
    {"engine_design_product", routine(&engine_design_product), 4},
    {"engine_all_finite", routine(&engine_all_finite), 2},
    {"engine_any_na", routine(&engine_any_na), 1},
    {"engine_column_ranges", routine(&engine_column_ranges), 3},
    {"engine_level_index", routine(&engine_level_index), 3},
    {"engine_tabulate", routine(&engine_tabulate), 3},
    {"engine_add_level_effects", routine(&engine_add_level_effects), 4},
    {"engine_sort_orders", routine(&engine_sort_orders), 6},
    {"engine_cross_information", routine(&engine_cross_information), 11},
    {"engine_dense_solve", routine(&engine_dense_solve), 2},
    {nullptr, nullptr, 0}};

// This object's own copies of the library's iteration and wrap-up routines.
const R_CMethodDef c_routines[] = {
    {"library_coxfit6b", routine(&coxfit6b), 6, nullptr},
    {"library_agfit6b", routine(&agfit6b), 6, nullptr},
    {"library_coxfit6c", routine(&coxfit6c), 7, nullptr},
    {nullptr, nullptr, 0, nullptr}};

} // namespace

extern "C" __attribute__((visibility("default"))) void R_init_qemb_engine(DllInfo *dll)
{
    R_registerRoutines(dll, c_routines, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
