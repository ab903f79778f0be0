// A run of its own, which the run contract does not build on: it may reach
// a practice area.
