# The fit among R's model packages: shared generics that mask nothing, in
# either order of attaching, and survival's tools through the coxph fit
# with the random effects as an offset.

# Runs `code` (text) in a fresh R process with this session's libraries;
# returns its output lines, with the exit status as attribute "status".
run_fresh_r <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  if (is.null(attr(out, "status")))
    attr(out, "status") <- 0L
  out
}

test_that("qemb's exports mask nothing of survival, stats, nlme or lme4", {
  mine <- getNamespaceExports("qemb")
  for (package in c("survival", "stats", "nlme", "lme4")) {
    if (!requireNamespace(package, quietly = TRUE))
      next
    # (the tables of S4 methods, .__T__<generic>, join those of other
    # packages; library() leaves them out of its masking check too)
    for (name in grep("^\\.__", intersect(mine, getNamespaceExports(package)), value = TRUE,
                      invert = TRUE))
      expect_identical(get(name, envir = asNamespace("qemb")), get(name, envir = asNamespace(package)),
                       label = paste0("qemb::", name, " against ", package, "::", name))
  }
  expect_false("basehaz" %in% mine)
  expect_false("isSingular" %in% mine)
})

test_that("lmer and coxre methods work in either order of attaching, masking nothing", {
  skip_if_not_installed("lme4")
  skip_without_native_fit()
  body <- c(
    "masked <- character(0)",
    "attach_quietly <- function(p) withCallingHandlers(library(p, character.only = TRUE),",
    "  packageStartupMessage = function(m) {",
    "    if (grepl('masked', conditionMessage(m))) masked <<- c(masked, conditionMessage(m))",
    "    invokeRestart('muffleMessage')",
    "  })",
    "for (p in packages) attach_quietly(p)",
    "fit <- coxre(survival::Surv(time, status) ~ rx, data = survival::rats,",
    "             random = ~ litter, variance = 0.5)",
    "stopifnot(identical(fixef(fit), fit$coefficients),",
    "          identical(ranef(fit)$litter, fit$random$litter),",
    "          identical(VarCorr(fit), fit$covariance))",
    "if ('lme4' %in% packages) {",
    "  m <- lmer(Reaction ~ Days + (1 | Subject), data = sleepstudy)",
    "  stopifnot(length(fixef(m)) == 2L, nrow(ranef(m)$Subject) == 18L,",
    "            inherits(VarCorr(m), 'VarCorr.merMod'))",
    "}",
    "if ('survival' %in% packages)",
    "  stopifnot(is.data.frame(basehaz(coxph(Surv(time, status) ~ rx, data = rats))))",
    "cat('masked:', masked, '\\nall methods worked\\n')")
  orders <- list(c("lme4", "qemb"), c("qemb", "lme4"), c("qemb", "survival"),
                 c("survival", "qemb"), c("nlme", "qemb"))
  for (packages in orders) {
    out <- run_fresh_r(c(sprintf("packages <- c(%s)", toString(shQuote(packages))), body))
    label <- paste(packages, collapse = ", then ")
    expect_identical(attr(out, "status"), 0L, label = paste(label, paste(out, collapse = "\n")))
    expect_true(any(out == "masked:  "), label = paste(label, paste(out, collapse = "\n")))
    expect_true("all methods worked" %in% out, label = label)
  }
})

test_that("the baseline hazard of a coxre fit is survival's basehaz of its coxph fit", {
  skip_without_native_fit()
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ rx + strata(sex), data = rats, random = ~ litter,
               variance = 0.5)
  expect_error(survival::basehaz(fit), "must be a coxph object")
  ph <- coxre_coxph(fit)
  for (centered in c(TRUE, FALSE)) {
    ours <- coxre_basehaz(fit, centered = centered)
    theirs <- survival::basehaz(ph, centered = centered)
    expect_equal(ours$time, theirs$time)
    expect_equal(as.character(ours$strata), as.character(theirs$strata))
    expect_lt(relative_error(ours$hazard, theirs$hazard), 1e-10)
  }
  # the coxph fit is the one with the random effects as an offset
  data <- transform(rats, rp = fit$random$litter[as.character(litter)])
  oracle <- survival::coxph(Surv(time, status) ~ rx + strata(sex) + offset(rp), data = data,
                            init = fit$coefficients, control = survival::coxph.control(iter.max = 0))
  expect_equal(unname(ph$linear.predictors), unname(oracle$linear.predictors), tolerance = 1e-12)
  expect_equal(ph$loglik, oracle$loglik, tolerance = 1e-12)
  expect_identical(names(coef(ph)), "rx")
  new <- data.frame(rx = 0:1, sex = "f", litter = 1)
  expect_equal(coxre_basehaz(fit, newdata = new)$hazard,
               survival::survfit(fit, newdata = new)$cumhaz)
  expect_error(coxre_basehaz(oracle), "coxre\\(\\) fit; for a coxph fit use survival::basehaz")
})
