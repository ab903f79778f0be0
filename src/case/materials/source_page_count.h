// The physical page count of one archived material, read only after its
// bytes were checked against the digest the archive recorded. Blocking
// file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::materials {

struct SourcePageCount {
    std::string rel_path;
    uint32_t page_count = 0;
    bool readable = false;
    std::string read_error;  // empty when readable
    bool operator==(const SourcePageCount&) const = default;
};

// {"relPath","pageCount","readable","readError","suggestions"}, the last an
// empty list: the spans are suggested by the caller, from the recognised
// text of the material.
nlohmann::ordered_json source_page_count_to_json(const SourcePageCount& count);

// Pages of the PDF at `path`; a locked, damaged or unreadable file gives the
// user's text. A document that opens but reports no pages answers 0.
std::expected<int, std::string> pdf_page_count(const std::filesystem::path& path);

// Resolves `relative_path` inside `case_root`, checks the file's stable
// SHA-256 against `expected_sha256` (ASCII case ignored) and counts a PDF's
// pages. Refusals and a changed file are messages; a file that is not a PDF
// or cannot be counted is a SourcePageCount with `readable` false.
std::expected<SourcePageCount, std::string> archive_source_page_count(const std::filesystem::path& case_root,
                                                                      std::string_view relative_path,
                                                                      std::string_view expected_sha256);

}  // namespace qm::materials
