# Hand-edited objects: every function that hands an object's components to
# native code refuses a malformed one with an R error that names the
# component, instead of crashing or returning garbage.  Each case runs in
# this process, so a missing check shows up as a crash of the test run.

test_that("the crash inputs of hand-edited objects are errors naming the component", {
  b <- bdsmatrix(c(2, 1), blocks = c(2, 1, 3, 4), border = rbind(c(1, 2, 3, 5)))
  x <- b
  x$block_sizes <- c(2, 1)
  expect_error(gchol(x), "`x\\$block_sizes` must be an integer vector")
  expect_error(x %*% 1:4, "`x\\$block_sizes` must be an integer vector")
  expect_error(as.matrix(x), "`x\\$block_sizes` must be an integer vector")
  f <- gchol(b)
  f$block_sizes <- c(2000L, 1L)
  expect_error(solve(f, 1:4), "`a\\$blocks` must hold 2001001 values")
  f$block_sizes <- c(2, 1)
  expect_error(solve(f, 1:4), "`a\\$block_sizes` must be an integer vector")
  # a factor is integer underneath, and is named as what it is
  f$block_sizes <- factor(c(2L, 1L))
  expect_error(solve(f, 1:4), "`a\\$block_sizes` must be an integer vector \\(as bdsmatrix\\(\\) makes it\\), not a factor$")
  x <- b
  x$block_sizes <- structure(c(2L, 1L), class = "counts")
  expect_error(x %*% 1:4, "not an object of class counts$")
  expect_error(bdsmatrix(factor(c(2, 1)), blocks = c(2, 1, 3, 4), border = rbind(c(1, 2, 3, 5))),
               "`block_sizes` must be a vector of non-negative whole numbers, not a factor")
  x <- b
  x$border <- matrix(0, 1, 2)
  expect_error(gchol(x), "`x\\$border` must have 4 columns")
  x <- b
  x$blocks <- x$blocks[-4]
  expect_error(x %*% 1:4, "`x\\$blocks` must hold 4 values")
  d <- gchol(diag(4))
  d$factor <- d$factor[-16]
  expect_error(solve(d, 1:4), "`a\\$factor` must be a square matrix")
})

# Fixtures: blocks of sizes 2 and 1 with two border rows (order 5), its
# factor, and the dense factor of a 5 x 5 matrix.
object_fixtures <- local({
  a <- matrix(c(4, 1, 0, 1, 0.5,
                1, 5, 0, 0.5, 1,
                0, 0, 3, 1, 0.5,
                1, 0.5, 1, 6, 1,
                0.5, 1, 0.5, 1, 7), 5, 5)
  x <- as.bdsmatrix(a, c(2, 1))
  list(bdsmatrix = x, gchol_bdsmatrix = gchol(x), gchol = gchol(a))
})

# The functions that take each class to native code.
y5 <- matrix(1:10, 5, 2)
object_users <- list(
  bdsmatrix = list(
    gchol = function(x) gchol(x), solve = function(x) solve(x, 1:5),
    solve_matrix = function(x) solve(x, y5), as.matrix = function(x) as.matrix(x),
    print = function(x) print(x), product = function(x) x %*% 1:5,
    left_product = function(x) 1:5 %*% x, subset = function(x) x[1:2, 1:2],
    element = function(x) x[1, 2], elements = function(x) x[3]),
  gchol_bdsmatrix = list(
    solve = function(x) solve(x, 1:5), solve_matrix = function(x) solve(x, y5),
    half = function(x) solve(x, y5, full = FALSE), inverse = function(x) solve(x),
    ginverse = function(x) ginverse(x), as.matrix = function(x) as.matrix(x),
    print = function(x) print(x), root_product = function(x) x %*% y5),
  gchol = list(
    solve = function(x) solve(x, 1:5), solve_matrix = function(x) solve(x, y5),
    half = function(x) solve(x, y5, full = FALSE), inverse = function(x) solve(x),
    ginverse = function(x) ginverse(x), as.matrix = function(x) as.matrix(x),
    print = function(x) print(x)))

