// The tool sets of runs are run assembly as well: the include is refused.
#include "casework/element_documents/element_documents.h"
