// Case bindings. The program keeps no table of them: the collaboration tool
// records every folder it bound (folders/ in its home), and a case is bound
// while a record of the signed-in account points to a folder directly
// inside the case's `所内协同`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "channels/firm_collab/account.h"

namespace qm::db {
class V5Database;
}

namespace qm::firm_collab {

struct FolderRecord {
    std::string folder;
    std::int64_t project_id = 0;
    std::string project_name;
    std::string server;
    std::string login;
    std::vector<std::string> files;  // the tracked relative paths
};
// Every record of `home`/folders, ordered by `folder` (bytes, stable).
std::vector<FolderRecord> list_firm_collab_folder_records(const std::filesystem::path& home);

struct CaseBinding {
    std::string case_id;
    std::string case_title;
    std::int64_t project_id = 0;
    std::string project_name;
    std::string folder;
    std::string rel_folder;
};
Json case_binding_json(const CaseBinding& binding);

struct BindingLookup {
    CaseBinding binding;
    FolderRecord record;
    std::filesystem::path folder;  // canonical project folder
    std::filesystem::path case_root;  // canonical material folder of the case
};

struct AccountIdentity {
    std::string server;
    std::string login;
};
std::optional<BindingLookup> find_case_binding(const std::vector<FolderRecord>& records,
                                               const AccountIdentity& identity, const std::filesystem::path& case_root);

// The business database the collaboration road reads cases from.
void set_firm_collab_database(const db::V5Database* database);
const db::V5Database* firm_collab_database();

Result<std::vector<CaseBinding>> list_case_bindings(const std::filesystem::path& home);
Result<std::optional<BindingLookup>> load_case_binding(const std::filesystem::path& home, std::string_view case_id);
Result<BindingLookup> require_bound_case(std::string_view case_id);
Result<CollabReply> run_in_bound_folder(const FirmCollabContext& context, const BindingLookup& lookup,
                                        std::chrono::seconds limit, const std::vector<std::string>& extra_options,
                                        const std::vector<std::string>& words);
Result<BindingLookup> bind_case_to_project(const FirmCollabContext& context, std::int64_t project_id,
                                           std::string_view case_id);

// The digest the tool recorded for a tracked file of the folder at its last
// synchronisation.
std::optional<std::string> synced_file_sha256(const std::filesystem::path& home, const std::string& folder,
                                              const std::string& rel);

// Whether a candidate project folder already belongs to another project.
bool folder_taken_by_other_project(const std::filesystem::path& shared_folder, const std::vector<FolderRecord>& records,
                                   std::int64_t project_id, std::string_view name);

// The canonical path of an existing plain file inside the project folder.
Result<std::filesystem::path> resolve_shared_file(const std::filesystem::path& project_folder, std::string_view rel);

// Moves an uploaded revised copy out of the project folder into 产出/过程稿
// of the case folder: the new place relative to the case folder, nothing
// when there is nothing to move, or the error text.
std::expected<std::optional<std::string>, std::string> tuck_revised_copy(const std::filesystem::path& project_folder,
                                                                         const std::filesystem::path& copy,
                                                                         const FolderRecord& record);

}  // namespace qm::firm_collab
