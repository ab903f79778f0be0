// Code of no module: the check cannot see what it includes.
int grab_bag() { return 0; }
