/*
 * Serves text recognition of uploaded files over HTTP with httplib. An upload passes a chain of
 * checks (route, key, declared length, form, file type, pixels, page count, queue) and only then
 * becomes a job for the Recognizer, whose page results are joined into one JSON answer.
 * early_refusal holds the checks that need only the headers, and both the 100-continue handler and
 * the route handlers use it, so a refusal is the same at either point. Handlers share one Impl,
 * whose routes are set up by the constructor. bind() must succeed before run(), which blocks until
 * stop().
 */
#include "box_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "case/ocr_box_companion/ocr_box_companion.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "documents/pdf/pdf.h"

namespace qm::ocr_box {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort a duration. Fractions are
// cut off: 1.9 ms gives 1.
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The body is written compactly with Chinese text left as UTF-8. The replace handler matters for
// recognised text: with the default handler, dump() throws on an invalid UTF-8 byte, while here
// the byte becomes a replacement character.
void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

// The reason is a fixed word for programs to test; the message is the text for people.
void answer_error(httplib::Response& res, int status, std::string_view reason, std::string_view message) {
    answer_json(res, status, Json{{"error", message}, {"reason", reason}});
}

// A private upload file, removed when the answer has been built.
class UploadFile {
public:
    // mkostemp writes the chosen name into pattern, so it needs a mutable buffer. path_ is set
    // only on success; otherwise the destructor would try to unlink a name that was never created.
    explicit UploadFile(const std::filesystem::path& dir) {
        std::string pattern = (dir / "upload-XXXXXX").string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd_ >= 0) path_ = pattern;
    }
    // Not copyable, because two owners would close the same descriptor twice and unlink the file
    // while the other still uses it.
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // write() may take only part of the data, so the loop moves on by what was taken: of 100 bytes
    // with 60 taken, the next round offers the last 40. An interrupted call is repeated; any other
    // error gives false and leaves the file incomplete.
    bool write(const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Closes the file before others read it by path, and reports an error that shows only on
    // closing. fd_ becomes -1 so the destructor doesn't close again, while path_ stays so it still
    // unlinks. After this ok() is false and write() must not be called.
    bool finish() {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return closed;
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};


// Reads a non-negative decimal from a header value. " 120 " gives 120; an empty text, "-5" and
// "12a" give nothing.
std::optional<long long> parse_decimal(std::string_view s) {
    s = core::trim(s, core::is_space_or_tab);
    // Eighteen digits always fit in a long long, so longer input is turned away before the
    // conversion.
    if (s.empty() || s.size() > 18) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// Gives the page count libvips reports, or -1 when the file can't be opened. handle_ocr treats any
// count below 1 as an unreadable file.
int tiff_page_count(const std::filesystem::path& path) {
    VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
    if (!img) {
        // libvips collects its error texts in a buffer shared by the process; without clearing,
        // this failure would show up in a later message.
        vips_error_clear();
        return -1;
    }
    const int n = vips_image_get_n_pages(img);
    g_object_unref(img);
    return n;
}

// Reads a body the answer does not need and drops it.
void discard_body(const httplib::Request& req, const httplib::ContentReader& reader) {
    // httplib reads a multipart body through two callbacks, one for part headers and one for data,
    // and any other body through one. Returning true keeps it reading to the end.
    if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, std::size_t) { return true; });
    } else {
        reader([](const char*, std::size_t) { return true; });
    }
}

// This line separates the pages in the answer's text; page 3 gives "--- 第 3 页 ---".
std::string page_marker(int k) { return fmt::format("--- 第 {} 页 ---", k); }

}  // namespace

// Works on the text alone and resolves no names. Brackets are removed first, so "[::1]" is
// compared as "::1". The size test must come first, because front() and back() are undefined on an
// empty view.
bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The short paths such as /ocr and /asr/health exist only on loopback; elsewhere early_refusal
// answers them with 404.
bool route_served(std::string_view path, bool remote_address) {
    if (!remote_address) return true;
    return path == "/v1/ocr" || path == "/v1/models" || path == "/health";
}

