/*
 * Book-keeping stand-in for the R host's services, linked into the C++ unit
 * tests in place of libR: the memory services (R_chk_calloc, R_chk_free,
 * S_alloc) and the interrupt check (R_CheckUserInterrupt, R_ToplevelExec).
 *
 * Persistent blocks are tracked one by one, so a test can assert that a fit
 * leaves nothing behind and that nothing is released twice.  Transient
 * blocks live until end_host_call(), which simulates the return of a .C call.
 *
 * Failures behave as in R: a failed allocation request, or an interrupt
 * found by R_CheckUserInterrupt, does not return; it jumps (longjmp) to the
 * innermost host_call() or R_ToplevelExec() in progress, skipping the frames
 * in between, and aborts the program when there is none.
 */
#ifndef QEMB_TEST_HOST_H
#define QEMB_TEST_HOST_H

namespace testhost {

struct Books {
    long persistent_live;     // blocks from R_chk_calloc not yet released
    long persistent_requests; // R_chk_calloc calls so far
    long releases;            // R_chk_free calls on live blocks
    long bad_releases;        // R_chk_free of a pointer that is not live
    long transient_requests;  // S_alloc calls so far
    long transient_live;      // S_alloc blocks not yet reclaimed
    long bad_requests;        // S_alloc calls with a negative size
};

Books books();

// Reclaims every transient block, as R does when a .C call returns.
void end_host_call();

// Scope of one simulated host call: transient memory is reclaimed on exit.
class HostCall {
public:
    HostCall() = default;
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
    ~HostCall() { end_host_call(); }
};

// Makes the count-th allocation request from now (persistent or transient,
// counting from 1) fail, as R's do when memory runs out; 0 disarms.  The
// switch disarms itself when it fires.
void fail_allocation(long count);

// Makes the count-th call of R_CheckUserInterrupt from now find a user
// interrupt; 0 disarms.  Disarms itself when it fires.
void interrupt_at_poll(long count);

// R_CheckUserInterrupt calls so far.
long interrupt_polls();

// Runs fn(data) as one call from the host: true if it returned, false if a
// failed allocation or an interrupt ended it.  fn and everything it calls
// must keep no automatic object with a destructor, since a failure leaves
// their frames by longjmp, as R does.
bool host_call(void (*fn)(void *), void *data);

// host_call on a callable (its operator() is the call's body).
template <typename Body>
bool host_call(Body &body)
{
    return host_call([](void *data) { (*static_cast<Body *>(data))(); }, &body);
}

// Counts the allocations (of either kind) made while it is alive.
class AllocationWatch {
public:
    AllocationWatch();
    long persistent() const;
    long transient() const;
    long releases() const;

private:
    Books start_;
};

} // namespace testhost

#endif
