// One case material as the import leaves it, for the benchmarks: the rows of
// its file (document, link, content version, observation), an active source
// view read directly from its text, and its item for the inventory scan the
// caller seals.
#pragma once

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "case/materials/candidate_text.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_activation.h"

namespace qm::bench {

// Builds a case straight in the database instead of running an import. seed_litigation_case comes
// first, since its ids go into the fields of this struct and into first_inventory_scan. Each
// seed_case_material call then writes one file's rows, activates its source view and appends an
// item to that scan, which lives in memory until seal_inventory_scan commits it. The file at
// `original` must already be on disk with the content of `bytes_on_disk`, because the hash and
// size come from the string but the file identity from the disk. Failed steps end in die.
struct CaseMaterialSeed {
    std::string space, case_id, root_id;
    std::filesystem::path source_views_dir, original;
    std::string relative, name;
    std::string bytes_on_disk;  // the original as written
    std::string view_text;      // what the source view reads
    std::string created_at;     // an SQL literal
};

// The material's link id, with its inventory item added to `scan`.
inline std::string seed_case_material(db::V5Database& database, const CaseMaterialSeed& m,
                                      materials::InventoryRevisionInput& scan) {
    const std::string sha = core::sha256_hex(m.bytes_on_disk);
    // The ids are made up front, so that the rows can name one another in a single batch and the
    // source view and the inventory item can refer to them later.
    const std::string document = core::new_uuid_v4(), link = core::new_uuid_v4(), version = core::new_uuid_v4(),
                      observation = core::new_uuid_v4();
    // The identity in the rows is built from the new link id, so two materials do not share one.
    // The inventory item further down carries the identity read from the file itself.
    const std::string identity = "linux:file:" + link, size = std::to_string(m.bytes_on_disk.size());
    auto q = [](const std::string& s) { return "'" + s + "'"; };
    const std::string& t = m.created_at;
    // The rows go in from parent to child: the link names the document, the version names both,
    // and the observation names the link. `t` is not quoted, as it is already an SQL literal, and
    // `size` goes in as a number. The scan generation 1 is the one first_inventory_scan sets, so
    // the two must change together.
    const std::string sql =
        "INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES (" +
        q(document) + ", " + q(m.space) + ", " + q(sha) + ", " + q(core::sha256_hex(m.relative)) + ", " + t +
        "); INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
        "canonical_path, file_identity, linked_at) VALUES (" + q(link) + ", " + q(m.space) + ", " + q(document) +
        ", " + q(m.case_id) + ", " + q(m.original.string()) + ", " + q(m.original.string()) + ", " + q(identity) +
        ", " + t + "); INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, "
        "source_sha256, byte_size, stable_read_at, verification_state, created_at) VALUES (" + q(version) + ", " +
        q(m.space) + ", " + q(document) + ", " + q(link) + ", " + q(sha) + ", " + size + ", " + t + ", 'verified', " +
        t + "); INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, "
        "scan_generation, relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES (" +
        q(observation) + ", " + q(m.space) + ", " + q(m.root_id) + ", " + q(link) + ", 1, " + q(m.relative) + ", " +
        q(m.name) + ", " + q(identity) + ", " + size + ", 'accessible', " + t + ")";
    {
        // The block gives the connection back before the transaction below takes one from the
        // pool.
        auto conn = database.acquire();
        if (!conn) die("no connection");
        if (auto done = conn->get().exec(sql); !done) die("cannot seed: " + done.error().text());
    }

    materials::CandidateInput in;
    in.text = m.view_text;
    in.source_views_dir = m.source_views_dir;
    in.quality_state = "verified";
    in.data_space_id = m.space;
    // These are the ids and the hash just inserted, so the rows above must be in the database
    // before the view is activated.
    in.content_version = {document, link, version, sha};
    in.binding = {m.root_id, observation, std::nullopt, "material_observation:" + observation, m.relative};
    in.extraction_backend = "read_direct";
    in.material_path = m.original;
    // Preparation comes before the transaction is opened, so the write lock is not held while the
    // candidate is made. `in` is moved from here and must not be read afterwards.
    auto candidate = materials::prepare_source_view_candidate(std::move(in));
    if (!candidate) die("cannot prepare the source view: " + candidate.error());
    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) die("cannot open a transaction");
    // The transaction is handed over together with the candidate, so there is no commit in this
    // function and `txn` is spent after this line.
    auto view = materials::commit_source_view_activation(std::move(*txn), std::move(*candidate));
    if (!view) die("cannot activate the source view: " + view.error().text());

