# Fits at registry scale, each in a fresh R process: 20,000 random
# intercepts, 5 covariates, Efron ties, the variance given (0.5), one
# thread.  Right-censored data at 10^7 rows and (start, stop] data at 5 x
# 10^6 (fit-data.R's simulations as data frames: 8 or 9 columns), with the
# fit's time, the part of it in the native routines (R's profiler: the .C
# calls), and the memory it adds to the process's peak (VmHWM of
# /proc/self/status, reset before the fit) against the data frame's size;
# and at 10^6 rows the fit beside coxph without random effects on the same
# rows, with both objects' sizes.  Prints two tables.
#
#   R_LIBS=build/rlib Rscript bench/registry_scale.R [cases]
#
# cases: any of right, counting, coxph (default all three), comma-separated;
# a case "right=1e6" sets its rows.

args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
cases <- if (length(args)) strsplit(args[1], ",")[[1]] else c("right", "counting", "coxph")
rows_of <- function(case, default) {
  at <- grep(paste0("^", case, "(=|$)"), cases, value = TRUE)
  if (!length(at)) return(NA)
  if (grepl("=", at[1])) as.numeric(sub(".*=", "", at[1])) else default
}
rscript <- file.path(R.home("bin"), "Rscript")
work <- tempfile("registry")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

# Runs `code` (text) in a fresh R process; it leaves its result in `out`.
in_child <- function(code) {
  script <- file.path(work, "child.R")
  result <- file.path(work, "result.rds")
  unlink(result)
  writeLines(c(sprintf("bench_dir <- %s; result <- %s", deparse(here), deparse(result)),
               code, "saveRDS(out, result)"), script)
  status <- system2(rscript, script)
  if (status != 0 || !file.exists(result))
    stop("the child process failed")
  readRDS(result)
}

# The data frame of `kind` ("right" or "counting") with `rows` rows, saved
# uncompressed, so that the fit's process reads it without a detour.
make_data <- function(kind, rows) {
  path <- file.path(work, sprintf("%s-%g.rds", kind, rows))
  in_child(c(
    'source(file.path(bench_dir, "fit-data.R"))',
    sprintf('d <- if ("%s" == "right") fit_bench_right(%g, 20000L) else fit_bench_counting(%g, 20000L)',
            kind, rows, rows),
    'y <- unclass(d$y)',
    'df <- if (ncol(y) == 2L) data.frame(time = y[, 1], status = y[, 2]) else',
    '  data.frame(start = y[, 1], stop = y[, 2], status = y[, 3])',
    'df <- cbind(df, as.data.frame(d$x))',
    'df$g <- d$group',
    sprintf('saveRDS(df, %s, compress = FALSE)', deparse(path)),
    'out <- TRUE'))
  path
}

fit_code <- c(
  'suppressPackageStartupMessages({ library(qemb); library(survival) })',
  'kib <- function(field) as.numeric(sub("[^0-9]*([0-9]+) kB", "\\\\1",',
  '  grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE))) / 1024',
  'formula <- if ("start" %in% names(df)) Surv(start, stop, status) ~ x1 + x2 + x3 + x4 + x5 else',
  '  Surv(time, status) ~ x1 + x2 + x3 + x4 + x5',
  'invisible(gc())',
  '# the peak from here on; where the reset is refused, the peak so far',
  'reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,',
  '                  warning = function(w) FALSE)',
  'before <- kib("VmRSS")',
  'profile <- tempfile()',
  'Rprof(profile, interval = 0.02)',
  'seconds <- system.time(fit <- coxre(formula, data = df, random = ~ g, variance = 0.5))[["elapsed"]]',
  'Rprof(NULL)',
  'peak <- kib("VmHWM")',
  'by_self <- summaryRprof(profile)$by.self',
  'native <- sum(by_self[rownames(by_self) %in% c("\\".C\\"", "\\"<Anonymous>\\""), "self.time"])',
  'out <- list(seconds = seconds, native_share = native / sum(by_self$self.time),',
  '            added = peak - before, reset = reset, frame = as.numeric(object.size(df)) / 2^20,',
  '            object = as.numeric(object.size(fit)) / 2^20, iter = fit$iter)')

scale_rows <- list()
for (kind in c("right", "counting")) {
  rows <- rows_of(kind, if (kind == "right") 1e7 else 5e6)
  if (is.na(rows))
    next
  path <- make_data(kind, rows)
  r <- in_child(c(sprintf('df <- readRDS(%s)', deparse(path)), fit_code))
  unlink(path)
  scale_rows[[kind]] <- data.frame(
    data = if (kind == "right") "right-censored" else "(start, stop]", rows = rows,
    fit_s = r$seconds, native_s = r$seconds * r$native_share,
    R_s = r$seconds * (1 - r$native_share), frame_MB = r$frame, peak_added_MB = r$added,
    added_per_frame = r$added / r$frame, fit_object_MB = r$object, newton_steps = r$iter,
    check.names = FALSE)
  if (!r$reset)
    message("the peak could not be reset: peak_added_MB is the peak since the data were read")
}
if (length(scale_rows)) {
  cat("coxre at given variance, 20,000 random intercepts, 5 covariates, one thread\n")
  print(do.call(rbind, scale_rows), digits = 3, row.names = FALSE)
}

rows <- rows_of("coxph", 1e6)
if (!is.na(rows)) {
  path <- make_data("right", rows)
  r <- in_child(c(
    sprintf('df <- readRDS(%s)', deparse(path)),
    'suppressPackageStartupMessages({ library(qemb); library(survival) })',
    'f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5',
    'ours <- min(vapply(1:3, function(i) system.time(',
    '  fit <<- coxre(f, data = df, random = ~ g, variance = 0.5), gcFirst = TRUE)[["elapsed"]], 0))',
    'theirs <- system.time(ph <- coxph(f, data = df), gcFirst = TRUE)[["elapsed"]]',
    'out <- list(ours = ours, theirs = theirs, ours_MB = as.numeric(object.size(fit)) / 2^20,',
    '            theirs_MB = as.numeric(object.size(ph)) / 2^20)'))
  unlink(path)
  cat(sprintf("\n%g right-censored rows; coxre best of 3, coxph once\n", rows))
  print(data.frame(
    fit = c("coxre, 20,000 random intercepts", "coxph, no random effects"),
    seconds = c(r$ours, r$theirs), object_MB = c(r$ours_MB, r$theirs_MB)),
    digits = 3, row.names = FALSE)
  cat(sprintf("time ratio coxre / coxph: %.3f\n", r$ours / r$theirs))
}
