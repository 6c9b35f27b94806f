// The block engine's reading of a dense relationship matrix: its connected
// sets, symmetry and finiteness, and a set's inverse and log-determinant
// against a dense solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "../../src/engine/relationship.h"
#include "../../src/engine/sparse_block.h"
#include "support/engine_data.h"
#include "support/fit_fixture.h"

using testing_support::dense_solve;

namespace {

// Levels 0, 2, 5 related, 1 and 4 related, 3 alone (column-major 6 x 6).
std::vector<double> three_sets()
{
    const int q = 6;
    std::vector<double> K(q * q, 0);
    auto set = [&](int i, int j, double v) { K[i + j * q] = K[j + i * q] = v; };
    for (int i = 0; i < q; i++)
        set(i, i, 1);
    set(0, 2, 0.5);
    set(2, 5, 0.25);
    set(1, 4, 0.5);
    return K;
}

} // namespace

TEST(EngineRelationship, FindsConnectedSetsAndAsymmetry)
{
    std::vector<double> K = three_sets();
    std::vector<int> set(6), parent(6);
    engine::relationship_scan scan = engine::scan_relationship(K.data(), 6, set.data(),
                                                               parent.data());
    EXPECT_TRUE(scan.finite);
    EXPECT_EQ(scan.asymmetric_row, -1);
    EXPECT_EQ(set, (std::vector<int>{0, 1, 0, 3, 1, 0}));
    // Entry (4, 1) differs from (1, 4): named as K's column-major order
    // reaches it first, row 4 of column 1.
    K[4 + 1 * 6] = 0.4;
    scan = engine::scan_relationship(K.data(), 6, set.data(), parent.data());
    EXPECT_EQ(scan.asymmetric_row, 4);
    EXPECT_EQ(scan.asymmetric_column, 1);
    K[3 + 3 * 6] = std::nan("");
    EXPECT_FALSE(engine::scan_relationship(K.data(), 6, set.data(), parent.data()).finite);
}

TEST(EngineRelationship, InvertsASetAgainstADenseSolve)
{
    // An AR(1) set of 150 levels (beyond one panel of the blocked kernels)
    // inside a matrix of 170, in a scrambled order.
    const int q = 170, s = 150;
    std::vector<double> K(static_cast<size_t>(q) * q, 0);
    std::vector<int> rows(s);
    for (int r = 0; r < s; r++)
        rows[r] = (r * 37) % q;
    for (int i = 0; i < q; i++)
        K[i + static_cast<size_t>(i) * q] = 1;
    for (int a = 0; a < s; a++)
        for (int b = 0; b < s; b++)
            K[rows[a] + static_cast<size_t>(rows[b]) * q] = std::pow(0.6, std::abs(a - b));
    std::vector<double> inverse(static_cast<size_t>(s) * s);
    std::vector<double *> column(s);
    engine::set_inverse r =
        engine::invert_set(K.data(), q, rows.data(), s, inverse.data(), column.data());
    ASSERT_EQ(r.first_bad, -1);
    // log|K| of an AR(1) matrix: (s - 1) log(1 - rho^2).
    EXPECT_NEAR(r.log_det, (s - 1) * std::log(1 - 0.36), 1e-10);
    // Column 7 of the inverse solves K x = e_7.
    std::vector<double> A(static_cast<size_t>(s) * s), e(s, 0);
    for (int a = 0; a < s; a++)
        for (int b = 0; b < s; b++)
            A[static_cast<size_t>(a) * s + b] = std::pow(0.6, std::abs(a - b));
    e[7] = 1;
    std::vector<double> x = dense_solve(A, e);
    for (int a = 0; a < s; a++) {
        EXPECT_NEAR(inverse[a + static_cast<size_t>(7) * s], x[a], 1e-12);
        EXPECT_EQ(inverse[a + static_cast<size_t>(7) * s], inverse[7 + static_cast<size_t>(a) * s]);
    }
    std::vector<double> packed(static_cast<size_t>(s) * (s + 1) / 2);
    engine::pack_lower(inverse.data(), s, 0.5, packed.data());
    EXPECT_EQ(packed[1], 0.5 * inverse[1]);
    EXPECT_EQ(packed[s], 0.5 * inverse[1 + static_cast<size_t>(s)]);
    // Not positive definite: the first bad pivot is named.
    K[rows[3] + static_cast<size_t>(rows[4]) * q] = K[rows[4] + static_cast<size_t>(rows[3]) * q] = 1;
    EXPECT_EQ(engine::invert_set(K.data(), q, rows.data(), s, inverse.data(), column.data())
                  .first_bad,
              4);
}

