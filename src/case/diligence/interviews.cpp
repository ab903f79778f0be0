// Interview questions of a supplement round: the lawyer's own, and those
// the outline draws from the round's requests. A round holds a question
// once, compared by its key; a deleted question keeps its key reserved.
#include <array>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/checklist_common.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using Err = DiligenceChecklistError;
using checklist_detail::db_failed;
using checklist_detail::each_row;
using checklist_detail::is_clean_id;
using checklist_detail::kLiveDiligenceProject;

// Keeps three outcomes apart: no text is a success holding an empty optional, acceptable text is a
// success holding the checked form, and text that fails the check is an error. A blank owner is
// therefore refused and not read as "no owner".
std::expected<std::optional<std::string>, Err> optional_text(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    auto checked = interview_text(*text);
    if (!checked) return std::unexpected(Err::invalid_input);
    return std::optional<std::string>(std::move(*checked));
}

// The next position of the round, deleted questions included.
std::expected<std::int64_t, Err> next_sort_order(db::Connection& c, std::string_view space, std::string_view case_id,
                                                 std::string_view round_id) {
    // A round without questions starts at 0, and one whose highest position is 4 goes on with 5.
    // Callers run this inside their immediate transaction, so no other writer can take the same
    // position before the insert.
    std::int64_t next = 0;
    if (!each_row(c.query("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM diligence_interview_item WHERE "
                          "data_space_id = ?1 AND case_id = ?2 AND round_id = ?3",
                          space, case_id, round_id),
                  [&](db::Statement& st) { next = st.column_int64(0); }))
        return db_failed();
    return next;
}

// Reads the item back after the commit, through the loader that also serves whole rounds, so the
// caller gets it in the same form. If it was deleted in the meantime, the result is not_found
// although the write succeeded.
std::expected<DiligenceInterviewItem, Err> reload_item(db::Pool& pool, std::string_view space,
                                                       std::string_view case_id, std::string_view round_id,
                                                       std::string_view item_id) {
    auto pooled = pool.acquire();
    if (!pooled) return db_failed();
    auto items = load_round_interview_items(pooled->get(), space, case_id, round_id);
    if (!items) return std::unexpected(items.error());
    for (auto& item : *items)
        if (item.id == item_id) return std::move(item);
    return std::unexpected(Err::not_found);
}

// The status "answered" is accepted only together with an answer. The other four are accepted with
// or without one, so an item may be closed unanswered.
bool is_interview_status(std::string_view status, bool answered) {
    static constexpr std::array<std::string_view, 4> kStatuses{"draft", "asked", "closed", "confirmed"};
    for (auto s : kStatuses)
        if (s == status) return true;
    return answered && status == "answered";
}

}  // namespace

std::expected<DiligenceInterviewItem, DiligenceChecklistError> create_diligence_interview_item(
    db::Pool& pool, std::string_view space, std::string_view principal, const CreateDiligenceInterviewItemInput& in) {
    auto question = interview_text(in.question);
    if (!question) return std::unexpected(Err::invalid_input);
    auto owner = optional_text(in.owner);
    if (!owner) return std::unexpected(owner.error());
    const std::string key = interview_question_key(*question);
    // A text of nothing but closing marks, such as "？？", leaves an empty key. All such texts would
    // count as the same question, so they are refused.
    if (key.empty()) return std::unexpected(Err::invalid_input);
    const std::string id = core::new_uuid_v4();
    {
        // The write lock is taken at the start, so the round check, the position and the insert
        // all see the same state.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        db::Connection& c = txn->conn();
        if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
        std::int64_t rounds = 0;
        // The shared condition for a live project is written against the alias x, so the round
        // table has to carry that name. Only supplement rounds are counted; the initial round
        // gives 0 and ends in not_found. The round's state is not looked at.
        if (!each_row(c.query("SELECT COUNT(*) FROM diligence_round x " + std::string(kLiveDiligenceProject) +
                                  " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3 AND x.kind = "
                                  "'supplement'",
                              in.round_id, in.project_id, space),
                      [&](db::Statement& st) { rounds = st.column_int64(0); }))
            return db_failed();
        if (rounds != 1) return std::unexpected(Err::not_found);
        auto position = next_sort_order(c, space, in.project_id, in.round_id);
        if (!position) return std::unexpected(position.error());
        const std::string now = core::now_rfc3339();
        // A failed insert is reported as state_conflict, the answer for a key the round already
        // holds. That includes keys of deleted questions, whose rows are still in the table.
        if (!c.execute("INSERT INTO diligence_interview_item (id, data_space_id, case_id, round_id, question, status, "
                       "owner, sort_order, revision, created_at, updated_at, normalized_question) VALUES (?1, ?2, ?3, "
                       "?4, ?5, 'draft', ?6, ?7, 1, ?8, ?8, ?9)",
                       id, space, in.project_id, in.round_id, *question, *owner, *position, now, key))
            return std::unexpected(Err::state_conflict);
        if (!txn->commit()) return db_failed();
    }
    return reload_item(pool, space, in.project_id, in.round_id, id);
}

