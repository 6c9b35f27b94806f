// Index maps into the packed blocks: bdsmatrix_index1, 2 and 3.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qemb.h"
#include "testhost/test_host.h"

namespace {

// The index outputs are 1-based, so a negative mark cannot be mistaken for a written entry.
const int kUnwritten = -99;

struct Index1Result {
    std::vector<int> sizes, submatrix, diagonal, packed;
};

// Runs bdsmatrix_index1 on outputs prefilled with kUnwritten, sized for the
// largest result (packed: R (R + 1) / 2 entries).
Index1Result index1(std::vector<int> sizes, std::vector<int> rows, std::vector<int> flags)
{
    // Must be read before sizes is moved into out. The routine then overwrites out.sizes with the
    // number of selected rows in each block.
    int q = static_cast<int>(sizes.size());
    int count = static_cast<int>(rows.size());
    Index1Result out{std::move(sizes), std::vector<int>(rows.size() * rows.size(), kUnwritten),
                     std::vector<int>(rows.size(), kUnwritten),
                     std::vector<int>(rows.size() * (rows.size() + 1) / 2, kUnwritten)};
    bdsmatrix_index1(&q, out.sizes.data(), flags.data(), &count, rows.data(),
                     out.submatrix.data(), out.diagonal.data(), out.packed.data());
    return out;
}

// Drops the unwritten tail of an output.
std::vector<int> written(std::vector<int> v)
{
    // Only trailing marks go; one between written values stays and shows up in a comparison as a
    // gap.
    while (!v.empty() && v.back() == kUnwritten)
        v.pop_back();
    return v;
}

const int U = kUnwritten;

TEST(BdsmatrixIndex1, TwoBlocksThreeRows)
{
    auto out = index1({3, 2}, {0, 2, 3}, {1, 1, 1});
    EXPECT_EQ(out.sizes, (std::vector<int>{2, 1}));
    // Block 0 fills packed positions 1 to 6 column by column: (0, 0) is 1, (2, 0) is 3 and (2, 2)
    // is 6. Row 3 opens block 1 at position 7.
    EXPECT_EQ(out.submatrix, (std::vector<int>{1, 3, U, 3, 6, U, U, U, 7}))
        << "pairs in different blocks are left alone";
    EXPECT_EQ(out.diagonal, (std::vector<int>{1, 6, 7}));
    EXPECT_EQ(written(out.packed), (std::vector<int>{1, 3, 6, 7}));
}

TEST(BdsmatrixIndex1, LaterBlocksGetZero)
{
    auto out = index1({3, 2, 2}, {1, 2}, {1, 1, 1});
    // Both rows lie in block 0, so the routine must still clear the sizes of the two blocks after
    // the last selected row instead of leaving 2 and 2.
    EXPECT_EQ(out.sizes, (std::vector<int>{2, 0, 0}));
    EXPECT_EQ(out.submatrix, (std::vector<int>{4, 5, 5, 6}));
    EXPECT_EQ(out.diagonal, (std::vector<int>{4, 6}));
    EXPECT_EQ(written(out.packed), (std::vector<int>{4, 5, 6}));
}

TEST(BdsmatrixIndex1, BorderIndicesGiveNoOutput)
{
    // One block of size 2 in a matrix of dimension 4; row 3 is a border row.
    auto out = index1({2}, {1, 3}, {1, 1, 1});
    // The routine is not given the dimension: row 3 counts as border because it lies past the sum
    // of the block sizes. Row 1 is the block's last, with its diagonal at position 3.
    EXPECT_EQ(out.sizes, (std::vector<int>{1}));
    EXPECT_EQ(out.submatrix, (std::vector<int>{3, U, U, U}));
    EXPECT_EQ(out.diagonal, (std::vector<int>{3, U}));
    EXPECT_EQ(written(out.packed), (std::vector<int>{3}));
}

TEST(BdsmatrixIndex1, OnlyFlagsEqualToOneEnableAnOutput)
{
    for (int other : {0, 2, -1}) {
        SCOPED_TRACE("flag value " + std::to_string(other));
        auto none = index1({3, 2}, {0, 2, 3}, {other, other, other});
        EXPECT_EQ(none.sizes, (std::vector<int>{2, 1})) << "the block sizes are always written";
        EXPECT_EQ(written(none.submatrix), std::vector<int>{});
        EXPECT_EQ(written(none.diagonal), std::vector<int>{});
        EXPECT_EQ(written(none.packed), std::vector<int>{});
        // The flags enable the submatrix, the diagonal and the packed list, in that order.
        auto diagonal_only = index1({3, 2}, {0, 2, 3}, {other, 1, other});
        EXPECT_EQ(diagonal_only.diagonal, (std::vector<int>{1, 6, 7}));
        EXPECT_EQ(written(diagonal_only.submatrix), std::vector<int>{});
        EXPECT_EQ(written(diagonal_only.packed), std::vector<int>{});
    }
}

TEST(BdsmatrixIndex1, NoSelectedRowsSetsEveryBlockToZero)
{
    for (int count : {0, -1}) {
        std::vector<int> sizes{3, 2};
        int q = 2;
        int flags[] = {1, 1, 1};
        int rows[] = {0}, submatrix[] = {U}, diagonal[] = {U}, packed[] = {U};
        // Called directly, because index1() takes the count from a vector's length and could not
        // pass -1.
        bdsmatrix_index1(&q, sizes.data(), flags, &count, rows, submatrix, diagonal, packed);
        EXPECT_EQ(sizes, (std::vector<int>{0, 0})) << "row count " << count;
        EXPECT_EQ(submatrix[0], U);
        EXPECT_EQ(diagonal[0], U);
        EXPECT_EQ(packed[0], U);
    }
}

// The packed layout written out directly: the 0-based position of (r, c),
// r >= c in one block, is q_b + j s - j (j - 1) / 2 + (r - c) with j the
// local column.
struct Layout {
    std::vector<int> block;  // block of each row, -1 past the blocks
    std::vector<int> first;  // first row of each block
    std::vector<int> start;  // q_b
    std::vector<int> sizes;

