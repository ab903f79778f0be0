/*
 * Gathers what an archive volume states about one case into a single context. A readiness check
 * first resolves the data space and the case row; the reviewed projection, the overview, the
 * confirmed lawyers and the active procedures are then read in turn, and a failing read ends the
 * load with a worded error. The form fields are derived from all of these, and the procedure step
 * runs last because it corrects fields the earlier steps wrote. Sources are ranked throughout: a
 * weaker one fills a value only where the stronger ones left it empty, and conflicts become notes
 * instead of a silent choice.
 */
#include "casework/archive/archive_case_context.h"

#include <algorithm>
#include <set>

#include "case/case_domain/live_party.h"
#include "case/case_domain/projection.h"
#include "case/case_domain/vocabulary.h"
#include "casework/archive/archive_procedures.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"

namespace qm::archive {

namespace {

// One message for the cases the row query cannot tell apart: an unknown id, an archived case, or a
// case without a material root.
constexpr const char* kNoCase = "案件不存在，或尚未确认材料根目录";

// Shared gate of the public loaders. `space_out` is written as soon as the data space resolves,
// even if the row is then not found, so callers may use it only after a successful return.
std::expected<ArchiveCaseRow, std::string> ready_row(db::Pool& pool, std::string_view case_id,
                                                     std::string& space_out) {
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(space.error());
    space_out = *space;
    auto row = load_archive_case_row(pool, *space, case_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(kNoCase));
    // The first dereference opens the expected and the second the optional; both were checked
    // above.
    return std::move(**row);
}

// One procedure as read from the database. The label, level, docket, court, filing date and result
// are empty both for SQL NULL and for empty text.
struct ProcedureRow {
    std::string type_label, level_raw, domain, docket, court, filed, result, created_at;
    std::string lifecycle, attribution, assertion, origin;
    bool current = false, locked = false, result_null = true;
};

// The case's procedures whose latest status is active, in their order.
std::expected<std::vector<ProcedureRow>, std::string> load_procedure_rows(db::Pool& pool, std::string_view space,
                                                                         std::string_view case_id) {
    // The queries here run in a lambda returning DbResult, so that QM_TRY can leave early with the
    // database error and the function words it once, after the call.
    auto run = [&]() -> db::DbResult<std::vector<ProcedureRow>> {
        auto conn = QM_TRY(pool.acquire());
        // The subquery takes the newest status event, by revision and then by creation time. A
        // procedure without any event yields NULL there, which does not equal 'active', so it is
        // left out as well.
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT COALESCE(t.display_name, ''), COALESCE(p.legacy_level_raw, ''), p.domain, "
            "COALESCE(p.case_number_raw, ''), COALESCE(p.authority, ''), COALESCE(p.filed_at, ''), "
            "COALESCE(p.result_summary, ''), p.result_summary IS NULL, p.legacy_is_current, p.user_locked, "
            "p.lifecycle_state, p.work_attribution, p.assertion_status, p.origin, p.created_at "
            "FROM procedures p LEFT JOIN procedure_type_registry t ON t.id = p.procedure_type_id "
            "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND (SELECT e.state FROM domain_object_status_events e "
            "WHERE e.data_space_id = p.data_space_id AND e.case_file_id = p.case_file_id "
            "AND e.object_type = 'procedure' AND e.object_id = p.id "
            "ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1) = 'active' "
            "ORDER BY p.sequence, p.created_at, p.id"));
        QM_TRY(stmt.bind(1, space));
        QM_TRY(stmt.bind(2, case_id));
        std::vector<ProcedureRow> rows;
        while (QM_TRY(stmt.step())) {
            ProcedureRow r;
            // Columns are read by position, so these indexes must change together with the select
            // list. Index 7, for example, is the IS NULL test placed between the result text and
            // the current flag.
            r.type_label = stmt.column_text(0);
            r.level_raw = stmt.column_text(1);
            r.domain = stmt.column_text(2);
            r.docket = stmt.column_text(3);
            r.court = stmt.column_text(4);
            r.filed = stmt.column_text(5);
            r.result = stmt.column_text(6);
            r.result_null = stmt.column_int64(7) != 0;
            r.current = stmt.column_int64(8) != 0;
            r.locked = stmt.column_int64(9) != 0;
            r.lifecycle = stmt.column_text(10);
            r.attribution = stmt.column_text(11);
            r.assertion = stmt.column_text(12);
            r.origin = stmt.column_text(13);
            r.created_at = stmt.column_text(14);
            rows.push_back(std::move(r));
        }
        return rows;
    };
    auto rows = run();
    auto failed = [](case_domain::ProcedureDataError::Kind kind, std::string detail) {
        return std::unexpected("读取案件程序失败：" + case_domain::ProcedureDataError{kind, std::move(detail)}.text());
    };
    using K = case_domain::ProcedureDataError::Kind;
    if (!rows) return failed(K::Database, rows.error().text());
    auto one_of = [](const std::string& v, std::initializer_list<const char*> allowed) {
        for (const char* a : allowed) {
            if (v == a) return true;
        }
        return false;
    };
    auto fact = [](std::string detail) {
        return case_domain::FactProjectionError{case_domain::FactProjectionError::Kind::Corrupt, std::move(detail)}
            .text();
    };
    // The checks of a row in this order; the first that fails is reported.
    for (const ProcedureRow& r : *rows) {
        // One bad row fails the whole load; it is not skipped, because a missing procedure could
        // change which instance the volume is taken to be about. An empty value is not in the list
        // and fails too.
        if (!one_of(r.lifecycle, {"candidate", "in_progress", "suspended", "completed", "unknown"})) {
            return failed(K::Corrupt, "未知程序生命周期：" + r.lifecycle);
        }
        if (!one_of(r.attribution, {"firm_handled", "objective_background", "partial", "unknown"})) {
            return failed(K::Corrupt, "未知程序工作归属：" + r.attribution);
        }
        if (auto status = case_domain::parse_assertion_status(r.assertion); !status)
            return failed(K::Corrupt, fact(status.error()));
        if (auto origin = case_domain::parse_change_origin(r.origin); !origin)
            return failed(K::Corrupt, fact(origin.error()));
        // Parsed only to validate it; the parsed time is dropped.
        if (auto t = core::parse_rfc3339_detailed(r.created_at); !t) return failed(K::Corrupt, t.error().text());
    }
    return std::move(*rows);
}

