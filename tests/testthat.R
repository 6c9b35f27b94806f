library(testthat)
library(qemb)

test_check("qemb")
