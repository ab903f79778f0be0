#include "case/material_actions/material_metadata.h"

#include <algorithm>
#include <set>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::material_actions {
namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 … C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
        ++i;
    }
    return false;
}

const std::vector<std::string_view> kImportance{"high", "normal", "low"};
const std::vector<std::string_view> kCategory{"起诉状/申请书", "答辩状/代理词", "证据材料", "法院文书",
                                              "合同协议",      "沟通记录",      "其他"};
const std::vector<std::string_view> kAttitude{"有利", "不利", "中性"};
const std::vector<std::string_view> kStage{"立案/受理", "举证期限内", "庭前/开庭", "庭后补充", "执行阶段"};

core::Json text_or_null(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

std::expected<std::optional<std::string>, std::string> normalize_metadata_text(
    const std::optional<std::string>& value, std::string_view label, const std::vector<std::string_view>* allowed) {
    if (!value) return std::optional<std::string>();
    const std::string_view trimmed = core::trim_unicode_whitespace(*value);
    if (trimmed.empty()) return std::optional<std::string>();
    const std::string code = "case_material_metadata_invalid_" + std::string(label);
    if (has_control_character(trimmed) || core::count_scalars(trimmed) > 120) return std::unexpected(code);
    if (allowed && std::find(allowed->begin(), allowed->end(), trimmed) == allowed->end()) return std::unexpected(code);
    return std::optional<std::string>(std::string(trimmed));
}

std::expected<std::vector<std::string>, std::string> normalize_party_sides(const std::vector<std::string>& sides) {
    std::set<std::string> out;
    for (const auto& s : sides) {
        const std::string_view t = core::trim_unicode_whitespace(s);
        if (t != "原告" && t != "被告" && t != "第三人") return fail("case_material_metadata_invalid_party_side");
        out.emplace(t);
    }
    return std::vector<std::string>(out.begin(), out.end());
}

std::expected<core::Json, std::string> update_case_material_metadata(db::Pool& pool, std::string_view space,
                                                                     const CaseMaterialMetadataUpdate& u,
                                                                     const core::Clock& clock) {
    if (core::is_blank(u.request_id) || core::is_blank(u.case_file_id) || core::is_blank(u.document_link_id) ||
        u.document_link_id.starts_with("prelink:") || u.expected_revision < 0) {
        return fail("case_material_metadata_invalid_input");
    }
    const auto display_name = QM_TRY(normalize_metadata_text(u.display_name, "display_name", nullptr));
    const auto importance = QM_TRY(normalize_metadata_text(u.importance, "importance", &kImportance));
    const auto category = QM_TRY(normalize_metadata_text(u.category, "category", &kCategory));
    const auto attitude = QM_TRY(normalize_metadata_text(u.evidence_attitude, "evidence_attitude", &kAttitude));
    const auto stage = QM_TRY(normalize_metadata_text(u.submission_stage, "submission_stage", &kStage));
    const auto sides = QM_TRY(normalize_party_sides(u.party_sides));

    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("case_material_metadata_begin_failed");
    db::Connection& conn = txn->conn();
    auto scoped = [&]() -> db::DbResult<bool> {
        auto st = QM_TRY(conn.prepare(
            "SELECT 1 FROM case_files c JOIN document_links l ON l.case_file_id = c.id AND l.data_space_id = c.data_space_id "
            "AND l.unlinked_at IS NULL WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL AND l.id = ?3"));
        QM_TRY(st.bind(1, std::string_view(u.case_file_id)));
        QM_TRY(st.bind(2, space));
        QM_TRY(st.bind(3, std::string_view(u.document_link_id)));
        const bool found = QM_TRY(st.step());
        st.reset();
        return found;
    }();
    if (!scoped) return fail("case_material_metadata_scope_query_failed");
    if (!*scoped) return fail("case_material_metadata_scope_rejected");
    auto current = [&]() -> db::DbResult<int64_t> {
        auto st = QM_TRY(conn.prepare(
            "SELECT revision FROM case_material_metadata WHERE data_space_id = ?1 AND document_link_id = ?2"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, std::string_view(u.document_link_id)));
        const int64_t r = QM_TRY(st.step()) ? st.column_int64(0) : 0;
        st.reset();
        return r;
    }();
    if (!current) return fail("case_material_metadata_revision_read_failed");
    if (*current != u.expected_revision) {
        return std::unexpected("case_material_metadata_stale:expected=" + std::to_string(u.expected_revision) +
                               " actual=" + std::to_string(*current));
    }
    const int64_t revision = *current + 1;
    const std::string now = core::now_rfc3339(clock);
    auto bind_opt = [](db::Statement& st, int i, const std::optional<std::string>& v) {
        return v ? st.bind(i, std::string_view(*v)) : st.bind_null(i);
    };
    auto upsert = [&]() -> db::DbResult<void> {
        auto st = QM_TRY(conn.prepare(
            "INSERT INTO case_material_metadata (data_space_id, case_file_id, document_link_id, display_name, importance, "
            "category, evidence_attitude, submission_stage, revision, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) ON CONFLICT (data_space_id, document_link_id) DO UPDATE "
            "SET display_name = excluded.display_name, importance = excluded.importance, category = excluded.category, "
            "evidence_attitude = excluded.evidence_attitude, submission_stage = excluded.submission_stage, "
            "revision = excluded.revision, updated_at = excluded.updated_at"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, std::string_view(u.case_file_id)));
        QM_TRY(st.bind(3, std::string_view(u.document_link_id)));
        QM_TRY(bind_opt(st, 4, display_name));
        QM_TRY(bind_opt(st, 5, importance));
        QM_TRY(bind_opt(st, 6, category));
        QM_TRY(bind_opt(st, 7, attitude));
        QM_TRY(bind_opt(st, 8, stage));
        QM_TRY(st.bind(9, revision));
        QM_TRY(st.bind(10, std::string_view(now)));
        QM_TRY(st.step());
        return {};
    };
    if (!upsert()) return fail("case_material_metadata_write_failed");
    auto clear_sides = [&]() -> db::DbResult<void> {
        auto st = QM_TRY(conn.prepare(
            "DELETE FROM case_material_party_sides WHERE data_space_id = ?1 AND document_link_id = ?2"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, std::string_view(u.document_link_id)));
        QM_TRY(st.step());
        return {};
    };
    if (!clear_sides()) return fail("case_material_metadata_party_replace_failed");
    for (const auto& side : sides) {
        auto put = [&]() -> db::DbResult<void> {
            auto st = QM_TRY(conn.prepare(
                "INSERT INTO case_material_party_sides (data_space_id, document_link_id, party_side, created_at) "
                "VALUES (?1, ?2, ?3, ?4)"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, std::string_view(u.document_link_id)));
            QM_TRY(st.bind(3, std::string_view(side)));
            QM_TRY(st.bind(4, std::string_view(now)));
            QM_TRY(st.step());
            return {};
        };
        if (!put()) return fail("case_material_metadata_party_write_failed");
    }
    core::Json view = core::Json::object();
    view["documentLinkId"] = u.document_link_id;
    view["displayName"] = text_or_null(display_name);
    view["importance"] = text_or_null(importance);
    view["partySides"] = sides;
    view["category"] = text_or_null(category);
    view["evidenceAttitude"] = text_or_null(attitude);
    view["submissionStage"] = text_or_null(stage);
    view["revision"] = revision;
    const std::string snapshot = view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto audit = [&]() -> db::DbResult<void> {
        auto st = QM_TRY(conn.prepare(
            "INSERT INTO case_material_metadata_events (id, data_space_id, case_file_id, document_link_id, request_id, "
            "previous_revision, result_revision, metadata_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        QM_TRY(st.bind(1, std::string_view(core::new_uuid_v4())));
        QM_TRY(st.bind(2, space));
        QM_TRY(st.bind(3, std::string_view(u.case_file_id)));
        QM_TRY(st.bind(4, std::string_view(u.document_link_id)));
        QM_TRY(st.bind(5, std::string_view(u.request_id)));
        QM_TRY(st.bind(6, *current));
        QM_TRY(st.bind(7, revision));
        QM_TRY(st.bind(8, std::string_view(snapshot)));
        QM_TRY(st.bind(9, std::string_view(now)));
        QM_TRY(st.step());
        return {};
    };
    if (!audit()) return fail("case_material_metadata_audit_write_failed");
    if (!txn->commit()) return fail("case_material_metadata_commit_failed");
    return view;
}

}  // namespace qm::material_actions
