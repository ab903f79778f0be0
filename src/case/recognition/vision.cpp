// Vision transcription: the port's default behaviours, its offline and
// time-limited forms, and the page-by-page run with its Markdown.
#include <algorithm>
#include <set>

#include <zlib.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "case/extraction/extraction.h"
#include "case/materials/regular_file.h"
#include "case/materials/visual_annotation.h"
#include "case/ocr/text_cleanup.h"
#include "documents/pdf/pdf.h"
#include "case/recognition/recognition.h"

namespace qm::recognition {

namespace {
// Returned as the error text when a timed call passes its limit. The page run does not match on
// this text; it asks `timed_out()` instead.
constexpr std::string_view kTimeout = "识图超时，本次未采用";
// Limit for one page's model call, and also the factor for the whole run: a run of 5 pages gets at
// most 5 × 90 s = 450 s.
constexpr std::chrono::milliseconds kPageBudget{90'000};
}  // namespace

// The wording is part of the hash in `vision_config_sha256`, so any edit here, even to
// punctuation, changes that digest.
const std::string_view kVisionTranscriptionInstruction =
    "请把这张图上所有看得清的文字完整、逐字转写出来，按原件从上到下、从左到右的阅读顺序，每一行或每一段作为 "
    "visible_text 里的一项；表格按行转写，单元格之间用「 | 」分隔。数字、日期、证件号码、金额必须照原样抄写，看不清"
    "的字用「□」代替并在 uncertainties 里说明，不要猜测、补全或改写，不要翻译，不要总结，也不要判断它在法律上证明了"
    "什么。";

// Hashes prompt version, instruction and request id in this order, joined by newlines. Changing
// the order or the separators gives a different digest for the same settings, just as a changed
// instruction does.
std::string vision_config_sha256(std::string_view prompt_version, std::string_view request_id) {
    std::string material(prompt_version);
    material += '\n';
    material += kVisionTranscriptionInstruction;
    material += '\n';
    material += request_id;
    return core::sha256_hex(material);
}

// The default refuses. A port that overrides none of the three transcription forms gives this
// error from all of them, because the other two defaults end up here.
std::expected<VisionTranscription, std::string> MaterialRecognitionPort::vision_transcribe(const std::string&,
                                                                                           std::string_view,
                                                                                           std::string_view) {
    return std::unexpected(std::string("当前识图端口不支持看图转写"));
}

// The default drops the progress sink, so a port that overrides only the plain form never reports
// progress.
std::expected<VisionTranscription, std::string> MaterialRecognitionPort::vision_transcribe_with_progress(
    const std::string& image, std::string_view media_type, std::string_view instruction, const VisionProgressSink&) {
    return vision_transcribe(image, media_type, instruction);
}

// The defaults chain from detailed to progress to plain, so overriding the plain form is enough
// for a simple port. The uncertain words stay empty because the plain result has nowhere to carry
// them.
std::expected<VisionTranscriptionDetail, std::string> MaterialRecognitionPort::vision_transcribe_detailed(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const VisionProgressSink& progress) {
    auto r = vision_transcribe_with_progress(image, media_type, instruction, progress);
    if (!r) return std::unexpected(r.error());
    return VisionTranscriptionDetail{std::move(r->lines), std::move(r->model), {}};
}

std::expected<VisualAnnotation, std::string> OfflineRecognitionPort::visual_annotate(const std::string&,
                                                                                     std::string_view,
                                                                                     std::string_view) {
    return std::unexpected(std::string("识图端口未启用（离线构造）"));
}

std::expected<VisualAnnotation, std::string> ObserverRecognitionPort::visual_annotate(const std::string& image,
                                                                                      std::string_view media_type,
                                                                                      std::string_view question) {
    auto seen = observer_->observe_image(image, media_type, question);
    if (!seen) return std::unexpected(seen.error());
    return VisualAnnotation{std::move(seen->lines), std::move(seen->model)};
}

// Here the chain runs the other way round from the base class: plain calls progress, progress
// calls detailed, and detailed does the work. Keep all three overrides together; with the base's
// detailed form in place, progress and detailed would call each other without end.
std::expected<VisionTranscription, std::string> ObserverRecognitionPort::vision_transcribe(
    const std::string& image, std::string_view media_type, std::string_view instruction) {
    return vision_transcribe_with_progress(image, media_type, instruction, {});
}

// Narrows the detailed answer to lines and model; the uncertain words are lost on this path.
std::expected<VisionTranscription, std::string> ObserverRecognitionPort::vision_transcribe_with_progress(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const VisionProgressSink& progress) {
    auto r = vision_transcribe_detailed(image, media_type, instruction, progress);
    if (!r) return std::unexpected(r.error());
    return VisionTranscription{std::move(r->lines), std::move(r->model)};
}

std::expected<VisionTranscriptionDetail, std::string> ObserverRecognitionPort::vision_transcribe_detailed(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const VisionProgressSink& progress) {
    auto seen = observer_->observe_image(image, media_type, instruction);
    if (!seen) return std::unexpected(seen.error());
    // Progress is reported once, after the observer has answered, and not at all on failure. The
    // sink gets views into `seen->model`, so this must come before the move below, and a sink that
    // keeps the names has to copy them.
    if (progress) {
        // Splits at the first slash: "a/b/c" gives "a" and "b/c". Without a slash the whole name
        // is the first part and the second is empty.
        const auto slash = seen->model.find('/');
        progress(std::string_view(seen->model).substr(0, slash),
                 slash == std::string::npos ? std::string_view() : std::string_view(seen->model).substr(slash + 1));
    }
    return VisionTranscriptionDetail{std::move(seen->lines), std::move(seen->model), {}};
}

namespace {

// Runs `f` on the pool under `limit`; past the limit the call is left behind
// and `timed_out` set.
template <class R, class F>
std::expected<R, std::string> within(std::chrono::milliseconds limit, std::atomic<bool>& timed_out, F f) {
    // The flag belongs to the port and outlives the call, so it is cleared first; otherwise an
    // earlier timeout would be read as this call's result.
    timed_out = false;
    auto handle = core::WorkerPool::shared().submit(std::move(f));
    // The deadline is counted from just after submission, so time the task spends queued in the
    // pool uses up the limit too.
    auto r = handle.wait(core::CancelToken::never(), std::chrono::steady_clock::now() + limit);
    if (!r) {
        handle.cancel();
        // Only a passed limit sets the flag. Any other pool failure returns its own text with the
        // flag still false, which lets the page run tell the two apart.
        if (r.error().kind == core::TaskErrorKind::TimedOut) {
            timed_out = true;
            return std::unexpected(std::string(kTimeout));
        }
        return std::unexpected(r.error().text());
    }
    // `R` is itself an expected in each use below, so there are two layers: the outer one fails
    // for the limit or the pool, the inner one holds the port's own answer or error.
    return std::move(*r);
}

}  // namespace

// The inner port is held by a shared pointer and the arguments are copied,
// so a call left behind at the limit still has what it reads.
std::expected<VisualAnnotation, std::string> TimeoutRecognitionPort::visual_annotate(const std::string& image,
                                                                                     std::string_view media_type,
                                                                                     std::string_view question) {
    auto r = within<std::expected<VisualAnnotation, std::string>>(
        limit_, timed_out_, [inner = inner_, image, m = std::string(media_type), q = std::string(question)] {
            return inner->visual_annotate(image, m, q);
        });
    // Only the outer layer is checked here. An error from the inner port passes through in the
    // returned value, with the timeout flag left false.
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

std::expected<VisionTranscription, std::string> TimeoutRecognitionPort::vision_transcribe(
    const std::string& image, std::string_view media_type, std::string_view instruction) {
    auto r = within<std::expected<VisionTranscription, std::string>>(
        limit_, timed_out_, [inner = inner_, image, m = std::string(media_type), i = std::string(instruction)] {
            return inner->vision_transcribe(image, m, i);
        });
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

std::expected<VisionTranscription, std::string> TimeoutRecognitionPort::vision_transcribe_with_progress(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const VisionProgressSink& progress) {
    // The sink is copied into the task and may be called from a pool thread, even after this
    // method has returned its timeout. Whatever the sink refers to must outlive the abandoned
    // call.
    auto r = within<std::expected<VisionTranscription, std::string>>(
        limit_, timed_out_, [inner = inner_, image, m = std::string(media_type), i = std::string(instruction), progress] {
            return inner->vision_transcribe_with_progress(image, m, i, progress);
        });
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

// Forwards to the inner port's detailed form. Falling back on the base default would go through
// the progress form and lose the uncertain words.
std::expected<VisionTranscriptionDetail, std::string> TimeoutRecognitionPort::vision_transcribe_detailed(
    const std::string& image, std::string_view media_type, std::string_view instruction,
    const VisionProgressSink& progress) {
    auto r = within<std::expected<VisionTranscriptionDetail, std::string>>(
        limit_, timed_out_, [inner = inner_, image, m = std::string(media_type), i = std::string(instruction), progress] {
            return inner->vision_transcribe_detailed(image, m, i, progress);
        });
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

// Sorts failures by their wording. "PDF 页面渲染失败：…" and "PDF页 图片编码失败" from the page makers below
// give `render_failed`, while "读取图片失败" gives `page_failed`. Rewording those messages can change
// the reason code.
std::string classify_vision_page_failure(std::string_view message) {
    for (std::string_view w : {"渲染", "PDF ", "PDF页"})
        if (message.find(w) != std::string_view::npos) return "render_failed";
    return "page_failed";
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
    return out;
}
std::string join_numbers(const std::vector<std::uint64_t>& n, std::string_view sep) {
    std::vector<std::string> t;
    for (auto v : n) t.push_back(std::to_string(v));
    return join(t, sep);
}

// Folds inner runs of spaces, tabs and line breaks into one space, so "a \t b" becomes "a b".
// Working by bytes is sound in UTF-8, since no multi-byte character contains an ASCII byte.
std::string collapse_space(std::string_view w) {
    std::string out;
    bool space = false;
    std::size_t i = 0;
    const std::string s(core::trim_unicode_whitespace(w));
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = true;
            ++i;
            continue;
        }
        // A space is written only when another character follows it, so a run never leaves a space
        // at the end.
        if (space) out.push_back(' '), space = false;
        out.push_back(c);
        ++i;
    }
    return out;
}

// Cuts by Unicode scalars, not bytes, so a Chinese character is not split. Comparing byte sizes is
// enough to set `cut`, because the head is a prefix of `s`.
std::string first_chars(std::string_view s, std::size_t n, bool& cut) {
    std::string head(core::prefix_scalars(s, n));
    cut = head.size() < s.size();
    return head;
}

}  // namespace

// Builds the line of doubtful words for one page, or nothing when no word is left after folding.
// Callers also use the empty result as the test for whether a page has doubtful words.
std::optional<std::string> pending_check_words_line(const std::vector<std::string>& words) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& w : words) {
        // Folding comes before the duplicate check, so two spellings that differ only in spacing
        // count once. The order of first appearance is kept.
        std::string c = collapse_space(w);
        if (c.empty() || !seen.insert(c).second) continue;
        distinct.push_back(std::move(c));
    }
    if (distinct.empty()) return std::nullopt;
    std::vector<std::string> kept;
    // At most 12 words are shown, each cut to 40 characters. With 15 distinct words, 12 are listed
    // and the line ends by saying that 3 more are not.
    for (std::size_t i = 0; i < distinct.size() && i < 12; ++i) {
        bool cut = false;
        std::string w = first_chars(distinct[i], 40, cut);
        if (cut) w += "…";
        kept.push_back(std::move(w));
    }
    std::string line = "> 【待核字词】" + join(kept, "；");
    if (distinct.size() > kept.size())
        line += "（另有 " + std::to_string(distinct.size() - kept.size()) + " 处未列出，请看原件）";
    return line;
}

// The page run passes only pages for which `pending_check_words_line` gave a line, so this note
// does not point to a line that is absent.
std::optional<std::string> format_pending_check_words(const std::vector<std::uint64_t>& pages) {
    if (pages.empty()) return std::nullopt;
    return "第 " + join_numbers(pages, "、") + " 页有字词看不清，已列在该页末尾的「【待核字词】」行，请对照原件核对";
}

// Says in one note which pages the text lacks, or gives no note when all pages were retained and
// none was blank. Page numbers start at 1.
std::vector<std::string> vision_transcription_coverage_notes(std::uint64_t page_count,
                                                             const std::vector<std::uint64_t>& retained,
                                                             const std::vector<std::uint64_t>& blank) {
    if (page_count == 0 || (retained.size() >= page_count && blank.empty())) return {};
    const std::string head = "只读到一部分（原件共 " + std::to_string(page_count) + " 页，";
    // The short wording fits only when the retained pages are exactly 1, 2, 3 and so on with no
    // blank among them: 20 pages kept of 30 gives "只转写了前 20 页".
    bool prefix = blank.empty();
    for (std::size_t i = 0; prefix && i < retained.size(); ++i) prefix = retained[i] == i + 1;
    if (prefix)
        return {head + "只转写了前 " + std::to_string(retained.size()) + " 页，其余请看原件）"};
    std::vector<std::string> parts;
    if (!blank.empty()) parts.push_back("第 " + join_numbers(blank, "、") + " 页没有读出文字");
    std::vector<std::uint64_t> missing;
    const std::set<std::uint64_t> r(retained.begin(), retained.end()), b(blank.begin(), blank.end());
    // A page is missing when it is neither retained nor blank, which covers pages never reached
    // and the page that stopped the run.
    for (std::uint64_t p = 1; p <= page_count; ++p)
        if (!r.count(p) && !b.count(p)) missing.push_back(p);
    if (!missing.empty()) {
        // An unbroken run up to the last page is told by its start only. With 5 pages, 1 and 3
        // retained and 2 blank, the missing pages are 4 and 5, giving "第 2 页没有读出文字，第 4 页起没有转写".
        bool run = missing.back() == page_count;
        for (std::size_t i = 1; run && i < missing.size(); ++i) run = missing[i] == missing[i - 1] + 1;
        parts.push_back(run ? "第 " + std::to_string(missing.front()) + " 页起没有转写"
                            : "第 " + join_numbers(missing, "、") + " 页没有转写");
    }
    if (parts.empty()) return {};
    return {head + join(parts, "，") + "，其余请看原件）"};
}

// Puts the fixed first line and the quoted notes ahead of the text, so a reader meets the gaps
// before the content.
std::string compose_vision_transcription_markdown(const std::vector<VisionTranscribedPage>& pages,
                                                  const std::vector<std::string>& notes) {
    std::string md = std::string(kVisionTranscriptionFirstLine) + "\n";
    for (const auto& n : notes) {
        const std::string t(core::trim_unicode_whitespace(n));
        if (!t.empty()) md += "> " + t + "\n";
    }
    md += "（以下为 AI 看图转写正文）\n";
    for (const auto& p : pages) {
        md += "\n";
        // Page headings appear only when more than one page was retained. A lone page goes without
        // its number even if it was page 3; the coverage note then has to tell which pages are
        // absent.
        if (pages.size() > 1) md += "--- 第 " + std::to_string(p.page) + " 页 ---\n\n";
        for (const auto& l : p.lines) {
            const std::string t(core::trim_unicode_whitespace(l));
            if (!t.empty()) md += t + "\n";
        }
        if (auto w = pending_check_words_line(p.uncertain_words)) md += *w + "\n";
    }
    return md;
}

// Reads the pages one after another under a time budget and keeps what was read before a stop. A
// stop by timeout, budget or page failure still succeeds with partial text if any page was
// retained; cancellation does not.
VisionTranscriptionOutcome run_vision_transcription(const std::expected<VisionPages, std::string>& source,
                                                    const std::shared_ptr<MaterialRecognitionPort>& port,
                                                    VisionTranscriptionClock& clock,
                                                    std::string_view scope, std::string_view job) {
    VisionTranscriptionOutcome out;
    // All returns go through here, so each run leaves one outcome line in the log. It reads the
    // page counters from `out`, which must be up to date before the call.
    auto finish = [&](bool ok, std::string code, std::string text) {
        out.ok = ok;
        out.reason_code = std::move(code);
        out.text = std::move(text);
        out.elapsed_ms = std::uint64_t(clock.elapsed().count());
        // A successful run is logged as "ok" only with the code `completed`; any other code on
        // success, such as `page_cap`, is logged as "partial".
        const std::string outcome = ok ? (out.reason_code == "completed" ? "ok" : "partial")
                                       : (out.reason_code == "cancelled" ? "cancelled" : "failed");
        base::append_diagnostic_log_line("[material-recognition] action=vision_transcribe scope=" + std::string(scope) +
                                         " job=" + std::string(job) + " outcome=" + outcome +
                                         " attempted_pages=" + std::to_string(out.attempted_pages) +
                                         " succeeded_pages=" + std::to_string(out.succeeded_pages) +
                                         " elapsed_ms=" + std::to_string(out.elapsed_ms) +
                                         " reason_code=" + out.reason_code);
        return out;
    };
    // A rejected source is answered before the gate, so it does not take or wait for a slot.
    if (!source) return finish(false, "rejected", source.error());
    // The permit stays in scope until the function returns, so one slot covers all pages of the
    // run.
    auto permit = materials::vision_gate().acquire(core::CancelToken::never());
    if (!permit) return finish(false, "slot_closed", "识图并发闸已关闭");
    const VisionPages& pages = *source;
    const std::uint64_t count = std::max<std::uint64_t>(pages.page_count, 1);
    // At most 20 pages are read for a PDF and 4 for other kinds. `count` keeps the full number, so
    // the notes can report the rest as not transcribed.
    const std::uint64_t cap = pages.kind == VisionPages::Kind::Pdf ? 20 : 4;
    const std::uint64_t to_read = std::min(count, cap);
    out.kind = pages.kind;
    out.page_count = count;
    // Taken after the permit is granted, so waiting at the gate does not eat into the per-page
    // budget.
    const auto now0 = clock.elapsed();
    auto budget = kPageBudget * std::int64_t(std::min<std::uint64_t>(to_read, 0xFFFFFFFFu));
    // This bound counts from the start of the clock, wait included: with 30 s already gone, a
    // workspace attachment has at most 570 s left for its pages.
    if (scope == "workspace_attachment")
        budget = std::min(budget, std::max(std::chrono::milliseconds(600'000) - now0, std::chrono::milliseconds(0)));
    // Clamping at zero puts the deadline at `now0` when the clock has run out. The loop then stops
    // with `budget_exhausted` before it attempts a page.
    if (auto limit = clock.remaining()) budget = std::min(budget, std::max(*limit, std::chrono::milliseconds(0)));
    const auto deadline = now0 + budget;

    std::vector<VisionTranscribedPage> retained;
    std::vector<std::uint64_t> blank;
    std::string stop;
    const VisionProgressSink progress = clock.progress_sink();
    for (std::uint64_t page = 1; page <= to_read; ++page) {
        // Cancellation is looked at between pages only; a page already being read runs on to its
        // answer or its limit.
        if (clock.is_cancelled()) {
            stop = "cancelled";
            break;
        }
        const auto now = clock.elapsed();
        if (now >= deadline) {
            stop = "budget_exhausted";
            break;
        }
        // The last pages may get less than the full 90 s: with 30 s left before the deadline, the
        // limit is 30 s.
        const auto page_limit = std::min(kPageBudget, deadline - now);
        // Counted before the picture is made, so a page that fails to render is still an attempted
        // page.
        ++out.attempted_pages;
        auto picture = pages.picture ? pages.picture(page) : std::unexpected(std::string("PDF 页面渲染不可用"));
        std::expected<VisionTranscriptionDetail, std::string> answer = std::unexpected(std::string());
        bool page_timed_out = false;
        if (!picture) {
            answer = std::unexpected(picture.error());
        } else {
            // A new wrapper for each page carries that page's limit and its own timeout flag. On a
            // timeout the shared pointer to `port` keeps the port alive for the call left behind.
            TimeoutRecognitionPort limited(port, page_limit);
            answer = limited.vision_transcribe_detailed(picture->bytes, picture->media_type,
                                                        kVisionTranscriptionInstruction, progress);
            page_timed_out = limited.timed_out();
        }
        if (!answer) {
            // The first failed page ends the run. The timeout flag is asked before the wording,
            // since the timeout text would otherwise be classified as `page_failed`.
            stop = page_timed_out ? "page_timeout" : classify_vision_page_failure(answer.error());
            // The outcome line carries only the code; the page's own text is
            // what tells a refused picture from a box that was not answering.
            base::append_diagnostic_log_line("[material-recognition] action=vision_page job=" + std::string(job) +
                                             " page=" + std::to_string(page) + " reason_code=" + stop + " detail=" +
                                             std::string(core::cut_at_char_boundary(answer.error(), 300)));
            break;
        }
        VisionTranscribedPage p;
        p.page = page;
        for (const auto& l : answer->lines) {
            // Trimming follows the clean-up, so lines that the clean-up leaves empty are dropped
            // as well.
            std::string t(core::trim_unicode_whitespace(ocr::clean_ocr_markdown(l)));
            if (!t.empty()) p.lines.push_back(std::move(t));
        }
        for (const auto& w : answer->uncertain_words) {
            std::string t(core::trim_unicode_whitespace(ocr::clean_ocr_markdown(w)));
            if (!t.empty()) p.uncertain_words.push_back(std::move(t));
        }
        // `model` takes the first non-empty name and may be blank space, which is tested after the
        // loop. `reported_model` takes the first name with visible content and is kept when a
        // failed run clears `model`.
        if (out.model.empty()) out.model = answer->model;
        if (out.reported_model.empty() && !core::is_blank(answer->model)) out.reported_model = answer->model;
        // Only lines decide whether a page is blank; a page with doubtful words but no lines
        // counts as blank and its words are not shown.
        if (p.lines.empty()) {
            blank.push_back(page);
        } else {
            ++out.succeeded_pages;
            retained.push_back(std::move(p));
        }
    }
    // Cancelling discards the pages already read, unlike the other stops, though `succeeded_pages`
    // still counts them in the log.
    if (stop == "cancelled") {
        out.model.clear();
        return finish(false, "cancelled", "vision_transcribe_cancelled");
    }
    if (retained.empty()) {
        out.model.clear();
        // No stop reason here means that each page was answered and all of them were blank.
        const std::string code = stop.empty() ? "no_text" : stop;
        const std::string text = code == "no_text" ? "视觉模型没有从原件上读出任何文字"
                                 : (code == "budget_exhausted" || code == "page_timeout") ? "看图转写超时"
                                                                                          : "看图转写没有得到可用正文";
        return finish(false, code, text);
    }
    // Text without a usable model name is refused, even when pages were read.
    if (core::is_blank(out.model)) {
        out.model.clear();
        return finish(false, "no_model", "视觉模型没有给出型号标识");
    }
    std::vector<std::uint64_t> kept, unsure;
    bool any_uncertain = false;
    for (const auto& p : retained) {
        kept.push_back(p.page);
        if (pending_check_words_line(p.uncertain_words)) unsure.push_back(p.page), any_uncertain = true;
    }
    // The first matching reason wins. A 30-page PDF with page 4 blank reports `blank_page`, not
    // `page_cap`, while the notes still mention both gaps.
    std::string code = !stop.empty()                ? stop
                       : !blank.empty()             ? "blank_page"
                       : retained.size() < count    ? "page_cap"
                       : any_uncertain              ? "uncertain_text"
                                                    : "completed";
    std::vector<std::string> notes = vision_transcription_coverage_notes(count, kept, blank);
    if (auto n = format_pending_check_words(unsure)) notes.push_back(*n);
    return finish(true, code, compose_vision_transcription_markdown(retained, notes));
}

namespace {

// Writes the high byte first, as PNG requires: 0x12345678 becomes 12 34 56 78 on any machine.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data; PNG readers reject a
// chunk that mixes these up.
void chunk(std::string& out, std::string_view type, const std::string& data) {
    put32(out, std::uint32_t(data.size()));
    const std::string body = std::string(type) + data;
    out += body;
    put32(out, std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// An 8-bit grey PNG of a rendered page.
std::expected<std::string, std::string> gray_png(const pdf::GrayPage& page) {
    std::string raw;
    // Each row takes one byte more than its width: a page 3 wide and 2 high needs 2 × (3 + 1) = 8
    // bytes.
    raw.reserve(std::size_t(page.height) * (std::size_t(page.width) + 1));
    for (int y = 0; y < page.height; ++y) {
        // PNG puts a filter byte before each row; zero means the row is stored unfiltered. Rows
        // are read from `pixels` with no padding between them.
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(page.pixels.data()) + std::size_t(y) * std::size_t(page.width),
                   std::size_t(page.width));
    }
    // `size` goes in as the capacity of the buffer and comes back as the bytes used, so the string
    // is trimmed to it afterwards.
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  uLong(raw.size()), 6) != Z_OK)
        return std::unexpected(std::string("PDF页 图片编码失败"));
    packed.resize(size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, std::uint32_t(page.width));
    put32(header, std::uint32_t(page.height));
    // Bit depth 8, colour type 0 for grey, then default compression, filter and no interlacing.
    // The explicit length 5 is needed because the zero bytes would otherwise end the string early.
    header += std::string("\x08\x00\x00\x00\x00", 5);
    // PNG demands this order: header first, image data next, end marker last with no data.
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

}  // namespace

// Opening the file here gives an unreadable PDF its error before any page is asked for, and the
// run then reports it as `rejected`. Pages are rendered later, one at a time on demand.
std::expected<VisionPages, std::string> pdf_file_pages(const std::filesystem::path& path) {
    auto doc = pdf::PdfRenderDocument::open(path);
    if (!doc) return std::unexpected(doc.error());
    VisionPages pages;
    pages.kind = VisionPages::Kind::Pdf;
    pages.page_count = std::uint64_t(std::max(doc->page_count(), 1));
    // Poppler's documents stay on the thread that opened them: each page opens its own.
    pages.picture = [path](std::uint64_t page) -> std::expected<VisionPagePicture, std::string> {
        auto doc = pdf::PdfRenderDocument::open(path);
        if (!doc) return std::unexpected("PDF 页面渲染失败：" + doc.error());
        // The run counts pages from 1 and the renderer from 0, so page 1 is rendered as index 0.
        auto gray = doc->render_gray(int(page) - 1, 150, 4'000'000);
        if (!gray) return std::unexpected("PDF 页面渲染失败：" + gray.error());
        auto png = gray_png(*gray);
        if (!png) return std::unexpected(png.error());
        return VisionPagePicture{std::move(*png), "image/png"};
    };
    return pages;
}

// Chooses by the extension alone, ignoring ASCII case; the content is not looked at here.
std::expected<VisionPages, std::string> vision_file_pages(const std::filesystem::path& path) {
    const std::string ext = core::ascii_lower(path.extension().string());
    if (ext == ".pdf") return pdf_file_pages(path);
    return picture_file_pages(path);
}

// Checks only the extension up front. The file is read when the run asks for its page, so a
// missing picture appears as a page failure, not as a rejected source.
std::expected<VisionPages, std::string> picture_file_pages(const std::filesystem::path& path) {
    const std::string ext = core::ascii_lower(path.extension().string());
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp")
        return std::unexpected(std::string("这份材料不是可看图转写的图片"));
    VisionPages pages;
    pages.kind = VisionPages::Kind::Image;
    pages.page_count = 1;
    // Prepared as every picture for a vision model is: within the vision
    // sizes, and turned upright by its EXIF tag when it is re-encoded.
    pages.picture = [path](std::uint64_t) -> std::expected<VisionPagePicture, std::string> {
        auto bytes = materials::read_regular_file_prefix(path);
        if (!bytes) return std::unexpected(std::string("读取图片失败"));
        // The media type below comes from the format this step returns, not from the file's
        // extension, so it describes the bytes that are sent.
        auto governed = extraction::normalize_image_for_vision(std::move(*bytes));
        if (!governed) return std::unexpected(governed.error());
        return VisionPagePicture{std::move(governed->bytes),
                                 std::string(extraction::vision_image_media_type(governed->format))};
    };
    return pages;
}

}  // namespace qm::recognition
