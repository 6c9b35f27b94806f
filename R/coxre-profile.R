# Refits of a fit at other variances: the profile of the integrated
# log-likelihood over a variance, its plot and the intervals read off it.

# The frame and fixed design of a fit, as coxre_from_frame() takes them,
# and the control of its refits: iterated to full precision, with the
# storage `sparse` (NA: the fit's own choice).
coxre_refit_inputs <- function(fit, sparse = NA) {
  stages <- coxre_fit_stages(fit)
  list(frame = stages$frame,
       fixed = list(X = stages$X, Xterms = fit$terms, xlevels = fit$xlevels,
                    contrasts = fit$contrasts, assign = fit$assign),
       control = coxre_user_control(fit$control, c(
         list(eps = min(fit$control$eps, 1e-12), iter.max = max(fit$control$iter.max, 200L),
              verbose = FALSE),
         if (!is.na(sparse)) list(sparse = sparse))))
}

# The fit of the same model and data at the variances `variance` (one per
# term), from the fit's stored frame and designs, iterated to full precision
# from the coefficients of fit `start` (zero without).  With `evaluate`, no
# Newton step is taken: the criterion at start's coefficients.
coxre_refit <- function(fit, variance, sparse = NA, start = NULL, evaluate = FALSE) {
  inputs <- coxre_refit_inputs(fit, sparse)
  if (evaluate)
    inputs$control$iter.max <- 0L
  rterms <- coxre_random_terms(fit$random.formula)
  call <- fit$call
  call$variance <- unname(variance)
  coxre_from_frame(inputs$frame, inputs$fixed, rterms, variance, fit$relationship, fit$ties,
                   inputs$control, call, fit$formula, fit$random.formula,
                   coxre_keep(!is.null(fit$model), !is.null(fit$x), !is.null(fit$y),
                              fit$call.env),
                   start)
}

