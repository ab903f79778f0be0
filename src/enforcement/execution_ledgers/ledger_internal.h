// Small helpers the ledgers share: one-row reads and the day check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/rows.h"
#include "enforcement/execution_ledgers/repayments.h"

namespace qm::execution_ledgers::detail {

using Row = std::vector<std::optional<std::string>>;

template <class... Args>
db::DbResult<std::optional<Row>> row_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto bound = st->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<Row>();
    Row out;
    for (int c = 0; c < st->column_count(); ++c) out.push_back(st->column_optional_text(c));
    return std::optional(std::move(out));
}

using db::each_row;

template <class... Args>
db::DbResult<bool> exists(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto r = row_of(conn, sql, args...);
    if (!r) return std::unexpected(r.error());
    return r->has_value();
}

// A repayment row's columns, in the order `read_repayment_row` reads them.
inline constexpr std::string_view kRepaymentColumns =
    "id, case_file_id, procedure_id, paid_on, amount_minor, payer_party_id, payee_party_id, channel, "
    "performance_kind, confirmation_state, note, revision, created_at, updated_at, deleted_at";
ExecutionRepayment read_repayment_row(const db::Statement& st);

// A link row's columns (its table named `l` in the query), in the order the
// readers below take them from column `first` on.
inline constexpr std::string_view kEvidenceColumns =
    "l.id, l.document_link_id, l.source_view_id, l.source_view_revision, l.created_at";
inline constexpr std::string_view kAllocationColumns =
    "l.id, l.obligation_id, l.bucket_kind, l.amount_minor, l.created_at";
ExecutionRepaymentEvidence read_evidence_row(const db::Statement& st, int first);
ExecutionRepaymentAllocation read_allocation_row(const db::Statement& st, int first);

// A calendar date read as year, month and day numbers separated by "-"
// (one-digit months and days read too).
bool parses_as_calendar_date(std::string_view text);

}  // namespace qm::execution_ledgers::detail
