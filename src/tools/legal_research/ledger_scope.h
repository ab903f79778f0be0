// Who may see a conversation's research ledger, and which conversation a
// session's ledger belongs to. The ledger is only offered for the lawyer's
// own document-writing conversations of the installation's data space.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::legal_research {

// Refuses any data space but the host's.
std::expected<void, std::string> check_research_ledger_scope(db::Pool& pool, std::string_view data_space_id);

struct ResearchConversation {
    std::string data_space_id;
    std::string workspace_id;
    std::string conversation_id;
};

// The one live, standalone, user conversation the session is bound to; read
// on the caller's (read) transaction.
std::expected<ResearchConversation, std::string> resolve_research_conversation(db::Connection& conn,
                                                                               std::string_view data_space_id,
                                                                               std::string_view session_id);

enum class LawSourceKind { Local, Nas };
// The law-source tag stored with a citation or receipt; none when it is not
// one this build knows.
std::optional<LawSourceKind> read_law_source_kind(const std::optional<std::string>& tag);

// Each refusal of a ledger command is logged once, with this prefix.
void log_research_ledger_failure(std::string_view error_text);

}  // namespace qm::legal_research
