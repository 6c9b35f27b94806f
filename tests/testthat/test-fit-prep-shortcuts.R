# The preparation and its checks take shortcuts on large data (a sum in
# place of an element-wise finiteness test, a factor kept as it is, one sort
# key for one stratum, the range of a column for its constancy).  Each must
# decide exactly as the long way does.

test_that("finiteness is decided exactly, also where the sum overflows", {
  big <- .Machine$double.xmax
  cases <- list(
    list(c(1, 2, 3), TRUE),
    list(numeric(0), TRUE),
    list(c(big, big, big), TRUE),              # the sum overflows, the values are finite
    list(c(-big, -big), TRUE),
    list(c(big, big, Inf), FALSE),
    list(c(big, -Inf), FALSE),
    list(c(Inf, -Inf), FALSE),                 # the sum is NaN
    list(c(1, NaN), FALSE),
    list(c(1, NA), FALSE),
    list(c(big, NA), FALSE),
    list(c(1L, 2L, .Machine$integer.max), TRUE),
    list(c(1L, NA), FALSE),
    list(matrix(c(1, 2, Inf, 4), 2), FALSE))
  for (case in cases) {
    v <- case[[1]]
    expect_identical(coxre_all_finite(v), case[[2]], label = deparse(v))
    expect_identical(coxre_all_finite(v), !anyNA(v) && all(is.finite(v)), label = deparse(v))
  }
})

test_that("huge finite values pass the checks and one non-finite value among them does not", {
  d <- lung_data()
  y <- survival::Surv(d$time, d$status)
  huge <- rep(.Machine$double.xmax / 4, nrow(d))
  huge[1] <- huge[1] / 2                        # not constant
  prep <- coxre_prepare(y, cbind(age = d$age, huge = huge), offset = double(nrow(d)),
                        groups = list(inst = d$inst), theta = 0.5)
  expect_true(coxre_check(prep))
  for (bad in c(Inf, -Inf, NaN, NA)) {
    x <- huge
    x[7] <- bad
    expect_error(coxre_prepare(y, cbind(age = d$age, huge = x), groups = list(inst = d$inst),
                               theta = 0.5), "x: missing or non-finite", label = format(bad))
    s <- prep
    s$setup$covariates[nrow(d) + 7] <- bad
    expect_error(coxre_check(s), "covariates: missing or non-finite", label = format(bad))
    s <- prep
    s$setup$offset[7] <- bad
    expect_error(coxre_check(s), "offset: missing or non-finite", label = format(bad))
  }
})

test_that("a covariate is constant exactly when all its values compare equal", {
  d <- lung_data()
  y <- survival::Surv(d$time, d$status)
  n <- nrow(d)
  nearly <- rep(1, n)
  nearly[n] <- 1 + .Machine$double.eps
  signed_zero <- rep(c(0, -0), length.out = n)   # 0 == -0
  expect_true(coxre_check(coxre_prepare(y, cbind(age = d$age, nearly = nearly),
                                        groups = list(inst = d$inst), theta = 0.5)))
  expect_error(coxre_prepare(y, cbind(age = d$age, zero = signed_zero),
                             groups = list(inst = d$inst), theta = 0.5),
               "fixed covariate 2 \\(zero\\) is constant")
  # the first constant column is named, after a random slope's columns
  prep <- coxre_prepare(y, cbind(age = d$age, karno = d$ph.karno),
                        slopes = list(s = list(x = d$age, group = d$sex)), theta = 1)
  s <- prep
  K <- length(s$setup$covariates) / n
  s$setup$covariates[(K - 1) * n + seq_len(n)] <- 3
  expect_error(coxre_check(s), "fixed covariate 2 \\(karno\\) is constant")
  s$setup$covariates[(K - 2) * n + seq_len(n)] <- -1
  expect_error(coxre_check(s), "fixed covariate 1 \\(age\\) is constant")
})

