# Representative use of the package, run under valgrind by scripts/valgrind:
# coxre fits of every kind (fixed and estimated variances, eager and
# deferred updates, Breslow and Efron ties, strata, counting-process data,
# two random terms, a random slope), their methods, a stratum without
# events, an altered fit, and the dense and bdsmatrix functions.
suppressPackageStartupMessages({
  library(qemb)
  library(survival)
})

fits <- list(
  coxre(Surv(time, status) ~ rx + strata(sex), data = rats, random = ~ litter,
        variance = 0.5),
  coxre(Surv(time, status) ~ rx + strata(sex), data = rats, random = ~ litter,
        sparse_updates = FALSE),
  coxre(Surv(time, status) ~ age + sex, data = kidney, random = ~ id, ties = "breslow"),
  coxre(Surv(tstart, tstop, status) ~ treat + age, data = cgd, random = ~ id),
  coxre(Surv(time, status) ~ age, data = lung, random = ~ inst + ph.ecog,
        variance = c(0.3, 0.2)),
  coxre(Surv(time, status) ~ age, data = lung, random = ~ inst + (0 + age | inst),
        variance = c(0.3, 0.01), control = coxre.control(sparse = FALSE)))
# a correlated intercept and slope, and a relationship matrix of pairs
fits$correlated <- coxre(Surv(time, status) ~ age, data = lung,
                         random = ~ (1 + ph.ecog | inst),
                         variance = list(matrix(c(0.3, 0.05, 0.05, 0.1), 2)))
pairs <- unique(na.omit(lung$inst))
K <- diag(length(pairs))
dimnames(K) <- list(pairs, pairs)
for (i in seq(1, length(pairs) - 1L, by = 2L))
  K[i, i + 1L] <- K[i + 1L, i] <- 0.5
fits$relationship <- coxre(Surv(time, status) ~ age, data = lung, random = ~ inst,
                           relationship = list(inst = K), variance = 0.3)
for (fit in fits) {
  print(summary(fit))
  print(head(residuals(fit, type = "deviance")))
  print(head(residuals(fit, type = "score")))
  print(summary(survfit(fit, newdata = fit$model[1L, , drop = FALSE]), times = 10, extend = TRUE))
  print(VarCorr(fit))
  print(coef(fit))
  print(vcov(fit))
  print(logLik(fit))
  print(head(predict(fit)))
  str(ranef(fit))
}

# a stratum without events, and a fit refused by its check after an edit
quiet <- rats
quiet$status[quiet$sex == "m"] <- 0
fit <- coxre(Surv(time, status) ~ rx + strata(sex), data = quiet, random = ~ litter,
             variance = 0.5)
print(summary(survfit(fit), times = 100))
print(head(predict(fit, type = "expected", se.fit = TRUE)$se.fit))
fit$var <- -fit$var
print(tryCatch(vcov(fit), error = conditionMessage))

a <- crossprod(matrix(c(4, 2, 1, 0, 3, 5, 1, 2, 6, 1, 0, 2), 4, 3))
f <- gchol(a)
print(f)
print(solve(f, c(1, 2, 3)))
print(solve(f, diag(3)))
print(ginverse(f))
print(as.matrix(f))
singular <- gchol(matrix(c(1, 1, 1, 1), 2))
print(singular$rank)

b <- bdsmatrix(c(2, 1), blocks = c(2, 1, 2, 3), border = rbind(c(0.5, 0.5, 0.2, 4)))
print(b)
print(b %*% 1:4)
print(solve(b, 1:4))
print(as.matrix(b)[2:3, ])
fb <- gchol(b)
print(fb)
print(solve(fb, 1:4))
print(solve(fb, cbind(1:4, 4:1)))
print(1:4 %*% b)
print(ginverse(fb))
print(as.matrix(fb))
print(dim(b))
# a block of more columns than a panel, solved for several right-hand sides
set.seed(1)
big <- crossprod(matrix(rnorm(20 * 150), 20, 150)) / 20 + diag(150)
fbig <- gchol(bdsmatrix(150, blocks = big[lower.tri(big, diag = TRUE)]))
print(max(abs(solve(fbig, diag(150)[, 1:3]) - solve(big)[, 1:3])))
