// Removing the opening password of a PDF: the protected bytes are opened with
// the password typed by the user and written unencrypted to a copy. The
// password is used for this one call and appears in no answer.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm::pdf {

// Writes the unencrypted copy (mode 0600, replacing an older one) into a
// folder the caller has made, then opens it again with the page reader: a
// copy it cannot open is removed and refused. Errors, each with its kind: exactly "密码不正确"
// for a wrong password, "这份 PDF 没有可解锁的页" for a document without
// pages, "PDF 打开失败:…" for any other failure to open it,
// "导出无密码副本失败:…", "写入无密码副本失败:…", "无密码副本打不开:…"; the
// password is shown as "******" in any of them. `after_write` runs between
// the write and the check (tests only).
struct UnlockError {
    enum class Kind { WrongPassword, NoPages, OpenFailed, ExportFailed, WriteFailed, CopyUnreadable };
    Kind kind = Kind::OpenFailed;
    std::string message;  // the sentence shown to the user
};
std::expected<void, UnlockError> unlock_pdf_with_password(
    std::string_view bytes, std::string_view password, const std::filesystem::path& copy_path,
    const std::function<void(const std::filesystem::path&)>& after_write = {});

// Every occurrence of `secret` (when not empty) in `text` replaced by "******".
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace qm::pdf
