/*
 * Checks the resolution reads against a real database seeded with one criminal and one civil case.
 * The fixture plants the awkward data: a name with an inner space, two persons of one name, an
 * organization, and a doubled procedure link. Person and procedure tests then run tables of inputs
 * through one loop, comparing either the full error text or the resolved result.
 */
#include "casework/criminal_stages/resolution.h"

#include <gtest/gtest.h>

#include "case/home_board/home_board_test_support.h"

namespace qm::criminal_stages {
namespace {

class CriminalResolutionTest : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        add_case("case-1", "张三涉嫌盗窃案", case_domain::CaseClassification::criminal);
        add_case("case-civil", "买卖合同纠纷");
        const std::string ds = s(space_);
        // The links are what the procedure test turns on: p-zhang has one on proc-inv and p-wang-1
        // has two, so the same procedure can be reused for the first and not for the second. The
        // 'x' times do no harm, as the functions under test do not parse these columns.
        seed("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES "
             "('p-zhang', " + ds + ", 'case-1', 'natural_person', '张 三', 'op', 'x'),"
             "('p-wang-1', " + ds + ", 'case-1', 'natural_person', '王五', 'op', 'x'),"
             "('p-wang-2', " + ds + ", 'case-1', 'natural_person', '王五', 'op', 'x'),"
             "('p-firm', " + ds + ", 'case-1', 'organization', '某公司', 'op', 'x');"
             "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
             "created_operation_id, created_at, updated_at) VALUES "
             "('proc-inv', " + ds + ", 'case-1', 'criminal_investigation', 'criminal', 10, 0, 'in_progress', "
             "'unknown', 'confirmed', 'user', 1, 'op', 'x', 'x'),"
             "('proc-civil', " + ds + ", 'case-1', 'trial_first', 'civil', 1, 0, 'in_progress', 'unknown', "
             "'confirmed', 'user', 1, 'op', 'x', 'x');"
             "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, legal_role, "
             "assertion_status, user_locked, created_operation_id, created_at) VALUES "
             "('pp-1', " + ds + ", 'case-1', 'proc-inv', 'p-zhang', '被告人', 'confirmed', 1, 'op', 'x'),"
             "('pp-2', " + ds + ", 'case-1', 'proc-inv', 'p-wang-1', '被告人', 'confirmed', 1, 'op', 'x'),"
             "('pp-3', " + ds + ", 'case-1', 'proc-inv', 'p-wang-1', '被告人', 'confirmed', 1, 'op', 'x')");
    }
    // The functions under test read only the data space, the case and the principal from this, so
    // the run, turn and session can be fixed words.
    CriminalWriteBinding binding(const std::string& case_id = "case-1") const {
        return {space_, case_id, "run", "turn", "session", principal_};
    }
    // Acquired on first use and then kept, so that later calls in a test work on the same
    // connection and the returned reference stays valid.
    db::Connection& conn() {
        if (!conn_) conn_.emplace(std::move(*db_->acquire()));
        return conn_->get();
    }
    std::optional<db::PooledConnection> conn_;
};

TEST_F(CriminalResolutionTest, PrincipalAndCase) {
    auto p = read_criminal_principal(conn(), binding());
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->id, principal_);
    // The principal's id is still right here; the foreign data space alone must make the read
    // fail.
    auto other = binding();
    other.data_space_id = "another-space";
    EXPECT_EQ(read_criminal_principal(conn(), other).error().text(), "内部错误:当前执行主体不存在或跨 DataSpace");

    auto revision = read_criminal_case_revision(conn(), binding());
    ASSERT_TRUE(revision) << revision.error().text();
    EXPECT_EQ(read_criminal_case_revision(conn(), binding("case-civil")).error().text(),
              "内部错误:刑事写入只允许 Criminal scenario");
    EXPECT_EQ(read_criminal_case_revision(conn(), binding("case-none")).error().text(), "内部错误:案件不存在或已归档");
    // Comes last, because archiving case-1 makes further successful reads of its revision
    // impossible. The message is the same as for a case that does not exist.
    seed("UPDATE case_files SET archived_at = '2026-01-01T00:00:00+00:00' WHERE id = 'case-1'");
    EXPECT_EQ(read_criminal_case_revision(conn(), binding()).error().text(), "内部错误:案件不存在或已归档");
}

