/*
 * Lists the pending memory candidates, settles one of them by the user's decision, and claims the
 * daily reminder about those still open. Each entry point first resolves the data space and limits
 * its queries to it. A candidate leaves 'pending' once: rejecting takes one guarded update, while
 * the accepting actions write the memory and the candidate's new status in one transaction. Every
 * status update repeats the pending condition and checks the number of changed rows, so of two
 * simultaneous decisions only one succeeds.
 */
#include "models/assistant_memory/candidates.h"

#include <fmt/format.h>

#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"

namespace qm::assistant_memory {

namespace {

using Fail = std::unexpected<std::string>;
using core::Json;

constexpr std::string_view kAlreadyResolved = "这条候选已经处理，请刷新后查看";
constexpr std::string_view kTargetChanged = "原记忆已变化，请刷新后再确认";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }
// A missing value becomes a JSON null, so the key is still present in the output.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The optional fields are those read from columns that may be null. The conversation label is not
// a column of the candidate table; it comes from the join in the select below.
struct Candidate {
    std::string id, data_space_id, scope;
    std::optional<std::string> case_id;
    std::string category, content;
    std::optional<std::string> applies_to, targets_memory_id, supersede_reason;
    std::string source_kind, source_conversation_id, source_conversation_label, source_turn_id, status, created_at;
};

// The column order is a contract with read_candidate, which reads by index from 0 to 14. The left
// join keeps a candidate whose conversation no longer exists, and COALESCE then supplies the
// label. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kCandidateSelect =
    "SELECT candidate.id, candidate.data_space_id, candidate.scope, candidate.case_id, candidate.category, "
    "candidate.content, candidate.applies_to, candidate.targets_memory_id, candidate.supersede_reason, "
    "candidate.source_kind, candidate.source_conversation_id, COALESCE(conversation.title, '来源对话'), "
    "candidate.source_turn_id, candidate.status, candidate.created_at FROM assistant_memory_candidates candidate "
    "LEFT JOIN workbench_conversations conversation ON conversation.id = candidate.source_conversation_id "
    "AND conversation.data_space_id = candidate.data_space_id ";

// The indexes follow kCandidateSelect. A column added in the middle of the select shifts all later
// ones here; the label, for example, is index 11.
db::DbResult<Candidate> read_candidate(const db::Statement& s) {
    Candidate c;
    c.id = QM_TRY(s.get<std::string>(0));
    c.data_space_id = QM_TRY(s.get<std::string>(1));
    c.scope = QM_TRY(s.get<std::string>(2));
    c.case_id = QM_TRY(s.get<std::optional<std::string>>(3));
    c.category = QM_TRY(s.get<std::string>(4));
    c.content = QM_TRY(s.get<std::string>(5));
    c.applies_to = QM_TRY(s.get<std::optional<std::string>>(6));
    c.targets_memory_id = QM_TRY(s.get<std::optional<std::string>>(7));
    c.supersede_reason = QM_TRY(s.get<std::optional<std::string>>(8));
    c.source_kind = QM_TRY(s.get<std::string>(9));
    c.source_conversation_id = QM_TRY(s.get<std::string>(10));
    c.source_conversation_label = QM_TRY(s.get<std::string>(11));
    c.source_turn_id = QM_TRY(s.get<std::string>(12));
    c.status = QM_TRY(s.get<std::string>(13));
    c.created_at = QM_TRY(s.get<std::string>(14));
    return c;
}

Json candidate_json(const Candidate& c, Json target) {
    Json j = Json::object();
    j["id"] = c.id;
    j["dataSpaceId"] = c.data_space_id;
    j["scope"] = c.scope;
    j["caseId"] = opt(c.case_id);
    j["category"] = c.category;
    j["content"] = c.content;
    j["appliesTo"] = opt(c.applies_to);
    j["targetsMemoryId"] = opt(c.targets_memory_id);
    j["supersedeReason"] = opt(c.supersede_reason);
    j["sourceKind"] = c.source_kind;
    j["sourceConversationId"] = c.source_conversation_id;
    j["sourceConversationLabel"] = c.source_conversation_label;
    j["sourceTurnId"] = c.source_turn_id;
    j["status"] = c.status;
    j["createdAt"] = c.created_at;
    j["targetMemory"] = std::move(target);
    return j;
}

// A missing reason counts as invalid too, so a replacement can't go on without one.
bool is_reason(const std::optional<std::string>& r) {
    return r && (*r == "overturn" || *r == "expand" || *r == "narrow");
}

}  // namespace

