# Methods of the "coxre" class.

#' @importFrom stats coef vcov logLik nobs predict
NULL

coxre_coefficient_table <- function(object) {
  beta <- object$coefficients
  se <- sqrt(diag(object$var))
  z <- beta / se
  cbind(coef = beta, "exp(coef)" = exp(beta), "se(coef)" = se, z = z,
        p = 2 * stats::pnorm(-abs(z)))
}

# One row per coefficient of each random term: its variance, standard
# deviation and (for a term of several columns) its correlations with the
# term's columns before it.
coxre_variance_table <- function(object) {
  rt <- object$random.terms
  rows <- lapply(seq_len(nrow(rt)), function(i) {
    S <- object$covariance[[i]]
    sd <- sqrt(diag(S))
    R <- S / outer(sd, sd)
    corr <- vapply(seq_along(sd), function(j)
      if (j == 1L) "" else paste(formatC(R[j, seq_len(j - 1L)], digits = 3L, format = "f"),
                                 collapse = " "), "")
    data.frame(term = rt$name[i], type = rt$type[i], coefficient = colnames(S),
               levels = rt$levels[i], variance = unname(diag(S)), sd = unname(sd),
               corr = corr, stringsAsFactors = FALSE, row.names = NULL)
  })
  table <- do.call(rbind, rows)
  if (is.null(table))
    return(data.frame(term = character(0), type = character(0), coefficient = character(0),
                      levels = integer(0), variance = numeric(0), sd = numeric(0),
                      stringsAsFactors = FALSE))
  if (all(table$corr == ""))
    table$corr <- NULL
  table
}

# Which engine fitted the model, how its random coefficients were stored,
# and whether the Laplace criterion's log-determinant is exact.
coxre_print_storage <- function(x) {
  if (is.null(x$engine))
    return(invisible(NULL))
  sizes <- x$block.sizes
  sparse <- x$random.terms$name[x$random.terms$storage == "sparse"]
  storage <- if (length(sizes) && length(sparse)) {
    range <- range(sizes)
    sprintf("%s in %d diagonal block%s of %s", sparse[1L], length(sizes),
            if (length(sizes) == 1L) "" else "s",
            if (range[1L] == range[2L]) range[1L] else paste(range, collapse = " to "))
  } else "all random coefficients dense"
  cat(sprintf("Engine %s: %s; log|H_bb| %s\n", x$engine, storage, x$log.det))
}

#' Print a coxre fit
#'
#' @param x a [coxre()] fit.
#' @param digits significant digits.
#' @param ... passed on to [printCoefmat()][stats::printCoefmat()].
#' @return `x`, invisibly.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' print(fit, digits = 3)
#' @export
print.coxre <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  coxre_check_fit(x)
  cat("Call:\n")
  print(x$call)
  cat("\n")
  if (length(x$coefficients)) {
    stats::printCoefmat(coxre_coefficient_table(x), digits = digits,
                        P.values = TRUE, has.Pvalue = TRUE, ...)
  } else {
    cat("No fixed effects\n")
  }
  if (nrow(x$random.terms)) {
    cat(sprintf("\nRandom effects (variance %s):\n",
                if (x$variance.fixed) "given" else "estimated by maximum likelihood"))
    print(coxre_variance_table(x), digits = digits, row.names = FALSE)
    coxre_print_singular(x)
    coxre_print_storage(x)
    cat(sprintf("\nIntegrated log-likelihood (Laplace) = %s;  n = %d, number of events = %d\n",
                format(x$integrated.loglik, digits = digits + 3L), x$n, x$nevent))
  } else {
    cat(sprintf("\nPartial log-likelihood = %s (null model %s);  n = %d, number of events = %d\n",
                format(x$partial.loglik, digits = digits + 3L),
                format(x$loglik[["null"]], digits = digits + 3L), x$n, x$nevent))
  }
  invisible(x)
}