test_that("grouping factors give the same preparation whatever form they come in", {
  d <- lung_data()
  y <- survival::Surv(d$time, d$status)
  inst <- d$inst
  forms <- list(
    numbers = inst,
    text = sprintf("%03d", inst),                # sorts as the numbers do
    factor = factor(inst),
    unused_levels = factor(inst, levels = c(0, sort(unique(inst)), 99)),
    ordered = factor(inst, ordered = TRUE))
  preps <- lapply(forms, function(g)
    coxre_prepare(y, cbind(age = d$age), groups = list(inst = g), theta = 0.5))
  for (name in names(forms)) {
    expect_identical(preps[[name]]$setup, preps$numbers$setup, label = name)
    expect_identical(preps[[name]]$counts, preps$numbers$counts, label = name)
  }
  expect_identical(preps$numbers$counts$indexed, length(unique(inst)))
})

test_that("the sort orders are stable: ties keep the order of the data", {
  set.seed(5)
  n <- 300
  start <- sample(0:5, n, replace = TRUE)
  stop <- start + sample(1:4, n, replace = TRUE)
  status <- rbinom(n, 1, 0.6)
  x <- cbind(z = rnorm(n))
  for (strata in list(NULL, rep(3, n), sample(c("a", "b", "c"), n, replace = TRUE))) {
    stratum <- if (is.null(strata)) rep(1L, n) else as.integer(factor(strata))
    right <- coxre_prepare(survival::Surv(stop, status), x, strata = strata)
    expect_identical(right$setup$sort_order, order(stratum, -stop, seq_len(n)) - 1L)
    counting <- coxre_prepare(survival::Surv(start, stop, status), x, strata = strata)
    expect_identical(counting$setup$sort_order,
                     c(order(stratum, -stop, seq_len(n)), order(stratum, -start, seq_len(n))) - 1L)
  }
})

test_that("the pivot tolerance leaves out the bound's pass only where the bound cannot matter", {
  # the long way: the data's bound always, then the reduction where the
  # penalty exceeds it
  literal <- function(toler, event_weight, x, slopes, n, penalty_max) {
    bound <- coxre_information_bound(event_weight, x, slopes, n)
    if (!(penalty_max > bound) || bound <= 0) toler else toler * (bound / penalty_max)
  }
  set.seed(11)
  n <- 200
  x <- cbind(a = rnorm(n), b = rexp(n) * 50, c = rbinom(n, 1, 0.1))
  slopes <- list(list(x = range(rnorm(n, 3))))
  events <- 120
  # penalties below, at and above a quarter of the events, and far above
  for (penalty_max in c(0, 1, events / 4 * (1 - 1e-15), events / 4, events / 4 * (1 + 1e-15),
                        40, 1e3, 1e6, 1e12))
    for (case in list(list(x, list()), list(x[, 1, drop = FALSE], slopes),
                      list(matrix(0, n, 0), slopes)))
      expect_identical(coxre_pivot_tolerance(1e-9, events, case[[1]], case[[2]], n, penalty_max),
                       literal(1e-9, events, case[[1]], case[[2]], n, penalty_max),
                       label = sprintf("penalty %g, %d columns", penalty_max, NCOL(case[[1]])))
  # no events: nothing to bound the penalty by
  expect_identical(coxre_pivot_tolerance(1e-9, 0, x, list(), n, 5), 1e-9)
  # a large penalty does lower the tolerance
  expect_lt(coxre_pivot_tolerance(1e-9, events, x, list(), n, 1e12), 1e-9)
})

