// Sealing a report's payload as the case's host projection: the report
// reads, the one write transaction, the head acknowledgement, and the
// lawyer's stance and the report's legal domain applied around it.
#include <fmt/format.h>
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/host_scope.h"
#include "projects/overview_projection/overview_projection.h"
#include "projects/overview_projection/sql.h"
#include "projects/overview_projection/text.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::overview_projection {

using analysis_worker::VerifiedReportVersion;
using Fail = std::unexpected<std::string>;
using sql::query;

// Bound into new projections and receipts, while kReceiptOfIdentity and the select in
// ack_host_projection_tx spell the same value out as a literal. All of them must change together.
// If this one alone changed, a receipt just written would not match the lookup, and
// project_report_payload would fail on its final read back.
constexpr std::string_view kRuleVersion = "case_overview_section_seven_v1";

// --- stance -------------------------------------------------------------------------

namespace {

// Coarse procedural position, so that different titles for the same position compare equal.
// Claimant and respondent face each other, as do appellant and appellee; third_party faces nobody.
enum class SideClass { claimant, respondent, appellant, appellee, third_party };

// Maps a party title to its class by exact match after trimming, so 被上诉人 is not mistaken for 上诉人,
// which it contains. A title outside the table, including an empty one, gives nullopt, which
// callers treat as undecided rather than as an opponent.
std::optional<SideClass> stance_side_class(std::string_view word) {
    std::string_view w = core::trim(word);
    // One trailing 方 is dropped, so 原告方 is looked up as 原告. The suffix length is taken from the
    // literal because the character spans several bytes in UTF-8.
    if (w.ends_with("方")) w.remove_suffix(std::string_view("方").size());
    static const std::vector<std::pair<std::string_view, SideClass>> words = {
        {"原告", SideClass::claimant},       {"申请人", SideClass::claimant},     {"公诉机关", SideClass::claimant},
        {"申请执行人", SideClass::claimant}, {"被告", SideClass::respondent},     {"被告人", SideClass::respondent},
        {"被申请人", SideClass::respondent}, {"被执行人", SideClass::respondent}, {"上诉人", SideClass::appellant},
        {"被上诉人", SideClass::appellee},   {"第三人", SideClass::third_party}};
    for (const auto& [text, cls] : words)
        if (w == text) return cls;
    return std::nullopt;
}

// Symmetric test. Classes from different pairs, such as claimant and appellee, are not opposite,
// because a first-instance title alone does not say who appealed.
bool opposite(SideClass a, SideClass b) {
    auto pair = [&](SideClass x, SideClass y) { return (a == x && b == y) || (a == y && b == x); };
    return pair(SideClass::claimant, SideClass::respondent) || pair(SideClass::appellant, SideClass::appellee);
}

// With stance 原告, a contact in the role 申请人 is ours (both claimant), 被告 is theirs, and 上诉人 or 第三人
// stays undecided. A missing role or an unknown title on either side is undecided as well.
ContactSide contact_side_verdict(std::string_view stance, const Text& role) {
    const auto s = stance_side_class(stance);
    const auto r = role ? stance_side_class(*role) : std::nullopt;
    if (!s || !r) return ContactSide::undecided;
    if (*s == *r) return ContactSide::ours;
    if (opposite(*s, *r)) return ContactSide::theirs;
    return ContactSide::undecided;
}

}  // namespace

// Returns one verdict per contact in the same order, so callers can index both lists together. The
// first pass judges each contact by its role and collects names that received conflicting
// verdicts; the second withdraws the verdicts of those names. Two passes are needed because a
// conflict may only show after earlier rows were judged.
std::vector<ContactSide> decide_contact_sides(std::string_view stance, const std::vector<PartyContactProjection>& contacts) {
    std::vector<ContactSide> out;
    std::map<std::string, ContactSide> first;
    std::map<std::string, bool> contradictory;
    for (const auto& c : contacts) {
        out.push_back(contact_side_verdict(stance, c.role));
        const std::string name = c.name ? std::string(core::trim(*c.name)) : std::string();
        // Undecided rows and rows without a name take no part in the conflict check: the former
        // contradict nothing, and the latter cannot be tied to one another as the same party.
        if (out.back() == ContactSide::undecided || name.empty()) continue;
        // emplace keeps the first verdict seen for a name. A later row with a different verdict
        // marks the name, so one name listed as both 原告 and 被告 ends up undecided on both rows
        // instead of on whichever side came first.
        auto [it, fresh] = first.emplace(name, out.back());
        if (!fresh && it->second != out.back()) contradictory[name] = true;
    }
    for (size_t i = 0; i < contacts.size(); ++i) {
        const std::string name = contacts[i].name ? std::string(core::trim(*contacts[i].name)) : std::string();
        // An empty name is not in the map, because the first pass skips it, so nameless contacts
        // keep the verdict of their own role.
        if (contradictory.contains(name)) out[i] = ContactSide::undecided;
    }
    return out;
}

// Overrides what the model wrote with the side the lawyer confirmed, editing the payload in place.
// It has to run before the payload is serialized and hashed, since the stored JSON, the rows and
// the contract are all built from the edited copy.
void apply_confirmed_stance(std::string_view stance, CaseOverviewProjectionPayload& payload) {
    const auto sides = decide_contact_sides(stance, payload.party_contacts);
    // An undecided contact keeps the is_our_side value it arrived with, so the stance only
    // overrides where the roles settle the question.
    for (size_t i = 0; i < sides.size(); ++i) {
        if (sides[i] == ContactSide::ours) payload.party_contacts[i].is_our_side = true;
        if (sides[i] == ContactSide::theirs) payload.party_contacts[i].is_our_side = false;
    }
    // Contact sides are already applied at this point; a payload without case elements simply has
    // no our_side field to correct.
    if (!payload.case_elements) return;
    auto& e = *payload.case_elements;
    // The model's wording is normalized before the comparison, so a mere difference in phrasing
    // need not count as a disagreement. A missing or unrecognized side does count and is logged as
    // 未识别. The log has no influence on the result, as the stance is written either way.
    const auto model = e.our_side ? case_reads::normalize_stance_side(*e.our_side) : std::nullopt;
    if (!model || *model != stance)
        base::append_diagnostic_log_line(fmt::format("[case-overview] 模型产出的我方立场与律师确认的不同：模型={}，律师={}",
                                                     model.value_or("未识别"), stance));
    e.our_side = std::string(stance);
}

