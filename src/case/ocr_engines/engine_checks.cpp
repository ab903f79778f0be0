/*
 * Checks, describes and warms up the configured transcription service and the local OCR service
 * over HTTP. The entry points follow one path: resolve the endpoint, look up its key, refuse a
 * disallowed address, then send a request with a timeout taken from EngineCheckTimeouts. Whether
 * the endpoint matches a custom model profile decides the health and warm-up URLs. Health bodies
 * pass through parse_asr_engine_health, and both warm-up routes end in post_warmup, which writes
 * the outcome to the diagnostic log. Failures are returned as text for the user, with the key
 * masked where a response body is quoted.
 */
#include "case/ocr_engines/engine_checks.h"

#include <fmt/format.h>

#include <cmath>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/worker_pool.h"
#include "foundation/core/trim.h"
#include "case/ocr_engines/asr.h"
#include "case/ocr_engines/local_box.h"
#include "case/ocr_engines/text_util.h"
#include "models/transcription/transcription.h"

namespace qm::ocr_engines {

using core::Json;

namespace {

// Reads a JSON number as a whole one, cutting fractions towards zero: 2.9 gives 2 and -2.9 gives
// -2. A missing key or another type, such as the string "3", gives nullopt.
std::optional<std::int64_t> whole_field(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const double d = it->get<double>();
    // Casting a double outside the int64 range is undefined behaviour. The bound sits a little
    // inside the real limit of about 9.22e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
}
std::optional<double> float_field(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}
std::optional<bool> bool_field(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// An absent value becomes an explicit null, so the key stays present in the status object.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Suffixes are appended to this base, so trailing slashes must go first or the URL would hold a
// double slash.
std::string endpoint_base(std::string_view endpoint) {
    return std::string(without_trailing_slashes(core::trim(endpoint)));
}

// Has three outcomes: an error, no key, or a key. A failed lookup for "cloud" is turned into no
// key and the request goes out without one, while for other providers the error from the hub
// lookup reaches the caller.
KeyLookup key_for_channel(const EngineContext& ctx, std::string_view provider, std::string_view endpoint) {
    if (core::trim(provider) == "cloud") {
        auto k = ctx.keys.cloud_asr_key();
        if (!k) return std::nullopt;  // a cloud key that cannot be read is no key here
        return k;
    }
    return hub_key_for_endpoint(ctx, endpoint);
}

// A key of nothing but whitespace counts as absent, so no empty bearer header is sent.
core::HttpRequest with_key(core::HttpRequest r, const std::optional<std::string>& key) {
    if (key && !core::trim(*key).empty()) r.header("Authorization", "Bearer " + std::string(core::trim(*key)));
    return r;
}

// The starting point for every status answer. It already holds each top-level key, so a return at
// an early step still gives the reader the full shape, with "unknown" and nulls for what was not
// learned.
Json engine_status(std::string_view provider, std::string_view label) {
    Json j = Json::object();
    j["provider"] = provider;
    j["provider_label"] = label;
    j["reachable"] = false;
    j["engine"] = "unknown";
    for (const char* k : {"model", "busy", "queue_depth", "idle_stop_after_sec", "last_used", "warmup_eta_sec", "job",
                          "last_error", "error"})
        j[k] = nullptr;
    return j;
}

// One warm-up request and its log line; answers the failure text.
std::expected<void, std::string> post_warmup(std::string_view endpoint, bool hub, const std::optional<std::string>& key,
                                             const EngineCheckTimeouts& t, const core::CancelToken& cancel) {
    // The lambda gathers the different exits into one value, so that each attempt leaves exactly
    // one log line below.
    auto outcome = [&]() -> std::expected<void, std::string> {
        if (!transcription_endpoint_allowed(endpoint)) return std::unexpected(transcription_endpoint_error_message(endpoint));
        auto client = core::http_client_builder_for_url(endpoint).timeout(t.warmup).build();
        if (!client) return std::unexpected("HTTP 客户端创建失败: " + client.error().text());
        auto r = client->send(with_key(core::HttpRequest::make("POST", transcription::transcription_warmup_url(endpoint, hub)), key),
                              cancel);
        if (!r) return std::unexpected(r.error().text());
        // A 404 counts as success, so a service that has no warm-up route does not make the
        // warm-up fail.
        if ((r->status >= 200 && r->status <= 299) || r->status == 404) return {};
        // The quoted body could echo the key, so the key is masked before the text leaves this
        // function.
        return std::unexpected(
            mask_secret(fmt::format("预热转录引擎 HTTP {}: {}", r->status, excerpt(r->body, 300)), key.value_or("")));
    }();
    if (outcome) {
        base::append_diagnostic_log_line("[asr-engine] warmup outcome=ok reason_code=ok");
    } else {
        // The log gets the short reason code, not the failure text, which may quote the response
        // body.
        base::append_diagnostic_log_line(
            fmt::format("[asr-engine] warmup outcome=error reason_code={}", asr_warmup_reason_code(outcome.error())));
    }
    return outcome;
}

}  // namespace

// Never fails as a parse: a body that is not a JSON object gives the default health. Fields are
// read independently, so one of the wrong type is left empty without losing the others.
AsrEngineHealth parse_asr_engine_health(std::string_view body) {
    AsrEngineHealth h;
    auto j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return h;
    if (auto e = j.find("engine"); e != j.end() && e->is_string()) {
        const std::string_view v = core::trim(e->get_ref<const std::string&>());
        // Only these five states are taken over. Any other word leaves engine at its default, so
        // callers can compare against a closed set.
        for (std::string_view known : {"stopped", "starting", "ready", "busy", "error"})
            if (v == known) h.engine = std::string(v);
    }
    h.model = core::json_trimmed_text_member(j, "model");
    h.busy = bool_field(j, "busy");
    h.queue_depth = whole_field(j, "queue_depth");
    h.idle_stop_after_sec = whole_field(j, "idle_stop_after_sec");
    h.last_used = core::json_trimmed_text_member(j, "last_used");
    h.warmup_eta_sec = whole_field(j, "warmup_eta_sec");
    // The job is set when the service sends an object, even an empty one, so a present job may
    // have every field empty.
    if (auto job = j.find("job"); job != j.end() && job->is_object()) {
        AsrEngineJob a;
        a.id = core::json_trimmed_text_member(*job, "id");
        a.stage = core::json_trimmed_text_member(*job, "stage");
        a.stage_index = whole_field(*job, "stage_index");
        a.stage_total = whole_field(*job, "stage_total");
        a.chunks_done = whole_field(*job, "chunks_done");
        a.chunks_total = whole_field(*job, "chunks_total");
        a.duration_sec = float_field(*job, "duration_sec");
        a.elapsed_sec = float_field(*job, "elapsed_sec");
        a.eta_sec = float_field(*job, "eta_sec");
        a.speaker_scope = core::json_trimmed_text_member(*job, "speaker_scope");
        h.job = a;
    }
    h.last_error = core::json_trimmed_text_member(j, "last_error");
    return h;
}

// Classifies by searching the message text, so rewording a message in post_warmup can change its
// code. The order matters: the client failure also contains "HTTP ", so it is tested before the
// general HTTP case. A "connection timed out" gives timeout because that test comes before the
// connection one.
std::string asr_warmup_reason_code(std::string_view failure) {
    if (contains(failure, "明文 http")) return "plain_http_not_private";
    if (contains(failure, "地址无效")) return "invalid_endpoint";
    if (contains(failure, "HTTP 客户端")) return "client_build_failed";
    if (contains(failure, "HTTP ")) return "http_error";
    const std::string lower = ascii_lower(failure);
    if (contains(lower, "timed out") || contains(lower, "timeout")) return "timeout";
    if (contains(lower, "connection") || contains(lower, "connect")) return "connect_failed";
    return "request_failed";
}

// The health route lies beside "/v1", not below it. A base ending in "/v1/" loses the slash and
// then "/v1" before "/asr/health" or "/health" is added.
std::string transcription_health_url(std::string_view endpoint, bool hub) {
    const std::string base = std::string(strip_suffix(endpoint_base(endpoint), "/v1"));
    return base + (hub ? "/asr/health" : "/health");
}

// Accepts a base with or without "/v1"; both forms end in a single "/v1/models".
std::string transcription_models_url(std::string_view endpoint) {
    const std::string base = endpoint_base(endpoint);
    return base.ends_with("/v1") ? base + "/models" : base + "/v1/models";
}

// Builds advice by status code and adds the gateway's own words. The body goes in unmasked, so a
// caller that sent a key must mask the result, as verify_local_ocr_endpoint does.
std::string local_box_status_error_text(int status, std::string_view body, bool hub) {
    std::string detail;
    auto j = Json::parse(body, nullptr, false);
    // The error may be a plain string or an object with a message. For any other shape, including
    // a body that is not JSON, the trimmed body itself serves as the detail.
    if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string()) {
        detail = j["error"].get<std::string>();
    } else if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object() &&
               j["error"].contains("message") && j["error"]["message"].is_string()) {
        detail = j["error"]["message"].get<std::string>();
    } else {
        detail = std::string(core::trim(body));
    }
    detail = excerpt(detail, 200);
    std::string message;
    switch (status) {
        case 401:
            // Without the hub flag no key was sent, so the text asks for one; with it, the text
            // says that the key was refused.
            message = hub ? "本地 OCR 服务不认这把 Key（缺失或已失效）：请在「OCR 识别」里重新填写并验证；若留空用的是「设置 → AI → 自定义」里同地址那一条的 Key，请到那一条重新填写并验证"
                          : "网关要求鉴权。统一网关（hub）请在「OCR 识别」里填 API Key，或让地址与「设置 → AI → 自定义」里某一条的接口地址同源，软件才会自动带上 Key";
            break;
        case 403: message = "key 缺少 ocr 权限：卷宗台经统一网关做 OCR 时，复用的那把 Key 需要同时有 chat-big 和 ocr 两个 scope，请换一把或让管理员补上"; break;
        case 413: message = "文件超过网关单文件上限（200MB），请先拆分"; break;
        case 415: message = "网关不支持这种文件类型（HEIC 请先转成 PNG / JPG）"; break;
        case 429: message = "统一网关排队超时（别的任务占满了 OCR 通道），请稍后重试"; break;
        case 502: message = "识别中途被中断，或网关连不上 OCR 服务（常见于 5090 刚被切去跑别的任务）：稍后重试即可"; break;
        case 503: message = "5090 暂时不能做 OCR：可能在游戏模式，或正在跑生图 / 语音 / 音乐等其他档，也可能 OCR 档拉起失败。游戏结束或任务跑完后重试；急用可让管理员把网关切到备用 Mac mini"; break;
        case 504: message = "统一网关等 OCR 服务超时（大文件或 5090 冷启动较久）：稍后重试"; break;
        // There is no advice for other codes, so the detail stands in the message's place and is
        // not appended a second time.
        default: return fmt::format("家里 OCR HTTP {}: {}", status, detail);
    }
    std::string out = fmt::format("家里 OCR HTTP {}: {}", status, message);
    if (!detail.empty()) out += "（网关原话：" + detail + "）";
    return out;
}

