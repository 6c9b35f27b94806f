/*
 * Single passes over a fit's data for the R side (r_scans.cpp), registered
 * for .Call in r_entry.cpp.
 */
#ifndef QEMB_ENGINE_R_SCANS_H
#define QEMB_ENGINE_R_SCANS_H

#include <Rinternals.h>

/* Declares the C-callable entry points through which R code reaches the engine's data passes;
   arguments and results are all SEXP, so even a thread count arrives as an R object. */
SEXP engine_scan_order(SEXP order, SEXP half, SEXP stratum, SEXP ends, SEXP values,
                       SEXP column);
SEXP engine_scan_response(SEXP y, SEXP rows, SEXP columns, SEXP times, SEXP threads);
SEXP engine_surv_matrix(SEXP start, SEXP stop, SEXP status, SEXP threads);
SEXP engine_design_product(SEXP x, SEXP rows, SEXP beta, SEXP threads);
SEXP engine_all_finite(SEXP v, SEXP threads);
SEXP engine_any_na(SEXP v);
SEXP engine_column_ranges(SEXP x, SEXP rows, SEXP threads);
SEXP engine_level_index(SEXP table, SEXP codes, SEXP threads);
SEXP engine_tabulate(SEXP codes, SEXP bins, SEXP threads);
SEXP engine_add_level_effects(SEXP lp, SEXP codes, SEXP effects, SEXP threads);
/* Changing a parameter list here also means changing the argument count registered with R, which
   is 6 for this one, since R checks .Call against it. */
SEXP engine_sort_orders(SEXP y, SEXP rows, SEXP columns, SEXP stratum, SEXP strata_count,
                        SEXP threads);

#endif
