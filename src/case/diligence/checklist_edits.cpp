// The lawyer's edits of a checklist: round-item judgements, priorities, the
// review of proposed matches and the steps of a round. Every write is one
// immediate transaction with a compare-and-set on the row's revision.
#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"
#include "case/diligence/checklist_common.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using Err = DiligenceChecklistError;
using checklist_detail::db_failed;
using checklist_detail::is_clean_id;
using checklist_detail::kStandardTemplate;

// One integer read in the transaction: none when no row.
std::expected<std::optional<std::int64_t>, Err> one_int(db::DbResult<db::Statement> st) {
    // Takes the query result together with its possible failure, so callers can pass a query
    // straight in. A failed query and a failed step both become persistence_failed.
    if (!st) return db_failed();
    auto row = st->step();
    if (!row) return db_failed();
    // The outer value is present and the inner one empty: the read succeeded but found nothing.
    // Callers turn this into not_found, apart from a failed read.
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(st->column_int64(0));
}

// Reads the edited row back through the checklist view, so the caller gets the same shape as the
// view shows. One of the two ids is given and the other left empty; the emptiness tests keep an
// empty id from matching a row whose own id is empty. It runs after the commit, so not_found from
// here means the view does not show the item and says nothing about the stored edit.
std::expected<DiligenceChecklistRow, Err> latest_row(db::Pool& pool, std::string_view space,
                                                     std::string_view project_id, std::string_view round_item_id,
                                                     std::string_view checklist_item_id) {
    auto view = load_latest_diligence_checklist_view(pool, space, project_id);
    if (!view) return std::unexpected(view.error());
    for (auto& g : view->groups)
        for (auto& r : g.items)
            if ((!round_item_id.empty() && r.round_item_id == round_item_id) ||
                (!checklist_item_id.empty() && r.checklist_item_id == checklist_item_id))
                return std::move(r);
    return std::unexpected(Err::not_found);
}

// Expects the edited table under the alias x, with case_id and data_space_id columns. A project
// that is archived or of another kind yields no row, so an edit of it ends as not_found.
constexpr std::string_view kActiveProject =
    "JOIN case_files c ON c.id = x.case_id AND c.data_space_id = x.data_space_id AND c.matter_kind = 'diligence' "
    "AND c.scenario = 'diligence' AND c.archived_at IS NULL";

}  // namespace

