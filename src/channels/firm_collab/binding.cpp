/*
 * Links cases in the local database to projects of the collaboration service. The link is not
 * stored in the database: it is worked out on each lookup from the tool's JSON records under the
 * home's folders directory, by matching server, login and the place of the recorded folder inside
 * the case. Binding a case therefore means creating a folder, running the tool there and reading
 * its records again. Lookups that need case data use a database pointer that must be set
 * beforehand. The remaining functions work on files in a bound folder: resolving a relative path,
 * moving a revised copy to the drafts, and finding a recorded digest.
 */
#include "channels/firm_collab/binding.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "workspace/case_import/case_import.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "channels/firm_collab/paths.h"

namespace qm::firm_collab {

namespace fs = std::filesystem;

namespace {

// Not owned. The atomic covers only the pointer, so the database must outlive its use here. While
// it is null, operations that need case data report the database as unavailable.
std::atomic<const db::V5Database*> g_database{nullptr};

constexpr std::string_view kDbUnavailable = "案件数据库暂时不可用，请稍后再试";
constexpr std::string_view kCaseNotFound = "找不到这个案件";

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// The folder, project id and project name are required. A record without server or login is still
// returned with those fields at their defaults, and it is find_case_binding that compares them
// with the account. Of files, only the keys are kept, which are the relative paths
// tuck_revised_copy checks.
std::optional<FolderRecord> parse_record(const std::string& bytes) {
    const Json j = Json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto folder = j.find("folder");
    auto project = j.find("project");
    if (folder == j.end() || !folder->is_string() || project == j.end() || !project->is_object()) return std::nullopt;
    auto id = reply_int(*project, "id");
    auto name = project->find("name");
    if (!id || name == project->end() || !name->is_string()) return std::nullopt;
    FolderRecord r;
    r.folder = folder->get<std::string>();
    r.project_id = *id;
    r.project_name = name->get<std::string>();
    if (auto s = j.find("server"); s != j.end() && s->is_string()) r.server = s->get<std::string>();
    if (auto l = j.find("login"); l != j.end() && l->is_string()) r.login = l->get<std::string>();
    if (auto f = j.find("files"); f != j.end() && f->is_object()) {
        for (auto it = f->begin(); it != f->end(); ++it) r.files.push_back(it.key());
    }
    return r;
}

// canonical needs the path to exist and resolves symbolic links, so none covers both a missing
// path and one that cannot be read. Comparing its results makes two spellings of the same folder
// equal.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

std::optional<AccountIdentity> read_account_identity(const fs::path& home) {
    auto account = read_account_file(home);
    if (!account) return std::nullopt;
    return AccountIdentity{account->server, account->login};
}

struct CollabCase {
    std::string id;
    std::string title;
    std::string root;
};

Result<std::string> host_space(const db::V5Database* database) {
    if (!database) return coded("firm_collab_unavailable", std::string(kDbUnavailable));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return coded("firm_collab_unavailable", std::string(kDbUnavailable));
    return *space;
}

// The id is trimmed first and may then be at most 128 bytes. A case whose material root cannot be
// loaded is reported as not found, while a failed title query is reported as an unavailable
// database.
Result<CollabCase> load_collab_case(std::string_view raw_id) {
    const std::string id(core::trim_unicode_whitespace(raw_id));
    if (id.empty() || id.size() > 128) return coded("firm_collab_case_not_found", std::string(kCaseNotFound));
    const db::V5Database* database = firm_collab_database();
    const std::string space = QM_TRY(host_space(database));
    auto root = case_reads::load_case_material_root(*database, space, id);
    if (!root) return coded("firm_collab_case_not_found", std::string(kCaseNotFound));
    auto read_title = [&]() -> db::DbResult<std::string> {
        auto conn = QM_TRY(database->acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT title FROM case_files\n         WHERE id = ? AND data_space_id = ? AND archived_at IS NULL", id,
            space));
        // No matching row yields an empty title, not an error.
        if (!QM_TRY(stmt.step())) return std::string();
        return stmt.column_text(0);
    };
    auto title = read_title();
    if (!title) return coded("firm_collab_unavailable", std::string(kDbUnavailable));
    return CollabCase{id, *title, root->canonical_path};
}

}  // namespace

