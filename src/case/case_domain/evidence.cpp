/*
 * Checks that evidence anchors point at a registered version of a document in the right case,
 * stores them, and reads them back for a fact. An anchor first passes validate_evidence_anchor,
 * which needs no database. verify_evidence_anchors then compares it with the document, link and
 * revision tables and attaches a stale flag. persist_evidence_anchor expects that verified form
 * and writes the anchor row before the row tying it to an operation. Reading recomputes staleness
 * against the current tables, while the projection keeps the commit-time flag. Failures travel as
 * EvidenceAnchorError values whose kind separates bad input, a wrong case, corrupt rows and
 * database errors.
 */
#include <fmt/format.h>

#include <limits>
#include <set>

#include "case/case_domain/domain_patch.h"
#include "foundation/core/error.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"

namespace qm::case_domain {

// Only Invalid and NotInCaseFile print the anchor id, because the corrupt and db_err helpers below
// leave it empty.
std::string EvidenceAnchorError::text() const {
    switch (kind) {
        case Kind::Invalid: return fmt::format("EvidenceAnchor {} 无效：{}", anchor_id, message);
        case Kind::NotInCaseFile: return fmt::format("EvidenceAnchor {} 不属于目标 CaseFile", anchor_id);
        case Kind::Corrupt: return "EvidenceAnchor 数据损坏：" + message;
        case Kind::Database: return "EvidenceAnchor 数据库失败：" + message;
    }
    // Reached only if kind holds a value that none of the cases above names.
    return message;
}

std::string evidence_anchor_read_error_text(const EvidenceAnchorError& e) { return "EvidenceAnchor 读取失败：" + e.text(); }

std::string_view extractor_kind_text(EvidenceExtractorKind k) {
    // The enum value is used directly as the index, so this order must match the enumerators. A
    // new enumerator needs its text at the same position here and a branch in
    // parse_extractor_kind, or stored rows of that kind can no longer be read.
    constexpr std::string_view t[] = {"pi", "tool", "user", "legacy"};
    return t[static_cast<size_t>(k)];
}

// Matches exactly, with no trimming or case folding, so "Tool" is an error.
// load_fact_evidence_anchors turns that error into Corrupt, since the text then comes from a
// stored row.
std::expected<EvidenceExtractorKind, std::string> parse_extractor_kind(std::string_view text) {
    if (text == "pi") return EvidenceExtractorKind::pi;
    if (text == "tool") return EvidenceExtractorKind::tool;
    if (text == "user") return EvidenceExtractorKind::user;
    if (text == "legacy") return EvidenceExtractorKind::legacy;
    return std::unexpected("未知 EvidenceAnchor extractor：" + std::string(text));
}

namespace {

using E = EvidenceAnchorError;

E invalid(const EvidenceAnchor& a, std::string reason) { return {E::Kind::Invalid, a.id, std::move(reason)}; }
E not_in_case(const EvidenceAnchor& a) { return {E::Kind::NotInCaseFile, a.id, {}}; }
// Error mapper handed to the QM_TRY_MAP calls. It has no anchor at hand, so the id stays empty
// even when the failing statement concerned one particular anchor.
E db_err(const db::DbError& e) { return {E::Kind::Database, {}, e.text()}; }
E corrupt(std::string m) { return {E::Kind::Corrupt, {}, std::move(m)}; }

}  // namespace

// Stops at the first broken rule, so the order of the checks decides which message the caller
// sees. The later functions rely on what passes here, such as a page being present and at least
// one range being set.
std::expected<void, EvidenceAnchorError> validate_evidence_anchor(const EvidenceAnchor& a) {
    if (core::trim_copy(a.id).empty() || core::trim_copy(a.document_id).empty())
        return std::unexpected(invalid(a, "anchor id 与 document_id 不能为空"));
    if (a.source_view_revision < 1) return std::unexpected(invalid(a, "CurrentSourceView revision 必须大于等于 1"));
    if (!a.page_number || *a.page_number == 0) return std::unexpected(invalid(a, "页码必须存在且从 1 开始"));
    // Lines count from 1 and the end is inclusive of the start: {3, 3} passes, while {0, 3} and
    // {4, 3} fail. This runs before the check for a missing range, so a malformed line range is
    // reported as malformed even when no character range exists.
    if (a.line_range && (a.line_range->start == 0 || a.line_range->start > a.line_range->end))
        return std::unexpected(invalid(a, "行号/字符区间无效"));
    if (!a.line_range && !a.character_range) return std::unexpected(invalid(a, "必须至少提供行号区间或字符区间"));
    // Unlike lines, characters may start at 0, and equal bounds pass, so {0, 0} is accepted and
    // {5, 4} is refused.
    if (a.character_range && a.character_range->start > a.character_range->end)
        return std::unexpected(invalid(a, "行号/字符区间无效"));
    // Trimming serves only this emptiness test. The fragment is stored and compared later with its
    // surrounding whitespace intact.
    if (core::trim_copy(a.matched_fragment).empty()) return std::unexpected(invalid(a, "命中原文片段不能为空"));
    if (core::trim_copy(a.extractor_id).empty()) return std::unexpected(invalid(a, "提取者 id 不能为空"));
    return {};
}

// Returns the anchors in input order, each with its stale flag, or the first error and no partial
// list. An empty input gives an empty result without touching the database.
std::expected<std::vector<VerifiedEvidenceAnchor>, EvidenceAnchorError> verify_evidence_anchors(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    const std::vector<EvidenceAnchor>& anchors) {
    std::vector<VerifiedEvidenceAnchor> out;
    std::set<std::string> seen;
    for (const auto& a : anchors) {
        QM_TRY(validate_evidence_anchor(a));
        // The set lives for one call, so it catches an id repeated within the batch. An id already
        // stored by an earlier commit passes here and is compared in persist_evidence_anchor.
        if (!seen.insert(a.id).second) return std::unexpected(invalid(a, "同一 patch 内 anchor id 重复"));
        // One row answers every question about the document. case_link_count includes links that
        // were later removed, active_link_count only those with no unlinked_at, and
        // exact_source_view_count demands the anchor's revision together with both hashes. The max
        // over no revisions is NULL, which is why that column is read as optional.
        auto stmt = QM_TRY_MAP(
            conn.prepare(
                "SELECT d.source_sha256, d.extracted_text_sha256, "
                "(SELECT count(*) FROM document_links l WHERE l.data_space_id = d.data_space_id "
                " AND l.case_file_id = ?3 AND l.document_id = d.id) AS case_link_count, "
                "(SELECT count(*) FROM document_links l WHERE l.data_space_id = d.data_space_id "
                " AND l.case_file_id = ?3 AND l.document_id = d.id AND l.unlinked_at IS NULL) AS active_link_count, "
                "(SELECT count(*) FROM source_view_revisions v WHERE v.data_space_id = d.data_space_id "
                " AND v.case_file_id = ?3 AND v.document_id = d.id AND v.source_view_revision = ?4 "
                " AND v.source_sha256 = ?5 AND v.extracted_text_sha256 = ?6) AS exact_source_view_count, "
                "(SELECT max(v.source_view_revision) FROM source_view_revisions v WHERE v.data_space_id = d.data_space_id "
                " AND v.case_file_id = ?3 AND v.document_id = d.id) AS current_source_view_revision "
                "FROM documents d WHERE d.id = ?1 AND d.data_space_id = ?2"),
            db_err);
        QM_TRY_MAP(stmt.bind(1, a.document_id), db_err);
        QM_TRY_MAP(stmt.bind(2, data_space_id), db_err);
        QM_TRY_MAP(stmt.bind(3, case_file_id), db_err);
        QM_TRY_MAP(stmt.bind(4, a.source_view_revision), db_err);
        QM_TRY_MAP(stmt.bind(5, a.source_sha256), db_err);
        QM_TRY_MAP(stmt.bind(6, a.extracted_text_sha256), db_err);
        // No row means the data space has no document with this id. It is reported the same way as
        // a document without any link to the case, so the caller cannot tell the two apart.
        if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(not_in_case(a));
        const auto source = stmt.column_text(0);
        const auto extracted = stmt.column_text(1);
        const auto case_links = stmt.column_int64(2);
        const auto active_links = stmt.column_int64(3);
        const auto exact = stmt.column_int64(4);
        const auto current = stmt.column_optional_int64(5);
        stmt.reset();
        // Counts removed links too: a document once linked to the case is still acceptable
        // evidence and only becomes stale below. Testing active_links here would refuse it
        // outright.
        if (case_links == 0) return std::unexpected(not_in_case(a));
        // Must come before the exact-count test. A wrong hash also makes that count 0, and the
        // caller would then be told about an unregistered revision instead of the mismatch in
        // content.
        if (source != a.source_sha256 || extracted != a.extracted_text_sha256)
            return std::unexpected(invalid(a, "ContentIdentity 与 Document 当前记录不一致"));
        if (exact == 0) return std::unexpected(invalid(a, "CurrentSourceView revision 未登记或与 ContentIdentity 不一致"));
        // Staleness marks the anchor but does not refuse it. With revisions 1 and 2 registered, an
        // anchor on revision 1 has exact = 1 and current = 2, so it is accepted as stale. Testing
        // current first keeps the dereference valid.
        const bool stale = !current || active_links == 0 || *current != a.source_view_revision;
        out.push_back({a, stale});
    }
    return out;
}

namespace {

// Widens an optional to the integer type the database columns use, keeping an absent value absent.
// The insert and the read-back comparison both go through it, so the two sides have the same type.
template <typename T>
std::optional<int64_t> opt_i64(const std::optional<T>& v) {
    return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
}

}  // namespace

// Idempotent for the anchor row: repeating an id with the same content leaves the stored row alone
// and still adds a link for the operation. The same id with different content is refused. No
// transaction is started here, so undoing the first insert after a later failure is up to the
// caller.
std::expected<void, EvidenceAnchorError> persist_evidence_anchor(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view operation_id,
                                                                 const VerifiedEvidenceAnchor& verified,
                                                                 std::string_view created_at) {
    const auto& a = verified.anchor;
    // The trimmed id is used for both the insert and the comparison. If " run-1 " were compared
    // untrimmed with the stored "run-1", submitting the same anchor again would look like a
    // conflict.
    const std::string extractor_id = core::trim_copy(a.extractor_id);
    // Formatted once so that the stored text and the compared text come from the same conversion.
    // Equality of the time is therefore equality of this string.
    const std::string extracted_at = core::format_rfc3339(a.extracted_at);
    const std::optional<int64_t> ls = a.line_range ? opt_i64(std::optional(a.line_range->start)) : std::nullopt;
    const std::optional<int64_t> le = a.line_range ? opt_i64(std::optional(a.line_range->end)) : std::nullopt;
    const std::optional<int64_t> cs =
        a.character_range ? opt_i64(std::optional(a.character_range->start)) : std::nullopt;
    const std::optional<int64_t> ce = a.character_range ? opt_i64(std::optional(a.character_range->end)) : std::nullopt;
    {
        // DO NOTHING makes an existing id succeed silently, so a successful run does not prove
        // that this anchor was written. The read-back below settles that. The inner block ends
        // this statement's lifetime before the next one is prepared.
        auto stmt = QM_TRY_MAP(
            conn.prepare("INSERT INTO evidence_anchors (id, data_space_id, case_file_id, document_id, source_sha256, "
                         "extracted_text_sha256, source_view_revision, page_number, line_start, line_end, "
                         "character_start, character_end, matched_fragment, extractor_kind, extractor_id, "
                         "extracted_at, stale_source_at_commit, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
                         "ON CONFLICT(id) DO NOTHING"),
            db_err);
        int i = 0;
        // Each call takes the next parameter number, so the calls below must follow the column
        // list exactly. A braced list evaluates its elements left to right, which keeps the
        // numbering fixed; ordinary function arguments would not guarantee that.
        auto bind = [&](const auto& v) { return stmt.bind(++i, v); };
        for (auto r : {bind(a.id), bind(data_space_id), bind(case_file_id), bind(a.document_id), bind(a.source_sha256),
                       bind(a.extracted_text_sha256), bind(a.source_view_revision), bind(opt_i64(a.page_number)),
                       bind(ls), bind(le), bind(cs), bind(ce), bind(a.matched_fragment),
                       bind(extractor_kind_text(a.extractor_kind)), bind(extractor_id), bind(extracted_at),
                       bind(verified.stale_source_at_commit), bind(created_at)}) {
            if (!r) return std::unexpected(db_err(r.error()));
        }
        QM_TRY_MAP(stmt.run(), db_err);
    }
    // The filter includes the data space and the case, not just the id. If the id already belongs
    // to another case, the insert does nothing, this finds no row, and the caller gets a Database
    // error rather than the message about a different place.
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT document_id, source_sha256, extracted_text_sha256, source_view_revision, "
                                        "page_number, line_start, line_end, character_start, character_end, "
                                        "matched_fragment, extractor_kind, extractor_id, extracted_at "
                                        "FROM evidence_anchors WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, a.id), db_err);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_err);
    QM_TRY_MAP(stmt.bind(3, case_file_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(db_err(db::DbError::row_not_found()));
    // Leaves out stale_source_at_commit and created_at, which may differ between two commits of
    // the same anchor. The row keeps the values from its first insert. Absent ranges compare equal
    // when both sides are empty.
    const bool same = stmt.column_text(0) == a.document_id && stmt.column_text(1) == a.source_sha256 &&
                      stmt.column_text(2) == a.extracted_text_sha256 && stmt.column_int64(3) == a.source_view_revision &&
                      stmt.column_optional_int64(4) == opt_i64(a.page_number) && stmt.column_optional_int64(5) == ls &&
                      stmt.column_optional_int64(6) == le && stmt.column_optional_int64(7) == cs &&
                      stmt.column_optional_int64(8) == ce && stmt.column_text(9) == a.matched_fragment &&
                      stmt.column_text(10) == extractor_kind_text(a.extractor_kind) &&
                      stmt.column_text(11) == extractor_id && stmt.column_text(12) == extracted_at;
    stmt.reset();
    if (!same) return std::unexpected(invalid(a, "anchor id 已绑定到不同的原文位置"));
    // Comes last so that an operation is linked only to an anchor whose stored content was found
    // equal to the submitted one.
    QM_TRY_MAP(conn.execute("INSERT INTO domain_operation_evidence (data_space_id, case_file_id, operation_id, "
                            "evidence_anchor_id) VALUES (?, ?, ?, ?)",
                            data_space_id, case_file_id, operation_id, a.id),
               db_err);
    return {};
}

namespace {

// Reads a pair of nullable columns as one range: both NULL gives no range, and one NULL, such as 3
// with no end, is corrupt. It does not check that start is at most end.
std::expected<std::optional<AnchorRange>, EvidenceAnchorError> read_anchor_range(const db::Statement& s, int a, int b,
                                                                                 std::string_view label) {
    const auto start = s.column_optional_int64(a);
    const auto end = s.column_optional_int64(b);
    if (!start && !end) return std::optional<AnchorRange>{};
    if (!start || !end) return std::unexpected(corrupt(fmt::format("{} 起止值不完整", label)));
    for (auto v : {*start, *end}) {
        // Checked before the narrowing casts, which would otherwise wrap: 4294967296 would become
        // 0 and look like an ordinary position.
        if (v < 0 || v > std::numeric_limits<uint32_t>::max())
            return std::unexpected(corrupt(fmt::format("{} 超出可表示范围：{}", label, v)));
    }
    return std::optional<AnchorRange>{AnchorRange{static_cast<uint32_t>(*start), static_cast<uint32_t>(*end)}};
}

}  // namespace

// Returns the anchors ordered by creation time and then id, so ties have a stable order. No
// matching rows gives an empty vector, not an error, while a single corrupt row fails the whole
// load.
std::expected<std::vector<FactEvidenceAnchor>, EvidenceAnchorError> load_fact_evidence_anchors(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view fact_assertion_id) {
    // Every join repeats the data space and the case, so a link row cannot pull in an assertion or
    // anchor from another case. The two subqueries fetch the present link count and newest
    // revision for the staleness test.
    auto stmt = QM_TRY_MAP(
        conn.prepare(
            "SELECT a.id, a.document_id, a.source_sha256, a.extracted_text_sha256, a.source_view_revision, "
            "a.page_number, a.line_start, a.line_end, a.character_start, a.character_end, a.matched_fragment, "
            "a.extractor_kind, a.extractor_id, a.extracted_at, a.stale_source_at_commit, "
            "(SELECT count(*) FROM document_links l WHERE l.data_space_id = a.data_space_id "
            " AND l.case_file_id = a.case_file_id AND l.document_id = a.document_id AND l.unlinked_at IS NULL), "
            "(SELECT max(v.source_view_revision) FROM source_view_revisions v WHERE v.data_space_id = a.data_space_id "
            " AND v.case_file_id = a.case_file_id AND v.document_id = a.document_id) "
            "FROM fact_assertion_evidence fe "
            "JOIN fact_assertions f ON f.id = fe.fact_assertion_id AND f.data_space_id = fe.data_space_id "
            " AND f.case_file_id = fe.case_file_id "
            "JOIN evidence_anchors a ON a.id = fe.evidence_anchor_id AND a.data_space_id = fe.data_space_id "
            " AND a.case_file_id = fe.case_file_id "
            "WHERE fe.data_space_id = ?1 AND fe.case_file_id = ?2 AND fe.fact_assertion_id = ?3 "
            "ORDER BY a.created_at, a.id"),
        db_err);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_err);
    QM_TRY_MAP(stmt.bind(2, case_file_id), db_err);
    QM_TRY_MAP(stmt.bind(3, fact_assertion_id), db_err);
    std::vector<FactEvidenceAnchor> out;
    while (QM_TRY_MAP(stmt.step(), db_err)) {
        FactEvidenceAnchor f;
        auto& a = f.anchor;
        a.id = stmt.column_text(0);
        a.document_id = stmt.column_text(1);
        a.source_sha256 = stmt.column_text(2);
        a.extracted_text_sha256 = stmt.column_text(3);
        a.source_view_revision = stmt.column_int64(4);
        const auto page = stmt.column_int64(5);
        // Guards the cast to 32 bits only. A stored 0 passes here, although
        // validate_evidence_anchor refuses it for new anchors.
        if (page < 0 || page > std::numeric_limits<uint32_t>::max())
            return std::unexpected(corrupt(fmt::format("page_number 超出可表示范围：{}", page)));
        a.page_number = static_cast<uint32_t>(page);
        a.line_range = QM_TRY(read_anchor_range(stmt, 6, 7, "line_range"));
        a.character_range = QM_TRY(read_anchor_range(stmt, 8, 9, "character_range"));
        a.matched_fragment = stmt.column_text(10);
        auto kind = parse_extractor_kind(stmt.column_text(11));
        if (!kind) return std::unexpected(corrupt(kind.error()));
        a.extractor_kind = *kind;
        a.extractor_id = stmt.column_text(12);
        auto at = core::parse_rfc3339_detailed(stmt.column_text(13));
        if (!at) return std::unexpected(corrupt(at.error().message));
        a.extracted_at = at->utc;
        const bool stale_at_commit = stmt.column_int64(14) != 0;
        const auto active = stmt.column_int64(15);
        const auto current = stmt.column_optional_int64(16);
        // A flag set at commit stays set for good. Otherwise the present state decides: an anchor
        // committed fresh on revision 1 reads as stale once revision 2 is registered or the
        // document's last active link is removed.
        f.stale = stale_at_commit || active == 0 || !current || *current != a.source_view_revision;
        out.push_back(std::move(f));
    }
    return out;
}

// Makes no database call, so stale_source is the state at commit and can differ from what
// load_fact_evidence_anchors reports later.
EvidenceAnchorProjection project_evidence_anchor(const VerifiedEvidenceAnchor& v) {
    EvidenceAnchorProjection p;
    p.document_id = v.anchor.document_id;
    // An anchor that passed validation has a page, so the fallback to 1 matters only for a value
    // built some other way.
    p.page_number = v.anchor.page_number.value_or(1);
    if (v.anchor.line_range) p.line_range = SourceRangeProjection{v.anchor.line_range->start, v.anchor.line_range->end};
    if (v.anchor.character_range)
        p.character_range = SourceRangeProjection{v.anchor.character_range->start, v.anchor.character_range->end};
    p.matched_fragment = v.anchor.matched_fragment;
    p.source_view_revision = v.anchor.source_view_revision;
    p.stale_source = v.stale_source_at_commit;
    return p;
}

}  // namespace qm::case_domain
