// The collaboration picture of a joined project Base in one read: projects,
// tasks, management items and submissions with the binding later writes rely
// on, proven to belong to one user, one Base and one set of tables, checked
// once more when a change was signalled while it read. Identical reads that
// overlap are served by one read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

struct CollaborationRecords {
    CollaborationBinding binding;
    std::vector<core::Json> management_items, submissions;
    BaseSourceRead source;  // the project and task tables
};

struct CollaborationSourceRead {
    CurrentFeishuUser user;
    std::optional<CollaborationRecords> collaboration;  // none before the tables exist
};

inline constexpr std::uint64_t kCollabSourceCap = 67'108'864;

std::expected<CollaborationSourceRead, std::string> read_collaboration_source(const FeishuCliContext& context,
                                                                              const Connection& connection,
                                                                              const CollaborationConfig& config);

// A field list as a map from field id to the field's JSON.
std::expected<std::map<std::string, core::Json>, std::string> parse_feishu_field_map(const core::Json& answer);

// How many reads hold a slot of the read registry right now (tests wait on it).
std::size_t collaboration_source_readers();

}  // namespace qm::bankruptcy
