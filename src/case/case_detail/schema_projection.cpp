/*
 * Builds the JSON view of a case as five ordered blocks of scalar and table slots, and maps
 * internal codes to Chinese display labels. Values come from two sources: fields of the case
 * record, wrapped as confirmed values, and the optional host projection, whose entries keep their
 * own state and provenance. Both pass through the same slot builder, so a reader gets one slot
 * shape whatever the source. A field with no value still yields a slot, marked "not_analyzed",
 * rather than disappearing. The functions share no state; the projection is only read, and the
 * slots copy what they need from it.
 */
#include <string>
#include <utility>
#include <vector>

#include "case/case_detail/case_detail.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_text.h"

namespace qm::case_detail {

using case_domain::CaseProjection;
using case_domain::ProjectedField;
using case_domain::ProjectedFieldState;
using core::Json;

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a text; a
// value outside the enumerators falls through to "unknown".
std::string_view state_text(ProjectedFieldState s) {
    switch (s) {
        case ProjectedFieldState::confirmed: return "confirmed";
        case ProjectedFieldState::candidate: return "candidate";
        case ProjectedFieldState::unknown: return "unknown";
    }
    return "unknown";
}

Json sorted(const Json& value) { return core::with_sorted_keys(value); }

// Wraps a value from the case record so that scalar_slot can treat it like a projected one. Its
// provenance stays empty, which makes the slot's "provenance" null.
ProjectedField confirmed_value(Json value) { return ProjectedField{std::move(value), ProjectedFieldState::confirmed, {}}; }

// Handles three cases. A null `projected` gives value null, state "unknown" and "not_analyzed". An
// entry holding a null value is also "not_analyzed" but keeps its own state and provenance. An
// entry with a value is "available". The pointer is used only during the call and the value is
// copied, so callers may pass the address of a local.
Json scalar_slot(std::string_view field_id, std::string_view label, uint32_t order, const ProjectedField* projected,
                 std::string_view editability) {
    const bool has_value = projected && !projected->value.is_null();
    Json slot = Json::object();
    slot["kind"] = "scalar";
    slot["fieldId"] = field_id;
    slot["label"] = label;
    slot["order"] = order;
    slot["availability"] = has_value ? "available" : "not_analyzed";
    slot["value"] = projected ? projected->value : Json(nullptr);
    slot["assertionState"] = projected ? state_text(projected->state) : "unknown";
    slot["provenance"] = projected && projected->provenance ? case_domain::field_provenance_to_json(*projected->provenance)
                                                             : Json(nullptr);
    slot["error"] = nullptr;
    slot["editability"] = editability;
    return slot;
}

// A missing projection and a missing key both return null, which scalar_slot accepts. The pointer
// otherwise refers into the projection's own map and is valid only as long as that entry is.
const ProjectedField* scalar_entry(const CaseProjection* projection, const std::string& key) {
    if (!projection) return nullptr;
    auto it = projection->scalar_fields.find(key);
    return it == projection->scalar_fields.end() ? nullptr : &it->second;
}

// `id` serves as the published columnId, as the key looked up in a row's cells and as the last
// part of a cell's fieldId, so changing one affects the lookup as well as the output. Both members
// are views; the definitions here point at string literals.
struct ColumnDef {
    std::string_view id, label;
};

// Writes the column headers even when the table has no data, so a null projection gives an empty
// table with its full heading. The table slot is "read_only" while its cells are "field_review":
// edits are addressed to single cells.
Json table_slot(const CaseProjection* projection, std::string_view table, std::string_view label, uint32_t order,
                const std::vector<ColumnDef>& columns) {
    Json slot = Json::object();
    slot["kind"] = "table";
    slot["fieldId"] = table;
    slot["label"] = label;
    slot["order"] = order;
    Json cols = Json::array();
    // Column orders step by ten from the index: three columns get 10, 20 and 30. The cells below
    // repeat the same formula, so header and cell orders must change together.
    for (size_t i = 0; i < columns.size(); ++i)
        cols.push_back(Json{{"columnId", columns[i].id}, {"label", columns[i].label}, {"order", 10 * (i + 1)}});
    Json rows = Json::array();
    bool present = false;
    if (projection) {
        auto it = projection->row_tables.find(std::string(table));
        if (it != projection->row_tables.end()) {
            // Presence of the table decides availability, not its row count: a table stored with
            // zero rows is "available" with an empty "rows" array.
            present = true;
            for (const auto& row : it->second) {
                Json cells = Json::object();
                for (size_t i = 0; i < columns.size(); ++i) {
                    auto cell = row.cells.find(std::string(columns[i].id));
                    // The cell's fieldId joins table, row and column: row "r1" of "fee_records"
                    // with column "amount" gives "fee_records.r1.amount". A column the row lacks
                    // still gets a slot under this id, with a null value.
                    const std::string id = std::string(table) + "." + row.row_id + "." + std::string(columns[i].id);
                    cells[std::string(columns[i].id)] =
                        scalar_slot(id, columns[i].label, static_cast<uint32_t>(10 * (i + 1)),
                                    cell == row.cells.end() ? nullptr : &cell->second, "field_review");
                }
                rows.push_back(Json{{"rowId", row.row_id}, {"cells", std::move(cells)}});
            }
        }
    }
    slot["availability"] = present ? "available" : "not_analyzed";
    slot["columns"] = std::move(cols);
    slot["rows"] = std::move(rows);
    slot["error"] = nullptr;
    slot["editability"] = "read_only";
    return slot;
}

Json block(std::string_view id, std::string_view label, uint32_t order, Json fields) {
    return Json{{"blockId", id}, {"label", label}, {"order", order}, {"visibility", "always"},
                {"fields", std::move(fields)}, {"error", nullptr}};
}

// An unrecognized type gets a "to be checked" label instead of an empty string, so the
// classification slot still has a value to show.
std::string case_type_label(std::string_view type) {
    if (type == "criminal") return "刑事";
    if (type == "enforcement") return "执行";
    if (type == "administrative") return "行政";
    if (type == "civil_commercial") return "民商事";
    return "类型待核对";
}

}  // namespace

