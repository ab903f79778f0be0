/*
 * Turns one DiagnosticInfo and the user's description into a Markdown report.
 * render_feedback_markdown copies the input, lets sanitize_copy narrow the copied fields, appends
 * the sections in a fixed order to one string and runs a last secret redaction over the whole
 * text. Runtime traces take their own route: they are sanitised from the original input and
 * rendered by render_traces, which pairs start and finish events by request id. Many optional
 * values have three states, so an unread value shows a different text from a plain no.
 * truncate_with_note limits a text by its count of characters.
 */
#include "app/feedback/markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "foundation/base/log_safe.h"
#include "foundation/base/redaction.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "app/diagnostics/log_readers.h"
#include "app/feedback/failure.h"
#include "app/feedback/traces.h"

namespace qm::feedback {

using diagnostics::DiagnosticInfo;
using diagnostics::KeyCount;

namespace {


const char* yes_no(bool v) { return v ? "是" : "否"; }

// nearbyint follows the current rounding mode, by default to the even neighbour on a tie: 0.125 is
// scaled to 12.5, rounded to 12 and printed as 0.12, while 0.375 gives 37.5, then 38 and 0.38.
// Rounding first leaves the format no tie to decide.
std::string two_decimals(double v) {
    // Ties to even, as the report's numbers are read.
    const double scaled = std::nearbyint(v * 100.0);
    return fmt::format("{:.2f}", scaled / 100.0);
}

// Ids in the list pass unchanged, among them the text 未配置. Anything else is left to
// safe_identifier_or_reference with the provider list.
std::string sanitize_backend_id(std::string_view id) {
    static constexpr std::array<std::string_view, 6> kKept = {"local", "cloud", "mineru", "未配置", "paddle_vl", "paddle-vl"};
    if (std::find(kKept.begin(), kKept.end(), id) != kKept.end()) return std::string(id);
    return safe_identifier_or_reference(id, kReportProviderIds);
}

// Unknown ids are printed as they come, so pass the id through sanitize_backend_id first, as
// sanitize_copy does.
std::string backend_display_label(std::string_view id) {
    if (id == "local") return "本机 MiniCPM-V";
    if (id == "cloud") return "云端(DeepSeek / MinerU)";
    return std::string(id);
}

// Reports presence and state only; the secret itself is not read here. A slot summary wins from
// two keys up, for example "3 把 · 2 可用 · 1 失效". With one slot or no summary the cell depends on
// secret_present, and a state other than valid gets the warning.
std::string credential_status_cell(const diagnostics::SettingsSnapshot& s, const std::string& id) {
    const auto it = s.credential_statuses.find(id);
    if (it == s.credential_statuses.end()) return "未填";
    const auto& c = it->second;
    if (c.slot_summary && c.slot_summary->total >= 2)
        return fmt::format("{} 把 · {} 可用 · {} 失效", c.slot_summary->total, c.slot_summary->usable,
                           c.slot_summary->invalid);
    if (c.secret_present) return c.state == "valid" ? "已填 · 已验证 ✓" : "**已填 · ⚠ 未通过验证(可能无效 key)**";
    return "未填";
}

// Gives "pdf×3 · docx×1" for two entries and an empty string for none, so callers test the list
// before printing a label.
std::string join_key_counts(const std::vector<KeyCount>& list, std::string_view sep = " · ") {
    std::string out;
    for (const auto& kc : list) {
        if (!out.empty()) out += sep;
        out += fmt::format("{}×{}", kc.key, kc.count);
    }
    return out;
}

// Cuts one log entry to 12 lines and 2000 characters, then replaces device-sync lines by their
// compact form and redacts the result. The cut comes first, so the later steps work on bounded
// text.
std::string sanitize_log_text(std::string_view text) {
    auto lines = core::split_lines(text);
    // A final line feed ends the last line; it starts no empty one.
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) {
        if (i > 0) joined += '\n';
        std::string_view l = lines[i];
        // Drops the carriage return of CRLF text, so that it does not end up in the report.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        joined += l;
    }
    // Counted in Unicode scalars, so the cut does not split a UTF-8 sequence.
    const std::string kept(core::prefix_scalars(joined, 2000));
    // A device-sync entry is shown in its fixed vocabulary only.
    auto kept_lines = core::split_lines(kept);
    if (!kept_lines.empty()) {
        // When the first line is a device-sync line, the entry shrinks to its compact form and the
        // following lines are dropped; the loop below handles such lines further down one by one.
        if (auto compact = diagnostics::normalize_device_sync_log_line(kept_lines.front())) return *compact;
    }
    std::string out;
    for (std::size_t i = 0; i < kept_lines.size(); ++i) {
        if (i > 0) out += '\n';
        auto compact = diagnostics::normalize_device_sync_log_line(kept_lines[i]);
        out += compact ? *compact : std::string(kept_lines[i]);
    }
    return base::redact_secrets(out);
}

std::string present_or(const std::optional<std::string>& v, std::string_view fallback) {
    return v ? *v : std::string(fallback);
}

std::string count_text(const std::optional<std::int64_t>& v, std::string_view fallback) {
    return v ? std::to_string(*v) : std::string(fallback);
}

// Two names print as "2 个(广东、江苏)"; `empty` is the text for a list that sets no limit.
std::string names_or(const std::vector<std::string>& names, std::string_view empty) {
    if (names.empty()) return std::string(empty);
    std::string joined;
    for (const auto& n : names) {
        if (!joined.empty()) joined += "、";
        joined += n;
    }
    return fmt::format("{} 个({})", names.size(), joined);
}

// A value shown between backticks would end the code span early if it held one itself.
std::string backticks_to_apostrophes(std::string_view s) { return core::replace_every(s, "`", "'"); }

// Only the first eight characters of the id are used; a text that is no UUID gives a fixed note
// instead of a part of it.
std::string client_id_of(std::string_view installation_id) {
    auto uuid = core::parse_uuid(installation_id);
    if (!uuid) return "(不可用)";
    return uuid->substr(0, 8);
}

// Edits the renderer's private copy in place, so the caller's data stays as it was. Fields are
// rewritten, replaced by the placeholder or reset; a reset optional is later printed as not
// recorded or not read. New free-text fields of the report belong here too, or only the final pass
// in render_feedback_markdown covers them.
void sanitize_copy(DiagnosticInfo& c) {
    // Derived anew from installation_id, so a client_id_short supplied by the caller has no
    // effect.
    c.client_id_short = client_id_of(c.installation_id);
    c.app_version = base::redact_secrets_and_personal_info(c.app_version);
    c.os_version = base::redact_secrets_and_personal_info(c.os_version);
    // "category" is borrowed for its text rule: "language" is not a reportable key and would turn
    // every value into the placeholder. zh-CN passes the character rule.
    c.language = sanitize_reported_value("category", c.language);
    c.llm_provider = sanitize_backend_id(c.llm_provider);
    c.ocr_provider = sanitize_backend_id(c.ocr_provider);
    // A negative count cannot be real and is shown as unread, not as a number.
    if (c.device_sync.peer_count && *c.device_sync.peer_count < 0) c.device_sync.peer_count.reset();
    if (c.device_sync.runtime_issue_category)
        if (!diagnostics::is_known_device_sync_category(*c.device_sync.runtime_issue_category))
            c.device_sync.runtime_issue_category.reset();
    auto& s = c.settings_snapshot;
    // Each `e` points to an optional: *e tests whether it is set, **e is the text.
    for (auto* e : {&s.deepseek_endpoint, &s.local_server_endpoint, &s.custom_endpoint})
        if (*e) **e = base::redact_secrets(**e);
    // Empty stays empty because the settings section prints its own text for a snapshot without
    // this field; only a non-empty unknown name is replaced.
    if (!s.cloud_llm_backend.empty() && s.cloud_llm_backend != "custom" && s.cloud_llm_backend != "deepseek")
        s.cloud_llm_backend = std::string(base::kRedactedPlaceholder);
    if (!s.pi_selection_mode.empty() && s.pi_selection_mode != "follow_cloud" && s.pi_selection_mode != "inconsistent" &&
        s.pi_selection_mode != "explicit")
        s.pi_selection_mode = std::string(base::kRedactedPlaceholder);
    s.ocr_cloud_primary = sanitize_backend_id(s.ocr_cloud_primary);
    for (auto& l : c.stderr_tail) l = sanitize_log_text(l);
    for (auto& l : c.key_log_lines) l = sanitize_log_text(l);
    for (auto& e : c.console_errors) e.message = sanitize_log_text(e.message);
    if (c.context) {
        if (c.context->location_kind) c.context->location_kind = base::redact_secrets(*c.context->location_kind);
        if (c.context->matter_kind) c.context->matter_kind = base::redact_secrets(*c.context->matter_kind);
        // Follows the rule for code fields, so a value that starts like a path or exceeds 96 bytes
        // becomes the placeholder.
        if (c.context->reason_code) c.context->reason_code = sanitize_reported_value("code", *c.context->reason_code);
    }
    if (c.material_size_pages.local_ocr_endpoint_host)
        c.material_size_pages.local_ocr_endpoint_host = base::redact_secrets(*c.material_size_pages.local_ocr_endpoint_host);
}

// Blank text counts as absent, which keeps a label from being printed with nothing after it.
bool shown(const std::optional<std::string>& v) { return v && !core::is_blank(*v); }


// Accepts a null `e`, so callers can pass a request's missing finish event directly. Strings come
// back without quotes and other values as JSON text, so the number 3 gives 3. An absent or null
// member gives the fallback.
std::string json_text_or(const core::Json* e, const char* key, std::string_view fallback) {
    const core::Json* member = e == nullptr ? nullptr : core::json_member(*e, key, core::JsonNull::absent);
    if (member == nullptr) return std::string(fallback);
    if (member->is_string()) return member->get<std::string>();
    return member->dump();
}

// "unknown" is a recorded answer and has its own label; a value outside the list, also the empty
// one, gives a dash.
std::string failure_origin_label(std::string_view o) {
    if (o == "provider") return "大模型供应商";
    if (o == "network") return "网络";
    if (o == "pi_runtime") return "Ru Zezaduv";
    if (o == "protocol") return "协议";
    if (o == "host_tool") return "QuillMark 工具";
    if (o == "cancelled") return "用户取消";
    if (o == "unknown") return "无法确定";
    return "—";
}

// The agent runtime's requests: one table row and one block per request id.
void render_traces(std::string& md, const std::vector<core::Json>& events) {
    // Unique ids in order of first appearance, which fixes the order of table rows and blocks.
    // Events without an id share the empty one. value() throws for an event that is no object or
    // has a request_id of another type, so the events must already have that shape.
    std::vector<std::string> ids;
    for (const auto& e : events) {
        const std::string id = e.value("request_id", "");
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // Returns a pointer into `events`, so that vector must not change while `reqs` is in use. With
    // repeated events of one kind the earliest counts.
    auto first = [&](const std::string& id, std::string_view kind) -> const core::Json* {
        for (const auto& e : events)
            if (e.value("request_id", "") == id && e.value("event", "") == kind) return &e;
        return nullptr;
    };
    // The finish event is asked first, and the start event fills in when the field is missing or
    // no string. The value found still goes through the identifier check for its list.
    auto pick = [&](const core::Json* fin, const core::Json* st, const char* key, std::span<const std::string_view> list) {
        for (const auto* e : {fin, st}) {
            if (e == nullptr) continue;
            const auto it = e->find(key);
            if (it != e->end() && it->is_string()) return safe_identifier_or_reference(it->get<std::string>(), list);
        }
        return std::string("—");
    };
    md += "## Ru Zezaduv 诊断\n\n";
    md += "| 时间 | Provider | 模型 | 错误来源 | 分类 / HTTP | 重试 | 耗时 | 终止原因 |\n";
    md += "|:---|:---|:---|:---|:---|---:|---:|:---|\n";
    struct Req {
        std::string id;
        const core::Json* started;
        const core::Json* finished;
        std::string provider, model;
    };
    std::vector<Req> reqs;
    for (const auto& id : ids) {
        // A request can lack either event: without a finish event it is still listed, with dashes
        // and defaults in the outcome columns.
        Req r{id, first(id, "request_started"), first(id, "request_finished"), {}, {}};
        r.provider = pick(r.finished, r.started, "provider_id", kReportProviderIds);
        r.model = pick(r.finished, r.started, "model_id", kReportModelIds);
        reqs.push_back(std::move(r));
    }
    for (const auto& r : reqs) {
        // Once a finish event exists the start time is not consulted, so a finish event without ts
        // shows a dash.
        const std::string time = r.finished ? json_text_or(r.finished, "ts", "—") : json_text_or(r.started, "ts", "—");
        std::string category = "—";
        if (r.finished) {
            category = json_text_or(r.finished, "error_category", "—");
            // Appends the status to whatever category was found: rate_limit and 429 become
            // "rate_limit / HTTP 429", a missing category "— / HTTP 429".
            if (r.finished->contains("http_status") && !(*r.finished)["http_status"].is_null())
                category = fmt::format("{} / HTTP {}", category, (*r.finished)["http_status"].dump());
        }
        // Milliseconds become seconds with two decimals: 1234 gives 1.23 s. The type check is
        // needed because get<double>() throws on a string.
        const std::string elapsed =
            r.finished && (*r.finished).contains("elapsed_ms") && (*r.finished)["elapsed_ms"].is_number()
                ? fmt::format("{} s", two_decimals((*r.finished)["elapsed_ms"].get<double>() / 1000.0))
                : std::string("—");
        md += fmt::format("| {} | {} | {} | {} | {} | {} 次 | {} | {} |\n", time, r.provider, r.model,
                          r.finished ? failure_origin_label(json_text_or(r.finished, "failure_origin", "")) : "—", category,
                          json_text_or(r.finished, "retry_count", "0"), elapsed,
                          json_text_or(r.finished, "stop_reason", "未记录"));
    }
    md += "\n";
    for (const auto& r : reqs) {
        md += fmt::format("### {} / {}\n\n- 请求 ID:`{}`\n", r.provider, r.model, r.id);
        if (const auto* st = r.started) {
            md += fmt::format("- 凭据:{} · 来源:{}\n", json_text_or(st, "credential_type", "未记录"),
                              json_text_or(st, "credential_source", "未记录"));
            md += fmt::format("- Runtime:{} · Pi SDK:{} · 协议:v{} · 平台:{}/{}\n", json_text_or(st, "sidecar_version", "未记录"),
                              json_text_or(st, "pi_sdk_version", "未记录"), json_text_or(st, "protocol_version", ""),
                              json_text_or(st, "platform", ""), json_text_or(st, "arch", ""));
            // skill_count is the starting value. When a delivery mode and a reachable count are
            // both recorded, that count replaces it, as in "5（目录）"; an unlisted mode prints as its
            // own name.
            std::string skill = json_text_or(st, "skill_count", "");
            const std::string delivery = json_text_or(st, "skill_delivery", "");
            if (!delivery.empty() && st->contains("reachable_skill_count") && !(*st)["reachable_skill_count"].is_null()) {
                const std::string label = delivery == "inline" ? "内联" : delivery == "catalog" ? "目录" : delivery == "none" ? "无" : delivery;
                skill = fmt::format("{}（{}）", json_text_or(st, "reachable_skill_count", ""), label);
            }
            md += fmt::format("- 请求规模:system {} 字 · 历史 {} 条/{} 字 · 用户 {} 字 · 工具 {} · Skill {} · max tokens {}\n",
                              json_text_or(st, "system_prompt_chars", ""), json_text_or(st, "history_messages", ""),
                              json_text_or(st, "history_chars", ""), json_text_or(st, "user_message_chars", ""),
                              json_text_or(st, "tool_count", ""), skill, json_text_or(st, "max_tokens", ""));
        }
        if (const auto* f = r.finished) {
            md += fmt::format("- 运行统计:轮次 {} · 工具 {}（失败 {}）· 重试 {} · 正文 {} 字 · 推理 {} 字\n",
                              json_text_or(f, "turns", "0"), json_text_or(f, "tool_calls", "0"),
                              json_text_or(f, "tool_failures", "0"), json_text_or(f, "retry_count", "0"),
                              json_text_or(f, "text_chars", "0"), json_text_or(f, "reasoning_chars", "0"));
            // contains() has to come first: operator[] on a const JSON object has no defined
            // result for a missing key.
            auto present = [&](const char* k) { return f->contains(k) && !(*f)[k].is_null(); };
            if (present("prompt_tokens") || present("completion_tokens"))
                md += fmt::format("- Token:输入 {} · 输出 {} · cache read {} · cache write {} · 总计 {}\n",
                                  json_text_or(f, "prompt_tokens", "—"), json_text_or(f, "completion_tokens", "—"),
                                  json_text_or(f, "cache_read_tokens", "—"), json_text_or(f, "cache_write_tokens", "—"),
                                  json_text_or(f, "total_tokens", "—"));
            // Needs both fields, so a failure without an HTTP status prints no provider line.
            if (present("provider_retryable") && present("http_status"))
                md += fmt::format("- Provider code:`{}` · 可重试:{}\n", json_text_or(f, "error_code", ""),
                                  yes_no((*f)["provider_retryable"].is_boolean() && (*f)["provider_retryable"].get<bool>()));
            if (present("error_message"))
                md += fmt::format("- 最终错误:`{}`\n", backticks_to_apostrophes(json_text_or(f, "error_message", "")));
            if (f->contains("stderr_tail") && (*f)["stderr_tail"].is_array() && !(*f)["stderr_tail"].empty()) {
                md += "- 异常 stderr 尾部:\n\n```text\n";
                for (const auto& l : (*f)["stderr_tail"]) md += (l.is_string() ? l.get<std::string>() : l.dump()) + "\n";
                md += "```\n";
            }
        }
        md += "\n";
    }
}
}  // namespace

// The note counts toward the limit: "abcd" with limit 3 and "…" keeps 2 characters and gives
// "ab…". The comparison before the subtraction prevents unsigned wrap-around when the note is
// longer than the limit; the note then stands alone, in full.
std::string truncate_with_note(std::string_view text, std::size_t limit, std::string_view note) {
    if (core::count_scalars(text) <= limit) return std::string(text);
    const std::size_t note_len = core::count_scalars(note);
    const std::size_t keep = note_len > limit ? 0 : limit - note_len;
    return std::string(core::prefix_scalars(text, keep)) + std::string(note);
}

// Sections read the sanitised copy `c` and not `info`, except for the traces, which have their own
// sanitiser. Besides the input, the output depends on the clock argument and the local time zone.
std::string render_feedback_markdown(const DiagnosticInfo& info, std::string_view description,
                                     const core::Clock& clock) {
    DiagnosticInfo c = info;
    sanitize_copy(c);
    const std::string desc = base::redact_secrets(description);
    const auto& s = c.settings_snapshot;
    const auto& n = c.network_diagnostic;
    std::string md;
    auto add = [&md](std::string_view t) { md += t; };

    // 1. Title and header.
    add("# 卷宗台 · 用户反馈\n\n");
    md += fmt::format("**伪匿名安装 ID**:`{}`\n", c.client_id_short);
    const auto now = core::to_local(clock.now());
    md += fmt::format("**时间**:{:04}-{:02}-{:02} {:02}:{:02}:{:02}\n", now.year, now.month, now.day, now.hour, now.minute,
                      now.second);
    md += fmt::format("**App 版本**:{}\n**操作系统**:{}\n**语言**:{}\n\n", c.app_version, c.os_version, c.language);

    // 2. Description.
    add("## 用户描述\n\n");
    const auto trimmed = core::trim_unicode_whitespace(desc);
    // A description of white space only counts as not filled in.
    md += trimmed.empty() ? std::string("(用户未填写)\n") : std::string(trimmed) + "\n";
    add("\n");

    // 3. Location.
    if (c.context && (shown(c.context->location_kind) || shown(c.context->matter_kind) ||
                      shown(c.context->case_short_code) || shown(c.context->reason_code))) {
        add("## 发生位置\n\n");
        if (shown(c.context->location_kind)) md += fmt::format("- 页面:{}\n", *c.context->location_kind);
        if (shown(c.context->matter_kind)) md += fmt::format("- 案件类型:{}\n", *c.context->matter_kind);
        if (shown(c.context->case_short_code)) md += fmt::format("- 案件短码:{}\n", *c.context->case_short_code);
        if (shown(c.context->reason_code)) md += fmt::format("- 原因码:{}\n", *c.context->reason_code);
        add("\n");
    }

    // 4. Configuration.
    add("## 当前配置\n\n");
    // The actual back end is added only for the cloud choice, and only when the snapshot recorded
    // it.
    md += fmt::format("- LLM 后端:**{}**{}\n", backend_display_label(c.llm_provider),
                      c.llm_provider == "cloud" && !s.cloud_llm_backend.empty()
                          ? fmt::format("(实际后端:{})", s.cloud_llm_backend)
                          : std::string());
    md += fmt::format("- OCR 后端:**{}**\n", backend_display_label(c.ocr_provider));
    md += fmt::format("- 应用变体:{}\n", c.app_variant);
    md += c.applied_migration_version ? fmt::format("- 已应用数据库迁移:v{}\n", *c.applied_migration_version)
                                      : std::string("- 已应用数据库迁移:读取失败\n");
    // A NaN or infinite balance is left out instead of being printed as a number.
    if (c.deepseek_balance && std::isfinite(*c.deepseek_balance))
        md += fmt::format("- DeepSeek 余额:¥{}\n", two_decimals(*c.deepseek_balance));
    add("\n");

    // 5. Network and proxy clues.
    add("## 网络与代理线索\n\n");
    md += fmt::format("- 环境代理变量:HTTP_PROXY {} · HTTPS_PROXY {} · ALL_PROXY {} · NO_PROXY {}（仅记录是否设置）\n",
                      yes_no(n.http_proxy_env_set), yes_no(n.https_proxy_env_set), yes_no(n.all_proxy_env_set),
                      yes_no(n.no_proxy_env_set));
    // Three levels of detail: separate flags if available, else one combined yes or no, else a
    // note that nothing was detected. The separate flags win when both are set.
    if (n.system_proxy_flags) {
        const auto& f = *n.system_proxy_flags;
        md += fmt::format("- 系统代理分项:HTTP {} · HTTPS {} · SOCKS {} · PAC {} · 自动发现 {}（仅记录启用状态，不含地址与端口）\n",
                          yes_no(f.http), yes_no(f.https), yes_no(f.socks), yes_no(f.pac), yes_no(f.auto_discovery));
    } else if (n.system_proxy_configured) {
        md += fmt::format("- 系统代理/PAC: {}（仅记录启用状态，未分项）\n", yes_no(*n.system_proxy_configured));
    } else {
        add("- 系统代理:未检测（当前平台不支持或系统查询失败）\n");
    }
    md += fmt::format("- 设置里手填网络代理:{}（只记是否，不记地址；手填后反馈上传、资讯与更新检查等联网也走它）\n",
                      yes_no(n.manual_proxy_set));
    if (n.feedback_server) {
        md += fmt::format(
            "- 反馈服务器可达性自检:{} · 耗时 {} ms（采集诊断时发一次轻量请求，收到任何 HTTP 响应即算可达；不记地址）\n",
            n.feedback_server->outcome, n.feedback_server->elapsed_ms);
    } else {
        add("- 反馈服务器可达性自检:未执行（本构建未配置反馈服务）\n");
    }
    md += fmt::format("- 近期使用国际模型/平台:{}（仅作路由线索，不代表已检测到代理）\n",
                      yes_no(n.recent_international_model_used));
    add("- TUN / VPN:无法仅凭系统代理设置可靠识别；若上传失败且上述线索存在，请让用户临时关闭代理或切换直连后重试。\n\n");

    // 6. Device sync.
    const auto& d = c.device_sync;
    add("## 多设备同步诊断\n\n");
    // An empty optional means that the value could not be read and must not be shown as no.
    md += fmt::format("- 已配置同步组:{}\n", d.configured ? yes_no(*d.configured) : "未能读取");
    md += fmt::format("- 其他已配对设备数:{}\n", count_text(d.peer_count, "未能读取"));
    md += fmt::format("- 一次性配对是否开放（有效期内）:{}\n", d.pairing_open ? yes_no(*d.pairing_open) : "未能读取");
    md += fmt::format("- 运行错误原因码:{}\n\n", present_or(d.runtime_issue_category, "未记录或未能读取"));

    // 7. Data state.
    const auto& m = c.material_diagnostics;
    add("## 数据状态\n\n");
    md += fmt::format("- 已导入案件:{}\n", c.stats.cases_total);
    md += c.stats.documents_done
              ? fmt::format("- 文档总数:{}(有效 SourceView {})\n", c.stats.documents_total, *c.stats.documents_done)
              : fmt::format("- 文档总数:{}\n", c.stats.documents_total);
    // One filled list or a known inventory count is enough to open the subsection; the lines
    // inside test their own data again.
    if (!m.source_extensions.empty() || !m.source_quality.empty() || !m.source_reasons.empty() || m.inventory_cases) {
        add("\n### 材料处理诊断（只有后缀 / 状态 / 原因码与计数）\n\n");
        if (!m.source_extensions.empty()) md += fmt::format("- 活跃材料后缀:{}\n", join_key_counts(m.source_extensions));
        if (!m.source_quality.empty()) md += fmt::format("- SourceView 质量:{}\n", join_key_counts(m.source_quality));
        if (!m.source_reasons.empty()) md += fmt::format("- 部分读取 / 失败原因码:{}\n", join_key_counts(m.source_reasons));
        if (m.inventory_cases) {
            md += fmt::format("- 材料库存:{} 个案件有库存{}\n", *m.inventory_cases,
                              m.inventory_cases_unreadable > 0
                                  ? fmt::format("（另有 {} 个案件库存读取失败）", m.inventory_cases_unreadable)
                                  : std::string());
            if (!m.inventory_handling.empty())
                md += fmt::format("- 库存条目处理状态:{}\n", join_key_counts(m.inventory_handling));
            // Missing counts read as 0 here, unlike the device and notice counts, which say that
            // reading failed.
            md += fmt::format("- 库存 legacy deferred（可处理但未进旧产线预链接）:{} · unsupported:{}\n",
                              m.inventory_legacy_deferred.value_or(0), m.inventory_unsupported.value_or(0));
            if (!m.inventory_failed_reasons.empty())
                md += fmt::format("- 库存 observation_failed 原因码:{}\n", join_key_counts(m.inventory_failed_reasons));
        }
    }
    add("\n");

    // 8. Jobs and runs.
    const auto& j = c.job_runtime;
    if (!j.jobs_by_state.empty() || j.oldest_unsettled_job_age_seconds || j.orphan_recovery_blocked > 0 ||
        !j.recent_terminal_runs.empty()) {
        add("## 任务与运行\n\n");
        if (!j.jobs_by_state.empty()) md += fmt::format("- 分析任务状态:{}\n", join_key_counts(j.jobs_by_state));
        if (j.oldest_unsettled_job_age_seconds)
            md += fmt::format("- 最老未终态任务年龄:{} 秒\n", *j.oldest_unsettled_job_age_seconds);
        // Printed whenever the section appears, even when 0.
        md += fmt::format("- orphan_recovery_blocked:{}\n", j.orphan_recovery_blocked);
        if (!j.recent_terminal_runs.empty()) {
            add("- 最近终态 run:\n");
            for (const auto& r : j.recent_terminal_runs)
                md += fmt::format("  - {} · {} · 原因:{}\n", r.state, r.updated_at, present_or(r.reason_code, "-"));
        }
        add("\n");
    }

    // 9. Material size and local OCR.
    const auto& sp = c.material_size_pages;
    // Tests whether local_ocr_key_present holds an answer, not whether the answer is yes, so a key
    // known to be missing still opens the section and prints 未配置.
    if (!sp.size_buckets.empty() || !sp.page_buckets.empty() || sp.local_ocr_endpoint_host || sp.local_ocr_key_present) {
        add("## 材料规模与本地 OCR\n\n");
        if (!sp.size_buckets.empty()) md += fmt::format("- 原件大小分档:{}\n", join_key_counts(sp.size_buckets));
        if (!sp.page_buckets.empty()) md += fmt::format("- PDF 页数分档:{}\n", join_key_counts(sp.page_buckets));
        if (sp.local_ocr_endpoint_host) md += fmt::format("- local_ocr 主机:{}\n", *sp.local_ocr_endpoint_host);
        if (sp.local_ocr_key_present)
            md += fmt::format("- ocr.local 钥匙:{}\n", *sp.local_ocr_key_present ? "已配置（值不进报告）" : "未配置");
        add("\n");
    }

    // 10. Feature usage.
    const auto& u = c.feature_usage;
    add("## 功能模块用量\n\n");
    if (u.kb_total_hits && u.yuandian_total_calls) {
        const auto h = *u.kb_total_hits;
        const auto y = *u.yuandian_total_calls;
        // Stays empty when both counts are 0, which avoids dividing by zero. 3 hits and 1 call
        // give 75%; 1 and 7 give 12.5, rounded to the even 12%.
        std::string rate;
        // A whole percent, ties to even like the report's other numbers.
        if (h + y > 0)
            rate = fmt::format(" · 命中率 {:.0f}%", std::nearbyint(static_cast<double>(h) * 100.0 / static_cast<double>(h + y)));
        md += fmt::format("- 本地 KB 命中 **{}** 次 vs 元典 API 调用 **{}** 次{}\n", h, y, rate);
    }
    if (!u.case_types.empty()) md += fmt::format("- 案件类型分布:{}\n", join_key_counts(u.case_types, " / "));
    add("\n");

    // 11. Tender radar.
    const auto& br = c.bid_radar;
    add("## 法律招标雷达\n\n");
    // No settings means that the read failed, which is different from a subscription that is
    // switched off.
    if (!br.settings) {
        add("- 订阅:读取失败(见下方错误)\n");
    } else if (!br.settings->enabled) {
        add("- 订阅:**未启用**\n");
    } else {
        const auto& bs = *br.settings;
        add("- 订阅:**已启用**\n");
        md += fmt::format("- 订阅省:{} · 关注市:{}\n", names_or(bs.regions, "全国(未限省)"), names_or(bs.cities, "不限市"));
        // The budget is held in cents and the integer division drops the remainder: 150050 prints
        // as 1500 元.
        md += fmt::format("- 排除词 **{}** 条 · 最低预算:{}\n", bs.exclude_keywords.size(),
                          bs.min_budget_cents ? fmt::format("{} 元", *bs.min_budget_cents / 100) : std::string("不限"));
        md += fmt::format("- 上一轮抓取:{}\n", present_or(bs.last_run_at, "从未跑过"));
        if (shown(bs.last_run_result)) {
            // Trimmed so that the closing fence follows the last line of text directly.
            md += fmt::format("- 上一轮回执:\n\n```\n{}\n```\n", core::trim_unicode_whitespace(*bs.last_run_result));
        } else {
            add("- 上一轮回执:无\n");
        }
    }
    // Stands outside the branches above, so the stored notices show even when the subscription is
    // off or unreadable.
    md += fmt::format("- 库内公告 **{}** 条(未过期 **{}** · 已忽略 **{}**) · 中标记录 **{}** 条\n",
                      count_text(br.notices_total, "读取失败"), count_text(br.notices_open, "读取失败"),
                      count_text(br.notices_ignored, "读取失败"), count_text(br.awards_total, "读取失败"));
    for (const auto& e : br.errors) md += fmt::format("- 读取失败:`{}`\n", backticks_to_apostrophes(e));
    add("\n");

    // 12. Settings snapshot.
    add("## Settings 快照\n\n");
    md += fmt::format("- 完成 onboarding:{}\n- 用户称呼已设置:{}\n", yes_no(s.setup_completed), yes_no(s.user_display_name_set));
    md += fmt::format("- MinerU key:{}\n", credential_status_cell(s, "ocr.mineru"));
    md += fmt::format("- PaddleOCR key:{} · 云端 OCR 主力:{}\n", credential_status_cell(s, "ocr.paddle_vl"),
                      s.ocr_cloud_primary.empty() ? std::string("mineru") : s.ocr_cloud_primary);
    md += fmt::format("- DeepSeek key:{} · endpoint:{}\n", credential_status_cell(s, "pi.deepseek"),
                      present_or(s.deepseek_endpoint, "(默认)"));
    md += fmt::format("- 元典 key:{}\n", credential_status_cell(s, "connector.yuandian"));
    md += fmt::format("- 企查查 key:{}\n", credential_status_cell(s, "connector.qcc"));
    md += fmt::format("- 云端 LLM 后端(cloud_llm_backend):**{}**\n",
                      s.cloud_llm_backend.empty() ? std::string("(旧版快照未记录)") : s.cloud_llm_backend);
    // The initial text remains for a mode other than the three named below.
    std::string mode = "(旧版快照未记录)";
    if (s.pi_selection_mode == "explicit") mode = "显式选择";
    if (s.pi_selection_mode == "follow_cloud") mode = "跟随云端配置";
    if (s.pi_selection_mode == "inconsistent") mode = "**provider/model 只填了一项(不一致)**";
    md += fmt::format("- Pi 模型选择:{} · provider:{} · model:{}\n", mode, present_or(s.pi_provider_id, "(未选)"),
                      present_or(s.pi_model_label, "(未选)"));
    // Skipped unless an endpoint or a model label is set; the one that is missing then reads (未填).
    if (s.custom_endpoint || s.custom_model_label)
        md += fmt::format("- 自定义接口:endpoint {} · 模型 {} · key:{}\n", present_or(s.custom_endpoint, "(未填)"),
                          present_or(s.custom_model_label, "(未填)"), credential_status_cell(s, "pi.quillmark-custom"));
    md += fmt::format("- 本机模型目录:{}\n", present_or(s.local_model_dir, "(默认 ~/.cache/quillmark/models)"));
    md += fmt::format("- 本机 server endpoint:{} · 自动启动:{}\n", present_or(s.local_server_endpoint, "(默认 :8899)"),
                      yes_no(s.local_server_auto_start));
    add("\n");

    // 13. System.
    const auto& sys = c.system_info;
    add("## 系统级诊断\n\n");
    md += fmt::format("- 数据目录:`{}`\n", sys.data_dir);
    md += fmt::format("- 数据目录可写:{}\n", sys.data_dir_writable ? "是" : "**否(权限有问题!)**");
    // An absent or non-finite size is reported as a database that was not found.
    md += sys.db_size_mb && std::isfinite(*sys.db_size_mb) ? fmt::format("- 数据库大小:{} MB\n", two_decimals(*sys.db_size_mb))
                                                            : std::string("- 数据库:**未找到**\n");
    if (sys.disk_free_gb && std::isfinite(*sys.disk_free_gb))
        md += fmt::format("- 数据盘剩余:{} GB\n", two_decimals(*sys.disk_free_gb));
    add("\n");

    // 14. Local knowledge base.
    const auto& kb = c.kb_memory;
    add("## 本地 KB / 记忆诊断\n\n");
    md += fmt::format("- KB 开关:{}\n", kb.local_kb_enabled ? (*kb.local_kb_enabled ? "启用" : "关闭") : "未设置");
    // Known states get a label; another one is printed as it came.
    std::string state = kb.local_kb_state;
    if (state == "bound") state = "已绑定";
    else if (state == "unbound") state = "未绑定或路径不存在";
    else if (state == "permission_denied") state = "**无权限/不可读写**";
    md += fmt::format("- KB 状态:{}\n", state);
    md += fmt::format("- KB 配置路径:`{}`\n", present_or(kb.local_kb_root_configured, "(未设置,使用默认 Documents/知识库)"));
    md += fmt::format("- KB 解析路径:`{}`\n", present_or(kb.local_kb_root_resolved, "(无法解析)"));
    add("\n");

    // 15. Agent runtime requests.
    if (!info.runtime_traces.empty()) render_traces(md, sanitize_runtime_traces_for_report(info.runtime_traces));

    // 16. Application log.
    if (!c.stderr_tail.empty()) {
        // The number counts entries, and one entry can span several lines.
        md += fmt::format("## App 运行时日志(最近 {} 行,新→旧)\n\n```\n", c.stderr_tail.size());
        for (const auto& l : c.stderr_tail) md += l + "\n";
        add("```\n\n");
    }

    // 17. Recent crashes.
    add("## 最近崩溃(crash.log)\n\n");
    // The heading appears without data too, so a reader can tell that there were no crashes to
    // list.
    if (c.recent_crashes.empty()) {
        add("无\n\n");
    } else {
        for (const auto& e : c.recent_crashes) {
            md += "```\n" + e;
            // The closing fence must start on its own line, or Markdown would not end the block.
            if (!e.ends_with('\n')) md += "\n";
            add("```\n\n");
        }
    }

    // 18. Key log lines.
    if (!c.key_log_lines.empty()) {
        add("## 关键日志行(前缀抽取,最多 200 行)\n\n```\n");
        for (const auto& l : c.key_log_lines) md += l + "\n";
        add("```\n\n");
    }

    // 19. Front-end console.
    if (!c.console_errors.empty()) {
        md += fmt::format("## 前端 console / window.onerror({} 条)\n\n", c.console_errors.size());
        for (const auto& e : c.console_errors) {
            // Only the three expected names go into the bold label; other text from the front end
            // becomes unknown.
            const std::string level =
                e.level == "error" || e.level == "warn" || e.level == "unhandled" ? e.level : std::string("unknown");
            // A time that does not parse as RFC 3339 is replaced, not copied.
            const std::string at = e.at && core::parse_rfc3339(*e.at) ? *e.at : std::string("?");
            md += fmt::format("- **[{}]** {}\n  > {}\n", level, at, e.message);
        }
        add("\n");
    }

    // 20. Footer.
    add("---\n\n");
    add("> 此反馈由 QuillMark 自动生成；为便于准确定位问题，内容原样保留（仅剥离 API key 等凭据）。\n");
    add("> 反馈方 ID 是伪匿名 installation ID 前 8 位,跟用户名/邮箱无关,只用于关联同一安装的多次反馈。\n");
    add("> 把这个 MD 文件发给卷宗台支持团队即可,无需粘贴文字。\n");
    // Also covers fields that sanitize_copy leaves alone, such as recent_crashes, data_dir and the
    // knowledge base paths. It must stay the last step, since text appended later would miss it.
    return base::redact_secrets(md);
}

}  // namespace qm::feedback
