// The catalogue of independent agent sessions: which sessions exist, their
// working folder, the runtime's own session file, title and times. Message
// text lives only in the runtime's session file, never here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
class Statement;
}  // namespace qm::db

namespace qm::independent_pi {

inline constexpr std::string_view kDefaultSessionTitle = "新会话";

struct IndependentPiSession {
    std::string id;
    std::string data_space_id;
    std::string title;
    std::string cwd_path;
    std::string session_file;
    std::string created_at;
    std::string updated_at;
    bool pinned = false;
    bool archived = false;
    std::optional<std::string> case_id;
};

// What the front end sees of one session.
struct IndependentPiSessionView {
    IndependentPiSession session;
    bool running = false;
    std::optional<std::string> case_title;
    bool case_available = false;
};
core::Json session_view_json(const IndependentPiSessionView& view);

// The one data space of kind personal (shared with the case pickers).
std::expected<std::string, std::string> resolve_personal_data_space(const db::V5Database& database);

std::expected<IndependentPiSession, std::string> load_independent_pi_session(const db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             std::string_view session_id);
std::expected<IndependentPiSession, std::string> insert_independent_pi_session(
    const db::V5Database& database, std::string_view data_space_id, std::string_view title,
    std::string_view cwd_path, std::string_view session_file, const std::optional<std::string>& case_id);
// Unscoped sessions of the data space with that archived flag: pinned
// first, then the most recently updated, then the larger id.
std::expected<std::vector<IndependentPiSession>, std::string> list_session_rows(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                bool archived);
struct LinkedCaseTitle {
    std::string title;
    bool available = false;
};
std::expected<std::optional<LinkedCaseTitle>, std::string> load_case_title(const db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_id);
// Never fails: a case that cannot be read is logged and shown as unavailable.
IndependentPiSessionView attach_linked_case_summary(const db::V5Database& database,
                                                    const IndependentPiSession& session, bool running);
// By column name, so the order of the selected columns does not matter.
std::expected<IndependentPiSession, std::string> decode_independent_pi_session_row(const db::Statement& row);

}  // namespace qm::independent_pi
