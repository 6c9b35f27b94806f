# Profiles and profile-likelihood intervals of the variance on survival's
# data sets with many groups and sparse storage: nafld1 (3,721 case-control
# sets) and colon (929 patients, two strata of events).  For each it times
# the maximum-likelihood fit, profile() and confint(), and checks every end
# of the interval: the refitted criterion there lies qchisq(0.95, 1) / 2
# below the maximum, or the end is a bound of the search.  Prints one table.
#
#   R_LIBS=build/rlib Rscript bench/profile_real.R [cores]

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
arguments <- commandArgs(TRUE)
cores <- if (length(arguments)) as.integer(arguments[1L]) else 2L
options(mc.cores = cores)

cases <- list(
  nafld1 = list(formula = Surv(futime, status) ~ age + male + bmi, data = nafld1,
                random = ~ case.id),
  colon = list(formula = Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere +
                 nodes + extent + strata(etype), data = colon, random = ~ id))

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- withCallingHandlers(expr, warning = function(w) {
    message("  warning: ", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  message(name)
  ml <- elapsed(coxre(case$formula, data = case$data, random = case$random))
  fit <- ml$value
  term <- names(fit$variance)
  profiled <- elapsed(profile(fit, cores = cores))
  interval <- elapsed(confint(fit, sprintf("var(%s)", term)))
  ends <- interval$value[1L, ]
  falls <- vapply(ends, function(v) {
    if (v == 0 || is.infinite(v))
      return(NA_real_)
    fit$integrated.loglik - qemb:::coxre_profile_point(fit, term, v)$value
  }, 0)
  data.frame(data = name, groups = fit$ngroups[[1L]], storage = fit$random.terms$storage,
             estimate = signif(fit$variance[[1L]], 5), fit_s = round(ml$seconds, 2),
             profile_points = nrow(profiled$value) - 1L,
             profile_s = round(profiled$seconds, 2),
             lower = signif(ends[1L], 5), upper = signif(ends[2L], 5),
             fall_lower = round(falls[1L], 6), fall_upper = round(falls[2L], 6),
             confint_s = round(interval$seconds, 2))
})
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("(fall at an end: the refitted criterion's fall below the maximum, %.6f wanted; NA at a bound)\n",
            stats::qchisq(0.95, 1) / 2))
