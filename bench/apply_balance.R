# coxre_apply() on tasks of uneven cost: forked workers and a socket
# cluster, each taking the next task when free, against the tasks dealt out
# in advance (round-robin over forks, as parallel::mclapply() prescheduled
# deals them) and the ideal, the tasks' total time over the workers.
#
#   R_LIBS=build/rlib Rscript bench/apply_balance.R [cores]
#
# Each task does a fixed amount of arithmetic (an R loop), costs given in
# units of about a fifth of a second on one core:
#   periodic: every eighth task 10 units, the others 1;
#   random:   log-normal costs (seeded), from about 0.1 to 10 units.
# A socket cluster's time includes starting its R processes, which the
# last column gives.  Prints one table (elapsed seconds, one run each); not
# a test.

suppressPackageStartupMessages(library(qemb))
args <- commandArgs(TRUE)
cores <- if (length(args) >= 1L) as.integer(args[1]) else 4L
stopifnot(!is.na(cores), cores >= 2L)

work <- function(units) {
  x <- 0
  for (k in seq_len(round(units * 4e6))) x <- x + k
  x
}
invisible(work(0.1))
unit_s <- median(replicate(3, system.time(work(1))[["elapsed"]]))

set.seed(20261225)
tasks <- list(periodic = ifelse(seq_len(64) %% 8 == 1, 10, 1),
              random = pmin(10, pmax(0.1, stats::rlnorm(64, 0, 1))))
elapsed <- function(expr) system.time(expr)[["elapsed"]]
rows <- list()
options(qemb.apply.backend = "psock")
startup_s <- elapsed(coxre_apply(seq_len(cores), identity, cores = cores))
options(qemb.apply.backend = NULL)
for (kind in names(tasks)) {
  costs <- tasks[[kind]]
  options(qemb.apply.backend = "fork")
  fork_s <- elapsed(coxre_apply(costs, work, cores = cores))
  options(qemb.apply.backend = "psock")
  psock_s <- elapsed(coxre_apply(costs, work, cores = cores))
  options(qemb.apply.backend = NULL)
  dealt_s <- elapsed(parallel::mclapply(costs, work, mc.cores = cores, mc.preschedule = TRUE))
  rows[[kind]] <- data.frame(
    tasks = kind, count = length(costs), cores = cores,
    ideal_s = sum(costs) * unit_s / cores, fork_s = fork_s, psock_s = psock_s,
    dealt_in_advance_s = dealt_s, fork_over_psock = fork_s / psock_s,
    dealt_over_fork = dealt_s / fork_s, psock_startup_s = startup_s)
}
cat(sprintf("one unit of work: %.3f s on one core\n", unit_s))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
