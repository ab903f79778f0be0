// Contract drafts, their numbered Markdown versions and the lawyer's standing
// drafting preferences, kept in the business database.
//
// Creating a draft and adding a version each run in one write transaction,
// so a failure writes nothing and concurrent additions to one draft are
// numbered one after another; the reads and the preference insert run as
// single statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::db {

struct ContractDraft {
    std::string id;
    std::string contract_name;
    std::string contract_type;
    std::string stance;
    std::string requirement;
    std::string status;  // "working" or "final"
    int64_t latest_version = 0;
    std::string created_at;
    std::string updated_at;
};

struct ContractDraftVersion {
    std::string id;
    std::string draft_id;
    int64_t version_no = 0;
    std::string source;
    std::optional<int64_t> based_on_version;
    std::string purpose;
    std::string draft_md;
    std::string change_summary;
    int64_t is_final = 0;
    std::string created_at;
};

struct ContractPreference {
    std::string id;
    std::string contract_type;
    std::string topic;
    std::string preference;
    std::string source;
    std::string created_at;
};

struct NewContractDraft {
    std::string contract_name;
    std::string contract_type;
    std::string stance;
    std::string requirement;
    std::string draft_md;
};

struct NewContractDraftVersion {
    std::string draft_id;
    std::string source;
    std::optional<int64_t> based_on_version;
    std::string purpose;
    std::string draft_md;
    std::string change_summary;
};

// Creates a draft in status "working" with its initial version 1 and answers
// the stored draft. Texts are stored unchanged, empty ones included.
DbResult<ContractDraft> save_contract_draft(const V5Database& db, const NewContractDraft& draft);

// Adds the next version (the draft's latest_version plus one) and refreshes
// the draft's latest_version and updated_at. An unknown draft is RowNotFound
// and writes nothing. Must not be called while this thread holds a write
// transaction (the same holds for save_contract_draft).
DbResult<ContractDraftVersion> add_contract_draft_version(const V5Database& db, const NewContractDraftVersion& v);

// The versions of a draft by ascending number; empty for an unknown draft.
DbResult<std::vector<ContractDraftVersion>> list_contract_draft_versions(const V5Database& db,
                                                                         std::string_view draft_id);

// Stores a preference exactly as given; a source blank after trimming is
// stored as "user". The caller refuses blank preferences.
DbResult<ContractPreference> add_contract_preference(const V5Database& db, std::string_view contract_type,
                                                     std::string_view topic, std::string_view preference,
                                                     std::string_view source);

// All preferences, grouped by contract type, oldest first within a type.
DbResult<std::vector<ContractPreference>> list_contract_preferences(const V5Database& db);
DbResult<std::vector<ContractPreference>> list_contract_preferences(Pool& pool);

// Every draft, most recently updated first (compared as stored text).
DbResult<std::vector<ContractDraft>> list_contract_drafts(const V5Database& db);

// Removes a draft with all its versions in one transaction: a failure keeps
// both. An id that matches nothing changes nothing and succeeds.
DbResult<void> delete_contract_draft(const V5Database& db, std::string_view id);

// Removes one preference; an unknown id succeeds.
DbResult<void> delete_contract_preference(const V5Database& db, std::string_view id);

// Moves the draft's final mark to `version_id` (a version of another draft
// is marked nowhere) and sets the draft "final" with a fresh updated_at, in
// one transaction: a failure leaves the marks as they were.
DbResult<void> mark_contract_draft_final(const V5Database& db, std::string_view draft_id, std::string_view version_id);

}  // namespace qm::db
