/*
 * Builds the frozen input of an execution report run from the workspace view and the database.
 * Linked materials are collected first, then title candidates, confirmed titles and preservation
 * anchors are merged over them by source reference, so the order of these steps decides which
 * entry survives. Problems that only weaken the report become sentences in the gap list, while a
 * failed read stops the build. The leads of the previous report are the exception: when they
 * cannot be read, the failure is logged and the input goes on without them.
 */
#include "enforcement/execution_report/report_input.h"

#include <algorithm>
#include <set>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_deadlines/report_lead_delta.h"
#include "enforcement/execution_workspace/workspace_view.h"
#include "enforcement/execution_ledgers/execution_reads.h"

namespace qm::execution_report {

using core::Json;

namespace {

// The one message for storage failures in the main build, so the caller sees the workspace's own
// wording and no database detail.
std::string persistence_failed() {
    return std::string(execution_workspace::ExecutionWorkspaceError{
        execution_workspace::ExecutionWorkspaceError::Kind::PersistenceFailed}
                           .message());
}

// One citable source. The reference is its identity: merging and removing duplicates compare
// nothing else. Some entries are built from brace lists, so the order of the fields matters.
struct Source {
    std::string kind, admission;
    int64_t revision = 0;
    std::string reference, display_name;
    std::optional<std::string> submission_stage;
};

// The order is a ranking, not just a list: it settles the order of sources with the same admission
// state.
constexpr std::string_view kKinds[] = {"effective_instrument", "execution_application", "execution_evidence",
                                       "other_execution_material", "preservation_source"};
// The first sort key of the materials, strongest standing first and preservation anchors last.
// Moving an entry reorders the list the run is given.
constexpr std::string_view kAdmissions[] = {"confirmed", "execution_stage", "candidate", "case_material",
                                            "confirmed_preservation"};
template <size_t N>
size_t position(const std::string_view (&list)[N], std::string_view value) {
    // A value that is not in the list gets the list's length and so sorts after all known ones.
    return static_cast<size_t>(std::find(list, list + N, value) - list);
}

// Maps the material's category to a source kind after trimming. A missing or unknown category
// becomes other material, so it stays citable and is not dropped.
std::string kind_for_category(std::optional<std::string> category) {
    const std::string_view c = category ? core::trim_unicode_whitespace(*category) : std::string_view();
    if (c == "法院文书") return "effective_instrument";
    if (c == "起诉状/申请书") return "execution_application";
    if (c == "证据材料") return "execution_evidence";
    return "other_execution_material";
}

// The view's revision is part of the reference, so a citation names the exact text it was made
// from and a later revision gets another reference.
std::string document_reference(std::string_view link, std::string_view view, int64_t revision) {
    return "execution-material:" + std::string(link) + ":source-view:" + std::string(view) + ":revision:" +
           std::to_string(revision);
}

// Zero stands for a missing member or one that is not an integer, so an incomplete view does not
// throw while references are put together.
int64_t integer_of(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : 0;
}

Json source_json(const Source& s) {
    Json out = Json::object();
    out["kind"] = s.kind;
    out["admissionState"] = s.admission;
    out["sourceViewRevision"] = s.revision;
    out["sourceReference"] = s.reference;
    out["displayName"] = s.display_name;
    out["submissionStage"] = s.submission_stage ? Json(*s.submission_stage) : Json(nullptr);
    return out;
}

// The case overview report as the report may cite it; none without one.
std::expected<std::optional<Json>, std::string> overview_excerpt(db::Connection& conn, std::string_view space,
                                                                 std::string_view case_id) {
    // Only a published report counts: both version numbers must be above zero and the document
    // must not be archived. The data space and workspace have to match on both rows.
    auto st = conn.query(
        "SELECT h.document_id, h.current_report_version, h.freshness_state, d.current_body "
        "FROM case_overview_report_heads h JOIN workbench_documents d ON d.id = h.document_id "
        "AND d.data_space_id = h.data_space_id AND d.workspace_id = h.workspace_id AND d.current_version > 0 "
        "AND d.archived_at IS NULL WHERE h.data_space_id = ?1 AND h.case_file_id = ?2 AND h.current_report_version > 0 "
        "LIMIT 1",
        space, case_id);
    if (!st) return std::unexpected(persistence_failed());
    auto row = st->step();
    // A failed step and a step without a row are different: the first is an error, the second
    // means the case has no overview to cite.
    if (!row) return std::unexpected(persistence_failed());
    if (!*row) return std::nullopt;
    const std::string body = st->column_text(3);
    // Counted in Unicode scalars, not bytes, and cut the same way, so no Chinese character is
    // split. A body of 12000 is kept whole; one of 12001 loses its last character and is marked
    // truncated.
    const bool truncated = core::count_scalars(body) > kOverviewExcerptLimit;
    Json out = Json::object();
    out["sourceReference"] =
        "case-overview:" + st->column_text(0) + ":report-version:" + std::to_string(st->column_int64(1));
    out["displayName"] = "案件总览";
    out["freshnessState"] = st->column_text(2);
    out["content"] = std::string(core::prefix_scalars(body, kOverviewExcerptLimit));
    out["truncated"] = truncated;
    return out;
}

// Each failure is logged and answered as no leads, because a report can be written without the
// comparison to the previous one. No earlier report is an ordinary case and is not logged.
std::optional<Json> previous_leads(const db::V5Database& database, std::string_view space, std::string_view case_id) {
    auto failed = [](const std::string& why) {
        base::append_diagnostic_log_line("[execution-delta] baseline read failed: " + why);
        return std::nullopt;
    };
    auto latest = execution_ledgers::latest_execution_report_version(database, space, case_id);
    if (!latest) return failed(latest.error());
    if (!*latest) return std::nullopt;
    auto conn = database.acquire();
    if (!conn) return failed("读取执行复查当前版本失败");
    // Reads the document's current version afresh instead of using the version found above. An
    // archived or vanished document gives no row, which counts as a failed read here.
    auto st = conn->get().query(
        "SELECT current_version FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
        (*latest)->document_id, space);
    if (!st) return failed("读取执行复查当前版本失败");
    auto row = st->step();
    if (!row || !*row) return failed("读取执行复查当前版本失败");
    const int64_t version = st->column_int64(0);
    auto baseline = execution_deadlines::load_report_lead_baseline(conn->get(), space, case_id,
                                                                   (*latest)->document_id, version, kPreviousLeadLimit);
    if (!baseline) return failed(baseline.error());
    if (!*baseline) return std::nullopt;
    return execution_deadlines::report_lead_baseline_json(**baseline);
}

}  // namespace

std::expected<Json, std::string> build_execution_report_context(const db::V5Database& database,
                                                                std::string_view space, std::string_view case_id,
                                                                const ExecutionViewLoader& load_view) {
    // Calling an empty std::function would throw, so a missing loader is answered as a storage
    // failure.
    if (!load_view) return std::unexpected(persistence_failed());
    auto view = load_view(database, space, case_id);
    if (!view) return std::unexpected(view.error());
    const Json& v = *view;
    auto conn = database.acquire();
    if (!conn) return std::unexpected(persistence_failed());
    auto overview = overview_excerpt(conn->get(), space, case_id);
    if (!overview) return std::unexpected(overview.error());

    std::vector<Source> sources;
    // An ordered set, so a sentence raised by several materials appears once and the same gaps
    // always come out in the same order.
    std::set<std::string> gaps;
    {
        // The metadata is a left join: a material without it comes back with a null name and is
        // reported as a gap. The view is an inner join, so a link without an active, verified view
        // yields no row and no gap.
        auto st = conn->get().query(
            "SELECT l.id, v.id, v.revision, m.display_name, m.category, m.submission_stage FROM document_links l "
            "JOIN source_views v ON v.document_link_id = l.id AND v.data_space_id = l.data_space_id "
            "AND v.state = 'active' AND v.quality_state = 'verified' "
            "LEFT JOIN case_material_metadata m ON m.data_space_id = l.data_space_id AND m.document_link_id = l.id "
            "AND m.case_file_id = l.case_file_id "
            "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL ORDER BY l.id, v.id",
            space, case_id);
        if (!st) return std::unexpected(persistence_failed());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(persistence_failed());
            if (!*row) break;
            const std::optional<std::string> name = st->column_optional_text(3);
            if (!name || core::is_blank(*name)) {
                gaps.insert("存在缺少已治理展示名的执行材料，已排除。");
                continue;
            }
            const int64_t revision = st->column_int64(2);
            // A revision below 1 cannot give a usable reference, so the whole build stops rather
            // than leaving the material out unnoticed.
            if (revision < 1) return std::unexpected(persistence_failed());
            const std::optional<std::string> stage = st->column_optional_text(5);
            Source s;
            s.kind = kind_for_category(st->column_optional_text(4));
            // Only the comparison uses the trimmed stage; the source keeps the stage as it was
            // stored.
            s.admission = stage && core::trim_unicode_whitespace(*stage) == "执行阶段" ? "execution_stage" : "case_material";
            s.revision = revision;
            s.reference = document_reference(st->column_text(0), st->column_text(1), revision);
            s.display_name = std::string(core::trim_unicode_whitespace(*name));
            s.submission_stage = stage;
            sources.push_back(std::move(s));
        }
    }
    auto has_reference = [&](const std::string& r) {
        return std::any_of(sources.begin(), sources.end(), [&](const Source& s) { return s.reference == r; });
    };
    const Json baseline = v.value("baseline", Json::object());
    for (const auto& c : baseline.value("titleCandidates", Json::array())) {
        const int64_t revision = integer_of(c, "sourceViewRevision");
        const std::string ref = document_reference(core::json_text_member_or(c, "documentLinkId"),
                                                   core::json_text_member_or(c, "sourceViewId"), revision);
        // A candidate never overrides a linked material already listed. It adds an entry only when
        // its document, view and revision are not there yet.
        if (has_reference(ref)) continue;
        sources.push_back({"effective_instrument", "candidate", revision, ref,
                           core::json_text_member_or(c, "displayName"), std::nullopt});
    }
    // Runs after the candidates, because a confirmed title takes the place of whatever entry has
    // its reference, plain or candidate.
    for (const auto& t : baseline.value("titles", Json::array())) {
        if (core::json_text_member_or(t, "reviewState") != "confirmed") continue;
        const int64_t revision = integer_of(t, "sourceViewRevision");
        const std::string ref = document_reference(core::json_text_member_or(t, "documentLinkId"),
                                                   core::json_text_member_or(t, "sourceViewId"), revision);
        std::optional<std::string> stage;
        for (const auto& s : sources)
            if (s.reference == ref) {
                // Copied before the entry is removed below; the title itself carries no submission
                // stage, so it would be lost otherwise.
                stage = s.submission_stage;
                break;
            }
        std::erase_if(sources, [&](const Source& s) { return s.reference == ref; });
        sources.push_back(
            {"effective_instrument", "confirmed", revision, ref, core::json_text_member_or(t, "displayName"), stage});
    }
    const Json preservations = v.value("preservations", Json::object());
    for (const auto& a : preservations.value("sourceAnchors", Json::array())) {
        const std::optional<std::string> name = core::json_text_member(a, "displayName");
        if (!name || core::is_blank(*name)) {
            gaps.insert("存在缺少展示名的已确认保全来源，已列为待补核验。");
            continue;
        }
        // The anchor's reference is built from its own id, document, revision and page, so two
        // pages of one document are separate sources. A missing page number is written as 0.
        const int64_t revision = integer_of(a, "sourceViewRevision");
        const std::string ref = "execution-preservation-anchor:" + core::json_text_member_or(a, "id") +
                                ":document:" + core::json_text_member_or(a, "documentId") +
                                ":revision:" + std::to_string(revision) +
                                ":page:" + std::to_string(integer_of(a, "pageNumber"));
        sources.push_back({"preservation_source", "confirmed_preservation", revision, ref,
                           std::string(core::trim_unicode_whitespace(*name)), std::nullopt});
    }
    // Asked only after the merge: a candidate or a confirmed title also counts as an effective
    // instrument.
    if (std::none_of(sources.begin(), sources.end(), [](const Source& s) { return s.kind == "effective_instrument"; }))
        gaps.insert("尚缺执行依据");
    // A candidate replaced by its confirmed title is no longer in the list, so it does not raise
    // this gap.
    if (std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.admission == "candidate"; }))
        gaps.insert("存在候选执行依据，须由律师核对生效状态和可执行内容。");
    if (!*overview) gaps.insert("尚缺可引用的案件总览");
    const Json repayments = v.value("repayments", Json::array());
    for (const auto& r : repayments) {
        // A deleted repayment raises no gap, yet the ledger copied into the input below still
        // contains it.
        if (r.contains("deletedAt") && !r["deletedAt"].is_null()) continue;
        const bool evidenced = r.contains("evidence") && r["evidence"].is_array() && !r["evidence"].empty();
        // Both are needed: a repayment marked confirmed with an empty evidence list still raises
        // the gap.
        if (core::json_text_member_or(r, "confirmationState") != "confirmed" || !evidenced)
            gaps.insert("回款账本尚未绑定核验证明来源，金额与余额仅可列为待核验。");
    }
    // Sorting by reference puts equal references side by side, which unique needs. The sort is
    // stable, so the entry that was added first is the one kept.
    std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.reference < b.reference; });
    sources.erase(std::unique(sources.begin(), sources.end(),
                              [](const Source& a, const Source& b) { return a.reference == b.reference; }),
                  sources.end());
    // The final order: admission, then kind, then reference. A confirmed instrument ranks (0, 0),
    // a candidate one (2, 0) and plain evidence (3, 2), so they come in that order whatever their
    // references are.
    std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
        const auto ka = std::tuple(position(kAdmissions, a.admission), position(kKinds, a.kind));
        const auto kb = std::tuple(position(kAdmissions, b.admission), position(kKinds, b.kind));
        if (ka != kb) return ka < kb;
        return a.reference < b.reference;
    });

    Json input = Json::object();
    const auto leads = previous_leads(database, space, case_id);
    // Null both when there is no earlier baseline and when it could not be read.
    input["previousLeads"] = leads ? *leads : Json(nullptr);
    input["coverage"] = v.value("coverage", Json::array());
    // Comes from the workspace view; the caseOverview member below is the excerpt of the case
    // overview report. The two are separate sources.
    input["verifiedOverview"] = v.value("overview", Json::object());
    input["caseOverview"] = *overview ? **overview : Json(nullptr);
    Json materials = Json::array();
    for (const auto& s : sources) materials.push_back(source_json(s));
    input["materials"] = std::move(materials);
    input["repayments"] = repayments;
    input["preservations"] = preservations;
    input["progressEvents"] = v.value("progressEvents", Json::array());
    input["gaps"] = Json(std::vector<std::string>(gaps.begin(), gaps.end()));
    return input;
}

}  // namespace qm::execution_report
