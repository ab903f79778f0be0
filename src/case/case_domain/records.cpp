/*
 * Turns database rows into typed records by column name, and decides whether a person, a procedure
 * and a fact may be bound together as a criminal record. The loading function checks the person
 * and the party link in SQL, reads the procedure, the fact and its anchors, and passes them to the
 * building function, which applies the scope, revision and evidence rules without touching the
 * database. Both work against the operation context, whose outcome must already be filled in. The
 * row readers for schedules and execution work share the same named-column helpers, so a missing
 * column is an error, not a default.
 */
#include "case/case_domain/records.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "case/case_domain/live_party.h"
#include "foundation/core/error.h"
#include "foundation/core/trim.h"

namespace qm::case_domain {

// --- column reading by name ------------------------------------------------------

namespace {

// Marks a failure found while interpreting a row as a Decode error, which keeps it apart from
// other database error kinds.
db::DbError decode_error(std::string message) { return db::DbError{db::DbError::Kind::Decode, 0, std::move(message)}; }

// Looking columns up by name keeps the readers independent of column order, which matters for the
// SELECT * queries below. A query that leaves out a requested column fails here with that name in
// the message.
db::DbResult<int> column(const db::Statement& s, std::string_view name) {
    if (auto i = s.column_index(name)) return *i;
    return std::unexpected(decode_error("no column found for name: " + std::string(name)));
}

// Reads one column as T and puts the column name in front of a conversion error, so a bad row can
// be traced to its field. Columns that may be NULL are read with an optional T. The statement must
// already stand on a row.
template <typename T>
db::DbResult<T> read_named(const db::Statement& s, std::string_view name) {
    const int i = QM_TRY(column(s, name));
    auto v = s.get<T>(i);
    if (!v) return std::unexpected(decode_error(fmt::format("error occurred while decoding column \"{}\": {}", name,
                                                            v.error().message)));
    return std::move(*v);
}

// A text column: NULL reads as empty text, a number or a blob fails.
db::DbResult<std::string> read_text_or_empty(const db::Statement& s, std::string_view name) {
    const int i = QM_TRY(column(s, name));
    // The type is taken before the text because SQLite leaves the reported column type undefined
    // once a value has been converted.
    const int type = s.column_type(i);
    if (type == SQLITE_NULL) return std::string();
    // SQLite would convert a number to text on request, so the check is what rejects it. An
    // integer 5 gives "expected TEXT, found INTEGER"; after NULL, TEXT, BLOB and INTEGER only REAL
    // remains.
    if (type != SQLITE_TEXT)
        return std::unexpected(decode_error(fmt::format(
            "error occurred while decoding column \"{}\": mismatched types; expected TEXT, found {}",
            name, type == SQLITE_BLOB ? "BLOB" : (type == SQLITE_INTEGER ? "INTEGER" : "REAL"))));
    return s.column_text(i);
}

}  // namespace

// --- criminal record binding ---------------------------------------------------

std::string_view criminal_domain_error_text(CriminalDomainError e) {
    // The table is indexed by the enum's numeric value, so its order must follow the declaration
    // of CriminalDomainError. A new enumerator needs its text at the same position, since the
    // lookup has no range check. The returned view points to a string literal and stays valid
    // after the call.
    constexpr std::string_view texts[] = {
        "刑事领域稳定 ID 不能为空或包含首尾空白",
        "刑事领域记录跨 DataSpace",
        "刑事领域记录跨 CaseFile",
        "刑事领域记录不属于当前人员",
        "刑事领域人员未关联当前 Procedure",
        "刑事领域记录只能引用 domain=criminal 的 Procedure",
        "刑事领域记录引用的 EvidenceAnchor 未随本次 Gateway operation 提交",
        "刑事领域记录缺少有效 source revision",
        "刑事领域阶段与 ProcedureType 不匹配",
        "补充侦查只能绑定侦查或审查起诉 Procedure",
        "刑事领域时间区间无效",
        "刑事领域聚合中出现重复稳定 ID",
        "补充侦查轮次在同一 Procedure/人员下重复",
        "强制措施变更或期限引用了不存在的强制措施",
        "强制措施变更的前置措施类型与当前历史不一致",
        "刑事期限未绑定相同 Procedure 与 FactAssertion",
        "附带民事权利人与义务人不能是同一主体",
    };
    return texts[static_cast<size_t>(e)];
}

namespace {

using CErr = CriminalDomainError;

// Maps stored text to the enumerator whose value equals the text's position in the table. The
// match is exact, so other spellings or letter case give nullopt. For example, "suspended" is at
// index 2 of kLifecycle and becomes the LifecycleState with value 2.
template <typename E, size_t N>
std::optional<E> enum_from(const std::string_view (&texts)[N], std::string_view t) {
    for (size_t i = 0; i < N; ++i) {
        if (texts[i] == t) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Both tables must keep the order of their enums; swapping two entries would still compile but
// would give stored rows a different meaning.
constexpr std::string_view kLifecycle[] = {"candidate", "in_progress", "suspended", "completed", "unknown"};
constexpr std::string_view kAttribution[] = {"firm_handled", "objective_background", "partial", "unknown"};

// Loads one procedure within the context's data space and case. A failed query, an absent row and
// a row that cannot be decoded all come back as nullopt, so the caller cannot tell them apart and
// reports one error for them.
std::optional<ProcedureRecord> read_procedure(db::Connection& conn, const CriminalOperationContext& ctx,
                                              std::string_view id) {
    // The scope is part of the lookup, so an id that exists in another case is treated as not
    // found.
    auto stmt = conn.prepare("SELECT * FROM procedures WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3");
    if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, ctx.data_space_id) || !stmt->bind(3, ctx.case_file_id))
        return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    // QM_TRY leaves the enclosing function with a database error, which does not fit the outer
    // optional return type. The lambda gives it a matching type, and the result is flattened
    // afterwards.
    auto read = [&]() -> db::DbResult<std::optional<ProcedureRecord>> {
        ProcedureRecord p;
        const auto& s = *stmt;
        p.id = QM_TRY(read_named<std::string>(s, "id"));
        p.data_space_id = QM_TRY(read_named<std::string>(s, "data_space_id"));
        p.case_file_id = QM_TRY(read_named<std::string>(s, "case_file_id"));
        p.procedure_type_id = QM_TRY(read_named<std::string>(s, "procedure_type_id"));
        p.domain = QM_TRY(read_named<std::string>(s, "domain"));
        p.legacy_level_raw = QM_TRY(read_named<std::optional<std::string>>(s, "legacy_level_raw"));
        p.sequence = QM_TRY(read_named<int64_t>(s, "sequence"));
        p.case_number_raw = QM_TRY(read_named<std::optional<std::string>>(s, "case_number_raw"));
        p.authority = QM_TRY(read_named<std::optional<std::string>>(s, "authority"));
        p.authority_type = QM_TRY(read_named<std::optional<std::string>>(s, "authority_type"));
        p.filed_at = QM_TRY(read_named<std::optional<std::string>>(s, "filed_at"));
        p.result_summary = QM_TRY(read_named<std::optional<std::string>>(s, "result_summary"));
        p.note = QM_TRY(read_named<std::optional<std::string>>(s, "note"));
        p.legacy_is_current = QM_TRY(read_named<bool>(s, "legacy_is_current"));
        p.user_locked = QM_TRY(read_named<bool>(s, "user_locked"));
        auto lifecycle = enum_from<LifecycleState>(kLifecycle, QM_TRY(read_named<std::string>(s, "lifecycle_state")));
        auto attribution =
            enum_from<WorkAttribution>(kAttribution, QM_TRY(read_named<std::string>(s, "work_attribution")));
        auto status = parse_assertion_status(QM_TRY(read_named<std::string>(s, "assertion_status")));
        auto origin = parse_change_origin(QM_TRY(read_named<std::string>(s, "origin")));
        auto created = core::parse_rfc3339(QM_TRY(read_named<std::string>(s, "created_at")));
        // Text that matches no known enum value, or a time that does not parse, makes the whole
        // record unavailable instead of falling back to a default.
        if (!lifecycle || !attribution || !status || !origin || !created) return std::optional<ProcedureRecord>{};
        p.lifecycle_state = *lifecycle;
        p.work_attribution = *attribution;
        p.assertion_status = *status;
        p.origin = *origin;
        p.created_at = *created;
        return std::optional<ProcedureRecord>{std::move(p)};
    }();
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Follows the same pattern as read_procedure: scoped lookup, decoding in a lambda, and nullopt for
// any failure. It also parses two JSON columns, the value and the optional read set.
std::optional<FactAssertionRecord> read_fact(db::Connection& conn, const CriminalOperationContext& ctx,
                                             std::string_view id) {
    auto stmt =
        conn.prepare("SELECT * FROM fact_assertions WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3");
    if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, ctx.data_space_id) || !stmt->bind(3, ctx.case_file_id))
        return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto read = [&]() -> db::DbResult<std::optional<FactAssertionRecord>> {
        const auto& s = *stmt;
        FactAssertionRecord f;
        f.id = QM_TRY(read_named<std::string>(s, "id"));
        f.data_space_id = QM_TRY(read_named<std::string>(s, "data_space_id"));
        f.case_file_id = QM_TRY(read_named<std::string>(s, "case_file_id"));
        f.subject = QM_TRY(read_named<std::string>(s, "subject"));
        f.predicate = QM_TRY(read_named<std::string>(s, "predicate"));
        f.confidence_basis = QM_TRY(read_named<std::optional<std::string>>(s, "confidence_basis"));
        f.edit_reason = QM_TRY(read_named<std::optional<std::string>>(s, "edit_reason"));
        f.user_locked = QM_TRY(read_named<bool>(s, "user_locked"));
        f.confirmed_by_principal_id = QM_TRY(read_named<std::optional<std::string>>(s, "confirmed_by_principal_id"));
        auto value = core::parse_json(QM_TRY(read_named<std::string>(s, "value_json")));
        auto status = parse_assertion_status(QM_TRY(read_named<std::string>(s, "assertion_status")));
        auto origin = parse_change_origin(QM_TRY(read_named<std::string>(s, "origin")));
        auto created = core::parse_rfc3339(QM_TRY(read_named<std::string>(s, "created_at")));
        if (!value || !status || !origin || !created) return std::optional<FactAssertionRecord>{};
        // A NULL read set is allowed and leaves the field as constructed. One that is present but
        // is not valid JSON, or does not decode, rejects the whole fact.
        if (auto rs = QM_TRY(read_named<std::optional<std::string>>(s, "read_set_json"))) {
            auto parsed = core::parse_json(*rs);
            if (!parsed) return std::optional<FactAssertionRecord>{};
            auto decoded = read_set_from_json(*parsed);
            if (!decoded) return std::optional<FactAssertionRecord>{};
            f.read_set = std::move(*decoded);
        }
        f.value = std::move(*value);
        f.assertion_status = *status;
        f.origin = *origin;
        f.created_at = *created;
        return std::optional<FactAssertionRecord>{std::move(f)};
    }();
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Compares the anchor that went through the operation with the one read back from storage.
// Extractor ids are compared without surrounding whitespace, so " x " equals "x", while the
// matched fragment must agree exactly. Times count as equal when they fall in the same nanosecond.
bool same_anchor(const EvidenceAnchor& a, const EvidenceAnchor& b) {
    return a.id == b.id && a.document_id == b.document_id && a.source_sha256 == b.source_sha256 &&
           a.extracted_text_sha256 == b.extracted_text_sha256 && a.matched_fragment == b.matched_fragment &&
           core::trim_copy(a.extractor_id) == core::trim_copy(b.extractor_id) && a.extractor_kind == b.extractor_kind &&
           a.page_number == b.page_number && a.source_view_revision == b.source_view_revision &&
           a.line_range == b.line_range && a.character_range == b.character_range &&
           std::chrono::floor<std::chrono::nanoseconds>(a.extracted_at) ==
               std::chrono::floor<std::chrono::nanoseconds>(b.extracted_at);
}

}  // namespace

// Applies the rules in a fixed order and returns the first one broken, so a non-criminal procedure
// from another case is reported as non-criminal. The inputs are only read, and the binding holds
// its own copies of the ids.
std::expected<CriminalRecordBinding, CriminalDomainError> build_criminal_record_binding(
    const CriminalOperationContext& context, std::string_view person_id, const ProcedureRecord& procedure,
    const FactAssertionRecord& fact, const FactEvidenceAnchor& first_anchor) {
    if (!is_trimmed_non_empty(person_id)) return std::unexpected(CErr::InvalidStableId);
    if (procedure.domain != "criminal") return std::unexpected(CErr::NonCriminalProcedure);
    if (procedure.data_space_id != context.data_space_id) return std::unexpected(CErr::CrossDataSpace);
    if (procedure.case_file_id != context.case_file_id) return std::unexpected(CErr::CrossCaseFile);
    // The fact is compared with the procedure, which already matches the context, so passing these
    // two checks puts all three in the same scope.
    if (fact.data_space_id != procedure.data_space_id) return std::unexpected(CErr::CrossDataSpace);
    if (fact.case_file_id != procedure.case_file_id) return std::unexpected(CErr::CrossCaseFile);
    // The outcome is dereferenced without a check, so callers must supply a context that has one.
    const auto& outcome = *context.outcome;
    // The operation must have advanced the case by exactly one revision. Base 4 with result 5
    // passes, base 4 with result 4 or 6 fails, and base -1 with result 0 fails because a result
    // must be at least 1.
    if (outcome.result_revision < 1 || outcome.result_revision != outcome.base_revision + 1)
        return std::unexpected(CErr::MissingSourceRevision);
    // The stale flag read back includes the staleness at commit; compare both.
    const bool committed_here = std::any_of(outcome.evidence.begin(), outcome.evidence.end(), [&](const auto& v) {
        // Both the content and the stale flag must agree with one evidence entry of this
        // operation. An anchor that has become stale since the commit therefore no longer matches,
        // even if its other fields are unchanged.
        return same_anchor(v.anchor, first_anchor.anchor) && v.stale_source_at_commit == first_anchor.stale;
    });
    if (!committed_here) return std::unexpected(CErr::AnchorNotInOperation);
    // The candidate and unknown lifecycle states do not count as running, so they keep the binding
    // from being confirmed.
    const bool running = procedure.lifecycle_state == LifecycleState::in_progress ||
                         procedure.lifecycle_state == LifecycleState::suspended ||
                         procedure.lifecycle_state == LifecycleState::completed;
    // The binding is confirmed only if procedure, lifecycle, fact and anchor all support it;
    // otherwise it is stored as a candidate and not refused. A confirmed fact in a confirmed
    // procedure whose lifecycle is unknown gives a candidate.
    const bool confirmed = procedure.assertion_status == AssertionStatus::confirmed && running &&
                           fact.assertion_status == AssertionStatus::confirmed && !first_anchor.stale;
    // The values are matched to fields by position. Several neighbours are plain strings, so a
    // swapped pair would compile and has to be caught by checking against the struct's field
    // order.
    return CriminalRecordBinding{procedure.data_space_id,
                                 procedure.case_file_id,
                                 std::string(person_id),
                                 procedure.id,
                                 procedure.procedure_type_id,
                                 fact.id,
                                 first_anchor.anchor.id,
                                 outcome.operation_id,
                                 outcome.result_revision,
                                 confirmed ? AssertionStatus::confirmed : AssertionStatus::candidate};
}

// Gathers what build_criminal_record_binding needs and returns it along with the binding. Database
// failures are not passed on as such: each step turns them into the domain error for that step.
std::expected<CriminalRecordContext, CriminalDomainError> load_criminal_record_binding(
    db::Connection& conn, const CriminalOperationContext& context, std::string_view person_id,
    std::string_view procedure_id, std::string_view fact_assertion_id) {
    {
        // The person must be a natural person in the same data space and case. An absent entity,
        // one of another kind and a failed query all give InvalidStableId.
        auto stmt = conn.prepare("SELECT entity_kind FROM party_entities WHERE id = ?1 AND data_space_id = ?2 "
                                 "AND case_file_id = ?3");
        if (!stmt || !stmt->bind(1, person_id) || !stmt->bind(2, context.data_space_id) ||
            !stmt->bind(3, context.case_file_id))
            return std::unexpected(CErr::InvalidStableId);
        auto row = stmt->step();
        if (!row || !*row || stmt->column_text(0) != "natural_person") return std::unexpected(CErr::InvalidStableId);
    }
    {
        // The party link counts only while it is live, as defined by the shared SQL condition for
        // the alias pp.
        auto stmt = conn.prepare("SELECT count(*) FROM procedure_parties pp WHERE pp.data_space_id = ?1 "
                                 "AND pp.case_file_id = ?2 AND pp.procedure_id = ?3 AND pp.party_entity_id = ?4 AND " +
                                 procedure_party_is_live_sql("pp"));
        if (!stmt || !stmt->bind(1, context.data_space_id) || !stmt->bind(2, context.case_file_id) ||
            !stmt->bind(3, procedure_id) || !stmt->bind(4, person_id))
            return std::unexpected(CErr::PersonNotInProcedure);
        auto row = stmt->step();
        // Exactly one live link is required: a count of 0 means the person is not in the
        // procedure, and 2 or more is refused as well.
        if (!row || !*row || stmt->column_int64(0) != 1) return std::unexpected(CErr::PersonNotInProcedure);
    }
    auto procedure = read_procedure(conn, context, procedure_id);
    if (!procedure) return std::unexpected(CErr::InvalidStableId);
    auto fact = read_fact(conn, context, fact_assertion_id);
    if (!fact) return std::unexpected(CErr::InvalidStableId);
    auto anchors = load_fact_evidence_anchors(conn, context.data_space_id, context.case_file_id, fact_assertion_id);
    // The emptiness check has to come before front() below, which is undefined on an empty vector.
    // A failed load gives the same error as a fact without evidence.
    if (!anchors || anchors->empty()) return std::unexpected(CErr::AnchorNotInOperation);
    // Only the first anchor is tested and recorded in the binding; the complete list is returned
    // beside it. An error from the rule checks is passed on unchanged.
    auto binding = QM_TRY(build_criminal_record_binding(context, person_id, *procedure, *fact, anchors->front()));
    // The records are moved only now because the binding was built from references to them.
    return CriminalRecordContext{std::move(*fact), std::move(binding), std::move(*procedure), std::move(*anchors)};
}

// Reads the current row of a schedule query, which must supply each column named here. The first
// missing or unreadable column ends the read with an error, so a partly filled row is not
// returned. The start time and the local date may each be NULL.
db::DbResult<ScheduleEventRow> read_schedule_event_row(const db::Statement& s) {
    ScheduleEventRow r;
    r.case_id = QM_TRY(read_named<std::string>(s, "case_id"));
    r.event_id = QM_TRY(read_named<std::string>(s, "event_id"));
    r.procedure_id = QM_TRY(read_named<std::string>(s, "procedure_id"));
    r.status = QM_TRY(read_named<std::string>(s, "status"));
    r.temporal_precision = QM_TRY(read_named<std::string>(s, "temporal_precision"));
    r.starts_at_utc = QM_TRY(read_named<std::optional<std::string>>(s, "starts_at_utc"));
    r.local_date = QM_TRY(read_named<std::optional<std::string>>(s, "local_date"));
    r.timezone = QM_TRY(read_named<std::string>(s, "timezone"));
    r.business_sort_millis = QM_TRY(read_named<int64_t>(s, "business_sort_millis"));
    r.source_revision = QM_TRY(read_named<int64_t>(s, "source_revision"));
    r.trace_evidence_count = QM_TRY(read_named<int64_t>(s, "trace_evidence_count"));
    r.total_evidence_count = QM_TRY(read_named<int64_t>(s, "total_evidence_count"));
    return r;
}

// A narrower row than the one above, without the procedure, the sort value and the source
// revision. Queries that do not select those columns need this reader, because the other would
// fail on the first absent name.
db::DbResult<ScheduleEventStatusRow> read_schedule_event_status_row(const db::Statement& s) {
    ScheduleEventStatusRow r;
    r.case_id = QM_TRY(read_named<std::string>(s, "case_id"));
    r.event_id = QM_TRY(read_named<std::string>(s, "event_id"));
    r.status = QM_TRY(read_named<std::string>(s, "status"));
    r.temporal_precision = QM_TRY(read_named<std::string>(s, "temporal_precision"));
    r.starts_at_utc = QM_TRY(read_named<std::optional<std::string>>(s, "starts_at_utc"));
    r.local_date = QM_TRY(read_named<std::optional<std::string>>(s, "local_date"));
    r.timezone = QM_TRY(read_named<std::string>(s, "timezone"));
    r.trace_evidence_count = QM_TRY(read_named<int64_t>(s, "trace_evidence_count"));
    r.total_evidence_count = QM_TRY(read_named<int64_t>(s, "total_evidence_count"));
    return r;
}

// --- execution and archive pieces ----------------------------------------------------

db::DbResult<ExecutionWorkRecordRow> read_execution_work_record_row(const db::Statement& s) {
    // NULL in these text columns is accepted and becomes empty text, so callers cannot tell NULL
    // from an empty string. Other non-text values still fail the read.
    ExecutionWorkRecordRow r;
    r.id = QM_TRY(read_text_or_empty(s, "id"));
    r.case_file_id = QM_TRY(read_text_or_empty(s, "case_file_id"));
    r.occurred_at = QM_TRY(read_text_or_empty(s, "occurred_at"));
    r.content = QM_TRY(read_text_or_empty(s, "content"));
    r.created_at = QM_TRY(read_text_or_empty(s, "created_at"));
    return r;
}

db::DbResult<std::vector<ExecutionWorkRecordRow>> list_execution_work_records(db::Connection& conn,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_file_id) {
    // Newest entries come first. Records with the same occurred_at are ordered by created_at, and
    // those that still tie by id, which keeps the list in a stable order between calls.
    auto stmt = QM_TRY(conn.prepare("SELECT id, case_file_id, occurred_at, content, created_at "
                                    "FROM execution_work_records WHERE data_space_id = ?1 AND case_file_id = ?2 "
                                    "ORDER BY occurred_at DESC, created_at DESC, id DESC"));
    QM_TRY(stmt.bind(1, data_space_id));
    QM_TRY(stmt.bind(2, case_file_id));
    // Without matching rows the result is an empty list, not an error. If a step or a row fails,
    // the error is returned and the rows collected so far are dropped.
    std::vector<ExecutionWorkRecordRow> out;
    while (QM_TRY(stmt.step())) out.push_back(QM_TRY(read_execution_work_record_row(stmt)));
    return out;
}

std::string_view execution_repayment_error_text(ExecutionRepaymentError e) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when one is added. A value outside the enum falls through to the empty text.
    switch (e) {
        case ExecutionRepaymentError::InvalidInput: return "还款输入无效";
        case ExecutionRepaymentError::ScopeNotFound: return "执行案件或还款记录不存在";
        case ExecutionRepaymentError::Stale: return "还款记录已变化，请刷新后重试";
        case ExecutionRepaymentError::PersistenceFailed: return "还款记录持久化失败";
    }
    return "";
}

// A missing entry and one stored as empty text both give an empty string, so the result alone does
// not show whether final_result was present. The value is returned as a copy and does not depend
// on the map's lifetime.
std::string archive_final_result(const std::map<std::string, std::string>& fields) {
    auto it = fields.find("final_result");
    return it == fields.end() ? std::string() : it->second;
}

}  // namespace qm::case_domain
