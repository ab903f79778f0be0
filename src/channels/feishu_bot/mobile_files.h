// What the phone may do with one case's files: its to-dos, a search of its
// recognised texts, and sending an original file to the lawyer's own chat.
// Each works inside the binding's frozen scope and names things to the
// phone only by opaque references.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/base/paths.h"
#include "case/case_reads/material_tools.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/remote_reads.h"

namespace qm::feishu_bot {

// The recognised text a material's Markdown reference names; failure: the cause.
using MarkdownReader = std::function<std::expected<std::string, std::string>(std::string_view markdown_ref)>;

// The text through `read`; a missing reader, a blank reference or a failed
// read is ManagedContent (the cause is not passed on to the phone).
BindingResult<std::string> read_remote_markdown(const MarkdownReader& read, std::string_view markdown_ref);

struct RemoteMaterialMatch {
    std::string title;
    std::string citation_ref;
    std::string material_ref;
    std::string excerpt;
    std::int64_t line = 0;
};
// Lines of the referenced case's recognised texts that hold `query`
// (exact, case-sensitive), by material then line, at most `limit` of them;
// needs "material.read". A text that cannot be read is ManagedContent.
BindingResult<std::vector<RemoteMaterialMatch>> search_remote_case_materials(const db::V5Database& database,
                                                                             const RemoteAuthority& authority,
                                                                             const MarkdownReader& read,
                                                                             std::string_view case_ref,
                                                                             std::string_view query, std::size_t limit);

// A file name the lawyer typed: 1 to 120 characters after trimming, not an
// absolute Windows path and no ".." component.
bool is_safe_relative_file_query(std::string_view query);

inline constexpr std::uint64_t kMaxSentFileBytes = 30ull * 1024 * 1024;

// Queues the case file `file_query` names for the lawyer's one-to-one chat
// under `idempotency_key` (a repeated request finds the first row). Needs
// "material.read", "delivery.write" and the binding's write grant. The
// answer's "status": queued, not_found, ambiguous, unavailable or too_large.
BindingResult<core::Json> send_remote_case_file(const db::V5Database& database, const RemoteAuthority& authority,
                                                std::string_view case_ref, std::string_view file_query,
                                                std::string_view idempotency_key,
                                                bool upload_permission_missing = false);

inline constexpr std::string_view kMobileFileNote =
    "仅查询本案已登记识别稿和已保存成果；找不到时先核对文件名，未识别的材料请回电脑完成识别。多份材料请选完整相对名称；"
    "成果完全同名时，请先在电脑重命名区分。";

// The case's workspace document reads; null: documents cannot be read here.
using CaseDocumentReads = std::shared_ptr<const case_reads::CaseDocumentTools>;

// A page of one file of the referenced case, named in words (`file_query`,
// exact name first, else the names holding it): the recognised text of a
// material ("material", through the case's own material read tool, needs
// "material.read") or the body of a saved workspace document ("document",
// needs "document.read"). The scope is checked before the read and again
// before answering. The answer's "status": read, not_found, ambiguous or
// unavailable.
BindingResult<core::Json> read_mobile_file(std::shared_ptr<const db::V5Database> database, const base::V5Paths& paths,
                                           const CaseDocumentReads& documents, const RemoteAuthority& authority,
                                           std::string_view case_ref, std::string_view file_query,
                                           std::string_view source, std::uint64_t offset, std::uint64_t length);

// The saved documents of the referenced case as the materials list shows
// them ({title, revision, kind, source "document"}); none without document
// reads, or when the scope has no "document.read" or does not reach the case.
BindingResult<std::optional<core::Json>> list_mobile_case_documents(std::shared_ptr<const db::V5Database> database,
                                                                    const base::V5Paths& paths,
                                                                    const CaseDocumentReads& documents,
                                                                    const RemoteAuthority& authority,
                                                                    std::string_view case_ref);

}  // namespace qm::feishu_bot
