// A test may drive what the desks hold.
#include "enforcement/execution_ledgers/execution_reads.h"