// Replaces the question, status, answer and owner as a whole: an answer or owner left out is
// cleared, not kept. The key is computed again from the new question, so a rename is held to the
// same uniqueness as a new question.
std::expected<DiligenceInterviewItem, DiligenceChecklistError> update_diligence_interview_item(
    db::Pool& pool, std::string_view space, std::string_view principal, const UpdateDiligenceInterviewItemInput& in) {
    auto question = interview_text(in.question);
    if (!question) return std::unexpected(Err::invalid_input);
    auto answer = optional_text(in.answer);
    if (!answer) return std::unexpected(answer.error());
    auto owner = optional_text(in.owner);
    if (!owner) return std::unexpected(owner.error());
    if (!is_interview_status(in.status, answer->has_value()) || in.expected_revision < 1)
        return std::unexpected(Err::invalid_input);
    const std::string key = interview_question_key(*question);
    std::string round_id;
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        db::Connection& c = txn->conn();
        if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
        bool found = false;
        // This lookup tells a missing item from a stale one, and it supplies the round id that the
        // reload needs and the input does not have.
        if (!each_row(c.query("SELECT round_id FROM diligence_interview_item WHERE id = ?1 AND data_space_id = ?2 AND "
                              "case_id = ?3 AND deleted_at IS NULL",
                              in.interview_item_id, space, in.project_id),
                      [&](db::Statement& st) { round_id = st.column_text(0), found = true; }))
            return db_failed();
        if (!found) return std::unexpected(Err::not_found);
        const std::string now = core::now_rfc3339();
        // The expected revision is part of the condition, so of two editors who both read revision
        // 1 only the first gets through; the second changes no row.
        auto changed = c.execute(
            "UPDATE diligence_interview_item SET question = ?1, normalized_question = ?2, status = ?3, answer = ?4, "
            "owner = ?5, revision = revision + 1, updated_at = ?6 WHERE id = ?7 AND data_space_id = ?8 AND case_id = "
            "?9 AND deleted_at IS NULL AND revision = ?10",
            *question, key, in.status, *answer, *owner, now, in.interview_item_id, space, in.project_id,
            in.expected_revision);
        // A statement that fails outright is taken as a conflict, as when the new wording has the
        // key of another question in the round.
        if (!changed) return std::unexpected(Err::state_conflict);
        // The item was found in this same transaction, so no changed row means that its revision
        // differs.
        if (*changed != 1) return std::unexpected(Err::stale_revision);
        if (!txn->commit()) return db_failed();
    }
    return reload_item(pool, space, in.project_id, round_id, in.interview_item_id);
}

// Only marks the row as deleted. The row keeps its key and position, which is what blocks the same
// question from returning and keeps later questions behind it.
std::expected<void, DiligenceChecklistError> delete_diligence_interview_item(
    db::Pool& pool, std::string_view space, std::string_view principal, const DeleteDiligenceInterviewItemInput& in) {
    if (!is_clean_id(in.project_id) || !is_clean_id(in.interview_item_id) || in.expected_revision < 1)
        return std::unexpected(Err::invalid_input);
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return db_failed();
    db::Connection& c = txn->conn();
    if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
    const std::string now = core::now_rfc3339();
    auto changed = c.execute(
        "UPDATE diligence_interview_item SET deleted_at = ?1, revision = revision + 1, updated_at = ?1 WHERE id = ?2 "
        "AND data_space_id = ?3 AND case_id = ?4 AND deleted_at IS NULL AND revision = ?5",
        now, in.interview_item_id, space, in.project_id, in.expected_revision);
    if (!changed) return db_failed();
    // There is no lookup beforehand, so an unknown item, one already deleted and a wrong revision
    // all come out as stale_revision.
    if (*changed != 1) return std::unexpected(Err::stale_revision);
    if (!txn->commit()) return db_failed();
    return {};
}

// Tells whether a response says just "none" or "not applicable". A request without a response is
// not negative, so its question stays open.
bool is_negative_response(const std::optional<std::string>& response_text) {
    if (!response_text) return false;
    // The closing marks go the way they go for a question's key.
    std::string_view rest = core::trim_unicode_whitespace(*response_text);
    static constexpr std::array<std::string_view, 7> kMarks{"。", "？", "?", "！", "!", "；", ";"};
    // Repeats until a full pass cuts nothing, since marks can be stacked in any order: "无。！" loses
    // ！ first, then 。, and ends as 无.
    for (bool cut = true; cut;) {
        cut = false;
        for (auto mark : kMarks)
            if (rest.ends_with(mark)) {
                rest.remove_suffix(mark.size());
                cut = true;
                break;
            }
    }
    // Dropping the inner spaces turns "不 适 用" into 不适用. It also removes a space that stood before
    // a closing mark and was left at the end by the cut.
    std::string joined;
    for (const core::Utf8Step& step : core::Utf8Scalars(rest))
        if (!core::is_unicode_whitespace(step.scalar)) core::append_utf8(joined, step.scalar);
    // The whole text has to match; "无法提供" only starts with 无 and is a real response.
    return joined == "无" || joined == "不适用";
}

