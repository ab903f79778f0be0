// The user's own recognition box behind its gateway: reading its answers,
// and the chunked run over a long PDF with the resumable chunk cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/gateway.h"
#include "case/ocr/ocr_internal.h"

namespace qm::ocr {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The tag is the same for splitting, caching and uploading, so one search of the diagnostic log
// gives the whole story of a chunked run.
void log_chunk(std::string line) { base::append_diagnostic_log_line("[ocr-chunk] " + std::move(line)); }

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// A file whose size can't be read counts as 0 bytes instead of raising an error. For a chunk this
// merely lowers the logged totals and the upload time limit.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Log lines carry the file name alone, not the folder it lies in, with a fixed word when no name
// text can be had.
std::string name_for_log(const fs::path& path) {
    auto n = ocr_engines::file_name_text(path);
    return n ? *n : std::string("<unnamed>");
}

}  // namespace

std::string_view gateway_failure_kind_name(GatewayFailureKind k) {
    switch (k) {
        case GatewayFailureKind::Retryable: return "Retryable";
        case GatewayFailureKind::Fatal: return "Fatal";
        case GatewayFailureKind::ChunkOnly: return "ChunkOnly";
    }
    // Reached when the value is none of the three enumerators, which a cast could produce. It
    // gives the same name as the kind a fresh GatewayFailure starts with.
    return "ChunkOnly";
}

// ---------------------------------------------------------------- answers

bool same_origin(std::string_view a, std::string_view b) {
    auto sa = core::parse_url_shape(core::trim(a));
    auto sb = core::parse_url_shape(core::trim(b));
    // An address that doesn't parse or has no host matches nothing, not even itself.
    if (!sa || !sb || sa->host.empty() || sb->host.empty()) return false;
    auto port_of = [](const core::UrlShape& s) -> std::optional<std::uint16_t> {
        if (s.port) return s.port;
        if (s.scheme == "http") return 80;
        if (s.scheme == "https") return 443;
        return std::nullopt;
    };
    return sa->scheme == sb->scheme && ascii_lower(sa->host) == ascii_lower(sb->host) &&
           port_of(*sa) == port_of(*sb);
}

// Sorts an HTTP error status by how far its damage reaches. Fatal ends the run at once, Retryable
// allows further attempts, and ChunkOnly gives up this chunk and goes on to the next. The message
// is not masked here; the run does that before it logs or returns anything.
GatewayFailure classify_gateway_answer(std::uint16_t status, std::string_view body, bool via_hub,
                                       std::optional<std::chrono::seconds> retry_after) {
    GatewayFailure f;
    f.message = ocr_engines::local_box_status_error_text(status, body, via_hub);
    f.reason = gateway_reason(body);
    f.retry_after = retry_after;
    f.status = status;
    switch (status) {
        case 401:
        case 403: f.kind = GatewayFailureKind::Fatal; break;
        // These two say the gateway as a whole is refusing work. With gateway_down set, the run
        // stops once the retries are used up, because later chunks would meet the same refusal.
        case 429:
        case 503:
            f.kind = GatewayFailureKind::Retryable;
            f.gateway_down = true;
            break;
        // Also retried, but without gateway_down: if the third attempt fails too, just this
        // chunk's pages are lost and the run continues.
        case 500:
        case 502:
        case 504: f.kind = GatewayFailureKind::Retryable; break;
        // Any other status, such as 400 or 413, is taken as an objection to this upload, so
        // sending the same bytes again is not tried.
        default: f.kind = GatewayFailureKind::ChunkOnly; break;
    }
    return f;
}

// ---------------------------------------------------------------- splitting

bool should_chunk_for_gateway(const fs::path& path, std::uint64_t size, const PdfTools& pdf) {
    // Size is tested first, so a file above 20 MiB is chunked without its pages being counted
    // here. Exactly 20 MiB, like exactly 32 pages below, still goes up whole.
    if (size > 20ull * 1024 * 1024) return true;
    if (!pdf.page_count) return false;
    auto pages = pdf.page_count(path);
    // A failed count isn't an error at this point: the file is small enough to be sent in one
    // piece.
    if (!pages) {
        log_chunk("数页失败，按整份上传处理: " + pages.error());
        return false;
    }
    return *pages > 32;
}

