/*
 * Looks for near-identical pictures among a case's image files and PDF pages by reducing each to a
 * 64-bit brightness fingerprint and handing the results, with any usable recognition text, to a
 * pair finder. One scan first revives fingerprints of earlier batches through a process-wide,
 * mutex-guarded cache, then walks the materials in path order from a cursor until an image or page
 * budget runs out. The JSON answer carries the next cursor and the new fingerprints in the shape
 * the request decoder accepts, so a caller can send them back. Earlier pages can be compared only
 * while the cache still holds them, since a request's own hash values are not used.
 */
#include "casework/archive/archive_near_scan.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>

#include "casework/archive/archive_image_review.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"
#include "case/materials/archive_content_checks.h"
#include "case/materials/candidate_text.h"
#include "documents/pdf/pdf.h"

namespace qm::archive {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::uint64_t kDecodeLimit = 33'554'432;  // 32 MiB of pixels
// At 72 points to the inch this renders half a pixel per point, so an A4 page comes out near 298
// by 421 pixels. That is ample for a picture that is then shrunk to 8 by 8.
constexpr std::uint32_t kRenderDpi = 36;
// Number of earlier fingerprints one request may bring into the comparison; the rest are counted
// as dropped.
constexpr std::size_t kPriorWindow = 64;
// Limits in bytes: the first for the text of a single cached page, the second for the text of all
// cached pages together.
constexpr std::size_t kCachedTextLimit = 8'192;
constexpr std::size_t kCachedTextBudget = 1'048'576;

// Expects the extension without its dot: "PDF" matches, ".pdf" does not.
bool is_pdf_extension(std::string_view ext) { return core::ascii_lower(ext) == "pdf"; }

// Compares digests regardless of letter case and surrounding whitespace, since they may come from
// stored recognition text or from a request rather than from the hash function here.
bool same_digest(std::string_view a, std::string_view b) {
    return core::ascii_lower(core::trim_unicode_whitespace(a)) == core::ascii_lower(core::trim_unicode_whitespace(b));
}

// Fills from the last digit backwards and keeps leading zeros, so the result has 16 characters
// whatever the value: 0x1f gives "000000000000001f".
std::string hex16(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
    return out;
}

// One axis of a triangle-filter resize: the weights of the source samples
// for each output sample, the kernel widened by the scale when shrinking.
std::vector<std::vector<std::pair<int, double>>> triangle_weights(int source, int target) {
    // For source 16 and target 8 the ratio and the support are both 2. Output sample 0 is centred
    // at 1.0 and takes source samples 0, 1 and 2 with raw weights 0.75, 0.75 and 0.25, which
    // become 3/7, 3/7 and 1/7 after normalising.
    const double ratio = static_cast<double>(source) / target;
    // The support stays at 1 or more, so enlarging a source of fewer than 8 samples still finds a
    // neighbour to read.
    const double support = std::max(1.0, ratio);
    std::vector<std::vector<std::pair<int, double>>> out(static_cast<std::size_t>(target));
    for (int t = 0; t < target; ++t) {
        const double centre = (t + 0.5) * ratio;
        // The window is cut at the picture's edges. Samples outside are left out rather than
        // repeated, and the normalising below makes up for their missing weight.
        const int left = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int right = std::min(source - 1, static_cast<int>(std::ceil(centre + support)));
        double sum = 0;
        for (int s = left; s <= right; ++s) {
            const double w = std::max(0.0, 1.0 - std::abs((s + 0.5 - centre) / support));
            if (w > 0) {
                out[static_cast<std::size_t>(t)].emplace_back(s, w);
                sum += w;
            }
        }
        // Guards the division below: with no weight collected, the nearest source sample is taken
        // alone.
        if (sum <= 0) {
            const int nearest = std::clamp(static_cast<int>(centre), 0, source - 1);
            out[static_cast<std::size_t>(t)] = {{nearest, 1.0}};
        } else {
            // The weights of each output sample must sum to 1, otherwise samples near the edges
            // would come out darker than the rest.
            for (auto& [s, w] : out[static_cast<std::size_t>(t)]) w /= sum;
        }
    }
    return out;
}

// Identifies a page by content instead of by file name: a renamed file keeps its cached
// fingerprints, a changed one no longer finds them. The defaulted comparison orders by root,
// digest and page, which std::map needs.
struct CacheKey {
    std::string root, digest;
    std::uint32_t page;
    auto operator<=>(const CacheKey&) const = default;
};
// Shared by all threads of the process; hold mu for any access to the other two members.
// text_bytes must equal the summed text sizes of the entries, so whoever adds, replaces or removes
// an entry adjusts it too.
struct FingerprintCache {
    std::mutex mu;
    std::map<CacheKey, CachedFingerprint> entries;
    std::size_t text_bytes = 0;
};
FingerprintCache& fingerprint_cache() {
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe. The contents last until the process ends or they are cleared.
    static FingerprintCache cache;
    return cache;
}

// One message tied to a page, used both for failures and for pages whose text could not be used.
// Page 0 stands for a whole file whose pages could not be counted.
struct Issue {
    std::string rel_path;
    std::uint32_t page;
    std::string message;
};

nlohmann::ordered_json issue_json(const Issue& i) {
    nlohmann::ordered_json out;
    out["relPath"] = i.rel_path;
    out["page"] = i.page;
    out["message"] = i.message;
    return out;
}

// The field names must match those that decode_near_scan_request reads from "prior", because these
// objects are meant to come back in a later request.
nlohmann::ordered_json prior_json(const NearScanPrior& p) {
    nlohmann::ordered_json out;
    out["relPath"] = p.rel_path;
    out["page"] = p.page;
    out["contentSha256"] = p.content_sha256;
    out["pixelHash"] = p.pixel_hash;
    return out;
}

// The comparison entries handed to the pair finder; a later entry for the
// same page replaces the earlier one.
void add_comparison_entry(std::vector<ReviewItem>& entries, ReviewItem entry) {
    // The scan adds earlier fingerprints before the current batch, so a page that occurs in both
    // is compared once, with its fresh result, and is not paired with itself.
    std::erase_if(entries, [&](const ReviewItem& e) { return e.key == entry.key && e.page == entry.page; });
    entries.push_back(std::move(entry));
}

ReviewItem new_comparison_entry(std::uint64_t fingerprint, const std::string& rel, const std::string& digest,
                                std::string text, std::uint32_t page, bool unknown) {
    ReviewItem item;
    item.key = rel;
    item.digest = digest;
    item.text = std::move(text);
    // Tells the pair finder that an empty text means "not known" rather than "the page has no
    // text".
    item.text_withheld = unknown;
    item.has_picture_hash = true;
    item.picture_hash = fingerprint;
    item.page = page;
    return item;
}

// Looks for the dot in the last path segment alone, so "a.b/file" has no extension. A leading dot
// does not count either: ".profile" gives an empty string, "x/scan.PDF" gives "pdf".
std::string extension_of(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string() : core::ascii_lower(name.substr(dot + 1));
}

std::expected<std::uint32_t, std::string> page_count_of(const fs::path& path) {
    auto n = pdf::pdf_page_count(path);
    if (!n) return std::unexpected(n.error());
    // A negative count becomes 0 instead of wrapping to a huge unsigned number; the callers treat
    // 0 as an unusable count.
    return *n < 0 ? 0u : static_cast<std::uint32_t>(*n);
}

bool is_uint32(const Json& v) {
    // The sign is tested before the upper bound. An unsigned value too large for int64 turns
    // negative in the conversion and is refused as well, and a float such as 1.0 is not accepted
    // as an integer.
    return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= std::int64_t{UINT32_MAX};
}

// Reads one mandatory member as text or as a uint32 and reports a missing or mistyped one by name.
// The type check comes before get, which would otherwise throw on a mismatch.
template <typename T>
std::expected<T, std::string> required(const Json& object, const char* key) {
    const Json* member = core::json_member(object, key, core::JsonNull::absent);
    if (member == nullptr) return std::unexpected("缺少字段 " + std::string(key));
    if constexpr (std::is_same_v<T, std::string>) {
        if (!member->is_string()) return std::unexpected("字段 " + std::string(key) + " 应为文字");
        return member->get<std::string>();
    } else {
        if (!is_uint32(*member)) return std::unexpected("字段 " + std::string(key) + " 应为非负整数");
        return static_cast<std::uint32_t>(member->get<std::int64_t>());
    }
}

}  // namespace

