// The settings page's test of a NAS law service: the typed (or saved)
// address, the token from the vault, the handshake, one probe of its search
// by meaning, and what the service reports about its law corpus. A passing
// check clears the address's failure count and cool-down.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "foundation/core/json.h"
#include "law/law_db/connection.h"

namespace qm::law_source {

// The corpus's coverage on one line ("宪法 1、法律 300"), the types in their
// fixed order, then by count, larger first, then by the type's bytes; none
// when the facts have no coverage or an empty one.
std::optional<std::string> format_law_db_coverage(const law_db::LawDbInfo& info);

// The report {protocol, corpus_version, data_cutoff, snapshot_date, coverage,
// semantic, semantic_detail}, or the command's one sentence.
std::expected<core::Json, std::string> check_law_nas(const std::optional<std::string>& nas_url);

}  // namespace qm::law_source
