/*
 * Decides whether a research ledger may be read for a given data space and session, and which
 * conversation that session belongs to. One check compares the requested space with the host's
 * own; the other goes from session to conversation to workspace and accepts just one live match in
 * a user's standalone workspace. Refusals are returned as messages for the caller. Two small
 * helpers read the library tag of a citation and write failures to the diagnostic log.
 */
#include "tools/legal_research/ledger_scope.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"

namespace qm::legal_research {

namespace {
constexpr const char* kCrossSpace = "拒绝跨数据空间读取检索结果";
}

std::expected<void, std::string> check_research_ledger_scope(db::Pool& pool, std::string_view data_space_id) {
    auto host = db::resolve_host_data_space(pool);
    if (!host) return std::unexpected(host.error());
    if (*host != data_space_id) return std::unexpected(std::string(kCrossSpace));
    return {};
}

std::expected<ResearchConversation, std::string> resolve_research_conversation(db::Connection& conn,
                                                                               std::string_view data_space_id,
                                                                               std::string_view session_id) {
    {
        // Asked separately because the joined query below would answer a missing session, a
        // foreign space and an archived conversation alike with no rows. This way the first two
        // get their own messages.
        auto st = conn.query("SELECT data_space_id FROM agent_sessions WHERE id = ?1", std::string(session_id));
        if (!st) return std::unexpected("读取对话失败:" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取对话失败:" + row.error().text());
        if (!*row) return std::unexpected(std::string("对话不存在，无法读取检索结果"));
        if (st->column_text(0) != data_space_id) return std::unexpected(std::string(kCrossSpace));
    }
    // Archived conversations and workspaces are filtered out here, so they end in the same refusal
    // as a session bound to nothing.
    auto st = conn.query(
        "SELECT c.id, c.workspace_id, w.scope_kind, w.workspace_purpose, c.purpose "
        "FROM workbench_conversation_sessions b "
        "JOIN workbench_conversations c ON c.id = b.conversation_id "
        "JOIN workbench_workspaces w ON w.id = c.workspace_id AND w.data_space_id = c.data_space_id "
        "WHERE b.session_id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL AND w.archived_at IS NULL",
        std::string(session_id), std::string(data_space_id));
    if (!st) return std::unexpected("读取对话归属失败:" + st.error().text());
    std::optional<ResearchConversation> found;
    bool user_standalone = false;
    int rows = 0;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected("读取对话归属失败:" + row.error().text());
        if (!*row) break;
        // A second row already makes the owner ambiguous, so reading stops there and the count of
        // 2 is refused below.
        if (++rows > 1) break;
        found = ResearchConversation{std::string(data_space_id), st->column_text(1), st->column_text(0)};
        user_standalone = st->column_text(2) == "standalone" && st->column_text(3) == "user" &&
                          st->column_text(4) == "user";
    }
    if (rows != 1) return std::unexpected(std::string("对话不存在、已归档或不属于任何工作区"));
    // Tested after the row count, so this message is given only when exactly one conversation was
    // found.
    if (!user_standalone) return std::unexpected(std::string("检索结果只在写文书工作区可用"));
    return *found;
}

// A missing or blank tag counts as local. Surrounding whitespace is ignored but case is not: " nas
// " is read as Nas, while "NAS" gives no kind, and the recheck then reports the citation as not
// checkable.
std::optional<LawSourceKind> read_law_source_kind(const std::optional<std::string>& tag) {
    if (!tag) return LawSourceKind::Local;
    const std::string_view t = core::trim_unicode_whitespace(*tag);
    if (t.empty() || t == "local") return LawSourceKind::Local;
    if (t == "nas") return LawSourceKind::Nas;
    return std::nullopt;
}

void log_research_ledger_failure(std::string_view error_text) {
    base::append_diagnostic_log_line("[research-ledger] " + std::string(error_text));
}

}  // namespace qm::legal_research
