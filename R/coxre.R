#' Control values of coxre()
#'
#' @param eps relative change of the penalized log partial likelihood between
#'   two Newton-Raphson passes at which the iterations stop.
#' @param iter.max largest number of Newton steps of a fit.
#' @param iter.min number of Newton steps before which convergence is not
#'   declared.
#' @param toler.chol tolerance below which a pivot of the information matrix
#'   is dropped (relative to the largest diagonal element; where the penalty
#'   of a very small variance exceeds what the data contribute, relative to a
#'   bound of the data's part, so that such a penalty drops no pivot of the
#'   fixed effects).
#' @param sparse_updates `TRUE` to bring the coefficients of the sparse
#'   grouping factor up to date lazily (the default), `FALSE` for the eager
#'   update at every set of tied event times; both give the same fit.
#' @param sparse `TRUE` to store the random intercepts of one term in
#'   diagonal blocks (of size 1, or the blocks of its relationship matrix),
#'   `FALSE` to keep every random coefficient in the dense border of the
#'   information matrix (exact Newton steps and the exact
#'   \eqn{\log|H_{bb}|}{log|H_bb|}; see [coxre()]), `NA` (the default) for
#'   the dense storage when it is cheap (see [coxre()]) and the sparse one
#'   otherwise.
#' @param ml.tol tolerance of the maximum-likelihood search, on the scale of
#'   the logarithm of the variances.
#' @param ml.bounds lower and upper bound of the variances searched by maximum
#'   likelihood.  They apply to the random effects on the linear predictor's
#'   scale: for an intercept to its variance, for a slope to its variance
#'   times the square of the variable's scale (its root mean square, rounded
#'   to a power of 2), so that a slope variable in other units gives the
#'   same model, searched over the same range.  (A slope variable whose
#'   scale lies beyond about 1e+-120 is refused: its slope variances in its
#'   units would lie beyond the range of a double.)
#' @param engine which native engine fits the model: `NA` (the default)
#'   chooses, `"coxfit"` is the library's fit (random intercepts in blocks of
#'   one level or of a relationship's families of at most 100 members, every
#'   other random coefficient in the dense border), `"blocks"` the block
#'   engine, in which a diagonal block holds all the coefficients of one
#'   level of a term (a group's intercept and slopes) or a whole connected
#'   set of a relationship matrix, of any size. The choice: `"blocks"` with
#'   more than one thread, for a model with random slopes (dense or sparse,
#'   as `sparse` says: the block engine's observations carry their own
#'   design values, where the library's would add a column per level to
#'   every observation), and with sparse storage for a relationship set
#'   above 100 members; `"coxfit"` otherwise.
#' @param threads threads of the block engine's passes over the data:
#'   strata are shared out among them (a model without strata runs on
#'   one). The results for a given number of threads are the same on
#'   every run, and agree with one thread's to rounding. The default is
#'   `getOption("qemb.threads", 1L)`; as in R's own parallel functions, a
#'   fit uses more than one core only when asked to. Models fitted on
#'   several threads use the block engine.
#' @param verbose `TRUE` to report, as messages while the fit runs, every
#'   evaluation of the variance search (variances, integrated
#'   log-likelihood, Newton steps, time) and the Newton steps of a fit as
#'   they are taken: every step of a fit at given variances, and the steps
#'   of a search's evaluation whose first step took half a second or more.
#'   The fit then runs its iterations in calls of one step each (one pass
#'   more per step), which repeat the single call's passes, step-halving
#'   included; a verbose fit may differ from the silent one within `eps`
#'   only where the iteration limit ends a run of halved steps.  Without
#'   it, in an interactive session, a fit whose first step took half a
#'   second or more shows a line of progress per step.
#' @return A list of class `"coxre.control"` with these values.
#' @seealso [coxre()]
#' @examples
#' coxre.control(eps = 1e-12, iter.max = 50)
#' @export
coxre.control <- function(eps = 1e-9, iter.max = 20L, iter.min = 1L,
                          toler.chol = .Machine$double.eps^0.75,
                          sparse_updates = TRUE, sparse = NA,
                          ml.tol = 1e-5, ml.bounds = c(1e-6, 1e3), verbose = FALSE,
                          engine = NA, threads = getOption("qemb.threads", 1L)) {
  for (flag in c("sparse_updates", "verbose")) {
    value <- get(flag)
    if (!is.logical(value) || length(value) != 1L || is.na(value))
      coxre_stop("control: %s must be TRUE or FALSE", flag)
  }
  if (!is.logical(sparse) || length(sparse) != 1L)
    coxre_stop("control: sparse must be TRUE, FALSE or NA (chosen by the number of random coefficients)")
  if (length(engine) != 1L || !(is.na(engine) || engine %in% c("coxfit", "blocks")))
    coxre_stop("control: engine must be NA (chosen by the model), \"coxfit\" or \"blocks\"")
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads) || threads > 1024)
    coxre_stop("control: threads must be a whole number from 1 to 1024")
  base <- coxre_control(eps = eps, iter.max = iter.max, iter.min = iter.min,
                        toler.chol = toler.chol,
                        sparse_updates = as.integer(sparse_updates))
  if (!is.numeric(ml.tol) || length(ml.tol) != 1L || !is.finite(ml.tol) || ml.tol <= 0)
    coxre_stop("control: ml.tol must be a single positive number")
  if (!is.numeric(ml.bounds) || length(ml.bounds) != 2L || any(!is.finite(ml.bounds)) ||
      any(ml.bounds <= 0) || ml.bounds[1L] >= ml.bounds[2L])
    coxre_stop("control: ml.bounds must be two positive increasing numbers (lower, upper)")
  base$sparse_updates <- sparse_updates
  structure(c(base, list(sparse = sparse, ml.tol = as.double(ml.tol),
                         ml.bounds = as.double(ml.bounds), verbose = verbose,
                         engine = as.character(engine), threads = as.integer(threads))),
            class = "coxre.control")
}

# The user's control list (or the control arguments given through `...`)
# validated as coxre.control() values.
coxre_user_control <- function(control, dots) {
  if (!is.list(control))
    coxre_stop("control: must be a list made by coxre.control()")
  known <- names(formals(coxre.control))
  control <- unclass(control)
  if (length(control) && (is.null(names(control)) || any(!(names(control) %in% known))))
    coxre_stop("control: unknown element(s) %s",
               paste(setdiff(c(names(control), "")[seq_along(control)], known), collapse = ", "))
  if (length(dots) && (is.null(names(dots)) || any(!(names(dots) %in% known)))) {
    bad <- if (is.null(names(dots))) rep("", length(dots)) else setdiff(names(dots), known)
    bad[bad == ""] <- "(unnamed)"
    coxre_stop("unknown argument(s) %s; coxre() takes the control values %s",
               paste(unique(bad), collapse = ", "), paste(known, collapse = ", "))
  }
  control[names(dots)] <- dots
  do.call(coxre.control, control)
}

# The column of model frame `mf` that holds variable `expr` of `terms`.
coxre_frame_column <- function(mf, terms, expr) {
  variables <- as.list(attr(terms, "variables"))[-1L]
  at <- which(vapply(variables, identical, logical(1), expr))
  mf[[at[1L]]]
}

