# Simulated data for the fit benchmarks: n observations (or intervals), p
# standard normal covariates, a random intercept per group with variance
# theta, event times in whole units (about 1,000 distinct death times), so
# that tied deaths are common.

fit_bench_right <- function(n, groups, p = 5L, theta = 0.5, seed = 1L) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  beta <- seq(0.5, -0.5, length.out = p)
  g <- sample(c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE)))
  b <- stats::rnorm(groups, sd = sqrt(theta))
  eta <- drop(x %*% beta) + b[g]
  event_time <- stats::rexp(n) / exp(eta)
  censor_time <- stats::rexp(n, 0.5)
  time <- ceiling(pmin(event_time, censor_time) * 200)
  list(y = survival::Surv(time, as.numeric(event_time <= censor_time)), x = x,
       group = factor(g), theta = theta)
}

# Recurrent events: groups subjects with n / groups consecutive intervals each,
# covariates varying from interval to interval.
fit_bench_counting <- function(n, groups, p = 5L, theta = 0.5, seed = 1L) {
  set.seed(seed)
  per <- n %/% groups
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  beta <- seq(0.5, -0.5, length.out = p)
  g <- rep(seq_len(groups), each = per)
  b <- stats::rnorm(groups, sd = sqrt(theta))
  eta <- drop(x %*% beta) + b[g]
  # whole days, so that equal times are equal to the last bit (coxph would
  # otherwise merge nearly equal sums of fractions into ties)
  length <- ceiling(stats::rexp(n, 0.005))
  stop <- stats::ave(length, g, FUN = cumsum)
  start <- stop - length
  status <- as.numeric(stats::runif(n) < 1 - exp(-length * 0.0015 * exp(eta)))
  list(y = survival::Surv(start, stop, status), x = x, group = factor(g), theta = theta)
}

# Elapsed seconds of the fastest of `times` runs of expr.
fit_bench_seconds <- function(expr, times = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i)
    system.time(eval(expr, env), gcFirst = TRUE)[["elapsed"]], numeric(1)))
}