// Records the lawyer's judgement on a round item. The revision is read first to tell a missing
// item from a stale one, the update then repeats the revision in its WHERE clause, and the row is
// read back after the commit.
std::expected<DiligenceChecklistRow, DiligenceChecklistError> update_diligence_round_item(
    db::Pool& pool, std::string_view space, std::string_view principal, const UpdateDiligenceRoundItemInput& in) {
    // Stored revisions are compared with what the client last saw, so a number below 1 is rejected
    // as input before the database is touched.
    if (!is_clean_id(in.project_id) || !is_clean_id(in.round_item_id) || in.expected_revision < 1)
        return std::unexpected(Err::invalid_input);
    // Text consisting of blanks becomes none, so a note of spaces does not satisfy the requirement
    // below.
    const auto note = core::trimmed_or_none(in.note);
    const auto response = core::trimmed_or_none(in.response_text);
    // Calling an item missing or not applicable needs a reason in the note; pending and provided
    // do not.
    if ((in.status == ManualChecklistStatus::missing || in.status == ManualChecklistStatus::not_applicable) && !note)
        return std::unexpected(Err::invalid_input);
    // One judgement is stored as two columns. The starting values stand for pending. "missing"
    // sets received but leaves the resolution open, so the gap remains visible as unresolved,
    // whereas "provided" sets received and closed.
    std::string_view request_status = "draft", resolution = "open";
    switch (in.status) {
        case ManualChecklistStatus::pending: break;
        case ManualChecklistStatus::provided: request_status = "received", resolution = "closed"; break;
        case ManualChecklistStatus::missing: request_status = "received"; break;
        case ManualChecklistStatus::not_applicable: request_status = "waived", resolution = "not_applicable"; break;
    }
    const std::string now = core::now_rfc3339();
    {
        // The block closes the transaction before latest_row goes back to the pool for its own
        // reading.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        // The principal is verified on the transaction's own connection, so the permission and the
        // write belong to the same transaction.
        if (auto ok = verify_execution_principal(txn->conn(), space, principal); !ok) return std::unexpected(ok.error());
        auto revision = one_int(txn->conn().query("SELECT x.revision FROM diligence_round_item x " +
                                                      std::string(kActiveProject) +
                                                      " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3",
                                                  in.round_item_id, in.project_id, space));
        if (!revision) return std::unexpected(revision.error());
        if (!*revision) return std::unexpected(Err::not_found);
        // Example: two clients hold revision 4. The first update makes it 5; the second still
        // expects 4 and gets stale_revision, so it has to reload before it can overwrite anything.
        if (**revision != in.expected_revision) return std::unexpected(Err::stale_revision);
        // Note and response are both replaced, not merged: leaving one out of the input clears the
        // stored text.
        auto changed = txn->conn().execute(
            "UPDATE diligence_round_item SET request_status = ?1, resolution = ?2, note = ?3, response_text = ?4, "
            "revision = revision + 1, updated_at = ?5 WHERE id = ?6 AND case_id = ?7 AND data_space_id = ?8 "
            "AND revision = ?9",
            request_status, resolution, note, response, now, in.round_item_id, in.project_id, space,
            in.expected_revision);
        if (!changed) return db_failed();
        // Anything other than exactly one changed row returns before the commit.
        if (*changed != 1) return std::unexpected(Err::stale_revision);
        if (!txn->commit()) return db_failed();
    }
    return latest_row(pool, space, in.project_id, in.round_item_id, {});
}

// Sets or clears the priority of a checklist item, which belongs to the project and not to a
// single round. It uses the same sequence as the round-item edit: read the revision, update under
// that revision, commit, read back.
std::expected<DiligenceChecklistRow, DiligenceChecklistError> set_diligence_checklist_item_priority(
    db::Pool& pool, std::string_view space, std::string_view principal,
    const SetDiligenceChecklistItemPriorityInput& in) {
    if (!is_clean_id(in.project_id) || !is_clean_id(in.checklist_item_id) || in.expected_revision < 1)
        return std::unexpected(Err::invalid_input);
    const std::string now = core::now_rfc3339();
    // No priority in the input is stored as NULL. A template item cleared this way is open again
    // to apply_diligence_template_priorities, which fills only NULL priorities.
    const std::optional<std::string> priority =
        in.priority ? std::optional<std::string>(checklist_priority_text(*in.priority)) : std::nullopt;
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        if (auto ok = verify_execution_principal(txn->conn(), space, principal); !ok) return std::unexpected(ok.error());
        // An archived item is treated as absent, so it answers not_found even when the expected
        // revision is right.
        auto revision = one_int(txn->conn().query(
            "SELECT x.revision FROM diligence_checklist_item x " + std::string(kActiveProject) +
                " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3 AND x.archived_at IS NULL",
            in.checklist_item_id, in.project_id, space));
        if (!revision) return std::unexpected(revision.error());
        if (!*revision) return std::unexpected(Err::not_found);
        if (**revision != in.expected_revision) return std::unexpected(Err::stale_revision);
        auto changed = txn->conn().execute(
            "UPDATE diligence_checklist_item SET priority = ?1, revision = revision + 1, updated_at = ?2 "
            "WHERE id = ?3 AND case_id = ?4 AND data_space_id = ?5 AND archived_at IS NULL AND revision = ?6",
            priority, now, in.checklist_item_id, in.project_id, space, in.expected_revision);
        if (!changed) return db_failed();
        if (*changed != 1) return std::unexpected(Err::stale_revision);
        if (!txn->commit()) return db_failed();
    }
    return latest_row(pool, space, in.project_id, {}, in.checklist_item_id);
}