// Translates the report's legal domain into the stored classification code. Matching is exact
// after trimming, and anything else gives nullopt, which makes
// align_case_classification_from_report leave the case untouched.
Text classification_of_case_domain(std::string_view t) {
    const std::string_view w = core::trim(t);
    if (w == "刑事") return "criminal";
    if (w == "行政") return "administrative";
    if (w == "民商事" || w == "民商事与仲裁") return "civil_commercial";
    return std::nullopt;
}

// --- classification -------------------------------------------------------------------

void align_case_classification_from_report(db::V5Database& database, std::string_view space, std::string_view case_id,
                                           const Text& case_domain) {
    // Returns nothing because the caller does not depend on the outcome: a skipped or failed
    // alignment is at most logged. An absent or unrecognized domain ends here before any database
    // access.
    if (!case_domain) return;
    const auto target = classification_of_case_domain(*case_domain);
    if (!target) return;
    std::optional<std::string> current;
    {
    // The connection lives only in this block, so it is released before the calls on
    // database.pool() below need connections of their own.
    auto conn = database.acquire();
    if (conn) {
        auto stmt = query(conn->get(),
                          "SELECT primary_classification FROM case_files WHERE id = ? AND data_space_id = ? AND "
                          "archived_at IS NULL AND matter_kind = 'litigation'",
                          case_id, space);
        if (stmt) {
            auto row = stmt->step();
            if (row && *row) current = stmt->column_text(0);
        }
    }
    // Already aligned, so neither the lock check nor a log line is needed.
    if (current && *current == *target) return;
    // Only civil_commercial, treated here as the import default, may be replaced automatically. A
    // case at criminal whose report says 行政 stays criminal, while one at civil_commercial moves to
    // administrative unless the check below finds a user's change.
    if (current && *current != "civil_commercial") {
        base::append_diagnostic_log_line("[case-classification] 跳过自动对齐 code=classification_not_import_default");
        return;
    }
    if (!conn) {
        base::append_diagnostic_log_line("[case-classification] 跳过自动对齐 code=classification_lock_check_failed");
        return;
    }
    {
        // Looks through the case's recorded operations for an earlier classification change,
        // either a set_case_classification entry in forward_kinds or a non-empty
        // classification_changes array. One such operation is enough to lock the classification
        // against automatic changes. Payloads that are not valid JSON do not count as a change.
        auto stmt = query(conn->get(),
                          "SELECT EXISTS (SELECT 1 FROM domain_operations WHERE data_space_id = ? AND case_file_id = ? AND "
                          "json_valid(payload_json) AND (EXISTS (SELECT 1 FROM json_each(payload_json, '$.forward_kinds') "
                          "WHERE value = 'set_case_classification') OR COALESCE(json_array_length(payload_json, "
                          "'$.classification_changes'), 0) > 0))",
                          space, case_id);
        // A failed prepare is turned into a failed step so that both share the branch below.
        // SELECT EXISTS yields exactly one row, 0 or 1, so a missing row is treated as a failure
        // too. When the check cannot be completed, the classification is left alone.
        auto row = stmt ? stmt->step() : db::DbResult<bool>(std::unexpected(stmt.error()));
        if (!row || !*row) {
            base::append_diagnostic_log_line("[case-classification] 跳过自动对齐 code=classification_lock_check_failed");
            return;
        }
        if (stmt->column_int64(0) != 0) {
            base::append_diagnostic_log_line("[case-classification] 跳过自动对齐 code=classification_user_locked");
            return;
        }
    }
    }
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) return;
    // The change goes through the case_detail operation under the host principal of the data space
    // instead of a direct UPDATE here, so its rules decide whether it succeeds.
    auto changed = case_detail::change_case_classification_for(database.pool(), space, *principal, case_id, *target);
    if (changed) {
        base::append_diagnostic_log_line("[case-classification] 按分析判断改写案件分类 target=" + *target);
        return;
    }
    std::string code = changed.error();
    // Shortens the logged code by its common prefix: case_classification_x is logged as x, and
    // codes without the prefix are logged whole.
    if (code.starts_with("case_classification_")) code = code.substr(std::string_view("case_classification_").size());
    base::append_diagnostic_log_line("[case-classification] 按分析判断改写案件分类失败 code=" + code);
}

// --- reads ----------------------------------------------------------------------------

