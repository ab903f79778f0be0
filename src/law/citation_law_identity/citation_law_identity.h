// Law-name keys and the identities of cited laws and articles.
#pragma once

#include "law/citation_law_identity/law_identity.h"
#include "law/citation_law_identity/law_key.h"
