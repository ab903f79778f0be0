/*
 * Sends a document to the TextIn parse service and returns its text, one file at a time across the
 * process. textin_free_parse_file takes the single lane, waits until enough time has passed since
 * the previous start, then decides whether a PDF goes up whole or in chunks. Each upload runs
 * through textin_parse_request, which decodes the JSON envelope, renders the elements and retries
 * when rate limited. Failures travel back as a message with a quota flag, apart from the busy
 * lane, which has its own outcome.
 */
#include "case/ocr_engines/textin.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/trim.h"
#include "case/materials/source_page_count.h"
#include "case/ocr_engines/cloud_common.h"
#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/upload.h"

namespace qm::ocr_engines {

using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTextInByteBudget = 10'485'760;

// `lane` admits one file at a time and `mu` guards `last_call`. Starting `last_call` a minute in
// the past lets the first file go without a wait at ordinary pace values.
struct TextInLaneThrottle {
    core::Semaphore lane{1};
    std::mutex mu;
    Clock::time_point last_call = Clock::now() - std::chrono::seconds(60);
};

// One instance for the process, so callers with different options still share the same lane and
// clock.
TextInLaneThrottle& throttle() {
    static TextInLaneThrottle t;
    return t;
}

// `pace` scales every wait in this file: 600 ms at a pace of 0.01 becomes 6 ms.
std::chrono::milliseconds paced(const TextInOptions& o, double ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms * o.pace)));
}

TextInFailure failure(std::string message, bool quota = false) { return TextInFailure{std::move(message), quota}; }

// Fills `code` and `message` besides returning the elements. A missing or oddly typed `data` gives
// an empty list and not an error, so that an error answer without data still reaches the caller
// with its code. Only bad JSON, a non-object or an absent or non-integer `code` fails.
std::expected<std::vector<ParseElement>, std::string> decode_parse_envelope(std::string_view body, std::int64_t& code,
                                                                           std::optional<std::string>& message) {
    core::JsonReadOptions opts;
    opts.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(body, opts);
    if (!parsed) return std::unexpected(parsed.error().text());
    const Json& j = *parsed;
    if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct ParseEnvelope"));
    auto c = j.find("code");
    if (c == j.end()) return std::unexpected(std::string("missing field `code`"));
    if (!c->is_number_integer()) return std::unexpected("invalid type: " + core::describe_json_value(*c) + ", expected i64");
    code = c->get<std::int64_t>();
    if (auto m = j.find("message"); m != j.end() && m->is_string()) message = m->get<std::string>();
    std::vector<ParseElement> elements;
    auto d = j.find("data");
    if (d == j.end() || d->is_null() || !d->is_object()) return elements;
    auto list = d->find("elements");
    if (list == d->end() || !list->is_array()) return elements;
    for (const Json& e : *list) {
        if (!e.is_object()) continue;
        ParseElement p;
        if (auto t = e.find("type"); t != e.end() && t->is_string()) p.type = t->get<std::string>();
        if (auto t = e.find("sub_type"); t != e.end() && t->is_string()) p.sub_type = t->get<std::string>();
        if (auto t = e.find("text"); t != e.end() && t->is_string()) p.text = t->get<std::string>();
        if (auto t = e.find("page_number"); t != e.end() && t->is_number_integer()) {
            const std::int64_t n = t->get<std::int64_t>();
            // A number outside the 32-bit range is dropped and the element kept, since a plain
            // cast would give a wrong page.
            if (n >= INT32_MIN && n <= INT32_MAX) p.page_number = static_cast<std::int32_t>(n);
        }
        elements.push_back(std::move(p));
    }
    return elements;
}

}  // namespace

// Code 40306 covers two situations that only the message text separates: "频繁" (too frequent) is
// worth a retry, "页数" (page count) is a used-up quota. With neither word it is an ordinary
// failure.
TextInErrorClass classify_textin_error(std::int64_t code, std::string_view message) {
    if (code == 40302 || code == 40303) return TextInErrorClass::QuotaExhausted;
    if (code == 40306) {
        if (contains(message, "频繁")) return TextInErrorClass::RateLimited;
        if (contains(message, "页数")) return TextInErrorClass::QuotaExhausted;
    }
    return TextInErrorClass::Other;
}

// The size limit is inclusive: 10,485,760 bytes pass, one more or an empty file does not. The
// extension is compared without regard to ASCII case.
bool textin_accepts_file(std::string_view file_name, std::uint64_t size) {
    if (size < 1 || size > kTextInByteBudget) return false;
    const std::string name = ascii_lower(file_name);
    for (std::string_view ext : {".pdf", ".png", ".jpg", ".jpeg", ".bmp", ".tiff", ".tif", ".webp"})
        if (name.ends_with(ext)) return true;
    return false;
}

