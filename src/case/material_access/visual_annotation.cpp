// The lawyer's visual annotation of one material: the verified original is
// shown to the vision model and its description is written above the
// recognised text as a new source-view revision (the materials module's
// `visual_annotate`); a due-diligence card of the material follows it.
#include <chrono>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/diligence/diligence.h"
#include "case/extraction/extraction.h"
#include "case/material_access/material_access.h"
#include "case/material_access/qr_codes.h"
#include "case/materials/candidate_text.h"
#include "case/materials/visual_annotation.h"
#include "case/ocr/text_cleanup.h"

namespace qm::material_access {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

constexpr std::string_view kTag = "[material-recognition]";

// The code goes into the diagnostic log, the message to the person who asked.
struct Failure {
    std::string code, message;
};

}  // namespace

// Best effort: only a material that already has an unlocked card gets one
// for the new revision; failures are logged and never change the answer.
void rebuild_material_index_card(db::Pool& pool, const base::V5Paths& paths, std::string_view space,
                                 std::string_view case_id, std::string_view link) {
    auto log_db = [&](const db::DbError& e) {
        base::append_diagnostic_log_line(std::string(kTag) + " action=visual_annotate index_card_rebuild_failed: " +
                                         e.text());
    };
    struct View {
        std::string id, markdown_ref, quality;
        int64_t revision = 0;
    };
    // Picks the highest active revision, with the id settling a tie. Run after a successful
    // annotation, it is meant to find the view that the annotation has just written.
    auto view = [&]() -> db::DbResult<std::optional<View>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT id, revision, markdown_ref, quality_state FROM source_views WHERE data_space_id = ?1 "
            "AND document_link_id = ?2 AND state = 'active' ORDER BY revision DESC, id DESC LIMIT 1"));
        QM_TRY(st.bind(1, space));
        QM_TRY(st.bind(2, link));
        if (!QM_TRY(st.step())) return std::optional<View>();
        // The fields of View are not in the order of the SELECT, which is why the column indexes
        // run 0, 2, 3, 1. Changing either order means changing these numbers.
        return std::optional<View>(View{st.column_text(0), st.column_optional_text(2).value_or(""), st.column_text(3),
                                        st.column_int64(1)});
    }();
    if (!view) return log_db(view.error());
    if (!*view) return;
    // Gives the number of cards and whether one of them is locked. An aggregate without GROUP BY
    // yields exactly one row, so step() needs no test for a missing row, and COALESCE turns the
    // NULL that MAX gives for no cards into 0.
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
    // A single locked card is enough to stop: cards with user_locked 0 and 1 come back as (2,
    // true), and nothing is written.
    if (cards->first == 0 || cards->second) return;
    auto text = read_source_view_text(paths, (*view)->markdown_ref);
    if (!text) return;
    // Counted on the raw text, before the loop below folds its line breaks into spaces.
    const auto markers = materials::count_page_markers(*text);
    std::string collapsed;
    bool space_pending = false;
    // Folds each run of ASCII whitespace into one space and drops it at both ends: "  甲\n\n乙 "
    // becomes "甲 乙". A space is written only when another character follows, and never before the
    // first one. Working byte by byte is sound here, since the bytes of a multi-byte UTF-8
    // character never equal an ASCII space.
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
    // A text of nothing but whitespace gives no summary, so the existing card is left as it was.
    if (collapsed.empty()) return;
    // The limit counts Unicode scalars, not bytes, so no character is cut in half. The mark for a
    // partial reading is added outside the limit: its 7 scalars make such a summary at most 367
    // long.
    const std::string summary = ((*view)->quality == "partial" ? std::string("[部分读取] ") : std::string()) +
                                std::string(core::prefix_scalars(collapsed, 360));
    diligence::MaterialIndexCard card;
    // Each rebuild fills a complete new card with its own id and with equal creation and update
    // times; what becomes of the old card is up to the upsert.
    card.id = core::new_uuid_v4();
    card.data_space_id = std::string(space);
    card.case_id = std::string(case_id);
    card.document_link_id = std::string(link);
    card.source_view_id = (*view)->id;
    card.source_view_revision = (*view)->revision;
    card.summary = summary;
    card.status = "ok";
    card.created_at = card.updated_at = core::now_rfc3339();
    // Without page markers the count keeps its default, so an unknown number of pages is not
    // recorded as a number.
    if (markers.any) card.page_count = markers.count;
    // An immediate transaction takes SQLite's write lock at the start, not at the first write. The
    // card is kept only if commit() succeeds.
    auto write = [&]() -> db::DbResult<void> {
        auto txn = QM_TRY(db::begin_immediate_transaction(pool));
        QM_TRY(diligence::upsert_diligence_material_index_card(txn.conn(), card));
        return txn.commit();
    };
    if (auto w = write(); !w) log_db(w.error());
}