namespace {

// Deletes the folder holding the chunk files and ignores failures. It also runs from a destructor
// during the run, so it uses the error_code overload, which reports file system errors without
// throwing.
void remove_split(const SplitPdf& split) {
    std::error_code ec;
    if (!split.folder.empty()) fs::remove_all(split.folder, ec);
}

}  // namespace

// Has three outcomes: an error ends the recognition, an empty optional tells the caller to send
// the file whole, and a SplitPdf hands over chunk files whose folder the caller must remove.
std::expected<std::optional<SplitPdf>, std::string> split_for_gateway(const fs::path& path, const PdfTools& pdf) {
    std::error_code ec;
    const auto size_raw = fs::file_size(path, ec);
    if (ec) return std::unexpected("读取待切块 PDF 信息失败:" + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    const std::uint64_t size = size_raw;
    if (!pdf.page_count || !pdf.split) return std::unexpected(std::string("PDF 模块不可用，无法切块"));
    auto counted = pdf.page_count(path);
    if (!counted) return std::unexpected(counted.error());
    const std::int64_t p = std::max(1, *counted);
    // The number of 10 MiB portions in the file, rounded up and at least 1, so that an empty file
    // can't cause a division by zero below.
    const std::int64_t n_size = std::max<std::int64_t>(1, static_cast<std::int64_t>((size + 10'485'759) / 10'485'760));
    // Pages per chunk: enough to need about 40 chunks at most, and enough to spread the pages over
    // the size portions. For 100 pages and 45 MiB, n_size is 5, the two candidates are 3 and 20,
    // and chunks get 20 pages.
    std::int64_t per = std::max<std::int64_t>({1, (p + 39) / 40, (p + n_size - 1) / n_size});
    // The 32-page ceiling wins over the aim of 40 chunks: 2000 pages would ask for 50 pages each,
    // get 32, and so need at least 63 chunks.
    per = std::min<std::int64_t>(per, 32);
    auto split = pdf.split(path, 157'286'400, static_cast<std::int32_t>(per));
    if (!split) return std::unexpected(split.error());
    std::uint64_t saved = 0;
    const std::size_t n = split->chunks.size();
    if (pdf.trim) {
        for (std::size_t i = 0; i < n; ++i) {
            auto t = pdf.trim(split->chunks[i].path);
            // Trimming is optional. A chunk that can't be trimmed is logged and the split goes on
            // with it.
            if (!t) {
                log_chunk("trim chunk=" + std::to_string(i + 1) + "/" + std::to_string(n) + " failed: " + t.error());
                continue;
            }
            // The comparison keeps a chunk that grew from wrapping the unsigned sum around.
            if (t->first > t->second) saved += t->first - t->second;
        }
    }
    // Measured after trimming, since these are the bytes that would really be uploaded.
    std::uint64_t total = 0, largest = 0;
    for (const auto& c : split->chunks) {
        const auto s = file_size_or_zero(c.path);
        total += s;
        largest = std::max(largest, s);
    }
    // The divisor is raised to 1 for an empty source so the ratio stays finite.
    const double ratio = static_cast<double>(total) / static_cast<double>(size == 0 ? 1 : size);
    log_chunk("split source_bytes=" + std::to_string(size) + " chunks_total=" + std::to_string(total) +
              " ratio=" + two_decimals(ratio) + " trimmed_saved=" + std::to_string(saved) +
              " largest_chunk=" + std::to_string(largest));
    // Shared resources copied into each chunk can make the parts far bigger than the source. Both
    // tests must hold: 30 MiB growing to 48 MiB is a ratio of 1.6 but just 18 MiB more, so the
    // chunks are kept; growing to 55 MiB sends the file whole.
    if (static_cast<double>(total) > 1.5 * static_cast<double>(size) && total > size + 20'971'520) {
        log_chunk("fallback=whole reason=inflation ratio=" + two_decimals(ratio));
        // The caller receives no SplitPdf in this case, so the folder has to be removed here.
        remove_split(*split);
        return std::optional<SplitPdf>();
    }
    return std::optional<SplitPdf>(std::move(*split));
}

// ---------------------------------------------------------------- the chunk cache

namespace {

// A handle to a folder whose manifest matches the current split. It has no destructor that deletes
// anything: the folder must outlive a stopped run so the next one can resume from it.
struct ChunkCache {
    fs::path folder;
};

// Describes how the PDF was cut. Equality decides whether cached chunks may be reused, because
// their file names are page ranges and mean nothing under a different cut.
struct Manifest {
    std::int32_t total_pages = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> chunks;
    bool operator==(const Manifest&) const = default;
};

// Reads in 64 KiB steps and gives up once the content passes the cap, so an oversized file costs
// bounded memory. The last, short read sets the stream's end state but its bytes are still
// appended through gcount.
std::optional<std::string> read_small_file(const fs::path& p, std::uint64_t cap) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<std::size_t>(in.gcount()));
        if (out.size() > cap) return std::nullopt;
    }
    return out;
}

