#include "case/sticky_notes/sticky_note_case_context.h"

#include <gtest/gtest.h>

#include "case/case_domain/gateway_test_support.h"

namespace qm::sticky_notes {
namespace {

using namespace qm::case_domain;

class StickyNoteCaseContextTest : public case_domain::testing::GatewayFixture {
protected:
    DatabaseStickyNoteCaseContext source{database()};

    // A civil first-instance procedure with our client 张三 (原告) against
    // 李四 (被告), the cause as a confirmed fact, and the focus on it.
    std::string seed_litigation() {
        const auto plaintiff = uid("pe"), defendant = uid("pe"), p = uid("p");
        auto ours = party(uid("pp"), p, plaintiff);
        auto theirs = party(uid("pp"), p, defendant);
        theirs.legal_role = "被告";
        theirs.is_our_side = false;
        commit_ok(patch({PartyEntity{plaintiff, "张三", PartyEntityKind::natural_person},
                         PartyEntity{defendant, "李四", PartyEntityKind::natural_person},
                         procedure(p, {ours, theirs}), fact(uid("f"), "case.cause", "民间借贷纠纷"), SetFocus{p}}));
        return p;
    }

    void refresh_projection() {
        auto txn = begin();
        ASSERT_TRUE(txn);
        auto refreshed = refresh_active_case_projection(txn->conn(), case_id, revision());
        ASSERT_TRUE(refreshed) << refreshed.error().text();
        ASSERT_TRUE(txn->commit());
    }

    std::string block() {
        return build_case_context_block("测试案件", source.active_projection(space, case_id),
                                        source.focused_procedure_label(space, case_id));
    }
};

TEST_F(StickyNoteCaseContextTest, ProjectionAndFocusedProcedureMakeTheWholeBlock) {
    seed_litigation();
    refresh_projection();
    EXPECT_EQ(block(),
              "【案件上下文】\n标题：测试案件\n案由：民间借贷纠纷\n当事人：我方张三（原告）；对方李四（被告）\n"
              "我方代理立场：已识别代理阵营，具体主体待核对\n当前程序阶段：一审");
}

TEST_F(StickyNoteCaseContextTest, MissingProjectionOrFocusLeavesOnlyWhatExists) {
    // A fresh case: no active projection, no procedure.
    EXPECT_FALSE(source.active_projection(space, case_id));
    EXPECT_FALSE(source.focused_procedure_label(space, case_id));
    EXPECT_EQ(block(), "【案件上下文】\n标题：测试案件");

    // A focus without a projection still names the stage.
    seed_litigation();
    EXPECT_EQ(block(), "【案件上下文】\n标题：测试案件\n当前程序阶段：一审");
    // Another data space sees nothing of this case's focus.
    EXPECT_FALSE(source.focused_procedure_label("another-space", case_id));
}

TEST_F(StickyNoteCaseContextTest, FocusFollowsTheNewestEventAndOnlyAnActiveProcedure) {
    seed_litigation();
    auto second = procedure(uid("p"));
    second.procedure_type_id = "trial_second";
    const auto op = commit_ok(patch({second, SetFocus{second.id}}));
    EXPECT_EQ(source.focused_procedure_label(space, case_id), "二审");

    // The newest status of the focused procedure is no longer active.
    exec("INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
         "operation_id, result_revision, created_at) VALUES ('" + uid("se") + "', '" + space + "', '" + case_id +
         "', 'procedure', '" + second.id + "', 'retracted', '" + op.operation_id +
         "', 99, '2026-03-01T00:00:00+00:00')");
    EXPECT_FALSE(source.focused_procedure_label(space, case_id));
}

}  // namespace
}  // namespace qm::sticky_notes
