// A password-protected PDF for the tests of the modules that open, unlock
// or route locked files. Kept apart from pdf_test_support.h so that only the
// tests that need it include qpdf.
#pragma once

// qpdf's smart pointers as std::shared_ptr, as the pdf module builds them.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <memory>
#include <string>

#include "documents/pdf/pdf_test_support.h"

namespace qm::pdf::testing {

// A PDF with one page of text that opens only with `password` (AES-256);
// `scratch` is where its unprotected form is written first.
inline std::string locked_pdf(const std::filesystem::path& scratch, const std::string& password) {
    write_test_pdf(scratch, {{595, 842, "Loan agreement"}});
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(scratch.c_str());
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setR6EncryptionParameters(password.c_str(), (password + "-owner").c_str(), true, true, true, true, true, true,
                                qpdf_r3p_full, true);
    w.write();
    std::unique_ptr<Buffer> b(w.getBuffer());
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

}  // namespace qm::pdf::testing
