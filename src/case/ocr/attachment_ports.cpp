// The attachment OCR run over the program's own modules: Word and HEIC
// preparation, the PDF module's password and page checks, the engine keys
// with their activations, the settings, the day count of the free lane from
// the attempt ledger, the grants of the run and one production attempt per
// engine.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/materials/regular_file.h"
#include "case/ocr/attachment_ocr.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "case/ocr/route_decision.h"
#include "documents/pdf/pdf.h"

namespace qm::ocr {

namespace fs = std::filesystem;

namespace {

// A grant expires this many seconds after issue, and the check uses a strict comparison: one
// issued at t is accepted at t+1799 and refused at t+1800.
constexpr std::chrono::seconds kGrantLifetime{1800};
constexpr std::uint64_t kQueueWaitLimit = 60;

// path::extension keeps the leading dot, so it is cut off here, and lower-casing lets "Scan.DOCX"
// match "docx". A name without an extension gives an empty string, which matches no special case
// of prepare_ocr_input.
std::string extension_of(const fs::path& p) {
    std::string e = p.extension().string();
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    return core::ascii_lower(e);
}

// "扫描件.docx" with ".pdf" gives "扫描件.pdf". An empty or non-UTF-8 stem returns the fallback as it
// stands, without ext, so the fallback has to be a complete name already.
std::string stem_or(const std::string& file_name, std::string_view fallback, std::string_view ext) {
    const std::string stem = fs::path(file_name).stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return std::string(fallback);
    return stem + std::string(ext);
}

// Reads the file in 64 KiB pieces, so memory use does not grow with its size. An open error and a
// read error give the same message, which names the file but not its folder.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
    const std::string failure = "无法读取文件信息: " + path.filename().string();
    auto fd = materials::open_regular_file(path, true);
    if (!fd) return std::unexpected(failure);
    core::Sha256Hasher h;
    std::string buf(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal arrived before any data did; reading again continues from the same offset,
            // so the hash is unaffected.
            if (errno == EINTR) continue;
            return std::unexpected(failure);
        }
        if (n == 0) break;
        // read may return fewer bytes than asked for; only those n bytes are valid in the buffer.
        h.update(buf.data(), static_cast<std::size_t>(n));
    }
    return h.finish_hex();
}

}  // namespace

// Ends in an error, in the original path with size and file_name left unset, or in a PDF inside a
// temporary folder. The type is judged from the extension of source_path, not from file_name. On
// success the caller owns temp_folder and has to remove it, for instance through
// PreparedOcrFolder.
std::expected<AttachmentOcrInput, std::string> prepare_ocr_input(const fs::path& source_path,
                                                                 std::string_view file_name) {
    AttachmentOcrInput input;
    input.path = source_path;
    const std::string ext = extension_of(source_path);
    if (ext == "heic" || ext == "heif") {
        // The bytes are read first so that an unreadable file is reported as such and not as an
        // unsupported format.
        auto bytes = materials::read_regular_file_prefix(source_path);
        if (!bytes) return std::unexpected("读取 HEIC/HEIF 图片失败:" + bytes.error().text());
        // The conversion the image preview uses; this build has none for
        // HEIC, so its own sentence tells the user what to do.
        return std::unexpected(extraction::heic_unsupported_error(*bytes));
    }
    if (ext != "docx") return input;
    auto prepared = extraction::prepare_picture_only_docx(source_path);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    // A document with text of its own, or one that is not a Word package,
    // goes to the engines as it is.
    if (!*prepared) return input;
    extraction::PreparedDocxInput& docx = ***prepared;
    // The folder now goes with the input, not with the preparation.
    input.temp_folder = std::exchange(docx.folder, {});
    input.path = docx.pdf_path;
    std::error_code ec;
    // If the size cannot be read it stays unset, and recognise falls back to the byte size of the
    // request.
    if (const auto size = fs::file_size(input.path, ec); !ec) input.size = size;
    // The .pdf ending matters beyond display: recognise chooses the material kind and the
    // page-count check by the end of this name.
    input.file_name = file_name.empty() ? docx.display_name : stem_or(std::string(file_name), docx.display_name, ".pdf");
    // The document's own text travels beside the PDF and is appended to whatever an engine or the
    // vision model returns.
    input.word_native_text = docx.own_text.value_or("");
    return input;
}

// The error_code overload keeps remove_all from throwing out of the destructor; a folder that is
// already gone is no error.
PreparedOcrFolder::~PreparedOcrFolder() {
    if (!folder) return;
    std::error_code ec;
    fs::remove_all(*folder, ec);
}

