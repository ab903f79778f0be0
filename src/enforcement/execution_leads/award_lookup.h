// The award lookup of an enforcement case: the enterprise debtors searched
// on 中国政府采购网 in the local browser (the bid radar's page fetch, under
// its run lock), the awards they won recorded as the case's award hits; and
// the process-wide registry through which a running lookup is followed and
// cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/bid_radar/commands.h"
#include "enforcement/bid_radar/run_state.h"
#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::execution_leads {

// Held by a running lookup; removes its entry when it ends.
class AwardLookupGuard {
public:
    AwardLookupGuard(std::string case_file_id, std::uint64_t generation, core::CancelToken cancel)
        : case_file_id_(std::move(case_file_id)), generation_(generation), cancel_(std::move(cancel)) {}
    ~AwardLookupGuard();
    AwardLookupGuard(AwardLookupGuard&& other) noexcept
        : case_file_id_(std::move(other.case_file_id_)), generation_(other.generation_), cancel_(other.cancel_) {
        other.generation_ = 0;
    }
    AwardLookupGuard& operator=(AwardLookupGuard&&) = delete;

    bool cancelled() const { return cancel_.is_cancelled(); }
    const core::CancelToken& cancel_token() const { return cancel_; }
    void set_stage(std::string stage);
    void set_progress(std::uint64_t total, std::uint64_t index);
    const std::string& case_file_id() const { return case_file_id_; }

private:
    std::string case_file_id_;
    std::uint64_t generation_;
    core::CancelToken cancel_;
};

// Refuses a second lookup of one case ("本案正在查中标，请等它结束"); a
// broken registry answers "进度登记不可用".
std::expected<AwardLookupGuard, core::TextError> register_award_lookup(std::string_view case_file_id);
// True when a lookup of the case runs; its cancel flag is then set.
bool cancel_award_lookup(std::string_view case_file_id);
// {caseFileId, running, debtorTotal, debtorIndex (from 1), stage}, or none.
std::optional<core::Json> read_award_lookup_progress(std::string_view case_file_id);

// The whole lookup of one case: {caseFileId, enterpriseTotal,
// enterpriseChecked, skippedNonEnterprise, searchResults, newHits, hits,
// stopReason, notes, coverageNote}, or the Chinese error text.
std::expected<core::Json, std::string> run_execution_award_lookup(const db::V5Database& database,
                                                                  bid_radar::BidRadarRunLock* lock,
                                                                  const bid_radar::BidRadarRunSetup* setup,
                                                                  std::string_view case_file_id);

}  // namespace qm::execution_leads
