/*
 * Runs the fence and exclusion lookup functions against the fixture's database and reads the rows
 * back with SQL to check the stored state. A manual clock fixes the time, so expiries can be
 * compared as exact numbers. The cases follow a fence from opening to completion, cancel it
 * through exclusions, and show an exclusion being refused while a fence is consumed. The last two
 * call the lookup directly for folder matching, ranking and refused input.
 */
#include "case/materials/processing_fences.h"

#include <gtest/gtest.h>

#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {
using namespace std::chrono_literals;

class ProcessingFences : public testing::SourceViewFixture {
protected:
    // No test moves this clock, so every fence opened here sees the same now.
    core::ManualClock clock{core::SystemTime{std::chrono::seconds{1'900'000'000}}};

    // Opens a direct extraction fence that expires 300 seconds after the manual clock unless the
    // test gives its own time.
    std::expected<std::string, SourceViewBuildError> open(const Material& m, std::optional<core::SystemTime> expiry = {}) {
        return open_material_processing_fence(pool(), {space, m.link_id},
                                              {root_id, "material_observation:" + m.observation_id, m.relative_path},
                                              false, expiry.value_or(clock.now() + 300s), clock);
    }
    // Leaves the observation id and source reference empty, so pre-link exclusions cannot match
    // through this scope.
    ExclusionScope scope(std::string root, std::string path, std::optional<std::string> link) {
        ExclusionScope s;
        s.data_space_id = space;
        s.material_root_id = std::move(root);
        s.relative_path = std::move(path);
        s.document_link_id = std::move(link);
        return s;
    }
    std::string state(const std::string& id) {
        return text("SELECT state FROM material_processing_fences WHERE id = '" + id + "'");
    }
    // Counts by document link, which lets a test prove that no row was written even though it has
    // no fence id.
    int64_t fences(const Material& m) {
        return scalar("SELECT count(*) FROM material_processing_fences WHERE document_link_id = '" + m.link_id + "'");
    }
};

TEST_F(ProcessingFences, ExpiredFenceIsRefusedWithoutARow) {
    auto m = add_material("a.pdf");
    auto r = open(m, clock.now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SourceView candidate 无效: processing fence 已过期");
    EXPECT_EQ(fences(m), 0);
}

TEST_F(ProcessingFences, OpenConsumesAndCompletesOnce) {
    auto m = add_material("a.pdf");
    auto id = open(m);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(state(*id), "consumed");
    // The clock's 1'900'000'000 seconds become 1'900'000'000'000 ms, and the default 300 seconds
    // add 300'000.
    EXPECT_EQ(scalar("SELECT expires_at_ms FROM material_processing_fences WHERE id = '" + *id + "'"),
              1'900'000'000'000 + 300'000);
    EXPECT_EQ(text("SELECT operation FROM material_processing_fences WHERE id = '" + *id + "'"), "direct_extract");
    ASSERT_TRUE(complete_material_processing_fence(pool(), space, *id, clock));
    // The row is now completed and no longer consumed, so the second call finds nothing to change.
    auto again = complete_material_processing_fence(pool(), space, *id, clock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "SourceView candidate 无效: processing fence 完成状态异常");
    EXPECT_EQ(state(*id), "completed");
}

TEST_F(ProcessingFences, CoveringExclusionsCancelTheFence) {
    struct Case {
        std::string target, value, state;
        bool excluded;
    };
    // Suggested exclusions count like active ones, and revoked ones do not. Folder "a/b" must not
    // cover the fifth file, "a/b5.pdf", because its first four characters are "a/b5" and not
    // "a/b/".
    const Case cases[] = {
        {"document", "", "active", true},   {"document", "", "suggested", true}, {"document", "", "revoked", false},
        {"folder", "a", "active", true},    {"folder", "a/b", "active", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a material of its own, so the count by link below sees just that case's
        // fence.
        auto m = add_material("a/b" + std::to_string(++n) + ".pdf");
        const auto ex = add_exclusion(c.target, c.target == "document" ? m.link_id : c.value, c.state);
        auto r = open(m);
        if (c.excluded) {
            ASSERT_FALSE(r) << c.target << c.value << c.state;
            EXPECT_TRUE(r.error().is_excluded());
            // Insert and cancellation share one timestamp taken at the start of the opening call,
            // hence the equal columns.
            EXPECT_EQ(scalar("SELECT count(*) FROM material_processing_fences WHERE document_link_id = '" + m.link_id +
                             "' AND state = 'cancelled' AND created_at = updated_at"),
                      1);
            auto completed = complete_material_processing_fence(pool(), space, "none", clock);
            EXPECT_FALSE(completed);
        } else {
            ASSERT_TRUE(r) << c.target << c.value << c.state;
            ASSERT_TRUE(complete_material_processing_fence(pool(), space, *r, clock));
        }
        // Without this, the active exclusion on folder "a" would also cover the next case's file.
        if (c.state != "revoked") revoke_exclusion(ex);
    }
}

TEST_F(ProcessingFences, ConsumedFenceBlocksAnActiveExclusionUntilCompleted) {
    auto m = add_material("x/y.pdf");
    auto id = open(m);
    ASSERT_TRUE(id);
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // The insert is plain SQL, so the refusal comes from the database itself and not from a C++
    // check. The same text is run again after completion, and its success shows that the fence was
    // the only obstacle.
    const std::string insert =
        "INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, document_link_id, "
        "recursive, source, state, reason_code, created_by_principal_id, created_at, updated_at) VALUES ('" +
        core::new_uuid_v4() + "', '" + space + "', '" + root_id + "', 'document', '" + m.link_id +
        "', 0, 'user', 'active', 'r', '" + principal + "', '" + kT + "', '" + kT + "')";
    auto refused = conn.value()->exec(insert);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("material processing in flight; retry exclusion"), std::string::npos);
    ASSERT_TRUE(complete_material_processing_fence(pool(), space, *id, clock));
    EXPECT_TRUE(conn.value()->exec(insert));
}

TEST_F(ProcessingFences, ExclusionLookupCoversFoldersByWholeComponents) {
    auto m = add_material("证据/银行流水/对账单.pdf");
    auto covered = [&](const std::string& folder, const std::string& reason = "r") {
        auto ex = add_exclusion("folder", folder, "active", "user", reason);
        auto conn = database().acquire();
        // No document link is passed, so only the folder exclusion can match.
        auto found = lookup_covering_exclusion(conn.value().get(), scope(root_id, m.relative_path, std::nullopt));
        // Revoked before returning, so that one folder cannot influence the next call.
        revoke_exclusion(ex);
        EXPECT_TRUE(found) << found.error().text();
        return found && *found;
    };
    EXPECT_TRUE(covered("证据"));
    EXPECT_TRUE(covered("证据/银行流水"));
    EXPECT_FALSE(covered("证据/银行"));
    // The marker in the reason limits the exclusion to an exact path: the parent folder stops
    // matching here, while the file's own path still does on the next line.
    EXPECT_FALSE(covered("证据", "import_rule:direct_text_too_short:x"));
    EXPECT_TRUE(covered("证据/银行流水/对账单.pdf", "import_rule:direct_text_too_short:x"));
}

TEST_F(ProcessingFences, ExclusionLookupPrefersUserAndRefusesEscapingPaths) {
    auto m = add_material("c.pdf");
    add_exclusion("document", m.link_id, "suggested", "ai_suggest", "ai", "2026-01-01T00:00:00+00:00");
    // The user exclusion is a month younger than the AI suggestion, so its win shows that source
    // ranks before age.
    const auto user = add_exclusion("document", m.link_id, "active", "user", "mine", "2026-02-01T00:00:00+00:00");
    auto conn = database().acquire();
    auto found = lookup_covering_exclusion(conn.value().get(), scope(root_id, "c.pdf", m.link_id));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->exclusion_id, user);
    // The document link would match in each case, but the path is checked before the query runs,
    // so the lookup fails instead of finding it.
    for (std::string bad : {"a/../b", "./a", "/a", "a//b", ""}) {
        auto r = lookup_covering_exclusion(conn.value().get(), scope(root_id, bad, m.link_id));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "材料管道输入无效：排除路径必须是无逃逸的相对路径");
    }
    // The path is valid here, which leaves the blank root as the sole cause of the refusal.
    EXPECT_EQ(lookup_covering_exclusion(conn.value().get(), scope(" ", "c.pdf", std::nullopt)).error().text(),
              "材料管道输入无效：来源排除查询缺少 material root");
}

}  // namespace
}  // namespace qm::materials