// Our confirmed lawyers: confirmed (or locked) parties of our side that
// stand and whose role names a lawyer or defender, of an active procedure
// and an active party entity.
std::expected<std::vector<ArchiveLawyer>, std::string> load_confirmed_lawyers(db::Pool& pool, std::string_view space,
                                                                             std::string_view case_id) {
    auto run = [&]() -> db::DbResult<std::vector<ArchiveLawyer>> {
        auto conn = QM_TRY(pool.acquire());
        // Condition that an object's newest status event says 'active'. It reuses ?1 and ?2 of the
        // outer statement, so the data space and the case must stay bound to those numbers.
        const char* latest =
            "(SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = ?1 AND s.case_file_id = ?2 "
            "AND s.object_type = '%TYPE%' AND s.object_id = %ID% ORDER BY s.result_revision DESC, s.created_at DESC "
            "LIMIT 1) = 'active'";
        // Fills the template: `status_of("party_entity", "e.id")` compares object_type with
        // 'party_entity' and object_id with the column e.id. Both arguments become SQL text, so
        // pass literals only. The template must keep both placeholders, since `replace` throws
        // when `find` returns npos.
        auto status_of = [&](const std::string& type, const std::string& id) {
            std::string t = latest;
            t.replace(t.find("%TYPE%"), 6, type);
            t.replace(t.find("%ID%"), 4, id);
            return t;
        };
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT e.display_name, pp.representation FROM procedure_parties pp "
            "JOIN procedures p ON p.id = pp.procedure_id AND p.data_space_id = ?1 AND p.case_file_id = ?2 "
            "JOIN party_entities e ON e.id = pp.party_entity_id AND e.data_space_id = ?1 AND e.case_file_id = ?2 "
            "WHERE pp.data_space_id = ?1 AND pp.case_file_id = ?2 "
            "AND (pp.assertion_status = 'confirmed' OR pp.user_locked = 1) AND pp.is_our_side = 1 "
            "AND (pp.legal_role LIKE '%律师%' OR pp.legal_role LIKE '%辩护人%') AND " +
            status_of("party_entity", "e.id") + " AND " + case_domain::procedure_party_stands_sql("pp") +
            " ORDER BY e.display_name, pp.id"));
        QM_TRY(stmt.bind(1, space));
        QM_TRY(stmt.bind(2, case_id));
        // A lawyer entered in two procedures appears twice here; resolve_handling_lawyers later
        // merges equal names. A NULL representation stays an empty optional.
        std::vector<ArchiveLawyer> out;
        while (QM_TRY(stmt.step())) out.push_back({stmt.column_text(0), stmt.column_optional_text(1)});
        return out;
    };
    auto rows = run();
    if (!rows) return std::unexpected("读取本案已确认代理律师失败：" + rows.error().text());
    return std::move(*rows);
}

