/*
 * Exercises the credential commands against the broker and database of the slot-table fixture,
 * checking returned views and exact refusal messages. Most tests save credentials through the
 * fixture's helpers, then feed the returned handles and revisions into later calls, so the steps
 * inside a test depend on their order. A save that updates a handle raises its revision, and tests
 * lean on this to hold one stale and one current number. The probe tests work on stored settings
 * instead, and the sign-in test adds a tracker that holds what was seen before the sign-in.
 */
#include "foundation/credentials/credential_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;
using testing::secret_of;

// The base fixture supplies the broker, the database and the paths; this class adds only helpers.
// Those that return a value check with EXPECT, because a fatal ASSERT can only return from a void
// function. After a failure the test therefore runs on with a default value, and later
// expectations may fail as a consequence of the first.
class CredentialCommandsTest : public testing::SlotTableFixture {
protected:
    // With the defaults this describes a brand-new global credential: no handle to update and no
    // revision to compare. A test that passes a handle and an expected revision asks for an update
    // that must still find that revision current. The kind stays at the struct's api_key default.
    SaveCredentialArgs args(std::string provider, std::string_view secret,
                            std::optional<std::string> handle = std::nullopt,
                            std::optional<int64_t> expected = std::nullopt,
                            CredentialOwnerScope scope = CredentialOwnerScope::global()) {
        SaveCredentialArgs a;
        a.provider_or_connector_id = std::move(provider);
        a.secret = secret_of(secret);
        a.handle = std::move(handle);
        a.expected_revision = expected;
        a.owner_scope = std::move(scope);
        return a;
    }

    CredentialMetadataView saved(CommandOutcome<CredentialMetadataView> r) {
        // The streamed error is evaluated only when the check fails, so error() is never called on
        // a result that holds a value.
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(CredentialMetadataView{});
    }

    // Saves through the slot function rather than the plain save command, because the key must
    // also get a row in its service's key list. It returns broker metadata with a typed handle, so
    // callers convert it with text() before passing it to a command.
    CredentialMetadata slot_key(std::string_view id, std::string_view secret) {
        ConnectorKeySave s;
        s.provider_or_connector_id = std::string(id);
        s.secret = secret_of(secret);
        auto r = save_connector_key_into_slot(*broker, *database, std::move(s));
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(CredentialMetadata{});
    }

    // Keeps the order of the views, so one vector comparison checks both which keys are listed and
    // how they are ordered.
    std::vector<std::string> slot_handles(const std::vector<CredentialSlotView>& views) {
        std::vector<std::string> out;
        for (const auto& v : views) out.push_back(v.handle);
        return out;
    }
};

TEST_F(CredentialCommandsTest, SaveMakesUnverifiedRevisionsAndRefusesAStaleOne) {
    auto first = saved(save_v5_credential(*broker, args("research.exa", "k1")));
    EXPECT_EQ(first.revision, 1);
    EXPECT_EQ(first.state, "unverified");
    // Naming the handle with its current revision 1 updates that credential in place: the handle
    // stays and the revision becomes 2.
    auto second = saved(save_v5_credential(*broker, args("research.exa", "k2", first.handle, 1)));
    EXPECT_EQ(second.handle, first.handle);
    EXPECT_EQ(second.revision, 2);
    // The credential is now at revision 2, so an update that still expects 1 is refused.
    auto stale = save_v5_credential(*broker, args("research.exa", "k3", first.handle, 1));
    EXPECT_EQ(stale.error(), "凭据已在其他操作中更新，请刷新后重新填写");

    // Each row spoils one argument of an otherwise acceptable save. The two handle rows differ in
    // kind: "not-a-handle" fails to parse, while the generated one is well formed but was never
    // saved. The last row reuses a handle that belongs to research.exa under another provider.
    struct Case {
        SaveCredentialArgs a;
        const char* text;
    } refusals[] = {
        {args("  ", "k"), "provider_or_connector_id 不能为空"},
        {args("research.exa", ""), "secret must not be empty"},
        {args("research.exa", "k", "not-a-handle"), "v5 凭据 handle 无效"},
        {args("research.exa", "k", CredentialHandle::generate().text()), "v5 凭据不存在"},
        {args("research.firecrawl", "k", first.handle), "不能改变既有 v5 凭据的 provider 或 kind"},
    };
    for (auto& c : refusals) EXPECT_EQ(save_v5_credential(*broker, std::move(c.a)).error(), c.text);
}