# Turns the warnings by which Surv() marks unusable values (it returns NA
# there, which na.action would then drop silently) into errors, and names
# the argument of a variable that cannot be found: `argument_variables` is
# a named list of the variables each of coxre()'s arguments uses, the
# random terms' variables being the rest.
coxre_model_frame <- function(call, envir, argument_variables = list()) {
  withCallingHandlers(eval(call, envir), error = function(e) {
    missing_object <- regmatches(conditionMessage(e),
                                 regexec("^object '(.*)' not found$", conditionMessage(e)))[[1L]]
    if (length(missing_object) == 2L) {
      uses <- vapply(argument_variables, function(v) missing_object[2L] %in% v, TRUE)
      coxre_stop("%s: variable %s is neither a column of data nor an object where the formula was made; check its spelling",
                 c(names(argument_variables)[uses], "random")[1L], missing_object[2L])
    }
  }, warning = function(w) {
    message <- conditionMessage(w)
    if (grepl("Invalid status value", message, fixed = TRUE))
      coxre_stop("formula: the status in Surv() must be 0 (censored) or 1 (event)")
    if (grepl("Stop time must be > start time", message, fixed = TRUE))
      coxre_stop("formula: Surv(start, stop, status) needs start < stop in every row")
  })
}

#' Cox models with Gaussian random effects
#'
#' Fits a proportional-hazards model with fixed effects and Gaussian random
#' effects (random intercepts of one or more grouping factors, random slopes)
#' by penalized partial likelihood, at given variances of the random effects
#' or with the variances estimated by maximum likelihood of the Laplace
#' approximation of the integrated partial likelihood.
#'
#' The random effects of a scalar term \eqn{t} with \eqn{q_t} levels are
#' independent \eqn{N(0, \theta_t)}{N(0, theta_t)}; those of a term with
#' \eqn{k} coefficients per level (an intercept and slopes, `(1 + x | g)`)
#' are independent between levels and \eqn{N(0, \Sigma_t)}{N(0, Sigma_t)}
#' within a level, with an unstructured \eqn{k \times k}{k x k} covariance;
#' those of a term with a relationship matrix \eqn{K} have covariance
#' \eqn{\theta_t K}{theta_t K} over all levels of \eqn{K}, including levels
#' without observations (their effects are tied to the others by the
#' penalty alone, and [ranef()] predicts them). At given variances the fit
#' maximizes
#' the penalized log partial likelihood \eqn{L = \ell(\beta, b) - \frac12 b'
#' \Sigma^{-1} b}{L = l(beta, b) - 1/2 b' Sigma^-1 b} by Newton-Raphson, with
#' \eqn{\Sigma}{Sigma} the covariance of all random effects (block diagonal
#' over the terms). With `variance = NULL` the covariances maximize the
#' Laplace approximation
#' \deqn{\log L(\theta) = \ell(\hat\beta, \hat b) - \frac12 \hat b'
#'   \Sigma^{-1} \hat b - \frac12 \log|\Sigma| - \frac12 \log|H_{bb}|,}{log
#'   L(theta) = l(beta, b) - 1/2 b' Sigma^-1 b - 1/2 log|Sigma| - 1/2
#'   log|H_bb|,}
#' where \eqn{H_{bb}}{H_bb} is the random-effect block of the information
#' matrix of \eqn{L} at the fit (for a relationship term, \eqn{\log|\theta
#' K|}{log|theta K|} is \eqn{q \log\theta + \log|K|}{q log theta + log|K|},
#' with \eqn{\log|K|}{log|K|} and \eqn{K^{-1}}{K^-1} from the package's own
#' generalized Cholesky factorization). The search runs on the log scale of
#' a variance, and on the log-Cholesky scale of a covariance matrix
#' \eqn{\Sigma = L L'}{Sigma = L L'} (the logs of the squared diagonal of
#' \eqn{L} and its elements below the diagonal), so that every covariance
#' searched is positive definite, with the variances (the squared diagonal
#' of \eqn{L}) between `control$ml.bounds`.  Every evaluation fits the model
#' anew, starting from the best fit so far.  It takes Newton steps on the
#' criterion's gradient within a trust radius: the gradient's part at fixed
#' fitted coefficients comes from the moments \eqn{\sum_l (b_l b_l' +
#' C_l)}{sum_l (b_l b_l' + C_l)}, with \eqn{C_l}{C_l} level \eqn{l}'s block
#' of \eqn{H_{bb}^{-1}}{H_bb^-1} (for a relationship term \eqn{b'K^{-1}b +
#' \mathrm{tr}\,K^{-1}C}{b'K^-1 b + tr K^-1 C}), whose fixed point
#' \eqn{\Sigma_t = \sum_l (b_l b_l' + C_l) / q_t}{Sigma_t = sum_l (b_l b_l'
#' + C_l) / q_t} gives the first step; the change of
#' \eqn{\log|H_{bb}|}{log|H_bb|} with the fitted coefficients is measured by
#' one pass over the data per covariance parameter; the Hessian comes from
#' the change of the moments with the covariances and from the gradients of
#' successive evaluations.  It stops when a step is below `control$ml.tol`
#' in every parameter, or, with sparse storage, below what the fits'
#' precision lets the criterion resolve.
#'
#' **Storage and the approximation made.** A model is stored dense (exact)
#' when that is cheap, unless `sparse = TRUE` is asked for: each distinct
#' event time costs the dense storage about \eqn{G^2}{G^2} operations for
#' \eqn{G} random coefficients (measured at 3.9e-9 s each), so the dense
#' storage is chosen while (distinct event times) x \eqn{G^2}{G^2} is at
#' most 2.5e7, about 0.1 s per Newton step (for example 100 groups with
#' 2,500 event times; the benchmarks of the source repository, bench/README.md,
#' give the measurements).
#' Otherwise one random-intercept term is stored sparse: the one with a
#' relationship matrix that has diagonal blocks (sets of at most 100 related
#' levels, such as families; larger sets go to the dense border, or are
#' diagonal blocks themselves when no set is that small), or else
#' the one with most levels. Its coefficients lie in diagonal blocks of the
#' information matrix (of size 1, or the relationship's blocks), which then
#' has no entries between two blocks (they are exactly zero only when no
#' risk set holds members of two blocks). Slopes and the coefficients of a
#' term with several columns are always in the dense border. The Newton steps use this block-limited information (they
#' converge to the exact maximum, linearly rather than quadratically), the
#' standard errors are taken from its inverse, and \eqn{\log|H_{bb}|}{log|H_bb|}
#' is that of the block-limited \eqn{H_{bb}}{H_bb}, as in sparse frailty fits,
#' except where the exact one costs little: with one random term, all in
#' diagonal blocks, of at most 1,000 coefficients, and at most 1e8
#' operations for 2 n (S + p)(k + p) (n observations, S block coefficients,
#' k per level, p fixed effects), one sweep of the data gives the whole
#' information and a dense factorization its exact log-determinant (0.1 s
#' or less). The criterion is then exact, and so is the variance search's
#' maximum (`log.det` says which); where the block-limited steps do not
#' converge, the standard errors then come from the exact information.
#' `control = coxre.control(sparse = FALSE)` keeps all coefficients in the
#' dense part: exact information, exact \eqn{\log|H_{bb}|}{log|H_bb|}, at a
#' cost that grows with the square of the number of levels. With the sparse
#' storage and a large variance, the block-limited information can lose
#' positive definiteness when a fixed covariate is nearly constant within the
#' levels of the sparse term; the fit then stops short of the maximum with
#' dropped pivots (reported in a warning), and `sparse = FALSE` gives the
#' exact fit.
#'
#' In a maximum-likelihood fit every evaluation but the first iterates to a
#' relative change of at most `min(eps, 1e-12)` and takes at least 2 Newton
#' steps; with sparse storage, where a Newton step costs about a
#' millisecond or less, it then carries on in runs of 3 steps until a run
#' moves no coefficient by more than 1e-9 (relative to the largest
#' coefficient, at least 1).  The last evaluation is the fit at the
#' estimate.
#'
#' A fit that stops at the iteration limit, whose information matrix is rank
#' deficient (dropped pivots), or whose estimated variance lies at a bound of
#' the search gives a warning naming the cause; with sparse storage the
#' warning about the iteration limit suggests `sparse = FALSE`. A variance
#' at the lower bound, or a correlation within 1e-4 of -1 or 1, makes the
#' fit singular, and the warning says so (see [coxre_singular()]). A fit
#' whose coefficients are not finite is an error.
#'
#' A fixed effect that runs off to infinity, where the likelihood is flat
#' along it (the events separate on a covariate, or too few events
#' determine it), gives coxph's warning that its coefficient may be
#' infinite, also when the iterations stop at their limit as it runs.  The
#' test is made on the covariate's own scale: the Newton step still to take
#' moves the log hazard across the covariate's range by more than 0.1, the
#' coefficient's own effect there exceeds 5 and its standard error 100; a
#' coefficient that the slow convergence of the sparse storage leaves short
#' of its maximum has none of these.  A coefficient whose pivot was dropped
#' has `NA` as its variance in `var`.
#'
#' @section Fits saved, loaded or edited: Every method of a fit first checks
#'   the components it reads (their types and sizes, which must agree with
#'   one another, finite values, positive definite covariances), so that a
#'   fit altered by hand or saved by another version is an error naming the
#'   component, never a wrong result. A fit also holds R code, as every R
#'   model does: [update()][stats::update()] evaluates its stored `call`, and
#'   [predict()][predict.coxre()], [survfit()][survfit.coxre()] and
#'   `augment()` with `newdata` evaluate its formula's variables and
#'   `offset()` expressions in `newdata` and the formula's environment. A fit
#'   from an untrusted source is therefore untrusted code.
#'
#' @param formula a formula with a [survival::Surv()] response, right-censored
#'   `Surv(time, status)` or counting-process `Surv(start, stop, status)`
#'   (status 0 = censored, 1 = event), and fixed effects on the right; it may
#'   hold `strata()` terms and `offset()`.
#' @param data a data frame in which the variables of `formula`, `random`,
#'   `weights` and `subset` are looked up first.
#' @param random a one-sided formula of random terms, written as in R's
#'   mixed-model packages: `~ g` or `~ (1 | g)` (a random intercept per
#'   level of `g`), `~ g1 + g2` (independent intercepts of two grouping
#'   factors), `~ (x | g)` or `~ (1 + x | g)` (a correlated intercept and
#'   slope of the numeric `x` per level of `g`, unstructured 2 x 2
#'   covariance), `~ (1 + x1 + x2 | g)` (more slopes), `~ (0 + x | g)` (a
#'   slope alone), `~ (1 + x || g)` (independent terms, the same as
#'   `~ (1 | g) + (0 + x | g)`), `~ (1 | a/b)` (nested: the same as
#'   `~ a + a:b`); a grouping factor `a:b` has a level per combination of
#'   `a` and `b` seen.  A factor (or character or logical) slope variable
#'   has the columns that [model.matrix()] gives it: `(1 + treat | centre)`
#'   with a two-level `treat` has the columns `(Intercept)` and `treatB`
#'   (treatment contrasts), `(0 + treat | centre)` one column per level.
#'   Its variables enter the model frame, so `subset` and `na.action` apply
#'   to them.
#' @param variance `NULL` to estimate the covariances by maximum likelihood,
#'   or the given ones, one per random term, in the order of the terms or
#'   named by them: positive numbers for terms of one coefficient per level
#'   (a single number is used for all terms), or a list of covariance
#'   matrices (k x k for a term of k coefficients per level, such as
#'   `list(matrix(c(0.5, 0.1, 0.1, 0.2), 2))` for `(1 + x | g)`).
#' @param relationship `NULL`, or a named list of relationship matrices, one
#'   per intercept (or single-slope) term it applies to, named by the term:
#'   `list(id = K)` makes the effects of the levels of `id` N(0, theta K),
#'   with theta given in `variance` or estimated. K is a symmetric positive
#'   definite base matrix, `Matrix` or [bdsmatrix()] whose dimnames name the
#'   levels, in any order; it may hold levels without observations, and must
#'   hold every level of the data. `list(id = list(inverse = Kinv))` gives
#'   K by its inverse instead, as the rules for a pedigree's relationship
#'   give it (sparse, where K itself is dense within a pedigree): the fit
#'   then never inverts K, which for large connected sets is most of its
#'   work.
#' @param weights positive case weights.
#' @param subset which observations to use, as in [stats::model.frame()].
#' @param na.action what to do with missing values (default
#'   `getOption("na.action")`); values still missing after it are an error.
#' @param ties the method for tied event times, `"efron"` or `"breslow"`.
#' @param control values from [coxre.control()].
#' @param model,x,y whether to keep the model frame, the fixed design matrix
#'   (and the strata) and the response in the fit, as in
#'   [survival::coxph()]. What a method needs and the fit does not keep
#'   (such as the design for residuals of type `"score"`) is found again
#'   from the data, as coxph's methods do: the model frame is rebuilt from
#'   the call, in the environment where `coxre()` was called; that fails
#'   when the data have changed or are no longer there.  `model =
#'   TRUE` keeps the fit's methods independent of the data after the fit.
#' @param ... control values given directly, such as `iter.max = 50`.
#' @return An object of class `"coxre"`, a list with the components
#'   \describe{
#'     \item{`coefficients`}{the fixed effects (named);}
#'     \item{`var`}{their covariance matrix (`NA` in the rows and columns
#'       of coefficients whose pivot was dropped);}
#'     \item{`random`}{the predicted random effects, as [ranef()] gives
#'       them: a named list with one vector per one-column term, named by
#'       the levels, and a data frame (one row per level, one column per
#'       coefficient) per term of several columns;}
#'     \item{`variance`}{the variances (given or estimated): one per term of
#'       one column, named by the term, and the diagonal of the covariance of
#'       a term of several, named `term:column`;}
#'     \item{`variance.fixed`}{`TRUE` if the variances were given;}
#'     \item{`loglik`}{`c(null, fitted)`: the penalized log partial likelihood
#'       at zero coefficients and at the fit;}
#'     \item{`partial.loglik`}{the log partial likelihood at the fit, without
#'       the penalty;}
#'     \item{`integrated.loglik`}{the Laplace criterion above at the fit;}
#'     \item{`profile`}{for maximum-likelihood fits a data frame of the
#'       criterion evaluations in the order made: columns `variance` (one
#'       term) or `variance.<term>` (one per term; `variance.<term>:<column>`
#'       and `covariance.<term>:<column>:<column>` for the elements of a
#'       covariance matrix) and `integrated.loglik`;
#'       `NULL` at given variances;}
#'     \item{`linear.predictors`}{\eqn{x\beta + zb}{x beta + z b} + offset for
#'       each observation used (not centred);}
#'     \item{`n`, `nevent`}{the numbers of observations and events;}
#'     \item{`ngroups`}{the number of levels of each random term;}
#'     \item{`iter`}{the Newton steps of the final fit;}
#'     \item{`converged`}{`FALSE` if the final fit stopped at `iter.max`;}
#'     \item{`dropped.pivots`}{the number of pivots of the information matrix
#'       dropped as negligible (0 for a full-rank fit);}
#'     \item{`aliased`}{the names of the fixed effects the data do not
#'       identify (collinear covariates: their pivot was dropped, and they
#'       count in no degrees of freedom of [logLik()] or the tests of
#'       [summary()]);}
#'     \item{`engine`}{the native engine that made the fit, `"coxfit"` or
#'       `"blocks"` (see [coxre.control()]);}
#'     \item{`block.sizes`}{the sizes of the diagonal blocks of the sparse
#'       term's coefficients (none with dense storage);}
#'     \item{`log.det`}{`"exact"` when the Laplace criterion's
#'       \eqn{\log|H_{bb}|}{log|H_bb|} is that of the whole random effects'
#'       block \eqn{H_{bb}}{H_bb} (dense storage, blocks that no risk set
#'       shares, or sparse storage small enough for the exact
#'       log-determinant from a sweep of the data, see Details);
#'       `"block-limited"` when the entries between blocks are left out;}
#'     \item{`ties`, `call`, `formula`, `terms`}{the tie method, the call, the
#'       model formula and the terms of the fixed effects;}
#'     \item{`random.terms`}{a data frame with one row per random term:
#'       `name`, `type` (`"intercept"`, `"slope"` or `"correlated"`), `group`
#'       and `variable` (the grouping factor and the slope variables, as
#'       text), `levels`, `storage` (`"sparse"` or `"dense"`),
#'       `relationship` (`TRUE` for a term with a relationship matrix);}
#'     \item{`na.action`}{what `na.action` removed, as in [stats::lm()];}
#'     \item{`means`}{the means of the fixed covariates;}
#'     \item{`control`}{the control values used;}
#'     \item{`y`}{the response of the observations used (with `y = TRUE`);}
#'     \item{`weights`}{the case weights, when given;}
#'     \item{`x`, `strata`}{with `x = TRUE`: the fixed design matrix and
#'       the strata (`NULL` without strata);}
#'     \item{`model`}{with `model = TRUE`: the model frame;}
#'     \item{`call.env`}{the environment in which the call was evaluated,
#'       where the methods find the data again;}
#'     \item{`assign`}{the columns of `x` of each fixed term, named by the
#'       terms, as in coxph fits;}
#'     \item{`random.design`}{one element per random term: `levels`,
#'       `columns` (the names of the term's coefficients), `covariance`
#'       (its covariance matrix at the fit) and `xlevels`, `contrasts` (of
#'       its factor slopes, `NULL` without);}
#'     \item{`covariance`}{the covariance matrix of each random term, as
#'       [VarCorr()] gives it.}
#'   }
#' @seealso [coxre.control()], [summary.coxre()], [predict.coxre()],
#'   [ranef()], [VarCorr()]
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' fit
#' ranef(fit)$litter[1:5]
#' ml <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' summary(ml)
#' # a correlated random intercept and slope per institution
#' lung2 <- transform(lung, status = status - 1, age10 = age / 10)
#' slopes <- coxre(Surv(time, status) ~ age10 + sex, data = lung2,
#'                 random = ~ (1 + age10 | inst),
#'                 variance = list(matrix(c(0.2, 0.02, 0.02, 0.05), 2)))
#' VarCorr(slopes)
#' head(ranef(slopes)$`1 + age10 | inst`)
#' # a relationship matrix: two sisters and their mother, who has no data
#' K <- matrix(c(1, 0.5, 0.5, 0.5, 1, 0.5, 0.5, 0.5, 1), 3,
#'             dimnames = list(c("mother", "ann", "beth"), c("mother", "ann", "beth")))
#' K <- as.matrix(Matrix::bdiag(replicate(40, K, simplify = FALSE)))
#' ids <- paste0(rep(c("mother", "ann", "beth"), 40), rep(1:40, each = 3))
#' dimnames(K) <- list(ids, ids)
#' set.seed(1)
#' kids <- ids[!grepl("mother", ids)]
#' fam <- data.frame(time = rexp(80), status = 1, x = rnorm(80), id = kids)
#' related <- coxre(Surv(time, status) ~ x, data = fam, random = ~ id,
#'                  relationship = list(id = K), variance = 0.5)
#' ranef(related)$id[c("mother1", "ann1", "beth1")]
#' @export
#' @importFrom survival Surv strata
#' @importFrom stats model.frame model.response model.weights model.offset
#'   model.matrix terms delete.response drop.terms optimize optim
coxre <- function(formula, data, random, variance = NULL, relationship = NULL,
                  weights, subset, na.action, ties = c("efron", "breslow"),
                  control = coxre.control(), model = FALSE, x = FALSE, y = TRUE, ...) {
  call <- match.call()
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    coxre_stop("formula: must be a two-sided formula with a Surv() response, such as Surv(time, status) ~ x")
  if (!is.character(ties) || length(ties) < 1L || is.na(ties[1L]) ||
      !(ties[1L] %in% c("efron", "breslow")))
    coxre_stop("ties: must be \"efron\" or \"breslow\"")
  ties <- ties[1L]
  control <- coxre_user_control(control, list(...))
  keep <- coxre_keep(model, x, y, parent.frame())
  if (!missing(data) && !is.null(data) && !is.data.frame(data) && !is.list(data) &&
      !is.environment(data))
    coxre_stop("data: must be a data frame")
  coxre_refused_terms(formula)
  if (!missing(random))
    random <- tryCatch(random, error = function(e)
      coxre_stop("random: must be a one-sided formula such as ~ (1 | g), with its tilde; evaluating it failed: %s",
                 conditionMessage(e)))
  rterms <- coxre_random_terms(if (missing(random)) NULL else random)
  frame <- coxre_frame(call, formula, if (!missing(data)) data, rterms, parent.frame(),
                       control$threads)
  fixed <- coxre_fixed_design(frame, control$threads)
  coxre_from_frame(frame, fixed, rterms, variance, relationship, ties, control, call,
                   formula, if (missing(random)) NULL else random, keep)
}

