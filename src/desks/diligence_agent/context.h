// What the diligence agent is told about its project at every turn: the
// profile, the checklist counts, the report sections with their drafts and
// angles, rendered as the project ledger of the system prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

struct ChecklistCounts {
    std::optional<std::uint32_t> round_no;
    std::uint32_t provided_confirmed = 0, candidate = 0, unmatched = 0, uncertain = 0, not_indexed = 0;
};
enum class AngleState { not_given, given, unknown };
struct ContextSection {
    std::string node_key, heading;
    bool has_fact_draft = false, has_evaluation_draft = false;
    AngleState angle = AngleState::unknown;
};
struct DiligenceAgentContext {
    std::string target_name;
    std::optional<std::string> deal_type, base_date, review_focus;
    std::optional<ChecklistCounts> checklist;  // none: not read
    std::vector<ContextSection> sections;      // empty with no missing count: not read
    std::optional<std::uint32_t> missing_fact_drafts;
};

// Fails only when the project cannot be loaded; every later piece that
// cannot be read is logged and shown as not read.
std::expected<DiligenceAgentContext, std::string> build_diligence_agent_context(db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view project_id);
// One section per writable node of the report outline's nodes, depth first,
// each node before its children; children of a node that is not writable are
// still visited. Every angle starts unknown.
std::vector<ContextSection> flatten_writable_sections(const core::Json& nodes);
// The round number and the five counts of a checklist status payload; none
// when a count is missing or does not fit 32 bits.
std::optional<ChecklistCounts> parse_checklist_counts(const core::Json& payload);
// A "#" at the very start of a line becomes "＃", so that no value opens a
// heading of its own inside the ledger.
std::string neutralize_heading_marks(std::string_view line);
// One value on one line, at most 300 characters.
std::string clean_ledger_field(const std::optional<std::string>& value);
// The ledger's part of the system prompt (work rules, ledger, experience pack).
std::string render_diligence_agent_context(const DiligenceAgentContext& context);

}  // namespace qm::diligence_agent
