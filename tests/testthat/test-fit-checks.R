# Every check of the prepared arguments fires, before any native call.

# With case weights and offsets given, so that the set-up gets them as
# vectors.
right_prep <- function() {
  d <- lung_data()
  n <- nrow(d)
  coxre_prepare(survival::Surv(d$time, d$status), cbind(age = d$age, karno = d$ph.karno),
                strata = d$sex, weights = rep(1, n), offset = double(n),
                groups = list(inst = d$inst, ecog = d$ph.ecog),
                slopes = list(age = list(x = d$age / 10, group = d$sex)),
                theta = c(0.5, 1, 0.2))
}

counting_prep <- function() {
  h <- survival::heart
  coxre_prepare(survival::Surv(h$start, h$stop, h$event),
                cbind(age = h$age, surgery = h$surgery), strata = h$transplant,
                groups = list(id = h$id), theta = 1)
}

# Swaps two stored positions of a sort order (1-based positions).
swap <- function(order, i, j) {
  order[c(i, j)] <- order[c(j, i)]
  order
}

test_that("the prepared arguments describe the coefficient layout", {
  prep <- right_prep()
  s <- prep$setup
  n <- s$obs_count
  expect_identical(prep$counts[c("random", "sparse", "indexed", "coefficients")],
                   list(random = 18L + 4L + 2L, sparse = 18L, indexed = 22L,
                        coefficients = 26L))
  expect_identical(s$block_sizes, rep(1L, 18))
  expect_identical(s$other_random_count, 6L)
  index <- matrix(s$frailty_index, n)
  expect_true(all(index[, 1] < 18 & index[, 2] >= 18 & index[, 2] < 22))
  # The slope's columns: age / 10 within its level of sex, zero elsewhere.
  d <- lung_data()
  covariates <- matrix(s$covariates, n)
  expect_identical(covariates[, 1], ifelse(d$sex == 1, d$age / 10, 0))
  expect_identical(covariates[, 2], ifelse(d$sex == 2, d$age / 10, 0))
  expect_identical(covariates[, 3:4], unname(cbind(d$age, d$ph.karno)))
  expect_identical(colSums(matrix(s$factor_indicator, 24)), c(18, 4))
  expect_identical(prep$penalty$blocks, rep(2, 18))
  expect_identical(diag(prep$penalty$border[, 19:24]), c(1, 1, 1, 1, 5, 5))
  expect_true(coxre_check(prep))
  expect_true(coxre_check(counting_prep()))
})

