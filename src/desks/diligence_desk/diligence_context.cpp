/*
 * Reads what a diligence turn needs before it answers, and decides its legal-evaluation gate. The
 * context load takes the profile, the index figures, the type counts and the conversation's pin
 * from one read snapshot, stopping at the first refusal. A pinned conversation gets the body of
 * that version; an unpinned one gets the workspace's current playbook, which is written as the pin
 * in a separate transaction after the snapshot has closed. The gate works apart from this: it
 * gathers the turn's text and an angle answer, if there is one, and passes them to the shared
 * decision function.
 */
#include "desks/diligence_desk/diligence_context.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/db/read_txn.h"
#include "assembly/run_contract/failure_text.h"
#include "runs/workbench_messages/answer_rules.h"

namespace qm::diligence_desk {
namespace {

using workbench_messages::WorkbenchTaskType;

// One card per document link: the lawyer's locked card first, then the card
// of the link's newest active source view, then the newest, then by id.
constexpr std::string_view kPickedCards = R"sql(
WITH picked AS (
    SELECT i.*,
           ROW_NUMBER() OVER (
               PARTITION BY i.document_link_id
               ORDER BY i.user_locked DESC,
                        CASE WHEN i.source_view_id = (
                                 SELECT v.id FROM source_views v
                                  WHERE v.data_space_id = i.data_space_id
                                    AND v.document_link_id = i.document_link_id
                                    AND v.state = 'active'
                                  ORDER BY v.revision DESC, v.id DESC
                                  LIMIT 1)
                             THEN 1 ELSE 0 END DESC,
                        i.updated_at DESC,
                        i.id DESC) AS pick
      FROM diligence_material_index i
     WHERE i.data_space_id = ?1 AND i.case_id = ?2
)
)sql";

// A query over the picked cards.
std::string over_picked_cards(std::string_view query) {
    // The common table expression must come first in the statement. It already uses ?1 for the
    // data space and ?2 for the project, so a query added here is bound in that order and has to
    // filter on pick = 1 itself.
    std::string sql;
    sql.reserve(kPickedCards.size() + query.size());
    sql.append(kPickedCards).append(query);
    return sql;
}

// The failure of a read: what is logged and shown after the step's prefix.
using ReadResult = std::expected<void, std::string>;

// Shared by the column readers and by callers that treat NULL in a required column as the same
// failure.
std::string decode_error(std::string_view column) {
    return fmt::format("error occurred while decoding column \"{}\": mismatched types", column);
}

// NULL is none; anything but text cannot be read as an optional text.
std::expected<std::optional<std::string>, std::string> optional_text(const db::Statement& st, int index) {
    switch (st.column_type(index)) {
        case SQLITE_NULL:
            return std::optional<std::string>{};
        case SQLITE_TEXT:
            return std::optional<std::string>(st.column_text(index));
        default:
            return std::unexpected(decode_error(st.column_name(index)));
    }
}

// The integer counterpart of optional_text: a value stored as text, such as 'drei', is an error
// and is not converted to 0.
std::expected<std::optional<std::int64_t>, std::string> optional_integer(const db::Statement& st, int index) {
    switch (st.column_type(index)) {
        case SQLITE_NULL:
            return std::optional<std::int64_t>{};
        case SQLITE_INTEGER:
            return std::optional<std::int64_t>(st.column_int64(index));
        default:
            return std::unexpected(decode_error(st.column_name(index)));
    }
}

// Whitespace alone does not count as a body, so such a playbook is treated like a missing one.
bool has_text(const std::string& body) { return !core::is_blank(body); }

// The profile row; none when the project has no profile in this data space.
std::expected<std::optional<DiligenceProfile>, std::string> read_profile(db::Connection& conn,
                                                                         const std::string& space,
                                                                         const std::string& case_id) {
    auto st = conn.query(
        "SELECT target_name, deal_type, base_date, review_focus FROM diligence_profile "
        "WHERE case_id = ?1 AND data_space_id = ?2",
        case_id, space);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // No row is an answer and not a failure: the caller turns it into its own refusal text, while
    // database errors above keep their detail.
    if (!*row) return std::optional<DiligenceProfile>{};
    DiligenceProfile p;
    auto target = optional_text(*st, 0);
    // The name is required, so NULL and a value of the wrong type end in the same decode error.
    if (!target || !*target) return std::unexpected(decode_error("target_name"));
    p.target_name = std::move(**target);
    // Field i is filled from column i + 1, because column 0 is the target name. The order here
    // must follow the SELECT list.
    std::optional<std::string>* optional_fields[] = {&p.deal_type, &p.base_date, &p.review_focus};
    for (int i = 0; i < 3; ++i) {
        auto value = optional_text(*st, i + 1);
        if (!value) return std::unexpected(value.error());
        *optional_fields[i] = std::move(*value);
    }
    return std::optional<DiligenceProfile>(std::move(p));
}

std::expected<DiligenceIndexOverview, std::string> read_index_overview(db::Connection& conn, const std::string& space,
                                                                       const std::string& case_id) {
    // A comparison yields 1 or 0 in SQLite, so SUM counts the cards it holds for. SUM over no rows
    // is NULL, which COALESCE turns into 0 for a project without cards. The five columns are in
    // the field order of DiligenceIndexOverview, which the return below relies on.
    static const std::string sql = over_picked_cards(
        "SELECT COUNT(*), "
        "COALESCE(SUM(status = 'ok'), 0), "
        "COALESCE(SUM(status = 'failed'), 0), "
        "COALESCE(SUM(status = 'ok' AND reviewed_at IS NULL), 0), "
        "COALESCE(SUM(status = 'pending'), 0) "
        "FROM picked WHERE pick = 1");
    auto st = conn.query(sql, space, case_id);
    if (!st) return std::unexpected(st.error().text());
    // An aggregate without GROUP BY yields one row even for an empty index, so a row is expected
    // here and no "no row" case is handled.
    if (auto row = st->step_row(); !row) return std::unexpected(row.error().text());
    return DiligenceIndexOverview{st->column_int64(0), st->column_int64(1), st->column_int64(2), st->column_int64(3),
                                  st->column_int64(4)};
}

// Cards without a material type are not counted: there is no type to name.
std::expected<std::vector<DiligenceTypeCount>, std::string> read_type_counts(db::Connection& conn,
                                                                             const std::string& space,
                                                                             const std::string& case_id) {
    // Counts and index figures come from the same picked cards, so the counts add up to the
    // indexed figure less the indexed cards without a type. The second sort key makes the order of
    // equal counts stable.
    static const std::string sql = over_picked_cards(
        "SELECT material_type, COUNT(*) AS n FROM picked "
        "WHERE pick = 1 AND status = 'ok' AND material_type IS NOT NULL "
        "GROUP BY material_type ORDER BY n DESC, material_type");
    auto st = conn.query(sql, space, case_id);
    if (!st) return std::unexpected(st.error().text());
    std::vector<DiligenceTypeCount> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        auto type = optional_text(*st, 0);
        // The query already excludes NULL types; this also refuses a type stored as something
        // other than text.
        if (!type || !*type) return std::unexpected(decode_error("material_type"));
        out.push_back({std::move(**type), st->column_int64(1)});
    }
    return out;
}

