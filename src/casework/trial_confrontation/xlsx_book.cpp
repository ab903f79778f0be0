/*
 * Builds a workbook through the library in a fresh folder and hands back the saved file as a
 * string. A failed constructor leaves `book_` null and its reason in `open_error_`, which finish()
 * then returns.
 */
#include "casework/trial_confrontation/xlsx_book_internal.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "foundation/core/fs.h"

namespace qm::trial_confrontation {

XlsxBook::XlsxBook() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmark-xlsx-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    if (!::mkdtemp(tmpl.data())) {
        open_error_ = std::string("temporary folder: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    const std::string file = (dir_ / "book.xlsx").string();
    lxw_workbook_options options{};
    std::string tmpdir = dir_.string();
    options.tmpdir = tmpdir.data();
    book_ = workbook_new_opt(file.c_str(), &options);
    if (!book_) open_error_ = "workbook could not be created";
}

XlsxBook::~XlsxBook() {
    // Close comes before the folder is removed, because closing writes the file there.
    if (book_) workbook_close(book_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::expected<std::string, std::string> XlsxBook::finish() {
    if (!book_) return std::unexpected(open_error_);
    const lxw_error closed = workbook_close(book_);
    // workbook_close frees the book even when it fails; clearing the pointer keeps the destructor
    // from closing it again.
    book_ = nullptr;
    if (closed != LXW_NO_ERROR) return std::unexpected(std::string(lxw_strerror(closed)));
    auto bytes = core::read_file(dir_ / "book.xlsx");
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

}  // namespace qm::trial_confrontation
