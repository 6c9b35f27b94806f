# Factor, solve and invert a small positive semi-definite matrix through .C.
library(qemb)

# Row 3 of x is row 1 plus row 2, so A = x x' is semi-definite of rank 3
# and its third pivot vanishes.
x <- rbind(c(2, 0, 1), c(1, 1, 0), c(3, 1, 1), c(1, 2, 1))
a <- tcrossprod(x)
cat("A =\n"); print(a)

n <- nrow(a)
factored <- .C("gchol", n = as.integer(n), matrix = as.double(a),
               tolerance = 1e-9, PACKAGE = "qemb")
u <- matrix(factored$matrix, n, n)
cat("\nrank:", factored$tolerance, "\n")
cat("\nfactor (D on the diagonal, L' above it):\n"); print(u)

inverse <- .C("gchol_inv", as.integer(n), matrix = as.double(u), 0L,
              PACKAGE = "qemb")
g <- matrix(inverse$matrix, n, n)
cat("\ngeneralized inverse G:\n"); print(g)

y <- c(1, 2, 3, 4)
solved <- .C("gchol_solve", as.integer(n), as.double(u), y = as.double(y), 0L,
             PACKAGE = "qemb")$y
cat("\nG y:", format(solved), "\n")

# R's own answer: the inverse of the submatrix of kept pivots, padded with
# zeros at the dropped one.
kept <- diag(u) != 0
reference <- matrix(0, n, n)
reference[kept, kept] <- solve(a[kept, kept])
checks <- c("G equals R's inverse of the kept submatrix" =
              isTRUE(all.equal(g, reference, tolerance = 1e-12)),
            "A G A = A" = isTRUE(all.equal(a %*% g %*% a, a, tolerance = 1e-12)),
            "solve gives G y" = isTRUE(all.equal(solved, drop(g %*% y), tolerance = 1e-12)))
cat("\n"); print(checks)
if (!all(checks)) quit(status = 1)