test_that("each precondition of the set-up is checked", {
  n_right <- right_prep()$setup$obs_count
  cases <- list(
    list("obs_count", function(s) { s$obs_count <- 0L; s }, "obs_count.*at least one"),
    list("integer type", function(s) { s$frailty_index <- as.double(s$frailty_index); s },
         "frailty_index: must be of type integer"),
    list("scalar type", function(s) { s$factor_count <- 2; s }, "factor_count: must be a single integer"),
    list("length", function(s) { s$offset <- s$offset[-1]; s }, "offset: length"),
    list("missing offset", function(s) { s$offset[3] <- NA; s }, "offset: missing"),
    list("weights", function(s) { s$weights[2] <- 0; s }, "weights: must be positive"),
    list("status", function(s) { s$response[n_right + 4] <- 2; s }, "status must be 0 or 1"),
    list("response columns", function(s) { s$response_columns <- 4L; s }, "response_columns"),
    list("efron", function(s) { s$efron <- 2L; s }, "efron"),
    list("sparse updates", function(s) { s$sparse_updates <- -1L; s }, "sparse_updates"),
    list("eps", function(s) { s$convergence_eps <- 0; s }, "convergence_eps"),
    list("tolerance", function(s) { s$chol_tolerance <- -1; s }, "chol_tolerance"),
    list("index range", function(s) { s$frailty_index[n_right + 1] <- 24L; s },
         "frailty_index: values must lie in 0 .. 23"),
    list("negative index", function(s) { s$frailty_index[1] <- -1L; s }, "frailty_index: values"),
    list("unused last level", function(s) {
      s$frailty_index[s$frailty_index == 21L] <- 20L; s }, "does not close the 22 indexed"),
    list("index order", function(s) {
      s$frailty_index[n_right + 1] <- s$frailty_index[1]; s }, "increase strictly"),
    list("second factor in a block", function(s) {
      s$frailty_index[n_right + 1] <- 17L; s$frailty_index[1] <- 0L; s },
      "only the first factor"),
    list("blocks beyond the indexed", function(s) {
      s$block_sizes <- c(s$block_sizes, 1L, 1L, 1L, 1L, 1L); s$block_count <- 23L
      s$other_random_count <- 1L; s }, "blocks cover 23 coefficients"),
    list("indicator", function(s) { s$factor_indicator[5] <- 2L; s }, "factor_indicator"),
    list("offsets of another type", function(s) { s$offset <- FALSE; s }, "offset: must be of type double"),
    list("columns", function(s) { s$covariates <- list(1, 2); s }, "covariates: 2 columns, expected 4"),
    list("column length", function(s) {
      s$covariates <- lapply(1:4, function(j) s$covariates[(j - 1) * n_right + seq_len(n_right - 1L)])
      s }, "covariates: length"),
    list("constant covariate", function(s) {
      s$covariates[2 * n_right + seq_len(n_right)] <- 7; s }, "fixed covariate 1 \\(age\\) is constant"),
    list("strata count", function(s) { s$strata_count <- 0L; s }, "strata_count"),
    list("strata ends", function(s) { s$strata <- rev(s$strata); s }, "strata: the ends"),
    list("strata last end", function(s) { s$strata[2] <- s$strata[2] - 1L; s }, "strata: the ends"),
    list("not a permutation", function(s) { s$sort_order[2] <- s$sort_order[1]; s },
         "not a permutation"),
    list("order out of range", function(s) { s$sort_order[2] <- 1000L; s }, "not a permutation"),
    list("strata mixed", function(s) { s$sort_order <- swap(s$sort_order, 1, n_right); s },
         "does not list the strata"),
    list("not decreasing", function(s) { s$sort_order <- swap(s$sort_order, 1, 40); s },
         "not by decreasing time"))
  for (case in cases) {
    prep <- right_prep()
    prep$setup <- case[[2]](prep$setup)
    expect_error(coxre_check(prep), case[[3]], info = case[[1]])
  }
})

test_that("counting-process orders and intervals are checked", {
  prep <- counting_prep()
  n <- prep$setup$obs_count
  response <- unclass(prep$setup$response)
  start <- response[seq_len(n)]
  stop <- response[n + seq_len(n)]
  first_stop <- prep$setup$sort_order[1] + 1L
  cases <- list(
    list("start at stop", function(s) { s$response[first_stop] <- stop[first_stop]; s },
         "start must be below stop"),
    list("stop order", function(s) { s$sort_order <- swap(s$sort_order, 1, 30); s },
         "stop order is not by decreasing stop time"),
    list("start order", function(s) {
      o <- s$sort_order[n + seq_len(n)] + 1L
      i <- which(diff(start[o]) < 0)[1]
      s$sort_order <- swap(s$sort_order, n + i, n + i + 1L); s },
      "start order is not by decreasing start time"),
    list("start order strata", function(s) {
      s$sort_order <- swap(s$sort_order, n + 1, 2L * n); s }, "start order does not list the strata"),
    list("one order only", function(s) { s$sort_order <- s$sort_order[seq_len(n)]; s },
         "sort_order: length"))
  for (case in cases) {
    prep <- counting_prep()
    prep$setup <- case[[2]](prep$setup)
    expect_error(coxre_check(prep), case[[3]], info = case[[1]])
  }
})

