# The closed form of y' = -y(t - 1) with history 1 (y = 1 for t <= 0), by
# the method of steps:
#   y(t) = sum_{k=0}^{floor(t)+1} (-1)^k (t - k + 1)^k / k!,
# where the terms with t - k + 1 < 0 vanish. On [0, 1] this is 1 - t, on
# [1, 2] t^2/2 - 2t + 3/2. Plain base R: tools/fuzz-child.R and the
# benchmarks in bench/ source this file too.
delay_exact <- function(t) {
  vapply(t, function(tt) {
    k <- 0:(floor(tt) + 1)
    sum((-1)^k * pmax(tt - k + 1, 0)^k / factorial(k))
  }, numeric(1))
}