test_that("the response's Surv object is survival's, built in one pass or by Surv() itself", {
  named <- c(a = 1, b = 2, c = 3)
  labelled <- structure(c(1, 2, 3), label = "days")
  cases <- list(
    list(c(1, 2, 3), c(0, 1, 1)), list(1:3, c(1L, 0L, 1L)), list(c(1, 2, 3), c(TRUE, FALSE, TRUE)),
    list(c(1, 2, 3), c(1, 0, -0)), list(c(-1, 0, 2), c(1, 1, 1)),
    # recoded, refused or carried by Surv() itself
    list(c(1, 2, 3), c(1, 2, 2)), list(c(1, NA, 3), c(1, 0, 0)), list(c(1, Inf, 3), c(1, 0, 0)),
    list(c(1, 2, 3), c(1, NA, 0)), list(c(1, 2, 3), c(0.5, 1, 0)), list(named, c(1, 0, 1)),
    list(labelled, c(1, 0, 1)), list(c(1, 2), c(1, 0, 1)), list(numeric(0), numeric(0)),
    list(c(0, 1, 2), c(1, 2, 3), c(0, 1, 1)), list(0:2, 1:3, c(TRUE, FALSE, TRUE)),
    list(c(0, 1, 2), c(1, 1, 3), c(0, 1, 1)), list(c(0, 1, -Inf), c(1, 2, 3), c(1, 0, 1)),
    list(c(0, 1, 2), c(1, 2, 3), c(0, 2, 1)))
  # as the model frame calls it: on the data's variables by name
  outcome <- function(f, a) {
    data <- stats::setNames(a, c("a", "b", "c")[seq_along(a)])
    call <- as.call(c(list(f), lapply(names(data), as.name)))
    tryCatch(eval(call, data), error = function(e) conditionMessage(e),
             warning = function(w) paste("warning:", conditionMessage(w)))
  }
  for (a in cases)
    expect_identical(outcome(coxre_surv, a), outcome(survival::Surv, a), label = deparse(a))
  d <- data.frame(t = c(3, 1, 2), s = c(1, 0, 1), s2 = c(2, 1, 2))
  for (call in list(quote(Surv(time = t, event = s)), quote(Surv(t, s, type = "right")),
                    quote(Surv(t, s2 == 2)), quote(Surv(t * 2, s))))
    expect_identical(eval(call, d, list2env(list(Surv = coxre_surv))),
                     eval(call, d, list2env(list(Surv = survival::Surv))), label = deparse(call))
})

test_that("the native scans decide as the element-wise R computations do", {
  set.seed(11)
  n <- 400L
  # the response summary: faults in their precedence, events, distinct event times
  literal_summary <- function(y) {
    k <- ncol(y)
    if (!all(is.finite(y))) return(list("finite", NA_integer_, NA_integer_))
    if (!all(y[, k] %in% c(0, 1))) return(list("status", NA_integer_, NA_integer_))
    if (k == 3L && any(y[, 1] >= y[, 2])) return(list("order", which(y[, 1] >= y[, 2])[1L], NA_integer_))
    list("", NA_integer_, sum(y[, k] == 1))
  }
  for (trial in 1:30) {
    stop <- round(runif(n, 1, 20), sample(0:2, 1))
    stop[sample.int(n, 5)] <- if (trial %% 2) -0 else 0
    y <- cbind(start = stop - sample(c(1, 0.5, -1), n, TRUE, c(8, 1, if (trial > 20) 0.02 else 0)),
               stop = stop, status = rbinom(n, 1, 0.6))
    if (trial %% 5 == 0) y[sample.int(n, 1), sample.int(3, 1)] <- sample(c(NA, Inf, -Inf, NaN), 1)
    if (trial %% 7 == 0) y[sample.int(n, 1), 3] <- 2
    for (yk in list(y, y[, 2:3])) {
      got <- coxre_response_summary(yk, times = TRUE)
      want <- literal_summary(yk)
      expect_identical(list(got$fault, got$row, got$events), want)
      expect_identical(got$event_times,
                       if (want[[1]] == "") length(unique(yk[yk[, ncol(yk)] == 1, ncol(yk) - 1L]))
                       else NA_integer_)
    }
  }
  # the product of a design with coefficients
  x <- cbind(a = rnorm(n), b = rnorm(n) * 1e10, c = rnorm(n))
  beta <- c(0.3, -1e-10, 7)
  literal <- double(n)
  for (j in 1:3) literal <- literal + beta[j] * x[, j]
  expect_identical(coxre_design_product(x, n, beta), literal)
  columns <- list(a = x[, 1], b = sample.int(5L, n, TRUE), c = x[, 3])
  literal <- double(n)
  for (j in 1:3) literal <- literal + beta[j] * columns[[j]]
  expect_identical(coxre_design_product(columns, n, beta), literal)
  expect_identical(coxre_design_product(matrix(0, n, 0), n, double(0)), double(n))
  # a level's effect added to the linear predictors
  t <- list(factor = factor(sample(c("u", "v", "w"), n, TRUE), levels = c("w", "u", "v")))
  B <- matrix(c(0.5, -1e-17, 3), 3, 1, dimnames = list(c("w", "u", "v"), "(Intercept)"))
  lp <- rnorm(n)
  expect_identical(coxre_add_term_effects(lp, t, B), lp + coxre_term_effects(t, B))
  # both on threads, from 10^5 rows on: the same bits
  N <- 250001L
  big <- list(a = rnorm(N), b = sample.int(5L, N, TRUE), c = rnorm(N) * 1e10)
  literal <- double(N)
  for (j in 1:3) literal <- literal + beta[j] * big[[j]]
  expect_identical(coxre_design_product(big, N, beta, threads = 3L), literal)
  expect_identical(coxre_design_product(do.call(cbind, big), N, beta, threads = 7L), literal)
  t$factor <- factor(sample(c("u", "v", "w"), N, TRUE), levels = c("w", "u", "v"))
  t$factor[5] <- NA
  expect_identical(coxre_add_term_effects(literal, t, B, threads = 3L),
                   literal + coxre_term_effects(t, B))
  # the design's matrix of its columns
  columns$b[3] <- NA
  columns$c[4] <- -0
  literal <- cbind(a = columns$a, b = as.double(columns$b), c = columns$c)
  expect_identical(coxre_column_matrix(columns, n, names(columns)), literal)
  expect_identical(coxre_column_matrix(list(), n, character(0)),
                   matrix(0, n, 0, dimnames = list(NULL, character(0))))
})

