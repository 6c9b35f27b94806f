# Refits of a fit at other variances: the profile of the integrated
# log-likelihood over a variance, its plot and the intervals read off it.

# The frame and fixed design of a fit, as coxre_from_frame() takes them.
coxre_refit_inputs <- function(fit) {
  mf <- fit$model
  Terms <- attr(mf, "terms")
  list(frame = list(mf = mf, Terms = Terms, variables = as.list(attr(Terms, "variables"))[-1L],
                    n = fit$n, y = fit$y, ym = unclass(fit$y), weights = fit$weights,
                    offset = fit$offset, strata = fit$strata),
       fixed = list(X = fit$x, Xterms = fit$terms, xlevels = fit$xlevels,
                    contrasts = fit$contrasts),
       control = coxre_user_control(fit$control, list(eps = min(fit$control$eps, 1e-12),
                                                      iter.max = max(fit$control$iter.max, 200L),
                                                      verbose = FALSE)))
}

# The fit of the same model and data at the variances `variance` (one per
# term), from the fit's stored frame and designs, iterated to full precision.
coxre_refit <- function(fit, variance) {
  inputs <- coxre_refit_inputs(fit)
  rterms <- coxre_random_terms(fit$random.formula)
  variance <- coxre_user_variance(variance, rterms)
  call <- fit$call
  call$variance <- unname(variance)
  coxre_from_frame(inputs$frame, inputs$fixed, rterms, variance, fit$relationship, fit$ties,
                   inputs$control, call, fit$formula, fit$random.formula)
}

# The labels of a fit's variances, as names(fit$variance) gives them, with
# the term and column each belongs to.
coxre_variance_labels <- function(fit) {
  do.call(rbind, lapply(seq_along(fit$random.design), function(i) {
    name <- names(fit$random.design)[i]
    columns <- fit$random.design[[i]]$columns
    data.frame(label = if (length(columns) == 1L) name else paste0(name, ":", columns),
               term = i, column = seq_along(columns),
               scale = coxre_term_scales(fit$random.design[[i]]), stringsAsFactors = FALSE)
  }))
}

# The bounds of the variance search for each variance of a fit, on the
# variables' scale: control$ml.bounds apply to the fit's scaled design
# columns.  A matrix with a row per label of fit$variance, columns lower
# and upper.
coxre_variance_bounds <- function(fit) {
  labels <- coxre_variance_labels(fit)
  bounds <- outer(1 / labels$scale^2, fit$control$ml.bounds)
  dimnames(bounds) <- list(labels$label, c("lower", "upper"))
  bounds
}

# A parametrization of a k x k covariance matrix in which each variance is
# one parameter (as coxre_covariance() describes its interface): the log
# variances, then the elements below the diagonal of a unit lower
# triangular U whose U U', scaled to unit diagonal, is the correlation
# matrix.  Every parameter vector gives a positive definite matrix.
coxre_variance_correlation <- function(k, columns) {
  pairs <- which(lower.tri(diag(k)), arr.ind = TRUE)
  list(k = k, size = k + nrow(pairs),
       names = c(paste0("log.var.", columns),
                 paste0("cor.", columns[pairs[, 1L]], ".", columns[pairs[, 2L]])),
       diagonal = c(rep(TRUE, k), rep(FALSE, nrow(pairs))),
       matrix = function(par) {
         U <- diag(k)
         U[pairs] <- par[-seq_len(k)]
         S <- tcrossprod(U)
         sd <- exp(0.5 * par[seq_len(k)])
         Sigma <- S / sqrt(outer(diag(S), diag(S))) * outer(sd, sd)
         diag(Sigma) <- exp(par[seq_len(k)])
         dimnames(Sigma) <- list(columns, columns)
         Sigma
       },
       par = function(Sigma) {
         C <- t(chol(stats::cov2cor(Sigma)))
         c(log(diag(Sigma)), (C / diag(C))[pairs])
       })
}

