/*
 * Pins the rules for credentials, names, subject resolution, court back-fill and labels. Tables of
 * cases cover the two check algorithms and the choice of kind; the remaining tests call the
 * functions directly with small literals. The id and code constants are shared by the tests, so
 * changing a digit in one breaks its check character and with it several expectations. No
 * database, browser or network is involved.
 */
#include "enforcement/enforcement_lookup/subjects.h"

#include <gtest/gtest.h>

namespace qm::enforcement_lookup {
namespace {

// Valid fixtures: computed with the national check rules.
constexpr std::string_view kId = "11010519491231002X";
constexpr std::string_view kId2 = "110101198001010010";
constexpr std::string_view kIdAlsoCode = "110105198001010518";  // passes both checks
constexpr std::string_view kCode = "91440300708461136T";
constexpr std::string_view kCode2 = "91110108MA01ABCDEN";

// Most refused rows alter one part of a number, but such a change can upset the check character as
// well, so a refusal does not always prove which rule caught it.
TEST(LookupCredentials, ResidentIdentityNumbers) {
    struct Case {
        std::string_view text;
        bool valid;
    } cases[] = {
        {kId, true},
        {"11010519491231002x", true},          // lower-case x is X
        {" 110101198001010010 ", true},        // trimmed
        {"110101198001010011", false},         // wrong check digit
        {"010101198001010010", false},         // first digit 0
        {"110101180001010010", false},         // year 1800
        {"110101198013010010", false},         // month 13
        {"110101198002310015", true},          // 31 February: no calendar check beyond the range
        {"110101198001320010", false},         // day 32
        {"110101800101001", false},            // 15-digit old form
        {"11010119800101001", false},          // 17 characters
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_resident_id_number(c.text), c.valid) << c.text;
}

// The kind check adds rules on top of the check character: no run of one character, digits in
// places three to eight, and no 0 in third place. kCode fails as a resident number because its
// first digit, 9, is above 8.
TEST(LookupCredentials, EnterpriseCodesAndTheKindCheck) {
    struct Case {
        bool enterprise;
        std::string_view text;
        bool valid;
    } cases[] = {
        {true, kCode, true},
        {true, "91440300708461136t", true},    // ASCII letters upper-cased
        {true, "91440300708461136A", false},   // wrong check character
        {true, "000000000000000000", false},   // 18 identical characters (its check character fits)
        {true, "91040300708461136T", false},   // third character 0
        {true, "9144A300708461136T", false},   // a letter in the division code
        {true, kIdAlsoCode, false},            // a valid resident number is no enterprise code
        {false, kIdAlsoCode, true},
        {false, kCode, false},
        {true, "91440300708461136", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_lookup_credential(c.enterprise, c.text), c.valid) << c.text;
    // The plain code check lacks the extra rules and accepts kIdAlsoCode. In the kind check the 0
    // in its third place already stops it.
    EXPECT_TRUE(is_valid_unified_social_credit_code(kIdAlsoCode));
    EXPECT_TRUE(is_valid_unified_social_credit_code("91440300708461136t"));
    EXPECT_FALSE(is_valid_unified_social_credit_code("9144030070846I136T"));  // I is not in the alphabet
}

// Ten characters are hidden entirely and eleven are the first length to show both ends, with a
// single star between them.
TEST(LookupCredentials, MaskCountsCharacters) {
    EXPECT_EQ(mask_id_number(kId), "110105********002X");
    EXPECT_EQ(mask_id_number("1234567890"), "**********");
    EXPECT_EQ(mask_id_number("12345678901"), "123456*8901");
    // Twelve characters remain after trimming: six shown, two starred, four shown. Cutting by
    // bytes would give a different result here.
    EXPECT_EQ(mask_id_number(" 张三李四王五赵六钱七孙八 "), "张三李四王五**钱七孙八");
    EXPECT_EQ(mask_id_number(""), "");
}

TEST(LookupCredentials, StatusFromTheGivenOrTheCandidateCredentials) {
    using S = LookupSubjectStatus;
    EXPECT_EQ(lookup_credential_status(false, std::string(kId), {}), S::usable);
    // The invalid given value is final even though a valid candidate credential is at hand.
    EXPECT_EQ(lookup_credential_status(false, std::string("123"), {std::string(kId)}), S::id_required);
    EXPECT_EQ(lookup_credential_status(false, std::nullopt, {}), S::id_required);
    // Blank text counts as not given, so the candidate's number is used.
    EXPECT_EQ(lookup_credential_status(false, std::string("  "), {std::string(kId)}), S::usable);
    EXPECT_EQ(lookup_credential_status(false, std::nullopt, {std::string(kId), std::string(kId2)}), S::id_ambiguous);
    // The two spellings become equal once upper-cased, leaving one distinct code rather than an
    // ambiguity.
    EXPECT_EQ(lookup_credential_status(true, std::nullopt, {std::string(kCode), "91440300708461136t"}), S::usable);
    // A resident number does not serve an enterprise, so no valid candidate is left.
    EXPECT_EQ(lookup_credential_status(true, std::nullopt, {std::string(kId)}), S::id_required);
}

TEST(LookupCredentials, EnterpriseNamesAndPersonKeys) {
    // The ideographic space U+3000 is removed like the ordinary ones.
    EXPECT_EQ(normalize_enterprise_name(" 深圳 某某\u3000科技 有限责任公司"), "深圳某某科技有限公司");
    EXPECT_EQ(normalize_enterprise_name("abc有限公司"), "ABC有限公司");
    // The long form is rewritten only at the very end of a name; here a branch suffix follows it.
    EXPECT_EQ(normalize_enterprise_name("某某股份有限责任公司分部"), "某某股份有限责任公司分部");
    EXPECT_EQ(lookup_person_key(true, "某某 有限责任公司"), "某某有限公司");
    // The inner space of a person's name survives, and for the same reason the spaced name fails
    // to match below.
    EXPECT_EQ(lookup_person_key(false, " 张 三 "), "张 三");
    LookupCandidate person{.name = "张三"};
    EXPECT_TRUE(candidate_name_matches(person, "张三"));
    EXPECT_FALSE(candidate_name_matches(person, "张 三"));
    LookupCandidate firm{.name = "某某科技有限公司", .is_enterprise = true};
    EXPECT_TRUE(candidate_name_matches(firm, "某某科技 有限责任公司"));
}

// Covers a lone org code, both credentials at once, a kind with spaces around it, a blank id card
// beside an org code of the other kind, and a bare name.
TEST(LookupSubjects, KindAndCredentialChoice) {
    struct Case {
        EnforcementLookupPerson person;
        bool enterprise;
        std::optional<std::string> credential;
    } cases[] = {
        {{"甲", std::nullopt, std::nullopt, std::string(kCode)}, true, std::string(kCode)},
        {{"甲", std::nullopt, std::string(kId), std::string(kCode)}, false, std::string(kId)},
        {{"甲", std::string(" enterprise "), std::nullopt, std::string(kCode)}, true, std::string(kCode)},
        {{"甲", std::string("natural_person"), std::string(" "), std::string(kCode)}, false, std::nullopt},
        {{"甲", std::nullopt, std::nullopt, std::nullopt}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto choice = choose_lookup_credential(c.person);
        ASSERT_TRUE(choice.has_value());
        EXPECT_EQ(choice->is_enterprise, c.enterprise);
        EXPECT_EQ(choice->credential, c.credential);
    }
    // The kind is trimmed but case-sensitive, and the error quotes the trimmed text.
    auto bad = choose_lookup_credential({"甲", std::string(" Enterprise "), std::nullopt, std::nullopt});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "people[].subjectKind 只支持 natural_person / enterprise，收到：Enterprise");
}

TEST(LookupSubjects, ResolutionTakesCredentialsFromTheCase) {
    // The two entries named 李四 hold different valid ids, while 王五 holds two in one entry. Only the
    // second arrangement is ambiguous, because credentials come from the first matching candidate
    // alone.
    const std::vector<LookupCandidate> candidates = {
        {.name = "李四", .credentials = {std::string(kId)}},
        {.name = "李四", .credentials = {std::string(kId2)}},
        {.name = "某某科技有限公司", .credentials = {std::string(kCode), "91440300708461136t"}, .is_enterprise = true},
        {.name = "王五", .credentials = {std::string(kId), std::string(kId2)}},
    };
    const std::vector<EnforcementLookupPerson> people = {
        {"李四", {}, {}, {}},                           // two candidates of that name: stays a person, takes the first
        {" 某某科技 有限责任公司 ", {}, {}, {}},         // one enterprise candidate: kind, name and code from it
        {"王五", {}, {}, {}},                           // two different valid ids
    };
    auto subjects = resolve_lookup_subjects(people, candidates);
    ASSERT_TRUE(subjects.has_value()) << subjects.error();
    ASSERT_EQ(subjects->size(), 3u);
    EXPECT_EQ((*subjects)[0].ref, "p1");
    EXPECT_FALSE((*subjects)[0].is_enterprise);
    EXPECT_EQ((*subjects)[0].credential, std::string(kId));
    EXPECT_TRUE((*subjects)[1].is_enterprise);
    // The name comes back in the candidate's spelling, not as the entry wrote it.
    EXPECT_EQ((*subjects)[1].name, "某某科技有限公司");
    EXPECT_EQ((*subjects)[1].credential, std::string(kCode));
    EXPECT_EQ((*subjects)[2].ref, "p3");
    EXPECT_EQ((*subjects)[2].status, LookupSubjectStatus::id_ambiguous);
    EXPECT_FALSE((*subjects)[2].credential.has_value());

    // The x is stored as X, so the credential equals kId although no candidate was consulted.
    auto lower = resolve_lookup_subjects({{"张三", {}, std::string("11010519491231002x"), {}}}, {});
    EXPECT_EQ((*lower)[0].credential, std::string(kId));
    // An invalid credential is reported through the status; the call as a whole still succeeds.
    auto id_as_code = resolve_lookup_subjects({{"某公司", std::string("enterprise"), {}, std::string(kIdAlsoCode)}}, {});
    EXPECT_EQ((*id_as_code)[0].status, LookupSubjectStatus::id_required);
    // One blank name fails the whole call, and the valid entry before it is not returned.
    auto blank = resolve_lookup_subjects({{"张三", {}, {}, {}}, {"  ", {}, {}, {}}}, {});
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error(), "people[].name 不能为空");
}

TEST(LookupSubjects, EngineItemAndCourtBackfill) {
    LookupSubject s{"p2", "某某科技有限公司", std::string(kCode), true, LookupSubjectStatus::usable};
    // Comparing the serialized text fixes the order of the keys as well as their values.
    EXPECT_EQ(core::to_json_text(engine_person_item(s)),
              R"({"ref":"p2","name":"某某科技有限公司","subjectKind":"enterprise","credential":"91440300708461136T"})");
    s.credential.reset();
    s.is_enterprise = false;
    // A missing credential is sent as an empty string, not as null or an absent key.
    EXPECT_EQ(engine_person_item(s)["credential"], "");

    // The row lacking a court comes before the rows that have one, and its number is written with
    // an extra space, so both the separate collecting pass and the whitespace rule are exercised.
    std::vector<LookupPageResult> pages = {
        {"shixin", "ok", {{std::string("（2024）粤0304执 1号"), std::nullopt, std::nullopt}}, 1, false},
        {"zhcx", "ok",
         {{std::string("（2024）粤0304执1号"), std::nullopt, std::string("深圳市福田区人民法院")},
          {std::string("（2024）粤0304执1号"), std::nullopt, std::string("另一法院")},
          {std::string("（2023）粤执2号"), std::nullopt, std::nullopt}},
         3, false},
    };
    backfill_row_courts(pages);
    EXPECT_EQ(pages[0].rows[0].court, std::string("深圳市福田区人民法院"));
    // A row with its own court keeps it, even where another court was seen first for that number.
    EXPECT_EQ(pages[1].rows[1].court, std::string("另一法院"));
    // No row names a court for this number, so the gap stays.
    EXPECT_FALSE(pages[1].rows[2].court.has_value());
}

TEST(LookupCodes, LabelsMatchExactly) {
    EXPECT_EQ(lookup_status_label("cancelled"), "用户已取消，未查询");
    // A different letter case is an unknown code and gets the general label.
    EXPECT_EQ(lookup_status_label("CANCELLED"), "未取到结果");
    EXPECT_EQ(lookup_status_label("verification-timeout"), "等待人工完成验证超时");
    EXPECT_EQ(lookup_category_label("zhcx"), "执行案件");
    EXPECT_EQ(lookup_category_label("other"), "其他");
}

}  // namespace
}  // namespace qm::enforcement_lookup
