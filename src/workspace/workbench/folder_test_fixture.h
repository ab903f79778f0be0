// Workspaces with materials to group: case materials as the inventory
// leaves them (root, document, link, observation), case series with their
// members, attachments of standalone workspaces, and readers of the folder
// tables.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "workspace/workbench/folder_commands.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench::testing {

// Gives folder tests a command table holding the folder commands, writers that put materials, case
// series and attachments straight into the database, and readers that show what a command changed.
// The writers use SQL, so a test can set up states such as an unlinked material or a removed
// member directly, while create and made go through the real command. A test typically adds rows,
// runs a command, then compares revision or folder_tables with what it read before. The roots map
// is shared by the add_material calls of one test, so a case gets a single material root.
class FolderFixture : public WorkbenchCommandsFixture {
protected:
    // The base SetUp has to run first, as the command table and the database used below belong to
    // it.
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        register_workbench_folder_commands(table);
        leave_one_data_space();
    }

    // A case material at `relative_path`; gives its document link id.
    std::string add_material(const std::string& case_id, const std::string& relative_path, bool unlinked = false) {
        // A reference into the map: the first call for a case creates an empty entry, and
        // assigning the new id below stores it for later calls.
        auto& root = roots[case_id];
        if (root.empty()) {
            root = core::new_uuid_v4();
            exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                 "file_identity, confirmed_at, updated_at) VALUES (" + q(root) + ", " + q(space) + ", 'case', " +
                 q(case_id) + ", '/m', '/m', " + q("linux:1:" + root) + ", " + q(kT) + ", " + q(kT) + ")");
        }
        // Fresh ids also feed the hashes, paths and file identities below, so two materials never
        // collide there, even at the same relative path.
        const std::string doc = core::new_uuid_v4(), link = core::new_uuid_v4();
        // The rows build on each other: the link carries the document's id, and the observation
        // carries those of the root and the link. The relative path is stored only in the
        // observation; source_path is made from the link id. An unlinked material keeps its
        // accessible observation and differs only in unlinked_at.
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES (" +
             q(doc) + ", " + q(space) + ", " + q(core::sha256_hex(doc)) + ", " + q(core::sha256_hex(doc)) + ", " + q(kT) +
             ");"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at, unlinked_at) VALUES (" + q(link) + ", " + q(space) + ", " + q(doc) + ", " +
             q(case_id) + ", " + q("/m/" + link) + ", " + q("/m/" + link) + ", " + q("linux:1:" + link) + ", " + q(kT) + ", " +
             (unlinked ? q(kT) : std::string("NULL")) + ");"
             "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, "
             "scan_generation, relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES (" +
             q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(root) + ", " + q(link) + ", 1, " + q(relative_path) +
             ", 'f', " + q("linux:1:" + link) + ", 5, 'accessible', " + q(kT) + ")");
        // The link's id, not the document's.
        return link;
    }

    // A case series of the given cases; `removed` members left it again.
    std::string add_case_series(const std::vector<std::string>& members, const std::vector<std::string>& removed = {}) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_series (id, data_space_id, scope_revision) VALUES (" + q(id) + ", " + q(space) + ", 1)");
        // A member that left keeps its row and only gets removed_at, so readers of the table must
        // filter on that column.
        auto member = [&](const std::string& case_id, bool gone) {
            exec("INSERT INTO case_series_members (id, data_space_id, case_series_id, case_file_id, confirmed_at, "
                 "removed_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(id) + ", " + q(case_id) +
                 ", " + q(kT) + ", " + (gone ? q(kT) : std::string("NULL")) + ")");
        };
        for (const auto& c : members) member(c, false);
        for (const auto& c : removed) member(c, true);
        return id;
    }

    // An attachment of a standalone workspace; `minute` orders them by creation.
    std::string add_attachment(const std::string& workspace, const std::string& display_name, int minute = 0,
                               bool removed = false) {
        const std::string id = core::new_uuid_v4();
        // Zero padding keeps text order equal to time order: minute 5 gives "00:05:00", before
        // "00:12:00" for 12. The minute must stay within 0 to 59 to give a valid time.
        const std::string at = fmt::format("2026-01-01T00:{:02}:00+00:00", minute);
        // All attachments share one source_sha256 of 64 "a" characters, so tests must tell them
        // apart by id or display name. A removed one gets its creation time as removed_at.
        db::testing::exec_unguarded(
            database(), "workspace_attachments",
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, created_at, "
            "updated_at, removed_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", 'f', " +
                q(display_name) + ", " + q("/files/" + id) + ", " + q("/files/" + id) + ", " + q("linux:file:" + id) + ", " + q(std::string(64, 'a')) +
                ", 10, 'accessible', 'unsupported', " + q(at) + ", " + q(at) + ", " + (removed ? q(at) : "NULL") + ")");
        return id;
    }

    // Read it before and after a command to see whether the workspace was bumped.
    int64_t revision(const std::string& workspace) {
        return count("SELECT revision FROM workbench_workspaces WHERE id = " + q(workspace));
    }
    // Every row of both folder tables, in a stable order: what a refused
    // command must leave exactly as it was.
    std::string folder_tables() {
        // In SQL, joining NULL to text gives NULL, and group_concat skips NULL rows; without the
        // inner COALESCE calls a top-level or active folder would vanish from the snapshot. The
        // outer ones cover empty tables, for which the result is just "#". The "#" keeps folders
        // and items apart.
        return text("SELECT COALESCE((SELECT group_concat(r, '|') FROM (SELECT id || ',' || COALESCE(parent_folder_id, "
                    "'-') || ',' || name || ',' || sort_order || ',' || updated_at || ',' || COALESCE(removed_at, '-') "
                    "AS r FROM workspace_folders ORDER BY id)), '') || '#' || COALESCE((SELECT group_concat(r, '|') "
                    "FROM (SELECT COALESCE(folder_id, '-') || ',' || item_kind || ',' || item_id || ',' || sort_order "
                    "AS r FROM workspace_folder_items ORDER BY item_kind, item_id)), '')");
    }
    // The active folder of this name under `parent` (empty: the top level).
    std::string folder_named(const std::string& workspace, const std::string& name, const std::string& parent = "") {
        // Top-level folders have a NULL parent, which equals nothing in SQL; COALESCE turns it
        // into the empty string that the default argument matches.
        return text("SELECT id FROM workspace_folders WHERE workspace_id = " + q(workspace) +
                    " AND removed_at IS NULL AND name = " + q(name) + " AND COALESCE(parent_folder_id, '') = " +
                    q(parent));
    }

    commands::CommandAnswer create(const std::string& workspace, const std::string& name,
                                   const std::optional<std::string>& parent = std::nullopt) {
        core::Json args{{"workspaceId", workspace}, {"name", name}};
        // The key is left out when there is no parent, so the command sees a missing argument and
        // not an empty string.
        if (parent) args["parentFolderId"] = *parent;
        return call("workbench_create_folder_v5", std::move(args));
    }
    // A folder made through the command; gives its id.
    std::string made(const std::string& workspace, const std::string& name,
                     const std::optional<std::string>& parent = std::nullopt) {
        auto answer = create(workspace, name, parent);
        // EXPECT records the failure but lets the test run on, so the return below must cope with
        // a refused command and gives an empty id.
        EXPECT_TRUE(answer.ok()) << answer.body();
        return answer.ok() ? (*answer.json())["id"].get<std::string>() : std::string();
    }
    // For commands that should be refused. If the command succeeded, the test is marked failed and
    // the text is empty, without touching an error that is not there.
    static std::string error_of(const commands::CommandAnswer& answer) {
        EXPECT_FALSE(answer.ok()) << answer.body();
        return answer.ok() ? std::string() : answer.error()->text();
    }

    // GoogleTest builds a new fixture object for each test, so no root id carries over to the next
    // one.
    std::map<std::string, std::string> roots;  // case id -> material root id
};

}  // namespace qm::workbench::testing
