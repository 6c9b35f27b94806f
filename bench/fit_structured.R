# Structured random effects with coxre() at 10^5 observations: a
# relationship matrix of 25,000 nuclear families of 2 to 6 members (one
# observation each) against independent intercepts of the same members, at
# a given variance and by maximum likelihood; and a correlated intercept
# and slope with 500 groups.  Prints one table (seconds: the fastest of the
# repetitions at a given variance, one run for maximum likelihood).
#
#   R_LIBS=build/rlib Rscript bench/fit_structured.R [repetitions] [parts]
#
# `parts` is any of "families", "ml", "slopes" joined by commas (default:
# all).

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
args <- commandArgs(TRUE)
times <- if (length(args) >= 1L) as.integer(args[1]) else 3L
parts <- if (length(args) >= 2L) strsplit(args[2], ",")[[1]] else c("families", "ml", "slopes")

seconds <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}

# 25,000 families: two unrelated parents and 0 to 4 children; K has 1 on
# the diagonal, 1/2 between parent and child and between siblings.
family_relationship <- function(count, seed = 1) {
  set.seed(seed)
  size <- sample(2:6, count, replace = TRUE)
  family <- rep(seq_len(count), size)
  member <- sequence(size)
  ids <- sprintf("f%d_%d", family, member)
  first <- cumsum(c(0L, size))[seq_len(count)]
  pairs <- do.call(rbind, lapply(3:6, function(s) {
    at <- which(size == s)
    if (!length(at)) return(NULL)
    ij <- which(upper.tri(diag(s)), arr.ind = TRUE)
    ij <- ij[!(ij[, 1L] == 1L & ij[, 2L] == 2L), , drop = FALSE]  # the parents
    cbind(rep(first[at], each = nrow(ij)) + ij[, 1L], rep(first[at], each = nrow(ij)) + ij[, 2L])
  }))
  n <- length(ids)
  K <- Matrix::sparseMatrix(i = c(seq_len(n), pairs[, 1L], pairs[, 2L]),
                            j = c(seq_len(n), pairs[, 2L], pairs[, 1L]),
                            x = c(rep(1, n), rep(0.5, 2L * nrow(pairs))),
                            dims = c(n, n), dimnames = list(ids, ids))
  list(K = K, ids = ids, family = family)
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)

if (any(c("families", "ml") %in% parts)) {
  fam <- family_relationship(25000L)
  n <- length(fam$ids)
  set.seed(2)
  # effects drawn family by family from theta K
  b <- as.vector(Matrix::t(Matrix::chol(0.5 * fam$K)) %*% rnorm(n))
  x <- rnorm(n)
  time <- rexp(n, exp(0.5 * x + b))
  censor <- rexp(n, 0.5)
  d <- data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x,
                  id = fam$ids)
  relationship <- list(id = fam$K)
  if ("families" %in% parts) {
    independent <- seconds(fi <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                                       variance = 0.5), times)
    related <- seconds(fr <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                                   relationship = relationship, variance = 0.5), times)
    add(model = "independent intercepts", n = n, levels = n, fit = "theta = 0.5",
        seconds = independent, ratio = 1, iter = fi$iter, converged = fi$converged)
    add(model = "relationship (families)", n = n, levels = n, fit = "theta = 0.5",
        seconds = related, ratio = related / independent, iter = fr$iter,
        converged = fr$converged)
  }
  if ("ml" %in% parts) {
    if (!exists("independent"))
      independent <- seconds(coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                                   variance = 0.5), times)
    ml_independent <- system.time(mi <- coxre(Surv(time, status) ~ x, data = d,
                                              random = ~ id))[["elapsed"]]
    add(model = "independent intercepts", n = n, levels = n,
        fit = sprintf("ML (theta = %.3f, %d fits)", mi$variance[[1L]], nrow(mi$profile)),
        seconds = ml_independent, ratio = ml_independent / independent, iter = mi$iter,
        converged = mi$converged)
    ml_seconds <- system.time(ml <- coxre(Surv(time, status) ~ x, data = d, random = ~ id,
                                          relationship = relationship))[["elapsed"]]
    add(model = "relationship (families)", n = n, levels = n,
        fit = sprintf("ML (theta = %.3f, %d fits)", ml$variance[[1L]], nrow(ml$profile)),
        seconds = ml_seconds, ratio = ml_seconds / independent, iter = ml$iter,
        converged = ml$converged)
  }
}

if ("slopes" %in% parts) {
  set.seed(3)
  n <- 1e5
  groups <- 500L
  g <- sample(groups, n, replace = TRUE)
  Sigma <- matrix(c(0.3, 0.05, 0.05, 0.1), 2)
  u <- matrix(rnorm(2L * groups), groups) %*% chol(Sigma)
  x <- rnorm(n)
  time <- rexp(n, exp(0.4 * x + u[g, 1L] + u[g, 2L] * x))
  censor <- rexp(n, 0.5)
  d2 <- data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x,
                   g = factor(g))
  slope_seconds <- seconds(fs <- coxre(Surv(time, status) ~ x, data = d2,
                                       random = ~ (1 + x | g), variance = list(Sigma)),
                           1L)
  intercept_seconds <- seconds(coxre(Surv(time, status) ~ x, data = d2, random = ~ g,
                                     variance = 0.3), times)
  add(model = "independent intercepts", n = n, levels = groups, fit = "theta = 0.3",
      seconds = intercept_seconds, ratio = 1, iter = NA, converged = NA)
  add(model = "correlated intercept and slope", n = n, levels = groups,
      fit = "given 2 x 2 covariance", seconds = slope_seconds,
      ratio = slope_seconds / intercept_seconds, iter = fs$iter, converged = fs$converged)
}

print(do.call(rbind, rows), row.names = FALSE, digits = 4)