coxre_print_singular <- function(x) {
  causes <- coxre_singular_causes(x)
  if (length(causes))
    cat(strwrap(paste0("Singular fit: ", paste(causes, collapse = "; "), "."), exdent = 2L),
        sep = "\n")
}

#' Summarize a coxre fit
#'
#' The summary of coxph's fits, for the fixed effects with the random
#' effects in the model: the coefficients with their standard errors and
#' Wald tests, the hazard ratios with their Wald confidence intervals, the
#' concordance of the linear predictor (fixed and random effects, see
#' [concordance.coxre()]), the likelihood-ratio, Wald and score tests that
#' all fixed effects are 0, and the AIC of the integrated log-likelihood
#' (`AIC(fit)`), beside the random effects' variances and the
#' log-likelihoods.
#'
#' The three tests hold the covariances of the random effects at the fit's
#' (given, or estimated): the likelihood-ratio test compares the integrated
#' (Laplace) log-likelihood of the fit with that of the model without fixed
#' effects, refitted at those covariances (without random terms, the
#' partial log-likelihoods at the fit and at zero, as in coxph); the score
#' test is the efficient score test at that model's fit, \eqn{u'
#' [H^{-1}]_{\beta\beta} u}{u' [H^-1]_bb u} with \eqn{u} the score of the
#' fixed effects and \eqn{H} the information of all coefficients there; the
#' Wald test is \eqn{\hat\beta' V^{-1} \hat\beta}{beta' V^-1 beta}.  To
#' test fixed terms with the covariances estimated under each model, compare
#' the fits with [anova()][anova.coxre()] or [drop1()][drop1.coxre()].
#'
#' @param object a [coxre()] fit.
#' @param x a `"summary.coxre"` object.
#' @param conf.int the level of the hazard ratios' confidence intervals.
#' @param digits significant digits.
#' @param ... unused by `summary()` (other arguments are an error); passed
#'   on to [printCoefmat()][stats::printCoefmat()] by `print()`.
#' @return `summary()` returns an object of class `"summary.coxre"`, a list
#'   with `call`, `coefficients` (matrix with columns `coef`, `exp(coef)`,
#'   `se(coef)`, `z`, `p`), `conf.int` (matrix with columns `exp(coef)`,
#'   `exp(-coef)` and the interval's ends), `concordance` (`C` and its
#'   standard error), `logtest`, `waldtest` and `sctest` (each `test`, `df`,
#'   `pvalue`, as in coxph; `NULL` without fixed effects), `AIC`,
#'   `variances` (data frame: term, type, levels, variance, sd),
#'   `variance.fixed`, `loglik`, `partial.loglik`, `integrated.loglik`, `n`,
#'   `nevent`, `ngroups`, `iter`, `converged`, `dropped.pivots`, `ties`,
#'   `evaluations` (the number of fits made by the variance search, 0 at
#'   given variances), `random` (`TRUE` with random terms), `singular` (the
#'   causes of a singular fit, see [coxre_singular()]); `print()` returns
#'   `x` invisibly.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx + sex, data = rats, random = ~ litter)
#' summary(fit)
#' @export
summary.coxre <- function(object, conf.int = 0.95, ...) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "summary")
  if (!is.numeric(conf.int) || length(conf.int) != 1L || !(conf.int > 0 && conf.int < 1))
    coxre_stop("conf.int: must be a single number between 0 and 1")
  table <- coxre_coefficient_table(object)
  z <- stats::qnorm((1 + conf.int) / 2)
  ends <- paste(c("lower", "upper"), format(conf.int, digits = 2L))
  hazard_ratios <- cbind(table[, "exp(coef)"], exp(-table[, "coef"]),
                         exp(table[, "coef"] - z * table[, "se(coef)"]),
                         exp(table[, "coef"] + z * table[, "se(coef)"]))
  dimnames(hazard_ratios) <- list(rownames(table), c("exp(coef)", "exp(-coef)", ends))
  tests <- if (length(object$coefficients)) coxre_fixed_tests(object)
  concordance <- coxre_concordance(object)
  structure(c(list(call = object$call, coefficients = table, conf.int = hazard_ratios,
                   concordance = c(C = concordance$concordance,
                                   "se(C)" = sqrt(concordance$var)),
                   logtest = tests$logtest, waldtest = tests$waldtest, sctest = tests$sctest,
                   AIC = stats::AIC(stats::logLik(object)),
                   variances = coxre_variance_table(object)),
              object[c("variance.fixed", "loglik", "partial.loglik", "integrated.loglik",
                       "n", "nevent", "ngroups", "iter", "converged", "dropped.pivots",
                       "ties")],
              list(evaluations = if (is.null(object$profile)) 0L else nrow(object$profile),
                   random = nrow(object$random.terms) > 0L,
                   singular = coxre_singular_causes(object))),
            class = "summary.coxre")
}

