// Opening the front door of a reporter round: the grant, the materials the
// case-document access found, the shared state, the closed tool set and the
// opening brief with its summary.
#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

using core::Json;

// Assembles a reporter round in dependency order: the tool grant is checked, the materials are
// sorted into a setup, one shared front door is built from it, and tools and brief are then
// derived from that door. A normal round gets the case-document tools with the door observing
// their reads, and its mode follows from whether an incremental basis is present. A refill round
// gets no case-document tools and works from the stored report text in its brief. Both end by
// summarizing the brief with a count of readable and unavailable materials.
std::expected<std::string, std::string> summarize(const CaseOverviewFrontDoor& door, size_t extra,
                                                  const std::string& brief) {
    // The extra count stands for materials that have a source_ref but could not be read, which the
    // loop below skips. With 5 current materials, 2 entries without a source_ref and 1 changed
    // original, the total is 8.
    size_t unavailable = extra;
    for (const auto& e : door.setup().catalog.entries)
        if (!e.source_ref) ++unavailable;
    return summarize_reporter_opening_brief(door.setup().current_materials.size() + unavailable, brief);
}

}  // namespace

std::expected<OpenedFrontDoor, std::string> open_case_overview_front_door(FrontDoorOpening in) {
    const ReporterToolMode mode = in.incremental ? ReporterToolMode::Incremental : ReporterToolMode::Full;
    QM_TRY(check_reporter_tool_grant(in.granted, mode));
    // Without a readable material no round is opened; the message tells apart nothing found,
    // everything too large, and originals changed or moved.
    if (in.materials.current.empty()) {
        const auto& gone = in.materials.original_changed;
        if (gone.empty()) return std::unexpected(std::string("案件总览正门未找到可读取的当前材料"));
        // all_of is true for an empty list, so the empty case has to be answered first. A mix of
        // too-large and changed originals falls through to the message about changes.
        if (std::all_of(gone.begin(), gone.end(), [](const ChangedOriginal& c) { return c.too_large; }))
            return std::unexpected(std::string("本案材料的文字都过大，无法读取"));
        return std::unexpected(std::string("本案材料的原件在扫描后都已变化或不在原位，请到材料页重新扫描后再分析"));
    }
    CaseOverviewFrontDoor::Setup setup;
    setup.read_budget = in.read_budget;
    setup.current_materials = in.materials.current;
    setup.catalog = std::move(in.catalog);
    setup.incremental = std::move(in.incremental);
    setup.host_binding = std::move(in.host_binding);
    std::vector<std::string> changed_names;
    // Too-large originals enter both sets, so the read gate and the must-read count treat them as
    // unreadable, but their names stay out of changed_names because the brief lists them under
    // their own status.
    for (const auto& c : in.materials.original_changed) {
        setup.original_changed.insert(c.doc_id);
        if (c.too_large) setup.too_large.insert(c.doc_id);
        else changed_names.push_back(c.file_name);
    }
    auto door = std::make_shared<CaseOverviewFrontDoor>(std::move(setup));
    OpenedFrontDoor out;
    out.front_door = door;
    // The observer and the reporter's own tools must share this one door; with separate doors,
    // reads would be recorded where the write tool does not see them.
    out.tools = QM_TRY(build_reporter_tool_set(mode, door, attach_front_door(std::move(in.case_doc_tools), door),
                                               in.granted));
    std::optional<LawyerRepresentation> representation;
    // Failing to read the representation does not stop the round: it is logged, and the brief then
    // carries no representation section.
    if (in.representation) representation = *in.representation;
    else
        base::append_diagnostic_log_line("[case-overview] 读取律师立场失败，按未声明处理：" + in.representation.error());
    out.brief = compose_opening_brief(*door, changed_names, representation);
    out.brief_summary = QM_TRY(summarize(*door, in.materials.original_changed.size(), out.brief));
    return out;
}

// Sets neither a read budget nor a host binding, and passes an empty set of case-document tools.
std::expected<OpenedFrontDoor, std::string> open_case_overview_refill_front_door(
    const std::set<std::string>& granted, std::string report_markdown, JobSourceSet catalog,
    FrontDoorMaterials materials) {
    QM_TRY(check_reporter_tool_grant(granted, ReporterToolMode::ProjectionRefill));
    CaseOverviewFrontDoor::Setup setup;
    setup.refill = true;
    setup.current_materials = materials.current;
    setup.catalog = std::move(catalog);
    // Keeps the names of changed and too-large originals alike, since neither the brief built
    // below nor its material count includes them.
    for (const auto& c : materials.original_changed) setup.unavailable_file_names.push_back(c.file_name);
    auto door = std::make_shared<CaseOverviewFrontDoor>(std::move(setup));
    OpenedFrontDoor out;
    out.front_door = door;
    auto tools = build_reporter_tool_set(ReporterToolMode::ProjectionRefill, door, {}, granted);
    // Replaces the builder's own error with one fixed message.
    if (!tools) return std::unexpected(std::string("案件总览补填 ToolRegistry 与 ExecutionGrant 不闭合"));
    out.tools = std::move(*tools);
    Json current = Json::array(), unavailable = Json::array();
    // Unlike the brief of a normal round, this list carries no exclusion marks; the agent needs it
    // for exact file names, not to choose what to read.
    for (const auto& m : door->setup().current_materials)
        current.push_back(Json{{"brief_summary", m.brief_summary}, {"doc_id", m.doc_id}, {"file_name", m.file_name},
                               {"material_type", m.material_type}, {"quality_state", m.quality_state}});
    for (const auto& e : door->setup().catalog.entries)
        if (!e.source_ref)
            unavailable.push_back(Json{{"file_name", e.file_name}, {"material_type", e.material_type},
                                       {"processing_status", e.processing_status}});
    Json brief = Json::object();
    brief["current_materials"] = std::move(current);
    brief["report_markdown"] = std::move(report_markdown);
    brief["task"] =
        "根据已落库的案件总览报告调用 submit_case_overview_projection 提交看板 JSON。不得读取材料，不得改写报告。aliases 是字符串或 null，例如「申请人；委托人」，不要写成数组。file_name 必须照抄 Host current_materials 或 unavailable_current_materials 原文。";
    brief["unavailable_current_materials"] = std::move(unavailable);
    out.brief = core::to_json_text(core::with_sorted_keys(brief));
    out.brief_summary = QM_TRY(summarize(*door, 0, out.brief));
    return out;
}

}  // namespace qm::overview_report
