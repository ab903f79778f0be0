// One file to recognised text: the forced backend, the user's own box, or
// the free lane and the cloud engines in order, falling back from one to
// the next.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/secret_lease.h"
#include "case/materials/regular_file.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/gateway.h"
#include "case/ocr/ocr_internal.h"
#include "case/ocr/route.h"
#include "case/ocr/text_cleanup.h"
#include "documents/pdf/pdf.h"
#include "foundation/settings/settings_store.h"

namespace qm::ocr {

namespace fs = std::filesystem;
namespace oe = ocr_engines;

namespace {

// Turns one file into cleaned text by one of three roads: a forced backend, the user's own box, or
// the cloud road with the free lane and up to two keyed engines. `recognize_file_via_route`
// reaches the engines, settings and credentials through the function objects of `OcrEngineCalls`,
// which `default_ocr_engine_calls` fills with the real ones. A PDF that needs a chunk plan goes
// through `chunked_engine_call`, which owns the temporary folder made by `split_pdf_pages` and
// removes it. On the cloud road each failed attempt leaves an engine name and a text, and these
// form the final failure if nothing succeeds.
void log_ocr(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

std::optional<std::pair<bool, int>> picture_size(const fs::path& path);

// The smaller side of a picture, read from its header only.
int picture_min_side(const fs::path& path) {
    // 0 stands for an unknown size. The caller asks for at least 1, so an unreadable picture is
    // not taken for a small one.
    auto s = picture_size(path);
    return s ? s->second : 0;
}

// Big-endian: the bytes 00 00 04 00 give 1024. The casts come before the shifts so that a high
// first byte does not overflow a signed int.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The flag of the pair is true in each answer; what carries information is the second value, the
// smaller side. Other extensions are turned away before the file is opened.
std::optional<std::pair<bool, int>> picture_size(const fs::path& path) {
    const std::string ext = ascii_lower(path.extension().string());
    static constexpr std::string_view pictures[] = {".jpeg", ".tiff", ".webp", ".png", ".jpg", ".bmp", ".tif"};
    if (std::find(std::begin(pictures), std::end(pictures), ext) == std::end(pictures)) return std::nullopt;
    // The material's name may by now stand for a pipe: the read never waits.
    const auto bytes = materials::read_regular_file_prefix(path, 64 * 1024);
    if (!bytes) return std::nullopt;
    const auto* head = reinterpret_cast<const unsigned char*>(bytes->data());
    const std::size_t n = bytes->size();
    auto answer = [](std::uint64_t w, std::uint64_t h) -> std::optional<std::pair<bool, int>> {
        // A zero side means a damaged header and counts as unknown. 800 x 3000 answers 800; the
        // clamp keeps the cast to int in range.
        if (w == 0 || h == 0) return std::nullopt;
        return std::pair{true, static_cast<int>(std::min<std::uint64_t>(std::min(w, h), INT32_MAX))};
    };
    // After the 8-byte signature come the length and name of the IHDR chunk, 4 bytes each, so the
    // width starts at 16, the height at 20, and 24 bytes are enough.
    if (n >= 24 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return answer(be32(head + 16), be32(head + 20));
    if (n >= 26 && head[0] == 'B' && head[1] == 'M') {
        // BMP stores its sizes little-endian. The height is negative for pictures stored top-down,
        // hence the absolute value, taken in 64 bits because the smallest 32-bit number has no
        // positive counterpart.
        const std::int32_t w = static_cast<std::int32_t>(head[18] | head[19] << 8 | head[20] << 16 | head[21] << 24);
        const std::int32_t h = static_cast<std::int32_t>(head[22] | head[23] << 8 | head[24] << 16 | head[25] << 24);
        return answer(static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(w))),
                      static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(h))));
    }
    if (n >= 4 && head[0] == 0xFF && head[1] == 0xD8) {
        std::size_t p = 2;
        // Walks the JPEG segments from just after the start marker. The bound leaves room for the
        // furthest byte read below, `p + 8`.
        while (p + 9 < n) {
            if (head[p] != 0xFF) return std::nullopt;
            const unsigned char marker = head[p + 1];
            const std::size_t len = (std::size_t(head[p + 2]) << 8) | head[p + 3];
            // C0 to CF are the frame headers, except C4, C8 and CC, which carry no picture size.
            // In a frame header the height comes first, at `p + 5`, and the width follows at `p +
            // 7`.
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
                return answer((std::uint64_t(head[p + 7]) << 8) | head[p + 8], (std::uint64_t(head[p + 5]) << 8) | head[p + 6]);
            // The length counts its own two bytes, so less than 2 is invalid. For the same reason
            // the step below adds 2 for the marker alone.
            if (len < 2) return std::nullopt;
            p += 2 + len;
        }
        // The frame header lies beyond the 64 KiB that were read; the size stays unknown.
        return std::nullopt;
    }
    return std::nullopt;  // TIFF and WebP: no size probe; they count as not small
}