// The procedure's name: its type's label, its recorded level, or a name
// read from its kind.
std::string procedure_display_label(const ProcedureRow& r) {
    if (!core::is_blank(r.type_label)) return std::string(core::trim_unicode_whitespace(r.type_label));
    if (!core::is_blank(r.level_raw)) return std::string(core::trim_unicode_whitespace(r.level_raw));
    // Searches the domain text for an English or Chinese mark, case-sensitively. The order below
    // matters: "retrial_review" also contains "retrial", so testing the shorter mark first would
    // label a retrial review as a retrial.
    auto has = [&](std::string_view m) { return r.domain.find(m) != std::string::npos; };
    if (has("retrial_review")) return "再审审查";
    if (has("retrial") || has("再审")) return "再审";
    if (has("second") || has("二审")) return "二审";
    if (has("first") || has("一审")) return "一审";
    if (has("enforcement") || has("execution") || has("执行")) return "执行";
    if (has("arbitration") || has("仲裁")) return "仲裁";
    return "程序";
}

// Returns the first source that is present and not empty, or an empty string if there is none.
// Text of blanks alone counts as a value, so callers trim or test for blanks beforehand where that
// matters.
std::string first_of(std::initializer_list<std::optional<std::string>> sources) {
    for (const auto& s : sources) {
        if (s && !s->empty()) return *s;
    }
    return {};
}

// The overview document's body at the version the projection names.
std::expected<std::string, std::string> load_overview_body(db::Pool& pool, const ArchiveOverview& overview) {
    auto run = [&]() -> db::DbResult<std::string> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT body FROM workbench_document_versions WHERE document_id = ?1 AND version = ?2 LIMIT 1"));
        QM_TRY(stmt.bind(1, overview.document_id));
        QM_TRY(stmt.bind(2, overview.document_version));
        // A version without a row gives an empty body, not an error, so the load goes on without
        // the overview text.
        if (!QM_TRY(stmt.step())) return std::string();
        return stmt.column_text(0);
    };
    auto body = run();
    if (!body) return std::unexpected("读取案件总览正文失败：" + body.error().text());
    return std::move(*body);
}

