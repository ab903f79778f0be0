// The tools a run from the phone's mobile assistant conversation gets to
// look around the lawyer's practice: find a case by name, read its overview,
// list its indexed materials. Each works only inside the chat's frozen
// scope, re-reads what it needs on every call, takes cases by name and hands
// the model opaque references instead of row ids.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/mobile_files.h"
#include "channels/feishu_bot/remote_reads.h"
#include "models/host_tools/host_tools.h"

namespace qm::feishu_bot {

// What the file tools read and whom a sent file belongs to.
struct MobileToolPorts {
    base::V5Paths paths;                // the data root, for the case material read tool
    MarkdownReader read_recognised_text;
    CaseDocumentReads documents;        // the case's saved documents; null: none listed or read
    // The request the run serves (its remote task): a file sent twice for
    // one request is queued once. Empty: "remote-mobile".
    std::string request_id;
    // Set while the Feishu app lacks the file upload permission
    // (im:resource): a file cannot be sent. Null: not known to be missing.
    std::shared_ptr<const std::atomic<bool>> upload_permission_missing;
};

// The tools in their fixed order.
host_tools::ToolSet build_mobile_navigation_tools(const db::V5Database& database, const RemoteAuthority& authority,
                                                  MobileToolPorts ports = {});

// "remote-file:" and the SHA-256 of the request, the case reference and the
// trimmed file name, each apart by a zero byte.
std::string mobile_send_key(std::string_view request_id, std::string_view case_ref, std::string_view file_query);

// A case name as the lawyer may type it, without its closing punctuation and
// a trailing "案件", "一案" or "案"; never empty when the name is not.
std::string normal_case_query(std::string_view query);

}  // namespace qm::feishu_bot
