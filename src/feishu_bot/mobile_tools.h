// The tools a run from the phone's mobile assistant conversation gets to
// look around the lawyer's practice: find a case by name, read its overview,
// list its indexed materials. Each works only inside the chat's frozen
// scope, re-reads what it needs on every call, takes cases by name and hands
// the model opaque references instead of row ids.
#pragma once

#include "db/database.h"
#include "feishu_bot/remote_reads.h"
#include "host_tools/host_tools.h"

namespace qm::feishu_bot {

// The tools in their fixed order.
host_tools::ToolSet build_mobile_navigation_tools(const db::V5Database& database, const RemoteAuthority& authority);

// A case name as the lawyer may type it, without its closing punctuation and
// a trailing "案件", "一案" or "案"; never empty when the name is not.
std::string normal_case_query(std::string_view query);

}  // namespace qm::feishu_bot
