// Gives an imported enforcement case what its execution workspace reads and
// no page of the program writes yet: a confirmed, current enforcement
// procedure with its parties, enforcement title and one monetary obligation,
// a voucher among the case's materials, a receipt of the old ledger, an
// overview naming the procedure stage, and award notices the debtor won
// with their hits recorded as the bid radar records them. The rows of other
// subsystems are written past their guards, as their own writers keep them.
//
//   seed_execution_workspace <data root> <case id> baseline <creditor> <debtor>
//     prints: <procedure id> <obligation id> <debtor identity key>
//   seed_execution_workspace <data root> <case id> debtor <name> <entity kind>
//     one more confirmed 被执行人 of the case's enforcement procedure
//   seed_execution_workspace <data root> <case id> stage <procedure stage>
//   seed_execution_workspace <data root> <case id> legacy <paid on> <amount in fen>
//     prints: the receipt's id
//   seed_execution_workspace <data root> <case id> awards <identity key> <debtor> <title> ...
//     prints: the number of hits recorded
//   seed_execution_workspace <data root> <case id> leads <debtor> <related enterprise> found|twice|failing
//     one start of the lead research in a workbench run of the case; the
//     enterprise search finds <debtor> once (found, failing) or as two
//     enterprises of that name (twice); a summary names one business anomaly
//     and <related enterprise> (found) or fails with HTTP 503 (failing);
//     prints: the research run's id
//   seed_execution_workspace <data root> <case id> lead-state <run id> <state>
//     puts the research run back into <state>, as a research still under way
//     keeps it
//   seed_execution_workspace <data root> <case id> contacts <JSON array of party rows>
//     a current overview whose trusted projection lists those party rows
//   seed_execution_workspace <data root> <case id> lookup-snapshot <name> <masked credential> <queried at>
//     the stored enforcement information lookup of one person, as an
//     earlier run of the program left it: 失信 with one case, 限高 not
//     reached before the verification wait ran out, 执行案件 without records
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/lead_research.h"
#include "enforcement/execution_leads/lead_tool.h"
#include "seed_support.h"

using namespace qm;

