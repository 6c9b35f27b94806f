# The native fit routines called through .C exactly as the host calls them,
# on survival's lung data, against coxph: a fixed-effects fit (set-up,
# iterations, wrap-up) must give coxph's coefficients, log-likelihoods and
# variance once the centring and scaling are undone.

native_fixed_fit <- function(time, status, x, strata = rep(1L, length(time)),
                             weights = rep(1, length(time)), efron = 1L,
                             sparse_updates = 0L) {
  n <- length(time)
  x <- as.matrix(x)
  k <- ncol(x)
  order <- order(strata, -time)
  ends <- cumsum(table(strata[order]))
  setup <- .C("coxfit6a", as.integer(n), as.integer(k), 2L,
              as.double(c(time, status)), as.double(x), double(n),
              as.double(weights), as.integer(length(ends)), as.integer(ends),
              as.integer(order - 1L), 0L, integer(1), integer(1), 0L,
              integer(1), 0L, means = double(k), scales = double(k),
              as.integer(efron), 1e-12, 1e-12, as.integer(sparse_updates),
              PACKAGE = "qemb")
  fit <- .C("coxfit6b", iterations = c(0L, 30L), beta = double(k),
            loglik = double(2), double(1), double(1), double(1),
            PACKAGE = "qemb")
  wrap <- .C("coxfit6c", score = double(k), double(1),
             factor_border = double(k * k), double(1),
             inverse_border = double(k * k), pivots = integer(1), 2L,
             PACKAGE = "qemb")
  scales <- setup$scales
  list(coefficients = fit$beta / scales, loglik = fit$loglik,
       iterations = fit$iterations[2], pivots = wrap$pivots,
       var = matrix(wrap$inverse_border, k, k) / outer(scales, scales))
}

test_that("a fixed-effects fit reproduces coxph on lung", {
  skip_if_not_installed("survival")
  lung <- survival::lung
  lung <- lung[!is.na(lung$ph.ecog), ]
  dead <- as.numeric(lung$status == 2)
  x <- cbind(age = lung$age, sex = lung$sex, ecog = lung$ph.ecog)
  set.seed(7)
  w <- runif(nrow(lung), 0.5, 2)
  cases <- list(
    list(ties = "efron", efron = 1L, strata = NULL, weights = NULL),
    list(ties = "breslow", efron = 0L, strata = NULL, weights = NULL),
    list(ties = "efron", efron = 1L, strata = ifelse(is.na(lung$inst), 0, lung$inst %% 3), weights = w))
  for (case in cases) {
    for (deferred in 0:1) {
      group <- if (is.null(case$strata)) rep(1L, nrow(lung)) else case$strata
      weights <- if (is.null(case$weights)) rep(1, nrow(lung)) else case$weights
      ours <- native_fixed_fit(lung$time, dead, x, group, weights,
                               case$efron, deferred)
      y <- survival::Surv(lung$time, dead)
      # coxph recognizes the special by its bare name.
      strata <- survival::strata
      formula <- if (is.null(case$strata)) y ~ x else y ~ x + strata(group)
      reference <- survival::coxph(formula, weights = weights, ties = case$ties,
                                   control = survival::coxph.control(eps = 1e-11,
                                                                     iter.max = 50))
      label <- paste(case$ties, !is.null(case$strata), deferred)
      expect_lt(ours$iterations, 30)
      expect_equal(ours$pivots, 3L, info = label)
      expect_lt(max(abs(ours$coefficients / coef(reference) - 1)), 1e-6,
                label = label)
      expect_lt(max(abs(ours$loglik / reference$loglik - 1)), 1e-8,
                label = label)
      # With non-integer weights coxph reports a robust variance; the
      # inverse information is its naive.var.
      naive <- if (is.null(reference$naive.var)) reference$var else reference$naive.var
      expect_lt(max(abs(ours$var - naive)) / max(abs(naive)),
                1e-6, label = label)
    }
  }
})
