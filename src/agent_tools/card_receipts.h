// The card receipts of tool answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "host_tools/host_tools.h"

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
// Upserts the card of one tool call of a case and keeps the case's newest
// 200; the error text, or none.
std::optional<std::string> persist_diligence_card_receipt(const db::V5Database& database,
                                                          std::string_view data_space_id, std::string_view case_id,
                                                          std::string_view tool_call_id, std::string_view card_kind,
                                                          const core::Json& payload,
                                                          const core::Clock& clock = core::system_clock_instance());
// After a successful call in a conversation bound to a case: the card of
// the tool's answer (the model's text), stored when the case is of the kind
// the card needs. Failures are only logged.
void store_tool_card_receipt(std::string_view tool_name, std::string_view tool_call_id, std::string_view visible_text,
                             const host_tools::ToolCallContext& context,
                             const core::Clock& clock = core::system_clock_instance());

// The opposing lawyer's card of one tool call of a non-archived case, as
// the page shows it: {toolCallId, cardKind, payload, createdAt}; null when
// there is none (or the call left a card of another kind); else the
// refusal text.
std::expected<core::Json, std::string> read_case_card_receipt(const db::V5Database& database,
                                                              std::string_view data_space_id, std::string_view case_id,
                                                              std::string_view tool_call_id);

// Registers the card read command of a case.
void register_agent_tools_commands(commands::CommandTable& table);

}  // namespace qm::agent_tools