namespace {

std::expected<AttachmentOcrInput, std::string> prepare_input(const AttachmentOcrRequest& req) {
    return prepare_ocr_input(req.source_path, req.file_name);
}

// A failed lookup is logged and counts as not ready, while a lookup that finds no stamp counts as
// not ready silently. Either way the run goes on, and the provider's bit stays out of the route
// flags.
bool key_ready(std::string_view provider_key) {
    auto stamp = ready_ocr_key_stamp(provider_key);
    if (!stamp) {
        base::append_diagnostic_log_line("[ocr] OCR 服务商就绪检查失败: ocr_provider_unavailable: " + stamp.error());
        return false;
    }
    return stamp->has_value();
}

}  // namespace

// The id goes into the grant and into the execution key of each attempt, so changing a string here
// changes the config hash too. The default covers code 4 and anything above it.
std::string_view attachment_ocr_engine_id(std::uint8_t code) {
    switch (code) {
        case 0: return "textin-xparse-free";
        case 1: return "paddle-vl";
        case 2: return "ppocrv6";
        case 3: return "mineru-precision";
        default: return "local-box-paddle-vl";
    }
}

// Code 1 and the local box share a model id; their engine ids are what keep their execution keys
// apart.
std::string_view attachment_ocr_model_id(std::uint8_t code) {
    switch (code) {
        case 0: return "xparse-agent-sync";
        case 2: return "PP-OCRv6";
        case 3: return "vlm";
        default: return "PaddleOCR-VL-1.6";
    }
}

// Binds one engine attempt to the run, the workspace, the attachment, the link and the byte size.
// A blank link_id does not stop the issue, but the later check still compares it.
std::expected<AttachmentOcrGrant, std::string> issue_attachment_ocr_grant(std::uint8_t code,
                                                                          const AttachmentOcrRequest& request,
                                                                          std::string_view run_id, core::SystemTime now) {
    // Indexed by engine code; codes 1 and 2 share a connector. A code above 4 takes the last
    // entry, which agrees with the default branch of attachment_ocr_engine_id.
    static constexpr std::string_view kConnectors[] = {"builtin.ocr-textin-free", "builtin.ocr-paddle-vl",
                                                       "builtin.ocr-paddle-vl", "builtin.ocr-mineru",
                                                       "builtin.ocr-local-box"};
    AttachmentOcrGrant g;
    g.id = core::new_uuid_v4();
    g.run_id = std::string(run_id);
    g.workspace_id = request.workspace_id;
    g.attachment_id = request.attachment_id;
    g.link_id = request.link_id;
    g.connector_id = std::string(kConnectors[code <= 4 ? code : 4]);
    g.engine_id = std::string(attachment_ocr_engine_id(code));
    g.purpose = "reextract_document";
    g.scope = "workspace-attachment";
    g.link_kind = "workspace-attachment-link";
    g.state = "verified";
    g.byte_size = request.byte_size;
    g.expires_at = now + kGrantLifetime;
    for (const std::string* t : {&g.id, &g.run_id, &g.workspace_id, &g.attachment_id, &g.connector_id, &g.engine_id,
                                 &g.purpose})
        if (core::is_blank(*t)) return std::unexpected(std::string("OCR execution grant binding 不完整"));
    if (g.uses == 0 || g.max_uses == 0) return std::unexpected(std::string("OCR execution grant binding 不完整"));
    return g;
}

// Returns nothing when the grant holds, and one fixed sentence for any mismatch, so the caller
// cannot tell which field differed.
std::optional<std::string> check_attachment_ocr_grant(const AttachmentOcrGrant& g, const AttachmentOcrRequest& r,
                                                      std::string_view run_id, core::SystemTime now) {
    const bool ok = !core::is_blank(g.id) && g.run_id == run_id && g.workspace_id == r.workspace_id &&
                    g.attachment_id == r.attachment_id && g.link_id == r.link_id && g.byte_size == r.byte_size &&
                    g.purpose == "reextract_document" && g.scope == "workspace-attachment" &&
                    g.link_kind == "workspace-attachment-link" && g.state == "verified" && now < g.expires_at;
    if (ok) return std::nullopt;
    return std::string("OCR execution grant 已失效或与当前 run/content/capability 不匹配");
}