    materials::ObservedInventoryItem item;
    item.native_path =
        materials::NativeRelativePath{m.relative, m.relative, m.name, materials::NativePathCodec::unix_bytes};
    // Size and hash repeat the values in the content version row, so that the inventory and the
    // document agree on the same bytes.
    item.byte_size = m.bytes_on_disk.size();
    item.source_sha256 = sha;
    // Reads the real file, so this fails if the caller has not written the original yet.
    auto seen = materials::snapshot_file_identity(m.original);
    if (!seen) die("cannot read the identity of " + m.original.string());
    item.file_identity = seen->file_identity;
    item.modified_at = seen->modified_at;
    // The same reference is in the binding of the source view; it ties the item and the view to
    // one observation.
    item.source_ref = "material_observation:" + observation;
    // This changes the caller's scan in memory and writes nothing to the database.
    scan.items.push_back(std::move(item));
    return link;
}

// A personal data space with one litigation case titled `title` and its
// confirmed material root at `folder`; `t` is an SQL time literal.
struct SeededCase {
    // The ids the caller passes on: space, case_id and root_id fill the fields of the same name in
    // CaseMaterialSeed.
    std::string space, case_id, root_id, principal;
};

inline SeededCase seed_litigation_case(db::V5Database& database, const std::filesystem::path& folder,
                                       const std::string& title, const std::string& t) {
    SeededCase c{core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4()};
    // Again parents come first: the principal belongs to the space, the case names the principal
    // as its creator, and the root names the case as its owner. The folder serves as both display
    // path and canonical path, so it should be given in its final form.
    const std::string sql =
        "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + c.space + "', 'personal', " + t + ");"
        "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
        c.principal + "', '" + c.space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");"
        "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
        "created_by_principal_id, created_at, updated_at) VALUES ('" + c.case_id + "', '" + c.space + "', '" + title +
        "', 'litigation', 'litigation', 'civil_commercial', '" + c.principal + "', " + t + ", " + t + ");"
        "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
        "file_identity, confirmed_at, updated_at) VALUES ('" + c.root_id + "', '" + c.space + "', 'case', '" +
        c.case_id + "', '" + folder.string() + "', '" + folder.string() + "', 'linux:root:" + c.root_id + "', " + t +
        ", " + t + ")";
    auto conn = database.acquire();
    if (!conn) die("no connection");
    if (auto done = conn->get().exec(sql); !done) die("cannot seed the case: " + done.error().text());
    return c;
}

// The first, complete inventory scan of the case's root; materials add
// their items to it and `seal_inventory_scan` commits it.
inline materials::InventoryRevisionInput first_inventory_scan(const SeededCase& c) {
    // Touches no database; it copies the ids of the case into a new revision with no items yet.
    materials::InventoryRevisionInput scan;
    scan.revision_id = core::new_uuid_v4();
    scan.data_space_id = c.space;
    scan.case_file_id = c.case_id;
    scan.material_root_id = c.root_id;
    scan.scan_generation = 1;
    // Declared complete from the start, so the caller must add all materials before sealing.
    scan.completeness = materials::InventoryCompleteness::complete;
    return scan;
}

// Call it once, after the last seed_case_material: items appended later stay in memory. The scan
// is taken as const and is not changed.
inline void seal_inventory_scan(db::V5Database& database, const materials::InventoryRevisionInput& scan) {
    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) die("cannot open a transaction");
    // This call gets just the connection, not the transaction as in the activation above, so the
    // commit is left to this function.
    auto sealed = materials::seal_inventory_revision(txn->conn(), scan);
    if (!sealed) die("cannot seal the inventory: " + sealed.error().text());
    // Without this commit the sealed revision would not outlast the transaction.
    if (!txn->commit()) die("cannot commit the inventory");
}

}  // namespace qm::bench
