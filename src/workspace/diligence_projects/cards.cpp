// The rules of index cards that the rescan and the retry share: the
// enrichment error grammar, the recency test and when a card counts as
// indexed; and the reset of transient enrichment errors.
#include <algorithm>
#include <chrono>
#include <charconv>
#include <set>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {

// Sorts a stored error text into none, transient with an attempt number, or permanent. A null or
// blank text is none, and a text with neither marker is transient at attempt 1, so an unmarked
// error stays open to retry.
EnrichmentErrorClass classify_enrichment_error(const std::optional<std::string>& error) {
    if (!error) return {EnrichmentErrorKind::none, 0};
    const std::string_view t = core::trim_unicode_whitespace(*error);
    if (t.empty()) return {EnrichmentErrorKind::none, 0};
    constexpr std::string_view kTransient = "[transient:";
    constexpr std::string_view kPermanent = "[permanent] ";
    if (t.size() > 10 && t.starts_with(kTransient)) {
        std::string_view attempt = t.substr(kTransient.size());
        // Without a closing bracket the whole rest is taken as the attempt, so "[transient:3
        // timeout" fails the digit test and gives 1, while "[transient:3] timeout" gives 3.
        if (auto close = attempt.find(']'); close != std::string_view::npos) attempt = attempt.substr(0, close);
        // One leading plus is dropped by hand because std::from_chars does not accept it; "+3"
        // therefore reads as 3.
        std::string_view digits = attempt.starts_with('+') ? attempt.substr(1) : attempt;
        std::uint32_t value = 0;
        const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!all_digits) return {EnrichmentErrorKind::transient, 1};
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A run of digits too large for 32 bits, such as 99999999999, ends here and counts as
        // attempt 1 rather than as an error.
        if (ec != std::errc() || ptr != digits.data() + digits.size()) return {EnrichmentErrorKind::transient, 1};
        // Attempt numbers start at 1, so a stored 0 is raised to 1.
        return {EnrichmentErrorKind::transient, value == 0 ? 1u : value};
    }
    // The marker ends in a space and the text was trimmed above, so only an error with a message
    // after the marker matches; a bare "[permanent]" falls through to transient.
    if (t.size() > 11 && t.starts_with(kPermanent)) return {EnrichmentErrorKind::permanent, 0};
    return {EnrichmentErrorKind::transient, 1};
}

bool is_recently_updated(const std::optional<std::string>& updated_at, std::chrono::system_clock::time_point now) {
    if (!updated_at) return false;
    auto at = core::parse_rfc3339(*updated_at);
    if (!at) return false;
    // The age is cut to whole seconds, so 59.9 seconds is still recent and 60 is not. A time later
    // than now gives a negative age and counts as recent.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < 60;
}

bool is_enriched_card_tag(const std::optional<std::string>& model_version) {
    return model_version && core::trim_unicode_whitespace(*model_version) == "diligence-index-card-v1";
}

// A locked card is never counted, whatever its model version; an unlocked one is counted when the
// version is null or another tag.
std::int64_t count_items_without_index_card(const std::vector<IndexMatchCandidate>& candidates) {
    return std::ranges::count_if(
        candidates, [](const IndexMatchCandidate& c) { return !c.user_locked && !is_enriched_card_tag(c.model_version); });
}

std::optional<std::string> missing_index_card_notice(std::int64_t n) {
    if (n < 1) return std::nullopt;
    return std::to_string(n) + " 份材料尚未完成索引卡，候选可能不全";
}

// A locked card with status ok counts whatever its error. An unlocked one with a transient error
// counts only while its last update is under 60 seconds old; a missing or unreadable time then
// makes it not indexed.
bool index_card_counts_as_indexed(std::string_view status, bool user_locked,
                                  const std::optional<std::string>& model_version,
                                  const std::optional<std::string>& enrichment_error,
                                  const std::optional<std::string>& updated_at,
                                  std::chrono::system_clock::time_point now) {
    if (status != "ok") return false;
    if (user_locked) return true;
    if (!enrichment_error && model_version == std::optional<std::string>("diligence-index-card-v1")) return true;
    const auto kind = classify_enrichment_error(enrichment_error).kind;
    if (kind == EnrichmentErrorKind::none || kind == EnrichmentErrorKind::permanent) return true;
    return is_recently_updated(updated_at, now);
}

