// Law-name keys and the identities of cited laws and articles.
#pragma once

#include "citation_law_identity/law_identity.h"
#include "citation_law_identity/law_key.h"
