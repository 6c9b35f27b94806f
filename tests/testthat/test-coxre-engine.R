# The block engine against the exact dense route (the library's fit with
# every random coefficient in the dense border, sparse = FALSE) at given
# covariances: fixed effects within 1e-6 relative, random effects within
# 1e-5 of the largest.

# `groups` groups, slopes on z1 (and z2), times on a grid of `grid` so that
# the dense route's passes are cheap.
engine_slope_data <- function(groups, size, seed, grid = 0.5, counting = FALSE,
                              strata = 1L, weighted = FALSE) {
  set.seed(seed)
  g <- rep(seq_len(groups), each = size)
  n <- length(g)
  z1 <- stats::rnorm(n)
  z2 <- stats::rnorm(n)
  x <- stats::rnorm(n)
  b <- matrix(stats::rnorm(3 * groups), groups) %*% diag(c(0.5, 0.3, 0.2))
  eta <- 0.5 * x + 0.2 * z1 + b[g, 1L] + b[g, 2L] * z1 + b[g, 3L] * z2
  time <- stats::rexp(n, exp(eta))
  censor <- stats::rexp(n, 0.3)
  d <- data.frame(time = ceiling(pmin(time, censor) / grid) * grid,
                  status = as.numeric(time <= censor), x = x, z1 = z1, z2 = z2,
                  g = factor(sprintf("g%03d", g)),
                  s = factor(sample(seq_len(strata), n, replace = TRUE)),
                  w = if (weighted) stats::runif(n, 0.5, 2) else 1)
  if (counting) {
    # two intervals per row, split at a random point
    cut <- d$time * stats::runif(n, 0.2, 0.8)
    first <- transform(d, start = 0, stop = cut, status = 0)
    second <- transform(d, start = cut, stop = time)
    d <- rbind(first, second)
  }
  d
}

engine_fits <- function(formula, data, random, variance, ...) {
  tight <- list(eps = 1e-12, iter.max = 200L)
  blocks <- do.call(coxre, c(list(formula, data = data, random = random, variance = variance,
                                  engine = "blocks", sparse = TRUE), tight, list(...)))
  dense <- do.call(coxre, c(list(formula, data = data, random = random, variance = variance,
                                 engine = "coxfit", sparse = FALSE), tight, list(...)))
  list(blocks = blocks, dense = dense)
}

expect_agreement <- function(fits) {
  expect_identical(fits$blocks$engine, "blocks")
  expect_identical(fits$dense$engine, "coxfit")
  expect_true(fits$blocks$converged)
  fixed <- max(abs(coef(fits$blocks) - coef(fits$dense)) / abs(coef(fits$dense)))
  expect_lt(fixed, 1e-6)
  random <- function(fit) unlist(lapply(fit$random, function(r) unlist(r)))
  b <- random(fits$dense)
  expect_lt(max(abs(random(fits$blocks) - b)) / max(abs(b)), 1e-5)
}

test_that("correlated slopes in level blocks agree with the exact dense route", {
  skip_without_native_fit()
  d <- engine_slope_data(200, 5, seed = 1)
  one <- engine_fits(Surv(time, status) ~ x + z1, d, ~ (1 + z1 | g),
                     list(matrix(c(0.25, 0.03, 0.03, 0.09), 2)))
  expect_agreement(one)
  expect_identical(one$blocks$block.sizes, rep(2L, 200))
  # (the blocks leave entries out; the fit's log-determinant is the exact
  # one, from a sweep of the data)
  expect_identical(one$blocks$log.det, "exact")
  expect_equal(one$blocks$integrated.loglik, one$dense$integrated.loglik, tolerance = 1e-9)
  expect_identical(one$dense$log.det, "exact")
  expect_output(print(one$blocks), "Engine blocks: 1 \\+ z1 \\| g in 200 diagonal blocks of 2; log\\|H_bb\\| exact")
  two <- engine_fits(Surv(time, status) ~ x + z1, d, ~ (1 + z1 + z2 | g),
                     list(matrix(c(0.25, 0.03, 0, 0.03, 0.09, 0.01, 0, 0.01, 0.04), 3)))
  expect_agreement(two)
  alone <- engine_fits(Surv(time, status) ~ x + z1, d, ~ (0 + z1 | g), 0.09)
  expect_agreement(alone)
})