std::expected<std::string, TextInFailure> textin_parse_request(const std::filesystem::path& path,
                                                               std::int32_t page_offset, bool accept_degraded,
                                                               const TextInOptions& o) {
    const auto name = file_name_text(path);
    if (!name) return std::unexpected(failure("文件名解析失败"));
    auto client = core::HttpClientBuilder().timeout(o.request_timeout).build();
    if (!client) return std::unexpected(failure("HTTP 客户端创建失败: " + client.error().text()));
    auto file = open_upload_file(path);
    if (!file) return std::unexpected(failure(file.error()));
    for (int attempt = 0;; ++attempt) {
        // The file is opened once, but each attempt builds its own form and body source over it.
        MultipartBody form = multipart_form_body({FormPart{"file", {}, *name}}, *file);
        core::HttpRequest request = core::HttpRequest::make("POST", o.base + "/api/v1/agent/parse/sync");
        request.body_source = form.source;
        request.header("Content-Type", form.content_type);
        auto r = client->send(request, o.cancel);
        if (!r) {
            if (r.error().kind == core::HttpErrorKind::Body) return std::unexpected(failure("TextIn 响应读取失败: " + r.error().text()));
            return std::unexpected(failure("TextIn 请求失败: " + r.error().text()));
        }
        std::int64_t code = 0;
        std::optional<std::string> message;
        // The HTTP status is not consulted; the `code` inside the envelope decides between success
        // and failure.
        auto elements = decode_parse_envelope(r->body, code, message);
        if (!elements)
            return std::unexpected(failure(fmt::format("TextIn 响应解析失败: {}(原始响应前 200 字: {})", elements.error(),
                                                       excerpt(r->body, 200))));
        if (code == 200) {
            auto rendered = render_textin_elements(*elements, page_offset, accept_degraded);
            if (!rendered) return std::unexpected(failure(rendered.error()));
            // Blank text counts as a failure, so a success from here always holds something
            // readable.
            if (core::trim(*rendered).empty()) return std::unexpected(failure("TextIn 返回成功但未解析出任何文本内容"));
            return std::move(*rendered);
        }
        const std::string text = message ? *message : fmt::format("TextIn 返回错误码 {}", code);
        switch (classify_textin_error(code, text)) {
            case TextInErrorClass::RateLimited:
                if (attempt < 2) {
                    // Waits 800 ms, then 1600 ms, before scaling by `pace`. A third rate-limited
                    // answer is returned as a failure, so one call sends at most three requests.
                    const int wait_ms = 800 << attempt;
                    base::append_diagnostic_log_line(
                        fmt::format("[ocr] textin-free 被限流,退避 {}ms 后重试(第 {}/{} 次)", wait_ms, attempt + 1, 2));
                    if (!pause_for(paced(o, wait_ms), o.cancel)) return std::unexpected(failure("TextIn 请求失败: 请求已取消"));
                    continue;
                }
                return std::unexpected(failure(text));
            case TextInErrorClass::QuotaExhausted: return std::unexpected(failure(text, true));
            case TextInErrorClass::Other: return std::unexpected(failure(text));
        }
    }
}

// The permit lives until this function returns, so all chunks of a split file go up before another
// file gets the lane. With `wait_for_lane` false a taken lane is reported at once as
// TextInLaneBusy.
TextInOutcome textin_free_parse_file(const std::filesystem::path& path, bool wait_for_lane, bool accept_degraded,
                                     const TextInOptions& o) {
    TextInLaneThrottle& t = throttle();
    core::Semaphore::Permit permit;
    if (wait_for_lane) {
        auto p = t.lane.acquire(o.cancel);
        if (!p) return failure("TextIn 请求失败: 请求已取消");
        permit = std::move(*p);
    } else {
        auto p = t.lane.try_acquire();
        if (!p) return TextInLaneBusy{};
        permit = std::move(*p);
    }
    for (;;) {
        Clock::duration wait{};
        {
            std::lock_guard lock(t.mu);
            const auto now = Clock::now();
            const auto since = now > t.last_call ? now - t.last_call : Clock::duration::zero();
            if (since >= paced(o, 600)) {
                // The start is claimed under the same lock as the check, so two callers cannot
                // both take one slot. The pause below happens after the lock is released.
                t.last_call = now;
                break;
            }
            wait = paced(o, 600) - since;
        }
        // The cast drops fractions of a millisecond and the extra one makes up for it. If the last
        // start was 250 ms ago at pace 1, the wait is 351 ms and the next pass succeeds.
        if (!pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1), o.cancel))
            return failure("TextIn 请求失败: 请求已取消");
    }

    const std::string name = ascii_lower(file_name_text(path).value_or(""));
    std::error_code ec;
    const auto size_raw = std::filesystem::file_size(path, ec);
    // An unreadable size becomes 0, which leaves the page count alone to decide on splitting.
    const std::uint64_t size = ec ? 0 : size_raw;
    bool split = false;
    if (name.ends_with(".pdf")) {
        std::optional<int> pages;
        if (o.page_count) {
            pages = o.page_count(path);
        } else if (auto n = materials::pdf_page_count(path)) {
            pages = *n;
        }
        // A PDF of 50 pages within the byte budget goes whole, one of 51 is split. An unknown page
        // count does not cause a split by itself.
        split = size > kTextInByteBudget || (pages && *pages >= 51);
    }
    if (!split) {
        auto r = textin_parse_request(path, 0, accept_degraded, o);
        if (!r) return r.error();
        return TextInText{std::move(*r)};
    }
    if (!o.split) return failure("TextIn 切片任务失败: 没有可用的 PDF 切片器");
    auto chunks = o.split(path, kTextInByteBudget, 40);
    if (!chunks) return failure(chunks.error());
    std::string joined;
    for (std::size_t i = 0; i < chunks->chunks.size(); ++i) {
        if (i > 0 && !pause_for(paced(o, 1200), o.cancel)) return failure("TextIn 请求失败: 请求已取消");
        const PdfChunk& c = chunks->chunks[i];
        // A chunk whose first page is 41 gets offset 40, while the first chunk gets 0 like an
        // unsplit file. One failed chunk fails the file, and the text joined so far is dropped.
        auto r = textin_parse_request(c.path, c.first_page - 1, accept_degraded, o);
        if (!r) return r.error();
        if (i > 0) joined += "\n\n";
        joined += *r;
    }
    // Each chunk's text is already known to be non-blank, so this catches a split that yielded no
    // chunks.
    if (core::trim(joined).empty()) return failure("TextIn 返回成功但未解析出任何文本内容");
    return TextInText{std::move(joined)};
}

}  // namespace qm::ocr_engines
