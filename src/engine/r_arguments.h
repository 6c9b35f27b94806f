/*
 * Checks of the vectors the engine's R entry points read: each returns the
 * data only when the vector has the type and length the routine will read,
 * and otherwise ends the call with an R error naming the routine and the
 * argument, so that no call reads outside an R vector.
 */
#ifndef QEMB_ENGINE_R_ARGUMENTS_H
#define QEMB_ENGINE_R_ARGUMENTS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace engine_r {

inline const double *checked_doubles(SEXP v, R_xlen_t length, const char *routine,
                                     const char *name)
{
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != length)
        Rf_error("%s: %s must be a double vector of length %.0f", routine, name,
                 static_cast<double>(length));
    return REAL(v);
}

inline const int *checked_integers(SEXP v, R_xlen_t length, const char *routine,
                                   const char *name)
{
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != length)
        Rf_error("%s: %s must be an integer vector of length %.0f", routine, name,
                 static_cast<double>(length));
    return INTEGER(v);
}

}  // namespace engine_r

#endif