// Fills the priorities still unset on template items from the newest standard template and returns
// how many rows it changed. A priority already chosen is left alone, so a second run right after
// the first fills nothing. All updates share one transaction: a failure on any item returns before
// the commit.
std::expected<std::int64_t, DiligenceChecklistError> apply_diligence_template_priorities(
    db::Pool& pool, std::string_view space, std::string_view principal, std::string_view project_id) {
    if (!is_clean_id(project_id)) return std::unexpected(Err::invalid_input);
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return db_failed();
    db::Connection& c = txn->conn();
    if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
    // COUNT(*) gives a row even when nothing matches, so a missing or archived project shows up as
    // 0 here and not as an absent value.
    auto projects = one_int(c.query("SELECT COUNT(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND "
                                    "matter_kind = 'diligence' AND scenario = 'diligence' AND archived_at IS NULL",
                                    project_id, space));
    if (!projects) return std::unexpected(projects.error());
    if (*projects != 1) return std::unexpected(Err::not_found);
    // Seeding runs inside this transaction and before the template is read, so the query below can
    // already see templates added by it.
    if (auto seeded = seed_checklist_templates(c); !seeded) return std::unexpected(seeded.error());

    std::map<std::string, ChecklistPriority> by_key;
    {
        // Only the highest version of the standard template counts. An item created from an older
        // version takes its priority from the newest one if its key still exists there.
        auto st = c.query(
            "SELECT body_json FROM diligence_checklist_templates WHERE template_key = ?1 "
            "ORDER BY template_version DESC LIMIT 1",
            kStandardTemplate);
        if (!st) return db_failed();
        auto row = st->step();
        if (!row) return db_failed();
        if (!*row) return std::unexpected(Err::invalid_template);
        auto body = parse_embedded_template(st->column_text(0));
        if (!body) return std::unexpected(Err::invalid_template);
        // An item without a stated priority is entered as recommended, so it is still filled in
        // and counted. Should a key occur twice, the later entry wins.
        for (const auto& g : body->groups)
            for (const auto& item : g.items) by_key[item.key] = item.priority.value_or(ChecklistPriority::recommended);
    }
    // The ids are collected first and updated afterwards, so the table is not changed while a
    // SELECT is still walking over it.
    std::vector<std::pair<std::string, std::optional<std::string>>> unset;
    {
        // Selects live template items without a priority; items the lawyer added are never touched
        // here.
        auto st = c.query(
            "SELECT id, template_item_key FROM diligence_checklist_item WHERE data_space_id = ?1 AND case_id = ?2 "
            "AND source = 'template' AND archived_at IS NULL AND priority IS NULL",
            space, project_id);
        if (!st) return db_failed();
        for (;;) {
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) break;
            unset.emplace_back(st->column_text(0), st->column_optional_text(1));
        }
    }
    std::int64_t filled = 0;
    for (const auto& [id, key] : unset) {
        // Items without a template key, or with a key the newest template no longer has, keep
        // their unset priority and are not counted. With five unset items, one lacking a key and
        // one with an unknown key, the result is at most 3.
        if (!key) continue;
        auto it = by_key.find(*key);
        if (it == by_key.end()) continue;
        // The conditions of the SELECT are repeated, so a row that no longer meets them is left
        // alone. The revision goes up as in a manual edit, which makes a client still holding the
        // old number stale.
        auto changed = c.execute(
            "UPDATE diligence_checklist_item SET priority = ?1, revision = revision + 1, updated_at = ?2 "
            "WHERE id = ?3 AND data_space_id = ?4 AND case_id = ?5 AND source = 'template' AND archived_at IS NULL "
            "AND priority IS NULL",
            std::string(checklist_priority_text(it->second)), now, id, space, project_id);
        if (!changed) return db_failed();
        if (*changed == 1) ++filled;
    }
    if (!txn->commit()) return db_failed();
    return filled;
}

