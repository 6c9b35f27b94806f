# A whole penalized Cox fit from R (preparation, set-up, iterations,
# wrap-up; deferred updates, random intercepts in blocks of size 1) against
# survival's coxph with a gaussian frailty term at the same fixed theta, on
# the same data: 10^5 observations (right-censored) or intervals (counting
# process), 5 covariates, 20,000 groups, Efron and Breslow ties, with heavy
# and light ties in the data (see fit-data.R).  Prints the times, their ratio
# and the largest differences of the coefficients.
#
#   R_LIBS=build/rlib Rscript bench/fit_vs_coxph.R [repetitions of our fit] \
#       [heavy | light | coarse | both] [ours]
#
# The second argument selects the ties setting (default both: heavy and
# light); a third argument "ours" times our fit alone (coxph's columns are
# then NA).

suppressPackageStartupMessages({ library(qemb); library(survival) })
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
ns <- asNamespace("qemb")
args <- commandArgs(TRUE)
times <- if (length(args) >= 1L) as.integer(args[1]) else 3L
settings <- if (length(args) >= 2L && args[2] != "both") args[2] else c("heavy", "light")
stopifnot(!is.na(times), times >= 1L, all(settings %in% c("heavy", "light", "coarse")))
with_coxph <- !(length(args) >= 3L && args[3] == "ours")
eps <- 1e-12

rows <- list()
for (setting in settings) for (kind in c("right-censored", "counting process")) {
  d <- if (kind == "right-censored") fit_bench_right(1e5, 20000L, ties = setting)
       else fit_bench_counting(1e5, 20000L, ties = setting)
  dead <- d$y[, ncol(d$y)] == 1
  deaths_per_time <- table(d$y[dead, ncol(d$y) - 1L])
  for (ties in c("efron", "breslow")) {
    ours_seconds <- fit_bench_seconds(
      ours <- ns$coxre_fit(d$y, d$x, groups = list(g = d$group), theta = d$theta,
                           ties = ties,
                           control = ns$coxre_control(eps = eps, iter.max = 100,
                                                      sparse_updates = 1L)),
      times)
    y <- d$y
    x <- d$x
    g <- d$group
    row <- data.frame(
      setting = setting, data = kind, ties = ties, events = sum(dead),
      death_times = length(deaths_per_time), most_tied = max(deaths_per_time),
      ours_s = ours_seconds, coxph_s = NA_real_, ratio = NA_real_,
      ours_steps = ours$iterations, coxph_steps = NA_integer_,
      fixed_rel_diff = NA_real_, random_rel_diff = NA_real_, loglik_diff = NA_real_)
    if (with_coxph) {
      coxph_seconds <- fit_bench_seconds(
        theirs <- coxph(y ~ x + frailty(g, distribution = "gaussian", theta = d$theta,
                                        method = "fixed"),
                        ties = ties,
                        control = coxph.control(eps = eps, iter.max = 100,
                                                toler.chol = eps / 100)),
        1L)
      fixed <- theirs$coefficients[seq_len(ncol(x))]
      row$coxph_s <- coxph_seconds
      row$ratio <- coxph_seconds / ours_seconds
      row$coxph_steps <- theirs$iter[2]
      row$fixed_rel_diff <- max(abs(ours$fixed - fixed)) / max(abs(fixed))
      row$random_rel_diff <- max(abs(ours$random - theirs$frail)) / max(abs(theirs$frail))
      row$loglik_diff <- ours$loglik[2] - (theirs$loglik[2] - sum(theirs$frail^2) / (2 * d$theta))
    }
    rows[[length(rows) + 1L]] <- row
    message(sprintf("%s, %s, %s: ours %.3f s, coxph %.1f s", setting, kind, ties,
                    row$ours_s, row$coxph_s))
  }
}
cat(sprintf("n = 1e5, 5 covariates, 20,000 groups, theta fixed; ours best of %d%s\n",
            times, if (with_coxph) ", coxph once" else ""))
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
