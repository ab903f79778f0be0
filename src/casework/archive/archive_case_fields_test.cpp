/*
 * Checks how overview rows, reviewed case data and settled procedures turn into archive prefill
 * values. Small builders make the rows in memory, a function of the archive library fills a map
 * from them, and the map is compared key by key. The earlier tests feed overview rows alone; the
 * derivation tests pass a projection and procedure records through derive_archive_form_fields,
 * where the sources can disagree. Expected notes are compared as whole strings, so a changed
 * wording or an extra note fails a test. Tests share no state and can run in any order.
 */
#include "casework/archive/archive_case_fields.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

using core::Json;

// The date goes in as raw text, so a case can also pass a malformed one such as "2024-1-5".
OverviewRow timeline(const char* event, const char* date) { return {"case_timeline", Json{{"event", event}, {"date", date}}}; }
// An omitted charge date becomes an empty string under its key, not a missing member.
OverviewRow fee(const char* item, const char* note, const char* amount, const char* charged_at = "") {
    return {"fee_records", Json{{"item", item}, {"note", note}, {"amount", amount}, {"charged_at", charged_at}}};
}
// The side is a Json value and not a bool, so that a case can pass the text "TRUE" as well as
// true.
OverviewRow contact(const char* name, const char* role, Json our_side, const char* aliases = "",
                    const char* phone = "", const char* address = "") {
    return {"party_contacts", Json{{"name", name}, {"role", role}, {"is_our_side", our_side}, {"aliases", aliases},
                                   {"phone", phone}, {"address", address}}};
}
// One row carries all the members a test needs, because case_element_text reads the first such row
// only.
OverviewRow elements(Json values) { return {"case_elements", std::move(values)}; }

// The marker keeps a key that was never stored apart from one stored with an empty value, which
// the overlay in SmallJoins does produce.
std::string at(const FieldMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? "<unset>" : it->second;
}

