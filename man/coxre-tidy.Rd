% Please edit documentation in R/coxre-tidy.R
\name{coxre-tidy}
\alias{coxre-tidy}
\alias{tidy.coxre}
\alias{glance.coxre}
\alias{augment.coxre}
\title{Tidy summaries of a coxre fit}
\usage{
tidy.coxre(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
  conf.level = 0.95, exponentiate = FALSE, ...)

glance.coxre(x, ...)

augment.coxre(x, data = NULL, newdata = NULL, type.predict = "lp",
  type.residuals = "martingale", se_fit = FALSE, ...)
}
\arguments{
\item{x}{a \code{\link[=coxre]{coxre()}} fit.}
\item{effects}{\code{"fixed"} or \code{"ran_pars"}.}
\item{conf.int}{\code{TRUE} to add confidence intervals.}
\item{conf.level}{their level.}
\item{exponentiate}{\code{TRUE} for hazard ratios (fixed effects).}
\item{data}{the data of the fit's observations (default: the model frame).}
\item{newdata}{new data to predict for, instead of \code{data}.}
\item{type.predict}{the \code{type} of \code{\link[=predict.coxre]{predict.coxre()}}.}
\item{type.residuals}{the \code{type} of \code{\link[=residuals.coxre]{residuals.coxre()}}.}
\item{se_fit}{\code{TRUE} to add the standard errors of \code{.fitted}.}
\item{...}{passed on to \code{\link[=predict.coxre]{predict.coxre()}} by \code{augment()}; unused otherwise.}
}
\value{
A data frame.
}
\description{
Methods for the generics \code{tidy()}, \code{glance()} and \code{augment()} of the \pkg{generics} package (re-exported by \pkg{broom}); they are registered when \pkg{generics} is loaded and are called as \code{generics::tidy(fit)} or \code{broom::tidy(fit)}.
}
\details{
\code{tidy()} gives the fixed effects (\code{effects = "fixed"}: \code{term}, \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value}, and with \code{conf.int} the Wald interval \code{conf.low}, \code{conf.high}; with \code{exponentiate} the estimates and ends as hazard ratios) or the variance parameters (\code{effects = "ran_pars"}: \code{group} (the term), \code{term} (\code{"var__"} and the coefficient's column, or \code{"cor__"} and two columns for the correlations of a term of several columns), \code{estimate}, and with \code{conf.int} and estimated variances the profile-likelihood interval of \code{\link[=confint.coxre]{confint.coxre()}} for each variance, \code{NA} for the correlations). \code{glance()} gives one row: \code{n}, \code{nevent}, \code{logLik} (integrated), the penalized and null log-likelihoods, \code{partial.logLik}, \code{AIC}, \code{BIC}, \code{iter}, \code{converged}, \code{nobs}. \code{augment()} adds to \code{data} (by default the model frame) the columns \code{.fitted} (the linear predictor as \code{\link[=predict.coxre]{predict.coxre()}} gives it), \code{.se.fit} with \code{se_fit}, and \code{.resid} (the residuals of type \code{type.residuals}).
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
if (requireNamespace("generics", quietly = TRUE)) {
  generics::tidy(fit, conf.int = TRUE)
  generics::tidy(fit, effects = "ran_pars")
  generics::glance(fit)
  head(generics::augment(fit))
}
}
