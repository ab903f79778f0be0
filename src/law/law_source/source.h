// Opening and closing the chosen law source for one request, and the
// reader's questions asked of it: the local file through the engine, the
// NAS service through its client, each NAS outcome noted for the cool-down.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "law/law_db/connection.h"
#include "law/law_db/reader.h"
#include "law/law_source/config.h"
#include "law/law_source/nas_client.h"

namespace qm::law_source {

// One request's open source: the local file or a client whose handshake succeeded.
struct LawSource {
    std::variant<law_db::LawDbHandle, NasLawClient> handle;
    bool is_local() const { return handle.index() == 0; }
};

struct SourceReady {
    LawSource source;
};
struct SourceNotConfigured {};
struct SourceOff {};
struct SourceLocalFailure {
    std::string detail;  // the error's class
    std::string message;
    LawDbError error;    // the failure itself
};
struct SourceNasUnavailable {
    std::string message;
};
using LawSourceOpen = std::variant<SourceReady, SourceNotConfigured, SourceOff, SourceLocalFailure, SourceNasUnavailable>;

// "timeout", "invalid_input", a coded error's code, else "local".
std::string law_error_class(const LawDbError& error);

// The token read once from the vault, or `unauthorized` / `credential_unavailable`.
std::expected<std::shared_ptr<const NasTokenSource>, LawDbError> lease_nas_token();

// The core of opening: refusals, the local file, or the NAS with its
// cool-down, handshake cache (when `use_cache`) and handshake.
std::expected<LawSource, LawDbError> open_chosen_law_source(const LawSourceChoice& choice,
                                                            const NasClientOptions& options,
                                                            std::shared_ptr<const NasTokenSource> token_source,
                                                            bool use_cache);
LawSourceOpen open_law_source(const LawSourceChoice& choice);
LawSourceOpen open_law_source_from_settings();
// The configured source, or one message for the lawyer.
std::expected<LawSource, std::string> open_configured_law_source();
void close_law_source(LawSource source);

// The reader's questions over an open source.
class LawSourceReader final : public law_db::LawReaderSource {
public:
    explicit LawSourceReader(LawSource& source);
    std::expected<bool, LawDbError> law_exists(std::string_view law_name) override;
    std::expected<std::vector<law_db::LawNameCandidate>, LawDbError> law_name_candidates(std::string_view raw) override;
    std::expected<std::vector<law_db::LawVersionEntry>, LawDbError> law_version_list(std::string_view law_name) override;
    std::expected<std::vector<law_db::LawArticleIndexEntry>, LawDbError> law_version_index(
        std::string_view law_name, const std::optional<std::string>& effective_date) override;
    std::expected<std::vector<law_db::ArticleContent>, LawDbError> article_contents(
        const std::vector<std::int64_t>& row_ids) override;
    std::expected<std::vector<law_db::ArticleIdentitiesAnswer>, LawDbError> article_identities(
        std::string_view law_name, const std::vector<std::string>& labels) override;
    std::expected<law_db::WithinResult, LawDbError> search_within_version(
        std::string_view law_name, const std::optional<std::string>& effective_date, std::string_view query,
        std::uint64_t limit) override;
    std::expected<law_db::MentionOutcome, LawDbError> articles_mentioning(const std::vector<std::string>& terms,
                                                                          std::string_view law_type_label,
                                                                          std::string_view exclude_law_name,
                                                                          std::uint64_t limit) override;
    bool is_nas() const override { return !source_.is_local(); }

private:
    template <class T>
    std::expected<T, LawDbError> ask(std::string_view operation, const core::Json& body);

    LawSource& source_;
    std::optional<law_db::LocalLawReader> local_;
};

}  // namespace qm::law_source
