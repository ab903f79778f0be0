// The engines of the attachment text worker over the program's own modules:
// the attachment OCR route (with the vision model reading the pages when
// every engine failed for a user-selected file) and the speech-to-text of a
// recording with the hot words of the workspace's case.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"
#include "case/ocr/attachment_ocr.h"
#include "case/ocr_engines/ocr_engines.h"
#include "case/recognition/recognition.h"
#include "workspace/workspace_attachments/worker.h"

namespace qm::workspace_attachments {

struct AttachmentRecognitionServices {
    db::Pool* pool = nullptr;
    // The OCR engines, settings and free-lane ledger of the route.
    ocr::AttachmentOcrServices ocr;
    // The vision model of the fallback (null: none).
    std::shared_ptr<recognition::MaterialRecognitionPort> vision;
    // The speech-to-text settings and keys (null members: the data root's).
    ocr_engines::EngineContext engines;
    std::filesystem::path hotwords_dir;  // empty: the seed lists
};

// Opens one production context per task.
AttachmentRecognitionOpener production_attachment_recognition(std::shared_ptr<const AttachmentRecognitionServices> services);

// The vision fallback of the OCR route: the input's pages read one by one
// by the vision model under the program's vision lane.
std::function<std::expected<ocr::AttachmentVisionText, std::string>(const ocr::AttachmentOcrInput&)>
attachment_vision_transcription(std::shared_ptr<recognition::MaterialRecognitionPort> vision);

struct WorkbenchAudioContext {
    std::string data_space_id, workspace_id;
    db::Pool* pool = nullptr;
    ocr_engines::EngineContext engines;  // null members: the data root's
    std::filesystem::path hotwords_dir;
};

// The transcription of a workbench recording: the channel in force, the hot
// words (the party names of the workspace's case, the user's words, the
// library), the upload through the one transcription lane and the
// formatted transcript; or one Chinese sentence. Blocking.
std::expected<std::string, std::string> transcribe_workbench_audio(const WorkbenchAudioContext& context,
                                                                   const std::filesystem::path& path,
                                                                   std::string_view display_name, int64_t recorded_size);

}  // namespace qm::workspace_attachments