struct BoxServer::Impl {
    BoxOptions options;
    // Held by reference, so the recogniser must outlive the box.
    Recognizer& recognizer;
    httplib::Server server;
    bool remote = false;
    // Atomic because httplib runs handlers on several threads. Each upload request takes a number,
    // refused ones too, to tie it to its log line.
    std::atomic<std::uint64_t> next_id{1};
    // SHA-256 of the configured key, computed once. Empty means that no key is asked for.
    std::optional<std::array<std::uint8_t, 32>> key_digest;
    // The port really in use, set by bind() before any request is served; the ownership proof in
    // /health includes it.
    int bound_port = 0;

    // The parameter has been moved from by the time the body runs, so the body reads the member
    // options. An absent log function is replaced by one that does nothing, so the handlers can
    // call it without a test.
    Impl(BoxOptions o, Recognizer& r) : options(std::move(o)), recognizer(r) {
        remote = !is_loopback_host(options.host);
        if (options.key) key_digest = core::sha256(*options.key);
        if (!options.log) options.log = [](std::string_view) {};
    }

    // With a key configured every request must carry it; without one the
    // box only ever listens on loopback.
    bool authorised(const httplib::Request& req) const {
        if (!key_digest) return !remote;
        const std::string value = req.get_header_value("Authorization");
        constexpr std::string_view prefix = "Bearer ";
        // The prefix must match exactly, and at least one character must follow it.
        if (value.size() <= prefix.size() || std::string_view(value).substr(0, prefix.size()) != prefix) return false;
        // Comparing digests gives both sides 32 bytes whatever the length of the key sent, and
        // CRYPTO_memcmp takes the same time wherever the first difference lies.
        const auto got = core::sha256(std::string_view(value).substr(prefix.size()));
        return CRYPTO_memcmp(got.data(), key_digest->data(), got.size()) == 0;
    }

    bool served_here(std::string_view path) const { return route_served(path, remote); }

    // /health stays open so that a program can find the box before it has shown a key. /asr/health
    // is not exempt.
    bool needs_key(std::string_view path) const { return path != "/health" && key_digest.has_value(); }

    // The refusals that are known before the body arrives; 0 when none.
    int early_refusal(const httplib::Request& req) const {
        // The order decides what a caller learns: a route that isn't served gives 404 even with a
        // wrong key, and the length is looked at only after the key.
        if (!served_here(req.path)) return 404;
        if (needs_key(req.path) && !authorised(req)) return 401;
        if (req.has_header("Content-Length")) {
            auto len = parse_decimal(req.get_header_value("Content-Length"));
            // A length that can't be parsed is refused like one that is too large. With the
            // default limit of 200 MiB the largest accepted value is 209715200 + 65536 =
            // 209780736.
            if (!len || static_cast<std::uint64_t>(*len) > options.max_upload_bytes + kMultipartSlack) return 413;
        }
        return 0;
    }

    // Room for what the form adds around the file: boundaries, part headers and other fields. The
    // file's own bytes are counted exactly in handle_ocr.
    static constexpr std::uint64_t kMultipartSlack = 64 * 1024;

    void refuse(httplib::Response& res, int status) const {
        switch (status) {
            case 404: answer_error(res, 404, "not_found", "没有这个接口"); break;
            case 401: answer_error(res, 401, "unauthorized", "缺少或错误的 API Key"); break;
            case 413:
                answer_error(res, 413, "too_large",
                             fmt::format("文件超过 {}MB 上限", options.max_upload_bytes / (1024 * 1024)));
                break;
            default: answer_error(res, status, "refused", "请求被拒绝"); break;
        }
    }

