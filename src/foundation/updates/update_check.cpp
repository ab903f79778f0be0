/*
 * Downloads a small JSON manifest, checks it and turns it into a result that says whether a newer
 * version exists. Control starts in check_for_update, which gets its addresses from manifest_urls,
 * sends the requests and hands a 2xx body to decode_update_manifest. Decoding settles only the
 * shape of the data; build_update_check_result then tests the values against the expected target,
 * the address rule and the running version. Failures travel as text in std::expected until
 * update_check_error_result puts them in the result. The functions share no mutable state, and the
 * sources are passed in, so the same code runs against built-in or test sites.
 */
#include "foundation/updates/update_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/semver.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"

namespace qm::updates {

namespace {

// The release's update sites and signing key. Host names and a public key
// are not secrets; they are part of the build.
constexpr std::string_view kPrimaryBase = "https://update.quillmark.app";
constexpr std::string_view kMirrorBase = "https://quillmark-updates.oss-cn-hangzhou.aliyuncs.com";
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREE4NTc2OEZBMjAzNjU4QQpSV1NLWlFPaWozYUYybnIweG9zQzY5SGthMzlZVElDbnNlMHB4NFpiVDJhWTNoZ1F4SWlXV0lDUQo=";

// The doubled braces are literal text that replace_all looks for. These paths must not go through
// fmt::format, which would read "{{" as an escaped "{" and break the match.
constexpr std::string_view kPrimaryPath = "/quillmark/v5/updates/{{target}}.json";
constexpr std::string_view kMirrorPath = "/quillmark/v5/updates-mirror/{{target}}.json";

// Replaces from left to right and resumes the search behind the inserted text, so a replacement
// that itself contains `from` is not expanded again. `from` must not be empty, because an empty
// text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}


const char* json_type_name(const core::Json& v) {
    switch (v.type()) {
        case core::Json::value_t::null: return "null";
        case core::Json::value_t::boolean: return "boolean";
        case core::Json::value_t::string: return "string";
        case core::Json::value_t::array: return "sequence";
        case core::Json::value_t::object: return "map";
        case core::Json::value_t::number_float: return "floating point";
        default: return "integer";
    }
}

// Scalars are quoted with their value, while arrays and objects are named by type only, which
// keeps a large body out of the message. A numeric version 1, for example, gives "invalid type:
// integer `1`, expected a string".
std::string invalid_type(const core::Json& v, std::string_view expected) {
    if (v.is_string()) return fmt::format("invalid type: string \"{}\", expected {}", v.get<std::string>(), expected);
    if (v.is_boolean()) return fmt::format("invalid type: boolean `{}`, expected {}", v.get<bool>(), expected);
    if (v.is_number()) return fmt::format("invalid type: {} `{}`, expected {}", json_type_name(v), v.dump(), expected);
    if (v.is_null()) return fmt::format("invalid type: null, expected {}", expected);
    return fmt::format("invalid type: {}, expected {}", json_type_name(v), expected);
}

// Accepts the two spellings of an enum value without data: the plain string "stable" and the
// one-key object {"stable":null}. Both come out as the same string, so callers need not know which
// form was sent.
std::expected<std::string, std::string> decode_channel(const core::Json& v) {
    if (v.is_string()) {
        if (v.get<std::string>() == "stable") return std::string("stable");
        return std::unexpected(fmt::format("unknown variant `{}`, expected `stable`", v.get<std::string>()));
    }
    // The size test has to come before begin(), since an empty object has no first entry to read.
    if (v.is_object() && v.size() == 1 && v.begin().key() == "stable" && v.begin().value().is_null())
        return std::string("stable");
    if (v.is_object() && v.size() == 1)
        return std::unexpected(fmt::format("unknown variant `{}`, expected `stable`", v.begin().key()));
    return std::unexpected(invalid_type(v, "value of enum UpdateChannel"));
}

// `what` names the manifest address that broke the rule, so one text serves both the package and
// the manual download address. Only host names are shown; a base that does not parse is shown as
// it stands.
std::string url_rule_text(std::string_view what, const UpdateSources& sources) {
    const auto host_of = [](std::string_view base) {
        auto parts = core::parse_url_shape(base);
        return parts ? parts->host : std::string(base);
    };
    return fmt::format("更新 manifest 的{}必须位于 {} 的 /quillmark/ 下或备用存储源 {} 的 /quillmark/ 下", what,
                       host_of(sources.primary_base), host_of(sources.mirror_base));
}

}  // namespace

const UpdateSources& builtin_update_sources() {
    // The object is allocated once and not deleted, so the returned reference stays valid even
    // while other static objects are being destroyed at exit. The language makes this first
    // initialization thread-safe.
    static const UpdateSources* sources =
        new UpdateSources{std::string(kPrimaryBase), std::string(kMirrorBase), std::string(kPublicKey), {}};
    return *sources;
}

std::vector<std::string> manifest_urls(const UpdateSources& sources, std::string_view target) {
    std::vector<std::string> out;
    // The order of this list is the order in which the sites are asked. `base` is a local view, so
    // trimming it below leaves `sources` unchanged.
    for (auto [base, path] : {std::pair{std::string_view(sources.primary_base), kPrimaryPath},
                              std::pair{std::string_view(sources.mirror_base), kMirrorPath}}) {
        if (base.empty()) continue;
        while (base.ends_with('/')) base.remove_suffix(1);
        out.push_back(replace_all(std::string(base) + std::string(path), "{{target}}", target));
    }
    return out;
}

std::optional<std::string> update_target_for_variant(base::AppVariant variant) {
    if (variant != base::AppVariant::Stable) return std::nullopt;
    return fmt::format("stable-{}-{}", kUpdateOsName, kUpdateArchName);
}

std::optional<std::string> update_target() {
    auto variant = base::current_app_variant();
    if (!variant) return std::nullopt;
    return update_target_for_variant(*variant);
}

std::string unsupported_platform_text() {
    return fmt::format("当前平台不在自动更新支持范围:{}-{}", kUpdateOsName, kUpdateArchName);
}

// The address is read as the HTTP client reads it (line breaks dropped, "\"
// as "/", dot segments resolved), so that "https://evil\@host/…" cannot pass
// for "host" while the client connects to "evil".
bool is_allowed_update_url(std::string_view url, const UpdateSources& sources) {
    // The checks below use the parsed parts and not the raw text, since a prefix test on the text
    // could be met by an address that leads to another host.
    const auto parts = core::parse_url_shape(url);
    if (!parts || parts->scheme != "https") return false;
    bool host_ok = false;
    // A base grants access only if it parses and is https itself. Host and port must both be
    // equal, so a longer name that merely begins with an allowed host is refused, and so is
    // another port on the right host.
    for (const std::string& base : {sources.primary_base, sources.mirror_base}) {
        const auto allowed = core::parse_url_shape(base);
        if (allowed && allowed->scheme == "https" && allowed->host == parts->host && allowed->port == parts->port)
            host_ok = true;
    }
    if (!host_ok) return false;
    // "/quillmark/" is 11 characters long, so "/quillmark" with 10 fails while the bare directory
    // "/quillmark/" passes.
    return parts->path.size() >= 11 && parts->path.starts_with("/quillmark/");
}

// Brings the object and array forms into one table of eight optional values, then reads the fields
// from it in a fixed order. The first bad field decides the error text. Unknown object keys are
// ignored, whereas an array with more than eight elements is refused.
std::expected<UpdateManifest, std::string> decode_update_manifest(std::string_view body) {
    core::JsonReadOptions options;
    // With a repeated key there is no telling which of the two values was meant, so the whole body
    // is refused.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(body, options);
    if (!parsed) return std::unexpected(parsed.error().text());
    const core::Json& doc = *parsed;
    // The order here is also the position of each field in the array form, and the calls below use
    // the same indexes. Moving a name changes the meaning of array manifests and must be matched
    // in those calls.
    static constexpr std::string_view kFields[] = {"version", "pub_date", "notes", "url",
                                                   "signature", "download_url", "channel", "target"};
    // An empty slot means the field was absent; a JSON null fills its slot. The difference matters
    // for required fields, where absence gives "missing field" and null gives "invalid type".
    std::optional<core::Json> values[8];
    if (doc.is_object()) {
        for (std::size_t i = 0; i < 8; ++i) {
            const auto it = doc.find(std::string(kFields[i]));
            if (it != doc.end()) values[i] = *it;
        }
    } else if (doc.is_array()) {
        if (doc.size() > 8) return std::unexpected("invalid length " + std::to_string(doc.size()) + ", expected struct UpdateManifest with 8 elements");
        // A shorter array leaves the remaining slots empty, so it fails below with "missing field"
        // if a required one is among them.
        for (std::size_t i = 0; i < doc.size(); ++i) values[i] = doc[i];
    } else {
        return std::unexpected(invalid_type(doc, "struct UpdateManifest"));
    }
    UpdateManifest m;
    // Both helpers return the error text, or nullopt on success, so a true `e` in the calls below
    // means failure.
    const auto required_text = [&](std::size_t i, std::string& out) -> std::optional<std::string> {
        if (!values[i]) return fmt::format("missing field `{}`", kFields[i]);
        if (!values[i]->is_string()) return invalid_type(*values[i], "a string");
        out = values[i]->get<std::string>();
        return std::nullopt;
    };
    const auto optional_text = [&](std::size_t i, std::optional<std::string>& out) -> std::optional<std::string> {
        if (!values[i] || values[i]->is_null()) return std::nullopt;
        if (!values[i]->is_string()) return invalid_type(*values[i], "a string");
        out = values[i]->get<std::string>();
        return std::nullopt;
    };
    if (auto e = required_text(0, m.version)) return std::unexpected(*e);
    if (auto e = optional_text(1, m.pub_date)) return std::unexpected(*e);
    if (auto e = optional_text(2, m.notes)) return std::unexpected(*e);
    if (auto e = required_text(3, m.url)) return std::unexpected(*e);
    if (auto e = required_text(4, m.signature)) return std::unexpected(*e);
    if (auto e = optional_text(5, m.download_url)) return std::unexpected(*e);
    // Tested explicitly because UpdateManifest starts with channel "stable", which would otherwise
    // hide a missing field.
    if (!values[6]) return std::unexpected(std::string("missing field `channel`"));
    auto channel = decode_channel(*values[6]);
    if (!channel) return std::unexpected(channel.error());
    m.channel = *channel;
    if (auto e = required_text(7, m.target)) return std::unexpected(*e);
    return m;
}

// Empty optionals are written as null instead of being left out, so a reader finds the same nine
// keys in success and failure results.
core::Json to_json(const UpdateCheckResult& r) {
    const auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    core::Json j = core::Json::object();
    j["current"] = r.current;
    j["latest"] = opt(r.latest);
    j["has_update"] = r.has_update;
    j["released_at"] = opt(r.released_at);
    j["notes"] = opt(r.notes);
    j["download_url"] = opt(r.download_url);
    j["channel"] = opt(r.channel);
    j["updater_target"] = opt(r.updater_target);
    j["error"] = opt(r.error);
    return j;
}

// `latest` stays empty and `has_update` false, so a failure cannot be taken for an available
// update. The channel is set only together with a target: without one, both are null.
UpdateCheckResult update_check_error_result(std::string current, std::optional<std::string> target,
                                            std::string error) {
    UpdateCheckResult r;
    r.current = std::move(current);
    if (target) r.channel = "stable";
    r.updater_target = std::move(target);
    r.error = std::move(error);
    return r;
}

// The checks run in a fixed order and the first failure is the one reported, so a manifest with a
// wrong target and a blank signature is reported for its target. Changing the order changes which
// message the user sees.
UpdateCheckResult build_update_check_result(std::string current, std::string target,
                                            const std::expected<UpdateManifest, std::string>& fetched,
                                            const UpdateSources& sources) {
    // Captures `current` and `target` by reference and copies them on each call. Both are moved
    // from only near the end, after the last possible use of `fail`.
    const auto fail = [&](std::string text) { return update_check_error_result(current, target, std::move(text)); };
    if (!fetched) return fail(fetched.error());
    const UpdateManifest& m = *fetched;
    if (m.target != target) return fail(fmt::format("更新 manifest target 不匹配:期望 {},发现 {}", target, m.target));
    // Tests presence only; a text of nothing but whitespace, such as " \r\n", counts as missing.
    if (core::is_blank(m.signature, core::is_ascii_whitespace)) return fail("更新 manifest 缺少签名");
    if (!is_allowed_update_url(m.url, sources)) return fail(url_rule_text("安装包地址", sources));
    // The decoder lets this field be absent, but a usable result needs it, so absence and a
    // forbidden address end in the same error.
    if (!m.download_url || !is_allowed_update_url(*m.download_url, sources))
        return fail(url_rule_text("手动下载地址", sources));
    std::optional<std::string> released_at;
    if (m.pub_date) {
        // The parsed time is used only as a validity check. Once it has succeeded, the first ten
        // characters are known to be the YYYY-MM-DD part; "2025-03-01T00:30:00+08:00" gives
        // 2025-03-01, although in UTC it is still February 28.
        auto parsed = core::parse_rfc3339_detailed(*m.pub_date);
        if (!parsed) return fail("更新 manifest pub_date 不是有效 RFC 3339 时间");
        // The calendar date in the text's own offset.
        released_at = m.pub_date->substr(0, 10);
    }
    const auto latest = parse_semver(m.version);
    if (!latest) return fail(fmt::format("更新 manifest 版本不是有效 SemVer:{}", m.version));
    const auto running = parse_semver(current);
    if (!running) return fail(fmt::format("当前 App 版本不是有效 SemVer:{}", current));
    UpdateCheckResult r;
    r.current = std::move(current);
    r.latest = m.version;
    // Only a strictly newer version counts: 0.5.44 against a running 0.5.43 gives true, while an
    // equal or older one gives false with `latest` still filled in.
    r.has_update = compare_semver(*latest, *running) > 0;
    r.released_at = std::move(released_at);
    r.notes = m.notes;
    r.download_url = m.download_url;
    r.channel = "stable";
    r.updater_target = std::move(target);
    return r;
}

UpdateCheckResult check_for_update(std::string_view current, std::optional<std::string> target,
                                   const core::HttpClientBuilder& builder_in, const UpdateSources& sources,
                                   const UpdateCheckOptions& options, const core::CancelToken& cancel) {
    if (!target) return update_check_error_result(std::string(current), std::nullopt, unsupported_platform_text());
    // The caller's builder is const, so the timeout and the root certificates are set on a copy.
    core::HttpClientBuilder builder = builder_in;
    builder.timeout(options.request_timeout);
    if (!sources.ca_file.empty()) builder.ca_file(sources.ca_file);
    auto client = builder.build();
    if (!client) {
        base::append_diagnostic_log_line(fmt::format("[update] client build failed {}", core::describe_http_error(client.error())));
        return update_check_error_result(std::string(current), target, fmt::format("HTTP 客户端创建失败: {}", client.error().text()));
    }
    // Survives only if both bases are empty and the loop has no address to try; otherwise each
    // failed attempt replaces it, and the last failure is reported.
    std::string last_error = "没有可用的更新源";
    const auto urls = manifest_urls(sources, *target);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // The extra try belongs to the first address in the list, which is the primary site
        // whenever its base is set.
        const int attempts = i == 0 ? 2 : 1;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            // Waits only before a repeated try. If the wait reports false, the break leaves just
            // the inner loop, and control passes to the next address.
            if (attempt > 0 && !core::sleep_for(options.retry_wait, cancel)) break;
            auto request = core::HttpRequest::get(urls[i]);
            request.header("Accept", "application/json").header("User-Agent", fmt::format("QuillMark/{}", current));
            const auto started = std::chrono::steady_clock::now();
            auto response = client->send(request, cancel);
            if (!response) {
                base::append_diagnostic_log_line(fmt::format(
                    "[update] manifest request failed {}",
                    core::describe_http_error(response.error(), std::chrono::steady_clock::now() - started)));
                last_error = fmt::format("拉取更新 manifest 失败: {}", response.error().text());
                continue;
            }
            if (response->status < 200 || response->status > 299) {
                last_error = fmt::format("更新 manifest HTTP {}", core::status_with_reason(response->status));
                continue;
            }
            auto manifest = decode_update_manifest(response->body);
            if (!manifest) {
                // Wraps the decoder's text as an HTTP error flagged `decode`, so that the same
                // describe function can write the log line for it.
                const core::ErrorChain chain{{manifest.error(), std::nullopt, core::HttpErrorFlags{.decode = true}}};
                base::append_diagnostic_log_line(fmt::format("[update] manifest decode failed {}", core::describe_http_error(chain)));
                last_error = fmt::format("解析更新 manifest 失败: {}", manifest.error());
                continue;
            }
            // A manifest that decodes ends the check, even if its values are then rejected. A
            // target mismatch from the primary, for example, is returned as the error, without
            // asking the mirror or calling on_all_failed.
            return build_update_check_result(std::string(current), *target, *manifest, sources);
        }
    }
    // An empty std::function throws when called, hence the test. The early returns for a missing
    // target and a failed client build do not reach this call.
    if (options.on_all_failed) options.on_all_failed();
    return build_update_check_result(std::string(current), *target, std::unexpected(last_error), sources);
}

}  // namespace qm::updates
