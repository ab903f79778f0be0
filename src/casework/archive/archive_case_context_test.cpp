/*
 * Checks the archive case context end to end: the tests write rows into a business database, load
 * the context and compare its members and form fields with expected texts. The fixture supplies
 * one data space and one principal, and its helpers then add a case, a material root, procedures
 * and parties, in that order, because later rows carry the ids of earlier ones. A case needs its
 * root before a load can succeed. The reads expect a single data space, so a test that inserts a
 * second one gets the failure checked by the data space test. Overview data comes from function
 * objects, not from tables.
 */
#include "casework/archive/archive_case_context.h"

#include <gtest/gtest.h>

#include "case/case_domain/projection.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::archive {
namespace {

// Compared as a whole text, since an unknown, an archived and a rootless case must all give this
// same message.
constexpr const char* kNoCase = "案件不存在，或尚未确认材料根目录";
// Shared by the rows the fixture inserts. A test that needs a newer row has to write a later time
// itself, as the moved root does with 2026-02-01.
constexpr const char* kT = "2026-01-01T00:00:00+00:00";

class ArchiveCaseContextTest : public ::testing::Test {
protected:
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static db::Pool& pool() { return database().pool(); }
    // The fatal assertions return from this helper and not from the calling test, so after a
    // failed statement the test runs on and may report follow-up failures.
    static void exec(const std::string& sql) {
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(done) << done.error().text();
    }
    // Adds the outer quotes and leaves the text as it is, so a fixture value must not contain a
    // single quote.
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    // Both ids are those of the fixture object. The space is inserted first because the principal
    // row refers to it, and add_case later writes both ids into the case row.
    void SetUp() override {
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) + ");"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    }
    // The new case has no material root, so loading its context fails until add_root has run. An
    // archived case differs from an open one by a time in archived_at where the open one has NULL.
    std::string add_case(bool archived = false) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) +
             ", '张三诉李四买卖合同纠纷', 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    // Display path and canonical path get the same text, and the file identity is built from the
    // new row id, so two roots made here do not share an identity even when their paths are equal.
    void add_root(const std::string& case_id, const std::string& path) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", 'case', " +
             q(case_id) + ", " + q(path) + ", " + q(path) + ", " + q("linux:root:" + id) + ", " + q(kT) + ", " +
             q(kT) + ")");
    }

    // The tests fill this by position, so the member order is part of every table below. A list
    // that stops after the result means a procedure that is not current, is confirmed and is
    // active.
    struct Procedure {
        std::string type, docket, court, filed, result;
        bool current = false;
        std::string assertion = "confirmed";
        std::string status = "active";
    };
    void add_procedures(const std::string& case_id, const std::vector<Procedure>& list) {
        // Numbering starts at 1 in list order and starts again with each call, so all procedures
        // of one case belong in a single call; first_procedure depends on this sequence.
        int seq = 0;
        for (const Procedure& p : list) {
            const std::string id = core::new_uuid_v4();
            ++seq;
            db::testing::exec_unguarded(
                database(), "procedures",
                "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
                "case_number_raw, authority, filed_at, result_summary, legacy_is_current, lifecycle_state, "
                "work_attribution, assertion_status, origin, user_locked, created_operation_id, created_at, "
                "updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(case_id) + ", " + q(p.type) +
                    ", 'civil', " + std::to_string(seq) + ", " + q(p.docket) + ", " + q(p.court) + ", " +
                    q(p.filed) + ", " + q(p.result) + ", " + (p.current ? "1" : "0") + ", 'completed', "
                    "'firm_handled', " + q(p.assertion) + ", 'user', 0, 'op', " + q(kT) + ", " + q(kT) + ")");
            // The lifecycle of the object is an event in its own table. A procedure with status
            // "deleted" therefore keeps its row in procedures and differs from an active one by
            // this event alone.
            status(case_id, "procedure", id, p.status);
        }
    }

    // Revision and time are constants, so an object should get one event here; a second would tie
    // with the first and leave open which state is the newest.
    void status(const std::string& case_id, const std::string& type, const std::string& id, const std::string& state) {
        db::testing::exec_unguarded(
            database(), "domain_object_status_events",
            "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
            "state, operation_id, result_revision, created_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) +
                ", " + q(case_id) + ", " + q(type) + ", " + q(id) + ", " + q(state) + ", 'op', 1, " + q(kT) + ")");
    }
    // A party of one procedure of the case, with its entity.
    void add_party(const std::string& case_id, const std::string& procedure_id, const std::string& name,
                   const std::string& role, bool our_side, const std::string& representation,
                   const std::string& assertion = "confirmed") {
        // Each call makes a new entity, even for a name used before. The entity gets an active
        // event, while the party row itself carries its state in assertion_status.
        const std::string entity = core::new_uuid_v4(), party = core::new_uuid_v4();
        db::testing::exec_unguarded(
            database(), "party_entities",
            "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
            "created_operation_id, created_at) VALUES (" + q(entity) + ", " + q(space) + ", " + q(case_id) +
                ", 'natural_person', " + q(name) + ", 'op', " + q(kT) + ")");
        db::testing::exec_unguarded(
            database(), "procedure_parties",
            "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
            "legal_role, is_our_side, representation, assertion_status, user_locked, created_operation_id, "
            "created_at) VALUES (" + q(party) + ", " + q(space) + ", " + q(case_id) + ", " + q(procedure_id) + ", " +
                q(entity) + ", " + q(role) + ", " + (our_side ? "1" : "0") + ", " + q(representation) + ", " +
                q(assertion) + ", 0, 'op', " + q(kT) + ")");
        status(case_id, "party_entity", entity, "active");
    }
    // Returns the procedure with the lowest sequence, which is the first element passed to
    // add_procedures. The case must have a procedure, as the column is read without another check.
    std::string first_procedure(const std::string& case_id) {
        auto conn = pool().acquire();
        auto stmt = conn->get().prepare("SELECT id FROM procedures WHERE case_file_id = ?1 ORDER BY sequence LIMIT 1");
        EXPECT_TRUE(stmt->bind(1, case_id));
        EXPECT_TRUE(*stmt->step());
        return stmt->column_text(0);
    }

    // GoogleTest builds a new fixture object for each test, so these ids are fresh for each test
    // and stay the same among the helpers of one test.
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
};

