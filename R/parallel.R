# Many independent fits at once.  The library holds the state of a fit in
# one global record per process, so concurrent fits need separate processes
# (forks, socket workers, the workers of a future plan), never threads.
#
# Every route runs the same task wrapper over the same items (index, element,
# random-number stream), so the results and the random numbers drawn do not
# depend on the route.  The wrapper never fails: it hands back the value or
# the error and the warnings, and leaves marks in a directory of the calling
# host as each task starts and ends, so that when a worker process dies the
# task it was running can be named.
#
# Tasks go to the workers one at a time as they become free, so that tasks
# of uneven cost keep every worker busy: forked workers claim the next task
# themselves, and a cluster's workers are sent the next task when they
# deliver one.  An interrupt of the calling process stops the workers of
# this host at once (forks are ended, socket workers abandon their task).

#' Run many fits in parallel worker processes
#'
#' `coxre_apply(X, FUN, ...)` computes `lapply(X, FUN, ...)` with the calls
#' spread over worker processes: forked workers or a socket cluster on this
#' machine, the workers of a cluster of the \pkg{parallel} package (on this
#' or other hosts), or the workers of a \pkg{future} plan. Each worker runs
#' one call at a time, so one fit at a time: the native fit routines keep the
#' state of a fit in one record per process, which is why the work is never
#' shared out among threads. Use it for a grid of variances, a bootstrap, or
#' the same model over many outcomes.
#'
#' The workers are chosen as follows.
#' * `cl`, a cluster made by [parallel::makeCluster()] or
#'   [parallel::makePSOCKcluster()]: the tasks run on its workers. \pkg{qemb}
#'   is loaded there first, from the library the calling session loaded it
#'   from when that folder exists on the worker's host, else from the
#'   worker's own libraries; the packages attached in the calling session
#'   are attached too where installed. The cluster stays open.
#' * `cores`: on Unix-alikes `cores` processes forked from the calling
#'   process ([parallel::mcparallel()]), which see everything it sees; on
#'   Windows (or with `options(qemb.apply.backend = "psock")`) a socket
#'   cluster of `cores` fresh R processes, prepared as for `cl` and stopped
#'   at the end. With `cores = 1` the tasks run one after another in the
#'   calling process.
#' * Neither: when a \pkg{future} plan other than sequential is set
#'   ([future::plan()]) and \pkg{future.apply} is installed, the tasks run
#'   as futures of that plan ([future.apply::future_lapply()]), prepared as
#'   for `cl`; otherwise as with `cores = getOption("mc.cores", 2L)`.
#'
#' Outside forked workers, `FUN` gets its data through `...` or its own
#' enclosing environment, since objects of the calling session's global
#' environment are not copied to the workers.
#'
#' The results are those of `lapply(X, FUN, ...)`, in the order of `X` and
#' with its names, on every route. Random numbers drawn by `FUN` are the
#' same on every route when `seed` is given: task `i` then draws from the
#' `i`-th of a sequence of independent L'Ecuyer-CMRG streams
#' ([parallel::nextRNGStream()]) started from `set.seed(seed)`, whichever
#' process runs it; the calling session's own random numbers are left as
#' they were. (Setting the seed inside `FUN`, from the task, works too.)
#'
#' Each worker takes the next task when it has finished one, so tasks of
#' uneven cost spread evenly over the workers. An interrupt (Ctrl-C) of the
#' calling process stops the workers on its host within moments: forked
#' workers end, socket workers abandon their task (a cluster given as `cl`
#' may then still hold results of the interrupted call: stop it and make it
#' again).
#'
#' Warnings raised in a worker are raised again in the calling process,
#' prefixed by the task. An error in any task stops `coxre_apply()` with an
#' error naming the (first) failing task and its message; no partial result
#' is returned. A task whose worker process ended while running it (killed,
#' out of memory, crashed) is a failing task too; the tasks whose results
#' were lost with that process are listed apart. (A cluster given as `cl` that
#' lost a worker is left to the caller to stop and make again.)
#'
#' @param X a vector or list; one task per element.
#' @param FUN the function applied to each element of `X`.
#' @param ... further arguments of `FUN`.
#' @param cores the number of worker processes, at most `length(X)` are
#'   started; with 1, the tasks run one after another in the calling process.
#'   `NULL` (the default) leaves the choice to `cl`, a future plan or
#'   `getOption("mc.cores", 2L)`, as described below.
#' @param cl `NULL`, or a cluster of the \pkg{parallel} package whose workers
#'   run the tasks; not together with `cores`.
#' @param seed `NULL`, or a single number: each task draws its random numbers
#'   from its own stream derived from `seed` and its position in `X`.
#' @return A list of the same length and names as `X`.
#' @seealso [coxre()] for the fits; [parallel::mclapply()],
#'   [parallel::makeCluster()], [future.apply::future_lapply()].
#' @examples
#' rats <- survival::rats
#' fit_at <- function(v)
#'   coxre(survival::Surv(time, status) ~ rx + strata(sex), data = survival::rats,
#'         random = ~ litter, variance = v)
#'
#' # The approximate integrated log-likelihood over a grid of variances.
#' grid <- c(0.1, 0.2, 0.4, 0.8, 1.6)
#' fits <- coxre_apply(grid, fit_at, cores = 2)
#' sapply(fits, `[[`, "integrated.loglik")
#'
#' # A bootstrap of the treatment effect, resampling litters; the data come
#' # through `...`, so that workers of any kind receive them.  Each replicate
#' # draws from its own stream of random numbers, derived from `seed`, so the
#' # result does not depend on the workers.
#' litters <- split(seq_len(nrow(rats)), rats$litter)
#' one_replicate <- function(r, rats, litters) {
#'   drawn <- sample(length(litters), replace = TRUE)
#'   d <- rats[unlist(litters[drawn], use.names = FALSE), ]
#'   d$litter <- rep(seq_along(drawn), lengths(litters[drawn]))
#'   coef(coxre(survival::Surv(time, status) ~ rx + strata(sex), data = d,
#'              random = ~ litter, variance = 0.4))[["rx"]]
#' }
#' rx <- unlist(coxre_apply(1:8, one_replicate, rats, litters, cores = 2, seed = 1))
#' identical(rx, unlist(coxre_apply(1:8, one_replicate, rats, litters, cores = 1,
#'                                  seed = 1)))
#' sd(rx)
#'
#' \dontrun{
#' # Two hosts, four workers each, reached by ssh; qemb must be installed on
#' # both (in the same folder as here, or in their own libraries).
#' cl <- parallel::makePSOCKcluster(rep(c("node1", "node2"), each = 4))
#' rx <- unlist(coxre_apply(1:200, one_replicate, rats, litters, cl = cl, seed = 1))
#' parallel::stopCluster(cl)
#'
#' # A Slurm queue through a batchtools plan: each task is a job of the
#' # scheduler (batchtools' slurm.tmpl template), run on whatever node it
#' # gets; a shared file system carries the data and the results.
#' future::plan(future.batchtools::batchtools_slurm,
#'              resources = list(walltime = 600, memory = 2048))
#' rx <- unlist(coxre_apply(1:200, one_replicate, rats, litters, seed = 1))
#' future::plan(future::sequential)
#' }
#' @export
coxre_apply <- function(X, FUN, ..., cores = NULL, cl = NULL, seed = NULL) {
  FUN <- match.fun(FUN)
  route <- coxre_apply_route(cores, cl)
  if (coxre_fit_in_progress())
    stop("coxre_apply: a fit is in progress in this process; run coxre_apply outside of it",
         call. = FALSE)
  items <- coxre_apply_items(X, coxre_apply_streams(seed, length(X)))
  if (length(items) == 0L)
    return(stats::setNames(list(), names(X)))
  run <- coxre_apply_run(route, items, FUN, ...)
  coxre_apply_collect(run, names(X))
}

