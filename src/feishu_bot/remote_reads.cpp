#include "feishu_bot/remote_reads.h"

#include "core/utf8.h"
#include "feishu_bot/command_text.h"
#include "feishu_bot/references.h"

namespace qm::feishu_bot {

BindingResult<std::vector<RemoteCaseEntry>> list_remote_cases(const db::V5Database& database,
                                                              const RemoteAuthority& authority) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    struct Row {
        std::string id, title, classification;
    };
    std::vector<Row> rows;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(BindingError{BindingError::Kind::Database, conn.error().text()});
        auto q = (*conn)->query(
            "SELECT id, title, COALESCE(primary_classification, '') FROM case_files WHERE data_space_id = ?1 AND "
            "archived_at IS NULL AND matter_kind = 'litigation' ORDER BY updated_at DESC, id",
            snapshot.data_space_id);
        if (!q) return std::unexpected(BindingError{BindingError::Kind::Database, q.error().text()});
        for (;;) {
            auto step = q->step();
            if (!step) return std::unexpected(BindingError{BindingError::Kind::Database, step.error().text()});
            if (!*step) break;
            rows.push_back({q->column_text(0), q->column_text(1), q->column_text(2)});
        }
    }
    std::vector<RemoteCaseEntry> out;
    for (const auto& r : rows) {
        if (!remote_scope_allows_case(snapshot, r.id)) continue;
        auto ref = issue_remote_opaque_reference(database, binding, snapshot.snapshot_id, "case", r.id,
                                                 core::Json::object());
        if (!ref) return std::unexpected(ref.error());
        out.push_back({*ref, r.title, r.classification});
    }
    return out;
}

BindingResult<std::vector<RemoteCaseEntry>> search_remote_cases(const db::V5Database& database,
                                                                const RemoteAuthority& authority,
                                                                std::string_view keyword) {
    const auto k = core::trim_unicode_whitespace(keyword);
    if (k.empty() || core::count_scalars(k) > 100) return std::unexpected(BindingError{BindingError::Kind::InvalidInput, {}});
    auto all = list_remote_cases(database, authority);
    if (!all) return all;
    auto matching = [&](std::string_view word) {
        std::vector<RemoteCaseEntry> found;
        for (const auto& e : *all) {
            if (e.title.find(word) != std::string::npos) found.push_back(e);
        }
        return found;
    };
    auto found = matching(k);
    if (!found.empty()) return found;
    // "张三案。" finds "张三诉李四": punctuation and the word for case dropped.
    auto normal = normalize_command_text(k);
    for (std::string_view suffix : {"案件", "一案", "案"}) {
        if (normal.ends_with(suffix)) {
            normal.remove_suffix(suffix.size());
            break;
        }
    }
    if (normal.empty() || normal == k) return found;
    return matching(normal);
}

}  // namespace qm::feishu_bot
