// The opening brief the reporter's agent receives as its task, and the
// size-bounded summary of it kept in the session record.
#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

using core::Json;

// Turns the front door's setup and the round's extra inputs into one JSON text for the agent, then
// reduces that text to a bounded record that still identifies it. Materials go into two lists:
// readable ones with their doc_id, and unavailable ones whose doc_id is null and whose
// processing_status gives the reason. Optional members are written only when they apply, so an
// absent exclusion, incremental round or representation leaves no key behind. The composer only
// reads the door, and the summary works from the finished text and a count supplied by its caller.
Json material_json(const FrontDoorMaterial& m) {
    Json o = Json::object();
    o["brief_summary"] = m.brief_summary;
    o["doc_id"] = m.doc_id;
    if (m.exclude_reason) o["exclude_reason"] = *m.exclude_reason;
    if (m.excluded) o["excluded"] = true;
    if (m.excluded_by) o["excluded_by"] = *m.excluded_by;
    if (m.exclusion_confirmed_by_lawyer) o["exclusion_confirmed_by_lawyer"] = *m.exclusion_confirmed_by_lawyer;
    o["file_name"] = m.file_name;
    o["material_type"] = m.material_type;
    o["quality_state"] = m.quality_state;
    return o;
}

// Takes what follows the last dot, in lower case: "a.b.PDF" gives "pdf". A name with no dot, or
// with the dot as its last character, gives "unknown" instead of an empty type.
std::string extension_type(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "unknown";
    return core::ascii_lower(file_name.substr(dot + 1));
}

}  // namespace

