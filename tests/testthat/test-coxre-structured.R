# Structured random effects: relationship matrices, correlated intercepts
# and slopes, nested terms.  Fits at given covariances are checked against
# coxph with ridge(Z C) (C the Cholesky factor of the covariance), the
# Laplace criterion against the one computed from those ridge fits, and the
# maximum-likelihood estimates against the maximum of that criterion.

structured_sigma <- function()
  matrix(c(0.6, 0.2, 0.1, 0.2, 0.4, 0.1, 0.1, 0.1, 0.3), 3)

expect_matches_ridge <- function(fit, ridge, random, label) {
  expect_lt(max(abs(fit$coefficients / ridge$fixed - 1)), 1e-6, label = label)
  expect_lt(max(abs(random - ridge$random)), 1e-5 * max(abs(ridge$random)), label = label)
}

test_that("a relationship matrix listed in another order, with levels without data, gives coxph's ridge fit", {
  skip_without_native_fit()
  K <- nuclear_families(24)
  d <- family_data(K, 0.8, seed = 11)
  set.seed(5)
  shuffled <- sample(nrow(K))
  Kp <- K[shuffled, shuffled]
  ridge <- ridge_fit(d, "x", level_indicators(d$id, rownames(K)), 0.8 * K)
  for (sparse in c(TRUE, FALSE)) {
    label <- sprintf("sparse = %s", sparse)
    fit <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                 relationship = list(id = Kp), variance = 0.8,
                 control = coxre_tight(sparse = sparse, iter.min = if (sparse) 60L else 1L))
    expect_true(fit$converged, label = label)
    expect_identical(fit$random.terms$storage, if (sparse) "sparse" else "dense", label = label)
    # every member of K has an effect, also the parents without data
    expect_setequal(names(fit$random$id), rownames(K))
    expect_identical(fit$ngroups, c(id = nrow(K)))
    expect_matches_ridge(fit, ridge, unname(fit$random$id[rownames(K)]), label)
    if (!sparse)
      expect_lt(abs(fit$integrated.loglik - ridge$criterion), 1e-6)
  }
  # a Matrix and a bdsmatrix of the same K give the same fit
  sizes <- rle(sub("[pc][0-9]$", "", rownames(K)))$lengths
  dense <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                 relationship = list(id = K), variance = 0.8, control = coxre_tight())
  for (other in list(Matrix::Matrix(Kp, sparse = TRUE), Matrix::Matrix(Kp, sparse = FALSE),
                    as.bdsmatrix(K, sizes))) {
    again <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                   relationship = list(id = other), variance = 0.8, control = coxre_tight())
    expect_equal(again$coefficients, dense$coefficients, tolerance = 1e-10)
    expect_equal(again$random$id[rownames(K)], dense$random$id[rownames(K)], tolerance = 1e-9)
    expect_equal(again$integrated.loglik, dense$integrated.loglik, tolerance = 1e-10)
  }
  expect_identical(names(VarCorr(dense)), "id")
  expect_identical(dim(VarCorr(dense)$id), c(1L, 1L))
})

test_that("the maximum-likelihood relationship variance maximizes the ridge fits' Laplace criterion", {
  skip_without_native_fit()
  K <- nuclear_families(60)
  d <- family_data(K, 1.5, seed = 2)
  Z <- level_indicators(d$id, rownames(K))
  ml <- coxre(Surv(time, status) ~ x, data = d, random = ~ id, relationship = list(id = K),
              control = coxre_tight(sparse = FALSE))
  best <- stats::optimize(function(l) ridge_fit(d, "x", Z, exp(l) * K)$criterion,
                          c(log(0.05), log(20)), maximum = TRUE, tol = 1e-6)
  expect_lt(abs(ml$variance[["id"]] / exp(best$maximum) - 1), 2e-3)
  expect_gte(ml$integrated.loglik, best$objective - 1e-6)
})