// Picks the files of one batch in path order, starting with the resume path itself. The budgets
// count files here, whereas scan_near_duplicates spends the PDF budget page by page. A resume path
// that is not among the PDFs and images leaves the batch empty.
std::vector<std::string> select_scan_batch(const std::vector<NearScanMaterial>& materials,
                                           const std::optional<std::string>& resume) {
    std::vector<const NearScanMaterial*> sorted;
    // Sorts pointers to avoid copying the materials; they stay valid because the caller's vector
    // outlives this call.
    for (const NearScanMaterial& m : materials) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const NearScanMaterial* a, const NearScanMaterial* b) { return a->rel_path < b->rel_path; });
    std::vector<std::string> batch;
    std::uint32_t pdfs = 0, images = 0;
    bool started = !resume;
    for (const NearScanMaterial* m : sorted) {
        const bool pdf = is_pdf_extension(m->extension);
        const bool image = export_names::is_image_extension(m->extension);
        if (!pdf && !image) continue;
        if (!started) {
            if (m->rel_path != *resume) continue;
            started = true;
        }
        // The first file over its budget ends the batch even if the other kind has room left.
        // Skipping it instead would leave a gap that a single resume path could not describe.
        if ((pdf && pdfs == kNearScanPdfBudget) || (image && images == kNearScanImageBudget)) break;
        ++(pdf ? pdfs : images);
        batch.push_back(m->rel_path);
    }
    return batch;
}

