/*
 * Turns one recording into a formatted transcript through a speech-to-text HTTP service.
 * transcribe_recording drives the rest: it loads the settings, resolves the channel and its
 * target, fetches a key where one applies, checks size and address, builds a multipart form around
 * the opened file, sends it while holding the lane permit, and passes the answer to the transcript
 * parser and formatter. The address, time limit, form fields and error texts come from small
 * stateless functions. Concurrent calls meet at the lane semaphore, which admits one upload at a
 * time.
 */
#include "case/ocr_engines/asr.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/trim.h"
#include "case/ocr_engines/local_box.h"
#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/upload.h"
#include "models/transcription/transcription.h"

namespace qm::ocr_engines {

namespace {

// Unset and blank settings both come back as an empty string, so callers need just one empty()
// test.
std::string set_text(const std::optional<std::string>& v) {
    return v ? std::string(core::trim(*v)) : std::string();
}

constexpr std::string_view kNoChannel =
    "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。";

// Counts the non-blank pieces between ASCII commas: "张三, ,李四" splits into three pieces, the middle
// one is blank, and the result is 2. The last piece has no comma after it, which is what ends the
// loop.
std::size_t count_hotwords(std::string_view prompt) {
    std::size_t n = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = prompt.find(',', start);
        const std::string_view word = prompt.substr(start, comma == std::string_view::npos ? prompt.npos : comma - start);
        if (!core::trim(word).empty()) ++n;
        if (comma == std::string_view::npos) return n;
        start = comma + 1;
    }
}

std::string utc_minute_now() {
    return fmt::format("{:%Y-%m-%d %H:%M}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

}  // namespace

// There is no fallback between channels: "cloud" with a blank cloud endpoint is "off" even when
// the other endpoint is filled in. An unknown or unset provider is "off" too.
std::string effective_transcription_provider(const settings::Settings& s) {
    const std::string p = set_text(s.transcription_provider);
    if (p == "cloud" && !set_text(s.cloud_asr_endpoint).empty()) return "cloud";
    if (p == "reradivi" && !set_text(s.reradivi_asr_endpoint).empty()) return "reradivi";
    return "off";
}

// It branches on the effective provider, not the raw setting, so a returned target has a
// non-empty, trimmed endpoint. A blank model becomes "default".
std::optional<TranscriptionTarget> transcription_endpoint_config(const settings::Settings& s) {
    const std::string p = effective_transcription_provider(s);
    auto model_or_default = [](const std::optional<std::string>& m) {
        std::string t = set_text(m);
        return t.empty() ? std::string("default") : t;
    };
    // The labels are string literals, so the string_view in the target stays valid after the
    // settings are gone.
    if (p == "cloud") return TranscriptionTarget{set_text(s.cloud_asr_endpoint), model_or_default(s.cloud_asr_model), "云端服务"};
    if (p == "reradivi")
        return TranscriptionTarget{set_text(s.reradivi_asr_endpoint), model_or_default(s.reradivi_asr_model), "家里推理盒子"};
    return std::nullopt;
}

// An https address only has to parse as a URL, whatever its host; plain http is accepted only for
// a local network host. Other schemes, or none, are refused.
bool transcription_endpoint_allowed(std::string_view endpoint) {
    const std::string_view e = core::trim(endpoint);
    if (e.starts_with("https://")) return core::parse_url_shape(e).has_value();
    if (e.starts_with("http://")) return core::url_host_is_local_network(e);
    return false;
}

// Call it only for an endpoint already refused: it looks at the scheme alone, so an accepted local
// http address would get the plain-http text as well.
std::string transcription_endpoint_error_message(std::string_view endpoint) {
    if (core::trim(endpoint).starts_with("http://"))
        return "转录地址是明文 http，但不是局域网 / Tailscale 地址。公网服务必须用 https。";
    return "转录地址无效，请填写完整地址（http://192.168.x.x:8895 或 https://…）。";
}

std::vector<std::pair<std::string, std::string>> transcription_form_fields(std::string_view model,
                                                                         std::optional<std::string_view> prompt) {
    std::vector<std::pair<std::string, std::string>> out = {
        {"model", std::string(model)},
        {"language", "zh"},
        {"response_format", "verbose_json"},
        {"timestamp_granularities[]", "segment"},
    };
    // A blank prompt adds no field, while a non-blank one is sent as given, without trimming.
    if (prompt && !core::trim(*prompt).empty()) out.emplace_back("prompt", std::string(*prompt));
    return out;
}

std::string transcription_http_error_text(int status, std::string_view body, bool hub) {
    std::string detail;
    if (hub) {
        switch (status) {
            case 401: detail = "统一网关不认这把 API Key（缺失或已失效）：请到「设置 → AI → 自定义」里与它同地址的那一条重新填写并验证"; break;
            case 403: detail = "key 缺少 asr 权限：卷宗台经统一网关转写时，复用的那把 Key 需要 asr scope（建议 chat-big,ocr,asr），请换一把或让管理员补上"; break;
            case 404: detail = "统一网关不认这个转录型号：请把设置里的「型号」改成 moss-transcribe-diarize"; break;
            case 413: detail = "录音超过网关上限（2GB），请先切分"; break;
            case 429: detail = "统一网关排队超时（转写一次只跑一份，前面的任务太久），请稍后重试"; break;
            case 502: detail = "统一网关连不上盒子的转写服务，稍后重试；持续失败请检查新盒子 ASR 容器"; break;
            case 504: detail = "统一网关等转写服务超时，稍后重试"; break;
            default: break;
        }
    }
    // Reached without a hub, or for a status the hub table does not list, such as 500. The
    // service's own body is then quoted, cut to 300.
    if (detail.empty()) detail = excerpt(body, 300);
    return fmt::format("录音转写 HTTP {}: {}", status, detail);
}

std::string transcription_request_url(std::string_view endpoint) {
    const std::string_view e = without_trailing_slashes(core::trim(endpoint));
    if (e.ends_with("/audio/transcriptions")) return std::string(e);
    if (e.ends_with("/v1")) return std::string(e) + "/audio/transcriptions";
    return std::string(e) + "/v1/audio/transcriptions";
}

std::chrono::seconds transcription_request_timeout(std::uint64_t size_bytes) {
    // The division drops a partial MiB. 3 MiB give 180 s, raised to 300, so 1,200 s in all; 100
    // MiB give 6,000 + 900 = 6,900 s. From 225 MiB on the upper bound holds and the total stays at
    // 14,400 s.
    const std::uint64_t mib = size_bytes / 1'048'576;
    const std::uint64_t body = std::clamp<std::uint64_t>(mib * 60, 300, 13'500);
    return std::chrono::seconds(body + 900);
}

core::Semaphore& transcription_lane() {
    // A function-local static is built once, on first use, even when threads race for it, so all
    // callers share the same permit.
    static core::Semaphore lane(1);
    return lane;
}

std::expected<std::string, std::string> consume_transcription_key_lease(credentials::SecretLease& lease,
                                                                        const credentials::SecretLeaseBinding& presented,
                                                                        const core::Clock& clock) {
    auto read = credentials::validate_secret_lease(lease, presented, clock);
    // Two layers can fail: the outer one is the lease's refusal, the inner one a secret that was
    // released but is not UTF-8.
    if (!read) return std::unexpected(read.error().text());
    if (!*read) {
        // The inner error carries the raw secret bytes, so they are wiped before the plain text
        // error replaces it.
        read->error().bytes.wipe();
        return std::unexpected(std::string("转录凭据不是有效 UTF-8"));
    }
    return std::move(**read);
}

// The first failure is returned, so the order of the checks decides which text the user sees. A
// settings failure and a negative size are reported without a code.
std::expected<std::string, std::string> transcribe_recording(const EngineContext& ctx,
                                                             const RecordingTranscription& request,
                                                             const core::CancelToken& cancel) {
    const std::string unavailable = "ocr_provider_unavailable: ";
    auto s = ctx.load_settings();
    if (!s) return std::unexpected("读取设置失败: " + s.error());
    auto target = transcription_endpoint_config(*s);
    if (!target) return std::unexpected(unavailable + std::string(kNoChannel));

    std::optional<std::string> key;
    // The key is wiped on every way out.
    struct WipeKey {
        // Being a reference, it sees a key assigned later. It is declared after the string, so its
        // destructor runs while the string still exists.
        std::optional<std::string>& key;
        ~WipeKey() {
            if (key) credentials::wipe_secret_string(*key);
        }
    } wipe_key{key};
    if (effective_transcription_provider(*s) == "cloud") {
        auto k = ctx.keys.cloud_asr_key();
        if (!k) return std::unexpected(unavailable + k.error());
        if (!*k) return std::unexpected(unavailable + std::string(kNoChannel));
        key = std::move(**k);
    } else if (auto profile = find_custom_model_profile_for_endpoint(*s, target->endpoint)) {
        // The hub's own wording, without a code.
        auto k = read_custom_profile_hub_key(ctx, profile->id);
        if (!k) return std::unexpected(k.error());
        key = std::move(*k);
    }
    // This must precede the cast, which would turn -1 into a huge unsigned size.
    if (request.recorded_size < 0) return std::unexpected(std::string("材料大小无效"));
    const auto size = static_cast<std::uint64_t>(request.recorded_size);

    // What goes wrong with the request or its answer is the service's failure.
    auto service_failure = [](std::string text) { return std::unexpected("ocr_provider_error: " + std::move(text)); };
    if (!transcription_endpoint_allowed(target->endpoint))
        return service_failure(transcription_endpoint_error_message(target->endpoint));
    if (size > kLargestRecording)
        return service_failure(
            fmt::format("录音 {} MB，超过 500 MB 上限，未上传。请先切分后再转录。", size / 1'048'576));
    const auto name = file_name_text(request.path);
    if (!name) return service_failure("文件名解析失败");

    const auto limit = request.request_timeout ? *request.request_timeout
                                               : std::chrono::milliseconds(transcription_request_timeout(size));
    auto client = core::http_client_builder_for_url(target->endpoint).timeout(limit).build();
    if (!client) return service_failure("HTTP 客户端创建失败: " + client.error().text());
    // The file is opened before the lane is requested, so a missing recording is reported without
    // waiting for another upload.
    auto file = open_upload_file(request.path);
    if (!file) return service_failure(file.error());

    std::optional<std::string_view> prompt;
    if (request.prompt && !core::trim(*request.prompt).empty()) prompt = *request.prompt;
    std::vector<FormPart> parts{FormPart{"file", {}, *name}};
    for (auto& [field, value] : transcription_form_fields(target->model, prompt)) parts.push_back({field, value, {}});
    MultipartBody form = multipart_form_body(parts, *file);

    const std::string url = transcription_request_url(target->endpoint);
    core::HttpRequest http = core::HttpRequest::make("POST", url);
    http.body_source = form.source;
    http.header("Content-Type", form.content_type);
    if (key && !core::trim(*key).empty()) http.header("Authorization", "Bearer " + std::string(core::trim(*key)));
    // Only the number of hot words is logged, not the words, which can be party names.
    if (prompt) base::append_diagnostic_log_line(fmt::format("[asr-http] hotwords={}", count_hotwords(*prompt)));

    std::expected<core::HttpResponse, core::HttpError> answer = std::unexpected(core::HttpError{});
    {
        // The permit lives in this block alone, so parsing and formatting do not hold up the next
        // recording.
        auto permit = transcription_lane().acquire(cancel);
        if (!permit) {
            if (permit.error() == core::WaitError::Closed) std::abort();  // "转录车道信号量不会被关闭"
            return service_failure("提交录音转写失败: 请求已取消");
        }
        answer = client->send(http, cancel);
    }
    if (!answer) return service_failure("提交录音转写失败: " + answer.error().text());
    if (answer->status < 200 || answer->status > 299) {
        // The lookup goes by endpoint, not by channel, so a cloud endpoint that matches a custom
        // profile gets the hub wording too.
        const bool hub = find_custom_model_profile_for_endpoint(*s, target->endpoint).has_value();
        return service_failure(
            mask_secret(transcription_http_error_text(answer->status, answer->body, hub), key.value_or("")));
    }
    auto parsed = transcription::parse_transcription_result(answer->body);
    if (!parsed) return service_failure(mask_secret(parsed.error(), key.value_or("")));
    const std::string when = request.now_text ? request.now_text() : utc_minute_now();
    return transcription::format_transcript_with_speakers(*parsed, request.display_name, target->label, target->model,
                                                          when);
}

}  // namespace qm::ocr_engines