test_that("counting-process data, strata and weights agree with the dense route", {
  skip_without_native_fit()
  V <- list(matrix(c(0.25, 0.03, 0.03, 0.09), 2))
  counting <- engine_slope_data(60, 10, seed = 2, counting = TRUE)
  expect_agreement(engine_fits(Surv(start, stop, status) ~ x + z1, counting,
                               ~ (1 + z1 | g), V))
  stratified <- engine_slope_data(60, 10, seed = 3, strata = 3L, weighted = TRUE)
  expect_agreement(engine_fits(Surv(time, status) ~ x + z1 + strata(s), stratified,
                               ~ (1 + z1 | g), V, weights = quote(w)))
})

# `sets` sets of `size` subjects each with relationship 0.5 ^ |i - j| (an
# AR(1) pattern, a dense matrix with a tridiagonal inverse), or with a
# kernel = TRUE a Gaussian kernel over random points (dense, with a dense
# inverse, as a genomic relationship), one observation per subject.
related_data <- function(sets, size, theta, seed, kernel = FALSE) {
  set.seed(seed)
  ids <- sprintf("s%02dm%04d", rep(seq_len(sets), each = size), rep(seq_len(size), sets))
  block <- if (kernel) exp(-as.matrix(stats::dist(matrix(stats::runif(2 * size), size)))^2 / 0.02) +
                         diag(0.1, size)
           else 0.5^abs(outer(seq_len(size), seq_len(size), "-"))
  b <- as.vector(vapply(seq_len(sets), function(s)
    as.vector(t(chol(theta * block)) %*% stats::rnorm(size)), double(size)))
  x <- stats::rnorm(length(ids))
  time <- stats::rexp(length(ids), exp(0.5 * x + b))
  censor <- stats::rexp(length(ids), 0.3)
  list(block = block, ids = ids,
       data = data.frame(time = ceiling(pmin(time, censor) * 2) / 2,
                         status = as.numeric(time <= censor), x = x, id = ids))
}

# The relationship of related_data()'s sets: its block once per set, named
# by the subjects.
sets_relationship <- function(r) {
  K <- as.matrix(Matrix::bdiag(replicate(length(r$ids) / nrow(r$block), r$block,
                                         simplify = FALSE)))
  dimnames(K) <- list(r$ids, r$ids)
  K
}

test_that("relationship sets of 500 (sparse inverses) and a dense K agree with the dense route", {
  skip_without_native_fit()
  skip_if_not_installed("Matrix")
  r <- related_data(4, 500, 0.6, seed = 4)
  K <- sets_relationship(r)
  sets <- engine_fits(Surv(time, status) ~ x, r$data, ~ id, 0.6,
                      relationship = list(id = K))
  expect_agreement(sets)
  expect_identical(sets$blocks$block.sizes, rep(500L, 4))
  # each set's inverse is tridiagonal: sparse blocks, block-limited
  expect_identical(sets$blocks$log.det, "block-limited")
  dense <- related_data(1, 1000, 0.6, seed = 5, kernel = TRUE)
  K <- dense$block
  dimnames(K) <- list(dense$ids, dense$ids)
  one <- engine_fits(Surv(time, status) ~ x, dense$data, ~ id, 0.6,
                     relationship = list(id = K))
  expect_agreement(one)
  # one block holds every random coefficient: nothing is left out
  expect_identical(one$blocks$log.det, "exact")
  expect_lt(abs(one$blocks$integrated.loglik - one$dense$integrated.loglik), 1e-6)
})

test_that("threads share out the strata: equal to one thread within 1e-10, the same bits again", {
  skip_without_native_fit()
  d <- engine_slope_data(40, 30, seed = 6, strata = 5L, weighted = TRUE)
  counting <- engine_slope_data(40, 15, seed = 7, counting = TRUE, strata = 4L)
  counting$s <- factor(sample(1:4, nrow(counting), replace = TRUE))
  cases <- list(
    slopes = list(Surv(time, status) ~ x + z1 + strata(s), d, ~ (1 + z1 | g),
                  list(matrix(c(0.25, 0.03, 0.03, 0.09), 2))),
    counting = list(Surv(start, stop, status) ~ x + z1 + strata(s), counting, ~ g, 0.3),
    plain = list(Surv(time, status) ~ x + z1 + z2 + strata(s), d, NULL, NULL))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- function(threads, engine = NA)
      coxre(case[[1]], data = case[[2]], random = case[[3]], variance = case[[4]],
            weights = w, threads = threads, engine = engine,
            eps = 1e-12)
    one <- fit(1L, "blocks")
    three <- fit(3L)
    expect_identical(three$engine, "blocks", label = name)
    expect_identical(fit(3L)$coefficients, three$coefficients, label = name)
    expect_identical(fit(3L)$loglik, three$loglik, label = name)
    expect_lt(max(abs(coef(three) - coef(one)) / abs(coef(one))), 1e-10, label = name)
    expect_lt(max(abs(three$var - one$var) / abs(one$var)), 1e-10, label = name)
    expect_lt(abs(three$loglik[2] - one$loglik[2]) / abs(one$loglik[2]), 1e-12, label = name)
    # five strata on two threads or on four: another sharing, the same fit
    expect_lt(max(abs(coef(fit(2L)) - coef(three)) / abs(coef(three))), 1e-10, label = name)
    # and the library's own fit on one thread
    if (name != "slopes") {
      library_fit <- fit(1L, "coxfit")
      expect_lt(max(abs(coef(three) - coef(library_fit)) / abs(coef(library_fit))), 1e-10,
                label = name)
    }
  }
})