# The profile integrated log-likelihood at variance `v` of label `label`
# for a fit with a term of several columns: the variance search of the
# model with that variance held (its bounds equal) and every other
# covariance parameter searched, from the fit's estimate.
coxre_profile_search <- function(fit, label, v) {
  inputs <- coxre_refit_inputs(fit)
  control <- inputs$control
  labels <- coxre_variance_labels(fit)
  row <- labels[match(label, labels$label), ]
  rterms <- coxre_random_terms(fit$random.formula)
  rterms <- coxre_random_design(inputs$frame, rterms)
  rterms <- coxre_relationships(fit$relationship, rterms)
  layout <- coxre_layout(rterms, control, coxre_event_times(inputs$frame$ym))
  rterms <- layout$terms
  for (i in seq_along(rterms))
    if (rterms[[i]]$covariance$k > 1L)
      rterms[[i]]$covariance <- coxre_variance_correlation(rterms[[i]]$covariance$k,
                                                           rterms[[i]]$columns)
  model <- coxre_penalty_model(layout, rterms, NULL, control)
  fitting <- coxre_fitting_covariances(rterms, fit$covariance)
  start <- unlist(lapply(seq_along(rterms), function(i)
    rterms[[i]]$covariance$par(fitting[[i]])), use.names = FALSE)
  held <- which(model$owner == row$term)[row$column]
  held_value <- log(v * rterms[[row$term]]$scales[row$column]^2)
  model$start <- pmin(pmax(start, model$lower), model$upper)
  prep <- coxre_prepare_model(inputs$frame, inputs$fixed, layout, model, fit$ties, control)
  # the search runs over the other parameters, the held one put back in
  full <- coxre_model_parametrization(model)
  whole <- function(phi) append(phi, held_value, after = held - 1L)
  parametrization <- list(
    start = full$start[-held], lower = full$lower[-held], upper = full$upper[-held],
    covariance = function(phi) full$covariance(whole(phi)),
    parameters = function(sigma) full$parameters(sigma)[-held],
    build = function(phi) full$build(whole(phi)),
    variances = function(phi) full$variances(whole(phi)),
    index = full$index, moments = full$moments)
  search <- coxre_search(prep, parametrization, control, coxre_reporter(control))
  search$evaluations[[search$last]]$value
}

# The terms whose variance can be profiled: every variance of the fit,
# named as in fit$variance (a term's name stands for all its variances).
coxre_profile_terms <- function(fit, which, what) {
  if (fit$variance.fixed || !length(fit$variance))
    coxre_stop("%s: the fit's variances were given, not estimated; fit with variance = NULL", what)
  labels <- coxre_variance_labels(fit)
  names <- labels$label
  if (is.null(which))
    which <- names
  if (is.numeric(which))
    which <- names[which]
  if (is.character(which) && !anyNA(which))
    which <- unique(unlist(lapply(which, function(w)
      if (w %in% names) w else names[names(fit$random.design)[labels$term] == w])))
  if (!is.character(which) || !length(which) || anyNA(which) || !all(which %in% names))
    coxre_stop("which: must name random terms or variances of the fit (%s)",
               paste(names, collapse = ", "))
  which
}

# The profile integrated log-likelihood at variance `v` of `name` (a label
# of fit$variance): the maximum over the other covariance parameters of the
# refitted criterion.
coxre_profile_value <- function(fit, name, v) {
  if (any(vapply(fit$random.design, function(t) length(t$columns) > 1L, TRUE)))
    return(coxre_profile_search(fit, name, v))
  others <- setdiff(names(fit$variance), name)
  at <- function(log_others) {
    variance <- fit$variance
    variance[[name]] <- v
    variance[others] <- exp(log_others)
    coxre_refit(fit, variance)$integrated.loglik
  }
  if (!length(others))
    return(at(numeric(0)))
  bounds <- log(coxre_variance_bounds(fit)[others, , drop = FALSE])
  start <- log(fit$variance[others])
  if (length(others) == 1L)
    return(stats::optimize(at, bounds[1L, ], maximum = TRUE, tol = fit$control$ml.tol)$objective)
  stats::optim(start, at, method = "L-BFGS-B", lower = bounds[, 1L], upper = bounds[, 2L],
               control = list(fnscale = -1))$value
}

