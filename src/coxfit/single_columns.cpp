/*
 * Efron steps of a tied set for deaths whose sparse coefficient is alone in
 * its block, a few coefficients at a time.
 *
 * A tied set of J deaths on distinct coefficients costs J steps times J
 * coefficients times B border rows, each term with its own division; with
 * hundreds of deaths at one time this is most of a pass.  Every entry of a
 * listed coefficient (its score, its diagonal, its B border entries) takes
 * the J step terms in step order and nothing else during the set, so the
 * steps can run innermost: the entries stay in registers, lanes of a
 * vector hold different coefficients, and each lane does, operation for
 * operation, what one step at a time does for its coefficient.  With
 * -ffp-contract=off and IEEE division the wide and the portable code give
 * the same bits.
 */
#include <algorithm>

#include "fit_internal.h"

double *efron_step_values;
unsigned char *listed_flags;

namespace {

typedef double lanes __attribute__((vector_size(single_column_lanes * sizeof(double))));

// Border rows whose entries one sweep over the steps carries.
constexpr int rows_per_sweep = 8;

/*
 * One sweep over the steps for border rows first_row .. first_row+Rows-1 of
 * the lanes' coefficients; with Own also their score and diagonal.  x and
 * dx are the lanes' risk_xsum and death_xsum, m and dm their moment_rows
 * and death_moment_rows entries, border their information entries.
 */
template <int Rows, bool Own>
[[gnu::always_inline]] inline void sweep_steps(const efron_set_steps &set, int first_row,
                                               lanes x, lanes dx, const lanes *m,
                                               const lanes *dm, lanes *border, lanes &score,
                                               lanes &diagonal)
{
    const double w = set.weight;
    const long width = set.border_count + 2;
    lanes entry[Rows > 0 ? Rows : 1];
    lanes moment[Rows > 0 ? Rows : 1];
    lanes death_moment[Rows > 0 ? Rows : 1];
    for (int r = 0; r < Rows; r++) {
        entry[r] = border[r];
        moment[r] = m[r];
        death_moment[r] = dm[r];
    }
    lanes own_score = score;
    lanes own_diagonal = diagonal;
    const double *row = set.values;
    for (int L = 0; L < set.steps; L++, row += width) {
        const double v = row[0];
        const double q = row[1];
        const double *border_mean = row + 2 + first_row;
        const lanes mean = (x - q * dx) / v;
        if (Own) {
            own_score -= w * mean;
            own_diagonal += w * mean;
            own_diagonal -= w * mean * mean;
        }
        for (int r = 0; r < Rows; r++)
            entry[r] += w * ((moment[r] - q * death_moment[r]) / v - border_mean[r] * mean);
    }
    for (int r = 0; r < Rows; r++)
        border[r] = entry[r];
    score = own_score;
    diagonal = own_diagonal;
}

template <bool Own>
[[gnu::always_inline]] inline void sweep_rows(int rows, const efron_set_steps &set,
                                              int first_row, lanes x, lanes dx,
                                              const lanes *m, const lanes *dm, lanes *border,
                                              lanes &score, lanes &diagonal)
{
    switch (rows) {
    case 0: sweep_steps<0, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 1: sweep_steps<1, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 2: sweep_steps<2, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 3: sweep_steps<3, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 4: sweep_steps<4, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 5: sweep_steps<5, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 6: sweep_steps<6, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    case 7: sweep_steps<7, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    default: sweep_steps<8, Own>(set, first_row, x, dx, m, dm, border, score, diagonal); break;
    }
}

// Lanes past count repeat the last coefficient; they are computed and
// dropped.
[[gnu::always_inline]] inline void update_lanes(const efron_set_steps &set, const int *columns,
                                                int count)
{
    fit_state &f = c6;
    const int S = f.sparse_count;
    const int B = set.border_count;
    int column[single_column_lanes];
    for (int l = 0; l < single_column_lanes; l++)
        column[l] = columns[std::min(l, count - 1)];

    lanes x, dx, score, diagonal;
    for (int l = 0; l < single_column_lanes; l++) {
        const int d = column[l];
        x[l] = f.risk_xsum[d];
        dx[l] = f.death_xsum[d];
        score[l] = f.score[d];
        diagonal[l] = f.information[d][d];
    }
    for (int first_row = 0; first_row == 0 || first_row < B; first_row += rows_per_sweep) {
        const int rows = std::min(rows_per_sweep, B - first_row);
        lanes m[rows_per_sweep], dm[rows_per_sweep], border[rows_per_sweep];
        for (int r = 0; r < rows; r++)
            for (int l = 0; l < single_column_lanes; l++) {
                const int i = first_row + r;
                const int d = column[l];
                m[r][l] = f.moment_rows[i][d];
                dm[r][l] = f.death_moment_rows[i][d];
                border[r][l] = f.information[S + i][d];
            }
        if (first_row == 0)
            sweep_rows<true>(rows, set, first_row, x, dx, m, dm, border, score, diagonal);
        else
            sweep_rows<false>(rows, set, first_row, x, dx, m, dm, border, score, diagonal);
        for (int r = 0; r < rows; r++)
            for (int l = 0; l < count; l++)
                f.information[S + first_row + r][column[l]] = border[r][l];
    }
    for (int l = 0; l < count; l++) {
        f.score[column[l]] = score[l];
        f.information[column[l]][column[l]] = diagonal[l];
    }
}

void update_portable(const efron_set_steps &set, const int *columns, int count)
{
    update_lanes(set, columns, count);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEMB_WIDE_LANES 1
[[gnu::target("avx")]] void update_wide(const efron_set_steps &set, const int *columns,
                                        int count)
{
    update_lanes(set, columns, count);
}

bool wide_lanes_available()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
#endif

bool portable_requested = false;

} // namespace

void use_portable_single_columns(bool portable) { portable_requested = portable; }

void update_single_columns(const efron_set_steps &set, const int *columns, int count)
{
#ifdef QEMB_WIDE_LANES
    static const bool wide = wide_lanes_available();
    if (wide && !portable_requested) {
        update_wide(set, columns, count);
        return;
    }
#endif
    update_portable(set, columns, count);
}