// The two columns are read apart because one may be set without the other; the caller decides what
// a half-filled pin means.
struct PinRow {
    std::optional<std::string> document_id;
    std::optional<std::int64_t> revision;
};

// The conversation's pin; none when there is no such live conversation.
std::expected<std::optional<PinRow>, std::string> read_pin(db::Connection& conn, const DiligenceContextRequest& r) {
    // Conversation, data space and workspace must all match and the conversation must not be
    // archived. Otherwise there is no row, which differs from a row whose revision is NULL: the
    // first ends without a playbook, the second may be pinned.
    auto st = conn.query(
        "SELECT playbook_document_id, playbook_revision FROM workbench_conversations "
        "WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND archived_at IS NULL",
        r.conversation_id, r.data_space_id, r.workspace_id);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::optional<PinRow>{};
    auto document_id = optional_text(*st, 0);
    if (!document_id) return std::unexpected(document_id.error());
    auto revision = optional_integer(*st, 1);
    if (!revision) return std::unexpected(revision.error());
    return std::optional<PinRow>(PinRow{std::move(*document_id), *revision});
}

// The body of the pinned version; none when that version is gone.
std::expected<std::optional<std::string>, std::string> read_pinned_body(db::Connection& conn,
                                                                        const std::string& space,
                                                                        const std::string& document_id,
                                                                        std::int64_t version) {
    // The version is filtered by data space through its document, so a pin naming a document of
    // another data space finds nothing.
    auto st = conn.query(
        "SELECT v.body FROM workbench_document_versions v "
        "JOIN workbench_documents d ON d.id = v.document_id "
        "WHERE v.document_id = ?1 AND v.version = ?2 AND d.data_space_id = ?3",
        document_id, version, space);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::optional<std::string>{};
    // A NULL body comes back as none, so the caller treats it like a version that is gone.
    auto body = optional_text(*st, 0);
    if (!body) return std::unexpected(body.error());
    return body;
}