// Probes the health URL and then the models URL, and the first 2xx answer settles it. The success
// value is the current time in RFC 3339 form. A health 404 followed by a models 200 passes; when
// both fail, the error names just the second failure, since last is overwritten.
std::expected<std::string, std::string> verify_transcription_endpoint(const EngineContext& ctx, std::string_view provider,
                                                                      std::string_view endpoint,
                                                                      const EngineCheckTimeouts& t,
                                                                      const core::CancelToken& cancel) {
    const std::string e(core::trim(endpoint));
    if (e.empty()) return std::unexpected(std::string("请先填写转录服务地址"));
    auto key = key_for_channel(ctx, provider, e);
    if (!key) return std::unexpected(key.error());
    // Must come before the requests, so that neither a request nor the key goes to a refused
    // address.
    if (!transcription_endpoint_allowed(e)) return std::unexpected(transcription_endpoint_error_message(e));
    auto client = core::http_client_builder_for_url(e).timeout(t.verify).build();
    if (!client) return std::unexpected("HTTP 客户端创建失败: " + client.error().text());
    const bool hub = endpoint_matches_custom_model_profile(ctx, e);
    std::string last;
    const std::string health_url = transcription_health_url(e, hub);
    for (const std::string& url : {health_url, transcription_models_url(e)}) {
        auto r = client->send(with_key(core::HttpRequest::get(url), *key), cancel);
        if (!r) {
            last = r.error().text();
            continue;
        }
        if (r->status >= 200 && r->status <= 299) {
            // A service that answers but says its speech engine is out of
            // order (a recognition box without one) is not a working one.
            if (url == health_url) {
                const AsrEngineHealth h = parse_asr_engine_health(r->body);
                // Ends the check without trying the models URL, whose success would hide the
                // broken engine. Both the "error" state and a last_error text are needed;
                // otherwise a 2xx health answer passes.
                if (h.engine == "error" && h.last_error)
                    return std::unexpected(mask_secret(fmt::format("转录服务未通过验证（{}）", *h.last_error), key->value_or("")));
            }
            return core::now_rfc3339();
        }
        last = mask_secret(fmt::format("HTTP {}: {}", r->status, excerpt(r->body, 300)), key->value_or(""));
    }
    return std::unexpected(fmt::format("转录服务未通过验证（{}）", last));
}

