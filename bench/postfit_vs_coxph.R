# The methods after a fit (residuals of the four types, predictions with
# standard errors, survival curves) against survival's coxph with the same
# fixed effects and the predicted random part as an offset (no iterations),
# on 10^5 right-censored observations, 5 covariates, 20,000 groups, heavy
# ties (see fit-data.R), Efron.  Prints the seconds of each step, their
# ratio, and the largest relative difference of the results.
#
#   R_LIBS=build/rlib Rscript bench/postfit_vs_coxph.R [n]

suppressPackageStartupMessages({ library(qemb); library(survival) })
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1]) else 1e5
d <- fit_bench_right(n, 20000L)
data <- data.frame(time = d$y[, 1L], status = d$y[, 2L], d$x, g = d$group)
fit <- coxre(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5, data = data, random = ~ g,
             variance = 0.5)
data$rp <- unname(fit$random$g[as.character(data$g)])
ph <- coxph(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + offset(rp), data = data,
            init = fit$coefficients, control = coxph.control(iter.max = 0),
            model = TRUE, x = TRUE)
ph$var <- fit$var
new <- data[1:2, ]
steps <- list(
  martingale = function(m) residuals(m, type = "martingale"),
  deviance = function(m) residuals(m, type = "deviance"),
  score = function(m) residuals(m, type = "score"),
  schoenfeld = function(m) residuals(m, type = "schoenfeld"),
  `expected, se` = function(m) predict(m, type = "expected", se.fit = TRUE)$se.fit,
  `survfit, 2 curves` = function(m) survfit(m, newdata = new)$surv)
rows <- lapply(names(steps), function(step) {
  ours <- system.time(a <- steps[[step]](fit))[["elapsed"]]
  theirs <- system.time(b <- steps[[step]](ph))[["elapsed"]]
  data.frame(step = step, qemb = ours, coxph = theirs, ratio = ours / theirs,
             difference = max(abs(unname(a) - unname(b))) / max(1, abs(unname(b))))
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
