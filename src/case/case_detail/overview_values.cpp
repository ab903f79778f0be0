/*
 * Stores one corrected value for one field of a case overview row, as an override beside the
 * report's projection instead of in it. A request is checked by form, then a single immediate
 * transaction finds the projected row, normalizes the value, compares revisions and inserts or
 * updates the override. A manual change of our_side also moves the lawyer stance, and a pending
 * confirmation is closed, on that same connection, so these take effect together at the commit.
 * Every refusal returns before the commit. The coded writer does the work; the plain one drops its
 * error code.
 */
#include <fmt/format.h>

#include <array>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "case/case_detail/report_projection.h"
#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::case_detail {

using core::Json;
using detail::query;

namespace {

using Fail = std::unexpected<std::string>;

// The case elements are one row per case, so this is the one logical key accepted for them.
// load_projection_of_family puts the same text in its row, and lay_overrides looks overrides up by
// it; if the two texts part, stored corrections stop showing.
constexpr std::string_view kElementsKey = "case_elements:overview";

// Exact, case-sensitive match of table and field. An unknown table gives false. A new editable
// column has to be added here, or validate_target refuses it before the database is opened.
bool allowed_field(std::string_view table, std::string_view field) {
    static constexpr std::array<std::string_view, 15> elements = {
        "cause",       "trial_case_number", "enforcement_case_number", "authority", "case_type",
        "procedure_stage", "case_status",   "our_side",                "client",    "opponent",
        "claim_amount", "filed_at",         "expected_close_at",       "handling_judge", "note"};
    static constexpr std::array<std::string_view, 8> contacts = {"role",  "name",    "aliases", "phone",
                                                                 "email", "id_no",   "address", "is_our_side"};
    static constexpr std::array<std::string_view, 5> fees = {"item", "amount", "charged_at", "receipt_no", "note"};
    static constexpr std::array<std::string_view, 4> timeline = {"event", "date", "note", "expires_at"};
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), field) != list.end(); };
    if (table == "case_elements") return in(elements);
    if (table == "party_contacts") return in(contacts);
    if (table == "fee_records") return in(fees);
    if (table == "case_timeline") return in(timeline);
    return false;
}

// Checks the form of the request without touching the database. Trimming serves just the test for
// blankness: the key is later bound as it came, with its surrounding spaces. The limit of 512
// counts bytes, so a key of 171 three-byte Chinese characters (513 bytes) is refused.
std::expected<void, std::string> validate_target(const UpdateCaseOverviewValueRequest& r) {
    if (core::trim_unicode_whitespace(r.case_file_id).empty() || core::trim_unicode_whitespace(r.logical_key).empty() ||
        r.logical_key.size() > 512)
        return Fail(std::string("概览值身份无效"));
    if (!allowed_field(r.table_name, r.field_name) || (r.table_name == "case_elements" && r.logical_key != kElementsKey))
        return Fail(std::string("概览值字段无效"));
    // Zero is valid and means that the caller saw no override yet; stored revisions start at 1.
    if (r.expected_revision < 0) return Fail(std::string("概览值 expected_revision 无效"));
    return {};
}

// The "current" rule: the projection belongs to the case's current report.
constexpr std::string_view kCurrentProjection =
    "JOIN case_overview_report_heads h ON h.id = p.report_head_id AND h.data_space_id = p.data_space_id AND "
    "h.case_file_id = p.case_file_id AND h.current_report_version = p.report_version AND h.current_catalog_id = "
    "p.catalog_id AND h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 AND h.freshness_state = 'current' ";

// Join condition that expects the aliases k for the contract and p for the projection. The hash is
// computed again from the stored text, so a contract whose JSON no longer fits its hash yields no
// row, and the write ends as no_writable_projection.
constexpr std::string_view kValidContract =
    "k.projection_id = p.id AND k.data_space_id = p.data_space_id AND k.case_file_id = p.case_file_id AND "
    "k.contract_state = 'case_elements_present' AND k.case_elements_sha256 = quillmark_sha256_hex(k.case_elements_json)";

// The projected JSON text a value is corrected against, and the report version it came from, which
// is stored with the override.
struct TargetRow {
    std::string payload;
    int64_t report_version = 0;
};