std::vector<std::string> near_duplicate_batch(const std::vector<NearScanMaterial>& materials,
                                              const std::optional<std::string>& resume) {
    std::vector<std::string> batch = select_scan_batch(materials, resume);
    // An empty batch after a resume path means the path is gone or is no longer a PDF or image, so
    // the selection starts over from the first file.
    if (resume && batch.empty()) return select_scan_batch(materials, std::nullopt);
    return batch;
}

// The caller passes the same total for a whole series of texts, so their order decides which ones
// fit. A text over either limit leaves the total untouched and yields an entry marked left_out
// with no text; a smaller one after it may still be admitted.
NearScanText admit_text_within_budget(std::string rel_path, std::string text, std::string digest, std::size_t& total) {
    NearScanText entry{std::move(rel_path), std::move(digest), {}, true};
    if (text.size() <= kNearScanTextLimit && total + text.size() <= kNearScanTextBudget) {
        total += text.size();
        entry.text = std::move(text);
        entry.left_out = false;
    }
    return entry;
}

// Average hash: the picture is shrunk to 8 by 8 grey cells, and each cell at or above the mean
// brightness sets one bit. Bit 0 is the top left cell, bit 7 the top right and bit 63 the bottom
// right. With a left half of 100 and a right half of 200 the mean is 150, each row gives f0, and
// the fingerprint is f0f0f0f0f0f0f0f0.
std::uint64_t page_fingerprint(const VolumePicture& picture) {
    const int w = picture.width, h = picture.height;
    // The buffer must hold four bytes per pixel, as the loops below index it without further
    // checks. Zero marks an unusable picture: a usable one sets at least one bit, because its
    // brightest cell cannot lie below the mean.
    if (w <= 0 || h <= 0 || picture.rgba.size() < static_cast<std::size_t>(w) * h * 4) return 0;
    const auto wx = triangle_weights(w, 8), wy = triangle_weights(h, 8);
    // Rows first: each source row shrunk to 8 samples per channel.
    std::vector<double> rows(static_cast<std::size_t>(h) * 8 * 3);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = picture.rgba.data() + static_cast<std::size_t>(y) * w * 4;
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                // Steps four bytes per sample but reads three channels, so alpha has no influence.
                // The intermediate values stay unrounded until the vertical pass is done.
                for (const auto& [s, weight] : wx[static_cast<std::size_t>(x)]) v += weight * row[s * 4 + c];
                rows[(static_cast<std::size_t>(y) * 8 + x) * 3 + c] = v;
            }
    }
    std::uint8_t grey[64];
    std::uint32_t sum = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double rgb[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c) {
                for (const auto& [s, weight] : wy[static_cast<std::size_t>(y)])
                    rgb[c] += weight * rows[(static_cast<std::size_t>(s) * 8 + x) * 3 + c];
                rgb[c] = std::clamp(std::round(rgb[c]), 0.0, 255.0);
            }
            // The three weights add up to 1, so a neutral grey keeps its value: 100, 100, 100
            // gives 100.
            const double luma = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
            grey[y * 8 + x] = static_cast<std::uint8_t>(std::clamp(std::round(luma), 0.0, 255.0));
            sum += grey[y * 8 + x];
        }
    // Integer division rounds the mean down. A uniform picture equals its mean everywhere and sets
    // all 64 bits, so blank pages of any shade share one fingerprint.
    const std::uint32_t mean = sum / 64;
    std::uint64_t bits = 0;
    for (int j = 0; j < 64; ++j)
        if (grey[j] >= mean) bits |= std::uint64_t{1} << j;
    return bits;
}