#' @rdname summary.coxre
#' @export
print.summary.coxre <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n  n = %d, number of events = %d\n\n", x$n, x$nevent))
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, ...)
    cat("\n")
    print(x$conf.int, digits = digits)
  } else {
    cat("No fixed effects\n")
  }
  if (nrow(x$variances)) {
    cat(sprintf("\nRandom effects (variance %s):\n",
                if (x$variance.fixed) "given" else "estimated by maximum likelihood"))
    print(x$variances, digits = digits, row.names = FALSE)
  }
  if (length(x$singular))
    cat(strwrap(paste0("Singular fit: ", paste(x$singular, collapse = "; "), "."),
                exdent = 2L), sep = "\n")
  fmt <- function(v) format(v, digits = digits + 3L)
  cat(sprintf("\nConcordance = %s  (se = %s)\n", format(x$concordance[[1L]], digits = 3L),
              format(x$concordance[[2L]], digits = 3L)))
  if (!is.null(x$logtest)) {
    show <- function(label, t)
      cat(sprintf("%-21s = %s  on %d df,   p = %s\n", label, format(round(t[["test"]], 2L)),
                  as.integer(t[["df"]]), format.pval(t[["pvalue"]], digits = 2L)))
    show("Likelihood ratio test", x$logtest)
    show("Wald test", x$waldtest)
    show("Score test", x$sctest)
    if (x$random)
      cat(sprintf("  (tests of the fixed effects at the %s variances; likelihood ratio of integrated log-likelihoods)\n",
                  if (x$variance.fixed) "given" else "estimated"))
  }
  if (x$random) {
    cat(sprintf("\nLog-likelihood: penalized partial %s (null %s), partial %s, integrated (Laplace) %s\n",
                fmt(x$loglik[["fitted"]]), fmt(x$loglik[["null"]]), fmt(x$partial.loglik),
                fmt(x$integrated.loglik)))
    cat(sprintf("AIC (integrated log-likelihood) = %s\n", fmt(x$AIC)))
  } else {
    cat(sprintf("\nPartial log-likelihood %s (null %s);  AIC = %s\n", fmt(x$partial.loglik),
                fmt(x$loglik[["null"]]), fmt(x$AIC)))
  }
  # The final fit of a variance search starts from the search's nearest
  # fit, so its own step count says little about the work done.
  search <- if (isTRUE(x$evaluations > 0L))
    sprintf(" in the final fit (the variance search made %d fits)", x$evaluations) else ""
  cat(sprintf("Ties: %s;  Newton-Raphson iterations: %d%s%s\n", x$ties, x$iter, search,
              if (x$converged) "" else " (iteration limit reached, not converged)"))
  if (x$dropped.pivots > 0L)
    cat(sprintf("Information matrix rank deficient: %d dropped pivot(s)\n", x$dropped.pivots))
  invisible(x)
}

