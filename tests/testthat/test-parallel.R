# Many fits through coxre_apply: the same results as one after another in
# this process, each fit in a worker process, and every failure reported as
# an error that names its task.

with_backend <- function(backend, code) {
  old <- options(qemb.apply.backend = backend)
  on.exit(options(old))
  force(code)
}

# What a fit is judged by: every number it returns.
fit_numbers <- function(fit) {
  fit[c("coefficients", "var", "random", "variance", "loglik", "partial.loglik",
        "integrated.loglik", "profile", "linear.predictors", "iter", "converged",
        "dropped.pivots")]
}

rats_at <- function(variance) {
  fit <- coxre(survival::Surv(time, status) ~ rx + strata(sex), data = survival::rats,
               random = ~ litter, variance = variance)
  c(fit_numbers(fit), list(pid = Sys.getpid()))
}

# One bootstrap replicate: litters drawn with replacement, each drawn litter
# a group of its own, and the variance estimated.  The seed comes from the
# task, so that every route draws the same litters.
rats_replicate <- function(replicate, variance) {
  set.seed(20240600 + replicate)
  rats <- survival::rats
  litters <- split(seq_len(nrow(rats)), rats$litter)
  drawn <- sample(length(litters), replace = TRUE)
  d <- rats[unlist(litters[drawn], use.names = FALSE), ]
  d$litter <- rep(seq_along(drawn), lengths(litters[drawn]))
  fit <- coxre(survival::Surv(time, status) ~ rx + strata(sex), data = d,
               random = ~ litter, variance = variance)
  c(fit_numbers(fit), list(drawn = drawn, pid = Sys.getpid()))
}

without_pid <- function(results) lapply(results, function(r) r[names(r) != "pid"])

test_that("a grid of variances and a bootstrap in worker processes give the serial results", {
  skip_without_native_fit()
  grid <- c(low = 0.05, 0.2, mid = 0.5, 1, 2, high = 5)
  jobs <- list(
    grid = list(X = grid, FUN = rats_at, args = list()),
    bootstrap = list(X = 1:7, FUN = rats_replicate, args = list(variance = NULL)))
  for (backend in c("fork", "psock")) {
    for (name in names(jobs)) {
      job <- jobs[[name]]
      label <- paste(backend, name)
      serial <- do.call(lapply, c(list(job$X, job$FUN), job$args))
      wrap_ups <- count_wrap_ups(
        parallel <- with_backend(backend, do.call(coxre_apply,
                                                  c(list(job$X, job$FUN), job$args,
                                                    list(cores = 2L)))))
      expect_identical(names(parallel), names(job$X), label = label)
      expect_identical(without_pid(parallel), without_pid(serial), label = label)
      # The fits ran elsewhere, in at most two processes, and none is left
      # in progress here.
      pids <- vapply(parallel, `[[`, integer(1), "pid")
      expect_false(any(pids == Sys.getpid()), label = label)
      expect_lte(length(unique(pids)), 2L, label = label)
      expect_identical(wrap_ups, 0, label = label)
      expect_false(coxre_fit_in_progress(), label = label)
    }
  }
  # The grid is not degenerate: the fits differ from variance to variance,
  # and the bootstrap replicates draw different litters.
  fits <- lapply(grid, rats_at)
  expect_gt(length(unique(vapply(fits, function(f) f$coefficients[["rx"]], 1))), 5L)
  replicates <- lapply(1:3, rats_replicate, variance = NULL)
  expect_false(identical(replicates[[1]]$drawn, replicates[[2]]$drawn))
  expect_gt(length(unique(vapply(replicates, function(r) r$variance[[1]], 1))), 2L)
  # With one core the tasks run here, one after another.
  expect_identical(count_wrap_ups(here <- coxre_apply(grid[1:2], rats_at, cores = 1L)), 2)
  expect_identical(without_pid(here), without_pid(fits[1:2]))
})

# The warnings and the error message (NULL if none) that `code` raises.
conditions_of <- function(code) {
  warnings <- character(0)
  error <- tryCatch(withCallingHandlers({ force(code); NULL }, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = conditionMessage)
  list(warnings = warnings, error = error)
}

test_that("a failing task stops coxre_apply with an error naming it, on every route", {
  skip_without_native_fit()
  task <- function(i) {
    if (i %in% c(3L, 5L))
      stop("no fit for this one")
    if (i == 2L)
      warning("slow convergence")
    i * 10L
  }
  routes <- list(serial = list(backend = NULL, cores = 1L),
                 fork = list(backend = "fork", cores = 2L),
                 psock = list(backend = "psock", cores = 2L))
  for (route in names(routes)) {
    r <- routes[[route]]
    with_backend(r$backend, {
      seen <- conditions_of(coxre_apply(1:6, task, cores = r$cores))
      expect_identical(seen$warnings, "task 2: slow convergence", label = route)
      expect_identical(seen$error,
                       "coxre_apply: task 3 failed: no fit for this one (other failing tasks: 5)",
                       label = route)
      named <- stats::setNames(1:4, c("a", "b", "c", "d"))
      expect_error(suppressWarnings(coxre_apply(named, task, cores = r$cores)),
                   "task 3 (\"c\") failed", fixed = TRUE, label = route)
      expect_warning(ok <- coxre_apply(c(x = 1L, y = 2L), task, cores = r$cores),
                     "task 2 (\"y\"): slow convergence", fixed = TRUE, label = route)
      expect_identical(ok, list(x = 10L, y = 20L), label = route)
      # A fit refused by its input checks is a failing task like any other.
      expect_error(coxre_apply(c(0.5, -1), rats_at, cores = r$cores),
                   "task 2 failed: .*variance", label = route)
      expect_false(coxre_fit_in_progress(), label = route)
    })
  }
})

test_that("a worker that dies is a failed task, not a missing value", {
  skip_on_os("windows")
  task <- function(i) {
    if (i == 2L)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    NULL
  }
  # A task returning NULL is a result ...
  expect_identical(with_backend("fork", coxre_apply(1:4, function(i) NULL, cores = 2L)),
                   rep(list(NULL), 4L))
  # ... a task whose process was killed is not.
  expect_error(suppressWarnings(with_backend("fork", coxre_apply(1:4, task, cores = 2L))),
               "task 2 failed: the worker process ended without delivering a result")
})

test_that("coxre_apply checks its arguments and refuses to run inside a fit", {
  skip_without_native_fit()
  for (cores in list(0L, -1, 1.5, "2", NA_integer_, c(1L, 2L)))
    expect_error(coxre_apply(1:2, identity, cores = cores), "cores must be a single whole number",
                 label = deparse(cores))
  expect_error(with_backend("threads", coxre_apply(1:2, identity)),
               "qemb.apply.backend must be")
  expect_identical(coxre_apply(list(), identity), list())
  expect_identical(coxre_apply(character(0), identity), list())
  expect_identical(coxre_apply(1:3, function(i, k) i + k, k = 1L, cores = 2L), list(2L, 3L, 4L))
  rats <- survival::rats
  prep <- coxre_prepare(survival::Surv(rats$time, rats$status), cbind(rx = rats$rx),
                        groups = list(litter = rats$litter), theta = 1)
  expect_error(coxre_session(prep, function(iterate) coxre_apply(1:2, identity)),
               "a fit is in progress in this process")
  expect_false(coxre_fit_in_progress())
})
