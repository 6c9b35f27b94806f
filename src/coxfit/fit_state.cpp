/*
 * The fit record c6 and the allocators of its row-pointer matrices.
 *
 * c6 lives in zero-initialized storage: at load every pointer is null and
 * every count zero.  Its arrays come from R_chk_calloc in coxfit6a and go
 * back in coxfit6c (or in the next coxfit6a, when a fit was never wrapped
 * up); see fit_internal.h for the rule that makes the heading fields tell
 * which allocations are live, also after a set-up that the host cut short.
 */
#include "../frame/host.h"
#include "fit_internal.h"

fit_state c6;
fit_phase current_fit_phase = fit_phase::none;
ordered_copy stop_ordered;
ordered_copy start_ordered;

void make_row_matrix(double **&rows, int row_count, int row_length)
{
    rows = persistent_array<double *>(row_count);
    double *area = persistent_array<double>(static_cast<long>(row_count) * row_length);
    for (int i = 0; i < row_count; i++)
        rows[i] = area + static_cast<long>(i) * row_length;
}

void make_bds_rows(double **&rows, int block_count, const int *block_sizes,
                   int border_count, int sparse_count, int block_values_size)
{
    int total = sparse_count + border_count;
    rows = persistent_array<double *>(total);
    double *area = persistent_array<double>(static_cast<long>(border_count) * total +
                                            block_values_size);
    int r = 0;
    long p = 0;
    for (int b = 0; b < block_count; b++) {
        int s = block_sizes[b];
        if (s <= 0)
            continue;
        // Row r + j starts at its diagonal element; shifting it back by its
        // row number lets it be indexed by column.
        for (int j = 0; j < s; j++) {
            rows[r + j] = area + p - (r + j);
            p += s - j;
        }
        r += s;
    }
    for (int k = 0; k < border_count; k++)
        rows[sparse_count + k] = area + block_values_size + static_cast<long>(k) * total;
}

namespace {

// A row-pointer matrix goes back as its area (through row 0), then its rows.
// Row 0 is null when the area was never taken; releasing null is a no-op.
void release_rows(double **&rows)
{
    release(rows[0]);
    release(rows);
}

template <typename T>
void release_if_live(T *&pointer)
{
    if (pointer)
        release(pointer);
}

void release_rows_if_live(double **&rows)
{
    if (rows)
        release_rows(rows);
}

void release_copy_if_live(ordered_copy &copy)
{
    release_if_live(copy.covar_storage);
    release_if_live(copy.integer_storage);
    release_if_live(copy.real_storage);
    copy.view = observation_columns{};
}

} // namespace

void release_fit_storage()
{
    fit_state &f = c6;
    release_copy_if_live(start_ordered);
    release_copy_if_live(stop_ordered);
    release_if_live(level_records.storage);
    level_records.area = nullptr;
    release_if_live(mark_low.dense_mark);
    mark_low.column_marks = nullptr;
    release_rows_if_live(f.information_mark);
    release_if_live(f.sparse_mark);
    release_if_live(listed_flags);
    release_if_live(f.dirty_list);

    release_if_live(f.start_time);
    release_if_live(f.sort_stop);

    release_if_live(f.status);
    release_if_live(f.risk_xsum);

    release_rows_if_live(f.death_moment_rows);
    release_rows_if_live(f.moment_rows);

    // block_values is row 0 of the information matrix, set only once the
    // whole matrix exists.
    release_rows_if_live(f.information);
    f.block_values = nullptr;

    release_rows_if_live(f.covar);

    release_if_live(f.factor_indicator);
    release_if_live(f.frailty_index);

    release_if_live(f.block_sizes);
    current_fit_phase = fit_phase::none;
}
