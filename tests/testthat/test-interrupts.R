# Fits in a child R process that the user interrupts (SIGINT, as Ctrl-C
# sends) or that runs out of memory in the native set-up.  Each child then
# fits a small model in the same process; its numbers must be identical to
# a fresh fit's here.

# The small fit both sides make, and the numbers compared.
small_fit_code <- '
small_fit <- function(deferred) {
  fit <- coxre(survival::Surv(time, status) ~ rx + strata(sex), data = survival::rats, random = ~ litter,
               sparse_updates = deferred)
  unclass(fit)[c("coefficients", "var", "random", "variance", "loglik",
                 "integrated.loglik", "linear.predictors", "iter")]
}'
eval(parse(text = small_fit_code))

child_preamble <- c(
  'args <- commandArgs(TRUE)',
  sprintf('clock_ticks <- %s', deparse(clock_ticks)),
  paste(c('process_cpu_seconds <-', deparse(process_cpu_seconds)), collapse = "\n"),
  'suppressPackageStartupMessages({',
  sprintf('  library(qemb, lib.loc = "%s")', dirname(system.file(package = "qemb"))),
  '  library(survival)',
  '})',
  small_fit_code)

interrupt_child <- c(child_preamble, '
deferred <- args[1] == "deferred"
dir <- args[2]
set.seed(7)
n <- 100000
d <- data.frame(time = round(rexp(n) * 100), status = rbinom(n, 1, 0.7), x = rnorm(n),
                g = sample(20000, n, TRUE), h = sample(200, n, TRUE))
writeLines(as.character(Sys.getpid()), file.path(dir, "pid.tmp"))
file.rename(file.path(dir, "pid.tmp"), file.path(dir, "pid"))
# the mark that the iterations begin, with the processor time used so far
started <- file.path(dir, "started")
options(qemb.iteration.hook = function() if (!file.exists(started)) {
  writeLines(format(process_cpu_seconds(), digits = 15), file.path(dir, "started.tmp"))
  file.rename(file.path(dir, "started.tmp"), started)
})
outcome <- tryCatch({
  coxre(Surv(time, status) ~ x, data = d, random = ~ g + h, variance = c(0.5, 0.3),
        sparse_updates = deferred)
  "finished"
}, interrupt = function(e) conditionMessage(e))
stopped <- process_cpu_seconds()
options(qemb.iteration.hook = NULL)
result <- list(outcome = outcome, stopped = stopped,
               in_progress = qemb:::coxre_fit_in_progress(), small = small_fit(deferred))
saveRDS(result, file.path(dir, "result.tmp"))
file.rename(file.path(dir, "result.tmp"), file.path(dir, "result.rds"))')

# 10^5 observations, 20,000 sparse groups and 200 in the border: each pass
# takes seconds of processor time in either mode.  The interrupt must land
# in the native iterations (the condition's message is the one the session
# signals when the library reports a stop; R's own interrupt has none), so
# it is sent once the child, having begun its iteration call, has worked
# 0.3 s more: R's copies of the call's arguments (where R itself would take
# the interrupt) take a few hundredths of that, the first pass seconds.
# The child must then stop within a fraction of a pass of work.
test_that("an interrupted fit stops within a fraction of a pass in each mode and the process fits on identically", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat") && isTRUE(clock_ticks > 0),
              "no /proc to read a process's processor time from")
  for (mode in c("eager", "deferred")) {
    dir <- child_rscript(interrupt_child, mode)
    expect_true(wait_for_file(file.path(dir, "pid")), label = mode)
    pid <- as.integer(readLines(file.path(dir, "pid")))
    started <- wait_for_file(file.path(dir, "started"))
    expect_true(started, label = mode)
    if (started)
      started <- wait_for_work(pid, as.numeric(readLines(file.path(dir, "started"))) + 0.3)
    signalled <- process_cpu_seconds(pid)
    tools::pskill(pid, tools::SIGINT)
    done <- started && wait_for_file(file.path(dir, "result.rds"))
    if (!done)
      tools::pskill(pid, tools::SIGKILL)
    expect_true(done, label = mode)
    if (!done)
      next
    result <- readRDS(file.path(dir, "result.rds"))
    expect_identical(result$outcome, "coxre: interrupted by the user", label = mode)
    expect_lt(result$stopped - signalled, 1, label = mode)
    expect_false(result$in_progress, label = mode)
    expect_identical(result$small, small_fit(mode == "deferred"), label = mode)
    unlink(dir, recursive = TRUE)
  }
})

memory_child <- c(child_preamble, '
dir <- args[1]
set.seed(8)
n <- 150
p <- 7000
x <- matrix(rnorm(n * p), n, p)
d <- data.frame(time = rexp(n), status = 1)
outcome <- tryCatch({
  coxre(Surv(d$time, d$status) ~ x, control = coxre.control(iter.max = 0))
  "finished"
}, error = function(e) conditionMessage(e))
result <- list(outcome = outcome, in_progress = qemb:::coxre_fit_in_progress(),
               small = small_fit(TRUE))
saveRDS(result, file.path(dir, "result.tmp"))
file.rename(file.path(dir, "result.tmp"), file.path(dir, "result.rds"))')

# 7,000 fixed covariates of 150 observations: the data take a few MB, but
# the set-up's information matrix and its two moment matrices take 392 MB
# each, so that under a 1 GB limit (R itself takes about 0.3 GB) the set-up
# fails in R_chk_calloc after its first large allocation; the session wraps
# it up and the process fits on.
test_that("a set-up that runs out of memory is an R error and leaves a sound session", {
  skip_on_os("windows")
  dir <- child_rscript(memory_child, character(), limit_kb = 1e6)
  done <- wait_for_file(file.path(dir, "result.rds"))
  expect_true(done)
  skip_if_not(done)
  result <- readRDS(file.path(dir, "result.rds"))
  expect_match(result$outcome, "could not allocate memory")
  expect_false(result$in_progress)
  expect_identical(result$small, small_fit(TRUE))
  unlink(dir, recursive = TRUE)
})