// Assembles the blocks from local arrays that are moved into the result at the end.
// `in.projection` may be null; the slots that depend on it are then emitted without values.
Json build_case_schema_projection(const SchemaProjectionInput& in) {
    const CaseProjection* p = in.projection;
    Json identity = Json::array();
    {
        const auto title = confirmed_value(in.title);
        identity.push_back(scalar_slot("case.title", "案件名称", 10, &title, "read_only"));
        const auto type = confirmed_value(case_type_label(in.case_type));
        identity.push_back(scalar_slot("case.primary_classification", "案件类型", 20, &type, "read_only"));
        const ProjectedField* projected_number = scalar_entry(p, "case.case_number");
        // A projected number counts only if it is non-null and, when a string, not just
        // whitespace. With a projected "  " and a recorded "A-1", the slot shows "A-1" as
        // read-only; a projected "B-2" would win and be open to field review.
        const bool usable = projected_number && !projected_number->value.is_null() &&
                            (!projected_number->value.is_string() ||
                             !core::trim_unicode_whitespace(projected_number->value.get<std::string>()).empty());
        if (usable) {
            identity.push_back(scalar_slot("case.case_number", "案号", 30, projected_number, "field_review"));
        } else if (in.case_number) {
            const auto number = confirmed_value(*in.case_number);
            identity.push_back(scalar_slot("case.case_number", "案号", 30, &number, "read_only"));
        } else {
            // Passes null rather than the rejected projected entry, because scalar_slot tests only
            // for null and would report a blank string as "available".
            identity.push_back(scalar_slot("case.case_number", "案号", 30, nullptr, "field_review"));
        }
        identity.push_back(scalar_slot("case.cause", "案由", 40, scalar_entry(p, "case.cause"), "field_review"));
        identity.push_back(
            scalar_slot("case.authority", "法院 / 办案机关", 50, scalar_entry(p, "case.authority"), "field_review"));
    }
    Json representation = Json::array();
    {
        // A basis other than exact or side leaves this empty, so the slot reads "not_analyzed".
        // The two texts tell a confirmed party from a known side whose party is still to be
        // checked.
        std::optional<ProjectedField> our_side;
        if (p && p->represented_parties.basis == case_domain::RepresentationBasis::exact)
            our_side = confirmed_value("已确认具体代理主体");
        else if (p && p->represented_parties.basis == case_domain::RepresentationBasis::side)
            our_side = confirmed_value("已识别代理阵营，具体主体待核对");
        representation.push_back(
            scalar_slot("case.our_side", "我方代理关系", 10, our_side ? &*our_side : nullptr, "representation_review"));
        const std::vector<ColumnDef> cols = {{"relation", "与我方关系"}, {"legal_role", "诉讼地位"}, {"name", "主体"}};
        // Built with no projection just to get the heading and common keys. The rows come from the
        // represented-party lists instead of row_tables, so availability, rows and editability are
        // overwritten below.
        Json slot = table_slot(nullptr, "case.represented_parties", "具体主体", 20, cols);
        Json rows = Json::array();
        auto add_rows = [&](const std::vector<case_domain::PartyProjectionItem>& items, std::string_view relation) {
            for (const auto& item : items) {
                const std::string base = "case.represented_parties." + item.row_id + ".";
                // These values are paired with `cols` by index, so their order must stay relation,
                // legal_role, name.
                const ProjectedField values[3] = {confirmed_value(relation), confirmed_value(item.legal_role),
                                                  confirmed_value(item.name)};
                Json cells = Json::object();
                for (size_t i = 0; i < cols.size(); ++i)
                    cells[std::string(cols[i].id)] = scalar_slot(base + std::string(cols[i].id), cols[i].label,
                                                                 static_cast<uint32_t>(10 * (i + 1)), &values[i],
                                                                 "representation_review");
                rows.push_back(Json{{"rowId", item.row_id}, {"cells", std::move(cells)}});
            }
        };
        if (p) {
            add_rows(p->represented_parties.clients, "我方");
            // The label calls these other parties still to be checked, so the output does not
            // assert that they are opponents.
            add_rows(p->represented_parties.opponents, "其它待核对主体");
        }
        // Must be read before `rows` is moved on the next line. Unlike table_slot, an empty list
        // here means "not_analyzed".
        slot["availability"] = rows.empty() ? "not_analyzed" : "available";
        slot["rows"] = std::move(rows);
        slot["editability"] = "representation_review";
        representation.push_back(std::move(slot));
    }
    Json parties = Json::array();
    {
        parties.push_back(scalar_slot("case.stage", "当前阶段", 10, scalar_entry(p, "case.stage"), "field_review"));
        parties.push_back(scalar_slot("case.filed_at", "立案日期", 20, scalar_entry(p, "case.filed_at"), "field_review"));
        // Optional locals give the slots something to point at; an absent input becomes a null
        // pointer, not an empty text marked confirmed.
        std::optional<ProjectedField> procedure, lifecycle;
        if (in.current_procedure) procedure = confirmed_value(*in.current_procedure);
        if (in.lifecycle_state) lifecycle = confirmed_value(*in.lifecycle_state);
        parties.push_back(scalar_slot("procedure.current", "当前程序", 30, procedure ? &*procedure : nullptr, "read_only"));
        parties.push_back(
            scalar_slot("procedure.lifecycle_state", "程序状态", 40, lifecycle ? &*lifecycle : nullptr, "read_only"));
        parties.push_back(table_slot(p, "procedure_handlers", "办案机关联系人", 40,
                                     {{"name", "姓名"}, {"role", "角色"}, {"phone", "联系电话"}}));
    }
    Json records = Json::array();
    records.push_back(table_slot(p, "party_contacts", "当事人联系人", 10,
                                 {{"role", "当事人角色"}, {"name", "联系人"}, {"aliases", "其他身份"}, {"phone", "联系电话"},
                                  {"email", "邮箱"}}));
    records.push_back(table_slot(p, "fee_records", "收费记录", 20,
                                 {{"item", "收费项目"}, {"amount", "金额"}, {"charged_at", "收费时间"},
                                  {"receipt_no", "收据号"}, {"note", "备注"}}));
    records.push_back(
        table_slot(p, "case_timeline", "办案时间轴", 30, {{"event", "节点"}, {"date", "日期"}, {"description", "说明"}}));
    Json materials = Json::array();
    {
        // A count of 0 is a non-null number, so it is shown as an available, confirmed 0.
        const auto count = confirmed_value(Json(in.source_count));
        materials.push_back(scalar_slot("materials.source_count", "材料数量", 10, &count, "read_only"));
        std::optional<ProjectedField> analysis;
        if (in.analysis_status) analysis = confirmed_value(*in.analysis_status);
        materials.push_back(
            scalar_slot("materials.analysis_status", "分析状态", 20, analysis ? &*analysis : nullptr, "read_only"));
        const auto coverage = confirmed_value(in.coverage_status);
        materials.push_back(scalar_slot("materials.coverage_status", "材料覆盖情况", 30, &coverage, "read_only"));
    }
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["caseId"] = in.case_id;
    out["domainRevision"] = in.domain_revision;
    out["caseType"] = in.case_type;
    out["blocks"] = Json::array({block("case_identity", "案件身份", 10, std::move(identity)),
                                 block("representation", "代理关系", 20, std::move(representation)),
                                 block("parties_and_procedure", "主体与程序", 30, std::move(parties)),
                                 block("case_records", "案件记录", 40, std::move(records)),
                                 block("materials_summary", "材料摘要", 50, std::move(materials))});
    // Sorting makes the key order independent of the order in which the slots were filled above.
    return sorted(out);
}