test_that("the check of a sort order finds each fault where the element-wise check does", {
  set.seed(12)
  n <- 300L
  ends <- c(100L, 180L, 300L)
  stratum <- rep(1:3, diff(c(0L, ends)))
  time <- round(runif(n, 0, 30))
  y <- cbind(time = time, status = 1)
  sorted <- order(stratum, -time) - 1L
  # the first rise within a stratum, as positions of the sorted order
  first_rise <- function(o) {
    v <- time[o + 1L]
    rises <- which(diff(v) > 0)
    rises[!(rises %in% ends)][1L]
  }
  message_of <- function(o, s = stratum, e = ends)
    tryCatch({ coxre_check_order(o, 0L, s, e, y, 1L, "time", "order"); "" },
             error = function(err) conditionMessage(err))
  expect_identical(message_of(sorted), "")
  expect_identical(message_of(order(-time) - 1L, rep(1L, n), n), "")
  for (trial in 1:40) {
    o <- sorted
    at <- sample.int(n, 2)
    o[at] <- o[rev(at)]
    rise <- first_rise(o)
    mixed <- !identical(stratum[o + 1L], stratum)
    want <- if (mixed) "does not list the strata"
            else if (!is.na(rise)) sprintf("positions %d and %d", rise - 1L, rise) else ""
    got <- message_of(o)
    if (want == "") expect_identical(got, "") else expect_match(got, want, fixed = TRUE)
  }
  expect_match(message_of(replace(sorted, 5L, sorted[6L])), "not a permutation")
  expect_match(message_of(replace(sorted, 5L, n)), "not a permutation")
  expect_match(message_of(replace(sorted, 5L, NA_integer_)), "not a permutation")
  # one stratum: every observation must be in stratum 1
  expect_match(message_of(order(-time) - 1L, replace(rep(1L, n), 3L, 2L), n),
               "does not list the strata")
})

test_that("strata() of the model frame is survival's, shortcut or not", {
  d <- list(f = factor(c("b", "a", "c", "a"), levels = c("c", "b", "a")),
            unused = factor(c("b", "a", "b", "a"), levels = c("a", "b", "z")),
            missing = factor(c("a", NA, "b", "a")), ordered = factor(1:4, ordered = TRUE),
            named = stats::setNames(factor(c("x", "y", "x", "y")), letters[1:4]),
            sex = c(1L, 2L, 2L, 1L), chr = c("u", "v", "u", "u"), g = factor(c(1, 1, 2, 2)))
  calls <- list(quote(strata(f)), quote(strata(unused)), quote(strata(missing)),
                quote(strata(ordered)), quote(strata(named)), quote(strata(sex)),
                quote(strata(chr)), quote(strata(f, g)), quote(strata(f, shortlabel = TRUE)),
                quote(strata(sex + 1L)), quote(strata(factor(chr))))
  for (call in calls) {
    s <- eval(call, d, list2env(list(strata = survival::strata)))
    expect_identical(eval(call, d, list2env(list(strata = coxre_strata))), s, label = deparse(call))
    if (coxre_plain_factor(s))
      expect_identical(s, droplevels(s))
  }
  expect_false(coxre_plain_factor(d$unused))
  expect_false(coxre_plain_factor(d$named))
  expect_true(coxre_plain_factor(d$f))
})

