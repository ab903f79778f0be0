// The semantic law search service: the client of the local service (its
// address, requests and answers), its health gate and knowledge-base index
// state, the launcher of its local process and its stop at shutdown.
#pragma once

#include "law_semantic/client.h"
#include "law_semantic/health.h"
#include "law_semantic/semantic_launcher.h"