# Which processes run the tasks: list(kind = "serial", "fork", "psock",
# "cluster" or "future", cores, cl).
coxre_apply_route <- function(cores, cl) {
  if (!is.null(cl)) {
    if (!inherits(cl, "cluster") || length(cl) < 1L)
      stop("coxre_apply: cl must be a cluster made by parallel::makeCluster() ",
           "(or NULL)", call. = FALSE)
    if (!is.null(cores))
      stop("coxre_apply: give cores or cl, not both", call. = FALSE)
    return(list(kind = "cluster", cl = cl))
  }
  if (is.null(cores)) {
    if (coxre_apply_future_plan())
      return(list(kind = "future"))
    cores <- getOption("mc.cores", 2L)
  }
  if (!is.numeric(cores) || length(cores) != 1L || is.na(cores) || cores < 1 ||
      cores != round(cores))
    stop("coxre_apply: cores must be a single whole number of at least 1", call. = FALSE)
  kind <- coxre_apply_backend()
  # a task of a forked worker runs its own forks' tasks in its process
  if (cores == 1 || (kind == "fork" && isTRUE(coxre_state$apply_worker)))
    return(list(kind = "serial"))
  list(kind = kind, cores = as.integer(cores))
}

# A future plan is honoured when one other than a sequential (in-process)
# plan is set and future.apply is there to run it.
coxre_apply_future_plan <- function() {
  isNamespaceLoaded("future") &&
    !inherits(future::plan(), "uniprocess") &&
    requireNamespace("future.apply", quietly = TRUE)
}

