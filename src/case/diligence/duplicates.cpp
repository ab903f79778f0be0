// Content duplicates among a project's materials: every copy of the same
// bytes but one points at the copy that stays, derived afresh from the
// content fingerprints and written only where a mark differs.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

// The lawyer's locked card first, then the card of the link's active source
// view, then the newest.
constexpr std::string_view kCurrentCardCondition =
    "card.id = (SELECT c2.id FROM diligence_material_index c2 WHERE c2.data_space_id = card.data_space_id AND "
    "c2.case_id = card.case_id AND c2.document_link_id = card.document_link_id ORDER BY c2.user_locked DESC, "
    "(c2.source_view_id = (SELECT sv.id FROM source_views sv WHERE sv.data_space_id = c2.data_space_id AND "
    "sv.document_link_id = c2.document_link_id AND sv.state = 'active' ORDER BY sv.revision DESC, sv.id DESC "
    "LIMIT 1)) DESC, c2.updated_at DESC, c2.id DESC LIMIT 1)";

}  // namespace

// The current cards of one project whose source view, content version and
// document link all exist in its data space. A link's canonical path stands
// for a missing binding only when it is relative.
std::string duplicate_candidates_sql() {
    // Bind ?1 to the data space and ?2 to the project. The reader in
    // reconcile_diligence_content_duplicates takes columns by position, so the select order here
    // and the indexes there must change together. A missing binding keeps its card through the
    // LEFT JOIN, and a missing fingerprint comes back as '', which the planner leaves out of every
    // group. char(92) is the backslash.
    return fmt::format(
        "SELECT card.id, card.document_link_id, card.user_locked, card.duplicate_of, COALESCE(binding.relative_path, "
        "CASE WHEN substr(link.canonical_path, 1, 1) = '/' OR instr(link.canonical_path, char(92)) > 0 OR "
        "link.canonical_path GLOB '[A-Za-z]:*' THEN '' ELSE link.canonical_path END), COALESCE(version.source_sha256, "
        "'') FROM diligence_material_index card "
        "JOIN source_views view ON view.id = card.source_view_id AND view.data_space_id = card.data_space_id "
        "JOIN document_content_versions version ON version.id = view.content_version_id AND version.data_space_id = "
        "card.data_space_id "
        "JOIN document_links link ON link.id = card.document_link_id AND link.data_space_id = card.data_space_id AND "
        "link.case_file_id = card.case_id "
        "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = card.source_view_id AND "
        "binding.data_space_id = card.data_space_id "
        "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND {}",
        kCurrentCardCondition);
}

// The condition names its outer table as card, so a query that embeds it must use that alias for
// diligence_material_index.
std::string_view current_index_card_condition() { return kCurrentCardCondition; }

// Works on the rows alone and returns just the differences from the marks they already carry, so a
// second run over updated rows yields nothing. A change with no duplicate_of clears a mark. For
// example, unlocked cards a.pdf (link L1) and b.pdf (link L2) with one fingerprint and no marks
// give a single change: the card of b.pdf gets L1.
std::vector<DuplicateMarkChange> plan_duplicate_marks(const std::vector<DuplicateCandidateRow>& rows) {
    // Groups by trimmed fingerprint, each in reading order.
    std::map<std::string, std::vector<const DuplicateCandidateRow*>> groups;
    for (const auto& row : rows) {
        const std::string key(core::trim_unicode_whitespace(row.source_sha256));
        // Without this test all materials lacking a fingerprint would count as copies of each
        // other. A blank link id could not serve as a mark. Rows skipped here still reach the last
        // loop, which clears old marks.
        if (key.empty() || core::is_blank(row.document_link_id)) continue;
        groups[key].push_back(&row);
    }
    std::vector<DuplicateMarkChange> changes;
    std::set<std::string> grouped;
    for (auto& [key, members] : groups) {
        if (members.size() < 2) continue;
        // Byte order of the UTF-8 texts, as std::string compares them.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            // The query has no ORDER BY, so the choice of primary rests on this order. Link id and
            // card id break ties between equal paths, which keeps the same primary from run to
            // run.
            return std::tie(a->relative_path, a->document_link_id, a->id) <
                   std::tie(b->relative_path, b->document_link_id, b->id);
        });
        const DuplicateCandidateRow& primary = *members.front();
        const std::string& mark = primary.document_link_id;
        // Locked members are recorded too, and so is the primary; the last loop must leave the
        // whole group alone, or it would clear marks just planned.
        for (const auto* m : members) grouped.insert(m->id);
        // The card that stays must not point at another one. This matters when a former copy moves
        // to the front, say after the old primary was removed.
        if (!primary.user_locked && primary.duplicate_of) changes.push_back({primary.id, std::nullopt});
        for (std::size_t i = 1; i < members.size(); ++i) {
            const auto& copy = *members[i];
            // An absent mark compares unequal to any string, so an unmarked copy falls through and
            // gets one. A locked copy keeps whatever it has, even a mark naming another link.
            if (copy.user_locked || copy.duplicate_of == mark) continue;
            changes.push_back({copy.id, mark});
        }
    }
    // Marks that no group accounts for any more.
    for (const auto& row : rows) {
        // Covers cards whose fingerprint became unique or blank: with two copies reduced to one,
        // the survivor loses its mark here.
        if (row.user_locked || grouped.contains(row.id)) continue;
        if (row.duplicate_of && !core::is_blank(*row.duplicate_of)) changes.push_back({row.id, std::nullopt});
    }
    return changes;
}