std::expected<VerifiedReportVersion, std::string> load_projectable_report(db::Connection& c, std::string_view space,
                                                                          std::string_view case_id) {
    // Picks the version the head currently points to, matched on version number and catalog, with
    // an unarchived document and a read coverage whose deep_count is above zero. A generated
    // version must have a write receipt agreeing on document, hash, catalog, job, run and session;
    // an edited version must have none. Stale heads are accepted, so callers must look at
    // freshness_state themselves.
    auto stmt = query(
        c,
        "SELECT h.data_space_id, h.case_file_id, h.workspace_id, h.id, h.revision, v.id, v.report_version, v.origin_kind, "
        "v.catalog_id, v.catalog_manifest_sha256, v.workbench_document_id, v.workbench_document_version, v.body_sha256, "
        "h.freshness_state, h.stale_reason, dv.body "
        "FROM case_overview_report_heads h "
        "JOIN case_overview_report_versions v ON v.report_head_id = h.id AND v.data_space_id = h.data_space_id AND "
        "  v.case_file_id = h.case_file_id AND v.report_version = h.current_report_version AND "
        "  v.catalog_id = h.current_catalog_id AND v.catalog_manifest_sha256 = h.current_catalog_manifest_sha256 "
        "JOIN workbench_documents d ON d.id = v.workbench_document_id AND d.data_space_id = h.data_space_id AND "
        "  d.workspace_id = h.workspace_id AND d.archived_at IS NULL "
        "JOIN workbench_document_versions dv ON dv.document_id = d.id AND dv.version = v.workbench_document_version "
        "JOIN case_overview_report_read_coverages rc ON rc.report_version_id = v.id AND rc.data_space_id = v.data_space_id "
        "  AND rc.case_file_id = v.case_file_id AND rc.catalog_id = v.catalog_id AND "
        "  rc.catalog_manifest_sha256 = v.catalog_manifest_sha256 AND rc.deep_count > 0 "
        "WHERE h.data_space_id = ? AND h.case_file_id = ? AND h.freshness_state IN ('current', 'stale') AND ("
        "  (v.origin_kind = 'generated' AND EXISTS (SELECT 1 FROM case_overview_report_write_receipts wr WHERE "
        "    wr.report_version_id = v.id AND wr.data_space_id = v.data_space_id AND wr.case_file_id = v.case_file_id AND "
        "    wr.analysis_job_id = v.analysis_job_id AND wr.catalog_id = v.catalog_id AND "
        "    wr.catalog_manifest_sha256 = v.catalog_manifest_sha256 AND wr.report_head_id = v.report_head_id AND "
        "    wr.workbench_document_id = v.workbench_document_id AND "
        "    wr.workbench_document_version = v.workbench_document_version AND wr.body_sha256 = v.body_sha256 AND "
        "    wr.writer_run_id = v.writer_run_id AND wr.writer_session_id = v.writer_session_id)) "
        "  OR (v.origin_kind = 'edited' AND NOT EXISTS (SELECT 1 FROM case_overview_report_write_receipts wr WHERE "
        "    wr.report_version_id = v.id))) "
        "LIMIT 1",
        space, case_id);
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    // No matching row is an error here, unlike in load_host_projection_receipt, where absence is a
    // normal answer.
    if (!*row) return Fail(std::string("当前案件没有满足消费契约的总览报告版本"));
    VerifiedReportVersion r;
    // The indexes follow the select list by position, so a column added or moved there must be
    // moved here as well.
    r.data_space_id = stmt->column_text(0);
    r.case_file_id = stmt->column_text(1);
    r.workspace_id = stmt->column_text(2);
    r.report_head_id = stmt->column_text(3);
    r.head_revision = stmt->column_int64(4);
    r.report_version_id = stmt->column_text(5);
    r.report_version = stmt->column_int64(6);
    r.origin_kind = stmt->column_text(7);
    r.catalog_id = stmt->column_text(8);
    r.catalog_manifest_sha256 = stmt->column_text(9);
    r.workbench_document_id = stmt->column_text(10);
    r.workbench_document_version = stmt->column_int64(11);
    r.declared_body_sha256 = stmt->column_text(12);
    r.freshness_state = stmt->column_text(13);
    r.stale_reason = stmt->column_optional_text(14);
    r.body = stmt->column_text(15);
    // Finishes the read before the same connection is used for the insert below.
    stmt->reset();
    // The hash is recomputed from the body actually read and must equal the one recorded with the
    // report version. From here on body_sha256 and declared_body_sha256 are equal in a returned
    // report, which lets later queries bind the declared one.
    r.body_sha256 = core::sha256_hex(r.body);
    if (r.body_sha256 != r.declared_body_sha256) return Fail(std::string("Workbench 精确版本正文 hash 与报告版本不一致"));
    {
        // Loading a report also writes, so the connection must allow it. The first load of a
        // document version records its hash; later loads hit the conflict clause and leave the
        // recorded value as it was.
        auto ins = query(c,
                         "INSERT INTO workbench_document_version_hashes (document_id, version, body_sha256, created_at) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT (document_id, version) DO NOTHING",
                         r.workbench_document_id, r.workbench_document_version, r.body_sha256, core::now_rfc3339());
        if (!ins) return Fail(ins.error().text());
        if (auto done = ins->step(); !done) return Fail(done.error().text());
    }
    // Read back because DO NOTHING hides a difference. If the ledger holds hash A for this version
    // and the body now hashes to B, the insert succeeds without effect and only this comparison
    // finds the conflict.
    auto ledger = query(c, "SELECT body_sha256 FROM workbench_document_version_hashes WHERE document_id = ? AND version = ?",
                        r.workbench_document_id, r.workbench_document_version);
    if (!ledger) return Fail(ledger.error().text());
    auto l = ledger->step();
    if (!l) return Fail(l.error().text());
    if (!*l || ledger->column_text(0) != r.body_sha256) return Fail(std::string("Workbench 版本 hash 账本冲突"));
    // A stale report is still returned, with a notice for the reader; only the wording depends on
    // whether a reason was stored.
    if (r.freshness_state == "stale")
        r.stale_notice = "该报告对应的材料状态已变化：" + r.stale_reason.value_or("原因未记录");
    return r;
}

namespace {

// Receipts of a report identity joined with their complete, matching projection.
constexpr std::string_view kReceiptOfIdentity =
    "FROM case_overview_host_projection_receipts hr JOIN case_overview_host_projections p ON p.id = hr.projection_id "
    "AND p.data_space_id = hr.data_space_id AND p.case_file_id = hr.case_file_id AND p.report_head_id = hr.report_head_id "
    "AND p.head_revision = hr.head_revision AND p.report_version_id = hr.report_version_id AND "
    "p.report_version = hr.report_version AND p.workbench_document_id = hr.workbench_document_id AND "
    "p.workbench_document_version = hr.workbench_document_version AND p.body_sha256 = hr.body_sha256 AND "
    "p.payload_sha256 = hr.projection_payload_sha256 AND p.provenance_kind = hr.provenance_kind AND "
    "p.rule_version = hr.rule_version "
    "JOIN case_overview_structurally_complete_host_projections s ON s.projection_id = p.id AND "
    "s.data_space_id = p.data_space_id "
    "WHERE hr.data_space_id = ? AND hr.case_file_id = ? AND hr.report_head_id = ? AND hr.report_version_id = ? AND "
    "hr.report_version = ? AND hr.workbench_document_id = ? AND hr.workbench_document_version = ? AND "
    "hr.body_sha256 = ? AND hr.provenance_kind = 'host_rule' AND hr.rule_version = 'case_overview_section_seven_v1'";

// Appends the shared identity clause to a select list. The eight binds follow the placeholders of
// kReceiptOfIdentity in order, so head_sql must not bring placeholders of its own. The head
// revision is left out of the WHERE on purpose of lookup: the acknowledgement raises it by one,
// and the receipt must still be found for the same report version afterwards.
template <class... Extra>
db::DbResult<db::Statement> identity_query(db::Connection& c, std::string_view head_sql, const VerifiedReportVersion& r) {
    return query(c, std::string(head_sql) + " " + std::string(kReceiptOfIdentity), r.data_space_id, r.case_file_id,
                 r.report_head_id, r.report_version_id, r.report_version, r.workbench_document_id,
                 r.workbench_document_version, r.declared_body_sha256);
}

}  // namespace

