/*
 * Turns one document into Markdown through the MinerU batch API. run_mineru_job takes a gate
 * permit, asks for an upload address, PUTs the file there, polls the batch until its first result
 * is done or failed, downloads the result archive and hands its bytes to read_full_md_from_zip.
 * The batch id from the first answer keys the polls, and the full_zip_url of the finished poll
 * feeds the download. Errors travel up as finished sentences in std::expected, and one cancel
 * token reaches the gate, the requests and the pauses between them.
 */
#include "case/ocr_engines/mineru.h"

#include <fmt/format.h>
#include <zip.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "case/materials/source_page_count.h"
#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/upload.h"

namespace qm::ocr_engines {

using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::string cancelled() { return "MinerU 任务已取消"; }

// The envelope of every MinerU answer: `code` required, `data` null or missing alike.
struct Envelope {
    std::int64_t code = 0;
    std::optional<Json> data;
    std::string msg;
};

// Turns a parse exception, a body that is no object and a missing or non-integer `code` into an
// error text. The value of `code` is not judged here; that is left to the caller. A `msg` that is
// not text is ignored and stays empty.
std::expected<Envelope, std::string> decode_envelope(std::string_view body) {
    Json j;
    try {
        j = Json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!j.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    auto code = j.find("code");
    if (code == j.end()) return std::unexpected(std::string("missing field `code`"));
    if (!code->is_number_integer()) return std::unexpected(std::string("invalid type: `code` is not an integer"));
    Envelope e;
    e.code = code->get<std::int64_t>();
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) e.data = *d;
    if (auto m = j.find("msg"); m != j.end() && m->is_string()) e.msg = m->get<std::string>();
    return e;
}

bool host_allowed(std::string_view host) {
    for (std::string_view d : {kMineruServiceDomain, kMineruResultCdnDomain}) {
        if (host == d) return true;
        if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
    }
    return false;
}

// An opening bracket marks IPv6; a host made of digits and dots alone counts as IPv4. The empty
// host must return early, or the loop would run zero times and report it as an address.
bool is_ip_literal(std::string_view host) {
    if (host.starts_with('[')) return true;
    if (host.empty()) return false;
    for (char c : host)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

}  // namespace

// The answer decides how the gate treats the job. Extensions are compared in lower case and as
// whole suffixes, so .docx does not match .doc and stays light. A PDF whose pages cannot be
// counted is light too; 100 pages are light, 101 heavy.
bool is_heavy_ocr_document(const std::filesystem::path& path,
                           const std::function<std::optional<int>(const std::filesystem::path&)>& page_count) {
    const std::string name = ascii_lower(file_name_text(path).value_or(""));
    for (std::string_view ext : {".doc", ".rtf", ".odt", ".ppt", ".pptx", ".xls", ".xlsx"})
        if (name.ends_with(ext)) return true;
    if (!name.ends_with(".pdf")) return false;
    std::optional<int> pages;
    if (page_count) {
        pages = page_count(path);
    } else if (auto n = materials::pdf_page_count(path)) {
        pages = *n;
    }
    return pages && *pages > 100;
}

std::expected<void, std::string> check_mineru_result_url(std::string_view url) {
    auto shape = core::parse_url_shape(url);
    if (!shape) return std::unexpected(std::string("结果 zip 地址无效"));
    if (shape->scheme != "https") return std::unexpected(std::string("结果 zip 必须使用 https"));
    if (shape->host.empty()) return std::unexpected(std::string("结果 zip 地址缺少主机"));
    // Lowered before both host checks, so an address in mixed case passes; the error text then
    // shows the lower-case form as well.
    const std::string host = ascii_lower(shape->host);
    if (is_ip_literal(host) || !host_allowed(host))
        return std::unexpected(fmt::format("结果 zip 域名不在 MinerU 允许范围：{}", host));
    return {};
}

std::string describe_mineru_download_error(const core::HttpError& error) {
    // The cap flag is tested first, so a download stopped at the size limit gets that sentence
    // whatever the kind of the error.
    if (error.too_large) return fmt::format("结果 zip 超过 {} MB 安全上限", 256);
    if (error.is_connect() || error.is_timeout() || error.kind == core::HttpErrorKind::Request) {
        return fmt::format(
            "MinerU 已处理完成,但从你当前网络连不上存放结果的 CDN({} / {},TLS 连接被重置或超时)。软件已自动交替尝试「跟随系统代理」与「直连」两条线路仍失败。若你开着代理 / VPN,请先关掉或把该域名加入直连规则;不行再换个网络(如手机热点),然后对该文件「重新抽取」。原始错误: {}",
            kMineruResultHost, kMineruResultCdnDomain, error.text());
    }
    return "下载结果 zip 失败: " + error.text();
}

// Takes the first entry, in archive order, whose name ends with full.md, case-sensitively;
// doc/full.md matches, and so does notfull.md. An error in that entry ends the search, so later
// matches are not tried. The text comes back untrimmed.
std::expected<std::string, std::string> read_full_md_from_zip(std::string_view archive) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves the buffer owned by the caller, so libzip reads straight from `archive` and the
    // view must stay valid until the archive is closed.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    if (!src) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return std::unexpected("解析 zip 失败: " + text);
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        // The text is copied out before zip_error_fini, which releases the string behind it. A
        // failed open leaves the source with the caller, hence the zip_source_free; after a
        // successful open it belongs to `za`.
        std::string text = zip_error_strerror(&err);
        zip_source_free(src);
        zip_error_fini(&err);
        return std::unexpected("解析 zip 失败: " + text);
    }
    zip_error_fini(&err);
    // Covers the many returns below. zip_discard closes the archive without writing anything back.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{za};

    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) return std::unexpected(fmt::format("读 zip entry {} 失败: {}", i, zip_strerror(za)));
        const std::string_view name(raw);
        if (!core::is_valid_utf8(name)) continue;
        if (!name.ends_with("full.md")) continue;
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) return std::unexpected(fmt::format("读 zip entry {} 失败: {}", i, zip_strerror(za)));
        std::string text;
        char buffer[65536];
        bool too_big = false;
        for (;;) {
            const zip_int64_t got = zip_fread(f, buffer, sizeof buffer);
            if (got < 0) {
                // The message belongs to the open entry, so it is copied before zip_fclose.
                std::string e = zip_file_strerror(f);
                zip_fclose(f);
                return std::unexpected("读 full.md 失败: " + e);
            }
            if (got == 0) break;
            // Checked on the unpacked bytes and before the append, because a small archive can
            // expand enormously. `text` never grows past the cap, and exactly 64 MB still passes.
            if (text.size() + static_cast<std::size_t>(got) > kMineruFullMdCap) {
                too_big = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        zip_fclose(f);
        if (too_big) return std::unexpected(fmt::format("full.md 超过 {} MB 安全上限", 64));
        if (!core::is_valid_utf8(text)) return std::unexpected(std::string("读 full.md 失败: stream did not contain valid UTF-8"));
        // Counts characters, not bytes, after trimming: 29 Chinese characters take 87 bytes in
        // UTF-8 but are still refused as too short, while 30 pass.
        const std::size_t chars = core::count_scalars(core::trim(text));
        if (chars < 30) return std::unexpected(fmt::format("MinerU 返回的 full.md 太短({} 字),可能是空文档", chars));
        return text;
    }
    return std::unexpected(std::string("zip 里没找到 full.md(可能 MinerU 返回结构变了)"));
}

