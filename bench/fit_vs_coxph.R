# A whole penalized Cox fit from R (preparation, set-up, iterations,
# wrap-up; deferred updates, random intercepts in blocks of size 1) against
# survival's coxph with a gaussian frailty term at the same fixed theta, on
# the same data: 10^5 observations (right-censored) or intervals (counting
# process), 5 covariates, 20,000 groups, Efron and Breslow ties.  Prints the
# times, their ratio and the largest differences of the coefficients.
#
#   R_LIBS=build/rlib Rscript bench/fit_vs_coxph.R [repetitions of our fit]

suppressPackageStartupMessages({ library(qemb); library(survival) })
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
ns <- asNamespace("qemb")
args <- commandArgs(TRUE)
times <- if (length(args)) as.integer(args[1]) else 3L
eps <- 1e-12

rows <- list()
for (kind in c("right-censored", "counting process")) for (ties in c("efron", "breslow")) {
  d <- if (kind == "right-censored") fit_bench_right(1e5, 20000L)
       else fit_bench_counting(1e5, 20000L)
  ours_seconds <- fit_bench_seconds(
    ours <- ns$coxre_fit(d$y, d$x, groups = list(g = d$group), theta = d$theta,
                         ties = ties,
                         control = ns$coxre_control(eps = eps, iter.max = 100,
                                                    sparse_updates = 1L)),
    times)
  y <- d$y
  x <- d$x
  g <- d$group
  coxph_seconds <- fit_bench_seconds(
    theirs <- coxph(y ~ x + frailty(g, distribution = "gaussian", theta = d$theta,
                                    method = "fixed"),
                    ties = ties,
                    control = coxph.control(eps = eps, iter.max = 100,
                                            toler.chol = eps / 100)),
    1L)
  fixed <- theirs$coefficients[seq_len(ncol(x))]
  rows[[length(rows) + 1L]] <- data.frame(
    data = kind, ties = ties, events = sum(d$y[, ncol(d$y)]),
    death_times = length(unique(d$y[d$y[, ncol(d$y)] == 1, ncol(d$y) - 1L])),
    ours_s = ours_seconds, coxph_s = coxph_seconds,
    ratio = coxph_seconds / ours_seconds,
    ours_steps = ours$iterations, coxph_steps = theirs$iter[2],
    fixed_rel_diff = max(abs(ours$fixed - fixed)) / max(abs(fixed)),
    random_rel_diff = max(abs(ours$random - theirs$frail)) / max(abs(theirs$frail)),
    loglik_diff = ours$loglik[2] - (theirs$loglik[2] - sum(theirs$frail^2) / (2 * d$theta)))
}
cat(sprintf("n = 1e5, 5 covariates, 20,000 groups, theta fixed; ours best of %d, coxph once\n",
            times))
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
