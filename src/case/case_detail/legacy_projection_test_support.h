// The older, agent-written projection family as its writer left it: one
// projection of a report version with one row per party contact and the
// write receipt of its run. Tests write it through their own unguarded
// inserts, since that writer no longer exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/hash.h"

namespace qm::case_detail::testing {

// Plain values that go into the SQL text as they are, with no check on any of them. A string left
// unset is written as '' and not as NULL, so a test has to fill the ids and digests it cares
// about.
struct LegacyProjection {
    std::string id, data_space_id, case_file_id, report_head_id;
    int64_t head_revision = 1;
    std::string report_version_id;
    int64_t report_version = 1;
    std::string origin_kind = "generated";
    std::string catalog_id, catalog_manifest_sha256;
    std::string workbench_document_id;
    int64_t workbench_document_version = 1;
    std::string body_sha256;
    std::string writer_run_id = "run-1", writer_session_id = "session-1";
    // The position in this list decides a row's id and ordinal, and the exact bytes are both
    // stored and hashed. Reordering keys or adding a space inside an object therefore changes its
    // digest and the payload's.
    std::vector<std::string> contacts;  // compact JSON objects, one row each
    // Fills both created_at and updated_at on the projection and its rows.
    std::string created_at = "2026-03-02T09:00:00+00:00";
    // Faults a test may plant: a digest for every row, and another writer
    // run on the receipt.
    std::optional<std::string> row_sha256;
    std::optional<std::string> receipt_writer_run_id;
};

namespace detail {

// Turns a value into an SQL string literal by doubling each single quote: O'Neil becomes
// 'O''Neil', and an empty string becomes ''. Every string field has to pass through here, because
// the statements are built by joining text and bind no parameters.
inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

// Joins the contacts into one payload whose other two lists stay empty. With no contacts the first
// list is empty too, and the text is still complete JSON.
inline std::string legacy_payload(const LegacyProjection& p) {
    std::string contacts;
    // The comma depends on whether any text has been gathered yet, so {"a":1} and {"b":2} give
    // {"a":1},{"b":2} with none in front. This relies on no contact being an empty string.
    for (const auto& c : p.contacts) contacts += (contacts.empty() ? "" : ",") + c;
    return R"({"party_contacts":[)" + contacts + R"(],"fee_records":[],"case_timeline":[]})";
}

}  // namespace detail

// The (table, statement) pairs that write `p`, in their order.
inline std::vector<std::pair<std::string, std::string>> legacy_projection_inserts(const LegacyProjection& p) {
    using detail::quoted;
    // The digest covers the payload before quoting. SQL parsing undoes the doubled quotes, so the
    // stored text is the text that was hashed.
    const std::string payload = detail::legacy_payload(p), payload_sha = core::sha256_hex(payload);
    const std::string t = quoted(p.created_at);
    // Ten values shared by the projection and its receipt. Both column lists must name
    // report_head_id through body_sha256 in this order and without a gap, or values land in the
    // wrong columns.
    const std::string report = quoted(p.report_head_id) + ", " + std::to_string(p.head_revision) + ", " +
                               quoted(p.report_version_id) + ", " + std::to_string(p.report_version) + ", " +
                               quoted(p.origin_kind) + ", " + quoted(p.catalog_id) + ", " +
                               quoted(p.catalog_manifest_sha256) + ", " + quoted(p.workbench_document_id) + ", " +
                               std::to_string(p.workbench_document_version) + ", " + quoted(p.body_sha256);
    std::vector<std::pair<std::string, std::string>> out;
    // The projection comes first because the rows and the receipt refer to its id. The row count
    // follows the contacts, while zero_reason is NULL even when there are none.
    out.emplace_back("case_overview_projections",
                     "INSERT INTO case_overview_projections (id, data_space_id, case_file_id, report_head_id, "
                     "head_revision, report_version_id, report_version, origin_kind, catalog_id, "
                     "catalog_manifest_sha256, workbench_document_id, workbench_document_version, body_sha256, "
                     "writer_run_id, writer_session_id, status, payload_json, payload_sha256, row_count, zero_reason, "
                     "created_at, updated_at) VALUES (" + quoted(p.id) + ", " + quoted(p.data_space_id) + ", " +
                         quoted(p.case_file_id) + ", " + report + ", " + quoted(p.writer_run_id) + ", " +
                         quoted(p.writer_session_id) + ", 'generated_unconfirmed', " + quoted(payload) + ", " +
                         quoted(payload_sha) + ", " + std::to_string(p.contacts.size()) + ", NULL, " + t + ", " + t +
                         ")");
    // Row ids count from 1 and ordinals from 0, so the first contact is legacy-row-1 with ordinal
    // 0. Projections reuse the same row ids and differ by projection_id.
    for (size_t i = 0; i < p.contacts.size(); ++i) {
        const std::string& c = p.contacts[i];
        // The logical key is computed by an SQL function while the statement runs, so the
        // connection must have that function registered. A planted row digest replaces the
        // computed one on every row alike.
        out.emplace_back("case_overview_projection_rows",
                         "INSERT INTO case_overview_projection_rows (projection_id, data_space_id, row_id, table_name, "
                         "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES (" +
                             quoted(p.id) + ", " + quoted(p.data_space_id) + ", 'legacy-row-" + std::to_string(i + 1) +
                             "', 'party_contacts', quillmark_projection_logical_key('party_contacts', " + quoted(c) +
                             "), " + std::to_string(i) + ", " + quoted(c) + ", " +
                             quoted(p.row_sha256.value_or(core::sha256_hex(c))) + ", 'generated_unconfirmed', " + t +
                             ", " + t + ")");
    }
    // The receipt id is derived from the projection id, which gives one receipt per projection.
    // Its payload digest is the same value the projection row carries.
    out.emplace_back("case_overview_projection_write_receipts",
                     "INSERT INTO case_overview_projection_write_receipts (receipt_id, data_space_id, case_file_id, "
                     "projection_id, report_head_id, head_revision, report_version_id, report_version, origin_kind, "
                     "catalog_id, catalog_manifest_sha256, workbench_document_id, workbench_document_version, "
                     "body_sha256, writer_run_id, writer_session_id, projection_payload_sha256, created_at) VALUES (" +
                         quoted("receipt-" + p.id) + ", " + quoted(p.data_space_id) + ", " + quoted(p.case_file_id) +
                         ", " + quoted(p.id) + ", " + report + ", " +
                         quoted(p.receipt_writer_run_id.value_or(p.writer_run_id)) + ", " +
                         quoted(p.writer_session_id) + ", " + quoted(payload_sha) + ", " + t + ")");
    return out;
}

// The (table, statement) pairs that remove `p` again.
inline std::vector<std::pair<std::string, std::string>> legacy_projection_deletes(const LegacyProjection& p) {
    const std::string id = detail::quoted(p.id);
    // The reverse of the insert order: what refers to the projection goes before the projection
    // itself.
    return {{"case_overview_projection_write_receipts",
             "DELETE FROM case_overview_projection_write_receipts WHERE projection_id = " + id},
            {"case_overview_projection_rows", "DELETE FROM case_overview_projection_rows WHERE projection_id = " + id},
            {"case_overview_projections", "DELETE FROM case_overview_projections WHERE id = " + id}};
}

}  // namespace qm::case_detail::testing
