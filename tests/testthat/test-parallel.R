# Many fits through coxre_apply: the same results as one after another in
# this process, each fit in a worker process, and every failure reported as
# an error that names its task.

with_options <- function(values, code) {
  old <- options(values)
  on.exit(options(old))
  force(code)
}
with_backend <- function(backend, code) with_options(list(qemb.apply.backend = backend), code)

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

have_future <- function() requireNamespace("future.apply", quietly = TRUE)

# Every way coxre_apply can run X: function(X, FUN, ...) for each route,
# given a cluster of two workers; the future route (there when future.apply
# is installed) expects a plan of two workers to be set.
all_routes <- function(cluster) {
  routes <- list(
    serial = function(X, FUN, ...) coxre_apply(X, FUN, ..., cores = 1L),
    fork = function(X, FUN, ...) with_backend("fork", coxre_apply(X, FUN, ..., cores = 2L)),
    psock = function(X, FUN, ...) with_backend("psock", coxre_apply(X, FUN, ..., cores = 2L)),
    cluster = function(X, FUN, ...) coxre_apply(X, FUN, ..., cl = cluster))
  if (have_future())
    routes$future <- function(X, FUN, ...) coxre_apply(X, FUN, ...)
  routes
}

# A cluster of two socket workers and, where future.apply is installed, a
# multisession plan of two workers, both undone when `frame` exits.
local_workers <- function(frame = parent.frame()) {
  cluster <- parallel::makePSOCKcluster(2L)
  do.call(on.exit, list(substitute(parallel::stopCluster(cluster), list(cluster = cluster)),
                        add = TRUE), envir = frame)
  if (have_future()) {
    old <- future::plan(future::multisession, workers = 2L)
    do.call(on.exit, list(substitute(future::plan(old), list(old = old)), add = TRUE),
            envir = frame)
  }
  cluster
}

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

test_that("a cluster and a future plan run the fits on their own workers", {
  skip_without_native_fit()
  cluster <- local_workers()
  cluster_pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
  grid <- c(a = 0.1, b = 0.4, c = 1.6, d = 3)
  expected <- without_pid(lapply(grid, rats_at))
  on_cluster <- coxre_apply(grid, rats_at, cl = cluster)
  expect_identical(without_pid(on_cluster), expected)
  pids <- vapply(on_cluster, `[[`, integer(1), "pid")
  expect_true(all(pids %in% cluster_pids))
  expect_false(any(pids == Sys.getpid()))
  # The cluster stays usable afterwards.
  expect_identical(unlist(parallel::clusterCall(cluster, Sys.getpid)), cluster_pids)
  skip_if_not(have_future(), "future.apply is not installed")
  on_plan <- coxre_apply(grid, rats_at)
  expect_identical(without_pid(on_plan), expected)
  plan_pids <- vapply(on_plan, `[[`, integer(1), "pid")
  expect_false(any(plan_pids %in% c(Sys.getpid(), cluster_pids)))
  expect_lte(length(unique(plan_pids)), 2L)
  # cores, or cl, takes precedence over the plan.
  here <- coxre_apply(grid[1:2], rats_at, cores = 1L)
  expect_identical(vapply(here, `[[`, integer(1), "pid"), c(a = Sys.getpid(), b = Sys.getpid()))
  expect_true(all(vapply(coxre_apply(grid[1:2], rats_at, cl = cluster), `[[`, integer(1),
                         "pid") %in% cluster_pids))
  # A sequential plan leaves the choice to mc.cores, as without future.
  future::plan(future::sequential)
  forked <- with_options(list(mc.cores = 2L),
                          with_backend("fork", coxre_apply(grid, rats_at)))
  expect_identical(without_pid(forked), expected)
  expect_false(any(vapply(forked, `[[`, integer(1), "pid") %in% c(Sys.getpid(), plan_pids)))
})