# Alterations: the component, its new value from the old one, and the
# component(s) that the error must name.
alter <- function(component, value, names = component) {
  list(component = component, value = value, names = names)
}
layout_alterations <- list(
  alter("block_sizes", as.double), alter("block_sizes", as.character),
  alter("block_sizes", function(v) c(2L, NA)), alter("block_sizes", function(v) c(2L, -1L)),
  alter("block_sizes", function(v) c(2000L, 1L), "blocks"),
  alter("block_sizes", function(v) c(1L, 1L), "blocks"),
  alter("block_sizes", function(v) 3L, "blocks"),
  alter("block_sizes", function(v) c(2L, 1L, 0L, 1L), "blocks"),
  alter("block_sizes", function(v) matrix(v)), alter("block_sizes", function(v) NULL),
  alter("blocks", as.integer), alter("blocks", as.character),
  alter("blocks", function(v) v[-1]), alter("blocks", function(v) c(v, 1)),
  alter("blocks", function(v) replace(v, 2, NA)), alter("blocks", function(v) replace(v, 2, NaN)),
  alter("blocks", function(v) NULL),
  alter("border", function(v) matrix(0, 1, 2)), alter("border", function(v) v[, -1]),
  alter("border", function(v) v[1, ]), alter("border", t),
  alter("border", function(v) rbind(v, v)), alter("border", function(v) v[, c(1:5, 5)]),
  alter("border", function(v) { storage.mode(v) <- "integer"; v }),
  alter("border", function(v) replace(v, 3, NA)),
  alter("border", function(v) { storage.mode(v) <- "character"; v }),
  alter("border", function(v) NULL),
  alter("dimnames", function(v) list(letters[1:4], NULL)),
  alter("dimnames", function(v) list(letters[1:5])), alter("dimnames", function(v) "abcde"))
summary_alterations <- list(
  alter("rank", as.double), alter("rank", function(v) NA_integer_),
  alter("rank", function(v) -1L), alter("rank", function(v) 6L),
  alter("rank", function(v) c(v, v)), alter("rank", function(v) NULL),
  alter("pivots", function(v) v[-1]), alter("pivots", as.character),
  alter("pivots", function(v) replace(v, 1, NA)), alter("pivots", as.integer),
  alter("tolerance", function(v) -1), alter("tolerance", function(v) NA_real_),
  alter("tolerance", function(v) "1e-9"), alter("tolerance", function(v) c(v, v)),
  alter("tolerance", function(v) NULL))
object_alterations <- list(
  bdsmatrix = c(layout_alterations, list(
    alter("off_block", function(v) NA_real_), alter("off_block", function(v) Inf),
    alter("off_block", function(v) "0"), alter("off_block", function(v) c(0, 0)),
    alter("off_block", function(v) 0L), alter("off_block", function(v) NULL),
    alter("border", function(v) replace(v, 9, 1.5)))),       # asymmetric square
  gchol_bdsmatrix = c(layout_alterations, summary_alterations),
  gchol = c(summary_alterations, list(
    alter("factor", function(v) v[-5, -5], "rank"),
    alter("factor", function(v) v[, -1]), alter("factor", as.vector),
    alter("factor", function(v) { storage.mode(v) <- "integer"; v }),
    alter("factor", function(v) replace(v, 7, NaN)),
    alter("factor", function(v) { storage.mode(v) <- "character"; v }),
    alter("factor", function(v) NULL),
    alter("dimnames", function(v) list(letters[1:4], NULL)),
    alter("dimnames", function(v) "abcde"))))

test_that("every altered component of every class is an error that names it", {
  cases <- 0
  for (class in names(object_fixtures)) {
    fixture <- object_fixtures[[class]]
    # The fixture itself passes every user.
    for (use in object_users[[class]])
      expect_no_error(utils::capture.output(use(fixture)))
    for (alteration in object_alterations[[class]]) {
      x <- fixture
      x[[alteration$component]] <- alteration$value(x[[alteration$component]])
      names_pattern <- paste(alteration$names, collapse = "|")
      pattern <- sprintf("`[a-z]+\\$(%s)`|component `(%s)`", names_pattern, names_pattern)
      for (user in names(object_users[[class]])) {
        label <- sprintf("%s: %s altered, %s", class, alteration$component, user)
        expect_error(utils::capture.output(object_users[[class]][[user]](x)), pattern,
                     label = label)
        cases <- cases + 1
      }
    }
  }
  expect_gt(cases, 500)
})
