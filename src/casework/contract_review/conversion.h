// Old-format Word files (.doc) turned into .docx before a review, by
// LibreOffice's converter: one user profile and one output folder per call
// (so two conversions never share a profile lock or an output name), and a
// time limit after which the converter's whole process group is stopped.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::contract_review {

struct ConversionOptions {
    std::chrono::milliseconds timeout{120'000};
    // The folder the per-call folders go under; the system's temporary
    // folder when unset.
    std::optional<std::filesystem::path> temp_root;
    // The program search path for the converter; inherited when unset.
    std::optional<std::string> search_path;
};

// The path of the converted .docx.
std::expected<std::filesystem::path, std::string> convert_doc_to_docx(const std::filesystem::path& source,
                                                                      const ConversionOptions& options = {});
// The converted .docx as standard Base64.
std::expected<std::string, std::string> convert_doc_to_docx_bytes(const std::filesystem::path& source,
                                                                  const ConversionOptions& options = {});

}  // namespace qm::contract_review