// Checks in stages: address format, health, then the key if there is one. The program's own box is
// done after its health answer.
std::expected<void, std::string> verify_local_ocr_endpoint(const EngineContext& ctx, std::string_view endpoint,
                                                           const EngineCheckTimeouts& t, const core::CancelToken& cancel) {
    if (auto ok = validate_local_ocr_endpoint(endpoint); !ok) return ok;
    const std::string e(core::trim(endpoint));
    const std::string health = local_ocr_health_url(e);
    // Our own box's address is checked at the box the program started,
    // which has then proved that it is ours; the check starts none.
    auto own = route_local_box_request(health, false);
    // The outer level is a failure to route. An empty inner value means that the address is not
    // our own box, and the check goes on with the address as given.
    if (!own) return std::unexpected(own.error());
    auto client = core::http_client_builder_for_url(*own ? (*own)->url : e).timeout(t.verify).build();
    if (!client) return std::unexpected("HTTP 客户端创建失败: " + client.error().text());
    if (*own) {
        auto h = client->send(core::HttpRequest::get((*own)->url), cancel);
        if (!h) return std::unexpected(fmt::format("连不上本机识别盒（{}）", h.error().text()));
        if (h->status < 200 || h->status > 299) return std::unexpected(local_box_status_error_text(h->status, h->body, false));
        return {};
    }
    // Sent without the key, so a good answer shows that the service is up but says nothing about
    // the key. The models request below tests that.
    auto h = client->send(core::HttpRequest::get(health), cancel);
    if (!h) return std::unexpected(fmt::format("连不上本地 OCR 服务，请检查地址和网络（{}）", h.error().text()));
    if (h->status < 200 || h->status > 299) return std::unexpected(local_box_status_error_text(h->status, h->body, false));
    auto target = resolve_local_ocr_box_target(ctx, e);
    if (!target) return std::unexpected(target.error());
    // With no key to test, the health answer is enough.
    if (!target->api_key) return {};
    const std::string models = std::string(strip_suffix(health, "/health")) + "/v1/models";
    auto m = client->send(with_key(core::HttpRequest::get(models), target->api_key), cancel);
    if (!m) return std::unexpected(fmt::format("连不上统一网关，请检查地址和网络（{}）", m.error().text()));
    // Passes true for hub, because a key was sent and a 401 now means that it was refused.
    if (m->status < 200 || m->status > 299)
        return std::unexpected(mask_secret(local_box_status_error_text(m->status, m->body, true), *target->api_key));
    return {};
}