#' Accessors of a coxre fit
#'
#' `coef()` gives the fixed effects, `vcov()` their covariance matrix,
#' `logLik()` the Laplace approximation of the integrated log partial
#' likelihood at the fit (component `integrated.loglik`) with `df` = the
#' number of fixed effects plus the number of estimated covariance
#' parameters (k(k + 1)/2 for a term of k coefficients per level; 0 when
#' the variances were given) and `nobs` = the number of events, which is
#' also what `nobs()` returns.
#'
#' @param object a [coxre()] fit.
#' @param ... unused.
#' @return See above.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' coef(fit)
#' vcov(fit)
#' logLik(fit)
#' AIC(fit)
#' nobs(fit)
#' @name coxre-accessors
NULL

#' @rdname coxre-accessors
#' @export
coef.coxre <- function(object, ...) {
  coxre_check_fit(object)
  object$coefficients
}

#' @rdname coxre-accessors
#' @export
vcov.coxre <- function(object, ...) {
  coxre_check_fit(object)
  object$var
}

#' @rdname coxre-accessors
#' @export
logLik.coxre <- function(object, ...) {
  coxre_check_fit(object)
  parameters <- sum(vapply(object$covariance, function(S) (nrow(S) * (nrow(S) + 1L)) %/% 2L,
                           0L))
  df <- sum(coxre_identified(object)) + if (object$variance.fixed) 0L else parameters
  structure(object$integrated.loglik, df = df, nobs = object$nevent, class = "logLik")
}

#' @rdname coxre-accessors
#' @export
nobs.coxre <- function(object, ...) {
  coxre_check_fit(object)
  object$nevent
}

#' Random effects of a coxre fit
#'
#' The method of nlme's generic `ranef()` (which lme4 re-exports, so that
#' one `ranef()` serves lmer, lme and coxre fits in any load order).
#'
#' @param object a [coxre()] fit.
#' @param condVar `TRUE` to attach to each term's effects the attribute
#'   `"condVar"`: their conditional variances, the diagonal of the inverse
#'   of the information matrix at the fit (a vector over the levels, or for
#'   a term of several columns an array k x k x levels of each level's
#'   conditional covariance matrix).
#' @param ... unused.
#' @return A list of class `"ranef.coxre"`, the fit's component `random`:
#'   one element per random term, named by it: a numeric vector named by
#'   the levels of the grouping factor for a term with one coefficient per
#'   level, otherwise a data frame with one row per level (named by it) and
#'   one column per coefficient (`"(Intercept)"`, `"x"`, ...).  A term with
#'   a relationship matrix has an effect for every level of the matrix, also
#'   for the levels without observations.  Its `as.data.frame()` method
#'   gives lme4's long layout, its `plot()` method a caterpillar plot.
#' @seealso [as.data.frame.ranef.coxre()], [plot.ranef.coxre()].
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' head(ranef(fit)$litter)
#' head(attr(ranef(fit, condVar = TRUE)$litter, "condVar"))
#' @name ranef.coxre
NULL

#' @rdname ranef.coxre
#' @export
ranef.coxre <- function(object, condVar = FALSE, ...) {
  coxre_check_fit(object)
  coxre_no_arguments(list(...), "ranef")
  random <- object$random
  if (isTRUE(condVar))
    for (name in names(random))
      attr(random[[name]], "condVar") <- object$random.condvar[[name]]
  structure(random, grouping = stats::setNames(object$random.terms$group, names(random)),
            columns = lapply(object$random.design, `[[`, "columns"), class = "ranef.coxre")
}