#' Profile of the integrated log-likelihood over the variances
#'
#' For each variance of the fit (one per term of one column; the diagonal
#' of the covariance of a term of several columns), the integrated
#' (Laplace) log-likelihood refitted at a grid of values of that variance,
#' maximized over all other covariance parameters, the fits spread over
#' [coxre_apply()]'s worker processes.
#'
#' @param fitted a [coxre()] fit with estimated variances.
#' @param which the variances to profile, named as in the fit's `variance`
#'   (a term's name stands for all its variances), or numbers; all by default.
#' @param variances the grid of variances, the same for every term, or
#'   `NULL` for 10 values spread evenly on the log scale over a factor of
#'   about 12 each way from the estimate (within the search bounds).
#' @param cores the number of worker processes, as in [coxre_apply()].
#' @param ... unused.
#' @return A data frame of class `"coxre.profile"` with columns `term`,
#'   `variance`, `integrated.loglik` and `zeta` (the signed square root of
#'   twice the fall from the maximum), sorted by term and variance and with
#'   the fit's estimates, one row per term, added; attributes `maximum` and
#'   `estimate`.
#' @seealso [confint.coxre()], [plot.coxre.profile()].
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' p <- profile(fit, variances = c(0.2, 0.5, 1, 2, 4), cores = 1)
#' p
#' plot(p)
#' @importFrom stats profile
#' @export
profile.coxre <- function(fitted, which = NULL, variances = NULL,
                          cores = getOption("mc.cores", 2L), ...) {
  fit <- fitted
  which <- coxre_profile_terms(fit, which, "profile")
  if (!is.null(variances) && (!is.numeric(variances) || any(!is.finite(variances)) ||
                              any(variances <= 0)))
    coxre_stop("variances: must be positive numbers")
  all_bounds <- coxre_variance_bounds(fit)
  tasks <- do.call(rbind, lapply(which, function(name) {
    grid <- if (is.null(variances))
      exp(log(fit$variance[[name]]) + seq(-2.5, 2.5, length.out = 11L)) else variances
    # the estimate itself comes from the fit
    bounds <- all_bounds[name, ]
    grid <- unique(pmin(pmax(grid, bounds[1L]), bounds[2L]))
    grid <- grid[abs(log(grid) - log(fit$variance[[name]])) > 1e-8]
    data.frame(term = name, variance = grid, stringsAsFactors = FALSE)
  }))
  values <- coxre_apply(seq_len(nrow(tasks)), function(i)
    coxre_profile_value(fit, tasks$term[i], tasks$variance[i]), cores = cores)
  tasks$integrated.loglik <- unlist(values)
  estimates <- data.frame(term = which, variance = unname(fit$variance[which]),
                          integrated.loglik = fit$integrated.loglik, stringsAsFactors = FALSE)
  out <- rbind(tasks, estimates)
  out <- out[order(match(out$term, which), out$variance), ]
  fall <- pmax(0, fit$integrated.loglik - out$integrated.loglik)
  out$zeta <- sign(log(out$variance) - log(fit$variance[out$term])) * sqrt(2 * fall)
  rownames(out) <- NULL
  structure(out, maximum = fit$integrated.loglik, estimate = fit$variance[which],
            class = c("coxre.profile", "data.frame"))
}

#' Plot a profile of the integrated log-likelihood
#'
#' One panel per term: the profile integrated log-likelihood against the
#' variance (log scale), the estimate (dotted) and the level below the
#' maximum that bounds the profile-likelihood interval (dashed).
#'
#' @param x a [profile.coxre()] result.
#' @param level the confidence level of the dashed line.
#' @param ... passed on to [plot()].
#' @return `x`, invisibly.
#' @export
plot.coxre.profile <- function(x, level = 0.95, ...) {
  terms <- unique(x$term)
  old <- graphics::par(mfrow = c(1L, length(terms)))
  on.exit(graphics::par(old))
  for (name in terms) {
    at <- x$term == name
    graphics::plot(x$variance[at], x$integrated.loglik[at], type = "b", log = "x",
                   xlab = paste("variance of", name), ylab = "integrated log-likelihood", ...)
    graphics::abline(h = attr(x, "maximum") - stats::qchisq(level, 1) / 2, lty = 2)
    graphics::abline(v = attr(x, "estimate")[[name]], lty = 3)
  }
  invisible(x)
}

