/*
 * Exercises the issuing and resolving of opaque references against the shared test database, with
 * a case and several locators made for it. A manual clock is handed to each issue and resolve, so
 * expiry is reached by moving the clock and not by waiting. The steps build on one another: the
 * first reference is issued again unchanged, blocked by archiving its case, unblocked, then
 * expired, and its successor is tried under a later binding revision.
 */
#include "channels/feishu_bot/references.h"

#include <gtest/gtest.h>

#include "channels/feishu_bot/bridge_test_support.h"

namespace qm::feishu_bot {
namespace {

using BK = RemoteBridgeError::Kind;

TEST(OpaqueReferences, IssuedOnceForThirtyMinutesAndCheckedAtEveryUse) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    const auto case_id = testing::insert_case(database, who, "张三诉李四");
    auto snapshot = create_remote_scope_snapshot(database, binding, AllActiveScope{{"navigation.read"}});
    ASSERT_TRUE(snapshot);
    // Starts at the present because the snapshot above was created without this clock; from here
    // on its time moves only where the test advances it.
    core::ManualClock clock(core::SystemTime::clock::now());
    auto ref = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "case", case_id,
                                             core::Json::object(), clock);
    ASSERT_TRUE(ref);
    // 4 characters of prefix and 64 hex digits make 68.
    EXPECT_EQ(ref->size(), 68u);
    EXPECT_TRUE(ref->starts_with("rbr_"));
    EXPECT_EQ(ref->find_first_not_of("rbr_0123456789abcdef"), std::string::npos);
    auto resolved = resolve_remote_opaque_reference(database, binding, *snapshot, *ref, clock);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->entity_kind, "case");
    EXPECT_EQ(resolved->entity_id, case_id);

    // Members in another order are the same locator; one more member is another.
    core::Json a = {{"case_id", case_id}, {"markdown_ref", "m1"}};
    core::Json b = {{"markdown_ref", "m1"}, {"case_id", case_id}};
    EXPECT_EQ(canonical_locator_text(a), canonical_locator_text(b));
    auto ra = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "material", "l1", a, clock);
    auto rb = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "material", "l1", b, clock);
    core::Json c = b;
    // A null member still counts as a member: the locator text now differs, so entity l1 gets a
    // second reference beside its first.
    c["extra"] = nullptr;
    auto rc = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "material", "l1", c, clock);
    EXPECT_EQ(*ra, *rb);
    EXPECT_NE(*ra, *rc);
    EXPECT_EQ(*issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "case", case_id,
                                             core::Json::object(), clock),
              *ref);

    // Upper-case digits are another text; artifacts never resolve.
    std::string upper = *ref;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.replace(0, 4, "rbr_");
    EXPECT_EQ(resolve_remote_opaque_reference(database, binding, *snapshot, upper, clock).error().kind, BK::ReferenceInvalid);
    // Issuing accepts this kind; the refusal comes only when the reference is resolved.
    auto artifact = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "artifact", "x",
                                                  core::Json::object(), clock);
    EXPECT_EQ(resolve_remote_opaque_reference(database, binding, *snapshot, *artifact, clock).error().kind,
              BK::ScopeViolation);
    // A to-do reference without a case in its locator is outside any scope.
    auto todo = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "todo", "w1",
                                              core::Json::object(), clock);
    EXPECT_EQ(resolve_remote_opaque_reference(database, binding, *snapshot, *todo, clock).error().kind,
              BK::ScopeViolation);

    // An archived case no longer resolves.
    {
        auto conn = database.acquire();
        ASSERT_TRUE((*conn)->execute("UPDATE case_files SET archived_at = '2026-01-02T00:00:00+00:00' WHERE id = ?1",
                                     case_id));
    }
    EXPECT_EQ(resolve_remote_opaque_reference(database, binding, *snapshot, *ref, clock).error().kind,
              BK::ReferenceInvalid);
    {
        // The case is made live again so that the next refusal can come from the expiry alone.
        auto conn = database.acquire();
        ASSERT_TRUE((*conn)->execute("UPDATE case_files SET archived_at = NULL WHERE id = ?1", case_id));
    }
    // At the expiry the reference is invalid, and issuing again mints a new one.
    clock.advance(kOpaqueReferenceLifetime);
    // Exactly 1800 seconds have passed since the issue, which pins the edge: a reference is
    // already refused at the instant of its expiry.
    EXPECT_EQ(resolve_remote_opaque_reference(database, binding, *snapshot, *ref, clock).error().kind,
              BK::ReferenceInvalid);
    auto renewed = issue_remote_opaque_reference(database, binding, snapshot->snapshot_id, "case", case_id,
                                                 core::Json::object(), clock);
    EXPECT_NE(*renewed, *ref);
    // Under another binding revision nothing issued before resolves.
    ASSERT_TRUE(revoke_binding(database, binding.id, binding.binding_revision));
    // The renewed reference is used because the first has expired and would be refused under any
    // revision. The copy differs from the issuing binding in its revision alone.
    auto moved = binding;
    moved.binding_revision += 1;
    EXPECT_EQ(resolve_remote_opaque_reference(database, moved, *snapshot, *renewed, clock).error().kind,
              BK::ReferenceInvalid);
}

}  // namespace
}  // namespace qm::feishu_bot
