# Maximum likelihood for structured random effects: the variance search
# side by side with one fit at its estimate (criterion evaluations, seconds,
# their ratio, and the largest change of the criterion when a parameter of
# the estimate moves by 2% either way), and the estimate of the sparse
# storage's criterion (exact where its sweep is cheap, block-limited
# otherwise: column log_det) against the exact one of dense storage where
# both fit, with how far the exact criterion at the sparse storage's
# estimate lies below its maximum and the seconds of both ML fits (sparse
# / dense).  Prints two tables.  The ML fit and the fit at its estimate are
# timed as the fastest of `repetitions` runs each (the first run in a
# process also loads code and grows R's heap: column ml_first_s), the ML
# fits of the last table once.
#
#   R_LIBS=build/rlib Rscript bench/ml_search.R [repetitions] [parts] [scale]
#
# `parts` is any of "slopes", "sets", "dense", "families", "exact" joined
# by commas (default: all).  `scale` "large" takes the sizes that the
# scale targets name (slopes with 500 and 5,000 groups at n = 10^5, sets
# of 1,000 among 10^4 subjects, a dense K over 5,000 subjects); the default
# sizes fit in minutes with a dense border for the slopes.

suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})
args <- commandArgs(TRUE)
repetitions <- if (length(args) >= 1L) as.integer(args[1]) else 1L
parts <- c("slopes", "sets", "dense", "families", "exact")
if (length(args) >= 2L && nzchar(args[2]))
  parts <- strsplit(args[2], ",")[[1]]
large <- length(args) >= 3L && args[3] == "large"

seconds <- function(expr, times = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i)
    system.time(eval(expr, env), gcFirst = TRUE)[["elapsed"]], 0))
}

# n observations in `groups` groups with a correlated random intercept and
# slope of z (variances 0.3 and 0.1, covariance 0.05) and a fixed x.
slope_data <- function(n, groups, seed = 3L) {
  set.seed(seed)
  g <- sample(c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE)))
  u <- matrix(rnorm(2L * groups), groups) %*% chol(matrix(c(0.3, 0.05, 0.05, 0.1), 2))
  x <- rnorm(n)
  z <- rnorm(n)
  time <- rexp(n, exp(0.4 * x + u[g, 1L] + u[g, 2L] * z))
  censor <- rexp(n, 0.5)
  data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x, z = z,
             g = factor(g))
}

# `sets` connected sets of `size` subjects, each related along a chain
# (relationship 0.4 between neighbours), as a sparse Matrix.
chain_relationship <- function(sets, size) {
  q <- sets * size
  i <- seq_len(q)
  next_of <- i[i %% size != 0]
  ids <- sprintf("s%06d", i)
  Matrix::sparseMatrix(i = c(i, next_of, next_of + 1L), j = c(i, next_of + 1L, next_of),
                       x = c(rep(1, q), rep(0.4, 2L * length(next_of))), dims = c(q, q),
                       dimnames = list(ids, ids))
}

# A genomic-relationship-like dense K over q subjects: Z Z' / m for m
# standardized genotypes, plus 0.05 on the diagonal.
genomic_relationship <- function(q, markers = 2L * q, seed = 1L) {
  set.seed(seed)
  Z <- scale(matrix(rbinom(q * markers, 2L, 0.3), q))
  K <- tcrossprod(Z) / markers + diag(0.05, q)
  ids <- sprintf("i%06d", seq_len(q))
  dimnames(K) <- list(ids, ids)
  K
}

