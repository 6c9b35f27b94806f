# Where the dense storage of random intercepts stops being cheap: coxre()
# at a given variance with sparse = TRUE (intercepts in diagonal blocks of
# size 1) and sparse = FALSE (all in the dense border), for growing numbers
# of groups, at n = 10^4 and 10^5.  Prints one table of seconds (fastest of
# the repetitions) with the Newton steps of each fit.  The dense time per
# pass over (distinct event times) x groups^2 gives the constant of the
# automatic choice (sparse = NA) in R/coxre-terms.R.
#
#   R_LIBS=build/rlib Rscript bench/fit_storage.R [repetitions]

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
args <- commandArgs(TRUE)
times <- if (length(args)) as.integer(args[1]) else 3L

rows <- list()
for (n in c(1e4, 1e5)) {
  for (groups in c(50L, 100L, 200L, 400L, 800L)) {
    b <- fit_bench_right(n, groups, ties = "light")
    d <- data.frame(time = b$y[, 1L], status = b$y[, 2L], b$x, g = b$group)
    f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
    seconds <- c(sparse = Inf, dense = Inf)
    iter <- c(sparse = NA, dense = NA)
    for (rep in seq_len(times)) {
      for (storage in c("sparse", "dense")) {
        s <- system.time(fit <- coxre(f, data = d, random = ~ g, variance = b$theta,
                                      sparse = storage == "sparse", iter.max = 100L))
        seconds[storage] <- min(seconds[storage], s[["elapsed"]])
        iter[storage] <- fit$iter
      }
    }
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, groups = groups, sparse_s = seconds[["sparse"]], sparse_iter = iter[["sparse"]],
      dense_s = seconds[["dense"]], dense_iter = iter[["dense"]],
      dense_over_sparse = seconds[["dense"]] / seconds[["sparse"]])
  }
}
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
