/*
 * Matches stored bid awards against the enterprise debtors of confirmed enforcement cases and
 * records each match as an award hit. The work has two phases: the qualifying awards and the
 * unarchived cases are read into memory over one pooled connection, then every remaining case is
 * walked debtor by debtor and award by award with calls that take the database itself. Hits are
 * recorded one at a time with no transaction opened around the loop. The public function adds the
 * log lines, and the hook wraps it in a callback that drops the result.
 */
#include "enforcement/execution_leads/radar_award_clues.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/instant_order.h"
#include "foundation/core/time.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_leads {

namespace {

struct Award {
    std::string id, winner_name;
    std::optional<std::string> winner_credit_code;
};

// Run times and stored times may carry different offsets.
bool not_earlier(const std::optional<std::string>& at, std::string_view start) {
    // A missing or empty time counts as earlier, so it never selects an award. For a start of
    // 01:00:00+00:00, 08:59:59+08:00 on the same day is one second too early, although its text
    // sorts later.
    return at && !at->empty() && core::rfc3339_not_earlier(*at, start);
}

std::expected<RadarAwardMatch, std::string> match(const db::V5Database& database, std::string_view start) {
    std::vector<Award> awards;
    std::vector<std::pair<std::string, std::string>> cases;
    {
        // The connection goes back to the pool before the per-case reads.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto s = conn.value()->query(
            "SELECT id, winner_name, winner_credit_code, first_seen_at, details_checked_at FROM bid_awards "
            "WHERE winner_name IS NOT NULL AND trim(winner_name) <> ''");
        if (!s) return std::unexpected(s.error().text());
        while (true) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            // One of the two times is enough: an award stored by an earlier run still qualifies
            // when its details were checked during this one.
            if (!not_earlier(s->column_optional_text(3), start) && !not_earlier(s->column_optional_text(4), start))
                continue;
            awards.push_back(Award{s->column_text(0), s->column_text(1), s->column_optional_text(2)});
        }
        // Archived cases drop out here, so they do not show up in cases_skipped either.
        auto c = conn.value()->query("SELECT data_space_id, id FROM case_files WHERE archived_at IS NULL ORDER BY id");
        if (!c) return std::unexpected(c.error().text());
        while (true) {
            auto row = c->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            cases.emplace_back(c->column_text(0), c->column_text(1));
        }
    }
    RadarAwardMatch out;
    // Without a qualifying award no case is looked at, so cases_skipped stays 0 even if
    // unconfirmed cases exist.
    if (awards.empty()) return out;
    // Taken once, so that all hits of this call carry the same first_seen_at.
    const std::string now = core::now_rfc3339();
    for (const auto& [space, case_id] : cases) {
        auto confirmed = workbench_messages::is_confirmed_enforcement_case(database, space, case_id);
        // A gate read that fails is counted like an unconfirmed case and the loop goes on, while a
        // failed debtor read below ends the whole match.
        if (!confirmed || !*confirmed) {
            ++out.cases_skipped;
            continue;
        }
        auto debtors = load_enterprise_debtors(database, space, case_id);
        if (!debtors) return std::unexpected(debtors.error().text());
        for (const EnterpriseDebtor& debtor : debtors->debtors) {
            for (const Award& award : awards) {
                const auto party = bid_radar::match_award_party(debtor.display_name, debtor.credit_code,
                                                                award.winner_name, award.winner_credit_code);
                if (party == bid_radar::AwardPartyMatch::Different) continue;
                NewAwardHit hit;
                hit.data_space_id = space;
                hit.case_file_id = case_id;
                hit.identity_key = debtor.identity_key;
                hit.debtor_name = debtor.display_name;
                hit.award_id = award.id;
                hit.basis = party == bid_radar::AwardPartyMatch::SameByCreditCode ? AwardMatchBasis::credit_code
                                                                                  : AwardMatchBasis::name;
                hit.source = "radar";
                hit.first_seen_at = now;
                auto recorded = record_execution_award_hit(database, hit);
                if (!recorded) return std::unexpected(recorded.error());
                // Only a true answer counts as new. Matching the same awards a second time leaves
                // this at 0.
                if (*recorded) ++out.new_hits;
            }
        }
    }
    return out;
}

}  // namespace

std::expected<RadarAwardMatch, std::string> match_radar_award_clues(const db::V5Database& database,
                                                                    std::string_view run_started_at) {
    auto result = match(database, run_started_at);
    if (!result) {
        // The hook throws the result away, so this line is where a failure of the post-run step
        // becomes visible.
        base::append_diagnostic_log_line("[bid-radar] award clue match failed: " + result.error());
        return result;
    }
    base::append_diagnostic_log_line(fmt::format("[bid-radar] award clue match new_hits={}", result->new_hits));
    base::append_diagnostic_log_line(fmt::format("[award-clue] radar match skipped cases={}", result->cases_skipped));
    return result;
}

std::function<void(std::string_view run_started_at)> radar_award_clue_hook(db::V5Database database) {
    // The callback owns its database handle, so it can outlive the variable the caller passed in.
    return [database = std::move(database)](std::string_view run_started_at) {
        (void)match_radar_award_clues(database, run_started_at);
    };
}

}  // namespace qm::execution_leads