namespace {

constexpr const char* kProgram = "seed_execution_workspace";

// Runs `statements` in one transaction with the triggers of `tables` set
// aside and foreign keys and checks off, then puts them back.
void write_past_guards(db::Connection& conn, const std::vector<std::string>& tables,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& statements) {
    // Holds each trigger's name and its CREATE TRIGGER text. The text is what puts the trigger
    // back, so it has to be read before the drops below remove it from sqlite_master.
    std::vector<std::pair<std::string, std::string>> triggers;
    {
        // Triggers are picked by tbl_name, compared exactly with the names in `tables`. A trigger
        // on a table left out of that list stays in force during the inserts, so a statement's
        // target table belongs in it. A table named twice would record its triggers twice, and the
        // second DROP of the same name would fail.
        auto st = conn.prepare_uncached("SELECT name, sql, tbl_name FROM sqlite_master WHERE type = 'trigger'");
        if (!st) seed::die(kProgram, st.error().text());
        for (;;) {
            auto row = st->step();
            if (!row) seed::die(kProgram, row.error().text());
            if (!*row) break;
            for (const auto& t : tables)
                if (st->column_text(2) == t) triggers.emplace_back(st->column_text(0), st->column_text(1));
        }
    }
    // A failed statement ends the program at whatever step it is. Between BEGIN and COMMIT that
    // leaves nothing behind: SQLite rolls an unfinished transaction back, schema changes included,
    // so the dropped triggers return and the new rows do not stay.
    const auto exec = [&](const std::string& sql) {
        if (auto done = conn.exec(sql); !done) seed::die(kProgram, sql + ": " + done.error().text());
    };
    // SQLite ignores this switch inside a transaction, so it comes before BEGIN. With it off a row
    // may refer to one inserted later in the list, or to no row at all, as the fresh document id
    // in seed_baseline's document_links row does.
    exec("PRAGMA foreign_keys = OFF");
    // This sets CHECK constraints aside and nothing more: NOT NULL and UNIQUE still hold, so a
    // statement must fill the required columns, and a repeated key still ends the program.
    exec("PRAGMA ignore_check_constraints = ON");
    // The drops, the rows and the triggers' return share one transaction, so another connection
    // does not see the tables without their triggers. IMMEDIATE takes the write lock here rather
    // than at the first change.
    exec("BEGIN IMMEDIATE");
    for (const auto& t : triggers) exec("DROP TRIGGER " + t.first);
    for (const auto& [sql, values] : statements) {
        auto st = conn.prepare_uncached(sql);
        if (!st) seed::die(kProgram, sql + ": " + st.error().text());
        // SQLite counts parameters from 1, so values[0] is bound to ?1. The values are strings; a
        // number is therefore written as a literal in the SQL or passed through CAST. One value
        // may serve several columns, as ?6 does for created_at and updated_at of a procedure.
        for (size_t i = 0; i < values.size(); ++i)
            if (auto b = st->bind(static_cast<int>(i + 1), values[i]); !b) seed::die(kProgram, b.error().text());
        // A single step runs an INSERT to its end. A result row would be ignored, so the list
        // suits statements that return none.
        if (auto r = st->step(); !r) seed::die(kProgram, sql + ": " + r.error().text());
    }
    // The triggers come back after the last insert, so they do not judge the seeded rows, and
    // before COMMIT, so the tables are not left without them.
    for (const auto& t : triggers) exec(t.second);
    exec("COMMIT");
    // Both switches belong to the connection, not to the transaction, and the connection came from
    // the pool: left as they were, its next user would write unchecked. Turning them back on does
    // not examine rows already stored, so the seeded rows stay even where they refer to nothing.
    exec("PRAGMA ignore_check_constraints = OFF");
    exec("PRAGMA foreign_keys = ON");
}

// Makes the ids first, so that the rows can name one another, and hands the inserts to
// write_past_guards as one list, which stores them together or not at all. The creditor is stored
// as a natural person and the debtor as a legal person whatever their names say; seed_debtor takes
// the kind from its caller.
void seed_baseline(seed::SeedHome& home, const std::string& case_id, const std::string& creditor,
                   const std::string& debtor) {
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    const std::string now = core::now_rfc3339(), ds = home.space, who = home.principal;
    // debtor_id is the party itself, debtor_party the row that gives that party its role in the
    // procedure. The one op marks the rows as the work of a single operation; no row is inserted
    // for the operation, which works because foreign keys are off.
    const std::string procedure = core::new_uuid_v4(), op = core::new_uuid_v4(), title = core::new_uuid_v4(),
                      obligation = core::new_uuid_v4(), creditor_id = core::new_uuid_v4(),
                      debtor_id = core::new_uuid_v4(), debtor_party = core::new_uuid_v4(),
                      link = core::new_uuid_v4(), view = core::new_uuid_v4();
    using S = std::vector<std::string>;
    // The rows form a chain: the obligation names the title and the procedure, and the title names
    // the document link and its source view. The title's source_view_revision and the view's
    // revision are both 1 and have to change together. The obligation's 10000 minor units of CNY
    // are 100 yuan.
    write_past_guards(
        conn->get(),
        {"procedures", "domain_object_status_events", "case_focus_events", "party_entities", "procedure_parties",
         "enforcement_titles", "enforcement_obligations", "document_links", "source_views", "case_material_metadata"},
        {
            {"INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "case_number_raw, authority, legacy_is_current, lifecycle_state, work_attribution, assertion_status, "
             "origin, user_locked, confirmed_by_principal_id, created_operation_id, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, 'enforcement', 'enforcement', 1, '(2026)沪0101执100号', '上海市黄浦区人民法院', 1, "
             "'in_progress', 'firm_handled', 'confirmed', 'user', 1, ?4, ?5, ?6, ?6)",
             S{procedure, ds, case_id, who, op, now}},
            {"INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
             "state, operation_id, result_revision, created_at) VALUES (?1, ?2, ?3, 'procedure', ?4, 'active', ?5, "
             "1000, ?6)",
             S{core::new_uuid_v4(), ds, case_id, procedure, op, now}},
            {"INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, "
             "result_revision, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1000, ?6)",
             S{core::new_uuid_v4(), ds, case_id, procedure, op, now}},
            {"INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (?1, ?2, ?3, 'natural_person', ?4, ?5, ?6)",
             S{creditor_id, ds, case_id, creditor, op, now}},
            {"INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (?1, ?2, ?3, 'legal_person', ?4, ?5, ?6)",
             S{debtor_id, ds, case_id, debtor, op, now}},
            {"INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
             "legal_role, assertion_status, user_locked, created_operation_id, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, '申请执行人', 'confirmed', 1, ?6, ?7)",
             S{core::new_uuid_v4(), ds, case_id, procedure, creditor_id, op, now}},
            {"INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
             "legal_role, assertion_status, user_locked, created_operation_id, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, '被执行人', 'confirmed', 1, ?6, ?7)",
             S{debtor_party, ds, case_id, procedure, debtor_id, op, now}},
            {"INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES (?1, ?2, ?3, ?4, '/seed/银行回单.pdf', '/seed/银行回单.pdf', ?5, ?6)",
             S{link, ds, core::new_uuid_v4(), case_id, "seed:" + link, now}},
            {"INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, row_revision, created_at, activated_at) "
             "VALUES (?1, ?2, ?3, ?4, 'active', 'seed.md', 'verified', 1, 1, ?5, ?5)",
             S{view, ds, link, core::new_uuid_v4(), now}},
            {"INSERT INTO case_material_metadata (data_space_id, case_file_id, document_link_id, display_name, "
             "category, revision, created_at, updated_at) VALUES (?1, ?2, ?3, '银行回单', '证据材料', 1, ?4, ?4)",
             S{ds, case_id, link, now}},
            {"INSERT INTO enforcement_titles (id, data_space_id, case_file_id, procedure_id, instrument_kind, "
             "display_name, instrument_number, effective_state, effective_on, document_link_id, source_view_id, "
             "source_view_revision, review_state, confirmed_by_principal_id, revision, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, 'judgment', '民事判决书', '(2025)沪0101民初1号', 'effective', '2025-12-01', ?5, "
             "?6, 1, 'confirmed', ?7, 1, ?8, ?8)",
             S{title, ds, case_id, procedure, link, view, who, now}},
            {"INSERT INTO enforcement_obligations (id, data_space_id, case_file_id, original_minor, currency, "
             "source_revision, created_at, procedure_id, title_id, obligation_label, review_state, "
             "confirmed_by_principal_id, revision, updated_at) "
             "VALUES (?1, ?2, ?3, 10000, 'CNY', 1, ?4, ?5, ?6, '借款本金', 'confirmed', ?7, 1, ?4)",
             S{obligation, ds, case_id, now, procedure, title, who}},
        });
    // Three words divided by spaces. The third joins case-party: to the id of the
    // procedure_parties row, not of the party_entities row; the awards command takes it as its
    // identity key.
    std::printf("%s %s case-party:%s\n", procedure.c_str(), obligation.c_str(), debtor_party.c_str());
}

// A receipt as the ledger kept it before receipts were confirmed: no
// procedure, channel or kind of its own.
void seed_legacy_receipt(seed::SeedHome& home, const std::string& case_id, const std::string& paid_on,
                         const std::string& amount_minor) {
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    const std::string id = core::new_uuid_v4(), now = core::now_rfc3339();
    // The amount arrives as text and CAST makes it a number: 12345 is stored as 12345 fen, which
    // is 123.45 yuan. CAST stops at the first character that does not belong to a whole number, so
    // 12.50 would be stored as 12 and a text without leading digits as 0. The caller has to pass
    // whole fen.
    write_past_guards(conn->get(), {"execution_repayments"},
                      {{"INSERT INTO execution_repayments (id, data_space_id, case_file_id, paid_on, amount_minor, note, "
                        "created_by_principal_id, revision, created_at, updated_at, channel, performance_kind, "
                        "confirmation_state) VALUES (?1, ?2, ?3, ?4, CAST(?5 AS INTEGER), '旧账本录入', ?6, 1, ?7, ?7, "
                        "'unspecified', 'other', 'legacy_unreviewed')",
                        {id, home.space, case_id, paid_on, amount_minor, home.principal, now}}});
    std::printf("%s\n", id.c_str());
}

// A current overview of the case whose case elements name `stage` as its
// procedure stage, as the overview's projection would record it.
void seed_overview_stage(seed::SeedHome& home, const std::string& case_id, const std::string& stage) {
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    const std::string now = core::now_rfc3339(), head = core::new_uuid_v4(), projection = core::new_uuid_v4();
    // Each string has the 64 characters of a SHA-256 written in hex. What counts is that rows
    // describing the same thing carry the same one: a is the catalog manifest in both head and
    // projection, b the report body in both projection and contract.
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    // Going through Json quotes and escapes the stage, so a stage of 终本 gives
    // {"procedure_stage":"终本"} and a quotation mark in the argument cannot break the stored text.
    const std::string elements = core::Json{{"procedure_stage", stage}}.dump();
    using S = std::vector<std::string>;
    // The stage is kept in the contract row's case_elements_json; the projection's own payload is
    // empty, with a row count of 0. The rows have to agree on the head and projection ids, the
    // report version (seed-rv, 1) and the document version (seed-doc, 1), so a change to one of
    // these values is a change to several statements.
    write_past_guards(
        conn->get(),
        {"case_overview_report_heads", "case_overview_host_projections", "case_overview_host_projection_contracts"},
        {
            {"INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
             "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
             "projection_state, revision, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, 'seed-ws', 'seed-doc', 1, 'current', 'cat', ?4, 'current', 1, ?5, ?5)",
             S{head, home.space, case_id, a, now}},
            {"INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
             "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
             "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, status, "
             "payload_json, payload_sha256, row_count, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, 1, 'seed-rv', 1, 'generated', 'cat', ?5, 'seed-doc', 1, ?6, 'host_rule', "
             "'case_overview_section_seven_v1', 'generated_unconfirmed', '{}', ?7, 0, ?8, ?8)",
             S{projection, home.space, case_id, head, a, b, c, now}},
            {"INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, case_file_id, "
             "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
             "contract_state, case_elements_json, case_elements_sha256, ignored_key_count, rule_version, created_at) "
             "VALUES (?1, ?2, ?3, 'seed-rv', 1, 'seed-doc', 1, ?4, 'case_elements_present', ?5, ?6, 0, "
             "'case_overview_case_elements_v1', ?7)",
             S{projection, home.space, case_id, b, elements, d, now}},
        });
}

// Stores the same kind of head and projection as seed_overview_stage, but with a receipt in place
// of the contract and with the parties as projection rows of their own. The elements of the array
// are stored as given; their fields are not looked at.
void seed_contacts(seed::SeedHome& home, const std::string& case_id, const std::string& rows_json) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // array either, so one check catches both before the database is touched. An empty array
    // passes and leaves a projection without parties.
    const core::Json rows = core::Json::parse(rows_json, nullptr, false);
    if (!rows.is_array()) seed::die(kProgram, "contacts: not a JSON array");
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    const std::string now = core::now_rfc3339(), head = core::new_uuid_v4(), projection = core::new_uuid_v4();
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    using S = std::vector<std::string>;
    // The receipt repeats what the head and the projection say: head revision 1, body b, payload
    // c, the same report and document versions. The projection's row_count comes from the array's
    // size, so it matches the rows added below.
    std::vector<std::pair<std::string, S>> statements = {
        {"INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
         "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
         "projection_state, revision, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 'seed-ws', 'seed-doc', 1, 'current', 'cat', ?4, 'current', 1, ?5, ?5)",
         S{head, home.space, case_id, a, now}},
        {"INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
         "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
         "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, status, "
         "payload_json, payload_sha256, row_count, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, 1, 'seed-rv', 1, 'generated', 'cat', ?5, 'seed-doc', 1, ?6, 'host_rule', "
         "'case_overview_section_seven_v1', 'generated_unconfirmed', '{}', ?7, CAST(?8 AS INTEGER), ?9, ?9)",
         S{projection, home.space, case_id, head, a, b, c, std::to_string(rows.size()), now}},
        {"INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
         "projection_id, report_head_id, head_revision, report_version_id, report_version, workbench_document_id, "
         "workbench_document_version, body_sha256, projection_payload_sha256, provenance_kind, rule_version, "
         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'seed-rv', 1, 'seed-doc', 1, ?6, ?7, 'host_rule', "
         "'case_overview_section_seven_v1', ?8)",
         S{core::new_uuid_v4(), home.space, case_id, projection, head, b, c, now}},
    };
    // Position in the array gives a party its place: of two parties the first becomes party-0 with
    // ordinal 0, the second party-1 with ordinal 1, and row_count is 2. The row ids are new on
    // each run.
    for (size_t i = 0; i < rows.size(); ++i)
        statements.push_back(
            {"INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
             "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, 'party_contacts', ?4, CAST(?5 AS INTEGER), ?6, ?7, 'active', ?8, ?8)",
             S{projection, home.space, core::new_uuid_v4(), fmt::format("party-{}", i), std::to_string(i),
               rows[i].dump(), std::string(64, 'e'), now}});
    write_past_guards(conn->get(),
                      {"case_overview_report_heads", "case_overview_host_projections",
                       "case_overview_host_projection_receipts", "case_overview_host_projection_rows"},
                      statements);
}