// A missing or unreadable folders directory gives an empty list, and an entry that cannot be read
// or parsed is skipped so that one bad record does not hide the others.
std::vector<FolderRecord> list_firm_collab_folder_records(const fs::path& home) {
    std::vector<FolderRecord> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(home / "folders", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = core::to_valid_utf8_lossy(it->path().filename().string());
        if (!name.ends_with(".json")) continue;
        std::error_code type_ec;
        if (fs::is_directory(it->path(), type_ec)) continue;
        auto bytes = read_whole(it->path());
        if (!bytes) continue;
        if (auto record = parse_record(*bytes)) out.push_back(std::move(*record));
    }
    // Directory iteration has no fixed order. Sorting by folder makes the result repeatable, which
    // matters because find_case_binding takes the first match.
    std::stable_sort(out.begin(), out.end(), [](const FolderRecord& a, const FolderRecord& b) { return a.folder < b.folder; });
    return out;
}

Json case_binding_json(const CaseBinding& b) {
    Json out = Json::object();
    out["caseId"] = b.case_id;
    out["caseTitle"] = b.case_title;
    out["projectId"] = b.project_id;
    out["projectName"] = b.project_name;
    out["folder"] = b.folder;
    out["relFolder"] = b.rel_folder;
    return out;
}

// Gives the first record that belongs to this account and whose folder lies directly in the case's
// shared folder. The case id and title in the result are left unset, since only a path is known
// here; callers fill them in.
std::optional<BindingLookup> find_case_binding(const std::vector<FolderRecord>& records, const AccountIdentity& identity,
                                               const fs::path& case_root) {
    auto root = canonical_or_none(case_root);
    if (!root) return std::nullopt;
    auto shared = canonical_or_none(*root / std::string(kSharedFolderName));
    if (!shared) return std::nullopt;
    for (const auto& r : records) {
        // Records of another server or login are passed over, so after a change of account a case
        // bound under the old one appears unbound.
        if (r.server != identity.server || r.login != identity.login) continue;
        auto folder = canonical_or_none(r.folder);
        // Only a direct child counts: a folder X in the shared folder matches, X/Y does not. Both
        // sides are resolved first, so a case reached through a symbolic link still matches.
        if (!folder || folder->parent_path() != *shared) continue;
        BindingLookup lookup;
        lookup.record = r;
        lookup.folder = *folder;
        lookup.case_root = *root;
        lookup.binding.project_id = r.project_id;
        lookup.binding.project_name = r.project_name;
        lookup.binding.folder = folder->string();
        lookup.binding.rel_folder =
            std::string(kSharedFolderName) + "/" + core::to_valid_utf8_lossy(folder->filename().string());
        return lookup;
    }
    return std::nullopt;
}

void set_firm_collab_database(const db::V5Database* database) { g_database.store(database); }
const db::V5Database* firm_collab_database() { return g_database.load(); }

Result<std::vector<CaseBinding>> list_case_bindings(const fs::path& home) {
    std::vector<CaseBinding> out;
    auto identity = read_account_identity(home);
    // A signed-out computer or an empty record list returns before the database is touched, so
    // these cases succeed even when no database is set.
    if (!identity) return out;
    const auto records = list_firm_collab_folder_records(home);
    if (records.empty()) return out;
    const db::V5Database* database = firm_collab_database();
    const std::string space = QM_TRY(host_space(database));
    auto read = [&]() -> db::DbResult<std::vector<CollabCase>> {
        auto conn = QM_TRY(database->acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT case_file.id, case_file.title, root.canonical_path\n         FROM material_roots root\n         JOIN "
            "case_files case_file\n           ON case_file.id = root.owner_id\n          AND case_file.data_space_id = "
            "root.data_space_id\n          AND case_file.archived_at IS NULL\n         WHERE root.data_space_id = ? AND "
            "root.owner_kind = 'case'\n         ORDER BY case_file.id",
            space));
        std::vector<CollabCase> rows;
        while (QM_TRY(stmt.step())) rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
        return rows;
    };
    auto rows = read();
    if (!rows) return coded("firm_collab_unavailable", std::string(kDbUnavailable));
    for (const auto& row : *rows) {
        // A case whose root or shared folder is absent from the disk has no match and drops out of
        // the list without failing it.
        auto found = find_case_binding(records, *identity, row.root);
        if (!found) continue;
        found->binding.case_id = row.id;
        found->binding.case_title = row.title;
        out.push_back(std::move(found->binding));
    }
    return out;
}

