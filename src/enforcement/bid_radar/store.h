// The bid radar's store: the settings row, the notices and awards the
// sources find, the detail merges, the notice listing and the flags the user
// sets. The tables carry no data space: the notices are public data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

// Makes sure the single row exists, then reads it.
std::expected<BidRadarSettings, BidRadarError> load_bid_radar_settings(const db::V5Database& database);
// Writes the user's part of the settings; the last run's time and result
// stay as the runs wrote them.
std::expected<void, BidRadarError> save_bid_radar_settings(const db::V5Database& database,
                                                           const BidRadarSettings& settings);
std::expected<void, BidRadarError> store_last_run(const db::V5Database& database, std::string_view last_run_at,
                                                  std::string_view last_run_result);

// Cleans the lists ("词条过长…", "词条数量不能超过 N") and refuses a
// negative budget floor ("最低金额不能为负数").
std::expected<BidRadarSettings, std::string> normalize_bid_radar_settings(const BidRadarSettings& settings);

// One source's notices: each is inserted, updated or passed over as already
// seen (a repeat within the list, or a stored notice without change; a
// stored notice of the same source, trimmed title and publication day is
// the same notice). Database errors go to the outcome's failures.
void store_notice_drafts(const db::V5Database& database, const std::vector<BidNoticeDraft>& drafts,
                         SourceOutcome& outcome);

// Inserts the award or updates the row of the same id; true when the row is
// new. The first-seen time and the link to a notice of a stored row stay.
std::expected<bool, BidRadarError> upsert_award_draft(const db::V5Database& database, const BidAwardDraft& draft);

// Merges what a notice's detail page says into the stored row and marks it
// checked at `checked_at`; true when a value changed.
std::expected<bool, BidRadarError> update_notice_details(const db::V5Database& database, std::string_view notice_id,
                                                         std::string_view checked_at, const BidNoticeDetail& detail,
                                                         bool deadline_changed);

struct AwardDetailFields {
    std::optional<std::string> winner_name;
    std::optional<std::string> winner_credit_code;
    std::optional<std::int64_t> award_amount_cents;
    std::optional<std::string> project_no;
};
std::expected<bool, BidRadarError> update_award_details(const db::V5Database& database, std::string_view award_id,
                                                        std::string_view checked_at, const AwardDetailFields& fields);

// A stored notice or award whose detail page is still to be read.
struct DetailCandidate {
    std::string id;
    std::string source_id;
    std::string source_url;
};
// The source and address of one stored notice; nothing when there is none.
std::expected<std::optional<DetailCandidate>, BidRadarError> notice_source(const db::V5Database& database,
                                                                           std::string_view notice_id);
// Unchecked, not ignored notices of zcy-sh, jsggzy, ggzy and sinopec that
// lack the purchaser, the budget or the deadline: dateless ones first, then
// the newest.
std::expected<std::vector<DetailCandidate>, BidRadarError> notice_detail_candidates(const db::V5Database& database);
// Unchecked awards of those sources without a winner or an amount, newest first.
std::expected<std::vector<DetailCandidate>, BidRadarError> award_detail_candidates(const db::V5Database& database);
// Links the source's unlinked awards to its notices: by project number, else
// by the title without its notice-type ending.
std::expected<void, BidRadarError> link_awards_to_notices(const db::V5Database& database, std::string_view source_id);

BidAwardDraft award_from_notice(const BidNoticeDraft& notice, const AwardPart& part,
                                const std::optional<std::string>& summary);

// The statement of a notice listing and its bound values, in order.
struct NoticeListStatement {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t, double>> args;
};
NoticeListStatement notice_list_statement(const BidNoticeQuery& query, core::SystemTime now, bool paged);
// The notices a filter selects, in its order; `paged` applies the page
// bounds (100 by default, at most 500), otherwise every match is answered.
std::expected<Json, BidRadarError> list_notices(const db::V5Database& database, const BidNoticeQuery& query,
                                                core::SystemTime now, bool paged);
// Non-ignored notices counted by source, notice type and province.
std::expected<Json, BidRadarError> notice_facets(const db::V5Database& database);
// Sets `ignored` or `starred`; false when there is no such notice.
std::expected<bool, BidRadarError> set_notice_flag(const db::V5Database& database, std::string_view notice_id,
                                                   std::string_view column, bool value);

// The radar's section of the diagnostics bundle; never fails.
BidRadarDiagnostic collect_bid_radar(const db::V5Database& database, core::SystemTime now);

}  // namespace qm::bid_radar
