/*
 * Exercises the key slot functions against a credential store and a slot table supplied by the
 * fixture, with a clock the tests set by hand. Keys go in through save_connector_key_into_slot,
 * which writes both stores, and the results are read back through list_slots, the selection
 * functions and the status snapshot. Used-up marks belong to no fixture object: they are found by
 * connector, handle and revision and judged against the clock passed in. Slot order matters
 * throughout, since many checks address a slot by its position in the list.
 */
#include "foundation/credentials/credential_slots.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_slots_json.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;
using testing::secret_of;

// A credential store in the test's data home and a business database that
// holds just the slot table.
class CredentialSlotsTest : public testing::SlotTableFixture {
protected:
    // Sends no handle, so each call takes a new slot. Uses EXPECT because ASSERT needs a void
    // function: on a failed save the test goes on with empty metadata, and the failure recorded
    // here is the one to read first.
    CredentialMetadata add_key(std::string_view id, std::string_view secret, std::string_view label = "") {
        ConnectorKeySave save;
        save.provider_or_connector_id = std::string(id);
        save.label = std::string(label);
        save.secret = secret_of(secret);
        auto saved = save_connector_key_into_slot(*broker, *database, std::move(save));
        // error() may only be read when there is no value. The streamed part runs only when the
        // check fails, so a good save does not reach it.
        EXPECT_TRUE(saved.has_value()) << saved.error();
        return saved.value_or(CredentialMetadata{});
    }

    // Passes the fixture's clock, so whether a mark still holds depends on the time the test has
    // set and not on the real time.
    std::vector<CredentialSlotView> slots(std::string_view id) {
        auto listed = list_slots(*database, *broker, id, clock);
        EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().text());
        return listed.value_or(std::vector<CredentialSlotView>{});
    }

    std::vector<std::string> handles(std::string_view id) {
        std::vector<std::string> out;
        for (const auto& v : slots(id)) out.push_back(v.handle);
        return out;
    }
};

// Length is counted in characters after trimming: "1234567" with blanks around it has seven and
// gives no hint, while four Latin letters and four Chinese ones make eight and give the last four
// whole. The ideographic space U+3000 is trimmed as well.
TEST(CredentialSlotRules, SecretHint) {
    struct Case {
        const char* secret;
        const char* hint;
    } cases[] = {
        {"12345678", "5678"},
        {"  1234567\t\n", ""},
        {"abcd一二三四", "一二三四"},
        {"\u3000sk-abcdefgh\u3000", "efgh"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(slot_secret_hint(c.secret), c.hint) << c.secret;
}

TEST(CredentialSlotRules, LabelValidation) {
    // 24 characters are 72 bytes in UTF-8, so accepting this label shows that the limit counts
    // characters and not bytes.
    std::string chinese24;
    for (int i = 0; i < 24; ++i) chinese24 += "标";
    // U+0085 is refused inside a label but trimmed at its end, so trimming has to come before the
    // check for control characters. A label of blanks alone is accepted and stored as empty. The
    // literal with \x7f is split in two because "b" is a hex digit and would otherwise be read as
    // part of the escape.
    struct Case {
        std::string label;
        std::string result;  // the stored label, or the refusal
        bool ok;
    } cases[] = {
        {chinese24, chinese24, true},
        {chinese24 + "签", "标签最多 24 个字", false},
        {"   ", "", true},
        {"a\tb", "标签里有不能显示的字符", false},
        {"a\u0085b", "标签里有不能显示的字符", false},
        {"a\x7f" "b", "标签里有不能显示的字符", false},
        {"\t主账号\u0085", "主账号", true},
    };
    for (const auto& c : cases) {
        auto r = validate_slot_label(c.label);
        ASSERT_EQ(r.has_value(), c.ok) << c.label;
        EXPECT_EQ(c.ok ? *r : r.error().text(), c.result) << c.label;
    }
    EXPECT_TRUE(is_multi_key_connector("connector.qcc"));
    EXPECT_TRUE(is_multi_key_connector("connector.yuandian"));
    EXPECT_FALSE(is_multi_key_connector("connector.qcc "));
    EXPECT_FALSE(is_multi_key_connector("connector.kuaidi100"));
}

TEST_F(CredentialSlotsTest, OtherConnectorsAreRefused) {
    auto listed = list_slots(*database, *broker, "connector.kuaidi100");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().text(), "这个服务不支持多把 Key");
    // The handle is fresh and has no credential behind it; the refusal expected here is about the
    // connector id.
    auto inserted = insert_slot(*database, "connector.kuaidi100", CredentialHandle::generate(), "", "");
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().text(), "这个服务不支持多把 Key");
}

