/*
 * Takes a phone binding's scope through its life against a shared business database: frozen into a
 * row named by its digest, reloaded, tied to the binding's revision, then confirmed, replaced and
 * revoked as a write grant. The database tests set up an identity first, then an active binding,
 * then the cases they need, and compare the kind of error a refusal carries. Two of them alter a
 * stored snapshot through a raw connection, because the public functions offer no way to make a
 * row disagree with its id. The last two tests need no database, since decoding a selection and
 * building provenance texts work from their arguments alone.
 */
#include "channels/feishu_bot/scope.h"

#include <gtest/gtest.h>

#include "channels/feishu_bot/bridge_test_support.h"

namespace qm::feishu_bot {
namespace {

using BK = RemoteBridgeError::Kind;

TEST(ScopeSnapshot, SelectedScopesAreFrozenAndReverifiedOnLoad) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    const auto case_a = testing::insert_case(database, who, "张三诉李四");
    const auto case_b = testing::insert_case(database, who, "王五合同");
    core::ManualClock clock;
    // The request is deliberately unsorted and names case_a twice. The snapshot must hold each
    // list in ascending order without duplicates, so that the same choice made in another order
    // gives the digest the same content.
    auto s = create_remote_scope_snapshot(database, binding,
                                          SelectedScope{{case_b, case_a, case_a}, {}, {"todo.write", "material.read"}},
                                          std::nullopt, clock);
    ASSERT_TRUE(s) << s.error().text();
    // The ids are compared as text, and creation order says nothing about which is smaller, so min
    // and max build the expected order.
    EXPECT_EQ(s->case_ids, (std::vector<std::string>{std::min(case_a, case_b), std::max(case_a, case_b)}));
    EXPECT_EQ(s->capabilities, (std::vector<std::string>{"material.read", "todo.write"}));
    // SHA-256 gives 32 bytes, written as two hexadecimal digits each: 64 characters.
    EXPECT_EQ(s->snapshot_id.size(), 64u);
    EXPECT_TRUE(remote_scope_allows_case(*s, case_a));
    EXPECT_FALSE(remote_scope_allows_case(*s, "other"));

    auto loaded = load_remote_scope_snapshot(database, s->snapshot_id, false, clock);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->case_ids, s->case_ids);
    // Twelve hours without provenance: refused at the expiry, unless allowed.
    clock.advance(std::chrono::hours(12));
    // The clock stands exactly at creation plus twelve hours, so the expiry instant itself already
    // counts as expired: a scope made at 08:00 is refused from 20:00 on, not from a moment later.
    EXPECT_EQ(load_remote_scope_snapshot(database, s->snapshot_id, false, clock).error().kind, BK::ScopeViolation);
    EXPECT_TRUE(load_remote_scope_snapshot(database, s->snapshot_id, true, clock));

    // A column changed afterwards no longer reproduces the id.
    {
        // The braces give the connection back before the next load asks the database for its own.
        auto conn = database.acquire();
        // The replacement is well-formed JSON naming a case that was in the selection, so neither
        // a parse error nor an unknown case explains the refusal below; what no longer fits is the
        // digest.
        ASSERT_TRUE((*conn)->execute("UPDATE remote_scope_snapshots SET case_ids_json = ?1 WHERE snapshot_id = ?2",
                                     "[\"" + case_a + "\"]", s->snapshot_id));
    }
    // Expired rows are allowed here because the clock is already past the expiry. With false, the
    // expiry would give the same ScopeViolation and the check would prove nothing about the
    // altered column.
    EXPECT_EQ(load_remote_scope_snapshot(database, s->snapshot_id, true, clock).error().kind, BK::ScopeViolation);
    EXPECT_EQ(load_remote_scope_snapshot(database, "missing", true, clock).error().kind, BK::ScopeViolation);

    // A case that is not a live case of the data space is refused; so is a lifetime under an hour.
    EXPECT_EQ(create_remote_scope_snapshot(database, binding, SelectedScope{{"no-such-case"}, {}, {}}).error().kind,
              BK::ScopeViolation);
    // The two zeros are paid_limit and ttl_hours. Passing a provenance replaces the twelve-hour
    // default with its own lifetime, here zero hours, and that is bad input rather than a scope
    // violation.
    EXPECT_EQ(create_remote_scope_snapshot(database, binding, SelectedScope{{case_a}, {}, {}},
                                           RemoteScopeProvenance{"p", "m", "r", 0, 0})
                  .error()
                  .kind,
              BK::InvalidInput);
}

