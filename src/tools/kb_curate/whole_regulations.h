// Completing the knowledge base with whole regulations: for laws of which
// the legal-data cache holds only single articles, the whole current text
// is fetched from 元典 under one curation run, checked to be the same law
// and to have landed in the base, and the step is written to log.md.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "tools/kb_curate/legal_data_binding.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::kb_curate {

inline constexpr std::size_t kWholeRegulationFetchLimit = 10;

// One per requested law: {lawName, status, returnedName?, message, credits}.
Json whole_regulation_result_json(const WholeRegulationOutcome& outcome);

// The results in the order of the cleaned names, or one sentence when
// nothing was fetched at all (plan failure, more than ten laws).
std::expected<Json, std::string> fetch_whole_regulations(const std::filesystem::path& kb_root,
                                                         const std::vector<std::string>& law_names,
                                                         const KbLegalDataRoad& road,
                                                         const core::Clock& clock = core::system_clock_instance());

// fetch_v5_kb_yuandian_whole_regulations on the configured knowledge base.
void register_whole_regulation_command(commands::CommandTable& table);

}  // namespace qm::kb_curate