// Stores the result of a lookup without running one. The name and the masked credential go in as
// passed, so the caller does the masking; queried_at is the caller's too and may lie in the past,
// while created_at is the present time.
void seed_lookup_snapshot(seed::SeedHome& home, const std::string& case_id, const std::string& name,
                          const std::string& masked, const std::string& queried_at) {
    using core::Json;
    const std::string run = core::new_uuid_v4(), now = core::now_rfc3339();
    // The three pages cover three different outcomes. A total of 0 means no records where the
    // status is ok, as for zhcx, but says nothing about the person where it is
    // verification-timeout, as for xgl; a reader has to look at the status first.
    const Json pages = Json::array(
        {Json{{"page", "shixin"}, {"label", "失信"}, {"status", "ok"}, {"total", 1}, {"truncated", false},
              {"rows", Json::array({Json{{"caseNo", "（2025）京0105执1234号"},
                                         {"filedAt", "2025-05-06"},
                                         {"court", "北京市朝阳区人民法院"}}})}},
         Json{{"page", "xgl"}, {"label", "限高"}, {"status", "verification-timeout"}, {"total", 0},
              {"truncated", false}, {"rows", Json::array()}},
         Json{{"page", "zhcx"}, {"label", "执行案件"}, {"status", "ok"}, {"total", 0}, {"truncated", false},
              {"rows", Json::array()}}});
    // The name, masked credential, run id and query time stand both in this payload and in columns
    // of the row. Both are filled from the same variables, which keeps the two copies equal.
    Json payload = Json::object();
    payload["personName"] = name;
    payload["subjectKind"] = "natural_person";
    payload["idCardMasked"] = masked;
    payload["runId"] = run;
    payload["queriedAt"] = queried_at;
    payload["pages"] = pages;
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    // ?3 fills person_key as well as person_name, so a person is keyed here by the bare name. The
    // organisation code is NULL because the subject is a natural person.
    write_past_guards(conn->get(), {"enforcement_lookup_person_snapshots"},
                      {{"INSERT INTO enforcement_lookup_person_snapshots (case_file_id, data_space_id, person_key, "
                        "person_name, id_card_masked, run_id, queried_at, payload_json, created_at, updated_at, "
                        "subject_kind, org_code_masked) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?8, "
                        "'natural_person', NULL)",
                        {case_id, home.space, name, masked, run, queried_at, payload.dump(), now}}});
}

