# A correlated random intercept and slope, (1 + z | g), fitted by the block
# engine against random intercepts of the same groups, at a given
# covariance (5 covariates, Efron ties, whole units of time as in
# fit_groups.R): n = 10^5 with 500 and 5,000 groups, and n = 10^6 with 50
# groups.  Prints one table: seconds (the fastest of the repetitions), the
# ratio to the intercepts' fit, and the peak memory a fit adds to its
# process (each fit once more in a process of its own: the peak resident
# size during the fit less the resident size before it).
#
#   R_LIBS=build/rlib Rscript bench/fit_slopes.R [repetitions] [sizes]
#
# `sizes` picks the rows: any of "500", "5000", "1e6" joined by commas
# (default: all).

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
args <- commandArgs(TRUE)
Sigma <- matrix(c(0.25, 0.03, 0.03, 0.09), 2)

slope_data <- function(n, groups, seed = 1) {
  set.seed(seed)
  p <- 5L
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  z <- rnorm(n)
  g <- sample(c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE)))
  b <- matrix(rnorm(2 * groups), groups) %*% chol(Sigma)
  eta <- drop(x %*% seq(0.5, -0.5, length.out = p)) + 0.2 * z + b[g, 1] + b[g, 2] * z
  event <- rexp(n) / exp(eta)
  censor <- rexp(n, 0.5)
  data.frame(time = ceiling(pmin(event, censor) * 200), status = as.numeric(event <= censor),
             x, z = z, g = factor(g))
}

fit_model <- function(model, d) {
  if (model == "slopes")
    coxre(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + z, data = d, random = ~ (1 + z | g),
          variance = list(Sigma))
  else
    coxre(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + z, data = d, random = ~ g,
          variance = Sigma[1, 1])
}

# A child process: one fit, then the memory it added (MB).
if (length(args) >= 1L && args[1] == "child") {
  d <- slope_data(as.numeric(args[3]), as.integer(args[4]))
  start <- bench_memory_start()
  fit <- fit_model(args[2], d)
  bench_memory_report(start)
  quit(save = "no")
}

times <- if (length(args) >= 1L) as.integer(args[1]) else 3L
sizes <- if (length(args) >= 2L) strsplit(args[2], ",")[[1]] else c("500", "5000", "1e6")

seconds <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}
memory <- function(model, n, groups)
  bench_child_memory(bench_script(), c(model, format(n, scientific = FALSE), groups))

cases <- list("500" = c(1e5, 500), "5000" = c(1e5, 5000), "1e6" = c(1e6, 50))
rows <- list()
for (size in sizes) {
  n <- cases[[size]][1]
  groups <- cases[[size]][2]
  d <- slope_data(n, groups)
  intercepts <- seconds(fi <- fit_model("intercepts", d), times)
  slopes <- seconds(fs <- fit_model("slopes", d), times)
  mi <- memory("intercepts", n, groups)
  ms <- memory("slopes", n, groups)
  rows[[length(rows) + 1L]] <- data.frame(
    n = format(n, big.mark = ",", scientific = FALSE), groups = groups,
    intercepts = intercepts, slopes = slopes, ratio = slopes / intercepts,
    iter = sprintf("%d / %d", fi$iter, fs$iter), engine = fs$engine,
    "MB intercepts" = mi, "MB slopes" = ms, "MB ratio" = ms / mi, check.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