    // Shared by /health and /asr/health. The recogniser's figures are read anew for each request,
    // so queue_depth and engines_loaded are values of the moment.
    Json health() const {
        Json h;
        h["service"] = kBoxServiceName;
        h["name"] = "QuillMark 本机识别盒";
        h["status"] = "ok";
        h["ocr"] = Json{{"engine", "tesseract"},
                        {"languages", recognizer.options().languages},
                        {"workers", recognizer.options().workers},
                        {"engines_loaded", recognizer.engines_loaded()},
                        {"queue_depth", recognizer.jobs_waiting()}};
        if (options.memory_bound_bytes > 0) {
            h["ocr"]["memory_bound_mb"] = options.memory_bound_bytes / (1024 * 1024);
            h["ocr"]["memory_note"] = options.worker_bound_text;
        }
        // Read by the transcription status: this box has no speech engine.
        h["engine"] = "error";
        h["last_error"] = kNoTranscriptionText;
        h["transcription"] = Json{{"available", false}, {"error", kNoTranscriptionText}};
        return h;
    }

    // Answers one upload, with the cheap checks first and each failure returning at once with its
    // own status and reason. The body is read completely before the file is judged, and the file
    // is judged before it takes a place in the queue.
    void handle_ocr(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        const std::uint64_t id = next_id++;
        const auto started = Clock::now();
        if (int refusal = early_refusal(req)) {
            refuse(res, refusal);
            options.log(fmt::format("[ocr-box] request id={} route={} status={}", id, req.path, refusal));
            // A small refused body is read and dropped, so the connection
            // stays usable; an oversized one is not read at all.
            if (refusal == 413) res.set_header("Connection", "close");
            else discard_body(req, reader);
            return;
        }
        if (!req.is_multipart_form_data()) {
            // Reads the body to its end, so that what remains of it isn't taken for the next
            // request on the connection.
            reader([](const char*, std::size_t) { return true; });
            answer_error(res, 400, "not_multipart", "请用 multipart 表单的 file 字段上传文件");
            return;
        }

        // Lives until the handler returns, so the file exists while the recogniser works on it and
        // is removed on each return below.
        UploadFile upload(options.temp_dir);
        if (!upload.ok()) {
            discard_body(req, reader);
            answer_error(res, 500, "temp_file", "识别盒无法创建临时文件");
            return;
        }
        bool in_file = false, seen_file = false, too_large = false, write_failed = false;
        std::uint64_t bytes = 0;
        std::string head;
        const bool read = reader(
            [&](const httplib::MultipartFormData& part) {
                // Only the first part named "file" counts. A second one, or any other field,
                // clears in_file and its data is passed over.
                in_file = part.name == "file" && !seen_file;
                if (in_file) seen_file = true;
                return true;
            },
            [&](const char* data, std::size_t n) {
                // After a failure the callback still returns true: the rest of the body is read
                // and dropped, and the client gets a proper answer instead of a broken connection.
                if (!in_file || too_large || write_failed) return true;
                bytes += n;
                if (bytes > options.max_upload_bytes) {
                    too_large = true;
                    return true;
                }
                // Keeps the first 16 bytes for the type check, even when they arrive in pieces:
                // chunks of 10 and 10 bytes give 10 and then 6.
                if (head.size() < 16) head.append(data, std::min<std::size_t>(n, 16 - head.size()));
                if (!upload.write(data, n)) write_failed = true;
                return true;
            });
        const long long upload_ms = ms_since(started);
        // Two limits lead here: the count of the file's bytes above, and httplib's own payload
        // limit, which makes the reader fail with status 413 already set.
        if (too_large || (!read && res.status == 413)) {
            refuse(res, 413);
            log_request(id, req.path, 413, bytes, "-", 0, 0, upload_ms, 0, 0);
            return;
        }
        if (!read) {
            answer_error(res, 400, "bad_body", "上传的表单不完整");
            log_request(id, req.path, 400, bytes, "-", 0, 0, upload_ms, 0, 0);
            return;
        }
        if (!seen_file) {
            answer_error(res, 400, "no_file", "表单里没有 file 字段");
            log_request(id, req.path, 400, bytes, "-", 0, 0, upload_ms, 0, 0);
            return;
        }
        // finish() has to run before the file is opened by path below. After a failed write it is
        // skipped, and the destructor closes the descriptor.
        if (write_failed || !upload.finish()) {
            answer_error(res, 500, "temp_file", "识别盒写临时文件失败");
            log_request(id, req.path, 500, bytes, "-", 0, 0, upload_ms, 0, 0);
            return;
        }
        // The type comes from the file's first bytes; the name and content type sent by the client
        // play no part.
        const auto kind = sniff_file_kind(head);
        if (!kind) {
            answer_error(res, 415, "unsupported_type", "只接受 PDF、PNG、JPEG、TIFF 或 WebP 文件");
            log_request(id, req.path, 415, bytes, "-", 0, 0, upload_ms, 0, 0);
            return;
        }
        const std::string kind_name(file_kind_name(*kind));

        // Pages and pixels are counted before anything is decoded.
        int pages = 1;
        if (*kind == FileKind::Pdf) {
            // The PDF library is used under one lock for the process. doc is declared after the
            // guard, so it is destroyed first, while the lock is still held; the lock ends with
            // this branch, before the long wait for recognition.
            std::lock_guard library(qm::pdf::pdf_library_lock());
            auto doc = qm::pdf::PdfRenderDocument::open(upload.path());
            if (!doc) {
                answer_error(res, 422, "unreadable", doc.error());
                log_request(id, req.path, 422, bytes, kind_name, 0, 0, upload_ms, 0, 0);
                return;
            }
            pages = doc->page_count();
        } else {
            auto size = probe_picture_size(upload.path(), *kind);
            if (!size) {
                answer_error(res, 422, "unreadable", size.error());
                log_request(id, req.path, 422, bytes, kind_name, 0, 0, upload_ms, 0, 0);
                return;
            }
            const auto& limit = recognizer.options().max_picture_pixels;
            // Each side is compared with the limit before the two are multiplied, so an absurd
            // header value is refused without relying on the product.
            if (size->width == 0 || size->height == 0 || size->width > limit || size->height > limit ||
                size->width * size->height > limit) {
                answer_error(res, 422, "too_many_pixels",
                             fmt::format("图片像素超过上限（{} 万像素）", limit / 10000));
                log_request(id, req.path, 422, bytes, kind_name, 0, 0, upload_ms, 0, 0);
                return;
            }
            // Among the picture types only TIFF is asked for its page count; the others stay at
            // one page.
            if (*kind == FileKind::Tiff) pages = tiff_page_count(upload.path());
        }
        if (pages <= 0) {
            answer_error(res, 422, "unreadable", "文件里没有可识别的页");
            log_request(id, req.path, 422, bytes, kind_name, 0, 0, upload_ms, 0, 0);
            return;
        }
        if (pages > options.max_pages) {
            answer_error(res, 422, "too_many_pages", fmt::format("页数超过上限（{} 页），请先拆分", options.max_pages));
            log_request(id, req.path, 422, bytes, kind_name, pages, 0, upload_ms, 0, 0);
            return;
        }

        // The caller may choose how long to queue, up to the cap. With the defaults, no header or
        // "abc" gives 120 seconds, "7200" gives 3600, and "0" accepts no waiting at all.
        long long max_wait = options.default_max_wait_secs;
        if (req.has_header("X-OCR-Max-Wait")) {
            if (auto v = parse_decimal(req.get_header_value("X-OCR-Max-Wait"))) max_wait = *v;
        }
        max_wait = std::min<long long>(max_wait, options.max_wait_cap_secs);
        // With max_waiting_jobs at 0 this is true for each upload, even when a worker is free.
        if (recognizer.jobs_waiting() >= options.max_waiting_jobs) {
            res.set_header("Retry-After", std::to_string(options.queue_retry_after_secs));
            answer_error(res, 429, "queue_full", "识别队列已满，请稍后重试");
            log_request(id, req.path, 429, bytes, kind_name, pages, 0, upload_ms, 0, 0);
            return;
        }
        if (recognizer.stopped()) {
            answer_error(res, 503, "shutting_down", "识别盒正在退出，请稍后重试");
            return;
        }
        const auto queued = Clock::now();
        auto job = recognizer.submit(upload.path(), *kind, pages);
        // A false result means either that the deadline passed or that the recogniser stopped, so
        // stopped() is asked next: a stop gives 503, a timeout 429 with Retry-After. The deadline
        // limits only the time in the queue, not the recognition itself.
        if (!recognizer.wait_started(job, queued + std::chrono::seconds(max_wait))) {
            if (recognizer.stopped()) {
                answer_error(res, 503, "shutting_down", "识别盒正在退出，请稍后重试");
                return;
            }
            res.set_header("Retry-After", std::to_string(options.queue_retry_after_secs));
            answer_error(res, 429, "queue_timeout", "识别排队超时，请稍后重试");
            log_request(id, req.path, 429, bytes, kind_name, pages, 0, upload_ms, ms_since(queued), 0);
            return;
        }
        const long long wait_ms = ms_since(queued);
        const auto recognising = Clock::now();
        const auto outcomes = recognizer.wait_done(job);
        // Asked before the outcomes are used, since a job cut short by a stop must not be answered
        // as a finished text.
        if (recognizer.stopped()) {
            answer_error(res, 503, "shutting_down", "识别盒正在退出，请稍后重试");
            log_request(id, req.path, 503, bytes, kind_name, pages, 0, upload_ms, wait_ms, ms_since(recognising));
            return;
        }

        std::string text;
        Json failed = Json::array();
        // The lines to check, beside the text: each by its page and its
        // number in that page's text (from the line after the page's marker
        // and the blank line below it).
        Json doubtful = Json::array();
        int turned = 0, own_text = 0;
        // Pages are numbered from 1 in the answer, but outcomes is indexed from 0. turned and
        // own_text are counted for the log only.
        for (int k = 1; k <= pages; ++k) {
            const PageOutcome& page = outcomes[static_cast<std::size_t>(k - 1)];
            if (page.rotated != 0) ++turned;
            if (page.text_layer) ++own_text;
            if (page.ok)
                for (const auto& d : page.doubtful)
                    doubtful.push_back(Json{{"page", k}, {"line", d.line}, {"text", d.text}, {"reason", d.reason}});
            if (k > 1) text += "\n\n";
            text += page_marker(k);
            text += "\n\n";
            if (page.ok) {
                // Without the page's end: Tesseract's last line break, or a
                // text layer's form feed.
                std::string body = page.text;
                // Removes all trailing breaks, form feeds and spaces, so pages are always parted
                // by exactly one blank line: "abc \n\f" becomes "abc".
                while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == '\f' ||
                                         body.back() == ' '))
                    body.pop_back();
                text += body;
            } else {
                // A failed page keeps its marker and gets a placeholder, so the numbering holds.
                // If page 2 of 3 fails, the status is still 200, with pages 3 and failed_pages
                // [2].
                text += "[本页识别失败]";
                failed.push_back(k);
            }
        }
        answer_json(res, 200, Json{{"text", text}, {"pages", pages}, {"failed_pages", failed}, {"doubtful_lines", doubtful}});
        log_request(id, req.path, 200, bytes, kind_name, pages, failed.size(), upload_ms, wait_ms,
                    ms_since(recognising), turned, own_text);
    }

    // Writes one line of figures per request, with neither file name nor recognised text. Callers
    // pass "-" as the kind and 0 pages while these are unknown.
    void log_request(std::uint64_t id, const std::string& route, int status, std::uint64_t bytes,
                     std::string_view kind, int pages, std::size_t failed, long long upload_ms, long long wait_ms,
                     long long recognize_ms, int turned = 0, int own_text = 0) const {
        options.log(fmt::format(
            "[ocr-box] request id={} route={} status={} bytes={} kind={} pages={} failed_pages={} turned_pages={} "
            "text_layer_pages={} upload_ms={} wait_ms={} recognize_ms={}",
            id, route, status, bytes, kind, pages, failed, turned, own_text, upload_ms, wait_ms, recognize_ms));
    }

    // Called once from the constructor, before the server listens. The handlers capture this,
    // which stays valid because Impl sits on the heap and owns the server.
    void routes() {
        // The same sum as in early_refusal, so httplib and the box agree on the largest body.
        server.set_payload_max_length(options.max_upload_bytes + kMultipartSlack);
        // Known refusals answer before the client sends the body.
        server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (int refusal = early_refusal(req)) {
                refuse(res, refusal);
                return refusal;
            }
            // 100 tells the client to send its body; any other status returned here ends the
            // exchange with that answer.
            return 100;
        });
        server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
            Json h = health();
            // The program that started the box asks it to prove that it holds
            // the key it was handed, without sending the key.
            const std::string challenge = req.get_header_value(std::string(ocr_box_companion::kChallengeHeader));
            // The proof is left out when no key is set, or when the challenge is empty or longer
            // than 128 characters; the health answer itself stays 200.
            if (options.key && !challenge.empty() && challenge.size() <= 128)
                h["proof"] = ocr_box_companion::ownership_proof(*options.key, bound_port, challenge);
            answer_json(res, 200, h);
        });
        server.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
            if (int refusal = early_refusal(req)) return refuse(res, refusal);
            Json model{{"id", "tesseract-" + recognizer.options().languages},
                       {"object", "model"},
                       {"owned_by", kBoxServiceName}};
            answer_json(res, 200, Json{{"object", "list"}, {"data", Json::array({model})}});
        });
        for (const char* path : {"/ocr", "/v1/ocr"}) {
            server.Post(path, [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { handle_ocr(req, res, reader); });
        }
        auto no_transcription = [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
            if (int refusal = early_refusal(req)) {
                refuse(res, refusal);
                if (refusal == 413) res.set_header("Connection", "close");
                else discard_body(req, reader);
                return;
            }
            // The body is read before the 501, so a client that is still sending its recording can
            // finish and see the answer.
            discard_body(req, reader);
            answer_error(res, 501, "transcription_unavailable", kNoTranscriptionText);
        };
        for (const char* path : {"/v1/audio/transcriptions", "/audio/transcriptions", "/warmup", "/asr/warmup"})
            server.Post(path, no_transcription);
        server.Get("/asr/health", [this](const httplib::Request& req, httplib::Response& res) {
            if (int refusal = early_refusal(req)) return refuse(res, refusal);
            answer_json(res, 200, health());
        });
        // httplib calls this for error answers. Only a 404 without a body, as for an unknown
        // route, is filled in; the box's own refusals already carry their JSON.
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.status == 404 && res.body.empty()) answer_error(res, 404, "not_found", "没有这个接口");
        });
    }
};

