// The assembly reaches two practice modules, neither of them allowed.
#include "enforcement/court_sms/inspect_tool.h"
#include "enforcement/execution_ledgers/execution_reads.h"
