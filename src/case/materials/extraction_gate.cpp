/*
 * Decides what becomes of a material's directly extracted text: it is kept with a quality, handed
 * to recognition, skipped, called too short or reported as an error. The steps run in the order
 * file type, extraction, length, quality and, for PDFs, a search for a scan with a poor text
 * layer. That search tries cheap text heuristics first and starts the PDF analysis on its own
 * thread only if they find something. A probe that fails counts as no scan evidence, so it does
 * not cost the material its text.
 */
#include "case/materials/extraction_gate.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "case/materials/candidate_text.h"
#include "case/materials/file_digest.h"

namespace qm::materials {
namespace fs = std::filesystem;
using Kind = DirectExtractionOutcome::Kind;

namespace {

// Compared with file size divided by page count. From this value on, a short PDF text loses its
// exemption in direct_text_needs_review, and scan_suspect_reasons sees a possible scan overlay.
constexpr uint64_t kBytesPerPageTrust = 100'000;
// Inclusive: a text of 299 characters is flagged, one of 300 is not.
constexpr size_t kShortTextReview = 299;
constexpr size_t kTooShortProbeBytes = 64 * 1024;
constexpr size_t kProbeStackBytes = 8 * 1024 * 1024;

size_t trimmed_chars(std::string_view text) { return core::count_scalars(core::trim_unicode_whitespace(text)); }

// Whether the bytes, read as UTF-8 with each invalid subpart one character
// and trimmed of white space, hold at most `limit` characters. It stops at
// the first character past the limit, so a long file costs a few bytes.
bool trimmed_chars_at_most(std::string_view bytes, size_t limit) {
    // Blanks are held back until another visible character follows, so inner blanks count and
    // trailing ones do not. For "  a b " the a makes 1, the blank waits, the b adds 2 for a total
    // of 3, and the last blank is never added.
    size_t counted = 0, blanks_since = 0;
    bool started = false;
    for (size_t i = 0; i < bytes.size();) {
        const core::Utf8Step step = core::decode_utf8_at(bytes, i);
        i += step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            if (started) ++blanks_since;
            continue;
        }
        started = true;
        counted += blanks_since + 1;
        blanks_since = 0;
        if (counted > limit) return false;
    }
    return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The fewest trimmed characters that keep a kind out of recognition. With short plain text
// disallowed, decide_direct_extraction has already ended texts of 10 or fewer as TooShort, so the
// 11 agrees with that test. With short text allowed, only an empty one falls below the minimum and
// goes to recognition.
size_t kind_minimum(MaterialFormatClass kind, bool allow_short_plain_text) {
    switch (kind) {
        case MaterialFormatClass::PlainText: return allow_short_plain_text ? 1 : 11;
        case MaterialFormatClass::DelimitedTable:
        case MaterialFormatClass::WordDocument:
        case MaterialFormatClass::ExcelWorkbook:
        case MaterialFormatClass::LegacyExcelWorkbook: return 1;
        default: return 10;
    }
}

// These kinds bypass the review test, so their text is "ready" however short it is, unless it
// carries a truncation note. They are the same kinds that need just one character in kind_minimum.
bool is_structured_kind(MaterialFormatClass kind) {
    return kind == MaterialFormatClass::DelimitedTable || kind == MaterialFormatClass::WordDocument ||
           kind == MaterialFormatClass::ExcelWorkbook || kind == MaterialFormatClass::LegacyExcelWorkbook;
}

// Shared by the waiting caller and the probe thread. Each holds a shared_ptr, so the channel lives
// until the later of the two lets go. The mutex guards both done and answer.
struct ProbeChannel {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::expected<PdfScanPages, std::string> answer = std::unexpected(std::string("timeout"));
};

// Owns or shares all that the detached thread uses, so nothing points into the caller's stack once
// the caller has given up waiting.
struct ProbeJob {
    std::shared_ptr<const PdfScanAnalyzer> analyzer;
    fs::path path;
    std::shared_ptr<ProbeChannel> channel;
};

void* run_probe(void* arg) {
    std::unique_ptr<ProbeJob> job(static_cast<ProbeJob*>(arg));
    // Linux allows 15 bytes plus the terminator for a thread name and refuses longer ones; this
    // name fills the limit exactly.
    pthread_setname_np(pthread_self(), "pdf-scan-eviden");
    // This preset survives a throw, so the caller logs "timeout" both for an analysis that threw
    // and for one that ran late.
    std::expected<PdfScanPages, std::string> answer = std::unexpected(std::string("timeout"));
    try {
        answer = job->analyzer->analyze_pdf_scan_pages(job->path);
    } catch (...) {
        // An analysis that throws ends without an answer, as a thread that died would.
    }
    {
        // The answer and done change under one lock, so a waiter that sees done also sees the
        // complete answer.
        std::lock_guard lock(job->channel->mu);
        job->channel->answer = std::move(answer);
        job->channel->done = true;
    }
    // The job still holds the channel here, so the condition variable exists even if the caller
    // has already left.
    job->channel->cv.notify_all();
    return nullptr;
}

std::optional<uint64_t> file_size_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace

// Example: audio recognition on, short text off and mode 1 give 0x100 | 0x10000 = 0x10100, and
// unpacking that word returns the same three options.
uint32_t pack_extraction_options(const ExtractionGateOptions& o) {
    return (o.allow_short_plain_text ? 1u : 0u) | (o.audio_to_recognition ? 1u << 8 : 0u) |
           (static_cast<uint32_t>(o.direct_text_mode) << 16);
}

// Bits outside the three fields are ignored. The mode is not range-checked; a value above 3
// behaves like mode 1 in the gate.
ExtractionGateOptions unpack_extraction_options(uint32_t word) {
    return {(word & 1u) != 0, (word & (1u << 8)) != 0, static_cast<uint8_t>((word >> 16) & 0xffu)};
}

bool spreadsheet_truncation_note_present(std::string_view text) {
    constexpr std::string_view open = "〔只读到前 ";
    constexpr std::string_view close = " 个单元格〕";
    size_t pos = 0;
    // After a final newline pos equals the size, which gives one empty last line and then the
    // break.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        // The strict comparison demands at least one byte between the two parts. Without it a note
        // with no number would pass, because all_of is true for an empty range.
        if (line.size() > open.size() + close.size() && line.starts_with(open) && line.ends_with(close)) {
            std::string_view digits = line.substr(open.size(), line.size() - open.size() - close.size());
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

// Units are powers of 1024 and a zero decimal is dropped: 1536 bytes give "1.5 KB", 209715200 give
// "200 MB". The unit is chosen before rounding, so one byte less than a megabyte reads "1024 KB".
std::string readable_file_size(uint64_t bytes) {
    auto one_decimal = [](double v, std::string_view unit) {
        std::string n = fmt::format("{:.1f}", v);
        if (n.ends_with(".0")) n.resize(n.size() - 2);
        return n + " " + std::string(unit);
    };
    if (bytes >= 1024ull * 1024) return one_decimal(static_cast<double>(bytes) / (1024.0 * 1024.0), "MB");
    if (bytes >= 1024) return one_decimal(static_cast<double>(bytes) / 1024.0, "KB");
    return fmt::format("{} 字节", bytes);
}

namespace {
// direct_text_cut_note_in recognises a note by these two pieces and the words it searches for
// between them. Rewording direct_text_cut_note means changing all of them together, or cut texts
// are no longer marked "partial".
constexpr std::string_view kCutNoteOpen = "〔文件过大（";
constexpr std::string_view kCutNoteClose = "字〕";
}  // namespace

std::string direct_text_cut_note(uint64_t file_bytes, uint64_t kept_chars) {
    return fmt::format("〔文件过大（{}），只读取了前 {} 字〕", readable_file_size(file_bytes), kept_chars);
}

// Only the last line left after trimming counts, so the same words quoted earlier in a text do not
// match.
std::optional<std::string> direct_text_cut_note_in(std::string_view text) {
    text = core::trim_chars_end(text, {"\n", "\r", " "});
    const size_t nl = text.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (!line.starts_with(kCutNoteOpen) || !line.ends_with(kCutNoteClose) ||
        line.find("），只读取了前 ") == std::string_view::npos)
        return std::nullopt;
    // Without its brackets.
    return std::string(line.substr(std::string_view("〔").size(),
                                   line.size() - std::string_view("〔").size() - std::string_view("〕").size()));
}

// direct_text_needs_review searches this string for "_review", so a new flag with that ending also
// triggers a review. Example: 120 characters from "pdftotext" without page markers give
// "quality:backend=pdftotext;chars=120;pages=1;flags=short_text_review".
std::string extraction_quality_summary(std::string_view backend, std::string_view text) {
    const size_t chars = trimmed_chars(text);
    const auto markers = count_page_markers(text);
    std::vector<std::string_view> flags;
    if (chars <= kShortTextReview) flags.push_back("short_text_review");
    if (backend == "ppocrv6" && contains(text, "---以下为去水印过滤掉的行")) flags.push_back("watermark_filtered_review");
    std::string joined;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i) joined += "|";
        joined += flags[i];
    }
    return fmt::format("quality:backend={};chars={};pages={};flags={}", backend, chars,
                       markers.any ? markers.count : 1, flags.empty() ? std::string("none") : joined);
}

bool direct_text_needs_review(std::string_view backend, std::string_view text, bool size_known,
                              uint64_t bytes_per_page) {
    const std::string summary = extraction_quality_summary(backend, text);
    if (!contains(summary, "_review")) return false;
    // A short text layer is accepted when shortness is its only flag, a PDF backend produced it
    // and the file is light for its pages. A one-page PDF of 60,000 bytes with 120 characters
    // passes; the same text in a page of 2,000,000 bytes does not, nor does one whose size is
    // unknown.
    const bool trusted_pdf_layer = contains(summary, "short_text_review") &&
                                   !contains(summary, "watermark_filtered_review") &&
                                   (backend == "pdftotext" || backend == "pdf-inspector") && size_known &&
                                   bytes_per_page < kBytesPerPageTrust;
    return !trusted_pdf_layer;
}

std::vector<std::string> scan_suspect_reasons(std::string_view text, uint64_t page_count, uint64_t file_size,
                                              bool scan_evidence) {
    std::vector<std::string> reasons;
    // Without scan evidence no trait of the text matters, and texts of 9 characters or fewer are
    // not judged at all.
    if (!scan_evidence || trimmed_chars(text) <= 9) return reasons;
    // A page count of 0 is taken as 1, which also avoids a division by zero.
    if (file_size / std::max<uint64_t>(page_count, 1) >= kBytesPerPageTrust) reasons.push_back("suspect_scan_ocr_overlay");
    size_t boxes = 0;
    for (size_t pos = 0; pos < text.size();) {
        auto step = core::decode_utf8_at(text, pos);
        switch (step.scalar) {
            case U'\u25A1': case U'\u25A0': case U'\u2610': case U'\u2611':
            case U'\u2612': case U'\u25A2': case U'\u25A3': case U'\uFFFD': ++boxes; break;
            default: break;
        }
        // Advancing by at least one byte ends the loop even if a step reports no length.
        pos += std::max<size_t>(step.length, 1);
    }
    // One or two such characters are tolerated; the third makes the text suspect.
    if (boxes > 2) reasons.push_back("suspect_box_or_replacement");
    if (contains(text, "女口") || contains(text, "女囗") || contains(text, "男囗")) reasons.push_back("suspect_checkbox_ocr");
    return reasons;
}

// True when at least half of the pages look scanned: 3 of 5 qualify (6 >= 5), 2 of 5 do not (4 <
// 5). A probe that cannot run, fails or runs late is logged and answered with false. A page count
// of 0 is false too, without a log line.
bool pdf_scan_evidence(const ExtractionGateServices& services, const fs::path& path) {
    auto no_evidence = [](std::string_view reason) {
        base::append_diagnostic_log_line(fmt::format("[pdf-scan-evidence] 无法判定,按没有扫描证据处理 reason={}", reason));
        return false;
    };
    auto size = file_size_of(path);
    if (!size) return no_evidence("stat_failed");
    if (*size > services.probe_size_limit) return no_evidence("file_too_large");
    if (!services.scan_analyzer) return no_evidence("analyzer_unavailable");

    auto channel = std::make_shared<ProbeChannel>();
    // A raw pointer because pthread_create passes a void*. Once the thread has started, run_probe
    // owns and frees the job, so it must not be touched here; only when the start fails is it
    // deleted below.
    auto* job = new ProbeJob{services.scan_analyzer, path, channel};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kProbeStackBytes);
    // Nobody joins the thread: after a timeout it runs on to its own end, and a detached thread
    // then releases its resources by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_probe, job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete job;
        return no_evidence("spawn_failed");
    }
    std::unique_lock lock(channel->mu);
    // The predicate is tested before the first wait, so an answer that arrived earlier is not
    // missed, and a spurious wake-up does not end the wait.
    if (!channel->cv.wait_for(lock, services.probe_timeout, [&] { return channel->done; })) {
        return no_evidence("timeout");  // the late answer is dropped with the channel
    }
    auto answer = channel->answer;
    lock.unlock();
    if (!answer) return no_evidence(answer.error());
    const uint64_t pages = answer->page_count;
    return pages >= 1 && 2 * static_cast<uint64_t>(answer->scanned_pages) >= pages;
}

