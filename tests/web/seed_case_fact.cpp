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

#include "base/paths.h"
#include "case_domain/domain_patch.h"
#include "case_domain/gateway.h"
#include "case_domain/projection.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/database.h"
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

struct Page {
    uint32_t number = 0;
    std::string text;
};

// One recognised material of the case at its current source view.
struct Material {
    std::string document_id, relative_path, source_sha256, extracted_text_sha256;
    int64_t source_view_revision = 0;
    std::string full_text;
    std::vector<Page> pages;
};

std::string read_verified(const fs::path& path, std::string_view expected_sha256, std::string_view what) {
    auto text = core::read_file(path);
    if (!text) die(fmt::format("{} unreadable: {}", what, text.error().text()));
    if (!expected_sha256.empty() && core::sha256_hex(*text) != expected_sha256)
        die(fmt::format("{} does not match its recorded hash", what));
    return std::move(*text);
}

std::vector<Material> load_materials(db::Connection& conn, const base::V5Paths& paths, const std::string& space,
                                     const std::string& case_id) {
    // The active source view of each live link, at the revision the case
    // registered for its document (the one anchors must name).
    auto stmt = conn.prepare(
        "SELECT l.document_id, r.source_view_revision, r.source_sha256, r.extracted_text_sha256, sv.id, "
        "sv.markdown_ref, p.text_sha256, "
        "coalesce((SELECT o.relative_path FROM material_observations o WHERE o.data_space_id = l.data_space_id "
        " AND o.document_link_id = l.id ORDER BY o.scan_generation DESC, o.observed_at DESC, o.id DESC LIMIT 1), '') "
        "FROM document_links l "
        "JOIN source_views sv ON sv.document_link_id = l.id AND sv.data_space_id = l.data_space_id AND sv.state = 'active' "
        "JOIN source_view_provenance p ON p.source_view_id = sv.id AND p.data_space_id = sv.data_space_id "
        "JOIN source_view_revisions r ON r.data_space_id = l.data_space_id AND r.case_file_id = l.case_file_id "
        " AND r.document_id = l.document_id AND r.source_view_revision = sv.revision "
        "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL "
        "AND r.source_view_revision = (SELECT max(x.source_view_revision) FROM source_view_revisions x "
        " WHERE x.data_space_id = l.data_space_id AND x.case_file_id = l.case_file_id AND x.document_id = l.document_id) "
        "ORDER BY 8, l.document_id");
    if (!stmt) die("cannot read the materials: " + stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) die(b.error().text());
    struct Row {
        Material m;
        std::string view_id, markdown_ref, text_sha256;
    };
    std::vector<Row> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) die("cannot read the materials: " + more.error().text());
        if (!*more) break;
        Row r;
        r.m.document_id = stmt->column_text(0);
        r.m.source_view_revision = stmt->column_int64(1);
        r.m.source_sha256 = stmt->column_text(2);
        r.m.extracted_text_sha256 = stmt->column_text(3);
        r.view_id = stmt->column_text(4);
        r.markdown_ref = stmt->column_text(5);
        r.text_sha256 = stmt->column_text(6);
        r.m.relative_path = stmt->column_text(7);
        rows.push_back(std::move(r));
    }
    stmt->reset();
    std::vector<Material> out;
    for (auto& r : rows) {
        r.m.full_text = read_verified(paths.source_views_dir / r.markdown_ref, r.text_sha256,
                                      "the recognised text of " + r.m.relative_path);
        auto pages = conn.prepare("SELECT page_number, text_ref, content_sha256 FROM source_view_pages "
                                  "WHERE source_view_id = ?1 AND data_space_id = ?2 AND text_ref IS NOT NULL "
                                  "ORDER BY page_number");
        if (!pages) die(pages.error().text());
        if (auto b = pages->bind_all(r.view_id, space); !b) die(b.error().text());
        for (;;) {
            auto more = pages->step();
            if (!more) die("cannot read the pages: " + more.error().text());
            if (!*more) break;
            Page p;
            p.number = static_cast<uint32_t>(pages->column_int64(0));
            p.text = read_verified(paths.source_views_dir / pages->column_text(1), pages->column_text(2),
                                   fmt::format("page {} of {}", p.number, r.m.relative_path));
            r.m.pages.push_back(std::move(p));
        }
        pages->reset();
        out.push_back(std::move(r.m));
    }
    return out;
}