TEST(EngineRelationship, InvertsSetsWithSparseAndDenseInverseFactors)
{
    // A pedigree (parents before their offspring: the factor's inverse is
    // sparse) and a dense kernel (it is not), each against a dense solve.
    const int s = 120;
    std::mt19937_64 rng(3);
    std::vector<double> pedigree(static_cast<size_t>(s) * s, 0);
    auto at = [s](std::vector<double> &m, int i, int j) -> double & {
        return m[i + static_cast<size_t>(j) * s];
    };
    for (int i = 0; i < s; i++) {
        if (i < 10) {
            at(pedigree, i, i) = 1;
            continue;
        }
        const int father = static_cast<int>(rng() % i), mother = static_cast<int>(rng() % i);
        for (int j = 0; j < i; j++)
            at(pedigree, i, j) = at(pedigree, j, i) =
                (at(pedigree, father, j) + at(pedigree, mother, j)) / 2;
        at(pedigree, i, i) = 1 + at(pedigree, father, mother) / 2;
    }
    std::vector<double> kernel(static_cast<size_t>(s) * s);
    for (int i = 0; i < s; i++)
        for (int j = 0; j < s; j++)
            at(kernel, i, j) = std::exp(-std::pow((i - j) / 30.0, 2)) + (i == j ? 0.1 : 0);
    std::vector<int> rows(s);
    for (int r = 0; r < s; r++)
        rows[r] = r;
    for (std::vector<double> *K : {&pedigree, &kernel}) {
        std::vector<double> inverse(static_cast<size_t>(s) * s);
        std::vector<double *> column(s);
        ASSERT_EQ(engine::invert_set(K->data(), s, rows.data(), s, inverse.data(), column.data())
                      .first_bad,
                  -1);
        std::vector<double> A(static_cast<size_t>(s) * s);
        for (int a = 0; a < s; a++)
            for (int b = 0; b < s; b++)
                A[static_cast<size_t>(a) * s + b] = at(*K, a, b);
        double largest = 0, error = 0;
        for (int j : {0, 17, s - 1}) {
            std::vector<double> e(s, 0);
            e[j] = 1;
            std::vector<double> x = dense_solve(A, e);
            for (int a = 0; a < s; a++) {
                largest = std::fmax(largest, std::fabs(x[a]));
                error = std::fmax(error, std::fabs(inverse[a + static_cast<size_t>(j) * s] - x[a]));
                EXPECT_EQ(inverse[a + static_cast<size_t>(j) * s],
                          inverse[j + static_cast<size_t>(a) * s]);
            }
        }
        EXPECT_LE(error, 1e-9 * largest);
    }
}

namespace {

// Compressed columns of a dense column-major q x q matrix.
struct compressed {
    std::vector<int> start, row;
    std::vector<double> value;
};

compressed compress(const std::vector<double> &K, int q)
{
    compressed c;
    c.start.push_back(0);
    for (int j = 0; j < q; j++) {
        for (int i = 0; i < q; i++)
            if (K[i + j * q] != 0) {
                c.row.push_back(i);
                c.value.push_back(K[i + j * q]);
            }
        c.start.push_back(static_cast<int>(c.row.size()));
    }
    return c;
}

engine::relationship_scan sparse_scan(const compressed &c, int q, std::vector<int> &set,
                                      bool symmetric = false)
{
    std::vector<int> work(3 * (q + 1) + 2 * c.row.size() + 1);
    std::vector<double> values(c.row.size() + 1);
    return engine::scan_sparse_relationship(c.start.data(), c.row.data(), c.value.data(), q,
                                            set.data(), work.data(), values.data(), symmetric);
}

} // namespace