# What of its data a fit keeps (coxre()'s arguments model, x and y), and
# `env`, the environment in which its call evaluated the model frame, where
# the methods find the data again.
coxre_keep <- function(model = FALSE, x = FALSE, y = TRUE, env = NULL) {
  for (name in c("model", "x", "y")) {
    value <- get(name)
    if (!is.logical(value) || length(value) != 1L || is.na(value))
      coxre_stop("%s: must be TRUE or FALSE", name)
  }
  list(model = model, x = x, y = y, env = env)
}

# The stages from the model frame and the fixed design on: those a refit of
# a fit at other variances repeats.  `start`, a fit of the same model, gives
# the coefficients a fit at given variances starts from.
coxre_from_frame <- function(frame, fixed, rterms, variance, relationship, ties, control,
                             call, formula, random, keep = coxre_keep(), start = NULL) {
  prepared <- coxre_prepared_model(frame, fixed, rterms, variance, relationship, ties, control)
  rterms <- prepared$rterms
  model <- prepared$model
  prep <- prepared$prep
  if (!is.null(start))
    model$coefficients_start <- coxre_layout_start(start, rterms, fixed)
  prep$steps <- coxre_step_progress(control, model$estimate)
  if (!is.null(prep$steps))
    on.exit(prep$steps$finish())
  run <- withCallingHandlers(coxre_run(prep, model, control), coxre_not_finite = function(e)
    coxre_refuse_nonfinite(NaN, 0, NULL, 0, 0L, control$toler.chol, frame$weights,
                           coxre_divergence_hints(fixed$X, rterms, prepared$layout$sparse)))
  fit <- coxre_result(prep, run, model, rterms, frame, fixed, ties, call, formula,
                      random, control, keep)
  fit$lower.bound <- coxre_lower_bound_variances(model, run$value$par, run$value$at_bound)
  runaway <- coxre_sound_result(fit, run, prep, prepared$layout$sparse, frame$weights, control,
                                fixed$X, rterms)
  coxre_warnings(fit, run$value, model, runaway,
                 function() coxre_sparse_pivots_hint(fit, fixed$X, rterms))
  fit$aliased <- coxre_aliased_coefficients(fit, runaway)
  # refits at other variances need the relationship matrices again (the
  # diagonal of one given by its inverse is worked out when a method asks)
  fit["relationship"] <- list(relationship)
  fit
}

