# Simulated data for the fit benchmarks: n observations (or intervals), p
# standard normal covariates, a random intercept per group with variance
# theta.  Times are whole numbers of a unit that `ties` selects:
#   "heavy": coarse units (about 1,100 distinct death times for some 60,000
#            deaths, hundreds of deaths at the busiest times), as when times
#            are recorded in whole days or weeks;
#   "light": units 1,000 times finer, so that most death times hold one or a
#            few deaths, like the event dates of a large registry;
#   "coarse": units 20 times coarser than "heavy" (a grid of 10^-1 of the
#            event times' scale: some 40 death times, thousands of deaths
#            at each of the earliest), as when times are recorded in years.
# The same seed draws the same underlying times in both settings; only the
# rounding differs.

fit_bench_unit <- function(ties) {
  switch(match.arg(ties, c("heavy", "light", "coarse")), heavy = 1, light = 1000,
         coarse = 0.05)
}

fit_bench_right <- function(n, groups, p = 5L, theta = 0.5, seed = 1L,
                            ties = "heavy") {
  per_unit <- fit_bench_unit(ties)
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  beta <- seq(0.5, -0.5, length.out = p)
  g <- sample(c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE)))
  b <- stats::rnorm(groups, sd = sqrt(theta))
  eta <- drop(x %*% beta) + b[g]
  event_time <- stats::rexp(n) / exp(eta)
  censor_time <- stats::rexp(n, 0.5)
  time <- ceiling(pmin(event_time, censor_time) * 200 * per_unit)
  list(y = survival::Surv(time, as.numeric(event_time <= censor_time)), x = x,
       group = factor(g), theta = theta)
}

# Recurrent events: groups subjects with n / groups consecutive intervals each,
# covariates varying from interval to interval.
fit_bench_counting <- function(n, groups, p = 5L, theta = 0.5, seed = 1L,
                               ties = "heavy") {
  per_unit <- fit_bench_unit(ties)
  set.seed(seed)
  per <- n %/% groups
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  beta <- seq(0.5, -0.5, length.out = p)
  g <- rep(seq_len(groups), each = per)
  b <- stats::rnorm(groups, sd = sqrt(theta))
  eta <- drop(x %*% beta) + b[g]
  # whole units, so that equal times are equal to the last bit (coxph would
  # otherwise merge nearly equal sums of fractions into ties)
  length <- ceiling(stats::rexp(n, 0.005) * per_unit)
  stop <- stats::ave(length, g, FUN = cumsum)
  start <- stop - length
  status <- as.numeric(stats::runif(n) <
                       1 - exp(-length / per_unit * 0.0015 * exp(eta)))
  list(y = survival::Surv(start, stop, status), x = x, group = factor(g), theta = theta)
}

# Elapsed seconds of the fastest of `times` runs of expr.
fit_bench_seconds <- function(expr, times = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i)
    system.time(eval(expr, env), gcFirst = TRUE)[["elapsed"]], numeric(1)))
}

# The peak memory a fit adds, from a process of its own: `script` is run
# by Rscript with the arguments "child" and `args`, makes its data, calls
# bench_memory_start(), fits, and calls bench_memory_report(), which writes
# the peak resident size since the start less the resident size there (MB).
bench_status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}
bench_memory_start <- function() {
  invisible(gc())
  # writing 5 to clear_refs resets the peak (VmHWM) to the current size
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  bench_status_kb("VmRSS")
}
bench_memory_report <- function(start)
  cat(sprintf("%.1f\n", (bench_status_kb("VmHWM") - start) / 1024))
bench_child_memory <- function(script, args)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c(script, "child", args),
                     stdout = TRUE))
bench_script <- function()
  sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
