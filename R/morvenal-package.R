#' morvenal: delay differential equations with an R right-hand side
#'
#' Solves initial-value problems for delay differential equations whose
#' right-hand side is an R function, with an adaptive embedded Runge-Kutta
#' pair of orders 2 and 3, switch (event) location and cubic Hermite
#' interpolation of lagged states and gradients.
#'
#' @keywords internal
#' @useDynLib morvenal, .registration = TRUE
"_PACKAGE"
