// The derived text of an attachment: one Markdown file per attachment below
// `source-views`, at "workspace-attachments/<workspace id>/<attachment id>.md",
// written whole (readers see the old text or the new one) and guarded in the
// row by its SHA-256.
//
// Every writer of one attachment's text (intake, the text worker, the court
// delivery finalisation, the visual annotation) holds that attachment's text
// lock from the moment it reads the row until its compare-and-set of
// `derived_text_sha256` is done, so no writer can put its file over a text
// another writer has just stored. The writer below takes the held lock as
// proof.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"

namespace qm::workspace_attachments {

// The process-wide lock of one attachment's derived text, held while it lives.
class AttachmentTextLock {
public:
    AttachmentTextLock(AttachmentTextLock&&) noexcept = default;
    AttachmentTextLock& operator=(AttachmentTextLock&&) noexcept = default;
    const std::string& attachment_id() const { return attachment_id_; }

private:
    friend AttachmentTextLock lock_attachment_derived_text(std::string_view attachment_id);
    AttachmentTextLock(std::string attachment_id, std::shared_ptr<std::mutex> mutex);
    std::string attachment_id_;
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> held_;
};

// Waits for and takes the text lock of this attachment.
AttachmentTextLock lock_attachment_derived_text(std::string_view attachment_id);

struct DerivedText {
    std::string derived_text_ref;     // below `source-views`, "/"-joined
    std::string derived_text_sha256;  // of exactly the bytes written
};

// Repeated OCR output folded, picture and layout tags taken out, trailing
// white space of lines and runs of more than two blank lines dropped, LF
// line ends, trimmed.
std::string normalize_attachment_derived_text(std::string_view text);

// The reference of an attachment's derived text, and the file it names.
std::string attachment_derived_text_ref(std::string_view workspace_id, std::string_view attachment_id);
std::filesystem::path derived_text_file(const base::V5Paths& paths, std::string_view derived_text_ref);

// Writes the text as it stands over the derived text file of the held
// attachment (its name is the attachment id), creating its folder; gives
// the lower-case hexadecimal SHA-256 of the bytes written. Fails with
// "派生文本路径无父目录", or "创建附件派生目录失败:", "写入附件派生文本失败:" or
// "保存附件派生文本失败:" and the error; a failure leaves the file as it was
// and no temporary file behind. Blocking.
std::expected<std::string, std::string> replace_attachment_derived_text(const std::filesystem::path& file,
                                                                        std::string_view text,
                                                                        const AttachmentTextLock& held);

// Normalises the text and writes it as the attachment's derived text,
// replacing an older one. Fails with "材料没有可读文本" for a text that is
// blank once normalised, or with "创建附件派生目录失败:", "写入附件派生文本失败:"
// or "保存附件派生文本失败:" and the error; a failure leaves the file at the
// final path as it was and no temporary file behind. Blocking.
std::expected<DerivedText, std::string> write_attachment_derived_text(const base::V5Paths& paths,
                                                                      std::string_view workspace_id,
                                                                      std::string_view attachment_id,
                                                                      std::string_view text,
                                                                      const AttachmentTextLock& held);

}  // namespace qm::workspace_attachments