test_that("a seeded bootstrap draws the same numbers on every route", {
  skip_without_native_fit()
  rats <- survival::rats
  litters <- split(seq_len(nrow(rats)), rats$litter)
  # No seed inside: the draws come from the task's own stream.
  replicate_fit <- function(r) {
    drawn <- sample(length(litters), replace = TRUE)
    d <- rats[unlist(litters[drawn], use.names = FALSE), ]
    d$litter <- rep(seq_along(drawn), lengths(litters[drawn]))
    fit <- coxre(survival::Surv(time, status) ~ rx + strata(sex), data = d,
                 random = ~ litter, variance = 0.4)
    list(drawn = drawn, rx = coef(fit)[["rx"]], u = stats::runif(1))
  }
  routes <- all_routes(local_workers())
  set.seed(1)
  before <- .Random.seed
  results <- lapply(routes, function(apply_on) apply_on(1:6, replicate_fit, seed = 2024))
  # The calling session's own stream is untouched.
  expect_identical(.Random.seed, before)
  for (route in names(routes))
    expect_identical(results[[route]], results$serial, label = route)
  # Task 5 draws from the fifth stream after set.seed(2024)'s, whatever ran it.
  set.seed(2024, kind = "L'Ecuyer-CMRG")
  stream <- .Random.seed
  for (i in 1:5)
    stream <- parallel::nextRNGStream(stream)
  assign(".Random.seed", stream, envir = globalenv())
  expect_identical(results$serial[[5]], replicate_fit(5))
  RNGkind("default", "default", "default")
  # The replicates differ from each other and from another seed's.
  expect_length(unique(lapply(results$serial, `[[`, "drawn")), 6L)
  expect_false(identical(coxre_apply(1:6, replicate_fit, seed = 2025, cores = 1L),
                         results$serial))
  expect_error(coxre_apply(1:2, replicate_fit, seed = "a"), "seed must be NULL or a single number")
  expect_error(coxre_apply(1:2, replicate_fit, seed = c(1, 2)), "seed must be NULL")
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
  routes <- all_routes(local_workers())
  for (route in names(routes)) {
    apply_on <- routes[[route]]
    seen <- conditions_of(apply_on(1:6, task))
    expect_identical(seen$warnings, "task 2: slow convergence", label = route)
    expect_identical(seen$error,
                     "coxre_apply: task 3 failed: no fit for this one (other failing tasks: 5)",
                     label = route)
    named <- stats::setNames(1:4, c("a", "b", "c", "d"))
    expect_error(suppressWarnings(apply_on(named, task)),
                 "task 3 (\"c\") failed", fixed = TRUE, label = route)
    expect_warning(ok <- apply_on(c(x = 1L, y = 2L), task),
                   "task 2 (\"y\"): slow convergence", fixed = TRUE, label = route)
    expect_identical(ok, list(x = 10L, y = 20L), label = route)
    # A fit refused by its input checks is a failing task like any other.
    expect_error(apply_on(c(0.5, -1), rats_at), "task 2 failed: .*variance", label = route)
    expect_false(coxre_fit_in_progress(), label = route)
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

test_that("a worker that dies is reported as the task it was running, on every route", {
  skip_on_os("windows")
  # Task 4 is neither the first task nor the first of its worker's share.
  killer <- function(i) {
    if (i == 4L)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    i
  }
  # Forks deliver what the surviving worker ran, which takes on the tasks
  # left: only the dead worker's earlier tasks are lost with it.
  message <- tryCatch(with_backend("fork", coxre_apply(1:6, killer, cores = 2L)),
                      error = conditionMessage)
  expect_match(message, paste0("^coxre_apply: task 4 failed: the worker process ended without ",
                               "delivering a result(; results of tasks [0-9, ]+ lost with it)?$"))
  lost <- as.integer(strsplit(sub(".*tasks (.*) lost with it$", "\\1",
                                  if (grepl("lost", message)) message else ""), ", ")[[1]])
  expect_true(all(lost < 4L))
  # A socket cluster, our own or the caller's, and a future plan lose every
  # result with the broken connection, but still name task 4.
  expect_error(with_backend("psock", coxre_apply(1:6, killer, cores = 2L)),
               "^coxre_apply: task 4 failed: the worker process ended without delivering a result")
  cluster <- parallel::makePSOCKcluster(2L)
  expect_error(coxre_apply(1:6, killer, cl = cluster),
               "^coxre_apply: task 4 failed: the worker process ended without delivering a result")
  try(parallel::stopCluster(cluster), silent = TRUE)
  skip_if_not(have_future(), "future.apply is not installed")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old))
  expect_error(coxre_apply(1:6, killer),
               "^coxre_apply: task 4 failed: the worker process ended without delivering a result")
})

# Tasks go to the workers as they become free.  Task 1 waits until every
# other task has ended (each leaves a file): with the tasks dealt out in
# advance, some of them would wait behind task 1 on its worker, and task 1
# would wait in vain; dealt one at a time, the other worker runs them all.
test_that("tasks go to whichever worker is free, results in the order of the tasks", {
  skip_without_native_fit()
  skip_on_os("windows")
  cluster <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cluster))
  task <- function(i, dir, n) {
    if (i == 1L) {
      deadline <- Sys.time() + 120
      while (!all(file.exists(file.path(dir, 2:n))) && Sys.time() < deadline)
        Sys.sleep(0.01)
    }
    file.create(file.path(dir, i))
    list(i = i, others_done = all(file.exists(file.path(dir, 2:n))), pid = Sys.getpid(),
         draw = stats::runif(1))
  }
  n <- 9L
  serial <- coxre_apply(seq_len(n), function(i) stats::runif(1), cores = 1L, seed = 5)
  routes <- list(
    fork = function(dir) with_backend("fork", coxre_apply(seq_len(n), task, dir, n, cores = 2L,
                                                          seed = 5)),
    psock = function(dir) with_backend("psock", coxre_apply(seq_len(n), task, dir, n,
                                                            cores = 2L, seed = 5)),
    cluster = function(dir) coxre_apply(seq_len(n), task, dir, n, cl = cluster, seed = 5))
  for (route in names(routes)) {
    dir <- tempfile("tasks")
    dir.create(dir)
    results <- routes[[route]](dir)
    expect_identical(vapply(results, `[[`, 0L, "i"), seq_len(n), label = route)
    expect_true(results[[1L]]$others_done, label = route)
    pids <- vapply(results, `[[`, 0L, "pid")
    expect_false(any(pids[-1L] == pids[1L]), label = route)
    # each task's own random numbers, whichever worker ran it
    expect_identical(lapply(results, `[[`, "draw"), serial, label = route)
    unlink(dir, recursive = TRUE)
  }
})