# The process model for `cores`: "fork" where the platform forks, "psock"
# elsewhere; the option qemb.apply.backend chooses one explicitly.
coxre_apply_backend <- function() {
  chosen <- getOption("qemb.apply.backend")
  if (!is.null(chosen)) {
    if (!(identical(chosen, "fork") || identical(chosen, "psock")))
      stop("coxre_apply: option qemb.apply.backend must be \"fork\" or \"psock\"",
           call. = FALSE)
    if (chosen == "fork" && .Platform$OS.type == "windows")
      stop("coxre_apply: forked workers are not available on Windows", call. = FALSE)
    return(chosen)
  }
  if (.Platform$OS.type == "windows") "psock" else "fork"
}

# One L'Ecuyer-CMRG stream per task, the i-th stream after set.seed(seed)'s
# for task i; the calling session's generator is restored afterwards.
coxre_apply_streams <- function(seed, n) {
  if (is.null(seed))
    return(vector("list", n))
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
    stop("coxre_apply: seed must be NULL or a single number", call. = FALSE)
  saved <- coxre_apply_rng_state()
  on.exit(coxre_apply_rng_restore(saved))
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
           sample.kind = "Rejection")
  stream <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", n)
  for (i in seq_len(n)) {
    stream <- parallel::nextRNGStream(stream)
    streams[[i]] <- stream
  }
  streams
}

coxre_apply_rng_state <- function()
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv()) else NULL

coxre_apply_rng_restore <- function(state) {
  if (is.null(state)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", state, envir = globalenv())
  }
}

coxre_apply_items <- function(X, streams) {
  if (!is.vector(X) || is.object(X))
    X <- as.list(X)
  lapply(seq_along(X), function(i) list(index = i, x = X[[i]], stream = streams[[i]]))
}