// The workspace's live playbook at its current version.
std::expected<std::optional<DiligencePlaybook>, std::string> read_current_playbook(db::Connection& conn,
                                                                                    const std::string& space,
                                                                                    const std::string& workspace) {
    // With several matching documents the lowest id wins, so repeated reads choose the same one.
    auto st = conn.query(
        "SELECT id, current_version, current_body FROM workbench_documents "
        "WHERE data_space_id = ?1 AND workspace_id = ?2 AND kind = 'diligence_playbook' "
        "AND scenario = 'diligence' AND archived_at IS NULL ORDER BY id LIMIT 1",
        space, workspace);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::optional<DiligencePlaybook>{};
    auto id = optional_text(*st, 0);
    auto version = optional_integer(*st, 1);
    auto body = optional_text(*st, 2);
    // These columns are required: NULL is refused just like a wrong type, and the error names the
    // column concerned.
    if (!id || !*id) return std::unexpected(decode_error("id"));
    if (!version || !*version) return std::unexpected(decode_error("current_version"));
    if (!body || !*body) return std::unexpected(decode_error("current_body"));
    return std::optional<DiligencePlaybook>(DiligencePlaybook{std::move(**id), **version, std::move(**body)});
}

// Writes the raw detail to the log under one prefix and returns it wrapped under the other, so
// that the two can be matched by their detail.
std::unexpected<std::string> logged_refusal(std::string_view log_prefix, std::string_view prefix,
                                            const std::string& detail) {
    base::append_diagnostic_log_line(std::string(log_prefix) + detail);
    return std::unexpected(run_contract::wrap_failure(prefix, detail));
}

// An empty std::function must not be called, so the default hooks pass through here as a no-op.
void reach(const DiligencePinHooks& hooks, DiligencePinStep step) {
    if (hooks.at) hooks.at(step);
}

// Pins `playbook` to the conversation unless it has a pin by now.
ReadResult pin_playbook(const db::V5Database& database, const DiligenceContextRequest& r,
                        const DiligencePlaybook& playbook, const DiligencePinHooks& hooks) {
    // Reached before the transaction begins, so a turn held at this step does not hold the write
    // lock and another turn can pin meanwhile.
    reach(hooks, DiligencePinStep::before_write);
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    // The condition on playbook_revision settles a race: if another turn has pinned version 3, a
    // later attempt with version 4 matches no row and leaves 3 in place. The number of changed
    // rows is not examined, so that outcome counts as success.
    auto changed = txn->conn().execute(
        "UPDATE workbench_conversations SET playbook_document_id = ?1, playbook_revision = ?2 "
        "WHERE id = ?3 AND data_space_id = ?4 AND workspace_id = ?5 AND playbook_revision IS NULL",
        playbook.document_id, playbook.version, r.conversation_id, r.data_space_id, r.workspace_id);
    if (!changed) return std::unexpected(changed.error().text());
    reach(hooks, DiligencePinStep::written);
    if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
    reach(hooks, DiligencePinStep::committed);
    return {};
}

}  // namespace