// Only unreadable settings give an error result. Later problems are written to the status object's
// error field, so the caller can still show the provider and its label.
std::expected<Json, std::string> transcription_engine_status(const EngineContext& ctx, const EngineCheckTimeouts& t,
                                                             const core::CancelToken& cancel) {
    auto s = ctx.load_settings();
    if (!s) return std::unexpected("读取设置失败: " + s.error());
    auto target = transcription_endpoint_config(*s);
    // No configured channel is a normal state, reported as "off" with an empty label.
    if (!target) return engine_status("off", "");
    const std::string provider = effective_transcription_provider(*s);
    Json status = engine_status(provider, target->label);
    auto key = key_for_channel(ctx, provider, target->endpoint);
    if (!key) {
        status["error"] = key.error();
        return status;
    }
    if (!transcription_endpoint_allowed(target->endpoint)) {
        status["error"] = transcription_endpoint_error_message(target->endpoint);
        return status;
    }
    auto client = core::http_client_builder_for_url(target->endpoint).timeout(t.status).build();
    if (!client) {
        status["error"] = "HTTP 客户端创建失败: " + client.error().text();
        return status;
    }
    // Uses the settings already loaded, so the endpoint and the hub flag come from the same
    // snapshot.
    const bool hub = find_custom_model_profile_for_endpoint(*s, target->endpoint).has_value();
    auto r = client->send(with_key(core::HttpRequest::get(transcription_health_url(target->endpoint, hub)), *key), cancel);
    if (!r) {
        status["error"] = r.error().text();
        return status;
    }
    // Any HTTP answer proves that the service is reachable. A 503 therefore gives reachable true
    // while engine stays "unknown" and the other fields stay null.
    status["reachable"] = true;
    if (r->status < 200 || r->status > 299) return status;
    const AsrEngineHealth h = parse_asr_engine_health(r->body);
    status["engine"] = h.engine;
    status["model"] = or_null(h.model);
    status["busy"] = or_null(h.busy);
    status["queue_depth"] = or_null(h.queue_depth);
    status["idle_stop_after_sec"] = or_null(h.idle_stop_after_sec);
    status["last_used"] = or_null(h.last_used);
    status["warmup_eta_sec"] = or_null(h.warmup_eta_sec);
    if (h.job) {
        const AsrEngineJob& a = *h.job;
        // The job object keeps its full set of keys too, with null for values the service left
        // out.
        status["job"] = Json{{"id", or_null(a.id)},
                             {"stage", or_null(a.stage)},
                             {"stage_index", or_null(a.stage_index)},
                             {"stage_total", or_null(a.stage_total)},
                             {"chunks_done", or_null(a.chunks_done)},
                             {"chunks_total", or_null(a.chunks_total)},
                             {"duration_sec", or_null(a.duration_sec)},
                             {"elapsed_sec", or_null(a.elapsed_sec)},
                             {"eta_sec", or_null(a.eta_sec)},
                             {"speaker_scope", or_null(a.speaker_scope)}};
    }
    status["last_error"] = or_null(h.last_error);
    return status;
}

