% Please edit documentation in R/coxre-anova.R
\name{anova.coxre}
\alias{anova.coxre}
\title{Tests of coxre fits}
\usage{
\method{anova}{coxre}(object, ...)
}
\arguments{
\item{object}{a \code{\link[=coxre]{coxre()}} fit.}
\item{...}{further fits, for likelihood-ratio tests.}
}
\value{
A data frame of class \code{"anova"}: for one fit columns \code{Df}, \code{Chisq}, \code{Pr(>Chisq)} per fixed term; for several columns \code{Df}, \code{logLik}, \code{AIC}, \code{BIC}, \code{Chisq}, \code{Chi Df}, \code{Pr(>Chisq)} per fit.
}
\description{
With one fit, Wald tests of its fixed terms (each term's coefficients jointly, from their covariance matrix). With several fits of the same observations, likelihood-ratio tests on the integrated (Laplace) log-likelihood: the fits are ordered by their numbers of parameters (\code{df} of \code{\link[=logLik]{logLik()}}: fixed coefficients plus estimated variance parameters), and each is tested against the one before it with twice the difference of their log-likelihoods on as many degrees of freedom as they differ in parameters. Fits of survival's coxph (their partial log-likelihood) may be among them, as the models without random terms.
}
\details{
A test of a variance at its boundary (a model without the random term against one with it) has as null distribution a mixture of chi-squares, for one variance half of chi-square(0) and half of chi-square(1); the p-value given, from chi-square(Chi Df), is then conservative (about twice the mixture's for one variance).
}
\examples{
library(survival)
fit0 <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
fit1 <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter)
anova(fit0, fit1)
anova(fit1)
}
