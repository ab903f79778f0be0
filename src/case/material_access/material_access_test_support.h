// A case whose materials are real files, for the tests of this module.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "fs_test_support.h"
#include "case/material_access/material_access.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_test_support.h"

namespace qm::material_access {

// A case whose material root is a real folder: each material is a file
// there, linked, recognised into an active source view and sealed into an
// inventory scan the way the import and the rescan leave them.
class MaterialAccessTest : public materials::testing::SourceViewFixture {
protected:
    // The base SetUp runs first because the UPDATE below changes the material_roots row of
    // root_id; without that row it would match nothing and the case would not point at this
    // folder.
    void SetUp() override {
        SourceViewFixture::SetUp();
        // canonical() needs an existing path, so it is applied to the temporary folder before
        // "case" is appended and created. Symbolic links in the temporary path are resolved once
        // here, and the same spelling goes into the database.
        root = std::filesystem::canonical(dir.path()) / "case";
        std::filesystem::create_directories(root);
        // Source views are kept beside root, not under it, so they never lie among the case's own
        // materials.
        paths.source_views_dir = dir.path() / "source-views";
        std::filesystem::create_directories(paths.source_views_dir);
        exec("UPDATE material_roots SET canonical_path = '" + root.string() + "', display_path = '" + root.string() +
             "' WHERE id = '" + root_id + "'");
    }

    // What place() did for one material, kept so that seal() can write its inventory row and
    // recognise_again() can prepare another source view for the same document link and version.
    struct Placed {
        std::string link_id, relative_path, bytes, source_ref, sha;
        materials::CandidateInput candidate;  // without its text
    };

    // A new recognised version of the material (a higher source-view revision).
    void recognise_again(const Placed& p, const std::string& text) {
        // Works on a copy, so one Placed can be recognised several times. Apart from the text, the
        // copy keeps each value from place(), so the new view belongs to the same material.
        materials::CandidateInput in = p.candidate;
        in.text = text;
        auto c = materials::prepare_source_view_candidate(std::move(in));
        ASSERT_TRUE(c) << (c ? "" : c.error());
        auto v = materials::commit_source_view_activation(std::move(*db::begin_immediate_transaction(pool())),
                                                          std::move(*c));
        ASSERT_TRUE(v) << v.error().text();
    }

    // Writes the file, registers it, activates its source view and remembers it in placed. The
    // material enters no inventory until seal() runs, so a test places its files first and seals
    // afterwards.
    Placed place(const std::string& rel, const std::string& bytes, const std::string& text = "识别稿正文") {
        std::filesystem::create_directories((root / rel).parent_path());
        qm::testing::write_file(root / rel, bytes);
        Material m = add_material(rel, bytes);
        materials::CandidateInput in;
        in.text = text;
        in.source_views_dir = paths.source_views_dir;
        in.quality_state = "verified";
        in.data_space_id = space;
        in.content_version = {m.document_id, m.link_id, m.version_id, m.source_sha256};
        // The observation id is spelled here as the same source_ref that Placed carries and seal()
        // writes to the inventory item, which ties the view and the item to one observation.
        in.binding = {root_id, m.observation_id, std::nullopt, "material_observation:" + m.observation_id, rel};
        in.extraction_backend = "read_direct";
        in.material_path = root / rel;
        // Copied before in is moved away on the next line; recognise_again() starts from this
        // copy.
        materials::CandidateInput kept = in;
        auto c = materials::prepare_source_view_candidate(std::move(in));
        EXPECT_TRUE(c) << (c ? "" : c.error());
        auto v = materials::commit_source_view_activation(std::move(*db::begin_immediate_transaction(pool())),
                                                          std::move(*c));
        EXPECT_TRUE(v) << v.error().text();
        Placed p{m.link_id, rel, bytes, "material_observation:" + m.observation_id, m.source_sha256, kept};
        placed.push_back(p);
        return p;
    }

    // Seals the placed materials as they are on disk into scan `generation`.
    void seal(int64_t generation, materials::InventoryCompleteness completeness =
                                      materials::InventoryCompleteness::complete) {
        // Each call builds a new revision with its own id from the whole placed list, so a test
        // can seal again under another generation after changing files on disk.
        materials::InventoryRevisionInput in;
        in.revision_id = core::new_uuid_v4();
        in.data_space_id = space;
        in.case_file_id = case_id;
        in.material_root_id = root_id;
        in.scan_generation = generation;
        in.completeness = completeness;
        for (const auto& p : placed) {
            materials::ObservedInventoryItem i;
            // The last argument but one is the file name. For "docs/a.pdf" rfind gives 4 and
            // substr(5) gives "a.pdf"; without a slash npos + 1 wraps to 0 and the whole path is
            // the name.
            i.native_path = materials::NativeRelativePath{p.relative_path, p.relative_path,
                                                          p.relative_path.substr(p.relative_path.rfind('/') + 1),
                                                          materials::NativePathCodec::unix_bytes};
            // Size and hash are those from the time of place(), while identity and modification
            // time below are read from disk now. A file rewritten in between is therefore sealed
            // with its old content hash.
            i.byte_size = p.bytes.size();
            i.source_sha256 = p.sha;
            // What the walk would record of the file as it is on disk now.
            auto seen = materials::snapshot_file_identity(root / p.relative_path);
            // A file that can't be read still gets a row, with an identity made from its link id
            // so that two such rows differ, and a fixed time.
            i.file_identity = seen ? seen->file_identity : "linux:1:" + p.link_id;
            i.source_ref = p.source_ref;
            i.modified_at = seen && seen->modified_at ? *seen->modified_at : "1700000000000000000";
            // Keyed by relative path and read at sealing, so a test fills unsupported before it
            // calls seal().
            if (auto h = unsupported.find(p.relative_path); h != unsupported.end()) {
                i.handling_state = materials::HandlingState::unsupported;
                i.reason_code = h->second;
            }
            in.items.push_back(std::move(i));
        }
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto r = materials::seal_inventory_revision(txn->conn(), in);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(txn->commit());
    }

    // Returns the raw result, for tests that look at the error.
    AccessResult<MaterialAccessRecord> by_link(const std::string& link) {
        return match_material_in_current_inventory(pool(), space, MaterialReference{case_id, std::nullopt, link, std::nullopt});
    }
    // For tests that expect a match: a failure is recorded and an empty record returned, so the
    // test goes on to its next check.
    MaterialAccessRecord record(const std::string& link) {
        auto r = by_link(link);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r.value_or(MaterialAccessRecord{});
    }

    qm::testing::TempDir dir, outside;
    std::filesystem::path root;
    base::V5Paths paths;
    std::vector<Placed> placed;
    // Placed materials the scan holds as unsupported, with their reason.
    std::map<std::string, std::string> unsupported;
};

}  // namespace qm::material_access