// Answers whether this exact report version is already sealed: zero receipts gives false, one
// gives true, and two or more is an error, since no single receipt could then stand for the
// version. COUNT(*) returns a row even when nothing matches, so the step result is only checked
// for failure.
std::expected<bool, std::string> host_projection_receipt_exists(db::Connection& c, const VerifiedReportVersion& r) {
    auto stmt = identity_query(c, "SELECT COUNT(*)", r);
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    const int64_t n = stmt->column_int64(0);
    if (n > 1) return Fail(std::string("Host 投影 receipt 精确身份重复"));
    return n == 1;
}

// Fetches the receipt and proves its projection before handing it out. An empty optional means
// there is none, which sends ack_case_overview_projection down the legacy road; an error means one
// was found but could not be read or did not hold up, and must not be taken for absence.
std::expected<std::optional<HostProjectionReceipt>, std::string> load_host_projection_receipt(
    db::Connection& c, const VerifiedReportVersion& r) {
    auto stmt = identity_query(c,
                               "SELECT hr.receipt_id, hr.projection_id, hr.report_head_id, hr.head_revision, "
                               "hr.report_version_id, hr.report_version, hr.workbench_document_id, "
                               "hr.workbench_document_version, hr.body_sha256, hr.projection_payload_sha256, p.row_count, "
                               "p.status, p.zero_reason, hr.provenance_kind, hr.rule_version, p.payload_json",
                               r);
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return std::optional<HostProjectionReceipt>();
    HostProjectionReceipt h;
    h.receipt_id = stmt->column_text(0);
    h.projection_id = stmt->column_text(1);
    h.report_head_id = stmt->column_text(2);
    h.head_revision = stmt->column_int64(3);
    h.report_version_id = stmt->column_text(4);
    h.report_version = stmt->column_int64(5);
    h.workbench_document_id = stmt->column_text(6);
    h.workbench_document_version = stmt->column_int64(7);
    h.body_sha256 = stmt->column_text(8);
    h.projection_payload_sha256 = stmt->column_text(9);
    h.row_count = stmt->column_int64(10);
    h.status = stmt->column_text(11);
    h.zero_reason = stmt->column_optional_text(12);
    h.provenance_kind = stmt->column_text(13);
    h.rule_version = stmt->column_text(14);
    const std::string payload_json = stmt->column_text(15);
    // Checked before parsing, on the exact stored text. Any rewriting of the JSON, even just its
    // spacing, would change the hash and be refused.
    if (core::sha256_hex(payload_json) != h.projection_payload_sha256) return Fail(std::string("Host 投影 payload hash 不匹配"));
    // The payload is parsed only to check it; the receipt carries its hash and row count, not its
    // content.
    auto payload = read_payload_json(payload_json);
    if (!payload) return Fail(payload.error());
    if (auto v = validate_projection_payload(*payload); !v) return Fail(v.error());
    // Must add up the same three lists as project_report_payload does when writing. Two contacts,
    // one fee record and three timeline entries give 6; case elements are not counted because they
    // are stored in the contract row.
    if (static_cast<int64_t>(payload->party_contacts.size() + payload->fee_records.size() + payload->case_timeline.size()) !=
        h.row_count)
        return Fail(std::string("Host 投影 row_count 不匹配"));
    return std::optional<HostProjectionReceipt>(std::move(h));
}

// --- the projection -------------------------------------------------------------------

namespace {

// Compares the report a caller holds with a fresh load. Freshness and stale reason are included,
// so a report that went stale in between counts as changed even if its text did not. body_sha256
// is not compared, because the load already requires it to equal the declared hash, which is.
bool same_report(const VerifiedReportVersion& a, const VerifiedReportVersion& b) {
    return a.head_revision == b.head_revision && a.report_version == b.report_version &&
           a.workbench_document_version == b.workbench_document_version && a.data_space_id == b.data_space_id &&
           a.case_file_id == b.case_file_id && a.workspace_id == b.workspace_id && a.report_head_id == b.report_head_id &&
           a.report_version_id == b.report_version_id && a.origin_kind == b.origin_kind && a.catalog_id == b.catalog_id &&
           a.catalog_manifest_sha256 == b.catalog_manifest_sha256 &&
           a.workbench_document_id == b.workbench_document_id && a.declared_body_sha256 == b.declared_body_sha256 &&
           a.freshness_state == b.freshness_state && a.stale_reason == b.stale_reason &&
           a.stale_notice == b.stale_notice && a.body == b.body;
}

// Runs a statement whose rows are of no interest, such as an UPDATE or INSERT, where a single step
// executes it completely. Arguments must come in placeholder order.
std::expected<void, std::string> run(db::Connection& c, std::string_view sql_text, auto&&... args) {
    auto stmt = query(c, sql_text, args...);
    if (!stmt) return Fail(stmt.error().text());
    if (auto done = stmt->step(); !done) return Fail(done.error().text());
    return {};
}

}  // namespace

// --- timeline promotion ---------------------------------------------------------------

