// The lawyer's visual annotation of one material: the verified original is
// shown to the vision model and its description is written above the
// recognised text as a new source-view revision (the materials module's
// `visual_annotate`); a due-diligence card of the material follows it.
#include <chrono>

#include "base/diagnostic_log.h"
#include "base/paths.h"
#include "commands/command_table.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/host_scope.h"
#include "material_access/material_access.h"
#include "material_access/qr_codes.h"
#include "materials/candidate_text.h"
#include "materials/visual_annotation.h"

namespace qm::material_access {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

constexpr std::string_view kTag = "[material-recognition]";

std::string lower_ext(const std::filesystem::path& p) {
    std::string e = p.extension().string();
    for (auto& c : e)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return e;
}

// The vision step's view of a material: a picture as it is (scaled to at
// most 2048 pixels on its longer side), or the first page of a PDF.
class MaterialVisionPages : public materials::VisionPageService {
public:
    std::expected<materials::VisionSource, std::string> classify_vision_source(const std::filesystem::path& path) override {
        const std::string e = lower_ext(path);
        if (e == ".pdf") return materials::VisionSource{materials::VisionSourceKind::Pdf, 0};
        for (std::string_view x : {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".gif", ".tif", ".tiff"})
            if (e == x) return materials::VisionSource{materials::VisionSourceKind::Image, 0};
        return std::unexpected(std::string("这类文件不能识图，只支持图片和 PDF"));
    }
    std::expected<materials::VisionPicture, std::string> build_vision_page_payload(
        const std::filesystem::path& path, const materials::VisionSource& source) override {
        std::expected<RgbaImage, std::string> image = std::unexpected(std::string());
        if (source.kind == materials::VisionSourceKind::Pdf) {
            image = render_pdf_page_rgba(path, 1, 150);
        } else {
            auto bytes = core::read_file(path);
            if (!bytes) return std::unexpected(std::string("读取材料原件失败"));
            image = load_picture_rgba(*bytes);
        }
        if (!image) return std::unexpected(image.error());
        if (auto small = shrink_to_fit(*image, 2048)) image = std::move(*small);
        auto png = encode_png(*image);
        if (!png) return std::unexpected("图片编码失败:" + png.error());
        return materials::VisionPicture{std::move(*png), "image/png"};
    }
};

struct Failure {
    std::string code, message;
};

// Best effort: only a material that already has an unlocked card gets one
// for the new revision; failures are logged and never change the answer.
void refresh_index_card(db::Pool& pool, const base::V5Paths& paths, std::string_view space, std::string_view case_id,
                        std::string_view link) {
    auto log_db = [&](const db::DbError& e) {
        base::append_diagnostic_log_line(std::string(kTag) + " action=visual_annotate index_card_rebuild_failed: " +
                                         e.text());
    };
    struct View {
        std::string id, markdown_ref, quality;
        int64_t revision = 0;
    };
    auto view = [&]() -> db::DbResult<std::optional<View>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT id, revision, markdown_ref, quality_state FROM source_views WHERE data_space_id = ?1 "
            "AND document_link_id = ?2 AND state = 'active' ORDER BY revision DESC, id DESC LIMIT 1"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, link));
        if (!QM_TRY(st.step())) return std::optional<View>();
        return std::optional<View>(View{st.column_text(0), st.column_optional_text(2).value_or(""), st.column_text(3),
                                        st.column_int64(1)});
    }();
    if (!view) return log_db(view.error());
    if (!*view) return;
    auto cards = [&]() -> db::DbResult<std::pair<int, bool>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT COUNT(*), COALESCE(MAX(user_locked), 0) FROM diligence_material_index WHERE data_space_id = ?1 "
            "AND case_id = ?2 AND document_link_id = ?3"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, case_id));
        QM_TRY(st.bind(3, link));
        QM_TRY(st.step());
        return std::make_pair(int(st.column_int64(0)), st.column_int64(1) != 0);
    }();
    if (!cards) return log_db(cards.error());
    if (cards->first == 0 || cards->second) return;
    auto text = read_source_view_text(paths, (*view)->markdown_ref);
    if (!text) return;
    const auto markers = materials::count_page_markers(*text);
    std::string collapsed;
    bool space_pending = false;
    for (size_t i = 0; i < text->size();) {
        const unsigned char c = static_cast<unsigned char>((*text)[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            space_pending = !collapsed.empty();
            ++i;
            continue;
        }
        if (space_pending) collapsed.push_back(' ');
        space_pending = false;
        collapsed.push_back(char(c));
        ++i;
    }
    if (collapsed.empty()) return;
    const std::string summary = ((*view)->quality == "partial" ? std::string("[部分读取] ") : std::string()) +
                                std::string(core::prefix_scalars(collapsed, 360));
    const std::string now = core::now_rfc3339();
    auto write = [&]() -> db::DbResult<void> {
        auto txn = QM_TRY(db::begin_immediate_transaction(pool));
        auto st = QM_TRY(txn.conn().prepare(
            "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
            "source_view_revision, summary, status, error, page_count, model_version, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ok', NULL, ?8, 'deterministic-material-index-v1', ?9, ?9) "
            "ON CONFLICT (data_space_id, case_id, document_link_id, source_view_id, source_view_revision) DO UPDATE SET "
            "summary = excluded.summary, status = 'ok', error = NULL, page_count = excluded.page_count, "
            "model_version = excluded.model_version, updated_at = excluded.updated_at"));
        QM_TRY(st.bind(1, std::string_view(core::new_uuid_v4())));
        QM_TRY(st.bind(2, space));
        QM_TRY(st.bind(3, case_id));
        QM_TRY(st.bind(4, link));
        QM_TRY(st.bind(5, std::string_view((*view)->id)));
        QM_TRY(st.bind(6, (*view)->revision));
        QM_TRY(st.bind(7, std::string_view(summary)));
        if (markers.any) QM_TRY(st.bind(8, markers.count));
        else QM_TRY(st.bind_null(8));
        QM_TRY(st.bind(9, std::string_view(now)));
        QM_TRY(st.step());
        st.reset();
        return txn.commit();
    };
    if (auto w = write(); !w) log_db(w.error());
}

}  // namespace