// Listing is what triggers the adoption: nothing here calls adopt_legacy_slot, and the broker
// saves write no slot row.
TEST_F(CredentialSlotsTest, AnOlderSingleKeyIsAdoptedUnlessRevoked) {
    struct Case {
        const char* name;
        CredentialState state;
        bool adopted;
    } cases[] = {
        {"valid", CredentialState::valid, true},
        {"unverified", CredentialState::unverified, true},
        {"reconnect_required", CredentialState::reconnect_required, true},
        {"revoked", CredentialState::revoked, false},
    };
    // Only the slot rows are cleared between cases; the credentials stay in the store. The revoked
    // case therefore also checks that a revoked newest key is not replaced by an older key that is
    // still good.
    for (const auto& c : cases) {
        db::testing::exec_on(*database, "DELETE FROM connector_credential_slots");
        clock.advance(1s);  // the newest key is the canonical one
        BrokerSaveRequest r;
        r.provider_or_connector_id = "connector.yuandian";
        r.secret = secret_of("legacy-key-123");
        // Only the unverified case needs its own kind of save. The other states start from a
        // verified key and are changed below at revision 1, the revision of a first save.
        auto saved = c.state == CredentialState::unverified ? broker->save_unverified_credential(std::move(r))
                                                             : broker->save_new_verified_credential(std::move(r));
        ASSERT_TRUE(saved.has_value());
        if (c.state == CredentialState::revoked) {
            ASSERT_TRUE(broker->revoke_credential(saved->handle, 1).has_value());
        }
        if (c.state == CredentialState::reconnect_required) {
            ASSERT_TRUE(broker->mark_reconnect_required(saved->handle, 1).has_value());
        }
        auto listed = slots("connector.yuandian");
        ASSERT_EQ(listed.size(), c.adopted ? 1u : 0u) << c.name;
        if (!c.adopted) continue;
        EXPECT_EQ(listed[0].handle, saved->handle.text()) << c.name;
        EXPECT_EQ(listed[0].ordinal, 1) << c.name;
        EXPECT_EQ(listed[0].label, "") << c.name;
        // "legacy-key-123" is long enough for a hint, yet an adopted slot is expected to have
        // none.
        EXPECT_EQ(listed[0].secret_hint, "") << c.name;
        EXPECT_EQ(listed[0].state, c.state) << c.name;
    }
}

// The credential and the slot row live in two stores, so a save refused for lack of a slot must
// not leave a working credential behind.
TEST_F(CredentialSlotsTest, TheEleventhKeyIsRefusedAndItsCredentialRevoked) {
    for (int i = 0; i < 10; ++i) add_key("connector.qcc", "qcc-key-" + std::to_string(i), "k" + std::to_string(i));
    ConnectorKeySave save;
    save.provider_or_connector_id = "connector.qcc";
    save.secret = secret_of("qcc-key-eleven");
    auto refused = save_connector_key_into_slot(*broker, *database, std::move(save));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "最多保存 10 把 Key，请先删掉不用的");
    auto all = broker->list_credential_metadata(CredentialOwnerScope::global());
    ASSERT_TRUE(all.has_value());
    const auto in_slots = handles("connector.qcc");
    ASSERT_EQ(in_slots.size(), 10u);
    int orphans = 0;
    for (const auto& m : *all) {
        // A credential whose handle is in no slot belongs to the refused save.
        if (std::find(in_slots.begin(), in_slots.end(), m.handle.text()) != in_slots.end()) continue;
        ++orphans;
        EXPECT_EQ(m.state, CredentialState::revoked);
    }
    // Exactly one orphan means that the eleventh credential was stored and then revoked; had it
    // never been written, the count would be zero.
    EXPECT_EQ(orphans, 1);
    // The tenth key is "qcc-key-9", whose last four characters are "ey-9".
    EXPECT_EQ(slots("connector.qcc")[9].secret_hint, "ey-9");
}