// Makes one award notice and one hit for each title. The notices go in by a plain insert, with the
// triggers and checks of bid_awards in force, and the hits through the program's own function. No
// transaction spans the loop, so a failure at a later title leaves the earlier ones stored.
void seed_awards(seed::SeedHome& home, const std::string& case_id, const std::string& key, const std::string& debtor,
                 const std::vector<std::string>& titles) {
    int recorded = 0;
    for (size_t i = 0; i < titles.size(); ++i) {
        const std::string award = core::new_uuid_v4(), now = core::now_rfc3339();
        {
            // The inner block gives the connection back before the hit is recorded, since that
            // call is handed the database and not this connection.
            auto conn = home.database.acquire();
            if (!conn) seed::die(kProgram, conn.error().text());
            // The award's id is also part of its source_url, so two notices with the same title
            // still have different addresses. Packages count from 1: the first title gets 包1. The
            // amount of 5000000 cents is 50,000 yuan.
            auto done = conn->get().execute(
                "INSERT INTO bid_awards (id, source_id, source_url, title, package_no, purchaser_name, winner_name, "
                "award_amount_cents, award_date, first_seen_at, last_seen_at) "
                "VALUES (?1, 'ccgp', ?2, ?3, ?4, '某区教育局', ?5, 5000000, '2026-03-01', ?6, ?6)",
                award, "https://www.ccgp.gov.cn/cggg/" + award + ".htm", titles[i], fmt::format("包{}", i + 1), debtor,
                now);
            if (!done) seed::die(kProgram, done.error().text());
        }
        // The hit names the award inserted just above, so the order matters. The debtor's name is
        // both the notice's winner_name and the name given here, in keeping with a match by name.
        auto hit = execution_leads::record_execution_award_hit(
            home.database, execution_leads::NewAwardHit{home.space, case_id, key, debtor, award,
                                                        execution_leads::AwardMatchBasis::name, "radar", now});
        if (!hit) seed::die(kProgram, hit.error());
        // A call can succeed and still yield false; such a hit is not counted, so the printed
        // number may be smaller than the number of titles.
        recorded += *hit ? 1 : 0;
    }
    std::printf("%d\n", recorded);
}