// Draws questions from the requests of a supplement round that has come back. It can be run again
// without harm: questions already there are reused by key, and a link that exists is not written
// twice.
std::expected<std::vector<DiligenceInterviewItem>, DiligenceChecklistError> generate_interview_outline(
    db::Pool& pool, std::string_view space, std::string_view principal, std::string case_id, std::string round_id,
    std::int64_t expected_round_revision) {
    if (!is_clean_id(case_id) || !is_clean_id(round_id) || expected_round_revision < 1)
        return std::unexpected(Err::invalid_input);
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        db::Connection& c = txn->conn();
        if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());
        {
            // The inner block ends the statement's life before the queries and writes that follow.
            auto st = c.query("SELECT x.kind, x.state, x.revision FROM diligence_round x " +
                                  std::string(kLiveDiligenceProject) +
                                  " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3",
                              round_id, case_id, space);
            if (!st) return db_failed();
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) return std::unexpected(Err::not_found);
            const std::string kind = st->column_text(0), state = st->column_text(1);
            // The revision is checked before kind and state, so a caller with an old view is told
            // that it is stale and not that the round is in the wrong state.
            if (st->column_int64(2) != expected_round_revision) return std::unexpected(Err::stale_revision);
            if (kind != "supplement" || (state != "received" && state != "closed"))
                return std::unexpected(Err::state_conflict);
        }
        struct Candidate {
            std::string id, requested_text;
            std::optional<std::string> response_text;
        };
        std::vector<Candidate> candidates;
        // Only requests containing 是否 or 请说明 count as questions. The fixed order decides which
        // wording is kept when two share a key, and the order of the new positions. The rows are
        // collected first, so this read is finished before the loop starts writing.
        if (!each_row(c.query("SELECT id, requested_text, response_text FROM diligence_round_item WHERE "
                              "data_space_id = ?1 AND case_id = ?2 AND round_id = ?3 AND (requested_text LIKE "
                              "'%是否%' OR requested_text LIKE '%请说明%') ORDER BY created_at, id",
                              space, case_id, round_id),
                      [&](db::Statement& st) {
                          candidates.push_back({st.column_text(0), st.column_text(1), st.column_optional_text(2)});
                      }))
            return db_failed();
        const std::string now = core::now_rfc3339();
        auto position = next_sort_order(c, space, case_id, round_id);
        if (!position) return std::unexpected(position.error());
        for (const auto& candidate : candidates) {
            if (is_negative_response(candidate.response_text)) continue;
            const std::string question(core::trim_unicode_whitespace(candidate.requested_text));
            const std::string key = interview_question_key(question);
            if (key.empty()) continue;
            std::optional<std::string> item_id;
            // Deleted questions are deliberately part of this search: a match on one keeps it
            // deleted, where a new insert would run into its reserved key.
            if (!each_row(c.query("SELECT id FROM diligence_interview_item WHERE data_space_id = ?1 AND case_id = ?2 "
                                  "AND round_id = ?3 AND normalized_question = ?4",
                                  space, case_id, round_id, key),
                          [&](db::Statement& st) { item_id = st.column_text(0); }))
                return db_failed();
            // An existing item keeps its wording, status and owner. The position moves on only
            // when a row is inserted, so reused questions leave no gaps.
            if (!item_id) {
                item_id = core::new_uuid_v4();
                if (!c.execute("INSERT INTO diligence_interview_item (id, data_space_id, case_id, round_id, question, "
                               "status, sort_order, revision, created_at, updated_at, normalized_question) VALUES "
                               "(?1, ?2, ?3, ?4, ?5, 'draft', ?6, 1, ?7, ?7, ?8)",
                               *item_id, space, case_id, round_id, question, (*position)++, now, key))
                    return db_failed();
            }
            // Links the request to its question, whether the item is new, reused or deleted. Two
            // requests with one key give one item with two origins.
            if (!c.execute("INSERT INTO diligence_interview_origins (data_space_id, case_id, interview_item_id, "
                           "round_item_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING",
                           space, case_id, *item_id, candidate.id, now))
                return db_failed();
        }
        // Any earlier return leaves the transaction uncommitted, so a failure halfway stores no
        // part of the outline.
        if (!txn->commit()) return db_failed();
    }
    auto pooled = pool.acquire();
    if (!pooled) return db_failed();
    // Returns the questions of the whole round, including those entered by hand, not just the ones
    // drawn in this run.
    return load_round_interview_items(pooled->get(), space, case_id, round_id);
}

}  // namespace qm::diligence
