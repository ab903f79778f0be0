// Records of the two collaboration tables: the paged read that proves it
// saw the whole, unchanged table; the creation of one record with its three
// outcomes; and opening one record in Feishu after it was read as the
// current user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

inline constexpr std::size_t kCollabPageLimit = 50;
inline constexpr std::uint64_t kCollabReadCap = 33'554'432;

// Every record of the binding's management-item or submissions table (or
// only `record_id`), optionally filtered; the table is proven unchanged
// before the first page and after the last.
std::expected<std::vector<core::Json>, std::string> read_collaboration_records(
    const FeishuCliContext& context, const CollaborationBinding& binding, const FeishuWriteTable& table,
    const std::optional<std::string>& record_id = std::nullopt,
    const std::optional<core::Json>& filter = std::nullopt);

// The same read for the collaboration source read: in the caller's folder,
// without the unchanged-table proofs (that read re-checks the fields itself).
std::expected<std::vector<core::Json>, std::string> read_collaboration_source_records(
    const FeishuCliContext& context, const CollaborationBinding& binding, const FeishuWriteTable& table,
    const std::filesystem::path& folder);

// The same proven read through the operation runner, for one submission:
// nothing, the one record, or a failure when more than one came back.
std::expected<std::optional<core::Json>, std::string> read_single_submission_record(
    const FeishuCliContext& context, const CollaborationBinding& binding, const FeishuWriteTable& table,
    const std::optional<std::string>& record_id = std::nullopt,
    const std::optional<core::Json>& filter = std::nullopt);

// The next non-blank line of an ndjson text from `at` (advanced past it).
std::optional<std::string_view> next_ndjson_line(std::string_view text, std::size_t& at);

// What one record creation came to. Only NotSent allows a new attempt; an
// Unknown outcome must be read back.
struct CreatedRecord {
    std::string record_id;
};
struct RecordNotSent {
    std::string message;
};
struct RecordUnknown {
    std::string message;
};
using CreateOutcome = std::variant<CreatedRecord, RecordNotSent, RecordUnknown>;

// One record with `fields` (keyed by field id) in the table `table_id` of
// the remote context's Base, which must be one of its collaboration tables.
CreateOutcome create_collaboration_record(const RemoteProjectContext& remote, const std::string& table_id,
                                          const core::Json& fields);

// Opens the record after proving the current user can read it; `kind` is
// "management" or "submission". Only an https link reaches the opener.
std::expected<void, std::string> open_collaboration_record(db::Pool& pool, const CliLocator& locate,
                                                           const UrlOpener& open, const std::string& installation_id,
                                                           const std::string& base_token, const std::string& kind,
                                                           const std::string& record_id);

}  // namespace qm::bankruptcy
