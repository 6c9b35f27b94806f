# A whole penalized Cox fit from R (preparation, set-up, iterations,
# wrap-up) at 10^5 observations, 5 covariates and 500, 5,000 and 20,000
# groups at fixed theta, with the random intercepts in blocks of size 1, in
# eager and in deferred update mode, Efron ties.  Prints one table.
#
#   R_LIBS=build/rlib Rscript bench/fit_groups.R [repetitions]

suppressPackageStartupMessages(library(qemb))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
ns <- asNamespace("qemb")
args <- commandArgs(TRUE)
times <- if (length(args)) as.integer(args[1]) else 3L

rows <- list()
for (groups in c(500L, 5000L, 20000L)) {
  d <- fit_bench_right(1e5, groups)
  for (updates in c(0L, 1L)) {
    control <- ns$coxre_control(eps = 1e-9, sparse_updates = updates)
    prep <- ns$coxre_prepare(d$y, d$x, groups = list(g = d$group), theta = d$theta,
                             control = control)
    iteration_seconds <- numeric(0)
    timed_iterate <- function(iterate) {
      iteration_seconds <<- c(iteration_seconds, system.time(r <- iterate())[["elapsed"]])
      r
    }
    whole <- fit_bench_seconds({
      prep <- ns$coxre_prepare(d$y, d$x, groups = list(g = d$group), theta = d$theta,
                               control = control)
      run <- ns$coxre_session(prep, timed_iterate)
    }, times)
    passes <- run$value$iterations + 1L
    rows[[length(rows) + 1L]] <- data.frame(
      groups = groups, mode = if (updates == 1L) "deferred" else "eager",
      whole_fit_s = whole, iteration_call_s = min(iteration_seconds),
      passes = passes, per_pass_ms = 1000 * min(iteration_seconds) / passes,
      converged = run$value$converged)
  }
}
table <- do.call(rbind, rows)
cat(sprintf("whole fits, n = 1e5, 5 covariates, Efron, best of %d\n", times))
print(table, digits = 4, row.names = FALSE)
eager <- table[table$mode == "eager", ]
deferred <- table[table$mode == "deferred", ]
cat(sprintf("\nper-pass time at 20,000 / at 500 groups: eager %.2f, deferred %.2f\n",
            eager$per_pass_ms[3] / eager$per_pass_ms[1],
            deferred$per_pass_ms[3] / deferred$per_pass_ms[1]))
