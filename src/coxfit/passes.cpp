/*
 * The two observation passes of the record c6: the shared pass
 * (risk_set_pass.h) over c6's design (indicator_design.h), instantiated for
 * each data kind and update mode; deferred updates keep the sparse
 * coefficients' state in their records (sparse_columns.h) where the set-up
 * took them.
 */
#include "indicator_design.h"

namespace {

// In the records where the set-up took them, else in c6's arrays.
template <data_kind Kind>
void deferred_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    using risk_set::death_sums_clearing;
    if (level_records.area)
        risk_set::observation_pass<Kind, true, death_sums_clearing::written_columns,
                                   risk_set::record_store>(state, beta, pass_loglik);
    else
        risk_set::observation_pass<Kind, true, death_sums_clearing::written_columns,
                                   risk_set::column_store>(state, beta, pass_loglik);
}

} // namespace

void right_censored_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    if (c6.sparse_updates == 1)
        deferred_pass<data_kind::right_censored>(state, beta, pass_loglik);
    else
        risk_set::observation_pass<data_kind::right_censored, false>(state, beta, pass_loglik);
}

void counting_process_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    if (c6.sparse_updates == 1)
        deferred_pass<data_kind::counting_process>(state, beta, pass_loglik);
    else
        risk_set::observation_pass<data_kind::counting_process, false>(state, beta, pass_loglik);
}
