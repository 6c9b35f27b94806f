#include "test_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <R_ext/Memory.h>
#include <R_ext/RS.h>

namespace {

struct Ledger {
    std::unordered_set<void *> persistent;
    std::vector<void *> transient;
    testhost::Books counts{};
};

Ledger &ledger()
{
    static Ledger instance;
    return instance;
}

} // namespace

extern "C" void *R_chk_calloc(std::size_t count, std::size_t size)
{
    // R hands out a valid block for a zero-sized request too.
    void *block = std::calloc(count ? count : 1, size ? size : 1);
    if (!block) {
        std::fprintf(stderr, "test host: out of memory\n");
        std::abort();
    }
    Ledger &books = ledger();
    books.persistent.insert(block);
    books.counts.persistent_requests++;
    books.counts.persistent_live++;
    return block;
}

extern "C" void R_chk_free(void *block)
{
    if (!block)
        return;
    Ledger &books = ledger();
    if (books.persistent.erase(block) == 0) {
        books.counts.bad_releases++;
        return;
    }
    books.counts.releases++;
    books.counts.persistent_live--;
    std::free(block);
}

extern "C" char *S_alloc(long count, int size)
{
    Ledger &books = ledger();
    books.counts.transient_requests++;
    long bytes = count * size;
    // R stops the call with "cannot allocate memory block" on a negative
    // request; the books keep it so that a test can fail on it.
    if (bytes < 0) {
        books.counts.bad_requests++;
        return nullptr;
    }
    // As in R, an empty request yields a null pointer, so a stray
    // dereference of an empty view fails at once.
    if (bytes == 0)
        return nullptr;
    void *block = std::calloc(static_cast<std::size_t>(bytes), 1);
    if (!block) {
        std::fprintf(stderr, "test host: out of memory\n");
        std::abort();
    }
    books.transient.push_back(block);
    books.counts.transient_live++;
    return static_cast<char *>(block);
}

namespace testhost {

Books books() { return ledger().counts; }

void end_host_call()
{
    Ledger &books = ledger();
    for (void *block : books.transient)
        std::free(block);
    books.transient.clear();
    books.counts.transient_live = 0;
}

AllocationWatch::AllocationWatch() : start_(books()) {}

long AllocationWatch::persistent() const
{
    return books().persistent_requests - start_.persistent_requests;
}

long AllocationWatch::transient() const
{
    return books().transient_requests - start_.transient_requests;
}

long AllocationWatch::releases() const
{
    return books().releases - start_.releases;
}

} // namespace testhost