// The byte span of `needle` in `text`, white space ignored on both sides.
std::optional<std::pair<size_t, size_t>> find_loosely(std::string_view text, std::string_view needle) {
    struct Char {
        char32_t c;
        size_t begin, end;
    };
    auto chars = [](std::string_view s) {
        std::vector<Char> v;
        for (size_t pos = 0; pos < s.size();) {
            auto step = core::decode_utf8_at(s, pos);
            if (step.length == 0) break;
            if (!core::is_unicode_whitespace(step.scalar)) v.push_back({step.scalar, pos, pos + step.length});
            pos += step.length;
        }
        return v;
    };
    const auto hay = chars(text), pat = chars(needle);
    if (pat.empty() || pat.size() > hay.size()) return std::nullopt;
    for (size_t i = 0; i + pat.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < pat.size() && hay[i + k].c == pat[k].c) ++k;
        if (k == pat.size()) return std::pair{hay[i].begin, hay[i + k - 1].end};
    }
    return std::nullopt;
}

struct Located {
    const Material* material = nullptr;
    uint32_t page = 0;
    std::string fragment;
    case_domain::AnchorRange lines, characters;
};

std::optional<Located> locate(const std::vector<Material>& materials, std::string_view needle) {
    for (const auto& m : materials) {
        for (const auto& p : m.pages) {
            auto span = find_loosely(p.text, needle);
            if (!span) continue;
            // Ranges count in the whole recognised text, where the page's
            // text stands as it was stored.
            const size_t page_at = m.full_text.find(p.text);
            if (page_at == std::string::npos) die(fmt::format("page {} of {} is not in its text", p.number, m.relative_path));
            const size_t begin = page_at + span->first, end = page_at + span->second;
            std::string_view full(m.full_text);
            auto line_of = [&](size_t byte) {
                return static_cast<uint32_t>(1 + std::count(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
            };
            Located l;
            l.material = &m;
            l.page = p.number;
            l.fragment = std::string(full.substr(begin, end - begin));
            l.lines = {line_of(begin), line_of(end - 1)};
            l.characters = {static_cast<uint32_t>(core::count_scalars(full.substr(0, begin))),
                            static_cast<uint32_t>(core::count_scalars(full.substr(0, end)))};
            return l;
        }
    }
    return std::nullopt;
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

    std::vector<Material> materials;
    int64_t revision = 0;
    {
        auto conn = database->acquire();
        if (!conn) die(conn.error().text());
        materials = load_materials(conn->get(), paths, *space, case_id);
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
        auto found = locate(materials, s.fragment);
        if (!found) {
            std::string seen;
            for (const auto& m : materials)
                for (const auto& p : m.pages)
                    seen += fmt::format("\n  {} page {}: {}", m.relative_path, p.number,
                                        core::prefix_scalars(p.text, 120));
            die(fmt::format("no page of the case's recognised materials holds “{}”; read:{}", s.fragment, seen));
        }
        case_domain::EvidenceAnchor a;
        a.id = core::new_uuid_v4();
        a.document_id = found->material->document_id;
        a.source_sha256 = found->material->source_sha256;
        a.extracted_text_sha256 = found->material->extracted_text_sha256;
        a.matched_fragment = found->fragment;
        a.extractor_id = "material-corroboration";
        a.extractor_kind = case_domain::EvidenceExtractorKind::tool;
        a.page_number = found->page;
        a.source_view_revision = found->material->source_view_revision;
        a.line_range = found->lines;
        a.character_range = found->characters;
        a.extracted_at = extracted_at;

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
