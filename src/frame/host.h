/*
 * Host services and the per-call column view.
 *
 * All memory comes from the host, R:
 *   R_chk_calloc / R_chk_free  zero-filled memory that lives until the library
 *                              releases it (the fit's arrays, coxfit6a to
 *                              coxfit6c); R_chk_calloc never returns null, it
 *                              ends the host call with an R error instead;
 *   S_alloc                    zero-filled transient memory that the host
 *                              reclaims when the current .C call returns; the
 *                              library never releases it.
 * Unit tests link a book-keeping test host that provides the same three
 * entry points.
 *
 * One more service is used when the host has it: R_CheckUserInterrupt, run
 * inside R_ToplevelExec, tells whether the user has asked to interrupt
 * (Ctrl-C).  R ends an interrupted R_CheckUserInterrupt with a jump, which
 * R_ToplevelExec stops, so the jump never crosses the library's frames.
 * Both are referenced weakly: a host without them (one that provides only
 * the three memory services) is never asked, and nothing is ever
 * interrupted there.
 */
#ifndef QEMB_FRAME_HOST_H
#define QEMB_FRAME_HOST_H

#include <R_ext/Memory.h>
#include <R_ext/RS.h>

#include "qemb.h"

/* Persistent, zero-filled array of count elements of type T. */
template <typename T>
inline T *persistent_array(long count)
{
    return static_cast<T *>(R_chk_calloc(static_cast<R_SIZE_T>(count), sizeof(T)));
}

/* Transient, zero-filled array of count elements of type T. */
template <typename T>
inline T *transient_array(long count)
{
    return reinterpret_cast<T *>(S_alloc(count, static_cast<int>(sizeof(T))));
}

/* Releases persistent storage and nulls the pointer it was released through. */
template <typename T>
inline void release(T *&pointer)
{
    R_chk_free(pointer);
    pointer = nullptr;
}

/*
 * Interrupt polling by work done.  Long loops charge the work of what they
 * have just done (in units of about one inner-loop iteration) and ask
 * interrupt_due() at points where they can stop cleanly; the host is asked
 * once about every interrupt_poll_work units, which costs nothing
 * measurable and keeps the reaction within a few milliseconds of work.
 * An interrupt found is remembered until reset_interrupt_polling(): the
 * host has consumed it, and the caller must report it.
 */
extern long interrupt_poll_work;  // 2^22; tests lower it to poll often
extern long interrupt_work_left;
extern bool interrupt_found;

inline void charge_work(long work) { interrupt_work_left -= work; }

// Asks the host now; true when the user asked to interrupt.
bool poll_host_interrupt();

// True once an interrupt has been found; asks the host when the work
// charged since it was last asked reaches interrupt_poll_work.
inline bool interrupt_due()
{
    if (interrupt_work_left < 0)
        return poll_host_interrupt();
    return interrupt_found;
}

// Forgets a found interrupt and starts the count of work afresh.
void reset_interrupt_polling();

/*
 * make_column_view(base, stride, count): count pointers in host transient
 * storage, pointer i = base + i * stride.  With stride = the number of rows of
 * a column-major matrix, pointer i addresses column i.  For count <= 0 nothing
 * is written and the result must not be dereferenced.  The view owns nothing.
 */
column_view make_column_view(double *base, int stride, int count);

#endif
