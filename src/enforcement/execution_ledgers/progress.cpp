/*
 * Validates and stores the two append-style ledgers of a case, progress entries and work records,
 * and turns both into JSON. Each write first checks its input without the database, then opens an
 * immediate transaction in which it checks the case and what the input refers to, inserts one row
 * and commits. A refusal over the case or a reference is only noted inside the transaction; its
 * wording is worked out after the transaction has ended, because that needs another read on the
 * pool. Errors reach the caller as finished texts, and a success returns the record as stored.
 */
#include "enforcement/execution_ledgers/progress.h"

#include <cctype>

#include "case/case_domain/vocabulary.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_ledgers/ledger_internal.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_ledgers {

namespace detail {

// Checks the text only and leaves it unchanged. Leading zeros are optional, so "2026-1-5" passes,
// and a sign before the year is allowed. "2024-02-29" passes while "2023-02-29" does not.
bool parses_as_calendar_date(std::string_view text) {
    // year, month and day as unsigned digit runs (the year may carry a sign)
    size_t p = 0;
    // Reads at most max_digits digits from the shared position and fails if there are none. A
    // surplus digit is left for the separator check to refuse: in "2026-011-05" the month reads as
    // 01 and the next character is 1, not a dash. The cap also keeps the number far from overflow.
    auto number = [&](size_t max_digits, int64_t& out) {
        const size_t start = p;
        out = 0;
        // isdigit is undefined for negative values, and bytes of non-ASCII text can be negative as
        // plain char, hence the cast.
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) && p - start < max_digits)
            out = out * 10 + (text[p++] - '0');
        return p > start;
    };
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    int64_t year = 0, month = 0, day = 0;
    // The bounds test must come before text[p++], so a text that ends after the year is refused
    // without reading past its end.
    if (!number(6, year) || p >= text.size() || text[p++] != '-') return false;
    if (!number(2, month) || p >= text.size() || text[p++] != '-') return false;
    // The day has to end the text, so a timestamp such as "2026-01-05T08:00:00Z" is not accepted
    // as a date.
    if (!number(2, day) || p != text.size()) return false;
    if (negative) year = -year;
    // Must run before the table lookup, which uses month - 1 as its index.
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not. A negative year works too, since the remainder of an
    // exact multiple is zero whatever the sign.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace detail

using detail::exists;
using Kind = ExecutionWorkspaceError::Kind;

