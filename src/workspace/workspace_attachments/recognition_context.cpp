/*
 * Supplies the attachment text worker with its two engines: OCR for documents and speech-to-text
 * for recordings. The opener makes one context per task, which shares the services but keeps its
 * own ids and OCR note. A document goes through the OCR route, with a vision model as fallback
 * when the file was user-selected. A recording goes to the workbench transcription, which checks
 * settings and channel before it gathers hot words and uploads. Failures come back as text in the
 * expected's error.
 */
#include "workspace/workspace_attachments/recognition_context.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/connection.h"
#include "foundation/settings/settings_store.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoChannel =
    "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。";

// Fills the gaps of a partly set engine context from the default one. The default is built only
// when something is missing, and members other than the settings loader and the keys stay as the
// caller gave them.
ocr_engines::EngineContext completed(ocr_engines::EngineContext engines) {
    if (engines.load_settings && engines.keys.cloud_asr_key) return engines;
    ocr_engines::EngineContext fallback = ocr_engines::default_engine_context();
    if (!engines.load_settings) engines.load_settings = std::move(fallback.load_settings);
    // The keys are replaced as a group: with no cloud_asr_key, any other key the caller set gives
    // way to the default too.
    if (!engines.keys.cloud_asr_key) engines.keys = std::move(fallback.keys);
    return engines;
}

// The workbench shows the client's sentence without its reason code.
std::string without_code(std::string text) {
    // Only a prefix is cut, and only one: "ocr_provider_error: timeout" becomes "timeout", while a
    // code further inside the text stays.
    for (std::string_view code : {"ocr_provider_error: ", "ocr_provider_unavailable: "})
        if (text.starts_with(code)) return text.substr(code.size());
    return text;
}

// Finds the case of a live workspace of kind 'case' in the given data space. No matching row and a
// failed lookup both give nullopt, but only the failure is logged; the case merely enriches the
// hot words, so neither stops a transcription.
std::optional<std::string> workspace_case(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id) {
    auto lookup = [&]() -> std::expected<std::optional<std::string>, std::string> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto st = (*conn)->query(
            "SELECT case_id FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL AND "
            "scope_kind = 'case' AND case_id IS NOT NULL LIMIT 1",
            workspace_id, data_space_id);
        if (!st) return std::unexpected(st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        // No row is an ordinary outcome, kept apart from the errors above so that it is not
        // logged.
        if (!*row) return std::optional<std::string>();
        return std::optional<std::string>(st->column_text(0));
    }();
    if (!lookup) {
        base::append_diagnostic_log_line("[asr-hotwords] workspace_case_lookup_failed");
        return std::nullopt;
    }
    return *lookup;
}

// A clock for one fallback: no cancel, no limit beyond the route's own.
class FallbackClock final : public recognition::VisionTranscriptionClock {
public:
    std::chrono::milliseconds elapsed() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    }
    bool is_cancelled() override { return false; }
    std::optional<std::chrono::milliseconds> remaining() const override { return std::nullopt; }

private:
    // Set at construction from the steady clock, so changes of the system time do not disturb the
    // elapsed value.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Serves one task in both roles, recognition and transcription. The services are shared and const;
// the note belongs to this object alone.
class ProductionContext final : public AttachmentRecognitionContext, public AttachmentTranscriptionPort {
public:
    ProductionContext(std::shared_ptr<const AttachmentRecognitionServices> services, std::string data_space_id,
                      std::string workspace_id)
        : services_(std::move(services)), data_space_id_(std::move(data_space_id)), workspace_id_(std::move(workspace_id)) {}

    // Translates the worker's request into one for the OCR route and runs it. The route receives
    // note_, which recognition_note reads afterwards, so ask for the note only once this has
    // returned.
    std::expected<std::string, std::string> recognize_attachment(const AttachmentRecognitionRequest& r) override {
        ocr::AttachmentOcrRequest request;
        request.source_path = r.path;
        request.file_name = r.filename;
        request.workspace_id = r.workspace_id;
        request.attachment_id = r.attachment_id;
        request.link_id = r.attachment_id;
        request.ocr_reason = r.reason;
        // The target is unsigned: without the clamp a size of -1 would turn into
        // 18446744073709551615; here it becomes 0.
        request.byte_size = static_cast<std::uint64_t>(std::max<int64_t>(r.byte_size, 0));
        request.watermark_requested = r.dewatermark;
        // Only a file the lawyer picked is shown to a vision model.
        request.vision_fallback_allowed = r.user_selected;
        // A copy, because the services are shared between tasks and the vision function is added
        // for this run only. One already set in the OCR services takes precedence.
        ocr::AttachmentOcrServices ocr = services_->ocr;
        if (!ocr.vision && services_->vision) ocr.vision = attachment_vision_transcription(services_->vision);
        const ocr::AttachmentOcrPorts ports = ocr::production_attachment_ocr_ports(std::move(ocr));
        return ocr::run_attachment_ocr(std::move(request), ports, note_);
    }
    // The port is this same object, so the pointer is valid only as long as the context lives.
    AttachmentTranscriptionPort* transcription_port() override { return this; }
    std::optional<std::string> recognition_note() override { return note_.get(); }

