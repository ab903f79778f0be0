// A module in its own folder.
int cases() { return 0; }