// The compressed-column reading gives the dense reading's sets, asymmetry
// and finiteness; its parts and entries are the dense matrix's.
TEST(EngineRelationship, SparseReadingAgreesWithTheDenseOne)
{
    const int q = 6;
    std::vector<double> K = three_sets();
    std::vector<int> set(q);
    engine::relationship_scan scan = sparse_scan(compress(K, q), q, set);
    EXPECT_TRUE(scan.finite);
    EXPECT_EQ(scan.asymmetric_row, -1);
    EXPECT_EQ(set, (std::vector<int>{0, 1, 0, 3, 1, 0}));
    // known to be symmetric: the same sets without the mirrors' comparison
    std::vector<int> known(q, -1);
    EXPECT_TRUE(sparse_scan(compress(K, q), q, known, true).finite);
    EXPECT_EQ(known, set);
    compressed c = compress(K, q);
    const int rows[] = {5, 0, 2};
    std::vector<double> part(9), expected(9);
    std::vector<int> position(q);
    engine::sparse_part(c.start.data(), c.row.data(), c.value.data(), q, rows, 3, part.data(),
                        position.data());
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            expected[a + 3 * b] = K[rows[a] + q * rows[b]];
    EXPECT_EQ(part, expected);
    const int r[] = {2, 3, 4}, col[] = {0, 3, 1};
    double out[3];
    engine::sparse_entries(c.start.data(), c.row.data(), c.value.data(), r, col, 3, out);
    EXPECT_EQ(out[0], 0.5);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 0.5);
    // (4, 1) changed: named first in column-major order, as by the dense
    // reading; a missing mirror counts as 0.
    K[4 + 1 * q] = 0.4;
    EXPECT_EQ(sparse_scan(compress(K, q), q, set).asymmetric_row, 4);
    K[4 + 1 * q] = 0.5;
    K[3 + 0 * q] = 0.2;
    scan = sparse_scan(compress(K, q), q, set);
    EXPECT_EQ(scan.asymmetric_row, 3);
    EXPECT_EQ(scan.asymmetric_column, 0);
    K[3 + 0 * q] = 0;
    K[2 + 2 * q] = INFINITY;
    EXPECT_FALSE(sparse_scan(compress(K, q), q, set).finite);
}

namespace {

// A pedigree of s members (the first 10 founders, then offspring of two
// earlier members: parents before offspring) by the tabular method,
// column-major.
std::vector<double> pedigree_relationship(int s, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<double> A(static_cast<size_t>(s) * s, 0);
    auto at = [&](int i, int j) -> double & { return A[i + static_cast<size_t>(j) * s]; };
    for (int i = 0; i < s; i++) {
        if (i < 10) {
            at(i, i) = 1;
            continue;
        }
        const int father = static_cast<int>(rng() % i), mother = static_cast<int>(rng() % i);
        for (int j = 0; j < i; j++)
            at(i, j) = at(j, i) = (at(father, j) + at(mother, j)) / 2;
        at(i, i) = 1 + at(father, mother) / 2;
    }
    return A;
}

} // namespace

// With the host's books: what the routes below take, they give back.
class EngineRelationshipBooks : public testing_support::FitTest {};

