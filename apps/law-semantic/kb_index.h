// The knowledge-base side of the semantic service: the Markdown files under
// the root (ignored folders and links left out), cut into passages of a few
// hundred bytes at paragraph and sentence ends, each passage a latent vector
// in the basis of the law index. Passages are reported by byte offsets into
// their file and the file's SHA-256, so the program can check that the text
// it shows is the text that was indexed. The index is kept in
// data/kb-semantic-<root fingerprint>.db; a refresh re-reads the root and
// reuses the vectors of files whose content did not change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law_index.h"

namespace qm::law_semantic_service {

inline constexpr std::size_t kPassageTargetBytes = 800;
inline constexpr std::size_t kPassageMaxBytes = 1200;

struct PassageSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
// Cuts a text into passages: paragraphs gathered up to the target size,
// long ones cut after a sentence end (or at a character boundary), white
// space at both ends left out; empty passages are dropped.
std::vector<PassageSpan> cut_passages(std::string_view text);

struct KbPassage {
    std::string path;       // relative to the root, "/" separators
    std::string file_hash;  // SHA-256 of the whole file, lower-case hex
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct KbIndex {
    std::string root_hash;
    std::string basis_id;
    std::uint64_t files = 0;
    std::vector<KbPassage> passages;
    RowMatrix vectors;  // passages x dims, unit rows
};

// One knowledge-base file as read for indexing.
struct KbFileRead {
    std::string path;
    std::string text;
};
// The indexable files under the root, in path order.
std::vector<KbFileRead> read_kb_files(const std::filesystem::path& root);

// Indexes the root in the basis of `law`; `previous` (same basis) lends the
// vectors of unchanged files.
KbIndex build_kb_index(const std::filesystem::path& root, const LawIndex& law, const LsaMethodFiles& method,
                       const KbIndex* previous);
// The index file of a root in the service folder.
std::filesystem::path kb_index_file(const std::filesystem::path& home, std::string_view root_hash);
std::expected<void, std::string> save_kb_index(const KbIndex& index, const std::filesystem::path& file);
std::optional<KbIndex> load_kb_index(const std::filesystem::path& file);

}  // namespace qm::law_semantic_service