// The reset must run once for a custom provider id and not at all for others. Blanks around the id
// are ignored, so " pi.quillmark-custom.p1 " gives "p1". A trailing dot with nothing after it
// names no profile, and an id without the "pi." prefix does not count as custom.
TEST_F(CredentialCommandsTest, ProbeResetFollowsTheCustomProviderId) {
    struct Case {
        const char* provider;
        std::optional<std::string> profile;
    } cases[] = {
        {"pi.quillmark-custom", "default"},
        {" pi.quillmark-custom.p1 ", "p1"},
        {"pi.quillmark-custom.", std::nullopt},
        {"pi.deepseek", std::nullopt},
        {"quillmark-custom", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh list for each case keeps the expected count at one or zero instead of adding up
        // over the loop.
        std::vector<std::string> reset;
        // The owner scope is the same "pi.x" in every case, so a differing result can come only
        // from the provider id.
        auto view = save_v5_credential(*broker, args(c.provider, "k", std::nullopt, std::nullopt,
                                                     CredentialOwnerScope::provider("pi.x")),
                                       [&](std::string_view id) { reset.emplace_back(id); });
        ASSERT_TRUE(view.has_value()) << view.error();
        EXPECT_EQ(reset.size(), c.profile ? 1u : 0u) << c.provider;
        // The size check above does not stop the test, so the list is tested again before its
        // first element is read.
        if (c.profile && !reset.empty()) {
            EXPECT_EQ(reset[0], *c.profile) << c.provider;
        }
    }
}

// The flat record keeps the active profile's probe results in its top-level fields and those of
// other profiles in the saved list. Both places are filled here, so that a reset reaching too far
// would show.
TEST_F(CredentialCommandsTest, ProbeResetClearsOnlyThatProfile) {
    settings::Settings s;
    s.custom_llm_supports_tools = true;
    s.custom_llm_context_window = 4096;
    s.custom_llm_capabilities_probed_at = "2026-01-01T00:00:00+00:00";
    settings::CustomLlmProfile p1;
    p1.id = "p1";
    p1.name = "第二个";
    p1.supports_stream_usage = false;
    p1.box_profile = "{}";
    s.custom_llm_saved.push_back(p1);
    auto path = settings::settings_file_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    ASSERT_TRUE(settings::write_settings_file(s, *path).has_value());

    // Resetting "p1" must clear its two probe results in the saved list and leave the top-level
    // ones alone.
    reset_compat_capability_probe("p1");
    auto after = settings::read_settings_file();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->custom_llm_supports_tools, true);  // the active profile is untouched
    ASSERT_EQ(after->custom_llm_saved.size(), 1u);
    EXPECT_FALSE(after->custom_llm_saved[0].supports_stream_usage.has_value());
    EXPECT_FALSE(after->custom_llm_saved[0].box_profile.has_value());

    // "default" selects the top-level fields, and the blanks around it show that the profile id is
    // trimmed. The flag, the context window of 4096 and the probe time must go together.
    reset_compat_capability_probe(" default ");
    after = settings::read_settings_file();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->custom_llm_supports_tools.has_value());
    EXPECT_FALSE(after->custom_llm_context_window.has_value());
    EXPECT_FALSE(after->custom_llm_capabilities_probed_at.has_value());
}

// The settings document keeps the probe state the flat record keeps: a run
// built from the document sees the reset as well.
TEST_F(CredentialCommandsTest, ProbeResetReachesTheSettingsDocument) {
    ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable).has_value());
    settings::Settings s;
    s.custom_llm_supports_tools = true;
    s.custom_llm_context_window = 4096;
    settings::CustomLlmProfile p1;
    p1.id = "p1";
    p1.name = "第二个";
    p1.supports_tools = true;
    s.custom_llm_saved.push_back(p1);
    {
        // The typed save runs with the settings write lock held. The enclosing block ends the
        // guard's life before the resets and reads that follow.
        auto guard = settings::lock_settings_write();
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(settings::save_typed_v5_settings(s, true, true).has_value());
    }
    // Loads the document anew on each call, so every expectation sees the stored state and not a
    // copy taken before the reset. If loading fails or there is no migrated part, it answers
    // default settings.
    const auto ai = [&] {
        auto doc = settings::load_v5_settings(paths, base::AppVariant::Stable);
        EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
        return doc && doc->migrated ? doc->migrated->ai : settings::V5AiSettings{};
    };
    // Proves that the flag really reached the document. Without this, the later checks for an
    // absent value could pass on a document that never held one.
    ASSERT_EQ(ai().custom_llm_supports_tools, true);

    reset_compat_capability_probe("p1");
    // The size is asserted first because the next line indexes the saved list.
    ASSERT_EQ(ai().custom_llm_saved.size(), 1u);
    EXPECT_FALSE(ai().custom_llm_saved[0].supports_tools.has_value());
    EXPECT_EQ(ai().custom_llm_supports_tools, true);

    reset_compat_capability_probe("default");
    EXPECT_FALSE(ai().custom_llm_supports_tools.has_value());
    EXPECT_FALSE(ai().custom_llm_context_window.has_value());
    // The same reset must also show in the flat record, or the two stores would disagree about the
    // active profile.
    auto flat = settings::read_settings_file();
    ASSERT_TRUE(flat.has_value());
    EXPECT_FALSE(flat->custom_llm_supports_tools.has_value());
}