// Matches the exact code; other text, including an empty string, gets the "to be checked" label.
// The schema projection writes analysis_status as received and does not call this.
std::string analysis_state_label(std::string_view s) {
    if (s == "queued") return "材料分析排队中";
    if (s == "paused") return "材料分析已暂停";
    if (s == "failed") return "材料分析失败";
    if (s == "running") return "材料分析进行中";
    if (s == "partial") return "材料分析部分完成";
    if (s == "succeeded") return "材料分析完成";
    if (s == "cancelled") return "材料分析已停止";
    if (s == "awaiting_provider") return "等待分析服务";
    return "材料分析状态待核对";
}

// The fallback says that no complete coverage result exists yet, so an unrecognized code is never
// shown as complete.
std::string coverage_state_label(std::string_view s) {
    if (s == "partial") return "部分材料已覆盖，仍有缺口";
    if (s == "complete") return "材料覆盖完成";
    return "尚未形成完整材料覆盖结果";
}

// "candidate" means a state still to be checked, and its label differs from the fallback for
// unrecognized codes.
std::string procedure_lifecycle_label(std::string_view s) {
    if (s == "in_progress") return "进行中";
    if (s == "candidate") return "待核对";
    if (s == "suspended") return "已中止";
    if (s == "completed") return "已完成";
    return "状态待核对";
}

// Unlisted kinds get a generic report label, so a new kind is displayable before it has an entry
// here.
std::string report_type_label(std::string_view kind) {
    if (kind == "workbench_document") return "工作台文稿";
    if (kind == "case_overview_report") return "案件总览报告";
    if (kind == "legacy_case_report") return "案件分析报告";
    if (kind == "legacy_full_report") return "综合报告";
    if (kind == "legacy_deep_dive_report") return "深挖报告";
    if (kind == "legacy_risk_assessment_report") return "风险评估报告";
    return "报告成果";
}

}  // namespace qm::case_detail
