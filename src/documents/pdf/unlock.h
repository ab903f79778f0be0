// Removing the opening password of a PDF: the protected bytes are opened with
// the password typed by the user and written unencrypted to a copy. The
// password is used for this one call and appears in no answer.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::pdf {

// Writes the unencrypted copy (mode 0600, replacing an older one) into a
// folder the caller has made. Errors:
// exactly "密码不正确" for a wrong password, "这份 PDF 没有可解锁的页" for a
// document without pages, else the library's text with the password shown
// as "******".
std::expected<void, std::string> unlock_pdf_with_password(std::string_view bytes, std::string_view password,
                                                          const std::filesystem::path& copy_path);

// Every occurrence of `secret` (when not empty) in `text` replaced by "******".
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace qm::pdf
