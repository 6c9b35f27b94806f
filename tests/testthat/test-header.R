# Native code of another package reaches the routines through the installed
# header and the symbols of the shared object R has loaded.

test_that("the installed header compiles, and its routines are found by name in qemb's DLL", {
  header <- system.file("include", "qemb.h", package = "qemb")
  expect_true(nzchar(header))
  expect_true(file.exists(getLoadedDLLs()[["qemb"]][["path"]]))
  dir <- tempfile("client")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  source <- file.path(dir, "client.cpp")
  # The prototype comes from the header: a mismatch with the symbol's
  # declared type fails to compile.
  writeLines(c(
    "#include <qemb.h>",
    "#include <R_ext/Rdynload.h>",
    "extern \"C\" void client_gchol(int *n, double *matrix, double *tolerance, int *found) {",
    "  decltype(&gchol) routine =",
    "      reinterpret_cast<decltype(&gchol)>(R_FindSymbol(\"gchol\", \"qemb\", nullptr));",
    "  *found = routine != nullptr;",
    "  if (routine) routine(n, matrix, tolerance);",
    "}"), source)
  output <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(file.path(dir, "client.so")), shQuote(source)),
                    stdout = TRUE, stderr = TRUE,
                    env = sprintf("PKG_CPPFLAGS=-I%s", shQuote(dirname(header))))
  library <- file.path(dir, paste0("client", .Platform$dynlib.ext))
  expect_true(file.exists(library), info = paste(output, collapse = "\n"))
  client <- dyn.load(library)
  on.exit(dyn.unload(library), add = TRUE, after = FALSE)
  m <- matrix(c(4, 2, 2, 3), 2, 2)
  via_client <- .C("client_gchol", 2L, matrix = m, tolerance = 1e-9, found = 0L,
                   PACKAGE = "client")
  expect_identical(via_client$found, 1L)
  # L = [1 0; 0.5 1] (kept above the diagonal), D = diag(4, 2), rank 2; the
  # same bits as R's own call.
  factor <- matrix(via_client$matrix, 2, 2)
  expect_equal(diag(factor), c(4, 2))
  expect_equal(factor[1, 2], 0.5)
  expect_identical(via_client$tolerance, 2)
  direct <- .C("gchol", 2L, matrix = m, tolerance = 1e-9, PACKAGE = "qemb")
  expect_identical(via_client$matrix, direct$matrix)
})
