# Terms of coxph formulas that coxre() cannot fit as coxph means them; left
# in the formula they would become plain covariates, a different model.

coxre_refused_terms <- function(formula) {
  walk <- function(e) {
    if (!is.call(e))
      return(invisible())
    head <- e[[1L]]
    if (is.call(head) && length(head) == 3L && deparse1(head[[1L]]) %in% c("::", ":::"))
      head <- head[[3L]]
    name <- if (is.name(head)) as.character(head) else ""
    if (name == "I")
      return(invisible())
    what <- deparse1(e)
    group <- if (length(e) >= 2L) deparse1(e[[2L]]) else "g"
    if (name == "cluster")
      coxre_stop("formula: %s asks for a robust variance, which coxre() does not compute; to model the clusters, give them a random intercept: random = ~ %s",
                 what, group)
    if (name %in% c("frailty", "frailty.gaussian", "frailty.gamma", "frailty.t"))
      coxre_stop("formula: %s is a coxph frailty term; give coxre() the random effect as random = ~ %s (variance = ... to fix it)",
                 what, group)
    if (name %in% c("pspline", "ridge"))
      coxre_stop("formula: %s is a penalized term, which coxre() does not fit; use unpenalized terms (e.g. splines::ns()) or random effects (random = ~ ...)",
                 what)
    if (name == "tt")
      coxre_stop("formula: %s is a time-transform term, which coxre() does not fit; split the follow-up with survival::survSplit() and use Surv(start, stop, status) with the time-varying covariate",
                 what)
    if (name == "|")
      coxre_stop("formula: random-effect term (%s) belongs in the random argument: random = ~ (%s)",
                 what, what)
    for (a in as.list(e)[-1L])
      walk(a)
  }
  if (length(formula) == 3L)
    walk(formula[[3L]])
  invisible()
}
