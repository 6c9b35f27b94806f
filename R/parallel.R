# Many independent fits at once.  The library holds the state of a fit in
# one global record per process, so concurrent fits need separate processes:
# forked workers where the platform forks, a socket cluster of fresh R
# processes elsewhere, never threads.

#' Run many fits in parallel worker processes
#'
#' `coxre_apply(X, FUN, ...)` computes `lapply(X, FUN, ...)` with the calls
#' spread over `cores` worker processes of the \pkg{parallel} package. Each
#' worker runs one call at a time, so one fit at a time: the native fit
#' routines keep the state of a fit in one record per process, which is why
#' the work is never shared out among threads. Use it for a grid of
#' variances, a bootstrap, or the same model over many outcomes.
#'
#' On Unix-alikes the workers are forked from the calling process
#' ([parallel::mclapply()]) and see everything it sees. On Windows (or with
#' `options(qemb.apply.backend = "psock")`) they are fresh R processes of a
#' socket cluster ([parallel::makePSOCKcluster()]) with \pkg{qemb} and the
#' packages attached in the calling session loaded; there `FUN` gets its data
#' through `...` or its own enclosing environment, since objects of the
#' global environment are not copied to the workers.
#'
#' The results are those of `lapply(X, FUN, ...)`, in the order of `X` and
#' with its names, provided `FUN` does not draw from the session's random
#' number stream: a bootstrap sets its seed inside `FUN`, from the task (see
#' the example), so that every route draws the same data. Warnings raised in
#' a worker are raised again in the calling process, prefixed by the task.
#' An error in any task stops `coxre_apply()` with an error naming the
#' (first) failing task and its message; no partial result is returned.
#'
#' @param X a vector or list; one task per element.
#' @param FUN the function applied to each element of `X`.
#' @param ... further arguments of `FUN`.
#' @param cores the number of worker processes, at most `length(X)` are
#'   started; with 1, the tasks run one after another in the calling process.
#' @return A list of the same length and names as `X`.
#' @seealso [coxre()] for the fits; [parallel::mclapply()].
#' @examples
#' rats <- survival::rats
#' fit_at <- function(v)
#'   coxre(survival::Surv(time, status) ~ rx + strata(sex), data = rats,
#'         random = ~ litter, variance = v)
#'
#' # The approximate integrated log-likelihood over a grid of variances.
#' grid <- c(0.1, 0.2, 0.4, 0.8, 1.6)
#' fits <- coxre_apply(grid, fit_at, cores = 2)
#' sapply(fits, `[[`, "integrated.loglik")
#'
#' # A bootstrap of the treatment effect, resampling litters; the seed is set
#' # per replicate, so the result does not depend on the workers.
#' litters <- split(seq_len(nrow(rats)), rats$litter)
#' one_replicate <- function(r) {
#'   set.seed(1000 + r)
#'   drawn <- sample(length(litters), replace = TRUE)
#'   d <- rats[unlist(litters[drawn], use.names = FALSE), ]
#'   d$litter <- rep(seq_along(drawn), lengths(litters[drawn]))
#'   coef(coxre(survival::Surv(time, status) ~ rx + strata(sex), data = d,
#'              random = ~ litter, variance = 0.4))[["rx"]]
#' }
#' rx <- unlist(coxre_apply(1:8, one_replicate, cores = 2))
#' sd(rx)
#' @export
coxre_apply <- function(X, FUN, ..., cores = getOption("mc.cores", 2L)) {
  FUN <- match.fun(FUN)
  if (!is.numeric(cores) || length(cores) != 1L || is.na(cores) || cores < 1 ||
      cores != round(cores))
    stop("coxre_apply: cores must be a single whole number of at least 1", call. = FALSE)
  if (coxre_fit_in_progress())
    stop("coxre_apply: a fit is in progress in this process; run coxre_apply outside of it",
         call. = FALSE)
  if (!is.vector(X) || is.object(X))
    X <- as.list(X)
  n <- length(X)
  if (n == 0L)
    return(stats::setNames(list(), names(X)))
  cores <- as.integer(min(cores, n))
  task <- coxre_apply_task(FUN)
  outcomes <- if (cores == 1L) {
    lapply(seq_len(n), function(i) task(X[[i]], ...))
  } else if (coxre_apply_backend() == "fork") {
    parallel::mclapply(X, task, ..., mc.cores = cores, mc.preschedule = TRUE,
                       mc.allow.recursive = FALSE)
  } else {
    coxre_apply_psock(X, task, cores, ...)
  }
  coxre_apply_collect(outcomes, names(X))
}

# The process model: "fork" where the platform forks, "psock" elsewhere;
# the option qemb.apply.backend chooses one explicitly.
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

# One task as the workers run it: never fails, and says how it ended.  A
# returned value is wrapped in a list, so that a worker that died without
# delivering (NULL from mclapply) is told apart from a task returning NULL.
coxre_apply_task <- function(FUN) {
  force(FUN)
  function(x, ...) {
    warnings <- character(0)
    value <- withCallingHandlers(
      tryCatch(list(value = FUN(x, ...)),
               error = function(e) structure(list(message = conditionMessage(e)),
                                             class = "coxre_apply_error")),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(outcome = value, warnings = warnings)
  }
}

coxre_apply_psock <- function(X, task, cores, ...) {
  cluster <- parallel::makePSOCKcluster(cores)
  on.exit(parallel::stopCluster(cluster))
  attached <- sub("^package:", "", grep("^package:", search(), value = TRUE))
  parallel::clusterCall(cluster, function(libraries, packages) {
    .libPaths(libraries)
    loadNamespace("qemb")
    for (p in rev(packages))
      suppressPackageStartupMessages(library(p, character.only = TRUE))
    NULL
  }, .libPaths(), attached)
  parallel::parLapply(cluster, X, task, ...)
}

coxre_apply_label <- function(i, names) {
  if (!is.null(names) && !is.na(names[i]) && nzchar(names[i]))
    sprintf("task %d (\"%s\")", i, names[i])
  else
    sprintf("task %d", i)
}

coxre_apply_collect <- function(outcomes, names) {
  n <- length(outcomes)
  failed <- integer(0)
  messages <- character(n)
  for (i in seq_len(n)) {
    o <- outcomes[[i]]
    if (is.null(o) || inherits(o, "try-error") || !is.list(o) ||
        !identical(names(o), c("outcome", "warnings"))) {
      failed <- c(failed, i)
      condition <- attr(o, "condition")
      messages[i] <- if (inherits(condition, "condition")) conditionMessage(condition)
                     else if (inherits(o, "try-error")) trimws(as.character(o))
                     else "the worker process ended without delivering a result"
    } else if (inherits(o$outcome, "coxre_apply_error")) {
      failed <- c(failed, i)
      messages[i] <- o$outcome$message
    }
  }
  for (i in seq_len(n))
    for (w in if (is.list(outcomes[[i]])) outcomes[[i]]$warnings)
      warning(sprintf("%s: %s", coxre_apply_label(i, names), w), call. = FALSE)
  if (length(failed) > 0L) {
    first <- failed[1L]
    more <- if (length(failed) > 1L)
      sprintf(" (other failing tasks: %s%s)",
              paste(utils::head(failed[-1L], 10L), collapse = ", "),
              if (length(failed) > 11L) ", ..." else "")
    else ""
    stop(sprintf("coxre_apply: %s failed: %s%s", coxre_apply_label(first, names),
                 messages[first], more), call. = FALSE)
  }
  stats::setNames(lapply(outcomes, function(o) o$outcome$value), names)
}
