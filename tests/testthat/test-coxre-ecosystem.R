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
    "          identical(unclass(VarCorr(fit)), fit$covariance))",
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

test_that("VarCorr prints and converts as lme4's does, from the fit's covariances", {
  skip_without_native_fit()
  lung <- transform(survival::lung, age10 = age / 10)
  S <- matrix(c(0.2, 0.05, 0.01, 0.05, 0.1, -0.02, 0.01, -0.02, 0.3), 3)
  fit <- coxre(Surv(time, status) ~ sex, data = lung,
               random = ~ (1 + age10 + ph.ecog | inst) + (0 + ph.karno | inst),
               variance = list(S, 0.001))
  v <- VarCorr(fit)
  expect_s3_class(v, "VarCorr.coxre")
  long <- as.data.frame(v)
  terms <- c("1 + age10 + ph.ecog | inst", "0 + ph.karno | inst")
  columns <- c("(Intercept)", "age10", "ph.ecog")
  expected <- data.frame(
    grp = rep(terms, c(6L, 1L)),
    var1 = c(columns, columns[c(1L, 1L, 2L)], "ph.karno"),
    var2 = c(NA, NA, NA, columns[c(2L, 3L, 3L)], NA),
    vcov = c(diag(S), S[2, 1], S[3, 1], S[3, 2], 0.001),
    sdcor = c(sqrt(diag(S)), S[2, 1] / sqrt(S[1, 1] * S[2, 2]), S[3, 1] / sqrt(S[1, 1] * S[3, 3]),
              S[3, 2] / sqrt(S[2, 2] * S[3, 3]), sqrt(0.001)),
    stringsAsFactors = FALSE)
  expect_equal(long, expected, tolerance = 1e-12)
  printed <- capture.output(print(v))
  expect_match(printed[1L], "^ Groups +Name +Variance +Std.Dev. +Corr")
  expect_match(printed[4L], "ph.ecog +0.3 +0.54772 +0.041 +-0.115$")
  expect_false(any(grepl("Variance", capture.output(print(v, comp = "Std.Dev.")))))
  expect_error(print(v, comp = "sd"), "comp: must be one or both of")
  expect_identical(nrow(as.data.frame(VarCorr(coxre(Surv(time, status) ~ sex, data = lung)))), 0L)
  skip_if_not_installed("lme4")
  m <- lme4::lmer(Reaction ~ Days + (Days | Subject), data = lme4::sleepstudy)
  theirs <- as.data.frame(lme4::VarCorr(m))
  expect_identical(names(long), names(theirs))
  expect_identical(vapply(long, class, ""), vapply(theirs, class, ""))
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

test_that("emmeans' means and contrasts are those of the fixed effects and vcov", {
  skip_without_native_fit()
  skip_if_not_installed("emmeans")
  colon <- subset(survival::colon, etype == 2)
  fit <- coxre(Surv(time, status) ~ rx + age + strata(sex), data = colon, random = ~ node4,
               variance = 0.3)
  beta <- coef(fit)
  V <- vcov(fit)
  grid <- emmeans::emmeans(fit, ~ rx)
  versus <- summary(emmeans::contrast(grid, "trt.vs.ctrl"))
  expect_equal(versus$estimate, unname(beta[c("rxLev", "rxLev+5FU")]), tolerance = 1e-12)
  expect_equal(versus$SE, unname(sqrt(diag(V))[c("rxLev", "rxLev+5FU")]), tolerance = 1e-12)
  expect_true(all(is.infinite(versus$df)))
  between <- summary(emmeans::contrast(grid, list(d = c(0, -1, 1))))
  expect_equal(between$estimate, unname(beta[["rxLev+5FU"]] - beta[["rxLev"]]), tolerance = 1e-12)
  expect_equal(between$SE, sqrt(V[1, 1] + V[2, 2] - 2 * V[1, 2]), tolerance = 1e-12)
  # hazard ratios on the response scale
  ratios <- summary(emmeans::contrast(grid, "trt.vs.ctrl"), type = "response")
  expect_equal(ratios$ratio, unname(exp(beta[c("rxLev", "rxLev+5FU")])), tolerance = 1e-12)
  # a 0/1 covariate made a factor: the contrast is its coefficient
  rats <- transform(survival::rats, rx = factor(rx))
  two <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter, variance = 0.5)
  pair <- summary(emmeans::contrast(emmeans::emmeans(two, ~ rx), "revpairwise"))
  expect_equal(pair$estimate, unname(coef(two)), tolerance = 1e-12)
  expect_equal(pair$SE, unname(sqrt(vcov(two)[1L, 1L])), tolerance = 1e-12)
})

test_that("coxre_zph is survival's cox.zph of the coxph fit with the random effects as an offset", {
  skip_without_native_fit()
  cases <- list(
    list(formula = Surv(time, status) ~ rx + sex, data = survival::rats, group = "litter", v = 0.7),
    list(formula = Surv(tstart, tstop, status) ~ treat + age + inherit + strata(hos.cat),
         data = survival::cgd, group = "id", v = 1))
  for (case in cases) {
    fit <- coxre(case$formula, data = case$data, random = stats::as.formula(paste("~", case$group)),
                 variance = case$v)
    data <- case$data
    data$rp <- fit$random[[1L]][as.character(data[[case$group]])]
    oracle <- survival::coxph(stats::update(case$formula, . ~ . + offset(rp)), data = data,
                              init = fit$coefficients, ties = fit$ties,
                              control = survival::coxph.control(iter.max = 0))
    for (terms in c(TRUE, FALSE)) {
      ours <- coxre_zph(fit, terms = terms)
      theirs <- survival::cox.zph(oracle, terms = terms)
      label <- paste(deparse1(case$formula), terms)
      expect_s3_class(ours, "cox.zph")
      expect_identical(dimnames(ours$table), dimnames(theirs$table), label = label)
      expect_lt(relative_error(ours$table, theirs$table), 1e-8, label = label)
      expect_lt(relative_error(ours$y, theirs$y), 1e-8, label = label)
      expect_equal(ours$x, theirs$x)
      expect_identical(ours$strata, theirs$strata)
    }
    expect_identical(coxre_zph(fit, transform = "identity")$transform, "identity")
  }
  expect_output(print(ours), "GLOBAL")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(ours[1]))
  expect_error(coxre_zph(coxre(Surv(time, status) ~ 1, data = survival::rats, random = ~ litter,
                               variance = 1)),
               "^fit: has no fixed effects")
})