TEST_F(CredentialSlotsTest, RemoveRenumbersAndReorderNeedsExactlyTheStoredSet) {
    const std::string a = add_key("connector.qcc", "key-aaaaaaaa").handle.text();
    const std::string b = add_key("connector.qcc", "key-bbbbbbbb").handle.text();
    const std::string c = add_key("connector.qcc", "key-cccccccc").handle.text();
    const std::string d = add_key("connector.qcc", "key-dddddddd").handle.text();

    // Takes the second of four slots, so the two behind it must move up from 3 and 4 to 2 and 3,
    // leaving no gap in the ordinals.
    ASSERT_TRUE(remove_slot(*database, "connector.qcc", b).has_value());
    auto after = slots("connector.qcc");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].ordinal, 1);
    EXPECT_EQ(after[1].ordinal, 2);
    EXPECT_EQ(after[2].ordinal, 3);
    auto again = remove_slot(*database, "connector.qcc", b);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, CredentialSlotError::Kind::KeyMissing);

    ASSERT_TRUE(reorder_slots(*database, "connector.qcc", {d, a, c}).has_value());
    EXPECT_EQ(handles("connector.qcc"), (std::vector<std::string>{d, a, c}));
    // One key too few, the right count with one key twice, and one too many with the key removed
    // above. The second case shows that comparing sizes is not enough.
    const std::vector<std::vector<std::string>> refused = {{d, a}, {d, a, a}, {d, a, c, b}};
    for (const auto& order : refused) {
        auto r = reorder_slots(*database, "connector.qcc", order);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "Key 列表已变化，请刷新后再调整顺序");
    }
    // A refused order must leave the stored one as it was.
    EXPECT_EQ(handles("connector.qcc"), (std::vector<std::string>{d, a, c}));

    ASSERT_TRUE(relabel_slot(*database, "connector.qcc", a, "  备用  ").has_value());
    // After the reorder to d, a, c the relabelled key stands at index 1.
    EXPECT_EQ(slots("connector.qcc")[1].label, "备用");
    auto gone = relabel_slot(*database, "connector.qcc", b, "x");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, CredentialSlotError::Kind::KeyMissing);
}

// Three keys give one slot of each status. Position 1 carries the mark and position 2 the
// revocation, and the later checks rely on that order.
TEST_F(CredentialSlotsTest, StatusFollowsTheCredentialAndTheUsedUpMark) {
    // 23:59 in Beijing: the 元典 mark lasts one minute.
    clock.set_now(core::from_unix_seconds(1'700'000'000 - 1'700'000'000 % 86'400 + 16 * 3600 - 60));
    auto valid = add_key("connector.yuandian", "yd-valid-key");
    auto used = add_key("connector.yuandian", "yd-used-key1");
    auto revoked = add_key("connector.yuandian", "yd-gone-key1");
    ASSERT_TRUE(broker->revoke_credential(revoked.handle, revoked.revision).has_value());
    // Marking uses the revision returned by the save, because a mark counts for a handle at one
    // revision.
    const auto until = mark_yuandian_slot_exhausted(used.handle.text(), used.revision, clock);
    EXPECT_EQ(until, clock.now() + 60s);

    auto listed = slots("connector.yuandian");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].status, SlotStatus::available);
    EXPECT_EQ(listed[1].status, SlotStatus::exhausted);
    EXPECT_EQ(listed[2].status, SlotStatus::invalid);
    EXPECT_EQ(listed[2].state, CredentialState::revoked);

    auto json = credential_slot_views_json(listed);
    std::vector<std::string> keys;
    for (auto it = json[0].begin(); it != json[0].end(); ++it) keys.push_back(it.key());
    // The expected names are not in alphabetical order, so this pins the order in which they are
    // written as well as their spelling.
    EXPECT_EQ(keys, (std::vector<std::string>{"handle", "revision", "ordinal", "label", "secret_hint", "state",
                                              "secret_present", "status"}));
    EXPECT_EQ(json[1]["status"], "exhausted");
    EXPECT_EQ(json[0]["secret_hint"], "-key");

    // The opener hands out a copy of the fixture's broker, so the snapshot reads the same store
    // instead of opening one of its own.
    auto snapshot = collect_credential_status_snapshots(*database, {}, [this] { return CredentialResult<CredentialBroker>(*broker); }, clock);
    ASSERT_TRUE(snapshot.contains("connector.yuandian"));
    const auto& s = snapshot["connector.yuandian"];
    ASSERT_TRUE(s.slot_summary.has_value());
    EXPECT_EQ(s.slot_summary->total, 3);
    // The used-up key counts as usable: of three keys only the revoked one is invalid, and a mark
    // that ends by itself does not lower the count.
    EXPECT_EQ(s.slot_summary->usable, 2);
    EXPECT_EQ(s.slot_summary->invalid, 1);
    EXPECT_EQ(s.state, CredentialState::valid);
    EXPECT_TRUE(s.secret_present);
    // A key list has several handles, so its snapshot leaves the single handle empty.
    EXPECT_EQ(s.handle, "");
    auto qcc = snapshot["connector.qcc"];
    // A connector with no keys still has an entry, reported as needing a reconnect and without a
    // secret.
    EXPECT_EQ(qcc.state, CredentialState::reconnect_required);
    EXPECT_FALSE(qcc.secret_present);

    // This moves the clock exactly to the end of the mark, which must no longer hold at that
    // instant.
    clock.advance(60s);
    EXPECT_EQ(slots("connector.yuandian")[1].status, SlotStatus::available);
}

