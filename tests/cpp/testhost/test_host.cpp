#include "test_host.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#define R_NO_REMAP
#include <R_ext/Memory.h>
#include <R_ext/RS.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

namespace {

struct Ledger {
    std::unordered_set<void *> persistent;
    std::vector<void *> transient;
    testhost::Books counts{};
    long requests_until_failure = 0;  // 0: no failure armed
    long polls_until_interrupt = 0;   // 0: no interrupt armed
    long polls = 0;
};

Ledger &ledger()
{
    static Ledger instance;
    return instance;
}

struct jump_target {
    std::jmp_buf buffer;
};

std::vector<jump_target *> &jump_targets()
{
    static std::vector<jump_target *> targets;
    return targets;
}

// Ends the current host call as R ends one with an error or an interrupt.
[[noreturn]] void end_call_abruptly(const char *why)
{
    if (jump_targets().empty()) {
        std::fprintf(stderr, "test host: %s outside any host call\n", why);
        std::abort();
    }
    std::longjmp(jump_targets().back()->buffer, 1);
}

// Counts one allocation request; a failure armed for it does not return.
void count_request()
{
    Ledger &books = ledger();
    if (books.requests_until_failure > 0 && --books.requests_until_failure == 0)
        end_call_abruptly("failed allocation");
}

} // namespace

extern "C" void *R_chk_calloc(std::size_t count, std::size_t size)
{
    count_request();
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
    count_request();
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

extern "C" void R_CheckUserInterrupt(void)
{
    Ledger &books = ledger();
    books.polls++;
    if (books.polls_until_interrupt > 0 && --books.polls_until_interrupt == 0)
        end_call_abruptly("interrupt");
}

extern "C" Rboolean R_ToplevelExec(void (*fun)(void *), void *data)
{
    return testhost::host_call(fun, data) ? TRUE : FALSE;
}

namespace testhost {

Books books() { return ledger().counts; }

void fail_allocation(long count) { ledger().requests_until_failure = count; }

void interrupt_at_poll(long count) { ledger().polls_until_interrupt = count; }

long interrupt_polls() { return ledger().polls; }

bool host_call(void (*fn)(void *), void *data)
{
    jump_target target;
    jump_targets().push_back(&target);
    volatile bool returned = false;
    if (setjmp(target.buffer) == 0) {
        fn(data);
        returned = true;
    }
    jump_targets().pop_back();
    return returned;
}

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