TEST_F(CriminalResolutionTest, PersonByIdOrName) {
    struct Case {
        std::optional<std::string> id, name;
        bool allow;
        const char* error;  // null: resolves
        // An empty string stands for a person to create. Null is allowed only beside an error,
        // since the loop would otherwise compare a std::string with a null pointer.
        const char* resolved_id;
    };
    // The first row shows that an id wins over a name, the second that an organization's id is not
    // accepted for a person. The two name matches are refused although creation is allowed.
    const Case cases[] = {
        {"p-zhang", "ignored", false, nullptr, "p-zhang"},
        {"p-firm", std::nullopt, true, "内部错误:subjectPartyEntityId 未命中本案自然人", nullptr},
        {std::nullopt, " 张  三 ", true,
         R"(内部错误:姓名命中既有人员，必须先让用户确认稳定 ID：{"displayName":"张 三","id":"p-zhang"})", nullptr},
        {std::nullopt, "王五", true,
         R"(内部错误:同名人员不唯一，请选择稳定 ID 或明确新建：[{"displayName":"王五","id":"p-wang-1"},{"displayName":"王五","id":"p-wang-2"}])",
         nullptr},
        // A space between two characters is part of the name.
        {std::nullopt, "张三", false, "内部错误:当前动作不允许自举人员", nullptr},
        {std::nullopt, "  张三 ", true, nullptr, ""},
        {std::nullopt, std::nullopt, true, "参数错误:缺少人员", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or(c.id.value_or("-")));
        auto r = resolve_criminal_person(conn(), binding(), c.id, c.name, c.allow);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->id, c.resolved_id);
        EXPECT_EQ(r->create, r->id.empty());
        // A fixed name is enough, because only the "  张三 " row creates; it also proves that the
        // outer spaces are gone.
        if (r->create) EXPECT_EQ(r->display_name, "张三");
    }
}

TEST_F(CriminalResolutionTest, ProcedureAndLink) {
    // The third person has no id and is marked for creation, so no link is counted for it.
    const ResolvedPerson zhang{"p-zhang", "张 三", false}, wang{"p-wang-1", "王五", false},
        fresh{"", "赵六", true};
    using S = CriminalProcedureStage;
    struct Case {
        const char* name;
        ResolvedPerson person;
        std::optional<std::string> procedure;
        std::optional<S> stage;
        bool allow;
        const char* error;
        bool create;
    };
    // The two wang rows differ only in the permission to create: with two links the result is an
    // error without it and a new procedure with it. The stage conflict, the unknown id and the
    // civil procedure fail even though creation is allowed.
    const Case cases[] = {
        {"one link", zhang, "proc-inv", std::nullopt, false, nullptr, false},
        {"stage agrees", zhang, "proc-inv", S::investigation, false, nullptr, false},
        {"stage conflicts", zhang, "proc-inv", S::first_instance, true, "参数错误:procedureStage 与稳定 Procedure 冲突", false},
        {"unknown", zhang, "proc-x", std::nullopt, true, "内部错误:procedureId 未命中本案 Procedure", false},
        {"civil", zhang, "proc-civil", std::nullopt, true, "内部错误:Procedure 不是刑事程序", false},
        {"two links, no bootstrap", wang, "proc-inv", std::nullopt, false, "内部错误:当前动作要求既有 ProcedureParty 关联", false},
        {"two links", wang, "proc-inv", std::nullopt, true, nullptr, true},
        {"new person", fresh, "proc-inv", std::nullopt, true, nullptr, true},
        {"no procedure", zhang, std::nullopt, S::review_prosecution, true, nullptr, true},
    };
    // A failed ASSERT ends the whole test, so rows after it do not run; the trace names the row
    // that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_criminal_procedure(conn(), binding(), c.person, c.procedure, c.stage, c.allow);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->create, c.create);
        // A procedure to create must come without an id, even when the row gave one.
        EXPECT_EQ(r->id.has_value(), !c.create);
        // Holds for the new procedures too, which take their stage from proc-inv. The row without
        // a procedure is left out, since its stage is the caller's.
        if (c.procedure) EXPECT_EQ(r->stage, S::investigation);  // the procedure's own stage is in effect
    }
}

}  // namespace
}  // namespace qm::criminal_stages