TEST_F(CredentialSlotsTest, QccMarkLastsUntilTwoInTheMorningBeijingTime) {
    // 1'700'000'000 % 86'400 is 80'000, so subtracting it gives 00:00 UTC of that day, which is
    // 08:00 in Beijing. In these terms 02:00 Beijing falls at minus 6 hours and again at plus 18.
    const auto midnight_utc = core::from_unix_seconds(1'700'000'000 - 1'700'000'000 % 86'400);
    struct Case {
        const char* name;
        core::SystemTime now;
        core::SystemTime until;
    } cases[] = {
        // 01:00 Beijing is 17:00 UTC the day before.
        {"before 02:00", midnight_utc - 7h, midnight_utc - 6h},
        {"at 02:00", midnight_utc - 6h, midnight_utc + 18h},
        {"afternoon", midnight_utc + 7h, midnight_utc + 18h},
    };
    for (const auto& c : cases) {
        clock.set_now(c.now);
        // At exactly 02:00 the mark runs a full day to the next 02:00 and does not end at once.
        // The handle "h" needs no slot, since marks are kept apart from the database.
        EXPECT_EQ(mark_qcc_slot_exhausted("h", 1, clock), c.until) << c.name;
    }
    // The clock stands at plus 7 hours and the last mark runs until plus 18, so only forgetting it
    // can make the next check pass.
    forget_slot_exhaustion("connector.qcc", "h");
    EXPECT_FALSE(is_slot_exhausted("connector.qcc", "h", 1, clock));
}

// Giving a handle and its expected revision replaces the secret in place: the slot, its position
// and its label stay, and the revision goes from 1 to 2.
TEST_F(CredentialSlotsTest, ReplacingAKeyUnderItsHandleUpdatesTheHintAndClearsTheMark) {
    auto key = add_key("connector.qcc", "first-key-1111", "主");
    mark_qcc_slot_exhausted(key.handle.text(), key.revision, clock);
    ConnectorKeySave save;
    save.provider_or_connector_id = "connector.qcc";
    save.handle = key.handle.text();
    save.expected_revision = key.revision;
    save.mark_valid = true;
    save.secret = secret_of("second-key-2222");
    auto saved = save_connector_key_into_slot(*broker, *database, std::move(save));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->revision, 2);
    auto listed = slots("connector.qcc");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].secret_hint, "2222");
    EXPECT_EQ(listed[0].label, "主");
    EXPECT_EQ(listed[0].status, SlotStatus::available);
    // Asks with the old revision on purpose. The new revision alone would make the slot look
    // available; this shows that the mark itself was removed.
    EXPECT_FALSE(is_slot_exhausted("connector.qcc", key.handle.text(), key.revision, clock));

    ConnectorKeySave stale;
    stale.provider_or_connector_id = "connector.qcc";
    stale.handle = key.handle.text();
    // The replacement above raised the stored revision to 2, so a save that still expects 1 must
    // lose and not overwrite the newer key.
    stale.expected_revision = 1;
    stale.secret = secret_of("third-key-3333");
    auto lost = save_connector_key_into_slot(*broker, *database, std::move(stale));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), "凭据已在其他操作中更新，请刷新后重新填写");
}

