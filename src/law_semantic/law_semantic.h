// The semantic law search service: the launcher of its local process and
// its stop at shutdown.
#pragma once

#include "law_semantic/semantic_launcher.h"
