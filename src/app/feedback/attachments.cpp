#include "app/feedback/attachments.h"

#include <fmt/format.h>

#include <limits>

#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "app/feedback/attachments_json.h"

namespace qm::feedback {

using core::Json;

std::string_view feedback_sender_text(FeedbackSender s) { return s == FeedbackSender::User ? "user" : "author"; }

std::expected<FeedbackSender, std::string> parse_feedback_sender(std::string_view text) {
    if (text == "user") return FeedbackSender::User;
    if (text == "author") return FeedbackSender::Author;
    return std::unexpected("反馈消息发送方无效:" + std::string(text));
}

std::string_view screenshot_extension(std::string_view mime_type) {
    if (mime_type == "image/png") return "png";
    if (mime_type == "image/jpeg") return "jpg";
    if (mime_type == "image/webp") return "webp";
    return {};
}

namespace {

std::string ascii_lower_trimmed(std::string_view s) { return core::ascii_lower(core::trim_unicode_whitespace(s)); }

bool content_matches(std::string_view mime, std::string_view bytes) {
    if (mime == "image/png") return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    if (mime == "image/jpeg") return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

std::string_view kind_text(FeedbackAttachmentKind k) {
    return k == FeedbackAttachmentKind::Diagnostic ? "diagnostic" : "screenshot";
}

}  // namespace

std::expected<std::vector<PreparedFeedbackScreenshot>, std::string> prepare_feedback_screenshots(
    std::string_view upload_id, const std::vector<FeedbackScreenshotInput>& inputs) {
    const auto id = core::parse_uuid(upload_id);
    if (!id) return std::unexpected(std::string("反馈编号格式无效"));
    if (inputs.size() > kMaxScreenshots) return std::unexpected(fmt::format("最多上传 {} 张截图", kMaxScreenshots));
    std::vector<PreparedFeedbackScreenshot> out;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::size_t n = i + 1;
        const std::string mime = ascii_lower_trimmed(inputs[i].mime_type);
        const auto ext = screenshot_extension(mime);
        if (ext.empty()) return std::unexpected(fmt::format("第 {} 张截图格式不支持,仅支持 PNG、JPEG、WebP", n));
        auto bytes = core::base64_decode(core::trim_unicode_whitespace(inputs[i].data_base64));
        if (!bytes) return std::unexpected(fmt::format("第 {} 张截图数据损坏", n));
        if (bytes->empty()) return std::unexpected(fmt::format("第 {} 张截图为空", n));
        if (bytes->size() > kMaxScreenshotBytes) return std::unexpected(fmt::format("单张截图不能超过 5 MB(第 {} 张超限)", n));
        total += bytes->size();
        if (total > kMaxScreenshotTotalBytes) return std::unexpected(std::string("截图总大小不能超过 10 MB"));
        if (!content_matches(mime, *bytes)) return std::unexpected(fmt::format("第 {} 张图片内容与格式不一致", n));
        PreparedFeedbackScreenshot p;
        p.filename = fmt::format("反馈截图 {}.{}", n, ext);
        p.mime_type = mime;
        p.storage_path = fmt::format("{}/{}.{}", *id, n, ext);
        p.size_bytes = bytes->size();
        p.bytes = std::move(*bytes);
        out.push_back(std::move(p));
    }
    return out;
}

std::expected<void, std::string> validate_message_attachments(std::string_view ticket_id, std::string_view message_id,
                                                              FeedbackSender sender,
                                                              const std::vector<FeedbackMessageAttachment>& list) {
    if (sender == FeedbackSender::Author && !list.empty()) return std::unexpected(std::string("作者回复不允许带附件"));
    if (list.size() > 4) return std::unexpected(std::string("反馈消息附件数量超限"));
    const std::string prefix = fmt::format("{}/messages/{}/", ticket_id, message_id);
    bool diagnostic_seen = false;
    std::size_t k = 0;
    std::uint64_t total = 0;
    for (const auto& a : list) {
        if (!a.storage_path.starts_with(prefix))
            return std::unexpected(std::string("反馈消息附件 Storage 引用不属于当前工单"));
        if (a.kind == FeedbackAttachmentKind::Diagnostic) {
            if (diagnostic_seen || a.filename != "反馈诊断.md" || a.mime_type != "text/markdown" ||
                a.storage_path != prefix + "diagnostic.md" || a.size_bytes < 1 || a.size_bytes > kMaxDiagnosticBytes)
                return std::unexpected(std::string("反馈诊断附件引用无效"));
            diagnostic_seen = true;
            continue;
        }
        ++k;
        if (k > kMaxScreenshots) return std::unexpected(fmt::format("最多上传 {} 张截图", kMaxScreenshots));
        const auto ext = screenshot_extension(a.mime_type);
        if (ext.empty()) return std::unexpected(std::string("反馈截图附件格式无效"));
        if (a.filename != fmt::format("反馈截图 {}.{}", k, ext) || a.storage_path != fmt::format("{}{}.{}", prefix, k, ext) ||
            a.size_bytes < 1 || a.size_bytes > kMaxScreenshotBytes)
            return std::unexpected(std::string("反馈截图附件引用无效"));
        total = total > std::numeric_limits<std::uint64_t>::max() - a.size_bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : total + a.size_bytes;
        if (total > kMaxScreenshotTotalBytes) return std::unexpected(std::string("截图总大小不能超过 10 MB"));
    }
    return {};
}

Json attachment_to_json(const FeedbackMessageAttachment& a) {
    Json o = Json::object();
    o["kind"] = std::string(kind_text(a.kind));
    o["filename"] = a.filename;
    o["mime_type"] = a.mime_type;
    o["storage_path"] = a.storage_path;
    o["size_bytes"] = a.size_bytes;
    return o;
}

Json attachments_to_json(const std::vector<FeedbackMessageAttachment>& list) {
    Json arr = Json::array();
    for (const auto& a : list) arr.push_back(attachment_to_json(a));
    return arr;
}

std::expected<std::vector<FeedbackMessageAttachment>, std::string> attachments_from_json(const Json& value) {
    if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<FeedbackMessageAttachment> out;
    for (const auto& e : value) {
        if (!e.is_object()) return std::unexpected(std::string("invalid type: expected an attachment object"));
        for (const char* key : {"kind", "filename", "mime_type", "storage_path", "size_bytes"}) {
            if (!e.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
        }
        if (!e["kind"].is_string() || !e["filename"].is_string() || !e["mime_type"].is_string() ||
            !e["storage_path"].is_string() || !e["size_bytes"].is_number_unsigned())
            return std::unexpected(std::string("invalid type in attachment"));
        FeedbackMessageAttachment a;
        const auto kind = e["kind"].get<std::string>();
        if (kind == "diagnostic") {
            a.kind = FeedbackAttachmentKind::Diagnostic;
        } else if (kind == "screenshot") {
            a.kind = FeedbackAttachmentKind::Screenshot;
        } else {
            return std::unexpected(fmt::format("unknown variant `{}`, expected `diagnostic` or `screenshot`", kind));
        }
        a.filename = e["filename"].get<std::string>();
        a.mime_type = e["mime_type"].get<std::string>();
        a.storage_path = e["storage_path"].get<std::string>();
        a.size_bytes = e["size_bytes"].get<std::uint64_t>();
        out.push_back(std::move(a));
    }
    return out;
}

std::expected<std::vector<FeedbackScreenshotInput>, std::string> screenshot_inputs_from_json(const Json& value) {
    std::vector<FeedbackScreenshotInput> out;
    if (value.is_null()) return out;
    if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    for (const auto& e : value) {
        if (!e.is_object()) return std::unexpected(std::string("invalid type: expected a screenshot object"));
        for (const char* key : {"filename", "mimeType", "dataBase64"}) {
            if (!e.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
            if (!e[key].is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
        }
        out.push_back({e["filename"].get<std::string>(), e["mimeType"].get<std::string>(),
                       e["dataBase64"].get<std::string>()});
    }
    return out;
}

std::expected<std::string, std::string> encode_message_attachments(std::string_view ticket_id,
                                                                   std::string_view message_id, FeedbackSender sender,
                                                                   const std::vector<FeedbackMessageAttachment>& list) {
    if (auto ok = validate_message_attachments(ticket_id, message_id, sender, list); !ok)
        return std::unexpected(ok.error());
    // A text that is not UTF-8 cannot be written as JSON without changing it,
    // and a changed storage path would no longer name its object.
    for (const auto& a : list) {
        for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"filename", &a.filename},
                                         {"mime_type", &a.mime_type},
                                         {"storage_path", &a.storage_path}}) {
            if (!core::is_valid_utf8(*text))
                return std::unexpected(fmt::format("序列化反馈消息附件失败:invalid UTF-8 in `{}`", name));
        }
    }
    return core::to_json_text(attachments_to_json(list));
}

std::expected<std::vector<FeedbackMessageAttachment>, std::string> decode_message_attachments(
    std::string_view ticket_id, std::string_view message_id, FeedbackSender sender, std::string_view text) {
    const auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected("解析本地反馈消息附件失败:" + parsed.error().text());
    auto list = attachments_from_json(*parsed);
    if (!list) return std::unexpected("解析本地反馈消息附件失败:" + list.error());
    if (auto ok = validate_message_attachments(ticket_id, message_id, sender, *list); !ok)
        return std::unexpected(ok.error());
    return list;
}

}  // namespace qm::feedback