// The names passed in must leave out originals that were too large. Those are added below from the
// setup, so passing them here as well would list one material twice under two different statuses.
std::string compose_opening_brief(const CaseOverviewFrontDoor& door,
                                  const std::vector<std::string>& original_changed_file_names,
                                  const std::optional<LawyerRepresentation>& representation) {
    const auto& s = door.setup();
    Json brief = Json::object();
    Json current = Json::array();
    for (const auto& m : s.current_materials) current.push_back(material_json(m));
    Json unavailable = Json::array();
    for (const auto& e : s.catalog.entries) {
        // An entry with a source_ref is either readable or handled by one of the two loops below;
        // one without it has no id to read by and keeps its own catalog status.
        if (e.source_ref) continue;
        unavailable.push_back(Json{{"brief_summary", e.controlled_summary}, {"doc_id", nullptr}, {"file_name", e.file_name},
                                   {"material_type", e.material_type}, {"processing_status", e.processing_status}});
    }
    // Only the file name is at hand for these, so the material type is derived from its extension
    // instead of being taken from the catalog.
    for (const auto& name : original_changed_file_names)
        unavailable.push_back(Json{{"brief_summary", "原件在扫描后已变化或不在原位，本轮未读；请到材料页重新扫描后再分析"},
                                   {"doc_id", nullptr},
                                   {"file_name", name},
                                   {"material_type", extension_type(name)},
                                   {"processing_status", "original_changed"}});
    for (const auto& e : s.catalog.entries)
        if (e.source_ref && s.too_large.contains(*e.source_ref))
            unavailable.push_back(Json{{"brief_summary", "文件过大，本轮未读取"},
                                       {"doc_id", nullptr},
                                       {"file_name", e.file_name},
                                       {"material_type", e.material_type},
                                       {"processing_status", "too_large"}});
    // A full round asks for real reading. An incremental round asks for it only if some item is
    // current_deep_read: with two inherited items and nothing else the flag is false, and the
    // report can rest on the previous version.
    bool must_read = true;
    if (s.incremental)
        must_read = std::any_of(s.incremental->items.begin(), s.incremental->items.end(),
                                [](const auto& i) { return i.disposition == ItemDisposition::current_deep_read; });
    brief["coverage_requirement"] =
        Json{{"classes", Json::array({"total", "deep_read", "summary_only", "unread", "failed_or_excluded"})},
             {"host_writes_header", true},
             {"must_true_read_before_write", must_read}};
    brief["current_materials"] = std::move(current);
    brief["excluded_material_rule"] =
        "current_materials 里 excluded=true 的，是律师本人或上一轮 AI 判定「本案分析用不上」的材料，excluded_by 写明谁排的、exclude_reason 写明理由。它们**仍然可读**，doc_id 有效。默认不要读；也不要因为没读它们就说自己覆盖不全，按「已排除」如实计数即可。只有当排除理由与本案争点明显冲突、或律师在本轮明确点名时才破例去读，并在报告里说明为什么破例。";
    if (s.incremental)
        brief["incremental_round"] = Json{
            {"expand_reads",
             "默认不要重读未变材料。读完变化后，若发现与上一版结论冲突、对不上或可能打脸，可以再 read_case_doc 少量相关旧材料核对；没有冲突时禁止把整案重读一遍。"},
            {"is_incremental", true},
            {"required_order", Json::array({"read_previous_case_overview_report", "read_case_overview_change_set",
                                            "read_case_doc（先读完变化清单 must_read_this_round 的每一份；无冲突不要扩读）",
                                            "write_case_overview_report"})},
            {"rule",
             "本轮是增量重分析，不是从零开始。必须先读上一版报告全文，再读材料变化清单；must_read_this_round 非空时先逐份精读这些变化材料。变化清单里 kind=missing 的材料不得再当作现有证据。跳过读上一版、读变化清单或读完 must_read 任一步，本轮作废。"},
            {"section_policy",
             "交报告仍须提交完整 Markdown（Host 只收整份正文）。章节以你刚读到的上一版实际一级标题为准——民商事《案件总览》与刑事《阅卷报告》标题套不一样，不要假设固定节数。上一版已有的一级标题缺一节，Host 当场拒收。未受本轮材料变化影响的章节，从上一版原文保留；只改写被新增、修改或缺失材料碰到的部分。"}};
    if (representation)
        brief["lawyer_confirmed_representation"] = Json{
            {"client", representation->client ? Json(*representation->client) : Json()},
            {"our_side", representation->our_side},
            {"rule",
             "这是律师本人确认的我方代理立场（和委托人），以此为准，不得改判；当事人表『我方』列、委托人、对方当事人、全文攻防侧重都按它写。材料与之矛盾时照写材料原文，并在注意事项里提示律师核对，但立场字段不改。"}};
    brief["task"] =
        "依照 system prompt 中原样注入的方法论 §B 生成案件总览报告，通过 write_case_overview_report 提交正文。封面（案件要素、当事人、时间线）由 Host 从报告解析进看板；不要交 JSON。";
    brief["unavailable_current_materials"] = std::move(unavailable);
    // Sorting the keys makes the text independent of the order in which the members were assigned
    // above.
    return core::to_json_text(core::with_sorted_keys(brief));
}

// Lengths are counted in Unicode scalars, not bytes, so Chinese text is neither cut inside a
// character nor charged three times over.
std::expected<std::string, std::string> summarize_reporter_opening_brief(uint64_t material_count,
                                                                          std::string_view brief) {
    const size_t n = core::count_scalars(brief);
    size_t p = std::min<size_t>(n, 6000);
    // The digest covers the whole brief, so it stays the same however far the preview is cut.
    const std::string digest = core::sha256_hex(brief);
    for (;;) {
        Json o = Json::object();
        o["content_sha256"] = digest;
        o["kind"] = "case_overview_material_inventory";
        o["material_count"] = material_count;
        o["preview"] = std::string(core::prefix_scalars(brief, p));
        o["preview_truncated"] = p < n;
        std::string text = core::to_json_text(o);
        // The limit applies to the finished JSON, since escaping makes the preview grow. A
        // 6000-character preview with 2500 quotation marks takes at least 8500 characters, so the
        // next try uses 5488.
        if (core::count_scalars(text) <= 8000) return text;
        if (p == 0) return std::unexpected(std::string("案件总览材料清单摘要不满足 session projection 安全合同"));
        // The test against 512 keeps the unsigned value from wrapping. From 6000 the steps run
        // down to 368 and then to 0, so an empty preview is tried once before the error above ends
        // the loop.
        p = p < 512 ? 0 : p - 512;
    }
}

}  // namespace qm::overview_report