TEST(ArchiveOverviewFields, WorkDatesFromTheTimeline) {
    struct Case {
        const char* name;
        OverviewRows rows;
        const char* key;
        const char* value;
    };
    // Fields settle several dates differently. Hearings on 2024-05-10 and 2024-03-01 give the
    // earlier one whatever the row order, while closings on 2024-06-01 and 2024-07-01 leave the
    // field open. Two closing rows with the same date count as one candidate.
    const std::vector<Case> cases = {
        {"the earliest of two hearings", {timeline("开庭", "2024-05-10"), timeline("第一次庭审", "2024-03-01")},
         "hearing_on", "2024-03-01"},
        {"a planned or notified hearing never counts",
         {timeline("计划开庭", "2024-01-01"), timeline("收到开庭通知", "2024-01-02")}, "hearing_on", "<unset>"},
        {"two closings leave the date open", {timeline("结案", "2024-06-01"), timeline("结案", "2024-07-01")},
         "closed_on", "<unset>"},
        {"one closing twice is one date", {timeline("结案", "2024-06-01"), timeline("案件办结", "2024-06-01")},
         "closed_on", "2024-06-01"},
        {"a contract signing is the mandate, not the receipt",
         {timeline("委托合同签订", "2024-01-05"), timeline("接受委托", "2024-01-03")}, "received_on", "2024-01-03"},
        {"an unpadded date is not taken", {timeline("委托合同签订", "2024-1-5")}, "entrusted_on", "<unset>"},
        {"接案 alone is the mandate", {timeline(" 接案 ", "2024-01-05")}, "entrusted_on", "2024-01-05"},
        {"meetings", {timeline("会见当事人", "2024-02-01")}, "met_on", "2024-02-01"},
        {"file review", {timeline("阅卷", "2024-02-02")}, "reviewed_on", "2024-02-02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FieldMap m = overview_projection_fields(c.rows, "", "");
        EXPECT_EQ(at(m, c.key), c.value);
        // Holds for every case, whichever key it is about: the source note must be there exactly
        // when the mandate date is.
        EXPECT_EQ(m.contains("__entrusted_on_source"), m.contains("entrusted_on"));
    }
    // A blank event and an empty date each keep their row out of the printed timeline, so one line
    // is left of three rows.
    const FieldMap m = overview_projection_fields({timeline("开庭", "2024-05-10"), timeline(" ", "2024-05-11"),
                                                   timeline("立案", "")},
                                                  "", "");
    EXPECT_EQ(at(m, "case_timeline"), "2024-05-10  开庭");
}

TEST(ArchiveOverviewFields, OnlyTheLawyersFeeIsClassified) {
    struct Case {
        const char* item;
        const char* note;
        std::optional<FeeClass> cls;
    };
    // The item must be a lawyer's fee before the note counts: court costs stay without a class
    // even when marked as received. The note can also rule a fee out, as when the other side bears
    // it, and a bare fee with an empty note has no class. An invoice is recognised from the item
    // alone.
    const Case cases[] = {
        {"代理费", "由对方承担", std::nullopt},
        {"诉讼费", "已收", std::nullopt},
        {"律师费发票", "", FeeClass::invoice},
        {"律师费", "风险代理", FeeClass::fee_method},
        {"律师费", "已支付", FeeClass::fee_paid},
        {"法律服务费", "预收", FeeClass::fee_advance},
        {"代理费", "按合同约定", FeeClass::fee_due},
        {"差旅费", "已付", std::nullopt},
        {"代理费", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_fee_record(c.item, c.note), c.cls) << c.item << " " << c.note;

    // The paid row without an amount adds nothing, and the contingency row, also without one,
    // supplies its note as the fee method. Of the three invoice dates the unpadded "2024-2-1" is
    // ignored and the earlier of the other two wins.
    const FieldMap m = overview_projection_fields(
        {fee("律师费", "已收", "1万"), fee("律师费", "已收", "2万"), fee("律师费", "已收", ""),
         fee("律师费", "风险代理", ""), fee("律师费发票", "", "", "2024-03-02"), fee("律师费发票", "", "", "2024-02-01"),
         fee("律师费发票", "", "", "2024-2-1")},
        "", "");
    // Amounts are free text, so they are listed side by side and not added up to 3万.
    EXPECT_EQ(at(m, "fee_paid"), "律师费：1万；律师费：2万");
    EXPECT_EQ(at(m, "fee_method"), "风险代理");
    EXPECT_EQ(at(m, "invoice_on"), "2024-02-01");
}

TEST(ArchiveOverviewFields, LegalRepresentativesOfASide) {
    struct Case {
        const char* name;
        OverviewRows rows;
        const char* client;
        const char* representative;
        // A source goes with a stored value and a conflict with a refused one, so no case expects
        // both. Neither is set when no contact qualified at all.
        bool source, conflict;
    };
    // Two names are a conflict only while they compete for one party. Once the aliases tie 张甲 to
    // 甲公司 and 李乙 to 乙公司, both are kept, each behind its party's name. A representative who merely
    // repeats the party's name is refused as a conflict.
    const std::vector<Case> cases = {
        {"two names for the one party",
         {contact("张甲", "法定代表人", true), contact("李乙", "法定代表人", true)}, "某公司", "<unset>", false, true},
        {"two parties, each named by its representative",
         {contact("张甲", "法定代表人", true, "甲公司"), contact("李乙", "法定代表人", true, "乙公司")},
         "甲公司、乙公司", "甲公司：张甲；乙公司：李乙", true, false},
        {"a representative with its own party's name", {contact("某公司", "法定代表人", true)}, "某公司", "<unset>",
         false, true},
        {"the party's aliases name its representative", {contact("某公司", "原告", true, "法定代表人：王五")},
         "某公司", "王五", true, false},
        {"a law firm is ignored", {contact("某律师事务所", "法定代表人", true)}, "某公司", "<unset>", false, false},
        {"the text TRUE is not a side here", {contact("张甲", "法定代表人", "TRUE")}, "某公司", "<unset>", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map per case, since a marker key left from an earlier case would satisfy the
        // wrong check.
        FieldMap m;
        apply_party_contact_fields(m, c.rows, true, c.client);
        EXPECT_EQ(at(m, "client_representative"), c.representative);
        EXPECT_EQ(m.contains("__client_representative_source"), c.source);
        EXPECT_EQ(m.contains("__client_representative_conflict"), c.conflict);
    }
}

TEST(ArchiveOverviewFields, PhonesContactsAgentsAndAddresses) {
    // The company and its contact person share 010-1, which must come out once. The law firm's
    // 010-9 must not become the client's phone, nor the firm itself an agent, although its role
    // says lawyer.
    const OverviewRows rows = {
        contact("某公司", "原告", true, "", "010-1", "北京市朝阳区"),
        contact("小王", "联系人", true, "某公司", "010-1"),
        contact("王律师", "原告代理律师", true),
        contact("某律师事务所", "代理律师", true, "", "010-9"),
        contact("李四（被告）", "被告", false, "", "139", "上海市"),
        contact("李四", "被告", false, "", "138", "上海市；浦东"),
        contact("赵律师", "被告代理人", false),
    };
    const FieldMap m = overview_projection_fields(rows, "某公司", "李四");
    EXPECT_EQ(at(m, "client_phone"), "010-1");
    EXPECT_EQ(at(m, "client_contact"), "小王");
    EXPECT_EQ(at(m, "client_agent"), "王律师");
    EXPECT_EQ(at(m, "client_address"), "北京市朝阳区");
    EXPECT_EQ(at(m, "opponent_phone"), "138");  // the bracketed name is not the party's name here
    EXPECT_EQ(at(m, "opponent_agent"), "赵律师");
    // Unlike the phone, the address is also taken from the contact with the bracketed name.
    // Duplicates are judged on the whole address: "上海市" and "上海市；浦东" differ, so the city appears
    // twice.
    EXPECT_EQ(at(m, "opponent_address"), "上海市；上海市；浦东");
}

// With several opposing parties an agent counts only when its aliases or
// its role name one of them; a contact bearing a party's own name is no tie.
TEST(ArchiveOverviewFields, OpposingAgentsNeedATieToAParty) {
    struct Case {
        const char* name;
        OverviewRows rows;
        const char* opponent;
        const char* agent;
    };
    // The first and last cases use the same contact and differ only in the number of opponents:
    // with two the agent could belong to either and is dropped, with one it is accepted. 甲公司 has
    // an agent's role in the fourth case but is itself a party, so only 钱律师 remains.
    const std::vector<Case> cases = {
        {"no tie among several parties", {contact("赵律师", "被告代理人", false)}, "甲公司、乙公司", "<unset>"},
        {"the role names the party", {contact("钱律师", "甲公司代理律师", false)}, "甲公司、乙公司", "钱律师"},
        {"the aliases name the party", {contact("孙律师", "代理人", false, "乙公司")}, "甲公司、乙公司", "孙律师"},
        {"a party's own name is no tie",
         {contact("钱律师", "甲公司代理律师", false), contact("甲公司", "被告（委托代理人）", false)}, "甲公司、乙公司",
         "钱律师"},
        {"one party needs no tie", {contact("赵律师", "被告代理人", false)}, "甲公司", "赵律师"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FieldMap m;
        apply_party_contact_fields(m, c.rows, false, c.opponent);
        EXPECT_EQ(at(m, "opponent_agent"), c.agent);
    }
}

TEST(ArchiveOverviewFields, OurLawyersAndLawFirmFromTheOverview) {
    // Just one lawyer should survive. The two 王律师 rows differ only in spaces and merge, 赵律师 has an
    // opposing role despite the flag, and 钱律师 carries the flag as text, which does not count here.
    // The firms are no lawyers.
    const OverviewRows rows = {contact("王律师", "代理律师", true), contact(" 王律师 ", "律师", true),
                               contact("赵律师", "对方律师", true), contact("钱律师", "律师", "true"),
                               contact("某某律师事务所", "", true), contact("另一律师事务所", "律师事务所", true),
                               contact("对方律师事务所", "", true)};
    const auto chosen = choose_lawyer_list({}, our_lawyers_from_contacts(rows));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].name, "王律师");
    const std::vector<ArchiveLawyer> confirmed = {{"孙律师", std::string("某所")}};
    // A confirmed list replaces the overview's lawyers and is not merged with them, so its first
    // entry leads.
    EXPECT_EQ(choose_lawyer_list(confirmed, our_lawyers_from_contacts(rows)).front().name, "孙律师");
    // A firm is recognised by its name even with an empty role, and a name that says it is the
    // other side's is left out despite the flag.
    EXPECT_EQ(our_law_firm_from_contacts(rows).names,
              (std::vector<std::string>{"某某律师事务所", "另一律师事务所"}));
    EXPECT_TRUE(our_law_firm_from_contacts({contact("王律师", "律师", true)}).names.empty());
}

TEST(ArchiveOverviewFields, ProcedureContactsPerInstance) {
    // The judge row names two people and two instances and so expands to four entries, first
    // instance before second. 孙律师 is dropped because the role names no instance, and the last
    // contact because it is a firm and not a person.
    const auto json = procedure_contacts_json({contact("王五、赵六", "一、二审审判员", false),
                                               contact("王律师", "一审代理律师", true),
                                               contact("孙律师", "律师", true), contact("某事务所", "一审律师", true)});
    ASSERT_TRUE(json);
    // Parsed before comparing, so spacing and member order do not matter, while the order of the
    // entries still does.
    const Json got = Json::parse(*json);
    const Json want = Json::parse(
        R"([{"rank":1,"kind":"judge","name":"王五"},{"rank":1,"kind":"judge","name":"赵六"},)"
        R"({"rank":2,"kind":"judge","name":"王五"},{"rank":2,"kind":"judge","name":"赵六"},)"
        R"({"rank":1,"kind":"agent","name":"王律师"}])");
    EXPECT_EQ(got, want);
    // Nothing to report gives no value at all, not the text of an empty array.
    EXPECT_FALSE(procedure_contacts_json({contact("孙律师", "律师", true)}));
}

TEST(ArchiveOverviewFields, SmallJoins) {
    // The second "A号" is dropped as a repeated value although its label differs, and 再审 because
    // its value is blank. A value without a label is printed bare.
    EXPECT_EQ(format_labeled_lines({{"一审", "A号"}, {"二审", "B号"}, {" ", "A号"}, {"再审", " "}, {"", "C号"}}),
              "一审：A号\n二审：B号\nC号");
    FieldMap m{{"stage", "二审"}};
    // The chosen label wins over the overview's stage, and the note keeps the replaced one visible
    // to the lawyer.
    apply_stage_choice(m, "一审", "");
    EXPECT_EQ(at(m, "stage"), "一审");
    EXPECT_EQ(at(m, "__stage_source"), "总览审级「二审」与归档所选程序「一审」不一致；表件按归档所选程序预填，请核对。");
    FieldMap same{{"stage", "上诉审"}};
    apply_stage_choice(same, "执行", "较早的说明");
    EXPECT_EQ(at(same, "__stage_source"), "较早的说明");  // neither names a level
    FieldMap target{{"a", "1"}, {"b", "2"}};
    // The blank for "a" leaves "1" in place and "3" replaces "2". The new key "c" is stored
    // although empty, so callers cannot take presence of a key for a value.
    overlay_nonempty_fields(target, {{"a", " "}, {"b", "3"}, {"c", ""}});
    EXPECT_EQ(target, (FieldMap{{"a", "1"}, {"b", "3"}, {"c", ""}}));
    // Only markup, so nothing is left as plain text and the earlier "3" must stay.
    insert_plain_text_field(target, "b", "**\n\n");
    EXPECT_EQ(at(target, "b"), "3");
    insert_plain_text_field(target, "b", "**新值**");
    EXPECT_EQ(at(target, "b"), "新值");
    EXPECT_EQ(append_with_semicolon("", "甲"), "甲");
    EXPECT_EQ(append_with_semicolon("甲", "乙"), "甲；乙");
    EXPECT_EQ(cleaned_party_name("张三（原告）"), "张三");
    EXPECT_FALSE(cleaned_party_name("  "));
    // Pieces are trimmed before comparing, so the space before 乙公司 does no harm. Without a
    // separator, as in the next check, a mere substring is no match.
    EXPECT_TRUE(list_text_contains_item("甲公司； 乙公司、丙", "乙公司"));
    EXPECT_FALSE(list_text_contains_item("甲公司乙公司", "乙公司"));
}

// The bool in each pair is the review state: true makes the field confirmed, false leaves it a
// candidate that the derivation must not use.
case_domain::CaseProjection projection_with(std::map<std::string, std::pair<Json, bool>> fields) {
    case_domain::CaseProjection p;
    for (auto& [key, value] : fields) {
        case_domain::ProjectedField f;
        f.value = value.first;
        f.state = value.second ? case_domain::ProjectedFieldState::confirmed : case_domain::ProjectedFieldState::candidate;
        p.scalar_fields[key] = std::move(f);
    }
    return p;
}

TEST(ArchiveFormDerivation, ClaimAmountInFen) {
    struct Case {
        Json minor;
        bool confirmed;
        const char* amount;
    };
    // 100 fen are one yuan, so "1999" gives 19.99 and " 7 " is padded to 0.07. Zero, negative and
    // fractional amounts give an empty text, as does a number too large for 64 bits, which must
    // not wrap into a plausible sum. The 500 is valid but unconfirmed.
    const Case cases[] = {{"-5", true, ""},     {"+", true, ""},       {"12a", true, ""},   {"0", true, ""},
                          {100, true, "1元"},   {"1999", true, "19.99元"}, {" 7 ", true, "0.07元"},
                          {12.5, true, ""},     {500, false, ""},      {"+500", true, "5元"},
                          {"99999999999999999999", true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minor.dump());
        const auto p = projection_with({{"case.claim_amount_minor", {c.minor, c.confirmed}}});
        const auto d = derive_archive_form_fields(&p, {}, "", {}, "", "civil_commercial", "案");
        EXPECT_EQ(d.claim_amount, c.amount);
    }
    const auto p = projection_with({{"case.claim_amount", {"12万元", false}}});
    // With the candidate skipped, the amount falls back to the overview's elements row.
    const auto d = derive_archive_form_fields(&p, {elements({{"claim_amount", "8万元"}})}, "", {}, "", "", "");
    EXPECT_EQ(d.claim_amount, "8万元");  // a value awaiting review is not taken
}

TEST(ArchiveFormDerivation, DocketAndCourtLines) {
    const std::vector<ProcedureRecord> records = {
        {"一审", "（2024）京0105民初1号", "朝阳法院", "", "原告胜诉", false},
        {"二审", "（2024）京03民终2号", "三中院", "", "驳回上诉", true},
    };
    // The reported number matches neither procedure and should end up in a note, not in the
    // docket. The authority repeats a known court and must not add a line.
    const OverviewRows rows = {elements({{"trial_case_number", "（2023）京0105民初9号"}, {"authority", "朝阳法院"}})};
    const auto d = derive_archive_form_fields(nullptr, rows, "二审", records, "王律师", "civil_commercial", "张三诉李四");
    EXPECT_EQ(at(d.fields, "docket"), "一审：（2024）京0105民初1号\n二审：（2024）京03民终2号");
    EXPECT_EQ(at(d.fields, "court"), "一审：朝阳法院\n二审：三中院");
    EXPECT_EQ(at(d.fields, "_archive_notes"), "报告案号「（2023）京0105民初9号」与已确认案号不一致，未并入，请核对。");
    EXPECT_EQ(at(d.fields, "stage"), "二审");
    EXPECT_EQ(at(d.fields, "case_type"), "民商事诉讼");
    EXPECT_EQ(at(d.fields, "lawyer"), "王律师");
    EXPECT_EQ(at(d.fields, "final_result"), "驳回上诉");

    // The confirmed case number replaces the current procedure's.
    const auto p = projection_with({{"case.case_number", {"（2024）京03民终7号", true}}});
    // The stage label decides which line is replaced: 2号 becomes 7号 under 二审, and the first
    // instance keeps its number.
    const auto c = derive_archive_form_fields(&p, {}, "二审", records, "", "", "");
    EXPECT_EQ(at(c.fields, "docket"), "一审：（2024）京0105民初1号\n二审：（2024）京03民终7号");
    // Without procedures a reported number is taken as it is.
    const auto r = derive_archive_form_fields(nullptr, rows, "", {}, "", "", "");
    EXPECT_EQ(at(r.fields, "docket"), "（2023）京0105民初9号");
    EXPECT_EQ(at(r.fields, "_archive_notes"), "<unset>");
}

TEST(ArchiveFormDerivation, FinalResultAndStageNotes) {
    struct Case {
        const char* name;
        std::vector<ProcedureRecord> records;
        const char* result;
        const char* notes;
    };
    // Only the records of the highest instance decide. In the first case the first-instance result
    // is ignored, and the signature line after the line break does not make the two appeal results
    // differ. One blank result at the top blocks the field, as the other record alone would not
    // tell the whole outcome.
    const std::vector<Case> cases = {
        {"every top record agrees",
         {{"一审", "民初1号", "", "", "原告胜诉", false},
          {"二审", "民终2号", "", "", "驳回上诉\n审判长 王五", false},
          {"二审", "民终2号", "", "", "驳回上诉", false}},
         "驳回上诉", "<unset>"},
        {"a top record without a result",
         {{"二审", "民终2号", "", "", "驳回上诉", false}, {"二审", "民终3号", "", "", " ", false}}, "<unset>",
         "最高已确认程序未取得完整结果，请核对。"},
        {"different results", {{"一审", "", "", "", "甲", false}, {"一审", "", "", "", "乙", false}}, "<unset>",
         "各审级已确认结果不一致，未自动选择。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = derive_archive_form_fields(nullptr, {}, "", c.records, "", "", "");
        EXPECT_EQ(at(d.fields, "final_result"), c.result);
        EXPECT_EQ(at(d.fields, "_archive_notes"), c.notes);
    }
    const auto p = projection_with({{"case.stage", {"一审", true}}});
    // The confirmed stage says first instance while the only number belongs to the second, so the
    // note quotes both.
    const auto d = derive_archive_form_fields(&p, {}, "", {{"二审", "（2024）京03民终2号", "", "", "驳回上诉", true}}, "", "", "");
    EXPECT_EQ(at(d.fields, "_archive_notes"),
              "审级与案号不一致：案号「二审：（2024）京03民终2号」与阶段「一审」冲突，请核对。");
}

TEST(ArchiveFormDerivation, PartiesAndContactsOfTheReviewedData) {
    case_domain::CaseProjection p = projection_with({{"case.cause", {"买卖合同纠纷", true}}});
    p.represented_parties.clients = {{"r1", " 甲公司 ", "原告"}, {"r2", "丙", "原告"}};
    p.represented_parties.opponents = {{"r3", "乙", "被告"}};
    // The text "TRUE" counts as our side here, unlike in a direct call of
    // apply_party_contact_fields. 甲公司 is a client and therefore no agent, while a defender is one.
    // The two opposing representatives disagree, so the field stays empty and both names go to the
    // note. The cause in the elements must lose to the confirmed one.
    const OverviewRows rows = {
        contact("张甲", "法定代表人", "TRUE"), contact("甲公司", "原告代理人", true),
        contact("王律师", "原告委托代理人", true), contact("钱律师", "辩护人", true),
        contact("赵一", "法定代表人", false), contact("赵二", "法人代表", false),
        elements({{"case_status", "已结案"}, {"handling_judge", "孙法官"}, {"cause", "别的案由"}}),
    };
    const auto d = derive_archive_form_fields(&p, rows, "", {}, "", "", "");
    EXPECT_EQ(d.client, "甲公司、丙");
    EXPECT_EQ(d.parties, "甲公司、丙、乙");
    EXPECT_EQ(d.our_side, "原告");
    EXPECT_EQ(d.cause, "买卖合同纠纷");
    EXPECT_EQ(d.case_status, "已结案");
    EXPECT_EQ(d.handling_judge, "孙法官");
    EXPECT_EQ(at(d.fields, "client_representative"), "张甲");
    EXPECT_EQ(at(d.fields, "client_agent"), "王律师、钱律师");
    EXPECT_EQ(at(d.fields, "opponent_representative"), "<unset>");
    EXPECT_EQ(at(d.fields, "_archive_notes"), "法定代表人存在多个不一致姓名（赵一、赵二），请核对。");
    // Without parties in the reviewed data the overview's elements speak.
    const auto e = derive_archive_form_fields(nullptr, {elements({{"client", "丁"}, {"opponent", "戊"}})}, "", {}, "",
                                              "", "");
    EXPECT_EQ(e.parties, "丁、戊");
    EXPECT_EQ(e.client, "丁");
}


TEST(ArchiveOverviewLookups, FirstMatchesInRowOrder) {
    // Both marks are set by the callee and not reset between the calls, so the last check covers
    // both lookups.
    bool received = false, entrusted = false;
    // The first date is unusable, yet its event still sets the received mark. The planned event is
    // skipped, and the third row supplies the date.
    const OverviewRows dates = {timeline("收案", "2024-2-30"), timeline("计划收案", "2024-01-01"),
                                timeline("接受委托", "2024-03-01")};
    EXPECT_EQ(timeline_field_date(dates, "received_on", received, entrusted), "2024-03-01");
    EXPECT_TRUE(received);
    EXPECT_FALSE(entrusted);
    EXPECT_FALSE(timeline_field_date(dates, "entrusted_on", received, entrusted));
    EXPECT_FALSE(entrusted);

    const OverviewRows people = {contact("张三", "原告", true, "", "", "  "), contact("张三", "原告", true, "", "", "北京"),
                                 contact("李四", "被告", false, "", "", "上海")};
    // 李四 is among the names but on the other side, and the first 张三 has only a blank address, so
    // the second 张三 answers.
    EXPECT_EQ(party_address_by_side(people, "client_address", "李四、张三"), "北京");
    EXPECT_FALSE(party_address_by_side(people, "opponent_address", "张三"));
    EXPECT_EQ(party_address_by_side(people, "opponent_address", "李四"), "上海");
    // Here the bracketed role stands in the list of names and not in the contact, and the two
    // still match.
    EXPECT_EQ(party_address_for_names(people, [](const Json& c) { return contact_is_side_party(c, "张三（原告）", true); }),
              "北京");
    EXPECT_FALSE(party_address_for_names(people, [](const Json&) { return false; }));
}

}  // namespace
}  // namespace qm::archive
