/*
 * Turns reviewed facts about schedule events and preservation measures into authorised one-change
 * patches, and loads the evidence anchors that support them. Anchor loading reads a row per id,
 * tests it against the current source views and only then builds the domain anchor; the first bad
 * id fails the whole list. For an evidence-backed fact the data flows from loaded anchors to
 * review_read_set, into the fact's read set, through an admit function and on to
 * commit_review_fact. Facts resting on the user alone skip the anchors and must carry no read set.
 * Both kinds meet in authorize, where one flag picks origin and grant together, and the commit
 * must be given the same flag.
 */
#include "case/schedule_review/review_facts.h"

#include <set>

#include "case/case_domain/preservation_measure.h"
#include "case/case_domain/schedule_event.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "case/schedule_review/review_rows_internal.h"

namespace qm::schedule_review {

namespace cd = case_domain;

// The owned constructor is used for text produced at run time, as here; fixed messages go through
// new_coded_error instead.
CodedError database_error(const db::DbError& e) { return base::new_coded_error_owned("database", e.text()); }

std::string coded_error_text(const CodedError& e) { return e.code + ": " + e.message; }

// An empty list passes, so a caller that needs at least one anchor has to check that itself.
// Duplicates fail: {"a", "b", "a"} returns false at the third id.
bool evidence_ids_well_formed(const std::vector<std::string>& ids) {
    // The set holds views into ids, which is sound because ids outlives it and is not changed
    // during the loop.
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
        if (!cd::is_trimmed_non_empty(id) || !seen.insert(id).second) return false;
    }
    return true;
}

std::string review_time_text(core::SystemTime t) { return core::format_rfc3339(t); }

// Resolves the host principal's id for the data space, then reads that row back and parses its
// ids, so the result carries typed ids rather than text. A failed resolve is reported as
// scope_not_found, while unreadable columns are reported as database errors.
Reviewed<ReviewPrincipal> load_review_principal(db::Pool& pool, std::string_view data_space_id) {
    auto principal_id = db::resolve_host_principal(pool, data_space_id);
    if (!principal_id) return std::unexpected(base::new_coded_error_owned("scope_not_found", principal_id.error()));
    // Taken after the resolve call, which works from the pool itself, so this function holds no
    // connection during that step.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(database_error(conn.error()));
    auto stmt = conn->get().query(
        "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals WHERE id = ? AND "
        "data_space_id = ?",
        *principal_id, data_space_id);
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    if (auto row = stmt->step_row(); !row) return std::unexpected(database_error(row.error()));
    auto id = core::parse_uuid(stmt->column_text(0));
    if (!id) return std::unexpected(base::new_coded_error("database", "principal id 损坏"));
    auto space = core::parse_uuid(stmt->column_text(1));
    if (!space) return std::unexpected(base::new_coded_error("database", "data space id 损坏"));
    // The creation time is parsed only to reject a corrupt row; its value is dropped and does not
    // reach ReviewPrincipal.
    if (!core::parse_rfc3339(stmt->column_text(4)))
        return std::unexpected(base::new_coded_error("database", "principal 时间损坏"));
    return ReviewPrincipal{*id, *space};
}

// Filters on both data space and case, so a case in another data space gives the same
// scope_not_found as one with no revision row. A missing row is an error, not revision 0.
Reviewed<int64_t> read_domain_revision(db::Pool& pool, std::string_view space, std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(database_error(conn.error()));
    auto stmt = QM_TRY(detail::query(
        conn->get(), "SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ? AND case_file_id = ?",
        space, case_id));
    if (!QM_TRY(detail::step(stmt))) return std::unexpected(base::new_coded_error("scope_not_found", "案件不存在"));
    return stmt.column_int64(0);
}

// ---- evidence anchors ---------------------------------------------------------

