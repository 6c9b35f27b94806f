# Relationship matrices on the block engine, at a given theta (one
# observation per subject, one covariate, Efron ties):
#   sets   10^4 subjects in 10 extended pedigrees of 1,000 (founders and
#          their offspring; K the additive relationship, dense within a
#          pedigree, with a sparse inverse), given as K or by its inverse
#          (built from the pedigree), against independent intercepts of the
#          same subjects;
#   dense  a dense K over q = 5,000 subjects (a Gaussian kernel over random
#          points, plus 0.1 on the diagonal, as a genomic relationship is
#          dense), with the peak memory the fit adds to its process in
#          units of q^2 doubles.
# Prints one table: seconds (the fastest of the repetitions) and ratios.
#
#   R_LIBS=build/rlib Rscript bench/fit_relationship.R [repetitions] [parts]
#
# `parts`: "sets", "dense" or both joined by a comma (default).

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "fit-data.R"))
args <- commandArgs(TRUE)

# One pedigree of `size` members: 200 founders, then offspring of random
# pairs of earlier members; the additive relationship A by the tabular
# method (a child's row is the mean of its parents' rows), and its inverse
# by the rules that build it from the pedigree (sparse: a child's
# Mendelian-sampling precision d on its own entry, -d/2 with each parent,
# d/4 among the parents), as pedigree software gives it.
pedigree_relationship <- function(size, founders = 200L) {
  A <- matrix(0, size, size)
  A[cbind(seq_len(founders), seq_len(founders))] <- 1
  i_rows <- c()
  j_cols <- c()
  values <- c()
  add <- function(i, j, v) {
    i_rows <<- c(i_rows, i)
    j_cols <<- c(j_cols, j)
    values <<- c(values, v)
  }
  add(seq_len(founders), seq_len(founders), rep(1, founders))
  for (i in seq(founders + 1L, size)) {
    parents <- sample.int(i - 1L, 2L)
    row <- (A[parents[1], seq_len(i - 1L)] + A[parents[2], seq_len(i - 1L)]) / 2
    A[i, seq_len(i - 1L)] <- A[seq_len(i - 1L), i] <- row
    A[i, i] <- 1 + A[parents[1], parents[2]] / 2
    d <- 1 / (0.5 - 0.25 * (A[parents[1], parents[1]] - 1 + A[parents[2], parents[2]] - 1))
    members <- c(i, parents)
    add(rep(members, 3L), rep(members, each = 3L),
        d * outer(c(1, -0.5, -0.5), c(1, -0.5, -0.5)))
  }
  list(A = A, inverse = Matrix::sparseMatrix(i_rows, j_cols, x = values, dims = c(size, size)))
}

related_data <- function(K, theta, seed) {
  set.seed(seed)
  q <- nrow(K)
  b <- as.vector(crossprod(chol(theta * K), rnorm(q)))
  x <- rnorm(q)
  time <- rexp(q, exp(0.5 * x + b))
  censor <- rexp(q, 0.3)
  data.frame(time = ceiling(pmin(time, censor) * 100), status = as.numeric(time <= censor),
             x = x, id = rownames(K))
}

sets_data <- function(sets = 10L, size = 1000L) {
  set.seed(1)
  pedigrees <- lapply(seq_len(sets), function(s) pedigree_relationship(size))
  blocks <- lapply(pedigrees, `[[`, "A")
  ids <- sprintf("p%02d_%04d", rep(seq_len(sets), each = size), rep(seq_len(size), sets))
  K <- Matrix::bdiag(blocks)
  dimnames(K) <- list(ids, ids)
  inverse <- Matrix::forceSymmetric(Matrix::bdiag(lapply(pedigrees, `[[`, "inverse")))
  dimnames(inverse) <- list(ids, ids)
  d <- do.call(rbind, lapply(seq_len(sets), function(s) {
    Ks <- blocks[[s]]
    dimnames(Ks) <- list(ids[(s - 1L) * size + seq_len(size)], ids[(s - 1L) * size + seq_len(size)])
    related_data(Ks, 0.5, seed = s)
  }))
  list(K = K, inverse = inverse, data = d)
}

dense_data <- function(q = 5000L) {
  set.seed(2)
  points <- matrix(runif(2L * q), q)
  K <- exp(-as.matrix(dist(points))^2 / 0.02) + diag(0.1, q)
  ids <- sprintf("s%05d", seq_len(q))
  dimnames(K) <- list(ids, ids)
  list(K = K, data = related_data(K, 0.5, seed = 3))
}

if (length(args) >= 1L && args[1] == "child") {
  r <- dense_data(as.integer(args[2]))
  start <- bench_memory_start()
  fit <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id,
               relationship = list(id = r$K), variance = 0.5)
  bench_memory_report(start)
  quit(save = "no")
}

times <- if (length(args) >= 1L) as.integer(args[1]) else 3L
parts <- if (length(args) >= 2L) strsplit(args[2], ",")[[1]] else c("sets", "dense")
seconds <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
if ("sets" %in% parts) {
  r <- sets_data()
  independent <- seconds(fi <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id,
                                     variance = 0.5), times)
  related <- seconds(fr <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id,
                                 relationship = list(id = r$K), variance = 0.5), times)
  add(model = "independent intercepts", q = nrow(r$K), seconds = independent, ratio = 1,
      iter = fi$iter, engine = fi$engine, log.det = fi$log.det, "memory / q^2" = NA,
      check.names = FALSE)
  add(model = "sets of 1,000", q = nrow(r$K), seconds = related, ratio = related / independent,
      iter = fr$iter, engine = fr$engine, log.det = fr$log.det, "memory / q^2" = NA,
      check.names = FALSE)
  given <- seconds(fg <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id,
                               relationship = list(id = list(inverse = r$inverse)),
                               variance = 0.5), times)
  stopifnot(max(abs(unlist(fg$random) - unlist(fr$random))) < 1e-8 * max(abs(unlist(fr$random))))
  add(model = "sets of 1,000, K^-1 given", q = nrow(r$K), seconds = given,
      ratio = given / independent, iter = fg$iter, engine = fg$engine, log.det = fg$log.det,
      "memory / q^2" = NA, check.names = FALSE)
}
if ("dense" %in% parts) {
  q <- 5000L
  r <- dense_data(q)
  dense <- seconds(fd <- coxre(Surv(time, status) ~ x, data = r$data, random = ~ id,
                               relationship = list(id = r$K), variance = 0.5), times)
  megabytes <- bench_child_memory(bench_script(), q)
  add(model = "dense K", q = q, seconds = dense, ratio = NA, iter = fd$iter,
      engine = fd$engine, log.det = fd$log.det,
      "memory / q^2" = megabytes * 2^20 / (8 * q^2), check.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