// The bordered route gives the dense route's sparse inverse and
// log-determinant, from a dense K and from its compressed columns alike,
// and gives up where the inverse is dense or K is not positive definite.
TEST_F(EngineRelationshipBooks, BorderedInverseAgreesWithTheDenseRoute)
{
    const int s = 300;
    std::vector<double> chain(static_cast<size_t>(s) * s);
    for (int i = 0; i < s; i++)
        for (int j = 0; j < s; j++)
            chain[i + static_cast<size_t>(j) * s] = std::pow(0.6, std::abs(i - j));
    std::vector<int> rows(s), position(s);
    for (int r = 0; r < s; r++)
        rows[r] = r;
    for (const std::vector<double> &K : {pedigree_relationship(s, 5), chain}) {
        std::vector<double> inverse(static_cast<size_t>(s) * s);
        std::vector<double *> column(s);
        const engine::set_inverse dense =
            engine::invert_set(K.data(), s, rows.data(), s, inverse.data(), column.data());
        ASSERT_EQ(dense.first_bad, -1);
        const compressed c = compress(K, s);
        for (bool from_columns : {false, true}) {
            engine::sparse_lower out{};
            double log_det = 0;
            const bool done =
                from_columns
                    ? engine::bordered_sparse_inverse(c.start.data(), c.row.data(), c.value.data(),
                                                      s, rows.data(), s, position.data(), out,
                                                      log_det)
                    : engine::bordered_sparse_inverse(K.data(), s, rows.data(), s, out, log_det);
            ASSERT_TRUE(done);
            EXPECT_NEAR(log_det, dense.log_det, 1e-10 * std::fabs(dense.log_det));
            // every entry of the dense route's inverse, and nothing else
            double largest = 0, error = 0;
            long stored = 0;
            for (long t = 0; t < out.count; t++) {
                const int r = out.row[t], col = out.column[t];
                ASSERT_GE(r, col);
                EXPECT_EQ(out.packed[t], col * s - col * (col - 1) / 2 + (r - col));
                if (t > 0) {
                    EXPECT_GT(out.packed[t], out.packed[t - 1]);
                }
                error = std::fmax(error, std::fabs(out.value[t] - inverse[r + static_cast<size_t>(col) * s]));
            }
            for (int col = 0; col < s; col++)
                for (int r = col; r < s; r++) {
                    const double v = inverse[r + static_cast<size_t>(col) * s];
                    largest = std::fmax(largest, std::fabs(v));
                    stored += v != 0;
                }
            EXPECT_LE(error, 1e-11 * largest);
            EXPECT_LE(std::abs(out.count - stored), stored / 100);
            EXPECT_LT(out.count, static_cast<long>(s) * s / 8);
            engine::release_lower(out);
        }
    }
    // a dense inverse (a kernel), and a matrix that is not positive definite
    std::vector<double> kernel(static_cast<size_t>(s) * s);
    for (int i = 0; i < s; i++)
        for (int j = 0; j < s; j++)
            kernel[i + static_cast<size_t>(j) * s] =
                std::exp(-std::pow((i - j) / 30.0, 2)) + (i == j ? 0.1 : 0);
    std::vector<double> singular = pedigree_relationship(s, 6);
    for (int j = 0; j < s; j++)
        singular[40 + static_cast<size_t>(j) * s] = singular[j + static_cast<size_t>(40) * s] =
            singular[39 + static_cast<size_t>(j) * s];
    singular[40 + static_cast<size_t>(40) * s] = singular[39 + static_cast<size_t>(39) * s];
    for (const std::vector<double> &K : {kernel, singular}) {
        engine::sparse_lower out{};
        double log_det = 0;
        EXPECT_FALSE(engine::bordered_sparse_inverse(K.data(), s, rows.data(), s, out, log_det));
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(out.value, nullptr);
    }
}

// A given inverse read sparse hands over its minimum-degree order, with
// which the engine's analysis of the same pattern finds the same factor
// without the search.
TEST_F(EngineRelationshipBooks, GivenOrderRepeatsTheAnalysis)
{
    const int s = 200;
    // the inverse of an AR(1) matrix among scattered pairs: tridiagonal plus
    // a few far entries, which fill in
    std::vector<double> inverse(static_cast<size_t>(s) * s, 0);
    auto set = [&](int i, int j, double v) {
        inverse[i + static_cast<size_t>(j) * s] = inverse[j + static_cast<size_t>(i) * s] = v;
    };
    for (int i = 0; i < s; i++)
        set(i, i, 3);
    for (int i = 1; i < s; i++)
        set(i, i - 1, -1);
    for (int i = 0; i + 37 < s; i += 23)
        set(i + 37, i, 0.5);
    std::vector<int> packed, row, column;
    std::vector<double> value;
    for (int c = 0, p = 0; c < s; c++)
        for (int r = c; r < s; r++, p++)
            if (inverse[r + static_cast<size_t>(c) * s] != 0) {
                packed.push_back(p);
                row.push_back(r);
                column.push_back(c);
                value.push_back(inverse[r + static_cast<size_t>(c) * s]);
            }
    engine::sparse_lower part{static_cast<long>(packed.size()), packed.data(), row.data(),
                              column.data(), value.data()};
    std::vector<int> order(s, -1);
    std::vector<double> diagonal(s);
    const engine::set_inverse r =
        engine::given_inverse_sparse(part, s, diagonal.data(), order.data());
    ASSERT_EQ(r.first_bad, -1);
    engine::sparse_factor searched{}, given{};
    const int count = static_cast<int>(packed.size());
    const long work = engine::analyse_sparse_block(s, packed.data(), count, LONG_MAX, searched);
    EXPECT_EQ(std::vector<int>(searched.order, searched.order + s), order);
    EXPECT_EQ(engine::analyse_sparse_block(s, packed.data(), count, LONG_MAX, given,
                                           order.data()),
              work);
    EXPECT_EQ(std::vector<int>(given.order, given.order + s), order);
    EXPECT_EQ(std::vector<int>(given.column_start, given.column_start + s + 1),
              std::vector<int>(searched.column_start, searched.column_start + s + 1));
    EXPECT_EQ(std::vector<int>(given.row, given.row + given.column_start[s]),
              std::vector<int>(searched.row, searched.row + searched.column_start[s]));
    EXPECT_EQ(std::vector<int>(given.penalty_slot, given.penalty_slot + count),
              std::vector<int>(searched.penalty_slot, searched.penalty_slot + count));
    EXPECT_EQ(given.dense_first, searched.dense_first);
    engine::release_sparse_factor(searched);
    engine::release_sparse_factor(given);
}

