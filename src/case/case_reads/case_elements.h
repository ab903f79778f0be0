// The case elements (cause, numbers, court, parties, status ...) held by a
// case's overview projection. The overview scope and projection reads belong
// to the report subsystem and are handed in.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_reads/case_list.h"
#include "case/case_reads/read_scope.h"

namespace qm::case_reads {

// One row of an overview host projection: its table name and payload JSON text.
struct OverviewProjectionRow {
    std::string table_name;
    std::string payload_json;
};

struct OverviewReads {
    // The case's overview scope (an opaque key), or the error text.
    std::function<std::expected<std::string, std::string>(const ReadContext&, const std::string& case_id)>
        resolve_scope;
    // The visible overview projection's rows (nothing when none is visible), or the error text.
    std::function<std::expected<std::optional<std::vector<OverviewProjectionRow>>, std::string>(
        const ReadContext&, const std::string& case_id, const std::optional<std::string>& scope)>
        load_projection;
};

// The payload of the first "case_elements" row, nothing when the case has
// none, or the failure text.
std::expected<std::optional<std::string>, std::string> load_case_elements_json(const ReadContext& ctx,
                                                                               std::string_view case_id,
                                                                               const OverviewReads& reads);

// The agent-facing case list: the home cards (loaded by the caller for the
// current time) with each case's elements; a failing home projection fails
// the list with its text.
using HomeCardsLoad = std::function<std::expected<std::vector<HomeCaseCard>, std::string>()>;
std::expected<std::string, std::string> list_cases_for_tools(const ReadContext& ctx, bool include_ended,
                                                             const HomeCardsLoad& load_cards,
                                                             const OverviewReads& reads);

}  // namespace qm::case_reads
