// Workbench core: workspaces (the unit in which the lawyer and the agent
// work on a case, a case series or nothing in particular), their documents
// with numbered versions, and the append-only audit trail of what happened
// to them. The concerns have their own headers; this one gathers them.
#pragma once

#include "workbench/audit.h"
#include "workbench/document_lifecycle.h"
#include "workbench/documents.h"
#include "workbench/errors.h"
#include "workbench/records.h"
#include "workbench/workspaces.h"
