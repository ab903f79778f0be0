// The visual annotation of a workspace attachment: the vision model is shown
// page 1 of the attachment's original and its short description is written
// above the recognised text, which stays byte for byte as it was. The block,
// its prompt and its line rules are the ones case materials get (the
// materials module's annotation text); here the result replaces the derived
// text file and moves the row's digest on by compare-and-set.
//
// The whole step, from reading the row to the compare-and-set, holds the
// attachment's text lock: a re-recognition that lands meanwhile clears the
// row's reference, this step's compare-and-set then fails and the earlier
// bytes go back before the recognition's writer may put its own text there.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/sync.h"
#include "foundation/db/pool.h"
#include "workspace/workspace_attachments/worker.h"

namespace qm::recognition {
class MaterialRecognitionPort;
}

namespace qm::workspace_attachments {

// What one annotation wrote.
struct AttachmentVisualAnnotation {
    std::string attachment_id;
    std::vector<std::string> annotation_lines;  // 1 to 6, without the first-page note
    std::string provider_model;                 // "provider/model"
};

struct AttachmentAnnotationServices {
    db::Pool* pool = nullptr;
    const base::V5Paths* paths = nullptr;
    recognition::MaterialRecognitionPort* port = nullptr;
    // Test seam: runs after the model answered, before the new text is
    // written and the row moved on (the lock is held).
    std::function<void()> before_write;
};

// Annotates the user-selected attachment of a drafting workspace whose text
// is ready. Fails with one Chinese sentence; on any failure the derived
// text and the row are as they were. Blocking (file reads, page rendering,
// the model call).
std::expected<AttachmentVisualAnnotation, std::string> annotate_workspace_attachment(
    const AttachmentAnnotationServices& services, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view attachment_id);

// The annotation the text worker adds after it recognised a user-selected
// picture or picture-only Word document.
struct AutoAttachmentAnnotation {
    db::Pool* pool = nullptr;
    const base::V5Paths* paths = nullptr;
    std::shared_ptr<recognition::MaterialRecognitionPort> port;  // the worker's own
    commands::EventHub* events = nullptr;                          // the program's hub when null
    std::chrono::milliseconds vision_time_limit{45'000};
    core::Semaphore* gate = nullptr;  // the process-wide vision gate when null
};

// Skips quietly what has no picture to add (a PDF, audio, a text the vision
// model already wrote) and otherwise annotates within the vision gate and the
// time limit, announcing "ready" once more when it did. Never fails: the
// outcome is logged; gives whether the text was annotated. Blocking.
bool auto_annotate_workspace_attachment(const AutoAttachmentAnnotation& context, std::string_view data_space_id,
                                        std::string_view workspace_id, std::string_view attachment_id);

// The worker's annotator over the automatic annotation.
class VisionAttachmentAnnotator final : public AttachmentAnnotator {
public:
    explicit VisionAttachmentAnnotator(AutoAttachmentAnnotation context) : context_(std::move(context)) {}
    void annotate_recognised_attachment(std::string_view data_space_id, std::string_view workspace_id,
                                        std::string_view attachment_id) override {
        auto_annotate_workspace_attachment(context_, data_space_id, workspace_id, attachment_id);
    }

private:
    AutoAttachmentAnnotation context_;
};

}  // namespace qm::workspace_attachments

template <>
struct qm::core::JsonRecord<qm::workspace_attachments::AttachmentVisualAnnotation> {
    using T = qm::workspace_attachments::AttachmentVisualAnnotation;
    static constexpr std::string_view name = "AttachmentVisualAnnotation";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::attachment_id>("attachmentId"),
        json_field<&T::annotation_lines>("annotationLines"),
        json_field<&T::provider_model>("providerModel"),
    };
};
