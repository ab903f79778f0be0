/*
 * Turns the saved law source choice into an open source for one request, then answers the reader's
 * questions from it. A local choice opens a file; a NAS choice passes the cool-down check, the
 * handshake cache, and then the token lease and handshake, in that order. Failures travel as
 * LawDbError, and open_law_source folds them into outcomes for its callers. LawSourceReader sends
 * each question to the local reader or to the NAS client held in the same LawSource, so that
 * source must outlive the reader. The NAS base_url is the key shared by the cool-down, the stored
 * service info and the handshake cache.
 */
#include "law/law_source/source.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/courier_keys.h"
#include "foundation/credentials/credential_sources.h"
#include "law/law_db/law_names.h"
#include "law/law_db/location.h"
#include "law/law_source/outcomes.h"

namespace qm::law_source {

namespace cr = qm::credentials;
using core::Json;

namespace {

LawDbError coded(std::string_view code, std::string message) {
    return LawDbError::coded(std::string(code), std::move(message));
}

constexpr std::string_view kNotConfigured = "法条库未配置：请先在设置里选择本机 law_data.db 或 NAS 法条服务。";
// Serves both as the message of the `law_source_off` error and as the plain text
// open_configured_law_source returns.
constexpr std::string_view kOff = "已选不用法条库：要查法条，请到「设置 → 数据」改选本机法条库或 NAS 法条服务。";

// An absent value becomes an explicit JSON null, so the key stays in the request body.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string law_error_class(const LawDbError& error) {
    switch (error.kind) {
        case LawDbError::Kind::QueryTimeout: return "timeout";
        case LawDbError::Kind::InvalidInput: return "invalid_input";
        // A code can itself be "timeout", in which case the class reads the same as for a
        // QueryTimeout.
        case LawDbError::Kind::Coded: return error.code;
        default: return "local";
    }
}

// Leases the secret under the global scope, copies it out as text and wraps the copy in a fixed
// token source. Only a vault that names no ready credential gives `unauthorized`, the answer that
// asks for a token to be entered; a lease refused for another reason, or unreadable bytes, gives
// `credential_unavailable`.
std::expected<std::shared_ptr<const NasTokenSource>, LawDbError> lease_nas_token() {
    auto source = cr::credential_source_for(cr::CredentialOwnerScope::global(), std::string(cr::kLawNasProviderId),
                                            cr::CredentialKind::api_key, cr::LeaseConsumer::connector);
    auto issued = cr::lease_source_secret(source);
    if (!issued) {
        if (cr::names_no_ready_credential(issued.error())) {
            return std::unexpected(coded("unauthorized", "尚未设置 NAS 令牌：请在设置里填写"));
        }
        // Neither this line nor the returned message carries the vault's own error.
        base::append_diagnostic_log_line("[law-source] nas token lease failed");
        return std::unexpected(coded("credential_unavailable", "本机凭据库暂时打不开，取不到 NAS 令牌"));
    }
    auto text = cr::consume_secret_lease(issued->lease, issued->binding,
                                         [](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
                                             std::string t(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                             if (!core::is_valid_utf8(t)) return std::nullopt;
                                             return t;
                                         });
    // Two levels are checked: the outer one says whether the lease was consumed, the inner one
    // whether the bytes were valid UTF-8. Both must hold before the double dereference below.
    if (!text || !*text) return std::unexpected(coded("credential_unavailable", "NAS 令牌读取失败"));
    return fixed_nas_token(std::move(**text));
}

std::expected<LawSource, LawDbError> open_chosen_law_source(const LawSourceChoice& choice,
                                                            const NasClientOptions& options,
                                                            std::shared_ptr<const NasTokenSource> token_source,
                                                            bool use_cache) {
    if (std::holds_alternative<NotConfiguredChoice>(choice)) {
        return std::unexpected(coded("not_configured", std::string(kNotConfigured)));
    }
    if (std::holds_alternative<OffChoice>(choice)) return std::unexpected(coded("law_source_off", std::string(kOff)));
    if (const auto* bad = std::get_if<BadAddressChoice>(&choice)) {
        return std::unexpected(coded("bad_endpoint", bad->message));
    }
    if (const auto* local = std::get_if<LocalChoice>(&choice)) {
        auto db = QM_TRY(law_db::open_law_file(core::trim_unicode_whitespace(local->path)));
        return LawSource{std::move(db)};
    }
    // The other choices have returned by now. A new alternative in LawSourceChoice has to be
    // handled above this line, because std::get throws on anything but a NasChoice.
    const NasAddress& address = std::get<NasChoice>(choice).address;
    const std::string& key = address.base_url;
    // Checked before the cache, so a handshake cached earlier is not handed out while its address
    // is cooling down.
    if (auto seconds = nas_cooldown_remaining(key)) return std::unexpected(nas_cooldown_error(*seconds));
    if (use_cache) {
        // A hit skips both the token lease and the handshake, so `options` and `token_source` go
        // unused.
        if (auto cached = cached_nas_handshake(key, std::chrono::steady_clock::now())) {
            return LawSource{std::move(*cached)};
        }
    }
    // A caller's own token source is used as given; a null one means reading the vault. A failed
    // lease returns from here without being noted as an outcome, so a vault problem does not count
    // against the address.
    if (!token_source) token_source = QM_TRY(lease_nas_token());
    auto client = connect_nas_law_client(address, options, std::move(token_source));
    if (!client) {
        note_law_source_outcome(key, client.error());
        return std::unexpected(std::move(client.error()));
    }
    clear_nas_failures(key);
    store_nas_info(key, client->info);
    // Has to come before the client is moved into the result, or the cache would receive a
    // moved-from client.
    if (use_cache) cache_nas_handshake(key, *client, std::chrono::steady_clock::now());
    return LawSource{std::move(*client)};
}

// Not configured and off are answered up front, so their coded errors do not reach callers of this
// function. A local failure keeps its class, message and error; a failure of the remaining
// choices, a bad address included, becomes SourceNasUnavailable with its message alone.
LawSourceOpen open_law_source(const LawSourceChoice& choice) {
    if (std::holds_alternative<NotConfiguredChoice>(choice)) return SourceNotConfigured{};
    if (std::holds_alternative<OffChoice>(choice)) return SourceOff{};
    auto opened = open_chosen_law_source(choice, kLawSourceClientOptions, nullptr, true);
    if (opened) return SourceReady{std::move(*opened)};
    // The log lines below carry only this class, while the full message goes to the caller.
    const std::string cls = law_error_class(opened.error());
    if (std::holds_alternative<LocalChoice>(choice)) {
        base::append_diagnostic_log_line("[law-source] open failed: " + cls);
        return SourceLocalFailure{cls, opened.error().message(), opened.error()};
    }
    base::append_diagnostic_log_line("[law-source] nas unavailable: " + cls);
    return SourceNasUnavailable{opened.error().message()};
}

LawSourceOpen open_law_source_from_settings() {
    auto choice = load_law_source_choice();
    // A choice that fails to load is answered like one that was never made, and the load error is
    // dropped.
    if (!choice) return SourceNotConfigured{};
    return open_law_source(*choice);
}

std::expected<LawSource, std::string> open_configured_law_source() {
    // Here a load error goes back to the caller, unlike in open_law_source_from_settings.
    auto choice = QM_TRY(load_law_source_choice());
    auto opened = open_law_source(choice);
    if (auto* ready = std::get_if<SourceReady>(&opened)) return std::move(ready->source);
    if (std::holds_alternative<SourceNotConfigured>(opened)) {
        return std::unexpected(std::string("本机法条库未配置：请先在设置里选择 law_data.db。"));
    }
    if (std::holds_alternative<SourceOff>(opened)) return std::unexpected(std::string(kOff));
    if (auto* local = std::get_if<SourceLocalFailure>(&opened)) return std::unexpected(local->message);
    // The four other outcomes have returned above, so this std::get cannot throw.
    return std::unexpected(std::get<SourceNasUnavailable>(opened).message);
}

// Takes the source by value, so the caller gives it up. A local handle is passed on to
// close_law_db; a NAS client needs no call here and ends with the parameter.
void close_law_source(LawSource source) {
    if (auto* db = std::get_if<law_db::LawDbHandle>(&source.handle)) law_db::close_law_db(std::move(*db));
}

// ---------------------------------------------------------------- the reader over a source

LawSourceReader::LawSourceReader(LawSource& source) : source_(source) {
    // local_ stays empty for a NAS source, and the question methods choose their path by it. The
    // local reader works on the handle inside source_, so the source must not be closed or moved
    // from while questions are still asked.
    if (auto* db = std::get_if<law_db::LawDbHandle>(&source_.handle)) local_.emplace(**db);
}

// Valid only for a NAS source, since std::get throws on a local one; callers therefore return
// first when local_ is set. The operation name completes the path, so "law_exists" is asked at
// /v1/law/law_exists.
template <class T>
std::expected<T, LawDbError> LawSourceReader::ask(std::string_view operation, const Json& body) {
    const auto& client = std::get<NasLawClient>(source_.handle);
    auto result = nas_request<T>(client, "/v1/law/" + std::string(operation), body);
    // Successes are passed on as well as failures.
    note_law_source_outcome(client.address.base_url, result);
    return result;
}

std::expected<bool, LawDbError> LawSourceReader::law_exists(std::string_view law_name) {
    if (local_) return local_->law_exists(law_name);
    return ask<bool>("law_exists", Json{{"law_name", std::string(law_name)}});
}

std::expected<std::vector<law_db::LawNameCandidate>, LawDbError> LawSourceReader::law_name_candidates(
    std::string_view raw) {
    if (local_) return local_->law_name_candidates(raw);
    // An abbreviation is expanded on this side before it is sent; a name with no known expansion
    // goes out unchanged.
    const std::string name = law_db::expand_law_name_abbreviation(raw).value_or(std::string(raw));
    return ask<std::vector<law_db::LawNameCandidate>>("law_name_candidates", Json{{"raw", name}});
}

std::expected<std::vector<law_db::LawVersionEntry>, LawDbError> LawSourceReader::law_version_list(
    std::string_view law_name) {
    if (local_) return local_->law_version_list(law_name);
    return ask<std::vector<law_db::LawVersionEntry>>("law_version_list", Json{{"law_name", std::string(law_name)}});
}

std::expected<std::vector<law_db::LawArticleIndexEntry>, LawDbError> LawSourceReader::law_version_index(
    std::string_view law_name, const std::optional<std::string>& effective_date) {
    if (local_) return local_->law_version_index(law_name, effective_date);
    return ask<std::vector<law_db::LawArticleIndexEntry>>(
        "law_version_index", Json{{"law_name", std::string(law_name)}, {"effective_date", opt_json(effective_date)}});
}

std::expected<std::vector<law_db::ArticleContent>, LawDbError> LawSourceReader::article_contents(
    const std::vector<std::int64_t>& row_ids) {
    if (local_) return local_->article_contents(row_ids);
    return ask<std::vector<law_db::ArticleContent>>("article_contents", Json{{"row_ids", row_ids}});
}

// Sends one item per label in a single batch and returns the answers in the order of the batch.
std::expected<std::vector<law_db::ArticleIdentitiesAnswer>, LawDbError> LawSourceReader::article_identities(
    std::string_view law_name, const std::vector<std::string>& labels) {
    if (local_) return local_->article_identities(law_name, labels);
    const auto& client = std::get<NasLawClient>(source_.handle);
    Json items = Json::array();
    for (const auto& label : labels) items.push_back(Json{{"law_name", std::string(law_name)}, {"article_number", label}});
    auto batch = nas_batch_request<std::vector<law_db::ArticleIdentity>>(client, "article_identities", std::move(items));
    // Notes the batch call as a whole; errors of single items inside a successful batch are not
    // noted.
    note_law_source_outcome(client.address.base_url, batch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    // A refused label is that label's answer; any other item failure is the batch's.
    std::vector<law_db::ArticleIdentitiesAnswer> out;
    for (auto& item : *batch) {
        // With three labels and the second refused as InvalidInput, three entries come back with
        // the error in the middle. Were the second a timeout instead, the whole call would fail
        // and the first answer would be dropped.
        if (!item && item.error().kind != LawDbError::Kind::InvalidInput) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(item));
    }
    return out;
}

std::expected<law_db::WithinResult, LawDbError> LawSourceReader::search_within_version(
    std::string_view law_name, const std::optional<std::string>& effective_date, std::string_view query,
    std::uint64_t limit) {
    if (local_) return local_->search_within_version(law_name, effective_date, query, limit);
    return ask<law_db::WithinResult>("search_within_version", Json{{"law_name", std::string(law_name)},
                                                                   {"effective_date", opt_json(effective_date)},
                                                                   {"query", std::string(query)},
                                                                   {"limit", limit}});
}

std::expected<law_db::MentionOutcome, LawDbError> LawSourceReader::articles_mentioning(
    const std::vector<std::string>& terms, std::string_view law_type_label, std::string_view exclude_law_name,
    std::uint64_t limit) {
    if (local_) return local_->articles_mentioning(terms, law_type_label, exclude_law_name, limit);
    return ask<law_db::MentionOutcome>("articles_mentioning", Json{{"terms", terms},
                                                                   {"law_type_label", std::string(law_type_label)},
                                                                   {"exclude_law_name", std::string(exclude_law_name)},
                                                                   {"limit", limit}});
}

}  // namespace qm::law_source
