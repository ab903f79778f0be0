/*
 * Handles one user review of a single case field: a request parsed from JSON either confirms the
 * projected value or corrects it, and the outcome is a receipt or an error string. The request is
 * reduced to digests held in a ledger row keyed by request id, so a repeat is answered from the
 * ledger without writing again. A new request gets a pending row inside a write transaction, is
 * checked against the active projection and its stored evidence anchors, and is then written as a
 * domain patch. The patch, the refreshed projection and the committed ledger row share that
 * transaction.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "case/case_domain/gateway.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::case_detail {

using case_domain::CaseProjection;
using case_domain::FieldProvenance;
using case_domain::FieldReadSet;
using case_domain::FieldTarget;
using core::Json;
using detail::query;

namespace {

// Failure categories of a review. They leave this code only as the text prefix that fail() puts
// before the message, so a renamed category changes what callers receive.
enum class Kind {
    InvalidRequest,
    ScopeNotFound,
    StaleProjection,
    StaleReadSet,
    EvidenceUnavailable,
    StaleEvidence,
    ProtectedField,
    RequestConflict,
    RequestInProgress,
    DomainRejected,
    Database
};

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::InvalidRequest: return "InvalidRequest";
        case Kind::ScopeNotFound: return "ScopeNotFound";
        case Kind::StaleProjection: return "StaleProjection";
        case Kind::StaleReadSet: return "StaleReadSet";
        case Kind::EvidenceUnavailable: return "EvidenceUnavailable";
        case Kind::StaleEvidence: return "StaleEvidence";
        case Kind::ProtectedField: return "ProtectedField";
        case Kind::RequestConflict: return "RequestConflict";
        case Kind::RequestInProgress: return "RequestInProgress";
        case Kind::DomainRejected: return "DomainRejected";
        case Kind::Database: return "Database";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets the
    // compiler warn when a new enumerator lacks a case.
    return "Database";
}

using Fail = std::unexpected<std::string>;
// Joins category and message with a colon: Kind::StaleReadSet with "x" gives "StaleReadSet: x".
Fail fail(Kind k, std::string_view message) { return Fail(fmt::format("{}: {}", kind_name(k), message)); }
Fail db_fail(std::string_view step, const db::DbError& e) { return fail(Kind::Database, fmt::format("{}失败：{}", step, e.text())); }

// Stands in for the reason of a confirm request, whose own reason is ignored. Its hash enters the
// ledger and the request fingerprint, so with a different text a repeat of an already stored
// confirm would be answered with RequestConflict.
constexpr std::string_view kConfirmReason = "律师核对当前材料出处后确认无误";
constexpr std::string_view kReadSetChanged = "字段 revision、Fact、SourceView 或用户锁已变化";

// Sorting has to come first because std::unique drops only adjacent duplicates: {b, a, b} becomes
// {a, b, b} and then {a, b}.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Normal form of a read set, used both for its digest and for comparing the client's set with the
// current one. Fact ids and source views count as sets, so order and repeats make no difference,
// and a missing user lock is written as an explicit null.
Json read_set_canonical_value(const FieldReadSet& r) {
    Json j = Json::object();
    j["domain_revision"] = r.domain_revision;
    j["fact_ids"] = sorted_unique(r.fact_ids);
    j["field_revision"] = r.field_revision;
    j["source_view_revisions"] = sorted_unique(r.source_view_revisions);
    j["user_lock_revision"] = r.user_lock_revision ? Json(*r.user_lock_revision) : Json(nullptr);
    return j;
}

// Accepts ids of 1 to 128 bytes without outer whitespace, slashes, backslashes or two dots in a
// row. "a.b" passes, "a..b" does not.
bool clean_id(std::string_view s) {
    return !s.empty() && s.size() <= 128 && core::trim_unicode_whitespace(s) == s && s.find('/') == std::string_view::npos &&
           s.find('\\') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

struct Found {
    const case_domain::ProjectedField* field = nullptr;
};

// Scalars by path; row cells in the first row of that id, tables in name order.
const case_domain::ProjectedField* lookup(const CaseProjection& p, const FieldTarget& t) {
    // The returned pointer refers into p, so the projection must outlive it and stay unchanged
    // while it is used.
    if (t.kind == FieldTarget::Kind::scalar) {
        auto it = p.scalar_fields.find(t.field_path);
        return it == p.scalar_fields.end() ? nullptr : &it->second;
    }
    for (const auto& [table, rows] : p.row_tables)
        for (const auto& row : rows)
            if (row.row_id == t.row_id) {
                // The first row with the id settles the result: if it lacks the column the answer
                // is null, and later rows or tables are not tried. Whether the id is unique is
                // checked by review_case_field before it writes.
                auto cell = row.cells.find(t.column);
                return cell == row.cells.end() ? nullptr : &cell->second;
            }
    return nullptr;
}

// Builds the read set a client would hold had it just read this field, for comparison with the one
// it sent. Source views take the form document:revision, so document d1 at revision r3 gives
// "d1:r3". A locked field reports its source revision as the lock revision as well.
FieldReadSet current_read_set(const CaseProjection& p, const FieldProvenance& prov) {
    FieldReadSet r;
    r.domain_revision = p.domain_revision;
    r.field_revision = prov.source_revision;
    if (prov.fact_id) r.fact_ids.push_back(*prov.fact_id);
    for (const auto& a : prov.anchors) r.source_view_revisions.push_back(fmt::format("{}:{}", a.document_id, a.source_view_revision));
    if (prov.user_locked) r.user_lock_revision = prov.source_revision;
    return r;
}

Json range_json(const std::optional<case_domain::SourceRangeProjection>& r) {
    return r ? Json{{"start", r->start}, {"end", r->end}} : Json(nullptr);
}

// Digest of an anchor as the projection shows it. Projected and stored anchors both pass through
// here, so the two sides can be compared as plain strings; a member added here must also be filled
// by projection_of.
std::string anchor_projection_sha256(const case_domain::EvidenceAnchorProjection& a) {
    Json j = Json::object();
    j["documentId"] = a.document_id;
    j["pageNumber"] = a.page_number;
    j["lineRange"] = range_json(a.line_range);
    j["characterRange"] = range_json(a.character_range);
    j["matchedFragment"] = a.matched_fragment;
    j["sourceViewRevision"] = a.source_view_revision;
    j["staleSource"] = a.stale_source;
    return canonical_json_sha256(j);
}

// Reduces a stored anchor to the projected form. A missing page number becomes 0, and the stored
// stale flag takes the place of stale_source. The anchor id, the hashes and the extractor data are
// dropped.
case_domain::EvidenceAnchorProjection projection_of(const case_domain::FactEvidenceAnchor& s) {
    case_domain::EvidenceAnchorProjection p;
    p.document_id = s.anchor.document_id;
    p.page_number = s.anchor.page_number.value_or(0);
    if (s.anchor.line_range) p.line_range = case_domain::SourceRangeProjection{s.anchor.line_range->start, s.anchor.line_range->end};
    if (s.anchor.character_range)
        p.character_range = case_domain::SourceRangeProjection{s.anchor.character_range->start, s.anchor.character_range->end};
    p.matched_fragment = s.anchor.matched_fragment;
    p.source_view_revision = s.anchor.source_view_revision;
    p.stale_source = s.stale;
    return p;
}

// Digest over the full stored anchors, including the ids, hashes and extraction data that the
// projected form leaves out. Anchors are ordered by their canonical text, so the order in which
// they were loaded does not affect the result. Repeated anchors are kept and do change it.
std::string fingerprint_evidence_anchors(const std::vector<case_domain::FactEvidenceAnchor>& anchors) {
    std::vector<std::pair<std::string, Json>> objects;
    for (const auto& s : anchors) {
        const auto& a = s.anchor;
        Json j = Json::object();
        j["anchor_id"] = a.id;
        j["document_id"] = a.document_id;
        j["source_sha256"] = a.source_sha256;
        j["extracted_text_sha256"] = a.extracted_text_sha256;
        j["source_view_revision"] = a.source_view_revision;
        j["page_number"] = a.page_number ? Json(*a.page_number) : Json(nullptr);
        j["line_range"] = a.line_range ? Json{{"start", a.line_range->start}, {"end", a.line_range->end}} : Json(nullptr);
        j["character_range"] =
            a.character_range ? Json{{"start", a.character_range->start}, {"end", a.character_range->end}} : Json(nullptr);
        j["matched_fragment_sha256"] = core::sha256_hex(a.matched_fragment);
        j["extractor_id_sha256"] = core::sha256_hex(a.extractor_id);
        j["extracted_at"] = core::format_rfc3339(a.extracted_at);
        // The text is complete before j is moved from: std::move is only a cast, and the move
        // itself happens when the pair is constructed, after both arguments have been evaluated.
        objects.emplace_back(core::canonical_json_text(j), std::move(j));
    }
    std::sort(objects.begin(), objects.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Json list = Json::array();
    for (auto& [text, j] : objects) list.push_back(std::move(j));
    return canonical_json_sha256(list);
}

// Numbers of any kind count as one type, so 5 may be replaced by 5.5 but not by "5". For arrays
// and objects only the outer type is compared, not the contents.
bool same_json_type(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return true;
    return a.type() == b.type();
}

// What the request commits to, derived before the ledger is consulted. new_value_sha256 stays
// empty for a confirm, because the confirmed value is known only once the projection has been
// read.
struct Binding {
    std::string target_key, action, read_set_sha256, reason, reason_sha256, fingerprint;
    std::optional<std::string> new_value_sha256;
};

// One ledger entry, with members in the order of kLedgerColumns. The operation id, both revisions
// and the commit time are null while the row is pending and are filled when the request is
// consumed.
struct LedgerRow {
    std::string request_id, data_space_id, principal_id, case_file_id, action, target_key;
    int64_t expected_domain_revision = 0;
    std::string read_set_sha256;
    std::optional<std::string> new_value_sha256;
    std::string reason_sha256, fingerprint, state;
    std::optional<std::string> operation_id;
    std::optional<int64_t> base_revision, result_revision;
    std::optional<std::string> committed_at;
};

// read_ledger picks these columns by position, so a change in their order must be made there and
// in LedgerRow too.
constexpr std::string_view kLedgerColumns =
    "request_id, data_space_id, principal_id, case_file_id, action, target_key, expected_domain_revision, "
    "read_set_sha256, new_value_sha256, reason_sha256, request_fingerprint_sha256, state, operation_id, base_revision, "
    "result_revision, committed_at";

// Separates three outcomes: an error for a database failure, an empty optional when the id has no
// row, and a filled one otherwise.
std::expected<std::optional<LedgerRow>, db::DbError> read_ledger(db::Connection& c, std::string_view request_id) {
    auto stmt = query(c, "SELECT " + std::string(kLedgerColumns) + " FROM field_review_operations WHERE request_id = ?",
                      request_id);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<LedgerRow>();
    const auto& s = *stmt;
    // Filled by position: index 8 is new_value_sha256, the ninth selected column and the ninth
    // member. Most neighbours are strings, so a swapped pair would still compile and put values
    // into the wrong members.
    LedgerRow r{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4), s.column_text(5),
                s.column_int64(6), s.column_text(7), s.column_optional_text(8), s.column_text(9), s.column_text(10),
                s.column_text(11), s.column_optional_text(12), s.column_optional_int64(13), s.column_optional_int64(14),
                s.column_optional_text(15)};
    return std::optional<LedgerRow>(std::move(r));
}

// Decides what a repeated request id means. The payload is compared first, so a different payload
// is a conflict even while the stored row is pending. An equal payload gets the stored receipt if
// committed, and RequestInProgress otherwise.
std::expected<Json, std::string> compare_replay(const LedgerRow& row, const FieldReviewRequest& req, const Binding& b,
                                                std::string_view space, std::string_view principal) {
    const bool committed = row.state == "committed";
    // A correction must match the stored value hash. A confirm carries no value of its own, so
    // only presence is checked: the hash is null while pending and set at commit. Comparing hashes
    // directly would turn the repeat of a committed confirm into a conflict, since its binding has
    // none.
    const bool value_ok = req.correct ? row.new_value_sha256 == b.new_value_sha256
                                      : (committed ? row.new_value_sha256.has_value() : !row.new_value_sha256.has_value());
    if (row.request_id != req.request_id || row.data_space_id != space || row.principal_id != principal ||
        row.case_file_id != req.case_file_id || row.action != b.action || row.target_key != b.target_key ||
        row.expected_domain_revision != req.expected_domain_revision || row.read_set_sha256 != b.read_set_sha256 ||
        row.reason_sha256 != b.reason_sha256 || row.fingerprint != b.fingerprint || !value_ok)
        return fail(Kind::RequestConflict, "request id 已绑定到不同的字段处置载荷");
    if (!committed) return fail(Kind::RequestInProgress, "相同 FieldReview request 尚未形成 committed receipt");
    // The receipt below dereferences these four optionals, so a committed row lacking one of them
    // is reported as a database error.
    if (!row.operation_id || !row.base_revision || !row.result_revision || !row.committed_at)
        return fail(Kind::Database, "FieldReview committed receipt 字段不完整");
    // Carries the same eight keys as the receipt at the end of review_case_field, so a repeat
    // reads like the first answer. Keep both in step.
    Json out = Json::object();
    out["requestId"] = row.request_id;
    out["caseFileId"] = row.case_file_id;
    out["action"] = row.action;
    out["targetKey"] = row.target_key;
    out["operationId"] = *row.operation_id;
    out["baseRevision"] = *row.base_revision;
    out["resultRevision"] = *row.result_revision;
    out["committedAt"] = *row.committed_at;
    return out;
}

// Applies to these two scalar paths only; a row cell is not matched, whatever its column is
// called.
bool is_protected(const FieldTarget& t) {
    return t.kind == FieldTarget::Kind::scalar &&
           (t.field_path == "case.our_side" || t.field_path == "case.represented_parties");
}

}  // namespace

// Ledger digests are stored and compared on later requests, so a change in the canonical text
// would stop old rows from matching their own repeats.
std::string canonical_json_sha256(const Json& value) { return core::sha256_hex(core::canonical_json_text(value)); }

// Runs the steps in a fixed order: checks on the request alone, the ledger, then the rest inside
// one transaction. Nothing is written before the pending row. Failures come back as the strings
// built by fail(), and the receipt is returned only after the commit has succeeded.
std::expected<Json, std::string> review_case_field(db::Pool& pool, std::string_view space, const FieldReviewRequest& req) {
    // 1. request shape
    if (!clean_id(req.request_id) || !clean_id(req.case_file_id) || req.expected_domain_revision < 1)
        return fail(Kind::InvalidRequest, "request id、CaseFile 或 expected revision 无效");
    // Both validators return a message when they find a problem and nothing when the input is
    // acceptable.
    if (auto bad = case_domain::validate_field_target(req.target)) return fail(Kind::InvalidRequest, *bad);
    if (auto bad = case_domain::validate_read_set(req.read_set)) return fail(Kind::InvalidRequest, *bad);
    // Outer whitespace is refused rather than trimmed, since the reason is hashed exactly as sent.
    // A confirm skips this test because its reason is not used.
    if (req.correct && (req.reason.empty() || core::trim_unicode_whitespace(req.reason) != req.reason))
        return fail(Kind::InvalidRequest, "纠正 reason 必须是无首尾空白的非空文本");
    // 2. fields with their own confirmation
    if (is_protected(req.target)) return fail(Kind::ProtectedField, "我方代理立场与精确委托当事人必须走专用确认操作");
    // 3-4. principal
    auto principal_id = db::resolve_host_principal(pool, space);
    // Any failure to resolve the principal is reported as a scope problem, not as a database one.
    if (!principal_id) return fail(Kind::ScopeNotFound, principal_id.error());
    std::string principal, principal_space;
    {
        auto conn = pool.acquire();
        if (!conn) return db_fail("读取 FieldReview principal", conn.error());
        auto stmt = query(conn->get(),
                          "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals WHERE "
                          "id = ? AND data_space_id = ?",
                          *principal_id, space);
        if (!stmt) return db_fail("读取 FieldReview principal", stmt.error());
        if (auto row = stmt->step_row(); !row) return db_fail("读取 FieldReview principal", row.error());
        // The parsed ids, not the raw column text, go into the ledger row, the replay comparison
        // and the write scope.
        auto id = core::parse_uuid(stmt->column_text(0));
        if (!id) return fail(Kind::Database, "FieldReview principal id 损坏");
        auto ps = core::parse_uuid(stmt->column_text(1));
        if (!ps) return fail(Kind::Database, "FieldReview DataSpace id 损坏");
        // The creation time is only checked for being readable; its value is not used further.
        if (!core::parse_rfc3339(stmt->column_text(4))) return fail(Kind::Database, "FieldReview principal 时间戳损坏");
        principal = *id;
        principal_space = *ps;
    }
    // 5. binding
    Binding b;
    b.target_key = case_domain::field_target_logical_key(req.target);
    b.action = req.correct ? "correct" : "confirm";
    b.read_set_sha256 = canonical_json_sha256(read_set_canonical_value(req.read_set));
    if (req.correct) b.new_value_sha256 = canonical_json_sha256(req.value);
    b.reason = req.correct ? req.reason : std::string(kConfirmReason);
    b.reason_sha256 = core::sha256_hex(b.reason);
    // Sums up the action, value, read set, reason, revision and target in one digest. Request id,
    // case and principal are not part of it, which is why compare_replay checks them separately. A
    // confirm stores null for the value, so both actions hash the same set of keys.
    b.fingerprint = canonical_json_sha256(Json{{"action", b.action},
                                               {"new_value_sha256", b.new_value_sha256 ? Json(*b.new_value_sha256) : Json(nullptr)},
                                               {"read_set_sha256", b.read_set_sha256},
                                               {"reason_sha256", b.reason_sha256},
                                               {"revision", req.expected_domain_revision},
                                               {"schema", 1},
                                               {"target", b.target_key}});
    // 6. replay, 7. scope
    {
        auto conn = pool.acquire();
        if (!conn) return db_fail("读取 FieldReview request", conn.error());
        auto stored = read_ledger(conn->get(), req.request_id);
        if (!stored) return db_fail("读取 FieldReview request", stored.error());
        // The lookup precedes the scope and revision checks on purpose of replay: a committed
        // review raises the domain revision, so a repeat that still expects the old one would
        // otherwise end as StaleProjection instead of getting its receipt.
        if (*stored) return compare_replay(**stored, req, b, principal_space, principal);
        // An archived case counts as absent, as does one in another data space.
        auto stmt = query(conn->get(), "SELECT COUNT(*) FROM case_files WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
                          req.case_file_id, space);
        if (!stmt) return db_fail("核验 FieldReview 案件作用域", stmt.error());
        if (auto row = stmt->step_row(); !row) return db_fail("核验 FieldReview 案件作用域", row.error());
        if (stmt->column_int64(0) != 1) return fail(Kind::ScopeNotFound, "当前 DataSpace 不存在该活动案件");
    }
    // 8-9. transaction and pending row
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return db_fail("开始 FieldReview 事务", txn.error());
    // An immediate transaction takes the write lock at its start, so no other writer can change
    // the projection or the anchors between the checks below and the write. Reads from here on
    // must use this connection to belong to that transaction.
    db::Connection& c = txn->conn();
    {
        // Claims the request id. The evidence fingerprint is unknown yet and stays NULL, while the
        // value hash is already present for a correction and NULL for a confirm. A duplicate id
        // inserts nothing instead of failing, which the row count reveals.
        auto stmt = query(c,
                          "INSERT INTO field_review_operations (request_id, data_space_id, principal_id, case_file_id, "
                          "action, target_key, expected_domain_revision, read_set_sha256, evidence_fingerprint_sha256, "
                          "new_value_sha256, reason_sha256, request_fingerprint_sha256, state, operation_id, base_revision, "
                          "result_revision, committed_at, created_at, consumed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, "
                          "?, 'pending', NULL, NULL, NULL, NULL, ?, NULL) ON CONFLICT(request_id) DO NOTHING",
                          req.request_id, principal_space, principal, req.case_file_id, b.action, b.target_key,
                          req.expected_domain_revision, b.read_set_sha256, b.new_value_sha256, b.reason_sha256,
                          b.fingerprint, core::now_rfc3339());
        if (!stmt) return db_fail("登记 FieldReview request", stmt.error());
        auto done = stmt->run();
        if (!done) return db_fail("登记 FieldReview request", done.error());
        if (*done == 0) {
            // Another review with this id committed meanwhile.
            auto stored = read_ledger(c, req.request_id);
            if (!stored) return db_fail("事务内读取 FieldReview request", stored.error());
            if (!*stored) return fail(Kind::Database, "并发 FieldReview request 无法重读");
            return compare_replay(**stored, req, b, principal_space, principal);
        }
    }
    // 10. active projection at the current revision
    CaseProjection projection;
    {
        // Repeats the scope check inside the transaction, since the earlier one ran outside it.
        // The joins demand an active projection at the current revision: with current revision 8
        // and an active projection at 7 no row comes back, and the result is ScopeNotFound.
        auto stmt = query(c,
                          "SELECT pr.projection_json FROM case_files f JOIN case_domain_revisions r ON r.case_file_id = f.id "
                          "AND r.data_space_id = f.data_space_id JOIN active_case_projections a ON a.case_file_id = f.id AND "
                          "a.data_space_id = f.data_space_id AND a.domain_revision = r.current_revision JOIN "
                          "case_projection_revisions pr ON pr.case_file_id = f.id AND pr.data_space_id = f.data_space_id AND "
                          "pr.domain_revision = a.domain_revision WHERE f.id = ? AND f.data_space_id = ? AND f.archived_at IS NULL",
                          req.case_file_id, space);
        if (!stmt) return db_fail("重读 active CaseProjection", stmt.error());
        auto row = stmt->step();
        if (!row) return db_fail("重读 active CaseProjection", row.error());
        if (!*row) return fail(Kind::ScopeNotFound, "活动案件没有与当前领域 revision 一致的 active projection");
        auto parsed = case_domain::parse_case_projection(stmt->column_text(0));
        if (!parsed) return fail(Kind::Database, "active CaseProjection JSON 损坏");
        projection = std::move(*parsed);
    }
    // Request, read set and projection must name the same revision. If the first two say 7 and the
    // projection says 8, the user was looking at an older state.
    if (projection.case_id != req.case_file_id || projection.domain_revision != req.expected_domain_revision ||
        projection.domain_revision != req.read_set.domain_revision)
        return fail(Kind::StaleProjection, "案件 projection/domain revision 已变化");
    // 11-13. provenance and read set
    const case_domain::ProjectedField* field = lookup(projection, req.target);
    if (!field || !field->provenance) return fail(Kind::EvidenceUnavailable, "当前字段没有可核验 provenance");
    // prov and field refer into projection, which must not be reassigned or moved from while they
    // are in use.
    const FieldProvenance& prov = *field->provenance;
    // Comparing the normal forms lets the client list facts and source views in any order. The
    // current set contains the field revision, the fact id, the anchors' views and the lock, so a
    // change in one of them shows up here.
    if (read_set_canonical_value(req.read_set) != read_set_canonical_value(current_read_set(projection, prov)) ||
        prov.stale_source)
        return fail(Kind::StaleReadSet, kReadSetChanged);
    // The comparison above would also accept two read sets that both list no fact, so the presence
    // of the fact is tested on its own.
    if (!prov.fact_id) return fail(Kind::EvidenceUnavailable, "字段 provenance 缺少 FactAssertion");
    if (prov.anchors.empty()) return fail(Kind::EvidenceUnavailable, "字段 provenance 缺少 EvidenceAnchor");
    // 14-16. stored anchors
    auto stored = case_domain::load_fact_evidence_anchors(c, space, req.case_file_id, *prov.fact_id);
    if (!stored) return fail(Kind::EvidenceUnavailable, "解析完整 EvidenceAnchor 失败：" + stored.error().text());
    if (stored->empty() || stored->size() != prov.anchors.size())
        return fail(Kind::EvidenceUnavailable, "EvidenceAnchor 缺失或数量不唯一");
    // Tested before the digests are compared. The stale flag is part of the digest, so a stale
    // anchor could otherwise surface as a plain mismatch and be reported as EvidenceUnavailable.
    for (const auto& s : *stored)
        if (s.stale) return fail(Kind::StaleEvidence, "EvidenceAnchor 已被新内容代际替换或不再活动");
    {
        // Sorted lists rather than sets, so repeats count: digests {A, A, B} and {A, B, B} differ
        // although they hold the same distinct entries.
        std::vector<std::string> ours, theirs;
        for (const auto& a : prov.anchors) ours.push_back(anchor_projection_sha256(a));
        for (const auto& s : *stored) theirs.push_back(anchor_projection_sha256(projection_of(s)));
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (ours != theirs) return fail(Kind::EvidenceUnavailable, "active projection 与数据库 EvidenceAnchor 不精确一致");
    }
    // Taken from the anchors just verified and kept for the ledger update at the end.
    const std::string evidence_fingerprint = fingerprint_evidence_anchors(*stored);
    // 17-19. current value and the value written
    if (field->state == case_domain::ProjectedFieldState::unknown)
        return fail(Kind::InvalidRequest, "当前投影字段不是可确认事实");
    const Json current = field->value;
    // Only corrections are limited this way. A null field cannot be corrected here even with
    // another null, and text cannot replace a number.
    if (req.correct && (current.is_null() || !same_json_type(current, req.value)))
        return fail(Kind::InvalidRequest, "纠正值必须保持当前正式投影字段的 JSON 类型；空值须走专用补录入口");
    // A confirm writes the projected value again as a new confirmed fact, so both actions share
    // the path below.
    const Json written = req.correct ? req.value : current;
    const std::string new_value_sha256 = canonical_json_sha256(written);
    // 20-21. the builder's own checks and the patch
    const std::string trimmed_reason(core::trim_unicode_whitespace(b.reason));
    if (trimmed_reason.empty()) return fail(Kind::DomainRejected, "字段目标无效：reason 不能为空");
    {
        // The anchors against the read set, as the write relies on them.
        std::set<std::string> stored_views, read_views(req.read_set.source_view_revisions.begin(),
                                                       req.read_set.source_view_revisions.end());
        // Several anchors in one view collapse to one entry: pages 2 and 5 of d1 at r3 both give
        // "d1:r3". The loop that follows therefore also looks for a projected anchor with the same
        // page and fragment.
        for (const auto& s : *stored) stored_views.insert(fmt::format("{}:{}", s.anchor.document_id, s.anchor.source_view_revision));
        bool matched = stored_views == read_views;
        for (const auto& s : *stored) {
            const bool found = std::any_of(prov.anchors.begin(), prov.anchors.end(), [&](const auto& a) {
                return a.document_id == s.anchor.document_id && a.source_view_revision == s.anchor.source_view_revision &&
                       a.page_number == s.anchor.page_number.value_or(0) && a.matched_fragment == s.anchor.matched_fragment;
            });
            matched = matched && found;
        }
        if (!matched) return fail(Kind::StaleReadSet, "字段修改 EvidenceAnchor 与 read_set 不一致");
    }
    // A scalar is addressed as subject "case" with its path as predicate. A cell in column name of
    // row r1 in table parties becomes subject "row:parties:r1" with predicate "name".
    std::string subject = "case", predicate = req.target.field_path;
    if (req.target.kind == FieldTarget::Kind::row_cell) {
        std::string table;
        // lookup() stopped at the first row with this id. Here all tables are counted, and two
        // hits, even within one table, are refused because the subject would be ambiguous.
        int seen = 0;
        for (const auto& [name, rows] : projection.row_tables)
            for (const auto& row : rows)
                if (row.row_id == req.target.row_id) {
                    ++seen;
                    table = name;
                }
        if (seen != 1) return fail(Kind::DomainRejected, "字段目标无效：row_id 不存在或跨表不唯一");
        subject = "row:" + table + ":" + req.target.row_id;
        predicate = req.target.column;
    }
    case_domain::FactAssertion fact;
    fact.id = core::new_uuid_v4();
    fact.subject = subject;
    fact.predicate = predicate;
    fact.value = written;
    fact.assertion_status = case_domain::AssertionStatus::confirmed;
    fact.confidence_basis = "用户明确授权的字段纠正";
    fact.edit_reason = trimmed_reason;
    fact.read_set = req.read_set;
    fact.user_locked = true;
    case_domain::DomainPatch patch;
    patch.target_case_id = req.case_file_id;
    patch.expected_revision = projection.domain_revision;
    patch.origin = case_domain::ChangeOrigin::ai;
    // Uses the stored anchors, not the projected ones, so ids, hashes and extraction data go along
    // with the patch.
    for (const auto& s : *stored) patch.evidence.push_back(s.anchor);
    patch.changes.push_back(case_domain::DomainChange{fact, std::nullopt});
    const case_domain::DomainWriteScope scope{principal, principal_space};
    // The one-time authority of this request, consumed by the write itself.
    if (auto granted = case_domain::authorize_patch(scope, patch, case_domain::AuthorityGrant::AiConfirmed); !granted)
        return fail(Kind::DomainRejected, "字段修改缺少有效的一次性用户授权");
    // 22-23. domain write; the gateway rebuilds the active projection with it
    auto committed = case_domain::commit_user_confirmed_patch(*txn, scope, patch);
    if (!committed) return fail(Kind::DomainRejected, "领域写入被拒绝：" + committed.error().text());
    // Runs in the same transaction and for the new revision. The query that loads the projection
    // requires active and current revision to agree, so a projection left behind would make the
    // next review of this case fail with ScopeNotFound.
    if (auto rebuilt = case_domain::refresh_active_case_projection(c, req.case_file_id, committed->result_revision); !rebuilt)
        return fail(Kind::DomainRejected, "重建案件投影失败：" + rebuilt.error().text());
    // 24-25. consume the request and commit
    const std::string committed_at = core::format_rfc3339(committed->committed_at);
    {
        // Turns the pending row into the receipt. For a confirm this is where the value hash first
        // appears, which compare_replay relies on. The condition on the pending state lets a
        // request be consumed only once, and any row count other than 1 returns before the commit.
        auto stmt = query(c,
                          "UPDATE field_review_operations SET evidence_fingerprint_sha256 = ?, new_value_sha256 = ?, "
                          "state = 'committed', operation_id = ?, base_revision = ?, result_revision = ?, committed_at = ?, "
                          "consumed_at = ? WHERE request_id = ? AND state = 'pending'",
                          evidence_fingerprint, new_value_sha256, committed->operation_id, committed->base_revision,
                          committed->result_revision, committed_at, committed_at, req.request_id);
        if (!stmt) return db_fail("消费 FieldReview request", stmt.error());
        auto done = stmt->run();
        if (!done) return db_fail("消费 FieldReview request", done.error());
        if (*done != 1) return fail(Kind::RequestConflict, "FieldReview request 已消费或绑定已变化");
    }
    if (auto done = txn->commit(); !done) return db_fail("提交 FieldReview 事务", done.error());
    Json out = Json::object();
    out["requestId"] = req.request_id;
    out["caseFileId"] = req.case_file_id;
    out["action"] = b.action;
    out["targetKey"] = b.target_key;
    out["operationId"] = committed->operation_id;
    out["baseRevision"] = committed->base_revision;
    out["resultRevision"] = committed->result_revision;
    out["committedAt"] = committed_at;
    return out;
}

// Strict parser for the request. It refuses unknown members at the top level and in the read set,
// and checks presence before types. Id format, revision range and target validity are left to
// review_case_field. Errors made here carry no category prefix.
std::expected<FieldReviewRequest, std::string> field_review_request_from_json(const Json& v) {
    auto missing = [](std::string_view name) { return Fail("missing field `" + std::string(name) + "`"); };
    if (!v.is_object()) return Fail(std::string("invalid type: expected struct FieldReviewRequest"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        static const std::set<std::string> known = {"requestId", "caseFileId", "target", "expectedDomainRevision",
                                                    "readSet", "action"};
        if (!known.contains(it.key())) return Fail("unknown field `" + it.key() + "`");
    }
    // The const lookups below rely on each of these members being present.
    for (std::string_view name : {"requestId", "caseFileId", "target", "expectedDomainRevision", "readSet", "action"})
        if (!v.contains(name)) return missing(name);
    FieldReviewRequest r;
    // A fractional revision such as 7.5 is refused here rather than cut to 7 by the conversion.
    if (!v["requestId"].is_string() || !v["caseFileId"].is_string() || !v["expectedDomainRevision"].is_number_integer())
        return Fail(std::string("invalid type: expected FieldReviewRequest members"));
    r.request_id = v["requestId"].get<std::string>();
    r.case_file_id = v["caseFileId"].get<std::string>();
    r.expected_domain_revision = v["expectedDomainRevision"].get<int64_t>();
    const Json& t = v["target"];
    if (!t.is_object() || !t.contains("kind")) return missing("kind");
    // A known kind with a missing or non-string member falls through to the same error as an
    // unknown kind.
    if (t["kind"] == "scalar" && t.contains("fieldPath") && t["fieldPath"].is_string())
        r.target = FieldTarget::scalar(t["fieldPath"].get<std::string>());
    else if (t["kind"] == "row_cell" && t.contains("rowId") && t.contains("column") && t["rowId"].is_string() &&
             t["column"].is_string())
        r.target = FieldTarget::row_cell(t["rowId"].get<std::string>(), t["column"].get<std::string>());
    else
        return Fail(std::string("unknown variant of FieldTarget"));
    const Json& rs = v["readSet"];
    if (!rs.is_object()) return Fail(std::string("invalid type: expected struct FieldReadSet"));
    for (auto it = rs.begin(); it != rs.end(); ++it) {
        static const std::set<std::string> known = {"domainRevision", "fieldRevision", "factIds", "sourceViewRevisions",
                                                    "userLockRevision"};
        if (!known.contains(it.key())) return Fail("unknown field `" + it.key() + "`");
    }
    auto read_set = case_domain::read_set_from_json(rs);
    if (!read_set) return Fail(read_set.error());
    r.read_set = std::move(*read_set);
    const Json& a = v["action"];
    if (!a.is_object() || !a.contains("kind")) return missing("kind");
    // Value and reason keep their defaults for a confirm, even if the JSON supplies them.
    if (a["kind"] == "confirm") {
        r.correct = false;
    } else if (a["kind"] == "correct") {
        // Only presence is required, so null parses. review_case_field then refuses it: a null
        // field cannot be corrected, and for any other field the type differs.
        if (!a.contains("value")) return missing("value");
        if (!a.contains("reason") || !a["reason"].is_string()) return missing("reason");
        r.correct = true;
        r.value = a["value"];
        r.reason = a["reason"].get<std::string>();
    } else {
        return Fail(std::string("unknown variant, expected one of `confirm`, `correct`"));
    }
    return r;
}

}  // namespace qm::case_detail
