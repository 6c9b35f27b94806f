% Please edit documentation in R/coxre-accessors.R
\name{model.frame.coxre}
\alias{model.frame.coxre}
\alias{model.matrix.coxre}
\title{Model frame and design matrix of a coxre fit}
\usage{
\method{model.frame}{coxre}(formula, ...)

\method{model.matrix}{coxre}(object, ...)
}
\arguments{
\item{formula, object}{a \code{\link[=coxre]{coxre()}} fit.}
\item{...}{unused.}
}
\value{
A data frame, or a matrix with one column per fixed effect.
}
\description{
\code{model.frame()} gives the model frame of the fit (the variables of the fixed and random terms of the observations used), \code{model.matrix()} the design of the fixed effects (no intercept column, as in coxph).  A fit
made with \code{model = TRUE} (\code{x = TRUE}) keeps them; otherwise they are
rebuilt from the data, as for coxph fits.
}