TEST_F(CredentialCommandsTest, RevokeIsRepeatableAndRemovesTheKeySlot) {
    auto key = slot_key("connector.yuandian", "yd-key-12345");
    auto first = revoke_v5_credential(*broker, *database, key.handle.text(), key.revision);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->state, "revoked");
    // Revoking also took the key out of its service's list; an empty list is a normal answer, not
    // an error.
    auto listed = list_credential_slots(*database, *broker, "connector.yuandian");
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    // Again: the revoked current revision, and the slot already gone.
    auto again = revoke_v5_credential(*broker, *database, key.handle.text(), key.revision);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->state, "revoked");
    EXPECT_EQ(again->handle, first->handle);

    EXPECT_EQ(revoke_v5_credential(*broker, *database, "x", 1).error(), "v5 凭据 handle 无效");
    EXPECT_EQ(revoke_v5_credential(*broker, *database, CredentialHandle::generate().text(), 1).error(),
              "v5 凭据不存在");
    auto other = saved(save_v5_credential(*broker, args("research.exa", "k")));
    // The credential is at revision 1, so asking for 2 is refused as well: the number must match
    // exactly, and a higher one is no better than an older one.
    EXPECT_EQ(revoke_v5_credential(*broker, *database, other.handle, 2).error(),
              "凭据已在其他操作中更新，请刷新后重新填写");
}

TEST_F(CredentialCommandsTest, VerifyMarksOnlyTheCurrentRevisionValid) {
    auto v1 = saved(save_v5_credential(*broker, args("research.exa", "k1")));
    auto v2 = saved(save_v5_credential(*broker, args("research.exa", "k2", v1.handle, 1)));
    // Both views carry the same handle, so only the revision tells them apart. Revision 1 was
    // replaced by the second save and can no longer be verified.
    EXPECT_EQ(verify_v5_credential(*broker, v1.handle, 1).error(), "凭据已在其他操作中更新，请刷新后重新填写");
    auto ok = verify_v5_credential(*broker, v2.handle, 2);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // A save leaves the credential "unverified"; verifying moves it to "valid" and records the
    // time.
    EXPECT_EQ(ok->state, "valid");
    EXPECT_TRUE(ok->verified_at.has_value());
    EXPECT_EQ(verify_v5_credential(*broker, "{bad}", 2).error(), "v5 凭据 handle 无效");
}