// Fingerprints a single image file, but only if its content still has the given digest. Any
// failure, from a missing decoder to an empty picture, gives nullopt without a reason.
std::optional<std::uint64_t> picture_file_fingerprint(
    const fs::path& case_root, std::string_view rel_path, std::string_view digest,
    const std::function<std::expected<VolumePicture, std::string>(const std::string& bytes, std::uint64_t max_bytes)>&
        decode) {
    if (!decode || digest.empty()) return std::nullopt;
    auto path = materials::resolve_archive_preview_file(case_root, rel_path);
    if (!path) return std::nullopt;
    auto bytes = core::read_file(*path);
    // Hashes the very bytes that are decoded next, so a file replaced in between cannot slip in.
    // This comparison is exact, without the case and whitespace tolerance of same_digest.
    if (!bytes || core::sha256_hex(*bytes) != digest) return std::nullopt;
    auto picture = decode(*bytes, kDecodeLimit);
    if (!picture || picture->width <= 0 || picture->height <= 0) return std::nullopt;
    return page_fingerprint(*picture);
}

// Releases a recognition text only if it was kept whole and is bound to the digest of the file as
// it is now. The two refusals carry a note for the user; a missing entry yields a default result
// with no explicit note.
UsableText usable_recognition_text(const NearScanText* entry, std::string_view digest) {
    if (!entry) return {};
    if (entry->left_out) return {"", true, "识别稿被截断或没有读出来，未使用正文"};
    if (!same_digest(entry->digest, digest)) return {"", true, "识别稿绑定的原件摘要与当前文件不一致，未使用正文"};
    return {entry->text, false, std::nullopt};
}

UsableText page_recognition_text(const NearScanText* entry, std::string_view digest, std::uint32_t page,
                                 std::uint32_t page_count) {
    UsableText whole = usable_recognition_text(entry, digest);
    if (whole.unknown) return whole;
    // A document of one page needs no markers, so its whole text belongs to page 1. With markers
    // present it goes through the split below like any other.
    if (page_count == 1 && page == 1 && !materials::has_page_markers(whole.text)) return whole;
    std::string text;
    bool found = false;
    for (const materials::PageMarkerPart& part : materials::split_text_by_page_markers(whole.text)) {
        // Text in front of the first marker cannot be assigned to a page and is passed over. If a
        // page number occurs twice, with "a" and then "b", the result is "a", a line break and
        // "b".
        if (!part.opened_by_marker || part.page_number != page) continue;
        if (found) text += "\n";
        text += part.text;
        found = true;
    }
    // Tests found instead of an empty text, so a page whose marker is followed by nothing counts
    // as known to be empty.
    if (!found) return {};
    return {std::move(text), false, std::nullopt};
}

// Makes different spellings of the same case folder, such as one through a symbolic link, lead to
// the same cache key. If the path cannot be resolved, the given spelling is used.
std::string canonical_path_text(const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    return core::to_valid_utf8_lossy((ec ? path : canonical).string());
}

void remember_page_fingerprint(const fs::path& case_root, std::string_view digest, std::uint32_t page,
                               std::uint64_t fingerprint, const std::string& text, bool text_unknown) {
    // The key is built before the lock is taken, which keeps the file system access of the path
    // lookup outside it.
    CacheKey key{canonical_path_text(case_root), core::ascii_lower(digest), page};
    FingerprintCache& cache = fingerprint_cache();
    std::lock_guard held(cache.mu);
    // The old entry goes first, with its bytes, so that the budget check below does not count the
    // page's former text against its new one.
    if (auto old = cache.entries.find(key); old != cache.entries.end()) {
        cache.text_bytes -= old->second.text.size();
        cache.entries.erase(old);
    }
    // Starts out as "text unknown". The fingerprint is stored in either case; the text joins it
    // only if it is known and fits both limits.
    CachedFingerprint entry{fingerprint, {}, true};
    if (!text_unknown && text.size() <= kCachedTextLimit && cache.text_bytes + text.size() <= kCachedTextBudget) {
        entry.text = text;
        entry.text_unknown = false;
        cache.text_bytes += text.size();
    }
    cache.entries.emplace(std::move(key), std::move(entry));
}

std::optional<CachedFingerprint> cached_page_fingerprint(const fs::path& case_root, std::string_view digest,
                                                         std::uint32_t page) {
    const CacheKey key{canonical_path_text(case_root), core::ascii_lower(digest), page};
    FingerprintCache& cache = fingerprint_cache();
    std::lock_guard held(cache.mu);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller can use it after another thread replaces
    // or clears the entry.
    return it->second;
}

void forget_page_fingerprints() {
    FingerprintCache& cache = fingerprint_cache();
    std::lock_guard held(cache.mu);
    cache.entries.clear();
    cache.text_bytes = 0;
}

