/*
 * Pins the rules for validating a coverage row and the text forms of its references. row() and
 * keyed_row() supply rows that are valid by default, the tests change one aspect at a time, and
 * failure() reduces the outcome to an error text or "ok". Further tests encode and decode
 * references directly, and the last one follows a pre-link exclusion out of its map. Error texts
 * are compared literally, so a change of wording in the code shows up here.
 */
#include "case/materials/coverage_units.h"

#include <gtest/gtest.h>

#include "foundation/core/encoding.h"

namespace qm::materials {
namespace {

// The reference decodes to a real path and the kind is valid, so only the state and reason decide
// whether the row passes.
CoverageRow row(std::string state, std::optional<std::string> reason, int64_t required = 1) {
    CoverageRow r;
    r.id = "c1";
    r.unit_ref = "unit:prelink:" + core::base64url_encode("证据/合同.pdf");
    r.coverage_kind = "source_view";
    r.state = std::move(state);
    r.required = required;
    r.reason_code = std::move(reason);
    return r;
}

// The row's document and version match its key, which leaves the two revisions and the view state
// as the variables.
CoverageRow keyed_row(int64_t key_revision, std::optional<int64_t> view_revision, std::string view_state) {
    CoverageRow r = row("completed", std::nullopt);
    r.source_view_id = "sv";
    r.document_id = "doc";
    r.content_version = "cv";
    r.current_source_view_revision = view_revision;
    r.source_view_state = std::move(view_state);
    r.unit_ref = coverage_unit_ref({"doc", "cv", key_revision, CoverageKind::source_view});
    return r;
}

// Tests that need the unit itself call coverage_unit_from_row directly.
std::string failure(CoverageRow r) {
    auto u = coverage_unit_from_row(std::move(r));
    return u ? std::string("ok") : u.error().text();
}

TEST(CoverageUnits, ExclusionProvenanceMustAgreeWithState) {
    auto unread = coverage_unit_from_row(row("excluded", "excluded:user:unread", 1));
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->exclusion_source, CoverageExclusionSource::user);
    EXPECT_EQ(unread->reason, "unread");
    // The row was stored as required; exclusion clears that.
    EXPECT_FALSE(unread->required);
    EXPECT_EQ(unread->workspace_relative_path, "证据/合同.pdf");

    const std::string mismatch = "材料管道持久化数据损坏：excluded coverage state/reason provenance 不一致";
    // Four ways to disagree: a user code on a completed row, a source the code may not name, no
    // code at all, and an import_rule code on a pending row.
    EXPECT_EQ(failure(row("completed", "excluded:user:x")), mismatch);
    EXPECT_EQ(failure(row("excluded", "excluded:ai_suggest:x")), mismatch);
    EXPECT_EQ(failure(row("excluded", std::nullopt)), mismatch);
    EXPECT_EQ(failure(row("pending", "excluded:import_rule:a:b")), mismatch);
    auto rule = coverage_unit_from_row(row("excluded", "excluded:import_rule:a:b"));
    ASSERT_TRUE(rule);
    // Only the second colon ends the source name, so the one inside the reason survives.
    EXPECT_EQ(rule->reason, "a:b");
    EXPECT_EQ(failure(row("skipped", "   ")),
              "材料管道持久化数据损坏：failed/skipped/partial/awaiting_confirmation coverage 缺少 reason");
    // The same blank reason is fine here, since pending needs none.
    EXPECT_EQ(failure(row("pending", "   ")), "ok");
    EXPECT_EQ(failure(row("bogus", std::nullopt)), "材料管道持久化数据损坏：未知 coverage state：bogus");
}

TEST(CoverageUnits, ActiveExclusionOverridesUnlessStaleModified) {
    auto r = row("failed", "ocr_failed");
    // An active reason replaces the stored code "ocr_failed" in the unit.
    r.active_exclusion_source = "ai_suggest";
    r.active_exclusion_reason = "dup";
    auto u = coverage_unit_from_row(r);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->state, CoverageState::excluded);
    EXPECT_EQ(u->exclusion_source, CoverageExclusionSource::user);
    EXPECT_EQ(u->reason, "dup");
    // The active exclusion is still set on r, so this shows staleness alone keeping the state at
    // failed.
    r.reason_code = "stale:modified";
    auto stale = coverage_unit_from_row(r);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->state, CoverageState::failed);
    EXPECT_EQ(stale->stale, CoverageStaleReason::modified);
    // r is still stale:modified; the unknown source is rejected all the same, because it is parsed
    // before staleness is considered.
    r.active_exclusion_source = "robot";
    EXPECT_EQ(failure(r), "材料管道持久化数据损坏：未知 active exclusion source：robot");
}