test_that("a relationship given by its inverse is the same model as the matrix itself", {
  skip_without_native_fit()
  skip_if_not_installed("Matrix")
  named <- function(m, ids) {
    dimnames(m) <- list(ids, ids)
    m
  }
  large <- related_data(4, 500, 0.6, seed = 4)
  K_large <- named(as.matrix(Matrix::bdiag(replicate(4, large$block, simplify = FALSE))), large$ids)
  small <- related_data(40, 10, 0.6, seed = 8)
  K_small <- named(as.matrix(Matrix::bdiag(replicate(40, small$block, simplify = FALSE))), small$ids)
  exact_zeros <- function(m) {
    m[abs(m) < 1e-12 * max(abs(m))] <- 0
    m
  }
  cases <- list(
    # the sets' inverses tridiagonal, factored sparse
    sparse = list(large, K_large, Matrix::Matrix(exact_zeros(solve(K_large)), sparse = TRUE)),
    # rounding in every entry: factored dense
    dense = list(large, K_large, solve(K_large)),
    # families within the block limit, as diagonal blocks
    families = list(small, K_small, exact_zeros(solve(K_small))))
  # members without observations go last within their set, out of K's own
  # order, where the inverse is read sparse
  unobserved <- large
  unobserved$data <- large$data[seq_len(nrow(large$data)) %% 7L != 3L, ]
  cases$unobserved <- list(unobserved, K_large, cases$sparse[[3]])
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- function(K)
      coxre(Surv(time, status) ~ x, data = case[[1]]$data, random = ~ id, variance = 0.6,
            relationship = list(id = K), eps = 1e-12)
    direct <- fit(case[[2]])
    inverse <- fit(list(inverse = case[[3]]))
    expect_identical(inverse$engine, direct$engine, label = name)
    expect_lt(max(abs(coef(inverse) - coef(direct)) / abs(coef(direct))), 1e-8, label = name)
    b <- unlist(direct$random)
    expect_lt(max(abs(unlist(inverse$random) - b)) / max(abs(b)), 1e-8, label = name)
    # log|K| from the inverse's factor
    expect_equal(inverse$integrated.loglik, direct$integrated.loglik, tolerance = 1e-10,
                 label = name)
    expect_equal(unlist(inverse$random.condvar), unlist(direct$random.condvar),
                 tolerance = 1e-8, label = name)
    # K's diagonal from the inverse, worked out when asked for
    expect_null(inverse$relationship$id$diagonal)
    levels <- factor(case[[1]]$data$id)
    expect_equal(qemb:::coxre_relationship_diagonal(inverse, 1L, levels),
                 qemb:::coxre_relationship_diagonal(direct, 1L, levels), tolerance = 1e-10,
                 label = name)
  }
  # by maximum likelihood too, and what the fit keeps refits and simulates
  families <- cases$families
  ml <- function(K) coxre(Surv(time, status) ~ x, data = families[[1]]$data, random = ~ id,
                          relationship = list(id = K))
  direct <- ml(families[[2]])
  inverse <- ml(list(inverse = families[[3]]))
  expect_equal(unlist(VarCorr(inverse)), unlist(VarCorr(direct)), tolerance = 1e-6)
  expect_equal(inverse$integrated.loglik, direct$integrated.loglik, tolerance = 1e-8)
  expect_length(simulate(inverse, nsim = 1, seed = 1)[[1]], nrow(families[[1]]$data))
  # an inverse that is not positive definite names itself
  broken <- families[[3]]
  broken[1, 1] <- -1
  expect_error(ml(list(inverse = broken)),
               "inverse matrix of id is not positive definite")
})