// ---------------------------------------------------------------- team events

namespace {

// Function-local statics are created on first use and in a thread-safe way, so a writer may be
// installed early without depending on the initialization order of other files.
std::mutex& team_event_writer_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to shared state; the caller must hold the mutex for as long as it uses it.
TeamEventWriter& team_event_writer() {
    static TeamEventWriter w;
    return w;
}

}  // namespace

// Replaces the current writer. Installing an empty one switches the events off, since
// append_team_event returns when there is nothing to call.
void install_team_event_writer(TeamEventWriter writer) {
    std::lock_guard lock(team_event_writer_mutex());
    team_event_writer() = std::move(writer);
}

// Passes an event to the installed writer, if there is one. Failure is logged and not returned,
// because callers in this file have already committed their change and must not report it as
// failed.
void append_team_event(db::Pool& pool, const TeamEvent& event) {
    TeamEventWriter writer;
    {
        // The writer is copied under the lock and called outside it. A slow writer then does not
        // hold up others, and one that installs a new writer does not deadlock on the mutex; a
        // call already under way finishes with the old writer.
        std::lock_guard lock(team_event_writer_mutex());
        writer = team_event_writer();
    }
    if (!writer) return;
    if (auto failed = writer(pool, event)) base::append_diagnostic_log_line("[team-events] append failed: " + *failed);
}

// Tells whether an item still needs attention, using two counts. One confirmed or rejected match
// settles it. Otherwise it is settled when no open round item is still in draft or requested,
// which includes an item that appears in no round at all.
std::expected<bool, std::string> is_checklist_item_settled(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view case_id,
                                                           std::string_view checklist_item_id) {
    // Both statements must use the same order of parameters: space, case, item. The prefix says in
    // the error text which of the two readings failed.
    auto count = [&](std::string_view prefix, std::string_view sql) -> std::expected<std::int64_t, std::string> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
        auto st = (*conn)->query(sql, data_space_id, case_id, checklist_item_id);
        if (!st) return std::unexpected(std::string(prefix) + st.error().text());
        auto row = st->step();
        // COUNT(*) should give a row, so its absence is reported as an error and not taken for
        // zero.
        if (!row || !*row)
            return std::unexpected(std::string(prefix) + (row ? db::DbError::row_not_found() : row.error()).text());
        // The number is copied out before the statement is reset, because column values belong to
        // the current row.
        const std::int64_t n = st->column_int64(0);
        st->reset();
        return n;
    };
    auto decided = count("读取本机匹配处置失败: ",
                         "SELECT count(*) FROM diligence_item_material_match m JOIN diligence_round_item r ON r.id = "
                         "m.round_item_id AND r.data_space_id = m.data_space_id AND r.case_id = m.case_id WHERE "
                         "m.data_space_id = ?1 AND m.case_id = ?2 AND r.item_id = ?3 AND m.disposition IN "
                         "('confirmed', 'rejected')");
    if (!decided) return std::unexpected(decided.error());
    // A decided match is enough on its own, so the second query is skipped.
    if (*decided > 0) return true;
    // An item judged missing is stored as received and open, so it is not counted as waiting; a
    // pending one is stored as draft and open, so it is.
    auto waiting = count("读取本机清单项状态失败: ",
                         "SELECT count(*) FROM diligence_round_item WHERE data_space_id = ?1 AND case_id = ?2 AND "
                         "item_id = ?3 AND resolution = 'open' AND request_status IN ('draft', 'requested')");
    if (!waiting) return std::unexpected(waiting.error());
    return *waiting == 0;
}

// Forms the key under which a saved document is known in team events. A missing or blank kind
// becomes "document", so " memo " with title "x" gives "memo:x" and a blank kind gives
// "document:x". Titles that are equal after collapsing and cutting to 80 share one key.
std::string workbench_document_artifact_key(std::optional<std::string_view> kind, std::string_view title) {
    const std::string_view trimmed_kind = kind ? core::trim_unicode_whitespace(*kind) : std::string_view();
    return (trimmed_kind.empty() ? std::string("document") : std::string(trimmed_kind)) + ":" +
           collapse_whitespace_truncate(title, 80);
}

