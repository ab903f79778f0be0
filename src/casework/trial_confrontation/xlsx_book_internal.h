// A libxlsxwriter workbook whose saved bytes come back in memory. The
// library only writes to a named file, so the file lives in a private
// temporary folder that is removed with the book.
#pragma once

#include <xlsxwriter.h>

#include <expected>
#include <filesystem>
#include <string>

namespace qm::trial_confrontation {

class XlsxBook {
public:
    XlsxBook();
    ~XlsxBook();
    XlsxBook(const XlsxBook&) = delete;
    XlsxBook& operator=(const XlsxBook&) = delete;

    // Null when the temporary folder or the workbook could not be made.
    lxw_workbook* get() { return book_; }
    const std::string& open_error() const { return open_error_; }
    // Closes the workbook and reads its bytes; the error is the writer's text.
    std::expected<std::string, std::string> finish();

private:
    std::filesystem::path dir_;
    lxw_workbook* book_ = nullptr;
    std::string open_error_;
};

}  // namespace qm::trial_confrontation
