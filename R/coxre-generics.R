# The generics of the mixed-model accessors are nlme's, which lme4
# re-exports: one function each serves lme, lmer and coxre fits, whatever
# the order in which the packages are attached.

#' @importFrom nlme fixef
#' @export
nlme::fixef

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr

# An error naming the arguments in `dots` (a method's list(...)), which the
# calling method does not take, and the ones it does.
coxre_no_arguments <- function(dots, what) {
  if (!length(dots))
    return(invisible())
  given <- names(dots)
  if (is.null(given))
    given <- character(length(dots))
  given[given == ""] <- "(unnamed)"
  known <- setdiff(names(formals(sys.function(sys.parent()))), "...")
  coxre_stop("%s: unknown argument%s %s; the arguments are %s", what,
             if (length(given) > 1L) "s" else "", paste(unique(given), collapse = ", "),
             paste(known, collapse = ", "))
}