# The criterion of a fit with sparse storage at variances `variance`, where
# the block-limited Newton steps of that storage fail: the exact steps of
# the dense storage find the maximum, and the sparse storage evaluates its
# own criterion there (one pass, no step), so that the value is that of
# the fit's storage.  Warnings are those of the dense fit.  Returns
# list(value, refit (the dense fit)); `from` as `start` of coxre_refit().
coxre_refit_exact <- function(fit, variance, from = NULL) {
  exact <- coxre_refit(fit, variance, sparse = FALSE, start = from)
  at <- suppressWarnings(coxre_refit(fit, variance, start = exact, evaluate = TRUE))
  list(value = at$integrated.loglik, refit = exact)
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
# for a fit with other covariance parameters: the variance search of the
# model with that variance held and every other covariance parameter
# searched, from the fit's estimate.
coxre_profile_search <- function(fit, label, v) {
  inputs <- coxre_refit_inputs(fit)
  control <- inputs$control
  labels <- coxre_variance_labels(fit)
  row <- labels[match(label, labels$label), ]
  rterms <- coxre_random_terms(fit$random.formula)
  rterms <- coxre_random_design(inputs$frame, rterms)
  rterms <- coxre_relationships(fit$relationship, rterms)
  layout <- coxre_layout(rterms, control, inputs$frame$response$event_times)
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
  parametrization <- coxre_held_parametrization(coxre_model_parametrization(model), held,
                                                held_value)
  search <- coxre_search(prep, parametrization, control, coxre_reporter(control))
  search$evaluations[[search$last]]$value
}

# The search's parametrization (coxre_model_parametrization()) over all
# parameters but the held one, which stays at held_value: the same
# components, those of the terms (index, moments, coupled) as they stand.
coxre_held_parametrization <- function(full, held, held_value) {
  whole <- function(phi) append(phi, held_value, after = held - 1L)
  out <- full
  out$start <- full$start[-held]
  out$lower <- full$lower[-held]
  out$upper <- full$upper[-held]
  out$covariance <- function(phi) full$covariance(whole(phi))
  out$parameters <- function(sigma) full$parameters(sigma)[-held]
  out$build <- function(phi) full$build(whole(phi))
  out$variances <- function(phi) full$variances(whole(phi))
  out
}

# The terms whose variance can be profiled: every variance of the fit,
# named as in fit$variance (a term's name stands for all its variances).
coxre_profile_terms <- function(fit, which, what) {
  if (!length(fit$variance))
    coxre_stop("%s: the fit has no random terms, hence no variances to profile", what)
  if (fit$variance.fixed)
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
    coxre_stop("which: must name random terms or variances of the fit (%s), or number the variances (1 to %d)",
               paste(names, collapse = ", "), length(names))
  which
}

# The profile integrated log-likelihood at variance `v` of `name` (a label
# of fit$variance): the refitted criterion, maximized over the other
# covariance parameters by the variance search.
# Returns list(value, refit (the fit at v, NULL for a search)); the fit
# starts from the coefficients of fit `from` (a refit at a variance
# nearby), or from zero.
coxre_profile_value <- function(fit, name, v, exact = FALSE, from = NULL) {
  if (length(fit$variance) > 1L)
    return(list(value = coxre_profile_search(fit, name, v), refit = NULL))
  variance <- fit$variance
  variance[[name]] <- v
  if (exact)
    return(coxre_refit_exact(fit, variance, from))
  refit <- coxre_refit(fit, variance, start = from)
  list(value = refit$integrated.loglik, refit = refit)
}

# Largest (distinct event times) x (random coefficients)^2 for which a
# profile's refit, where the sparse storage's block-limited steps fail,
# is made again with the exact steps of the dense storage (some seconds per
# Newton step at this size).
coxre_exact_budget <- 2.5e9

# The profile value at variance `v` of `name`, as list(value (NA where no
# fit could be made), warnings (what the fit that gave it warned), error
# (NULL, or why no fit could be made), exact (TRUE where the sparse
# storage's steps failed or warned and exact steps gave the value, see
# coxre_refit_exact()), refit (the fit that gave it, to start the next
# from)).  `from` is a refit at a variance nearby, NULL for none.
coxre_profile_point <- function(fit, name, v, from = NULL) {
  attempt <- function(exact) {
    warnings <- character(0)
    value <- withCallingHandlers(
      tryCatch(coxre_profile_value(fit, name, v, exact, from), error = function(e) e),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    failed <- inherits(value, "error")
    if (!failed && !is.finite(value$value)) {
      failed <- TRUE
      value <- simpleError("the Laplace criterion of the fit is not finite")
    }
    list(value = if (failed) NA_real_ else value$value, warnings = unique(warnings),
         error = if (failed) conditionMessage(value), exact = exact,
         refit = if (!failed) value$refit)
  }
  first <- attempt(FALSE)
  if ((is.null(first$error) && !length(first$warnings)) || !coxre_exact_refits(fit))
    return(first)
  exact <- attempt(TRUE)
  if (is.null(exact$error)) exact else first
}

# Whether failing sparse refits of a fit are made again with exact steps:
# the fit has one variance, stores its term sparse, and the dense fit is
# within coxre_exact_budget.  (With several covariance parameters each
# profile value is a variance search of its own, which keeps the fit's
# storage.)
coxre_exact_refits <- function(fit) {
  if (length(fit$variance) != 1L || !any(fit$random.terms$storage == "sparse"))
    return(FALSE)
  coefficients <- sum(vapply(fit$random.design, function(t)
    length(t$levels) * length(t$columns), 0))
  as.double(coxre_fit_frame_stage(fit)$response$event_times) * coefficients^2 <=
    coxre_exact_budget
}

# One side of the profile of `name`: refits going out from the estimate on
# the log scale of the variance, in direction `direction` (-1 down, 1 up),
# as far as the criterion stays within `fall` of the fit's maximum, and one
# point beyond; or up to the bound of the search; or up to a variance where
# no fit can be made.  A first refit half a unit out gives, by the
# quadratic through it and the maximum, the distance d at which the fall
# is reached; `inside` points are then spread evenly up to d, and points
# go on beyond, `beyond` x d apart (by doubling steps while the criterion
# stays much flatter than the quadratic said), until the fall is passed.
# Returns list(points = data.frame(variance, integrated.loglik, exact),
# ordered outward, end ("beyond", "bound" or "failed"), warnings, error (the
# failure's message, or NULL), nearest (a function of a distance giving
# the refit made nearest it, to start another from)).
coxre_profile_side <- function(fit, name, direction, fall, inside, beyond = 1 / inside) {
  estimate <- log(fit$variance[[name]])
  bound <- log(coxre_variance_bounds(fit)[name, if (direction < 0) 1L else 2L])
  maximum <- fit$integrated.loglik
  reach <- abs(bound - estimate)
  distances <- double(0)
  points <- list()
  refits <- list()
  warnings <- character(0)
  error <- NULL
  # the drop below the maximum at distance d, NA where no fit can be made;
  # each refit starts from the one nearest it
  evaluate <- function(d) {
    from <- if (length(refits)) refits[[which.min(abs(distances - d))]]
    point <- coxre_profile_point(fit, name, exp(estimate + direction * d), from)
    warnings <<- unique(c(warnings, point$warnings))
    if (!is.null(point$error)) {
      error <<- point$error
      return(NA_real_)
    }
    refits[length(distances) + 1L] <<- list(point$refit)
    distances <<- c(distances, d)
    points[[length(points) + 1L]] <<- data.frame(
      variance = exp(estimate + direction * d), integrated.loglik = point$value,
      exact = point$exact)
    maximum - point$value
  }
  finish <- function(end) {
    out <- do.call(rbind, c(list(data.frame(variance = double(0), integrated.loglik = double(0),
                                            exact = logical(0))), points))
    o <- order(distances)
    out <- out[o, , drop = FALSE]
    # the points beyond the fall but the nearest are left out
    drop <- maximum - out$integrated.loglik
    past <- which(drop > fall)
    if (length(past) > 1L)
      out <- out[-past[-1L], , drop = FALSE]
    rownames(out) <- NULL
    list(points = out, end = end, warnings = warnings, error = error,
         nearest = function(d) if (length(refits)) refits[[which.min(abs(distances - d))]])
  }
  # an estimate at the bound (within the search's tolerance) is a boundary
  if (reach < 1e-3)
    return(finish("bound"))
  probe <- min(0.5, reach)
  drop <- evaluate(probe)
  if (is.na(drop))
    return(finish("failed"))
  end <- if (drop > 0) probe * sqrt(fall / drop) else Inf
  spacing <- min(end, reach) / inside
  grid <- c(seq_len(inside) * spacing, min(end, reach) * (1 + beyond))
  grid <- pmin(grid[grid > 0], reach)
  for (d in grid) {
    if (any(abs(distances - d) < spacing / 3))
      next
    if (d > probe && drop > fall)
      break
    at <- evaluate(d)
    if (is.na(at))
      return(finish("failed"))
    if (at > fall)
      return(finish("beyond"))
  }
  if (drop > fall)
    return(finish("beyond"))
  # beyond the grid: on outward until the fall is passed
  d <- max(distances)
  step <- max(spacing * beyond, 0.05)
  repeat {
    if (d >= reach)
      return(finish("bound"))
    d <- min(d + step, reach)
    at <- evaluate(d)
    if (is.na(at))
      return(finish("failed"))
    if (at > fall)
      return(finish("beyond"))
    if (at < fall / 4)
      step <- 2 * step
  }
}

# The refits' warnings, told once: `what` names the function.
coxre_refit_warnings <- function(what, warnings) {
  for (message in unique(warnings))
    warning(sprintf("%s: refits at other variances warned: %s", what,
                    sub("^coxre: ", "", message)), call. = FALSE)
}

#' Profile of the integrated log-likelihood over the variances
#'
#' For each variance of the fit (one per term of one column; the diagonal
#' of the covariance of a term of several columns), the integrated
#' (Laplace) log-likelihood refitted at a grid of values of that variance,
#' maximized over all other covariance parameters, the fits spread over
#' [coxre_apply()]'s worker processes.
#'
#' Without a grid, the refits go out from the estimate on either side, on
#' the log scale of the variance, until the criterion lies more than
#' `qchisq(0.999, 1) / 2` below its maximum or the bound of the variance
#' search is reached: the range that the data support, with about five
#' values on each side within it and one beyond.  Each refit starts from
#' the refit nearest it.  Where a refit of a fit with one variance and
#' sparse storage fails (its block-limited Newton steps can diverge at large
#' variances) or warns, the exact Newton steps of the dense storage find the
#' maximum, if that costs at most some seconds per step, and the sparse
#' storage's criterion is evaluated there, so that the profile is that of
#' the fit's own criterion.  With other covariance parameters each value is
#' a variance search of its own over them, with the profiled variance held.
#' A variance at which no fit can be made ends that side, with a warning
#' naming the cause.  The refits' own warnings are given once each.
#'
#' @param fitted a [coxre()] fit with estimated variances.
#' @param which the variances to profile, named as in the fit's `variance`
#'   (a term's name stands for all its variances), or numbers; all by default.
#' @param variances the grid of variances, the same for every term (within
#'   the search bounds), or `NULL` for the range the data support (see
#'   Details).
#' @param cores the number of worker processes, as in [coxre_apply()].
#' @param ... unused.
#' @return A data frame of class `"coxre.profile"` with columns `term`,
#'   `variance`, `integrated.loglik` and `zeta` (the signed square root of
#'   twice the fall from the maximum), sorted by term and variance and with
#'   the fit's estimates, one row per term, added; attributes `maximum`,
#'   `estimate` and, without a grid, `ends`: a data frame with a row per
#'   variance and side (`term`, `side` "lower" or "upper", `end`: "beyond"
#'   where the profile went past the 99.9% level, "bound" where it reached
#'   the bound of the search within it, "failed" where no fit could be
#'   made).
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
  coxre_check_fit(fitted, data = TRUE)
  coxre_no_arguments(list(...), "profile")
  # the workers refit it, and may not see its data
  fit <- coxre_keeping_frame(fitted)
  which <- coxre_profile_terms(fit, which, "profile")
  if (!is.null(variances) && (!is.numeric(variances) || any(!is.finite(variances)) ||
                              any(variances <= 0)))
    coxre_stop("variances: must be positive numbers")
  empty <- data.frame(term = character(0), variance = double(0),
                      integrated.loglik = double(0), stringsAsFactors = FALSE)
  warnings <- character(0)
  ends <- NULL
  if (is.null(variances)) {
    sides <- data.frame(term = rep(which, each = 2L), direction = c(-1, 1),
                        stringsAsFactors = FALSE)
    walks <- coxre_apply(seq_len(nrow(sides)), function(i) {
      walk <- coxre_profile_side(fit, sides$term[i], sides$direction[i],
                                 fall = stats::qchisq(0.999, 1) / 2, inside = 5L)
      # (its refits stay in the worker)
      walk[c("points", "end", "warnings", "error")]
    }, cores = cores)
    tasks <- do.call(rbind, c(list(empty), lapply(seq_along(walks), function(i)
      data.frame(term = rep(sides$term[i], nrow(walks[[i]]$points)),
                 walks[[i]]$points[c("variance", "integrated.loglik")],
                 stringsAsFactors = FALSE))))
    ends <- data.frame(term = sides$term, side = ifelse(sides$direction < 0, "lower", "upper"),
                       end = vapply(walks, `[[`, "", "end"), stringsAsFactors = FALSE)
    for (i in seq_along(walks)) {
      warnings <- c(warnings, walks[[i]]$warnings)
      if (walks[[i]]$end == "failed")
        warning(sprintf("profile: the profile of %s ends %s the estimate: no fit at a variance beyond (%s)",
                        sides$term[i], if (sides$direction[i] < 0) "below" else "above",
                        sub("^coxre: ", "", walks[[i]]$error)), call. = FALSE)
    }
  } else {
    all_bounds <- coxre_variance_bounds(fit)
    tasks <- do.call(rbind, c(list(empty), lapply(which, function(name) {
      # within the search bounds; the estimate itself comes from the fit
      bounds <- all_bounds[name, ]
      grid <- unique(pmin(pmax(variances, bounds[1L]), bounds[2L]))
      grid <- grid[abs(log(grid) - log(fit$variance[[name]])) > 1e-8]
      data.frame(term = rep(name, length(grid)), variance = grid, stringsAsFactors = FALSE)
    })))
    points <- coxre_apply(seq_len(nrow(tasks)), function(i)
      coxre_profile_point(fit, tasks$term[i], tasks$variance[i]), cores = cores)
    tasks$integrated.loglik <- vapply(points, `[[`, 0, "value")
    for (i in seq_along(points)) {
      warnings <- c(warnings, points[[i]]$warnings)
      if (!is.null(points[[i]]$error))
        warning(sprintf("profile: no fit of %s at variance %g (%s); the profile leaves it out",
                        tasks$term[i], tasks$variance[i], sub("^coxre: ", "", points[[i]]$error)),
                call. = FALSE)
    }
    tasks <- tasks[!is.na(tasks$integrated.loglik), , drop = FALSE]
  }
  coxre_refit_warnings("profile", warnings)
  estimates <- data.frame(term = which, variance = unname(fit$variance[which]),
                          integrated.loglik = fit$integrated.loglik, stringsAsFactors = FALSE)
  out <- rbind(tasks, estimates)
  out <- out[order(match(out$term, which), out$variance), ]
  fall <- pmax(0, fit$integrated.loglik - out$integrated.loglik)
  out$zeta <- sign(log(out$variance) - log(fit$variance[out$term])) * sqrt(2 * fall)
  rownames(out) <- NULL
  structure(out, maximum = fit$integrated.loglik, estimate = fit$variance[which], ends = ends,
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
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' plot(profile(fit, variances = c(0.2, 0.5, 1, 2, 4), cores = 1), level = 0.9)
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

#' Profile-likelihood intervals from a profile
#'
#' The ends of each variance's profile-likelihood interval read off a
#' [profile.coxre()] result, as lme4's `confint()` of a profile does: where
#' `zeta` crosses `-/+ sqrt(qchisq(level, 1))`, by monotone spline
#' interpolation of the log variance over `zeta` on each side of the
#' estimate.  [confint.coxre()] finds the same ends by root-finding on
#' refits, more precisely; this costs no refits, and is rough (with a
#' warning) where the profile has no points near an end.  A side that reached the
#' bound of the variance search within the level gives 0 (lower) or `Inf`
#' (upper), one that does not reach the level (a grid too narrow, or a
#' profile that stopped where no fit could be made) `NA`, each with a
#' warning.
#'
#' @param object a [profile.coxre()] result.
#' @param parm the variances wanted, as `"var(<name>)"` or the names of the
#'   profile's `term` column, or numbers; all by default.
#' @param level the confidence level.
#' @param ... unused.
#' @return A matrix with a row `"var(<name>)"` per variance and the columns
#'   of the lower and upper ends.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' confint(profile(fit, cores = 1))
#' @export
confint.coxre.profile <- function(object, parm, level = 0.95, ...) {
  coxre_no_arguments(list(...), "confint")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    coxre_stop("level: must be a single number between 0 and 1")
  terms <- unique(object$term)
  labels <- sprintf("var(%s)", terms)
  if (missing(parm))
    parm <- labels
  if (is.numeric(parm))
    parm <- labels[parm]
  if (is.character(parm))
    parm <- ifelse(parm %in% terms, sprintf("var(%s)", parm), parm)
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% labels))
    coxre_stop("parm: must name variances of the profile (%s)", paste(labels, collapse = ", "))
  cutoff <- sqrt(stats::qchisq(level, 1))
  ends <- attr(object, "ends")
  estimate <- attr(object, "estimate")
  wanted <- terms[match(parm, labels)]
  rows <- t(vapply(wanted, function(name) {
    at <- object[object$term == name, , drop = FALSE]
    vapply(c(-1, 1), function(direction) {
      side <- at[direction * (log(at$variance) - log(estimate[[name]])) >= 0, , drop = FALSE]
      side <- side[order(abs(log(side$variance) - log(estimate[[name]]))), , drop = FALSE]
      reached <- which(abs(side$zeta) >= cutoff)
      which_side <- if (direction < 0) "lower" else "upper"
      if (length(reached)) {
        inside <- side[seq_len(reached[1L]), , drop = FALSE]
        z <- abs(inside$zeta)
        lv <- log(inside$variance)
        n <- length(z)
        # (between the two points bracketing the crossing where the
        # profile is not monotone)
        value <- if (all(diff(z) > 0) && n > 2L)
                   stats::splinefun(z, lv, method = "monoH.FC")(cutoff)
                 else lv[n - 1L] + (cutoff - z[n - 1L]) / (z[n] - z[n - 1L]) * (lv[n] - lv[n - 1L])
        if (z[n] - z[n - 1L] > 2)
          warning(sprintf("confint: the profile of %s has no points near the %s end (zeta %.3g to %.3g): the end read off it is rough; confint() of the fit finds it by refits",
                          name, which_side, z[n - 1L], z[n]), call. = FALSE)
        return(exp(value))
      }
      end <- if (is.null(ends)) NA_character_
             else ends$end[ends$term == name & ends$side == which_side]
      if (identical(end, "bound")) {
        warning(sprintf("confint: the profile-likelihood interval of the variance of %s reaches the %s bound of the search (control ml.bounds)",
                        name, which_side), call. = FALSE)
        return(if (direction < 0) 0 else Inf)
      }
      warning(sprintf("confint: the profile of %s does not reach the %g level %s the estimate; profile() without a grid, or confint() of the fit, finds that end",
                      name, level, if (direction < 0) "below" else "above"), call. = FALSE)
      NA_real_
    }, 0)
  }, c(0, 0)))
  dim(rows) <- c(length(wanted), 2L)
  rownames(rows) <- sprintf("var(%s)", wanted)
  colnames(rows) <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, digits = 3), "%")
  rows
}