// Turns the request JSON into a NearScanRequest or an error text. The three members are optional,
// and null counts as missing; once present, each must have the right type throughout, as one bad
// item rejects the whole request.
std::expected<NearScanRequest, std::string> decode_near_scan_request(const Json& value) {
    auto bad = [](const std::string& why) { return std::unexpected("查重请求无效：" + why); };
    if (!value.is_object()) return bad("应为对象");
    NearScanRequest request;
    if (auto c = value.find("cursor"); c != value.end() && !c->is_null()) {
        if (!c->is_object()) return bad("cursor 应为对象");
        auto rel = required<std::string>(*c, "relPath");
        if (!rel) return bad(rel.error());
        auto page = required<std::uint32_t>(*c, "page");
        if (!page) return bad(page.error());
        // Pages count from 1, so a cursor page of 0 is raised to 1.
        request.cursor = NearScanCursor{*rel, std::max<std::uint32_t>(*page, 1)};
    }
    if (auto p = value.find("prior"); p != value.end() && !p->is_null()) {
        if (!p->is_array()) return bad("prior 应为列表");
        for (const Json& item : *p) {
            if (!item.is_object()) return bad("prior 的每一项应为对象");
            auto rel = required<std::string>(item, "relPath");
            auto page = required<std::uint32_t>(item, "page");
            auto sha = required<std::string>(item, "contentSha256");
            auto hash = required<std::string>(item, "pixelHash");
            if (!rel || !page || !sha || !hash)
                return bad(!rel ? rel.error() : !page ? page.error() : !sha ? sha.error() : hash.error());
            request.prior.push_back({*rel, *page, *sha, *hash});
        }
    }
    if (auto o = value.find("priorOmitted"); o != value.end() && !o->is_null()) {
        if (!is_uint32(*o)) return bad("priorOmitted 应为非负整数");
        request.prior_omitted = static_cast<std::uint32_t>(o->get<std::int64_t>());
    }
    return request;
}

