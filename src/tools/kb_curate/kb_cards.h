// Source cards of the knowledge base: a captured raw note condensed into the
// lawyer's gist points with the laws it cites checked. The card form is
// prefilled from the note, previewed (the whole Markdown kept ten minutes in
// memory under a preview id) and committed as a new file under wiki/sources,
// which marks the note "carded" when it has not changed since the preview.
// Failures are bare snake_case codes, logged "[kb_curate] code=…".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "tools/kb_curate/kb_law_lookup.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/kb_paths.h"

namespace qm::kb_curate {

using CardMonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kCardPreviewLifetime{600};
inline constexpr std::size_t kCardPreviewCapacity = 8;
inline constexpr std::uint64_t kCardPreviewBytes = 16'777'216;

// The six tiers of authority, as the card writes them.
extern const std::vector<std::string> kGistTierLabels;

struct GistItem {
    std::string text, tier;
};

struct KbCardInput {
    std::string source_path, title;
    std::vector<GistItem> gist;
    std::vector<LawArticleIdentityInput> law_mentions;
    std::optional<std::string> applies_at, source_kind;
};

// A raw note as read for carding, with where its header lies.
struct KbRawNote {
    local_kb::KbFileText file;
    local_kb::CardHeaderSpan span;
    std::string_view header() const;
    std::string_view body() const;
};

struct KbCardLawCheck {
    std::string label;
    bool found = false;
    std::optional<std::string> note, source;
    std::optional<std::string> effective_date;  // of the identity asked, for the card line
    core::Json to_json() const;
};

struct StagedCard {
    std::string preview_id;
    std::filesystem::path kb_root;
    std::string source_path, source_text_sha256, relative_path, markdown;
    std::vector<KbCardLawCheck> law_checks;
    CardMonoTime staged_at{};
    std::uint64_t size = 0;
};

// Logs "[kb_curate] code=…" and answers the code.
std::string kb_curate_failure_code(std::string_view code);

// The JSON form of the card form; "invalid_input" when it does not decode.
std::expected<KbCardInput, std::string> decode_kb_card_input(const core::Json& raw);
// The normalised input, or title_required, gist_required, too_many_items,
// invalid_input, not_found.
std::expected<KbCardInput, std::string> validate_kb_card_input(KbCardInput input);

// The read's codes, or not_pending unless a raw note waiting for its card.
std::expected<KbRawNote, std::string> load_pending_raw_note(const std::filesystem::path& root,
                                                            std::string_view relative_path);

// Sets (value) or removes (none) lawyer_verified, verified_at, wiki_status;
// codes not_pending (no header), body_changed, changed_externally, io_error, internal.
using CurateHeaderUpdate = std::pair<std::string, std::optional<std::string>>;
std::expected<void, std::string> update_kb_curate_header(const KbRawNote& note,
                                                         const std::vector<CurateHeaderUpdate>& updates,
                                                         const local_kb::RewriteSeam& seam = {});

// wiki/sources/<stem>.md for a normalised title.
std::string kb_card_relative_path(std::string_view title);
// SHA-256 of the body without a leading mark, surrounding white space trimmed.
std::string kb_card_source_hash(std::string_view text);
std::string render_kb_card_markdown(const KbCardInput& input, const KbRawNote& note,
                                    const std::optional<std::string>& source_name,
                                    const std::vector<KbCardLawCheck>& checks, std::string_view now_text);

std::expected<StagedCard, std::string> build_kb_card_preview(const std::filesystem::path& root,
                                                             const KbCardInput& input,
                                                             const std::vector<KbCardLawCheck>& checks,
                                                             std::string_view now_text);

// The preview store's clock; tests move it.
void set_card_preview_clock_for_testing(std::function<CardMonoTime()> now);
CardMonoTime card_preview_now();
void store_card_preview(StagedCard card);
// The removed record, or "expired" / "not_found".
std::expected<StagedCard, std::string> take_card_preview(std::string_view preview_id);
void clear_card_previews_for_testing();

// Prefill rules, shared with the AI card draft.
std::string kb_file_stem(std::string_view relative_path);
std::string prefill_card_title(const KbRawNote& note);
std::optional<std::string> prefill_source_name(std::string_view header);
std::optional<std::string> prefill_card_date(std::string_view header);
std::optional<std::string> prefill_source_kind(std::string_view relative_path, std::string_view header);

struct CardFlowEnv {
    std::function<std::optional<std::filesystem::path>()> kb_root;
    LawLookupEnv lookup;
    // The label of the configured model, none when the settings cannot be read.
    std::function<std::optional<std::string>()> model_label;
    // Runs at the named step of the commit ("before_card", "before_mark");
    // tests stop the process there.
    std::function<void(std::string_view)> commit_seam;
    std::function<std::string()> now_text;
};
CardFlowEnv default_card_flow_env();

std::expected<core::Json, std::string> preview_kb_card(const CardFlowEnv& env, const core::Json& input);
std::expected<core::Json, std::string> commit_kb_card(const CardFlowEnv& env, std::string_view preview_id);
std::expected<core::Json, std::string> prefill_kb_card(const CardFlowEnv& env, std::string_view source_path);

}  // namespace qm::kb_curate