std::vector<std::string> collect_scan_suspect_reasons(const ExtractionGateServices& services, const fs::path& path,
                                                      std::string_view text, uint64_t page_count,
                                                      uint64_t file_size) {
    // The first pass assumes scan evidence, so a text without suspicious traits never costs a PDF
    // analysis. If there are reasons, the second pass repeats the test with the real evidence and
    // returns either the same reasons or none.
    auto reasons = scan_suspect_reasons(text, page_count, file_size, true);
    if (reasons.empty()) return reasons;
    return scan_suspect_reasons(text, page_count, file_size, pdf_scan_evidence(services, path));
}

// Modes 0 and 2 keep the text and replace the quality set before. Other modes give the text up:
// the outcome then holds only the reasons, joined with "|".
DirectExtractionOutcome direct_text_suspect_outcome(DirectExtractionOutcome direct,
                                                    const std::vector<std::string>& reasons, uint8_t mode) {
    if (mode == 0) {
        direct.quality_state = "suspect";
        return direct;
    }
    if (mode == 2) {
        direct.quality_state = "ready";
        return direct;
    }
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (i) joined += "|";
        joined += reasons[i];
    }
    return DirectExtractionOutcome::of(Kind::NeedsRecognition, "direct_text_layer_suspect:" + joined);
}

