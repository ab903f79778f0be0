/*
 * Turns password-protected PDF bytes into an unencrypted copy on disk, in stages that each end in
 * their own kind of error. qpdf opens the bytes from memory and writes the plain document to a
 * second memory buffer; the target path is touched only after both have succeeded, so a wrong
 * password or a failed export leaves an older copy alone. Texts of exceptions caught here pass
 * through the masking before they are returned.
 */
#include "documents/pdf/unlock.h"

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <memory>

#include "foundation/core/fs.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/qpdf_support.h"

namespace qm::pdf {

namespace {

std::unexpected<UnlockError> refuse(UnlockError::Kind kind, std::string message) {
    return std::unexpected(UnlockError{kind, std::move(message)});
}

}  // namespace

// The search goes on 6 characters after each match, past the asterisks just written, so a secret
// of "*" cannot match its own replacement forever. With "ab" in "xabab" the first match at 1 gives
// "x******ab" and the search resumes at 7.
std::string mask_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
        text.replace(at, secret.size(), "******");
    }
    return text;
}

std::expected<void, UnlockError> unlock_pdf_with_password(std::string_view bytes, std::string_view password,
                                                          const std::filesystem::path& copy_path,
                                                          const std::function<void(const std::filesystem::path&)>& after_write) {
    std::string unlocked;
    std::unique_ptr<QPDF> q;
    try {
        q = make_quiet_qpdf();
        // A string_view need not end in a zero byte, which the C string handed to qpdf must have.
        const std::string pw(password);
        q->processMemoryFile("material.pdf", bytes.data(), bytes.size(), pw.c_str());
        if (q->getAllPages().empty()) return refuse(UnlockError::Kind::NoPages, "这份 PDF 没有可解锁的页");
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) return refuse(UnlockError::Kind::WrongPassword, "密码不正确");
        return refuse(UnlockError::Kind::OpenFailed, "PDF 打开失败:" + mask_secret(e.what(), password));
    } catch (const std::exception& e) {
        return refuse(UnlockError::Kind::OpenFailed, "PDF 打开失败:" + mask_secret(e.what(), password));
    }
    try {
        QPDFWriter w(*q);
        w.setOutputMemory();
        // By default the writer carries the input's encryption over, and the copy would still ask
        // for the password.
        w.setPreserveEncryption(false);
        w.write();
        std::unique_ptr<Buffer> out(w.getBuffer());
        unlocked.assign(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
    } catch (const std::exception& e) {
        return refuse(UnlockError::Kind::ExportFailed, "导出无密码副本失败:" + mask_secret(e.what(), password));
    }
    if (auto w = core::atomic_replace_file(copy_path, unlocked, 0600); !w) {
        return refuse(UnlockError::Kind::WriteFailed, "写入无密码副本失败:" + w.error().text());
    }
    if (after_write) after_write(copy_path);
    // The copy counts only once the page reader opens it as written, without
    // a password; one it cannot open is not left to be taken for a copy.
    if (auto opened = check_pdf_opens(copy_path); !opened) {
        std::error_code ec;
        std::filesystem::remove(copy_path, ec);
        return refuse(UnlockError::Kind::CopyUnreadable, "无密码副本打不开:" + opened.error().reason);
    }
    return {};
}

}  // namespace qm::pdf