// The research's own tool in a live workbench run of the case, over
// scripted enterprise answers; the run then ends as a finished turn would.
void seed_lead_research(seed::SeedHome& home, const std::string& case_id, const std::string& debtor,
                        const std::string& related, const std::string& answers) {
    // The word is checked before anything is written, because the scripted answers below test for
    // twice and failing and would treat an unknown word like found.
    if (answers != "found" && answers != "twice" && answers != "failing")
        seed::die(kProgram, "unknown lead answers " + answers);
    const std::string ds = home.space, who = home.principal, now = core::now_rfc3339();
    // Stays empty when the case has no workspace that is not archived, and that emptiness is what
    // makes the code below create one. Of several, the oldest is taken, with the id settling a
    // tie, so repeated runs use the same workspace.
    std::string workspace;
    {
        auto conn = home.database.acquire();
        if (!conn) seed::die(kProgram, conn.error().text());
        auto st = conn->get().query(
            "SELECT id FROM workbench_workspaces WHERE data_space_id = ? AND scope_kind = 'case' AND case_id = ? "
            "AND archived_at IS NULL ORDER BY created_at, id LIMIT 1",
            ds, case_id);
        if (!st) seed::die(kProgram, st.error().text());
        auto row = st->step();
        if (!row) seed::die(kProgram, row.error().text());
        if (*row) workspace = st->column_text(0);
    }
    const std::string conversation = core::new_uuid_v4(), session = core::new_uuid_v4(), run = core::new_uuid_v4();
    using S = std::vector<std::string>;
    // The rows build the path from workspace to conversation to session to run. The run is stored
    // as running, so the tool is called while its run is still open.
    std::vector<std::pair<std::string, S>> rows;
    if (workspace.empty()) {
        workspace = core::new_uuid_v4();
        rows.push_back({"INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, "
                        "created_at, updated_at) VALUES (?1, ?2, 'case', ?3, '工作台', 1, ?4, ?4)",
                        S{workspace, ds, case_id, now}});
    }
    rows.push_back({"INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, purpose, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, '执行线索核查', 'user', ?4, ?4)",
                    S{conversation, ds, workspace, now}});
    rows.push_back({"INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, 'active', 1, ?4, ?4)",
                    S{session, ds, conversation, now}});
    rows.push_back({"INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
                    "attached_at) VALUES (?1, ?2, 1, ?3)",
                    S{conversation, session, now}});
    rows.push_back({"INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                    "envelope_json, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'seed', '{}', 'running', "
                    "?5, ?5)",
                    S{run, ds, who, session, now}});
    {
        // This block ends before the tool is called, so the run is committed and the connection
        // returned by the time the research looks for them, and before the database is moved
        // further down.
        auto conn = home.database.acquire();
        if (!conn) seed::die(kProgram, conn.error().text());
        write_past_guards(conn->get(),
                          {"workbench_workspaces", "workbench_conversations", "agent_sessions",
                           "workbench_conversation_sessions", "agent_runs"},
                          rows);
    }

    // The ids here are those of the rows just stored; the tool works for that run, session and
    // workspace. Only the request id is new.
    execution_leads::LeadToolScope scope;
    scope.case_scope = true;
    scope.case_file_id = case_id;
    scope.data_space_id = ds;
    scope.principal_id = who;
    scope.workspace_id = workspace;
    scope.agent_run_id = run;
    scope.session_id = session;
    scope.request_id = core::new_uuid_v4();
    scope.action = execution_leads::LeadToolAction::start;
    execution_leads::LeadToolEnv env;
    // Stands between the research and the enterprise service, so no request leaves the program. It
    // captures copies of the three strings and chooses its answer by tool name first, then by the
    // word in `answers`, then by the enterprise id found in the arguments.
    env.capability = [debtor, related, answers](std::string_view tool, const core::Json& args,
                                                const host_tools::ToolCallContext&)
        -> std::expected<host_tools::ToolResult<host_tools::ToolOutput>, std::string> {
        host_tools::ToolOutput out;
        if (tool == "enterprise_search") {
            // Starts as an array so that a search for another name answers {"data":[]}; a default
            // Json value would be written as null.
            core::Json found = core::Json::array();
            if (args.value("name", "") == debtor) {
                // For found and failing the debtor is one enterprise, E-SEED-1. For twice a second
                // one with the same name and the id E-SEED-3 follows, so the name alone does not
                // tell which is meant.
                found.push_back(core::Json{{"name", debtor}, {"id", "E-SEED-1"}});
                if (answers == "twice") found.push_back(core::Json{{"name", debtor}, {"id", "E-SEED-3"}});
            }
            out.content = core::Json{{"data", found}}.dump();
        } else if (answers == "failing") {
            // The error travels inside the tool result, as a provider's failure does, and not as
            // the outer string error. It is reached for tools other than the search, so with
            // failing the debtor is still found and the queries after that fail.
            return host_tools::ToolResult<host_tools::ToolOutput>(
                std::unexpected(host_tools::HostToolError::external_provider("HTTP 503")));
        } else if (args.dump().find("E-SEED-1") != std::string::npos) {
            // The arguments are searched as text, so the id is recognised under whatever key a
            // tool passes it. The answer holds one anomaly and the related enterprise, E-SEED-2.
            out.content = core::Json{{"data", core::Json{{"abnormal", "经营异常 1 条"},
                                                         {"related", core::Json::array({core::Json{
                                                                         {"name", related}, {"id", "E-SEED-2"}}})}}}}
                              .dump();
        } else {
            // Queries about other enterprises, E-SEED-2 and E-SEED-3 among them, get an empty
            // object, so the related enterprise brings up no further ones.
            out.content = R"({"data":{}})";
        }
        return out;
    };
    // The tool context holds the database by shared pointer, so it is moved out of `home`. From
    // here on `home.database` must not be used, by this function or its caller; main does nothing
    // more with it after this call.
    auto database = std::make_shared<db::V5Database>(std::move(home.database));
    host_tools::ToolCallContext context;
    context.database = database;
    context.case_id = case_id;
    context.workspace_id = workspace;
    // The action is given twice, in the scope and in the arguments, and both say start.
    auto answer = execution_leads::execution_lead_research_tool(scope, env)->call(core::Json{{"action", "start"}}, context);
    if (!answer) seed::die(kProgram, answer.error().text());
    const auto parsed = core::Json::parse(answer->content);
    {
        auto conn = database->acquire();
        if (!conn) seed::die(kProgram, conn.error().text());
        // `run` is the agent run made above, not the research run. It is closed after the tool has
        // answered, since the tool needs it running.
        if (auto done = conn->get().execute("UPDATE agent_runs SET state = 'completed' WHERE id = ?", run); !done)
            seed::die(kProgram, done.error().text());
    }
    // Prints the id of the research run, taken from run.id in the tool's answer. This is the id
    // the lead-state command expects, not that of the agent run.
    std::printf("%s\n", parsed["run"]["id"].get<std::string>().c_str());
}

