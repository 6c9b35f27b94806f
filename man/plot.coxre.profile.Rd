% Please edit documentation in R/coxre-profile.R
\name{plot.coxre.profile}
\alias{plot.coxre.profile}
\title{Plot a profile of the integrated log-likelihood}
\usage{
\method{plot}{coxre.profile}(x, level = 0.95, ...)
}
\arguments{
\item{x}{a \code{\link[=profile.coxre]{profile.coxre()}} result.}
\item{level}{the confidence level of the dashed line.}
\item{...}{passed on to \code{\link[=plot]{plot()}}.}
}
\value{
\code{x}, invisibly.
}
\description{
One panel per term: the profile integrated log-likelihood against the variance (log scale), the estimate (dotted) and the level below the maximum that bounds the profile-likelihood interval (dashed).
}
