// Where a drafting workspace's Word copies live and what they are called.
// A document's copy is named from its title alone, so two documents of one
// title share one copy (the later write wins); the folder is the
// workspace's results folder, which the lawyer opens from the workbench.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"

namespace qm::workbench {

struct ExportedCopyTarget {
    std::filesystem::path folder;
    std::string file_name;
    std::filesystem::path path;  // folder / file_name
};

// The stem of a copy's file name: the title's first 80 characters with
// control characters and the nine characters Windows reserves (" * / : < >
// ? \ |) each replaced by "_", then blanks, full stops at either end and
// blanks again trimmed; "未命名文稿" when nothing is left. A stem whose
// file name would pass the 255-byte limit of a name is cut further at a
// character boundary.
std::string exported_copy_stem(std::string_view title);

// The copy of a document titled `title` in workspace `workspace_id`:
// the stem plus ".docx" in the workspace's results folder. Creates nothing.
ExportedCopyTarget workbench_export_file_name(const base::V5Paths& paths, std::string_view workspace_id,
                                              std::string_view title);

// The copy's place as the lawyer sees it: "写文书成果/<folder>/<file name>",
// always with "/" whatever the platform.
std::string exported_copy_display_path(std::string_view workspace_id, std::string_view file_name);

// What the copy's export design is chosen from: a document type entry of
// the drafting catalog (its Chinese name and optional style and template).
struct ExportDesignEntry {
    std::string label;
    std::optional<std::string> document_type;
    std::optional<std::string> export_template;
};

struct ExportDesignChoice {
    std::string template_ref;
    std::string design_label;
    bool operator==(const ExportDesignChoice&) const = default;
};

// The design of a copy: the type's own ("legal:<style>" or
// "design:<template>", labelled "<type name>版式") when the title or the
// body's first level-one heading names the type, otherwise "design:t1"
// with "通用版式". `entry` is the catalog entry of the document's type, if
// the document has a type the catalog knows.
ExportDesignChoice choose_export_design(const std::optional<ExportDesignEntry>& entry, std::string_view title,
                                        std::string_view body);

}  // namespace qm::workbench