MemoryResult<Json> list_assistant_memory_candidates(const db::V5Database& database) {
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    // The lambda collects database errors in one place, where they get a single prefix. Its
    // connection and statement also end with it, before the loop below reads the target memories
    // through the database again.
    auto rows = [&]() -> db::DbResult<std::vector<Candidate>> {
        auto conn = QM_TRY(database.acquire());
        // Newest first; the id settles the order of candidates created at the same time, so the
        // list stays stable between calls.
        auto stmt = QM_TRY(conn->query(std::string(kCandidateSelect) +
                                           "WHERE candidate.data_space_id = ? AND candidate.status = 'pending' "
                                           "ORDER BY candidate.created_at DESC, candidate.id DESC",
                                       *space));
        std::vector<Candidate> out;
        while (QM_TRY(stmt.step())) out.push_back(QM_TRY(read_candidate(stmt)));
        return out;
    }();
    if (!rows) return Fail(db_text("读取待确认 AI 记忆失败：", rows.error()));
    Json out = Json::array();
    for (const auto& c : *rows) {
        // The target stays null when the candidate names none, and also when the named memory
        // isn't found. In the second case targetsMemoryId still holds the id, which lets a reader
        // tell the two apart.
        Json target = nullptr;
        if (c.targets_memory_id) {
            auto memory = load_assistant_memory(database, *c.targets_memory_id, *space);
            if (!memory) return Fail(memory.error());
            if (*memory) target = memory_json(**memory);
        }
        out.push_back(candidate_json(c, std::move(target)));
    }
    return out;
}