TEST_F(CredentialCommandsTest, ListShowsEveryStateOfTheScopeOnly) {
    // A scope that owns nothing answers an empty list rather than a not-found error.
    auto empty = list_v5_credential_metadata(*broker, CredentialOwnerScope::connector("nobody"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    auto a = saved(save_v5_credential(*broker, args("research.exa", "k1")));
    auto b = saved(save_v5_credential(*broker, args("research.firecrawl", "k2")));
    // This third credential belongs to a provider scope, so the global list below must hold two
    // entries, not three.
    saved(save_v5_credential(*broker, args("pi.x", "k3", std::nullopt, std::nullopt,
                                           CredentialOwnerScope::provider("pi.x"))));
    ASSERT_TRUE(revoke_v5_credential(*broker, *database, b.handle, 1).has_value());
    auto listed = list_v5_credential_metadata(*broker, CredentialOwnerScope::global());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    // The list is ordered by handle. Handles are generated, so the test can check the ordering but
    // not predict which credential comes first; the revoked one is therefore searched for, not
    // indexed.
    EXPECT_LT((*listed)[0].handle, (*listed)[1].handle);
    const bool has_revoked = std::any_of(listed->begin(), listed->end(), [](auto& v) { return v.state == "revoked"; });
    EXPECT_TRUE(has_revoked);
    (void)a;
}

TEST_F(CredentialCommandsTest, AuthCredentialOfASignInSession) {
    const auto scope = CredentialOwnerScope::provider("pi.openai");
    auto before = saved(save_v5_credential(*broker, args("pi.openai", "old", std::nullopt, std::nullopt, scope)));
    PiProviderAuthTracker tracker;
    auto parsed = CredentialHandle::parse(before.handle);
    ASSERT_TRUE(parsed.has_value());
    // The baseline lists the existing handle at revision 1, and must be noted before the refreshed
    // save below. Taken afterwards, it would already contain revision 2 and the sign-in would seem
    // to have produced nothing.
    tracker.note_auth_session_baseline("s1", {scope, "pi.openai", {{*parsed, before.revision}}});

    // The provider id is compared in its runtime form: "deepseek" becomes "pi.deepseek", which
    // differs from the baseline's "pi.openai". The padded " openai " does match, but revision 1 is
    // already in the baseline, so there is nothing new to return. Neither refusal uses up the
    // baseline, as the later calls show.
    EXPECT_EQ(resolve_v5_auth_credential(*broker, tracker, "s1", "deepseek").error(), "认证会话与 v5 provider 不匹配");
    EXPECT_EQ(resolve_v5_auth_credential(*broker, tracker, "s1", " openai ").error(),
              "auth session did not produce a new valid credential revision");

    // The runtime writes the refreshed sign-in: same handle, next revision.
    BrokerSaveRequest refreshed;
    refreshed.owner_scope = scope;
    refreshed.provider_or_connector_id = "pi.openai";
    refreshed.handle = *parsed;
    refreshed.kind = CredentialKind::api_key;
    refreshed.secret = secret_of("new");
    // Compare-and-set: the save goes through because revision 1 is still current, and it produces
    // revision 2.
    ASSERT_TRUE(broker->save_verified_credential_cas(std::move(refreshed), 1).has_value());
    // An unknown session id falls back on the most recent baseline.
    auto found = resolve_v5_auth_credential(*broker, tracker, "other-session", "openai");
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->revision, 2);
    // The call for "other-session" forgot the most recent baseline but not the entry stored under
    // "s1", so this one still succeeds. It then forgets "s1" too, which leaves the repeated call
    // with neither an entry nor a fallback.
    EXPECT_EQ(resolve_v5_auth_credential(*broker, tracker, "s1", "openai").value().revision, 2);
    EXPECT_EQ(resolve_v5_auth_credential(*broker, tracker, "s1", "openai").error(),
              "认证会话没有可解析的 v5 凭据基线");

    // There is no baseline left at this point, yet the answer changes to the unavailable state:
    // the poisoned lock is reported before any lookup.
    tracker.mark_poisoned();
    EXPECT_EQ(resolve_v5_auth_credential(*broker, tracker, "s1", "openai").error(), "v5 认证状态不可用");
}

TEST_F(CredentialCommandsTest, SlotCommandsAnswerTheFreshList) {
    auto refused = list_credential_slots(*database, *broker, "connector.kuaidi100");
    EXPECT_EQ(refused.error(), "这个服务不支持多把 Key");
    // The refusal must also reach the diagnostic log. Input errors carry their text unchanged, so
    // the log line ends in the same words the caller received.
    auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[credential-slots] operation_failed error=这个服务不支持多把 Key") != std::string::npos;
    }));
    // Service ids are matched exactly here: "connector.qcc " with its trailing blank is refused.
    // The service is also checked before the handle, since the malformed "x" brings no handle
    // error.
    for (const char* id : {"connector.kuaidi100", "connector.qcc "}) {
        EXPECT_EQ(remove_credential_slot(*database, *broker, id, "x").error(), "这个服务不支持多把 Key");
        EXPECT_EQ(reorder_credential_slots(*database, *broker, id, {}).error(), "这个服务不支持多把 Key");
        EXPECT_EQ(relabel_credential_slot(*database, *broker, id, "x", "").error(), "这个服务不支持多把 Key");
    }

    auto a = slot_key("connector.qcc", "qcc-key-aaaa").handle.text();
    auto b = slot_key("connector.qcc", "qcc-key-bbbb").handle.text();
    auto c = slot_key("connector.qcc", "qcc-key-cccc").handle.text();
    auto yd = slot_key("connector.yuandian", "yd-key-dddd");

    auto reversed = reorder_credential_slots(*database, *broker, "connector.qcc", {c, b, a});
    ASSERT_TRUE(reversed.has_value()) << reversed.error();
    EXPECT_EQ(slot_handles(*reversed), (std::vector<std::string>{c, b, a}));
    // Ordinals count from 1, so the third key has ordinal 3.
    EXPECT_EQ((*reversed)[2].ordinal, 3);
    // Three handles are given for three keys, but c appears twice and b is missing. Comparing the
    // counts alone would accept this list.
    EXPECT_EQ(reorder_credential_slots(*database, *broker, "connector.qcc", {c, c, a}).error(),
              "Key 列表已变化，请刷新后再调整顺序");

    // A label of blanks is trimmed to empty and accepted. In the order c, b, a the relabelled key
    // is at index 1.
    auto relabelled = relabel_credential_slot(*database, *broker, "connector.qcc", b, "   ");
    ASSERT_TRUE(relabelled.has_value());
    EXPECT_EQ((*relabelled)[1].label, "");
    EXPECT_EQ(relabel_credential_slot(*database, *broker, "connector.qcc", b, std::string(25, 'x')).error(),
              "标签最多 24 个字");
    // This key exists but is listed under another service. Relabelling looks only in the named
    // service's list and reports it as gone, while removal below reports that it belongs
    // elsewhere.
    EXPECT_EQ(relabel_credential_slot(*database, *broker, "connector.qcc", yd.handle.text(), "x").error(),
              "这把 Key 已不在列表里，请刷新后重试");

    EXPECT_EQ(remove_credential_slot(*database, *broker, "connector.qcc", yd.handle.text()).error(),
              "这把 Key 不属于该服务");
    EXPECT_EQ(remove_credential_slot(*database, *broker, "connector.qcc", "nope").error(), "v5 凭据 handle 无效");
    EXPECT_EQ(remove_credential_slot(*database, *broker, "connector.qcc", CredentialHandle::generate().text()).error(),
              "v5 凭据不存在");

    auto removed = remove_credential_slot(*database, *broker, "connector.qcc", b);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(slot_handles(*removed), (std::vector<std::string>{c, a}));
    // The remaining rows are renumbered: after b leaves c, b, a, the key a moves from ordinal 3 to
    // 2 and leaves no gap.
    EXPECT_EQ((*removed)[1].ordinal, 2);
    // Removal revokes the credential but keeps its metadata, so the handle can still be looked up.
    auto state = broker->get_credential_metadata(*CredentialHandle::parse(b));
    ASSERT_TRUE(state.has_value() && state->has_value());
    EXPECT_EQ((*state)->state, CredentialState::revoked);
    // Twice: the key is already revoked and its row gone; still the list.
    auto twice = remove_credential_slot(*database, *broker, "connector.qcc", b);
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(twice->size(), 2u);
    // The state was read after the first removal, so equal revisions show that the second removal
    // did not write a new one.
    EXPECT_EQ((*state)->revision, broker->get_credential_metadata(*CredentialHandle::parse(b)).value()->revision);
}

TEST_F(CredentialCommandsTest, RemovingASlotWhoseKeyWasRevokedSkipsTheRevoke) {
    auto key = slot_key("connector.qcc", "qcc-key-revoked");
    // Revoking directly at the broker bypasses the command that also drops the row, so the list
    // still shows the key, marked invalid.
    auto revoked = broker->revoke_credential(key.handle, key.revision);
    ASSERT_TRUE(revoked.has_value());
    auto listed = list_credential_slots(*database, *broker, "connector.qcc");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].status, SlotStatus::invalid);
    auto removed = remove_credential_slot(*database, *broker, "connector.qcc", key.handle.text());
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_TRUE(removed->empty());
    auto after = broker->get_credential_metadata(key.handle);
    ASSERT_TRUE(after.has_value() && after->has_value());
    // An unchanged update time shows that the removal dropped the row without revoking the key a
    // second time.
    EXPECT_EQ((*after)->updated_at, revoked->updated_at);
}

}  // namespace
}  // namespace qm::credentials