# The stages from the random design to the prepared native fit:
# list(rterms (with their designs and layout), layout, model (the penalty
# model), prep).
coxre_prepared_model <- function(frame, fixed, rterms, variance, relationship, ties, control) {
  rterms <- coxre_random_design(frame, rterms, names(relationship))
  # (after the design: a factor's slope has a column per contrast)
  variance <- coxre_user_variance(variance, rterms)
  rterms <- coxre_relationships(relationship, rterms)
  layout <- coxre_layout(rterms, control, frame$response$event_times)
  rterms <- layout$terms
  model <- coxre_penalty_model(layout, rterms, variance, control)
  prep <- coxre_prepare_model(frame, fixed, layout, model, ties, control)
  list(rterms = rterms, layout = layout, model = model, prep = prep)
}

# The coefficients of fit `start` in the layout of `rterms` (random ones
# on the fit's scale of the design columns), then the fixed ones.
coxre_layout_start <- function(start, rterms, fixed) {
  G <- sum(vapply(rterms, function(t) length(t$coefficients), 0L))
  out <- double(G + coxre_design_width(fixed$X))
  for (name in names(rterms)) {
    t <- rterms[[name]]
    effects <- as.matrix(start$random[[name]])[t$levels, , drop = FALSE]
    out[t$coefficients] <- sweep(effects, 2L, coxre_term_scales(t), "*")
  }
  out[G + seq_len(coxre_design_width(fixed$X))] <- start$coefficients
  out
}

