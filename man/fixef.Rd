% Please edit documentation in R/coxre-accessors.R
\name{fixef}
\alias{fixef}
\alias{fixef.coxre}
\title{Fixed effects of a fitted model}
\usage{
fixef(object, ...)

\method{fixef}{coxre}(object, ...)
}
\arguments{
\item{object}{a fitted model.}
\item{...}{unused.}
}
\value{
For a \code{\link[=coxre]{coxre()}} fit, the fixed effects (as \code{coef()}).
}
\description{
Fixed effects of a fitted model
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
             variance = 0.5)
fixef(fit)
}