// Case number, stage, court, filing date and result of the instance the
// volume is about, and the serialised procedure records; `fields` already
// holds the overview's and the reviewed data's values.
std::expected<void, std::string> derive_procedure_fields(ArchiveCaseContext& ctx, const std::vector<ProcedureRow>& rows,
                                                         const case_domain::CaseProjection* projection,
                                                         const OverviewRows& overview) {
    // Two parallel lists: `records` describes the instances, `results` holds what each may state
    // as its outcome.
    std::vector<ProcedureRecord> records;
    std::vector<ResultEntry> results;
    const ProcedureRow* current = nullptr;
    for (const ProcedureRow& r : rows) {
        // A procedure is settled once it is confirmed or locked by the user.
        const bool settled = r.assertion == "confirmed" || r.locked;
        ProcedureRecord rec{procedure_display_label(r), r.docket, r.court, r.filed, r.result, r.current};
        // The first row flagged current wins, in the order of the query; later flagged rows are
        // ignored here.
        if (r.current && !current) current = &r;
        // An unsettled procedure still gets an entry, but with no result, so its instance is known
        // to the final-result step while its unconfirmed outcome is withheld.
        std::optional<std::string> result;
        if (settled) result = r.result;
        results.push_back({rec.label, rec.docket, result});
        records.push_back(std::move(rec));
    }
    // Candidates in falling priority. The projection is asked twice: case_field_text comes first,
    // while case_field_text_any is only the last resort, after the current procedure and the
    // overview. A blank docket of the current procedure is passed as absent, since first_of would
    // otherwise accept blanks.
    const std::string docket_candidate = first_of(
        {case_field_text(projection, "case.case_number"),
         current && !core::is_blank(current->docket) ? std::optional(std::string(core::trim_unicode_whitespace(current->docket)))
                                                     : std::nullopt,
         case_element_text(overview, "trial_case_number"), case_element_text(overview, "enforcement_case_number"),
         case_field_text_any(projection, "case.case_number")});
    // Same ranking for the stage. The label of the current procedure is never empty, because
    // procedure_display_label ends in a fixed word, so with a current procedure the overview's
    // stage is not reached.
    const std::string stage_candidate =
        first_of({case_field_text(projection, "case.stage"),
                  current ? std::optional(procedure_display_label(*current)) : std::nullopt,
                  case_element_text(overview, "procedure_stage"), case_field_text_any(projection, "case.stage")});
    // The court of the current procedure is not among these sources; courts of procedures come in
    // through `top` further down.
    const std::string authority_candidate =
        first_of({case_field_text(projection, "case.authority"), case_element_text(overview, "authority"),
                  case_field_text_any(projection, "case.authority")});

    // A case number the overview reports for an instance no procedure
    // carries still counts for the volume.
    if (auto reported = case_element_text(overview, "trial_case_number");
        reported && stage_level_from_text(*reported) &&
        std::none_of(records.begin(), records.end(), [&](const ProcedureRecord& r) { return r.docket == *reported; })) {
        // The added record has no filing date, and its result entry is absent, so it can raise the
        // instance without stating an outcome. The docket comparison above is exact: a number
        // written differently counts as a new instance.
        const std::string label = case_element_text(overview, "procedure_stage").value_or("");
        records.push_back({label, *reported, authority_candidate, "", "", false});
        results.push_back({label, *reported, std::nullopt});
    }
    core::Json serialised = core::Json::array();
    for (const ProcedureRecord& rec : records) {
        // The level read from the docket outranks the one read from the label. If neither text
        // yields a level, the record stays at rank 1.
        int rank = 1;
        if (auto l = stage_level_from_text(rec.docket)) {
            rank = *l;
        } else if (auto ll = stage_level_from_text(rec.label)) {
            rank = *ll;
        }
        std::string result;
        for (const ResultEntry& e : results) {
            if (e.docket == rec.docket) {
                if (e.result) result = *e.result;
                break;
            }
        }
        serialised.push_back(core::Json{{"rank", rank}, {"docket", rec.docket}, {"court", rec.court},
                                        {"filed", rec.filed}, {"result", result}});
    }
    // Serialising may throw; the exception is turned into the error text this function returns, so
    // callers handle one kind of failure.
    try {
        ctx.fields["__procedure_records"] = core::to_json_text(serialised);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("受案信息读取失败：") + e.what());
    }

    // Taken as a pair: if either the docket or the stage label is known, both come from `top`,
    // even when the other is empty. With a stage label but no docket, the case number stays empty
    // instead of borrowing a candidate that may belong to another instance.
    const TopLevelFields top = top_level_procedure_fields(records);
    std::string stage_notes;
    if (!top.docket.empty() || !top.stage_label.empty()) {
        ctx.case_number = top.docket;
        ctx.stage = top.stage_label;
        stage_notes = top.notes;
    } else {
        ctx.case_number = docket_candidate;
        // Here the stage is chosen together with the docket candidate, so that the two are weighed
        // against each other.
        const StageChoice choice = stage_label_by_docket(stage_candidate, docket_candidate);
        ctx.stage = choice.label;
        stage_notes = choice.note;
    }
    apply_stage_choice(ctx.fields, ctx.stage, stage_notes);

    // Both levels are optional, and two absent ones compare equal. The candidates therefore count
    // as the same instance when neither text names a level.
    const auto level_of_stage = stage_level_from_text(ctx.stage);
    const auto level_of_candidate = stage_level_from_text(stage_candidate);
    // On a conflict the court from `top` is taken even if blank, which keeps the candidate from
    // hiding the disagreement. Otherwise the candidate court is used only if it fits the chosen
    // stage: with the stage at level 2 and the candidate at level 1, the authority is not set.
    if (top.court_conflict || !core::is_blank(top.court)) {
        ctx.authority = top.court;
    } else if (top.stage_label.empty() || level_of_stage == level_of_candidate) {
        ctx.authority = authority_candidate;
    }
    // The conflict is recognised by the wording of the note from top_level_procedure_fields, so
    // that phrase must stay the same in both places. A conflicting date is removed and replaced by
    // a notice.
    if (top.notes.find("立案日期不一致") != std::string::npos) {
        ctx.fields.erase("filed_on");
        ctx.fields["__filed_on_conflict"] = "同一归档审级的立案日期不一致，请核对。";
    } else if (!top.filed.empty()) {
        ctx.fields["filed_on"] = top.filed;
    } else if (level_of_stage != level_of_candidate) {
        // The date already in the fields came with the candidate stage. At a different level it
        // would describe another instance, so it is dropped; at the same level it stays.
        ctx.fields.erase("filed_on");
    }
    // The received date is copied into the context only when no `__received_on_source` entry
    // accompanies it.
    if (!ctx.fields.contains("__received_on_source")) {
        if (auto it = ctx.fields.find("received_on"); it != ctx.fields.end()) ctx.received_on = it->second;
    }
    // Works on `results`, which by now includes unsettled procedures and a number added from the
    // overview, both without an outcome.
    const TopLevelResult final = final_result_at_top_level(results);
    ctx.final_result = final.result;
    ctx.final_result_note = final.note;
    ctx.top_instance_dockets = final.dockets;
    ctx.top_instance_rank = final.level;
    return {};
}