#' Confidence intervals of a coxre fit
#'
#' Wald intervals for the fixed effects; for each variance of a fit with
#' estimated variances (the diagonal of a covariance matrix for a term of
#' several columns, the other parameters re-maximized), the
#' profile-likelihood interval: the variances at which the profile
#' integrated log-likelihood falls by `qchisq(level, 1) / 2` below its
#' maximum, bracketed by refits going out from the estimate and found by
#' root-finding, the refits made as in [profile.coxre()]; the two ends of
#' each variance are worked out in worker processes of their own
#' (`getOption("mc.cores", 2L)`). An end beyond
#' the bounds of the variance search (`control$ml.bounds`) is given as 0
#' (lower) or `Inf` (upper), one where no fit can be made as `NA`, each
#' with a warning.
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
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "confint")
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
  wanted <- variance_terms[sprintf("var(%s)", variance_terms) %in% parm]
  # every point of a profile is a refit of the frame
  if (length(wanted))
    rows <- rbind(rows, coxre_profile_intervals(coxre_keeping_frame(fit), wanted, level))
  rownames(rows) <- c(names(beta), sprintf("var(%s)", wanted))
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, digits = 3), "%")
  colnames(rows) <- percent
  rows[parm, , drop = FALSE]
}

# The ends of the profile-likelihood intervals of the variances `names`:
# each end bracketed by coxre_profile_side() going out from the estimate
# until the criterion has fallen by qchisq(level, 1) / 2, then found to
# 1e-6 in the log variance (1e-5 where each value is a variance search of
# its own, the precision of the searches' values).  Both ends of every
# variance are worked out in worker processes of their own.  A matrix of
# the lower and upper ends, a row per name; an end beyond a bound of the
# search is 0 or Inf, one where no fit can be made NA, each with a warning.
coxre_profile_intervals <- function(fit, names, level) {
  fall <- stats::qchisq(level, 1) / 2
  tolerance <- if (length(fit$variance) > 1L) 1e-5 else 1e-6
  sides <- data.frame(term = rep(names, each = 2L), direction = c(-1, 1),
                      stringsAsFactors = FALSE)
  ends <- coxre_apply(seq_len(nrow(sides)), function(i)
    coxre_interval_end(fit, sides$term[i], sides$direction[i], fall, tolerance),
    cores = getOption("mc.cores", 2L))
  warnings <- unlist(lapply(ends, `[[`, "warnings"))
  for (i in seq_along(ends)) {
    side <- if (sides$direction[i] < 0) "lower" else "upper"
    if (identical(ends[[i]]$kind, "bound"))
      warning(sprintf("confint: the profile-likelihood interval of the variance of %s reaches the %s bound of the search (control ml.bounds)",
                      sides$term[i], side), call. = FALSE)
    if (identical(ends[[i]]$kind, "failed"))
      warning(sprintf("confint: the %s end of the interval of the variance of %s is not known: no fit at a variance beyond %g (%s)",
                      side, sides$term[i], ends[[i]]$last, sub("^coxre: ", "", ends[[i]]$error)),
              call. = FALSE)
  }
  coxre_refit_warnings("confint", warnings)
  matrix(vapply(ends, `[[`, 0, "value"), ncol = 2L, byrow = TRUE)
}

