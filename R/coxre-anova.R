# Tests between and within coxre fits.

#' Tests of coxre fits
#'
#' With one fit, Wald tests of its fixed terms (each term's coefficients
#' jointly, from their covariance matrix). With several fits of the same
#' observations, likelihood-ratio tests on the integrated (Laplace)
#' log-likelihood: the fits are ordered by their numbers of parameters
#' (`df` of [logLik()]: fixed coefficients plus estimated variance
#' parameters), and each is tested against the one before it with twice
#' the difference of their log-likelihoods on as many degrees of freedom as
#' they differ in parameters. Fits of survival's coxph (their partial
#' log-likelihood) may be among them, as the models without random terms.
#'
#' A test of a variance at its boundary (a model without the random term
#' against one with it) has as null distribution a mixture of chi-squares,
#' for one variance half of chi-square(0) and half of chi-square(1); the
#' p-value given, from chi-square(Chi Df), is then conservative (about
#' twice the mixture's for one variance).
#'
#' @param object a [coxre()] fit.
#' @param ... further fits, for likelihood-ratio tests.
#' @return A data frame of class `"anova"`: for one fit columns `Df`,
#'   `Chisq`, `Pr(>Chisq)` per fixed term; for several columns `Df`,
#'   `logLik`, `AIC`, `BIC`, `Chisq`, `Chi Df`, `Pr(>Chisq)` per fit.
#' @examples
#' library(survival)
#' fit0 <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' fit1 <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter)
#' anova(fit0, fit1)
#' anova(fit1)
#' @importFrom stats anova
#' @export
anova.coxre <- function(object, ...) {
  coxre_check_fit(object)
  others <- list(...)
  if (!length(others))
    return(coxre_wald_tests(object))
  fits <- c(list(object), others)
  # the arguments' names, or "model <i>" for a call written in place
  arguments <- as.list(substitute(list(object, ...)))[-1L]
  names <- make.unique(vapply(seq_along(arguments), function(i)
    if (is.name(arguments[[i]])) as.character(arguments[[i]]) else paste("model", i), ""))
  for (i in seq_along(fits)) {
    if (!(inherits(fits[[i]], "coxre") || inherits(fits[[i]], "coxph")))
      coxre_stop("anova: every model must be a coxre() or coxph() fit")
    if (inherits(fits[[i]], "coxre"))
      coxre_check_fit(fits[[i]], arg = names[i])
  }
  n <- vapply(fits, function(f) as.double(f$n), 0)
  if (any(n != n[1L]))
    coxre_stop("anova: the models are fitted to different numbers of observations (%s)",
               paste(n, collapse = ", "))
  ll <- lapply(fits, stats::logLik)
  df <- vapply(ll, function(l) as.double(attr(l, "df")), 0)
  o <- order(df)
  ll <- ll[o]
  df <- df[o]
  value <- vapply(ll, as.double, 0)
  chisq <- c(NA, 2 * diff(value))
  chi_df <- c(NA, diff(df))
  p <- ifelse(!is.na(chi_df) & chi_df > 0,
              stats::pchisq(chisq, pmax(chi_df, 1), lower.tail = FALSE), NA)
  table <- data.frame(Df = df, logLik = value,
                      AIC = vapply(ll, stats::AIC, 0), BIC = vapply(ll, stats::BIC, 0),
                      Chisq = chisq, "Chi Df" = chi_df, "Pr(>Chisq)" = p,
                      check.names = FALSE, row.names = names[o])
  structure(table, class = c("anova", "data.frame"), heading = c(
    "Likelihood-ratio tests on the integrated (Laplace) log-likelihood\n",
    paste0("(a variance tested at its boundary has a mixture of chi-squares as null distribution;\n",
           " the chi-square p-value is then conservative)\n")))
}

coxre_wald_tests <- function(fit) {
  beta <- fit$coefficients
  if (!length(beta))
    coxre_stop("anova: the model has no fixed effects to test")
  labels <- attr(fit$terms, "term.labels")
  assign <- rep(seq_along(fit$assign), lengths(fit$assign))
  # Coefficients without a variance (dropped pivots: aliased or run away)
  # or with an infinite one (overflowed in tiny units) are left out of
  # their term's test, and the test of coefficients whose
  # covariance is singular has the covariance's rank as its degrees of
  # freedom.  A term with none left has no test.
  rows <- lapply(sort(unique(assign)), function(a) {
    at <- fit$assign[[a]]
    at <- at[is.finite(diag(fit$var))[at]]
    if (!length(at))
      return(c(0, NA, NA))
    V <- fit$var[at, at, drop = FALSE]
    s <- svd(V)
    keep <- s$d > 1e-10 * max(s$d)
    rank <- sum(keep)
    projected <- crossprod(s$u[, keep, drop = FALSE], beta[at])
    chisq <- sum(projected^2 / s$d[keep])
    c(rank, chisq, stats::pchisq(chisq, rank, lower.tail = FALSE))
  })
  table <- as.data.frame(do.call(rbind, rows))
  names(table) <- c("Df", "Chisq", "Pr(>Chisq)")
  rownames(table) <- labels[sort(unique(assign))]
  structure(table, class = c("anova", "data.frame"),
            heading = "Wald tests of the fixed terms\n")
}