// An error means that the case or the database could not be read; an empty optional means there is
// no binding. Without an account the answer is empty before the case id is even checked.
Result<std::optional<BindingLookup>> load_case_binding(const fs::path& home, std::string_view case_id) {
    auto identity = read_account_identity(home);
    if (!identity) return std::optional<BindingLookup>();
    const CollabCase c = QM_TRY(load_collab_case(case_id));
    auto found = find_case_binding(list_firm_collab_folder_records(home), *identity, c.root);
    if (found) {
        found->binding.case_id = c.id;
        found->binding.case_title = c.title;
    }
    return found;
}

// Turns the empty answer into an error for callers that cannot go on without a binding.
Result<BindingLookup> require_bound_case(std::string_view case_id) {
    const fs::path home = QM_TRY(firm_collab_home());
    auto found = QM_TRY(load_case_binding(home, case_id));
    if (!found) return coded("firm_collab_not_bound", "这个案件还没有绑定协同项目，请先在团队协同里绑定");
    return std::move(*found);
}

Result<CollabReply> run_in_bound_folder(const FirmCollabContext& context, const BindingLookup& lookup,
                                        std::chrono::seconds limit, const std::vector<std::string>& extra_options,
                                        const std::vector<std::string>& words) {
    // The bound folder is passed both as --dir and as the working directory, with the caller's
    // options after it.
    std::vector<std::string> options{"--dir", lookup.folder.string()};
    options.insert(options.end(), extra_options.begin(), extra_options.end());
    return run_collab_json(context, limit, options, words, lookup.folder);
}

// A folder that does not exist yet is free, and one recorded for the same project may be used
// again. If the folder is recorded for project 7, the answer is true for project 9 and false for
// project 7. Records of every account count here, not just the current one.
bool folder_taken_by_other_project(const fs::path& shared_folder, const std::vector<FolderRecord>& records,
                                   std::int64_t project_id, std::string_view name) {
    auto candidate = canonical_or_none(shared_folder / std::string(name));
    if (!candidate) return false;
    for (const auto& r : records) {
        auto folder = canonical_or_none(r.folder);
        if (folder && *folder == *candidate && r.project_id != project_id) return true;
    }
    return false;
}

