% Please edit documentation in R/coxre-survfit.R
\name{survfit.coxre}
\alias{survfit.coxre}
\alias{basehaz}
\alias{basehaz.default}
\alias{basehaz.coxre}
\title{Survival curves of a coxre fit}
\usage{
\method{survfit}{coxre}(formula, newdata, re.form = NULL, allow.new.levels = FALSE,
  conf.int = 0.95, ...)

basehaz(fit, ...)

\method{basehaz}{default}(fit, ...)

\method{basehaz}{coxre}(fit, centered = TRUE, ...)
}
\arguments{
\item{formula}{a \code{\link[=coxre]{coxre()}} fit.}
\item{fit}{a \code{\link[=coxre]{coxre()}} fit (or, for \code{basehaz()}, a coxph fit).}
\item{newdata}{optional data frame of covariates (and grouping factors).}
\item{re.form}{\code{NULL} to include the random effects, \code{NA} to leave them out (population level).}
\item{allow.new.levels}{\code{TRUE} to give levels not seen in the fit the random effect 0; by default they are an error.}
\item{conf.int}{the level of the confidence limits.}
\item{centered}{\code{TRUE} for the baseline at the mean covariates, \code{FALSE} at zero covariates.}
\item{...}{unused by the coxre methods; passed on by the default \code{basehaz()}.}
}
\value{
\code{survfit()}: an object of class \code{"survfit"} (components \code{n}, \code{time}, \code{n.risk}, \code{n.event}, \code{n.censor}, \code{surv}, \code{cumhaz}, \code{std.err}, \code{lower}, \code{upper}, \code{conf.int}, \code{conf.type}, \code{strata}, \code{type}, \code{call}); \code{surv} and \code{cumhaz} have one column per row of \code{newdata} when it has several. \code{basehaz()}: a data frame.
}
\description{
The baseline cumulative hazard at the fit (Breslow's estimator, or Efron's with the Efron approximation, as in coxph; one per stratum), scaled by the risk score of each row of \code{newdata}: its fixed effects, offset and, unless \code{re.form = NA}, the random effects of its levels. Survival is \code{exp(-cumhaz)}. Without \code{newdata} the curve is that of a subject at the mean covariates (0/1 columns at 0) and mean offset, with random effects 0.
}
\details{
Curves are given at every distinct observation time of each stratum. In a stratified model, as in coxph, each row of a \code{newdata} that holds the strata variables gets one curve, in its stratum (component \code{strata} named by the rows); otherwise every row gets a curve in every stratum (columns of \code{surv}, the strata stacked).

\code{std.err} is the standard error of the cumulative hazard, from the baseline's own variance and the covariance of the fixed effects (the random effects taken as known), as coxph computes it; the limits \code{lower}, \code{upper} are those of \code{conf.type = "log"}.

\code{basehaz()} gives the same baseline as a data frame (\code{hazard}, the cumulative hazard, \code{time}, and \code{strata} in a stratified model), at the mean covariates (\code{centered = TRUE}) or at zero; for other fits it calls \code{\link[survival:basehaz]{survival::basehaz()}}. When survival is attached after qemb, its \code{basehaz()} masks this one, which is then called as \code{qemb::basehaz()}.
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
             variance = 0.5)
sf <- survfit(fit, newdata = data.frame(rx = 1, litter = 1))
summary(sf, times = c(60, 90))
population <- survfit(fit, newdata = data.frame(rx = 0:1), re.form = NA)
# survival, attached after qemb, masks basehaz(): name qemb's
head(qemb::basehaz(fit))
}
