/*
 * Turns an uploaded identity document into recognised text and registers the OCR commands with the
 * command table. The upload arrives as Base64, is decoded and size-checked, and is written to a
 * temporary file because the recognition route takes a path. That file belongs to an object whose
 * destructor deletes it, so it is gone after success and failure alike. Failures travel as
 * sentences for the user in std::expected, and the command handlers turn them into failure
 * answers. The transcription command only gathers its dependencies and hands them on.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/commands/command_table.h"
#include "foundation/core/encoding.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/ocr/identity_documents.h"
#include "case/ocr/ocr.h"
#include "case/ocr/reocr.h"
#include "case/ocr/route.h"
#include "foundation/settings/settings_store.h"

namespace qm::ocr {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::string trimmed_or(const Json& request, const char* key, const char* fallback) {
    return core::json_trimmed_text_member(request, key).value_or(fallback);
}

// Takes the error number as an argument, so a caller can save errno before another call changes
// it. On Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

// Only the last path component is looked at, so the result cannot contain a slash and lead the
// temporary file into another directory. "scan.JPG" gives "JPG", with its case kept.
std::string identity_temp_extension(std::string_view file_name) {
    const fs::path last = fs::path(std::string(file_name)).filename();
    const std::string name = last.string();
    const auto dot = name.rfind('.');
    // A name without a dot, or with its only dot in front as in ".png", has no extension.
    if (dot == std::string::npos || dot == 0) return "png";
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // Covers a name that ends in a dot, whose extension is empty.
    if (!core::is_valid_utf8(ext) || core::trim_unicode_whitespace(ext).empty()) return "png";
    return std::string(ext);
}

std::expected<IdentityTempFile, std::string> write_identity_document_temp_file(std::string_view bytes,
                                                                               std::string_view file_name) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("无法创建临时文件：" + ec.message());
    std::string tmpl = (dir / ("quillmark-id-ocr-XXXXXX." + identity_temp_extension(file_name))).string();
    // mkstemps needs the length of what follows the six X characters, dot included: 4 for ".png".
    // It has to match the extension put into the template above.
    const int suffix = static_cast<int>(identity_temp_extension(file_name).size()) + 1;
    const int fd = ::mkstemps(tmpl.data(), suffix);
    if (fd < 0) return std::unexpected("无法创建临时文件：" + os_error_text(errno));
    // Takes ownership as soon as the file exists, so a failed write below also removes it. The
    // descriptor is not covered and is closed by hand on both ways out.
    IdentityTempFile file{tmpl};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is repeated from the same offset; a short write advances done and
        // the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected("无法写入临时文件：" + os_error_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return file;
}

IdentityTempFile::~IdentityTempFile() {
    // An empty path means there is no file to delete. The error code overload keeps a failed
    // removal from throwing out of the destructor.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

std::expected<Json, std::string> ocr_identity_document(const Json& request, const OcrEngineCalls& calls) {
    const std::string file_name = trimmed_or(request, "fileName", "upload.png");
    const std::string doc_hint = trimmed_or(request, "docHint", "auto");
    // A missing or non-string member becomes an empty string and ends in the "nothing received"
    // answer below.
    const std::string raw = request.contains("fileBase64") && request["fileBase64"].is_string()
                                ? request["fileBase64"].get<std::string>()
                                : std::string();
    std::string_view payload = raw;
    // Accepts a data URL as well as bare Base64: for "data:image/png;base64,AAAA" the 7 characters
    // of "base64," are skipped and "AAAA" remains. The payload is a view into raw.
    if (const auto p = payload.find("base64,"); p != std::string_view::npos) payload = payload.substr(p + 7);
    else payload = core::trim_unicode_whitespace(payload);
    if (payload.empty()) return std::unexpected(std::string("未收到证照文件内容"));
    auto bytes = core::base64_decode(payload);
    if (!bytes) return std::unexpected(std::string("证照文件不是有效的 Base64 数据"));
    if (bytes->empty()) return std::unexpected(std::string("证照文件为空"));
    // The limit is 20 × 1024 × 1024 and applies to the decoded bytes, not to the longer Base64
    // text; a file of exactly that size passes.
    if (bytes->size() > 20'971'520) return std::unexpected(std::string("证照文件超过 20MB 上限"));
    // Settings are read after the input checks, so a bad upload is answered without them.
    auto settings = calls.load_settings();
    if (!settings)
        return std::unexpected("无法读取 OCR 设置：" + settings.error() + "。请先在「必要设置 → OCR 识别」中配置识别服务。");
    const OcrRoute route = ocr_route_from_settings(*settings);
    // Has to stay in scope until recognition is done: its destructor deletes the file that is
    // passed on by path.
    auto file = write_identity_document_temp_file(*bytes, file_name);
    if (!file) return std::unexpected(file.error());
    bytes->clear();
    const OcrFileOutcome outcome = recognize_file_via_route(file->path, route, calls);
    if (const auto* f = std::get_if<OcrFailed>(&outcome)) {
        std::string text = "证照识别失败：" + f->message;
        if (!f->tried_backends.empty()) {
            text += "（已尝试：";
            for (std::size_t i = 0; i < f->tried_backends.size(); ++i) text += (i ? " / " : "") + f->tried_backends[i];
            text += "）";
        }
        text += "。若未配置 OCR 凭证，请到「设置 → 必要设置 → OCR 识别」填写 PaddleOCR 或 MinerU 的访问令牌（TextIn "
                "免费通道无需密钥）。";
        return std::unexpected(std::move(text));
    }
    if (const auto* s = std::get_if<OcrSkipped>(&outcome))
        return std::unexpected("证照识别已跳过：" + s->reason + "。请在设置中启用 OCR 并配置可用凭证。");
    // Failed and skipped outcomes have returned above. If the variant gains another alternative,
    // it needs a branch before this std::get, which would throw for it.
    const auto& r = std::get<OcrRecognised>(outcome);
    // A view into the outcome; it is copied when it goes into the answer.
    const std::string_view text = core::trim_unicode_whitespace(r.text);
    if (text.empty()) return std::unexpected(std::string("证照识别结果为空，请换更清晰的图片后重试"));
    Json out = Json::object();
    out["rawText"] = std::string(text);
    out["backend"] = r.backend;
    out["fileName"] = file_name;
    out["docHint"] = doc_hint;
    out["elapsedMs"] = static_cast<std::uint64_t>(r.elapsed_ms);
    return out;
}

void register_ocr_commands(commands::CommandTable& table) {
    table.add_async("ocr_identity_document", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const Json request = QM_TRY(call.arg<Json>("request"));
        // Checked here as well as in ocr_identity_document, so that a malformed call gets the
        // argument error naming the field and not the message about an empty upload.
        if (!request.is_object() || !request.contains("fileBase64") || !request["fileBase64"].is_string())
            return commands::CommandAnswer::failure(commands::invalid_args_text(
                "request", "ocr_identity_document", "missing field `fileBase64`"));
        auto r = ocr_identity_document(request, default_ocr_engine_calls());
        if (!r) return commands::CommandAnswer::failure(r.error());
        return commands::CommandAnswer(std::move(*r));
    });
    table.add_async("request_case_material_transcription", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const std::string inventory_ref = QM_TRY(call.arg<std::string>("inventoryRef"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        TranscriptionRequestDeps deps;
        deps.pool = &database->pool();
        deps.load_settings = [] { return settings::load_settings(); };
        deps.warm_up = [] { ocr_engines::warm_up_asr_engine(ocr_engines::default_engine_context()); };
        // The starter is optional: without it, or with an empty function in it, start_reanalysis
        // stays unset. The function is copied into the lambda, which then no longer needs the
        // starter object.
        if (auto starter = call.state<CaseReanalysisStarter>(); starter && (*starter)->start)
            deps.start_reanalysis = [start = (*starter)->start](std::string_view space, std::string_view case_id)
                -> std::expected<void, std::string> {
                // Adapts the result type: the value of a successful start is dropped and only the
                // error is passed on.
                auto started = start(space, case_id);
                if (!started) return std::unexpected(std::move(started.error()));
                return {};
            };
        auto r = request_case_material_transcription(deps, case_file_id, inventory_ref);
        if (!r) return commands::CommandAnswer::failure(r.error());
        return commands::CommandAnswer(std::move(*r));
    });
}

}  // namespace qm::ocr