// Rejecting returns a JSON null, the other actions return the new memory. The input can override
// category, wording and range; whatever it leaves out comes from the candidate.
MemoryResult<Json> resolve_assistant_memory_candidate(const db::V5Database& database,
                                                      const ResolveAssistantMemoryCandidateInput& input) {
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    auto read = [&]() -> db::DbResult<std::optional<Candidate>> {
        auto conn = QM_TRY(database.acquire());
        auto stmt = QM_TRY(conn->query(std::string(kCandidateSelect) +
                                           "WHERE candidate.id = ? AND candidate.data_space_id = ?",
                                       input.id, *space));
        if (!QM_TRY(stmt.step())) return std::optional<Candidate>();
        return std::optional<Candidate>(QM_TRY(read_candidate(stmt)));
    }();
    if (!read) return Fail(db_text("读取 AI 记忆候选失败：", read.error()));
    if (!*read) return Fail(std::string("AI 记忆候选不存在"));
    const Candidate& candidate = **read;
    // An early answer for the common case. The candidate was read outside the transaction, so the
    // status is checked again in the updates below.
    if (candidate.status != "pending") return Fail(std::string(kAlreadyResolved));

    if (input.action == "reject") {
        const std::string now = core::now_rfc3339();
        auto conn = database.acquire();
        if (!conn) return Fail(db_text("丢弃 AI 记忆候选失败：", conn.error()));
        // One statement is enough here, since rejecting touches no memory and needs no valid
        // category. The pending condition makes it change 0 rows if another call got there first.
        auto changed = (*conn)->execute(
            "UPDATE assistant_memory_candidates SET status = 'rejected', resolved_at = ? "
            "WHERE id = ? AND data_space_id = ? AND status = 'pending'",
            now, input.id, *space);
        if (!changed) return Fail(db_text("丢弃 AI 记忆候选失败：", changed.error()));
        if (*changed != 1) return Fail(std::string(kAlreadyResolved));
        return Json(nullptr);
    }

    // The category given by the user wins over the candidate's. If the outcome is still
    // needs_review, nothing is accepted until a real category is chosen.
    const std::string category = normalize_memory_category(input.category ? input.category : candidate.category);
    if (category == "needs_review") return Fail(std::string("请先为候选选择正确分类"));
    const std::string now = core::now_rfc3339();
    // An immediate transaction takes SQLite's write lock at the start. No other writer can then
    // change the target memory between the checks below and the updates that rely on them.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(db_text("开始候选确认事务失败：", txn.error()));
    // The new memory takes its data space, scope and case from the candidate. The input has no say
    // in these.
    const CandidateOrigin origin{candidate.data_space_id, candidate.scope, candidate.case_id};
    // Refers to one of the two texts without a copy. Edited text that is present but empty is
    // still used; it does not fall back to the candidate's wording.
    const std::string& wording = input.content ? *input.content : candidate.content;
    std::string new_id;

    if (input.action == "keep_both") {
        if (!candidate.targets_memory_id) return Fail(std::string("这条候选没有需要并排保留的现有记忆"));
        const std::string& target = *candidate.targets_memory_id;
        // Both ranges must be filled in for keep_both. There is no fallback to the candidate's own
        // range here, unlike in the other two actions.
        const auto old_applies = non_empty_trimmed(input.old_applies_to);
        if (!old_applies) return Fail(std::string("请写清现有记忆的适用范围"));
        const auto new_applies = non_empty_trimmed(input.new_applies_to);
        if (!new_applies) return Fail(std::string("请写清新记忆的适用范围"));
        // The current text is read inside the transaction because the updated content is composed
        // from it. No result means that the memory is gone or no longer active, and the user is
        // asked to refresh.
        auto existing = [&]() -> db::DbResult<std::optional<std::string>> {
            auto stmt = QM_TRY((*txn)->query(
                "SELECT content FROM assistant_memories WHERE id = ? AND data_space_id = ? AND status = 'active'", target,
                *space));
            if (!QM_TRY(stmt.step())) return std::optional<std::string>();
            return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
        }();
        if (!existing) return Fail(db_text("读取现有记忆失败：", existing.error()));
        if (!*existing) return Fail(std::string(kTargetChanged));
        auto narrowed = compose_memory_content(**existing, old_applies);
        if (!narrowed) return Fail(narrowed.error());
        // The range goes into the content as well as its own column, so both must be written
        // together. The changed rows need no check, since the read above found this row active
        // under the same write lock.
        if (auto r = (*txn)->execute("UPDATE assistant_memories SET content = ?, applies_to = ?, updated_at = ? "
                                     "WHERE id = ? AND data_space_id = ? AND status = 'active'",
                                     *narrowed, *old_applies, now, target, *space);
            !r)
            return Fail(db_text("保存现有记忆适用范围失败：", r.error()));
        auto text = compose_memory_content(wording, new_applies);
        if (!text) return Fail(text.error());
        // Target and reason are left empty because neither memory supersedes the other; both
        // remain active.
        auto id = insert_assistant_memory(*txn, origin, category, *text, new_applies, std::nullopt, std::nullopt, now);
        if (!id) return Fail(id.error());
        new_id = std::move(*id);
    } else if (input.action == "replace") {
        if (!candidate.targets_memory_id) return Fail(std::string("这条候选没有可替代的现有记忆"));
        const std::string& target = *candidate.targets_memory_id;
        // The reason comes from the candidate and can't be supplied with the decision, so a
        // candidate stored without a valid one can't be used as a replacement.
        if (!is_reason(candidate.supersede_reason)) return Fail(std::string("请先说明是推翻、扩张还是收窄"));
        const std::string reason = *candidate.supersede_reason;
        // Checks the target before anything is written, so a memory that was superseded meanwhile
        // is not replaced a second time.
        auto active = [&]() -> db::DbResult<bool> {
            auto stmt = QM_TRY((*txn)->query(
                "SELECT 1 FROM assistant_memories WHERE id = ? AND data_space_id = ? AND status = 'active'", target,
                *space));
            return QM_TRY(stmt.step());
        }();
        if (!active) return Fail(db_text("核对现有记忆失败：", active.error()));
        if (!*active) return Fail(std::string(kTargetChanged));
        // A range that is present in the input wins even when it is blank, and is then dropped by
        // the trim. With the candidate's range "合同", an input of " " leaves the new memory without
        // a range, while an absent input keeps "合同".
        const auto applies = non_empty_trimmed(input.applies_to ? input.applies_to : candidate.applies_to);
        auto text = compose_memory_content(wording, applies);
        if (!text) return Fail(text.error());
        // The insert comes first because the history row below needs the new id. The new memory
        // also records its target and reason.
        auto id = insert_assistant_memory(*txn, origin, category, *text, applies, target, reason, now);
        if (!id) return Fail(id.error());
        new_id = std::move(*id);
        // The old memory is kept with a new status and not deleted, so the history row still has a
        // predecessor to point to.
        if (auto r = (*txn)->execute("UPDATE assistant_memories SET status = 'superseded', updated_at = ? "
                                     "WHERE id = ? AND data_space_id = ? AND status = 'active'",
                                     now, target, *space);
            !r)
            return Fail(db_text("替代现有 AI 记忆失败：", r.error()));
        if (auto r = (*txn)->execute(
                "INSERT INTO assistant_memory_supersession_history (id, data_space_id, predecessor_memory_id, "
                "successor_memory_id, reason, action, created_at) VALUES (?, ?, ?, ?, ?, 'replace', ?)",
                core::new_uuid_v4(), *space, target, new_id, reason, now);
            !r)
            return Fail(db_text("记录 AI 记忆替代关系失败：", r.error()));
    } else if (input.action == "accept") {
        // Accepting ignores targets_memory_id. A candidate that names an existing memory becomes
        // one more active memory, and the existing one stays as it is.
        const auto applies = non_empty_trimmed(input.applies_to ? input.applies_to : candidate.applies_to);
        auto text = compose_memory_content(wording, applies);
        if (!text) return Fail(text.error());
        auto id = insert_assistant_memory(*txn, origin, category, *text, applies, std::nullopt, std::nullopt, now);
        if (!id) return Fail(id.error());
        new_id = std::move(*id);
    } else {
        // An unknown action ends here with nothing written, although the transaction has already
        // begun.
        return Fail(std::string("未知的候选处理方式"));
    }

    // Links the candidate to the memory made from it. This runs in the same transaction as the
    // insert, so a candidate can't be marked accepted without its memory being stored.
    auto settled = (*txn)->execute(
        "UPDATE assistant_memory_candidates SET status = 'accepted', accepted_memory_id = ?, resolved_at = ? "
        "WHERE id = ? AND data_space_id = ? AND status = 'pending'",
        new_id, now, input.id, *space);
    if (!settled) return Fail(db_text("确认 AI 记忆候选失败：", settled.error()));
    // Another call settled the candidate after it was first read. Returning before the commit
    // means that the memory inserted above is not committed either.
    if (*settled != 1) return Fail(std::string(kAlreadyResolved));
    if (auto c = txn->commit(); !c) return Fail(db_text("提交候选确认事务失败：", c.error()));
    // Reads the stored row back, so the answer shows what was saved and not the input. The
    // decision is already committed here; an error from this point on concerns only the reading.
    auto memory = load_assistant_memory(database, new_id, *space);
    if (!memory) return Fail(memory.error());
    if (!*memory) return Json(nullptr);
    return memory_json(**memory);
}