// The caller passes a context loaded with the login, whose lock covers the steps from the first
// look at the records to the final one. Asking again for the project already bound returns the
// existing binding without running the tool; asking for a different one is refused.
Result<BindingLookup> bind_case_to_project(const FirmCollabContext& context, std::int64_t project_id,
                                           std::string_view case_id) {
    if (!context.config) return coded("firm_collab_not_logged_in", "这台电脑还没有登录团队协同");
    const CollabCase c = QM_TRY(load_collab_case(case_id));
    const AccountIdentity identity{context.config->server, context.config->login};
    const auto records = list_firm_collab_folder_records(context.home);
    if (auto found = find_case_binding(records, identity, c.root)) {
        if (found->binding.project_id == project_id) {
            found->binding.case_id = c.id;
            found->binding.case_title = c.title;
            return std::move(*found);
        }
        return coded("firm_collab_case_already_bound",
                     "这个案件已经绑定了协同项目「" + found->binding.project_name + "」，一个案件只能绑一个项目");
    }
    // The project list is fetched before any folder is made, so an unknown project leaves no empty
    // folder in the case. It also supplies the name from which the folder name is built.
    const Json listed = QM_TRY(run_collab_checked(context, std::chrono::seconds(60), {}, {"projects"}, context.home));
    std::optional<std::string> name;
    if (auto p = listed.find("projects"); p != listed.end() && p->is_array()) {
        for (const auto& entry : *p) {
            // An entry without a readable id gives an empty optional, which never equals
            // project_id, so it is skipped.
            if (reply_int(entry, "id") != project_id) continue;
            if (entry.contains("name") && entry["name"].is_string()) name = reply_text(entry, "name");
            break;
        }
    }
    if (!name) return coded("firm_collab_project_not_found", "你不在这个项目里，或项目不存在");
    auto shared = case_import::resolve_case_subfolder(c.root, kSharedFolderName, "所内协同");
    if (!shared) return coded("firm_collab_folder_failed", shared.error());
    std::string folder_name = project_folder_name(*name, project_id);
    // Two projects can lead to the same folder name. If "Alpha" is already recorded for another
    // project, project 12 gets "Alpha-12".
    if (folder_taken_by_other_project(shared->path, records, project_id, folder_name)) {
        folder_name += "-" + std::to_string(project_id);
    }
    auto project_folder = case_import::resolve_case_subfolder(shared->path, folder_name, "所内协同");
    if (!project_folder) return coded("firm_collab_folder_failed", project_folder.error());
    QM_TRY(run_collab_checked(context, std::chrono::seconds(60), {"--dir", project_folder->path.string()},
                              {"bind", std::to_string(project_id)}, project_folder->path));
    // The tool's success is not taken as proof. The records are read again, and the binding is
    // returned only if the same lookup that later calls use can find it.
    auto found = find_case_binding(list_firm_collab_folder_records(context.home), identity, c.root);
    if (!found) return coded("firm_collab_bind_not_recorded", "命令行说绑定好了，但本机没有找到绑定记录，请重试");
    found->binding.case_id = c.id;
    found->binding.case_title = c.title;
    return std::move(*found);
}

// The text check on rel comes first, but a valid relative path can still lead elsewhere through a
// symbolic link, so containment is tested again on the resolved path.
Result<fs::path> resolve_shared_file(const fs::path& project_folder, std::string_view rel) {
    QM_TRY(validate_relative_path(rel));
    auto folder = canonical_or_none(project_folder);
    if (!folder) return coded("firm_collab_folder_missing", "协同子目录不存在，请重新绑定");
    auto not_found = [&] { return coded("firm_collab_file_not_found", "协同子目录里没有文件「" + std::string(rel) + "」"); };
    auto file = canonical_or_none(*folder / std::string(rel));
    if (!file || *file == *folder) return not_found();
    // Compares path components, not characters: /a/b is a prefix of /a/b/c but not of /a/bc. The
    // file is inside when the folder's components run out first.
    auto [a, b] = std::mismatch(folder->begin(), folder->end(), file->begin(), file->end());
    if (a != folder->end()) return not_found();
    std::error_code ec;
    const auto st = fs::symlink_status(*file, ec);
    if (ec || fs::is_directory(st) || fs::is_symlink(st)) return not_found();
    return *file;
}

