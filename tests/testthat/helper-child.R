# Child R processes for the tests of interrupts, memory limits and worker
# processes, and the waits for what they report.

child_rscript <- function(code, args, limit_kb = NULL) {
  dir <- tempfile("qemb-child")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(code, script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  command <- paste(c(rscript, shQuote(script), shQuote(c(args, dir))), collapse = " ")
  if (!is.null(limit_kb))
    command <- sprintf("ulimit -v %d && exec %s", as.integer(limit_kb), command)
  # the mark that the child has ended, with its exit status: the waits
  # below give up at once on a child that ended without what they wait for
  command <- sprintf("(%s); echo $? > %s", command, shQuote(file.path(dir, "exited")))
  # One BLAS thread: its per-thread buffers would count against a memory limit.
  system2("sh", c("-c", shQuote(command)), wait = FALSE, stdout = FALSE, stderr = FALSE,
          env = "OPENBLAS_NUM_THREADS=1")
  dir
}

# Waits for `path`, in a child's directory, to exist, for at most
# `seconds` (a bound on a child that hangs, far beyond what a busy machine
# needs); FALSE at once if the child ends without making it.
wait_for_file <- function(path, seconds = 600) {
  deadline <- Sys.time() + seconds
  exited <- file.path(dirname(path), "exited")
  while (!file.exists(path) && !file.exists(exited) && Sys.time() < deadline)
    Sys.sleep(0.02)
  file.exists(path)
}

# The processor time (user and system, in seconds) that process `pid` has
# used, from /proc: work done, whatever the load of the machine.
process_cpu_seconds <- function(pid = "self") {
  fields <- strsplit(sub("^.*\\) ", "", readLines(sprintf("/proc/%s/stat", pid))), " ")[[1]]
  # utime and stime, fields 14 and 15 of the line (12 and 13 after the name)
  sum(as.numeric(fields[12:13])) / clock_ticks
}

# Waits until process `pid` has used `seconds` of processor time in all;
# FALSE if it ends first (or after a bound far beyond any machine's load).
wait_for_work <- function(pid, seconds, bound = 600) {
  deadline <- Sys.time() + bound
  repeat {
    used <- tryCatch(process_cpu_seconds(pid), error = function(e) NA, warning = function(w) NA)
    if (is.na(used) || Sys.time() > deadline)
      return(FALSE)
    if (used >= seconds)
      return(TRUE)
    Sys.sleep(0.02)
  }
}

# Waits until none of the processes `pids` of this host runs any more.
wait_for_exit <- function(pids, seconds = 600) {
  deadline <- Sys.time() + seconds
  alive <- function() any(vapply(pids, qemb:::coxre_apply_alive, TRUE))
  while (alive() && Sys.time() < deadline)
    Sys.sleep(0.02)
  !alive()
}

clock_ticks <- if (.Platform$OS.type == "unix")
  suppressWarnings(as.numeric(system2("getconf", "CLK_TCK", stdout = TRUE)))