# One end of the interval of `name` (see coxre_profile_intervals()):
# list(value, kind ("root", "bound" or "failed"), last (the variance
# nearest the end where a fit was made), error, warnings).
coxre_interval_end <- function(fit, name, direction, fall, tolerance) {
  estimate <- log(fit$variance[[name]])
  side <- coxre_profile_side(fit, name, direction, fall, inside = 1L, beyond = 0.15)
  points <- side$points
  warnings <- side$warnings
  drop <- fit$integrated.loglik - points$integrated.loglik
  last <- exp(estimate + direction * max(c(0, abs(log(points$variance) - estimate))))
  if (side$end == "bound")
    return(list(value = if (direction < 0) 0 else Inf, kind = "bound", last = last,
                warnings = warnings))
  if (side$end == "failed")
    return(list(value = NA_real_, kind = "failed", last = last, error = side$error,
                warnings = warnings))
  # the root between the last point inside (or the estimate) and the first beyond
  distance <- abs(log(points$variance) - estimate)
  beyond <- which(drop > fall)
  outer <- distance[beyond[1L]]
  within <- drop <= fall & distance < outer
  inner <- if (any(within)) max(distance[within]) else 0
  inner_drop <- if (any(within)) drop[within][which.max(distance[within])] else 0
  failure <- NULL
  from <- side$nearest(outer)
  excess <- function(d) {
    point <- coxre_profile_point(fit, name, exp(estimate + direction * d), from)
    from <<- point$refit
    warnings <<- unique(c(warnings, point$warnings))
    if (!is.null(point$error)) {
      failure <<- point$error
      stop(point$error, call. = FALSE)
    }
    fit$integrated.loglik - point$value - fall
  }
  root <- tryCatch(stats::uniroot(excess, c(inner, outer), f.lower = inner_drop - fall,
                                  f.upper = drop[beyond[1L]] - fall, tol = tolerance)$root,
                   error = function(e) NULL)
  if (is.null(root))
    return(list(value = NA_real_, kind = "failed", last = exp(estimate + direction * inner),
                error = if (is.null(failure)) "the root search failed" else failure,
                warnings = warnings))
  list(value = exp(estimate + direction * root), kind = "root", last = last,
       warnings = warnings)
}