namespace {

// An absent value becomes an explicit null, so the key is still present in the object.
core::Json opt(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }
core::Json opt(std::optional<std::string>&& v) { return v ? core::Json(std::move(*v)) : core::Json(nullptr); }

// Trimmed text of 1 to `max` characters.
std::optional<std::string> bounded(std::string_view text, size_t max) {
    // Trimming comes before counting, so text of blanks alone counts as 0 and is refused. The
    // limit is in characters, not bytes: 500 Chinese characters fit a limit of 500 although they
    // take 1500 bytes in UTF-8.
    const std::string_view t = core::trim_unicode_whitespace(text);
    const size_t n = core::count_scalars(t);
    if (n < 1 || n > max) return std::nullopt;
    return std::string(t);
}

std::string workspace_text(Kind k) { return workbench_messages::execution_workspace_error_text({k}); }

// A refusal of the case or of a reference: the registration note when the
// case cannot take progress now.
std::string scope_refusal(const db::V5Database& database, std::string_view space, std::string_view case_id) {
    // If readiness cannot be read, or the case can take entries after all, the cause lies in a
    // reference or is unknown, and the general text is returned.
    auto ready = workbench_messages::execution_registration_readiness(database, space, case_id);
    if (ready && !ready->can_register) return ready->note.value_or(std::string(workbench_messages::kRegistrationFallbackNote));
    return workspace_text(Kind::ScopeNotFound);
}

// Keeps apart what the caller must answer differently: NotFound leads to the scope refusal,
// Invalid to the input error, Failed to the persistence error.
enum class Step { Ok, NotFound, Invalid, Failed };

// Whether the named procedure is the case's current confirmed enforcement
// procedure, on the write transaction.
db::DbResult<bool> is_current_procedure(db::Connection& txn, std::string_view space, std::string_view case_id,
                                        std::string_view procedure_id) {
    // The newest focus event names the current procedure, and that procedure's newest status event
    // must be active. With focus revision 1 on proc-1 and revision 2 on proc-2, only proc-2
    // passes. A case without focus events compares against NULL, so no procedure passes.
    return exists(txn,
                  "SELECT 1 FROM procedures p WHERE p.id = ?3 AND p.data_space_id = ?1 AND p.case_file_id = ?2 "
                  "AND p.domain = 'enforcement' AND p.assertion_status = 'confirmed' "
                  "AND p.id = (SELECT f.procedure_id FROM case_focus_events f WHERE f.data_space_id = ?1 "
                  "AND f.case_file_id = ?2 ORDER BY f.result_revision DESC, f.created_at DESC LIMIT 1) "
                  "AND (SELECT e.state FROM domain_object_status_events e WHERE e.data_space_id = ?1 "
                  "AND e.case_file_id = ?2 AND e.object_type = 'procedure' AND e.object_id = p.id "
                  "ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1) = 'active'",
                  space, case_id, procedure_id);
}

// A material or report source must carry a reference with the matching prefix: "material:doc-1"
// looks for a document link with id doc-1 in this case and space. For a manual source the
// reference is stored without being looked up.
Step check_source(db::Connection& txn, std::string_view space, std::string_view case_id, std::string_view kind,
                  const std::optional<std::string>& reference) {
    if (kind == "manual") return Step::Ok;
    // Whatever is not "material" is handled as a report here, so the caller must already have
    // limited the kind to the three known values.
    const std::string_view prefix = kind == "material" ? "material:" : "report:";
    if (!reference || !reference->starts_with(prefix)) return Step::Invalid;
    const std::string rest = reference->substr(prefix.size());
    // A document link must also still be linked; a report version only has to exist in the case.
    auto found = kind == "material"
                     ? exists(txn,
                              "SELECT 1 FROM document_links WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 "
                              "AND unlinked_at IS NULL",
                              rest, space, case_id)
                     : exists(txn,
                              "SELECT 1 FROM case_overview_report_versions WHERE id = ?1 AND data_space_id = ?2 "
                              "AND case_file_id = ?3",
                              rest, space, case_id);
    if (!found) return Step::Failed;
    return *found ? Step::Ok : Step::NotFound;
}

}  // namespace

// Takes the event by value and moves its strings out, so a caller that is done with its copy can
// pass it with std::move.
core::Json execution_progress_event_json(ExecutionProgressEvent e) {
    core::Json j = core::Json::object();
    j["id"] = std::move(e.id);
    j["caseFileId"] = std::move(e.case_file_id);
    j["procedureId"] = opt(std::move(e.procedure_id));
    j["occurredOn"] = opt(std::move(e.occurred_on));
    j["label"] = std::move(e.label);
    j["summary"] = std::move(e.summary);
    j["nextAction"] = opt(std::move(e.next_action));
    j["dueOn"] = opt(std::move(e.due_on));
    j["sourceKind"] = std::move(e.source_kind);
    j["sourceReference"] = opt(std::move(e.source_reference));
    j["supersedesEventId"] = opt(std::move(e.supersedes_event_id));
    j["createdAt"] = std::move(e.created_at);
    return j;
}

// The principal stored with the row is not a field of ExecutionWorkRecord and so does not appear
// here.
core::Json execution_work_record_json(ExecutionWorkRecord r) {
    core::Json j = core::Json::object();
    j["id"] = std::move(r.id);
    j["caseFileId"] = std::move(r.case_file_id);
    j["occurredAt"] = std::move(r.occurred_at);
    j["content"] = std::move(r.content);
    j["createdAt"] = std::move(r.created_at);
    return j;
}