# Runs the items on the route: list(outcomes, progress, transport), where
# outcomes[[i]] is what task i delivered (NULL if nothing), progress[i] what
# its marks say of it (see coxre_apply_progress), and transport the message
# of an error that broke off the delivery of results.
coxre_apply_run <- function(route, items, FUN, ...) {
  progress <- tempfile("coxre_apply")
  dir.create(progress)
  on.exit(unlink(progress, recursive = TRUE), add = TRUE)
  n <- length(items)
  lib <- dirname(find.package("qemb"))
  packages <- sub("^package:", "", grep("^package:", search(), value = TRUE))
  cluster <- switch(route$kind,
    psock = parallel::makePSOCKcluster(min(route$cores, n)),
    cluster = route$cl)
  if (route$kind == "psock")
    on.exit(try(parallel::stopCluster(cluster), silent = TRUE), add = TRUE)
  workers <- if (!is.null(cluster)) coxre_apply_prepare_cluster(cluster, lib, packages)
  transport <- NULL
  delivered <- tryCatch(withCallingHandlers(switch(route$kind,
    serial = lapply(items, coxre_apply_worker(FUN, progress = NULL), ...),
    fork = coxre_apply_forks(items, coxre_apply_worker(FUN, progress), min(route$cores, n),
                             file.path(progress, "claims"), ...),
    psock = ,
    cluster = coxre_apply_cluster(cluster, items, coxre_apply_worker(FUN, progress), ...),
    future = future.apply::future_lapply(
      items, coxre_apply_worker(FUN, progress, lib, packages, serialized = TRUE), ...,
      future.seed = NULL, future.packages = character(0))),
    interrupt = function(e) coxre_apply_interrupt_workers(workers)),
    error = function(e) {
      transport <<- conditionMessage(e)
      vector("list", n)
    })
  if (length(delivered) != n)
    delivered <- vector("list", n)
  # Only the tasks that delivered nothing need their marks read.
  marks <- rep("ended", n)
  missing <- which(!vapply(delivered, coxre_apply_delivered, logical(1)))
  marks[missing] <- coxre_apply_progress(progress, missing)
  list(outcomes = delivered, progress = marks, transport = transport)
}

# Loads qemb (and the calling session's packages) on every worker of the
# cluster before any task reaches them.  Returns each worker's host and
# process id.
coxre_apply_prepare_cluster <- function(cluster, lib, packages) {
  tryCatch(parallel::clusterCall(cluster, coxre_apply_worker(NULL, NULL, lib, packages)),
           error = function(e)
             stop("coxre_apply: the cluster's workers could not load qemb: ",
                  conditionMessage(e), call. = FALSE))
}

# The items run by `cores` forked workers, each of which claims the next
# task not yet claimed (a directory made in `claims`, which only one process
# can make) whenever it is free; they hand back what they ran when all is
# claimed.  A worker that dies takes the results it held with it; the
# others go on with the tasks left.  The workers are ended on every way
# out, an interrupt included.
coxre_apply_forks <- function(items, run, cores, claims, ...) {
  dir.create(claims)
  worker <- function() {
    coxre_state$apply_worker <- TRUE
    out <- list()
    for (i in seq_along(items))
      if (dir.create(file.path(claims, i), showWarnings = FALSE))
        out[[as.character(i)]] <- run(items[[i]], ...)
    out
  }
  jobs <- list()
  held <- NULL
  on.exit(if (is.null(held)) coxre_apply_end_forks(jobs))
  for (w in seq_len(cores))
    jobs[[w]] <- parallel::mcparallel(worker())
  # (mccollect's warning of a worker that delivered nothing is superseded by
  # the error naming the task)
  held <- suppressWarnings(parallel::mccollect(jobs))
  delivered <- vector("list", length(items))
  for (h in held)
    if (is.list(h) && !inherits(h, "try-error"))
      delivered[as.integer(names(h))] <- h
  delivered
}

coxre_apply_end_forks <- function(jobs) {
  pids <- vapply(jobs, function(j) j$pid, 0L)
  running <- pids[vapply(pids, coxre_apply_alive, TRUE)]
  if (length(running)) {
    tools::pskill(running, tools::SIGTERM)
    suppressWarnings(parallel::mccollect(jobs))
  }
}

# The items run on the cluster's workers, one task at a time as each
# worker delivers the last: the task wrapper and the further arguments go
# to each worker once, then only the items.
coxre_apply_cluster <- function(cluster, items, run, ...) {
  parallel::clusterCall(cluster, coxre_apply_keep_job, run, list(...))
  delivered <- parallel::parLapplyLB(cluster, items, coxre_apply_kept_job, chunk.size = 1L)
  parallel::clusterCall(cluster, coxre_apply_keep_job, NULL, NULL)
  delivered
}

coxre_apply_keep_job <- function(run, arguments) {
  coxre_state$apply_job <- if (!is.null(run)) list(run = run, arguments = arguments)
  NULL
}