namespace {

// Loads the principal in the form the timeline promotion takes and refuses a damaged record
// instead of passing it on. It acquires its own connection, so callers should not be holding one
// they no longer need.
std::expected<timeline_promotion::ExecutionPrincipal, std::string> load_execution_principal(db::V5Database& database,
                                                                                            std::string_view principal_id,
                                                                                            std::string_view space) {
    auto conn = database.acquire();
    if (!conn) return Fail(conn.error().text());
    auto stmt = query(conn->get(),
                      "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals WHERE id = ? "
                      "AND data_space_id = ?",
                      principal_id, space);
    if (!stmt) return Fail(stmt.error().text());
    if (auto row = stmt->step_row(); !row) return Fail(row.error().text());
    // Aggregate initialization by position: the five columns of the select must stay in the order
    // of the struct's fields.
    timeline_promotion::ExecutionPrincipal p{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                             stmt->column_text(3), stmt->column_text(4)};
    auto id = core::parse_uuid_detailed(p.id);
    if (!id) return Fail("principal id 损坏: " + id.error().text());
    auto space_id = core::parse_uuid_detailed(p.data_space_id);
    if (!space_id) return Fail("data space id 损坏: " + space_id.error().text());
    // The timestamp is only checked for being parseable and keeps its stored text, whereas the two
    // ids are replaced by their parsed form below.
    if (auto at = core::parse_rfc3339_detailed(p.created_at); !at) return Fail("principal 时间损坏: " + at.error().text());
    p.id = *id;
    p.data_space_id = *space_id;
    return p;
}

// The hearings and preservation measures of the projection just committed
// become review candidates. Only logs: the projection stands whatever
// happens here.
void promote_timeline_hearing_after_host_projection(db::V5Database& database, const VerifiedReportVersion& r) {
    // Returns void, so that return failed(...) logs the reason and leaves the function in one
    // statement.
    auto failed = [](const std::string& text) {
        base::append_diagnostic_log_line("[case_overview_projector] promote_timeline_hearing_after_host_projection 失败: " +
                                         text);
    };
    // Collected first and used after the block, so the reading connection is released before the
    // principal lookups and the promotion run.
    std::vector<timeline_promotion::TimelinePromotionRow> rows;
    {
        auto conn = database.acquire();
        if (!conn) return failed(conn.error().text());
        // Finds the projection through its receipt, and unlike identity_query it also matches the
        // head revision. A report reloaded after its acknowledgement has a higher revision than
        // the one in the receipt, finds no row here and is not promoted again.
        auto newest = query(conn->get(),
                            "SELECT projection_id FROM case_overview_host_projection_receipts WHERE data_space_id = ? AND "
                            "case_file_id = ? AND report_head_id = ? AND head_revision = ? AND report_version_id = ? AND "
                            "report_version = ? AND workbench_document_id = ? AND workbench_document_version = ? AND "
                            "body_sha256 = ? AND provenance_kind = 'host_rule' ORDER BY created_at DESC LIMIT 1",
                            r.data_space_id, r.case_file_id, r.report_head_id, r.head_revision, r.report_version_id,
                            r.report_version, r.workbench_document_id, r.workbench_document_version,
                            r.declared_body_sha256);
        if (!newest) return failed(newest.error().text());
        auto found = newest->step();
        if (!found) return failed(found.error().text());
        if (!*found) return;
        const std::string projection_id = newest->column_text(0);
        newest->reset();
        // Only timeline rows are read, in the ordinal order given when they were written, so
        // candidates keep the sequence of the report.
        auto stmt = query(conn->get(),
                          "SELECT row_id, payload_json FROM case_overview_host_projection_rows WHERE projection_id = ? "
                          "AND data_space_id = ? AND table_name = 'case_timeline' ORDER BY ordinal",
                          projection_id, r.data_space_id);
        if (!stmt) return failed(stmt.error().text());
        while (true) {
            auto row = stmt->step();
            if (!row) return failed(row.error().text());
            if (!*row) break;
            const std::string row_id = stmt->column_text(0);
            auto parsed = parse_timeline_row_payload(row_id, stmt->column_text(1));
            if (!parsed) {
                base::append_diagnostic_log_line("[case_overview_projector] timeline row " + row_id +
                                                 " payload 解析失败: " + parsed.error());
                // One unreadable row costs only itself; the remaining rows are still promoted.
                continue;
            }
            rows.push_back({row_id, parsed->event, parsed->date, parsed->note, parsed->expires_at});
        }
    }
    if (rows.empty()) return;
    // The host principal is looked up per data space and yields only an id;
    // load_execution_principal then fetches the full record under that same data space.
    auto principal_id = db::resolve_host_principal(database.pool(), r.data_space_id);
    if (!principal_id) {
        base::append_diagnostic_log_line("[case_overview_projector] 拿不到 data space " + r.data_space_id +
                                         " 的本地 principal, skip promote: " + principal_id.error());
        return;
    }
    auto principal = load_execution_principal(database, *principal_id, r.data_space_id);
    if (!principal) return failed(principal.error());
    auto promoted = timeline_promotion::promote_timeline_candidates(database, *principal, r.data_space_id,
                                                                    r.case_file_id, rows);
    if (!promoted) return failed(promoted.error().text());
}

}  // namespace

