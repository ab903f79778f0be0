/*
 * Runs one recognition job against the PaddleOCR job API for either of two models and turns the
 * downloaded JSON Lines into text. Both public entry points describe their model in a JobFlavour
 * and hand it to run_paddle_job, which takes a gate permit, submits with back-off, polls until the
 * job is done and fetches the result. The VL path then joins page Markdown, while the PP-OCRv6
 * path gathers text lines and splits off the watermarks. Waits and deadlines are counted in units
 * of o.second, and failures come back as the error text of std::expected.
 */
#include "case/ocr_engines/paddle.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/upload.h"

namespace qm::ocr_engines {

using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Walks a pointer of object keys ("/data/state"); null when a step is missing.
const Json* at_pointer(const Json& root, std::string_view pointer) {
    // Each round drops the leading slash and cuts out one key: "/data/state" gives "data" and
    // leaves "/state". The pointer therefore has to begin with a slash, and an empty one answers
    // the root itself. Only objects are stepped into, so an array on the way counts as missing.
    const Json* cur = &root;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        const std::size_t slash = pointer.find('/');
        const std::string key(pointer.substr(0, slash));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// A value of another type is treated like an absent one, which lets callers handle both with a
// single check.
std::optional<std::string> text_at(const Json& j, std::string_view p) {
    const Json* v = at_pointer(j, p);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Numbers written as strings or with a fraction give nothing. The unsigned check comes first
// because a value above INT64_MAX cannot be held in the signed result.
std::optional<std::int64_t> integer_at(const Json& j, std::string_view p) {
    const Json* v = at_pointer(j, p);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
}

// The non-blank trimmed lines of a JSON Lines text, parsed.
std::expected<std::vector<Json>, std::string> parse_jsonl(std::string_view text) {
    // One malformed line discards the lines already parsed and fails the whole text, so a damaged
    // result is not passed on as a shorter one.
    std::vector<Json> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim(line);
        if (!line.empty()) {
            try {
                out.push_back(Json::parse(line));
            } catch (const std::exception& e) {
                return std::unexpected(fmt::format("解析结果行失败: {}", e.what()));
            }
        }
        // The last line may lack a newline. With a trailing newline, start equals the text size,
        // the final slice is empty and the loop ends here.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Holds views, not copies, so the text behind them must outlive the job; both instances are static
// constants built from literals.
struct JobFlavour {
    std::string_view label;       // "PaddleOCR" / "PP-OCRv6"
    std::string_view model;       // the form's "model"
    std::string_view module_tag;  // "paddle_vl" / "ppocrv6"
    bool vl = false;              // queue wait, page counts, truncation, split-page retry
};

// Submit, poll and download; answers the JSON Lines text of the result.
std::expected<std::string, std::string> run_paddle_job(const JobFlavour& f, std::optional<std::uint64_t> queue_wait_limit,
                                                       const std::filesystem::path& path, std::string_view token,
                                                       std::uint64_t deadline, const OcrProgressSink& sink,
                                                       const PaddleJobOptions& o) {
    // Taken from the original path, and sent as the upload's file name even when the rebuilt copy
    // replaces the content.
    const auto name = file_name_text(path);
    if (!name) return std::unexpected(std::string("文件名解析失败"));
    auto client = core::HttpClientBuilder().timeout(o.request_timeout).build();
    if (!client) return std::unexpected("HTTP 客户端创建失败: " + client.error().text());
    const std::string auth = "Bearer " + std::string(token);

    report_ocr_stage(sink, "chunk");
    report_ocr_stage(sink, "gate_wait");
    // The permit stays in scope until the function returns, so back-off, polling and download all
    // run under it. An empty answer is reported as a cancellation.
    auto permit = acquire_ocr_gate_permit(o.gate ? *o.gate : paddle_ocr_gate(), false, o.cancel);
    if (!permit) return std::unexpected(std::string("PaddleOCR 任务已取消"));

    // Counts the retry verdicts so far. The classifier receives it and uses it to choose the next
    // wait and to end the loop.
    std::uint32_t retries = 0;
    // Stays set once a retried answer has named a page split, even if a later refusal has another
    // reason.
    bool split_page = false;
    const bool is_pdf = ascii_lower(path.extension().string()) == ".pdf";
    std::optional<pdf::RasterizedPdf> rasterized;  // removed on every way out
    std::string body;
    for (;;) {
        report_ocr_stage(sink, "submitting");
        std::filesystem::path to_send = path;
        // The first two submissions carry the original file. From the third on (retries is 2 or
        // more), a PDF that met a split-page error is sent as page pictures instead.
        if (f.vl && retries >= 2 && is_pdf && split_page) {
            // Rendering happens once; a fourth submission reuses the copy made for the third.
            if (!rasterized) {
                if (!o.rasterize)
                    return std::unexpected(std::string("PaddleOCR 系统错误-拆页后，用页面图片重组 PDF 失败: 本机没有页面渲染器"));
                // Declared outside the try block so that the result outlives it; the empty error
                // is only a starting value that the call overwrites.
                std::expected<pdf::RasterizedPdf, std::string> made = std::unexpected(std::string());
                try {
                    made = o.rasterize(path, 200);
                } catch (const std::exception& e) {
                    return std::unexpected(fmt::format("PaddleOCR 拆页重试的渲染任务失败: {}", e.what()));
                }
                if (!made) return std::unexpected("PaddleOCR 系统错误-拆页后，用页面图片重组 PDF 失败: " + made.error());
                // Moved into the variable declared before the loop, because a handle local to this
                // block would remove the file before it is uploaded.
                rasterized.emplace(std::move(*made));
                base::append_diagnostic_log_line("[paddle_vl] 系统错误-拆页,第 2 次重试改提交逐页渲染后的图片 PDF");
            }
            to_send = rasterized->file();
        }
        // Opened on each round, since to_send may have changed from the original to the rebuilt
        // copy.
        auto file = open_upload_file(to_send);
        if (!file) return std::unexpected(file.error());
        MultipartBody form = multipart_form_body({FormPart{"model", std::string(f.model), {}}, FormPart{"file", {}, *name}}, *file);
        core::HttpRequest submit = core::HttpRequest::make("POST", o.api_base + "/ocr/jobs");
        submit.body_source = form.source;
        submit.timeout = o.submit_timeout;
        submit.header("Content-Type", form.content_type).header("Authorization", auth);
        auto answer = client->send(submit, o.cancel);
        if (!answer) return std::unexpected("提交任务失败: " + answer.error().text());
        body = answer->body;
        // The body is classified along with the status, because a refusal such as a used-up page
        // quota can arrive with HTTP 200.
        const auto verdict = classify_paddle_submit_response(f.label, static_cast<std::uint16_t>(answer->status), body, retries);
        if (const auto* failed = std::get_if<PaddleFailed>(&verdict)) return std::unexpected(failed->message);
        if (const auto* again = std::get_if<PaddleRetryAfter>(&verdict)) {
            if (f.vl && contains(body, "拆页")) split_page = true;
            ++retries;
            report_ocr_stage(sink, "retry");
            report_ocr_stage(sink, "idle");
            // The classifier's seconds are scaled by o.second. Waits of 2, 4 and 8 add up to 14
            // protocol seconds before a fourth submission.
            if (!pause_for(o.second * static_cast<std::int64_t>(again->secs), o.cancel))
                return std::unexpected(std::string("PaddleOCR 任务已取消"));
            continue;
        }
        break;
    }

    report_ocr_stage(sink, "accepted");
    Json submitted;
    try {
        submitted = Json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("解析提交响应失败: {}", e.what()));
    }
    std::string job_id;
    // The id is accepted as text or as an integer, and is kept as text because it goes into the
    // poll address.
    if (auto t = text_at(submitted, "/data/jobId")) {
        job_id = *t;
    } else if (auto n = integer_at(submitted, "/data/jobId")) {
        job_id = std::to_string(*n);
    } else {
        return std::unexpected(fmt::format("提交响应缺 jobId: {}", excerpt(body, 200)));
    }

    // The clock starts after acceptance, so waiting for the gate and submission back-off do not
    // use up the deadline.
    const auto accepted = Clock::now();
    // Dividing two durations gives whole units, rounded down: with a second of 5 ms, 37 ms count
    // as 7. o.second must be above zero.
    auto elapsed = [&] { return static_cast<std::uint64_t>((Clock::now() - accepted) / o.second); };
    // Becomes true at the first readable state other than "pending" and is not reset, which
    // switches the queue limit off for the rest of the job.
    bool seen_other_state = false;
    Json done;
    for (;;) {
        // The comparison is strict and comes before the pause: with a deadline of 7, an elapsed 7
        // still allows one more pause and poll, and 8 fails.
        if (elapsed() > deadline)
            return std::unexpected(fmt::format("轮询超时 {}s(jobId={}),可能服务端排队中", deadline, job_id));
        // The pause precedes the request, so even a job that finishes at once is first seen after
        // three protocol seconds.
        if (!pause_for(o.second * 3, o.cancel)) return std::unexpected(std::string("PaddleOCR 任务已取消"));
        auto poll = client->send(core::HttpRequest::get(o.api_base + "/ocr/jobs/" + job_id).header("Authorization", auth),
                                 o.cancel);
        if (!poll) {
            // Only a cancellation ends the job here. Other transport errors, bad statuses and
            // unreadable bodies are logged and polled again until the deadline.
            if (poll.error().is_cancelled()) return std::unexpected(std::string("PaddleOCR 任务已取消"));
            base::log_operation_failure(f.module_tag, "poll_request", poll.error().text());
            continue;
        }
        if (poll->status < 200 || poll->status > 299) {
            base::append_diagnostic_log_line(
                fmt::format("[{}] 轮询 HTTP {}(继续重试)", f.module_tag, core::status_with_reason(poll->status)));
            continue;
        }
        // This form of parse marks bad input as discarded instead of throwing, so one garbled
        // answer costs one poll.
        Json j = Json::parse(poll->body, nullptr, false);
        if (j.is_discarded()) {
            base::log_operation_failure(f.module_tag, "decode_poll_response", "invalid JSON in poll response");
            continue;
        }
        const auto state = text_at(j, "/data/state");
        // state is an optional, and a missing one equals none of the literals. Such an answer
        // passes both tests and is reported as "processing".
        if (state == "failed") {
            return std::unexpected(fmt::format("{} 解析失败: {}", f.label,
                                               text_at(j, "/data/errorMsg").value_or("(无说明)")));
        }
        if (state == "done") {
            done = std::move(j);
            break;
        }
        const bool pending = state == "pending";
        const std::uint64_t secs = elapsed();
        if (pending) {
            // With a limit of 4, a job still pending at 5 seconds is given up so the caller can
            // turn to another engine.
            if (f.vl && !seen_other_state && queue_wait_limit && secs > *queue_wait_limit)
                return std::unexpected(fmt::format("PaddleOCR 服务端排队超过 {}s 仍未开始识别（jobId={}），改用下一家",
                                                   *queue_wait_limit, job_id));
        } else {
            seen_other_state = true;
        }
        OcrStageUpdate u{std::nullopt, std::nullopt, pending ? "queued" : "processing", secs};
        if (f.vl) {
            // Each count is read on its own, so a progress update may carry one without the other.
            u.done = integer_at(j, "/data/extractProgress/extractedPages");
            u.total = integer_at(j, "/data/extractProgress/totalPages");
        }
        send_ocr_progress(sink, std::move(u));
    }

    const auto json_url = text_at(done, "/data/resultUrl/jsonUrl");
    if (!json_url) return std::unexpected(std::string("state=done 但 resultUrl.jsonUrl 缺失"));
    if (f.vl) {
        const auto extracted = integer_at(done, "/data/extractProgress/extractedPages");
        const auto total = integer_at(done, "/data/extractProgress/totalPages");
        // A "done" job may cover only part of the file: 100 pages of 180 is a failure, not a short
        // success. If either count is absent the check is skipped.
        if (extracted && total && *extracted < *total)
            return std::unexpected(fmt::format(
                "文件 {} 页超过 PaddleOCR 单文件 100 页上限,仅解析了 {} 页(截断按失败处理)", *total, *extracted));
    }
    report_ocr_stage(sink, "downloading");
    // jsonUrl comes from the service's answer and is fetched without the Authorization header, so
    // the token goes only to the API base.
    auto result = client->send(core::HttpRequest::get(*json_url), o.cancel);
    if (!result) {
        if (result.error().kind == core::HttpErrorKind::Body)
            return std::unexpected("读结果 JSONL 失败: " + result.error().text());
        return std::unexpected("下载结果 JSONL 失败: " + result.error().text());
    }
    if (auto status = core::error_for_status(*result); !status)
        return std::unexpected("下载结果 JSONL HTTP 错误: " + status.error().text());
    report_ocr_stage(sink, "idle");
    // Ill-formed bytes are replaced here so that they do not reach the JSON parser.
    return core::to_valid_utf8_lossy(result->body);
}

}  // namespace

std::expected<std::string, std::string> paddle_vl_markdown_from_jsonl(std::string_view jsonl, std::int32_t first_page) {
    auto lines = parse_jsonl(jsonl);
    if (!lines) return std::unexpected(lines.error());
    std::vector<std::string> pages;
    for (const Json& line : *lines) {
        const Json* results = at_pointer(line, "/result/layoutParsingResults");
        if (!results || !results->is_array()) continue;
        for (const Json& page : *results) {
            if (auto t = text_at(page, "/markdown/text")) pages.push_back(std::move(*t));
        }
    }
    if (pages.empty())
        return std::unexpected(std::string("结果 JSONL 里没有 layoutParsingResults.markdown(可能返回结构变了)"));
    // A lone page is returned bare unless first_page is 2 or more. Then the file is a later part
    // of a longer one, and even a single page needs its marker, such as 7.
    if (pages.size() == 1 && first_page < 2) return pages[0];
    // Zero and negative values count as 1. With first_page 41, three pages are marked 41, 42 and
    // 43.
    const std::int64_t start = first_page < 2 ? 1 : first_page;
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += fmt::format("--- 第 {} 页 ---\n\n", start + static_cast<std::int64_t>(i));
        out += pages[i];
    }
    return out;
}

std::expected<std::string, std::string> paddle_vl_recognize_file(std::optional<std::uint64_t> queue_wait_limit_secs,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view access_token,
                                                                  std::uint64_t deadline_secs,
                                                                  const OcrProgressSink& progress,
                                                                  std::int32_t first_page,
                                                                  const PaddleJobOptions& options) {
    static constexpr JobFlavour kVl{"PaddleOCR", "PaddleOCR-VL-1.6", "paddle_vl", true};
    // Job errors can quote the service's answer, so the result passes through masked with the
    // token before it is used.
    auto jsonl = masked(run_paddle_job(kVl, queue_wait_limit_secs, path, access_token, deadline_secs, progress, options),
                        access_token);
    if (!jsonl) return std::unexpected(jsonl.error());
    auto markdown = paddle_vl_markdown_from_jsonl(*jsonl, first_page);
    if (!markdown) return std::unexpected(markdown.error());
    // Counts characters, not bytes, of the trimmed text, page markers included; the text returned
    // is the untrimmed one.
    const std::size_t chars = core::count_scalars(core::trim(*markdown));
    if (chars < 30) return std::unexpected(fmt::format("PaddleOCR 返回的 markdown 太短({} 字),可能是空文档", chars));
    return markdown;
}

std::expected<RecognizedLines, std::string> ppocrv6_lines_from_jsonl(std::string_view jsonl) {
    auto lines = parse_jsonl(jsonl);
    if (!lines) return std::unexpected(lines.error());
    RecognizedLines out;
    for (const Json& line : *lines) {
        const Json* pages = at_pointer(line, "/result/ocrResults");
        if (!pages || !pages->is_array()) continue;
        // Counts pages without usable texts too, because the watermark threshold is a share of all
        // pages.
        out.page_count += pages->size();
        for (const Json& page : *pages) {
            const Json* texts = at_pointer(page, "/prunedResult/rec_texts");
            if (!texts || !texts->is_array()) continue;
            for (const Json& t : *texts)
                if (t.is_string()) out.lines.push_back(t.get<std::string>());
        }
    }
    if (out.lines.empty())
        return std::unexpected(std::string("结果 JSONL 里没有 ocrResults.prunedResult.rec_texts(可能返回结构变了)"));
    return out;
}

WatermarkSplit split_watermark_lines(const std::vector<std::string>& lines, std::size_t page_count) {
    // Three tenths of the pages, rounded up, but at least 3: 10 pages give 3, 11 give 4 and 20
    // give 6. The floor keeps short documents from losing lines that merely occur twice.
    const std::size_t threshold = std::max<std::size_t>(3, (page_count * 3 + 9) / 10);
    // Counting has to finish before any line is judged, since a repeated line is removed at its
    // first occurrence as well.
    std::unordered_map<std::string, std::size_t> occurrences;
    for (const auto& l : lines) {
        const std::string_view t = core::trim(l);
        if (!t.empty()) ++occurrences[std::string(t)];
    }
    static constexpr std::string_view kStampWords[] = {"市场监管", "市场监督管理", "数据局", "档案室",
                                                       "验证码", "验证章", "档案查询"};
    WatermarkSplit out;
    for (const auto& l : lines) {
        const std::string t(core::trim(l));
        if (t.empty()) continue;
        const std::size_t chars = core::count_scalars(t);
        // Lines over 12 characters are kept however often they repeat, and even if they contain a
        // stamp word.
        if (chars > 12) {
            out.kept.push_back(t);
            continue;
        }
        bool stamp = false;
        // Stamp words count only in lines of up to 8 characters. Lines of 9 to 12 can be removed
        // by repetition alone.
        if (chars <= 8)
            for (std::string_view w : kStampWords) stamp = stamp || contains(t, w);
        if (stamp || occurrences[t] >= threshold) out.removed.push_back(t);
        else out.kept.push_back(t);
    }
    return out;
}

std::expected<std::string, std::string> ppocrv6_recognize_file(const std::filesystem::path& path,
                                                                std::string_view access_token,
                                                                std::uint64_t deadline_secs,
                                                                const OcrProgressSink& progress,
                                                                const PaddleJobOptions& options) {
    static constexpr JobFlavour kV6{"PP-OCRv6", "PP-OCRv6", "ppocrv6", false};
    auto jsonl = masked(run_paddle_job(kV6, std::nullopt, path, access_token, deadline_secs, progress, options),
                        access_token);
    if (!jsonl) return std::unexpected(jsonl.error());
    auto lines = ppocrv6_lines_from_jsonl(*jsonl);
    if (!lines) return std::unexpected(lines.error());
    const WatermarkSplit split = split_watermark_lines(lines->lines, lines->page_count);
    std::string text;
    for (std::size_t i = 0; i < split.kept.size(); ++i) {
        if (i > 0) text += '\n';
        text += split.kept[i];
    }
    const std::size_t chars = core::count_scalars(core::trim(text));
    // Measured before the removed lines are appended, so they cannot lift a nearly empty page over
    // the minimum.
    if (chars < 30)
        return std::unexpected(fmt::format("PP-OCRv6 去水印后正文太短({} 字),可能识别为空或被过度过滤", chars));
    if (!split.removed.empty()) {
        text += "\n\n---以下为去水印过滤掉的行(供核对,可能误删要紧内容,请比对原件)---\n";
        std::unordered_set<std::string> listed;
        // Each removed text is listed once, in order of first appearance, however many pages
        // carried it.
        for (const auto& r : split.removed)
            if (listed.insert(r).second) text += r + "\n";
    }
    return text;
}

}  // namespace qm::ocr_engines
