// Puts a document or an artifact into a workspace, for page tests of the
// workbench. Nothing of the program writes either from the pages yet: an
// agent run files its artifacts, a drafting turn its documents. The
// document goes through the workbench's document store (created, then its
// first version); the artifact's row is written as a run files it, and its
// body through the managed artifact files and the version step. With
// "skills", the named instruction skills (comma-separated, in <title>) are
// installed in the data space as built-in ones unless the program's start
// has installed them already, as the skill installer will
// install them; the quick tasks a workbench offers follow them.
//
//   seed_workbench_item <data root> <workspace id> document|artifact <title> <body>
//   seed_workbench_item <data root> - skills <name,name,…> -
//
// Prints the new id (the number of skills installed).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "seed_support.h"
#include "workspace/workbench/artifact_content.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/documents.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

[[noreturn]] void die(const std::string& message) { seed::die("seed_workbench_item", message); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: seed_workbench_item <data root> <workspace id> document|artifact <title> <body>\n");
        return 2;
    }
    const fs::path root = argv[1];
    const std::string workspace = argv[2], what = argv[3], title = argv[4], body = argv[5];
    auto home = seed::open_seed_home("seed_workbench_item", root);
    const auto& paths = home.paths;
    auto* database = &home.database;
    const auto* space = &home.space;
    const auto* principal = &home.principal;

    if (what == "document") {
        auto txn = db::begin_immediate_transaction(database->pool());
        if (!txn) die(txn.error().text());
        auto document = workbench::create_workbench_document(txn->conn(), {*space, workspace, title, *principal});
        if (!document) die(document.error().text());
        workbench::SaveWorkbenchDocumentVersionInput input;
        input.data_space_id = *space;
        input.document_id = document->id;
        input.expected_revision = document->revision;
        input.body = body;
        input.author_principal_id = *principal;
        if (auto v = workbench::save_workbench_document_version(txn->conn(), input); !v) die(v.error().text());
        if (auto done = txn->commit(); !done) die(done.error().text());
        std::printf("%s\n", document->id.c_str());
        return 0;
    }
    if (what == "skills") {
        auto txn = db::begin_immediate_transaction(database->pool());
        if (!txn) die(txn.error().text());
        const std::string now = core::now_rfc3339();
        int installed = 0;
        for (std::size_t at = 0; at <= title.size();) {
            const std::size_t comma = std::min(title.find(',', at), title.size());
            const std::string name = title.substr(at, comma - at);
            at = comma + 1;
            if (name.empty()) continue;
            // The program's start seeds the built-in skills; a name it
            // installed already is there to use.
            auto present = txn->conn().query("SELECT count(*) FROM skills WHERE data_space_id = ?1 AND name = ?2 "
                                             "AND lifecycle_state = 'installed' AND enabled = 1",
                                             *space, name);
            if (!present || !present->step().value_or(false)) die("cannot read the installed skills");
            if (present->column_int64(0) > 0) {
                ++installed;
                continue;
            }
            const std::string skill = core::new_uuid_v4(), revision = core::new_uuid_v4();
            auto row = txn->conn().execute(
                "INSERT INTO skills (id, data_space_id, name, source_kind, removable, current_revision_id, "
                "lifecycle_state, enabled, created_at, updated_at) VALUES (?1, ?2, ?3, 'built_in', 0, ?4, 'installed', "
                "1, ?5, ?5)",
                skill, *space, name, revision, now);
            if (!row) die(row.error().text());
            auto rev = txn->conn().execute(
                "INSERT INTO skill_revisions (id, skill_id, data_space_id, source_kind, immutable_revision, "
                "content_kind, content_sha256, content_root, installed_at) VALUES (?1, ?2, ?3, 'built_in', 'r1', "
                "'instruction', ?4, ?5, ?6)",
                revision, skill, *space, std::string(64, 'f'), name, now);
            if (!rev) die(rev.error().text());
            ++installed;
        }
        if (auto done = txn->commit(); !done) die(done.error().text());
        std::printf("%d\n", installed);
        return 0;
    }
    if (what != "artifact") die("neither document nor artifact: " + what);

    const std::string id = core::new_uuid_v4();
    auto content = workbench::write_managed_artifact_content(paths, id, body);
    if (!content) die(content.error());
    auto txn = db::begin_immediate_transaction(database->pool());
    if (!txn) die(txn.error().text());
    const std::string now = core::now_rfc3339();
    auto row = txn->conn().execute(
        "INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'report', ?4, ?5, ?5)",
        id, *space, workspace, title, now);
    if (!row) die(row.error().text());
    auto version = workbench::append_workbench_artifact_version(txn->conn(), *space, id, *principal,
                                                                content->content_locator, content->content_sha256,
                                                                content->byte_size, std::nullopt);
    if (!version) die(version.error().text());
    if (auto done = txn->commit(); !done) die(done.error().text());
    std::printf("%s\n", id.c_str());
    return 0;
}
