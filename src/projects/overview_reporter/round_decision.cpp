// Whether a round reads the whole catalog, only what changed since the last
// report, or calls no model at all. Any doubt makes the round full.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/hash.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_decision.h"

namespace qm::overview_reporter {

// Only the exact text "criminal" selects the criminal assistant; a missing classification or any
// other spelling takes the general one.
std::string_view case_overview_reporter_identity(const std::optional<std::string>& primary_classification) {
    return primary_classification && *primary_classification == "criminal" ? kCriminalReporterAssistant
                                                                            : kReporterAssistant;
}

// Both the current catalog and the base report's catalog entries go through this function, and a
// round inherits an item only when the two results are equal. Neither side may compute its
// identity in another way.
std::string case_overview_material_identity(const std::optional<std::string>& source_view_id,
                                            std::optional<int64_t> source_view_revision,
                                            const std::optional<std::string>& content_version_id) {
    std::string payload = source_view_id.value_or("");
    // The zero byte keeps field borders distinct. Without it, view "v1" at revision 2 and view "v"
    // at revision 12 would both begin "v12" and could give the same identity.
    payload += '\0';
    // A missing revision hashes the same as revision 0, and a missing id the same as an empty one.
    payload += source_view_revision ? std::to_string(*source_view_revision) : "0";
    payload += '\0';
    payload += content_version_id.value_or("");
    return domain_sha256_hex("case-overview-material-identity-v1", payload);
}

// Condenses the change items to what decide_dispositions needs. A kind not tested here, such as a
// plain move, adds nothing, so it does not by itself cause a document to be read again.
MaterialChangeSummary summarize_material_changes(const std::vector<ChangeItem>& items) {
    MaterialChangeSummary s;
    for (const auto& i : items) {
        if (i.kind == "added" || i.kind == "modified" || i.kind == "moved_modified") {
            if (i.source_ref) s.changed_source_refs.insert(*i.source_ref);
            if (i.relative_path) s.changed_relative_paths.insert(*i.relative_path);
        } else if (i.kind == "missing") {
            // Missing files are only flagged, not named, since they have no entry in the current
            // catalog to reread. The flag alone keeps a round from ending without a model call.
            s.has_missing = true;
        }
    }
    return s;
}

std::string_view to_text(Disposition d) {
    switch (d) {
        case Disposition::current_deep_read: return "current_deep_read";
        case Disposition::inherited_deep: return "inherited_deep";
        case Disposition::inherited_summary: return "inherited_summary";
        case Disposition::inherited_unread: return "inherited_unread";
        case Disposition::failed: return "failed";
    }
    return "failed";
}

// The two extra tools read the base report and the change set, which exist only in an incremental
// plan; a full round has neither and so is not granted them.
std::vector<std::string> round_tool_grant(bool incremental) {
    std::vector<std::string> tools{"list_case_docs", "read_case_doc", "find_in_document", "write_case_overview_report"};
    if (incremental) {
        tools.emplace_back("read_previous_case_overview_report");
        tools.emplace_back("read_case_overview_change_set");
    }
    return tools;
}

namespace {

// Every full decision is built here, so each one leaves its reason in the diagnostic log and
// carries no plan.
OverviewRoundDecision full(std::string reason) {
    base::append_diagnostic_log_line("[case-overview] 本轮走全量，原因=" + reason);
    return {OverviewRoundDecision::Kind::Full, std::move(reason), std::nullopt};
}

// All or nothing: one element that is not a string, as in ["a", 3], empties the whole set. The
// references it held are then found in no coverage set, and their documents are counted for
// rereading instead of being inherited on partial data.
std::set<std::string> parse_ref_set(const std::optional<std::string>& text) {
    std::set<std::string> out;
    if (!text) return out;
    try {
        const auto v = nlohmann::json::parse(*text);
        if (!v.is_array()) return {};
        for (const auto& e : v) {
            if (!e.is_string()) return {};
            out.insert(e.get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

std::optional<ConsumableBaseReport> read_base_report(db::Connection& c, std::string_view space,
                                                     std::string_view case_id) {
    // The joins tie the head to the one version that matches its report version, catalog id and
    // manifest hash together, and to that version's document body. If any of these disagree, no
    // row comes back and the round has no base. A stale report is still usable, as the changes
    // since then are what an incremental round works through.
    auto st = c.prepare(
        "SELECT h.id, v.id, v.report_version, d.body, v.body_sha256, v.catalog_id, v.catalog_manifest_sha256, "
        "v.created_at FROM case_overview_report_heads h "
        "JOIN case_overview_report_versions v ON v.report_head_id = h.id AND v.data_space_id = h.data_space_id "
        "AND v.report_version = h.current_report_version AND v.catalog_id = h.current_catalog_id "
        "AND v.catalog_manifest_sha256 = h.current_catalog_manifest_sha256 "
        "JOIN workbench_document_versions d ON d.document_id = v.workbench_document_id "
        "AND d.version = v.workbench_document_version "
        "WHERE h.data_space_id = ?1 AND h.case_file_id = ?2 AND h.freshness_state IN ('current', 'stale')");
    if (!st || !st->bind(1, space) || !st->bind(2, case_id)) return std::nullopt;
    auto step = st->step();
    if (!step || !*step) return std::nullopt;
    // The columns fill the struct by position, so the SELECT list and the order of the struct's
    // fields must change together.
    ConsumableBaseReport b{st->column_text(0), st->column_text(1), st->column_int64(2), st->column_text(3),
                           st->column_text(4), st->column_text(5), st->column_text(6), st->column_text(7)};
    // The body is hashed again, so a text that no longer matches its recorded hash is not built
    // upon.
    if (core::sha256_hex(b.body) != b.body_sha256) return std::nullopt;
    return b;
}

// True when the stance recorded with the base report's case elements names
// another side than the lawyer's stance now.
bool stance_changed(db::Pool& pool, db::Connection& c, std::string_view space, std::string_view case_id,
                    const ConsumableBaseReport& base) {
    auto stance = case_reads::read_lawyer_stance(c, space, case_id);
    (void)pool;
    // Without a current stance there is no side to compare, and the base report is kept.
    if (!stance || !*stance) return false;
    // Several projection rows may exist for one report version. The newest one counts, with rowid
    // settling rows of equal creation time.
    auto st = c.prepare(
        "SELECT case_elements_json FROM case_overview_host_projection_contracts WHERE data_space_id = ?1 AND "
        "case_file_id = ?2 AND report_version_id = ?3 AND contract_state = 'case_elements_present' "
        "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    if (!st || !st->bind(1, space) || !st->bind(2, case_id) || !st->bind(3, base.report_version_id)) return false;
    auto step = st->step();
    if (!step || !*step) return false;
    const auto text = st->column_optional_text(0);
    if (!text) return false;
    try {
        const auto v = nlohmann::json::parse(*text);
        if (!v.is_object() || !v.contains("our_side") || !v["our_side"].is_string()) return false;
        // The recorded side is normalized first, so that another spelling of the same side is not
        // taken for a change. A side that cannot be normalized does not count as a change.
        const auto side = case_reads::normalize_stance_side(v["our_side"].get<std::string>());
        return side && *side != (*stance)->our_side;
    } catch (const std::exception&) {
        return false;
    }
}

struct ChangeSetRow {
    std::string id, manifest_sha256;
    int64_t scan_generation = 0, ambiguous_count = 0;
};

}  // namespace

// Decides from its arguments alone, without touching the database. It assigns each catalog entry a
// disposition, counts rereads and inheritances, and then applies the limits. An incremental result
// carries only the dispositions; decide_case_overview_round adds the base report and the change
// set.
OverviewRoundDecision decide_dispositions(const JobSourceSet& current, const MaterialChangeSummary& summary,
                                          const BaseReadCoverage& base) {
    const auto& base_by_identity = base.item_ref_by_identity;
    const auto& deep = base.deep;
    const auto& summary_set = base.summary;
    const auto& unread = base.unread;
    // Counted before anything else because it is the denominator of the ratio limit below. With
    // nothing readable there is nothing to inherit or reread by, and the round is full.
    int64_t readable = 0;
    for (const auto& e : current.entries)
        if (e.processing_status == "ready" || e.processing_status == "partial") ++readable;
    if (readable == 0) return full("no_readable_material");

    // A catalog entry is tied to the change items by its file name: the
    // catalog's opaque references never equal the rescan's, and the changed
    // items' relative paths end in the file's name.
    std::set<std::string> changed_names;
    for (const auto& p : summary.changed_relative_paths) {
        // "contracts/2/lease.pdf" yields "lease.pdf"; a path without a slash is used whole.
        const auto cut = p.find_last_of('/');
        changed_names.insert(cut == std::string::npos ? p : p.substr(cut + 1));
    }

    std::vector<CatalogItemDisposition> dispositions;
    int64_t changed = 0, inherited = 0;
    for (const auto& e : current.entries) {
        CatalogItemDisposition d;
        d.catalog_item_ref = e.catalog_item_ref;
        d.file_name = e.file_name;
        d.source_ref = e.source_ref;
        d.content_identity = case_overview_material_identity(e.source_view_id, e.source_view_revision,
                                                             e.content_version_id);
        // Entries that failed or were excluded are listed in the plan but count neither as changed
        // nor as inherited, and they leave the loop before any name or identity comparison.
        if (e.processing_status == "failed" || e.processing_status == "excluded") {
            d.disposition = Disposition::failed;
            dispositions.push_back(std::move(d));
            continue;
        }
        const auto found = base_by_identity.find(d.content_identity);
        const bool named = changed_names.contains(e.file_name);
        // The rescan says the file changed, yet the catalog still holds the identity the base
        // report saw, so the two cannot be reconciled. Since only names are compared, an unchanged
        // file sharing its name with a changed one in another folder also leads here, which costs
        // a full round but never inherits outdated content.
        if (named && found != base_by_identity.end()) return full("changed_material_identity_not_refreshed");
        if (!named && found != base_by_identity.end()) {
            const std::string& ref = found->second;
            // The first set containing the reference wins: deep, then summary, then unread. A
            // known document found in none of them has no recorded coverage to inherit, so it is
            // read now.
            if (deep.contains(ref)) d.disposition = Disposition::inherited_deep;
            else if (summary_set.contains(ref)) d.disposition = Disposition::inherited_summary;
            else if (unread.contains(ref)) d.disposition = Disposition::inherited_unread;
            else d.disposition = Disposition::current_deep_read;
            // Only an inherited item points back to the base entry. The two identities are equal
            // by construction, because the lookup used this item's identity as its key.
            if (d.disposition != Disposition::current_deep_read) {
                d.base_catalog_item_ref = ref;
                d.base_content_identity = d.content_identity;
            }
        } else {
            d.disposition = Disposition::current_deep_read;
        }
        // A new document, a changed one and one without recorded coverage all count as changed, so
        // any of them moves the round towards the limits below.
        if (d.disposition == Disposition::current_deep_read) ++changed;
        else ++inherited;
        dispositions.push_back(std::move(d));
    }

    // If a file has gone missing, the round goes on even with nothing to reread. Zero changes pass
    // both limits, and the result is an incremental round whose entries are all inherited or
    // failed.
    if (changed == 0 && !summary.has_missing) {
        base::append_diagnostic_log_line("[case-overview] 本轮不调用模型，原因=no_content_change");
        return {OverviewRoundDecision::Kind::NoModelCall, "no_content_change", std::nullopt};
    }
    if (changed > 5) return full("too_many_changed_materials");
    // Exactly one fifth is still allowed: 1 changed of 5 readable is not above 1.0 and stays
    // incremental, while 1 of 4 exceeds 0.8 and goes full. The limit of five applies as well, so 6
    // of 100 is full although the ratio is low.
    if (static_cast<double>(changed) > 0.2 * static_cast<double>(readable)) return full("changed_ratio_above_threshold");

    base::append_diagnostic_log_line(
        fmt::format("[case-overview] 本轮走增量：重读 {} 份，继承 {} 份", changed, inherited));
    IncrementalRoundPlan plan;
    plan.dispositions = std::move(dispositions);
    return {OverviewRoundDecision::Kind::Incremental, {}, std::move(plan)};
}

// Gathers the base report, the changes since it and its read coverage, then leaves the choice to
// decide_dispositions. A failed query for change sets, change items, the base catalog or coverage
// ends in a full round with its own reason.
OverviewRoundDecision decide_case_overview_round(db::Pool& pool, std::string_view space, std::string_view case_id,
                                                 const JobSourceSet& current) {
    auto conn = pool.acquire();
    // The connection is held until the function returns, and `c` refers into it. Failing to get
    // one is reported like a missing base report.
    if (!conn) return full("no_consumable_base_report");
    auto& c = **conn;

    const auto base = read_base_report(c, space, case_id);
    if (!base) return full("no_consumable_base_report");
    // Checked before the changes are read: a report written for the other side cannot be inherited
    // from, even when no document has changed.
    if (stance_changed(pool, c, space, case_id, *base)) return full("lawyer_stance_changed");

    std::vector<ChangeSetRow> sets;
    {
        auto st = c.prepare(
            "SELECT id, manifest_sha256, scan_generation, ambiguous_count FROM case_material_change_sets "
            "WHERE data_space_id = ?1 AND case_file_id = ?2 AND created_at > ?3 "
            "ORDER BY scan_generation, created_at, id");
        // Only change sets recorded after the base report was created matter; earlier ones precede
        // the report.
        if (!st || !st->bind(1, space) || !st->bind(2, case_id) || !st->bind(3, base->created_at))
            return full("material_change_set_read_failed");
        while (true) {
            auto step = st->step();
            if (!step) return full("material_change_set_read_failed");
            if (!*step) break;
            sets.push_back({st->column_text(0), st->column_text(1), st->column_int64(2), st->column_int64(3)});
        }
    }
    // No recorded change set is not taken as proof that nothing changed. The outcome without a
    // model call therefore needs at least one set recorded since the base report.
    if (sets.empty()) return full("no_usable_material_change_set");
    // A single ambiguous move in any of the sets is enough, since it leaves open which earlier
    // document a file corresponds to.
    for (const auto& s : sets)
        if (s.ambiguous_count > 0) return full("ambiguous_moves");
    std::vector<ChangeItem> items;
    for (const auto& s : sets) {
        auto st = c.prepare(
            "SELECT kind, source_ref, relative_path, previous_relative_path FROM case_material_change_items "
            "WHERE change_set_id = ?1 AND data_space_id = ?2 ORDER BY kind, source_ref");
        if (!st || !st->bind(1, s.id) || !st->bind(2, space)) return full("material_change_item_read_failed");
        while (true) {
            auto step = st->step();
            // An error in the middle of the rows discards the items already collected. A shortened
            // list could hide a changed file and let its old reading be inherited.
            if (!step) return full("material_change_item_read_failed");
            if (!*step) break;
            items.push_back({st->column_text(0), st->column_optional_text(1), st->column_optional_text(2),
                             st->column_optional_text(3)});
        }
    }
    // Built over the items of all the sets together, so a file changed in an earlier scan still
    // counts when the latest scan does not mention it.
    const MaterialChangeSummary summary = summarize_material_changes(items);

    BaseReadCoverage coverage;
    auto& base_by_identity = coverage.item_ref_by_identity;
    {
        auto st = c.prepare(
            "SELECT catalog_item_ref, source_view_id, source_view_revision, content_version_id FROM "
            "case_overview_material_catalog_entries WHERE catalog_id = ?1 AND data_space_id = ?2 ORDER BY ordinal");
        if (!st || !st->bind(1, base->catalog_id) || !st->bind(2, space)) return full("base_catalog_unavailable");
        while (true) {
            auto step = st->step();
            if (!step) return full("base_catalog_unavailable");
            if (!*step) break;
            // If two base entries have the same identity, the one with the higher ordinal replaces
            // the earlier one, and its reference decides the coverage.
            base_by_identity[case_overview_material_identity(st->column_optional_text(1),
                                                             st->column_optional_int64(2),
                                                             st->column_optional_text(3))] = st->column_text(0);
        }
    }
    // An empty base catalog would make every current document look new, so the round is declared
    // full with the real reason.
    if (base_by_identity.empty()) return full("base_catalog_unavailable");

    {
        auto st = c.prepare(
            "SELECT deep_item_refs_json, summary_item_refs_json, unread_item_refs_json FROM "
            "case_overview_report_read_coverages WHERE report_version_id = ?1 AND data_space_id = ?2");
        if (!st || !st->bind(1, base->report_version_id) || !st->bind(2, space)) return full("base_coverage_unavailable");
        auto step = st->step();
        if (!step || !*step) return full("base_coverage_unavailable");
        // An absent or malformed column becomes an empty set here and does not stop the round; the
        // documents it would have covered are counted as changed.
        coverage.deep = parse_ref_set(st->column_optional_text(0));
        coverage.summary = parse_ref_set(st->column_optional_text(1));
        coverage.unread = parse_ref_set(st->column_optional_text(2));
    }

    OverviewRoundDecision d = decide_dispositions(current, summary, coverage);
    // `plan` is set only for an incremental decision, so the other kinds must return before it is
    // dereferenced below.
    if (d.kind != OverviewRoundDecision::Kind::Incremental) return d;
    d.plan->base = *base;
    // The sets are sorted by scan generation, so the last one is the latest. The plan names that
    // set alone, while `change_items` holds the items of all the sets read.
    d.plan->change_set_id = sets.back().id;
    d.plan->change_set_manifest_sha256 = sets.back().manifest_sha256;
    d.plan->change_set_scan_generation = sets.back().scan_generation;
    d.plan->change_items = std::move(items);
    return d;
}

}  // namespace qm::overview_reporter