namespace {

// Message wording for one caller family. The error codes are shared, so code that branches on the
// failure should use the code and not these texts. The initialisers below are positional: missing,
// stale, extractor, identity.
struct AnchorTexts {
    std::string_view missing, stale, extractor, identity;
};
constexpr AnchorTexts kScheduleTexts{"evidence anchor 不存在或跨 DataSpace", "EvidenceAnchor 已过期、非当前或链接不唯一",
                                     "evidence extractor 损坏", "evidence content identity 损坏"};
constexpr AnchorTexts kPreservationTexts{"EvidenceAnchor 不存在", "EvidenceAnchor 已过期或非当前来源", "extractor 损坏",
                                         "content identity 损坏"};

// Column values as stored, before any check. The numbers stay 64-bit so that anchor_from_row can
// test their range before narrowing them to 32 bits.
struct EvidenceAnchorRow {
    std::string id, document_id, source_sha256, extracted_text_sha256;
    int64_t source_view_revision = 0, page_number = 0;
    std::optional<int64_t> line_start, line_end, character_start, character_end;
    std::string matched_fragment, extractor_kind, extractor_id, extracted_at;
    bool stale_source_at_commit = false;
};

// Reads by column name, so the names here must match the SELECT in load_anchors. Only the column
// types are dealt with; hashes, ranges and the time are checked later in anchor_from_row.
Reviewed<EvidenceAnchorRow> decode_evidence_anchor_row(const db::Statement& s) {
    EvidenceAnchorRow r;
    r.id = QM_TRY(detail::column<std::string>(s, "id"));
    r.document_id = QM_TRY(detail::column<std::string>(s, "document_id"));
    r.source_sha256 = QM_TRY(detail::column<std::string>(s, "source_sha256"));
    r.extracted_text_sha256 = QM_TRY(detail::column<std::string>(s, "extracted_text_sha256"));
    r.source_view_revision = QM_TRY(detail::column<int64_t>(s, "source_view_revision"));
    r.page_number = QM_TRY(detail::column<int64_t>(s, "page_number"));
    r.line_start = QM_TRY(detail::column<std::optional<int64_t>>(s, "line_start"));
    r.line_end = QM_TRY(detail::column<std::optional<int64_t>>(s, "line_end"));
    r.character_start = QM_TRY(detail::column<std::optional<int64_t>>(s, "character_start"));
    r.character_end = QM_TRY(detail::column<std::optional<int64_t>>(s, "character_end"));
    r.matched_fragment = QM_TRY(detail::column<std::string>(s, "matched_fragment"));
    r.extractor_kind = QM_TRY(detail::column<std::string>(s, "extractor_kind"));
    r.extractor_id = QM_TRY(detail::column<std::string>(s, "extractor_id"));
    r.extracted_at = QM_TRY(detail::column<std::string>(s, "extracted_at"));
    r.stale_source_at_commit = QM_TRY(detail::column<int64_t>(s, "stale_source_at_commit")) != 0;
    return r;
}

// Two levels of optional carry three outcomes: an empty outer value means a corrupt pair, an empty
// inner value means no range was stored, and otherwise the range is set. (null, null) gives no
// range, (3, 3) is a valid range, while (null, 5), (3, null) and (5, 4) are corrupt.
std::optional<std::optional<cd::AnchorRange>> anchor_range(std::optional<int64_t> start, std::optional<int64_t> end) {
    constexpr int64_t kMax = 4294967295LL;
    if (!start) {
        if (end) return std::nullopt;
        return std::optional<cd::AnchorRange>{};
    }
    // Together these tests give 0 <= start <= end <= kMax, so bounding end alone also bounds start
    // and neither cast below can lose bits. The test of end for null comes before it is
    // dereferenced.
    if (*start < 0 || !end || *end < *start || *end > kMax) return std::nullopt;
    return std::optional<cd::AnchorRange>{cd::AnchorRange{static_cast<uint32_t>(*start), static_cast<uint32_t>(*end)}};
}

// Validates the stored text and numbers while converting. An unknown extractor kind, a malformed
// hash, a half-filled or reversed range, or an unreadable time is reported as a database error,
// since it means the stored row is bad and not the request.
Reviewed<cd::EvidenceAnchor> anchor_from_row(const EvidenceAnchorRow& r, const AnchorTexts& texts) {
    auto kind = cd::parse_extractor_kind(r.extractor_kind);
    if (!kind) return std::unexpected(base::new_coded_error("database", texts.extractor));
    if (!core::is_sha256_hex(r.source_sha256) || !core::is_sha256_hex(r.extracted_text_sha256))
        return std::unexpected(base::new_coded_error("database", texts.identity));
    const auto lines = anchor_range(r.line_start, r.line_end);
    const auto chars = anchor_range(r.character_start, r.character_end);
    // This tests the outer optionals only; an anchor without a line or character range is
    // accepted.
    if (!lines || !chars) return std::unexpected(base::new_coded_error("database", "evidence range 损坏"));
    std::string at = r.extracted_at;
    // Accepts a stored time with a space between date and time by putting in the T before parsing.
    // In "2024-01-02 03:04:05Z" the date fills positions 0 to 9, so the separator is at index 10.
    // The size test keeps a short value from being read past its end.
    if (at.size() > 10 && at[10] == ' ') at[10] = 'T';
    const auto extracted = core::parse_rfc3339(at);
    if (!extracted) return std::unexpected(base::new_coded_error("database", "evidence 时间损坏"));
    cd::EvidenceAnchor a;
    a.id = r.id;
    a.document_id = r.document_id;
    a.source_sha256 = r.source_sha256;
    a.extracted_text_sha256 = r.extracted_text_sha256;
    a.matched_fragment = r.matched_fragment;
    a.extractor_id = r.extractor_id;
    a.extractor_kind = *kind;
    // A page number outside the 32-bit unsigned range does not fail the anchor, unlike a bad
    // range; the field simply keeps its default.
    if (r.page_number >= 0 && r.page_number <= 4294967295LL) a.page_number = static_cast<uint32_t>(r.page_number);
    a.source_view_revision = r.source_view_revision;
    a.line_range = *lines;
    a.character_range = *chars;
    a.extracted_at = *extracted;
    return a;
}

// Results come back in the order of ids. The schedule flag selects the message set and adds the
// single-link test; all other checks are the same for both callers. Several queries run per id on
// the given connection, and no transaction is opened here.
Reviewed<std::vector<cd::EvidenceAnchor>> load_anchors(db::Connection& conn, std::string_view space,
                                                       std::string_view case_id, const std::vector<std::string>& ids,
                                                       bool schedule) {
    std::vector<cd::EvidenceAnchor> out;
    if (ids.empty()) return out;
    out.reserve(ids.size());
    const AnchorTexts& texts = schedule ? kScheduleTexts : kPreservationTexts;
    for (const auto& id : ids) {
        auto stmt = detail::query(
            conn,
            "SELECT id, document_id, source_sha256, extracted_text_sha256, source_view_revision, page_number, "
            "line_start, line_end, character_start, character_end, matched_fragment, extractor_kind, extractor_id, "
            "extracted_at, stale_source_at_commit FROM evidence_anchors WHERE id = ? AND data_space_id = ? AND "
            "case_file_id = ?",
            id, space, case_id);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        // The lookup also filters on data space and case, so an anchor belonging elsewhere is
        // reported as unavailable, just like an unknown id.
        if (!QM_TRY(detail::step(*stmt)))
            return std::unexpected(base::new_coded_error("evidence_unavailable", texts.missing));
        auto decoded = QM_TRY(decode_evidence_anchor_row(*stmt));
        // The decoded row owns its strings, so the statement can be reset before the count queries
        // use the same connection.
        stmt->reset();
        // Starts at 1 so that the shared test below passes for preservation anchors, which do not
        // run the link count.
        int64_t live_links = 1;
        if (schedule) {
            live_links = QM_TRY(detail::count(conn,
                               "SELECT COUNT(*) FROM document_links WHERE data_space_id = ? AND case_file_id = ? AND "
                               "document_id = ? AND unlinked_at IS NULL",
                               space, case_id, decoded.document_id));
        }
        // Counts active views, reached through a live link, that still match the anchor's revision
        // and source hash. The extracted text hash must match the revision row, and that revision
        // must be the highest for the document in this case. An anchor taken at revision 3
        // therefore gives 0 once a revision 4 row exists. The numbered parameters are reused
        // inside the SQL, so the argument order must stay in step with ?1 to ?6.
        const int64_t fresh = QM_TRY(detail::count(
            conn,
            "SELECT COUNT(*) FROM source_views view "
            "JOIN document_links link ON link.id = view.document_link_id AND link.data_space_id = view.data_space_id "
            "JOIN document_content_versions content ON content.id = view.content_version_id AND "
            "content.document_link_id = view.document_link_id AND content.document_id = link.document_id AND "
            "content.data_space_id = view.data_space_id "
            "JOIN source_view_revisions revision ON revision.data_space_id = view.data_space_id AND "
            "revision.case_file_id = link.case_file_id AND revision.document_id = link.document_id AND "
            "revision.source_view_revision = view.revision "
            "WHERE view.data_space_id = ?1 AND link.case_file_id = ?2 AND link.document_id = ?3 AND "
            "link.unlinked_at IS NULL AND view.state = 'active' AND view.revision = ?4 AND content.source_sha256 = ?5 "
            "AND revision.source_sha256 = ?5 AND revision.extracted_text_sha256 = ?6 AND "
            "revision.source_view_revision = (SELECT MAX(latest.source_view_revision) FROM source_view_revisions latest "
            "WHERE latest.data_space_id = ?1 AND latest.case_file_id = ?2 AND latest.document_id = ?3)",
            space, case_id, decoded.document_id, decoded.source_view_revision, decoded.source_sha256,
            decoded.extracted_text_sha256));
        // Both counts must be exactly 1. With two live links of which one has a matching view,
        // live_links is 2 and fresh is 1: a schedule anchor is refused, a preservation anchor
        // accepted. The flag stored on the anchor row rejects it whatever the counts say.
        if (live_links != 1 || fresh != 1 || decoded.stale_source_at_commit)
            return std::unexpected(base::new_coded_error("stale_evidence", texts.stale));
        // Conversion runs after the staleness test, so an anchor that is both stale and has a
        // malformed hash is reported as stale_evidence.
        out.push_back(QM_TRY(anchor_from_row(decoded, texts)));
    }
    return out;
}

}  // namespace

