// The card receipts of tool answers.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}
namespace qm::commands {
class CommandTable;
}

namespace qm::agent_tools {

// A card payload, no card (both empty), or why the answer makes none.
struct CardPayload {
    std::optional<core::Json> payload;
    std::optional<std::string> error;
};
// The opposing lawyer's record: an object of kind "lawyer_power" without
// its "assistant_note"; anything else that is JSON makes no card.
CardPayload lawyer_power_card_payload(std::string_view text);
// The checklist status: an object of kind "checklist_status", unchanged.
CardPayload checklist_status_card_payload(std::string_view text);
// The six public registers the lawyer is asked to look up by hand; the
// program never fetches them.
struct ManualLookupSite {
    std::string_view key, name, url, hint;
};
const std::vector<ManualLookupSite>& manual_lookup_sites();
std::optional<ManualLookupSite> find_manual_lookup_site(std::string_view key);
// The "look it up by hand" card, rebuilt from the tool's answer with the
// site's own name and address.
CardPayload manual_lookup_card_payload(std::string_view text);

// Trimmed, cut to n characters, "…" appended when cut.
std::string truncate_card_text(std::string_view text, size_t n);
// The trimmed text of the first key holding a non-blank string.
std::optional<std::string> first_nonempty_text(const core::Json& value, std::initializer_list<std::string_view> keys);
struct HitList {
    uint64_t total = 0;
    std::vector<core::Json> entries;
};
// The hits of a query answer and their total.
HitList extract_hit_list(const core::Json& value);
std::optional<core::Json> summarize_query_item(const core::Json& entry);
std::optional<std::string> result_source_field(std::string_view result_text);
std::optional<std::string> enterprise_dataset_label(std::string_view key);
// A public query: source, subject, hit count and up to five hits, held to 8 KB.
CardPayload build_public_query_card(std::string_view tool, const core::Json& arguments,
                                    std::string_view result_text,
                                    const core::Clock& clock = core::system_clock_instance());
std::optional<core::Json> summarize_material_match(const core::Json& entry);
// A search in the project's materials: total hits, up to five documents.
CardPayload build_material_locate_card(std::string_view result_text);
// A proposed resolution of a checklist round.
CardPayload build_round_resolution_card(std::string_view result_text);

// The key cards are stored and looked up under: none for a blank id, else
// the runtime's safe form of the id as given (untrimmed).
std::optional<std::string> checked_tool_call_id(std::string_view raw);
bool is_known_card_kind(std::string_view kind);
// The stored text of a card (compact, keys in order, at most 8192 bytes),
// or why the payload is refused.
std::expected<std::string, std::string> validate_card_payload(std::string_view card_kind, const core::Json& payload);
// Upserts the card of one tool call of a case and keeps the case's newest
// 200; the error text, or none.
std::optional<std::string> persist_card_receipt(const db::V5Database& database, std::string_view data_space_id,
                                                std::string_view case_id, std::string_view tool_call_id,
                                                std::string_view card_kind, const core::Json& payload,
                                                const core::Clock& clock = core::system_clock_instance());
// Rewrites the newest pending round-resolution card of a case (succeeds
// when there is none).
std::optional<std::string> update_pending_round_resolution_receipt(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_id,
                                                                   const core::Json& payload);
// After a successful call in a conversation bound to a case: the card of
// the tool's answer (the model's text, and the call's arguments for public
// queries), stored when the case is of the kind the card needs. A project
// session's `yuandian_enterprise_search` / `yuandian_enterprise_dataset`
// leave the card of the workbench's `enterprise_search` /
// `enterprise_dataset`. Failures are only logged.
void store_tool_card_receipt(std::string_view tool_name, std::string_view tool_call_id, const core::Json& arguments,
                             std::string_view visible_text, const host_tools::ToolCallContext& context,
                             const core::Clock& clock = core::system_clock_instance());

// The opposing lawyer's card of one tool call of a non-archived case, as
// the page shows it: {toolCallId, cardKind, payload, createdAt}; null when
// there is none (or the call left a card of another kind); else the
// refusal text.
std::expected<core::Json, std::string> read_case_card_receipt(const db::V5Database& database,
                                                              std::string_view data_space_id, std::string_view case_id,
                                                              std::string_view tool_call_id);

// Any card of one tool call of a live diligence project, in the same form;
// null when there is none; else the refusal text ("尽调项目不存在" for no
// live project).
std::expected<core::Json, std::string> read_diligence_card_receipt(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view project_id,
                                                                   std::string_view tool_call_id);

// Registers the card read commands of a case and of a diligence project.
void register_agent_tools_commands(commands::CommandTable& table);

}  // namespace qm::agent_tools