# survival's Surv(), which it calls, with a shortcut for the common case
# of plain time and status vectors (and start times) whose values need no
# recoding: finite times, statuses 0 or 1, starts below their stops.  The
# object built then is the one Surv() returns, in one pass instead of the
# several that its recoding and checks make.  Only arguments that are
# variables are looked at, so that Surv() itself, given the call as
# written (it reads the expressions), evaluates nothing a second time.
# That pass runs on `threads` threads; coxre_surv() is the one on one.
coxre_surv_on <- function(threads) {
  threads <- as.integer(threads)
  function(...) {
    call <- sys.call()
    if (...length() %in% 2:3 && is.null(names(call)) && all(vapply(call[-1L], is.name, TRUE))) {
      y <- if (...length() == 2L) coxre_engine_call(C_engine_surv_matrix, NULL, ..1, ..2, threads)
           else coxre_engine_call(C_engine_surv_matrix, ..1, ..2, ..3, threads)
      if (!is.null(y))
        return(y)
    }
    call[[1L]] <- quote(survival::Surv)
    eval(call, parent.frame())
  }
}
coxre_surv <- coxre_surv_on(1L)

# survival's strata(), which it calls, with a shortcut for its one case
# that changes nothing: a single factor with all its levels used, no
# missing values and no attributes beyond its levels and class is its own
# strata() (the same codes and levels), so it is returned as it is instead
# of rebuilt through its labels.  strata() names its strata by the
# expressions of the call, so it is given the call as written.
coxre_strata <- function(...) {
  call <- sys.call()
  if (...length() == 1L && is.null(names(call)) && is.name(call[[2L]]) &&
      coxre_plain_factor(..1))
    return(..1)
  call[[1L]] <- quote(survival::strata)
  eval(call, parent.frame())
}

# Is `g` a factor (not ordered) with no attributes but its levels and class,
# no missing values and every level used?  (Its count runs on `threads`
# threads.)
coxre_plain_factor <- function(g, threads = 1L)
  identical(class(g), "factor") && length(attributes(g)) == 2L && !coxre_any_na(g) &&
    all(coxre_tabulate(g, nlevels(g), threads) > 0L)

# Stage: the model frame.  It holds the fixed and the random terms'
# variables, so that subset and na.action treat them alike; Surv() and
# strata() are found even when the survival package is not attached.
# Returns list(mf (the model frame), Terms (its terms), Fterms (the terms of
# `formula` alone), variables, labels (their text), n, y (the Surv
# response, as the frame holds it: no row names), response (what
# coxre_response_summary() says of it), weights, offset, strata (NULL or a
# factor), strata_labels, lookup (the formula's environment with Surv and
# strata)).  Its passes over the data run on `threads` threads.
coxre_frame <- function(call, formula, data, rterms, envir, threads = 1L) {
  Fterms <- terms(formula, specials = "strata", data = if (is.data.frame(data)) data)
  model_formula <- formula(Fterms)
  rhs <- model_formula[[3L]]
  for (e in coxre_term_variables(rterms))
    rhs <- call("+", rhs, e)
  model_formula[[3L]] <- rhs
  lookup <- new.env(parent = environment(formula))
  lookup$Surv <- if (threads > 1L) coxre_surv_on(threads) else coxre_surv
  lookup$strata <- coxre_strata
  environment(model_formula) <- lookup
  mf <- call[c(1L, match(c("data", "weights", "subset", "na.action"), names(call), 0L))]
  mf[[1L]] <- quote(stats::model.frame)
  mf$formula <- terms(model_formula, specials = "strata")
  # with a standard na.action, which no longer finds missing values in the
  # atomic columns when it has done its work, they are looked for once
  screened <- FALSE
  if (!("na.action" %in% names(mf)) || !is.null(mf$na.action)) {
    action <- coxre_na_action(mf$na.action, data, envir)
    if (!is.null(action)) {
      mf$na.action <- action
      screened <- TRUE
    }
  }
  coxre_frame_contents(coxre_model_frame(mf, envir, list(formula = all.vars(formula), weights = all.vars(mf$weights),
                                    subset = all.vars(mf$subset))), Fterms, lookup, screened,
                       threads)
}

