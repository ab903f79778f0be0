// A workspace attachment's OCR run: the request and its input, the grant
// that lets one engine recognise it once, the ports of the run over the
// program's own modules, and the run itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/route.h"

namespace qm::ocr {

struct AttachmentOcrRequest {
    std::filesystem::path source_path;
    std::string file_name;
    std::string workspace_id, attachment_id, link_id;
    std::string ocr_reason;
    std::uint64_t byte_size = 0;
    bool watermark_requested = false;
    bool vision_fallback_allowed = false;
};

// What the engines read; a private folder, when there is one, goes with it.
struct AttachmentOcrInput {
    std::filesystem::path path;
    std::string file_name;  // empty: the attachment's own name
    std::optional<std::uint64_t> size;
    std::optional<std::filesystem::path> temp_folder;
    std::string word_native_text;
    // A PDF whose pages are mostly drawn as text: one entry per page of the
    // source, its own text for a page read from the text layer, none for a
    // page the engines read (the input holds only those, in order).
    std::vector<std::optional<std::string>> text_layer_pages;
};

// The permission for one engine to recognise one attachment once.
struct AttachmentOcrGrant {
    std::string id;
    std::string run_id;        // the run the grant was issued for
    std::string workspace_id;  // the run's context
    std::string attachment_id;
    std::string link_id;
    std::string connector_id;
    std::string engine_id;
    std::string purpose;  // "reextract_document"
    std::string scope;     // "workspace-attachment"
    std::string link_kind; // "workspace-attachment-link"
    std::string state;     // "verified"
    std::uint64_t byte_size = 0;
    std::uint64_t uses = 1, max_uses = 1;
    core::SystemTime expires_at{};
};

struct AttachmentEngineAttempt {
    std::uint8_t code = 0;
    const AttachmentOcrInput* input = nullptr;
    const AttachmentOcrGrant* grant = nullptr;
    std::chrono::seconds wait_limit{0};
    bool only_engine = false;
    bool no_cloud_after_textin = false;
    bool later_engine_remains = false;
};

struct AttachmentVisionText {
    std::string text;
    std::string reason;  // "completed", "uncertain_text", "page_cap", "blank_page", ...
};

// The outside world of one run; every member is required unless it says otherwise.
struct AttachmentOcrPorts {
    // Null: the file itself is the input (HEIC and image-only Word documents are converted by the caller's port).
    std::function<std::expected<AttachmentOcrInput, std::string>(const AttachmentOcrRequest&)> prepare;
    std::function<std::optional<std::string>(const std::filesystem::path&)> password_refusal;
    std::function<std::optional<std::uint32_t>(const std::filesystem::path&)> picture_short_side;
    PageCounter page_count;
    std::function<bool()> paddle_ready, mineru_ready, local_configured;
    std::function<std::string()> today;  // the local date, "%Y-%m-%d"
    // Free-lane pages of successful, not reused attempts since the start of the local day.
    std::function<std::expected<std::int64_t, std::string>()> textin_pages_since_day_start;
    std::function<bool()> mineru_free, paddle_free;  // null: the process-wide gates
    std::function<void(std::chrono::milliseconds)> sleep;  // null: the thread sleeps
    std::function<std::expected<AttachmentOcrGrant, std::string>(std::uint8_t code, const AttachmentOcrRequest&)>
        issue_grant;
    std::function<std::optional<std::string>(const AttachmentOcrGrant&, const AttachmentOcrRequest&)> check_grant;
    std::function<std::expected<std::string, std::string>(const AttachmentEngineAttempt&)> run_engine;
    // Null: no vision model; the vision transcription of the input's pages otherwise.
    std::function<std::expected<AttachmentVisionText, std::string>(const AttachmentOcrInput&)> vision;
};

// The port's note slot: emptied when a run starts, filled when a vision transcription was partial.
class AttachmentOcrNote {
public:
    void set(std::optional<std::string> note);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> note_;
};

std::expected<std::string, std::string> run_attachment_ocr(AttachmentOcrRequest request, const AttachmentOcrPorts& ports,
                                                           AttachmentOcrNote& note);
std::string_view attachment_ocr_provider_id(std::uint8_t code);
// The production engine of an engine code ("textin-xparse-free", "paddle-vl", ...) and its model.
std::string_view attachment_ocr_engine_id(std::uint8_t code);
std::string_view attachment_ocr_model_id(std::uint8_t code);
// Valid 1,800 s; "OCR execution grant binding 不完整" when an id is blank.
std::expected<AttachmentOcrGrant, std::string> issue_attachment_ocr_grant(std::uint8_t code,
                                                                          const AttachmentOcrRequest& request,
                                                                          std::string_view run_id, core::SystemTime now);
// None when the grant is this run's, for this attachment and engine, and not expired.
std::optional<std::string> check_attachment_ocr_grant(const AttachmentOcrGrant& grant,
                                                      const AttachmentOcrRequest& request, std::string_view run_id,
                                                      core::SystemTime now);

// What the production ports of the run are made of. The vision transcription
// lives with the recognition stage, which builds on this module; its caller
// hands it in (null: no vision model).
struct AttachmentOcrServices {
    OcrEngineCalls calls = default_ocr_engine_calls();
    std::function<std::expected<AttachmentVisionText, std::string>(const AttachmentOcrInput&)> vision;
    // The business database for the free lane's day count (null: the process-wide cell).
    std::shared_ptr<OcrBrokerCell> broker;
    const core::Clock* clock = nullptr;  // null: the system clock
};
// The ports over the program's own modules: the Word and HEIC preparation,
// the PDF module, the engine keys and activations, the settings, the attempt
// ledger, one production attempt per engine and the grants of this run.
AttachmentOcrPorts production_attachment_ocr_ports(AttachmentOcrServices services);
// Free-lane pages of successful, not reused attempts since `since` (RFC 3339, UTC).
std::expected<std::int64_t, std::string> textin_pages_since(db::Pool& pool, std::string_view since);
// What the engines read of a file: a HEIC/HEIF picture converted, the
// pictures of a pictures-only Word document as one PDF in a private folder
// (with the document's own text), any other file itself. The folder goes
// with the input; its owner removes it (`PreparedOcrFolder`).
std::expected<AttachmentOcrInput, std::string> prepare_ocr_input(const std::filesystem::path& source_path,
                                                                 std::string_view file_name);
// Removes a prepared input's private folder when it goes.
struct PreparedOcrFolder {
    std::optional<std::filesystem::path> folder;
    ~PreparedOcrFolder();
};
bool ocr_error_allows_vision_fallback(std::string_view failure);
std::string ocr_error_detail(std::string_view message);
std::int64_t count_textin_page_markers(std::string_view text);

}  // namespace qm::ocr
