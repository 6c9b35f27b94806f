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
\item{which}{the variances to profile: their names as in the fit's \code{variance} (\code{"term"}, or \code{"term:column"} for a term of several columns; a term's name stands for all its variances) or numbers; all by default.}
\item{variances}{the grid of variances, the same for every term, or \code{NULL} for 10 values spread evenly on the log scale over a factor of about 12 each way from the estimate (within the search bounds).}
\item{cores}{the number of worker processes, as in \code{\link[=coxre_apply]{coxre_apply()}}.}
\item{...}{unused.}
}
\value{
A data frame of class \code{"coxre.profile"} with columns \code{term}, \code{variance}, \code{integrated.loglik} and \code{zeta} (the signed square root of twice the fall from the maximum), sorted by term and variance and with the fit's estimates, one row per variance profiled, added (\code{term} names the variance as in the fit's \code{variance}); attributes \code{maximum} and \code{estimate}.
}
\description{
For each variance of the fit (one per term of one column; the diagonal of the covariance matrix of a term of several columns), the integrated (Laplace) log-likelihood refitted at a grid of values of that variance, maximized over all other covariance parameters, the fits spread over \code{\link[=coxre_apply]{coxre_apply()}}'s worker processes. When every term has one variance the other variances are maximized by \code{optimize()} or \code{optim()} over refits; when a term has several columns each value is a variance search of its own (as in \code{\link[=coxre]{coxre()}}) over the other variances and the correlations with the profiled variance held, the covariance matrices parametrized so that each variance is a parameter of its own (the log variances, and the elements below the diagonal of a unit lower-triangular factor of the correlation matrix).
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