TeamEvent saved_document_team_event(std::string_view case_id, std::optional<std::string_view> kind,
                                    std::string_view title) {
    TeamEvent e;
    e.event_kind = "artifact_saved";
    e.object_kind = "artifact";
    e.object_key = workbench_document_artifact_key(kind, title);
    // The readable summary cuts the title at 40, shorter than the 80 kept in the key, so two
    // documents with the same summary can still have different keys.
    e.summary = "保存了成果「" + collapse_whitespace_truncate(title, 40) + "」";
    e.local_case_id = std::string(case_id);
    return e;
}

// The event is keyed by the hash of the material, so corrections to the same content share a key
// whatever the path. The path only serves to make the summary readable.
TeamEvent index_card_corrected_team_event(std::string_view case_id, std::string_view source_sha256,
                                          std::optional<std::string_view> relative_path) {
    TeamEvent e;
    e.event_kind = "index_card_corrected";
    e.object_kind = "material";
    e.object_key = std::string(source_sha256);
    e.summary = "更正了一份材料索引卡";
    if (relative_path) {
        // Accepts both kinds of separator and keeps what follows the last one: "a/b\c.pdf" gives
        // "c.pdf". Without a separator the whole text is the name.
        const auto cut = relative_path->find_last_of("/\\");
        const std::string name =
            collapse_whitespace_truncate(cut == std::string_view::npos ? *relative_path : relative_path->substr(cut + 1), 80);
        // A path that ends in a separator leaves no name, and the general summary set above stays.
        if (!name.empty()) e.summary = "更正了材料索引卡：" + name;
    }
    e.local_case_id = std::string(case_id);
    return e;
}

std::string collapse_whitespace_truncate(std::string_view text, std::size_t max_chars) {
    return core::collapse_whitespace_truncate(text, max_chars);
}

// Trimming comes before hashing, so surrounding white space does not change the digest. The 16
// hexadecimal digits kept are 64 bits of the SHA-256.
std::string short_text_digest(std::string_view text) {
    return core::sha256_hex(core::trim_unicode_whitespace(text)).substr(0, 16);
}

// Gives an item a key that does not depend on its local row id. Group "g1" with template key "k2"
// becomes "g1.k2". An item marked custom, or lacking either part, is keyed by the digest of its
// title, so changing that title changes the key. An absent source does not count as custom.
std::string diligence_item_identity_key(std::optional<std::string_view> source,
                                        std::optional<std::string_view> group_key,
                                        std::optional<std::string_view> template_item_key, std::string_view title) {
    if (group_key && !group_key->empty() && template_item_key && !template_item_key->empty() &&
        source != std::optional<std::string_view>("custom"))
        return std::string(*group_key) + "." + std::string(*template_item_key);
    return "custom:" + short_text_digest(title);
}

namespace {
// Accepts exactly 64 hexadecimal digits in either case; it does not change the case of the
// letters.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
           });
}
}  // namespace

// Describes a reviewed match without using its local id: the item goes in by its identity key and
// the material by its fingerprint.
TeamEvent match_review_team_event(const ReviewDiligenceMatchInput& in, std::optional<std::string_view> source,
                                  std::optional<std::string_view> group_key,
                                  std::optional<std::string_view> template_item_key, std::string_view title,
                                  std::optional<std::string_view> source_sha256) {
    TeamEvent e;
    e.event_kind = in.confirm ? "match_confirmed" : "match_rejected";
    e.object_kind = "checklist_item";
    e.object_key = diligence_item_identity_key(source, group_key, template_item_key, title);
    e.summary = std::string(in.confirm ? "确认了 " : "拒绝了 ") + collapse_whitespace_truncate(title, 40) + " 的匹配";
    e.local_case_id = in.project_id;
    if (source_sha256) {
        const std::string_view fp = core::trim_unicode_whitespace(*source_sha256);
        // A value that is not a full 64-digit hash is left out, and the event goes ahead without a
        // fingerprint.
        if (is_hex64(fp)) e.source_fingerprint = std::string(fp);
    }
    return e;
}