#' Confidence intervals of a coxre fit
#'
#' Wald intervals for the fixed effects; for each variance of a fit with
#' estimated variances (the diagonal of a covariance matrix for a term of
#' several columns, the other parameters re-maximized), the
#' profile-likelihood interval: the variances at which the profile
#' integrated log-likelihood falls by `qchisq(level, 1) / 2` below its
#' maximum, found by root-finding on refits. An end beyond the bounds of
#' the variance search (`control$ml.bounds`) is given as 0 (lower) or `Inf`
#' (upper), with a warning.
#'
#' @param object a [coxre()] fit.
#' @param parm the rows wanted (names or numbers; all by default): the
#'   fixed effects' names and `"var(<term>)"` for the variances.
#' @param level the confidence level.
#' @param ... unused.
#' @return A matrix with one row per parameter and the columns of the lower
#'   and upper ends.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' confint(fit)
#' @importFrom stats confint
#' @export
confint.coxre <- function(object, parm, level = 0.95, ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    coxre_stop("level: must be a single number between 0 and 1")
  fit <- object
  z <- stats::qnorm((1 + level) / 2)
  beta <- fit$coefficients
  se <- sqrt(diag(fit$var))
  rows <- cbind(beta - z * se, beta + z * se)
  rownames(rows) <- names(beta)
  variance_terms <- if (!fit$variance.fixed && length(fit$variance)) names(fit$variance)
                    else character(0)
  labels <- c(rownames(rows), sprintf("var(%s)", variance_terms))
  if (missing(parm))
    parm <- labels
  if (is.numeric(parm))
    parm <- labels[parm]
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% labels))
    coxre_stop("parm: must name parameters of the fit (%s)", paste(labels, collapse = ", "))
  for (name in variance_terms[sprintf("var(%s)", variance_terms) %in% parm])
    rows <- rbind(rows, coxre_profile_interval(fit, name, level))
  rownames(rows) <- c(names(beta), sprintf("var(%s)", variance_terms[
    sprintf("var(%s)", variance_terms) %in% parm]))
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, digits = 3), "%")
  colnames(rows) <- percent
  rows[parm, , drop = FALSE]
}

# The ends of the profile-likelihood interval of the variance of term `name`.
coxre_profile_interval <- function(fit, name, level) {
  target <- fit$integrated.loglik - stats::qchisq(level, 1) / 2
  bounds <- log(coxre_variance_bounds(fit)[name, ])
  estimate <- log(fit$variance[[name]])
  fall <- function(log_v) coxre_profile_value(fit, name, exp(log_v)) - target
  if (any(vapply(fit$random.design, function(t) length(t$columns) > 1L, TRUE)))
    return(coxre_searched_interval(fit, name, fall, estimate, bounds))
  end <- function(limit, beyond) {
    if (abs(limit - estimate) < 1e-8 || fall(limit) > 0) {
      warning(sprintf("confint: the profile-likelihood interval of the variance of %s reaches the %s bound of the search (control ml.bounds)",
                      name, if (limit < estimate) "lower" else "upper"), call. = FALSE)
      return(beyond)
    }
    exp(stats::uniroot(fall, sort(c(limit, estimate)), tol = 1e-9)$root)
  }
  c(end(bounds[1L], 0), end(bounds[2L], Inf))
}

# The same ends where every profile value is a variance search of its own
# (a fit with a term of several columns): each end is bracketed by steps of
# one unit of log variance out from the estimate, then found to 1e-5 in
# the log variance, the precision of the searches' values.
coxre_searched_interval <- function(fit, name, fall, estimate, bounds) {
  end <- function(direction, limit, beyond) {
    inner <- estimate
    inner_fall <- fall(estimate)
    repeat {
      outer <- if (direction < 0) max(limit, inner - 1) else min(limit, inner + 1)
      outer_fall <- if (abs(outer - inner) < 1e-8) inner_fall else fall(outer)
      if (outer_fall <= 0)
        break
      if (outer == limit) {
        warning(sprintf("confint: the profile-likelihood interval of the variance of %s reaches the %s bound of the search (control ml.bounds)",
                        name, if (direction < 0) "lower" else "upper"), call. = FALSE)
        return(beyond)
      }
      inner <- outer
      inner_fall <- outer_fall
    }
    ends <- if (direction < 0) c(outer, inner) else c(inner, outer)
    values <- if (direction < 0) c(outer_fall, inner_fall) else c(inner_fall, outer_fall)
    exp(stats::uniroot(fall, ends, f.lower = values[1L], f.upper = values[2L],
                       tol = 1e-5)$root)
  }
  c(end(-1, bounds[1L], 0), end(1, bounds[2L], Inf))
}