// Returns how many rows were reset. No list means the whole project, while an empty list means no
// cards and returns 0 before a connection is taken.
std::expected<std::int64_t, db::DbError> retry_index_card_enrichment(
    db::V5Database& database, std::string_view space, std::string_view project_id,
    const std::optional<std::vector<std::string>>& document_link_ids, std::string_view now) {
    if (document_link_ids && document_link_ids->empty()) return 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> candidates;
    {
        // The inner block ends the read statement and lets go of its connection before the loop
        // below acquires one for each update.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error());
        std::string sql =
            "SELECT card.id, card.enrichment_error FROM diligence_material_index card WHERE card.data_space_id = ?1 "
            "AND card.case_id = ?2 AND card.user_locked = 0 AND ";
        if (document_link_ids) {
            sql += "card.document_link_id IN (";
            // SQLite numbers a plain ? one above the highest number so far. After ?1 and ?2, two
            // ids become parameters 3 and 4, which is why the bind below uses i + 3.
            for (std::size_t i = 0; i < document_link_ids->size(); ++i) sql += i ? ", ?" : "?";
            sql += ") AND ";
        }
        sql += std::string(current_index_card_condition());
        auto st = (*conn)->prepare_uncached(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, space); !b) return std::unexpected(b.error());
        if (auto b = st->bind(2, project_id); !b) return std::unexpected(b.error());
        if (document_link_ids)
            for (std::size_t i = 0; i < document_link_ids->size(); ++i)
                if (auto b = st->bind(static_cast<int>(i) + 3, (*document_link_ids)[i]); !b)
                    return std::unexpected(b.error());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            std::optional<std::string> error;
            if (!st->column_is_null(1)) error = st->column_text(1);
            candidates.emplace_back(st->column_text(0), std::move(error));
        }
    }
    std::int64_t total = 0;
    for (const auto& [id, error] : candidates) {
        // The marker grammar lives in classify_enrichment_error, not in the SQL, so cards with no
        // error or a permanent one are read above and passed over here.
        if (classify_enrichment_error(error).kind != EnrichmentErrorKind::transient) continue;
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error());
        // The lock is tested again because a card can be locked between the read and this write;
        // such a card adds 0 to the total. A null model_version does not match the WHEN and takes
        // the ELSE tag.
        auto changed = (*conn)->execute(
            "UPDATE diligence_material_index SET enrichment_error = NULL, model_version = CASE WHEN model_version = "
            "'diligence-index-card-v1' THEN model_version ELSE 'deterministic-material-index-v1' END, updated_at = ?1 "
            "WHERE id = ?2 AND user_locked = 0",
            now, id);
        if (!changed) return std::unexpected(changed.error());
        total += *changed;
    }
    return total;
}

// Compares by path first and hash second. With inventory a/1, b/2 and cards a/1, b/9, c/3 the
// result is one unchanged, one modified, one missing. A renamed file shows as one added and one
// missing.
MaterialChangeCounts count_material_changes(const std::vector<PathAndHash>& inventory,
                                            const std::vector<PathAndHash>& cards) {
    std::set<std::pair<std::string, std::string>> card_pairs;
    std::set<std::string> card_paths, inventory_paths;
    for (const auto& c : cards) {
        card_pairs.emplace(c.path, c.hash);
        card_paths.insert(c.path);
    }
    MaterialChangeCounts out;
    for (const auto& e : inventory) {
        inventory_paths.insert(e.path);
        if (card_pairs.contains({e.path, e.hash}))
            ++out.unchanged;
        else if (card_paths.contains(e.path))
            ++out.modified;
        else
            ++out.added;
    }
    // The walk is over the set of paths, so a path held by several cards is missing only once.
    for (const auto& p : card_paths)
        if (!inventory_paths.contains(p)) ++out.missing;
    return out;
}

}  // namespace qm::diligence_projects
