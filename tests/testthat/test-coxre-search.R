# The variance search ends at the maximum of the Laplace criterion: against
# fits at nearby variances, and against a brute-force search over the
# criterion of fits at given variances held to a tolerance of 1e-9.

search_data <- function(n = 3000L, groups = 60L, theta = 0.4, seed = 7L) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * 3L), n, 3L)
  g <- sample(c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE)))
  eta <- drop(x %*% c(0.5, -0.3, 0.2)) + stats::rnorm(groups, sd = sqrt(theta))[g]
  event <- stats::rexp(n) / exp(eta)
  censor <- stats::rexp(n, 0.3)
  data.frame(time = ceiling(pmin(event, censor) * 1000) / 1000,
             status = as.numeric(event <= censor), x1 = x[, 1L], x2 = x[, 2L],
             x3 = x[, 3L], g = factor(g))
}

# The criterion at given variances, from fits carried to full precision.
criterion_at <- function(formula, data, random, variance, sparse = TRUE, bounds = NULL)
  coxre(formula, data = data, random = random, variance = variance,
        control = coxre.control(eps = 1e-12, iter.max = 200L, iter.min = 40L,
                                sparse = sparse))$integrated.loglik

test_that("the estimate is the maximum: nearby variances and a brute-force search agree", {
  skip_without_native_fit()
  d <- search_data()
  f <- survival::Surv(time, status) ~ x1 + x2
  # observations times covariates beyond 2e5: the few-fits search alone,
  # without the final bracketing search of small data
  large <- search_data(n = 52000L, groups = 300L)
  cases <- list(
    list(name = "one term, sparse, large", formula = survival::Surv(time, status) ~ x1 + x2 + x3,
         data = large, random = ~ g, sparse = TRUE),
    list(name = "one term, sparse", formula = f, data = d, random = ~ g, sparse = TRUE),
    list(name = "one term, dense", formula = f, data = d, random = ~ g, sparse = FALSE),
    list(name = "two terms", formula = survival::Surv(time, status) ~ rx,
         data = survival::rats, random = ~ litter + sex, sparse = TRUE))
  for (case in cases) {
    ml <- coxre(case$formula, data = case$data, random = case$random,
                control = coxre.control(sparse = case$sparse))
    v <- ml$variance
    at <- function(w) criterion_at(case$formula, case$data, case$random, w, case$sparse)
    # no fit is made twice at one variance
    expect_equal(anyDuplicated(ml$profile[setdiff(names(ml$profile), "integrated.loglik")]),
                 0L, label = case$name)
    best <- at(v)
    expect_lt(abs(best - ml$integrated.loglik), 1e-6 * max(1, abs(best)), label = case$name)
    # each variance moved by 2% either way lowers the criterion
    for (i in seq_along(v)) for (factor in c(0.98, 1.02)) {
      w <- v
      w[i] <- w[i] * factor
      expect_lt(at(w), best, label = paste(case$name, names(v)[i], factor))
    }
    if (length(v) == 1L) {
      brute <- stats::optimize(function(l) at(exp(l)), log(v) + c(-0.5, 0.5),
                               maximum = TRUE, tol = 1e-9)$maximum
      expect_lt(abs(v[[1L]] / exp(brute) - 1), 1e-4, label = case$name)
    } else {
      brute <- stats::optim(log(v) + c(0.1, -0.1), function(l) at(exp(l)),
                            control = list(fnscale = -1, reltol = 1e-15, maxit = 2000L))$par
      expect_lt(max(abs(v / exp(brute) - 1)), 1e-4, label = case$name)
    }
  }
})

test_that("an estimate at the bound is the brute-force maximum over the bounded range", {
  skip_without_native_fit()
  d <- lung_data()
  f <- survival::Surv(time, status) ~ age + ph.karno
  expect_warning(ml <- coxre(f, data = d, random = ~ inst, ml.bounds = c(1e-5, 10)),
                 "at the lower bound of the search")
  at <- function(w) criterion_at(f, d, ~ inst, w)
  brute <- stats::optimize(function(l) at(exp(l)), log(c(1e-5, 10)), maximum = TRUE,
                           tol = 1e-9)$maximum
  expect_lt(abs(ml$variance[[1L]] / exp(brute) - 1), 1e-4)
  expect_lt(at(ml$variance * 1.02), at(ml$variance))
})