test_that("parameters and performance read the fit's effects and latent-scale variances", {
  skip_without_native_fit()
  skip_if_not_installed("parameters")
  skip_if_not_installed("performance")
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter)
  table <- parameters::model_parameters(fit)
  expect_s3_class(table, "parameters_model")
  fixed <- table[table$Effects == "fixed", ]
  expect_identical(fixed$Parameter, names(coef(fit)))
  expect_equal(fixed$Coefficient, unname(coef(fit)))
  expect_equal(fixed$SE, unname(sqrt(diag(vcov(fit)))))
  expect_equal(cbind(fixed$CI_low, fixed$CI_high), unname(confint(fit, names(coef(fit)))))
  random <- table[table$Effects == "random", ]
  expect_identical(random$Parameter, "SD (Intercept)")
  expect_identical(random$Group, "litter")
  expect_equal(random$Coefficient, sqrt(fit$variance[["litter"]]))
  expect_output(suppressMessages(print(table)), "SD \\(Intercept: litter\\)")
  ratios <- parameters::model_parameters(fit, exponentiate = TRUE, effects = "fixed")
  expect_equal(ratios$Coefficient, unname(exp(coef(fit))))
  # the latent scale of a proportional-hazards model: residual variance pi^2/6
  v <- fit$variance[["litter"]]
  icc <- performance::icc(fit)
  expect_equal(icc$ICC_adjusted, v / (v + pi^2 / 6))
  fixed_variance <- stats::var(as.vector(model.matrix(fit) %*% coef(fit)))
  expect_equal(icc$ICC_unadjusted, v / (fixed_variance + v + pi^2 / 6))
  r2 <- performance::r2(fit)
  expect_equal(unname(r2$R2_marginal), fixed_variance / (fixed_variance + v + pi^2 / 6))
  expect_equal(unname(r2$R2_conditional), (fixed_variance + v) / (fixed_variance + v + pi^2 / 6))
  # a slope adds its variance at the observations' values
  lung2 <- transform(survival::lung, status = status - 1, age10 = age / 10)
  Sigma <- matrix(c(0.2, -0.01, -0.01, 0.05), 2)
  slopes <- coxre(Surv(time, status) ~ age10 + sex, data = lung2, random = ~ (1 + age10 | inst),
                  variance = list(Sigma))
  z <- cbind(1, model.frame(slopes)$age10)
  expect_equal(performance::icc(slopes)$ICC_adjusted,
               mean(rowSums((z %*% Sigma) * z)) / (mean(rowSums((z %*% Sigma) * z)) + pi^2 / 6))
  expect_false(performance::check_singularity(fit))
  expect_false(performance::check_singularity(slopes))
  edge <- suppressWarnings(coxre(Surv(time, status) ~ age10 + sex, data = lung2,
                                 random = ~ (1 + age10 | inst)))
  expect_true(performance::check_singularity(edge))
  expect_identical(performance::check_singularity(edge), as.vector(coxre_singular(edge)))
})

