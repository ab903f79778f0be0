// The attachment text worker: one detached task per attachment that needs
// recognition. It claims the row, checks that the file on disk is still the
// one attached, recognises it (OCR, or speech-to-text for a recording),
// stores the derived text, sets the row "ready" or "failed" and tells the
// pages. At most four recognitions run at once in the process; a second
// task for an attachment already in work is refused. Nothing polls: intake,
// the retry and transcription commands and the workbench snapshot's
// recovery start tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/sync.h"
#include "foundation/db/pool.h"
#include "case/materials/extraction_gate.h"
#include "case/materials/file_identity.h"
#include "case/materials/visual_annotation.h"
#include "workspace/workspace_attachments/progress.h"

namespace qm::workspace_attachments {

inline constexpr std::string_view kDuplicateRunText = "该材料正在处理中，请等这一轮跑完再重跑";
inline constexpr std::string_view kSourceChangedText = "附件内容已变化，请移除后重新添加";
inline constexpr std::string_view kDefaultOcrReason = "原生抽取不可用或正文质量不足";

// The reason handed to OCR: what follows the queued (or else processing)
// marker when it is not blank, otherwise the default reason.
std::string attachment_ocr_reason(const std::optional<std::string>& last_error);
// What a failed run stores and shows: a court delivery only its fixed code,
// otherwise the first 2,048 characters of the error.
std::string attachment_failure_text(bool court_delivery, std::string_view error);

struct AttachmentRecognitionRequest {
    std::filesystem::path path;
    std::string filename;
    std::string source_sha256;
    int64_t byte_size = 0;
    std::string attachment_id;
    std::string data_space_id;
    std::string workspace_id;
    std::string reason;
    bool dewatermark = false;
    bool user_selected = false;
};

// Speech-to-text of one recording; the text or one sentence.
class AttachmentTranscriptionPort {
public:
    virtual ~AttachmentTranscriptionPort() = default;
    virtual std::expected<std::string, std::string> transcribe(const std::filesystem::path& path,
                                                               std::string_view filename, int64_t byte_size) = 0;
};

// The engines of one task: the OCR route, the speech-to-text port (none: a
// recording fails) and the note the last recognition left (a partial vision
// transcription).
class AttachmentRecognitionContext {
public:
    virtual ~AttachmentRecognitionContext() = default;
    virtual std::expected<std::string, std::string> recognize_attachment(const AttachmentRecognitionRequest& request) = 0;
    virtual AttachmentTranscriptionPort* transcription_port() = 0;
    virtual std::optional<std::string> recognition_note() = 0;
};

// Opens the context of one task (data space id, workspace id); never fails.
using AttachmentRecognitionOpener =
    std::function<std::unique_ptr<AttachmentRecognitionContext>(std::string_view data_space_id,
                                                                std::string_view workspace_id)>;

// The visual annotation the worker asks for after it recognised a
// user-selected file. The annotator decides whether the file has a picture
// to describe, takes the vision lane, logs its outcome and announces the
// annotated text; it never fails the task.
class AttachmentAnnotator {
public:
    virtual ~AttachmentAnnotator() = default;
    virtual void annotate_recognised_attachment(std::string_view data_space_id, std::string_view workspace_id,
                                                std::string_view attachment_id) = 0;
};

// What every task of the worker works with.
struct AttachmentWorkerEnvironment {
    db::Pool* pool = nullptr;
    base::V5Paths paths;
    commands::EventHub* events = nullptr;  // null: the process's hub
    // The native-text probe that finalises court deliveries.
    std::shared_ptr<const materials::MaterialExtractionPort> extraction;
    AttachmentRecognitionOpener open_recognition;
    std::shared_ptr<AttachmentAnnotator> annotator;  // null: no annotation
    materials::HashProbe* hash_probe = nullptr;  // test seam of the identity re-check
    // Test seam: called when a task has ended, after its in-flight key went.
    std::function<void(const AttachmentWorkerRequest&)> task_ended;
};

// The process-wide limits: four recognitions, two vision jobs (the lane
// that material recognition and the OCR route's vision fallback share).
core::Semaphore& attachment_text_permits();

// Runs the task on the calling thread (blocking); the worker pool's task body.
void attachment_text_worker(const AttachmentWorkerEnvironment& env, const AttachmentWorkerRequest& request);
// Starts the task on the worker pool and returns at once.
void spawn_attachment_text_worker(std::shared_ptr<const AttachmentWorkerEnvironment> env,
                                  AttachmentWorkerRequest request);

// Finishes the workspace's court deliveries left pending (stopping at the
// first failure, whose text it answers) and starts a task for every row
// still waiting for recognition. Blocking.
std::expected<void, std::string> resume_workspace_attachment_work(
    const std::shared_ptr<const AttachmentWorkerEnvironment>& env, std::string_view data_space_id,
    std::string_view workspace_id, std::string_view principal_id);

// The launcher the intake and the commands read from the managed state.
class AttachmentTextWorker final : public AttachmentWorkerLauncher {
public:
    explicit AttachmentTextWorker(std::shared_ptr<const AttachmentWorkerEnvironment> env) : env_(std::move(env)) {}
    void spawn_attachment_text_worker(const AttachmentWorkerRequest& request) override;
    const std::shared_ptr<const AttachmentWorkerEnvironment>& environment() const { return env_; }

private:
    std::shared_ptr<const AttachmentWorkerEnvironment> env_;
};

}  // namespace qm::workspace_attachments