Reviewed<std::vector<cd::EvidenceAnchor>> load_schedule_evidence_anchors(db::Connection& conn,
                                                                         std::string_view data_space_id,
                                                                         std::string_view case_file_id,
                                                                         const std::vector<std::string>& ids) {
    return load_anchors(conn, data_space_id, case_file_id, ids, true);
}

Reviewed<std::vector<cd::EvidenceAnchor>> load_preservation_evidence_anchors(db::Connection& conn,
                                                                             std::string_view data_space_id,
                                                                             std::string_view case_file_id,
                                                                             const std::vector<std::string>& ids) {
    return load_anchors(conn, data_space_id, case_file_id, ids, false);
}

// Records which revisions the decision was based on. Each anchor adds one "document:revision"
// entry, such as "doc1:3", in anchor order and without removing repeats. With no anchors the
// source list stays empty, and exact_read_set then refuses the fact.
cd::FieldReadSet review_read_set(int64_t base_revision, int64_t field_revision, std::string fact_id,
                                 const std::vector<cd::EvidenceAnchor>& anchors) {
    cd::FieldReadSet r;
    r.domain_revision = base_revision;
    r.field_revision = field_revision;
    r.fact_ids.push_back(std::move(fact_id));
    for (const auto& a : anchors) r.source_view_revisions.push_back(fmt::format("{}:{}", a.document_id, a.source_view_revision));
    return r;
}

