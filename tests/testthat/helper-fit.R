# Shared by the tests of the penalized Cox fit: data sets shipped with the
# survival package, the fit run two ways (ours and coxph's), and the ridge
# oracle for penalties that coxph cannot express directly.

qemb_ns <- asNamespace("qemb")
coxre_prepare <- qemb_ns$coxre_prepare
coxre_control <- qemb_ns$coxre_control
coxre_check <- qemb_ns$coxre_check
coxre_check_penalty <- qemb_ns$coxre_check_penalty
coxre_fit <- qemb_ns$coxre_fit
coxre_fit_prepared <- qemb_ns$coxre_fit_prepared
coxre_session <- qemb_ns$coxre_session
coxre_fit_in_progress <- qemb_ns$coxre_fit_in_progress
coxre_bds_dense <- qemb_ns$coxre_bds_dense

native_fit_available <- function() is.loaded("coxfit6a", PACKAGE = "qemb")
skip_without_native_fit <- function() {
  skip_if_not(native_fit_available(), "the native fit is not built yet")
}

tight <- function(sparse_updates = 1L, iter.min = 1L)
  coxre_control(eps = 1e-12, iter.max = 100L, iter.min = iter.min,
                sparse_updates = sparse_updates)
coxph_tight <- function() {
  survival::coxph.control(eps = 1e-12, iter.max = 100L, toler.chol = 1e-15)
}

relative_error <- function(actual, expected) {
  max(abs(as.vector(actual) - as.vector(expected))) / max(abs(as.vector(expected)))
}

expect_close <- function(actual, expected, tolerance, label = NULL) {
  expect_lt(max(abs(as.vector(actual) - as.vector(expected))), tolerance, label = label)
}

# The model pieces of one case: y (Surv), x (matrix), and optional strata,
# weights, offset, grouping factors.  Seeded weights where a case asks for
# them, so that the oracles see the same numbers.
lung_data <- function() {
  d <- survival::lung
  d <- d[stats::complete.cases(d[, c("time", "status", "age", "sex", "ph.ecog",
                                     "ph.karno", "inst")]), ]
  d$status <- d$status - 1
  d
}

fit_cases <- function() {
  lung <- lung_data()
  veteran <- survival::veteran
  colon <- survival::colon[survival::colon$etype == 2, ]
  colon <- colon[stats::complete.cases(colon[, c("nodes", "differ")]), ]
  rats <- survival::rats
  kidney <- survival::kidney
  cgd <- survival::cgd
  heart <- survival::heart
  bladder <- survival::bladder2
  set.seed(20240611)
  list(
    lung = list(y = survival::Surv(lung$time, lung$status),
                x = cbind(age = lung$age, sex = lung$sex, karno = lung$ph.karno),
                group = lung$inst),
    veteran = list(y = survival::Surv(veteran$time, veteran$status),
                   x = cbind(karno = veteran$karno, age = veteran$age,
                             trt = veteran$trt),
                   strata = veteran$celltype),
    colon = list(y = survival::Surv(colon$time, colon$status),
                 x = cbind(stats::model.matrix(~ rx, colon)[, -1], nodes = colon$nodes,
                           age = colon$age),
                 weights = stats::runif(nrow(colon), 0.5, 2),
                 offset = 0.1 * colon$differ),
    rats = list(y = survival::Surv(rats$time, rats$status), x = cbind(rx = rats$rx),
                strata = rats$sex, weights = stats::runif(nrow(rats), 0.2, 3),
                group = rats$litter),
    kidney = list(y = survival::Surv(kidney$time, kidney$status),
                  x = cbind(age = kidney$age, sex = kidney$sex,
                            stats::model.matrix(~ disease, kidney)[, -1]),
                  group = kidney$id),
    cgd = list(y = survival::Surv(cgd$tstart, cgd$tstop, cgd$status),
               x = cbind(treat = as.numeric(cgd$treat == "rIFN-g"), age = cgd$age,
                         inherit = as.numeric(cgd$inherit == "autosomal")),
               strata = cgd$hos.cat, weights = stats::runif(nrow(cgd), 0.5, 2),
               offset = 0.05 * cgd$steroids, group = cgd$id),
    heart = list(y = survival::Surv(heart$start, heart$stop, heart$event),
                 x = cbind(age = heart$age, year = heart$year,
                           surgery = heart$surgery, transplant = heart$transplant),
                 group = heart$id),
    bladder = list(y = survival::Surv(bladder$start, bladder$stop, bladder$event),
                   x = cbind(rx = bladder$rx, number = bladder$number,
                             size = bladder$size),
                   strata = bladder$enum, group = bladder$id))
}