// The settled procedures, as the form derivation reads them.
std::vector<ProcedureRecord> settled_procedures(const std::vector<ProcedureRow>& rows) {
    std::vector<ProcedureRecord> out;
    for (const ProcedureRow& r : rows) {
        if (r.assertion == "confirmed" || r.locked) {
            // The filing date is deliberately left empty for the form derivation; the filing date
            // of the volume is settled in derive_procedure_fields.
            out.push_back({procedure_display_label(r), r.docket, r.court, "", r.result, r.current});
        }
    }
    return out;
}

}  // namespace

// Keeps the representation texts that contain a word for a law firm, trimmed but otherwise whole.
// The set drops duplicates and sorts by bytes, so the result does not depend on the order of the
// lawyers.
std::vector<std::string> law_firms_from_lawyers(const std::vector<ArchiveLawyer>& lawyers) {
    std::set<std::string> firms;
    for (const ArchiveLawyer& l : lawyers) {
        if (!l.representation) continue;
        const std::string text(core::trim_unicode_whitespace(*l.representation));
        if (text.find("律师事务所") != std::string::npos || text.find("律所") != std::string::npos) firms.insert(text);
    }
    return {firms.begin(), firms.end()};
}

// Joins the distinct, non-blank names and their firms. Because of the set, a lawyer listed for two
// procedures counts once and raises no note about several lawyers.
HandlingLawyers resolve_handling_lawyers(const std::vector<ArchiveLawyer>& lawyers, std::string_view default_name) {
    std::set<std::string> names;
    for (const ArchiveLawyer& l : lawyers) {
        if (!core::is_blank(l.name)) names.insert(std::string(core::trim_unicode_whitespace(l.name)));
    }
    HandlingLawyers out;
    // Without a confirmed name, the default name appears only inside a note asking for
    // verification. It is never put into `lawyers`, and with a blank default the result is
    // entirely empty.
    if (names.empty()) {
        if (!core::is_blank(default_name)) {
            out.note = "待核验：默认律师资料「" + std::string(core::trim_unicode_whitespace(default_name)) +
                       "」尚未确认为本案承办律师。";
        }
        return out;
    }
    // The separator is added only before the second and later entries: names A and B give "A、B", a
    // single name stays as it is.
    for (const std::string& n : names) out.lawyers += (out.lawyers.empty() ? "" : "、") + n;
    for (const std::string& f : law_firms_from_lawyers(lawyers)) out.law_firm += (out.law_firm.empty() ? "" : "、") + f;
    if (names.size() > 1) out.note = "本案已确认多位我方承办律师，按名单保留，不作任意选择。";
    return out;
}