// ---- admissions ---------------------------------------------------------------

namespace {

using DErr = cd::DomainChangeError;

// Shared gate for all six admit functions. Subject and predicate must match exactly, which ties
// the fact to the one target row, and a non-blank edit reason is required along with the confirmed
// status and the user lock.
bool locked_confirmed(const cd::FactAssertion& f, std::string_view subject, std::string_view predicate) {
    return f.assertion_status == cd::AssertionStatus::confirmed && f.user_locked && f.subject == subject &&
           f.predicate == predicate && f.edit_reason && cd::is_trimmed_non_empty(*f.edit_reason);
}

// A falsy result from validate_read_set counts as a pass here, the reverse of
// validate_preservation_measure further down. Both lists must be non-empty, so a fact cannot claim
// evidence without naming a fact id and a source revision.
bool exact_read_set(const cd::FactAssertion& f) {
    return f.read_set && !cd::validate_read_set(*f.read_set) && !f.read_set->fact_ids.empty() &&
           !f.read_set->source_view_revisions.empty();
}

// Builds the patch and returns it only if authorize_patch accepts it; a refusal is passed on to
// the caller. The base revision becomes the patch's expected revision.
AdmittedFact authorize(const ReviewPrincipal& who, std::string_view case_id, int64_t base, cd::FactAssertion fact,
                       std::vector<cd::EvidenceAnchor> anchors, bool verified) {
    cd::DomainPatch patch;
    patch.target_case_id = std::string(case_id);
    patch.expected_revision = base;
    // Origin here and the grant below both follow from verified. They should change together, or
    // the patch would state one basis and be authorised under another.
    patch.origin = verified ? cd::ChangeOrigin::corroborated_materials : cd::ChangeOrigin::user;
    patch.evidence = std::move(anchors);
    patch.changes.push_back(cd::DomainChange{std::move(fact), std::nullopt});
    QM_TRY(cd::authorize_patch(cd::DomainWriteScope{who.id, who.data_space_id}, patch,
                               verified ? cd::AuthorityGrant::ExactEvidence : cd::AuthorityGrant::User));
    return patch;
}

// The hearing's payload from the fact's value: read, and resolved to an
// instant (a date-time or a date).
std::expected<bool, DErr> schedule_value(const cd::FactAssertion& f) {
    // Three outcomes matter to callers: an unreadable payload or invalid time is an error, a
    // readable time that does not resolve is false, and a resolved one is true. The schedule admit
    // functions refuse false with their own message.
    auto payload = cd::schedule_event_payload_from_json(f.value);
    if (!payload) return std::unexpected(DErr::invalid_patch("庭期确认必须携带有效 ScheduleEventPayload"));
    auto resolved = cd::resolve_schedule_event_time(*payload);
    if (!resolved) return std::unexpected(DErr::invalid_patch("庭期确认时间无效"));
    return resolved->resolved;
}

// typed_message covers only a payload that cannot be read; one that reads but fails validation
// gets the fixed message.
std::expected<void, DErr> preservation_value(const cd::FactAssertion& f, std::string_view typed_message) {
    auto payload = cd::preservation_payload_from_json(f.value);
    if (!payload) return std::unexpected(DErr::invalid_patch(std::string(typed_message)));
    if (!cd::validate_preservation_measure(*payload)) return std::unexpected(DErr::invalid_patch("保全期限载荷无效"));
    return {};
}

// Target "42" gives "row:case_schedule_events:42". The fact's subject must be spelled exactly this
// way, or locked_confirmed refuses it.
std::string schedule_subject(std::string_view target) { return "row:case_schedule_events:" + std::string(target); }
std::string preservation_subject(std::string_view target) {
    return "row:case_preservation_measures:" + std::string(target);
}

// The type test comes first so that a non-string value gives false without reaching the string
// conversion. The comparison is exact, so "Cancelled" does not match.
bool cancelled_value(const cd::FactAssertion& f) { return f.value.is_string() && f.value.get<std::string>() == "cancelled"; }

}  // namespace

