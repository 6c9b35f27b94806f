# The predicted random effects of a fit (ranef()'s "ranef.coxre" list):
# lme4's long layout, printing and the caterpillar plot.

#' Random effects of a coxre fit in lme4's long layout
#'
#' One row per level and coefficient of each random term, as
#' `as.data.frame()` of lme4's `ranef()` gives them.
#'
#' @param x the result of [ranef()][ranef.coxre()] of a [coxre()] fit.
#' @param row.names,optional unused (there for the generic's sake).
#' @param ... unused; other arguments are an error.
#' @return A data frame with columns `grpvar` (the grouping factor), `term`
#'   (the coefficient's column, a factor), `grp` (the level, a factor),
#'   `condval` (the predicted effect) and, when `x` has conditional
#'   variances (`ranef(fit, condVar = TRUE)`), `condsd` (their square root).
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter,
#'              variance = 0.5)
#' head(as.data.frame(ranef(fit, condVar = TRUE)))
#' @export
as.data.frame.ranef.coxre <- function(x, row.names = NULL, optional = FALSE, ...) {
  coxre_no_arguments(list(...), "as.data.frame")
  grouping <- attr(x, "grouping")
  parts <- lapply(names(x), function(name) {
    b <- as.matrix(x[[name]])
    condvar <- attr(x[[name]], "condVar")
    levels <- if (is.data.frame(x[[name]])) rownames(x[[name]]) else names(x[[name]])
    k <- ncol(b)
    out <- data.frame(grpvar = rep(grouping[[name]], length(b)),
                      term = rep(attr(x, "columns")[[name]], each = nrow(b)),
                      grp = rep(levels, k), condval = as.vector(b),
                      stringsAsFactors = FALSE)
    if (!is.null(condvar))
      out$condsd <- sqrt(if (k == 1L) as.vector(condvar)
                         else as.vector(t(apply(condvar, 3L, diag))))
    out
  })
  out <- do.call(rbind, parts)
  if (is.null(out))
    out <- data.frame(grpvar = character(0), term = character(0), grp = character(0),
                      condval = numeric(0))
  out$term <- factor(out$term, unique(out$term))
  out$grp <- factor(out$grp, unique(out$grp))
  rownames(out) <- NULL
  out
}

#' @rdname ranef.coxre
#' @param x a `"ranef.coxre"` object.
#' @export
print.ranef.coxre <- function(x, ...) {
  shown <- lapply(unclass(x), function(e) {
    attr(e, "condVar") <- NULL
    e
  })
  attributes(shown) <- list(names = names(x))
  print(shown, ...)
  if (any(vapply(unclass(x), function(e) !is.null(attr(e, "condVar")), TRUE)))
    cat("with conditional variances for", paste(names(x), collapse = ", "), "\n")
  invisible(x)
}

#' Caterpillar plot of the random effects of a coxre fit
#'
#' One panel per coefficient of each random term: the predicted effects of
#' the levels, sorted, with their intervals `condval` \eqn{\pm z}{+/- z}
#' `condsd` from the conditional variances (when `x` has them, as
#' `ranef(fit, condVar = TRUE)` gives them), and a line at 0.  Levels are
#' named on the axis when there are at most 40.
#'
#' @param x the result of [ranef()][ranef.coxre()] of a [coxre()] fit.
#' @param level the confidence level of the intervals.
#' @param which the terms to plot (names or numbers), all by default.
#' @param ... passed on to [plot()][graphics::plot.default()].
#' @return `x`, invisibly.
#' @examples
#' library(survival)
#' fit <- coxre(Surv(time, status) ~ rx, data = rats, random = ~ litter)
#' plot(ranef(fit, condVar = TRUE))
#' @export
plot.ranef.coxre <- function(x, level = 0.95, which = names(x), ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    coxre_stop("level: must be a single number between 0 and 1")
  if (is.numeric(which))
    which <- names(x)[which]
  if (!is.character(which) || !length(which) || anyNA(which) || !all(which %in% names(x)))
    coxre_stop("which: must name random terms (%s)", paste(names(x), collapse = ", "))
  long <- as.data.frame.ranef.coxre(x[which])
  panels <- split(long, interaction(long$grpvar, long$term, drop = TRUE, lex.order = TRUE),
                  drop = TRUE)
  panels <- panels[order(match(vapply(panels, function(p) p$grpvar[1L], ""),
                               attr(x, "grouping")[which]))]
  z <- stats::qnorm((1 + level) / 2)
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(panels)))
  on.exit(graphics::par(old))
  for (p in panels) {
    o <- order(p$condval)
    p <- p[o, ]
    y <- seq_len(nrow(p))
    ends <- if (!is.null(p$condsd)) cbind(p$condval - z * p$condsd, p$condval + z * p$condsd)
            else cbind(p$condval, p$condval)
    named <- nrow(p) <= 40L
    graphics::plot(p$condval, y, xlim = range(ends, 0), pch = 19, cex = 0.6,
                   yaxt = if (named) "n" else "s", xlab = paste(p$term[1L], "|", p$grpvar[1L]),
                   ylab = if (named) "" else "level (sorted)", ...)
    if (!is.null(p$condsd))
      graphics::segments(ends[, 1L], y, ends[, 2L], y)
    graphics::abline(v = 0, lty = 2)
    if (named)
      graphics::axis(2L, at = y, labels = as.character(p$grp), las = 1L, cex.axis = 0.6)
  }
  invisible(x)
}

#' @rdname ranef.coxre
#' @param i the terms to keep.
#' @export
`[.ranef.coxre` <- function(x, i) {
  out <- unclass(x)[i]
  structure(out, grouping = attr(x, "grouping")[names(out)],
            columns = attr(x, "columns")[names(out)], class = "ranef.coxre")
}