test_that("the native sort orders are R's stable order(), by stratum and decreasing time", {
  set.seed(13)
  n <- 2000L
  literal <- function(time, stratum)
    (if (max(stratum) == 1L) order(time, decreasing = TRUE, method = "radix")
     else order(stratum, time, decreasing = c(FALSE, TRUE), method = "radix")) - 1L
  times <- list(
    round(runif(n, 0, 50)),                         # whole units, many ties
    rnorm(n) * 10^sample(-300:300, n, TRUE),        # every exponent, both signs
    sample(c(0, -0, 1, -1, .Machine$double.xmax, -.Machine$double.xmin), n, TRUE),
    rep(7, n),                                      # one value: every digit shared
    runif(n))
  for (time in times) for (strata_count in c(1L, 2L, 9L)) {
    stratum <- sample.int(strata_count, n, TRUE)
    stratum[seq_len(strata_count)] <- seq_len(strata_count)
    y <- cbind(start = time - 1, stop = time, status = 1)
    expect_identical(coxre_sort_orders(y, n, 2L, stratum, strata_count), literal(time, stratum))
    expect_identical(coxre_sort_orders(y, n, c(2L, 1L), stratum, strata_count),
                     c(literal(time, stratum), literal(time - 1, stratum)))
  }
  # strata shared out over threads (from 10^5 rows), one not finite
  n <- 200000L
  time <- round(runif(n, 0, 500))
  stratum <- sample.int(9L, n, TRUE)
  y <- cbind(time, 1)
  for (threads in c(1L, 4L, 16L))
    expect_identical(coxre_sort_orders(y, n, 1L, stratum, 9L, threads), literal(time, stratum))
  # strata of 2^16 rows and more, sorted by digits of up to 12 bits
  for (time in list(round(runif(n, 0, 5000)), rnorm(n) * 10^sample(-300:300, n, TRUE),
                    sample(c(0, -0, 2, -1, 2^60), n, TRUE), round(runif(n), 3) + 2^40)) {
    expect_identical(coxre_sort_orders(cbind(time, 1), n, 1L, rep(1L, n), 1L),
                     literal(time, rep(1L, n)))
    two <- rep(1:2, c(70000L, n - 70000L))
    expect_identical(coxre_sort_orders(cbind(time, 1), n, 1L, two, 2L, 2L), literal(time, two))
  }
  y[which(stratum == 7L)[3L], 1L] <- NaN
  expect_identical(coxre_sort_orders(y, n, 1L, stratum, 9L, 4L), literal(y[, 1L], stratum))
  # a value that is not finite goes to order() itself
  time <- c(3, NA, 1, Inf, 2)
  expect_identical(coxre_sort_orders(cbind(time, 1), 5L, 1L, rep(1L, 5), 1L), literal(time, rep(1L, 5)))
})