// created_at is compared as text, so since needs the same RFC 3339 form and offset as the stored
// values. A fraction in the first second still counts: "00:00:00.5+00:00" sorts after
// "00:00:00+00:00" because '.' follows '+'. SUM over no rows is NULL, which COALESCE turns into 0.
std::expected<std::int64_t, std::string> textin_pages_since(db::Pool& pool, std::string_view since) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto stmt = (*conn)->prepare(
        "SELECT COALESCE(SUM(page_count), 0) FROM ocr_execution_attempts WHERE provider_id LIKE 'ocr.textin%' "
        "AND outcome = 'succeeded' AND reused = 0 AND created_at >= ?1");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind_text(1, since); !b) return std::unexpected(b.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::int64_t{0};
    return stmt->column_int64(0);
}

// The services move into shared ownership, so the ports may outlive this call and be copied. The
// clock is held as a bare pointer, so one supplied by the caller has to outlive the ports.
AttachmentOcrPorts production_attachment_ocr_ports(AttachmentOcrServices services) {
    auto s = std::make_shared<AttachmentOcrServices>(std::move(services));
    if (!s->broker) s->broker = process_ocr_broker_cell();
    const core::Clock* clock = s->clock ? s->clock : &core::system_clock_instance();
    // One run per set of ports: its grants carry this id.
    auto run_id = std::make_shared<const std::string>(core::new_uuid_v4());

    AttachmentOcrPorts p;
    p.prepare = prepare_input;
    p.password_refusal = [](const fs::path& path) { return password_protected_pdf_notice(path); };
    p.picture_short_side = [](const fs::path& path) { return extraction::picture_short_side(path); };
    p.page_count = [](const fs::path& path) { return pdf::pdf_page_count(path); };
    p.paddle_ready = [] { return key_ready("ocr.paddle_vl"); };
    p.mineru_ready = [] { return key_ready("ocr.mineru"); };
    // Settings are loaded at each call, so a changed endpoint is seen by the next run without
    // rebuilding the ports.
    p.local_configured = [s] {
        if (!s->calls.load_settings) return false;
        return local_ocr_endpoint_from_settings(s->calls.load_settings()).has_value();
    };
    p.today = [clock] { return core::format_local_date(clock->now()); };
    p.textin_pages_since_day_start = [s, clock]() -> std::expected<std::int64_t, std::string> {
        auto context = s->broker->get();
        if (!context) return std::unexpected(context.error());
        // A clock change can skip local midnight. The error returned then makes
        // textin_pages_used_today keep its in-process count.
        const auto midnight = core::start_of_local_day(clock->now());
        if (!midnight) return std::unexpected(std::string("本地时区的当日零点不存在"));
        return textin_pages_since((*context)->database.pool(), core::format_rfc3339(*midnight));
    };
    p.issue_grant = [run_id, clock](std::uint8_t code, const AttachmentOcrRequest& r) {
        return issue_attachment_ocr_grant(code, r, *run_id, clock->now());
    };
    p.check_grant = [run_id, clock](const AttachmentOcrGrant& g, const AttachmentOcrRequest& r) {
        return check_attachment_ocr_grant(g, r, *run_id, clock->now());
    };
    p.run_engine = [s, run_id](const AttachmentEngineAttempt& a) -> std::expected<std::string, std::string> {
        const fs::path& path = a.input->path;
        auto digest = file_sha256(path);
        // The prefix is needed: failure_code reads it, and ocr_error_detail cuts the message at
        // the first ": ", leaving the file sentence for the user.
        if (!digest) return std::unexpected("ocr_provider_error: " + digest.error());
        materials::OcrExecutionIdentity key;
        key.source_sha256 = *digest;
        key.engine_id = std::string(attachment_ocr_engine_id(a.code));
        key.model_id = std::string(attachment_ocr_model_id(a.code));
        // For code 0 the hashed text is "workspace-attachment", "textin-xparse-free" and
        // "xparse-agent-sync" joined by newlines, which keep neighbouring parts from running
        // together.
        key.config_sha256 = core::sha256_hex("workspace-attachment\n" + key.engine_id + "\n" + key.model_id);
        ProductionOcrContext ctx;
        ctx.engine = key.engine_id;
        ctx.run_id = *run_id;
        ctx.has_fallback = a.later_engine_remains;
        ctx.queue_wait_limit_s = kQueueWaitLimit;
        ctx.time_budget_s = static_cast<std::uint64_t>(a.wait_limit.count());
        ctx.wait_for_lane = a.only_engine;
        ctx.free_lane_second_flag = a.no_cloud_after_textin;
        auto r = run_production_ocr_attempt(ctx, path, key, s->calls);
        // The error passes through unchanged, because recognise sorts failures by how the message
        // begins.
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(r->text);
    };
    // May be empty; run_attachment_ocr tests it before falling back to vision.
    p.vision = s->vision;
    return p;
}

}  // namespace qm::ocr
