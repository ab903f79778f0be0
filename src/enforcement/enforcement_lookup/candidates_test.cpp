/*
 * Feeds hand-built party rows straight to classify_party_contacts and checks which ones become
 * candidates, which are withheld and which stay undecided, then checks the JSON answer and the
 * note texts made from such results. No database is opened, so list_lookup_candidates is not
 * exercised. Identity decisions are keyed through case_party_name_key, the same key the classifier
 * looks up, so a decision stored under a raw name might not be found.
 */
#include "enforcement/enforcement_lookup/candidates.h"

#include <gtest/gtest.h>

#include "enforcement/execution_leads/case_debtors.h"

namespace qm::enforcement_lookup {
namespace {

// The masks expected below keep the first six and the last four of the 18 characters and put eight
// asterisks between them.
constexpr std::string_view kId = "11010519491231002X";
constexpr std::string_view kCode = "91440300708461136T";

// An absent side or number leaves its key out instead of writing null or false. The difference
// matters for the side: the debtor-side test expects a missing flag to withhold the row and an
// explicit false to list it.
Json row(std::string name, std::string role, std::optional<bool> our_side = std::nullopt,
         std::optional<std::string> id_no = std::nullopt) {
    Json j = {{"name", std::move(name)}, {"role", std::move(role)}};
    if (our_side) j["is_our_side"] = *our_side;
    if (id_no) j["id_no"] = *id_no;
    return j;
}

TEST(LookupCandidates, SidesRolesAndKinds) {
    const std::vector<Json> rows = {
        row("王律师", "原告代理人"),                        // non-party
        row("甲公司", "申请执行人"),                        // creditor side
        row("赵六", "被申请人"),                             // debtor side word wins
        row("我方", "被执行人", true),                     // our own side
        row("张三", "被执行人", false),
        row("张三", "被执行人", false, std::string(kId)),  // merged, now valid
        row("深圳某某科技 有限责任公司", "被执行人", std::nullopt, std::string(kCode)),
        row("深圳某某科技有限公司", "被执行人"),            // merged by the normal form
        row("李 四", "被执行人"),
        row("李四", "法定代表人"),                          // natural persons compare exactly
        row("王五", "被执行人", std::nullopt, std::string("123456")),
        Json("not an object"),
        row("  ", "被执行人"),
    };
    // "李 四" reads as no kind by itself; the lawyer decided it is a person.
    IdentityDecisions decisions;
    decisions[execution_leads::case_party_name_key("李 四")] = "natural_person";
    const LookupCandidateList list = classify_party_contacts(rows, decisions, false);
    std::vector<std::string> names;
    for (const LookupCandidate& c : list.candidates) names.push_back(c.name);
    // Thirteen rows give six names in order of first appearance: three rows fall out by side or
    // role, the non-object and the blank name are dropped, and two rows merge into an earlier one.
    // A merged party keeps the spelling of its first row.
    EXPECT_EQ(names, (std::vector<std::string>{"赵六", "张三", "深圳某某科技 有限责任公司", "李 四", "李四", "王五"}));
    const LookupCandidate& zhang = list.candidates[1];
    EXPECT_TRUE(zhang.has_valid_credential);
    EXPECT_EQ(zhang.id_card_masked, std::string("110105********002X"));
    EXPECT_EQ(zhang.credentials, (std::vector<std::string>{std::string(kId)}));
    EXPECT_TRUE(list.candidates[2].is_enterprise);
    EXPECT_EQ(list.candidates[2].org_code_masked, std::string("914403********136T"));
    EXPECT_TRUE(list.candidates[4].legal_representative);
    // An unusable number costs the party its credential, not its place in the list.
    EXPECT_FALSE(list.candidates[5].has_valid_credential);
    EXPECT_EQ(list.withheld_count, 0u);

    const Json answer = lookup_candidate_list_json(list, std::nullopt);
    EXPECT_EQ(answer["naturalPersonCount"], 5);
    EXPECT_EQ(answer["enterpriseCount"], 1);
    EXPECT_FALSE(answer.contains("note"));
    EXPECT_FALSE(answer["candidates"][5].contains("idCardMasked"));
    EXPECT_EQ(answer["candidates"][4]["relation"], "legal_representative");
    // The candidate itself holds the full number in `credentials`; this guards against it reaching
    // the agent anywhere in the serialised answer.
    EXPECT_EQ(core::to_json_text(answer).find(kId), std::string::npos);
}

TEST(LookupCandidates, DebtorSideWithholdsAndDecisionsApply) {
    const std::vector<Json> rows = {
        row("张三", "被执行人"),             // withheld: side unknown
        row("李四", "被执行人", false),      // listed
        row("跳过", "被执行人"),             // withheld before the skip decision
        row("跳过", "被执行人", false),      // skip: neither listed nor undecided
        row("某某", "被执行人", false),      // decided enterprise
    };
    IdentityDecisions decisions;
    decisions[execution_leads::case_party_name_key("跳过")] = "skip";
    decisions[execution_leads::case_party_name_key("某某")] = "enterprise";
    const LookupCandidateList list = classify_party_contacts(rows, decisions, true);
    ASSERT_EQ(list.candidates.size(), 2u);
    EXPECT_EQ(list.candidates[0].name, "李四");
    EXPECT_TRUE(list.candidates[1].is_enterprise);
    // Rows one and three carry no side flag. The third counts here although its name is decided as
    // "skip", which shows that the side check comes before the decision.
    EXPECT_EQ(list.withheld_count, 2u);
    EXPECT_EQ(list.unknown_identity_count, 0u);
    EXPECT_EQ(withheld_for_side_note(2),
              "本案我方代理的是被执行人一侧，已按代理立场扣下 2 "
              "名未明确标注为对方的主体，避免把自己的客户列进核查名单；确需核查的请律师直接说出名称和证件凭据。");
}

TEST(LookupCandidates, UndecidedNamesAreCountedAndAtMostFiveNamed) {
    std::vector<Json> rows;
    for (const char* n : {"x1", "x2", "x3", "x1", "x4", "x5", "x6"}) rows.push_back(row(n, "被执行人"));
    const LookupCandidateList list = classify_party_contacts(rows, {}, false);
    EXPECT_TRUE(list.candidates.empty());
    // The count goes by rows, so the repeated x1 counts twice and x6 counts too, while the name
    // list drops the repeat and stops at five.
    EXPECT_EQ(list.unknown_identity_count, 7u);
    EXPECT_EQ(list.unknown_identity_names, (std::vector<std::string>{"x1", "x2", "x3", "x4", "x5"}));
}

TEST(LookupCandidates, DiligenceNote) {
    const std::string diligence = append_diligence_lookup_note(std::nullopt);
    EXPECT_TRUE(diligence.starts_with("这是尽调项目。"));
    // An empty note counts as no note, so no separating space is put in front.
    EXPECT_EQ(append_diligence_lookup_note(std::string()), diligence);
    EXPECT_EQ(append_diligence_lookup_note(std::string("扣下 1 名")), "扣下 1 名 " + diligence);
    // The list's flag keeps an overview note alone, not the note's words.
    const std::string not_generated = "本案总览还没生成，现在列不出对方主体。";
    EXPECT_EQ(append_diligence_lookup_note(not_generated, true), not_generated);
    EXPECT_EQ(append_diligence_lookup_note(std::string("扣下 1 名"), true), "扣下 1 名");
    EXPECT_EQ(append_diligence_lookup_note(not_generated), not_generated + " " + diligence);
}

}  // namespace
}  // namespace qm::enforcement_lookup
