/*
 * Reads a case's overview projection back as JSON for display, and holds the SQL conditions that
 * decide which projections count. Loading tries the host family first and the legacy family when
 * that has none. The newest visible projection gives the header, rows are merged from the visible
 * ones, and case elements come from the newest host contract. Stored overrides are then laid over
 * the rows, and last of all a linked bankruptcy project sets stage and status, so that order must
 * stay. A separate reader returns the rows of one given host projection with overrides applied.
 */
#include "case/case_detail/report_projection.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/query.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"

namespace qm::case_detail {

using core::Json;
using detail::query;

// A condition to paste into a query where p is the host projection. It asks for an intact payload
// hash, a read coverage whose deep items are really listed, a receipt that repeats the
// projection's identity, and structural completeness. With deep_count 3 and two listed refs the
// projection is hidden. The comparisons use plain "=", so a NULL on either side counts as no
// match. The manual write path in overview_values.cpp uses it as well, which keeps what is shown
// and what can be edited in step.
const std::string_view kVisibleHostProjection =
    "p.status != 'superseded' AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json) AND EXISTS (SELECT 1 FROM "
    "case_overview_report_read_coverages rc WHERE rc.report_version_id = p.report_version_id AND rc.data_space_id = "
    "p.data_space_id AND rc.case_file_id = p.case_file_id AND rc.catalog_id = p.catalog_id AND "
    "rc.catalog_manifest_sha256 = p.catalog_manifest_sha256 AND rc.deep_count > 0 AND "
    "json_array_length(rc.deep_item_refs_json) = rc.deep_count) AND EXISTS (SELECT 1 FROM "
    "case_overview_host_projection_receipts r WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id AND "
    "r.case_file_id = p.case_file_id AND r.report_head_id = p.report_head_id AND r.head_revision = p.head_revision AND "
    "r.report_version_id = p.report_version_id AND r.report_version = p.report_version AND r.workbench_document_id = "
    "p.workbench_document_id AND r.workbench_document_version = p.workbench_document_version AND r.body_sha256 = "
    "p.body_sha256 AND r.projection_payload_sha256 = p.payload_sha256 AND r.provenance_kind = p.provenance_kind AND "
    "r.rule_version = p.rule_version) AND EXISTS (SELECT 1 FROM case_overview_structurally_complete_host_projections s "
    "WHERE s.projection_id = p.id AND s.data_space_id = p.data_space_id)";

// Builds the condition for rows that may still be written to. The argument is the alias whose
// status is tested and is pasted into the SQL, so pass a fixed alias, not data. The stale reason,
// receipt and completeness are read from p whatever the alias, so p must be in the query. A
// 'generated_unconfirmed' status passes at once; 'stale' passes just when the case materials
// changed and the receipt still matches.
std::string usable_overview_projection_condition(std::string_view status_of) {
    return fmt::format(
        "({0}.status = 'generated_unconfirmed' OR ({0}.status = 'stale' AND p.stale_reason = 'report_materials_stale' AND "
        "EXISTS (SELECT 1 FROM case_overview_host_projection_receipts r WHERE r.projection_id = p.id AND r.data_space_id "
        "= p.data_space_id AND r.case_file_id = p.case_file_id AND r.report_head_id = p.report_head_id AND "
        "r.head_revision = p.head_revision AND r.report_version_id = p.report_version_id AND r.report_version = "
        "p.report_version AND r.workbench_document_id = p.workbench_document_id AND r.workbench_document_version = "
        "p.workbench_document_version AND r.body_sha256 = p.body_sha256 AND r.projection_payload_sha256 = "
        "p.payload_sha256 AND r.provenance_kind = p.provenance_kind AND r.rule_version = p.rule_version) AND EXISTS "
        "(SELECT 1 FROM case_overview_structurally_complete_host_projections s WHERE s.projection_id = p.id AND "
        "s.data_space_id = p.data_space_id)))",
        status_of);
}

namespace {

using Fail = std::unexpected<std::string>;

// The older, agent-written projection family: read only when a case has no
// trusted host projection, under the same conditions and with its own write
// receipt, and only when every row still agrees with the payload.
constexpr std::string_view kVisibleLegacyProjection =
    "p.status != 'superseded' AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json) AND EXISTS (SELECT 1 FROM "
    "case_overview_report_read_coverages rc WHERE rc.report_version_id = p.report_version_id AND rc.data_space_id = "
    "p.data_space_id AND rc.case_file_id = p.case_file_id AND rc.catalog_id = p.catalog_id AND "
    "rc.catalog_manifest_sha256 = p.catalog_manifest_sha256 AND rc.deep_count > 0 AND "
    "json_array_length(rc.deep_item_refs_json) = rc.deep_count) AND EXISTS (SELECT 1 FROM "
    "case_overview_projection_write_receipts r WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id AND "
    "r.case_file_id = p.case_file_id AND r.report_head_id = p.report_head_id AND r.head_revision = p.head_revision AND "
    "r.report_version_id = p.report_version_id AND r.report_version = p.report_version AND r.origin_kind = "
    "p.origin_kind AND r.catalog_id = p.catalog_id AND r.catalog_manifest_sha256 = p.catalog_manifest_sha256 AND "
    "r.workbench_document_id = p.workbench_document_id AND r.workbench_document_version = "
    "p.workbench_document_version AND r.body_sha256 = p.body_sha256 AND r.writer_run_id = p.writer_run_id AND "
    "r.writer_session_id = p.writer_session_id AND r.projection_payload_sha256 = p.payload_sha256) AND EXISTS (SELECT 1 "
    "FROM case_overview_structurally_complete_projections s WHERE s.projection_id = p.id AND s.data_space_id = "
    "p.data_space_id) AND NOT EXISTS (SELECT 1 FROM case_overview_projection_rows y WHERE y.projection_id = p.id AND "
    "y.data_space_id = p.data_space_id AND (y.payload_sha256 != quillmark_sha256_hex(y.payload_json) OR "
    "y.logical_key IS NOT quillmark_projection_logical_key(y.table_name, y.payload_json)))";

// The table names and visibility rule that differ between the two families, so one loader can
// serve both. An empty visible stands for kVisibleHostProjection, and has_contract tells whether
// case elements are read from the contract table.
struct ProjectionFamily {
    std::string_view projections, rows, visible;
    bool has_contract;
};
// The rule is left empty because kVisibleHostProjection is const but not constexpr, and so cannot
// initialize a constexpr object. The loader fills it in at run time.
constexpr ProjectionFamily kHostFamily{"case_overview_host_projections", "case_overview_host_projection_rows", {},
                                       true};
constexpr ProjectionFamily kLegacyFamily{"case_overview_projections", "case_overview_projection_rows",
                                         kVisibleLegacyProjection, false};

// Declared ahead because load_case_elements_projection, which calls it, stands before the
// definition. Both unnamed namespace blocks are the same namespace within this source file.
std::expected<Json, std::string> load_projection_of_family(db::Connection& c, std::string_view space,
                                                           std::string_view case_id,
                                                           const case_domain::CaseProjection* projection,
                                                           const ProjectionFamily& family);

// Overrides of one row, in field order, laid over its values.
std::expected<void, std::string> lay_overrides(db::Connection& c, std::string_view space, std::string_view case_id,
                                               Json& row) {
    // The row must already hold tableName and logicalKey as strings and a values entry. The table
    // name selects the same override table that write_case_overview_value_coded writes to; the two
    // choices have to agree.
    const std::string table = row["tableName"].get<std::string>();
    const bool elements = table == "case_elements";
    const std::string sql = std::string("SELECT field_name, value_json, value_source, revision FROM ") +
                            (elements ? "case_overview_case_element_value_overrides" : "case_overview_projection_value_overrides") +
                            " WHERE data_space_id = ? AND case_file_id = ? AND table_name = ? AND logical_key = ? "
                            "ORDER BY field_name";
    auto stmt = query(c, sql, space, case_id, table, row["logicalKey"].get<std::string>());
    if (!stmt) return Fail(stmt.error().text());
    Json& values = row["values"];
    // A copy taken before values are overwritten, so that reportValue shows what the report said
    // and not a correction.
    const Json report = values;
    Json overrides = Json::array();
    while (true) {
        auto step = stmt->step();
        if (!step) return Fail(step.error().text());
        if (!*step) break;
        Json value = Json::parse(stmt->column_text(1), nullptr, false);
        if (value.is_discarded()) return Fail(std::string("概览覆盖值 JSON 无效"));
        const std::string field = stmt->column_text(0);
        // A field the report lacks reads as null. In the loader the values were already cleaned of
        // emphasis marks, so a report's "**原告**" with an override "原告" does not differ; in
        // read_projection_rows_with_overrides, which does not clean, it does.
        const Json report_value = report.is_object() && report.contains(field) ? report[field] : Json(nullptr);
        Json o = Json::object();
        o["fieldName"] = field;
        o["value"] = value;
        o["reportValue"] = report_value;
        o["valueSource"] = stmt->column_text(2);
        o["revision"] = stmt->column_int64(3);
        o["differsFromReport"] = value != report_value;
        // When values is not an object, such as the null put in for an unreadable payload, the
        // override is still listed but cannot be laid over anything.
        if (values.is_object()) values[field] = value;
        overrides.push_back(std::move(o));
    }
    row["valueOverrides"] = std::move(overrides);
    return {};
}

// A text without surrounding emphasis marks and blanks; one that becomes
// empty reads null. Unchanged texts stay as they are.
std::string without_emphasis(std::string s) {
    // Each round trims blanks and takes off at most one pair of marks, until a round changes
    // nothing. "**`A`**" becomes "`A`", then "A", and the third round returns it. Text can only
    // get shorter, so the loop ends.
    while (true) {
        const std::string before = s;
        s = core::trim_copy(s);
        bool paired = false;
        // Double marks come before single ones so that "**A**" loses its pair in one step. The
        // size test keeps the opening and closing mark from being the same characters: a single
        // "*" is not a pair.
        for (std::string_view m : {"**", "__", "*", "_", "`"})
            if (s.size() >= 2 * m.size() && s.starts_with(m) && s.ends_with(m)) {
                s = s.substr(m.size(), s.size() - 2 * m.size());
                s = core::trim_copy(s);
                paired = true;
                break;
            }
        // Without a pair, leftover asterisks at the ends still go, so "*A" gives "A". A lone
        // underscore or backtick stays, since it may belong to the text.
        if (!paired) {
            s = core::trim_copy(core::trim_chars(s, {"*"}));
        }
        if (s == before) return s;
    }
}

// Cleans the direct string fields of a row in place; nested arrays and objects are not entered. A
// string of marks alone, such as "**", turns into null, while one that was empty from the start is
// unchanged and stays an empty string.
void clean_board_strings(Json& values) {
    if (!values.is_object()) return;
    for (auto& [key, value] : values.items()) {
        if (!value.is_string()) continue;
        const std::string text = value.get<std::string>();
        std::string cleaned = without_emphasis(text);
        if (cleaned == text) continue;
        value = cleaned.empty() ? Json(nullptr) : Json(std::move(cleaned));
    }
}

// The text a key field is compared by: without white space and ASCII
// punctuation, lower-cased; other values by their compact JSON.
std::optional<std::string> comparable_key_text(const Json& v) {
    // Null gives no text at all, which differs from the empty text that "--" is reduced to. So two
    // nulls match each other, but null does not match a string of punctuation.
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return core::to_json_text(v);
    // For example "No. 12-A" and "no 12a" both become "no12a" and count as the same key.
    const std::string text = v.get<std::string>();
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto step = core::decode_utf8_at(text, i);
        // A decoded length of zero still moves on by one byte; otherwise the loop would stand
        // still on such input.
        const size_t len = step.length ? step.length : 1;
        const char32_t ch = step.scalar;
        // The range test comes first, so isalnum is asked about printable ASCII alone. Full-width
        // punctuation is outside the range and stays part of the key.
        const bool ascii_mark = ch > 32 && ch < 127 && !std::isalnum(static_cast<unsigned char>(ch));
        if (!core::is_unicode_whitespace(ch) && !ascii_mark) {
            if (ch < 128) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            else out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

// The fields that tell whether two rows mean the same thing. The vectors are static, so the
// returned pointer stays valid. A table without an entry, case_elements among them, gives nullptr,
// and row_conflict then reports no clash.
const std::vector<std::string_view>* key_fields(std::string_view table) {
    static const std::vector<std::string_view> contacts = {"role", "name"}, fees = {"item", "charged_at", "receipt_no"},
                                                timeline = {"event", "date"};
    if (table == "party_contacts") return &contacts;
    if (table == "fee_records") return &fees;
    if (table == "case_timeline") return &timeline;
    return nullptr;
}

// A clash between a projected row and the case's own row of the same key
// that holds a confirmed or locked value.
Json row_conflict(const case_domain::CaseProjection* projection, std::string_view table, const Json& values) {
    const auto* keys = key_fields(table);
    if (!projection || !keys) return nullptr;
    const auto rows = projection->row_tables.find(std::string(table));
    if (rows == projection->row_tables.end()) return nullptr;
    for (const auto& own : rows->second) {
        bool same_key = true;
        // All key fields have to agree. A field missing on both sides counts as equal: two fee
        // rows with the same item and date and no receipt number are the same row.
        for (std::string_view key : *keys) {
            const Json proposed = values.is_object() && values.contains(std::string(key)) ? values[std::string(key)] : Json();
            const auto cell = own.cells.find(std::string(key));
            const Json current = cell == own.cells.end() ? Json() : cell->second.value;
            if (comparable_key_text(proposed) != comparable_key_text(current)) same_key = false;
        }
        if (!same_key) continue;
        bool manual = false;
        Json current = Json::object();
        for (const auto& [column, field] : own.cells) {
            // One confirmed or user-locked cell is enough to protect the whole row.
            if (field.state == case_domain::ProjectedFieldState::confirmed || (field.provenance && field.provenance->user_locked))
                manual = true;
            // Null cells are left out of the current value, so a proposed object that carries an
            // explicit null for such a column is not equal to it and can still be reported.
            if (!field.value.is_null()) current[column] = field.value;
        }
        // Moves on to the next own row instead of ending the search, because a later row with the
        // same key may hold a confirmed value. The first real clash is the one returned.
        if (!manual || (values.is_object() && values == current)) continue;
        Json conflict = Json::object();
        conflict["currentRowId"] = own.row_id;
        conflict["currentValue"] = std::move(current);
        conflict["proposedValue"] = values;
        conflict["reason"] = "人工确认或锁定值优先，未自动覆盖";
        return conflict;
    }
    return nullptr;
}

// A case of a bankruptcy project is in the project's stage, whatever the
// report or the lawyer's corrections say; a closed case stays closed.
void apply_project_stage_authority(Json& row) {
    // Works on the loaded row alone and stores nothing, so the lawyer's overrides stay in the
    // database and show again once the case is no longer linked. It needs lay_overrides to have
    // run, since it reads both the overlaid values and the valueOverrides list.
    Json& values = row["values"];
    // The values as they stood with overrides applied. The loop needs them after values has been
    // changed, both to see a closed case and to tell what was replaced.
    const Json remembered = values;
    if (values.is_object()) {
        values["procedure_stage"] = "破产";
        if (!(values.contains("case_status") && values["case_status"] == "已结案")) values["case_status"] = "破产中";
    }
    Json& overrides = row["valueOverrides"];
    for (std::string_view field : {"procedure_stage", "case_status"}) {
        const std::string name(field);
        // A closed case keeps its status, so its override entry, if there is one, is left as it is
        // too.
        if (field == "case_status" && remembered.is_object() && remembered.contains(name) && remembered[name] == "已结案")
            continue;
        // Starts from the shown value; if the field has an override, the report's own value and
        // the stored revision are taken from that entry, which is then dropped. Report "一审" with
        // an override "二审" at revision 2 ends as value "破产", reportValue "一审", source "project",
        // revision 2.
        Json earlier = remembered.is_object() && remembered.contains(name) ? remembered[name] : Json();
        // Without a stored override this stays 0, which is the expected_revision that
        // write_case_overview_value_coded wants for a first write. A carried revision likewise
        // matches the stored one, so a later edit is not refused as outdated.
        int64_t revision = 0;
        Json kept = Json::array();
        for (auto& o : overrides) {
            if (o["fieldName"] != name) {
                kept.push_back(o);
                continue;
            }
            earlier = o["reportValue"];
            revision = o["revision"].get<int64_t>();
        }
        const Json now = values.is_object() && values.contains(name) ? values[name] : Json();
        Json o = Json::object();
        o["fieldName"] = name;
        o["value"] = now;
        o["reportValue"] = earlier;
        o["valueSource"] = "project";
        o["revision"] = revision;
        o["differsFromReport"] = now != earlier;
        kept.push_back(std::move(o));
        // The next field works on the updated list. Project entries are added at the end, so the
        // list is no longer strictly in field order.
        overrides = std::move(kept);
    }
}

}  // namespace

// Turns a stored reason into the warning shown to the user; an unknown reason is appended as it
// is. stale_warning_cause finds the cause again by searching this wording, so change the two
// together.
std::string stale_warning(const std::optional<std::string>& reason) {
    if (!reason) return "投影已过期，请核对报告版本。";
    if (*reason == "report_version_changed") return "案件总览报告已有新版本，请按当前报告重新填表。";
    if (*reason == "report_materials_stale") return "案件材料已变化；这些候选来自旧材料状态。";
    return "投影已过期：" + *reason;
}

// Reads the cause back from the text: "新版本" occurs in the warning for report_version_changed and
// "材料已变化" in the one for report_materials_stale. The warning without a reason contains neither and
// gives other.
StaleWarningCause stale_warning_cause(std::string_view warning) {
    if (warning.find("新版本") != std::string_view::npos) return StaleWarningCause::newer_report;
    if (warning.find("材料已变化") != std::string_view::npos) return StaleWarningCause::materials_changed;
    return StaleWarningCause::other;
}

std::expected<Json, std::string> load_case_elements_projection(db::Connection& c, std::string_view space,
                                                               std::string_view case_id,
                                                               const case_domain::CaseProjection* projection) {
    auto host = load_projection_of_family(c, space, case_id, projection, kHostFamily);
    // A failed read is returned as an error and does not lead to the legacy family. Just a
    // successful null, meaning no visible host projection, goes on to it.
    if (!host || !host->is_null()) return host;
    return load_projection_of_family(c, space, case_id, projection, kLegacyFamily);
}

namespace {

// Returns null when the family has no visible projection, and an error when a query fails or
// stored JSON or a contract does not hold. Otherwise the object is built in stages: header, merged
// rows, case elements, overrides, project stage.
std::expected<Json, std::string> load_projection_of_family(db::Connection& c, std::string_view space,
                                                           std::string_view case_id,
                                                           const case_domain::CaseProjection* projection,
                                                           const ProjectionFamily& family) {
    const std::string visible(family.visible.empty() ? kVisibleHostProjection : family.visible);
    // Picks the newest visible projection. The two subqueries at the end, columns 9 and 10, give
    // the report head's freshness and whether version and catalog still equal the head's; they
    // decide whether a stale projection is shown as current.
    auto stmt = query(c,
                      std::string("SELECT p.id, p.workbench_document_id, p.workbench_document_version, p.report_version, "
                                  "p.body_sha256, p.status, p.stale_reason, p.row_count, p.zero_reason, "
                                  "(SELECT h.freshness_state FROM case_overview_report_heads h WHERE h.id = p.report_head_id "
                                  "AND h.data_space_id = p.data_space_id), (SELECT h.current_report_version = p.report_version "
                                  "AND h.current_catalog_id = p.catalog_id AND h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 "
                                  "FROM case_overview_report_heads h WHERE h.id = "
                                  "p.report_head_id AND h.data_space_id = p.data_space_id) "
                                  "FROM ") + std::string(family.projections) +
                          " p WHERE p.data_space_id = ? AND p.case_file_id = ? AND " + visible + " ORDER BY p.report_version DESC, p.created_at DESC, p.id DESC LIMIT 1",
                      space, case_id);
    if (!stmt) return Fail(stmt.error().text());
    auto step = stmt->step();
    if (!step) return Fail(step.error().text());
    if (!*step) return Json(nullptr);
    const std::string projection_id = stmt->column_text(0);
    std::string status = stmt->column_text(5);
    const std::optional<std::string> reason = stmt->column_optional_text(6);
    // Materials found unchanged after all: the projection shows as current again.
    const bool shown_current = status == "stale" && reason && *reason == "report_materials_stale" &&
                               stmt->column_optional_text(9).value_or("") == "current" &&
                               stmt->column_int64(10) == 1;
    Json out = Json::object();
    out["projectionId"] = projection_id;
    out["reportDocumentId"] = stmt->column_text(1);
    out["reportDocumentVersion"] = stmt->column_int64(2);
    out["reportVersion"] = stmt->column_int64(3);
    out["bodySha256"] = stmt->column_text(4);
    // The lifted status exists in the output alone; the stored status remains 'stale'. The warning
    // on the next line follows the same decision, so a projection shown as current carries none.
    out["status"] = shown_current ? std::string("generated_unconfirmed") : status;
    out["staleWarning"] = status == "stale" && !shown_current ? Json(stale_warning(reason)) : Json(nullptr);
    out["rowCount"] = stmt->column_int64(7);
    out["zeroReason"] = detail::opt_text(*stmt, 8);
    // Kept apart because the rows below are compared with it and the case elements row reports it.
    // The columns have to be read before the reset, after which the statement has no row to read.
    const int64_t report_version = stmt->column_int64(3);
    stmt->reset();

    Json rows = Json::array();
    {
        // Rows of every trusted projection of the case, newest first; the
        // first row of a table and logical key wins, and a row kept from an
        // older projection reads stale.
        auto r = query(c,
                       "SELECT x.row_id, x.table_name, x.logical_key, x.payload_json, x.status, p.report_version FROM " +
                           std::string(family.rows) + " x JOIN " + std::string(family.projections) +
                           " p ON p.id = x.projection_id AND p.data_space_id = x.data_space_id WHERE p.data_space_id = ? "
                           "AND p.case_file_id = ? AND x.status != 'superseded' AND " + visible +
                           " ORDER BY p.report_version DESC, p.created_at DESC, x.ordinal, x.row_id",
                       space, case_id);
        if (!r) return Fail(r.error().text());
        std::set<std::string> seen;
        while (true) {
            auto s = r->step();
            if (!s) return Fail(s.error().text());
            if (!*s) break;
            // The query is ordered newest first, so the first insertion wins. With versions 5 and
            // 4, a key in both is taken from 5 and a key found just in 4 is kept. A duplicate is
            // skipped before its JSON is parsed, so a broken older copy does no harm.
            if (!seen.insert(r->column_text(1) + ":" + r->column_text(2)).second) continue;
            Json values = Json::parse(r->column_text(3), nullptr, false);
            // One unreadable row fails the whole load, unlike read_projection_rows_with_overrides,
            // which turns such a payload into null.
            if (values.is_discarded()) return Fail(std::string("案件总览投影行 JSON 无效"));
            clean_board_strings(values);
            const int64_t row_version = r->column_int64(5);
            // A row from an older version is stale whatever its own status says: version 4 under a
            // header of version 5 reads "stale".
            std::string row_status = row_version < report_version ? std::string("stale") : r->column_text(4);
            if (shown_current && row_status == "stale") row_status = "generated_unconfirmed";
            Json row = Json::object();
            row["rowId"] = r->column_text(0);
            row["tableName"] = r->column_text(1);
            row["logicalKey"] = r->column_text(2);
            row["values"] = std::move(values);
            row["status"] = row_status;
            row["sourceReportVersion"] = row_version;
            // Computed before overrides are laid, so the case's own row is compared with the
            // report's cleaned values and not with the lawyer's corrections.
            row["conflict"] = row_conflict(projection, row["tableName"].get<std::string>(), row["values"]);
            row["valueOverrides"] = Json::array();
            rows.push_back(std::move(row));
        }
    }
    // Case elements come from the contract of the newest projection alone; they are not filled in
    // from older projections as the other rows are.
    if (family.has_contract) {
        auto k = query(c,
                       "SELECT contract_state, case_elements_json, case_elements_sha256 FROM "
                       "case_overview_host_projection_contracts WHERE projection_id = ? AND data_space_id = ? AND "
                       "case_file_id = ?",
                       projection_id, space, case_id);
        if (!k) return Fail(k.error().text());
        auto s = k->step();
        if (!s) return Fail(s.error().text());
        // No contract, or one without JSON or hash, means simply no case elements row. Once both
        // are present, a wrong state or hash is an error and fails the load.
        if (*s && !k->column_is_null(1) && !k->column_is_null(2)) {
            const std::string elements = k->column_text(1);
            if (k->column_text(0) != "case_elements_present" || core::sha256_hex(elements) != k->column_text(2))
                return Fail(std::string("案件要素投影合同或 payload hash 不匹配"));
            Json values = Json::parse(elements, nullptr, false);
            if (values.is_discarded()) return Fail(std::string("案件要素投影 JSON 无效"));
            clean_board_strings(values);
            Json row = Json::object();
            // The contract has no row id of its own, so one is made from the projection id. The
            // logical key has to equal kElementsKey in overview_values.cpp, under which overrides
            // are stored.
            row["rowId"] = projection_id + ":case_elements";
            row["tableName"] = "case_elements";
            row["logicalKey"] = "case_elements:overview";
            row["values"] = std::move(values);
            row["status"] = out["status"];
            row["sourceReportVersion"] = report_version;
            row["conflict"] = nullptr;
            row["valueOverrides"] = Json::array();
            rows.push_back(std::move(row));
        }
    }
    // The case elements count as one more row and stand in for a zero reason.
    if (!rows.empty() && rows.back()["tableName"] == "case_elements") {
        // This relies on the case elements having been pushed last. A projection with row count 0
        // and a zero reason becomes rowCount 1 without a reason. The count belongs to the newest
        // projection, so rows kept from older ones can make the rows array longer than rowCount.
        out["rowCount"] = out["rowCount"].get<int64_t>() + 1;
        out["zeroReason"] = nullptr;
    }
    // Asked once for the case, before the loop. A failure ends the load, because otherwise the
    // board could show a stage that the project overrules.
    auto linked = is_bankruptcy_linked_case(c, space, case_id);
    if (!linked) {
        base::append_diagnostic_log_line("[case_projection] project_stage_read error_class=database");
        return Fail(linked.error());
    }
    for (auto& row : rows) {
        // Overrides go first and the project second; the other way round a lawyer's stored stage
        // would replace the project's.
        if (auto laid = lay_overrides(c, space, case_id, row); !laid) return Fail(laid.error());
        if (*linked && row["tableName"] == "case_elements") apply_project_stage_authority(row);
    }
    out["rows"] = std::move(rows);
    out["degradedOriginalFileNames"] = Json::array();
    return out;
}

}  // namespace

// Reads the rows of the one host projection named by the caller, in their stored order. Superseded
// rows are left out, but visibility, emphasis marks, conflicts and the bankruptcy stage are not
// dealt with here, and the projection's case must match. The result has overrides merged into the
// payload; the list of what was overridden is not passed on.
std::expected<std::vector<ProjectionRowWithOverrides>, std::string> read_projection_rows_with_overrides(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view projection_id) {
    // Every failure below logs this same line, including an override whose JSON cannot be read;
    // the returned text tells them apart.
    const auto failed = [](std::string text) {
        base::append_diagnostic_log_line("[case_projection] project_stage_read error_class=database");
        return std::unexpected(std::move(text));
    };
    auto st = query(conn,
                    "SELECT r.row_id, r.table_name, r.logical_key, r.payload_json, r.status, p.report_version FROM "
                    "case_overview_host_projection_rows r JOIN case_overview_host_projections p ON p.id = "
                    "r.projection_id AND p.data_space_id = r.data_space_id WHERE r.projection_id = ? AND "
                    "r.data_space_id = ? AND p.case_file_id = ? AND r.status != 'superseded' ORDER BY r.ordinal, "
                    "r.row_id",
                    projection_id, data_space_id, case_id);
    if (!st) return failed(st.error().text());
    // All rows are collected before the override queries start. versions runs parallel to rows, so
    // each push to one needs a push to the other.
    std::vector<Json> rows;
    std::vector<std::int64_t> versions;
    for (;;) {
        auto step = st->step();
        if (!step) return failed(step.error().text());
        if (!*step) break;
        Json row = Json::object();
        row["rowId"] = st->column_text(0);
        row["tableName"] = st->column_text(1);
        // A NULL key becomes an empty string because lay_overrides reads logicalKey as a string,
        // which a JSON null would not allow.
        row["logicalKey"] = st->column_is_null(2) ? std::string() : st->column_text(2);
        Json payload = Json::parse(st->column_text(3), nullptr, false);
        // An unreadable payload is kept as null, so the row still appears with its id and status.
        row["values"] = payload.is_discarded() ? Json(nullptr) : std::move(payload);
        row["status"] = st->column_text(4);
        versions.push_back(st->column_int64(5));
        rows.push_back(std::move(row));
    }
    std::vector<ProjectionRowWithOverrides> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        Json& row = rows[i];
        if (auto laid = lay_overrides(conn, data_space_id, case_id, row); !laid) return failed(laid.error());
        ProjectionRowWithOverrides r;
        r.row_id = row["rowId"].get<std::string>();
        r.table_name = row["tableName"].get<std::string>();
        r.logical_key = row["logicalKey"].get<std::string>();
        r.payload = std::move(row["values"]);
        r.status = row["status"].get<std::string>();
        r.report_version = versions[i];
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace qm::case_detail