    // Needs n to be at least the sum of the sizes, since each covered row is written into block.
    // Sizes 3 and 2 with n = 6 give block 0, 0, 0, 1, 1, -1, first 0, 3 and start 0, 6.
    Layout(const std::vector<int> &block_sizes, int n) : sizes(block_sizes)
    {
        int row = 0, packed = 0;
        block.assign(n, -1);
        for (size_t b = 0; b < sizes.size(); b++) {
            first.push_back(row);
            start.push_back(packed);
            for (int j = 0; j < sizes[b]; j++)
                block[row++] = static_cast<int>(b);
            packed += sizes[b] * (sizes[b] + 1) / 2;
        }
    }
    // Both rows must lie in the same block, not in the border, where block is -1. The columns
    // before j hold s, s - 1, ... values, which add up to j s - j (j - 1) / 2. For sizes 3 and 2,
    // (2, 1) has j = 1 and gives 0 + 3 - 0 + 1 = 4, reported by the routines as 5.
    int position(int r, int c) const
    {
        // Only the lower triangle is stored, so a pair above the diagonal is looked up as its
        // mirror image.
        if (r < c)
            std::swap(r, c);
        int b = block[c], j = c - first[b];
        return start[b] + j * sizes[b] - j * (j - 1) / 2 + (r - c);
    }
};

TEST(BdsmatrixIndex1, AgreesWithEnumerationOfTheLayout)
{
    for (int trial = 0; trial < 300; trial++) {
        unsigned seed = 40 + trial;
        std::mt19937_64 rng(seed);
        std::vector<int> sizes(rng() % 7);
        for (int &s : sizes)
            s = static_cast<int>(rng() % 5);
        int covered = 0;
        for (int s : sizes)
            covered += s;
        int n = covered + static_cast<int>(rng() % 3);
        std::vector<int> rows;
        for (int r = 0; r < n; r++)
            if (rng() % 2)
                rows.push_back(r);
        // A count of zero is covered by NoSelectedRowsSetsEveryBlockToZero.
        if (rows.empty())
            continue;
        SCOPED_TRACE("seed " + std::to_string(seed));
        Layout layout(sizes, n);
        int count = static_cast<int>(rows.size());

        std::vector<int> sizes_expected(sizes.size(), 0);
        std::vector<int> submatrix(rows.size() * rows.size(), U), diagonal, packed;
        for (int a = 0; a < count; a++) {
            int b = layout.block[rows[a]];
            if (b < 0)
                continue;
            sizes_expected[b]++;
            diagonal.push_back(layout.position(rows[a], rows[a]) + 1);
            for (int c = 0; c < count; c++)
                if (layout.block[rows[c]] == b)
                    submatrix[a + c * count] = layout.position(rows[a], rows[c]) + 1;
            // Starting at c = a takes each pair once, going down the columns of the selected lower
            // triangle; the packed output must have this order.
            for (int c = a; c < count; c++)
                if (layout.block[rows[c]] == b)
                    packed.push_back(layout.position(rows[c], rows[a]) + 1);
        }
        auto out = index1(sizes, rows, {1, 1, 1});
        EXPECT_EQ(out.sizes, sizes_expected);
        // Compared whole, since its gaps can fall between written entries. The two lists below
        // have theirs at the end: rows ascend, so border rows come last.
        EXPECT_EQ(out.submatrix, submatrix);
        EXPECT_EQ(written(out.diagonal), diagonal);
        EXPECT_EQ(written(out.packed), packed);
    }
}

std::vector<int> index2_rows(std::vector<int> sizes, std::vector<int> *columns)
{
    int q = static_cast<int>(sizes.size());
    // A block of s rows stores s (s + 1) / 2 values, so sizes 3 and 2 need 6 + 3 = 9 entries.
    size_t total = 0;
    for (int s : sizes)
        total += s * (s + 1) / 2;
    std::vector<int> rows(total, U);
    columns->assign(total, U);
    bdsmatrix_index2(&q, sizes.data(), rows.data(), columns->data());
    return rows;
}

std::vector<int> index3(std::vector<int> sizes)
{
    int q = static_cast<int>(sizes.size());
    size_t total = 0;
    for (int s : sizes)
        total += s * (s + 1) / 2;
    std::vector<int> positions(total, U);
    bdsmatrix_index3(&q, sizes.data(), positions.data());
    return positions;
}

TEST(BdsmatrixIndex2, RowsAndColumnsOfTheExample)
{
    std::vector<int> columns;
    EXPECT_EQ(index2_rows({3, 2}, &columns), (std::vector<int>{1, 2, 3, 2, 3, 3, 4, 5, 5}));
    EXPECT_EQ(columns, (std::vector<int>{1, 1, 1, 2, 2, 3, 4, 4, 5}));
    EXPECT_EQ(index2_rows({3, 0, 2}, &columns), (std::vector<int>{1, 2, 3, 2, 3, 3, 4, 5, 5}))
        << "an empty block changes nothing";
}

TEST(BdsmatrixIndex3, SquarePositionsOfTheExamples)
{
    // Each block counts as a full square stored by columns, one square after another. The 3 by 3
    // square takes 1 to 9, with its lower triangle at 1, 2, 3, 5, 6 and 9, and the 2 by 2 square
    // starts at 10.
    EXPECT_EQ(index3({3, 2}), (std::vector<int>{1, 2, 3, 5, 6, 9, 10, 11, 13}));
    EXPECT_EQ(index3({2, 1}), (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(index3({2, 0, 1}), (std::vector<int>{1, 2, 4, 5}));
}

TEST(BdsmatrixIndex23, AgreeWithEnumerationOfTheLayout)
{
    for (int trial = 0; trial < 100; trial++) {
        std::mt19937_64 rng(70 + trial);
        SCOPED_TRACE("seed " + std::to_string(70 + trial));
        std::vector<int> sizes(rng() % 7);
        int covered = 0;
        for (int &s : sizes) {
            s = static_cast<int>(rng() % 6);
            covered += s;
        }
        Layout layout(sizes, covered);
        std::vector<int> columns;
        auto rows = index2_rows(sizes, &columns);
        auto square = index3(sizes);
        int squares = 0;
        for (size_t b = 0; b < sizes.size(); b++) {
            int s = sizes[b], f = layout.first[b];
            // These loops reach each packed position of the block exactly once, so no entry of the
            // three outputs goes unchecked.
            for (int c = f; c < f + s; c++)
                for (int r = c; r < f + s; r++) {
                    int p = layout.position(r, c);
                    EXPECT_EQ(rows[p], r + 1);
                    EXPECT_EQ(columns[p], c + 1);
                    // For sizes 3 and 2, row 4 and column 3 give 9 + 1 + 0 + 1 = 11, where squares
                    // = 9 counts the values of the first square.
                    EXPECT_EQ(square[p], squares + (r - f) + (c - f) * s + 1);
                }
            squares += s * s;
        }
    }
}

TEST(BdsmatrixIndexMaps, AllocateNothing)
{
    std::vector<int> sizes{3, 2}, columns;
    // The vectors in the wrappers do not take memory from the host, so the watch sees just what
    // the index routines request.
    testhost::AllocationWatch watch;
    index1(sizes, {0, 2, 3}, {1, 1, 1});
    index2_rows(sizes, &columns);
    index3(sizes);
    EXPECT_EQ(watch.persistent() + watch.transient(), 0);
}

} // namespace