test_that("correlated intercepts and slopes, and correlated slopes alone, give coxph's ridge fit", {
  skip_without_native_fit()
  d <- grouped_data(15, 30, structured_sigma(), seed = 3)
  ind <- level_indicators(d$g, levels(d$g))
  cases <- list(
    list(random = ~ (x1 | g), name = "x1 | g", Z = cbind(ind, ind * d$x1),
         columns = c("(Intercept)", "x1"), Sigma = matrix(c(0.5, 0.15, 0.15, 0.3), 2)),
    list(random = ~ (1 + x1 + x2 | g), name = "1 + x1 + x2 | g",
         Z = cbind(ind, ind * d$x1, ind * d$x2), columns = c("(Intercept)", "x1", "x2"),
         Sigma = structured_sigma()),
    list(random = ~ (0 + x1 + x2 | g), name = "0 + x1 + x2 | g",
         Z = cbind(ind * d$x1, ind * d$x2), columns = c("x1", "x2"),
         Sigma = matrix(c(0.4, -0.1, -0.1, 0.2), 2)))
  for (case in cases) {
    fit <- coxre(Surv(time, status) ~ x1 + x2, data = d, random = case$random,
                 variance = list(case$Sigma), control = coxre_tight())
    ridge <- ridge_fit(d, "x1 + x2", case$Z, kronecker(case$Sigma, diag(nlevels(d$g))))
    b <- ranef(fit)[[case$name]]
    expect_s3_class(b, "data.frame")
    expect_identical(colnames(b), case$columns, label = case$name)
    expect_identical(rownames(b), levels(d$g), label = case$name)
    expect_matches_ridge(fit, ridge, unlist(b, use.names = FALSE), case$name)
    expect_lt(abs(fit$integrated.loglik - ridge$criterion), 1e-6, label = case$name)
    expect_equal(unname(VarCorr(fit)[[case$name]]), case$Sigma)
    named <- coxre(Surv(time, status) ~ x1 + x2, data = d, random = case$random,
                   variance = stats::setNames(list(case$Sigma), case$name),
                   control = coxre_tight())
    expect_identical(named$coefficients, fit$coefficients, label = case$name)
    expect_identical(dimnames(VarCorr(fit)[[case$name]]), list(case$columns, case$columns))
  }
})

test_that("the maximum-likelihood covariance of an intercept and slope maximizes the ridge fits' criterion", {
  skip_without_native_fit()
  d <- grouped_data(20, 30, structured_sigma(), seed = 2)
  ind <- level_indicators(d$g, levels(d$g))
  Z <- cbind(ind, ind * d$x1)
  ml <- coxre(Surv(time, status) ~ x1 + x2, data = d, random = ~ (1 + x1 | g),
              control = coxre_tight())
  criterion <- function(par)
    ridge_fit(d, "x1 + x2", Z, kronecker(from_log_cholesky(par, 2L), diag(20)))$criterion
  best <- stats::optim(log_cholesky(diag(0.3, 2)), criterion,
                       control = list(fnscale = -1, reltol = 1e-12, maxit = 400))
  Sigma <- from_log_cholesky(best$par, 2L)
  expect_lt(max(abs(VarCorr(ml)[[1L]] - Sigma)), 5e-3 * max(abs(Sigma)))
  expect_gte(ml$integrated.loglik, best$value - 1e-6)
  expect_identical(attr(logLik(ml), "df"), 2L + 3L)
  # the printed table shows the standard deviations and the correlation
  printed <- capture.output(print(ml))
  corr <- Sigma[1, 2] / sqrt(Sigma[1, 1] * Sigma[2, 2])
  shown <- sprintf("x1 .*%s.* %s$", sprintf("%.3f", sqrt(ml$covariance[[1]][2, 2])),
                   sprintf("%.3f", stats::cov2cor(ml$covariance[[1]])[2, 1]))
  expect_true(any(grepl(shown, printed)), label = shown)
  expect_lt(abs(stats::cov2cor(ml$covariance[[1]])[2, 1] - corr), 0.02)
})

