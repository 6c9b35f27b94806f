% Please edit documentation in R/coxre-profile.R
\name{profile.coxre}
\alias{profile.coxre}
\title{Profile of the integrated log-likelihood over the variances}
\usage{
\method{profile}{coxre}(fitted, which = NULL, variances = NULL,
  cores = getOption("mc.cores", 2L), ...)
}
\arguments{
\item{fitted}{a \code{\link[=coxre]{coxre()}} fit with estimated variances.}
\item{which}{the terms to profile (names or numbers; all by default).}
\item{variances}{the grid of variances, the same for every term, or \code{NULL} for 10 values spread evenly on the log scale over a factor of about 12 each way from the estimate (within the search bounds).}
\item{cores}{the number of worker processes, as in \code{\link[=coxre_apply]{coxre_apply()}}.}
\item{...}{unused.}
}
\value{
A data frame of class \code{"coxre.profile"} with columns \code{term}, \code{variance}, \code{integrated.loglik} and \code{zeta} (the signed square root of twice the fall from the maximum), sorted by term and variance and with the fit's estimates, one row per term, added; attributes \code{maximum} and \code{estimate}.
}
\description{
For each random term of one variance, the integrated (Laplace) log-likelihood refitted at a grid of values of that variance (maximized over the other terms' variances), the fits spread over \code{\link[=coxre_apply]{coxre_apply()}}'s worker processes.
}
\seealso{
\code{\link[=confint.coxre]{confint.coxre()}}, \code{\link[=plot.coxre.profile]{plot.coxre.profile()}}.
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
p <- profile(fit, variances = c(0.2, 0.5, 1, 2, 4), cores = 1)
p
plot(p)
}