std::string file_name_or_empty(const fs::path& path) {
    auto n = oe::file_name_text(path);
    return n ? *n : std::string();
}

std::string to_lower_unicode(std::string_view s) {
    // ASCII lower-casing is enough for the suffixes and the Latin keywords;
    // the Chinese keywords have no case.
    return ascii_lower(s);
}

// `start` is the beginning of the whole route, so the time includes engines that failed before
// this one. Parts of a millisecond are dropped: 2.3456 s gives 2 * 1000 + 345 = 2345.
OcrRecognised recognised(std::string text, std::chrono::steady_clock::time_point start, std::string backend) {
    const auto d = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
    OcrRecognised r;
    r.text = std::move(text);
    r.elapsed_ms = static_cast<unsigned __int128>(secs.count()) * 1000 + static_cast<unsigned __int128>(nanos / 1'000'000);
    r.backend = std::move(backend);
    return r;
}

}  // namespace

// The chunks of a PDF sent one after the other; the joined text carries
// a split marker before every chunk.
std::expected<std::string, std::string> chunked_engine_call(const fs::path& path, const ChunkPlan& plan,
                                                            std::string_view engine, const PdfTools& pdf,
                                                            const EngineCall& call) {
    if (!pdf.split) return std::unexpected(std::string("PDF 切片任务异常终止"));
    auto split = pdf.split(path, plan.byte_limit, plan.pages_per_chunk);
    if (!split) return std::unexpected(split.error());
    // The folder goes on every way out, including a failed chunk, so `call` must be finished with
    // the chunk file when it returns.
    struct Cleanup {
        const fs::path folder;
        ~Cleanup() {
            std::error_code ec;
            if (!folder.empty()) fs::remove_all(folder, ec);
        }
    } cleanup{split->folder};
    std::error_code ec;
    // The size is wanted for the log line only; if it cannot be read, 0 is logged and the work
    // goes on.
    const auto size = fs::file_size(path, ec);
    auto name = oe::file_name_text(path);
    log_ocr("[ocr-split] file=" + (name ? *name : std::string("<unnamed>")) +
            " bytes=" + std::to_string(ec ? 0 : size) + " chunks=" + std::to_string(split->chunks.size()) +
            " backend=" + std::string(engine));
    std::string joined;
    const std::size_t n = split->chunks.size();
    for (std::size_t k = 0; k < n; ++k) {
        const ChunkFile& c = split->chunks[k];
        auto text = call(c.path);
        // One failed chunk fails the whole file: the text joined so far is dropped, so the caller
        // never takes a partial document for a complete one.
        if (!text)
            return std::unexpected("分块 " + std::to_string(k + 1) + "/" + std::to_string(n) + "(第 " +
                                   std::to_string(c.first_page) + "-" + std::to_string(c.last_page) +
                                   " 页)失败:" + text.error());
        if (k > 0) joined += "\n\n";
        // Chunks of pages 1-50 and 51-80 give two marked sections with a blank line between them.
        // Each chunk is cleaned here on its own, which is why callers clean only the text of an
        // unsplit file.
        joined += "<!-- pdf-split: pages " + std::to_string(c.first_page) + "-" + std::to_string(c.last_page) + " -->";
        joined += "\n\n";
        joined += std::string(core::trim_unicode_whitespace(sanitize_ocr_markdown(*text)));
    }
    return joined;
}

