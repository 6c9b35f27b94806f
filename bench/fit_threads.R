# Threads of the block engine: a stratified model of 10^7 rows (8 strata,
# 20,000 random intercepts, 5 covariates, Efron ties, times in whole units
# as in fit_groups.R) at a given variance, on 1, 2, 4 and 8 threads, and
# the library's own fit (one thread) beside them.  Prints one table: the
# seconds of the whole coxre() call, of its native session (set-up,
# iterations and wrap-up) and of the session's set-up, and the ratios of
# the first two to one thread.
#
#   R_LIBS=build/rlib Rscript bench/fit_threads.R [rows] [threads]
#
# `rows` (default 1e7) and `threads`, the counts to time joined by commas
# (default 1,2,4,8).

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1]) else 1e7
counts <- if (length(args) >= 2L) as.integer(strsplit(args[2], ",")[[1]]) else c(1L, 2L, 4L, 8L)

sim <- fit_bench_right(n, 20000L)
set.seed(4)
d <- data.frame(time = sim$y[, 1], status = sim$y[, 2], sim$x, g = sim$group,
                s = factor(sample.int(8L, n, replace = TRUE)))
rm(sim)

# The native session's seconds (set-up, iterations and wrap-up), from the
# session's start to the start of the result stage, and of its set-up, to
# the first iteration call: tracers on entry only, since an exit tracer is
# an on.exit() that a session's own replaces.
stage <- new.env()
invisible(suppressMessages({
  trace("coxre_session", where = asNamespace("qemb"), print = FALSE,
        tracer = quote(stage$start <- proc.time()[[3L]]))
  trace("coxre_result", where = asNamespace("qemb"), print = FALSE,
        tracer = quote(stage$seconds <- proc.time()[[3L]] - stage$start))
  trace("coxre_run_iterations", where = asNamespace("qemb"), print = FALSE,
        tracer = quote(if (is.na(stage$setup)) stage$setup <- proc.time()[[3L]] - stage$start))
}))
fit_once <- function(threads, engine) {
  stage$start <- NULL
  stage$seconds <- NA_real_
  stage$setup <- NA_real_
  whole <- system.time(fit <- coxre(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + strata(s),
                                    data = d, random = ~ g, variance = 0.5,
                                    threads = threads, engine = engine))[["elapsed"]]
  list(fit = fit, whole = whole, session = stage$seconds, setup = stage$setup)
}

rows <- list()
one <- NULL
for (threads in counts) {
  r <- fit_once(threads, "blocks")
  if (is.null(one))
    one <- r
  rows[[length(rows) + 1L]] <- data.frame(
    engine = "blocks", threads = threads, coxre = r$whole, "set-up" = r$setup,
    session = r$session,
    "coxre speed-up" = one$whole / r$whole, "session speed-up" = one$session / r$session,
    iter = r$fit$iter,
    "largest difference" = max(abs(coef(r$fit) - coef(one$fit)) / abs(coef(one$fit))),
    check.names = FALSE)
}
r <- fit_once(1L, "coxfit")
rows[[length(rows) + 1L]] <- data.frame(
  engine = "coxfit", threads = 1L, coxre = r$whole, "set-up" = r$setup, session = r$session,
  "coxre speed-up" = one$whole / r$whole, "session speed-up" = one$session / r$session,
  iter = r$fit$iter,
  "largest difference" = max(abs(coef(r$fit) - coef(one$fit)) / abs(coef(one$fit))),
  check.names = FALSE)
cat(sprintf("n = %s rows, 8 strata, 20,000 groups\n", format(n, big.mark = ",")))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