test_that("a symmetric sparse Matrix read by its stored triangle is the matrix of its general form", {
  skip_without_native_fit()
  skip_if_not_installed("Matrix")
  # the columns of both triangles, as Matrix's own expansion gives them, on
  # random symmetric matrices stored by either triangle, with stored zeros
  # and empty columns
  set.seed(11)
  for (trial in seq_len(60)) {
    q <- sample(c(1L, 2L, 7L, 40L), 1L)
    A <- Matrix::rsparsematrix(q, q, density = stats::runif(1L, 0, 0.4))
    S <- Matrix::forceSymmetric(A + Matrix::t(A), uplo = if (trial %% 2L) "U" else "L")
    S <- methods::as(S, "CsparseMatrix")
    if (trial %% 3L == 0L && length(S@x))
      S@x[seq_along(S@x) %% 2L == 0L] <- 0
    general <- methods::as(methods::as(S, "generalMatrix"), "CsparseMatrix")
    columns <- qemb:::coxre_symmetric_columns(S)
    label <- sprintf("trial %d, q = %d, %s", trial, q, S@uplo)
    expect_identical(columns$p, general@p, label = label)
    expect_identical(columns$i, general@i, label = label)
    expect_identical(columns$x, general@x, label = label)
  }
  # the native reading checks what it reads: a set's columns, and the
  # order the upper triangle needs
  K <- Matrix::forceSymmetric(Matrix::Matrix(0.5^abs(outer(1:6, 1:6, "-")), sparse = TRUE),
                              uplo = "U")
  read <- function(i = K@i, rows = 1:3, given = FALSE, upper = TRUE)
    qemb:::coxre_engine_call(qemb:::C_engine_set_inverse_sparse, K@p, i, K@x, 6L,
                             as.integer(rows), given, FALSE, upper)
  expect_equal(read()$log_det, read(upper = FALSE)$log_det)
  broken <- K@i
  broken[K@p[3L] + 1L] <- 99L  # an entry of column 3
  expect_error(read(i = broken), "rows out of range")
  expect_error(read(rows = c(2, 1, 3)), "rows must ascend")
  expect_error(read(given = TRUE), "must hold both triangles")

  # the same fit from either triangle and from the general form: sets of
  # 500 whose inverses come by bordering (the upper triangle read as it is
  # stored), the same with members without observations, which go last in
  # their set, out of K's order; families within the block limit, whose
  # blocks are read entry by entry; and a set with a dense inverse, which
  # the bordering gives up for the dense route
  large <- related_data(3, 500, 0.6, seed = 4)
  unobserved <- large
  unobserved$data <- large$data[seq_len(nrow(large$data)) %% 7L != 3L, ]
  cases <- list(sets = large, unobserved = unobserved,
                families = related_data(40, 10, 0.6, seed = 8),
                kernel = related_data(1, 300, 0.6, seed = 5, kernel = TRUE))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- function(K)
      coxre(Surv(time, status) ~ x, data = case$data, random = ~ id, variance = 0.6,
            relationship = list(id = K))
    upper <- Matrix::forceSymmetric(Matrix::Matrix(sets_relationship(case), sparse = TRUE),
                                    uplo = "U")
    expect_s4_class(upper, "dsCMatrix")
    general <- fit(methods::as(upper, "generalMatrix"))
    for (stored in list(upper, Matrix::forceSymmetric(upper, uplo = "L"))) {
      label <- sprintf("%s, %s", name, stored@uplo)
      again <- fit(stored)
      expect_identical(coef(again), coef(general), label = label)
      expect_identical(again$random, general$random, label = label)
      expect_identical(again$random.condvar, general$random.condvar, label = label)
      expect_identical(again$integrated.loglik, general$integrated.loglik, label = label)
    }
  }
})