// Seals a payload for one report version and returns the verified receipt. It checks that the
// report has not moved, writes everything in one transaction unless a receipt already exists, then
// runs the follow-up steps and reads the receipt back. Calling it again for an already sealed
// version writes no second projection; the new payload is then not stored, and the existing
// receipt is returned.
std::expected<HostProjectionReceipt, std::string> project_report_payload(db::V5Database& database,
                                                                         const VerifiedReportVersion& expected,
                                                                         const CaseOverviewProjectionPayload& payload,
                                                                         const core::Clock& clock) {
    {
        auto conn = database.acquire();
        if (!conn) return Fail(conn.error().text());
        // The report is reloaded because time may have passed since the caller read it. The head
        // revision is part of the comparison, so after an acknowledgement raised it from 5 to 6 a
        // caller still holding 5 is refused and must load the report again.
        auto fresh = load_projectable_report(conn->get(), expected.data_space_id, expected.case_file_id);
        if (!fresh) return Fail(fresh.error());
        if (!same_report(*fresh, expected)) return Fail(std::string("Host 投影写入前报告版本已漂移"));
    }
    const VerifiedReportVersion& r = expected;
    {
        // BEGIN IMMEDIATE takes the write lock at once, so the existence check and the inserts
        // cannot interleave with another writer. Of two concurrent calls for the same version, the
        // second sees the first one's receipt. Each failing step below returns before commit(), so
        // a partly written projection is not committed.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return Fail(txn.error().text());
        db::Connection& c = txn->conn();
        auto exists = host_projection_receipt_exists(c, r);
        if (!exists) return Fail(exists.error());
        if (!*exists) {
            // The stance is applied to a copy. What is stored comes from this copy, while the
            // steps after the commit read the caller's unchanged payload.
            CaseOverviewProjectionPayload working = payload;
            // Read on the transaction's own connection, so the stance belongs to the same state
            // the projection is written against. A read failure is logged and handled like no
            // declared stance: the model's sides are stored as they are.
            auto stance = case_reads::read_lawyer_stance(c, r.data_space_id, r.case_file_id);
            if (!stance)
                base::append_diagnostic_log_line("[case-overview] 读取律师立场失败，按未声明处理：" + stance.error());
            else if (*stance)
                apply_confirmed_stance((*stance)->our_side, working);
            // Serialized once, and the same string is both hashed and stored, because
            // load_host_projection_receipt hashes the stored text again. The stance must already
            // be applied at this point.
            const std::string payload_json = stored_payload_json(working);
            const std::string payload_sha = core::sha256_hex(payload_json);
            const int64_t row_count = static_cast<int64_t>(working.party_contacts.size() + working.fee_records.size() +
                                                           working.case_timeline.size());
            // A current report gives status generated_unconfirmed and no stale reason; a stale one
            // gives status stale with report_materials_stale. The rows inserted below take the
            // same status.
            const bool current = r.freshness_state == "current";
            const std::string status = current ? "generated_unconfirmed" : "stale";
            const Text stale_reason = r.freshness_state == "stale" ? Text("report_materials_stale") : Text();
            // One timestamp serves the whole transaction, so the projection, its rows, contract
            // and receipt carry the same time.
            const std::string now = core::now_rfc3339(clock);
            const std::string projection_id = core::new_uuid_v4(), receipt_id = core::new_uuid_v4();
            // Retires the case's earlier projections, whichever report version they came from.
            // This must precede the insert of the new projection, which the WHERE would otherwise
            // match as well. COALESCE keeps a stale reason already recorded.
            if (auto s = run(c,
                             "UPDATE case_overview_host_projections SET status = 'superseded', stale_reason = "
                             "COALESCE(stale_reason, 'superseded_by_newer_projection'), updated_at = ? WHERE "
                             "data_space_id = ? AND case_file_id = ? AND status != 'superseded'",
                             now, r.data_space_id, r.case_file_id);
                !s)
                return Fail("标记旧案件总览投影失效失败:" + s.error());
            // Depends on the update just above: it finds the rows through projections already
            // marked superseded. Run earlier, it would miss the rows of the projection being
            // replaced.
            if (auto s = run(c,
                             "UPDATE case_overview_host_projection_rows SET status = 'superseded', updated_at = ? WHERE "
                             "data_space_id = ? AND status != 'superseded' AND projection_id IN (SELECT id FROM "
                             "case_overview_host_projections WHERE data_space_id = ? AND case_file_id = ? AND "
                             "status = 'superseded')",
                             now, r.data_space_id, r.data_space_id, r.case_file_id);
                !s)
                return Fail("标记旧案件总览投影行失效失败:" + s.error());
            // The parent record, inserted before the rows, contract and receipt that refer to its
            // id. The placeholders skip provenance_kind, which is a literal between body_sha256
            // and rule_version, so the binds go straight from the hash to kRuleVersion.
            if (auto s = run(c,
                             "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
                             "head_revision, report_version_id, report_version, origin_kind, catalog_id, "
                             "catalog_manifest_sha256, workbench_document_id, workbench_document_version, body_sha256, "
                             "provenance_kind, rule_version, status, payload_json, payload_sha256, row_count, zero_reason, "
                             "stale_reason, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "'host_rule', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             projection_id, r.data_space_id, r.case_file_id, r.report_head_id, r.head_revision,
                             r.report_version_id, r.report_version, r.origin_kind, r.catalog_id, r.catalog_manifest_sha256,
                             r.workbench_document_id, r.workbench_document_version, r.declared_body_sha256, kRuleVersion,
                             status, payload_json, payload_sha, row_count, working.zero_reason, stale_reason, now, now);
                !s)
                return Fail(s.error());
            // Built from the edited copy, so the individual rows show the same sides as the
            // payload JSON.
            auto groups = projection_row_groups(working);
            if (!groups) return Fail(groups.error());
            // Runs on across the tables instead of restarting: a group of two rows followed by one
            // of three gets 0, 1 and then 2, 3, 4. Ordering one table's rows by it still gives
            // their original order.
            int64_t ordinal = 0;
            for (const auto& g : *groups)
                for (const auto& row : g.rows) {
                    // Each row carries the hash of its own JSON next to its logical key, so it can
                    // be checked without the whole payload. The row id is new for every projection
                    // and cannot be used to follow an entry from one projection to the next; the
                    // logical key comes from the row itself.
                    if (auto s = run(c,
                                     "INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, "
                                     "table_name, logical_key, ordinal, payload_json, payload_sha256, status, created_at, "
                                     "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     projection_id, r.data_space_id, core::new_uuid_v4(), g.table_name, row.logical_key,
                                     ordinal, row.payload_json, core::sha256_hex(row.payload_json), status, now, now);
                        !s)
                        return Fail(s.error());
                    ++ordinal;
                }
            // SQLite integers are signed 64-bit, so a larger count would turn negative in the cast
            // below. The projection is refused instead.
            if (working.ignored_case_element_key_count > static_cast<uint64_t>(INT64_MAX))
                return Fail(std::string("案件要素 ignored_key_count 溢出"));
            const int64_t ignored = static_cast<int64_t>(working.ignored_case_element_key_count);
            // Both stay NULL together when the payload has no case elements, and the contract then
            // records legacy_absent instead of case_elements_present.
            Text elements_json, elements_sha;
            if (working.case_elements) {
                elements_json = case_elements_json(*working.case_elements);
                elements_sha = core::sha256_hex(*elements_json);
            }
            // One contract per projection, written even without case elements, so that their
            // absence is stated explicitly. Its rule version is a separate literal and does not
            // follow kRuleVersion.
            if (auto s = run(c,
                             "INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, "
                             "case_file_id, report_version_id, report_version, workbench_document_id, "
                             "workbench_document_version, body_sha256, contract_state, case_elements_json, "
                             "case_elements_sha256, ignored_key_count, rule_version, created_at) VALUES (?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?, ?, ?, 'case_overview_case_elements_v1', ?)",
                             projection_id, r.data_space_id, r.case_file_id, r.report_version_id, r.report_version,
                             r.workbench_document_id, r.workbench_document_version, r.declared_body_sha256,
                             std::string(working.case_elements ? "case_elements_present" : "legacy_absent"), elements_json,
                             elements_sha, ignored, now);
                !s)
                return Fail(s.error());
            // Written last, once everything it vouches for is in place. It repeats the identity,
            // the payload hash and the rule version of the projection, and kReceiptOfIdentity
            // joins on all of these, so a difference in a single one would make the receipt
            // impossible to find.
            if (auto s = run(c,
                             "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
                             "projection_id, report_head_id, head_revision, report_version_id, report_version, "
                             "workbench_document_id, workbench_document_version, body_sha256, projection_payload_sha256, "
                             "provenance_kind, rule_version, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "'host_rule', ?, ?)",
                             receipt_id, r.data_space_id, r.case_file_id, projection_id, r.report_head_id, r.head_revision,
                             r.report_version_id, r.report_version, r.workbench_document_id, r.workbench_document_version,
                             r.declared_body_sha256, payload_sha, kRuleVersion, now);
                !s)
                return Fail(s.error());
        }
        // Also reached when the receipt already existed; the transaction then has nothing to
        // store, and the steps below still run.
        if (auto done = txn->commit(); !done) return Fail(done.error().text());
    }
    // The follow-ups start only after the commit because they work through the database and its
    // pool, outside the transaction. Their outcomes are not consulted, so a failed alignment or
    // promotion does not undo the sealed projection. The case domain passed here is the one from
    // the caller's payload.
    align_case_classification_from_report(database, r.data_space_id, r.case_file_id,
                                          payload.case_elements ? payload.case_elements->case_domain : Text());
    promote_timeline_hearing_after_host_projection(database, r);
    propose_case_elements_after_projection(database, r, payload.case_elements);
    auto conn = database.acquire();
    if (!conn) return Fail(conn.error().text());
    // Reads the result back through the same checks later readers use: hash, parsing, validation
    // and row count. An error from here on does not mean nothing was written, since the commit has
    // already happened.
    auto receipt = load_host_projection_receipt(conn->get(), r);
    if (!receipt) return Fail(receipt.error());
    if (!*receipt) return Fail(std::string("Host 投影收据写后精确读回失败"));
    return std::move(**receipt);
}