// Entries are only ever added. A correction is a new entry that names the older one in
// supersedes_event_id, and the older row is not touched.
std::expected<ExecutionProgressEvent, std::string> append_execution_progress(
    const db::V5Database& database, std::string_view space, const CreateExecutionProgressInput& in) {
    const auto invalid = [] { return std::unexpected(workspace_text(Kind::InvalidInput)); };
    const auto failed = [] { return std::unexpected(workspace_text(Kind::PersistenceFailed)); };
    // Identifiers with surrounding blanks are refused, not trimmed, unlike the free text below.
    if (!case_domain::is_trimmed_non_empty(space) || !case_domain::is_trimmed_non_empty(in.case_file_id)) return invalid();
    if (in.procedure_id && !case_domain::is_trimmed_non_empty(*in.procedure_id)) return invalid();
    if (in.occurred_on && !detail::parses_as_calendar_date(*in.occurred_on)) return invalid();
    if (in.due_on && !detail::parses_as_calendar_date(*in.due_on)) return invalid();
    ExecutionProgressEvent e;
    auto label = bounded(in.label, 500);
    auto summary = bounded(in.summary, 10000);
    if (!label || !summary) return invalid();
    e.label = std::move(*label);
    e.summary = std::move(*summary);
    // Leaving the next action out is fine, but one that is given and blank is refused, not stored
    // as absent.
    if (in.next_action) {
        auto next = bounded(*in.next_action, 2000);
        if (!next) return invalid();
        e.next_action = std::move(*next);
    }
    if (in.source_kind != "manual" && in.source_kind != "material" && in.source_kind != "report") return invalid();
    // The trimmed form is what gets stored and what check_source compares with its prefix, so
    // leading blanks do not break the match.
    if (in.source_reference) {
        auto ref = bounded(*in.source_reference, 2000);
        if (!ref) return invalid();
        e.source_reference = std::move(*ref);
    }
    if (in.supersedes_event_id && !case_domain::is_trimmed_non_empty(*in.supersedes_event_id)) return invalid();

    bool scope_refused = false;
    {
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // change the case, procedure or source between these checks and the insert.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return failed();
        db::Connection& c = txn->conn();
        // Three outcomes: true once the row is committed, false when the case or a reference is
        // refused, and an error text that is already final. The last two leave without a commit.
        auto inserted = [&]() -> std::expected<bool, std::string> {
            auto confirmed = workbench_messages::is_confirmed_enforcement_case(c, space, in.case_file_id);
            if (!confirmed) return std::unexpected(workspace_text(Kind::PersistenceFailed));
            if (!*confirmed) return false;
            // Without a procedure the entry belongs to the case as a whole, and no current
            // procedure is required.
            if (in.procedure_id) {
                auto current = is_current_procedure(c, space, in.case_file_id, *in.procedure_id);
                if (!current) return std::unexpected(workspace_text(Kind::PersistenceFailed));
                if (!*current) return false;
            }
            switch (check_source(c, space, in.case_file_id, in.source_kind, e.source_reference)) {
                case Step::Ok: break;
                case Step::NotFound: return false;
                case Step::Invalid: return std::unexpected(workspace_text(Kind::InvalidInput));
                case Step::Failed: return std::unexpected(workspace_text(Kind::PersistenceFailed));
            }
            // The corrected entry must belong to the same case and space, so a correction cannot
            // point into another case's history.
            if (in.supersedes_event_id) {
                auto found = exists(c,
                                    "SELECT 1 FROM execution_progress_events WHERE id = ?1 AND data_space_id = ?2 "
                                    "AND case_file_id = ?3",
                                    *in.supersedes_event_id, space, in.case_file_id);
                if (!found) return std::unexpected(workspace_text(Kind::PersistenceFailed));
                if (!*found) return false;
            }
            // Set only after every check has passed. The insert below reads from `e`, so the
            // returned event carries the same id and time as the row.
            e.id = core::new_uuid_v4();
            e.case_file_id = in.case_file_id;
            e.procedure_id = in.procedure_id;
            e.occurred_on = in.occurred_on;
            e.due_on = in.due_on;
            e.source_kind = in.source_kind;
            e.supersedes_event_id = in.supersedes_event_id;
            e.created_at = core::now_rfc3339();
            // The placeholders have no numbers, so the thirteen arguments must stay in the order
            // of the column list. The space is passed separately because it is not taken from the
            // event.
            auto done = c.execute(
                "INSERT INTO execution_progress_events (id, data_space_id, case_file_id, procedure_id, occurred_on, "
                "label, summary, next_action, due_on, source_kind, source_reference, supersedes_event_id, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                e.id, space, e.case_file_id, e.procedure_id, e.occurred_on, e.label, e.summary, e.next_action, e.due_on,
                e.source_kind, e.source_reference, e.supersedes_event_id, e.created_at);
            if (!done) return std::unexpected(workspace_text(Kind::PersistenceFailed));
            // A row that was inserted but not committed is not stored, so a failed commit must be
            // reported as a failure, not as success.
            if (auto committed = txn->commit(); !committed)
                return std::unexpected(workspace_text(Kind::PersistenceFailed));
            return true;
        }();
        if (!inserted) return std::unexpected(inserted.error());
        scope_refused = !*inserted;
    }
    // The transaction is gone before readiness reads on the pool.
    if (scope_refused) return std::unexpected(scope_refusal(database, space, in.case_file_id));
    return e;
}