DirectExtractionOutcome decide_direct_extraction(const ExtractionGateServices& services, const fs::path& path,
                                                 std::string_view file_name, const ExtractionGateOptions& options) {
    std::error_code ec;
    // The error_code overload does not throw; a path whose status cannot be read counts as not a
    // regular file.
    if (!fs::is_regular_file(path, ec)) {
        return DirectExtractionOutcome::of(Kind::Error, "材料不存在或不是文件: " + path.string());
    }
    const auto kind = classify_text_file_extension(file_name);
    if (kind == MaterialFormatClass::AudioFile) {
        return DirectExtractionOutcome::of(options.audio_to_recognition ? Kind::NeedsRecognition : Kind::Skipped,
                                           "audio_transcription_pending");
    }
    if (kind == MaterialFormatClass::OtherFormat) {
        return DirectExtractionOutcome::of(Kind::Skipped, "不支持的材料格式: " + std::string(file_name));
    }
    // Forced recognition is settled before the extractor is needed, so it works without one. Plain
    // text and delimited tables are exempt and go through normal extraction.
    if (options.direct_text_mode == 3 && kind != MaterialFormatClass::PlainText &&
        kind != MaterialFormatClass::DelimitedTable) {
        return DirectExtractionOutcome::of(Kind::NeedsRecognition, "direct_text_layer_suspect:user_forced_reocr");
    }
    if (!services.extractor) return DirectExtractionOutcome::of(Kind::Error, "文本抽取服务不可用");
    auto extracted = services.extractor->extract_material_text(path, kind);
    if (!extracted) {
        const std::string& e = extracted.error();
        // A signal and not a failure: the extractor found no usable text layer, so the material
        // moves on to recognition.
        if (e == "__NEEDS_OCR__") {
            return DirectExtractionOutcome::of(Kind::NeedsRecognition,
                                               kind == MaterialFormatClass::WordDocument
                                                   ? "纯图片 DOCX（正文几乎无文字、含嵌入图片），转 OCR 识别"
                                                   : "原生抽取不可用或正文质量不足");
        }
        // For a delimited table this code is a skip; with another kind the same text would be
        // reported as an error.
        if (e == "csv_encoding_unsupported" && kind == MaterialFormatClass::DelimitedTable) {
            return DirectExtractionOutcome::of(Kind::Skipped, e);
        }
        return DirectExtractionOutcome::of(Kind::Error, e);
    }
    const size_t chars = trimmed_chars(extracted->text);
    // Must precede the kind_minimum test, where 0 < 1 would send an empty table to recognition.
    if (kind == MaterialFormatClass::DelimitedTable && chars == 0) {
        return DirectExtractionOutcome::of(Kind::TooShort, "direct_text_too_short");
    }
    if (kind == MaterialFormatClass::PlainText && chars <= 10 && !options.allow_short_plain_text) {
        return DirectExtractionOutcome::of(Kind::TooShort, "direct_text_too_short");
    }
    // A PDF with 9 characters ends here, below the default minimum of 10, and goes to recognition
    // where short plain text was called too short.
    if (chars < kind_minimum(kind, options.allow_short_plain_text)) {
        return DirectExtractionOutcome::of(Kind::NeedsRecognition, fmt::format("原生抽取文字太少({} 字符)", chars));
    }
    bool size_known = false;
    uint64_t bytes_per_page = 0;
    if (kind == MaterialFormatClass::PdfDocument) {
        if (auto size = file_size_of(path)) {
            size_known = true;
            bytes_per_page = *size / std::max<uint64_t>(extracted->page_count.value_or(1), 1);
        }
    }
    std::string quality;
    // Tested before the structured kinds, because a truncated workbook is one of them and would
    // otherwise be called "ready".
    if (spreadsheet_truncation_note_present(extracted->text) || direct_text_cut_note_in(extracted->text)) {
        quality = "partial";
    } else if (is_structured_kind(kind)) {
        quality = "ready";
    } else if (!extracted->drawn &&
               direct_text_needs_review(extracted->backend, extracted->text, size_known, bytes_per_page)) {
        // Only text with the backend "read_direct" stays usable under review; flagged text from
        // other backends is dropped in favour of recognition.
        if (extracted->backend != "read_direct") {
            return DirectExtractionOutcome::of(Kind::NeedsRecognition,
                                               "原生抽取质量需复核，转入已验证 OCR 复用/受管 OCR");
        }
        quality = "review";
    } else {
        quality = "ready";
    }
    // The text is moved out here, so the steps below must read direct.text and no longer
    // extracted->text.
    auto direct = DirectExtractionOutcome::direct(std::move(extracted->text), extracted->backend, quality);
    if (kind == MaterialFormatClass::PdfDocument && direct.extraction_backend != "read_direct" &&
        (quality == "ready" || quality == "partial")) {
        const uint64_t pages = page_count_from_markers(extracted->page_count, direct.text).value_or(1);
        // An unreadable size becomes 0, which rules out the bytes-per-page reason but leaves the
        // other traits in force.
        const uint64_t size = file_size_of(path).value_or(0);
        auto reasons = collect_scan_suspect_reasons(services, path, direct.text, pages, size);
        if (!reasons.empty()) return direct_text_suspect_outcome(std::move(direct), reasons, options.direct_text_mode);
    }
    return direct;
}