// --- acknowledgement ------------------------------------------------------------------

namespace {

// Which family of projection is being acknowledged. It selects the error texts and whether the
// final update also checks catalog and freshness.
enum class AckRoad { host, legacy };

// The head found by a road's select (its revision, projection state and
// projected version) is moved to the report version by compare-and-set; a
// head already current for it is left as it is. The host road also holds
// the head to its catalog and freshness.
std::expected<void, std::string> settle_head_ack(db::Connection& c, db::DbResult<db::Statement>& stmt, const VerifiedReportVersion& r,
                                                 const core::Clock& clock, AckRoad road) {
    const bool host = road == AckRoad::host;
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    // No row means the head no longer matches the report or the road's select found no acceptable
    // projection for it; both are reported as drift.
    if (!*row) return Fail(std::string(host ? "Host 投影 ack 前报告 head 已漂移" : "Projector ack 前报告 head 已漂移"));
    const int64_t revision = stmt->column_int64(0);
    const std::string state = stmt->column_text(1);
    const Text projected = stmt->column_optional_text(2);
    // The values are taken out and the select is finished before the same connection updates the
    // table it was reading.
    stmt->reset();
    // Makes a repeated acknowledgement succeed, and has to come before the revision check. The
    // first call with revision 7 leaves the head at 8; a second call still holding 7 would be
    // refused below, although its work is done. A NULL projected version does not equal the id and
    // goes on.
    if (state == "current" && projected == r.report_version_id) return {};
    if (revision != r.head_revision)
        return Fail(std::string(host ? "Host 投影 ack 的 head revision 已漂移" : "Projector ack 的 head revision 已漂移"));
    // The conditions are repeated in the UPDATE, because on the legacy road no transaction is
    // opened here and the head may move after the select. Raising the revision makes every other
    // holder of the old number fail its own comparison.
    const std::string update =
        std::string("UPDATE case_overview_report_heads SET projection_state = 'current', projected_report_version_id = ?, "
                    "revision = revision + 1, updated_at = ? WHERE id = ? AND data_space_id = ? AND case_file_id = ? AND "
                    "revision = ? AND current_report_version = ?") +
        (host ? " AND current_catalog_id = ? AND current_catalog_manifest_sha256 = ? AND freshness_state = 'current'"
              : "");
    // The first seven binds are the same on both roads; the host road appends catalog id and
    // manifest hash to fill its two extra placeholders.
    auto upd = host ? query(c, update, r.report_version_id, core::now_rfc3339(clock), r.report_head_id,
                            r.data_space_id, r.case_file_id, r.head_revision, r.report_version, r.catalog_id,
                            r.catalog_manifest_sha256)
                    : query(c, update, r.report_version_id, core::now_rfc3339(clock), r.report_head_id,
                            r.data_space_id, r.case_file_id, r.head_revision, r.report_version);
    if (!upd) return Fail(upd.error().text());
    if (auto done = upd->step(); !done) return Fail(done.error().text());
    // An UPDATE that matches nothing is no error in SQLite, so the count of changed rows is the
    // only sign that the compare-and-set lost.
    if (c.changes() != 1)
        return Fail(std::string(host ? "Host 投影 ack 的报告 head CAS 失败" : "Projector ack 的报告 head CAS 失败"));
    return {};
}

}  // namespace

// Runs inside the caller's transaction and leaves the commit to it, so the acknowledgement can be
// made atomic with other work. It requires a structurally complete host projection with a receipt
// for this version.
std::expected<void, std::string> ack_host_projection_tx(db::Connection& c, const VerifiedReportVersion& r,
                                                        const core::Clock& clock) {
    // The three columns are read by position in settle_head_ack. The head's revision is not a
    // condition here, so that an already acknowledged head is still found and can be recognized as
    // done. Because freshness must be current, a stale report's projection can be sealed but finds
    // no head here, and its acknowledgement returns an error.
    auto stmt = query(c,
                      "SELECT h.revision, h.projection_state, h.projected_report_version_id FROM "
                      "case_overview_report_heads h WHERE h.id = ? AND h.data_space_id = ? AND h.case_file_id = ? AND "
                      "h.current_report_version = ? AND h.current_catalog_id = ? AND "
                      "h.current_catalog_manifest_sha256 = ? AND h.freshness_state = 'current' AND EXISTS (SELECT 1 "
                      "FROM case_overview_host_projection_receipts hr JOIN "
                      "case_overview_structurally_complete_host_projections s ON s.projection_id = hr.projection_id AND "
                      "s.data_space_id = hr.data_space_id WHERE hr.data_space_id = h.data_space_id AND "
                      "hr.case_file_id = h.case_file_id AND hr.report_head_id = h.id AND hr.report_version_id = ? AND "
                      "hr.report_version = ? AND hr.workbench_document_id = ? AND hr.workbench_document_version = ? AND "
                      "hr.body_sha256 = ? AND hr.provenance_kind = 'host_rule' AND "
                      "hr.rule_version = 'case_overview_section_seven_v1')",
                      r.report_head_id, r.data_space_id, r.case_file_id, r.report_version, r.catalog_id,
                      r.catalog_manifest_sha256, r.report_version_id, r.report_version, r.workbench_document_id,
                      r.workbench_document_version, r.declared_body_sha256);
    return settle_head_ack(c, stmt, r, clock, AckRoad::host);
}