std::expected<void, std::string> reconcile_diligence_content_duplicates(db::Pool& pool, std::string_view data_space_id,
                                                                        std::string_view project_id) {
    std::vector<DuplicateCandidateRow> rows;
    {
        // The lambda gives QM_TRY a function to return from, so every read error ends up in the
        // one message below. Its connection and statement go out of scope before the write
        // transaction asks the pool for a connection.
        auto read = [&]() -> db::DbResult<void> {
            auto conn = QM_TRY(pool.acquire());
            auto st = QM_TRY(conn->prepare(duplicate_candidates_sql()));
            QM_TRY(st.bind(1, data_space_id));
            QM_TRY(st.bind(2, project_id));
            while (QM_TRY(st.step())) {
                DuplicateCandidateRow r;
                r.id = st.column_text(0);
                r.document_link_id = st.column_text(1);
                r.user_locked = st.column_int64(2) != 0;
                // NULL stays an empty optional, which the planner tells apart from a stored text.
                if (!st.column_is_null(3)) r.duplicate_of = st.column_text(3);
                r.relative_path = st.column_text(4);
                r.source_sha256 = st.column_text(5);
                rows.push_back(std::move(r));
            }
            return {};
        };
        if (auto done = read(); !done) return std::unexpected("读取尽调内容指纹失败:" + done.error().text());
    }
    const auto changes = plan_duplicate_marks(rows);
    // With nothing to change, no write transaction is opened and updated_at stays as it was.
    if (changes.empty()) return {};
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开启尽调判重事务失败:" + txn.error().text());
    for (const auto& change : changes) {
        // The rows were read before this transaction began, so user_locked is tested again: a card
        // locked in between keeps its mark. Such a card, or one deleted meanwhile, changes zero
        // rows, and that is accepted.
        auto changed = (*txn)->execute(
            "UPDATE diligence_material_index SET duplicate_of = ?1, updated_at = ?2 WHERE id = ?3 AND data_space_id = "
            "?4 AND case_id = ?5 AND user_locked = 0",
            change.duplicate_of, now, change.index_id, data_space_id, project_id);
        if (!changed) return std::unexpected("写入尽调重复标记失败:" + changed.error().text());
        if (*changed > 1) return std::unexpected(std::string("尽调重复标记写到了多行"));
    }
    if (auto done = txn->commit(); !done) return std::unexpected("提交尽调判重失败:" + done.error().text());
    return {};
}

// For callers that must go on when marking fails: the error goes to the diagnostic log and is not
// reported back. The next successful run derives the marks anew.
void reconcile_diligence_content_duplicates_or_log(db::Pool& pool, std::string_view data_space_id,
                                                   std::string_view project_id) {
    if (auto done = reconcile_diligence_content_duplicates(pool, data_space_id, project_id); !done)
        base::append_diagnostic_log_line("[diligence-duplicates] reconcile skipped: " + done.error());
}

}  // namespace qm::diligence