AdmittedFact admit_schedule_user_confirmed_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                                int64_t base_revision, std::string_view target_id,
                                                cd::FactAssertion fact) {
    // Read while the fact is still intact; it is moved into authorize only after every check has
    // passed.
    const bool instant = QM_TRY(schedule_value(fact));
    // A read set is refused outright: a fact confirmed by the user alone must not look as if it
    // rested on evidence.
    if (!locked_confirmed(fact, schedule_subject(target_id), "event") || !instant || fact.read_set)
        return std::unexpected(DErr::invalid_patch("庭期用户确认事实必须是 confirmed、锁定 event（无证据读集）"));
    return authorize(who, case_file_id, base_revision, std::move(fact), {}, false);
}

AdmittedFact admit_schedule_verified_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                          int64_t base_revision, std::string_view target_id, cd::FactAssertion fact,
                                          std::vector<cd::EvidenceAnchor> anchors) {
    const bool instant = QM_TRY(schedule_value(fact));
    // Differs from the user-confirmed path in requiring a read set that passes exact_read_set,
    // where that path requires none.
    if (!locked_confirmed(fact, schedule_subject(target_id), "event") || !instant || !exact_read_set(fact))
        return std::unexpected(DErr::invalid_patch("庭期确认事实必须是带精确证据的 confirmed、锁定 event"));
    return authorize(who, case_file_id, base_revision, std::move(fact), std::move(anchors), true);
}

// A cancellation is a separate fact under "event.status" whose value is the plain string, so the
// event payload is neither needed nor parsed here.
AdmittedFact admit_schedule_cancelled_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                           int64_t base_revision, std::string_view target_id, cd::FactAssertion fact) {
    if (!locked_confirmed(fact, schedule_subject(target_id), "event.status") || !cancelled_value(fact) ||
        fact.read_set)
        return std::unexpected(DErr::invalid_patch("庭期取消必须是用户的精确 cancelled 状态事实"));
    return authorize(who, case_file_id, base_revision, std::move(fact), {}, false);
}