test_that("the variance search's solves with a sparse set's factor equal products with its whole inverse", {
  skip_without_native_fit()
  skip_if_not_installed("Matrix")
  r <- related_data(4, 500, 0.6, seed = 4)
  inverse <- solve(sets_relationship(r))
  inverse[abs(inverse) < 1e-12 * max(abs(inverse))] <- 0
  fit <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id, variance = 0.6,
               relationship = list(id = list(inverse = Matrix::Matrix(inverse, sparse = TRUE))))
  inputs <- qemb:::coxre_refit_inputs(fit)
  prepared <- qemb:::coxre_prepared_model(inputs$frame, inputs$fixed,
                                          qemb:::coxre_random_terms(fit$random.formula), NULL,
                                          fit$relationship, fit$ties, inputs$control)
  prep <- prepared$prep
  expect_true("selected" %in% prep$results)
  penalty <- prepared$model$build(log(0.6))$penalty
  session <- function(results) {
    prep$results <- results
    qemb:::coxre_engine_session(prep, function(iterate) iterate(penalty = penalty))
  }
  selected <- session(prep$results)
  whole <- session(c("factor", "inverse", "random_inverse"))
  expect_true(selected$final$selected)
  expect_length(selected$final$sparse_factors, 4)
  G <- prep$counts$random
  by_factor <- qemb:::coxre_session_solver(selected, G)
  by_inverse <- qemb:::coxre_session_solver(whole, G)
  expect_true(by_factor$selected)
  set.seed(1)
  y <- matrix(rnorm(3 * G), G, 3)
  expected <- by_inverse$solve_random(y)
  expect_lt(max(abs(by_factor$solve_random(y) - expected)) / max(abs(expected)), 1e-10)
  expect_lt(max(abs(by_factor$solve(c(y[, 1], 0)) - by_inverse$solve(c(y[, 1], 0)))) /
              max(abs(expected[, 1])), 1e-10)
  # the selected inverse: the whole inverse's entries on the penalty's
  # pattern alone, as the penalty holds its sets (compact)
  kept <- selected$final$random_inverse
  expect_identical(kept$patterns, penalty$patterns)
  expect_length(kept$blocks, length(penalty$blocks))
  expect_lt(length(penalty$blocks), sum(prep$setup$block_sizes^2) / 8)
  all <- whole$final$random_inverse
  expect_null(all$patterns)
  for (b in seq_along(penalty$patterns)) {
    whole_block <- qemb:::coxre_packed_block(all, b)
    expect_lt(max(abs(qemb:::coxre_packed_block(kept, b)[penalty$patterns[[b]] + 1L] -
                        whole_block[penalty$patterns[[b]] + 1L])) / max(abs(whole_block)),
              1e-12)
  }
  # the compact penalty's products: those of its packed blocks
  packed <- qemb:::coxre_expand_packed(penalty)
  expect_null(packed$patterns)
  expect_equal(qemb:::coxre_packed_multiply(penalty, y, G),
               qemb:::coxre_packed_multiply(packed, y, G), tolerance = 1e-14)
  expect_equal(qemb:::coxre_packed_multiply(packed, y, G),
               qemb:::bds_multiply(c(packed, list(off_block = 0)), y, G), tolerance = 1e-12)
  # the moments the search reads from it
  moment <- qemb:::coxre_model_parametrization(prepared$model)$moments
  b <- whole$value$coefficients[seq_len(G)]
  expect_equal(moment(b, selected$final$random_inverse), moment(b, whole$final$random_inverse),
               tolerance = 1e-12)
  expect_equal(selected$final$inverse$border, whole$final$inverse$border, tolerance = 1e-12)
})

test_that("a fit of the engine held open wraps up each of its fits as a session of its own", {
  skip_without_native_fit()
  skip_if_not_installed("Matrix")
  r <- related_data(3, 200, 0.5, seed = 6)
  fit <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id, variance = 0.5,
               relationship = list(id = sets_relationship(r)),
               control = coxre.control(engine = "blocks", sparse = TRUE))
  inputs <- qemb:::coxre_refit_inputs(fit)
  prepared <- qemb:::coxre_prepared_model(inputs$frame, inputs$fixed,
                                          qemb:::coxre_random_terms(fit$random.formula), NULL,
                                          fit$relationship, fit$ties, inputs$control)
  prep <- prepared$prep
  expect_true(isTRUE(prep$engine))
  prep$results <- c("factor", "conditional", "random_inverse", "selected", "sparse_factor")
  penalties <- lapply(log(c(0.5, 0.3, 0.8)), function(phi) prepared$model$build(phi)$penalty)
  held <- qemb:::coxre_engine_open(prep, 1e-12)
  on.exit(held$release())
  start <- NULL
  for (penalty in penalties) {
    # a fit in the open engine from the last one's coefficients, then a
    # pass without a step elsewhere, as the search measures a gradient
    kept <- held$iterate(penalty, start = start)
    held$iterate(penalty, start = kept$coefficients * 1.01, iter.max = 0L, iter.min = 0L)
    kept <- held$iterate(penalty, start = kept$coefficients, iter.max = 0L, iter.min = 0L)
    ours <- held$wrap_up()
    alone <- qemb:::coxre_engine_session(prep, function(iterate)
      iterate(penalty, start = kept$coefficients, iter.max = 0L, iter.min = 0L), eps = 1e-12)
    expect_identical(kept, alone$value)
    expect_identical(ours$final, alone$final)
    expect_true(ours$final$selected)
    start <- kept$coefficients
  }
  held$release()
  expect_null(held$release())
  # a body that returns nothing forms no wrap-up
  expect_identical(qemb:::coxre_engine_session(prep, function(iterate) {
    iterate(penalties[[1L]])
    NULL
  }), list(value = NULL))
})