std::optional<std::string> direct_text_too_short_reason(const fs::path& path, std::string_view file_name) {
    if (classify_text_file_extension(file_name) != MaterialFormatClass::PlainText) return std::nullopt;
    // Not a readable regular file: the hashing and the extraction report it.
    auto prefix = read_regular_file_prefix(path, kTooShortProbeBytes + 1, false);
    if (!prefix) return std::nullopt;
    // One byte more than the probe size was requested, so 65,536 bytes mean the whole file was
    // read and 65,537 mean there is more.
    const bool whole = prefix->size() <= kTooShortProbeBytes;
    if (!whole) prefix->resize(kTooShortProbeBytes);
    // The 10 repeats the plain-text limit in decide_direct_extraction; change both together. No
    // options reach this function, so allow_short_plain_text has no effect on its answer.
    if (whole) return trimmed_chars_at_most(*prefix, 10) ? std::optional<std::string>("direct_text_too_short") : std::nullopt;
    // A file larger than the probe is not judged here: reading it whole for a
    // count of ten characters is not worth it, and the extraction, which reads
    // the text anyway, still refuses a text that is too short.
    return std::nullopt;
}

DirectExtractionOutcome GateExtractionPort::read_material_text(const fs::path& path,
                                                               std::string_view file_name) const {
    // With mode 1, a PDF whose text layer looks suspect goes to recognition instead of being kept.
    return read_material_text_with_options(path, file_name, pack_extraction_options({false, false, 1}));
}

DirectExtractionOutcome GateExtractionPort::read_material_text_with_options(const fs::path& path,
                                                                            std::string_view file_name,
                                                                            uint32_t options) const {
    return decide_direct_extraction(services_, path, file_name, unpack_extraction_options(options));
}

}  // namespace qm::materials