// Has three outcomes: an error when the query fails, an empty optional when no row matches, and
// the row otherwise.
std::expected<std::optional<ArchiveCaseRow>, std::string> load_archive_case_row(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_id) {
    auto run = [&]() -> db::DbResult<std::optional<ArchiveCaseRow>> {
        auto conn = QM_TRY(pool.acquire());
        // The inner join drops a case that has no material root. With several roots, the one
        // updated last is used, and the higher id decides a tie.
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT c.title, c.primary_classification, c.created_at, r.canonical_path FROM case_files c "
            "JOIN material_roots r ON r.data_space_id = c.data_space_id AND r.owner_kind = 'case' "
            "AND r.owner_id = c.id WHERE c.data_space_id = ?1 AND c.id = ?2 AND c.archived_at IS NULL "
            "ORDER BY r.updated_at DESC, r.id DESC LIMIT 1"));
        QM_TRY(stmt.bind(1, data_space_id));
        QM_TRY(stmt.bind(2, case_id));
        if (!QM_TRY(stmt.step())) return std::optional<ArchiveCaseRow>();
        return std::optional<ArchiveCaseRow>(
            ArchiveCaseRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
    };
    auto row = run();
    if (!row) return std::unexpected("读取案件归档上下文失败：" + row.error().text());
    return std::move(*row);
}

// Makes the same check the context load begins with and discards the row, so callers can test a
// case cheaply without reading its projection or overview.
std::expected<void, std::string> ensure_archive_case_ready(db::Pool& pool, std::string_view case_id) {
    std::string space;
    auto row = ready_row(pool, case_id, space);
    if (!row) return std::unexpected(row.error());
    return {};
}