TEST_F(CredentialSlotsTest, SelectionSkipsUsedUpAndTriedKeys) {
    auto first = add_key("connector.yuandian", "yd-key-first");
    auto second = add_key("connector.yuandian", "yd-key-second");
    mark_yuandian_slot_exhausted(first.handle.text(), first.revision, clock);
    // The value true means the service refused the key as unauthorised, so it is counted as
    // rejected and not as used up.
    const std::map<std::string, bool> tried{{second.handle.text(), true}};

    auto none = select_usable_slot(*database, *broker, "connector.yuandian", tried, clock);
    ASSERT_TRUE(none.has_value());
    ASSERT_FALSE(none->chosen.has_value());
    // The two keys fall into different counts, one used up and one rejected, and together they
    // make up the total.
    EXPECT_EQ(none->none.total, 2u);
    EXPECT_EQ(none->none.exhausted, 1u);
    EXPECT_EQ(none->none.rejected, 1u);
    EXPECT_EQ(none->none.invalid, 0u);

    auto third = add_key("connector.yuandian", "yd-key-third");
    auto chosen = select_usable_slot(*database, *broker, "connector.yuandian", tried, clock);
    ASSERT_TRUE(chosen.has_value() && chosen->chosen.has_value());
    EXPECT_EQ(chosen->chosen->credential.handle, third.handle);
    // Selection goes in slot order and passes over the first two, so the new key at ordinal 3 is
    // chosen.
    EXPECT_EQ(chosen->chosen->ordinal, 3);

    auto valid = first_valid_slot(*database, *broker, "connector.yuandian");
    ASSERT_TRUE(valid.has_value() && valid->has_value());
    EXPECT_EQ((*valid)->handle, first.handle);  // used-up marks play no part here

    ASSERT_TRUE(broker->revoke_credential(third.handle, third.revision).has_value());
    auto after = select_usable_slot(*database, *broker, "connector.yuandian", tried, clock);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->none.invalid, 1u);
    // The first two keys are skipped for a mark and for an earlier try, which do not fill this
    // field; it reports the revoked third key. Its secret is still reported as present after the
    // revocation.
    EXPECT_EQ(after->none.first_unusable_state, CredentialState::revoked);
    EXPECT_TRUE(after->none.first_unusable_secret_present);
}

TEST_F(CredentialSlotsTest, StatusSnapshotCoversGlobalAndRuntimeProviderCredentials) {
    auto save = [&](std::string id, CredentialOwnerScope scope) {
        BrokerSaveRequest r;
        r.owner_scope = std::move(scope);
        r.provider_or_connector_id = std::move(id);
        r.secret = secret_of("k");
        auto saved = broker->save_new_verified_credential(std::move(r));
        EXPECT_TRUE(saved.has_value());
        return saved.value_or(CredentialMetadata{});
    };
    auto exa = save("research.exa", CredentialOwnerScope::global());
    save("pi.quillmark-custom", CredentialOwnerScope::provider("pi.quillmark-custom"));
    save("pi.quillmark-custom.p1", CredentialOwnerScope::provider("pi.quillmark-custom.p1"));
    save("pi.other", CredentialOwnerScope::provider("pi.other"));
    const BrokerOpener opener = [this] { return CredentialResult<CredentialBroker>(*broker); };

    // The padded provider id and the repeated "default" check that ids are trimmed and that
    // duplicates do no harm.
    CredentialStatusInputs inputs{" quillmark-custom ", {"default", "p1", "default"}};
    auto snapshot = collect_credential_status_snapshots(*database, inputs, opener, clock);
    for (const char* key : {"research.exa", "pi.quillmark-custom", "pi.quillmark-custom.p1", "connector.qcc",
                            "connector.yuandian"}) {
        EXPECT_TRUE(snapshot.contains(key)) << key;
    }
    // This credential is in the store, but no input names its provider, so it stays out.
    EXPECT_FALSE(snapshot.contains("pi.other"));
    EXPECT_EQ(snapshot["research.exa"].handle, exa.handle.text());
    EXPECT_EQ(snapshot["research.exa"].state, CredentialState::valid);
    EXPECT_FALSE(snapshot["research.exa"].slot_summary.has_value());
    auto json = credential_status_snapshot_json(snapshot["research.exa"]);
    // The JSON leaves the key out when there is no summary, while a key list with no keys still
    // writes one with a total of 0.
    EXPECT_FALSE(json.contains("slot_summary"));
    EXPECT_EQ(credential_status_snapshot_json(snapshot["connector.qcc"])["slot_summary"]["total"], 0);

    // A broker that cannot be opened gives an empty map, not an error and not a partial snapshot.
    auto none = collect_credential_status_snapshots(
        *database, inputs, [] { return CredentialResult<CredentialBroker>(std::unexpected(CredentialError::storage("x"))); },
        clock);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qm::credentials