std::expected<DiligenceTurnContext, std::string> load_diligence_context(const db::V5Database& database,
                                                                        const DiligenceContextRequest& request,
                                                                        const DiligencePinHooks& hooks) {
    // Checked before any database access, as the profile and index reads below need the project's
    // id.
    if (!request.case_id) return std::unexpected(run_contract::sanitize_ai_failure_text("尽调工作台缺少项目身份"));
    const std::string& case_id = *request.case_id;
    const std::string& space = request.data_space_id;

    DiligenceTurnContext out;
    // Carries the playbook out of the block below, since the pin is written once the read
    // transaction has gone out of scope.
    std::optional<DiligencePlaybook> to_pin;
    {
        // One snapshot for every read, so the figures agree with each other.
        auto txn = db::ReadTxn::begin(database.pool());
        if (!txn) {
            return logged_refusal("[diligence-context] profile query failed: ", "读取尽调 profile 失败:",
                                  txn.error().text());
        }
        db::Connection& conn = txn->conn();

        auto profile = read_profile(conn, space, case_id);
        if (!profile) {
            return logged_refusal("[diligence-context] profile query failed: ", "读取尽调 profile 失败:",
                                  profile.error());
        }
        // The same text covers a missing profile and one in another data space, because the lookup
        // asks for both ids at once and cannot tell them apart.
        if (!*profile) return std::unexpected(run_contract::sanitize_ai_failure_text("尽调 profile 不存在或跨 DataSpace"));
        out.context.profile = std::move(**profile);

        auto overview = read_index_overview(conn, space, case_id);
        if (!overview) {
            return logged_refusal("[diligence-context] index overview query failed: ", "读取尽调索引概况失败:",
                                  overview.error());
        }
        out.context.index = *overview;

        auto types = read_type_counts(conn, space, case_id);
        if (!types) {
            return logged_refusal("[diligence-context] type counts query failed: ", "读取尽调材料类型计数失败:",
                                  types.error());
        }
        out.context.type_counts = std::move(*types);

        auto pin = read_pin(conn, request);
        if (!pin) {
            return logged_refusal("[diligence-playbook] pin query failed: ", "读取团队做法钉版失败:", pin.error());
        }
        if (!*pin) return out;  // no such conversation: no playbook

        // Once a revision is set, this branch returns on every path. A pin with revision 0,
        // without a document, or with a missing or blank body gives a turn without a playbook; it
        // neither falls back on the current version nor replaces the pin.
        if ((*pin)->revision) {
            const std::int64_t version = *(*pin)->revision;
            if (version < 1 || !(*pin)->document_id) return out;
            auto body = read_pinned_body(conn, space, *(*pin)->document_id, version);
            if (!body) return std::unexpected(run_contract::wrap_failure("读取钉住的团队做法版本失败:", body.error()));
            if (*body && has_text(**body)) {
                out.playbook = DiligencePlaybook{*(*pin)->document_id, version, std::move(**body)};
            }
            return out;
        }

        auto current = read_current_playbook(conn, space, request.workspace_id);
        if (!current) return std::unexpected(run_contract::wrap_failure("读取当前团队做法失败:", current.error()));
        // Nothing is pinned when there is no usable text, so a later turn can still pin the
        // playbook once it has a body.
        if (!*current || (*current)->version < 1 || !has_text((*current)->body)) return out;
        // This is the one way out of the block that does not return, so to_pin holds a value when
        // it is dereferenced below.
        to_pin = std::move(**current);
    }

    // Outside the read snapshot: the write waits for no reader of ours.
    if (auto pinned = pin_playbook(database, request, *to_pin, hooks); !pinned) {
        return std::unexpected(run_contract::wrap_failure("钉住团队做法版本失败:", pinned.error()));
    }
    // A turn that lost a race to pin still answers from the version it read.
    out.playbook = std::move(to_pin);
    return out;
}

std::optional<output_gates::DiligenceEvalGateDecision> load_diligence_eval_gate(const db::V5Database& database,
                                                                              const DiligenceEvalGateRequest& request) {
    std::optional<std::string> card_answer;
    bool question_open = false;
    // The stored questions are consulted for replies with visible text. For any other turn
    // card_answer stays empty and question_open false.
    if (request.ask_user_reply && !core::is_blank(request.content)) {
        question_open = workbench_messages::load_open_eval_angle_questions(database, request.data_space_id,
                                                                           request.session_id)
                            .has_value();
        // An open angle question makes this turn's text the answer. Without one, the reply belongs
        // to some other question and the session's earlier angle answer is looked up, which may be
        // none.
        card_answer = question_open ? std::optional<std::string>(request.content)
                                    : workbench_messages::load_eval_angle_answer(database, request.data_space_id,
                                                                                 request.session_id);
    }
    const bool evaluation = request.task_type == WorkbenchTaskType::DiligenceLegalEvaluation;

    output_gates::DiligenceEvalGateInput in;
    in.message = request.content;
    // The answer is not read a second time as the lawyer's own statement, nor
    // the task's label as an angle.
    in.strip_first = card_answer;
    // The quick action's own label takes precedence; an evaluation task started without one is
    // stripped of the fixed label, and any other turn has no label to strip.
    if (request.quick_action) {
        in.strip_second = std::string(workbench_messages::quick_action_label(*request.quick_action));
    } else if (evaluation) {
        in.strip_second = "法律评价";
    }
    in.review_focus = request.review_focus;
    // Moved after strip_first took its copy above; the other way round strip_first would receive a
    // moved-from string.
    in.card_answer = std::move(card_answer);
    in.evaluation_task = evaluation;
    in.angle_question_open = question_open;
    return output_gates::diligence_eval_gate_decision(in);
}

}  // namespace qm::diligence_desk