# The rest of the model frame stage from the model frame `mf` itself;
# `Fterms` (for the names in messages) and `lookup` are NULL for the stored
# frame of a fit.  `screened`: the atomic columns are known to hold no
# missing values.
coxre_frame_contents <- function(mf, Fterms, lookup, screened = FALSE, threads = 1L) {
  Terms <- attr(mf, "terms")
  n <- nrow(mf)
  if (n == 0L)
    coxre_stop("data: no observations left (after subset and na.action)")

  variables <- as.list(attr(Terms, "variables"))[-1L]
  labels <- vapply(variables, deparse1, "")
  fixed_variables <- if (!is.null(Fterms))
    vapply(as.list(attr(Fterms, "variables"))[-1L], deparse1, "")
  for (j in seq_along(mf)) {
    column <- mf[[j]]
    if ((!screened || !is.atomic(column)) && coxre_any_na(column)) {
      what <- names(mf)[j]
      if (what == "(weights)")
        coxre_stop("weights: missing values left after na.action")
      coxre_stop("%s: variable %s has missing values left after na.action",
                 if (what %in% fixed_variables) "formula" else "random", what)
    }
  }

  # the response column itself: model.response() would name its rows by
  # the frame's row names, n strings
  y <- mf[[1L]]
  if (!inherits(y, "Surv"))
    coxre_stop("formula: the response must be a Surv() object, such as Surv(time, status)")
  type <- attr(y, "type")
  if (!(type %in% c("right", "counting")))
    coxre_stop("formula: Surv type \"%s\" is not supported; use Surv(time, status) or Surv(start, stop, status)",
               type)
  response <- coxre_response_summary(y, times = TRUE, threads = threads)
  fault <- coxre_response_fault(
    response, "formula: the Surv() response has non-finite values",
    "formula: the status in Surv() must be 0 (censored) or 1 (event)",
    "formula: Surv(start, stop, status) needs start < stop in every row (first offending row: %d)")
  if (!is.null(fault))
    coxre_stop("%s", fault)

  w <- model.weights(mf)
  if (!is.null(w)) {
    if (!is.numeric(w))
      coxre_stop("weights: must be numeric")
    if (!coxre_all_finite(w, threads))
      coxre_stop("weights: must be finite")
    if (min(w) <= 0)
      coxre_stop("weights: must be positive")
  }
  offset <- model.offset(mf)
  if (!is.null(offset) && !coxre_all_finite(offset, threads))
    coxre_stop("formula: the offset has non-finite values")

  strata_at <- attr(Terms, "specials")$strata
  strata <- NULL
  strata_labels <- labels[strata_at]
  if (length(strata_at)) {
    if (any(attr(Terms, "order")[attr(Terms, "term.labels") %in% strata_labels] > 1L) ||
        any(attr(Terms, "factors")[strata_at, attr(Terms, "order") > 1L] != 0))
      coxre_stop("formula: strata() cannot be part of an interaction")
    # without the strata that subset or na.action emptied
    strata <- if (length(strata_at) == 1L) mf[[strata_labels]]
              else do.call(survival::strata, c(unname(as.list(mf[strata_labels])),
                                               list(shortlabel = TRUE)))
    # (droplevels() rebuilds even a factor that has all its levels)
    if (!coxre_plain_factor(strata, threads))
      strata <- droplevels(strata)
  }
  list(mf = mf, Terms = Terms, Fterms = Fterms, variables = variables, labels = labels,
       n = n, y = y, response = response, weights = w, offset = offset, strata = strata,
       strata_labels = strata_labels, lookup = lookup)
}

# The na.action that model.frame() is to apply: the one it would find
# itself (the call's, the data's own, the option), where that is one of
# stats' na.omit, na.exclude or na.fail, in a wrapper that calls it only
# when some column holds a missing value.  These actions return a frame
# without missing values as it is, and each builds logical vectors of the
# frame's length per column to find out; anyNA() finds out without.
# NULL for other actions, which are left as they are.
coxre_na_action <- function(given, data, envir) {
  action <- if (!is.null(given)) eval(given, envir)
            else if (!is.null(own <- attr(data, "na.action")) && mode(own) != "numeric") own
            else getOption("na.action")
  if (is.character(action) && length(action) == 1L && !is.na(action) &&
      action %in% c("na.omit", "na.exclude", "na.fail"))
    action <- get(action, envir = asNamespace("stats"))
  standard <- is.function(action) &&
    (identical(action, stats::na.omit) || identical(action, stats::na.exclude) ||
       identical(action, stats::na.fail))
  if (!standard)
    return(NULL)
  function(object, ...) {
    for (column in object)
      if (is.atomic(column) && coxre_any_na(column))
        return(action(object, ...))
    object
  }
}

# anyNA() of a vector with a class calls any(is.na()), a logical vector
# of its length, and a Surv object's is.na() builds several matrices of its
# size to tell.  A factor's codes and a Surv object's values hold a missing
# value exactly when one of them is NA, which one native pass reads in
# place.
coxre_any_na <- function(v) {
  if (is.atomic(v) && !is.null(v) && (is.factor(v) || inherits(v, "Surv")))
    return(coxre_engine_call(C_engine_any_na, v))
  anyNA(v)
}

# One pass over a response matrix `y` of n rows and
# `columns` columns ((time, status) or (start, stop, status)): `fault` is
# "" when every value is finite, every status 0 or 1 and every start below
# its stop; otherwise "finite", "status" or "order" (with `row`, the first
# row whose start is not below its stop).  Also the number of events and,
# with `times`, of distinct event times.  The rows are shared out over
# `threads` threads.
coxre_response_summary <- function(y, n = nrow(y), columns = ncol(y), times = FALSE,
                                   threads = 1L) {
  if (!is.double(y))
    y <- as.double(y)
  found <- coxre_engine_call(C_engine_scan_response, y, as.integer(n), as.integer(columns),
                             isTRUE(times), as.integer(threads))
  list(fault = c("", "finite", "status", "order")[found[1L] + 1L], row = found[2L],
       events = found[3L], event_times = found[4L])
}

# The message for the fault that coxre_response_summary() found, NULL for
# none: `order` has a place (%d) for the row.
coxre_response_fault <- function(summary, finite, status, order)
  switch(summary$fault, finite = finite, status = status, order = sprintf(order, summary$row))

# Stage: the fixed-effect design.  Returns list(X (n x p, no intercept
# column: a matrix, or, for terms that are each one numeric variable, the
# list of the frame's own columns, named; see coxre_design()), Xterms (the
# terms of the fixed effects), xlevels, contrasts,
# assign (the columns of each term, named by the terms, as coxph gives
# them)).  The constancy check runs on `threads` threads.
coxre_fixed_design <- function(frame, threads = 1L) {
  Terms <- frame$Terms
  fixed_labels <- setdiff(attr(frame$Fterms, "term.labels"), frame$strata_labels)
  all_labels <- attr(Terms, "term.labels")
  drop <- which(!(all_labels %in% fixed_labels))
  if (length(fixed_labels) == 0L) {
    Xterms <- stats::delete.response(stats::terms(stats::reformulate("1", env = frame$lookup)))
    X <- matrix(0, frame$n, 0L)
    xlevels <- NULL
    contrasts <- NULL
    assign <- integer(0)
  } else {
    Xterms <- if (length(drop)) drop.terms(Terms, drop, keep.response = FALSE)
              else delete.response(Terms)
    kept <- vapply(as.list(attr(Xterms, "variables"))[-1L], deparse1, "")
    predvars <- attr(Terms, "predvars")
    if (!is.null(predvars))
      attr(Xterms, "predvars") <- as.call(c(list(as.name("list")),
                                            as.list(predvars)[-1L][match(kept, frame$labels)]))
    attr(Xterms, "dataClasses") <- attr(Terms, "dataClasses")[kept]
    attr(Xterms, "intercept") <- 1L
    attr(Xterms, "specials") <- NULL
    columns <- coxre_numeric_columns(frame, Xterms)
    if (!is.null(columns)) {
      X <- stats::setNames(columns, attr(Xterms, "term.labels"))
      contrasts <- NULL
      assign <- seq_along(columns)
    } else {
      X <- model.matrix(Xterms, frame$mf)
      contrasts <- attr(X, "contrasts")
      keep <- colnames(X) != "(Intercept)"
      assign <- attr(X, "assign")[keep]
      X <- X[, keep, drop = FALSE]
      attr(X, "assign") <- NULL
      rownames(X) <- NULL
    }
    xlevels <- stats::.getXlevels(Xterms, frame$mf)
    ranges <- coxre_column_ranges(X, frame$n, threads)
    for (j in seq_len(coxre_design_width(X)))
      if (ranges[1L, j] == ranges[2L, j])
        coxre_stop("formula: covariate %s is constant (a single distinct value); its effect cannot be estimated",
                   coxre_design_names(X)[j])
  }
  labels <- attr(Xterms, "term.labels")
  list(X = X, Xterms = Xterms, xlevels = xlevels, contrasts = contrasts,
       assign = stats::setNames(lapply(seq_along(labels), function(a) which(assign == a)),
                                labels))
}