// Finds the row to be corrected through one of four queries: visible or current rule, case
// elements or ordinary row. The numbered parameters are ?1 space, ?2 case, ?3 table and ?4 logical
// key, and the elements queries use the first two. An empty optional means that nothing matched;
// an error means that the database failed.
std::expected<std::optional<TargetRow>, std::string> read_target(db::Connection& c, std::string_view space,
                                                                 const UpdateCaseOverviewValueRequest& r, bool visible_rule) {
    std::string sql;
    const bool elements = r.table_name == "case_elements";
    // The inner LIMIT 1 picks the projection before the contract is joined. If version 5 is the
    // newest visible one and has no valid contract, the result is empty; version 4 is not tried.
    if (visible_rule && elements) {
        // The newest visible projection must carry a sealed case-elements contract.
        sql = "SELECT k.case_elements_json, p.report_version FROM (SELECT p.* FROM case_overview_host_projections p WHERE "
              "p.data_space_id = ?1 AND p.case_file_id = ?2 AND " + std::string(kVisibleHostProjection) +
              " ORDER BY p.report_version DESC, p.created_at DESC, p.id DESC LIMIT 1) p JOIN "
              "case_overview_host_projection_contracts k ON " + std::string(kValidContract) + " LIMIT 1";
    } else if (visible_rule) {
        // Here the search runs through all visible projections, newest first. If versions 5 and 3
        // are visible and the key is found just in 3, the row of 3 is the target. This fits the
        // loader, which also keeps such older rows on display.
        sql = "SELECT w.payload_json, p.report_version FROM case_overview_host_projections p JOIN "
              "case_overview_host_projection_rows w ON w.projection_id = p.id AND w.data_space_id = p.data_space_id WHERE "
              "p.data_space_id = ?1 AND p.case_file_id = ?2 AND " + std::string(kVisibleHostProjection) +
              " AND w.table_name = ?3 AND w.logical_key = ?4 AND w.status != 'superseded' ORDER BY p.report_version DESC, "
              "p.created_at DESC, w.ordinal, w.row_id LIMIT 1";
    } else if (elements) {
        // Under the current rule the projection must match the report head's version, catalog and
        // freshness as well as have a usable status, so an older projection cannot stand in.
        sql = "SELECT k.case_elements_json, p.report_version FROM case_overview_host_projections p " +
              std::string(kCurrentProjection) + "JOIN case_overview_host_projection_contracts k ON " +
              std::string(kValidContract) + " WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND " +
              usable_overview_projection_condition() + " ORDER BY p.report_version DESC, p.created_at DESC LIMIT 1";
    } else {
        // The usable condition is applied twice, to the projection and, through alias w, to the
        // row itself, since a row has its own status.
        sql = "SELECT w.payload_json, p.report_version FROM case_overview_host_projections p " +
              std::string(kCurrentProjection) +
              "JOIN case_overview_host_projection_rows w ON w.projection_id = p.id AND w.data_space_id = p.data_space_id "
              "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND " + usable_overview_projection_condition() + " AND " +
              usable_overview_projection_condition("w") + " AND w.table_name = ?3 AND w.logical_key = ?4 ORDER BY p.report_version DESC, "
              "p.created_at DESC LIMIT 1";
    }
    // The number of bound values has to follow the placeholders in the chosen SQL: two for case
    // elements, four for other rows.
    auto stmt = elements ? query(c, sql, space, r.case_file_id) : query(c, sql, space, r.case_file_id, r.table_name, r.logical_key);
    if (!stmt) return Fail(stmt.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return std::optional<TargetRow>();
    return std::optional<TargetRow>(TargetRow{stmt->column_text(0), stmt->column_int64(1)});
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top bits are 10. "破产"
// is six bytes and counts as 2.
size_t scalar_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

}  // namespace

// Brings a value to its stored form: is_our_side stays boolean or null, other fields become
// trimmed text, and blank text becomes null, so "   " and null are stored alike. Length is
// measured before trimming, so 4001 spaces are refused.
std::expected<Json, std::string> normalize_overview_value(std::string_view field, const Json& value) {
    if (field == "is_our_side") {
        if (value.is_boolean() || value.is_null()) return value;
        return Fail(std::string("我方标记只能是是、否或留空"));
    }
    if (value.is_null()) return value;
    if (!value.is_string() || scalar_count(value.get_ref<const std::string&>()) > 4000)
        return Fail(std::string("概览值只能是文本或留空"));
    const std::string_view trimmed = core::trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (trimmed.empty()) return Json(nullptr);
    return Json(std::string(trimmed));
}

// Does the whole write. Conflicts the caller can answer by refreshing have their own codes; other
// failures share write_failed and differ in their message.
std::expected<Json, base::CodedError> write_case_overview_value_coded(db::Pool& pool, std::string_view space,
                                                                      const UpdateCaseOverviewValueRequest& r,
                                                                      OverviewWriter writer,
                                                                      const std::optional<OverviewWriteContext>& context) {
    auto failed = [](std::string message) {
        return std::unexpected(base::new_coded_error_owned("write_failed", std::move(message)));
    };
    auto refuse = [](std::string_view code, std::string_view message) {
        return std::unexpected(base::new_coded_error(code, message));
    };
    if (auto ok = validate_target(r); !ok) return failed(ok.error());
    // An immediate transaction takes SQLite's write lock at the start, so the target, the revision
    // and the linked state read below cannot be changed by another writer before the commit.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return failed(txn.error().text());
    db::Connection& c = txn->conn();
    const bool elements = r.table_name == "case_elements";
    // For a case linked to a bankruptcy project the stage must be "破产" and the status "破产中" or
    // "已结案". The raw request value is compared, before normalization, so null or padded text is
    // refused too. The loader forces the same values on display through
    // apply_project_stage_authority.
    if (elements && (r.field_name == "procedure_stage" || r.field_name == "case_status")) {
        auto linked = is_bankruptcy_linked_case(c, space, r.case_file_id);
        if (!linked) {
            base::append_diagnostic_log_line("[case_overview] project_stage_read error_class=database");
            return failed(linked.error());
        }
        if (*linked) {
            const bool ok = r.value.is_string() &&
                            (r.field_name == "procedure_stage" ? r.value == "破产" : (r.value == "破产中" || r.value == "已结案"));
            if (!ok) {
                base::append_diagnostic_log_line("[case_overview] project_stage_write error_class=project_authority");
                return failed(std::string("这个案件已关联破产项目，当前程序为破产。解除项目关联后才能改为其他程序或状态。"));
            }
        }
    }
    // A manual edit without a context may correct whatever visible row the board shows, even a
    // stale one. The assistant, and writes that carry a context, need the current report's
    // projection.
    const bool visible_rule = writer == OverviewWriter::manual && !context;
    auto target = read_target(c, space, r, visible_rule);
    if (!target) return failed(target.error());
    if (!*target) return refuse("no_writable_projection", "当前案件总览表中找不到要修改的记录，请刷新后重试");
    // Compared inside the transaction, so the version that was agreed to is the version the
    // override is based on.
    if (context && context->expected_report_version && *context->expected_report_version != (*target)->report_version)
        return refuse("report_version_changed", "案件总览已变化，请重新确认后再试");
    const Json payload = Json::parse((*target)->payload, nullptr, false);
    if (payload.is_discarded()) return failed(std::string("概览行 JSON 无效"));
    // The report's own value is stored next to the correction. A missing field, or a payload that
    // is no object, counts as null.
    const Json report_value =
        payload.is_object() && payload.contains(r.field_name) ? payload[r.field_name] : Json(nullptr);
    auto normal = normalize_overview_value(r.field_name, r.value);
    if (!normal) return failed(normal.error());
    const std::string value_json = normal->dump(), report_json = report_value.dump();
    const std::string table =
        elements ? "case_overview_case_element_value_overrides" : "case_overview_projection_value_overrides";
    const std::string_view writer_text = writer == OverviewWriter::manual ? "manual" : "assistant";
    std::optional<std::pair<std::string, int64_t>> existing;
    {
        auto stmt = query(c,
                          "SELECT value_source, revision FROM " + table +
                              " WHERE data_space_id = ? AND case_file_id = ? AND table_name = ? AND logical_key = ? AND "
                              "field_name = ?",
                          space, r.case_file_id, r.table_name, r.logical_key, r.field_name);
        if (!stmt) return failed(stmt.error().text());
        auto row = stmt->step();
        if (!row) return failed(row.error().text());
        if (*row) existing = std::make_pair(stmt->column_text(0), stmt->column_int64(1));
    }
    const std::string now = core::now_rfc3339();
    int64_t revision = 1;
    int64_t changed = 0;
    // First override of this field: the caller must expect revision 0. An expected 2 means that
    // the override it saw is gone, and the write is refused instead of starting again at 1.
    if (!existing) {
        if (r.expected_revision != 0) return refuse("override_revision_changed", "概览值已变化，请刷新后重试");
        auto stmt = query(c,
                          "INSERT INTO " + table +
                              " (id, data_space_id, case_file_id, table_name, logical_key, field_name, value_json, "
                              "report_value_json, value_source, source_report_version, revision, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
                          core::new_uuid_v4(), space, r.case_file_id, r.table_name, r.logical_key, r.field_name, value_json,
                          report_json, writer_text, (*target)->report_version, now, now);
        if (!stmt) return failed(stmt.error().text());
        auto done = stmt->run();
        if (!done) return failed(done.error().text());
        changed = *done;
    } else {
        if (existing->second != r.expected_revision) return refuse("override_revision_changed", "概览值已变化，请刷新后重试");
        // A manual value outranks the assistant, while a manual write may replace either source.
        // The revision is tested first, so an assistant with an outdated revision gets the
        // revision code, not this message.
        if (existing->first == "manual" && writer == OverviewWriter::assistant)
            return failed(std::string("该概览值已由人工修改，助手不得覆盖"));
        // Mirrors the "revision + 1" in the UPDATE so that the new number can be returned without
        // another read: expected 3, stored 3, returned 4.
        revision = existing->second + 1;
        auto stmt = query(c,
                          "UPDATE " + table +
                              " SET value_json = ?, report_value_json = ?, value_source = ?, source_report_version = ?, "
                              "revision = revision + 1, updated_at = ? WHERE data_space_id = ? AND case_file_id = ? AND "
                              "table_name = ? AND logical_key = ? AND field_name = ? AND revision = ?",
                          value_json, report_json, writer_text, (*target)->report_version, now, space, r.case_file_id,
                          r.table_name, r.logical_key, r.field_name, r.expected_revision);
        if (!stmt) return failed(stmt.error().text());
        auto done = stmt->run();
        if (!done) return failed(done.error().text());
        changed = *done;
    }
    if (changed != 1) return refuse("concurrent_write_conflict", "概览值并发修改冲突，请刷新后重试");

    Json stance = nullptr;
    std::optional<std::string> cleared;
    // A manual our_side edit also decides the lawyer stance. A recognized side is recorded and
    // reported as true. Otherwise the old stance is cleared, so that it does not outlive the value
    // it came from: null reports null, unrecognized text reports false.
    if (elements && r.field_name == "our_side" && writer == OverviewWriter::manual) {
        const auto side = normal->is_string() ? case_reads::normalize_stance_side(normal->get<std::string>()) : std::nullopt;
        if (side) {
            auto recorded = case_reads::record_lawyer_stance(
                c, space, r.case_file_id, *side,
                context && context->confirmation ? case_reads::StanceSource::assistant_confirm
                                                 : case_reads::StanceSource::overview_edit);
            if (!recorded) return failed(recorded.error());
            stance = true;
        } else {
            if (auto done = case_reads::clear_lawyer_stance(c, space, r.case_file_id); !done) return failed(done.error());
            cleared = normal->is_null() ? "blank" : "unrecognized";
            stance = normal->is_null() ? Json(nullptr) : Json(false);
        }
    }
    // The pair holds the confirmation's id and the operation request id. Requiring 'pending' lets
    // a confirmation be used once: a second attempt changes 0 rows and returns before the commit,
    // leaving its override unwritten as well.
    if (context && context->confirmation) {
        auto stmt = query(c,
                          "UPDATE workbench_case_overview_confirmations SET state = 'confirmed', "
                          "confirmation_operation_request_id = ?, confirmed_at = ?, updated_at = ? WHERE id = ? AND "
                          "data_space_id = ? AND state = 'pending'",
                          context->confirmation->second, now, now, context->confirmation->first, space);
        if (!stmt) return failed(stmt.error().text());
        auto done = stmt->run();
        if (!done) return failed(done.error().text());
        if (*done != 1) return refuse("confirmation_state_changed", "案件确认状态已变化，请刷新后重试");
    }
    if (auto done = txn->commit(); !done) return failed(done.error().text());
    // Logged after the commit, so the line reports a clearing that really took place.
    if (cleared) base::append_diagnostic_log_line("[case-overview] lawyer_stance_cleared field=our_side reason=" + *cleared);
    Json out = Json::object();
    out["tableName"] = r.table_name;
    out["logicalKey"] = r.logical_key;
    out["fieldName"] = r.field_name;
    out["value"] = *normal;
    out["valueSource"] = writer_text;
    out["revision"] = revision;
    out["sourceReportVersion"] = (*target)->report_version;
    out["stanceRecorded"] = stance;
    return out;
}

// Same write for callers that need just the message; the error code is lost here.
std::expected<Json, std::string> write_case_overview_value(db::Pool& pool, std::string_view space,
                                                           const UpdateCaseOverviewValueRequest& r, OverviewWriter writer,
                                                           const std::optional<OverviewWriteContext>& context) {
    auto written = write_case_overview_value_coded(pool, space, r, writer, context);
    if (!written) return std::unexpected(std::move(written.error().message));
    return std::move(*written);
}

}  // namespace qm::case_detail