// Runs one batch and returns the answer as JSON. Problems with single files or pages become
// entries in "failures" and do not stop the scan.
nlohmann::ordered_json scan_near_duplicates(const fs::path& case_root, const std::vector<NearScanMaterial>& materials,
                                            const std::vector<NearScanText>& texts, const NearScanRequest& request,
                                            const NearScanTools& tools) {
    std::vector<NearScanMaterial> sorted = materials;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const NearScanMaterial& a, const NearScanMaterial& b) { return a.rel_path < b.rel_path; });
    std::map<std::string, const NearScanText*> text_of;
    // Keeps the first text if a path occurs twice. The map holds pointers into texts, which must
    // therefore stay unchanged during the scan.
    for (const NearScanText& t : texts) text_of.try_emplace(t.rel_path, &t);
    auto entry_for = [&](const std::string& rel) -> const NearScanText* {
        auto it = text_of.find(rel);
        return it == text_of.end() ? nullptr : it->second;
    };
    auto is_image = [](std::string_view ext) { return export_names::is_image_extension(ext); };

    std::vector<Issue> failures, unknown_text;
    std::vector<ReviewItem> entries;
    std::vector<NearScanPrior> fingerprints;
    std::uint64_t checked_images = 0, checked_pages = 0, unchecked_images = 0, unchecked_pages = 0;
    std::uint64_t reused = 0;
    // The first 64 entries take part, so the order of the list decides which ones are used. With
    // 70 entries and 5 already omitted by the caller, 6 lie beyond the window and dropped starts
    // at 11.
    const std::size_t beyond_window = request.prior.size() > kPriorWindow ? request.prior.size() - kPriorWindow : 0;
    std::uint64_t dropped = std::uint64_t{request.prior_omitted} + beyond_window;

    // Earlier fingerprints: only the ones this process computed itself for
    // the file as it is now; the hash the request carries is never trusted.
    for (std::size_t i = 0; i < std::min(request.prior.size(), kPriorWindow); ++i) {
        const NearScanPrior& p = request.prior[i];
        auto fail = [&](const char* message) { failures.push_back({p.rel_path, p.page, message}); };
        auto path = materials::resolve_archive_preview_file(case_root, p.rel_path);
        if (!path) {
            fail("旧指纹指向的材料不在本案，已丢弃。");
            continue;
        }
        auto digest = core::sha256_file_hex(*path);
        if (!digest) {
            fail("旧指纹对应的原件读不出来，已丢弃。");
            continue;
        }
        if (!same_digest(p.content_sha256, *digest)) {
            fail("原件摘要已变，旧批次结果不能对照，也不能用于排除。");
            // Of the checks in this loop only a changed digest adds to dropped; the others are
            // reported as failures alone.
            ++dropped;
            continue;
        }
        // Looked up by the digest just computed from the file, not by the one in the request.
        auto cached = cached_page_fingerprint(case_root, *digest, p.page);
        if (!cached) {
            fail("本机没有这页的已算指纹，不能对照，也不能用于排除。");
            continue;
        }
        const std::string ext = extension_of(p.rel_path);
        // Keeps its default value if the extension is neither image nor PDF, or if the page count
        // cannot be read.
        UsableText text;
        if (is_image(ext)) {
            text = usable_recognition_text(entry_for(p.rel_path), *digest);
        } else if (is_pdf_extension(ext)) {
            auto count = page_count_of(*path);
            if (count && *count > 0) text = page_recognition_text(entry_for(p.rel_path), *digest, p.page, *count);
        }
        bool flagged = false;
        if (text.unknown) {
            // The text may be unavailable now and yet have been stored with the fingerprint when
            // the page was scanned. As both belong to the same digest, the cached text can stand
            // in, and the page is flagged only if the cache has none either.
            if (cached->text_unknown) {
                unknown_text.push_back({p.rel_path, p.page, "没有完整页码标记或摘要不符，未使用该页识别正文"});
                flagged = true;
                text.text.clear();
            } else {
                text.text = cached->text;
            }
        }
        add_comparison_entry(entries,
                             new_comparison_entry(cached->fingerprint, p.rel_path, *digest, text.text, p.page, flagged));
        ++reused;
    }

    // The batch from the cursor on.
    std::optional<NearScanCursor> cursor = request.cursor;
    std::size_t start = 0;
    if (cursor) {
        auto at = std::find_if(sorted.begin(), sorted.end(),
                               [&](const NearScanMaterial& m) { return m.rel_path == cursor->rel_path; });
        if (at == sorted.end()) {
            failures.push_back({cursor->rel_path, cursor->page, "游标指向的材料已不在本案，这一批从头开始。"});
            cursor.reset();
        } else {
            start = static_cast<std::size_t>(at - sorted.begin());
        }
    }
    // Images cost one unit per file, PDFs one unit per page. Either budget running out ends the
    // batch when the next item of that kind comes up.
    std::uint32_t images_left = kNearScanImageBudget, pages_left = kNearScanPdfBudget;
    std::optional<NearScanCursor> stop;
    std::size_t stop_index = sorted.size();
    // Takes a successfully read page to its destinations: the comparison of this batch, the
    // answer's fingerprint list and the cache. Without the cache entry a later request could not
    // reuse the page.
    auto record = [&](const std::string& rel, const std::string& digest, std::uint32_t page, const VolumePicture& picture,
                      const UsableText& text, const char* unknown_message) {
        const std::uint64_t fp = page_fingerprint(picture);
        if (text.unknown) unknown_text.push_back({rel, page, unknown_message});
        add_comparison_entry(entries, new_comparison_entry(fp, rel, digest, text.unknown ? "" : text.text, page,
                                                           text.unknown));
        fingerprints.push_back({rel, page, digest, hex16(fp)});
        remember_page_fingerprint(case_root, digest, page, fp, text.text, text.unknown);
    };
    auto decode = [&](const std::expected<std::string, std::string>& bytes) -> std::expected<VolumePicture, std::string> {
        if (!bytes) return std::unexpected(bytes.error());
        if (!tools.decode) return std::unexpected(std::string("图片解码器不可用"));
        return tools.decode(*bytes, kDecodeLimit);
    };
    for (std::size_t i = start; i < sorted.size() && !stop; ++i) {
        const NearScanMaterial& m = sorted[i];
        // The cursor's page applies to the cursor's own file; every later file begins at page 1.
        const std::uint32_t first_page = (cursor && i == start) ? cursor->page : 1;
        if (is_image(m.extension)) {
            if (images_left == 0) {
                stop = NearScanCursor{m.rel_path, 1};
                stop_index = i;
                break;
            }
            // Charged before the file is touched, so unreadable images use up the budget too and a
            // batch stays bounded.
            --images_left;
            ++checked_images;
            auto fail = [&](const char* message) { failures.push_back({m.rel_path, 1, message}); };
            auto path = materials::resolve_archive_preview_file(case_root, m.rel_path);
            if (!path) {
                fail("读取路径失败，这一张没有进入候选。");
                continue;
            }
            auto digest = core::sha256_file_hex(*path);
            if (!digest) {
                fail("读取原件失败，这一张没有进入候选。");
                continue;
            }
            auto bytes = core::read_file(*path);
            auto picture = decode(bytes ? std::expected<std::string, std::string>(std::move(*bytes))
                                        : std::unexpected(bytes.error().text()));
            if (tools.after_read) tools.after_read(m.rel_path);
            // The file is hashed before reading and again after decoding. Only if both digests
            // agree can the picture be attributed to the digest it is stored under. This test
            // comes before the one on the picture, so a file that changed is reported as changed
            // and not as a decoding failure.
            auto again = core::sha256_file_hex(*path);
            if (!again) {
                fail("渲染后读不到原件，这一张结果作废。");
                continue;
            }
            if (*again != *digest) {
                fail("渲染后原件摘要已变，这一张结果作废，不能用于排除。");
                continue;
            }
            if (!picture || picture->width <= 0 || picture->height <= 0) {
                fail("这一张超过解码上限或解码失败，没有进入候选。");
                continue;
            }
            const UsableText text = usable_recognition_text(entry_for(m.rel_path), *digest);
            // Refused text is listed among the failures, but the picture still enters the
            // comparison, marked as having unknown text.
            if (text.note) fail(text.note->c_str());
            record(m.rel_path, *digest, 1, *picture, text, "没有与当前原件摘要匹配的识别稿，未使用正文");
        } else if (is_pdf_extension(m.extension)) {
            if (pages_left == 0) {
                stop = NearScanCursor{m.rel_path, first_page};
                stop_index = i;
                break;
            }
            // A PDF that cannot be opened or counted costs one page, so a long run of broken files
            // still ends the batch. The check above ensures that pages_left is at least 1 here and
            // cannot wrap.
            auto fail_whole = [&](const char* message) {
                failures.push_back({m.rel_path, first_page, message});
                --pages_left;
                ++checked_pages;
            };
            auto path = materials::resolve_archive_preview_file(case_root, m.rel_path);
            if (!path) {
                fail_whole("读取路径失败，这一份没有进入候选。");
                continue;
            }
            auto digest = core::sha256_file_hex(*path);
            if (!digest) {
                fail_whole("读取原件失败，这一份没有进入候选。");
                continue;
            }
            auto count = page_count_of(*path);
            if (!count) {
                fail_whole("读不到物理页数，这一份没有进入候选。");
                continue;
            }
            if (*count < 1) {
                fail_whole("物理页数无效，这一份没有进入候选。");
                continue;
            }
            // Only the cursor's file can get here, since other files start at page 1 and have at
            // least one page. Nothing was rendered, so no budget is charged.
            if (first_page > *count) {
                failures.push_back({m.rel_path, first_page, "游标页码超出物理页数，这一份改从下一份继续。"});
                continue;
            }
            bool noted = false;
            for (std::uint32_t page = first_page; page <= *count; ++page) {
                // Stops in the middle of a document: with 3 pages left and a PDF of 10, pages 1 to
                // 3 are checked and the cursor points to page 4. Setting stop also ends the outer
                // loop.
                if (pages_left == 0) {
                    stop = NearScanCursor{m.rel_path, page};
                    stop_index = i;
                    break;
                }
                --pages_left;
                ++checked_pages;
                auto fail = [&](const char* message) { failures.push_back({m.rel_path, page, message}); };
                auto picture = decode(pdf::render_pdf_page_image(*path, page, kRenderDpi));
                if (tools.after_read) tools.after_read(m.rel_path);
                // Hashes the whole file again after each page, because the renderer opens it by
                // path and it could change between two pages.
                auto again = core::sha256_file_hex(*path);
                if (!again) {
                    fail("渲染后读不到原件，这一页结果作废。");
                    continue;
                }
                if (*again != *digest) {
                    fail("渲染后原件摘要已变，这一页结果作废，不能用于排除。");
                    continue;
                }
                if (!picture || picture->width <= 0 || picture->height <= 0) {
                    fail("这一页渲染失败，没有进入候选。");
                    continue;
                }
                const UsableText text = page_recognition_text(entry_for(m.rel_path), *digest, page, *count);
                // The reason for refusing the text concerns the entire document, so it is reported
                // once per PDF, while each affected page still appears in unknownText.
                if (text.note && !noted) {
                    fail(text.note->c_str());
                    noted = true;
                }
                record(m.rel_path, *digest, page, *picture, text, "没有完整页码标记，未使用该页识别正文");
            }
        }
    }

    // What is left after the stop point.
    if (stop) {
        // Counts what remains without rendering anything. PDFs must be opened for their page
        // count; one that fails is listed with page 0 and adds nothing to the totals.
        for (std::size_t i = stop_index; i < sorted.size(); ++i) {
            const NearScanMaterial& m = sorted[i];
            if (is_image(m.extension)) {
                ++unchecked_images;
            } else if (is_pdf_extension(m.extension)) {
                auto path = materials::resolve_archive_preview_file(case_root, m.rel_path);
                if (!path) {
                    failures.push_back({m.rel_path, 0, "还没检查：路径读不出来。"});
                    continue;
                }
                auto count = page_count_of(*path);
                if (!count || *count < 1) {
                    failures.push_back({m.rel_path, 0, "还没检查：读不到页数。"});
                    continue;
                }
                // The stopped file counts from its cursor page, both ends included: page 4 of 10
                // leaves 7. The comparison below keeps the unsigned subtraction from wrapping.
                const std::uint32_t from = i == stop_index ? stop->page : 1;
                if (from <= *count) unchecked_pages += *count - from + 1;
            }
        }
    }

    // Compares earlier and current entries together, which is how duplicates across batches are
    // found. Sorting by both paths and pages gives the hints a fixed order.
    std::vector<DuplicatePairNote> pairs = review_duplicate_pairs(entries);
    std::stable_sort(pairs.begin(), pairs.end(), [](const DuplicatePairNote& a, const DuplicatePairNote& b) {
        return std::tie(a.left, a.left_page, a.right, a.right_page) < std::tie(b.left, b.left_page, b.right, b.right_page);
    });

    // Counters run in 64 bits and are capped at the uint32 maximum for output instead of wrapping.
    const auto n32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
    std::string note = "本批检查图片 " + std::to_string(checked_images) + " 张、PDF " + std::to_string(checked_pages) +
                       " 页。尚未检查图片 " + std::to_string(unchecked_images) + " 张、PDF " +
                       std::to_string(unchecked_pages) + " 页。读取或渲染失败 " + std::to_string(failures.size()) +
                       " 条。跨批复用指纹 " + std::to_string(reused) + " 条，因摘要不符或超上限丢弃 " +
                       std::to_string(dropped) + " 条。";
    if (beyond_window > 0 || request.prior_omitted != 0) {
        note += "\n仅最近 " + std::to_string(kPriorWindow) + " 条与本批比对，更早 " +
                std::to_string(std::uint64_t{request.prior_omitted} + beyond_window) + " 条未参与。这不是全历史全配对。";
    }
    // A remaining cursor takes precedence over the other wordings. A run that began at a cursor
    // makes no claim about the pages before it, even if it reaches the end.
    if (stop) {
        note += "下一批从「" + stop->rel_path + "」第 " + std::to_string(stop->page) + " 页继续。这一批不是全覆盖。";
    } else if (request.cursor) {
        note += "这一批从指定位置续查到末尾，不能当成从第一页起的全覆盖。";
    } else if (unchecked_images == 0 && unchecked_pages == 0) {
        note += "从本案第一份材料查到末尾，仍只比较画面哈希，不会自动排除。";
    } else {
        note += "这一批不是全覆盖。";
    }

    nlohmann::ordered_json out;
    nlohmann::ordered_json hints = nlohmann::ordered_json::array();
    for (const DuplicatePairNote& n : pairs) {
        nlohmann::ordered_json h;
        h["left"] = n.left;
        h["right"] = n.right;
        h["leftPage"] = n.left_page;
        h["rightPage"] = n.right_page;
        h["reason"] = n.note;
        // Constant on purpose of the contract: a hint is a suggestion for a person, and no result
        // of this scan excludes a file by itself.
        h["autoExclude"] = false;
        h["leftSha"] = n.left_digest;
        h["rightSha"] = n.right_digest;
        h["relatedOnly"] = n.partial_overlap;
        hints.push_back(std::move(h));
    }
    out["hints"] = std::move(hints);
    out["checkedImages"] = n32(checked_images);
    out["checkedPages"] = n32(checked_pages);
    out["uncheckedImages"] = n32(unchecked_images);
    out["uncheckedPages"] = n32(unchecked_pages);
    out["failures"] = nlohmann::ordered_json::array();
    for (const Issue& i : failures) out["failures"].push_back(issue_json(i));
    out["unknownText"] = nlohmann::ordered_json::array();
    for (const Issue& i : unknown_text) out["unknownText"].push_back(issue_json(i));
    if (stop) {
        // Same fields as the request's cursor, so the caller can pass the object back unchanged;
        // null means that the end of the list was reached.
        nlohmann::ordered_json c;
        c["relPath"] = stop->rel_path;
        c["page"] = stop->page;
        out["nextCursor"] = std::move(c);
    } else {
        out["nextCursor"] = nullptr;
    }
    out["coverageNote"] = note;
    out["reusedPrior"] = n32(reused);
    out["droppedPrior"] = n32(dropped);
    // Holds the pages fingerprinted in this batch, not the reused ones, so a caller who wants to
    // keep older entries has to carry them along.
    out["fingerprints"] = nlohmann::ordered_json::array();
    for (const NearScanPrior& p : fingerprints) out["fingerprints"].push_back(prior_json(p));
    return out;
}

}  // namespace qm::archive