// An empty optional means there was nothing to move: the copy is missing, lies outside the folder,
// is a directory or is already in the record. An error means a move was due but failed. On success
// the value is the new path relative to the case folder.
std::expected<std::optional<std::string>, std::string> tuck_revised_copy(const fs::path& project_folder,
                                                                         const fs::path& copy_path,
                                                                         const FolderRecord& record) {
    std::error_code ec;
    const fs::path folder = fs::canonical(project_folder, ec);
    if (ec) return std::unexpected("找不到协同子目录：" + ec.message());
    const fs::path copy = fs::canonical(copy_path, ec);
    if (ec) return std::optional<std::string>();
    auto [a, b] = std::mismatch(folder.begin(), folder.end(), copy.begin(), copy.end());
    if (a != folder.end()) return std::optional<std::string>();
    const std::string rel = fs::relative(copy, folder).generic_string();
    // A path listed in the record is a file the tool already tracks, so it stays in place. The
    // comparison uses forward slashes, relative to the project folder.
    if (rel.empty() || rel == "." || std::find(record.files.begin(), record.files.end(), rel) != record.files.end()) {
        return std::optional<std::string>();
    }
    const auto st = fs::symlink_status(copy, ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_directory(st) || fs::is_symlink(st)) return std::optional<std::string>();
    if (!folder.has_parent_path() || !folder.parent_path().has_parent_path()) return std::unexpected("协同子目录位置不对");
    // The case folder is taken to be two levels above the project folder. That holds only if the
    // level between is the shared folder, so its name is checked before anything is created there.
    if (folder.parent_path().filename() != fs::path(std::string(kSharedFolderName))) {
        return std::unexpected("协同子目录不在「所内协同」下");
    }
    const fs::path case_folder = folder.parent_path().parent_path();
    fs::path drafts = case_folder;
    // The two levels are made one at a time so that each can be examined without following links.
    // A symbolic link in either place is refused as not a plain folder, where create_directories
    // could follow it out of the case.
    for (const char* part : {"产出", "过程稿"}) {
        drafts /= part;
        const auto dst = fs::symlink_status(drafts, ec);
        // A missing folder is expected here and is created below; other errors stop the move.
        if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
        if (fs::exists(dst)) {
            if (!fs::is_directory(dst)) return std::unexpected("「" + std::string(part) + "」不是普通文件夹");
            continue;
        }
        fs::create_directory(drafts, ec);
        if (ec) return std::unexpected(ec.message());
    }
    const std::string file_name = copy.filename().string();
    if (!core::is_valid_utf8(file_name)) return std::unexpected("修订稿文件名不对");
    auto [stem, ext] = split_extension(file_name);
    // The first attempt keeps the name and later ones add a number: draft.docx, then
    // draft（2）.docx, up to（50）. If all 50 are taken, the copy stays where it is and an error is
    // returned.
    for (int n = 1; n <= 50; ++n) {
        const std::string name =
            n == 1 ? file_name : stem + "（" + std::to_string(n) + "）" + (ext.empty() ? "" : "." + ext);
        const fs::path target = drafts / name;
        // A hard link never replaces an existing file.
        if (::link(copy.c_str(), target.c_str()) == 0) {
            // The file now has two names. If the old one cannot be removed, the new one is taken
            // back so the draft does not appear in both places. errno is saved first because the
            // second unlink may overwrite it.
            if (::unlink(copy.c_str()) != 0) {
                const std::error_code err(errno, std::generic_category());
                ::unlink(target.c_str());
                return std::unexpected(err.message());
            }
            return std::optional<std::string>("产出/过程稿/" + name);
        }
        // A taken name moves on to the next number. The extra look at the target covers a link
        // call that fails with another code although the name exists.
        if (errno == EEXIST || fs::exists(fs::symlink_status(target, ec))) continue;
        // Reached when linking failed for some reason other than a taken name, for example on a
        // file system without hard links.
        fs::rename(copy, target, ec);
        if (ec) return std::unexpected(ec.message());
        return std::optional<std::string>("产出/过程稿/" + name);
    }
    return std::unexpected("过程稿里重名太多");
}

std::optional<std::string> synced_file_sha256(const fs::path& home, const std::string& shared, const std::string& rel) {
    // The digest of the file at its last synchronisation, from the tool's record.
    std::error_code ec;
    for (auto it = fs::directory_iterator(home / "folders", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path(), std::ios::binary);
        const Json j = Json::parse(in, nullptr, false);
        if (!j.is_object() || !j.contains("folder") || !j["folder"].is_string()) continue;
        std::error_code a, b;
        // Both paths are resolved, so a record written with another spelling of the folder still
        // matches. The error codes are tested after both calls, because two failed calls would
        // return equal empty paths.
        if (fs::canonical(j["folder"].get<std::string>(), a) != fs::canonical(shared, b) || a || b) continue;
        // A matching folder without this file, or without a text digest for it, does not end the
        // search; the remaining records are still tried.
        if (!j.contains("files") || !j["files"].is_object() || !j["files"].contains(rel)) continue;
        const Json& f = j["files"][rel];
        if (f.is_object() && f.contains("sha256") && f["sha256"].is_string()) return f["sha256"].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace qm::firm_collab
