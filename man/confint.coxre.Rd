% Please edit documentation in R/coxre-profile.R
\name{confint.coxre}
\alias{confint.coxre}
\title{Confidence intervals of a coxre fit}
\usage{
\method{confint}{coxre}(object, parm, level = 0.95, ...)
}
\arguments{
\item{object}{a \code{\link[=coxre]{coxre()}} fit.}
\item{parm}{the rows wanted (names or numbers; all by default): the fixed effects' names and \code{"var(<term>)"} for the variances (\code{"var(<term>:<column>)"} for those of a term of several columns).}
\item{level}{the confidence level.}
\item{...}{unused.}
}
\value{
A matrix with one row per parameter and the columns of the lower and upper ends.
}
\description{
Wald intervals for the fixed effects; for each variance of a fit with estimated variances (one per term of one column; each diagonal element of the covariance matrix of a term of several columns, the other variances and the correlations re-maximized, see \code{\link[=profile.coxre]{profile.coxre()}}), the profile-likelihood interval: the variances at which the profile integrated log-likelihood falls by \code{qchisq(level, 1) / 2} below its maximum, bracketed by refits going out from the estimate and found by root-finding on refits (to 1e-6 in the log variance, 1e-5 where each value is a variance search), the refits made as in \code{\link[=profile.coxre]{profile.coxre()}}; the two ends of each variance are worked out in worker processes of their own (\code{getOption("mc.cores", 2L)}). An end beyond the bounds of the variance search (\code{control$ml.bounds}) is given as 0 (lower) or \code{Inf} (upper), one where no fit can be made as \code{NA}, each with a warning.
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
confint(fit)
}
