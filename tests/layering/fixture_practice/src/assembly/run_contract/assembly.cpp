// The assembly still reaches a practice module that is left, and one it
// has handed to a desk.
#include "enforcement/court_sms/inspect_tool.h"
#include "enforcement/execution_ledgers/execution_reads.h"
