// The list rows and requests the tracing reads and sends (module-internal).
#pragma once

#include <string>
#include <vector>

#include "enforcement/judge_appeals/judge_appeals.h"
#include "law/judge_reference/judge_reference.h"

namespace qm::judge_appeals::detail {

// Empty text means the service did not give the value. The two flags are set during parsing and
// combined when rows are merged.
struct Row {
    std::string id, case_no, court, date, url, summary, kind, closure;
    bool mediation = false, remand = false;
};

std::string date_text(CivilDate d);
std::string member_text(const Json& object, std::string_view key);
std::vector<Row> parse_rows(const Json& response, bool remand = false);
std::vector<Row> merge_rows(const std::vector<Row>& rows);
// Appends to out without clearing it, so several values can be gathered into one text.
void collect_strings(const Json& v, std::string& out);

std::string canonical_case_number(const judge_reference::CaseNo& number);

// -1 for unknown.
int list_outcome_class(std::string_view closure);

Json first_instance_search(const JudgeTraceJob& job, CivilDate from, CivilDate to);
Json appellate_judge_search(const JudgeTraceJob& job, bool remand, CivilDate from, CivilDate to);
// The route decides which words join the court code in the query: none, those for remand, or those
// for reversal.
enum class Route { full, remand, reversal };
Json second_instance_search(const JudgeTraceJob& job, Route route, const std::string& code, CivilDate from, CivilDate to);
// Empty when the row has neither id nor case number.
std::optional<Json> detail_request(const Row& row);

}  // namespace qm::judge_appeals::detail
