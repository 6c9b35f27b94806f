#' qemb: generalized Cholesky factors, block-diagonal symmetric matrices and
#' penalized Cox fits
#'
#' The package's native routines are called through `.C` by their exported
#' names; there is no routine registration and no load-time hook. The R
#' functions check every argument before a native call is made.
#'
#' Matrix functions: [gchol()], [solve.gchol()], [ginverse()],
#' [bdsmatrix()], [as.bdsmatrix()].
#'
#' @keywords internal
#' @useDynLib qemb
#' @importFrom methods setMethod setOldClass signature
"_PACKAGE"
