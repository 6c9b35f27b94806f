% Please edit documentation in R/coxre-residuals.R
\name{predict.coxre}
\alias{predict.coxre}
\title{Predictions of a coxre fit}
\usage{
\method{predict}{coxre}(object, newdata, type = c("lp", "risk", "expected", "survival"),
  se.fit = FALSE, re.form = NULL, allow.new.levels = FALSE,
  reference = c("strata", "sample", "zero"), ...)
}
\arguments{
\item{object}{a \code{\link[=coxre]{coxre()}} fit.}
\item{newdata}{optional data frame; without it the predictions are those of the observations used in the fit.}
\item{type}{\code{"lp"}, \code{"risk"}, \code{"expected"} or \code{"survival"}.}
\item{se.fit}{\code{TRUE} to return standard errors as well.}
\item{re.form}{\code{NULL} to include the random effects, \code{NA} to leave them out.}
\item{allow.new.levels}{\code{TRUE} to give levels of a grouping factor not seen in the fit (and missing levels) the random effect 0; by default they are an error.}
\item{reference}{\code{"strata"}, \code{"sample"} or \code{"zero"}: the centre of \code{"lp"} and \code{"risk"} (see Details; \code{"zero"} leaves them uncentred).}
\item{...}{unused.}
}
\value{
A vector named by the rows of \code{newdata}, or with \code{se.fit = TRUE} a list with \code{fit} and \code{se.fit}.
}
\description{
The predictions of survival's coxph for the fit's fixed effects, with the random effects of the grouping factors' levels added to the linear predictor (or left out with \code{re.form = NA}, the population level).
}
\details{
\code{"lp"} is \eqn{x\beta + zb}{x beta + z b} + offset less the centre chosen by \code{reference}: by default, as in coxph, the weighted mean of \eqn{x\beta}{x beta} over the fit's observations of the stratum (over all of them without strata, or when \code{newdata} lacks the strata, with the means of 0/1 columns taken as 0), and the mean offset of the fit; \code{"risk"} is \code{exp(lp)}; \code{"expected"} the expected number of events of the observation over its time span (its cumulative hazard from the fit's baseline hazard, Breslow or Efron as fitted, in its stratum); \code{"survival"} \code{exp(-expected)}. With \code{newdata} the types \code{"expected"} and \code{"survival"} need the response's variables (and the strata's). \code{se.fit} gives the standard errors from the covariance of the fixed effects (the random effects taken as known) and, for \code{"expected"} and \code{"survival"}, the baseline hazard's own variance, as coxph computes them.
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
             variance = 0.5)
predict(fit, newdata = rats[1:3, ], type = "risk")
predict(fit, newdata = rats[1:3, ], type = "survival")
predict(fit, newdata = data.frame(rx = 0:1), re.form = NA)
}
