// The overview reporter assembles its own run and may reach a practice area.
#include "enforcement/court_sms/inspect_tool.h"