test_that("(1 | a/b) is a + a:b, and a:b is a grouping factor", {
  skip_without_native_fit()
  d <- grouped_data(12, 30, structured_sigma(), seed = 4)
  d$a <- factor(sprintf("a%d", (as.integer(d$g) - 1L) %/% 3L))
  d$ab <- paste(d$a, d$g, sep = ":")
  for (variance in list(c(0.4, 0.3), NULL)) {
    # by maximum likelihood the variance of a, 4 levels, goes to the bound
    fit <- function(random) {
      if (!is.null(variance))
        return(coxre(Surv(time, status) ~ x1, data = d, random = random,
                     variance = variance, control = coxre_tight()))
      expect_warning(out <- coxre(Surv(time, status) ~ x1, data = d, random = random,
                                  control = coxre_tight()),
                     "the variance of a is at the lower bound")
      out
    }
    nested <- fit(~ (1 | a/g))
    crossed <- fit(~ a + a:g)
    written <- fit(~ a + ab)
    expect_identical(nested$random.terms$name, c("a", "a:g"))
    expect_identical(nested$coefficients, crossed$coefficients)
    expect_equal(nested$coefficients, written$coefficients, tolerance = 1e-10)
    expect_equal(unname(nested$random$`a:g`[d$ab]), unname(written$random$ab[d$ab]),
                 tolerance = 1e-9)
    expect_equal(unname(nested$variance), unname(written$variance), tolerance = 1e-6)
    expect_equal(nested$integrated.loglik, written$integrated.loglik, tolerance = 1e-10)
    expect_equal(unname(predict(nested, d[1:5, ], reference = "zero")),
                 nested$linear.predictors[1:5],
                 tolerance = 1e-12)
  }
})

test_that("a relationship term's levels need no sorting: the same fit from labels or a factor", {
  skip_without_native_fit()
  K <- nuclear_families(30)
  d <- family_data(K, 0.8, seed = 5)
  # the data in another order than K's, so that first appearance differs
  # from both K's order and the sorted one
  d <- d[rev(seq_len(nrow(d))), ]
  fit <- function(data, K)
    coxre(Surv(time, status) ~ x, data = data, random = ~ id, relationship = list(id = K),
          variance = 0.8)
  labels <- fit(d, K)
  as_factor <- fit(transform(d, id = factor(id)), K)
  expect_identical(coef(labels), coef(as_factor))
  expect_identical(labels$random, as_factor$random)
  expect_identical(labels$random.condvar, as_factor$random.condvar)
  expect_identical(labels$integrated.loglik, as_factor$integrated.loglik)
  # numbers as ids: the levels a message lists come in numeric order
  numbered <- transform(d, id = match(id, rownames(K)))
  K_numbered <- K
  dimnames(K_numbered) <- list(seq_len(nrow(K)), seq_len(nrow(K)))
  expect_identical(unname(fit(numbered, K_numbered)$random$id), unname(labels$random$id))
  observed <- sort(unique(numbered$id))
  drop <- observed[c(9L, 10L, 40L)]
  partial <- K_numbered[-drop, -drop]
  expect_error(fit(numbered, partial),
               sprintf("has no row for level %s of id", paste(drop, collapse = ", ")))
})