# `count` nuclear families of 2 to 6 members (two unrelated parents, their
# children; 1/2 between parent and child and between siblings).
family_relationship <- function(count, seed = 1L) {
  set.seed(seed)
  size <- sample(2:6, count, replace = TRUE)
  first <- cumsum(c(0L, size))[seq_len(count)]
  pairs <- do.call(rbind, lapply(3:6, function(s) {
    at <- which(size == s)
    if (!length(at)) return(NULL)
    ij <- which(upper.tri(diag(s)), arr.ind = TRUE)
    ij <- ij[!(ij[, 1L] == 1L & ij[, 2L] == 2L), , drop = FALSE]
    cbind(rep(first[at], each = nrow(ij)) + ij[, 1L], rep(first[at], each = nrow(ij)) + ij[, 2L])
  }))
  q <- sum(size)
  ids <- sprintf("f%06d", seq_len(q))
  Matrix::sparseMatrix(i = c(seq_len(q), pairs[, 1L], pairs[, 2L]),
                       j = c(seq_len(q), pairs[, 2L], pairs[, 1L]),
                       x = c(rep(1, q), rep(0.5, 2L * nrow(pairs))), dims = c(q, q),
                       dimnames = list(ids, ids))
}

# One observation per subject of K (or n drawn with replacement), effects
# drawn from theta K.
relationship_data <- function(K, theta = 0.5, n = nrow(K), seed = 3L) {
  set.seed(seed)
  ids <- rownames(K)
  L <- if (methods::is(K, "Matrix")) Matrix::t(Matrix::chol(theta * K)) else t(chol(theta * K))
  b <- stats::setNames(as.vector(L %*% rnorm(length(ids))), ids)
  id <- if (n == length(ids)) ids else sample(ids, n, replace = TRUE)
  x <- rnorm(n)
  time <- rexp(n, exp(0.5 * x + b[id]))
  censor <- rexp(n, 0.3)
  data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x, id = id)
}

rows <- list()
exact <- list()
# The ML fit and one fit at its estimate.
search_row <- function(model, d, formula, random, relationship = NULL, sparse = NA) {
  ml <- NULL
  ml_times <- vapply(seq_len(repetitions), function(i)
    seconds(ml <<- coxre(formula, data = d, random = random, relationship = relationship,
                         sparse = sparse)), 0)
  ml_s <- min(ml_times)
  variance <- if (is.null(relationship)) unname(ml$covariance) else ml$variance
  at_s <- seconds(at <- coxre(formula, data = d, random = random, relationship = relationship,
                              variance = variance, sparse = sparse), repetitions)
  # the criterion at the estimate with each of its parameters (variances,
  # covariances) moved by 2% either way, less the criterion at the estimate
  # (negative where the estimate is the maximum)
  perturbed <- function(i, factor) {
    if (is.null(relationship)) {
      w <- variance
      cells <- which(lower.tri(w[[1L]], diag = TRUE))
      m <- w[[1L]]
      m[cells[i]] <- m[cells[i]] * factor
      m[upper.tri(m)] <- t(m)[upper.tri(m)]
      w[[1L]] <- m
    } else {
      w <- variance * factor
    }
    coxre(formula, data = d, random = random, relationship = relationship, variance = w,
          sparse = sparse)$integrated.loglik - at$integrated.loglik
  }
  count <- if (is.null(relationship)) sum(lower.tri(variance[[1L]], diag = TRUE)) else 1L
  rise <- max(vapply(seq_len(count), function(i)
    max(perturbed(i, 0.98), perturbed(i, 1.02)), 0))
  rows[[length(rows) + 1L]] <<- data.frame(
    model = model, n = nrow(d), levels = ml$ngroups[[1L]],
    storage = paste(ml$random.terms$storage, collapse = ","),
    evaluations = nrow(ml$profile), ml_first_s = ml_times[1L], ml_s = ml_s, fit_s = at_s,
    ratio = ml_s / at_s,
    "2% rise" = rise,
    estimate = paste(format(unlist(lapply(ml$covariance, function(s) s[lower.tri(s, TRUE)])),
                            digits = 4), collapse = " "),
    stringsAsFactors = FALSE, check.names = FALSE)
  invisible(ml)
}