namespace {

// Records that the free lane has had its turn, or was ruled out, before the keyed engines are
// tried. While a note is set, the route does not call the lane again for this file.
struct FreeLaneNote {
    std::string engine;
    std::string text;
};

}  // namespace

OcrFileOutcome recognize_file_via_route(const fs::path& path, const OcrRoute& route, const OcrEngineCalls& calls) {
    const auto start = std::chrono::steady_clock::now();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Status and size share `ec`, so a failure of either ends in the one message below.
    const auto size_raw = ec ? 0 : fs::file_size(path, ec);
    if (ec || !fs::exists(status))
        return OcrFailed{"无法读取文件元数据: " + (ec ? ec.message() + " (os error " + std::to_string(ec.value()) + ")"
                                                        : std::string("No such file or directory (os error 2)")),
                         {}};
    const std::uint64_t size = size_raw;
    const PdfTools& pdf = calls.pdf;

    // Forced backend: PP-OCRv6 alone, never a fallback.
    if (route.forced_backend) {
        const std::string& forced = *route.forced_backend;
        if (forced != "ppocrv6")
            return OcrFailed{"不支持的强制 OCR 后端 `" + forced +
                                 "`;该文档指定了只走此后端、不回退,因此不会改用其他后端。这通常是调用方传错了后端名。",
                             {}};
        // PP-OCRv6 runs on the Paddle credential; a configured MinerU key does not help here.
        if (!route.paddle) return OcrFailed{"credential_missing: settings:paddle_vl_api_key", {"ppocrv6"}};
        auto plan = engine_chunk_plan("ppocrv6", path, size);
        // Without a plan the file goes up whole and must itself pass the upload limit. With a plan
        // the limit applies to the chunks instead.
        if (!plan)
            if (auto m = engine_upload_limit_error("ppocrv6", size)) return OcrFailed{*m, {"ppocrv6"}};
        // Resolved only after the checks that need no credential, so a file that is turned away
        // does not touch the store.
        auto secret = calls.resolve_secret(*route.paddle);
        if (!secret) return OcrFailed{secret.error().message, {"ppocrv6"}};
        std::expected<std::string, std::string> text = std::unexpected(std::string());
        if (plan) {
            text = chunked_engine_call(path, *plan, "ppocrv6", pdf, [&](const fs::path& p) {
                return calls.ppocrv6(p, *secret, 900, route.progress);
            });
        } else {
            text = calls.ppocrv6(path, *secret, 900, route.progress);
            if (text) text = sanitize_ocr_markdown(*text);
        }
        // Wiped before the result is looked at, so that the failure return is covered as well.
        credentials::wipe_secret_string(*secret);
        if (!text) return OcrFailed{"ppocrv6: " + text.error(), {"ppocrv6"}};
        return recognised(std::move(*text), start, "ppocrv6");
    }

    // Local road: the user's own box alone.
    if (!route.is_cloud) {
        const std::vector<std::string> tried{"local-box-paddle-vl"};
        std::optional<std::string> endpoint;
        // Without a settings loader there is no endpoint, and the file fails below; this road does
        // not turn to the cloud engines.
        if (calls.load_settings) endpoint = local_ocr_endpoint_from_settings(calls.load_settings());
        if (!endpoint || core::trim_unicode_whitespace(*endpoint).empty())
            return OcrFailed{"家里 OCR 未填写推理盒子地址", tried};
        auto text = calls.local_gateway(*endpoint, path, 900, route.progress);
        if (!text) return OcrFailed{"local-box-paddle-vl: " + text.error(), tried};
        OcrRecognised r = recognised(sanitize_ocr_markdown(text->text), start, "local-box-paddle-vl");
        r.doubtful = std::move(text->doubtful);
        return r;
    }

    // Cloud road.
    const bool is_pdf = is_pdf_path(path);
    const bool has_cloud = route.mineru.has_value() || route.paddle.has_value();
    std::optional<FreeLaneNote> note;
    const std::string name = file_name_or_empty(path);
    const std::string lower = to_lower_unicode(name);
    FreeLaneProfile profile = classify_free_lane_material(name, lower, size, false);
    // The keywords win over the size: a small scan whose name matches one of them is not moved to
    // the free lane here. Otherwise a picture of 1000 x 1400 has side 1000 and is preferred, one
    // of 1200 x 1400 is not, and an unknown side of 0 is not.
    if (!profile.watermark_keyword && !profile.financial_keyword && !profile.contract_or_drawing_keyword) {
        const int side = picture_min_side(path);
        if (side >= 1 && side <= 1100) profile.prefer_free_lane = true;
    }
    // Must be set before the decision below, which may answer that the daily quota is used up.
    // Without a counter the day starts at 0.
    profile.pages_today = calls.textin_pages_today ? calls.textin_pages_today() : 0;
    const FreeLaneDecision decision = free_lane_decision(profile);
    // False only when the lane is preferred and a keyed engine is configured; each free-lane call
    // below passes the same value.
    const bool second_flag = !(decision == FreeLaneDecision::Preferred && has_cloud);

    // A preferred file tries the free lane first even when keys exist. A merely allowed one does
    // so only without keys; with keys, the lane serves later as second opinion or last resort.
    if (decision == FreeLaneDecision::Preferred || (decision == FreeLaneDecision::Allowed && !has_cloud)) {
        // The lane is waited for only when there is no keyed engine to turn to.
        auto r = calls.textin(path, !has_cloud, second_flag);
        if (auto* t = std::get_if<oe::TextInText>(&r)) return recognised(sanitize_ocr_markdown(t->text), start, "textin-free");
        if (std::holds_alternative<oe::TextInLaneBusy>(r)) {
            log_ocr("[ocr] textin-free 车道被占,本份让路给已配置的云端后端");
            note = FreeLaneNote{"textin-free(lane_busy)",
                                "textin-free: 免费通道单车道被前一份材料占用,本份未发起调用、直接改走已配置的云端后端"
                                "(2026-08-07 作者拍板的批量路由)"};
        } else {
            // `std::get` relies on failure being the one alternative left after text and busy. A
            // new alternative of the outcome needs its own branch before this one, or this line
            // throws.
            const auto& f = std::get<oe::TextInFailure>(r);
            log_ocr("[ocr] textin-free 失败,降级到已配置的云端后端: " + f.message);
            note = FreeLaneNote{"textin-free", "textin-free: " + f.message};
        }
    } else if (decision == FreeLaneDecision::OverDailyQuota && !has_cloud) {
        // Nothing was called here; the note only lets the final failure say why.
        note = FreeLaneNote{"textin-free",
                            "textin-free: 免费通道今天已超过 1000 页,本份不再调用。请明天再试,或在「设置 → 必要设置 → OCR "
                            "识别」填入 MinerU 或 PaddleOCR key。"};
    }

    // 209,715,200 is 200 * 1,048,576. PDFs are exempt because they can be cut into chunks. The
    // free lane has had its turn by now, so a large picture may already have been answered.
    if (!is_pdf && size > 209'715'200)
        return OcrSkipped{"文件 " + mib_one_decimal(size) + "MB 超过云端 OCR 上限 200MB"};

    struct Candidate {
        std::string engine;
        const OcrCredentialSource* source;
    };
    // The candidates point at the credential sources inside `route`, which outlives them.
    std::vector<Candidate> candidates;
    const bool office = is_office_document_name(lower);
    bool big_pdf = false;
    // 100 pages still leave both engines in play, 101 do not. A page count that cannot be read
    // counts as not big.
    if (is_pdf && pdf.page_count)
        if (auto pages = pdf.page_count(path); pages && *pages >= 101) big_pdf = true;
    if (office || big_pdf) {
        if (!route.mineru)
            return OcrFailed{office ? "这份 Office 文档本地没有读出可用正文，需要 MinerU 继续解析。当前只配了 PaddleOCR，它不"
                                      "支持 Office 文档。请在「设置 → 必要设置 → OCR 识别」申请并填入 MinerU OCR API key 后重试。"
                                    : "这份 PDF 超过 PaddleOCR 单文件页数上限，只能交给 MinerU。请在「设置 → 必要设置 → OCR "
                                      "识别」填入 MinerU key 后重试。",
                             {}};
        // As the only candidate it has no fallback, so it gets the long budget in the loop below.
        candidates.push_back({"mineru-precision", &*route.mineru});
    } else {
        const bool mineru_free = calls.mineru_has_free_permit ? calls.mineru_has_free_permit() : true;
        const bool paddle_free = calls.paddle_has_free_permit ? calls.paddle_has_free_permit() : true;
        // Paddle goes first only when MinerU is busy and Paddle is free; when both are busy MinerU
        // stays first. A missing probe counts as free. The permits are only looked at, not taken,
        // so the picture may have changed by the time of the call.
        const bool mineru_first = mineru_free || !paddle_free;
        std::vector<Candidate> both;
        if (route.mineru) both.push_back({"mineru-precision", &*route.mineru});
        if (route.paddle) both.push_back({"paddle-vl", &*route.paddle});
        if (!mineru_first) std::reverse(both.begin(), both.end());
        candidates = std::move(both);
    }

    // The two lists grow together, one name and one text per attempt, starting with the free
    // lane's note.
    std::vector<std::string> tried, attempts;
    if (note) {
        tried.push_back(note->engine);
        attempts.push_back(note->text);
    }
    if (candidates.empty()) {
        if (!note)
            return OcrFailed{"云端模式缺 OCR token(请在「设置 → 必要设置 → OCR 识别」填 MinerU 或 PaddleOCR key)", {}};
        return OcrFailed{"免费 OCR 通道未能处理该文件(" + note->text +
                             ");且未配置任何 OCR key。请在「设置 → 必要设置 → OCR 识别」填入 MinerU 或 PaddleOCR key 后重试。",
                         {note->engine}};
    }

    const std::size_t n = candidates.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Candidate& c = candidates[i];
        const bool more = i + 1 < n;
        // An engine with another behind it gets 300 s, the last one 900 s.
        const std::uint64_t budget = more ? 300 : 900;
        tried.push_back(c.engine);
        // Planned anew for each candidate, since the limits depend on the engine; Paddle's plan
        // also takes the page count into account.
        const std::optional<ChunkPlan> plan = c.engine == "paddle-vl" ? paddle_chunk_plan(path, size, pdf.page_count)
                                                                      : engine_chunk_plan(c.engine, path, size);
        if (!plan) {
            // The file is too large for this engine and cannot be cut for it. The next candidate
            // may still take it, and no credential has been resolved yet.
            if (auto m = engine_upload_limit_error(c.engine, size)) {
                if (more) log_ocr("[ocr] 后端 " + c.engine + " 本地文件预检不通过,切换备用:reason=file_preflight_rejected");
                attempts.push_back(c.engine + ": " + *m);
                continue;
            }
        }
        auto secret = calls.resolve_secret(*c.source);
        if (!secret) {
            if (more) log_ocr("[ocr] 后端 " + c.engine + " 凭据不可用，切换备用");
            attempts.push_back(c.engine + ": " + secret.error().message);
            continue;
        }
        // For a split PDF this runs once per chunk, and each run gets the full budget: three
        // chunks at 300 s may take 900 s. `more` tells Paddle whether another engine is waiting
        // behind it.
        EngineCall call = [&](const fs::path& p) -> std::expected<std::string, std::string> {
            if (c.engine == "paddle-vl") return calls.paddle_vl(p, *secret, more, 60, budget, route.progress);
            return calls.mineru(p, *secret, budget, route.progress);
        };
        std::expected<std::string, std::string> text = std::unexpected(std::string());
        if (plan) {
            text = chunked_engine_call(path, *plan, c.engine, pdf, call);
        } else {
            text = call(path);
            if (text) text = sanitize_ocr_markdown(*text);
        }
        // Wiped here because both the next candidate and the returns below leave this scope;
        // `call` must not be used after this.
        credentials::wipe_secret_string(*secret);
        if (!text) {
            if (more) log_primary_engine_failure(c.engine, text.error());
            attempts.push_back(c.engine + ": " + text.error());
            continue;
        }
        // Second opinion of the free lane on a suspect text.
        if (has_cloud && !note && !profile.drawing_keyword && decision == FreeLaneDecision::Allowed) {
            // Asked only when the lane is allowed, has not had its turn and the name does not
            // suggest a drawing. The free text must score strictly higher to win; on a tie, a busy
            // lane or a failure the engine's own text is kept.
            const OcrTextQuality q = assess_ocr_text_quality(*text);
            if (q.flagged) {
                auto r = calls.textin(path, false, second_flag);
                if (auto* t = std::get_if<oe::TextInText>(&r)) {
                    std::string free_text = sanitize_ocr_markdown(t->text);
                    if (assess_ocr_text_quality(free_text).score > q.score)
                        return recognised(std::move(free_text), start, "textin-free");
                }
            }
        }
        return recognised(std::move(*text), start, c.engine);
    }

    // Reached when every candidate has failed. The lane is the last resort, unless a note shows
    // that it has already had its turn.
    if (has_cloud && !note && (decision == FreeLaneDecision::Preferred || decision == FreeLaneDecision::Allowed)) {
        auto r = calls.textin(path, false, second_flag);
        if (auto* t = std::get_if<oe::TextInText>(&r)) return recognised(sanitize_ocr_markdown(t->text), start, "textin-free");
        if (std::holds_alternative<oe::TextInLaneBusy>(r)) {
            tried.emplace_back("textin-free(lane_busy)");
            attempts.emplace_back("textin-free: 免费通道单车道被占用，本份未发起调用");
        } else {
            const auto& f = std::get<oe::TextInFailure>(r);
            tried.emplace_back("textin-free");
            attempts.push_back("textin-free: " + f.message);
        }
    }
    std::string message;
    // Two failures read "A ;且备用也失败→ B", in the order they were tried.
    for (std::size_t i = 0; i < attempts.size(); ++i) message += (i ? " ;且备用也失败→ " : "") + attempts[i];
    return OcrFailed{std::move(message), std::move(tried)};
}