# A child process runs tasks that never end by themselves, on forks and on
# a socket cluster of its own; once both workers have begun theirs, the
# child is interrupted (SIGINT, as Ctrl-C sends).  Its workers must end,
# and it must go on to run coxre_apply() again.
test_that("an interrupt of the calling process stops its workers", {
  skip_without_native_fit()
  skip_on_os("windows")
  child <- c(
    'args <- commandArgs(TRUE)',
    sprintf('library(qemb, lib.loc = "%s")', dirname(system.file(package = "qemb"))),
    'backend <- args[1]',
    'dir <- args[2]',
    'options(qemb.apply.backend = backend)',
    'endless <- function(i, dir) {',
    '  writeLines(as.character(Sys.getpid()), file.path(dir, paste0("task", i)))',
    '  repeat Sys.sleep(0.05)',
    '}',
    'writeLines(as.character(Sys.getpid()), file.path(dir, "pid"))',
    'outcome <- tryCatch(coxre_apply(1:4, endless, dir, cores = 2L),',
    '                    interrupt = function(e) "interrupted")',
    'again <- coxre_apply(1:3, function(i) i, cores = 2L)',
    'saveRDS(list(outcome = outcome, again = again), file.path(dir, "result.tmp"))',
    'file.rename(file.path(dir, "result.tmp"), file.path(dir, "result.rds"))')
  for (backend in c("fork", "psock")) {
    dir <- child_rscript(child, backend)
    expect_true(wait_for_file(file.path(dir, "pid")), label = backend)
    expect_true(wait_for_file(file.path(dir, "task1")) && wait_for_file(file.path(dir, "task2")),
                label = backend)
    workers <- as.integer(c(readLines(file.path(dir, "task1")), readLines(file.path(dir, "task2"))))
    tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
    ended <- wait_for_exit(workers, 120)
    expect_true(ended, label = backend)
    if (!ended)
      tools::pskill(workers, tools::SIGKILL)
    expect_true(wait_for_file(file.path(dir, "result.rds")), label = backend)
    result <- readRDS(file.path(dir, "result.rds"))
    expect_identical(result, list(outcome = "interrupted", again = list(1L, 2L, 3L)),
                     label = backend)
    # the tasks not begun never ran
    expect_false(file.exists(file.path(dir, "task4")), label = backend)
    unlink(dir, recursive = TRUE)
  }
})

