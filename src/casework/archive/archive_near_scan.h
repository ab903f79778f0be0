// The near-duplicate scan of a case's materials, one batch per request: a
// 64-bit picture fingerprint for every picture and PDF page of the batch,
// compared with the fingerprints this process computed in earlier batches,
// and the pairs that look alike handed back as hints. The scan never
// excludes anything; the front end carries the cursor and the earlier
// fingerprints from one batch to the next.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_volume_binding.h"
#include "foundation/core/json.h"

namespace qm::archive {

// --- batches and the text budget --------------------------------------------------

inline constexpr std::uint32_t kNearScanPdfBudget = 24;    // PDF files per batch, and pages per scan
inline constexpr std::uint32_t kNearScanImageBudget = 40;  // pictures per batch
inline constexpr std::size_t kNearScanTextLimit = 262'144;
inline constexpr std::size_t kNearScanTextBudget = 1'048'576;

struct NearScanMaterial {
    std::string rel_path;   // compared byte for byte
    std::string extension;  // without the dot
};

// From the resume point on (inclusive), at most 24 PDFs and 40 pictures, by
// path; other kinds are never taken.
std::vector<std::string> select_scan_batch(const std::vector<NearScanMaterial>& materials,
                                           const std::optional<std::string>& resume);
// The same, from the beginning when the resume point names no material.
std::vector<std::string> near_duplicate_batch(const std::vector<NearScanMaterial>& materials,
                                              const std::optional<std::string>& resume);

// A material's recognised text as the scan may use it. `digest` is the
// digest of the original the text was made from; `left_out` marks a text
// that was cut or not read.
struct NearScanText {
    std::string rel_path;
    std::string digest;
    std::string text;
    bool left_out = false;
};
// The text when it fits within 262,144 bytes and the running total within
// 1,048,576; otherwise an empty text marked left out. The total grows only
// by an admitted text.
NearScanText admit_text_within_budget(std::string rel_path, std::string text, std::string digest, std::size_t& total);

// --- fingerprints --------------------------------------------------------------

// The picture at 8 × 8 (bilinear), grey by luma; bit j set when pixel j (row
// order from the top left) is at least the mean.
std::uint64_t page_fingerprint(const VolumePicture& picture);

struct UsableText {
    std::string text;
    bool unknown = true;
    std::optional<std::string> note;
};
// The text of a picture's entry when it is whole and made from the file as
// it is now.
UsableText usable_recognition_text(const NearScanText* entry, std::string_view digest);
// The same for one page of a PDF of `page_count` pages, cut out at the page
// markers; a one-page PDF's text without markers is its page's text.
UsableText page_recognition_text(const NearScanText* entry, std::string_view digest, std::uint32_t page,
                                 std::uint32_t page_count);

// The process-wide cache of computed fingerprints, keyed by case root,
// file digest and page; texts only while they stay small.
struct CachedFingerprint {
    std::uint64_t fingerprint = 0;
    std::string text;
    bool text_unknown = true;
};
void remember_page_fingerprint(const std::filesystem::path& case_root, std::string_view digest, std::uint32_t page,
                               std::uint64_t fingerprint, const std::string& text, bool text_unknown);
std::optional<CachedFingerprint> cached_page_fingerprint(const std::filesystem::path& case_root,
                                                         std::string_view digest, std::uint32_t page);
// Empties the cache (tests).
void forget_page_fingerprints();
std::string canonical_path_text(const std::filesystem::path& path);

// --- the scan ------------------------------------------------------------------

struct NearScanCursor {
    std::string rel_path;
    std::uint32_t page = 1;
};
struct NearScanPrior {
    std::string rel_path;
    std::uint32_t page = 1;
    std::string content_sha256;
    std::string pixel_hash;
};
struct NearScanRequest {
    std::optional<NearScanCursor> cursor;
    std::vector<NearScanPrior> prior;
    std::uint32_t prior_omitted = 0;
};
// The request as the front end sends it; the reader's text on failure.
std::expected<NearScanRequest, std::string> decode_near_scan_request(const core::Json& value);

// The fingerprint of one picture file of the case, from bytes whose digest is
// `digest`; none when the file cannot be read, has changed or does not decode.
std::optional<std::uint64_t> picture_file_fingerprint(
    const std::filesystem::path& case_root, std::string_view rel_path, std::string_view digest,
    const std::function<std::expected<VolumePicture, std::string>(const std::string& bytes, std::uint64_t max_bytes)>&
        decode);

struct NearScanTools {
    // A picture file's bytes decoded, refusing one whose pixels would take
    // more than `max_bytes`.
    std::function<std::expected<VolumePicture, std::string>(const std::string& bytes, std::uint64_t max_bytes)>
        decode;
    // Runs after a file is read for its fingerprint (tests change it here).
    std::function<void(const std::string& rel_path)> after_read;
};

// One batch from the request's cursor: the NearScanResult, keys in order.
nlohmann::ordered_json scan_near_duplicates(const std::filesystem::path& case_root,
                                            const std::vector<NearScanMaterial>& materials,
                                            const std::vector<NearScanText>& texts, const NearScanRequest& request,
                                            const NearScanTools& tools);

}  // namespace qm::archive