// The chunk cache files are ours, but a damaged file must never stop a run.
constexpr std::uint64_t kCacheFileCap = 256ull * 1024 * 1024;

// Any missing, unparseable or wrongly typed part makes the whole manifest count as absent, which
// leads open_chunk_cache to rebuild the folder.
std::optional<Manifest> read_manifest(const fs::path& p) {
    auto text = read_small_file(p, kCacheFileCap);
    if (!text) return std::nullopt;
    auto j = core::parse_json(*text);
    if (!j || !j->is_object() || !j->contains("total_pages") || !j->contains("chunks")) return std::nullopt;
    const Json& tp = (*j)["total_pages"];
    const Json& ch = (*j)["chunks"];
    if (!tp.is_number_integer() || !ch.is_array()) return std::nullopt;
    Manifest m;
    m.total_pages = tp.get<std::int32_t>();
    for (const auto& pair : ch) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
            return std::nullopt;
        m.chunks.emplace_back(pair[0].get<std::int32_t>(), pair[1].get<std::int32_t>());
    }
    return m;
}

// Written through a temporary named like the target with its extension
// replaced by ".<uuid>.tmp", then renamed over it.
std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path tmp = target;
    tmp.replace_extension("." + core::new_uuid_v4() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected("创建临时文件失败: " + tmp.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return std::unexpected("写入临时文件失败: " + tmp.string());
        }
    }
    std::error_code ec;
    // Readers see either the old file or the complete new one. When the rename fails, the
    // temporary is removed so that it doesn't pile up in the cache folder.
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ig;
        fs::remove(tmp, ig);
        return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    return {};
}

// Writes the shape read_manifest checks for, for example total_pages 70 with chunks
// [[1,32],[33,64],[65,70]]. Change the two together.
std::string manifest_json(const Manifest& m) {
    Json j = Json::object();
    j["total_pages"] = m.total_pages;
    Json arr = Json::array();
    for (auto [a, b] : m.chunks) arr.push_back(Json::array({a, b}));
    j["chunks"] = std::move(arr);
    return core::to_json_text(j);
}

// Compares whole path components after resolving links and dots, so "/tmp2/a.pdf" isn't taken to
// be inside "/tmp" as a plain text prefix test would have it.
bool is_inside(const fs::path& child, const fs::path& parent) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(child, ec);
    const fs::path p = fs::weakly_canonical(parent, ec);
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
        // A trailing separator on the parent yields an empty last component, which has no
        // counterpart in the child.
        if (pi->empty()) continue;
        if (ci == c.end() || *ci != *pi) return false;
    }
    return true;
}

// Why there is no cache folder: no app identity, or no data root.
struct CacheRootMissing {
    bool no_app_identity = false;
    std::string detail;
};

std::expected<fs::path, CacheRootMissing> default_cache_root() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected(CacheRootMissing{true, variant.error().text()});
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected(CacheRootMissing{false, root.error().text()});
    return base::build_v5_paths(*root, *variant).v5_dir / "ocr-chunk-cache";
}