test_that("relationship and covariance errors name the failing argument, block or level", {
  skip_without_native_fit()
  K <- nuclear_families(6)
  d <- family_data(K, 0.8, seed = 1)
  f <- Surv(time, status) ~ x
  asymmetric <- K
  asymmetric["f01c1", "f01p2"] <- 0.4
  indefinite <- K
  indefinite["f03p1", "f03p2"] <- indefinite["f03p2", "f03p1"] <- 0.99
  indefinite["f03c1", "f03p1"] <- indefinite["f03p1", "f03c1"] <- 0.99
  indefinite["f03c1", "f03p2"] <- indefinite["f03p2", "f03c1"] <- -0.99
  partial <- K[-match("f04c1", rownames(K)), -match("f04c1", rownames(K))]
  d$x2 <- d$x^2
  cases <- list(
    list(quote(coxre(f, data = d, random = ~ id, relationship = list(id = asymmetric),
                     variance = 1)),
         "^relationship: the matrix of id is not symmetric \\(row f01c1, column f01p2\\)"),
    list(quote(coxre(f, data = d, random = ~ id, relationship = list(id = indefinite),
                     variance = 1)),
         "^relationship: the matrix of id is not positive definite: the factorization fails at level f03c1 \\(in the block of levels f03p1, f03p2, f03c1"),
    list(quote(coxre(f, data = d, random = ~ id, relationship = list(id = unname(K)),
                     variance = 1)),
         "^relationship: the matrix of id has no dimnames"),
    list(quote(coxre(f, data = d, random = ~ id, relationship = list(family = K),
                     variance = 1)),
         "^relationship: the random formula has no term family \\(its terms are id\\)"),
    list(quote(coxre(f, data = d, random = ~ id, relationship = list(id = partial),
                     variance = 1)),
         "^relationship: the matrix of id has no row for level f04c1 of id"),
    list(quote(coxre(f, data = d, random = ~ id, relationship = K, variance = 1)),
         "^relationship: must be a list of matrices named by random terms"),
    list(quote(coxre(f, data = d, random = ~ (x2 | id), relationship = list(`x2 | id` = K))),
         "^relationship: term x2 \\| id has 2 coefficients per level"),
    list(quote(coxre(f, data = d, random = ~ (x2 | id), variance = 1)),
         "^variance: term x2 \\| id needs a 2 x 2 covariance matrix"),
    list(quote(coxre(f, data = d, random = ~ (x2 | id), variance = list(diag(c(1, -1))))),
         "^variance: the covariance matrix of term x2 \\| id must be symmetric and positive definite"))
  for (case in cases) {
    label <- deparse1(case[[1]])
    expect_error(eval(case[[1]]), case[[2]], label = label)
  }
})

test_that("storage: few random coefficients are dense; sparse trouble says what helps", {
  skip_without_native_fit()
  cgd <- survival::cgd
  f <- Surv(tstart, tstop, status) ~ treat + age + inherit
  # 13 centres with a slope: the automatic choice is dense and converges
  auto <- coxre(f, data = cgd, random = ~ center + (0 + age | center), variance = c(0.1, 1e-4))
  expect_identical(auto$random.terms$storage, c("dense", "dense"))
  expect_true(auto$converged)
  exact <- coxre(f, data = cgd, random = ~ center + (0 + age | center), variance = c(0.1, 1e-4),
                 sparse = FALSE)
  expect_identical(auto$coefficients, exact$coefficients)
  expect_warning(coxre(f, data = cgd, random = ~ center + (0 + age | center),
                       variance = c(0.1, 1e-4), sparse = TRUE, iter.max = 3L),
                 "iteration limit reached.*sparse = FALSE")
  expect_error(coxre(f, data = cgd, random = ~ center + (0 + age | center), sparse = TRUE,
                     engine = "coxfit"),
               "coefficients are not finite.*sparse = FALSE")
  # many levels and event times: the automatic choice is sparse
  K <- nuclear_families(150)
  d <- family_data(K, 0.8, seed = 3)
  many <- coxre(Surv(time, status) ~ x, data = d, random = ~ id, relationship = list(id = K),
                variance = 0.8)
  expect_gt(length(unique(d$time[d$status == 1])) * nrow(K)^2, 2.5e7)
  expect_identical(many$random.terms$storage, "sparse")
})

