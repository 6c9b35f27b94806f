# The package's native routines are called through .C by their exported
# names; there is no routine registration and no load-time hook.
NULL