// Removes cache folders not modified for 604,800 seconds, which is 7 days. Failures are logged and
// don't stop the sweep or the run.
void sweep_cache_root(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        // Links are skipped first, because the directory test follows them and would accept a link
        // to a folder elsewhere.
        if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
        const auto mtime = it->last_write_time(e2);
        if (e2 || now - mtime < std::chrono::seconds(604'800)) continue;
        fs::remove_all(it->path(), e2);
        if (e2) log_chunk("清理过期缓存失败: " + e2.message());
        else ++removed;
    }
    if (removed > 0) log_chunk("清掉 " + std::to_string(removed) + " 个过期缓存条目");
}

// Finds or prepares the cache folder for this source and this cut. The cache is merely an aid:
// each obstacle yields an empty result, and the run then goes on without resuming.
std::optional<ChunkCache> open_chunk_cache(const fs::path& source, const Manifest& wanted, const GatewayOptions& o) {
    std::error_code ec;
    const fs::path temp = o.temp_root ? *o.temp_root : fs::temp_directory_path(ec);
    // The key depends on the path and the modification time, so a temporary copy made anew under
    // another name would not find its earlier entry.
    if (!temp.empty() && is_inside(source, temp)) {
        log_chunk("输入是临时副本，不使用断点缓存");
        return std::nullopt;
    }
    if (!fs::exists(source, ec)) return std::nullopt;
    fs::path root;
    if (o.cache_root) {
        root = *o.cache_root;
    } else {
        auto r = default_cache_root();
        if (!r) {
            if (r.error().no_app_identity)
                log_chunk("无应用身份，不使用断点缓存: " + r.error().detail);
            else
                log_chunk("拿不到数据根，不使用断点缓存: " + r.error().detail);
            return std::nullopt;
        }
        root = *r;
    }
    // Runs before the lookup, so an entry past its age is dropped even if it belongs to this very
    // file.
    sweep_cache_root(root);
    const std::string key = chunk_cache_key(source);
    auto fail = [](std::string why) -> std::optional<ChunkCache> {
        log_chunk("打开断点缓存失败，不使用: " + why);
        return std::nullopt;
    };
    // The key becomes a folder name that may be passed to remove_all below. An empty key would
    // name the cache root itself, and separators or dots could lead out of it.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
        return fail("缓存 key 不合法");
    const fs::path folder = root / key;
    if (auto m = read_manifest(folder / "manifest.json"); m && *m == wanted) {
        // Touch the folder so the sweep measures from the last use.
        fs::last_write_time(folder, fs::file_time_type::clock::now(), ec);
        return ChunkCache{folder};
    }
    // The folder exists but its manifest is damaged or describes another cut. Its chunks are
    // thrown away before the new manifest is written, so that old page ranges can't be mixed with
    // new ones.
    if (fs::exists(folder, ec)) {
        fs::remove_all(folder, ec);
        if (ec) return fail("清空旧缓存失败: " + ec.message());
    }
    fs::create_directories(folder, ec);
    if (ec) return fail("创建缓存目录失败: " + ec.message());
    // Written before any chunk is stored. Without a matching manifest the next run would clear the
    // folder and lose the stored chunks.
    if (auto w = write_file_atomically(folder / "manifest.json", manifest_json(wanted)); !w)
        return fail("写缓存 manifest 失败: " + w.error());
    return ChunkCache{folder};
}

// An empty result is a cache miss, and the chunk is simply uploaded again. That covers an
// unreadable file, bad JSON and a text that is nothing but whitespace.
std::optional<CachedChunk> load_cached_chunk(const ChunkCache& cache, std::int32_t first, std::int32_t last) {
    auto text = read_small_file(cache.folder / chunk_cache_file_name(first, last), kCacheFileCap);
    if (!text) return std::nullopt;
    auto j = core::parse_json(*text);
    if (!j || !j->is_object() || !j->contains("text") || !(*j)["text"].is_string()) return std::nullopt;
    CachedChunk c;
    c.text = (*j)["text"].get<std::string>();
    if (core::trim_unicode_whitespace(c.text).empty()) return std::nullopt;
    // The fields beyond the text are optional: when absent or of the wrong type they keep their
    // defaults, and non-integer entries in the page list are passed over.
    if (j->contains("failed_pages") && (*j)["failed_pages"].is_array())
        for (const auto& v : (*j)["failed_pages"])
            if (v.is_number_integer()) c.failed_pages.push_back(v.get<std::int32_t>());
    if (j->contains("covers_whole") && (*j)["covers_whole"].is_boolean()) c.covers_whole = (*j)["covers_whole"].get<bool>();
    if (j->contains("doubtful_lines")) c.doubtful = materials::doubtful_lines_from_json(core::to_json_text((*j)["doubtful_lines"]));
    return c;
}

// The caller stores a chunk after its pages and doubtful lines have been renumbered for the whole
// file, so a later hit needs no shifting.
std::expected<void, std::string> store_cached_chunk(const ChunkCache& cache, std::int32_t first, std::int32_t last,
                                                    const CachedChunk& chunk) {
    Json j = Json::object();
    j["text"] = chunk.text;
    j["failed_pages"] = chunk.failed_pages;
    j["covers_whole"] = chunk.covers_whole;
    if (!chunk.doubtful.empty()) j["doubtful_lines"] = Json::parse(materials::doubtful_lines_json(chunk.doubtful));
    return write_file_atomically(cache.folder / chunk_cache_file_name(first, last), core::to_json_text(j));
}

// Called when the run ends without a failed page, as there is nothing left to resume.
void clear_chunk_cache(const ChunkCache& cache) {
    std::error_code ec;
    fs::remove_all(cache.folder, ec);
    if (ec) log_chunk("清理缓存目录失败: " + ec.message());
}

}  // namespace