namespace {

// The older, reporter-written family is acknowledged on the pool by its own
// compare-and-set: its projection must be sealed by the write receipt of
// its run, complete, and intact in its payload and in every row.
std::expected<void, std::string> ack_legacy_projection(db::Connection& c, const VerifiedReportVersion& r,
                                                       const core::Clock& clock) {
    // The hash and logical key functions in this query are the application's own, not part of
    // SQLite, so the connection must have them registered. IS NOT is used for the row checks
    // because it treats a NULL hash or key as a mismatch; with != the comparison would be NULL and
    // the damaged row would pass. Freshness is not a condition on this road.
    auto stmt = query(c,
                      "SELECT h.revision, h.projection_state, h.projected_report_version_id FROM "
                      "case_overview_report_heads h WHERE h.id = ? AND h.data_space_id = ? AND h.case_file_id = ? AND "
                      "h.current_report_version = ? AND h.current_catalog_id = ? AND "
                      "h.current_catalog_manifest_sha256 = ? AND EXISTS (SELECT 1 FROM case_overview_projections p "
                      "JOIN case_overview_projection_write_receipts w ON w.projection_id = p.id AND "
                      "w.data_space_id = p.data_space_id AND w.case_file_id = p.case_file_id AND "
                      "w.report_head_id = p.report_head_id AND w.head_revision = p.head_revision AND "
                      "w.report_version_id = p.report_version_id AND w.report_version = p.report_version AND "
                      "w.workbench_document_id = p.workbench_document_id AND "
                      "w.workbench_document_version = p.workbench_document_version AND w.body_sha256 = p.body_sha256 "
                      "AND w.projection_payload_sha256 = p.payload_sha256 AND w.writer_run_id = p.writer_run_id AND "
                      "w.writer_session_id = p.writer_session_id "
                      "JOIN case_overview_structurally_complete_projections s ON s.projection_id = p.id AND "
                      "s.data_space_id = p.data_space_id "
                      "WHERE p.data_space_id = h.data_space_id AND p.case_file_id = h.case_file_id AND "
                      "p.report_head_id = h.id AND p.report_version_id = ? AND p.report_version = ? AND "
                      "p.workbench_document_id = ? AND p.workbench_document_version = ? AND p.body_sha256 = ? AND "
                      "p.payload_sha256 = quillmark_sha256_hex(p.payload_json) AND NOT EXISTS (SELECT 1 FROM "
                      "case_overview_projection_rows y WHERE y.projection_id = p.id AND "
                      "y.data_space_id = p.data_space_id AND (y.payload_sha256 IS NOT quillmark_sha256_hex(y.payload_json) "
                      "OR y.logical_key IS NOT quillmark_projection_logical_key(y.table_name, y.payload_json))))",
                      r.report_head_id, r.data_space_id, r.case_file_id, r.report_version, r.catalog_id,
                      r.catalog_manifest_sha256, r.report_version_id, r.report_version, r.workbench_document_id,
                      r.workbench_document_version, r.declared_body_sha256);
    return settle_head_ack(c, stmt, r, clock, AckRoad::legacy);
}

}  // namespace

// Chooses the road by whether a host receipt exists for this version. A receipt that fails its
// checks is returned as an error and does not fall back to the legacy road, which could otherwise
// acknowledge the version on the strength of another projection.
std::expected<void, std::string> ack_case_overview_projection(db::V5Database& database, const VerifiedReportVersion& r,
                                                              const core::Clock& clock) {
    {
        auto conn = database.acquire();
        if (!conn) return Fail(conn.error().text());
        auto receipt = load_host_projection_receipt(conn->get(), r);
        if (!receipt) return Fail(receipt.error());
        // The legacy road reuses this connection without opening a transaction and relies on the
        // single conditional UPDATE in settle_head_ack.
        if (!*receipt) return ack_legacy_projection(conn->get(), r, clock);
    }
    // The block above has ended, so its connection is released before the transaction takes one.
    // The head is selected again inside the transaction, and nothing is carried over from the
    // earlier read except that a receipt exists.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(txn.error().text());
    if (auto a = ack_host_projection_tx(txn->conn(), r, clock); !a) return Fail(a.error());
    if (auto done = txn->commit(); !done) return Fail(done.error().text());
    return {};
}

// --- the publication's step -----------------------------------------------------------

std::expected<CaseOverviewProjectionPayload, std::string> payload_from_report_body(std::string_view body) {
    auto cover = parse_case_elements_cover(body);
    if (cover) return cover;
    if (!analysis_worker::has_projectable_records_heading(body)) return Fail(cover.error());
    return parse_projectable_records_section(body);
}

// Parses, seals and acknowledges, in that order: the payload must parse before anything is written
// by the sealing step, and the acknowledgement looks for the receipt that step leaves behind. If
// acknowledging fails, the sealed projection remains, and a later run finds its receipt instead of
// writing another.
std::expected<void, std::string> project_case_overview_report(db::V5Database& database,
                                                              const analysis_worker::AnalysisJob&,
                                                              const VerifiedReportVersion& version,
                                                              const core::CancelToken& stop, core::Deadline deadline) {
    // Cancellation and deadline are checked once, before any work. Once started, the sequence runs
    // to its end or its first error.
    if (stop.is_cancelled() || std::chrono::steady_clock::now() >= deadline) return Fail(std::string("案件总览投影已取消或超时"));
    auto payload = payload_from_report_body(version.body);
    if (!payload) return Fail(payload.error());
    auto receipt = project_report_payload(database, version, *payload);
    if (!receipt) return Fail(receipt.error());
    return ack_case_overview_projection(database, version);
}

// True only if the head is marked current for exactly this report version. False covers a
// different version and any database failure alike, so callers cannot read it as proof that the
// projection is missing.
bool report_head_projected_at_version(db::V5Database& database, const VerifiedReportVersion& v) {
    auto conn = database.acquire();
    if (!conn) return false;
    auto stmt = query(conn->get(),
                      "SELECT 1 FROM case_overview_report_heads WHERE id = ? AND data_space_id = ? AND case_file_id = ? "
                      "AND projection_state = 'current' AND projected_report_version_id = ?",
                      v.report_head_id, v.data_space_id, v.case_file_id, v.report_version_id);
    if (!stmt) return false;
    auto row = stmt->step();
    return row && *row;
}

}  // namespace qm::overview_projection
