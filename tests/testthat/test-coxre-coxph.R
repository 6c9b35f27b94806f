# coxre() at given variances against coxph's gaussian frailty, and its
# maximum-likelihood variances against the Laplace criterion computed
# independently from coxph's ridge fits.

test_that("at a given variance coxre is coxph's gaussian frailty fit", {
  skip_without_native_fit()
  models <- coxre_models()
  runs <- list(
    list(model = "rats", variance = 0.5, ties = "efron"),
    list(model = "rats", variance = 2, ties = "breslow"),
    list(model = "kidney", variance = 0.3, ties = "efron"),
    list(model = "kidney", variance = 0.8, ties = "breslow"),
    list(model = "cgd", variance = 1.1, ties = "efron"),
    list(model = "cgd", variance = 0.4, ties = "breslow"))
  for (run in runs) {
    model <- models[[run$model]]
    for (sparse in c(TRUE, FALSE)) {
      label <- paste(run$model, run$ties, run$variance, if (sparse) "sparse" else "dense")
      ours <- coxre_model_fit(model, variance = run$variance, ties = run$ties,
                              control = coxre_tight(sparse = sparse))
      theirs <- coxph_model(model, sprintf(
        "frailty(%s, distribution = 'gaussian', theta = %.17g, method = 'fixed', sparse = %s)",
        model$group, run$variance, sparse), ties = run$ties)
      p <- length(ours$coefficients)
      frail <- if (sparse) theirs$frail else theirs$coefficients[-seq_len(p)]
      expect_true(ours$converged, label = label)
      expect_identical(ours$random.terms$storage, if (sparse) "sparse" else "dense")
      expect_lt(relative_error(ours$coefficients, theirs$coefficients[seq_len(p)]), 1e-6,
                label = label)
      expect_lt(relative_error(sqrt(diag(ours$var)), sqrt(diag(theirs$var))[seq_len(p)]),
                1e-6, label = label)
      expect_lt(relative_error(ours$var, theirs$var[seq_len(p), seq_len(p)]), 1e-6,
                label = label)
      expect_lt(relative_error(ours$random[[model$group]], frail), 1e-6, label = label)
      expect_identical(names(ours$random[[model$group]]),
                       levels(as.factor(model$data[[model$group]])))
      # coxph's loglik is the partial likelihood without the penalty.
      expect_close(ours$partial.loglik, theirs$loglik[2], 1e-7, label = label)
      expect_close(ours$loglik[["fitted"]],
                   theirs$loglik[2] - sum(frail^2) / (2 * run$variance), 1e-7, label = label)
      # (its non-sparse frailty reports another value at the start)
      if (sparse)
        expect_close(ours$loglik[["null"]], theirs$loglik[1], 1e-8, label = label)
      # coxph centres its linear predictors
      expect_close(ours$linear.predictors, theirs$linear.predictors +
                     sum(theirs$means * theirs$coefficients), 1e-6, label = label)
    }
  }
})

test_that("the maximum-likelihood variance maximizes the Laplace criterion computed from coxph", {
  skip_without_native_fit()
  models <- coxre_models()
  for (name in c("rats", "kidney2", "kidney")) {
    model <- models[[name]]
    ind <- term_indicators(list(model$data[[model$group]]))
    for (sparse in c(TRUE, FALSE)) {
      label <- paste(name, if (sparse) "sparse" else "dense")
      ours <- coxre_model_fit(model, control = coxre.control(sparse = sparse))
      # the criterion the fit reports: the exact one (which the sparse
      # storage takes where its sweep is cheap, as here), or the
      # block-limited one without the entries between the sparse levels
      expect_identical(ours$log.det, "exact")
      criterion <- function(log_v)
        ridge_criterion(model, ind$z, ind$term, exp(log_v),
                        if (identical(ours$log.det, "block-limited")) 1L else NA)$value
      oracle <- stats::optimize(criterion, log(c(1e-3, 1e2)), maximum = TRUE, tol = 1e-9)
      expect_false(ours$variance.fixed)
      expect_lt(abs(ours$variance[[1]] / exp(oracle$maximum) - 1), 1e-4, label = label)
      expect_close(ours$integrated.loglik, oracle$objective, 1e-7, label = label)
      # the evaluations near the estimate are the criterion itself
      near <- ours$profile[abs(log(ours$profile$variance / ours$variance)) < 1, ]
      expect_gt(nrow(near), 3)
      for (i in seq_len(nrow(near)))
        expect_close(near$integrated.loglik[i], criterion(log(near$variance[i])), 1e-7,
                     label = label)
      # and the final fit is the fit at the estimate
      at <- coxre_model_fit(model, variance = ours$variance,
                            control = coxre_tight(sparse = sparse, iter.min = 40L))
      expect_lt(relative_error(ours$coefficients, at$coefficients), 1e-6, label = label)
      expect_close(ours$integrated.loglik, at$integrated.loglik, 1e-7, label = label)
    }
  }
})

test_that("two variances are estimated jointly: the criterion with a sparse and a dense term", {
  skip_without_native_fit()
  model <- coxre_models()$rats
  d <- model$data
  ind <- term_indicators(list(litter = d$litter, sex = d$sex))
  for (sparse in c(TRUE, FALSE)) {
    label <- if (sparse) "sparse" else "dense"
    # sex first: the term with most levels (litter) is the one stored sparse
    ours <- coxre(model$formula, data = d, random = ~ sex + litter,
                  control = coxre.control(sparse = sparse))
    expect_identical(names(ours$variance), c("sex", "litter"))
    expect_identical(ours$ngroups, c(sex = 2L, litter = 100L))
    expect_identical(ours$random.terms$storage,
                     if (sparse) c("dense", "sparse") else c("dense", "dense"))
    expect_identical(names(ours$profile), c("variance.sex", "variance.litter", "integrated.loglik"))
    v <- ours$variance[c("litter", "sex")]
    criterion <- function(log_v)
      ridge_criterion(model, ind$z, ind$term, exp(log_v), if (sparse) 1L else NA)$value
    expect_close(ours$integrated.loglik, criterion(log(v)), 1e-7, label = label)
    # The oracle's own search from elsewhere ends at the estimate.
    oracle <- stats::optim(c(0, 0), criterion, method = "L-BFGS-B",
                           lower = log(1e-4), upper = log(1e2),
                           control = list(fnscale = -1, factr = 10, pgtol = 0))
    expect_lt(max(abs(v / exp(oracle$par) - 1)), 1e-3, label = label)
    expect_lt(oracle$value - ours$integrated.loglik, 1e-8, label = label)
  }
})
