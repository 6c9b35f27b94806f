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
\item{variances}{the grid of variances, the same for every term (within the search bounds), or \code{NULL} for the range the data support (see Details).}
\item{cores}{the number of worker processes, as in \code{\link[=coxre_apply]{coxre_apply()}}.}
\item{...}{unused.}
}
\value{
A data frame of class \code{"coxre.profile"} with columns \code{term}, \code{variance}, \code{integrated.loglik} and \code{zeta} (the signed square root of twice the fall from the maximum), sorted by term and variance and with the fit's estimates, one row per variance profiled, added (\code{term} names the variance as in the fit's \code{variance}); attributes \code{maximum}, \code{estimate} and, without a grid, \code{ends}: a data frame with a row per variance and side (\code{term}, \code{side} \code{"lower"} or \code{"upper"}, \code{end}: \code{"beyond"} where the profile went past the 99.9\% level, \code{"bound"} where it reached the bound of the search within it, \code{"failed"} where no fit could be made).
}
\description{
For each variance of the fit (one per term of one column; the diagonal of the covariance matrix of a term of several columns), the integrated (Laplace) log-likelihood refitted at a grid of values of that variance, maximized over all other covariance parameters, the fits spread over \code{\link[=coxre_apply]{coxre_apply()}}'s worker processes. With other covariance parameters each value is a variance search of its own (as in \code{\link[=coxre]{coxre()}}) over the other variances and the correlations with the profiled variance held, the covariance matrices parametrized so that each variance is a parameter of its own (the log variances, and the elements below the diagonal of a unit lower-triangular factor of the correlation matrix).
}
\details{
Without a grid, the refits go out from the estimate on either side, on the log scale of the variance, until the criterion lies more than \code{qchisq(0.999, 1) / 2} below its maximum or the bound of the variance search is reached: the range that the data support, with about five values on each side within it and one beyond. Where a refit of a fit with one variance and sparse storage fails (its block-limited Newton steps can diverge at large variances) or warns, the exact Newton steps of the dense storage find the maximum, if that costs at most some seconds per step, and the sparse storage's criterion is evaluated there, so that the profile is that of the fit's own criterion. A variance at which no fit can be made ends that side, with a warning naming the cause. The refits' own warnings are given once each.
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