// Checks that a recognised text exists, verifies the original, has it described, and then
// refreshes the index card. The begin line in the log is followed by one outcome line, ok or
// error, with the elapsed time.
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
    // All steps that can fail sit in this lambda, so each failure comes out as one Failure and is
    // logged in a single place below.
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
        // A failed query and a missing view share one reason code; only the message tells them
        // apart.
        if (!view) return std::unexpected(Failure{"source_view_missing", "读取识别稿失败"});
        if (!*view) {
            return std::unexpected(Failure{"source_view_missing", "这份材料还没有识别稿，请先完成一次分析再使用本功能"});
        }
        // resolved owns the open descriptor and must outlive the visual_annotate call, because the
        // path built from it stops working once the descriptor is closed.
        auto resolved = resolve_verified_original(
            pool, space, MaterialReference{std::string(case_id), std::nullopt, std::string(link), std::nullopt});
        if (!resolved) return std::unexpected(Failure{"original_unverified", resolved.error()});
        materials::VisualAnnotationContext ctx{&pool, paths.source_views_dir, &observer, nullptr, ocr::clean_ocr_markdown};
        // The vision step reads the descriptor that was just verified.
        const std::filesystem::path verified = "/proc/self/fd/" + std::to_string(resolved->original.fd.get());
        // The kind is decided by the original's own name, the bytes come from the descriptor.
        auto kind = extraction::classify_vision_source(resolved->original.canonical_path);
        // The path under /proc/self/fd ends in a bare number and has no extension to judge by, so
        // the kind has to be settled here from the real name.
        if (!kind) return std::unexpected(Failure{"visual_source_unsupported", kind.error()});
        // Stands between the vision step and the extraction module. It answers each classification
        // with the kind already decided, whatever path it is asked about, and leaves the building
        // of the page pictures to the usual service.
        struct Fixed : materials::VisionPageService {
            materials::VisionSource source;
            std::expected<materials::VisionSource, std::string> classify_vision_source(const std::filesystem::path&) override {
                return source;
            }
            std::expected<materials::VisionPicture, std::string> build_vision_page_payload(
                const std::filesystem::path& p, const materials::VisionSource& s) override {
                return extraction::material_vision_pages().build_vision_page_payload(p, s);
            }
        } fixed;
        fixed.source = *kind;
        // ctx keeps a bare pointer, so fixed has to stay in scope until visual_annotate returns.
        ctx.pages = &fixed;
        auto annotated = materials::visual_annotate(ctx, space, **view, verified);
        if (!annotated) return std::unexpected(Failure{annotated.error().code, annotated.error().message});
        return std::move(*annotated);
    };
    auto result = run();
    // Measured before the card is rebuilt, so the logged time covers the annotation alone.
    const std::string ms = elapsed();
    if (!result) {
        base::append_diagnostic_log_line(std::string(kTag) + " action=visual_annotate link=" + std::string(link) +
                                         " outcome=error reason_code=" + result.error().code + " elapsed_ms=" + ms);
        return std::unexpected(result.error().message);
    }
    // Must follow the annotation, since it reads whichever active revision is newest; called
    // earlier, it would summarise the old text. It returns nothing, so the annotation counts as
    // done whatever happens to the card.
    rebuild_material_index_card(pool, paths, space, case_id, link);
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
        // Checked by hand instead of with QM_TRY, so that the failure is logged under its own
        // reason code before the answer goes out. The paths below are looked up the same way for
        // the same reason.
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
        // Without a registered vision model the command ends here, before the begin line is logged
        // or the material is touched.
        if (!vision) return CommandAnswer::failure("当前没有可用的识图模型");
        // The observer is passed by reference and stays owned by the managed state; the call only
        // borrows it while it runs.
        auto out = annotate_case_material_visually(database->pool(), *paths, *space, case_id, link, *vision);
        if (!out) return CommandAnswer::failure(std::move(out.error()));
        return CommandAnswer(std::move(*out));
    });
}

}  // namespace qm::material_access