// ---------------------------------------------------------------- the program's own engine calls

namespace {

std::string mb_one_decimal(std::uint64_t bytes) { return mib_one_decimal(bytes); }

}  // namespace

std::expected<SplitPdf, std::string> split_pdf_pages(const fs::path& path, std::uint64_t byte_ceiling,
                                                     std::int32_t pages_per_chunk) {
    // The size itself is not used; the call only shows early whether the file can be reached.
    std::error_code ec;
    (void)fs::file_size(path, ec);
    if (ec) return std::unexpected("读取待切片 PDF 信息失败:" + ec.message());
    auto source = pdf::PageRangeSource::open(path);
    if (!source) return std::unexpected("读取待切片 PDF 信息失败:" + source.error().reason);
    const std::uint32_t pages = source->page_count();
    if (pages == 0) return std::unexpected(std::string("这份 PDF 没有可切分的页"));
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quillmark-pdf-split-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected("创建 PDF 切片失败:" + std::string(std::strerror(errno)));
    SplitPdf out;
    out.folder = tmpl;
    // From here on each failure must go through this, or the folder stays behind. On success the
    // folder is left in place and belongs to the caller.
    auto fail = [&](std::string why) -> std::expected<SplitPdf, std::string> {
        std::error_code ig;
        fs::remove_all(out.folder, ig);
        return std::unexpected(std::move(why));
    };
    // At least one page per range; with 0 the loop below would never advance.
    const std::uint32_t per = static_cast<std::uint32_t>(std::max(1, pages_per_chunk));
    // Ranges of `per` pages; a range over the byte ceiling is halved until it fits.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> todo;
    // 120 pages at 50 each give 1-50, 51-100 and 101-120. Page numbers count from 1 and both ends
    // are included.
    for (std::uint32_t first = 1; first <= pages; first += per) todo.emplace_back(first, std::min(pages, first + per - 1));
    // The list is worked off from its back, so it is reversed to have the first pages come out
    // first.
    std::reverse(todo.begin(), todo.end());
    while (!todo.empty()) {
        const auto [first, last] = todo.back();
        todo.pop_back();
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        auto bytes = source->export_pages(first, last);
        if (!bytes) {
            const bool copy = bytes.error().step == pdf::ExportStep::copy;
            return fail((copy ? "复制 PDF 第 " : "导出 PDF 第 ") + range + " 页失败:" + bytes.error().reason);
        }
        if (bytes->size() > byte_ceiling) {
            // A single page cannot be halved, which is also what makes the loop end.
            if (first == last)
                return fail("文件过大:这份 PDF 的第 " + std::to_string(first) + " 页单页就有 " +
                            mb_one_decimal(bytes->size()) + "MB,超过该 OCR 后端 " + std::to_string(byte_ceiling / 1'048'576) +
                            "MB 的上传上限,无法再切分。请把该页另存为图片或降低扫描分辨率后重试。");
            // For 1-50 the middle is 1 + 49 / 2 = 25. The back half 26-50 is pushed first, so 1-25
            // is taken next and the chunks stay in page order.
            const std::uint32_t mid = first + (last - first) / 2;
            todo.emplace_back(mid + 1, last);
            todo.emplace_back(first, mid);
            continue;
        }
        char name[32];
        // Numbered by chunks written, not by ranges tried, so halving leaves no gap in the names.
        std::snprintf(name, sizeof name, "part-%03zu.pdf", out.chunks.size() + 1);
        const fs::path file = out.folder / name;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size()) {
            if (f) std::fclose(f);
            return fail("创建 PDF 切片失败:" + std::string(std::strerror(errno)));
        }
        std::fclose(f);
        out.chunks.push_back({file, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)});
    }
    return out;
}

