// Nothing of a practice area; refused only for standing outside the run
// assembly while the run contract builds on it.