coxre_apply_kept_job <- function(item)
  do.call(coxre_state$apply_job$run, c(list(item), coxre_state$apply_job$arguments),
          quote = TRUE)

# Interrupts the task of every worker of this host (`workers` as
# coxre_apply_prepare_cluster() returns them); a socket worker then waits
# for its next command without delivering the task.
coxre_apply_interrupt_workers <- function(workers) {
  here <- Sys.info()[["nodename"]]
  for (w in workers)
    if (length(w) == 2L && identical(w[[1L]], here))
      tools::pskill(as.integer(w[[2L]]), tools::SIGINT)
}

# The function the workers run on each item.  It is built in an environment
# of its own (not the package's namespace), so that a worker can receive it
# before qemb is loaded there; with lib, it first makes qemb and the calling
# session's packages available (once per process), and then runs FUN unless
# FUN is NULL.  serialized = TRUE ships FUN as bytes, opened only after qemb
# is loaded, for engines that would otherwise try to attach its packages
# first, from the worker's own libraries.
coxre_apply_worker <- function(FUN, progress, lib = NULL, packages = character(0),
                               serialized = FALSE) {
  bytes <- if (serialized) serialize(FUN, NULL)
  if (serialized)
    FUN <- NULL
  state <- list2env(list(FUN = FUN, bytes = bytes, progress = progress, lib = lib,
                         packages = packages), parent = baseenv())
  prepare <- function() {
    if (!is.null(lib) && dir.exists(lib) &&
        !(normalizePath(lib) %in% normalizePath(.libPaths())))
      .libPaths(c(lib, .libPaths()))
    if (!requireNamespace("qemb", quietly = TRUE))
      stop(sprintf("qemb is not installed on host %s in %s; install it there or in %s",
                   Sys.info()[["nodename"]], paste(.libPaths(), collapse = ", "), lib),
           call. = FALSE)
    for (p in rev(packages))
      if (!(paste0("package:", p) %in% search()) &&
          requireNamespace(p, quietly = TRUE))
        suppressPackageStartupMessages(library(p, character.only = TRUE))
    NULL
  }
  mark <- function(index, stage) {
    if (!is.null(progress) && dir.exists(progress))
      writeLines(c(Sys.info()[["nodename"]], Sys.getpid()),
                 file.path(progress, sprintf("%d.%s", index, stage)))
  }
  run <- function(item = NULL, ...) {
    if (!is.null(lib))
      prepare()
    if (is.null(item))
      return(list(Sys.info()[["nodename"]], Sys.getpid()))
    mark(item$index, "started")
    if (is.null(FUN))
      FUN <<- unserialize(bytes)
    saved <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      get(".Random.seed", envir = globalenv())
    if (!is.null(item$stream))
      assign(".Random.seed", item$stream, envir = globalenv())
    warnings <- character(0)
    value <- withCallingHandlers(
      tryCatch(list(value = FUN(item$x, ...)),
               error = function(e) structure(list(message = conditionMessage(e)),
                                             class = "coxre_apply_error")),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (!is.null(item$stream)) {
      if (is.null(saved))
        rm(".Random.seed", envir = globalenv())
      else
        assign(".Random.seed", saved, envir = globalenv())
    }
    mark(item$index, "ended")
    list(outcome = value, warnings = warnings)
  }
  for (f in c("prepare", "mark", "run")) {
    g <- get(f)
    environment(g) <- state
    assign(f, g, envir = state)
  }
  state$run
}

# What the marks say of each of the tasks that delivered nothing: "ended",
# "running" (started, its process alive), "died" (started, its process
# gone) or "unknown" (no mark).  Some worker died if a task delivered
# nothing, but the broken pipe or connection can reach the caller before
# that process has finished dying, so the running ones are looked at again
# for up to five seconds until one of them is seen dead.
coxre_apply_progress <- function(progress, tasks) {
  deadline <- Sys.time() + 5
  repeat {
    state <- coxre_apply_marks(progress, tasks)
    if (any(state == "died") || !any(state == "running") || Sys.time() > deadline)
      return(state)
    Sys.sleep(0.05)
  }
}

coxre_apply_marks <- function(progress, tasks) {
  here <- Sys.info()[["nodename"]]
  vapply(tasks, function(i) {
    started <- file.path(progress, sprintf("%d.started", i))
    if (file.exists(file.path(progress, sprintf("%d.ended", i))))
      return("ended")
    if (!file.exists(started))
      return("unknown")
    mark <- readLines(started)
    if (length(mark) == 2L && mark[1L] == here && coxre_apply_alive(as.integer(mark[2L])))
      "running"
    else
      "died"
  }, character(1))
}

# Whether process pid of this host still runs.  A killed worker that no
# parent reaps lingers as a zombie, which still receives signals; on Linux
# its state tells it apart.  Windows has no harmless signal to probe with
# (pskill terminates there), so a process there counts as alive.
coxre_apply_alive <- function(pid) {
  if (.Platform$OS.type == "windows")
    return(TRUE)
  if (!isTRUE(tools::pskill(pid, 0L)))
    return(FALSE)
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat))
    return(TRUE)
  # (a process that ends meanwhile takes its file with it)
  state <- tryCatch(sub("^.*\\) ([A-Za-z]).*$", "\\1", readLines(stat, warn = FALSE)[1L]),
                    warning = function(w) "X", error = function(e) "X")
  !(state %in% c("Z", "X"))
}

