/*
 * Keeps the work budget behind interrupt_due() and asks R about a pending interrupt once it is
 * spent, remembering a found one until reset_interrupt_polling().
 */
#define R_NO_REMAP
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "host.h"

// Weak references: null when the host does not provide them.
#pragma weak R_ToplevelExec
#pragma weak R_CheckUserInterrupt

long interrupt_poll_work = 1L << 22;
long interrupt_work_left = 1L << 22;
bool interrupt_found = false;

namespace {

void check_user_interrupt(void *) { R_CheckUserInterrupt(); }

bool host_can_be_asked()
{
    return &R_ToplevelExec != nullptr && &R_CheckUserInterrupt != nullptr;
}

} // namespace

bool poll_host_interrupt()
{
    // Refilled before asking, so a host without the two services is not polled again at every
    // interrupt_due() call.
    interrupt_work_left = interrupt_poll_work;
    if (!interrupt_found && host_can_be_asked() &&
        R_ToplevelExec(check_user_interrupt, nullptr) == FALSE)
        interrupt_found = true;
    return interrupt_found;
}

void reset_interrupt_polling()
{
    interrupt_work_left = interrupt_poll_work;
    interrupt_found = false;
}