TEST(ScopeSnapshot, TheActiveScopeChecksBindingRevisionAndCapability) {
    auto& database = db::testing::shared_business_database();
    testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    auto s = freeze_remote_scope_for_binding(database, binding.id, AllActiveScope{{"delivery.write"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->scope_kind, "all_active");
    // An all_active snapshot has no case list to search, so even an id that was never inserted
    // passes, unlike "other" against the selected scope above.
    EXPECT_TRUE(remote_scope_allows_case(*s, "any"));
    EXPECT_TRUE(load_active_remote_scope(database, binding.id, binding.binding_revision, s->snapshot_id, "delivery.write"));
    EXPECT_EQ(load_active_remote_scope(database, binding.id, binding.binding_revision, s->snapshot_id, "todo.write")
                  .error()
                  .kind,
              BK::ScopeViolation);
    // The snapshot and capability are the ones accepted above; the revision alone differs. The
    // kind is BindingInactive, so a caller can tell a stale binding from a capability that was not
    // granted.
    EXPECT_EQ(load_active_remote_scope(database, binding.id, binding.binding_revision + 1, s->snapshot_id,
                                       "delivery.write")
                  .error()
                  .kind,
              BK::BindingInactive);
    // Revoking takes the revision the caller last saw. Afterwards the binding id still exists as
    // an argument but can no longer be frozen into a new scope.
    ASSERT_TRUE(revoke_binding(database, binding.id, binding.binding_revision));
    EXPECT_EQ(freeze_remote_scope_for_binding(database, binding.id, AllActiveScope{{"delivery.write"}}).error().kind,
              BK::BindingInactive);
}

TEST(WriteGrant, OnlyAConsistentEnabledGrantCounts) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    EXPECT_EQ(load_active_write_grant(database, binding.id).error().kind, BK::ScopeViolation);
    const auto granted = testing::grant(database, binding, {testing::insert_case(database, who, "张三诉李四")});
    auto active = load_active_write_grant(database, binding.id);
    ASSERT_TRUE(active) << active.error().text();
    EXPECT_EQ(active->scope_snapshot_id, granted.scope_snapshot_id);
    EXPECT_EQ(active->binding_revision, binding.binding_revision);
    // The grant's snapshot altered afterwards: refused on load.
    {
        auto conn = database.acquire();
        // The grant row is left untouched. Loading the grant must therefore verify the snapshot it
        // points to, not just its own enabled flag and expiry.
        ASSERT_TRUE((*conn)->execute("UPDATE remote_scope_snapshots SET case_ids_json = '[]' WHERE snapshot_id = ?1",
                                     granted.scope_snapshot_id));
    }
    EXPECT_EQ(load_active_write_grant(database, binding.id).error().kind, BK::ScopeViolation);
}

}  // namespace
}  // namespace qm::feishu_bot

namespace qm::feishu_bot {
namespace {

TEST(WriteGrant, ConfirmationFreezesTheSelectionAndReplacesTheOldGrant) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    const auto case_id = testing::insert_case(database, who, "张三诉李四");
    const auto& p = testing::test_provenance();
    using S = FeishuWriteGrantSelection;
    // Rows that are malformed in themselves (a paid limit of 1, nothing selected, a skill name
    // with a space) give InvalidInput. Well-formed names that match nothing in the database give
    // ScopeViolation.
    const std::pair<S, RemoteBridgeError::Kind> refused[] = {
        {S{{case_id}, {}, {}, 1, "24h"}, RemoteBridgeError::Kind::InvalidInput},
        {S{{}, {}, {}, 0, "24h"}, RemoteBridgeError::Kind::InvalidInput},
        {S{{case_id}, {}, {"a b"}, 0, "24h"}, RemoteBridgeError::Kind::InvalidInput},
        {S{{case_id}, {}, {"no-such-skill"}, 0, "24h"}, RemoteBridgeError::Kind::ScopeViolation},
        {S{{"no-such-case"}, {}, {}, 0, "24h"}, RemoteBridgeError::Kind::ScopeViolation},
    };
    for (const auto& [selection, kind] : refused)
        EXPECT_EQ(confirm_write_grant(database, binding, selection, p).error().kind, kind);
    // The selection is one that is accepted below; the provider text lacks the label and digest
    // form that provenance_label produces.
    EXPECT_EQ(confirm_write_grant(database, binding, S{{case_id}, {}, {}, 0, "24h"},
                                  RemoteProvenance{"bad text", p.model_provenance, p.runtime_provenance})
                  .error()
                  .kind,
              RemoteBridgeError::Kind::InvalidInput);

