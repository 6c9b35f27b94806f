/*
 * Book-keeping stand-in for the R host's memory services (R_chk_calloc,
 * R_chk_free, S_alloc), linked into the C++ unit tests in place of libR.
 *
 * Persistent blocks are tracked one by one, so a test can assert that a fit
 * leaves nothing behind and that nothing is released twice.  Transient
 * blocks live until end_host_call(), which simulates the return of a .C call.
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