test_that("tidy's ran_vals and ran_pars and ranef's long layout follow broom.mixed and lme4", {
  skip_without_native_fit()
  skip_if_not_installed("generics")
  lung2 <- transform(survival::lung, status = status - 1, age10 = age / 10)
  fit <- coxre(Surv(time, status) ~ age10 + sex, data = lung2,
               random = ~ (1 + age10 | inst) + ph.ecog,
               variance = list(matrix(c(0.2, 0.01, 0.01, 0.05), 2), 0.3))
  effects <- ranef(fit, condVar = TRUE)
  long <- as.data.frame(effects)
  expect_identical(names(long), c("grpvar", "term", "grp", "condval", "condsd"))
  slopes <- effects[["1 + age10 | inst"]]
  at <- long$grpvar == "inst" & long$term == "age10"
  expect_identical(as.character(long$grp[at]), rownames(slopes))
  expect_identical(long$condval[at], slopes$age10)
  expect_equal(long$condsd[at], sqrt(unname(attr(slopes, "condVar")[2, 2, ])))
  at <- long$grpvar == "ph.ecog"
  expect_identical(long$condval[at], as.vector(effects$ph.ecog))
  expect_equal(long$condsd[at], sqrt(unname(attr(effects$ph.ecog, "condVar"))))
  expect_null(as.data.frame(ranef(fit))$condsd)
  if (requireNamespace("lme4", quietly = TRUE)) {
    m <- lme4::lmer(Reaction ~ Days + (Days | Subject), data = lme4::sleepstudy)
    theirs <- as.data.frame(lme4::ranef(m, condVar = TRUE))
    expect_identical(names(long), names(theirs))
    expect_identical(vapply(long, class, ""), vapply(theirs, class, ""))
  }
  vals <- generics::tidy(fit, effects = "ran_vals", conf.int = TRUE)
  expect_identical(names(vals), c("effect", "group", "level", "term", "estimate", "std.error",
                                  "conf.low", "conf.high"))
  expect_identical(vals$estimate, long$condval)
  expect_identical(vals$std.error, long$condsd)
  expect_equal(vals$conf.high - vals$estimate, stats::qnorm(0.975) * vals$std.error)
  pars <- generics::tidy(fit, effects = "ran_pars")
  expect_identical(pars$group, c("inst", "inst", "inst", "ph.ecog"))
  expect_identical(pars$term, c("sd__(Intercept)", "sd__age10", "cor__(Intercept).age10",
                                "sd__(Intercept)"))
  expect_equal(pars$estimate, c(sqrt(0.2), sqrt(0.05), 0.01 / sqrt(0.2 * 0.05), sqrt(0.3)))
  both <- generics::tidy(fit, effects = c("fixed", "ran_pars"))
  expect_identical(both$effect, rep(c("fixed", "ran_pars"), c(2L, 4L)))
  expect_identical(both$term[1:2], c("age10", "sex"))
  expect_error(generics::tidy(fit, effects = "random"), "^effects: must be one or more of")
  expect_output(print(effects), "with conditional variances")
  # the caterpillar plot: one panel per term and column, intervals when known
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(effects), effects)
  expect_identical(plot(ranef(fit), which = 2), ranef(fit))
  expect_error(plot(effects, which = "id"), "^which: must name random terms")
})

test_that("simulate draws event times from the fitted survival curves", {
  skip_without_native_fit()
  rats <- survival::rats
  fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter, variance = 0.8)
  n_sim <- 400L
  known <- simulate(fit, nsim = n_sim, seed = 11, re.form = NULL, censoring = "none")
  expect_identical(names(known), paste0("sim_", seq_len(n_sim)))
  expect_s3_class(known$sim_1, "Surv")
  again <- simulate(fit, nsim = 2, seed = 11, re.form = NULL, censoring = "none")
  expect_identical(again$sim_2, known$sim_2)
  expect_identical(attr(again, "seed"), attr(known, "seed"))
  # with the predicted effects, P(T > t) is the observation's fitted curve
  rows <- c(1, 2, 150)
  horizon <- 90
  times <- sapply(known, function(y) y[rows, 1L])
  events <- sapply(known, function(y) y[rows, 2L])
  # (a time past the last observation time is censored there, beyond 90)
  beyond <- rowMeans(times > horizon | events == 0)
  curves <- survival::survfit(fit, newdata = rats[rows, ], se.fit = FALSE)
  expected <- curves$surv[findInterval(horizon, curves$time), ]
  expect_true(all(abs(beyond - expected) < 4 * sqrt(expected * (1 - expected) / n_sim)))
  # with new effects, the mean over the effects' distribution
  new <- simulate(fit, nsim = n_sim, seed = 12)
  drawn <- rowMeans(sapply(new, function(y) y[rows, 1L] > horizon | y[rows, 2L] == 0))
  population <- survival::survfit(fit, newdata = rats[rows, ], re.form = NA, se.fit = FALSE)
  at <- findInterval(horizon, population$time)
  marginal <- vapply(seq_along(rows), function(r) {
    H <- population$cumhaz[at, r]
    stats::integrate(function(b) exp(-H * exp(b)) * stats::dnorm(b, sd = sqrt(0.8)),
                     -Inf, Inf)$value
  }, 0)
  expect_true(all(abs(drawn - marginal) < 4 * sqrt(marginal * (1 - marginal) / n_sim)))
  # observed censoring: a censored observation is censored at its time
  observed <- simulate(fit, seed = 3)$sim_1
  censored <- rats$status == 0
  expect_true(all(observed[censored, 1L] <= rats$time[censored]))
  expect_error(simulate(coxre(Surv(tstart, tstop, status) ~ treat, data = survival::cgd,
                              random = ~ id, variance = 1)),
               "^simulate: the fit is of Surv\\(start, stop, status\\) data")
  state <- .Random.seed
  simulate(fit, seed = 1)
  expect_identical(.Random.seed, state)
})