    auto first = confirm_write_grant(database, binding, S{{case_id}, {}, {}, 0, "7d"}, p);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->enabled);
    EXPECT_EQ(first->selected_case_count, 1);
    EXPECT_EQ(first->selected_workspace_count, 1);  // the mobile assistant workspace
    // The star unwraps the result, leaving an optional that is empty when no such workspace
    // exists; the next line checks that before the id is used.
    const auto workspace = *find_mobile_assistant_workspace(database, binding.data_space_id);
    ASSERT_TRUE(workspace);
    const auto grant_expiry = core::parse_rfc3339(*first->expires_at);
    const auto confirmed = core::parse_rfc3339(*first->confirmed_at);
    // Seven days are 168 hours. The cast drops fractions, so a gap of 167 hours 59 minutes counts
    // as 167, which the tolerance of 1 absorbs.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::hours>(*grant_expiry - *confirmed).count(), 168, 1);

    // The assistant workspace is named explicitly although confirmation adds it anyway, to show
    // that the two are merged.
    auto second = confirm_write_grant(database, binding, S{{case_id}, {*workspace}, {}, 0, "24h"}, p);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->selected_workspace_count, 1);  // listed once
    EXPECT_EQ(*find_mobile_assistant_workspace(database, binding.data_space_id), workspace);  // none created again
    {
        auto conn = database.acquire();
        // Replacing a grant disables the old row and keeps it: two rows, with enabled adding up to
        // 0 + 1 = 1. The count also shows that the refused confirmations above left no rows
        // behind.
        auto rows = (*conn)->query("SELECT count(*), sum(enabled) FROM remote_governed_write_grants WHERE binding_id = ?1",
                                   binding.id);
        ASSERT_TRUE(rows && *rows->step());
        EXPECT_EQ(rows->column_int64(0), 2);
        EXPECT_EQ(rows->column_int64(1), 1);
    }
    // The binding read before both confirmations is still accepted, so confirming a grant does not
    // move the binding's revision.
    ASSERT_TRUE(revoke_write_grants(database, binding));
    EXPECT_FALSE(load_write_grant_status(database, binding)->enabled);
    EXPECT_EQ(load_active_write_grant(database, binding.id).error().kind, RemoteBridgeError::Kind::ScopeViolation);
}

