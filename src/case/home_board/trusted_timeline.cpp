/*
 * Loads the timeline nodes of a data space's active litigation cases. One statement decides which
 * projections count, gives each case a row state and joins the lawyer's overrides; the loader
 * passes each result row to read_trusted_timeline_row, which yields a node, warning codes, both or
 * neither. timeline_text_field settles each text field between override and payload. A database
 * error fails the whole load, while a bad row costs only itself and leaves its code in the merged
 * set.
 */
#include "case/home_board/trusted_timeline.h"

#include "foundation/core/json_member.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "case/home_board/home_dates.h"

namespace qm::home_board {

using core::Json;

namespace {

// The trusted part keeps a projection only when head and receipt match it in all compared columns.
// The outer query starts from case_files with left joins, so a case without a head or trusted
// projection still returns a row, with nulls and a row_state that says why. A stale head with a
// trusted projection gives ready_stale, without one report_stale. The superseded filter sits in
// the join condition and not in WHERE, so a case whose timeline rows are all superseded keeps its
// row too.
constexpr std::string_view kTrustedTimelineSql = R"SQL(
WITH trusted AS (
  SELECT p.id, p.case_file_id
  FROM case_overview_host_projections p
  JOIN case_overview_report_heads h ON h.id = p.report_head_id AND h.data_space_id = p.data_space_id
       AND h.case_file_id = p.case_file_id AND h.freshness_state IN ('current', 'stale')
       AND h.current_report_version = p.report_version AND h.current_catalog_id = p.catalog_id
       AND h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256
  JOIN case_overview_host_projection_receipts r ON r.projection_id = p.id AND r.data_space_id = p.data_space_id
       AND r.case_file_id = p.case_file_id AND r.report_head_id = p.report_head_id
       AND r.head_revision = p.head_revision AND r.report_version_id = p.report_version_id
       AND r.report_version = p.report_version AND r.workbench_document_id = p.workbench_document_id
       AND r.workbench_document_version = p.workbench_document_version AND r.body_sha256 = p.body_sha256
       AND r.projection_payload_sha256 = p.payload_sha256 AND r.provenance_kind = p.provenance_kind
       AND r.rule_version = p.rule_version
  WHERE p.data_space_id = ?1
    AND (p.status = 'generated_unconfirmed' OR (p.status = 'stale' AND p.stale_reason = 'report_materials_stale')))
SELECT f.id, f.title,
       CASE WHEN h.id IS NULL OR h.freshness_state = 'empty' THEN 'unavailable'
            WHEN t.id IS NULL AND h.freshness_state = 'stale' THEN 'report_stale'
            WHEN t.id IS NULL THEN 'projection_unavailable'
            WHEN h.freshness_state = 'stale' THEN 'ready_stale'
            ELSE 'ready' END AS row_state,
       pr.logical_key, pr.payload_json, pr.row_id, pr.ordinal, t.id,
       oe.value_json, od.value_json, onote.value_json, ox.value_json
FROM case_files f
LEFT JOIN case_overview_report_heads h ON h.data_space_id = f.data_space_id AND h.case_file_id = f.id
LEFT JOIN trusted t ON t.case_file_id = f.id
LEFT JOIN case_overview_host_projection_rows pr ON pr.projection_id = t.id AND pr.data_space_id = f.data_space_id
     AND pr.table_name = 'case_timeline' AND pr.status <> 'superseded'
LEFT JOIN case_overview_projection_value_overrides oe ON oe.data_space_id = f.data_space_id
     AND oe.case_file_id = f.id AND oe.table_name = 'case_timeline' AND oe.logical_key = pr.logical_key
     AND oe.field_name = 'event'
LEFT JOIN case_overview_projection_value_overrides od ON od.data_space_id = f.data_space_id
     AND od.case_file_id = f.id AND od.table_name = 'case_timeline' AND od.logical_key = pr.logical_key
     AND od.field_name = 'date'
LEFT JOIN case_overview_projection_value_overrides onote ON onote.data_space_id = f.data_space_id
     AND onote.case_file_id = f.id AND onote.table_name = 'case_timeline' AND onote.logical_key = pr.logical_key
     AND onote.field_name = 'note'
LEFT JOIN case_overview_projection_value_overrides ox ON ox.data_space_id = f.data_space_id
     AND ox.case_file_id = f.id AND ox.table_name = 'case_timeline' AND ox.logical_key = pr.logical_key
     AND ox.field_name = 'expires_at'
WHERE f.data_space_id = ?2 AND f.archived_at IS NULL AND f.matter_kind = 'litigation'
ORDER BY f.id, pr.ordinal)SQL";

}  // namespace

std::string_view trusted_timeline_sql() { return kTrustedTimelineSql; }

// A present override replaces the payload member completely, even when it is JSON null. With the
// payload note "a", the override "b" gives text b, null gives none and 5 gives invalid. An
// override that does not parse is invalid as well and does not fall back to the payload.
TimelineTextField timeline_text_field(const Json& payload, std::string_view key,
                                      const std::optional<std::string>& override_json) {
    Json value;
    if (override_json) {
        auto parsed = core::parse_json(*override_json);
        if (!parsed) return {TimelineTextField::Kind::invalid, {}};
        value = std::move(*parsed);
    } else if (const Json* member = core::json_member(payload, key)) {
        value = *member;
    }
    // A key missing from the payload leaves the value null, so absent and null fields both read as
    // none.
    if (value.is_null()) return {};
    if (!value.is_string()) return {TimelineTextField::Kind::invalid, {}};
    const std::string_view t = core::trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (t.empty()) return {};
    // The trimmed view points into the local value, so the text has to be copied before returning.
    return {TimelineTextField::Kind::text, std::string(t)};
}

