/*
 * Collects independent helpers for case features: rewriting a report label, describing tools by
 * JSON Schema, decoding query rows, adding up token usage and turning error kinds into text. They
 * share no state; the usage totals belong to the caller and are changed under their lock. The row
 * readers fetch columns by name through one template, so a query must expose the expected names,
 * but their order is free. The first column that fails to decode ends the read with an error.
 */
#include "case/case_domain/feature_records.h"

#include <fmt/format.h>

#include <limits>

#include "case/case_domain/materials.h"
#include "foundation/core/error.h"

namespace qm::case_domain {

// Works on a copy and changes at most one label, leaving the rest of the report byte for byte. A
// line such as "> Host 覆盖口径：x" becomes "> 材料阅读情况：x". Without a match the text comes back
// unchanged.
std::string case_overview_report_for_reading(std::string_view markdown) {
    constexpr std::string_view kStored = "Host 覆盖口径：", kRead = "材料阅读情况：";
    std::string out(markdown);
    // The first line that opens with the quote mark and the stored label.
    for (std::size_t line = 0; line < out.size();) {
        std::size_t at = line;
        // The mark must be the very first byte of the line, so an indented quote or the same label
        // in plain text is left alone. Spaces and tabs after the mark are skipped and kept.
        if (out[at] == '>') {
            ++at;
            while (at < out.size() && (out[at] == ' ' || out[at] == '\t')) ++at;
            if (std::string_view(out).substr(at).starts_with(kStored)) {
                // The two labels differ in byte length, so this shifts the rest of the string.
                // Leaving the loop straight away means no position computed earlier is used after
                // the shift.
                out.replace(at, kStored.size(), kRead);
                break;
            }
        }
        const std::size_t end = out.find('\n', line);
        // The last line has no newline after it. If the text does end with one, line becomes
        // out.size() and the loop condition ends the scan instead.
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return out;
}

using core::Json;

HostToolDescriptor read_case_overview_change_set_tool() {
    Json schema = Json::object();
    schema["type"] = "object";
    // Together with the empty properties object, this means that only an empty argument object
    // satisfies the schema.
    schema["additionalProperties"] = false;
    schema["properties"] = Json::object();
    return {"read_case_overview_change_set",
            "读取本轮材料变化清单：哪些材料新增/修改/移动，以及哪些必须重读、哪些沿用上一版。", std::move(schema), false};
}

HostToolDescriptor write_case_overview_report_tool() {
    Json markdown = Json::object();
    markdown["type"] = "string";
    markdown["minLength"] = 1;
    // JSON Schema counts characters here, not bytes, so a report in Chinese may take several times
    // this many bytes in UTF-8.
    markdown["maxLength"] = 250000;
    Json schema = Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = Json::object();
    schema["properties"]["markdown"] = std::move(markdown);
    schema["required"] = Json::array({"markdown"});
    return {"write_case_overview_report",
            "写入本轮案件总览 Markdown；必须先真实读取案件材料。第五节只写散文。Host 验收通过即耐久落盘。",
            std::move(schema), true};
}

HostToolDescriptor query_and_track_courier_tool() {
    Json carrier = Json::object();
    carrier["type"] = "string";
    // A closed list: under the schema, any other carrier code is invalid, so supporting a new
    // carrier requires an entry here.
    carrier["enum"] = Json::array({"shunfeng", "ems", "zhongtong", "yuantong", "yunda", "shentong", "jd"});
    Json tracking = Json::object();
    tracking["type"] = "string";
    tracking["minLength"] = 4;
    tracking["maxLength"] = 128;
    // JSON Schema patterns are not anchored by themselves, so ^ and $ are needed to make the whole
    // number alphanumeric. A number written with spaces or hyphens does not match.
    tracking["pattern"] = "^[A-Za-z0-9]+$";
    Json phone = Json::object();
    // Kept as a string so that leading zeros survive: "0123" is valid, while the number 123 is
    // not.
    phone["type"] = "string";
    phone["minLength"] = 4;
    phone["maxLength"] = 4;
    phone["pattern"] = "^[0-9]{4}$";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = Json::object();
    schema["properties"]["carrier"] = std::move(carrier);
    schema["properties"]["trackingNumber"] = std::move(tracking);
    schema["properties"]["recipientPhoneSuffix"] = std::move(phone);
    // recipientPhoneSuffix is left out on purpose of the required list, so it may be absent, but
    // when present it must still be exactly four digits.
    schema["required"] = Json::array({"carrier", "trackingNumber"});
    return {"query_and_track_courier",
            "查询并保存当前案件的一条快递跟踪。只接受承运商、运单号和可选收件人手机号后四位；回执含完整单号和物流节点。"
            "查不到物流（多半是刚填好面单、还没揽收）时也会存为「暂无物流」，之后随自动刷新补上轨迹，不必让用户重查。",
            std::move(schema), true};
}

namespace {

db::DbError decode_error(std::string m) { return db::DbError{db::DbError::Kind::Decode, 0, std::move(m)}; }

// Looks the column up by name and decodes it as T, putting the column name into either error.
// Callers choose an optional T for the columns that may have no value.
template <typename T>
db::DbResult<T> named(const db::Statement& s, std::string_view name) {
    auto i = s.column_index(name);
    if (!i) return std::unexpected(decode_error("no column found for name: " + std::string(name)));
    auto v = s.get<T>(*i);
    if (!v) return std::unexpected(decode_error(fmt::format("error occurred while decoding column \"{}\": {}", name,
                                                            v.error().message)));
    return std::move(*v);
}

}  // namespace

// Reads the row the statement currently stands on and does not step it, so the caller must have
// stepped to a row first.
db::DbResult<AnalysisStageProgress> read_analysis_stage_progress(const db::Statement& s) {
    AnalysisStageProgress p;
    p.assistant_stage = QM_TRY(named<std::string>(s, "assistant_stage"));
    p.document_link_id = QM_TRY(named<std::optional<std::string>>(s, "document_link_id"));
    p.completed_materials = QM_TRY(named<int64_t>(s, "completed_materials"));
    p.total_materials = QM_TRY(named<int64_t>(s, "total_materials"));
    return p;
}

// Returns the steps of one job in one case, in sequence order. Nothing matching gives an empty
// vector, and a decoding failure in any row discards the rows already collected.
db::DbResult<std::vector<OverviewActivityStep>> list_overview_activity_steps(db::Connection& conn,
                                                                             std::string_view data_space_id,
                                                                             std::string_view analysis_job_id,
                                                                             std::string_view case_file_id) {
    auto stmt = QM_TRY(conn.prepare("SELECT sequence, occurred_at, kind, status, summary_code, tool_id, turn, "
                                    "document_link_id FROM case_overview_runtime_activity_steps "
                                    "WHERE data_space_id = ?1 AND analysis_job_id = ?2 AND case_file_id = ?3 "
                                    "ORDER BY sequence"));
    QM_TRY(stmt.bind(1, data_space_id));
    QM_TRY(stmt.bind(2, analysis_job_id));
    QM_TRY(stmt.bind(3, case_file_id));
    std::vector<OverviewActivityStep> out;
    // Each pass must finish reading its row before the next step moves on. The names passed to
    // named have to match the select list above, so renaming a column means changing both.
    while (QM_TRY(stmt.step())) {
        OverviewActivityStep step;
        step.sequence = QM_TRY(named<int64_t>(stmt, "sequence"));
        step.occurred_at = QM_TRY(named<std::string>(stmt, "occurred_at"));
        step.kind = QM_TRY(named<std::string>(stmt, "kind"));
        step.status = QM_TRY(named<std::string>(stmt, "status"));
        step.summary_code = QM_TRY(named<std::string>(stmt, "summary_code"));
        step.tool_id = QM_TRY(named<std::optional<std::string>>(stmt, "tool_id"));
        step.turn = QM_TRY(named<std::optional<int64_t>>(stmt, "turn"));
        step.document_link_id = QM_TRY(named<std::optional<std::string>>(stmt, "document_link_id"));
        out.push_back(std::move(step));
    }
    return out;
}

// Only case_title is read as optional here, so a query may leave it without a value. Like the
// other row readers, it decodes the current row without stepping.
db::DbResult<MaterialSearchHit> read_material_search_hit(const db::Statement& s) {
    MaterialSearchHit h;
    h.document_link_id = QM_TRY(named<std::string>(s, "document_link_id"));
    h.relative_path = QM_TRY(named<std::string>(s, "relative_path"));
    h.file_name = QM_TRY(named<std::string>(s, "file_name"));
    h.case_file_id = QM_TRY(named<std::string>(s, "case_file_id"));
    h.case_title = QM_TRY(named<std::optional<std::string>>(s, "case_title"));
    h.case_matter_kind = QM_TRY(named<std::string>(s, "case_matter_kind"));
    return h;
}

db::DbResult<LinkedMaterialExclusion> read_linked_material_exclusion(const db::Statement& s) {
    LinkedMaterialExclusion e;
    e.document_link_id = QM_TRY(named<std::string>(s, "document_link_id"));
    e.source = QM_TRY(named<std::string>(s, "source"));
    e.reason_code = QM_TRY(named<std::string>(s, "reason_code"));
    e.state = QM_TRY(named<std::string>(s, "state"));
    return e;
}

// Adds one turn to the shared totals. The cost uses this turn's counts, not the capped totals, so
// it keeps growing after a token total reaches its limit. For 1,000,000 input and 500,000 output
// tokens it adds 1.0 + 2.0 = 3.0.
void cost_estimate_on_turn_summary(const TurnUsage& usage, TurnUsageTotals& totals) {
    auto guard = totals.lock();
    // If the lock cannot be had, the turn is skipped silently and the totals stay as they were.
    // The guard is held to the end of the function, so the three totals change together.
    if (!guard) return;
    // A count that was not reported is taken as 0, so a turn with only one of the two still
    // contributes that one.
    const uint64_t in = usage.input_tokens.value_or(0);
    const uint64_t out = usage.output_tokens.value_or(0);
    auto add = [](uint64_t a, uint64_t b) {
        // Caps at the maximum instead of wrapping. The test subtracts rather than adds so that it
        // cannot overflow itself: with a = max - 5 and b = 10, a exceeds max - 10 and the result
        // is max.
        return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
    };
    (*guard)->input_tokens = add((*guard)->input_tokens, in);
    (*guard)->output_tokens = add((*guard)->output_tokens, out);
    (*guard)->cost_estimate += static_cast<double>(in) * 0.000001 + static_cast<double>(out) * 0.000004;
}

std::string DiligenceProjectError::text() const {
    switch (kind) {
        case Kind::InvalidInput: return "尽调项目输入无效";
        case Kind::DirectoryInvalid: return "尽调材料目录无效或不可读";
        case Kind::MaterialRootConflict: return "尽调材料根已被其他项目占用";
        case Kind::NotFound: return "尽调项目不存在或不属于当前数据空间";
        case Kind::StaleRevision: return "尽调项目 revision 已变化";
        case Kind::StateConflict: return "尽调项目状态冲突";
        case Kind::MatchIndexNotReady: return "尽调材料索引还没跑过或还在跑";
        case Kind::MatchNoUsableMaterial: return "没有任何一份材料读出可用正文";
        case Kind::MatchRoundEmpty: return "本轮清单没有任何条目";
        case Kind::MatchNoCandidatePair: return "清单条目与已索引材料没有可比对的组合";
        case Kind::Persistence: return "尽调项目持久化失败";
        // The only kind that adds detail to its fixed sentence, so rescan_error has to be filled
        // in when this kind is set.
        case Kind::RescanFailed: return "尽调材料补扫失败: " + rescan_error;
        case Kind::ActiveMaterialJob:
            return "已有排队或正在处理的材料任务，请等这一轮结束或先停止后再检查新材料";
    }
    return {};
}

std::string DiligenceProjectError::debug() const {
    // Indexed by the enum value, so the names must stay in the order of the enumerators. Adding or
    // moving a kind requires the same change here as well as a case in text().
    constexpr std::string_view names[] = {"InvalidInput",          "DirectoryInvalid",     "MaterialRootConflict",
                                          "NotFound",              "StaleRevision",        "StateConflict",
                                          "MatchIndexNotReady",    "MatchNoUsableMaterial", "MatchRoundEmpty",
                                          "MatchNoCandidatePair",  "Persistence",          "RescanFailed",
                                          "ActiveMaterialJob"};
    const auto name = names[static_cast<size_t>(kind)];
    // Uses rescan_error_debug, a separate field from the rescan_error shown by text(), so both
    // must be set for the two outputs to be complete.
    if (kind == Kind::RescanFailed) return fmt::format("{}({})", name, rescan_error_debug);
    return std::string(name);
}

// Only a conflict keeps its meaning. Every other root error becomes Persistence, and no detail
// from the source error is carried over.
DiligenceProjectError diligence_error_from_material_root(const MaterialRootError& e) {
    DiligenceProjectError out;
    out.kind = e.kind == MaterialRootError::Kind::Conflict ? DiligenceProjectError::Kind::MaterialRootConflict
                                                           : DiligenceProjectError::Kind::Persistence;
    return out;
}

// The payload is inserted as it stands, without escaping: abc gives Template(abc) or
// UnknownKey("abc"). Serialize ignores it.
std::string SectionTemplateError::debug() const {
    switch (kind) {
        case Kind::Template: return fmt::format("Template({})", payload);
        case Kind::UnknownKey: return fmt::format("UnknownKey(\"{}\")", payload);
        case Kind::Serialize: return "Serialize";
    }
    return {};
}

}  // namespace qm::case_domain
