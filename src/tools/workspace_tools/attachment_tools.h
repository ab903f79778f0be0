// The tools through which a workbench run reads the attachments the user
// selected into its workspace (a standalone drafting workspace or the
// workspace of a consultation): the list of their stable references and
// the reading of one attachment's derived text, a slice at a time. Every
// read checks the workspace and the content identity again.
#pragma once

#include <memory>
#include <string>

#include "foundation/base/paths.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::workspace_tools {

struct WorkspaceAttachmentToolState {
    base::V5Paths paths;
    std::string data_space_id;
    std::string workspace_id;
    std::shared_ptr<const db::V5Database> database;
};

// `list_workspace_attachments` and `read_workspace_attachment`, in that order.
host_tools::ToolSet workspace_attachment_tools(const WorkspaceAttachmentToolState& state);

}  // namespace qm::workspace_tools