AdmittedFact admit_preservation_user_confirmed_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                                    int64_t base_revision, std::string_view target_id,
                                                    cd::FactAssertion fact) {
    // Runs first, so a fact with both a bad payload and a wrong subject is reported for its
    // payload.
    QM_TRY(preservation_value(fact, "保全确认必须携带 typed payload"));
    if (!locked_confirmed(fact, preservation_subject(target_id), "preservation_measure") || fact.read_set)
        return std::unexpected(
            DErr::invalid_patch("保全用户确认事实必须是 confirmed、锁定 preservation_measure（无证据读集）"));
    return authorize(who, case_file_id, base_revision, std::move(fact), {}, false);
}

AdmittedFact admit_preservation_verified_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                              int64_t base_revision, std::string_view target_id,
                                              cd::FactAssertion fact, std::vector<cd::EvidenceAnchor> anchors) {
    QM_TRY(preservation_value(fact, "保全核验必须携带 typed payload"));
    // Unlike the schedule counterpart there is no test for a resolved instant; the payload only
    // has to pass validate_preservation_measure.
    if (!locked_confirmed(fact, preservation_subject(target_id), "preservation_measure") || !exact_read_set(fact))
        return std::unexpected(DErr::invalid_patch("保全确认事实必须带精确证据并由用户锁定"));
    return authorize(who, case_file_id, base_revision, std::move(fact), std::move(anchors), true);
}

AdmittedFact admit_preservation_cancelled_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                               int64_t base_revision, std::string_view target_id,
                                               cd::FactAssertion fact) {
    // The predicate has a ".status" suffix, so a cancellation fact cannot pass as a confirmation
    // of the measure, nor the reverse.
    if (!locked_confirmed(fact, preservation_subject(target_id), "preservation_measure.status") ||
        !cancelled_value(fact) || fact.read_set)
        return std::unexpected(DErr::invalid_patch("保全取消必须是用户的精确 cancelled 状态事实"));
    return authorize(who, case_file_id, base_revision, std::move(fact), {}, false);
}

// verified has to be the value the patch was admitted with: true for the two verified admit
// functions, false for the user-confirmed and cancelled ones. It is not checked against the
// patch's origin here. The scope is rebuilt from who, so this should be the same principal that
// authorize used.
cd::DomainResult<cd::DomainCommitOutcome> commit_review_fact(db::WriteTxn& txn, const ReviewPrincipal& who,
                                                             const cd::DomainPatch& patch, bool verified) {
    const cd::DomainWriteScope scope{who.id, who.data_space_id};
    if (verified) return cd::commit_user_confirmed_patch(txn, scope, patch);
    return cd::commit_domain_patch(txn, scope, patch);
}

CodedError domain_rejected_error(const cd::DomainChangeError& e) {
    return base::new_coded_error_owned("domain_rejected", e.text());
}

// ---- anchor views ---------------------------------------------------------------

core::Json evidence_anchor_view_json(const EvidenceAnchorView& v) {
    core::Json j = core::Json::object();
    j["id"] = v.id;
    j["documentId"] = v.document_id;
    j["sourceViewRevision"] = v.source_view_revision;
    // The key is written even when no name is known, with an explicit null, so readers can rely on
    // it being present.
    j["displayName"] = v.display_name ? core::Json(*v.display_name) : core::Json(nullptr);
    j["pageNumber"] = v.page_number;
    j["matchedFragment"] = v.matched_fragment;
    return j;
}

// Returns the last path component, or nothing when that is unusable as a label. "/cases/a.pdf" and
// "/cases/a.pdf/" both give "a.pdf", a path without a slash is returned whole, and "/cases/.."
// gives nothing. Only the forward slash counts as a separator.
std::optional<std::string> source_path_display_name(const std::optional<std::string>& source_path) {
    if (!source_path) return std::nullopt;
    std::string_view path = *source_path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Invalid UTF-8 is turned away here because the name is meant for text output such as the JSON
    // view above. The result is copied into a string, since the view points into the caller's
    // path.
    if (name == ".." || name == "." || core::is_blank(name) || !core::is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

}  // namespace qm::schedule_review