namespace {

// The minimum-degree order as its definition reads: at each step the live
// node with the fewest live neighbours (the first in index order among
// ties) is eliminated and its live neighbours joined into a clique, which
// is its column of the factor.
std::vector<std::vector<int>> literal_minimum_degree(int s, const std::vector<int> &row,
                                                     const std::vector<int> &column,
                                                     std::vector<int> &order)
{
    std::vector<std::vector<char>> adjacent(s, std::vector<char>(s, 0));
    for (size_t t = 0; t < row.size(); t++)
        if (row[t] != column[t])
            adjacent[row[t]][column[t]] = adjacent[column[t]][row[t]] = 1;
    std::vector<char> alive(s, 1);
    std::vector<std::vector<int>> members;
    order.clear();
    for (int step = 0; step < s; step++) {
        int best = -1, best_degree = INT_MAX;
        for (int u = 0; u < s; u++) {
            if (!alive[u])
                continue;
            int degree = 0;
            for (int w = 0; w < s; w++)
                degree += alive[w] && adjacent[u][w];
            if (degree < best_degree) {
                best = u;
                best_degree = degree;
            }
        }
        std::vector<int> clique;
        for (int w = 0; w < s; w++)
            if (alive[w] && adjacent[best][w])
                clique.push_back(w);
        for (int a : clique)
            for (int b : clique)
                if (a != b)
                    adjacent[a][b] = 1;
        alive[best] = 0;
        order.push_back(best);
        members.push_back(clique);
    }
    return members;
}

} // namespace

// The analysis's order and factor pattern against the literal elimination,
// on random patterns: sizes across word boundaries of the graph's bit rows,
// a sprinkle of far entries that fill in, and many ties of degree.
TEST_F(EngineRelationshipBooks, MinimumDegreeFollowsTheLiteralElimination)
{
    struct shape {
        int s;
        double density;
        int seed;
    };
    const shape shapes[] = {{1, 0, 1},    {2, 1, 2},     {63, 0.05, 3}, {64, 0.03, 4},
                            {65, 0.1, 5}, {130, 0.02, 6}, {200, 0.01, 7}, {257, 0.015, 8},
                            {300, 0.0, 9}, {150, 0.3, 10}};
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.s);
        std::mt19937 generator(c.seed);
        std::uniform_real_distribution<double> uniform(0, 1);
        std::vector<int> packed, row, column;
        for (int col = 0, p = 0; col < c.s; col++)
            for (int r = col; r < c.s; r++, p++)
                if (r == col || (r == col + 1 && uniform(generator) < 0.5) ||
                    uniform(generator) < c.density) {
                    packed.push_back(p);
                    row.push_back(r);
                    column.push_back(col);
                }
        std::vector<int> expected_order;
        const std::vector<std::vector<int>> members =
            literal_minimum_degree(c.s, row, column, expected_order);
        engine::sparse_factor f{};
        const int count = static_cast<int>(packed.size());
        long expected_work = 0;
        for (const std::vector<int> &m : members)
            expected_work += static_cast<long>(m.size() + 1) * (m.size() + 1);
        EXPECT_EQ(engine::analyse_sparse_block(c.s, packed.data(), count, LONG_MAX, f),
                  expected_work);
        ASSERT_EQ(std::vector<int>(f.order, f.order + c.s), expected_order);
        for (int step = 0; step < c.s; step++) {
            std::vector<int> positions;
            for (int m : members[step])
                positions.push_back(f.position[m]);
            std::sort(positions.begin(), positions.end());
            EXPECT_EQ(std::vector<int>(f.row + f.column_start[step],
                                       f.row + f.column_start[step + 1]),
                      positions);
        }
        engine::release_sparse_factor(f);
    }
}
