/*
 * The exact likelihood information of a random term whose levels lie in
 * diagonal blocks, with the fixed coefficients, (r_cross_information.cpp), registered for .Call in
 * r_entry.cpp.
 */
#ifndef QEMB_ENGINE_R_CROSS_INFORMATION_H
#define QEMB_ENGINE_R_CROSS_INFORMATION_H

#include <Rinternals.h>

SEXP engine_cross_information(SEXP response, SEXP stratum, SEXP by_stop, SEXP by_start,
                              SEXP weights, SEXP eta, SEXP first, SEXP values, SEXP covariates,
                              SEXP sizes, SEXP task);
SEXP engine_dense_solve(SEXP factor, SEXP y);

#endif