test_that("penalty matrices are checked against the fit", {
  prep <- right_prep()
  good <- prep$penalty
  expect_identical(coxre_check_penalty(prep, good), good)
  coupled <- good
  coupled$border[1, 23] <- coupled$border[5, 19] <- 0.1
  inside <- good
  inside$border[1, 20] <- inside$border[2, 19] <- 0.1
  expect_identical(coxre_check_penalty(prep, inside), inside)
  cancelling <- good
  cancelling$blocks[1:18] <- c(rep(1, 9), rep(-1, 9))
  cases <- list(
    list("block sizes", within(good, block_sizes <- rep(1L, 17)), "block sizes differ"),
    list("blocks", within(good, blocks <- blocks[-1]), "blocks must hold 18 values"),
    list("border shape", within(good, border <- border[-1, ]), "border must be a 6 x 24"),
    list("non-finite", within(good, blocks[2] <- Inf), "non-finite"),
    list("asymmetric", within(good, border[1, 20] <- 0.3), "must be symmetric"),
    list("off-block value", within(good, off_block <- 1), "between blocks must be 0"),
    list("coupling", coupled, "couples the coefficients of grouping factor ecog"),
    list("zero centring sum", cancelling, "for grouping factor inst is 0"))
  for (case in cases)
    expect_error(coxre_check_penalty(prep, case[[2]]), case[[3]], info = case[[1]])
})

test_that("the preparation rejects unusable input", {
  d <- lung_data()
  y <- survival::Surv(d$time, d$status)
  x <- cbind(age = d$age)
  cases <- list(
    list(function() coxre_prepare(survival::Surv(d$time, d$status, type = "left"), x, theta = NULL),
         "Surv type \"left\""),
    list(function() coxre_prepare(cbind(d$time, d$status + 1), x), "status must be 0"),
    list(function() coxre_prepare(cbind(d$time, d$time, d$status), x),
         "start < stop \\(first offending row: 1\\)"),
    list(function() coxre_prepare(y, x, groups = list(g = d$inst[-1]), theta = 1),
         "groups\\[\\[\"g\"\\]\\]: length"),
    list(function() coxre_prepare(y, x, groups = list(g = d$inst), theta = c(1, 2)),
         "one variance per grouping factor"),
    list(function() coxre_prepare(y, x, groups = list(g = d$inst)), "neither"),
    list(function() coxre_prepare(y, NULL, theta = numeric(0)), "no coefficients"),
    list(function() coxre_prepare(y, replace(x, 3, NA)), "x: missing"),
    list(function() coxre_prepare(y, x, weights = -d$age), "weights: must be positive"),
    list(function() coxre_prepare(y, x, control = coxre_control(sparse_updates = 2)),
         "sparse_updates"),
    list(function() coxre_prepare(y, x, groups = list(g = d$inst), theta = 0),
         "variances must be positive"),
    list(function() coxre_prepare(y, x, groups = list(g = d$inst),
                                  penalty = list(block_sizes = rep(1, 30), blocks = rep(1, 30),
                                                 border = matrix(0, 0, 30))),
         "only the first grouping factor's 18 levels"))
  for (i in seq_along(cases))
    expect_error(cases[[i]][[1]](), cases[[i]][[2]], info = i)
})

test_that("a session checks its arguments before the set-up", {
  prep <- right_prep()
  prep$setup$sort_order[2] <- prep$setup$sort_order[1]
  expect_error(coxre_session(prep, function(iterate) iterate()), "not a permutation")
  expect_false(coxre_fit_in_progress())
})

test_that("a preparation from the model frame trusts its own sort orders, and a session checks any other", {
  d <- lung_data()
  y <- survival::Surv(d$time, d$status)
  prep <- coxre_prepare(y, cbind(age = d$age), strata = d$sex, groups = list(inst = d$inst),
                        theta = 0.5, response_summary = coxre_response_summary(y),
                        validated = TRUE)
  expect_identical(prep$setup$sort_order, order(as.integer(factor(d$sex)), -d$time) - 1L)
  expect_true(coxre_check(prep, orders = FALSE))
  bad <- prep
  bad$setup$sort_order <- swap(bad$setup$sort_order, 1, 40)
  expect_true(coxre_check(bad, values = FALSE, orders = FALSE))
  expect_error(coxre_check(bad), "not by decreasing time")
  expect_error(coxre_session(bad, function(iterate) iterate()), "not by decreasing time")
  expect_false(coxre_fit_in_progress())
})
