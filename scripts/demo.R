# A Cox model with a random intercept per litter on survival's rats data:
# a fit at a fixed variance beside coxph's gaussian frailty at the same
# variance, the maximum-likelihood variance, and the profile of the
# approximate integrated log-likelihood over the variance, drawn to a PNG.
#
#   Rscript scripts/demo.R [plot.png]
#
# The plot goes to the path given, else to build/demo/rats-profile.png under
# the working directory.
suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})

args <- commandArgs(trailingOnly = TRUE)
plot_path <- if (length(args) >= 1L) args[[1L]] else file.path("build", "demo", "rats-profile.png")

# Males have 2 tumours in 150 rats, females 40 in 150: a baseline hazard per
# sex, the treatment effect shared.
model <- Surv(time, status) ~ rx + strata(sex)   # for the grid

rule <- function(title) cat("\n==", title, strrep("=", max(0, 66 - nchar(title))), "\n\n")

rule("Random intercept per litter at variance 0.5")
# coxph stores a frailty of more than 5 levels sparse, with the information
# between litters left out; the same storage here gives the same standard
# errors (coxre() would choose the exact dense storage for 100 litters).
fit <- coxre(Surv(time, status) ~ rx + strata(sex), data = rats, random = ~ litter,
             variance = 0.5, sparse = TRUE)
print(summary(fit))

rule("The same fit by coxph with a gaussian frailty")
reference <- coxph(Surv(time, status) ~ rx + strata(sex) +
                     frailty(litter, distribution = "gaussian", theta = 0.5,
                             method = "fixed"),
                   data = rats)
ours_b <- ranef(fit)$litter
theirs_b <- stats::setNames(reference$frail, levels(factor(rats$litter)))
shown <- names(sort(abs(ours_b), decreasing = TRUE))[1:4]
table <- data.frame(
  qemb = c(coef(fit)[["rx"]], sqrt(vcov(fit)[["rx", "rx"]]), ours_b[shown]),
  coxph = c(coef(reference)[["rx"]], sqrt(reference$var[1, 1]), theirs_b[shown]),
  row.names = c("rx: coefficient", "rx: standard error",
                sprintf("litter %s: random effect", shown)))
difference <- table$qemb - table$coxph
shown_table <- data.frame(qemb = sprintf("%.10f", table$qemb),
                          coxph = sprintf("%.10f", table$coxph),
                          difference = sprintf("%.1e", difference),
                          row.names = row.names(table))
print(shown_table)
largest <- max(abs(ours_b - theirs_b[names(ours_b)]))
cat(sprintf("\nlargest difference over all %d litter effects: %.1e\n",
            length(ours_b), largest))
if (max(abs(difference), largest) > 1e-6)
  stop("qemb and coxph differ by more than 1e-6")

rule("The variance by maximum likelihood")
ml <- coxre(Surv(time, status) ~ rx + strata(sex), data = rats, random = ~ litter,
            variance = NULL)
print(summary(ml))

rule("Profile of the approximate integrated log-likelihood")
grid <- exp(seq(log(0.01), log(5), length.out = 41))
profile <- unlist(coxre_apply(grid, function(v)
  coxre(model, data = rats, random = ~ litter, variance = v)$integrated.loglik,
  cores = 2L))
best <- which.max(profile)
cat(sprintf("%d fits at fixed variances from %g to %g, in 2 worker processes\n",
            length(grid), min(grid), max(grid)))
cat(sprintf("largest on the grid: %.6f at variance %.4g\n", profile[best], grid[best]))
cat(sprintf("maximum likelihood:  %.6f at variance %.4g\n",
            ml$integrated.loglik, ml$variance[[1L]]))
if (ml$integrated.loglik < profile[best] - 1e-6)
  stop("the maximum-likelihood fit lies below a grid point")

dir.create(dirname(plot_path), recursive = TRUE, showWarnings = FALSE)
if (!capabilities("cairo"))
  stop("this R cannot draw PNG files without a display; run scripts/setup.sh's dependency installation")
grDevices::png(plot_path, width = 1600, height = 1100, res = 200, type = "cairo")
limit <- ml$integrated.loglik - stats::qchisq(0.95, 1) / 2
searched <- ml$profile[ml$profile$variance >= min(grid) &
                         ml$profile$variance <= max(grid), ]
graphics::par(mar = c(4.5, 5, 3, 1), las = 1)
graphics::plot(grid, profile, log = "x", type = "l", lwd = 2,
               ylim = range(profile, limit),
               xlab = "variance of the litter effect (log scale)",
               ylab = "", cex.main = 0.9,
               main = "rats: Surv(time, status) ~ rx + strata(sex), random = ~ litter")
graphics::title(ylab = "approximate integrated log-likelihood", line = 3.8)
graphics::points(grid, profile, pch = 20, cex = 0.6)
graphics::abline(h = limit, lty = 3, col = "grey40")
graphics::abline(v = ml$variance[[1L]], lty = 2, col = "firebrick")
graphics::points(searched$variance, searched$integrated.loglik, pch = 3,
                 col = "steelblue")
graphics::points(ml$variance[[1L]], ml$integrated.loglik, pch = 19, col = "firebrick",
                 cex = 1.3)
graphics::legend("bottomleft", bty = "n",
                 legend = c(sprintf("fits at %d fixed variances", length(grid)),
                            "criterion evaluations of the maximum-likelihood search",
                            sprintf("maximum likelihood: variance %.3g", ml$variance[[1L]]),
                            "maximum - 1.92 (95% likelihood-ratio limit)"),
                 lty = c(1, NA, 2, 3), pch = c(20, 3, 19, NA), lwd = c(2, 1, 1, 1),
                 col = c("black", "steelblue", "firebrick", "grey40"))
invisible(grDevices::dev.off())
cat("\nplot written to", normalizePath(plot_path), "\n")
