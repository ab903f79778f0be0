// The texts that contract runs return (a new contract, a revised one, a plan
// for writing one), kept as ordinary documents of the contract workspace, so
// the lawyer opens, edits and exports them like any other document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/db/pool.h"

namespace qm::workbench {

struct ContractResultDocumentInput {
    std::string data_space_id, workspace_id;
    std::string title;  // of a new document; answered unchanged either way
    std::string body;
    // None: a new document. Given: the next version of that document, which
    // must still be at `expected_revision`.
    std::optional<std::string> document_id;
    int64_t expected_revision = 0;
    // The agent run and session the body came from, kept on the version.
    std::optional<std::string> source_run_id, source_session_id;
};

struct ContractResultDocument {
    std::string document_id, title, body;
    int64_t version = 0;
    int64_t revision = 0;  // the document's revision after the save
};

// Creates the document and stores the body as its first version, or stores
// the body as the next version of the given document, for the data space's
// one principal. A new document is created in a transaction of its own; if
// its first version then cannot be saved, the empty document is removed
// again (or archived when something already refers to it), and the save's
// failure is answered. Every failure is one text, nothing is logged here.
std::expected<ContractResultDocument, std::string> save_contract_result_document(
    db::Pool& pool, const ContractResultDocumentInput& input);

}  // namespace qm::workbench
