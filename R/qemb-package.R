#' qemb: generalized Cholesky factors, block-diagonal symmetric matrices and
#' penalized Cox fits
#'
#' **Cox models with random effects.** [coxre()] fits proportional-hazards
#' models with Gaussian random effects (`random = ~ g`, slopes `(x | g)`) at
#' given variances or with the variances estimated by maximum likelihood of
#' the Laplace-approximated integrated partial likelihood. The fit has the
#' methods of a coxph fit: [summary()][summary.coxre()], [residuals()][residuals.coxre()],
#' [predict()][predict.coxre()], [survfit()][survfit.coxre()],
#' [anova()][anova.coxre()], [confint()][confint.coxre()],
#' [profile()][profile.coxre()], the accessors [fixef()], [ranef()] and
#' tidy output for \pkg{broom} ([coxre-tidy]).
#'
#' **Where to start.** `vignette("qemb", package = "qemb")` is an analysis
#' from the first model to the tables of a report: random intercepts and
#' slopes, their choice by [anova()][anova.coxre()] and the profile, a
#' relationship matrix, the checks after the fit, predictions and survival
#' curves for new subjects. `vignette("method", package = "qemb")` describes
#' the penalized partial likelihood, the Laplace criterion and the sparse and
#' dense storage of the random effects. `browseVignettes("qemb")` lists both.
#'
#' **Many fits at once.** [coxre_apply()] spreads independent fits (a grid
#' of variances, a bootstrap) over worker processes.
#'
#' **Matrix functions.** [gchol()] gives the generalized Cholesky factor
#' L D L' of a dense symmetric matrix or of a block-diagonal matrix with a
#' dense border ([bdsmatrix()], [as.bdsmatrix()]), with solves
#' ([solve.gchol()]) and inverses ([ginverse()]).
#'
#' The library's native routines are called through `.C` by their exported
#' names, without registration; the block engine, a second shared object
#' (`qemb_engine`) for structured random effects at scale and threads, has
#' its routines registered for `.Call`, and so has the copy of the
#' library's fit that it links, through which `coxre()` fits with the data
#' read in place. The R functions check every
#' argument before a native call is made. The only load-time work is the
#' registration of the tidy methods with the \pkg{generics} package when
#' (and if) that package is loaded.
#'
#' @examples
#' library(survival)
#' # a random intercept per litter, its variance estimated
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' summary(fit)
#'
#' # the integrated log-likelihood at a few variances, two worker processes
#' fits <- coxre_apply(c(0.5, 1, 2), function(v)
#'   coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter, variance = v),
#'   cores = 2)
#' sapply(fits, `[[`, "integrated.loglik")
#'
#' # a generalized Cholesky factor, and a solve with it
#' a <- matrix(c(4, 2, 2, 3), 2, 2)
#' g <- gchol(a)
#' solve(g, c(1, 2))
#' # a block-diagonal matrix with a border: blocks of sizes 2 and 1, one border row
#' b <- bdsmatrix(c(2, 1), blocks = c(4, 1, 3, 5), border = matrix(c(1, 0, 1, 6), 1, 4))
#' as.matrix(b)
#' ginverse(gchol(b))
#' @useDynLib qemb
#' @useDynLib qemb_engine, .registration = TRUE, .fixes = "C_"
#' @importFrom methods setMethod setOldClass signature
"_PACKAGE"