test_that("workers find qemb in the private library the caller loaded it from", {
  skip_without_native_fit()
  library <- dirname(find.package("qemb"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "stopifnot(!nzchar(system.file(package = 'qemb')))",
    sprintf("library(qemb, lib.loc = '%s')", library),
    "fit_at <- function(v) c(rx = coef(coxre(survival::Surv(time, status) ~ rx,",
    "  data = survival::rats, random = ~ litter, variance = v))[['rx']], pid = Sys.getpid())",
    "grid <- c(0.2, 0.8)",
    "serial <- coxre_apply(grid, fit_at, cores = 1L)",
    "cl <- parallel::makePSOCKcluster(2L)",
    "routes <- list(",
    "  psock = function() { options(qemb.apply.backend = 'psock');",
    "    on.exit(options(qemb.apply.backend = NULL)); coxre_apply(grid, fit_at, cores = 2L) },",
    "  cluster = function() coxre_apply(grid, fit_at, cl = cl))",
    "if (requireNamespace('future.apply', quietly = TRUE))",
    "  routes$future <- function() { future::plan(future::multisession, workers = 2L);",
    "    on.exit(future::plan(future::sequential)); coxre_apply(grid, fit_at) }",
    "for (route in names(routes)) {",
    "  r <- routes[[route]]()",
    "  stopifnot(identical(lapply(r, `[[`, 'rx'), lapply(serial, `[[`, 'rx')),",
    "            !any(sapply(r, `[[`, 'pid') == Sys.getpid()))",
    "  cat('route', route, 'ok\n')",
    "}",
    "parallel::stopCluster(cl)"), script)
  # The child sees this session's libraries, where a library holding qemb
  # is replaced by links to its other packages (the child checks that it
  # cannot find qemb on its own).
  skip_if(any(file.exists(file.path(c(.Library, .Library.site), "qemb", "DESCRIPTION"))),
          "qemb is installed in R's own libraries")
  without_qemb <- tempfile("libraries")
  on.exit(unlink(without_qemb, recursive = TRUE), add = TRUE)
  others <- vapply(seq_along(.libPaths()), function(i) {
    l <- .libPaths()[i]
    if (!file.exists(file.path(l, "qemb", "DESCRIPTION")))
      return(l)
    copy <- file.path(without_qemb, i)
    dir.create(copy, recursive = TRUE)
    packages <- setdiff(list.files(l), "qemb")
    if (length(packages) > 0L)
      file.symlink(file.path(normalizePath(l), packages), file.path(copy, packages))
    copy
  }, "")
  libraries <- shQuote(paste(others, collapse = .Platform$path.sep))
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), stdout = TRUE,
    stderr = TRUE, env = c(paste0("R_LIBS=", libraries), "R_LIBS_USER=NULL", "R_TESTS=")))
  expected <- c("route psock ok", "route cluster ok", if (have_future()) "route future ok")
  expect_identical(grep("^route", output, value = TRUE), expected,
                   info = paste(output, collapse = "\n"))
})

test_that("coxre_apply checks its arguments and refuses to run inside a fit", {
  skip_without_native_fit()
  for (cores in list(0L, -1, 1.5, "2", NA_integer_, c(1L, 2L)))
    expect_error(coxre_apply(1:2, identity, cores = cores), "cores must be a single whole number",
                 label = deparse(cores))
  expect_error(with_backend("threads", coxre_apply(1:2, identity)),
               "qemb.apply.backend must be")
  expect_error(coxre_apply(1:2, identity, cl = list(1, 2)), "cl must be a cluster")
  cluster <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cluster))
  expect_error(coxre_apply(1:2, identity, cores = 2L, cl = cluster),
               "give cores or cl, not both")
  expect_identical(coxre_apply(1:3, function(i, k) i + k, k = 1L, cl = cluster),
                   list(2L, 3L, 4L))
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