// The warm-up a user asks for: it waits for the request and returns the failure text. An
// unreadable settings store or a missing channel is logged here, because post_warmup is not
// reached then.
std::expected<void, std::string> warmup_transcription_engine(const EngineContext& ctx, const EngineCheckTimeouts& t,
                                                             const core::CancelToken& cancel) {
    auto s = ctx.load_settings();
    if (!s) {
        base::append_diagnostic_log_line("[asr-engine] warmup settings_unreadable: " + s.error());
        return std::unexpected("读取设置失败: " + s.error());
    }
    auto target = transcription_endpoint_config(*s);
    if (!target) {
        base::append_diagnostic_log_line("[asr-engine] warmup outcome=error reason_code=not_configured");
        return std::unexpected(std::string("请先在设置里选择转录通道"));
    }
    auto key = key_for_channel(ctx, effective_transcription_provider(*s), target->endpoint);
    if (!key) return std::unexpected(key.error());
    const bool hub = find_custom_model_profile_for_endpoint(*s, target->endpoint).has_value();
    return post_warmup(target->endpoint, hub, *key, t, cancel);
}

// The background form of the warm-up: it has no caller to answer, so the log is its only result.
// The key comes from the matching profile, and without a profile the request goes out with none.
void run_asr_warmup_task(const EngineContext& ctx, std::string endpoint, const EngineCheckTimeouts& t) {
    std::optional<std::string> key;
    const auto profile = find_custom_model_profile_for_endpoint(ctx, endpoint);
    if (profile) {
        auto k = read_custom_profile_hub_key(ctx, profile->id);
        // A profile whose key cannot be read stops the task, instead of sending a request without
        // the key.
        if (!k) {
            base::append_diagnostic_log_line("[asr-engine] warmup outcome=error reason_code=hub_key_unavailable");
            return;
        }
        key = std::move(*k);
    }
    (void)post_warmup(endpoint, profile.has_value(), key, t, core::CancelToken::never());
}

// Starts a warm-up without waiting for it. Providers other than "reradivi" and a missing endpoint
// end it silently, while unreadable settings leave a log line.
void warm_up_asr_engine(const EngineContext& ctx, const EngineCheckTimeouts& t) {
    auto s = ctx.load_settings();
    if (!s) {
        base::append_diagnostic_log_line("[asr-engine] warmup outcome=error reason_code=settings_unreadable");
        return;
    }
    if (effective_transcription_provider(*s) != "reradivi") return;
    auto target = transcription_endpoint_config(*s);
    if (!target) return;
    // The captures are copies because the task can run after this function has returned, when its
    // locals and the caller's references may be gone.
    core::WorkerPool::shared().spawn([ctx, endpoint = target->endpoint, t] { run_asr_warmup_task(ctx, endpoint, t); });
}

}  // namespace qm::ocr_engines
