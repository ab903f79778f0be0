/*
 * Selects the evidence anchors for a criminal write and fills in the read set that records which
 * revisions the choice was based on. Three queries are tried in order, and a later one runs only
 * when the earlier ones gave nothing usable. The first two share one SQL condition for what counts
 * as current; the third builds anchors in memory from document rows. Database errors stop the
 * search at once, while an empty result moves it on.
 */
#include "casework/criminal_stages/evidence.h"

#include <algorithm>
#include <set>

#include "foundation/core/utf8.h"
#include "casework/criminal_stages/bootstrap.h"

namespace qm::criminal_stages {

namespace {

using case_domain::EvidenceAnchor;
using host_tools::HostToolError;

HostToolError db_failure(const db::DbError& e) { return HostToolError::internal("刑事写入数据库失败：" + e.text()); }

// An anchor lies on the newest source view of a document still linked to
// the case.
constexpr const char* kCurrentAnchor =
    "ea.stale_source_at_commit = 0 "
    "AND ea.source_view_revision = (SELECT MAX(svr.source_view_revision) FROM source_view_revisions svr "
    "WHERE svr.data_space_id = ea.data_space_id AND svr.case_file_id = ea.case_file_id "
    "AND svr.document_id = ea.document_id) "
    "AND EXISTS (SELECT 1 FROM document_links dl WHERE dl.document_id = ea.document_id "
    "AND dl.data_space_id = ea.data_space_id AND dl.case_file_id = ea.case_file_id AND dl.unlinked_at IS NULL)";

// The set removes repeats, so two anchors on revision 2 of document d1 give a single "d1:2". The
// result is sorted as text, which puts "d1:10" before "d1:2".
std::vector<std::string> source_view_revisions_of(const std::vector<EvidenceAnchor>& anchors) {
    std::set<std::string> out;
    for (const auto& a : anchors) out.insert(a.document_id + ":" + std::to_string(a.source_view_revision));
    return {out.begin(), out.end()};
}

// Prepares and binds but does not step; the caller fetches rows with next. The queries here use
// numbered parameters, so two arguments serve every place where ?1 and ?2 appear.
template <typename... Args>
host_tools::ToolResult<db::Statement> query(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(db_failure(b.error()));
    return std::move(*stmt);
}

// False means the rows have run out, while a failed step is an error. Loops can therefore stop on
// the one and pass on the other through QM_TRY.
host_tools::ToolResult<bool> next(db::Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(db_failure(row.error()));
    return *row;
}

// Looks at one fact only: confirmed ones rank first, then the one from the latest operation. An
// empty optional tells the caller to try the next source, and is no error.
host_tools::ToolResult<std::optional<CriminalEvidenceBasis>> governing_fact(db::Connection& conn,
                                                                            const CriminalWriteBinding& b,
                                                                            int64_t base_revision) {
    // The shared condition refers to the evidence table as ea, so a query that appends it has to
    // use that alias.
    auto stmt = QM_TRY(query(
        conn,
        std::string("SELECT fa.id, op.result_revision, fa.user_locked FROM fact_assertions fa "
                    "JOIN domain_operations op ON op.id = fa.created_operation_id "
                    "AND op.data_space_id = fa.data_space_id AND op.case_file_id = fa.case_file_id "
                    "WHERE fa.data_space_id = ?1 AND fa.case_file_id = ?2 AND EXISTS (SELECT 1 "
                    "FROM fact_assertion_evidence fae JOIN evidence_anchors ea ON ea.id = fae.evidence_anchor_id "
                    "AND ea.data_space_id = fae.data_space_id AND ea.case_file_id = fae.case_file_id "
                    "WHERE fae.fact_assertion_id = fa.id AND fae.data_space_id = fa.data_space_id "
                    "AND fae.case_file_id = fa.case_file_id AND ") +
            kCurrentAnchor +
            ") ORDER BY (fa.assertion_status = 'confirmed') DESC, op.result_revision DESC, fa.created_at DESC, "
            "fa.id DESC LIMIT 1",
        b.data_space_id, b.case_file_id));
    if (!QM_TRY(next(stmt))) return std::nullopt;
    const std::string fact_id = stmt.column_text(0);
    const int64_t revision = stmt.column_int64(1);
    const bool locked = stmt.column_int64(2) != 0;
    // The query asked for at least one current anchor, but the fact may rest on several, so all of
    // them are loaded here.
    auto loaded = case_domain::load_fact_evidence_anchors(conn, b.data_space_id, b.case_file_id, fact_id);
    if (!loaded) return std::unexpected(HostToolError::internal("刑事写入数据库失败：" + loaded.error().text()));
    // One stale anchor is enough to rule the fact out. No lower-ranked fact is tried after that;
    // the choice falls through to the live anchors.
    if (loaded->empty() || std::any_of(loaded->begin(), loaded->end(), [](const auto& a) { return a.stale; }))
        return std::nullopt;
    CriminalEvidenceBasis basis;
    for (const auto& a : *loaded) basis.anchors.push_back(a.anchor);
    // The two revisions differ on purpose: the domain revision is the caller's base, the field
    // revision that of the operation which created the fact. With base 7 and a fact from revision
    // 5 they are 7 and 5.
    basis.read_set.domain_revision = base_revision;
    basis.read_set.field_revision = revision;
    basis.read_set.fact_ids = {fact_id};
    basis.read_set.source_view_revisions = source_view_revisions_of(basis.anchors);
    // Set for a locked fact only, so an absent value means that no user lock was read.
    if (locked) basis.read_set.user_lock_revision = revision;
    return basis;
}

// Collects the case's current anchors, oldest first with the id breaking ties. The row limit is in
// the loop and not in the SQL, because some rows are dropped after they are fetched.
host_tools::ToolResult<std::vector<EvidenceAnchor>> live_anchors(db::Connection& conn, const CriminalWriteBinding& b) {
    auto stmt = QM_TRY(query(
        conn,
        std::string("SELECT ea.id, ea.document_id, ea.source_sha256, ea.extracted_text_sha256, ea.matched_fragment, "
                    "ea.extractor_id, ea.extractor_kind, ea.page_number, ea.source_view_revision, ea.line_start, "
                    "ea.line_end, ea.character_start, ea.character_end, ea.extracted_at FROM evidence_anchors ea "
                    "WHERE ea.data_space_id = ?1 AND ea.case_file_id = ?2 AND length(trim(ea.matched_fragment)) > 0 "
                    "AND ") +
            kCurrentAnchor + " ORDER BY ea.created_at ASC, ea.id ASC",
        b.data_space_id, b.case_file_id));
    std::vector<EvidenceAnchor> out;
    // At most 8, counted after the blank fragments are left out: SQL trims
    // spaces only, so a fragment of other white space passes the query.
    while (out.size() < 8 && QM_TRY(next(stmt))) {
        if (core::is_blank(stmt.column_text(4))) continue;
        EvidenceAnchor a;
        a.id = stmt.column_text(0);
        a.document_id = stmt.column_text(1);
        a.source_sha256 = stmt.column_text(2);
        a.extracted_text_sha256 = stmt.column_text(3);
        a.matched_fragment = stmt.column_text(4);
        a.extractor_id = stmt.column_text(5);
        // An unknown extractor kind fails the whole call instead of skipping the row, as does a
        // timestamp that can't be parsed further down.
        auto kind = case_domain::parse_extractor_kind(stmt.column_text(6));
        if (!kind) return std::unexpected(HostToolError::internal("刑事写入数据库失败：" + kind.error()));
        a.extractor_kind = *kind;
        a.page_number = static_cast<uint32_t>(stmt.column_int64(7));
        a.source_view_revision = stmt.column_int64(8);
        // A range needs both ends. If either column is null the range stays unset, and the
        // character range below follows the same rule.
        if (!stmt.column_is_null(9) && !stmt.column_is_null(10))
            a.line_range = case_domain::AnchorRange{static_cast<uint32_t>(stmt.column_int64(9)),
                                                    static_cast<uint32_t>(stmt.column_int64(10))};
        if (!stmt.column_is_null(11) && !stmt.column_is_null(12))
            a.character_range = case_domain::AnchorRange{static_cast<uint32_t>(stmt.column_int64(11)),
                                                         static_cast<uint32_t>(stmt.column_int64(12))};
        auto at = core::parse_rfc3339(stmt.column_text(13));
        if (!at) return std::unexpected(HostToolError::internal("刑事写入数据库失败：EvidenceAnchor 时间损坏"));
        a.extracted_at = *at;
        out.push_back(std::move(a));
    }
    return out;
}

// Makes one anchor per document for a case whose material has no usable anchors yet. LIMIT can
// stand in the SQL here because each row fetched becomes an anchor. Nothing is written to the
// database.
host_tools::ToolResult<std::vector<EvidenceAnchor>> document_anchors(db::Connection& conn,
                                                                     const CriminalWriteBinding& b,
                                                                     core::SystemTime now) {
    // Each linked document once, by its first live link; only documents
    // whose newest source view is the document's own content.
    auto stmt = QM_TRY(query(
        conn,
        "SELECT d.id, d.source_sha256, d.extracted_text_sha256, svr.source_view_revision, dl.canonical_path, "
        "dl.source_path FROM documents d "
        "JOIN document_links dl ON dl.document_id = d.id AND dl.data_space_id = d.data_space_id "
        "AND dl.case_file_id = ?2 AND dl.unlinked_at IS NULL "
        "AND dl.id = (SELECT l2.id FROM document_links l2 WHERE l2.document_id = d.id "
        "AND l2.data_space_id = d.data_space_id AND l2.case_file_id = ?2 AND l2.unlinked_at IS NULL "
        "ORDER BY l2.linked_at ASC, l2.id ASC LIMIT 1) "
        "JOIN source_view_revisions svr ON svr.data_space_id = d.data_space_id AND svr.case_file_id = ?2 "
        "AND svr.document_id = d.id AND svr.source_view_revision = (SELECT MAX(s2.source_view_revision) "
        "FROM source_view_revisions s2 WHERE s2.data_space_id = d.data_space_id AND s2.case_file_id = ?2 "
        "AND s2.document_id = d.id) "
        "WHERE d.data_space_id = ?1 AND svr.source_sha256 = d.source_sha256 "
        "AND svr.extracted_text_sha256 = d.extracted_text_sha256 "
        "ORDER BY dl.linked_at ASC, d.id ASC LIMIT 8",
        b.data_space_id, b.case_file_id));
    std::vector<EvidenceAnchor> out;
    while (QM_TRY(next(stmt))) {
        EvidenceAnchor a;
        a.document_id = stmt.column_text(0);
        a.source_sha256 = stmt.column_text(1);
        a.extracted_text_sha256 = stmt.column_text(2);
        a.source_view_revision = stmt.column_int64(3);
        // The id is derived from case, document and view revision, such as "d1:2", instead of
        // being random, so the same view is given the same id on a later call.
        a.id = criminal_stable_id(b.case_file_id, a.document_id + ":" + std::to_string(a.source_view_revision),
                                  "source-evidence");
        // Falls back from the canonical path to the source path and then to the document id.
        // Trimming first makes a path of white space count as empty.
        std::string path(core::trim_unicode_whitespace(stmt.column_text(4)));
        if (path.empty()) path = std::string(core::trim_unicode_whitespace(stmt.column_text(5)));
        if (path.empty()) path = a.document_id;
        a.matched_fragment = host_evidence_label(path);
        a.page_number = 1;
        a.line_range = case_domain::AnchorRange{1, 1};
        a.extractor_kind = case_domain::EvidenceExtractorKind::user;
        a.extractor_id = "criminal-write:host-source-view";
        a.extracted_at = now;
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

// For "/案卷/材料/ " the trimmed path ends in a separator, so the part after it is empty and the whole
// "/案卷/材料/" becomes the label. The fixed text is reached only when the path is blank.
std::string host_evidence_label(std::string_view path) {
    const std::string_view trimmed = core::trim_unicode_whitespace(path);
    // Both separators are searched, so Windows and Unix paths give their file name on either
    // platform.
    const size_t cut = trimmed.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    name = core::trim_unicode_whitespace(name);
    if (name.empty()) name = trimmed;
    std::string label(core::prefix_scalars(name, 200));
    return label.empty() ? "本案当前来源视图" : label;
}

// A governing fact returns at once with its own read set. The other two sources share the read set
// built at the end.
host_tools::ToolResult<CriminalEvidenceBasis> choose_criminal_evidence(db::Connection& conn,
                                                                       const CriminalWriteBinding& binding,
                                                                       int64_t base_revision,
                                                                       core::SystemTime now) {
    if (auto fact = QM_TRY(governing_fact(conn, binding, base_revision))) return std::move(*fact);
    CriminalEvidenceBasis basis;
    basis.anchors = QM_TRY(live_anchors(conn, binding));
    if (basis.anchors.empty()) basis.anchors = QM_TRY(document_anchors(conn, binding, now));
    if (basis.anchors.empty())
        return std::unexpected(HostToolError::internal(
            "当前案件没有可溯材料（尚无已导入且识别完成的来源视图）。请先导入拘留 / 逮捕等文书，再在助手里确认日期。"));
    // With no fact behind the choice, the field revision is the base revision too, and the fact
    // ids and the user lock stay unset.
    basis.read_set.domain_revision = base_revision;
    basis.read_set.field_revision = base_revision;
    basis.read_set.source_view_revisions = source_view_revisions_of(basis.anchors);
    return basis;
}

}  // namespace qm::criminal_stages
