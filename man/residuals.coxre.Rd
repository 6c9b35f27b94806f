% Please edit documentation in R/coxre-residuals.R
\name{residuals.coxre}
\alias{residuals.coxre}
\alias{fitted.coxre}
\title{Residuals and fitted values of a coxre fit}
\usage{
\method{residuals}{coxre}(object, type = c("martingale", "deviance", "score", "schoenfeld"), ...)

\method{fitted}{coxre}(object, ...)
}
\arguments{
\item{object}{a \code{\link[=coxre]{coxre()}} fit.}
\item{type}{the kind of residual.}
\item{...}{unused.}
}
\value{
A vector (martingale, deviance) or a matrix (score, schoenfeld).
}
\description{
The residuals of survival's \link[survival:coxph]{coxph} fit that has the fit's fixed effects and its predicted random effects (as an offset) at their fitted values: martingale, deviance, score (one column per fixed effect, one row per observation) and Schoenfeld residuals (one row per event, ordered by stratum and time, named by the event times; a vector when the model has one fixed effect). With the Efron approximation the hazard and the covariate means of tied events are those of its steps, as in coxph. \code{fitted()} gives the linear predictor, centred as \code{\link[=predict.coxre]{predict.coxre()}} centres it.
}
\examples{
library(survival)
fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
             variance = 0.5)
summary(residuals(fit))
head(residuals(fit, type = "schoenfeld"))
}
