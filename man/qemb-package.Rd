% Please edit documentation in R/qemb-package.R
\docType{package}
\name{qemb-package}
\alias{qemb}
\alias{qemb-package}
\title{qemb: generalized Cholesky factors, block-diagonal symmetric matrices and
penalized Cox fits}
\description{
\strong{Cox models with random effects.} \code{\link[=coxre]{coxre()}} fits proportional-hazards models with Gaussian random effects (\code{random = ~ g}, slopes \code{(x | g)}) at given variances or with the variances estimated by maximum likelihood of the Laplace-approximated integrated partial likelihood. The fit has the methods of a coxph fit: \code{\link[=summary.coxre]{summary()}}, \code{\link[=residuals.coxre]{residuals()}}, \code{\link[=predict.coxre]{predict()}}, \code{\link[=survfit.coxre]{survfit()}}, \code{\link[=anova.coxre]{anova()}}, \code{\link[=confint.coxre]{confint()}}, \code{\link[=profile.coxre]{profile()}}, the accessors \code{\link[=fixef]{fixef()}}, \code{\link[=ranef]{ranef()}} and tidy output for \pkg{broom} (\link{coxre-tidy}).

\strong{Many fits at once.} \code{\link[=coxre_apply]{coxre_apply()}} spreads independent fits (a grid of variances, a bootstrap) over worker processes.

\strong{Matrix functions.} \code{\link[=gchol]{gchol()}} gives the generalized Cholesky factor L D L' of a dense symmetric matrix or of a block-diagonal matrix with a dense border (\code{\link[=bdsmatrix]{bdsmatrix()}}, \code{\link[=as.bdsmatrix]{as.bdsmatrix()}}), with solves (\code{\link[=solve.gchol]{solve.gchol()}}) and inverses (\code{\link[=ginverse]{ginverse()}}).

The package's native routines are called through \code{.C} by their exported names; there is no routine registration. The R functions check every argument before a native call is made. The only load-time work is the registration of the tidy methods with the \pkg{generics} package when (and if) that package is loaded.
}
\examples{
library(survival)
# a random intercept per litter, its variance estimated
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
summary(fit)

# the integrated log-likelihood at a few variances, two worker processes
fits <- coxre_apply(c(0.5, 1, 2), function(v)
  coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter, variance = v),
  cores = 2)
sapply(fits, `[[`, "integrated.loglik")

# a generalized Cholesky factor, and a solve with it
a <- matrix(c(4, 2, 2, 3), 2, 2)
g <- gchol(a)
solve(g, c(1, 2))
# a block-diagonal matrix with a border: blocks of sizes 2 and 1, one border row
b <- bdsmatrix(c(2, 1), blocks = c(4, 1, 3, 5), border = matrix(c(1, 0, 1, 6), 1, 4))
as.matrix(b)
ginverse(gchol(b))
}
\author{
\strong{Maintainer}: QEMB developers \email{dev@qemb.invalid}
}
\keyword{internal}
