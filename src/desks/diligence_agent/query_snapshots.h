// A public query card of a diligence project kept as a document of the
// project's workspace: a summary-level record of the query (its fields and
// up to five hits), not the queried service's raw answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
}
namespace qm::commands {
class CommandTable;
class EventHub;
}  // namespace qm::commands

namespace qm::diligence_agent {

// "公开查询 · {source} · {subject} · {date}": source cut to 40, subject to
// 60, the date as the stored UTC text writes it ("日期未知" when it has none).
std::string query_snapshot_title(std::string_view source_label, std::string_view subject, std::string_view queried_at);
// The Markdown body of the document.
std::string render_query_snapshot_body(const core::Json& payload);

// Saves the card of one tool call as a new document; answers
// {documentId, title, recordKind "summary"} or the refusal text.
std::expected<core::Json, std::string> save_diligence_query_snapshot(db::V5Database& database,
                                                                     commands::EventHub* app,
                                                                     std::string_view data_space_id,
                                                                     std::string_view project_id,
                                                                     std::string_view tool_call_id);

void register_query_snapshot_commands(commands::CommandTable& table);

}  // namespace qm::diligence_agent
