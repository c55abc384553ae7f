# The Mackey-Glass equation, a chaotic delay differential equation:
#   x'(t) = beta * x(t - tau) / (1 + x(t - tau)^n) - gamma * x(t)
# with x = 0.5 before the start.
library(morvenal)

mackey_glass <- function(t, y, parms) {
  lagged <- pastvalue(t - parms$tau)
  parms$beta * lagged / (1 + lagged^parms$n) - parms$gamma * y
}
parms <- list(beta = 0.2, gamma = 0.1, n = 10, tau = 17)
mg <- dde(y = c(x = 0.5), times = seq(0, 600, by = 0.5),
          func = mackey_glass, parms = parms, history = 0.5)
print(mg)

# The solution, and x(t) against x(t - tau) once the start has faded.
op <- par(mfrow = c(1, 2), mar = c(4, 4, 2.5, 1))
plot(mg, main = "Mackey-Glass, tau = 17", col = "darkblue")
lagged <- approx(mg$time, mg$x, mg$time - parms$tau)$y
keep <- mg$time >= 100
plot(lagged[keep], mg$x[keep], type = "l", col = "darkblue",
     xlab = "x(t - 17)", ylab = "x(t)", main = "delay embedding")
par(op)
