// Screenshots and message attachments of feedback: what the front end hands
// over for a screenshot, how it is checked and named before upload, and the
// attachment list a message carries (canonical names and storage paths
// under "<ticket>/messages/<message>/").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::feedback {

inline constexpr std::uint64_t kMaxScreenshotBytes = 5'242'880;
inline constexpr std::uint64_t kMaxScreenshotTotalBytes = 10'485'760;
inline constexpr std::uint64_t kMaxDiagnosticBytes = 1'048'576;
inline constexpr std::size_t kMaxScreenshots = 3;

enum class FeedbackSender { User, Author };
std::string_view feedback_sender_text(FeedbackSender s);
// Exactly "user" or "author"; else "反馈消息发送方无效:" + the text.
std::expected<FeedbackSender, std::string> parse_feedback_sender(std::string_view text);

struct FeedbackScreenshotInput {
    std::string filename;  // never used
    std::string mime_type;
    std::string data_base64;
};

struct PreparedFeedbackScreenshot {
    std::string filename;      // "反馈截图 n.ext"
    std::string mime_type;     // normalised
    std::string storage_path;  // "<upload id>/n.ext"
    std::uint64_t size_bytes = 0;
    std::string bytes;
};

enum class FeedbackAttachmentKind { Diagnostic, Screenshot };

struct FeedbackMessageAttachment {
    FeedbackAttachmentKind kind = FeedbackAttachmentKind::Screenshot;
    std::string filename;
    std::string mime_type;
    std::string storage_path;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const FeedbackMessageAttachment&, const FeedbackMessageAttachment&) = default;
};

// "png", "jpg" or "webp" for the three accepted types; empty otherwise.
std::string_view screenshot_extension(std::string_view mime_type);

std::expected<std::vector<PreparedFeedbackScreenshot>, std::string> prepare_feedback_screenshots(
    std::string_view upload_id, const std::vector<FeedbackScreenshotInput>& inputs);

std::expected<void, std::string> validate_message_attachments(std::string_view ticket_id, std::string_view message_id,
                                                              FeedbackSender sender,
                                                              const std::vector<FeedbackMessageAttachment>& list);

// The compact JSON array of the `attachments` column, after validation.
std::expected<std::string, std::string> encode_message_attachments(std::string_view ticket_id,
                                                                   std::string_view message_id, FeedbackSender sender,
                                                                   const std::vector<FeedbackMessageAttachment>& list);
// Parses the column and validates it against the row.
std::expected<std::vector<FeedbackMessageAttachment>, std::string> decode_message_attachments(
    std::string_view ticket_id, std::string_view message_id, FeedbackSender sender, std::string_view text);

}  // namespace qm::feedback
