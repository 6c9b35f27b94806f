# New responses from a fitted coxre model.

#' Simulate event times from a coxre fit
#'
#' New survival times for the fit's observations, drawn from the fitted
#' model: observation \eqn{i} with linear predictor \eqn{\eta_i}{eta_i}
#' (fixed effects, offset and random effects) in stratum \eqn{s} has the
#' event time \eqn{T_i = \min\{t: H_s(t) e^{\eta_i} \ge E_i\}}{T_i = min{t:
#' H_s(t) exp(eta_i) >= E_i}} with \eqn{E_i}{E_i} a unit exponential draw and
#' \eqn{H_s} the fitted baseline cumulative hazard of the stratum (the one
#' of [survfit()][survfit.coxre()], a step function at the fit's
#' observation times), so that the times have the fitted survival curves.
#' A time beyond the stratum's last observation time (where the fitted
#' baseline ends) is censored there.
#'
#' With `re.form = NA` (the default, as in lme4) the random effects are new
#' draws from their fitted distribution, \eqn{N(0, \Sigma_t)}{N(0,
#' Sigma_t)} independently over the levels of each term (\eqn{N(0, \theta
#' K)}{N(0, theta K)} over all levels of a relationship term), one draw per
#' simulation; with `re.form = NULL` they are the fit's predicted effects.
#'
#' With `censoring = "observed"` each simulated time is also censored at
#' the observation's own censoring time when it was censored in the data
#' (and at its stratum's last observation time otherwise, the end of
#' follow-up), so that the new data are censored roughly as the observed
#' ones; `censoring = "none"` censors only where the fitted baseline ends.
#'
#' @param object a [coxre()] fit of right-censored data,
#'   `Surv(time, status)`.
#' @param nsim the number of simulations.
#' @param seed `NULL`, or an integer passed to [set.seed()] (the random
#'   number state is restored afterwards), as in [stats::simulate()].
#' @param re.form `NA` to draw new random effects, `NULL` to use the
#'   predicted ones.
#' @param censoring `"observed"` or `"none"` (see above).
#' @param ... unused; other arguments are an error.
#' @return A data frame with one column per simulation, `sim_1`, `sim_2`,
#'   ..., each a [Surv][survival::Surv()] object with one row per
#'   observation of the fit, and attribute `"seed"` as [stats::simulate()]
#'   gives it.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' head(sims)
#' # refit to a simulated response
#' coxre(sims$sim_1 ~ rx, data = rats, random = ~ litter)
#' @importFrom stats simulate
#' @export
simulate.coxre <- function(object, nsim = 1, seed = NULL, re.form = NA,
                           censoring = c("observed", "none"), ...) {
  coxre_check_fit(object, data = TRUE)
  coxre_no_arguments(list(...), "simulate")
  censoring <- coxre_match_arg(censoring, "censoring", c("observed", "none"))
  new_effects <- coxre_population(re.form)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1)
    coxre_stop("nsim: must be a positive whole number")
  d <- coxre_fit_data(object)
  if (d$counting)
    coxre_stop("simulate: the fit is of Surv(start, stop, status) data, whose later intervals depend on the earlier ones; only right-censored data, Surv(time, status), are simulated")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1L)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  base <- coxre_baseline(object, d)
  stratum <- d$strata$code
  ends <- vapply(split(d$stop, stratum), max, 0)[as.character(stratum)]
  limit <- if (censoring == "observed") ifelse(d$status == 1, ends, d$stop) else ends
  fixed <- d$eta - coxre_random_part(object)
  n <- length(d$stop)
  sims <- lapply(seq_len(nsim), function(k) {
    eta <- fixed + if (new_effects) coxre_drawn_random_part(object) else coxre_random_part(object)
    target <- stats::rexp(n) / exp(eta)
    time <- numeric(n)
    for (s in unique(stratum)) {
      rows <- which(stratum == s)
      at <- which(base$stratum == s)
      # the first observation time where the cumulative hazard reaches the
      # target; none beyond the stratum's last
      j <- findInterval(target[rows], base$hazard[at], left.open = TRUE) + 1L
      time[rows] <- ifelse(j <= length(at), base$time[at][pmin(j, length(at))], Inf)
    }
    event <- time <= limit
    survival::Surv(pmin(time, limit), as.numeric(event))
  })
  out <- data.frame(row.names = rownames(d$frame))
  for (k in seq_len(nsim))
    out[[paste0("sim_", k)]] <- sims[[k]]
  attr(out, "seed") <- state
  out
}

# The random part of the linear predictor with the effects of every level
# drawn anew from their fitted distribution.
coxre_drawn_random_part <- function(fit) {
  rterms <- coxre_fit_stages(fit, random = TRUE)$rterms
  out <- double(fit$n)
  for (i in seq_along(fit$random.design)) {
    stored <- fit$random.design[[i]]
    name <- fit$random.terms$name[i]
    k <- length(stored$columns)
    q <- length(stored$levels)
    B <- if (fit$random.terms$relationship[i]) {
      matrix(coxre_relationship_draw(fit$relationship[[name]], stored$levels, name) *
               sqrt(stored$covariance[1L, 1L]), q, 1L)
    } else {
      matrix(stats::rnorm(q * k), q, k) %*% chol(stored$covariance)
    }
    # in the order of the levels of the observations' factor
    t <- rterms[[name]]
    out <- out + coxre_term_effects(t, B[match(levels(t$factor), stored$levels), , drop = FALSE])
  }
  out
}

# A draw from N(0, K) over `levels` (all levels of K, in the fit's order)
# for the relationship matrix K of term `name`.
coxre_relationship_draw <- function(K, levels, name) {
  if (length(levels) > 5000L)
    coxre_stop("simulate: new effects of relationship term %s (%d levels) are drawn from its dense matrix, for at most 5000 levels; use re.form = NULL for the predicted effects",
               name, length(levels))
  inverse <- coxre_is_inverse_relationship(K)
  K <- as.matrix(if (inverse) K$inverse else K)
  if (is.null(rownames(K)) && is.list(dimnames(K)))
    rownames(K) <- dimnames(K)[[1L]]
  K <- K[levels, levels, drop = FALSE]
  # with K^-1 = R'R, R^-1 z has covariance K
  if (inverse)
    return(backsolve(chol(K), stats::rnorm(length(levels))))
  as.vector(crossprod(chol(K), stats::rnorm(length(levels))))
}