test_that("the scans on threads give the one-thread results, and R's, bit for bit", {
  set.seed(21)
  N <- 300007L
  # the response summary, with faults placed in different threads' rows
  stop <- round(runif(N, 1, 400))
  y <- cbind(start = stop - 1, stop = stop, status = rbinom(N, 1, 0.4))
  for (case in list(NULL, list(c(5L, 1L), NaN), list(c(N - 3L, 2L), Inf),
                    list(c(200001L, 3L), 2), list(c(299999L, 1L), 500),
                    list(c(150000L, 1L), 500))) {
    yk <- y
    if (!is.null(case)) yk[case[[1]][1], case[[1]][2]] <- case[[2]]
    if (identical(case[[2]], 500)) yk[c(290000L, case[[1]][1]), 1] <- 500
    one <- coxre_response_summary(yk, times = TRUE)
    for (threads in c(2L, 7L, 16L)) {
      expect_identical(coxre_response_summary(yk, times = TRUE, threads = threads), one)
      expect_identical(coxre_response_summary(yk[, 2:3], times = TRUE, threads = threads),
                       coxre_response_summary(yk[, 2:3], times = TRUE))
    }
    if (one$fault == "")
      expect_identical(one$event_times, length(unique(yk[yk[, 3] == 1, 2])))
    if (one$fault == "order")
      expect_identical(one$row, which(yk[, 1] >= yk[, 2])[1L])
  }
  # many distinct event times, so that each thread's table grows
  fine <- cbind(runif(N), rbinom(N, 1, 0.5))
  expect_identical(coxre_response_summary(fine, times = TRUE, threads = 5L)$event_times,
                   length(unique(fine[fine[, 2] == 1, 1])))

  # Surv() of the model frame on threads
  surv <- coxre_surv_on(6L)
  d <- list(t = stop, s = y[, 3], s_int = as.integer(y[, 3]), s_lgl = y[, 3] == 1,
            t_int = as.integer(stop), a = stop - 1)
  for (call in list(quote(Surv(t, s)), quote(Surv(t_int, s_int)), quote(Surv(t, s_lgl)),
                    quote(Surv(a, t, s)), quote(Surv(t, a, s))))
    # (Surv(t, a, s) has starts above their stops: survival's own, with its warning)
    expect_identical(suppressWarnings(eval(call, d, list2env(list(Surv = surv)))),
                     suppressWarnings(eval(call, d, list2env(list(Surv = survival::Surv)))),
                     label = deparse(call))
  d$t[250000L] <- NA
  expect_identical(eval(quote(Surv(t, s)), d, list2env(list(Surv = surv))),
                   survival::Surv(d$t, d$s))

  # finiteness, column ranges and level codes
  x <- rnorm(N)
  for (bad in list(NULL, c(1L, NA), c(299000L, Inf), c(150001L, -Inf), c(N, NaN))) {
    v <- x
    if (!is.null(bad)) v[bad[1]] <- bad[2]
    for (threads in c(1L, 3L, 8L))
      expect_identical(coxre_all_finite(v, threads), all(is.finite(v)))
  }
  columns <- list(a = x, b = sample.int(9L, N, TRUE), c = rep(c(0, -0), length.out = N),
                  d = c(rep(2, N - 1L), -Inf))
  literal <- vapply(columns, function(v) c(min(v), max(v)), c(0, 0))
  dimnames(literal) <- NULL
  for (threads in c(1L, 4L, 13L)) {
    expect_identical(coxre_column_ranges(columns, N, threads), literal)
    expect_identical(coxre_column_ranges(do.call(cbind, columns), N, threads), literal)
  }
  columns$a[7] <- NA
  expect_true(all(is.nan(coxre_column_ranges(columns, N, 4L)[, 1])))
  g <- factor(sample(c("p", "q", "r", "s"), N, TRUE), levels = c("s", "q", "p", "r"))
  g[c(3L, 200000L)] <- NA
  table <- c(7L, -2L, 0L, 11L)
  for (threads in c(1L, 6L))
    expect_identical(coxre_level_index(table, g, threads), table[g])
  expect_identical(coxre_level_index(table[1:2], g, 3L), table[1:2][g])
  # counts of codes, NA and codes beyond the bins left out
  codes <- sample(c(-1L, 0L, 1:6, NA), N, TRUE)
  for (threads in c(1L, 5L))
    for (bins in c(0L, 3L, 6L, 9L)) {
      expect_identical(coxre_tabulate(codes, bins, threads), tabulate(codes, bins))
      expect_identical(coxre_tabulate(g, bins, threads), tabulate(g, bins))
    }
  expect_identical(coxre_used_levels(factor(c("b", "a"), levels = c("z", "a", "b")), 4L),
                   droplevels(factor(c("b", "a"), levels = c("z", "a", "b"))))
})

test_that("missing values are found in factors and Surv objects as anyNA() finds them", {
  cases <- list(factor(c("a", "b")), factor(c("a", NA)), factor(character(0)),
                factor(c(NA, "b"), exclude = NULL), ordered(c(3, 1, NA)),
                survival::Surv(c(1, 2), c(1, 0)), survival::Surv(c(1, NA), c(1, 0)),
                survival::Surv(c(0, 1), c(1, 2), c(NA, 0)), c(1, NaN), c("a", NA), 1:3,
                list(1, NA), NULL, c(TRUE, NA), complex(real = 1, imaginary = NA))
  for (v in cases)
    expect_identical(coxre_any_na(v), anyNA(if (inherits(v, "Surv")) unclass(v) else v),
                     label = deparse(v))
})