// Confirms or rejects a proposed match. The decision is committed first; then the item and the
// material's hash are looked up for the team event, and finally the match is read back. Trouble
// while preparing the event is only logged, so it cannot undo or hide the review.
std::expected<DiligenceChecklistMatch, DiligenceChecklistError> review_diligence_match(
    db::Pool& pool, std::string_view space, std::string_view principal, const ReviewDiligenceMatchInput& in) {
    if (!is_clean_id(in.project_id) || !is_clean_id(in.match_id) || in.expected_revision < 1)
        return std::unexpected(Err::invalid_input);
    const std::string_view disposition = in.confirm ? "confirmed" : "rejected";
    const std::string now = core::now_rfc3339();
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        db::Connection& c = txn->conn();
        if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
        std::string stored;
        std::int64_t revision = 0;
        {
            // Disposition and revision are read in one statement, so both describe the same state
            // of the row.
            auto st = c.query("SELECT x.disposition, x.revision FROM diligence_item_material_match x " +
                                  std::string(kActiveProject) +
                                  " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3",
                              in.match_id, in.project_id, space);
            if (!st) return db_failed();
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) return std::unexpected(Err::not_found);
            stored = st->column_text(0);
            revision = st->column_int64(1);
        }
        // Staleness is tested before the state. If A confirms a candidate at revision 3, it moves
        // to 4, and B still holding 3 gets stale_revision. After reloading, B sends 4 and gets
        // state_conflict, because only a candidate can be reviewed; a decision is not reversed
        // here.
        if (revision != in.expected_revision) return std::unexpected(Err::stale_revision);
        if (stored != "candidate") return std::unexpected(Err::state_conflict);
        // One timestamp serves as both review time and update time. The WHERE clause repeats the
        // disposition and the revision, so the update itself also applies only to an undecided
        // match at the expected revision.
        auto changed = c.execute(
            "UPDATE diligence_item_material_match SET disposition = ?1, reviewed_by = ?2, reviewed_at = ?3, "
            "revision = revision + 1, updated_at = ?3 WHERE id = ?4 AND data_space_id = ?5 AND case_id = ?6 "
            "AND disposition = 'candidate' AND revision = ?7",
            disposition, principal, now, in.match_id, space, in.project_id, in.expected_revision);
        if (!changed) return db_failed();
        if (*changed != 1) return std::unexpected(Err::stale_revision);
        if (!txn->commit()) return db_failed();
    }

    // The review is committed by now. A failure returned from here on concerns only the reading
    // back, not the decision.
    auto pooled = pool.acquire();
    if (!pooled) return db_failed();
    db::Connection& c = pooled->get();
    {
        // Goes from the match to its round item and on to the checklist item, whose source, keys
        // and title make up the identity key of the event.
        auto st = c.query(
            "SELECT i.source, i.group_key, i.template_item_key, i.title FROM diligence_item_material_match m "
            "JOIN diligence_round_item ri ON ri.id = m.round_item_id AND ri.data_space_id = m.data_space_id "
            "AND ri.case_id = m.case_id JOIN diligence_checklist_item i ON i.id = ri.item_id "
            "AND i.data_space_id = ri.data_space_id AND i.case_id = ri.case_id "
            "WHERE m.id = ?1 AND m.data_space_id = ?2 AND m.case_id = ?3",
            in.match_id, space, in.project_id);
        // A failed query is given a placeholder of false, so that a failed query, a failed step
        // and a missing row all end in the same log line. No event is sent then, but the match is
        // still returned.
        auto row = st ? st->step() : db::DbResult<bool>(false);
        if (!st || !row || !*row) {
            base::append_diagnostic_log_line("[team-events] match item lookup missed after review");
        } else {
            const auto source = st->column_optional_text(0), group = st->column_optional_text(1),
                       item_key = st->column_optional_text(2);
            const std::string title = st->column_text(3);
            std::optional<std::string> sha;
            auto fp = c.query(
                "SELECT v.source_sha256 FROM diligence_item_material_match m JOIN source_views sv "
                "ON sv.id = m.source_view_id AND sv.data_space_id = m.data_space_id "
                "JOIN document_content_versions v ON v.id = sv.content_version_id AND v.data_space_id = sv.data_space_id "
                "WHERE m.id = ?1 AND m.data_space_id = ?2 AND m.case_id = ?3",
                in.match_id, space, in.project_id);
            // Carries a query failure over into the step's result type, so one test covers both
            // errors. No row is not an error: `sha` stays empty and the event goes out without a
            // fingerprint.
            auto fp_row = fp ? fp->step() : db::DbResult<bool>(std::unexpected(fp.error()));
            if (!fp_row) {
                base::append_diagnostic_log_line("[team-events] source_sha256_for_match failed: 读取匹配材料指纹失败: " +
                                                 fp_row.error().text());
            } else if (*fp_row) {
                sha = fp->column_optional_text(0);
            }
            // The views point into the local strings above, which outlive the call; the event
            // builder copies what it keeps.
            const auto as_view = [](const std::optional<std::string>& s) {
                return s ? std::optional<std::string_view>(*s) : std::nullopt;
            };
            append_team_event(pool, match_review_team_event(in, as_view(source), as_view(group), as_view(item_key),
                                                            title, as_view(sha)));
        }
    }
    // Reads the stored row again, so the answer carries the raised revision that the client needs
    // for its next request.
    auto st = c.query(
        "SELECT id, source_view_id, document_link_id, evidence_anchor, confidence, reason, disposition, revision "
        "FROM diligence_item_material_match WHERE id = ?1 AND data_space_id = ?2 AND case_id = ?3",
        in.match_id, space, in.project_id);
    if (!st) return db_failed();
    auto row = st->step();
    if (!row || !*row) return db_failed();
    // The values fill the struct by position, so the order of the selected columns and the order
    // of its fields must be changed together.
    return DiligenceChecklistMatch{st->column_text(0), st->column_text(1), st->column_text(2),
                                   st->column_optional_text(3), st->column_optional_double(4),
                                   st->column_optional_text(5), st->column_text(6), st->column_int64(7)};
}

