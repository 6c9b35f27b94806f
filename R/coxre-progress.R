# Reports of a fit's Newton steps as they are taken: the iteration calls of
# the fit's sessions then run one step each (see coxre_stepwise()).
#
# With control$verbose, a fit at given variances reports every step as a
# message; in a variance search, the steps of an evaluation are reported
# when its first step took half a second or more (a fit that runs for
# seconds), the search's own report of each evaluation following.  Without
# verbose, in an interactive session, a fit whose first step took half a
# second or more shows a line of progress per step.  Otherwise nothing is
# reported and every iteration call is a single call.
#
# The decision waits for the first step's time because a pass's cost is
# not one product of sizes: with sparse storage it grows with the
# observations times the squared number of border coefficients, with dense
# storage with the distinct event times times the squared number of random
# coefficients.  A fit reported step by step takes one pass more per step;
# a fit that goes on in one call after its first step, one pass more.
#
# Returns NULL (no reports) or list(keep(seconds), report(step, loglik,
# change, seconds, halved), finish()).
coxre_step_progress <- function(control, estimate) {
  verbose <- isTRUE(control$verbose)
  if (!verbose && !interactive())
    return(NULL)
  shown <- FALSE
  list(
    keep = function(seconds) (verbose && !estimate) || seconds >= 0.5,
    report = function(step, loglik, change, seconds, halved) {
      if (verbose) {
        message(sprintf("coxre: Newton step %d: penalized loglik %.10g, relative change %.3g%s, %.2f s",
                        step, loglik, change, if (halved) " (step halved)" else "", seconds))
      } else {
        cat(sprintf("\rcoxre: Newton step %d, penalized loglik %.10g   ", step, loglik))
        utils::flush.console()
        shown <<- TRUE
      }
    },
    finish = function() {
      if (shown)
        cat("\n")
      shown <<- FALSE
    })
}