TEST_F(ArchiveCaseContextTest, OnlyAnOpenCaseWithAMaterialRootHasAContext) {
    const std::string open = add_case();
    add_root(open, "/cases/open");
    const std::string archived = add_case(true);
    add_root(archived, "/cases/archived");
    const std::string rootless = add_case();
    // Three different reasons for having no context go through three entry points; a caller cannot
    // tell them apart by the message.
    for (const std::string& id : {archived, rootless, std::string("no-such-case")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(load_archive_case_context(pool(), id).error(), kNoCase);
        EXPECT_EQ(ensure_archive_case_ready(pool(), id).error(), kNoCase);
        EXPECT_EQ(load_archive_case_root(pool(), id).error(), kNoCase);
    }
    EXPECT_TRUE(ensure_archive_case_ready(pool(), open));
    auto ctx = load_archive_case_context(pool(), open);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->case_file_id, open);
    EXPECT_EQ(ctx->material_root, "/cases/open");
    EXPECT_EQ(ctx->title, "张三诉李四买卖合同纠纷");
    EXPECT_EQ(ctx->classification, "civil_commercial");
    // The root confirmed anew replaces the one before.
    exec("UPDATE material_roots SET canonical_path = '/cases/moved', updated_at = '2026-02-01T00:00:00+00:00' "
         "WHERE owner_id = " + q(open));
    // The update changes the existing root row, so this second load passes only if the path is
    // read from the database again and not kept from the first load.
    EXPECT_EQ(load_archive_case_context(pool(), open)->material_root, "/cases/moved");
    // Two layers are checked: the outer result holds because the query worked, and the inner
    // optional is empty because the case is archived. The row loader reports this as no row, not
    // as the message the wrappers give.
    auto row = load_archive_case_row(pool(), space, archived);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

// The members of the chosen instance are settled one by one. Two appeal records with different
// case numbers leave the number empty, yet their shared court, date and result are kept; with
// different filing dates only the date is dropped and a conflict note appears.
TEST_F(ArchiveCaseContextTest, TheInstanceOfTheVolumeFromTheProcedures) {
    struct Case {
        const char* name;
        std::vector<Procedure> procedures;
        std::string case_number, stage, authority, filed_on, filed_conflict, final_result;
        int rank;
    };
    // In the second entry both procedures are typed trial_first, but the number with 民终 lifts its
    // record to rank 2, so stage, court and result come from that record. In the last entry the
    // appeal is deleted and the rank falls back to 1.
    const std::vector<Case> cases = {
        {"no procedure", {}, "", "", "", "", "", "", 0},
        {"a first-instance label over an appeal case number",
         {{"trial_first", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", "原告胜诉"},
          {"trial_first", "（2024）京03民终2号", "三中院", "2024-05-06", "驳回上诉"}},
         "（2024）京03民终2号", "二审", "三中院", "2024-05-06", "", "驳回上诉", 2},
        {"two appeal case numbers",
         {{"trial_second", "（2024）京03民终2号", "三中院", "2024-05-06", "驳回上诉"},
          {"trial_second", "（2024）京03民终3号", "三中院", "2024-05-06", "驳回上诉"}},
         "", "二审", "三中院", "2024-05-06", "", "驳回上诉", 2},
        {"conflicting filing dates",
         {{"trial_second", "（2024）京03民终2号", "三中院", "2024-05-06", "驳回上诉"},
          {"trial_second", "（2024）京03民终2号", "三中院", "2024-05-07", "驳回上诉"}},
         "（2024）京03民终2号", "二审", "三中院", "", "同一归档审级的立案日期不一致，请核对。", "驳回上诉", 2},
        {"a deleted appeal does not count",
         {{"trial_first", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", "原告胜诉"},
          {"trial_second", "（2024）京03民终2号", "三中院", "2024-05-06", "驳回上诉", false, "confirmed", "deleted"}},
         "（2024）京0105民初1号", "一审", "朝阳法院", "2024-01-02", "", "原告胜诉", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = add_case();
        add_root(id, "/cases/" + id);
        add_procedures(id, c.procedures);
        auto ctx = load_archive_case_context(pool(), id);
        ASSERT_TRUE(ctx) << ctx.error();
        EXPECT_EQ(ctx->case_number, c.case_number);
        EXPECT_EQ(ctx->stage, c.stage);
        EXPECT_EQ(ctx->authority, c.authority);
        // A missing key is read as an empty string, so the table can express "no date" and "no
        // conflict" by an empty text.
        EXPECT_EQ(ctx->fields.contains("filed_on") ? ctx->fields.at("filed_on") : "", c.filed_on);
        EXPECT_EQ(ctx->fields.contains("__filed_on_conflict") ? ctx->fields.at("__filed_on_conflict") : "",
                  c.filed_conflict);
        EXPECT_EQ(ctx->final_result, c.final_result);
        EXPECT_EQ(ctx->top_instance_rank, c.rank);
        // The lookup throws when the key is absent, so even the case without procedures must carry
        // this field, there with no records in it.
        const auto records = core::parse_json(ctx->fields.at("__procedure_records"));
        ASSERT_TRUE(records);
        // The record list must leave out deleted procedures: the last table entry inserts two and
        // expects one.
        std::size_t active = 0;
        for (const Procedure& p : c.procedures) active += p.status == "active" ? 1 : 0;
        EXPECT_EQ(records->size(), active);
    }
}

// Checks which party rows count as our lawyers: the row must be on our side, confirmed and have a
// lawyer's role. The default name never enters the list; it can appear in the note alone.
TEST_F(ArchiveCaseContextTest, OurConfirmedLawyersAreListedNeverChosen) {
    struct Party {
        std::string name, role;
        bool our_side;
        std::string representation, assertion;
    };
    struct Case {
        const char* name;
        std::vector<Party> parties;
        std::string lawyers, law_firm, note;
    };
    const std::string firm = "北京某某律师事务所";
    // In the second entry the lawyers are added as 王律师, 李律师 and expected in the other order, so
    // the result does not follow insertion. In the third, one row fails for its side and the other
    // for being merely observed, which leaves no lawyer and no firm.
    const std::vector<Case> cases = {
        {"one lawyer", {{"王律师", "原告代理律师", true, firm, "confirmed"}, {"张三", "原告", true, "", "confirmed"}},
         "王律师", firm, ""},
        {"several lawyers",
         {{"王律师", "原告代理律师", true, firm, "confirmed"}, {"李律师", "辩护人", true, firm, "confirmed"}},
         "李律师、王律师", firm, "本案已确认多位我方承办律师，按名单保留，不作任意选择。"},
        {"only the other side's and unconfirmed lawyers",
         {{"赵律师", "被告代理律师", false, "另一律所", "confirmed"}, {"钱律师", "原告代理律师", true, firm, "observed"}},
         "", "", "待核验：默认律师资料「王律师」尚未确认为本案承办律师。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = add_case();
        add_root(id, "/cases/" + id);
        // A party row belongs to a procedure, so one must exist before add_party can be called.
        add_procedures(id, {{"trial_first", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", ""}});
        const std::string procedure = first_procedure(id);
        for (const Party& p : c.parties) add_party(id, procedure, p.name, p.role, p.our_side, p.representation, p.assertion);
        ArchiveContextSources sources;
        // The padding checks that the name is trimmed before it goes into the note. The source is
        // set for the first two entries as well, where confirmed lawyers exist and the default
        // must leave no trace.
        sources.default_lawyer_name = [] { return std::optional<std::string>(" 王律师 "); };
        auto ctx = load_archive_case_context(pool(), id, sources);
        ASSERT_TRUE(ctx) << ctx.error();
        EXPECT_EQ(ctx->lawyers, c.lawyers);
        EXPECT_EQ(ctx->law_firm, c.law_firm);
        EXPECT_EQ(ctx->lawyer_note, c.note);
    }
}

TEST_F(ArchiveCaseContextTest, ASecondDataSpaceStopsEveryArchiveRead) {
    const std::string id = add_case();
    add_root(id, "/cases/a");
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(core::new_uuid_v4()) + ", 'personal', " + q(kT) +
         ")");
    auto ready = ensure_archive_case_ready(pool(), id);
    ASSERT_FALSE(ready);
    // The failure must be distinguishable from a missing case, because here the case and its root
    // do exist. The context load has to pass on the same text.
    EXPECT_NE(ready.error(), kNoCase);
    EXPECT_EQ(load_archive_case_context(pool(), id).error(), ready.error());
}


// An overview handed in as the composition would, for one case.
ArchiveContextSources overview_of(OverviewRows rows, std::string* seen_space = nullptr) {
    // The rows are moved into the lambda and copied out on each call, so one source can serve
    // several loads. The string behind seen_space must outlive the returned sources. The document
    // id matches no row, which is why these tests expect an empty overview body.
    ArchiveContextSources sources;
    sources.overview = [rows = std::move(rows), seen_space](db::Pool&, std::string_view space, std::string_view)
        -> std::expected<std::optional<ArchiveOverview>, std::string> {
        if (seen_space) *seen_space = std::string(space);
        return std::optional<ArchiveOverview>(ArchiveOverview{rows, "no-such-document", 1});
    };
    return sources;
}

// The side is stored as a JSON boolean, which matters because several readers of contacts skip a
// row whose flag is a string.
core::Json contact(const char* name, const char* role, bool ours) {
    return core::Json{{"name", name}, {"role", role}, {"is_our_side", ours}};
}

TEST_F(ArchiveCaseContextTest, TheOverviewFillsWhatTheProceduresLeaveOpen) {
    const std::string id = add_case();
    add_root(id, "/cases/" + id);
    // This first-instance procedure is marked current, and still the overview's appeal number wins
    // below, since 民终 ranks 2 against its 1.
    add_procedures(id, {{"trial_first", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", "原告胜诉", true}});
    std::string seen_space;
    // The two firm rows both qualify, one with a blank role and one with a firm's role, so neither
    // is chosen. The lawyer row matches the default name set below, so no note about an
    // unconfirmed default is due.
    ArchiveContextSources sources = overview_of(
        {{"case_elements", core::Json{{"trial_case_number", "（2024）京03民终2号"}, {"procedure_stage", "二审"},
                                      {"authority", "北京三中院"}, {"cause", "买卖合同纠纷"},
                                      {"client", "张三"}, {"opponent", "李四"}}},
         {"party_contacts", contact("王律师", "代理律师", true)},
         {"party_contacts", contact("甲律师事务所", "", true)},
         {"party_contacts", contact("乙律师事务所", "律师事务所", true)},
         {"case_timeline", core::Json{{"event", "接受委托"}, {"date", "2024-01-01"}}},
         {"case_timeline", core::Json{{"event", "结案"}, {"date", "2024-09-30"}}}},
        &seen_space);
    sources.default_lawyer_name = [] { return std::optional<std::string>("王律师"); };
    auto ctx = load_archive_case_context(pool(), id, sources);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(seen_space, space);
    EXPECT_EQ(ctx->overview_markdown, "");  // the document version has no row
    EXPECT_EQ(ctx->lawyers, "王律师");
    EXPECT_EQ(ctx->lawyer_note, "");
    EXPECT_EQ(ctx->law_firm, "");
    EXPECT_EQ(ctx->fields.at("__law_firm_source"), "总览里的我方律所有多条，未自动选择。");
    EXPECT_EQ(ctx->cause, "买卖合同纠纷");
    EXPECT_EQ(ctx->client, "张三");
    EXPECT_EQ(ctx->opponent, "李四");
    EXPECT_EQ(ctx->received_on, "2024-01-01");
    EXPECT_EQ(ctx->fields.at("closed_on"), "2024-09-30");
    // The appeal the overview reports is listed last and is the instance
    // of the volume.
    const auto records = core::parse_json(ctx->fields.at("__procedure_records"));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->back().at("rank"), 2);
    EXPECT_EQ(records->back().at("docket"), "（2024）京03民终2号");
    EXPECT_EQ(records->back().at("court"), "北京三中院");
    EXPECT_EQ(records->back().at("filed"), "");
    EXPECT_EQ(ctx->case_number, "（2024）京03民终2号");
    EXPECT_EQ(ctx->stage, "二审");
    EXPECT_EQ(ctx->authority, "北京三中院");
    EXPECT_EQ(ctx->top_instance_rank, 2);
    // The appeal taken from the overview has no filing date. The date 2024-01-02 belongs to the
    // first instance and must not be shown as the date of the appeal.
    EXPECT_FALSE(ctx->fields.contains("filed_on"));
}

TEST_F(ArchiveCaseContextTest, OneOverviewLawFirmIsTakenWithANote) {
    const std::string id = add_case();
    add_root(id, "/cases/" + id);
    auto ctx = load_archive_case_context(pool(), id, overview_of({{"party_contacts", contact("甲律师事务所", "", true)}}));
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->law_firm, "甲律师事务所");
    // A firm taken from the overview is a proposal, so the source note has to go with it and ask
    // for a check.
    EXPECT_EQ(ctx->fields.at("__law_firm_source"), "律所名来自总览里已标明为我方的律师事务所，请核对。");
    // Without an overview there is no fallback at all.
    auto bare = load_archive_case_context(pool(), id);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->law_firm, "");
    EXPECT_FALSE(bare->fields.contains("__law_firm_source"));
    EXPECT_EQ(bare->overview_markdown, "");
}

TEST_F(ArchiveCaseContextTest, AFailedOverviewReadEndsTheContext) {
    const std::string id = add_case();
    add_root(id, "/cases/" + id);
    ArchiveContextSources sources;
    sources.overview = [](db::Pool&, std::string_view, std::string_view)
        -> std::expected<std::optional<ArchiveOverview>, std::string> { return std::unexpected("磁盘错误"); };
    // The failure of the source ends the load with its text behind a prefix; it is not treated
    // like a case without an overview.
    EXPECT_EQ(load_archive_case_context(pool(), id, sources).error(), "读取案件总览投影失败：磁盘错误");
    // The material commands need the root only.
    EXPECT_EQ(*load_archive_case_root(pool(), id), "/cases/" + id);
}

TEST_F(ArchiveCaseContextTest, TheOverviewStageAgainstTheChosenProcedure) {
    const std::string id = add_case();
    add_root(id, "/cases/" + id);
    // No procedure is marked current: the overview's stage is the form's
    // until the procedures decide the instance.
    add_procedures(id, {{"trial_first", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", "原告胜诉", false}});
    // The overview disagrees with the procedure twice, in the stage and in the filing date. The
    // procedure wins both times, but only the stage difference leaves the note checked below.
    auto ctx = load_archive_case_context(
        pool(), id, overview_of({{"case_elements", core::Json{{"procedure_stage", "二审"}, {"filed_at", "2023-12-01"}}}}));
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->stage, "一审");
    EXPECT_EQ(ctx->fields.at("stage"), "一审");
    EXPECT_EQ(ctx->fields.at("__stage_source"),
              "总览审级「二审」与归档所选程序「一审」不一致；表件按归档所选程序预填，请核对。");
    EXPECT_EQ(ctx->fields.at("filed_on"), "2024-01-02");  // the procedure's date wins over the overview's
    EXPECT_EQ(ctx->authority, "朝阳法院");
}

TEST_F(ArchiveCaseContextTest, AProcedureRowTheProgramDoesNotKnowFailsTheReadWithItsLayeredText) {
    // The expected texts show the order and depth of the checks: with two unknown values the
    // lifecycle is reported first, "Confirmed" fails because case matters, and assertion status
    // and origin pass through one more layer that adds its own prefix.
    struct Case {
        const char* name;
        const char* sql_set;
        std::string text;
    } cases[] = {
        {"lifecycle_state", "lifecycle_state = 'paused'",
         "读取案件程序失败：程序数据损坏：未知程序生命周期：paused"},
        {"two unknown values", "lifecycle_state = 'paused', work_attribution = 'ours'",
         "读取案件程序失败：程序数据损坏：未知程序生命周期：paused"},
        {"work_attribution", "work_attribution = 'ours'", "读取案件程序失败：程序数据损坏：未知程序工作归属：ours"},
        {"assertion_status", "assertion_status = 'Confirmed'",
         "读取案件程序失败：程序数据损坏：事实投影数据损坏：未知事实状态：Confirmed"},
        {"origin", "origin = 'robot'", "读取案件程序失败：程序数据损坏：事实投影数据损坏：未知变更来源：robot"},
        {"created_at", "created_at = '2026-03-02 10:00'", "读取案件程序失败：程序数据损坏：premature end of input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new case per entry keeps the rows spoiled by earlier entries out of this load, since
        // they stay in the table under other case ids.
        const std::string id = add_case();
        add_root(id, "/cases/" + id);
        add_procedures(id, {{"trial_first", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", ""}});
        db::testing::exec_unguarded(database(), "procedures",
                                    std::string("UPDATE procedures SET ") + c.sql_set + " WHERE case_file_id = " + q(id),
                                    true);
        auto ctx = load_archive_case_context(pool(), id);
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error(), c.text);
    }
    // A failed query shows the database layer's own text behind the same prefixes.
    const case_domain::ProcedureDataError database_failure{case_domain::ProcedureDataError::Kind::Database,
                                                           "disk I/O error"};
    // The error is built by hand, so this covers the text for the database kind alone, without the
    // outer prefix that the context loader puts in front.
    EXPECT_EQ(database_failure.text(), "程序数据库失败：disk I/O error");
}

}  // namespace
}  // namespace qm::archive