# The frame's columns of fixed terms that are each one numeric variable
# (no factors, interactions or matrix variables), in the terms' order; NULL
# when some term is not.  Their design columns are the variables
# themselves.
coxre_numeric_columns <- function(frame, Xterms) {
  factors <- attr(Xterms, "factors")
  if (!length(factors) || any(attr(Xterms, "order") != 1L) || any(colSums(factors != 0) != 1L))
    return(NULL)
  variables <- rownames(factors)[apply(factors != 0, 2L, which)]
  if (anyDuplicated(variables))
    return(NULL)
  columns <- lapply(variables, function(v) frame$mf[[match(v, frame$labels)]])
  plain <- vapply(columns, function(x)
    is.numeric(x) && is.null(dim(x)) && (is.double(x) || is.integer(x)), TRUE)
  if (!all(plain))
    return(NULL)
  columns
}

# The n x length(columns) double matrix of `columns`, in one allocation.
coxre_column_matrix <- function(columns, n, names) {
  X <- unlist(lapply(columns, function(x) if (is.double(x)) x else as.double(x)),
              use.names = FALSE)
  if (is.null(X))
    X <- double(0)
  dim(X) <- c(n, length(columns))
  dimnames(X) <- list(NULL, names)
  X
}

# Stage: the prepared native fit of the model; the fit stage gives each
# iteration call its penalty.
coxre_prepare_model <- function(frame, fixed, layout, model, ties, control) {
  prep_control <- coxre_control(eps = control$eps, iter.max = control$iter.max,
                                iter.min = control$iter.min,
                                toler.chol = control$toler.chol,
                                sparse_updates = as.integer(control$sparse_updates))
  if (model$estimate)
    prep_control$eps <- min(control$eps, 1e-12)
  if (identical(layout$engine, "blocks")) {
    prep <- coxre_engine_prepare(
      frame$y, fixed$X, strata = frame$strata,
      weights = frame$weights,
      offset = frame$offset, layout = layout, ties = ties, control = prep_control,
      penalty_max = coxre_penalty_bound(model, layout$terms, control),
      threads = control$threads, response_summary = frame$response)
    # a fit needs of the inverse what the result keeps; the variance search
    # the inverse of the random part, a sparse set's by its factor
    prep$results <- if (!model$estimate) "conditional"
                    else c("factor", "conditional", "random_inverse", "selected", "sparse_factor")
    return(prep)
  }
  coxre_prepare(
    frame$y, fixed$X, strata = frame$strata, weights = frame$weights,
    offset = frame$offset, groups = layout$groups, slopes = layout$slopes,
    keep_levels = layout$keep_levels,
    penalty = if (layout$G) coxre_unit_penalty(layout),
    theta = if (!layout$G) numeric(0), ties = ties, control = prep_control,
    penalty_max = coxre_penalty_bound(model, layout$terms, control),
    response_summary = frame$response, validated = TRUE)
}