// ---------------------------------------------------------------- round transitions

namespace {
// One row of the transition table: the name accepted from outside, the state required before, the
// state set, and the column that receives the time.
struct TransitionStep {
    std::string_view name, from, to, stamp;
};
// Rounds move in a single line: draft, sent, received, closed. Each transition has exactly one
// permitted starting state, so a step can be neither skipped nor repeated.
TransitionStep step_of(DiligenceRoundTransition t) {
    switch (t) {
        case DiligenceRoundTransition::sent: return {"sent", "draft", "sent", "sent_at"};
        case DiligenceRoundTransition::received: return {"received", "sent", "received", "replied_at"};
        case DiligenceRoundTransition::closed: return {"closed", "received", "closed", "closed_at"};
    }
    // Reached only by a value outside the three enumerators; it gives the function a result on
    // every path.
    return {"sent", "draft", "sent", "sent_at"};
}
}  // namespace

// Compares with the names in the transition table, so parsing and execution share one list. The
// match is exact, so "Sent" gives none. A new enumerator has to be added to this loop as well as
// to step_of.
std::optional<DiligenceRoundTransition> parse_diligence_round_transition(std::string_view text) {
    for (auto t : {DiligenceRoundTransition::sent, DiligenceRoundTransition::received, DiligenceRoundTransition::closed})
        if (step_of(t).name == text) return t;
    return std::nullopt;
}

