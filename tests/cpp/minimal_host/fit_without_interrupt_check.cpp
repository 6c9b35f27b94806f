// A host with only the three memory services (no R_CheckUserInterrupt, no
// R_ToplevelExec) runs whole fits, eager and deferred, to convergence:
// the library never asks it about interrupts.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define R_NO_REMAP
#include <R_ext/Memory.h>
#include <R_ext/RS.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "../support/cox_data.h"

#pragma weak R_ToplevelExec
#pragma weak R_CheckUserInterrupt

namespace {
// Blocks from S_alloc, which the caller never frees; main releases them after the last fit, and
// they don't count in live.
std::vector<void *> transient_blocks;
long live = 0;
}

extern "C" void *R_chk_calloc(std::size_t count, std::size_t size)
{
    // A zero count or size is raised to 1, because calloc may return null for an empty request and
    // null here must mean failure.
    void *block = std::calloc(count ? count : 1, size ? size : 1);
    if (!block)
        std::abort();
    live++;
    return block;
}

extern "C" void R_chk_free(void *block)
{
    // A null pointer must not lower the count.
    if (block) {
        live--;
        std::free(block);
    }
}

extern "C" char *S_alloc(long count, int size)
{
    if (count * size <= 0)
        return nullptr;
    void *block = std::calloc(static_cast<std::size_t>(count * size), 1);
    transient_blocks.push_back(block);
    return static_cast<char *>(block);
}

int main()
{
    using namespace testing_support;
    // An undefined weak symbol has a null address, so this tests whether anything linked in
    // defines either function.
    if (&R_ToplevelExec != nullptr || &R_CheckUserInterrupt != nullptr) {
        std::fprintf(stderr, "this host must not provide the interrupt check\n");
        return 1;
    }
    int failures = 0;
    for (int mode : {0, 1}) {
        problem_shape s;
        // M is 300 block levels + 3 border levels + 2 default fixed covariates = 305, the pivot
        // count expected below.
        s.n = 3000;
        s.levels0 = 300;
        s.levels1 = 3;
        cox_problem p = random_problem(s, 501);
        p.sparse_updates = mode;
        call_coxfit6a(p);
        iteration_outputs out = call_iterations(p, std::vector<double>(p.M(), 0.0), 0, 30);
        wrap_up_outputs wrap = call_coxfit6c(p);
        // iterations[1] goes in as the limit 30, so a result still at 30 counts as not converged.
        // live must be back at 0 after each wrap-up, or the next mode would fail too.
        const bool sound = out.iterations[1] < 30 && std::isfinite(out.loglik[1]) &&
                           std::isfinite(out.log_diagonal_sum) && wrap.positive_pivots == p.M() &&
                           live == 0;
        if (!sound) {
            std::fprintf(stderr, "mode %d: iterations %d, loglik %g, pivots %d of %d, live %ld\n",
                         mode, out.iterations[1], out.loglik[1], wrap.positive_pivots, p.M(), live);
            failures++;
        }
    }
    for (void *block : transient_blocks)
        std::free(block);
    if (failures == 0)
        std::printf("fits converged without an interrupt check\n");
    return failures == 0 ? 0 : 1;
}