if ("slopes" %in% parts) {
  sizes <- if (large) list(c(1e5, 500), c(1e5, 5000)) else list(c(1e4, 50), c(1e4, 200))
  for (s in sizes) {
    d <- slope_data(s[1L], s[2L])
    search_row(sprintf("(1 + z | g), G = %d", s[2L]), d, Surv(time, status) ~ x,
               ~ (1 + z | g))
    search_row(sprintf("(1 | g), G = %d", s[2L]), d, Surv(time, status) ~ x, ~ g)
  }
}
if ("sets" %in% parts) {
  K <- if (large) chain_relationship(10L, 1000L) else chain_relationship(10L, 300L)
  search_row(sprintf("sets of %d, q = %d", nrow(K) / 10L, nrow(K)), relationship_data(K),
             Surv(time, status) ~ x, ~ id, list(id = K))
}
if ("dense" %in% parts) {
  K <- genomic_relationship(if (large) 5000L else 1000L)
  search_row(sprintf("dense K, q = %d", nrow(K)), relationship_data(K),
             Surv(time, status) ~ x, ~ id, list(id = K))
}
if ("families" %in% parts) {
  K <- family_relationship(if (large) 25000L else 2500L)
  search_row(sprintf("families, q = %d", nrow(K)), relationship_data(K),
             Surv(time, status) ~ x, ~ id, list(id = K))
}
if ("exact" %in% parts) {
  # the sparse storage's estimate against the exact one (dense), and the
  # exact criterion at the sparse storage's estimate below its maximum
  cases <- list(
    list(model = "(1 + z | g), G = 50, n = 10^5", d = slope_data(1e5, 50), random = ~ (1 + z | g),
         formula = Surv(time, status) ~ x),
    list(model = "(1 + z | g), G = 200, n = 10^4", d = slope_data(1e4, 200),
         random = ~ (1 + z | g), formula = Surv(time, status) ~ x),
    list(model = "(1 | g), G = 200, n = 10^4", d = slope_data(1e4, 200), random = ~ g,
         formula = Surv(time, status) ~ x),
    list(model = "(1 | g), G = 50, n = 10^4", d = slope_data(1e4, 50), random = ~ g,
         formula = Surv(time, status) ~ x),
    list(model = "families, q = 2,000", random = ~ id, formula = Surv(time, status) ~ x,
         K = family_relationship(500L)),
    list(model = "sets of 250, q = 1,000", random = ~ id, formula = Surv(time, status) ~ x,
         K = chain_relationship(4L, 250L)))
  if (large)
    cases <- c(cases, list(list(model = "sets of 1,000, q = 3,000", random = ~ id,
                                formula = Surv(time, status) ~ x, K = chain_relationship(3L, 1000L))))
  parameters <- function(fit) unlist(lapply(fit$covariance, function(s) s[lower.tri(s, TRUE)]))
  for (case in cases) {
    relationship <- if (!is.null(case$K)) list(id = case$K)
    d <- if (!is.null(case$K)) relationship_data(case$K) else case$d
    took <- double(2)
    fits <- lapply(c(TRUE, FALSE), function(sparse) {
      took[2L - sparse] <<- seconds(fit <- coxre(case$formula, data = d, random = case$random,
                                                 relationship = relationship, sparse = sparse))
      fit
    })
    exact_at_sparse <- coxre(case$formula, data = d, random = case$random,
                             relationship = relationship, variance = fits[[1L]]$covariance,
                             sparse = FALSE)$integrated.loglik
    exact[[length(exact) + 1L]] <- data.frame(
      model = case$model,
      sparse = paste(format(parameters(fits[[1L]]), digits = 5), collapse = " "),
      dense = paste(format(parameters(fits[[2L]]), digits = 5), collapse = " "),
      relative = max(abs(parameters(fits[[1L]]) / parameters(fits[[2L]]) - 1)),
      criterion_below = fits[[2L]]$integrated.loglik - exact_at_sparse,
      evaluations = paste(nrow(fits[[1L]]$profile), nrow(fits[[2L]]$profile), sep = " / "),
      log_det = fits[[1L]]$log.det,
      seconds = paste(format(took, digits = 3), collapse = " / "),
      stringsAsFactors = FALSE)
  }
}

if (length(rows)) {
  cat("ML (variance search) against one fit at its estimate\n")
  print(do.call(rbind, rows), digits = 4, row.names = FALSE)
}
if (length(exact)) {
  cat("\nthe sparse storage's estimate against the exact one (dense)\n")
  print(do.call(rbind, exact), digits = 5, row.names = FALSE)
}