// Unlike a progress entry, a work record names the principal who wrote it, who must be a local
// user of the data space.
std::expected<ExecutionWorkRecord, std::string> create_execution_work_record(const db::V5Database& database,
                                                                             const LedgerScope& scope,
                                                                             const CreateExecutionWorkRecordInput& in) {
    // The failure texts are the repayment ledger's, which the work log shares.
    using RK = ExecutionRepaymentError::Kind;
    const auto fail = [](RK k) { return std::unexpected(ExecutionRepaymentError{k}.text()); };
    if (!case_domain::is_trimmed_non_empty(scope.data_space_id) || !case_domain::is_trimmed_non_empty(scope.principal_id) ||
        !case_domain::is_trimmed_non_empty(in.case_file_id))
        return fail(RK::InvalidInput);
    // Either a full timestamp or a plain date is accepted, and the text is stored in the form it
    // was given.
    if (!core::parse_rfc3339(in.occurred_at) && !detail::parses_as_calendar_date(in.occurred_at))
        return fail(RK::InvalidInput);
    const std::string_view content = core::trim_unicode_whitespace(in.content);
    // size() counts bytes, so this limit is not in characters as in `bounded`: 3333 three-byte
    // characters make 9999 bytes and fit, one more does not.
    if (content.empty() || content.size() > 10000) return fail(RK::InvalidInput);

    bool refused = false;
    ExecutionWorkRecord r;
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return fail(RK::PersistenceFailed);
        db::Connection& c = txn->conn();
        auto local = is_local_user_principal(c, scope.principal_id, scope.data_space_id);
        if (!local) return fail(RK::PersistenceFailed);
        // For a principal who is not a local user the case is not looked up, and the result is a
        // plain false. That makes it a refusal, not a persistence failure. The explicit type gives
        // both branches of the conditional the same type.
        auto confirmed = *local ? workbench_messages::is_confirmed_enforcement_case(c, scope.data_space_id, in.case_file_id)
                                : workbench_messages::GateResult<bool>(false);
        if (!confirmed) return fail(RK::PersistenceFailed);
        refused = !*confirmed;
        if (!refused) {
            r = ExecutionWorkRecord{core::new_uuid_v4(), in.case_file_id, in.occurred_at, std::string(content),
                                    core::now_rfc3339()};
            auto done = c.execute(
                "INSERT INTO execution_work_records (id, data_space_id, case_file_id, occurred_at, content, "
                "created_by_principal_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                r.id, scope.data_space_id, r.case_file_id, r.occurred_at, r.content, scope.principal_id, r.created_at);
            if (!done) return fail(RK::PersistenceFailed);
            if (auto committed = txn->commit(); !committed) return fail(RK::PersistenceFailed);
        }
    }
    // By now the block has closed and the transaction with it, so the readiness read does not run
    // while this call still holds the write lock.
    if (refused) {
        // Explained in the lawyer's terms where the case itself is the reason,
        // read after the transaction is gone.
        auto ready = workbench_messages::execution_registration_readiness(database, scope.data_space_id, in.case_file_id);
        if (ready && !ready->can_register) return std::unexpected(ready->note.value_or(std::string(workbench_messages::kRegistrationFallbackNote)));
        // Reached when the case itself could take a record, as with a principal who is not a local
        // user, or when readiness could not be read.
        return fail(RK::ScopeNotFound);
    }
    return r;
}

}  // namespace qm::execution_ledgers
