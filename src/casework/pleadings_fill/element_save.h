// A filled form stored in the case: the Word file in the case folder's
// 要素式文书 sub-folder (never overwriting), a rescan that registers it, and a
// review document in the case's workbench.
#pragma once

#include <filesystem>
#include <functional>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::pleadings_fill {

inline constexpr const char* kElementOutputFolder = "要素式文书";

// The file stem of the last part of a path text (folders and extension
// dropped); the part itself when it has no usable stem.
std::string file_name_from_path_text(std::string_view text);
std::filesystem::path element_output_docx_path(const std::filesystem::path& folder, std::string_view stem);

// The Word file written under a free name in the folder: the name the title
// gives, or once more under a suffixed name when that one was taken.
std::expected<std::filesystem::path, std::string> write_element_docx_under_free_name(
    const std::filesystem::path& folder, std::string_view title, std::string_view bytes,
    const std::function<void(const std::filesystem::path&)>& before_write);

// The review page: every element with its value, evidence and confidence,
// the doubtful ones marked.
std::string element_review_markdown(const ElementTemplateSchema& schema, const FilledDocument& filled,
                                    std::string_view docx_file_name, const std::optional<std::string>& source_name,
                                    bool truncated);

// A new workbench document in the case's active workbench, its first version
// the body; its id.
std::expected<std::string, std::string> create_element_artifact_document(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view principal_id, std::optional<std::string> run_id, std::optional<std::string> session_id,
    std::string_view title, std::string_view body);

struct ElementSaveServices {
    db::V5Database database;
    std::function<std::expected<std::string, std::string>()> data_space;  // empty: the host's
    const core::Clock* clock = nullptr;                                    // null: the system's
    // Runs just before each write of the Word file (tests put a file there).
    std::function<void(const std::filesystem::path&)> before_write;
    // The rescan that registers the new file (empty: the case root's own).
    std::function<std::expected<void, std::string>(std::string_view data_space_id, std::string_view case_id)> rescan;
};

// The steps both saves share: the case root's 要素式文书 folder, the stem
// (the source it was converted from, else the template name and the time),
// the file written under a free name, then the rescan that registers it.
// A failure up to the write ends the save; the rescan's is only reported.
struct ElementOutputWritten {
    std::filesystem::path path;
    std::string docx_filename;
    std::string date;  // the local date of the save, for the review title
    std::expected<void, std::string> rescanned;
};
std::expected<ElementOutputWritten, std::string> write_element_output(const ElementSaveServices& services,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_id,
                                                                      std::string_view template_name,
                                                                      const std::optional<std::string>& source_name,
                                                                      std::string_view bytes);

struct ElementSaveResult {
    std::string docx_filename;
    bool rescan_ok = false;
    std::optional<std::string> rescan_error, artifact_document_id, artifact_error;
};
Json element_save_result_json(const ElementSaveResult& result);

std::expected<ElementSaveResult, std::string> element_save_to_case(const ElementSaveServices& services,
                                                                   std::string_view case_id, std::string_view template_id,
                                                                   const FilledDocument& filled,
                                                                   const std::optional<std::string>& source_name);

}  // namespace qm::pleadings_fill