core::Json round_transition_result_json(const DiligenceRoundTransitionResult& r) {
    core::Json j = core::Json::object();
    j["roundId"] = r.round_id;
    j["roundNo"] = r.round_no;
    j["kind"] = r.kind;
    j["state"] = r.state;
    j["revision"] = r.revision;
    return j;
}

// Sending and closing a round are announced, receiving is not. For round 2 being sent the key is
// "2" and the summary reads 发送了第2轮清单. The key is the round number, which unlike the row id means
// something outside this database.
std::optional<TeamEvent> round_transition_team_event(std::string_view case_id, std::int64_t round_no,
                                                     DiligenceRoundTransition t) {
    const std::string no = std::to_string(round_no);
    if (t == DiligenceRoundTransition::received) return std::nullopt;
    TeamEvent e;
    const bool sent = t == DiligenceRoundTransition::sent;
    e.event_kind = sent ? "checklist_sent" : "round_resolved";
    e.object_kind = "round";
    e.object_key = no;
    e.summary = std::string(sent ? "发送了第" : "关闭了第") + no + "轮清单";
    e.local_case_id = std::string(case_id);
    return e;
}

// Moves a round one step on, guarded by both its state and its revision. The event follows only
// after a successful commit.
std::expected<DiligenceRoundTransitionResult, DiligenceChecklistError> transition_diligence_round(
    db::Pool& pool, std::string_view space, std::string_view principal, std::string_view case_id,
    std::string_view round_id, std::int64_t expected_revision, DiligenceRoundTransition transition) {
    if (!is_clean_id(case_id) || !is_clean_id(round_id) || expected_revision < 1)
        return std::unexpected(Err::invalid_input);
    const TransitionStep step = step_of(transition);
    // The new state and revision are filled in ahead of the write. They hold because the update
    // sets this state and raises the revision by one only where it equals the expected one:
    // expecting 3 returns 4. Number and kind are added from the row below.
    DiligenceRoundTransitionResult result{std::string(round_id), 0, {}, std::string(step.to), expected_revision + 1};
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        db::Connection& c = txn->conn();
        if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
        std::string state;
        std::int64_t revision = 0;
        {
            auto st = c.query("SELECT x.round_no, x.kind, x.state, x.revision FROM diligence_round x " +
                                  std::string(kActiveProject) + " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3",
                              round_id, case_id, space);
            if (!st) return db_failed();
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) return std::unexpected(Err::not_found);
            result.round_no = st->column_int64(0);
            result.kind = st->column_text(1);
            state = st->column_text(2);
            revision = st->column_int64(3);
        }
        // An outdated client is told so before the state is judged; state_conflict therefore means
        // that the client's revision is current but the step does not fit, such as closing a round
        // that is only sent.
        if (revision != expected_revision) return std::unexpected(Err::stale_revision);
        if (state != step.from) return std::unexpected(Err::state_conflict);
        const std::string now = core::now_rfc3339();
        // The stamped column comes from the fixed table above, never from input.
        auto changed = c.execute("UPDATE diligence_round SET state = ?1, " + std::string(step.stamp) +
                                     " = ?2, updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND "
                                     "data_space_id = ?4 AND case_id = ?5 AND state = ?6 AND revision = ?7",
                                 step.to, now, round_id, space, case_id, step.from, expected_revision);
        if (!changed) return db_failed();
        // The update repeats the old state and revision in its WHERE clause; if no row was
        // changed, the function returns before the commit.
        if (*changed != 1) return std::unexpected(Err::stale_revision);
        if (!txn->commit()) return db_failed();
    }
    // The transaction has ended by this point, so no event is sent for a change that was not
    // committed, and the writer does not run while the write transaction is open.
    if (auto event = round_transition_team_event(case_id, result.round_no, transition))
        append_team_event(pool, *event);
    return result;
}

}  // namespace qm::diligence
