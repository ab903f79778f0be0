// Award hits: an enterprise debtor of an enforcement case named as the
// winner of a public award notice, which points to a receivable the lawyer
// may ask the court to freeze. The notices belong to the bid radar; the hit,
// one per case, debtor and notice, belongs to the case.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::execution_leads {

enum class AwardMatchBasis { credit_code, name };

struct ExecutionAwardHit {
    std::string id, identity_key, debtor_name, award_id, title, source_url;
    std::optional<std::string> purchaser_name, winner_name, award_date;
    std::optional<int64_t> award_amount_cents;
    std::string match_basis, source, first_seen_at;
    bool seen = false;
};

struct NewAwardHit {
    std::string data_space_id, case_file_id, identity_key, debtor_name, award_id;
    AwardMatchBasis basis = AwardMatchBasis::name;
    std::string source;  // "lookup" or "radar"
    std::string first_seen_at;
};

// True when a new hit was stored, false when the case already had this
// debtor and notice (the first record keeps its source, basis and read
// state). Failure: "保存中标命中失败".
std::expected<bool, std::string> record_execution_award_hit(const db::V5Database& database, const NewAwardHit& hit);

// The newest 100 hits of the case whose notice still exists, by first seen
// time (newest first), then id. Failure: "读取中标命中失败".
std::expected<std::vector<ExecutionAwardHit>, std::string> load_execution_award_hits(const db::V5Database& database,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view case_file_id);

// Marks every unread hit of the case read; the number marked. Failure:
// "更新中标命中状态失败".
std::expected<int64_t, std::string> mark_execution_award_hits_seen(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_file_id);

core::Json execution_award_hit_json(const ExecutionAwardHit& hit);
// {"hits": [...], "unseen": n}, n counted among the listed hits only.
core::Json execution_award_hit_list_json(const std::vector<ExecutionAwardHit>& hits);

// The number of hits of the case for one debtor and the newest time one of
// them was seen (else first seen), for the debtor's coverage.
struct DebtorAwardHitSummary {
    int64_t count = 0;
    std::optional<std::string> newest_at;
};
db::DbResult<DebtorAwardHitSummary> summarize_debtor_award_hits(db::Connection& conn, std::string_view data_space_id,
                                                               std::string_view case_file_id,
                                                               std::string_view identity_key);

}  // namespace qm::execution_leads