// The text is turned into a state before the database is asked, so an unknown word ends the
// program without a change. The run is picked by its id together with the data space of the opened
// home.
void seed_lead_state(seed::SeedHome& home, const std::string& run_id, const std::string& state_text) {
    const auto state = execution_leads::run_state_from_text(state_text);
    if (!state) seed::die(kProgram, "unknown lead research state " + state_text);
    if (auto done = execution_leads::set_lead_run_state(home.database, run_id, home.space, *state); !done)
        seed::die(kProgram, done.error().text());
}

// Adds one party and its role row to a procedure that is already there, and prints nothing. The
// kind is stored as passed: with CHECK constraints off the database does not refuse a wrong word,
// so the caller has to use one the program knows, such as natural_person or legal_person.
void seed_debtor(seed::SeedHome& home, const std::string& case_id, const std::string& name, const std::string& kind) {
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    std::string procedure;
    {
        // Takes the oldest enforcement procedure of the case, the id settling a tie, so repeated
        // calls add their debtors to the same one.
        auto st = conn->get().prepare_uncached(
            "SELECT id FROM procedures WHERE data_space_id = ?1 AND case_file_id = ?2 AND domain = 'enforcement' "
            "ORDER BY created_at, id LIMIT 1");
        if (!st || !st->bind(1, home.space) || !st->bind(2, case_id)) seed::die(kProgram, "reading the procedure failed");
        auto row = st->step();
        // A failed read and an empty result end the same way. In the usual order baseline runs
        // first, as it stores a procedure with the domain asked for here.
        if (!row || !*row) seed::die(kProgram, "the case has no enforcement procedure (seed its baseline first)");
        procedure = st->column_text(0);
    }
    const std::string now = core::now_rfc3339(), entity = core::new_uuid_v4(), op = core::new_uuid_v4();
    using S = std::vector<std::string>;
    // The party and its role go in together, so a debtor is not stored without a place in the
    // procedure. The role row is already confirmed and locked, like those of seed_baseline.
    write_past_guards(
        conn->get(), {"party_entities", "procedure_parties"},
        {
            {"INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             S{entity, home.space, case_id, kind, name, op, now}},
            {"INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
             "legal_role, assertion_status, user_locked, created_operation_id, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, '被执行人', 'confirmed', 1, ?6, ?7)",
             S{core::new_uuid_v4(), home.space, case_id, procedure, entity, op, now}},
        });
}

}  // namespace