#' Covariance matrices of the random effects of a coxre fit
#'
#' The method of nlme's generic `VarCorr()` (re-exported by lme4).
#'
#' @param x a [coxre()] fit.
#' @param sigma unused (the Cox model has no residual scale); there for the
#'   generic's sake.
#' @param ... unused.
#' @return An object of class `"VarCorr.coxre"`: a named list with one
#'   covariance matrix per random term, named by the term (for a term with a
#'   relationship matrix, the name given to the matrix in `relationship`):
#'   \eqn{k \times k}{k x k} with the term's coefficient names as dimnames
#'   for a term of \eqn{k} coefficients per level, \eqn{1 \times 1}{1 x 1}
#'   for a scalar term (for a relationship term, the variance
#'   \eqn{\theta}{theta} of Var(b) = \eqn{\theta K}{theta K}).  It prints
#'   as lme4's table of groups, variances, standard deviations and
#'   correlations (`comp` chooses the columns, `digits` their precision),
#'   and `as.data.frame()` gives lme4's long layout: columns `grp` (the
#'   term), `var1`, `var2` (`NA` for a variance), `vcov` (the variance or
#'   covariance) and `sdcor` (the standard deviation or correlation), the
#'   variances of each term before its covariances.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' VarCorr(fit)
#' as.data.frame(VarCorr(fit))
#' @export
VarCorr.coxre <- function(x, sigma = 1, ...) {
  coxre_check_fit(x)
  coxre_no_arguments(list(...), "VarCorr")
  structure(x$covariance, class = "VarCorr.coxre")
}

#' @rdname VarCorr.coxre
#' @param row.names,optional unused (there for the generic's sake).
#' @export
as.data.frame.VarCorr.coxre <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- lapply(names(x), function(term) {
    S <- x[[term]]
    columns <- colnames(S)
    pairs <- which(lower.tri(S), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, "col"], pairs[, "row"]), , drop = FALSE]
    sd <- sqrt(diag(S))
    data.frame(grp = term,
               var1 = c(columns, columns[pairs[, "col"]]),
               var2 = c(rep(NA_character_, length(columns)), columns[pairs[, "row"]]),
               vcov = unname(c(diag(S), S[pairs])),
               sdcor = unname(c(sd, S[pairs] / (sd[pairs[, "row"]] * sd[pairs[, "col"]]))),
               stringsAsFactors = FALSE)
  })
  if (!length(rows))
    return(data.frame(grp = character(0), var1 = character(0), var2 = character(0),
                      vcov = double(0), sdcor = double(0)))
  do.call(rbind, rows)
}

#' @rdname VarCorr.coxre
#' @param comp the columns to print, any of `"Variance"` and `"Std.Dev."`.
#' @param digits the significant digits of the printed numbers.
#' @export
print.VarCorr.coxre <- function(x, digits = max(3L, getOption("digits") - 2L),
                                comp = c("Variance", "Std.Dev."), ...) {
  if (!is.character(comp) || !length(comp) || !all(comp %in% c("Variance", "Std.Dev.")))
    coxre_stop("comp: must be one or both of \"Variance\" and \"Std.Dev.\"")
  if (!length(x)) {
    cat("No random effects\n")
    return(invisible(x))
  }
  blocks <- lapply(names(x), function(term) {
    S <- x[[term]]
    k <- nrow(S)
    sd <- sqrt(diag(S))
    table <- cbind(Groups = c(term, rep("", k - 1L)), Name = colnames(S))
    if ("Variance" %in% comp)
      table <- cbind(table, Variance = format(diag(S), digits = digits))
    if ("Std.Dev." %in% comp)
      table <- cbind(table, Std.Dev. = format(sd, digits = digits))
    if (k > 1L) {
      correlation <- S / outer(sd, sd)
      corr <- matrix("", k, k - 1L)
      for (j in seq_len(k - 1L))
        corr[-seq_len(j), j] <- formatC(correlation[-seq_len(j), j], digits = 3L, format = "f")
      colnames(corr) <- c("Corr", rep("", k - 2L))
      table <- cbind(table, corr)
    }
    table
  })
  width <- max(vapply(blocks, ncol, 0L))
  blocks <- lapply(blocks, function(b)
    if (ncol(b) < width) cbind(b, matrix("", nrow(b), width - ncol(b))) else b)
  table <- do.call(rbind, blocks)
  colnames(table) <- colnames(blocks[[which.max(vapply(blocks, ncol, 0L))]])
  rownames(table) <- rep("", nrow(table))
  print(table, quote = FALSE, right = FALSE)
  invisible(x)
}