TEST(CoverageUnits, KeysAndReferences) {
    EXPECT_EQ(failure(keyed_row(3, 3, "active")), "ok");
    EXPECT_EQ(failure(keyed_row(3, 4, "active")), "材料管道持久化数据损坏：active SourceView revision 与 coverage key 不一致");
    // The revisions differ as in the line above, but a retired view is not compared.
    EXPECT_EQ(failure(keyed_row(3, 4, "retired")), "ok");
    // The view is active and the revisions differ, yet stale:modified allows it. The state becomes
    // failed, which needs a reason, and the stale code serves as one.
    auto stale = keyed_row(3, 4, "active");
    stale.state = "failed";
    stale.reason_code = "stale:modified";
    EXPECT_EQ(failure(stale), "ok");
    auto other_doc = keyed_row(3, 3, "active");
    other_doc.document_id = "doc2";
    EXPECT_EQ(failure(other_doc), "材料管道持久化数据损坏：coverage 四段式 key 与 SourceView provenance 不一致");
    auto no_prefix = keyed_row(3, 3, "active");
    // A row with a source view must have a keyed reference, so the prefix is checked; without a
    // view this text would pass.
    no_prefix.unit_ref = "prelink:x";
    EXPECT_EQ(failure(no_prefix), "材料管道持久化数据损坏：coverage unit_ref 缺少 unit: 前缀");

    auto inv = row("pending", std::nullopt);
    // One digit short of the 64 required.
    inv.unit_ref = "inventory-ref:" + std::string(63, 'a');
    EXPECT_EQ(failure(inv), "材料管道持久化数据损坏：inventory deferred coverage unit_ref 无效");
    // Upper-case hex digits are accepted, and a deferred unit has no key.
    inv.unit_ref = "inventory-ref:" + std::string(64, 'A');
    auto deferred = coverage_unit_from_row(inv);
    ASSERT_TRUE(deferred);
    EXPECT_FALSE(deferred->key);
    // Neither an inventory nor a pre-link reference, and with no source view that is allowed.
    inv.unit_ref = "unit:prel";
    EXPECT_EQ(failure(inv), "ok");
}

TEST(CoverageUnits, CoverageKeyRoundTripAndStrictDecoding) {
    CoverageKey key{"d", "v", 7, CoverageKind::visual};
    const std::string ref = coverage_unit_ref(key);
    // Fixes the exact compact text, because a different field order or spacing would give the same
    // key another reference.
    EXPECT_EQ(core::base64url_decode(ref.substr(5)).value(),
              R"({"document_id":"d","content_version":"v","source_view_revision":7,"analysis_dimension":"visual"})");
    EXPECT_EQ(decode_coverage_unit_ref(ref).value(), key);
    auto enc = [](std::string json) { return "unit:" + core::base64url_encode(json); };
    // Field order does not matter when decoding an object, and the unknown "x" is skipped.
    auto reordered = decode_coverage_unit_ref(
        enc(R"({"analysis_dimension":"text","x":1,"source_view_revision":2,"content_version":"v","document_id":"d"})"));
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->analysis_dimension, CoverageKind::text);
    // Column 19 is the closing brace, where the object ends without its second field; the first
    // missing field is the one reported.
    EXPECT_EQ(decode_coverage_unit_ref(enc(R"({"document_id":"d"})")).error().text(),
              "材料管道序列化失败：missing field `content_version` at line 1 column 19");
    // A repeated field is an error; neither value is picked.
    EXPECT_TRUE(decode_coverage_unit_ref(
                    enc(R"({"document_id":"d","document_id":"e","content_version":"v","source_view_revision":2,"analysis_dimension":"text"})"))
                    .error()
                    .text()
                    .starts_with("材料管道序列化失败：duplicate field `document_id`"));
    EXPECT_TRUE(decode_coverage_unit_ref(ref + "==").error().text().starts_with("材料管道持久化数据损坏：coverage unit_ref 不是合法 base64url："));
}

// The array form relies on position alone, in the order document, version, revision, dimension.
TEST(CoverageUnits, ArrayFormDecodesToTheSameKey) {
    auto enc = [](std::string json) { return "unit:" + core::base64url_encode(json); };
    const CoverageKey key{"d", "v", 3, CoverageKind::logical_split};
    EXPECT_EQ(decode_coverage_unit_ref(enc(R"(["d","v",3,"logical_split"])")).value(), key);
    EXPECT_EQ(decode_coverage_unit_ref(coverage_unit_ref(key)).value(), key);
    // Three elements are too few, as no field falls back to its default.
    EXPECT_TRUE(decode_coverage_unit_ref(enc(R"(["d","v",3])")).error().text().starts_with(
        "材料管道序列化失败：invalid length 3, expected struct CoverageKey with 4 elements"));
    EXPECT_TRUE(decode_coverage_unit_ref(enc(R"(["d","v",3,"audio"])")).error().text().starts_with(
        "材料管道序列化失败：unknown variant `audio`, expected one of `source_view`, `classification`, "
        "`logical_split`, `text`, `visual`"));
}