coxre_apply_label <- function(i, names) {
  if (!is.null(names) && !is.na(names[i]) && nzchar(names[i]))
    sprintf("task %d (\"%s\")", i, names[i])
  else
    sprintf("task %d", i)
}

coxre_apply_delivered <- function(o)
  is.list(o) && !inherits(o, "try-error") && identical(names(o), c("outcome", "warnings"))

coxre_apply_collect <- function(run, names) {
  outcomes <- run$outcomes
  n <- length(outcomes)
  delivered <- vapply(outcomes, coxre_apply_delivered, logical(1))
  for (i in which(delivered))
    for (w in outcomes[[i]]$warnings)
      warning(sprintf("%s: %s", coxre_apply_label(i, names), w), call. = FALSE)
  errors <- which(delivered)[vapply(outcomes[delivered], function(o)
    inherits(o$outcome, "coxre_apply_error"), logical(1))]
  messages <- character(n)
  messages[errors] <- vapply(outcomes[errors], function(o) o$outcome$message, "")
  # A task not delivered failed itself if its process died while running
  # it, or if it left an error of its own; the others were lost.
  missing <- which(!delivered)
  died <- missing[run$progress[missing] == "died"]
  for (i in missing) {
    condition <- attr(outcomes[[i]], "condition")
    if (inherits(condition, "condition") && run$progress[i] != "ended") {
      messages[i] <- conditionMessage(condition)
      died <- union(died, i)
    }
  }
  messages[died] <- ifelse(nzchar(messages[died]), messages[died],
                           "the worker process ended without delivering a result")
  failed <- sort(c(errors, died))
  lost <- setdiff(missing, failed)
  if (length(failed) > 0L) {
    first <- failed[1L]
    stop(sprintf("coxre_apply: %s failed: %s%s%s", coxre_apply_label(first, names),
                 messages[first], coxre_apply_list(" (other failing tasks: %s)", failed[-1L]),
                 coxre_apply_list("; results of tasks %s lost with it", lost)),
         call. = FALSE)
  }
  if (length(lost) > 0L)
    stop(sprintf("coxre_apply: the results of tasks %s were not delivered%s",
                 coxre_apply_list("%s", lost),
                 if (is.null(run$transport)) "" else paste0(": ", run$transport)),
         call. = FALSE)
  stats::setNames(lapply(outcomes, function(o) o$outcome$value), names)
}

coxre_apply_list <- function(format, tasks) {
  if (length(tasks) == 0L)
    return("")
  sprintf(format, paste0(paste(utils::head(tasks, 10L), collapse = ", "),
                         if (length(tasks) > 10L) ", ..." else ""))
}
