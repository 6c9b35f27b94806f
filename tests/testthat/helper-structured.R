# Shared by the tests of structured random effects: simulated nuclear
# families with their relationship matrix, grouped data with correlated
# random intercepts and slopes, and the fit and Laplace criterion of coxph
# with a ridge() term on Z C, where C is the Cholesky factor of the random
# effects' covariance (b = C u with u independent N(0, 1)).

# `count` nuclear families: two unrelated parents (relationship 1/2 with
# each child) and 1 to 3 children (1/2 between siblings).  Returns the
# relationship matrix K over all members, family by family.
nuclear_families <- function(count) {
  members <- list()
  blocks <- list()
  for (f in seq_len(count)) {
    children <- 1L + (f %% 3L)
    ids <- c(sprintf("f%02dp%d", f, 1:2), sprintf("f%02dc%d", f, seq_len(children)))
    k <- matrix(0.5, length(ids), length(ids))
    k[1L, 2L] <- k[2L, 1L] <- 0
    diag(k) <- 1
    members[[f]] <- ids
    blocks[[f]] <- k
  }
  ids <- unlist(members)
  K <- matrix(0, length(ids), length(ids), dimnames = list(ids, ids))
  at <- 0L
  for (k in blocks) {
    K[at + seq_len(nrow(k)), at + seq_len(nrow(k))] <- k
    at <- at + nrow(k)
  }
  K
}

# One observation for every member of the families except the first parent
# of each, whose effect is then tied to the others by K alone.
family_data <- function(K, theta, seed) {
  set.seed(seed)
  ids <- rownames(K)
  b <- stats::setNames(as.vector(t(chol(theta * K)) %*% stats::rnorm(length(ids))), ids)
  observed <- ids[!grepl("p1$", ids)]
  n <- length(observed)
  x <- stats::rnorm(n)
  time <- stats::rexp(n, exp(0.5 * x + b[observed]))
  censor <- stats::rexp(n, 0.3)
  data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x,
             id = observed, stringsAsFactors = FALSE)
}

# Groups with a random intercept and slopes: `groups` groups of `size`,
# covariates x1, x2 and linear predictor 0.4 x1 - 0.3 x2 + b_g' (1, x1, x2)
# with b_g ~ N(0, Sigma) (Sigma 3 x 3).
grouped_data <- function(groups, size, Sigma, seed) {
  set.seed(seed)
  g <- rep(seq_len(groups), each = size)
  n <- length(g)
  b <- matrix(stats::rnorm(groups * 3L), groups) %*% chol(Sigma)
  x1 <- stats::rnorm(n)
  x2 <- stats::rnorm(n)
  eta <- 0.4 * x1 - 0.3 * x2 + b[g, 1L] + b[g, 2L] * x1 + b[g, 3L] * x2
  time <- stats::rexp(n, exp(eta))
  censor <- stats::rexp(n, 0.4)
  data.frame(time = pmin(time, censor), status = as.numeric(time <= censor),
             x1 = x1, x2 = x2, g = factor(sprintf("g%02d", g)))
}

# coxph of Surv(time, status) ~ <fixed> + ridge(Z C, theta = 1) where Sigma
# = C C' is the covariance of the random coefficients of the columns of Z.
# Returns the fixed effects, the random effects b = C u and the Laplace
# criterion l - u'u/2 - 1/2 log|H_uu| (which equals the criterion in b,
# since log|H_uu| = log|H_bb| + log|Sigma|).
ridge_fit <- function(data, fixed, Z, Sigma) {
  C <- t(chol(Sigma))
  zc <- Z %*% C
  env <- list2env(list(zc = zc), parent = asNamespace("survival"))
  formula <- stats::as.formula(paste("Surv(time, status) ~", fixed,
                                     "+ ridge(zc, theta = 1, scale = FALSE)"), env = env)
  fit <- survival::coxph(formula, data = data, control = coxph_tight())
  u <- grep("^ridge", names(fit$coefficients))
  H <- solve(fit$var)[u, u]
  list(fixed = fit$coefficients[-u], random = as.vector(C %*% fit$coefficients[u]),
       var = fit$var[-u, -u, drop = FALSE],
       criterion = fit$loglik[2] - fit$penalty[2] -
         0.5 * as.numeric(determinant(H, logarithm = TRUE)$modulus))
}

# Indicator columns of the levels `levels` of g (levels without
# observations give columns of zeros).
level_indicators <- function(g, levels) {
  outer(as.character(g), levels, "==") + 0
}

# The log-Cholesky parameters of a covariance matrix and back.
log_cholesky <- function(Sigma) {
  L <- t(chol(Sigma))
  at <- lower.tri(L, diag = TRUE)
  v <- L[at]
  d <- row(L)[at] == col(L)[at]
  v[d] <- log(v[d])
  v
}
from_log_cholesky <- function(par, k) {
  L <- matrix(0, k, k)
  at <- lower.tri(L, diag = TRUE)
  d <- row(L)[at] == col(L)[at]
  par[d] <- exp(par[d])
  L[at] <- par
  tcrossprod(L)
}

# `sets` connected sets of `size` levels, each a chain: relationship `rho`
# between neighbours, 0 between sets.
chain_sets <- function(sets, size, rho = 0.4) {
  q <- sets * size
  K <- diag(q)
  for (s in seq_len(sets)) {
    at <- (s - 1L) * size + seq_len(size - 1L)
    K[cbind(at, at + 1L)] <- K[cbind(at + 1L, at)] <- rho
  }
  ids <- sprintf("s%03d", seq_len(q))
  dimnames(K) <- list(ids, ids)
  K
}

# A genomic-relationship-like K over q subjects: Z Z' / m for m standardized
# genotypes (0, 1, 2 alleles), plus 0.05 on the diagonal; every entry is
# non-zero, so all subjects form one connected set.
genomic_relationship <- function(q, markers, seed) {
  set.seed(seed)
  Z <- scale(matrix(stats::rbinom(q * markers, 2L, 0.3), q))
  K <- tcrossprod(Z) / markers + diag(0.05, q)
  ids <- sprintf("i%03d", seq_len(q))
  dimnames(K) <- list(ids, ids)
  K
}

# n observations of the levels of K (one each when n is K's order, drawn
# with replacement otherwise) with effects b ~ N(0, theta K).
relationship_data <- function(K, n, theta, seed) {
  set.seed(seed)
  ids <- rownames(K)
  b <- stats::setNames(as.vector(t(chol(theta * K)) %*% stats::rnorm(length(ids))), ids)
  id <- if (n == length(ids)) ids else sample(ids, n, replace = TRUE)
  x <- stats::rnorm(n)
  time <- stats::rexp(n, exp(0.5 * x + b[id]))
  censor <- stats::rexp(n, 0.3)
  data.frame(time = pmin(time, censor), status = as.numeric(time <= censor), x = x, id = id,
             stringsAsFactors = FALSE)
}