// Any failing read returns an error and no partial context. A missing projection or overview is
// not a failure; the derivations then work with a null pointer or with empty rows.
std::expected<ArchiveCaseContext, std::string> load_archive_case_context(db::Pool& pool, std::string_view case_id,
                                                                         const ArchiveContextSources& sources) {
    std::string space;
    auto row = ready_row(pool, case_id, space);
    if (!row) return std::unexpected(row.error());
    ArchiveCaseContext ctx;
    ctx.case_file_id = std::string(case_id);
    ctx.material_root = row->canonical_path;
    ctx.title = row->title;
    ctx.classification = row->primary_classification;
    std::optional<case_domain::CaseProjection> projection;
    {
        // The block ends the life of this connection before the steps below acquire their own, so
        // the load does not hold both at once.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("读取案件归档投影失败：" + conn.error().text());
        auto loaded = case_domain::load_active_case_projection_json(conn->get(), case_id);
        if (!loaded) return std::unexpected("读取案件归档投影失败：" + loaded.error().text());
        projection = std::move(*loaded);
    }
    if (projection) {
        // Reviewed values replace those of the case row, but a blank one leaves the row's value in
        // place.
        if (!core::is_blank(projection->title)) ctx.title = std::string(core::trim_unicode_whitespace(projection->title));
        if (!core::is_blank(projection->primary_classification)) {
            ctx.classification = std::string(core::trim_unicode_whitespace(projection->primary_classification));
        }
    }
    // Points into `projection`, which must not be moved or reset while the derivations below use
    // it.
    const case_domain::CaseProjection* reviewed = projection ? &*projection : nullptr;
    std::optional<ArchiveOverview> overview;
    // The overview source is optional. If it is not set or finds nothing, the load continues; if
    // it fails, the load fails.
    if (sources.overview) {
        auto loaded = sources.overview(pool, space, case_id);
        if (!loaded) return std::unexpected("读取案件总览投影失败：" + loaded.error());
        overview = std::move(*loaded);
    }
    const OverviewRows no_rows;
    // A reference either into `overview` or to the empty rows, so both must live until the context
    // is complete.
    const OverviewRows& rows = overview ? overview->rows : no_rows;
    if (overview) {
        auto body = load_overview_body(pool, *overview);
        if (!body) return std::unexpected(body.error());
        ctx.overview_markdown = std::move(*body);
    }
    auto lawyers = load_confirmed_lawyers(pool, space, case_id);
    if (!lawyers) return std::unexpected(lawyers.error());
    // Taken from the confirmed lawyers alone, before contacts from the overview may enter the
    // chosen list below.
    ctx.confirmed_law_firms = law_firms_from_lawyers(*lawyers);
    const std::vector<ArchiveLawyer> chosen =
        choose_lawyer_list(*lawyers, overview ? our_lawyers_from_contacts(rows) : std::vector<ArchiveLawyer>{});
    std::string default_name;
    // A source that is not set and one that returns no name both lead to an empty default, which
    // resolve_handling_lawyers passes over without a note.
    if (sources.default_lawyer_name) {
        default_name = std::string(core::trim_unicode_whitespace(sources.default_lawyer_name().value_or("")));
    }
    const HandlingLawyers handling = resolve_handling_lawyers(chosen, default_name);
    ctx.lawyers = handling.lawyers;
    ctx.law_firm = handling.law_firm;
    ctx.lawyer_note = handling.note;
    auto procedures = load_procedure_rows(pool, space, case_id);
    if (!procedures) return std::unexpected(procedures.error());
    // Picks the first current procedure, by the same rule as derive_procedure_fields; the two must
    // agree, or the form fields and the stage would describe different procedures.
    const ProcedureRow* current = nullptr;
    for (const ProcedureRow& r : *procedures) {
        if (r.current) {
            current = &r;
            break;
        }
    }
    DerivedCaseFields derived =
        derive_archive_form_fields(reviewed, rows, current ? procedure_display_label(*current) : std::string(),
                                   settled_procedures(*procedures), ctx.lawyers, ctx.classification, ctx.title);
    ctx.cause = derived.cause;
    ctx.parties = derived.parties;
    ctx.client = derived.client;
    ctx.opponent = derived.opponent;
    ctx.our_side = derived.our_side;
    ctx.claim_amount = derived.claim_amount;
    ctx.case_status = derived.case_status;
    ctx.handling_judge = derived.handling_judge;
    // This assignment replaces the whole map, so nothing may be written to the fields earlier. It
    // also needs the client and opponent set above. The derived values are then laid over it, and
    // empty ones do not erase what the overview supplied.
    ctx.fields = overview_projection_fields(rows, ctx.client, ctx.opponent);
    overlay_nonempty_fields(ctx.fields, derived.fields);
    // The overview's firms are consulted only if the handling lawyers gave none. A single firm is
    // adopted with a request to check it; with two or more, the name stays blank and the note says
    // that none was chosen.
    if (overview && core::is_blank(ctx.law_firm)) {
        const OverviewLawFirm firm = our_law_firm_from_contacts(rows);
        if (firm.names.size() == 1) {
            ctx.law_firm = firm.names.front();
            ctx.fields["__law_firm_source"] = "律所名来自总览里已标明为我方的律师事务所，请核对。";
        } else if (firm.names.size() > 1) {
            ctx.fields["__law_firm_source"] = "总览里的我方律所有多条，未自动选择。";
        }
    }
    // Must come after the fields are filled: it overwrites or erases the filing date and copies
    // the received date from them.
    if (auto done = derive_procedure_fields(ctx, *procedures, reviewed, rows); !done) {
        return std::unexpected(done.error());
    }
    return ctx;
}

// Goes through the same gate, so an archived case or one without a root gives an error and not an
// empty path.
std::expected<std::string, std::string> load_archive_case_root(db::Pool& pool, std::string_view case_id) {
    std::string space;
    auto row = ready_row(pool, case_id, space);
    if (!row) return std::unexpected(row.error());
    return std::move(row->canonical_path);
}

}  // namespace qm::archive
