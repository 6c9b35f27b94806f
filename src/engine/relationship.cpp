/*
 * Relationship matrices for the block engine's set blocks: the connected
 * sets of a dense symmetric matrix, and the inverse and log-determinant of
 * one set's part, factored and inverted in place with the blocked dense
 * kernels, without the copies and triplets of a general route.
 */
#include <cmath>

#include "../dense/blocked.h"
#include "relationship.h"

namespace engine {

namespace {

int root_of(int *parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

} // namespace

relationship_scan scan_relationship(const double *K, int q, int *set, int *parent)
{
    relationship_scan out{true, -1, -1};
    for (int i = 0; i < q; i++)
        parent[i] = i;
    // Every entry against its mirror, in column-major order, so that the
    // first asymmetric entry named is the first of K's own order.
    for (long j = 0; j < q; j++) {
        const double *column = K + j * q;
        for (long i = 0; i < q; i++) {
            const double a = column[i];
            const double b = K[i * q + j];
            if (!std::isfinite(a)) {
                out.finite = false;
                return out;
            }
            if (std::fabs(a - b) > 1e-10 * std::fmax(1.0, std::fabs(a))) {
                if (out.asymmetric_row < 0) {
                    out.asymmetric_row = static_cast<int>(i);
                    out.asymmetric_column = static_cast<int>(j);
                }
                continue;
            }
            if (a == 0 || i >= j)
                continue;
            const int ri = root_of(parent, static_cast<int>(i));
            const int rj = root_of(parent, static_cast<int>(j));
            // The smaller index becomes the root, so that a set's label is
            // its first member.
            if (ri < rj)
                parent[rj] = ri;
            else if (rj < ri)
                parent[ri] = rj;
        }
    }
    for (int i = 0; i < q; i++)
        set[i] = root_of(parent, i);
    return out;
}

set_inverse invert_set(const double *K, int q, const int *rows, int s, double *inverse,
                       double **column)
{
    set_inverse out{0, -1};
    for (long c = 0; c < s; c++) {
        const double *source = K + static_cast<long>(rows[c]) * q;
        double *target = inverse + c * s;
        for (long r = 0; r < s; r++)
            target[r] = source[rows[r]];
        column[c] = target;
    }
    if (s == 0)
        return out;
    double largest = 0;
    for (int c = 0; c < s; c++)
        largest = std::fmax(largest, std::fabs(column[c][c]));
    factor_upper(column, 0, s, largest > 0 ? 1e-12 * largest : 1e-12);
    for (int c = 0; c < s; c++) {
        const double d = column[c][c];
        if (!(d > 0)) {
            out.first_bad = c;
            return out;
        }
        out.log_det += std::log(d);
    }
    invert_upper(column, s, 0);
    // The inverse is in the lower triangle (column c from its diagonal
    // down); its mirror fills the upper one.
    for (int c = 0; c < s; c++)
        for (int r = c + 1; r < s; r++)
            column[r][c] = column[c][r];
    return out;
}

void pack_lower(const double *matrix, int s, double scale, double *packed)
{
    long p = 0;
    for (long c = 0; c < s; c++) {
        const double *column = matrix + c * s;
        for (long r = c; r < s; r++)
            packed[p++] = column[r] * scale;
    }
}

} // namespace engine