// Identifies the source by path, size and modification time, without reading its content. Editing
// or moving the file gives a new key, and the old entry is left for the sweep.
std::string chunk_cache_key(const fs::path& source) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    const auto mtime = fs::last_write_time(source, ec);
    std::int64_t nanos = 0;
    if (!ec) {
        const auto sys = std::chrono::file_clock::to_sys(mtime);
        // A time before 1970 would be negative and is counted as 0.
        nanos = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
    }
    std::string material = core::to_valid_utf8_lossy(source.string());
    // The zero bytes keep the fields apart. Without them, path "a1" with size 2 and path "a" with
    // size 12 would begin with the same text.
    material.push_back('\0');
    material += std::to_string(ec ? 0 : size);
    material.push_back('\0');
    material += std::to_string(nanos);
    // The first 32 hex digits, or 128 bits of the hash, give a short folder name that passes the
    // letters-and-digits check in open_chunk_cache.
    return core::sha256_hex(material).substr(0, 32);
}

// Pages 33 to 64 give "chunk-00033-00064.json". Five digits is a minimum width, so larger page
// numbers aren't cut off.
fs::path chunk_cache_file_name(std::int32_t first, std::int32_t last) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "chunk-%05d-%05d.json", first, last);
    return buf;
}

// A wait named by the gateway takes precedence but is held to 300 seconds. Otherwise the wait
// triples: 15 seconds after attempt 1 and 45 after attempt 2, the last one the run waits for.
std::chrono::seconds chunk_retry_delay(const GatewayFailure& failure, int attempt) {
    if (failure.retry_after) return std::min(*failure.retry_after, std::chrono::seconds(300));
    std::int64_t d = 15;
    for (int i = 1; i < attempt; ++i) d *= 3;
    return std::chrono::seconds(d);
}

// ---------------------------------------------------------------- the run

namespace {

struct GatewayTarget {
    std::string url;
    bool hub = false;
    std::optional<std::string> key;
};

// No HTTP answer arrived, so the status stays empty. A failed connection counts as the gateway
// being down and ends the run after the retries; other request failures cost just the chunk.
GatewayFailure failure_of_request(const ocr_engines::ReradIviError& e) {
    GatewayFailure f;
    f.message = e.message;
    f.kind = GatewayFailureKind::Retryable;
    f.gateway_down = e.connect_failed;
    return f;
}

// Error texts may repeat what was sent, so the key is masked before a message reaches the log or
// the caller.
std::string mask(std::string text, const GatewayTarget& t) {
    return t.key ? mask_secret(std::move(text), *t.key) : text;
}

// Sends the file in one request, with no retry and no cache. The budget has lower bounds: 100
// seconds stays 100 for the client timeout but becomes 180 for the request timeout.
std::expected<RecognisedText, std::string> send_whole(const GatewayTarget& target, const fs::path& path,
                                                   std::uint64_t budget_secs, const GatewayOptions& o) {
    ocr_engines::LocalBoxUpload up;
    up.path = path;
    up.url = target.url;
    up.api_key = target.key;
    up.client_timeout = std::chrono::seconds(std::max<std::uint64_t>(budget_secs, 60));
    up.request_timeout = std::chrono::seconds(std::max<std::uint64_t>(budget_secs, 180));
    auto r = ocr_engines::post_file_to_local_ocr_box(up, o.cancel);
    if (!r) return std::unexpected(mask(r.error().message, target));
    if (r->status < 200 || r->status > 299)
        return std::unexpected(mask(ocr_engines::local_box_status_error_text(r->status, r->body, target.hub), target));
    auto payload = parse_gateway_payload(r->body);
    if (!payload) return std::unexpected(mask(payload.error(), target));
    return RecognisedText{std::move(payload->text), std::move(payload->doubtful)};
}

// Turns nominal seconds into real time through o.second: a delay of 15 is 15,000 ms by default and
// 15 ms when a test sets a second to 1 ms. A false result makes the caller stop retrying.
bool wait_scaled(std::chrono::seconds d, const GatewayOptions& o) {
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(o.second * d.count());
    return ocr_engines::pause_for(total, o.cancel);
}

}  // namespace