std::expected<core::Json, std::string> annotate_case_material_visually(db::Pool& pool, const base::V5Paths& paths,
                                                                       std::string_view space, std::string_view case_id,
                                                                       std::string_view link,
                                                                       materials::VisionObserver& observer) {
    base::append_diagnostic_log_line(std::string(kTag) + " action=visual_annotate stage=begin link=" + std::string(link));
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    auto run = [&]() -> std::expected<materials::VisualAnnotationResult, Failure> {
        auto view = [&]() -> db::DbResult<std::optional<std::string>> {
            auto conn = QM_TRY(pool.acquire());
            auto st = QM_TRY(conn.get().prepare(
                "SELECT id FROM source_views WHERE data_space_id = ?1 AND document_link_id = ?2 AND state = 'active' "
                "LIMIT 1"));
            QM_TRY(st.bind(1, space));
            QM_TRY(st.bind(2, link));
            if (!QM_TRY(st.step())) return std::optional<std::string>();
            return std::optional<std::string>(st.column_text(0));
        }();
        if (!view) return std::unexpected(Failure{"source_view_missing", "读取识别稿失败"});
        if (!*view) {
            return std::unexpected(Failure{"source_view_missing", "这份材料还没有识别稿，请先完成一次分析再使用本功能"});
        }
        auto resolved = resolve_verified_original(
            pool, space, MaterialReference{std::string(case_id), std::nullopt, std::string(link), std::nullopt});
        if (!resolved) return std::unexpected(Failure{"original_unverified", resolved.error()});
        MaterialVisionPages pages;
        materials::VisualAnnotationContext ctx{&pool, paths.source_views_dir, &observer, &pages};
        // The vision step reads the descriptor that was just verified.
        const std::filesystem::path verified = "/proc/self/fd/" + std::to_string(resolved->original.fd.get());
        // The kind is decided by the original's own name, the bytes come from the descriptor.
        auto kind = pages.classify_vision_source(resolved->original.canonical_path);
        if (!kind) return std::unexpected(Failure{"unsupported_source", kind.error()});
        struct Fixed : materials::VisionPageService {
            MaterialVisionPages* inner;
            materials::VisionSource source;
            std::expected<materials::VisionSource, std::string> classify_vision_source(const std::filesystem::path&) override {
                return source;
            }
            std::expected<materials::VisionPicture, std::string> build_vision_page_payload(
                const std::filesystem::path& p, const materials::VisionSource& s) override {
                return inner->build_vision_page_payload(p, s);
            }
        } fixed;
        fixed.inner = &pages;
        fixed.source = *kind;
        ctx.pages = &fixed;
        auto annotated = materials::visual_annotate(ctx, space, **view, verified);
        if (!annotated) return std::unexpected(Failure{annotated.error().code, annotated.error().message});
        return std::move(*annotated);
    };
    auto result = run();
    const std::string ms = elapsed();
    if (!result) {
        base::append_diagnostic_log_line(std::string(kTag) + " action=visual_annotate link=" + std::string(link) +
                                         " outcome=error reason_code=" + result.error().code + " elapsed_ms=" + ms);
        return std::unexpected(result.error().message);
    }
    refresh_index_card(pool, paths, space, case_id, link);
    base::append_diagnostic_log_line(std::string(kTag) + " action=visual_annotate link=" + std::string(link) +
                                     " outcome=ok elapsed_ms=" + ms);
    Json out = Json::object();
    out["sourceViewId"] = result->source_view_id;
    out["annotationLines"] = result->observations;
    out["providerModel"] = result->model;
    return out;
}

void register_material_annotation_commands(commands::CommandTable& table) {
    table.add_async("annotate_case_material_visually", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto link = QM_TRY(call.arg<std::string>("documentLinkId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) {
            base::append_diagnostic_log_line(std::string(kTag) +
                                             " action=visual_annotate outcome=error reason_code=data_space_unresolved");
            return CommandAnswer::failure(std::move(space.error()));
        }
        const base::V5Paths* paths = call.managed_state().get<base::V5Paths>();
        if (!paths) {
            base::append_diagnostic_log_line(
                std::string(kTag) + " action=visual_annotate outcome=error reason_code=production_paths_unavailable");
            return CommandAnswer::failure("无法定位数据目录");
        }
        materials::VisionObserver* vision = call.managed_state().get<materials::VisionObserver>();
        if (!vision) return CommandAnswer::failure("当前没有可用的识图模型");
        auto out = annotate_case_material_visually(database->pool(), *paths, *space, case_id, link, *vision);
        if (!out) return CommandAnswer::failure(std::move(out.error()));
        return CommandAnswer(std::move(*out));
    });
}

}  // namespace qm::material_access
