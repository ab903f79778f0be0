/*
 * Exercises the small records through their public functions, feeding literal JSON and checking
 * either the decoded value or a fragment of the error text. The wording of decode errors is
 * therefore part of what these tests hold fixed. They also mark the boundary between lenient raw
 * groups and strict drafts, and between the object and array forms of a record.
 */
#include "case/case_domain/small_records.h"

#include <gtest/gtest.h>

namespace qm::case_domain {
namespace {

// value() throws when the literal does not parse, so a typo in a test input can't pass for a
// decode error.
core::Json parse(std::string_view text) { return core::parse_json(text).value(); }

// Matches a fragment, and is false both for a success and for a failure with another message.
bool fails_with(const std::expected<auto, std::string>& r, std::string_view text) {
    return !r && r.error().find(text) != std::string::npos;
}

TEST(ImageGroups, RawAnswersAreLenientDraftsStrict) {
    auto empty = raw_group_output_from_json(parse("{}"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->groups.empty());
    auto only_members = raw_group_output_from_json(parse("{\"groups\":[{\"members\":[\"a.png\"]}],\"x\":1}"));
    ASSERT_TRUE(only_members);
    EXPECT_EQ(only_members->groups.at(0).title, "");
    // Null counts as present, so leniency does not cover it.
    EXPECT_TRUE(fails_with(raw_group_output_from_json(parse("{\"groups\":[{\"title\":null}]}")), "invalid type"));

    // Leaves out verifiedSessionTitle and adds an unknown "x" to the evidence; both must be
    // accepted.
    const std::string draft =
        "{\"groupId\":\"g\",\"title\":\"t\",\"members\":[],\"memberShas\":[],\"categoryCode\":\"c\",\"reason\":\"r\","
        "\"evidence\":[{\"member\":\"m\",\"kind\":\"k\",\"quote\":\"q\",\"x\":0}],\"orderReason\":\"o\","
        "\"orderUnconfirmed\":false,\"source\":\"s\"}";
    auto d = parse_image_group_draft(draft);
    ASSERT_TRUE(d) << d.error();
    EXPECT_FALSE(d->verified_session_title);
    std::string without = draft;
    // 25 is the length of the removed text, its trailing comma included, so the rest stays valid
    // JSON.
    without.replace(without.find("\"orderUnconfirmed\":false,"), 25, "");
    EXPECT_TRUE(fails_with(parse_image_group_draft(without), "missing field `orderUnconfirmed`"));
    EXPECT_TRUE(fails_with(parse_group_evidence("{\"member\":\"m\",\"kind\":\"k\"}"), "missing field `quote`"));
    EXPECT_TRUE(fails_with(parse_group_evidence("[\"m\"]"), "struct GroupEvidence with 3 elements"));
}

TEST(NumberStoreRecord, VersionMustFitUnsigned) {
    EXPECT_TRUE(parse_number_store("{\"version\":1,\"assignments\":{}}"));
    EXPECT_TRUE(fails_with(parse_number_store("{\"version\":-1,\"assignments\":{}}"), "invalid value"));
}

TEST(SmallRecords, PublicLinkAndReviewBinding) {
    auto link = parse_public_link("{\"title\":\"t\",\"url\":\"https://example.org\",\"snippet\":null}");
    ASSERT_TRUE(link);
    // The null snippet is read as empty and then skipped on writing, as is the absent
    // published_at.
    EXPECT_EQ(public_link_to_json(*link).dump(), "{\"title\":\"t\",\"url\":\"https://example.org\"}");
    EXPECT_TRUE(fails_with(parse_public_link("{\"title\":\"t\",\"title\":\"u\",\"url\":\"x\"}"), "duplicate field"));
    EXPECT_TRUE(review_binding_from_json(parse("{\"path\":\"a\",\"fileHash\":\"h\"}")));
    EXPECT_TRUE(fails_with(review_binding_from_json(parse("{\"path\":\"a\",\"fileHash\":\"h\",\"note\":1}")),
                           "unknown field `note`"));
    auto hit = parse_law_hit("{\"law\":\"民法典\",\"article\":\"第五百七十七条\",\"non_current\":false}");
    ASSERT_TRUE(hit);
    // Comparing the optional with false also proves it is set, since an empty optional does not
    // equal false.
    EXPECT_EQ(hit->non_current, false);
}

TEST(SmallRecords, PendingActionForms) {
    // Objects may carry extra keys, but arrays must have exactly one element per field.
    EXPECT_TRUE(parse_pending_action("{\"task_id\":\"t\",\"action_kind\":\"k\",\"x\":1}"));
    EXPECT_TRUE(parse_pending_action("[\"t\",\"k\"]"));
    EXPECT_TRUE(fails_with(parse_pending_action("[\"t\"]"), "invalid length 1"));
    EXPECT_TRUE(fails_with(parse_pending_action("[]"), "invalid length 0"));
    EXPECT_TRUE(fails_with(parse_pending_action("[\"t\",\"k\",\"x\"]"), "trailing characters"));
    EXPECT_TRUE(fails_with(parse_pending_action("{\"action_kind\":\"k\"}"), "missing field `task_id`"));
    EXPECT_TRUE(fails_with(parse_pending_action("null"), "struct PendingActionRef"));
}

TEST(SmallRecords, LawOutlineFocusForms) {
    auto none = law_outline_focus_from_json(nullptr);
    ASSERT_TRUE(none);
    // The outer result succeeded; the dereference tests the inner optional.
    EXPECT_FALSE(*none);
    const auto one = parse("[\"12\"]");
    auto f = law_outline_focus_from_json(&one);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->article_suffix, "");
    const auto three = parse("[\"1\",\"2\",\"3\"]");
    EXPECT_TRUE(fails_with(law_outline_focus_from_json(&three), "fewer elements in array"));
    // Null is accepted for the whole focus but not for its suffix, where only absence gives the
    // default.
    const auto null_suffix = parse("{\"articleNumber\":\"1\",\"articleSuffix\":null}");
    EXPECT_TRUE(fails_with(law_outline_focus_from_json(&null_suffix), "invalid type"));
    const auto extra = parse("{\"articleNumber\":\"1\",\"other\":true}");
    EXPECT_TRUE(law_outline_focus_from_json(&extra));
    const auto text = parse("\"1\"");
    EXPECT_TRUE(fails_with(law_outline_focus_from_json(&text), "struct LawOutlineFocus"));
}

}  // namespace
}  // namespace qm::case_domain