# Stage: the result object.  Besides the components documented in coxre(),
# it stores what the post-fit methods need and cannot cheaply find again:
# `random.design` (per term, in the terms' order: list(levels, columns,
# scales (of its design columns, see coxre_random_design()), covariance
# (the term's covariance matrix at the fit), xlevels and contrasts (of its
# factor slopes, NULL without))), `random.condvar` (per term, the
# conditional variances of its effects, see coxre_conditional_variances())
# and `assign`.  Of the data it keeps what coxph keeps: `y` (the response,
# unless keep$y is FALSE), `weights` (when given) and, as asked by `keep`,
# `x` (the fixed design, with `strata`) and `model` (the model frame); the
# methods find the rest again from the model frame, rebuilt from the call
# in `call.env` (coxre_fit_stages()).
coxre_result <- function(prep, run, model, rterms, frame, fixed, ties, call, formula,
                         random_formula, control, keep = coxre_keep()) {
  final <- run$value$final
  G <- prep$counts$random
  p <- prep$counts$fixed
  k <- length(rterms)
  X <- fixed$X
  beta <- final$coefficients
  coefficients <- stats::setNames(unname(beta[G + seq_len(p)]), prep$fixed_names)
  border_fixed <- nrow(run$final$inverse$border) - p + seq_len(p)
  # (where the sparse storage's block-limited steps did not converge, the
  # exact information's, when the fit has it)
  var <- if (!isTRUE(final$converged) && !is.null(run$final$fixed_inverse))
           run$final$fixed_inverse
         else run$final$inverse$border[border_fixed, G + seq_len(p), drop = FALSE]
  dimnames(var) <- list(prep$fixed_names, prep$fixed_names)
  # a coefficient whose pivot was dropped has no variance at the fit (the
  # generalized inverse's 0 would read as a certain value), nor has one
  # whose information is lost in rounding (a negative diagonal)
  unknown <- !(diag(var) > 0)
  var[unknown, ] <- NA
  var[, unknown] <- NA

  # the fit's scale of the slopes' design columns back to the variables'
  covariances <- coxre_user_covariances(
    rterms, if (model$estimate) model$covariances(run$value$par) else model$given)
  effects <- lapply(rterms, function(t)
    sweep(matrix(unname(beta[t$coefficients]), t$nlevels, ncol(t$coefficients),
                 dimnames = list(t$levels, t$columns)), 2L, coxre_term_scales(t), "/"))
  random <- lapply(effects, function(b)
    if (ncol(b) == 1L) stats::setNames(b[, 1L], rownames(b))
    else data.frame(b, check.names = FALSE))
  variances <- function(covariances)
    unlist(lapply(names(covariances), function(name) {
      S <- covariances[[name]]
      stats::setNames(diag(S), if (nrow(S) == 1L) name else paste0(name, ":", colnames(S)))
    }))
  theta <- if (k) variances(covariances) else stats::setNames(numeric(0), character(0))
  quadratic <- sum(vapply(seq_len(k), function(i)
    coxre_term_quadratic(rterms[[i]], covariances[[i]], effects[[i]]), 0))

  lp <- coxre_design_product(X, frame$n, coefficients, control$threads)
  if (!is.null(frame$offset))
    lp <- lp + frame$offset
  for (i in seq_len(k))
    lp <- coxre_add_term_effects(lp, rterms[[i]], effects[[i]], control$threads)

  profile <- NULL
  evaluations <- run$value$evaluations
  if (length(evaluations)) {
    columns <- function(covariances)
      unlist(lapply(names(covariances), function(name) {
        S <- covariances[[name]]
        if (nrow(S) == 1L)
          return(stats::setNames(S[1L, 1L], paste0("variance.", name)))
        at <- which(lower.tri(S, diag = TRUE), arr.ind = TRUE)
        cn <- colnames(S)
        stats::setNames(S[at], ifelse(at[, 1L] == at[, 2L],
                                      paste0("variance.", name, ":", cn[at[, 1L]]),
                                      paste0("covariance.", name, ":", cn[at[, 2L]], ":",
                                             cn[at[, 1L]])))
      }))
    values <- do.call(rbind, lapply(evaluations, function(e)
      columns(coxre_user_covariances(rterms, model$covariances(e$par)))))
    if (ncol(values) == 1L)
      colnames(values) <- "variance"
    profile <- data.frame(values, integrated.loglik = vapply(evaluations, `[[`, 0, "value"),
                          check.names = FALSE, row.names = NULL)
  }
  types <- vapply(rterms, `[[`, "", "type")
  storage <- ifelse(prep$counts$sparse > 0L & seq_len(k) == layout_lead(prep, rterms),
                    "sparse", "dense")

  fit <- list(
    coefficients = coefficients, var = var, random = random, variance = theta,
    variance.fixed = !model$estimate,
    loglik = c(null = run$value$null, fitted = final$loglik[2L]),
    partial.loglik = final$loglik[2L] + 0.5 * quadratic,
    integrated.loglik = final$loglik[2L] - 0.5 * run$value$log_det -
      0.5 * final$log_diagonal_sum,
    profile = profile, linear.predictors = unname(lp),
    n = frame$n, nevent = frame$response$events,
    ngroups = stats::setNames(vapply(rterms, `[[`, 0L, "nlevels"), names(rterms)),
    iter = as.integer(final$iterations), converged = final$converged,
    dropped.pivots = as.integer(prep$counts$coefficients - run$final$positive_pivots),
    engine = if (isTRUE(prep$engine)) "blocks" else "coxfit",
    block.sizes = as.integer(prep$setup$block_sizes),
    log.det = if (isTRUE(run$final$exact) || prep$counts$sparse == 0L) "exact"
              else "block-limited",
    ties = ties, call = call, formula = formula, terms = fixed$Xterms,
    random.terms = data.frame(
      name = names(rterms), type = unname(types),
      group = vapply(rterms, function(t) deparse1(t$group), "", USE.NAMES = FALSE),
      variable = vapply(rterms, function(t) {
        v <- Filter(Negate(is.null), t$variables)
        if (length(v)) paste(vapply(v, deparse1, ""), collapse = ", ") else NA_character_
      }, "", USE.NAMES = FALSE),
      levels = unname(vapply(rterms, `[[`, 0L, "nlevels")),
      storage = storage,
      relationship = vapply(rterms, function(t) !is.null(t$relationship), TRUE,
                            USE.NAMES = FALSE),
      stringsAsFactors = FALSE, row.names = NULL),
    na.action = attr(frame$mf, "na.action"), means = run$means, control = control,
    xlevels = fixed$xlevels, contrasts = fixed$contrasts,
    offset.expressions = frame$variables[attr(frame$Terms, "offset")],
    random.formula = random_formula,
    y = if (keep$y) frame$y, x = if (keep$x) coxre_design_matrix(X, frame$n),
    weights = frame$weights,
    strata = if (keep$x) frame$strata, model = if (keep$model) frame$mf, call.env = keep$env,
    assign = fixed$assign,
    random.design = lapply(seq_len(k), function(i) {
      t <- rterms[[i]]
      list(levels = t$levels, columns = t$columns, scales = coxre_term_scales(t),
           covariance = covariances[[i]], xlevels = t$xlevels, contrasts = t$contrasts)
    }),
    covariance = covariances,
    random.condvar = coxre_conditional_variances(run$final$inverse, rterms))
  names(fit$random.design) <- names(rterms)
  class(fit) <- "coxre"
  fit
}

# lp + coxre_term_effects(t, B), in one native pass for an intercept term
# (its rows shared out over `threads` threads).
coxre_add_term_effects <- function(lp, t, B, threads = 1L) {
  if (!is.null(t$design) || !is.double(lp) || !is.factor(t$factor) || !is.double(B))
    return(lp + coxre_term_effects(t, B))
  coxre_engine_call(C_engine_add_level_effects, lp, t$factor, as.vector(B[, 1L]),
                    as.integer(threads))
}

# The index (in the terms' order) of the term whose coefficients lie in the
# diagonal blocks: the one whose coefficients come first.
layout_lead <- function(prep, rterms) {
  if (!length(rterms))
    return(integer(0))
  which(vapply(rterms, function(t) t$coefficients[1L] == 1L, TRUE))
}

# A fit whose coefficients are not finite has no result to give: an error
# of class "coxre_not_finite", which coxre_from_frame() gives the causes
# the data show.
coxre_stop_not_finite <- function(sparse)
  stop(structure(class = c("coxre_not_finite", "error", "condition"),
                 list(message = sprintf("coxre: the fit's coefficients are not finite, the Newton steps diverged%s",
                                        if (sparse) ": the Newton steps of the sparse storage use the information matrix without the terms between the levels of its term, and can run away; sparse = FALSE gives exact steps" else ""),
                      call = NULL)))

# The warnings of a fit; `runaway` names the fixed effects that run away
# (coxre_runaway_coefficients()), `pivots_hint()` says what dropped pivots
# may come from beyond collinear covariates.
coxre_warnings <- function(fit, value, model, runaway = character(0),
                           pivots_hint = function() "") {
  if (length(runaway))
    warning(coxre_runaway_message(runaway, fit$converged, fit$control$iter.max), call. = FALSE)
  # pivots dropped where a coefficient ran away are told by that warning
  dropped <- fit$dropped.pivots - sum(is.na(diag(fit$var))[names(fit$coefficients) %in% runaway])
  if (!fit$converged && !length(runaway))
    warning(if (any(fit$random.terms$storage == "sparse"))
              sprintf("coxre: iteration limit reached: no convergence within iter.max = %d Newton steps; the sparse storage's block-limited information converges slowly here: fit with sparse = FALSE (exact Newton steps), or increase iter.max",
                      fit$control$iter.max)
            else sprintf("coxre: iteration limit reached: no convergence within iter.max = %d Newton steps; increase iter.max",
                         fit$control$iter.max), call. = FALSE)
  if (dropped > 0L)
    warning(sprintf("coxre: dropped pivots: the information matrix is rank deficient (%d pivot%s dropped); some coefficients are not identified, e.g. collinear covariates%s",
                    dropped, if (dropped > 1L) "s" else "", pivots_hint()),
            call. = FALSE)
  unconverged <- sum(!vapply(value$evaluations, `[[`, TRUE, "converged"))
  if (unconverged)
    warning(sprintf("coxre: iteration limit reached in %d of the %d fits of the variance search",
                    unconverged, length(value$evaluations)), call. = FALSE)
  if (value$search_failed)
    warning("coxre: the variance search did not converge", call. = FALSE)
  # (at the lower bound the fit is singular, which coxre_warn_singular() says)
  upper <- value$at_bound & value$par - model$lower > model$upper - value$par
  if (any(upper))
    warning(sprintf("coxre: the maximum-likelihood variance of %s is at a bound of the search (control ml.bounds = c(%g, %g))",
                    paste(unique(fit$random.terms$name[model$owner[upper]]),
                          collapse = ", "),
                    fit$control$ml.bounds[1L], fit$control$ml.bounds[2L]), call. = FALSE)
  coxre_warn_singular(fit)
}