    std::expected<std::string, std::string> transcribe(const fs::path& path, std::string_view filename,
                                                       int64_t byte_size) override {
        WorkbenchAudioContext context{data_space_id_, workspace_id_, services_->pool, services_->engines,
                                      services_->hotwords_dir};
        return transcribe_workbench_audio(context, path, filename, byte_size);
    }

private:
    std::shared_ptr<const AttachmentRecognitionServices> services_;
    std::string data_space_id_, workspace_id_;
    ocr::AttachmentOcrNote note_;
};

}  // namespace

std::function<std::expected<ocr::AttachmentVisionText, std::string>(const ocr::AttachmentOcrInput&)>
attachment_vision_transcription(std::shared_ptr<recognition::MaterialRecognitionPort> vision) {
    // The capture holds a share of the port, keeping it alive for as long as the returned function
    // exists.
    return [vision](const ocr::AttachmentOcrInput& input) -> std::expected<ocr::AttachmentVisionText, std::string> {
        auto pages = recognition::vision_file_pages(input.path);
        // A pictures-only Word document arrives as the PDF of its pictures.
        if (pages && input.temp_folder) pages->kind = recognition::VisionPages::Kind::PictureOnlyDocx;
        // Started after the pages are read, so the elapsed time leaves out that reading.
        FallbackClock clock;
        // A failed page read is not handled here; pages goes in as it is, error included.
        auto seen = recognition::run_vision_transcription(pages, vision, clock, "workspace_attachment", "");
        // On failure the text field carries the error message, and the reason code is dropped.
        if (!seen.ok) return std::unexpected(std::move(seen.text));
        return ocr::AttachmentVisionText{std::move(seen.text), std::move(seen.reason_code)};
    };
}

AttachmentRecognitionOpener production_attachment_recognition(std::shared_ptr<const AttachmentRecognitionServices> services) {
    // The ids arrive as views and are copied into strings, since the context may outlive the
    // caller's buffers.
    return [services](std::string_view data_space_id, std::string_view workspace_id) {
        return std::make_unique<ProductionContext>(services, std::string(data_space_id), std::string(workspace_id));
    };
}

// Runs in order of cost: settings, then the channel check, then the database lookups for the hot
// words, and the upload last. A missing channel therefore ends the call before the database or the
// recording is touched.
std::expected<std::string, std::string> transcribe_workbench_audio(const WorkbenchAudioContext& context,
                                                                   const fs::path& path, std::string_view display_name,
                                                                   int64_t recorded_size) {
    const ocr_engines::EngineContext engines = completed(context.engines);
    auto settings = engines.load_settings();
    if (!settings) return std::unexpected("读取设置失败: " + settings.error());
    if (!ocr_engines::transcription_endpoint_config(*settings)) return std::unexpected(std::string(kNoChannel));
    std::optional<std::string> case_id;
    // Without a pool there is neither a case nor a prompt, and the recording is transcribed
    // without hot words. With a pool but no case, the hot words are still asked for, with an empty
    // case id.
    if (context.pool) case_id = workspace_case(*context.pool, context.data_space_id, context.workspace_id);
    std::optional<std::string> prompt;
    if (context.pool)
        prompt = recognition::case_transcription_hotwords(*context.pool, context.data_space_id, case_id, settings,
                                                          context.hotwords_dir);
    ocr_engines::RecordingTranscription request;
    request.path = path;
    request.display_name = std::string(display_name);
    request.recorded_size = recorded_size;
    request.prompt = std::move(prompt);
    auto text = ocr_engines::transcribe_recording(engines, request);
    // Only the transcription's error is stripped of its code; the settings error above keeps its
    // full text behind a Chinese prefix.
    if (!text) return std::unexpected(without_code(std::move(text.error())));
    return text;
}

}  // namespace qm::workspace_attachments