# coxph on a case with optional extra formula terms (given as strings over
# the variables of `extra`).
coxph_case <- function(case, ties, terms = character(0), extra = list(),
                       init = NULL, control = coxph_tight()) {
  env <- list2env(c(list(y = case$y, x = case$x, s = case$strata,
                         o = case$offset), extra),
                  parent = asNamespace("survival"))
  rhs <- c("x", if (!is.null(case$strata)) "strata(s)",
           if (!is.null(case$offset)) "offset(o)", terms)
  formula <- stats::as.formula(paste("y ~", paste(rhs, collapse = " + ")), env = env)
  # robust = FALSE: the inverse information also with non-integer weights
  args <- list(formula, weights = case$weights, ties = ties, robust = FALSE,
               control = control)
  if (!is.null(init))
    args$init <- init
  do.call(survival::coxph, args)
}

# Our fit of a case; `...` adds grouping factors, slopes and the penalty.
our_case <- function(case, ties, ..., sparse_updates = 1L, iter.min = 1L) {
  coxre_fit(case$y, case$x, strata = case$strata, weights = case$weights,
            offset = case$offset, ties = ties, control = tight(sparse_updates, iter.min), ...)
}

# Indicator columns of a factor's levels, in level order.
indicators <- function(g) {
  g <- droplevels(as.factor(g))
  z <- matrix(0, length(g), nlevels(g))
  z[cbind(seq_along(g), as.integer(g))] <- 1
  z
}

# The penalized partial likelihood with random design Z (n x G) and penalty P
# is, with b = C u and C'PC = I, the ridge-penalized likelihood of u with
# design Z C and penalty u'u / 2: coxph's ridge(theta = 1, scale = FALSE).
# Returns the random coefficients b, the fixed ones, the penalized log
# likelihood and the variance of (b, fixed) in our order.
ridge_oracle <- function(case, ties, z, penalty) {
  cholesky <- chol(penalty)
  transform <- backsolve(cholesky, diag(nrow(penalty)))
  zc <- z %*% transform
  fit <- coxph_case(case, ties, "ridge(zc, theta = 1, scale = FALSE)",
                    list(zc = zc))
  p <- ncol(case$x)
  u <- fit$coefficients[p + seq_len(ncol(z))]
  G <- ncol(z)
  reorder <- c(p + seq_len(G), seq_len(p))
  to_ours <- diag(G + p)
  to_ours[seq_len(G), seq_len(G)] <- transform
  list(random = as.vector(transform %*% u),
       fixed = fit$coefficients[seq_len(p)],
       loglik = fit$loglik[2] - fit$penalty[2],
       var = to_ours %*% fit$var[reorder, reorder] %*% t(to_ours),
       iterations = fit$iter)
}

# A penalty as list(block_sizes, blocks, border) from a dense matrix whose
# first sum(block_sizes) rows are block diagonal.
pack_penalty <- function(p, block_sizes) {
  S <- sum(block_sizes)
  first <- cumsum(c(0L, block_sizes))
  blocks <- unlist(lapply(seq_along(block_sizes), function(b) {
    rows <- first[b] + seq_len(block_sizes[b])
    block <- p[rows, rows, drop = FALSE]
    block[lower.tri(block, diag = TRUE)]
  }))
  list(block_sizes = as.integer(block_sizes), blocks = as.double(blocks),
       border = p[S + seq_len(nrow(p) - S), , drop = FALSE])
}

block_diagonal <- function(a, b) {
  out <- matrix(0, nrow(a) + nrow(b), ncol(a) + ncol(b))
  out[seq_len(nrow(a)), seq_len(ncol(a))] <- a
  out[nrow(a) + seq_len(nrow(b)), ncol(a) + seq_len(ncol(b))] <- b
  out
}

# The inverse that a fit with diagonal blocks returns, from the exact
# inverse information: the information matrix without its terms between two
# different blocks, inverted, at the positions that the blocks and the
# border store.
block_inverse <- function(exact_inverse, block_sizes) {
  information <- solve(exact_inverse)
  S <- sum(block_sizes)
  block <- rep(seq_along(block_sizes), block_sizes)
  between <- outer(block, block, "!=")
  information[seq_len(S), seq_len(S)][between] <- 0
  pack_penalty(solve(information), block_sizes)
}

# Counts the native wrap-ups made in this process while `code` runs.
count_wrap_ups <- function(code) {
  calls <- 0
  trace("coxre_wrap_up", tracer = function() calls <<- calls + 1, where = qemb_ns,
        print = FALSE)
  on.exit(untrace("coxre_wrap_up", where = qemb_ns))
  force(code)
  calls
}