std::expected<RecognisedText, std::string> recognize_with_local_gateway(std::string_view endpoint, const fs::path& path,
                                                                     std::uint64_t budget_secs,
                                                                     const ocr_engines::OcrProgressSink& progress,
                                                                     const GatewayOptions& o) {
    ocr_engines::EngineContext ctx = o.engine;
    // If either function is missing, the whole context is replaced, including the parts the caller
    // did fill in.
    if (!ctx.load_settings || !ctx.keys.local_box_key) ctx = ocr_engines::default_engine_context();
    auto resolved = ocr_engines::resolve_local_ocr_box_target(ctx, endpoint);
    if (!resolved) return std::unexpected(resolved.error());
    const GatewayTarget target{resolved->url, resolved->is_hub, resolved->api_key};
    PdfTools pdf = o.pdf;
    // Missing PDF functions are filled in one by one. A caller that gives both page_count and
    // split but no trim gets no trimming, since this block is then skipped.
    if (!pdf.page_count || !pdf.split) {
        const PdfTools d = default_pdf_tools();
        if (!pdf.page_count) pdf.page_count = d.page_count;
        if (!pdf.split) pdf.split = d.split;
        if (!pdf.trim) pdf.trim = d.trim;
    }

    if (!is_pdf_path(path) || !should_chunk_for_gateway(path, file_size_or_zero(path), pdf))
        return send_whole(target, path, budget_secs, o);
    auto split_r = split_for_gateway(path, pdf);
    if (!split_r) return std::unexpected(split_r.error());
    if (!*split_r) return send_whole(target, path, budget_secs, o);
    const SplitPdf split = std::move(**split_r);
    // Deletes the chunk files on each way out from here on, early error returns included. It is
    // declared after split and so is destroyed before the data it refers to.
    struct Cleanup {
        const SplitPdf& s;
        ~Cleanup() { remove_split(s); }
    } cleanup{split};

    const auto& chunks = split.chunks;
    const std::size_t n = chunks.size();
    if (n == 0) return std::unexpected(std::string("这份 PDF 没有可切分的页"));
    // Relies on the chunks being in page order, so the last page of the last chunk is the page
    // count.
    const std::int32_t total = chunks.back().last_page;
    log_chunk("file=" + name_for_log(path) + " chunks=" + std::to_string(n) + " pages=" + std::to_string(total));

    Manifest manifest{total, {}};
    for (const auto& c : chunks) manifest.chunks.emplace_back(c.first_page, c.last_page);
    const std::optional<ChunkCache> cache = open_chunk_cache(path, manifest, o);
    const auto started = std::chrono::steady_clock::now();

    std::vector<std::string> texts;
    std::vector<materials::DoubtfulLine> doubtful;
    // Pages known to be recognised and pages known to be lost. A page in neither set is counted as
    // lost at the end.
    std::set<std::int32_t> covered, failed;
    std::size_t done = 0;
    std::string last_failure;
    std::optional<std::int32_t> resume;
    // Keeps the lowest page from which work is still open. This is the page named to the user if
    // the run stops later.
    auto move_resume = [&](std::int32_t page) {
        if (!resume || page < *resume) resume = page;
    };
    // Reports the last page dealt with, whether its chunk was cached, recognised or lost, so
    // progress reaches the total even when chunks fail.
    auto report = [&](std::int32_t pages_done) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        ocr_engines::send_ocr_progress(progress, ocr_engines::OcrStageUpdate{pages_done, total, "processing",
                                                                              static_cast<std::uint64_t>(secs.count())});
    };

    for (std::size_t i = 0; i < n; ++i) {
        const ChunkFile& c = chunks[i];
        const std::uint64_t bytes = file_size_or_zero(c.path);
        const std::string head = "chunk=" + std::to_string(i + 1) + "/" + std::to_string(n) + " pages=" +
                                 std::to_string(c.first_page) + "-" + std::to_string(c.last_page) +
                                 " bytes=" + std::to_string(bytes);
        if (cache) {
            // A hit replaces the upload and counts as done, so a run made up of hits alone
            // succeeds. Its doubtful lines already carry whole-file page numbers.
            if (auto hit = load_cached_chunk(*cache, c.first_page, c.last_page)) {
                record_chunk_coverage(covered, failed, *hit, c.first_page, c.last_page);
                texts.push_back(hit->text);
                doubtful.insert(doubtful.end(), hit->doubtful.begin(), hit->doubtful.end());
                ++done;
                log_chunk(head + " secs=0.0 attempt=0 result=cached");
                report(c.last_page);
                continue;
            }
        }
        const auto chunk_started = std::chrono::steady_clock::now();
        auto attempt_line = [&](int attempt, std::string_view result, const std::string& detail) {
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - chunk_started).count();
            log_chunk(head + " secs=" + one_decimal(secs) + " attempt=" + std::to_string(attempt) +
                      " result=" + std::string(result) + detail);
        };
        auto failure_detail = [](const GatewayFailure& f) {
            return " status=" + (f.status ? std::to_string(*f.status) : std::string("none")) +
                   " kind=" + std::string(gateway_failure_kind_name(f.kind)) + " reason=" + f.reason.value_or("-");
        };
        const std::int64_t pages_in_chunk = c.last_page - c.first_page + 1;
        // The limit grows with pages and bytes, one second per 80 KiB rounded up. Ten pages and 1
        // MiB give 840 + 30 + 13 = 883 seconds for each attempt.
        const auto limit = std::chrono::seconds(840 + 3 * pages_in_chunk + static_cast<std::int64_t>((bytes + 81'919) / 81'920));
        std::optional<GatewayFailure> final_failure;
        std::optional<GatewayPayload> payload;
        // Each way out of this loop sets either payload or final_failure, and the code after it
        // depends on that. The retry branch needs attempt < 3, so the third pass can't end through
        // continue.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            ocr_engines::LocalBoxUpload up;
            up.path = c.path;
            up.url = target.url;
            up.api_key = target.key;
            up.max_wait_secs = 600;
            up.client_timeout = limit;
            up.request_timeout = limit;
            GatewayFailure f;
            auto r = ocr_engines::post_file_to_local_ocr_box(up, o.cancel);
            if (!r) {
                f = failure_of_request(r.error());
            } else if (r->status >= 200 && r->status <= 299) {
                auto p = parse_gateway_payload(r->body);
                if (p) {
                    payload = std::move(*p);
                    break;
                }
                f.message = p.error();
                f.status = r->status;
                // A success status with an unreadable body is not retried; the chunk is given up.
                f.kind = GatewayFailureKind::ChunkOnly;
            } else {
                std::optional<std::chrono::seconds> ra;
                if (r->retry_after_secs) ra = std::chrono::seconds(static_cast<std::int64_t>(*r->retry_after_secs));
                f = classify_gateway_answer(r->status, r->body, target.hub, ra);
            }
            f.message = mask(std::move(f.message), target);
            // The "game_mode" reason goes straight to the final failure without waiting. Should it
            // come with status 503, gateway_down then stops the whole run at once.
            if (f.kind == GatewayFailureKind::Retryable && attempt < 3 && f.reason != "game_mode" &&
                !o.cancel.is_cancelled()) {
                attempt_line(attempt, "retry", failure_detail(f));
                // When the wait is cut short, the failure just seen becomes the final one, and the
                // checks after the loop decide which message the caller gets.
                if (!wait_scaled(chunk_retry_delay(f, attempt), o)) {
                    final_failure = f;
                    break;
                }
                continue;
            }
            final_failure = f;
            attempt_line(attempt, f.kind == GatewayFailureKind::Fatal || f.gateway_down ? "abort" : "missing",
                         failure_detail(f));
            break;
        }
        if (payload) {
            CachedChunk chunk = mark_chunk_pages(payload->text, c.first_page, c.last_page, payload->failed_pages);
            // The box counts the chunk's pages from 1.
            for (auto d : payload->doubtful) {
                // In a chunk for pages 33 to 64, the box's page 2 becomes 2 + 32 = 34. Values of 0
                // or less name no page and are left alone.
                if (d.page > 0) d.page += c.first_page - 1;
                chunk.doubtful.push_back(std::move(d));
            }
            doubtful.insert(doubtful.end(), chunk.doubtful.begin(), chunk.doubtful.end());
            // A chunk with failed pages isn't stored, so the next run uploads it again and gives
            // those pages another chance. A failed write is logged and costs nothing but the later
            // saving.
            if (cache && chunk.failed_pages.empty())
                if (auto w = store_cached_chunk(*cache, c.first_page, c.last_page, chunk); !w)
                    log_chunk("写断点缓存失败（不影响识别）: " + w.error());
            record_chunk_coverage(covered, failed, chunk, c.first_page, c.last_page);
            // Pages were lost here although the chunk counts as done, so a later stop message must
            // not point past it.
            if (!chunk.failed_pages.empty()) move_resume(c.first_page);
            std::string detail;
            if (chunk.covers_whole) detail = " markers=none";
            else if (!chunk.failed_pages.empty())
                detail = " gateway_failed_pages=" + std::to_string(chunk.failed_pages.size());
            texts.push_back(std::move(chunk.text));
            ++done;
            attempt_line(1, "ok", detail);
            report(c.last_page);
            continue;
        }
        const GatewayFailure& f = *final_failure;
        // If the chunk for pages 1 to 32 lost a page and the run stops at page 65, the user is
        // told page 1, because that earlier chunk will be sent again too.
        const std::int32_t resume_page = resume ? std::min(*resume, c.first_page) : c.first_page;
        const std::string kept = "（已完成 " + std::to_string(done) + "/" + std::to_string(n) + " 块已保留，";
        // These returns leave the cache folder in place, which is what makes the promised resuming
        // work. Fatal and gateway-down are tested before cancellation, so their messages win if
        // both apply.
        if (f.kind == GatewayFailureKind::Fatal)
            return std::unexpected(f.message + kept + "处理后重试会从第 " + std::to_string(resume_page) + " 页续跑）");
        if (f.kind == GatewayFailureKind::Retryable && f.gateway_down)
            return std::unexpected("家里 OCR 网关暂时不可用，后面的块也会一样失败，已停止：" + f.message + kept +
                                   "稍后重试会从第 " + std::to_string(resume_page) + " 页续跑）");
        if (o.cancel.is_cancelled()) return std::unexpected(std::string("家里 OCR 识别已取消"));
        last_failure = f.message;
        move_resume(c.first_page);
        for (std::int32_t p = c.first_page; p <= c.last_page; ++p) failed.insert(p);
        // A placeholder stands where the text would be, so texts has one entry per chunk and the
        // joined result stays in page order.
        texts.push_back(missing_pages_placeholder(c.first_page, c.last_page));
        report(c.last_page);
    }

    // With no chunk recognised the text would be nothing but placeholders, so the last failure is
    // returned as an error instead.
    if (done == 0)
        return std::unexpected("家里 OCR 全部 " + std::to_string(n) + " 块识别失败：" +
                               (last_failure.empty() ? std::string("未知原因") : last_failure));
    // Catches pages that a chunk's answer neither covered nor reported as failed, so that a silent
    // gap also appears in the notice.
    for (std::int32_t p = 1; p <= total; ++p)
        if (!covered.contains(p)) failed.insert(p);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += texts[i];
    }
    // The cache is dropped once nothing is missing. Otherwise it stays, and running the same file
    // again sends just the chunks that weren't stored.
    if (failed.empty()) {
        if (cache) clear_chunk_cache(*cache);
        return RecognisedText{std::move(joined), std::move(doubtful)};
    }
    // A partial result still counts as success, with the list of lost pages placed ahead of the
    // text.
    return RecognisedText{failed_pages_notice(failed) + "\n\n" + joined, std::move(doubtful)};
}

}  // namespace qm::ocr