// Opens the data home, then picks one function by the command word and the number of arguments. A
// known word with the wrong number falls through to the usage message, so a new command needs its
// own count here and its name in both usage texts.
int main(int argc, char** argv) {
    // argc counts the program's name, so 4 is the least that makes argv[2] and argv[3] readable.
    // The same counting gives 6 for baseline: name, root, case, word, creditor and debtor.
    if (argc < 4) seed::die(kProgram, "usage: seed_execution_workspace <data root> <case id> baseline|debtor|stage|legacy|awards|leads|lead-state|contacts|lookup-snapshot ...");
    auto home = seed::open_seed_home(kProgram, argv[1]);
    const std::string case_id = argv[2], what = argv[3];
    if (what == "baseline" && argc == 6) {
        seed_baseline(home, case_id, argv[4], argv[5]);
    } else if (what == "debtor" && argc == 6) {
        seed_debtor(home, case_id, argv[4], argv[5]);
    } else if (what == "stage" && argc == 5) {
        seed_overview_stage(home, case_id, argv[4]);
    } else if (what == "legacy" && argc == 6) {
        seed_legacy_receipt(home, case_id, argv[4], argv[5]);
    } else if (what == "awards" && argc >= 7) {
        // From argv[6] on, the remaining arguments are titles. The test for at least 7 means there
        // is one or more, after the identity key and the debtor.
        seed_awards(home, case_id, argv[4], argv[5], std::vector<std::string>(argv + 6, argv + argc));
    } else if (what == "leads" && argc == 7) {
        seed_lead_research(home, case_id, argv[4], argv[5], argv[6]);
    } else if (what == "lead-state" && argc == 6) {
        seed_lead_state(home, argv[4], argv[5]);
    } else if (what == "contacts" && argc == 5) {
        seed_contacts(home, case_id, argv[4]);
    } else if (what == "lookup-snapshot" && argc == 7) {
        seed_lookup_snapshot(home, case_id, argv[4], argv[5], argv[6]);
    } else {
        seed::die(kProgram, "usage: seed_execution_workspace <data root> <case id> baseline|debtor|stage|legacy|awards|leads|lead-state|contacts|lookup-snapshot ...");
    }
    return 0;
}