// Uses the local calendar day, so the reminder day changes at local midnight and not at midnight
// UTC. The zero padding gives each day one spelling, such as 2026-03-05, which matters because the
// claim compares days as text.
std::string local_reminder_date(core::SystemTime now) {
    const core::CivilDateTime local = core::to_local(now);
    return fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
}

// Asking for the reminder also uses it up: the call that gets show set has claimed that day for
// the data space. The count is filled in either way.
MemoryResult<MemoryCandidateReminderClaim> claim_assistant_memory_candidate_reminder(const db::V5Database& database,
                                                                                     std::string_view today) {
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    auto count = [&]() -> db::DbResult<std::int64_t> {
        auto conn = QM_TRY(database.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT COUNT(*) FROM assistant_memory_candidates WHERE data_space_id = ? AND status = 'pending'", *space));
        QM_TRY(stmt.step_row());
        return QM_TRY(stmt.get<std::int64_t>(0));
    }();
    if (!count) return Fail(db_text("读取 AI 记忆待确认数量失败：", count.error()));
    auto any = [&]() -> db::DbResult<bool> {
        auto conn = QM_TRY(database.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT EXISTS (SELECT 1 FROM assistant_memory_candidates WHERE data_space_id = ? AND status = 'pending')",
            *space));
        QM_TRY(stmt.step_row());
        return QM_TRY(stmt.get<bool>(0));
    }();
    if (!any) return Fail(db_text("读取 AI 记忆待确认状态失败：", any.error()));
    MemoryCandidateReminderClaim claim;
    claim.pending_count = *count;
    // With nothing pending no row is written, so the day stays unclaimed and a candidate that
    // arrives later the same day can still bring up the reminder.
    if (!*any) return claim;
    auto changed = [&]() -> db::DbResult<std::int64_t> {
        auto conn = QM_TRY(database.acquire());
        // One statement both tests and records the day, so two calls can't both claim it. The
        // first claim inserts a row and changes 1. A second call with 2026-03-05 finds the same
        // day stored, its WHERE fails and it changes 0. A call with 2026-03-06 updates the row and
        // changes 1 again. Any different day counts, an earlier one too.
        return QM_TRY(conn->execute(
            "INSERT INTO assistant_memory_candidate_reminders (data_space_id, last_reminded_on, updated_at) "
            "VALUES (?, ?, ?) ON CONFLICT (data_space_id) DO UPDATE SET "
            "last_reminded_on = excluded.last_reminded_on, updated_at = excluded.updated_at "
            "WHERE assistant_memory_candidate_reminders.last_reminded_on <> excluded.last_reminded_on",
            *space, std::string(today), core::now_rfc3339()));
    }();
    if (!changed) return Fail(db_text("记录 AI 记忆待确认提醒失败：", changed.error()));
    claim.show = *changed == 1;
    return claim;
}

}  // namespace qm::assistant_memory
