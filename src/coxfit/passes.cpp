/*
 * The two observation passes of the record c6: the shared pass
 * (risk_set_pass.h) over c6's design (indicator_design.h), instantiated for
 * each data kind and update mode.
 */
#include "indicator_design.h"

void right_censored_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    if (c6.sparse_updates == 1)
        risk_set::observation_pass<data_kind::right_censored, true>(state, beta, pass_loglik);
    else
        risk_set::observation_pass<data_kind::right_censored, false>(state, beta, pass_loglik);
}

void counting_process_pass(deferred_state &state, const double *beta, double *pass_loglik)
{
    if (c6.sparse_updates == 1)
        risk_set::observation_pass<data_kind::counting_process, true>(state, beta, pass_loglik);
    else
        risk_set::observation_pass<data_kind::counting_process, false>(state, beta, pass_loglik);
}