namespace {
std::expected<std::string, std::string> run_mineru_job(const std::filesystem::path& path, std::string_view api_key,
                                                       std::string_view model_version, std::uint64_t poll_limit_secs,
                                                       const OcrProgressSink& sink, const MineruOptions& o);
}

std::expected<std::string, std::string> mineru_extract_markdown(const std::filesystem::path& path,
                                                                std::string_view api_key,
                                                                std::string_view model_version,
                                                                std::uint64_t poll_limit_secs,
                                                                const OcrProgressSink& sink,
                                                                const MineruOptions& o) {
    // Every return of run_mineru_job passes through masked together with the key, so a new error
    // path inside it needs no call of its own.
    return masked(run_mineru_job(path, api_key, model_version, poll_limit_secs, sink, o), api_key);
}

namespace {
std::expected<std::string, std::string> run_mineru_job(const std::filesystem::path& path, std::string_view api_key,
                                                       std::string_view model_version, std::uint64_t poll_limit_secs,
                                                       const OcrProgressSink& sink, const MineruOptions& o) {
    const auto name = file_name_text(path);
    if (!name) return std::unexpected(std::string("文件名解析失败"));
    // Shared by the proxied and the direct client, so both routes keep the same timeout, archive
    // cap, name resolutions and CA file.
    auto with_test_settings = [&](core::HttpClientBuilder b) {
        b.timeout(o.request_timeout).max_response_bytes(kMineruArchiveCap);
        for (const auto& [host, port, address] : o.resolve) b.resolve(host, port, address);
        if (!o.ca_file.empty()) b.ca_file(o.ca_file);
        return b;
    };
    auto client = with_test_settings(core::HttpClientBuilder()).build();
    if (!client) return std::unexpected("HTTP 客户端创建失败: " + client.error().text());
    OcrEngineGate& gate = o.gate ? *o.gate : mineru_ocr_gate();
    const std::string auth = "Bearer " + std::string(api_key);

    report_ocr_stage(sink, "chunk");
    const bool heavy = is_heavy_ocr_document(path, o.page_count);
    report_ocr_stage(sink, "gate_wait");
    // The permit lives until this function returns, so it spans the upload, the polling and the
    // download, not just the submission.
    auto permit = acquire_ocr_gate_permit(gate, heavy, o.cancel);
    if (!permit) return std::unexpected(cancelled());

    const Json request_body = {
        {"files", Json::array({{{"name", *name}, {"is_ocr", true}}})},
        {"model_version", model_version},
        {"language", "ch"},
        {"enable_formula", true},
        {"enable_table", true},
    };
    std::string batch_id, upload_url;
    // A 429 is repeated while the counter is at most 2, which makes three retries and four
    // requests at most. The fourth 429 falls through to the status check below and ends the job as
    // an ordinary HTTP error.
    for (int rate_limited = 0;;) {
        if (rate_limited > 0) {
            report_ocr_stage(sink, "retry");
            report_ocr_stage(sink, "gate_wait");
            if (!wait_ocr_gate_submit_slot(gate, o.cancel)) return std::unexpected(cancelled());
        }
        report_ocr_stage(sink, "submitting");
        auto r = client->send(core::HttpRequest::make("POST", o.api_base + "/file-urls/batch", request_body.dump())
                                  .header("Authorization", auth)
                                  .header("Content-Type", "application/json"),
                              o.cancel);
        if (!r) return std::unexpected("申请上传 URL 失败: " + r.error().text());
        if (r->status == 429 && rate_limited <= 2) {
            note_ocr_gate_rate_limited(gate);
            ++rate_limited;
            continue;
        }
        if (r->status < 200 || r->status > 299)
            return std::unexpected(fmt::format("申请上传 URL HTTP {}: {}", r->status, excerpt(r->body, 300)));
        // Told to the gate as soon as a 2xx status arrives, before the envelope is read; a
        // business error in the body still counts as an accepted submission here.
        note_ocr_gate_submit_ok(gate);
        auto env = decode_envelope(r->body);
        if (!env) return std::unexpected("解析上传 URL 响应失败: " + env.error());
        // Both 0 and 200 stand for success in the envelope.
        if (env->code != 0 && env->code != 200)
            return std::unexpected(fmt::format("MinerU 业务错误 code={}: {}", env->code, env->msg));
        if (!env->data) return std::unexpected(std::string("响应缺 data 字段"));
        const Json& d = *env->data;
        if (!d.is_object() || !d.contains("batch_id") || !d["batch_id"].is_string() || !d.contains("file_urls") ||
            !d["file_urls"].is_array())
            return std::unexpected(std::string("解析上传 URL 响应失败: data 缺少 batch_id 或 file_urls"));
        if (d["file_urls"].empty()) return std::unexpected(std::string("响应 file_urls 为空"));
        if (!d["file_urls"][0].is_string())
            return std::unexpected(std::string("解析上传 URL 响应失败: file_urls 的元素不是文本"));
        batch_id = d["batch_id"].get<std::string>();
        // One file was requested, so the first address is the one for it.
        upload_url = d["file_urls"][0].get<std::string>();
        break;
    }

    auto file = open_upload_file(path);
    if (!file) return std::unexpected(file.error());
    // No Authorization header is set here: the API key goes to the API base, not to the upload
    // address. The request carries its own longer timeout in place of the client's.
    core::HttpRequest put = core::HttpRequest::make("PUT", upload_url);
    put.body_source = upload_body_stream(*file);
    put.timeout = o.upload_timeout;
    auto uploaded = client->send(put, o.cancel);
    if (!uploaded) return std::unexpected("上传文件失败: " + uploaded.error().text());
    if (uploaded->status < 200 || uploaded->status > 299)
        return std::unexpected(fmt::format("上传 HTTP {}: {}", uploaded->status, excerpt(uploaded->body, 200)));
    report_ocr_stage(sink, "accepted");
    const auto started = Clock::now();
    // Whole protocol seconds, rounded down: with `second` at 5 ms, 12 ms count as 2. The limit and
    // the reported progress therefore shrink along with the pauses.
    auto elapsed = [&] { return static_cast<std::uint64_t>((Clock::now() - started) / o.second); };

    std::string zip_url;
    for (;;) {
        // Tested before the pause, so a limit of 0 still allows one poll: 0 > 0 is false, and the
        // next pass sees at least 3. Every `continue` below returns to this test, which bounds the
        // retries.
        if (elapsed() > poll_limit_secs)
            return std::unexpected(fmt::format("轮询超时 {}s(batch_id={}),可能服务端排队中", poll_limit_secs, batch_id));
        if (!pause_for(o.second * 3, o.cancel)) return std::unexpected(cancelled());
        auto r = client->send(core::HttpRequest::get(o.api_base + "/extract-results/batch/" + batch_id)
                                  .header("Authorization", auth),
                              o.cancel);
        if (!r) {
            // A cancel must leave the loop here; other transport errors are logged and polled
            // again.
            if (r.error().is_cancelled()) return std::unexpected(cancelled());
            base::log_operation_failure("mineru_http", "poll_request", r.error().text());
            continue;
        }
        if (r->status < 200 || r->status > 299) {
            base::append_diagnostic_log_line(
                fmt::format("[mineru_http] 轮询 HTTP {}(继续重试)", core::status_with_reason(r->status)));
            continue;
        }
        auto env = decode_envelope(r->body);
        // Points into `env`, so it is valid for this pass only. Null data or an empty list means
        // no result yet and is waited out silently; an unreadable envelope, or data without the
        // list, is logged first.
        const Json* results = nullptr;
        if (env && env->data && env->data->is_object()) {
            auto it = env->data->find("extract_result");
            if (it != env->data->end() && it->is_array()) results = &*it;
        }
        if (!env || (env->data && !results)) {
            base::log_operation_failure("mineru_http", "decode_poll_response", env ? "missing field `extract_result`" : env.error());
            continue;
        }
        if (!results || results->empty()) continue;
        const Json& first = (*results)[0];
        // Stays empty when the entry is no object or has no text state. An empty state matches
        // neither "failed" nor "done", so both branches below can rely on `first` being an object.
        const std::string state = first.is_object() && first.contains("state") && first["state"].is_string()
                                      ? first["state"].get<std::string>()
                                      : std::string();
        if (state == "failed") {
            const std::string why =
                first.contains("err_msg") && first["err_msg"].is_string() ? first["err_msg"].get<std::string>() : "(无说明)";
            return std::unexpected("MinerU 解析失败: " + why);
        }
        if (state == "done") {
            if (!first.contains("full_zip_url") || !first["full_zip_url"].is_string())
                return std::unexpected(std::string("state=done 但 full_zip_url 缺失"));
            zip_url = first["full_zip_url"].get<std::string>();
            break;
        }
        // Unknown states, the empty one included, are reported as processing and keep the loop
        // going.
        const char* word = (state == "waiting-file" || state == "pending") ? "queued"
                           : state == "converting"                         ? "converting"
                                                                           : "processing";
        send_ocr_progress(sink, OcrStageUpdate{std::nullopt, std::nullopt, word, elapsed()});
    }

    auto direct = with_test_settings(core::HttpClientBuilder().no_proxy()).build();
    if (!direct) return std::unexpected("HTTP 直连客户端创建失败: " + direct.error().text());
    report_ocr_stage(sink, "downloading");
    std::string archive;
    for (int n = 1;; ++n) {
        // Odd attempts use the first client, even ones the client without a proxy, so six attempts
        // try each route three times.
        const bool proxied = n % 2 == 1;
        const char* route = proxied ? "proxy_or_default" : "direct_no_proxy";
        std::expected<std::string, std::string> got = [&]() -> std::expected<std::string, std::string> {
            // Sits inside the attempt, so no download request is sent before the address has
            // passed the check.
            if (auto ok = check_mineru_result_url(zip_url); !ok) return std::unexpected(ok.error());
            auto r = (proxied ? *client : *direct).send(core::HttpRequest::get(zip_url), o.cancel);
            if (!r) {
                const auto& e = r.error();
                return std::unexpected(describe_mineru_download_error(e));
            }
            if (auto status = core::error_for_status(*r); !status)
                return std::unexpected("下载结果 zip HTTP 错误: " + status.error().text());
            return std::move(r->body);
        }();
        if (got) {
            if (n > 1)
                base::append_diagnostic_log_line(fmt::format("[mineru_http] 下载结果 zip 第 {}/{} 次成功 route={}", n, 6, route));
            archive = std::move(*got);
            break;
        }
        // The sixth failure returns its own error before the retry stage and the log line, so a
        // job that gives up leaves five failure lines.
        if (n >= 6) return std::unexpected(got.error());
        report_ocr_stage(sink, "retry");
        base::append_diagnostic_log_line(fmt::format("[mineru_http] 下载结果 zip 第 {}/{} 次失败 route={},重试:error_type={}",
                                                     n, 6, route, base::classify_error_class(got.error())));
        // The pause grows with the attempt: 2, 4, 6, 8 and 10 seconds, 30 in all.
        if (!pause_for(o.second * (2 * n), o.cancel)) return std::unexpected(cancelled());
    }
    // Reported before the archive is read, so an error about full.md can still follow the idle
    // stage.
    report_ocr_stage(sink, "idle");
    return read_full_md_from_zip(archive);
}
}  // namespace

}  // namespace qm::ocr_engines
