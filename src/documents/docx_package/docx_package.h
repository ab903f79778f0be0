// A .docx the user supplies, loaded into memory as its list of parts plus
// the text of its main document. Packages that are too large, that unpack
// to too much data, or that hold entries which could leave a folder (unsafe
// names, symbolic links) are refused whole; nothing partial comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::docx_package {

// The package itself, and all its entries' data together.
inline constexpr std::size_t kMaxDocxPackageBytes = 20'971'520;
inline constexpr std::uint64_t kMaxDocxUnpackedBytes = 209'715'200;

struct DocxPart {
    std::string name;
    std::string bytes;
};

struct DocxPackage {
    // One per file entry, in archive order; directory entries are left out.
    std::vector<DocxPart> parts;
    // The UTF-8 text of word/document.xml (its bytes stay among the parts).
    std::string document_xml;
};

// The entry name check of packages we unpack: not empty, no NUL byte, no
// leading "/", no "://", and no "." or ".." component once "\" is read as
// "/".
bool is_safe_package_entry_name(std::string_view name);

// An entry's external attributes as the ZIP reader gives them (its
// creator system and attribute word) mark a Unix symbolic link.
bool is_symbolic_link_entry(std::uint8_t creator_system, std::uint32_t external_attributes);

// The bytes of a .docx; one Chinese error text on refusal (the ZIP reader's
// or the UTF-8 decoder's own text after the colon where there is one).
std::expected<DocxPackage, std::string> open_docx_package(std::string_view bytes);

// The same from a file, read at most 20 MiB; a file that cannot be read
// answers "打开 .docx 失败: {}".
std::expected<DocxPackage, std::string> open_docx_file(const std::filesystem::path& path);

}  // namespace qm::docx_package