// Works in two stages. State, payload, logical key, row id, projection id and event are required,
// and a fault there returns without a node. Note, date and expiry are optional, and a fault there
// adds a warning at most and keeps the node.
ReadTimelineRow read_trusted_timeline_row(const TrustedTimelineRow& row) {
    ReadTimelineRow out;
    // The one state besides ready that goes on to build a node; its warning travels with the node.
    if (row.row_state == "ready_stale") {
        out.warnings.insert("stale_timeline_report");
    } else if (row.row_state == "unavailable") {
        // A case with no report head, or an empty one, is not a fault, so it gives neither node
        // nor warning.
        return out;
    } else if (row.row_state == "report_stale") {
        out.warnings.insert("stale_timeline_report");
        return out;
    } else if (row.row_state == "projection_unavailable") {
        out.warnings.insert("timeline_projection_unavailable");
        return out;
    } else if (row.row_state != "ready") {
        // The statement above yields five states, all handled here; this branch catches a row
        // filled with some other text.
        out.warnings.insert("inconsistent_timeline_projection_state");
        return out;
    }
    // A trusted projection without live timeline rows comes through the left join with a null
    // payload. That is no error, though a stale warning set above is still returned.
    if (!row.payload_json) return out;
    auto payload = core::parse_json(*row.payload_json);
    if (!payload || !payload->is_object()) {
        out.warnings.insert("invalid_timeline_payload");
        return out;
    }
    const auto logical_key = core::trimmed_or_none(row.logical_key);
    if (!logical_key) {
        out.warnings.insert("missing_timeline_logical_key");
        return out;
    }
    const auto row_id = core::trimmed_or_none(row.row_id);
    if (!row_id) {
        out.warnings.insert("missing_timeline_row_id");
        return out;
    }
    // Both ready states require a trusted projection in the statement, so a blank id contradicts
    // the row's own state and shares that code.
    const auto projection_id = core::trimmed_or_none(row.projection_id);
    if (!projection_id) {
        out.warnings.insert("inconsistent_timeline_projection_state");
        return out;
    }
    const auto event = timeline_text_field(*payload, "event", row.event_override_json);
    // An empty event is refused like a malformed one, because a node must have event text; an
    // empty note further down is simply left out.
    if (event.kind != TimelineTextField::Kind::text) {
        out.warnings.insert("invalid_timeline_event");
        return out;
    }
    TrustedTimelineNode node;
    node.case_id = row.case_id;
    node.case_title = row.case_title;
    node.row_id = *row_id;
    node.projection_id = *projection_id;
    node.logical_key = *logical_key;
    node.row_state = row.row_state;
    node.event = event.text;
    node.ordinal = row.ordinal.value_or(0);
    const auto note = timeline_text_field(*payload, "note", row.note_override_json);
    if (note.kind == TimelineTextField::Kind::invalid)
        out.warnings.insert("invalid_timeline_note");
    else if (note.kind == TimelineTextField::Kind::text)
        node.note = note.text;
    const auto date = timeline_text_field(*payload, "date", row.date_override_json);
    if (date.kind == TimelineTextField::Kind::invalid) {
        out.warnings.insert("invalid_timeline_date");
    } else if (date.kind == TimelineTextField::Kind::text) {
        // The text is kept even if parsing fails, so a node can have date_text, no date and a
        // warning.
        node.date_text = date.text;
        node.date = parse_local_datetime_text(date.text);
        if (!node.date) out.warnings.insert("invalid_timeline_date");
    }
    const auto expiry = timeline_text_field(*payload, "expires_at", row.expires_at_override_json);
    if (expiry.kind == TimelineTextField::Kind::invalid) {
        out.warnings.insert("invalid_timeline_expiry");
    } else if (expiry.kind == TimelineTextField::Kind::text) {
        // Unlike the date, an expiry fills either expiry_date or expiry_text, and text that does
        // not parse raises no warning.
        if (auto d = parse_local_datetime_text(expiry.text))
            node.expiry_date = std::move(*d);
        else
            node.expiry_text = expiry.text;
    }
    out.node = std::move(node);
    return out;
}

db::DbResult<TrustedTimeline> load_trusted_timeline_nodes(db::Pool& pool, std::string_view data_space_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->query(kTrustedTimelineSql, data_space_id, data_space_id);
    if (!st) return std::unexpected(st.error());
    TrustedTimeline out;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        // The column numbers follow the SELECT list, where the overrides come as event, date,
        // note, expires_at. A change to that list has to be repeated here.
        TrustedTimelineRow row;
        row.case_id = st->column_text(0);
        row.case_title = st->column_text(1);
        row.row_state = st->column_text(2);
        row.logical_key = st->column_optional_text(3);
        row.payload_json = st->column_optional_text(4);
        row.row_id = st->column_optional_text(5);
        row.ordinal = st->column_optional_int64(6);
        row.projection_id = st->column_optional_text(7);
        row.event_override_json = st->column_optional_text(8);
        row.date_override_json = st->column_optional_text(9);
        row.note_override_json = st->column_optional_text(10);
        row.expires_at_override_json = st->column_optional_text(11);
        auto read = read_trusted_timeline_row(row);
        // Merged before the node is looked at, so a dropped row still reports its reason. Ten rows
        // with bad events leave one code, since this is a set.
        out.reason_codes.insert(read.warnings.begin(), read.warnings.end());
        if (read.node) out.nodes.push_back(std::move(*read.node));
    }
    return out;
}

}  // namespace qm::home_board