test_that("a connected set too large for a diagonal block goes to the border", {
  skip_without_native_fit()
  families <- nuclear_families(10)
  # 120 levels related along a chain: one connected set
  chain <- diag(120)
  chain[cbind(1:119, 2:120)] <- chain[cbind(2:120, 1:119)] <- 0.4
  ids <- sprintf("c%03d", 1:120)
  K <- matrix(0, nrow(families) + 120, nrow(families) + 120,
              dimnames = rep(list(c(rownames(families), ids)), 2))
  K[seq_len(nrow(families)), seq_len(nrow(families))] <- families
  K[nrow(families) + 1:120, nrow(families) + 1:120] <- chain
  set.seed(8)
  d <- data.frame(id = sample(rownames(K)[!grepl("p1$", rownames(K))], 150, replace = TRUE),
                  x = rnorm(150))
  d$time <- rexp(150, exp(0.5 * d$x))
  d$status <- rbinom(150, 1, 0.8)
  fit <- coxre(Surv(time, status) ~ x, data = d, random = ~ id, relationship = list(id = K),
               variance = 0.7, control = coxre_tight(sparse = TRUE, iter.min = 60L))
  expect_identical(fit$random.terms$storage, "sparse")
  ridge <- ridge_fit(d, "x", level_indicators(d$id, rownames(K)), 0.7 * K)
  expect_matches_ridge(fit, ridge, unname(fit$random$id[rownames(K)]), "chain and families")
  # the same K as a bdsmatrix with the chain in its border
  sizes <- rle(sub("[pc][0-9]$", "", rownames(families)))$lengths
  again <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                 relationship = list(id = as.bdsmatrix(K, sizes)), variance = 0.7,
                 control = coxre_tight(sparse = TRUE, iter.min = 60L))
  expect_equal(again$random$id[rownames(K)], fit$random$id[rownames(K)], tolerance = 1e-9)
})

test_that("connected sets all beyond the block limit are the blocks of the sparse storage", {
  skip_without_native_fit()
  cases <- list(
    list(name = "chains of 110", K = chain_sets(3, 110), n = 600),
    list(name = "genomic", K = genomic_relationship(360, 720, seed = 1), n = 360))
  for (case in cases) {
    d <- relationship_data(case$K, case$n, 0.7, seed = 3)
    f <- Surv(time, status) ~ x
    # the automatic choice must take the sparse storage here
    expect_gt(length(unique(d$time[d$status == 1])) * nrow(case$K)^2, 2.5e7)
    exact <- coxre(f, data = d, random = ~ id, relationship = list(id = case$K),
                   variance = 0.7, control = coxre_tight(sparse = FALSE))
    for (sparse in c(NA, TRUE)) {
      label <- sprintf("%s, sparse = %s", case$name, sparse)
      fit <- coxre(f, data = d, random = ~ id, relationship = list(id = case$K),
                   variance = 0.7, control = coxre_tight(sparse = sparse))
      expect_identical(fit$random.terms$storage, "sparse", label = label)
      expect_true(fit$converged, label = label)
      expect_lt(abs(fit$coefficients / exact$coefficients - 1), 1e-6, label = label)
      expect_lt(max(abs(fit$random$id - exact$random$id[names(fit$random$id)])),
                1e-5 * max(abs(exact$random$id)), label = label)
    }
  }
  # one set in one block: the block-limited information is the exact one,
  # and so is the maximum-likelihood estimate
  case <- cases[[2L]]
  d <- relationship_data(case$K, case$n, 0.7, seed = 3)
  ml <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
              relationship = list(id = case$K))
  exact <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                 relationship = list(id = case$K), sparse = FALSE)
  expect_identical(ml$random.terms$storage, "sparse")
  expect_lt(abs(ml$variance[["id"]] / exact$variance[["id"]] - 1), 1e-4)
  expect_lt(abs(ml$integrated.loglik - exact$integrated.loglik), 1e-6)
})

