// JSON forms of the attachment records (include only in .cpp files).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "app/feedback/attachments.h"

namespace qm::feedback {

core::Json attachment_to_json(const FeedbackMessageAttachment& a);
core::Json attachments_to_json(const std::vector<FeedbackMessageAttachment>& list);
// All five keys required, other keys ignored; the error names the fault.
std::expected<std::vector<FeedbackMessageAttachment>, std::string> attachments_from_json(const core::Json& value);
// A list of screenshot inputs (camelCase keys, all three required).
std::expected<std::vector<FeedbackScreenshotInput>, std::string> screenshot_inputs_from_json(const core::Json& value);

}  // namespace qm::feedback
