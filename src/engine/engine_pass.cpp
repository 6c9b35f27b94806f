/*
 * A data pass of the block engine: the shared observation pass over the
 * engine's design, each worker on its own run of strata.  Worker 0 runs on
 * the calling thread and adds to the engine's score and information; the
 * others run on threads of their own, add to their own, and are summed into
 * the engine's in worker order afterwards, so that a given number of
 * threads gives the same bits on every run.  Only the calling thread asks
 * the host about interrupts; the others stop at the flag it sets.
 */
#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "valued_design.h"

namespace engine {

namespace {

template <data_kind Kind, bool Deferred, class Store>
void run_worker(cox_engine &e, engine_worker &w, const double *beta, double *loglik,
                std::atomic<bool> *stop, bool polls)
{
    static_assert(Deferred || std::is_same<Store, worker_columns>::value,
                  "a literal step reads every sum from the worker's arrays");
    valued_design<Store> d(e, w, stop, polls, beta);
    d.store.gather();
    risk_set::strata_pass<Kind, Deferred>(d, w.first_stratum, w.end_stratum, beta, loglik);
    d.store.scatter();
}

template <data_kind Kind>
void run_worker(cox_engine &e, engine_worker &w, const double *beta, double *loglik,
                std::atomic<bool> *stop, bool polls)
{
    if (e.deferred != 1)
        run_worker<Kind, false, worker_columns>(e, w, beta, loglik, stop, polls);
    else if (e.records && e.stamps)
        run_worker<Kind, true, worker_stamps>(e, w, beta, loglik, stop, polls);
    else if (e.records)
        run_worker<Kind, true, worker_records>(e, w, beta, loglik, stop, polls);
    else
        run_worker<Kind, true, worker_columns>(e, w, beta, loglik, stop, polls);
}

void run_worker(cox_engine &e, engine_worker &w, const double *beta, double *loglik,
                std::atomic<bool> *stop, bool polls)
{
    if (e.counting)
        run_worker<data_kind::counting_process>(e, w, beta, loglik, stop, polls);
    else
        run_worker<data_kind::right_censored>(e, w, beta, loglik, stop, polls);
}

void clear_targets(cox_engine &e, engine_worker &w)
{
    for (int c = 0; c < e.M; c++)
        w.core.score[c] = 0;
    for (long x = 0; x < e.block_storage; x++)
        w.blocks[x] = 0;
    for (int k = 0; k < e.B; k++) {
        double *row = w.core.information[e.S + k];
        for (int j = 0; j < e.M; j++)
            row[j] = 0;
    }
    *w.loglik = 0;
}

void add_targets(cox_engine &e, const engine_worker &w, double *loglik)
{
    for (int c = 0; c < e.M; c++)
        e.score[c] += w.core.score[c];
    for (long x = 0; x < e.block_storage; x++)
        e.blocks[x] += w.blocks[x];
    for (int k = 0; k < e.B; k++) {
        double *row = e.information[e.S + k];
        const double *source = w.core.information[e.S + k];
        for (int j = 0; j <= e.S + k; j++)
            row[j] += source[j];
    }
    *loglik += *w.loglik;
}

// Set blocks settle their pairs into either triangle (valued_design.h):
// the lower one is added into the upper and emptied.  (Sparse blocks hold
// their diagonals only.)
void fold_blocks(cox_engine &e)
{
    for (int b = 0; b < e.Q; b++) {
        if (e.kinds[b] != set_block)
            continue;
        const int first = e.block_start[b];
        const int end = first + e.block_sizes[b];
        for (int c = first; c < end; c++) {
            double *column = e.column[c];
            for (int r = c + 1; r < end; r++) {
                e.column[r][c] += column[r];
                column[r] = 0;
            }
        }
    }
}

} // namespace

bool data_pass(cox_engine &e, const double *beta, double *loglik)
{
    std::atomic<bool> stop{false};
    const int W = e.threads;
    std::vector<std::thread> threads;
    bool alone = W == 1;
    if (!alone) {
        for (int k = 1; k < W; k++)
            clear_targets(e, e.workers[k]);
        try {
            threads.reserve(W - 1);
            for (int k = 1; k < W; k++)
                threads.emplace_back([&e, k, beta, &stop]() {
                    run_worker(e, e.workers[k], beta, e.workers[k].loglik, &stop, false);
                });
        } catch (...) {
            // No threads to be had: the rest of the shares run here, after
            // worker 0's, in the same order.
            stop.store(true);
            for (std::thread &t : threads)
                t.join();
            threads.clear();
            stop.store(false);
            alone = true;
            for (int k = 1; k < W; k++)
                clear_targets(e, e.workers[k]);
        }
    }
    run_worker(e, e.workers[0], beta, loglik, &stop, true);
    for (std::thread &t : threads)
        t.join();
    if (alone && W > 1 && !stop.load())
        for (int k = 1; k < W && !stop.load(); k++)
            run_worker(e, e.workers[k], beta, e.workers[k].loglik, &stop, true);
    if (stop.load())
        return false;
    for (int k = 1; k < W; k++)
        add_targets(e, e.workers[k], loglik);
    fold_blocks(e);
    return true;
}

} // namespace engine