test_that("a relationship beside another intercept, and on a slope, gives coxph's ridge fit", {
  skip_without_native_fit()
  K <- nuclear_families(30)
  # five unrelated levels without data at the end of K
  extra <- sprintf("z%02d", 1:5)
  K2 <- matrix(0, nrow(K) + 5, nrow(K) + 5, dimnames = rep(list(c(rownames(K), extra)), 2))
  K2[seq_len(nrow(K)), seq_len(nrow(K))] <- K
  diag(K2)[nrow(K) + 1:5] <- 1
  d <- family_data(K, 0.8, seed = 4)
  d$fam <- substr(d$id, 1, 3)
  families <- sort(unique(d$fam))
  Z <- cbind(level_indicators(d$id, rownames(K2)), level_indicators(d$fam, families))
  ridge <- ridge_fit(d, "x", Z, as.matrix(Matrix::bdiag(0.8 * K2, diag(0.3, length(families)))))
  slope_ridge <- ridge_fit(d, "x", level_indicators(d$id, rownames(K2)) * d$x, 0.5 * K2)
  for (sparse in c(TRUE, FALSE)) {
    both <- coxre(Surv(time, status) ~ x, data = d, random = ~ id + fam,
                  relationship = list(id = K2), variance = c(0.8, 0.3),
                  control = coxre_tight(sparse = sparse, iter.min = 60L))
    expect_identical(both$random.terms$storage, c(if (sparse) "sparse" else "dense", "dense"))
    expect_matches_ridge(both, ridge, c(both$random$id[rownames(K2)], both$random$fam[families]),
                         "relationship and family intercepts")
    slope <- coxre(Surv(time, status) ~ x, data = d, random = ~ (0 + x | id),
                   relationship = list(`0 + x | id` = K2), variance = 0.5,
                   control = coxre_tight(sparse = sparse))
    expect_matches_ridge(slope, slope_ridge, slope$random[[1L]][rownames(K2)],
                         "relationship of slopes")
  }
})

test_that("structured maximum-likelihood estimates maximize the criterion the fit reports, in few fits", {
  skip_without_native_fit()
  families <- nuclear_families(60)
  chains <- chain_sets(3, 110)
  cases <- list(
    list(name = "correlated intercept and slope", data = grouped_data(15, 30, structured_sigma(), seed = 3),
         formula = Surv(time, status) ~ x1 + x2, random = ~ (1 + x1 | g), sparse = NA,
         evaluations = 8L),
    list(name = "correlated intercept and slope in level blocks",
         data = grouped_data(60, 25, structured_sigma(), seed = 5),
         formula = Surv(time, status) ~ x1 + x2, random = ~ (1 + x1 | g), sparse = TRUE,
         evaluations = 10L),
    list(name = "families, sparse", data = family_data(families, 1.5, seed = 2),
         formula = Surv(time, status) ~ x, random = ~ id, relationship = list(id = families),
         sparse = TRUE, evaluations = 12L),
    list(name = "connected sets beyond the block limit",
         data = relationship_data(chains, 600, 0.7, seed = 3),
         formula = Surv(time, status) ~ x, random = ~ id, relationship = list(id = chains),
         sparse = NA, evaluations = 8L))
  for (case in cases) {
    ml <- coxre(case$formula, data = case$data, random = case$random,
                relationship = case$relationship, sparse = case$sparse)
    expect_lte(nrow(ml$profile), case$evaluations, label = case$name)
    estimate <- ml$covariance[[1L]]
    at <- function(Sigma)
      coxre(case$formula, data = case$data, random = case$random,
            relationship = case$relationship, variance = list(Sigma),
            control = coxre_tight(sparse = case$sparse, iter.min = 20L))$integrated.loglik
    best <- at(estimate)
    expect_lt(abs(best - ml$integrated.loglik), 1e-6 * abs(best), label = case$name)
    # each variance and covariance moved by 2% either way lowers the criterion
    cells <- which(lower.tri(estimate, diag = TRUE), arr.ind = TRUE)
    for (cell in seq_len(nrow(cells))) for (factor in c(0.98, 1.02)) {
      moved <- estimate
      moved[cells[cell, 1L], cells[cell, 2L]] <- moved[cells[cell, 2L], cells[cell, 1L]] <-
        factor * estimate[cells[cell, 1L], cells[cell, 2L]]
      expect_lt(at(moved), best, label = sprintf("%s, cell %d x %g", case$name, cell, factor))
    }
  }
})