test_that("verbose reports every evaluation of the search as it is made", {
  skip_without_native_fit()
  d <- search_data(n = 600L, groups = 20L)
  f <- survival::Surv(time, status) ~ x1 + x2
  messages <- character(0)
  ml <- withCallingHandlers(
    coxre(f, data = d, random = ~ g, verbose = TRUE),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_length(messages, nrow(ml$profile))
  expect_match(messages, "^coxre: evaluation [0-9]+: variance ")
  values <- as.numeric(sub(".*integrated loglik ([-0-9.e+]+),.*", "\\1", messages))
  expect_equal(values, ml$profile$integrated.loglik, tolerance = 1e-9)
  fixed <- withCallingHandlers(
    coxre(f, data = d, random = ~ g, variance = 0.3, verbose = TRUE),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_match(messages[length(messages)],
               sprintf("^coxre: fit: %d Newton steps?, penalized loglik", fixed$iter))
  expect_silent(coxre(f, data = d, random = ~ g))
})

test_that("verbose reports every Newton step of a fit at given variances as it is taken", {
  skip_without_native_fit()
  d <- search_data(n = 3000L, groups = 60L)
  f <- survival::Surv(time, status) ~ x1 + x2 + x3
  for (sparse in c(TRUE, FALSE)) {
    messages <- character(0)
    loud <- withCallingHandlers(
      coxre(f, data = d, random = ~ g, variance = 0.3, sparse = sparse, verbose = TRUE,
            eps = 1e-12, iter.max = 100L),
      message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    quiet <- expect_silent(coxre(f, data = d, random = ~ g, variance = 0.3, sparse = sparse,
                                 eps = 1e-12, iter.max = 100L))
    steps <- grep("^coxre: Newton step", messages, value = TRUE)
    expect_identical(length(steps), quiet$iter)
    expect_true(all(startsWith(steps, sprintf("coxre: Newton step %d: penalized loglik ",
                                              seq_along(steps)))))
    expect_match(steps, "relative change [-0-9.e+]+, [0-9.]+ s\n")
    loglik <- as.numeric(sub(".*penalized loglik ([-0-9.e+]+),.*", "\\1", steps))
    expect_equal(loglik[length(loglik)], quiet$loglik[["fitted"]], tolerance = 1e-9)
    expect_true(all(diff(loglik) >= 0))
    expect_match(messages[length(messages)], "^coxre: fit: ")
    expect_lt(max(abs(loud$coefficients / quiet$coefficients - 1)), 1e-8)
    # no step-halving here: the steps' calls repeat the single call's passes
    for (part in c("coefficients", "random", "var", "loglik", "integrated.loglik", "iter"))
      expect_identical(loud[[part]], quiet[[part]])
  }
})

test_that("a relationship variance with one observation per relative steps by the secant of its gradients", {
  # With one observation per subject the moments change almost as fast
  # as the variance, and the Hessian's model of the criterion is several
  # times too curved: its steps fall short.  Once two evaluations have
  # measured gradients, their secant gives the curvature instead.
  f <- survival::Surv(time, status) ~ x
  cases <- list(
    list(name = "block-limited", K = chain_sets(3L, 400L), theta = 0.4, seed = 1L,
         log_det = "block-limited", tolerance = 2e-3),
    list(name = "exact", K = chain_sets(4L, 100L), theta = 0.5, seed = 2L, log_det = "exact",
         tolerance = 5e-4))
  for (case in cases) {
    d <- relationship_data(case$K, nrow(case$K), case$theta, case$seed)
    relationship <- list(id = case$K)
    ml <- coxre(f, data = d, random = ~ id, relationship = relationship)
    expect_identical(ml$log.det, case$log_det, label = case$name)
    at <- function(v)
      coxre(f, data = d, random = ~ id, relationship = relationship, variance = v,
            control = coxre.control(eps = 1e-12, iter.max = 200L))$integrated.loglik
    brute <- stats::optimize(function(l) at(exp(l)), log(ml$variance) + c(-0.3, 0.3),
                             maximum = TRUE, tol = 1e-6)$maximum
    # the maximum, within what the gradients resolve; 2% off either way is lower
    expect_lt(abs(ml$variance / exp(brute) - 1), case$tolerance, label = case$name)
    best <- at(ml$variance)
    for (factor in c(0.98, 1.02))
      expect_lt(at(ml$variance * factor), best, label = paste(case$name, factor))
    # the first step by a secant (from the second evaluation) lands several
    # times closer to the maximum than the model's steps before it
    distance <- abs(log(ml$profile$variance) - brute)
    expect_lt(distance[3L], distance[2L] / 4, label = case$name)
    expect_true(all(distance[-(1:3)] < distance[3L]), label = case$name)
  }
})

test_that("a relationship term's curvature from its dense blocks agrees with products over the whole penalty", {
  set.seed(11)
  sizes <- c(5L, 7L, 4L)
  G <- sum(sizes)
  pack <- function(ms) unlist(lapply(ms, function(m) m[lower.tri(m, diag = TRUE)]))
  P <- lapply(sizes, function(s) {
    A <- matrix(stats::rnorm(s * s), s)
    crossprod(A) / s + diag(0.5, s)
  })
  # C = (P + Lambda)^-1 with a diagonal likelihood part Lambda
  C <- lapply(P, function(p) solve(p + diag(stats::runif(nrow(p), 0.5, 2))))
  penalty <- list(block_sizes = sizes, blocks = pack(P), border = matrix(0, 0, G))
  inverse <- list(block_sizes = sizes, blocks = pack(C), border = matrix(0, 0, G))
  solve_C <- function(y) qemb:::bds_multiply(c(inverse, list(off_block = 0)), as.matrix(y), G)
  trace <- sum(mapply(function(p, c) sum(p * c), P, C))
  curvature <- function(...)
    qemb:::coxre_coupled_curvature(list(penalty), penalty, solve_C, G, seq_len(G), trace, ...)
  expect_equal(curvature(inverse = inverse), curvature(), tolerance = 1e-12)
  # the estimate of 1/2 tr(P C P C), over many probes
  exact <- 0.5 * sum(mapply(function(p, c) sum(diag(p %*% c %*% p %*% c)), P, C))
  expect_lt(abs(curvature(inverse = inverse, probes = 20000L)[1L, 1L] / exact - 1), 0.01)
})

test_that("a profile point of a model with two terms searches the other variance", {
  skip_without_native_fit()
  d <- survival::cgd
  d$rifn <- as.numeric(d$treat == "rIFN-g")
  f <- survival::Surv(tstart, tstop, status) ~ treat + age
  fit <- suppressWarnings(coxre(f, data = d, random = ~ (1 + rifn || center)))
  expect_no_warning(p <- as.data.frame(profile(fit, which = "0 + rifn | center",
                                               variances = c(0.01, 0.1, 0.3))))
  expect_identical(nrow(p), 4L)
  expect_true(all(is.finite(p$integrated.loglik)))
  # the estimate is at the lower bound: the profile falls from it
  expect_true(all(diff(p$integrated.loglik[order(p$variance)]) < 0))
})