TEST(WriteGrantSelection, DecodesOnlyTheSixValues) {
    const auto decode = [](std::string_view text) {
        auto json = core::parse_json(text);
        EXPECT_TRUE(json) << text;
        return decode_write_grant_selection(*json);
    };
    const auto full = decode(
        R"({"caseIds":["c1"],"workspaceIds":["w1"],"allowedSkillNames":["draft"],"paidLimit":0,)"
        R"("confirmAllCapabilities":true,"ttl":"7d"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->selection.case_ids, std::vector<std::string>{"c1"});
    EXPECT_EQ(full->selection.workspace_ids, std::vector<std::string>{"w1"});
    EXPECT_EQ(full->selection.allowed_skill_names, std::vector<std::string>{"draft"});
    EXPECT_EQ(full->selection.ttl, "7d");
    EXPECT_TRUE(full->confirm_all);
    // Decoding judges shape, not policy: the first row passes with a paid limit of 5, which
    // confirm_write_grant would refuse. A ttl object needs null as its value, so {"30d":null}
    // passes and {"7d":1} does not. 9223372036854775808 is one more than a signed 64-bit integer
    // holds, and the last row has five values instead of six.
    const std::pair<std::string_view, bool> cases[] = {
        {R"([["c1"],[],[],5,false,"24h"])", true},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":0,"confirmAllCapabilities":false,"ttl":{"30d":null}})",
         true},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":0,"confirmAllCapabilities":true,"ttl":"7d","note":"x"})",
         false},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":0,"confirmAllCapabilities":true})", false},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":0,"confirmAllCapabilities":true,"ttl":"1d"})",
         false},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":0,"confirmAllCapabilities":true,"ttl":{"7d":1}})",
         false},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":1.5,"confirmAllCapabilities":true,"ttl":"7d"})",
         false},
        {R"({"caseIds":[],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":9223372036854775808,"confirmAllCapabilities":true,"ttl":"7d"})",
         false},
        {R"({"caseIds":[1],"workspaceIds":[],"allowedSkillNames":[],"paidLimit":0,"confirmAllCapabilities":true,"ttl":"7d"})", false},
        {R"([["c1"],[],[],0,true])", false},
    };
    for (const auto& [text, accepted] : cases) EXPECT_EQ(decode(text).has_value(), accepted) << text;
}

TEST(RemoteProvenance, EachTextNamesExactlyWhatItFreezes) {
    const std::string handle = "0b4c7c1e-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
    // Member order matters, because the runtime text is a digest of the compact JSON as written;
    // the expected string below lists the members in this same order.
    const core::Json runtime{{"runtime_version", "1.2.0"}, {"pi_sdk_version", "0.9"}};
    const AcceptedRemoteProvider deepseek{"deepseek", "deepseek-chat", handle, 3, std::nullopt};
    const auto base = compute_remote_provenance(deepseek, runtime);
    // The revision is written as a bare number, and without a custom endpoint no key for it
    // appears. One extra space or quote would change the digest.
    EXPECT_EQ(base.provider_provenance,
              provenance_label("pi-provider", R"({"provider_id":"deepseek","credential_handle":")" + handle +
                                                  R"(","credential_revision":3})"));
    EXPECT_EQ(base.model_provenance, provenance_label("pi-model", R"({"provider_id":"deepseek","model_id":"deepseek-chat"})"));
    EXPECT_EQ(base.runtime_provenance, provenance_label("runtime", R"({"runtime_version":"1.2.0","pi_sdk_version":"0.9"})"));
    EXPECT_TRUE(base.provider_provenance.starts_with("pi-provider@sha256:"));
    EXPECT_EQ(base.provider_provenance.size(), std::string("pi-provider@sha256:").size() + 64);
    // The same inputs give the same texts; each change moves only its own text.
    const auto same = compute_remote_provenance(deepseek, runtime);
    EXPECT_EQ(same.provider_provenance, base.provider_provenance);
    EXPECT_EQ(same.runtime_provenance, base.runtime_provenance);
    // Moving the credential revision from 3 to 4 must change the provider text but not the model
    // text, which covers the provider and model ids alone.
    auto renewed = deepseek;
    renewed.credential_revision = 4;
    EXPECT_NE(compute_remote_provenance(renewed, runtime).provider_provenance, base.provider_provenance);
    EXPECT_EQ(compute_remote_provenance(renewed, runtime).model_provenance, base.model_provenance);
    const AcceptedRemoteProvider custom{"custom", "qwen", handle, 1, "https://llm.example.cn/v1"};
    // Both copies share provider, model and credential, so the endpoint is the sole difference,
    // and it belongs to the provider text.
    auto moved = custom;
    moved.custom_endpoint = "https://llm2.example.cn/v1";
    const auto a = compute_remote_provenance(custom, runtime);
    const auto b = compute_remote_provenance(moved, runtime);
    EXPECT_NE(a.provider_provenance, b.provider_provenance);
    EXPECT_EQ(a.model_provenance, b.model_provenance);
    const core::Json rebuilt{{"runtime_version", "1.2.1"}, {"pi_sdk_version", "0.9"}};
    EXPECT_NE(compute_remote_provenance(deepseek, rebuilt).runtime_provenance, base.runtime_provenance);
}

}  // namespace
}  // namespace qm::feishu_bot
