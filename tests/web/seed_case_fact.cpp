// Writes case facts the way an analysis of the materials would, for page
// tests that need facts with evidence: each fact is a candidate read from
// the case's materials, anchored on the page of a recognised material where
// its fragment stands, committed through the case domain's write gateway;
// then the case's active projection is built as a reader does when it finds
// none. Nothing is written to the domain tables by hand.
//
//   seed_case_fact <data root> <case id> <field path>=<value>@<fragment> ...
//
// The fragment is looked up in the recognised text of every page of every
// material of the case (white space ignored); the anchor keeps the text as
// it stands on that page. Prints one JSON line with what it wrote.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "case/case_domain/domain_patch.h"
#include "case/case_domain/gateway.h"
#include "case/case_domain/material_fragments.h"
#include "case/case_domain/projection.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "seed_support.h"

namespace fs = std::filesystem;
using namespace qm;
using core::Json;

namespace {

[[noreturn]] void die(const std::string& message) { seed::die("seed_case_fact", message); }

struct FactSpec {
    std::string field_path, value, fragment;
};

std::optional<FactSpec> parse_spec(std::string_view arg) {
    const auto eq = arg.find('=');
    const auto at = arg.rfind('@');
    if (eq == std::string_view::npos || at == std::string_view::npos || at < eq || eq == 0) return std::nullopt;
    FactSpec s{std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1, at - eq - 1)),
               std::string(arg.substr(at + 1))};
    if (s.value.empty() || core::is_blank(s.fragment)) return std::nullopt;
    return s;
}

int64_t current_revision(db::Connection& conn, const std::string& space, const std::string& case_id) {
    auto stmt = conn.prepare("SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ?1 AND case_file_id = ?2");
    if (!stmt) die(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) die(b.error().text());
    auto row = stmt->step();
    if (!row || !*row) die("the case " + case_id + " is not in this data space");
    const int64_t r = stmt->column_int64(0);
    stmt->reset();
    return r;
}

Json range_json(const case_domain::AnchorRange& r) { return Json{{"start", r.start}, {"end", r.end}}; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: seed_case_fact <data root> <case id> <field path>=<value>@<fragment> ...\n");
        return 2;
    }
    const fs::path root = argv[1];
    const std::string case_id = argv[2];
    std::vector<FactSpec> specs;
    for (int i = 3; i < argc; ++i) {
        auto s = parse_spec(argv[i]);
        if (!s) die(fmt::format("not <field path>=<value>@<fragment>: {}", argv[i]));
        specs.push_back(std::move(*s));
    }
    auto home = seed::open_seed_home("seed_case_fact", root);
    const auto& paths = home.paths;
    auto* database = &home.database;
    const auto* space = &home.space;
    const auto* principal = &home.principal;
    const case_domain::DomainWriteScope scope{*principal, *space};

    std::vector<case_domain::RecognisedMaterial> materials;
    int64_t revision = 0;
    {
        auto conn = database->acquire();
        if (!conn) die(conn.error().text());
        auto read = [&](std::string_view ref) -> std::expected<std::string, std::string> {
            auto text = core::read_file(paths.source_views_dir / std::string(ref));
            if (!text) return std::unexpected(text.error().text());
            return std::move(*text);
        };
        auto loaded = case_domain::load_recognised_materials(conn->get(), *space, case_id, read);
        if (!loaded) die(loaded.error());
        materials = std::move(*loaded);
        revision = current_revision(conn->get(), *space, case_id);
    }

    case_domain::DomainPatch patch;
    patch.target_case_id = case_id;
    patch.expected_revision = revision;
    patch.origin = case_domain::ChangeOrigin::corroborated_materials;
    case_domain::ObjectEvidenceMap per_fact;
    Json facts = Json::array();
    const auto extracted_at = std::chrono::system_clock::now();
    for (const auto& s : specs) {
        auto found = case_domain::locate_fragment(materials, s.fragment);
        if (!found) {
            std::string seen;
            for (const auto& m : materials)
                for (const auto& p : m.pages)
                    seen += fmt::format("\n  {} page {}: {}", m.relative_path, p.number,
                                        core::prefix_scalars(p.text, 120));
            die(fmt::format("no page of the case's recognised materials holds “{}”; read:{}", s.fragment, seen));
        }
        const auto a = case_domain::anchor_of_fragment(*found, "material-corroboration",
                                                       case_domain::EvidenceExtractorKind::tool, extracted_at);

        case_domain::FactAssertion f;
        f.id = core::new_uuid_v4();
        f.subject = "case";
        f.predicate = s.field_path;
        f.value = s.value;
        f.assertion_status = case_domain::AssertionStatus::candidate;
        f.confidence_basis = "案件材料原文所载";
        patch.changes.push_back(case_domain::DomainChange{f, std::nullopt});
        patch.evidence.push_back(a);
        per_fact.fact_assertions[f.id] = {a.id};
        facts.push_back(Json{{"factId", f.id},
                             {"fieldPath", s.field_path},
                             {"value", s.value},
                             {"anchor",
                              {{"id", a.id},
                               {"documentId", a.document_id},
                               {"relativePath", found->material->relative_path},
                               {"sourceViewRevision", a.source_view_revision},
                               {"pageNumber", found->page},
                               {"lineRange", range_json(found->lines)},
                               {"characterRange", range_json(found->characters)},
                               {"matchedFragment", a.matched_fragment}}}});
    }
    // Each change gets its one-time authority; an exact-evidence write
    // carries no staging binding.
    if (auto ok = case_domain::authorize_patch(scope, patch, case_domain::AuthorityGrant::System); !ok)
        die("authority refused: " + ok.error().text());

    case_domain::DomainCommitOutcome outcome;
    {
        auto txn = db::begin_immediate_transaction(*database);
        if (!txn) die("cannot begin the write: " + txn.error().text());
        auto committed = case_domain::commit_domain_patch(*txn, scope, patch, std::nullopt, per_fact);
        if (!committed) die("the gateway refused the patch: " + committed.error().text());
        if (auto done = txn->commit(); !done) die("commit failed: " + done.error().text());
        outcome = std::move(*committed);
    }
    // The case's first active projection, as a reader builds it when the
    // case has none.
    {
        auto txn = db::begin_immediate_transaction(*database);
        if (!txn) die("cannot begin the projection write: " + txn.error().text());
        auto built = case_domain::refresh_active_case_projection(txn->conn(), case_id, outcome.result_revision);
        if (!built) die("the projection was not built: " + built.error().text());
        if (auto done = txn->commit(); !done) die("commit failed: " + done.error().text());
    }
    Json out = Json{{"caseId", case_id},
                    {"operationId", outcome.operation_id},
                    {"baseRevision", outcome.base_revision},
                    {"resultRevision", outcome.result_revision},
                    {"facts", facts}};
    std::printf("%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return 0;
}
