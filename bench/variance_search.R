# The variance search side by side with one fit at its estimate and with
# coxph's gaussian frailty at its default variance choice: 10^5
# observations, 5 covariates, times on a grid of 10^-3, 500 and 5,000
# groups; with the argument "large" also 10^6 observations and 20,000
# groups (our fits only).  Our fits are timed as the fastest of 3 runs (the
# first call on fresh data is slower than the later ones, which would
# favour whichever fit comes second), coxph's once.  Prints one table.
#
#   R_LIBS=build/rlib Rscript bench/variance_search.R [large]

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
large <- "large" %in% commandArgs(TRUE)

simulate <- function(n, groups, p = 5L, theta = 0.5, seed = 1L) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%d", seq_len(p))))
  beta <- seq(0.5, -0.5, length.out = p)
  g <- sample(c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE)))
  eta <- drop(x %*% beta) + stats::rnorm(groups, sd = sqrt(theta))[g]
  event <- stats::rexp(n) / exp(eta)
  censor <- stats::rexp(n, 0.5)
  data.frame(time = ceiling(pmin(event, censor) * 1000) / 1000,
             status = as.numeric(event <= censor), x, g = factor(g))
}
seconds <- function(expr, times = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i)
    system.time(eval(expr, env), gcFirst = TRUE)[["elapsed"]], 0))
}

f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
settings <- list(list(n = 1e5, groups = 500L, coxph = TRUE),
                 list(n = 1e5, groups = 5000L, coxph = FALSE))
if (large)
  settings <- c(settings, list(list(n = 1e6, groups = 20000L, coxph = FALSE)))
rows <- list()
for (s in settings) {
  d <- simulate(s$n, s$groups)
  ml_s <- seconds(ml <- coxre(f, data = d, random = ~ g), 3L)
  at_s <- seconds(at <- coxre(f, data = d, random = ~ g, variance = ml$variance), 3L)
  coxph_s <- NA
  coxph_theta <- NA
  if (s$coxph) {
    coxph_s <- seconds(cf <- coxph(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 +
                                     frailty(g, distribution = "gaussian"), data = d))
    coxph_theta <- cf$history[[1]]$theta
  }
  rows[[length(rows) + 1L]] <- data.frame(
    n = s$n, groups = s$groups, ml_s = ml_s, criterion_evaluations = nrow(ml$profile),
    fit_at_estimate_s = at_s, ratio = ml_s / at_s, coxph_s = coxph_s,
    coxph_over_ml = coxph_s / ml_s, variance = ml$variance[[1L]],
    coxph_variance = coxph_theta)
}
cat("variance search (ML), one fit at its estimate, coxph gaussian frailty (default variance choice)\n")
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