// Prefix, base64url and JSON are checked in that order, each with its own error.
TEST(CoverageUnits, MalformedReferencesFailAtTheirFirstFault) {
    // Drops the five characters of "unit:", leaving a body that decodes, so the cases built on it
    // fail only for their prefix or the added "+".
    const std::string valid_body = coverage_unit_ref({"d", "v", 1, CoverageKind::text}).substr(5);
    // "YQ" is "a"; "YR" carries non-zero bits after the last byte.
    const std::pair<std::string, std::string> cases[] = {
        {"unit", "材料管道持久化数据损坏：coverage unit_ref 缺少 unit: 前缀"},
        {"uni:" + valid_body, "材料管道持久化数据损坏：coverage unit_ref 缺少 unit: 前缀"},
        {"prelink:x", "材料管道持久化数据损坏：coverage unit_ref 缺少 unit: 前缀"},
        {"unit:YQ==", "材料管道持久化数据损坏：coverage unit_ref 不是合法 base64url："},
        {"unit:YR", "材料管道持久化数据损坏：coverage unit_ref 不是合法 base64url："},
        {"unit:a", "材料管道持久化数据损坏：coverage unit_ref 不是合法 base64url："},
        {"unit:" + valid_body + "+", "材料管道持久化数据损坏：coverage unit_ref 不是合法 base64url："},
        {"unit:", "材料管道序列化失败："},
        {"unit:YQ", "材料管道序列化失败："},
    };
    // Compares only the start, since the decoder's own detail follows it. "unit:" and "unit:YQ"
    // get past base64, as an empty body and as "a", and so fail as JSON.
    for (const auto& [ref, start] : cases) {
        auto r = decode_coverage_unit_ref(ref);
        ASSERT_FALSE(r) << ref;
        EXPECT_TRUE(r.error().text().starts_with(start)) << ref << " -> " << r.error().text();
    }
}

TEST(CoverageUnits, PrelinkReferencesAndReasonCodes) {
    EXPECT_EQ(parse_prelink_unit_ref(prelink_unit_ref("卷一/起诉状.docx")).value(), "卷一/起诉状.docx");
    // The complete prefix with nothing behind it is an error, whereas the shorter "unit:prelin"
    // below is simply not a pre-link reference.
    EXPECT_EQ(parse_prelink_unit_ref("unit:prelink:").error().text(), "材料管道持久化数据损坏：prelink coverage 路径为空");
    EXPECT_EQ(parse_prelink_unit_ref("unit:prelin").value(), std::nullopt);
    EXPECT_EQ(parse_prelink_unit_ref("unit:prelink:" + core::base64url_encode("   ")).error().text(),
              "材料管道持久化数据损坏：prelink coverage 路径为空");
    EXPECT_FALSE(parse_prelink_unit_ref(prelink_unit_ref("ab") + "=="));
    // A Linux name need not be UTF-8; its bytes come back exactly.
    EXPECT_EQ(parse_prelink_unit_ref(prelink_unit_ref("\xff\xfe.pdf")).value(), "\xff\xfe.pdf");
    // Only the ASCII space counts as blank, so a name made of the ideographic space U+3000 is
    // kept.
    EXPECT_EQ(parse_prelink_unit_ref(prelink_unit_ref("\u3000")).value(), "\u3000");
    auto padded = row("pending", std::nullopt);
    // Parsed directly, a padded reference is an error; within a row it only leaves the unit
    // without a path.
    padded.unit_ref = prelink_unit_ref("ab") + "=";
    auto u = coverage_unit_from_row(padded);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->workspace_relative_path);
    EXPECT_EQ(exclusion_reason_from_code("excluded:user:unread"), "unread");
    // Without a second colon there is no source name and so no reason.
    EXPECT_EQ(exclusion_reason_from_code("excluded:"), std::nullopt);
    EXPECT_EQ(exclusion_reason_from_code("other:x:y"), std::nullopt);
}

TEST(CoverageUnits, MatchPrelinkExclusionTakesEachAtMostOnce) {
    PrelinkExclusionMap map;
    // The map key must equal the path that row() encodes in its reference, because the lookup is
    // by exact bytes.
    map["证据/合同.pdf"] = {"e1", "source:x", "user", "dup", "证据/合同.pdf"};
    auto pending = row("pending", std::nullopt);
    // Pending does not qualify, and the entry must stay in the map for the failed row that
    // follows.
    EXPECT_FALSE(match_prelink_exclusion(pending, map));
    auto failed = row("failed", "ocr");
    auto taken = match_prelink_exclusion(failed, map);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, "e1");
    // The same row again finds nothing, as the first match removed the entry.
    EXPECT_FALSE(match_prelink_exclusion(failed, map));
}

}  // namespace
}  // namespace qm::materials