BoxServer::BoxServer(BoxOptions options, Recognizer& recognizer)
    : impl_(std::make_unique<Impl>(std::move(options), recognizer)) {
    impl_->routes();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
BoxServer::~BoxServer() = default;

// A non-loopback host without a key fails before any socket is opened. For port 0 the system picks
// a port, and the result is the only way for the caller to learn it.
std::expected<int, std::string> BoxServer::bind() {
    if (impl_->remote && !impl_->options.key)
        return std::unexpected(std::string("只在本机地址上可以不设 Key；要在其他地址上提供识别，请先配置 Key"));
    int port = impl_->options.port;
    if (port == 0) {
        port = impl_->server.bind_to_any_port(impl_->options.host);
        if (port <= 0) return std::unexpected(fmt::format("无法在 {} 上监听", impl_->options.host));
        impl_->bound_port = port;
        return port;
    }
    if (!impl_->server.bind_to_port(impl_->options.host, port))
        return std::unexpected(fmt::format("无法在 {}:{} 上监听（端口已被占用？）", impl_->options.host, port));
    impl_->bound_port = port;
    return port;
}

// Blocks the calling thread, so stop() has to come from another one.
void BoxServer::run() { impl_->server.listen_after_bind(); }

// Ends only the HTTP server. Requests waiting for recognition are released by stopping the
// Recognizer itself.
void BoxServer::stop() { impl_->server.stop(); }

}  // namespace qm::ocr_box