PdfTools default_pdf_tools() {
    PdfTools t;
    t.page_count = [](const fs::path& p) { return pdf::pdf_page_count(p); };
    t.split = split_pdf_pages;
    t.trim = [](const fs::path& p) { return pdf::trim_chunk_pdf(p); };
    return t;
}

namespace {

// The address of a cloud service from the stored settings; a text to refuse
// the call with when they cannot be read.
std::expected<std::string, std::string> stored_service_base(oe::ServiceBaseOf base_of) {
    // The settings are loaded at each engine call, not once when the function objects are built.
    return oe::service_base_from(settings::load_typed_v5_settings(), base_of);
}

}  // namespace

// Each engine function reads `EngineCallCancelScope::current()` when it is called, not when it is
// built here, so the token belongs to the attempt being run and one set of calls can serve many
// attempts.
OcrEngineCalls default_ocr_engine_calls() {
    OcrEngineCalls c;
    c.pdf = default_pdf_tools();
    c.textin = [](const fs::path& p, bool wait, bool second) {
        // Large PDFs reach the free lane in page-range chunks cut by the PDF module.
        oe::TextInOptions o;
        auto base = stored_service_base(oe::textin_service_base);
        // A missing address is returned as an ordinary failure of the lane, so the route moves on
        // to the keyed engines as it would after any other.
        if (!base) return oe::TextInOutcome{oe::TextInFailure{base.error()}};
        o.base = std::move(*base);
        o.split = [](const fs::path& pdf, std::uint64_t budget, std::int32_t pages) -> std::expected<oe::PdfChunkSet, std::string> {
            auto split = split_pdf_pages(pdf, budget, pages);
            if (!split) return std::unexpected(split.error());
            oe::PdfChunkSet set;
            for (const auto& ch : split->chunks) set.chunks.push_back({ch.path, ch.first_page});
            // Ties the life of the folder to the chunk set: the chunk files are there as long as a
            // copy of `owner` is held, and the last one to go deletes them. The error code keeps
            // the deleter from throwing.
            set.owner = std::shared_ptr<void>(new fs::path(split->folder), [](void* f) {
                auto* folder = static_cast<fs::path*>(f);
                std::error_code ec;
                fs::remove_all(*folder, ec);
                delete folder;
            });
            return set;
        };
        o.cancel = EngineCallCancelScope::current();
        return oe::textin_free_parse_file(p, wait, second, o);
    };
    c.mineru = [](const fs::path& p, std::string_view secret, std::uint64_t budget, const oe::OcrProgressSink& sink) {
        oe::MineruOptions o;
        auto base = stored_service_base(oe::mineru_api_base);
        if (!base) return std::expected<std::string, std::string>(std::unexpected(base.error()));
        o.api_base = std::move(*base);
        o.cancel = EngineCallCancelScope::current();
        return oe::mineru_extract_markdown(p, secret, "vlm", budget, sink, o);
    };
    c.paddle_vl = [](const fs::path& p, std::string_view secret, bool has_fallback, std::optional<std::uint64_t> queue,
                     std::uint64_t budget, const oe::OcrProgressSink& sink) {
        oe::PaddleJobOptions o;
        auto base = stored_service_base(oe::paddle_job_api_base);
        if (!base) return std::expected<std::string, std::string>(std::unexpected(base.error()));
        o.api_base = std::move(*base);
        o.cancel = EngineCallCancelScope::current();
        // The limit on waiting in the queue applies only when another engine can take over; the
        // last engine is called without one.
        return oe::paddle_vl_recognize_file(has_fallback ? queue : std::nullopt, p, secret, budget, sink, 1, o);
    };
    c.ppocrv6 = [](const fs::path& p, std::string_view secret, std::uint64_t budget, const oe::OcrProgressSink& sink) {
        oe::PaddleJobOptions o;
        auto base = stored_service_base(oe::paddle_job_api_base);
        if (!base) return std::expected<std::string, std::string>(std::unexpected(base.error()));
        o.api_base = std::move(*base);
        o.cancel = EngineCallCancelScope::current();
        return oe::ppocrv6_recognize_file(p, secret, budget, sink, o);
    };
    c.local_gateway = [](std::string_view endpoint, const fs::path& p, std::uint64_t budget,
                         const oe::OcrProgressSink& sink) {
        GatewayOptions o;
        o.cancel = EngineCallCancelScope::current();
        return recognize_with_local_gateway(endpoint, p, budget, sink, o);
    };
    c.resolve_secret = resolve_ocr_engine_secret;
    c.load_settings = [] { return settings::load_settings(); };
    // A snapshot for ordering the candidates; no permit is held after it.
    c.mineru_has_free_permit = [] { return oe::mineru_ocr_gate().jobs().available() > 0; };
    c.paddle_has_free_permit = [] { return oe::paddle_ocr_gate().jobs().available() > 0; };
    c.textin_pages_today = [] { return textin_pages_today(); };
    c.credential_stamp = ready_ocr_key_stamp;
    return c;
}

}  // namespace qm::ocr
