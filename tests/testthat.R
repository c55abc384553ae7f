library(testthat)
library(morvenal)

test_check("morvenal")
