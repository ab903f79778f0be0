// A data space with one case, its material root, a document linked into it
// with a verified content version and an observation, in the business
// database the tests of this module share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "case/materials/candidate_text.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_activation.h"

namespace qm::materials::testing {

// Has no TearDown: rows stay in the shared database, and tests keep apart because SetUp draws
// fresh ids for each. The SQL is put together from plain strings, so a path, name or value passed
// in must not contain a single quote.
class SourceViewFixture : public ::testing::Test {
protected:
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static db::Pool& pool() { return database().pool(); }

    // A derived fixture that overrides this must call it first, since the helpers below write the
    // ids drawn here into their rows.
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        case_id = core::new_uuid_v4();
        root_id = core::new_uuid_v4();
        // Parents go in before the rows that name them: the space, then its principal, then the
        // case, then the root owned by the case. The root's path is just a string here, and no
        // folder is created for it.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kT + "');"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "');"
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" +
             principal + "', '" + kT + "', '" + kT + "');"
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root_id + "', '" + space + "', 'case', '" +
             case_id + "', '/cases/" + case_id + "', '/cases/" + case_id + "', 'linux:root:" + root_id + "', '" + kT +
             "', '" + kT + "')");
    }

    struct Material {
        std::string document_id, link_id, version_id, observation_id, relative_path, source_sha256, text_sha256;
    };

    // A document at `relative_path` with a verified version and an
    // observation of scan generation `generation`.
    Material add_material(const std::string& relative_path, const std::string& source_bytes = "bytes",
                          const std::string& text = "text", int generation = 1,
                          std::optional<std::string> path_on_disk = std::nullopt, const std::string& file_name = "f",
                          std::optional<std::string> file_identity = std::nullopt) {
        Material m;
        m.document_id = core::new_uuid_v4();
        m.link_id = core::new_uuid_v4();
        m.version_id = core::new_uuid_v4();
        m.observation_id = core::new_uuid_v4();
        m.relative_path = relative_path;
        m.source_sha256 = core::sha256_hex(source_bytes);
        // The relative path is mixed in, so two materials with the same text still get different
        // text hashes: the default text at a.pdf is hashed as "text", a newline and "a.pdf". The
        // value is thus not the hash of the text alone.
        m.text_sha256 = core::sha256_hex(text + "\n" + relative_path);
        const std::string identity = file_identity.value_or("linux:file:" + m.link_id);
        // Without path_on_disk the link points at a path below /cases that this method does not
        // create. Pass a real path when the code under test is to open the file.
        const std::string path = path_on_disk.value_or("/cases/" + case_id + "/" + relative_path);
        // Document, link, version and observation are written in this order because each names ids
        // of the rows before it. The byte_size of 5 is fixed: it fits the default "bytes" and does
        // not follow a longer source_bytes.
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             m.document_id + "', '" + space + "', '" + m.source_sha256 + "', '" + m.text_sha256 + "', '" + kT + "');"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + m.link_id + "', '" + space + "', '" + m.document_id + "', '" +
             case_id + "', '" + path + "', '" + path + "', '" + identity + "', '" + kT + "');"
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + m.version_id + "', '" + space +
             "', '" + m.document_id + "', '" + m.link_id + "', '" + m.source_sha256 + "', 5, '" + kT +
             "', 'verified', '" + kT + "');"
             "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
             "relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES ('" +
             m.observation_id + "', '" + space + "', '" + root_id + "', '" + m.link_id + "', " +
             std::to_string(generation) + ", '" + relative_path + "', '" + file_name + "', '" + identity + "', 5, 'accessible', '" +
             kT + "')");
        return m;
    }

    // For the target "document", `value` is a link id and the exclusion is not recursive. For
    // another target it is a relative path, and the exclusion is recursive.
    std::string add_exclusion(const std::string& target, const std::string& value, const std::string& state = "active",
                              std::string source = "user", const std::string& reason = "user_excluded",
                              const std::string& created_at = "2026-01-02T00:00:00+00:00") {
        const std::string id = core::new_uuid_v4();
        const bool doc = target == "document";
        // Overrides the caller's source, so a suggested exclusion is stored as coming from the AI.
        // It has to run before the next lines, which look at the source.
        if (state == "suggested") source = "ai_suggest";
        const std::string p = "'" + principal + "'";
        // Fills two columns at once, who confirmed and when, so they are set or null together. An
        // active ai_suggest exclusion gets both; a user's own, or one still suggested, gets NULL,
        // NULL.
        const std::string confirmed = source == "ai_suggest" && state == "active" ? p + ", '" + created_at + "'" : "NULL, NULL";
        const std::string revoked = state == "revoked" ? p + ", '" + created_at + "'" : "NULL, NULL";
        exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, document_link_id, "
             "relative_path, recursive, source, state, reason_code, created_by_principal_id, "
             "confirmed_by_principal_id, confirmed_at, revoked_by_principal_id, revoked_at, created_at, updated_at) "
             "VALUES ('" + id + "', '" + space + "', '" + root_id + "', '" + target + "', " +
             (doc ? "'" + value + "'" : "NULL") + ", " + (doc ? "NULL" : "'" + value + "'") + ", " +
             (doc ? "0" : "1") + ", '" + source + "', '" + state + "', '" + reason + "', " + p + ", " + confirmed +
             ", " + revoked + ", '" + created_at + "', '" + created_at + "')");
        return id;
    }

    void revoke_exclusion(const std::string& id) {
        // The revision goes up together with the state, so a reader that remembers the old number
        // can tell that the exclusion changed.
        exec("UPDATE material_exclusions SET state = 'revoked', revision = revision + 1, revoked_by_principal_id = '" +
             principal + "', revoked_at = '" + std::string(kT) + "' WHERE id = '" + id + "'");
    }

    // Takes several statements separated by semicolons, as SetUp and add_material pass them.
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // Answers the first column of the first row, so the query must yield one; count(*) does so
    // even when nothing matches. The checks are EXPECT because GoogleTest's ASSERT macros cannot
    // be used in a function that returns a value.
    int64_t scalar(const std::string& sql) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto stmt = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(stmt) << stmt.error().text();
        auto row = stmt->step();
        // `row` is false when the step failed, `*row` when the query had no row; both count as a
        // test failure.
        EXPECT_TRUE(row && *row) << sql;
        return stmt->column_int64(0);
    }

    // Like scalar, but for a text column. A plain SELECT that matches nothing fails the test here
    // instead of answering an empty string.
    std::string text(const std::string& sql) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto stmt = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(stmt) << stmt.error().text();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        return stmt->column_text(0);
    }

    // Material `m`, whose original is at `material_path`, read directly into
    // an active source view of `text`.
    void activate_read_direct_view(const std::filesystem::path& source_views_dir, const Material& m,
                                   const std::filesystem::path& material_path, const std::string& text) {
        CandidateInput in;
        in.text = text;
        in.source_views_dir = source_views_dir;
        in.quality_state = "verified";
        in.data_space_id = space;
        // The order here is document, link, version, hash. The content version of a
        // ProductionRequest starts with the version and the space instead, so the two lists cannot
        // be copied from one another.
        in.content_version = {m.document_id, m.link_id, m.version_id, m.source_sha256};
        in.binding = {root_id, m.observation_id, std::nullopt, "material_observation:" + m.observation_id,
                      m.relative_path};
        in.extraction_backend = "read_direct";
        in.material_path = material_path;
        auto c = prepare_source_view_candidate(std::move(in));
        EXPECT_TRUE(c) << (c ? "" : c.error());
        // The transaction is moved into the activation, so nothing is left to commit here.
        // add_readable_view differs: it lends its connection to the sealing step and commits by
        // itself.
        auto v = commit_source_view_activation(std::move(*db::begin_immediate_transaction(database().pool())),
                                               std::move(*c));
        EXPECT_TRUE(v) << v.error().text();
    }

    // A material at `relative_path` whose file (under `files_dir`) is read
    // directly into an active source view of `text`; answers its link id.
    std::string add_active_view(const std::filesystem::path& source_views_dir, const std::filesystem::path& files_dir,
                                const std::string& relative_path, const std::string& text) {
        // The uuid gives each material its own source hash, even when path and text repeat.
        const std::string bytes = "bytes " + core::new_uuid_v4();
        Material m = add_material(relative_path, bytes);
        // The file's name on disk is a uuid and has nothing to do with relative_path. add_material
        // is not told of it, so the link keeps its /cases path and just the candidate input knows
        // the real file.
        const auto on_disk = files_dir / "m" / core::new_uuid_v4();
        std::filesystem::create_directories(on_disk.parent_path());
        // Must write the same bytes that add_material hashed, or the file would no longer match
        // its recorded source hash.
        EXPECT_TRUE(core::atomic_replace_file(on_disk, bytes));
        activate_read_direct_view(source_views_dir, m, on_disk, text);
        return m.link_id;
    }

    // A material as the import leaves it: its original at `relative_path`
    // in a real case folder under `files_dir` (the material root moves
    // there), recognised into an active source view of `text`, and sealed
    // with every material placed so far into a new complete inventory scan.
    // Answers its link id.
    // With `as_on_disk` the link and its observation carry the file's own
    // name and identity.
    std::string add_readable_view(const std::filesystem::path& source_views_dir,
                                  const std::filesystem::path& files_dir, const std::string& relative_path,
                                  const std::string& text, bool as_on_disk = false) {
        const auto folder = files_dir / "case";
        std::filesystem::create_directories((folder / relative_path).parent_path());
        // Moves the root on the first call of a test and leaves it alone later. Pass the same
        // files_dir in later calls, since the loop below looks for the earlier files in this
        // folder too.
        if (readable_.empty())
            exec("UPDATE material_roots SET canonical_path = '" + folder.string() + "', display_path = '" +
                 folder.string() + "' WHERE id = '" + root_id + "'");
        const std::string bytes = "bytes " + core::new_uuid_v4();
        EXPECT_TRUE(core::atomic_replace_file(folder / relative_path, bytes));
        std::optional<std::string> identity;
        std::string file_name = "f";
        // Otherwise `identity` stays empty and add_material makes one up from the link id, which
        // differs from the identity the scan below reads from disk.
        if (as_on_disk) {
            auto seen = snapshot_file_identity(folder / relative_path);
            EXPECT_TRUE(seen);
            if (seen) identity = seen->file_identity;
            file_name = (folder / relative_path).filename().string();
        }
        Material m = add_material(relative_path, bytes, "text", 1, (folder / relative_path).string(), file_name, identity);
        activate_read_direct_view(source_views_dir, m, folder / relative_path, text);
        // Has to come before the scan is built, so that the new file is part of it. Materials
        // placed by add_material or add_active_view alone are not in this list and so not in the
        // scan.
        readable_.push_back({relative_path, m.source_sha256, "material_observation:" + m.observation_id, bytes.size()});

        InventoryRevisionInput scan;
        scan.revision_id = core::new_uuid_v4();
        scan.data_space_id = space;
        scan.case_file_id = case_id;
        scan.material_root_id = root_id;
        // The number of files placed serves as the generation: the first call seals generation 1
        // with one item, the second generation 2 with two. The observation written above stays at
        // generation 1.
        scan.scan_generation = static_cast<int64_t>(readable_.size());
        scan.completeness = InventoryCompleteness::complete;
        // Each scan is marked complete, so it lists the earlier files again and not just the new
        // one.
        for (const auto& r : readable_) {
            ObservedInventoryItem i;
            // The file name is what follows the last slash: "a/b.pdf" gives "b.pdf". Without a
            // slash, rfind answers npos, npos + 1 wraps to 0, and the whole path is the name.
            i.native_path = NativeRelativePath{r.relative_path, r.relative_path,
                                               r.relative_path.substr(r.relative_path.rfind('/') + 1),
                                               NativePathCodec::unix_bytes};
            i.byte_size = r.byte_size;
            i.source_sha256 = r.source_sha256;
            // Read from disk again for each file, so identity and time are those of the real file
            // whatever as_on_disk says.
            auto seen = snapshot_file_identity(folder / r.relative_path);
            EXPECT_TRUE(seen);
            if (seen) {
                i.file_identity = seen->file_identity;
                i.modified_at = seen->modified_at;
            }
            i.source_ref = r.source_ref;
            scan.items.push_back(std::move(i));
        }
        // Opened after activate_read_direct_view has given its own transaction away: an immediate
        // transaction takes SQLite's write lock, and two of them cannot be open at once.
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto sealed = seal_inventory_revision(txn->conn(), scan);
        EXPECT_TRUE(sealed) << sealed.error().text();
        EXPECT_TRUE(txn->commit());
        return m.link_id;
    }

    // A plain const char*: next to a string literal in a + chain it has to be wrapped in
    // std::string, because two pointers cannot be added.
    static constexpr const char* kT = "2026-01-01T00:00:00+00:00";
    std::string space, principal, case_id, root_id;

private:
    struct Readable {
        std::string relative_path, source_sha256, source_ref;
        uint64_t byte_size = 0;
    };
    // Starts empty in each test, as GoogleTest builds a new fixture object for each, and so the
    // generations start at 1 again.
    std::vector<Readable> readable_;
};

}  // namespace qm::materials::testing
