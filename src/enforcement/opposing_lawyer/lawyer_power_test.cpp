// The lawyer's judgment search (page, yearly top-ups, budget, notes), the
// six-axis scoring, and the case-context rules (agents and firm names).
#include "enforcement/opposing_lawyer/lawyer_power.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "enforcement/opposing_lawyer/scout_context.h"

namespace qm::opposing_lawyer {
namespace {

using namespace std::chrono;

// Checks the lawyer search, the scoring and the case-context rules without network or database.
// The search tests script the replies per year and then compare requests, distinct records,
// credits and notes, so the stopping rules show in the counts. The scoring tests build records by
// hand and compare both the score and the basis text of an axis. The context tests feed overview
// rows and projection fields and check which values win. This fixed day stands in for the clock:
// yearly requests start from 2026, and recent years are counted back from it.
const CivilDate kToday{year(2026), month(12), day(31)};

// id and spcx are written after extra is copied, so they win over members of the same name in it.
Json row(const std::string& id, const std::string& spcx = "一审", Json extra = Json::object()) {
    Json r = extra;
    r["id"] = id;
    r["spcx"] = spcx;
    return r;
}

// total is free of the number of rows, which lets a test report more documents than the page
// holds.
Json page(std::uint32_t total, const std::vector<Json>& rows) {
    Json r = Json::object();
    r["total"] = total;
    r["data"] = rows;
    return r;
}

// A scripted list search: answers by year (0: the first request) and
// records every request.
struct ScriptedSearch {
    // Looked up when a search is made, so a test can assign a new script between two searches on
    // the same object.
    std::function<std::expected<CapabilityReply, std::string>(int year)> answer;
    std::vector<Json> requests;
    // The returned call captures this, so the ScriptedSearch must outlive it and stay at the same
    // address.
    LawyerSearchCall call() {
        return [this](const Json& args) {
            // Recorded before the answer is made, so a request that is answered with a failure is
            // counted too.
            requests.push_back(args);
            int y = 0;
            // The first request carries no ja_start and keeps year 0; "2026-01-01" gives 2026 from
            // its first four characters.
            if (args.contains("ja_start")) y = std::stoi(args["ja_start"].get<std::string>().substr(0, 4));
            return answer(y);
        };
    }
};

// Ids run from prefix0 to prefix(n-1). They become the record keys, so two lists with different
// prefixes stay distinct and a repeated id makes a duplicate.
std::vector<Json> rows_named(const std::string& prefix, int n) {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) out.push_back(row(prefix + std::to_string(i)));
    return out;
}

// With 30 reported and 30 distinct records held there is nothing left to ask for, so no yearly
// request follows.
TEST(LawyerSearch, OnePageThatHoldsEverythingMakesOneRequestAndNoNote) {
    ScriptedSearch s;
    s.answer = [](int) { return CapabilityReply{page(30, rows_named("a", 30)), 5}; };
    auto got = search_lawyer_cases(s.call(), {"王律师", "某某律师事务所", {}, {}}, kToday);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(s.requests.size(), 1u);
    // Comparing the whole text also pins the member order and the absence of date members in the
    // first request.
    EXPECT_EQ(core::to_json_text(s.requests[0]), R"({"lawyer":"王律师","top_k":50,"lawfirm":"某某律师事务所"})");
    EXPECT_EQ(got->records.size(), 30u);
    EXPECT_TRUE(got->notes.empty());
    EXPECT_EQ(got->credits_used, 5u);

    // 30 reported, 28 distinct: only the estimate note.
    s.answer = [](int) {
        auto rows = rows_named("a", 28);
        // These repeat two of the 28 ids, so the page lists 30 rows but leaves 28 distinct keys.
        rows.push_back(row("a0"));
        rows.push_back(row("a1"));
        return CapabilityReply{page(30, rows), 5};
    };
    got = search_lawyer_cases(s.call(), {"王律师", std::nullopt, {}, {}}, kToday);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->notes, std::vector<std::string>{"元典收录 30 件，本次取到 28 件，按已取样本估算"});
}

// The budget, not the total, ends this search: one page and seven years cost 8 × 5 = 40 credits,
// while 50 + 7 × 20 = 190 records are still short of 300.
TEST(LawyerSearch, ThreeHundredDocumentsStopAtFortyCredits) {
    ScriptedSearch s;
    s.answer = [](int y) {
        // The year goes into the ids, so no year repeats another's records. The yearly total of 20
        // must not replace the 300 of the first reply, as the last note shows.
        return CapabilityReply{page(y == 0 ? 300 : 20, rows_named(std::to_string(y) + "-", y == 0 ? 50 : 20)), 5};
    };
    auto got = search_lawyer_cases(s.call(), {"王律师", std::nullopt, {}, {}}, kToday);
    ASSERT_TRUE(got) << got.error();
    // An assertion that stops the test, because the lines below index up to requests[7].
    ASSERT_EQ(s.requests.size(), 8u) << "the first request and seven yearly ones";
    EXPECT_EQ(s.requests[1]["ja_start"], "2026-01-01");
    EXPECT_EQ(s.requests[1]["ja_end"], "2026-12-31");
    // The years run downwards from 2026, so the seventh yearly request is 2026 - 6 = 2020.
    EXPECT_EQ(s.requests[7]["ja_start"], "2020-01-01");
    EXPECT_EQ(got->credits_used, 40u);
    EXPECT_EQ(got->records.size(), 50u + 7 * 20);
    // The order of the notes is part of the expectation: the reason for stopping comes before the
    // estimate note.
    EXPECT_EQ(got->notes, (std::vector<std::string>{"积分用到了 40 的上限，剩下的年份没有再取",
                                                    "元典收录 300 件，本次取到 190 件，按已取样本估算"}));
}

TEST(LawyerSearch, TopUpsStopAtTheTotalCountDuplicatesOnceAndNoteTruncatedYearsAndFailures) {
    // The total is reached after the second year: no more requests; a
    // document of both the page and a year counts once; a year reporting
    // 51 marks the truncation, and cached answers cost nothing.
    ScriptedSearch s;
    s.answer = [](int y) {
        if (y == 0) return CapabilityReply{page(60, rows_named("p", 50)), 5};
        if (y == 2026) {
            auto rows = rows_named("y", 5);
            rows.push_back(row("p0"));
            // 51 is one more than the 50 rows a request asks for, so this year must have been cut.
            // The 0 credits stand for a reply from memory.
            return CapabilityReply{page(51, rows), 0};
        }
        return CapabilityReply{page(50, rows_named("z", 5)), 0};
    };
    auto got = search_lawyer_cases(s.call(), {"王律师", std::nullopt, {}, {}}, kToday);
    ASSERT_TRUE(got);
    EXPECT_EQ(s.requests.size(), 3u);
    // 50 from the page, 5 new ones from 2026 and 5 from 2025 make 60, with p0 not counted again.
    // That equals the reported total, so no estimate note is expected either.
    EXPECT_EQ(got->records.size(), 60u);
    EXPECT_EQ(got->credits_used, 5u);
    EXPECT_EQ(got->notes, std::vector<std::string>{"个别年份超过 50 件，只取了前 50 件"});

    // A yearly failure keeps what was found; a first failure is the search's failure.
    s.requests.clear();
    // The return type is spelled out because the two returns have different types, which a lambda
    // cannot deduce.
    s.answer = [](int y) -> std::expected<CapabilityReply, std::string> {
        if (y == 0) return CapabilityReply{page(100, rows_named("p", 50)), 5};
        return std::unexpected(std::string("元典调用失败:超时"));
    };
    got = search_lawyer_cases(s.call(), {"王律师", std::nullopt, {}, {}}, kToday);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->records.size(), 50u);
    // The failure text is kept word for word after the prefix, and the estimate note still
    // follows, since 50 of 100 were obtained.
    EXPECT_EQ(got->notes, (std::vector<std::string>{"按年份补取时中断：元典调用失败:超时",
                                                    "元典收录 100 件，本次取到 50 件，按已取样本估算"}));
    // When the very first request fails there is nothing to keep, so its text comes back as the
    // error without a prefix.
    s.answer = [](int) -> std::expected<CapabilityReply, std::string> { return std::unexpected(std::string("坏了")); };
    EXPECT_EQ(search_lawyer_cases(s.call(), {"王律师", std::nullopt, {}, {}}, kToday).error(), "坏了");
}

TEST(LawyerSearch, RecordsAndTotalsAreReadAsListed) {
    struct DateCase {
        Json value;
        std::optional<CivilDate> expected;
    };
    const CivilDate march5{year(2021), month(3), day(5)};
    // A time after the tenth character is ignored, and the Chinese form takes surrounding blanks
    // and one-digit months and days. February 30 fits the pattern but is no calendar day, and a
    // number is not read as a date even when its digits look like one.
    const std::vector<DateCase> dates = {
        {"2021-03-05", march5}, {"2021/03/05", march5}, {"2021年03月05日", march5},
        {"2021-03-05 09:30:00", march5}, {" 2021年3月5日 ", march5}, {"2021-02-30", std::nullopt},
        {"昨天", std::nullopt}, {20210305, std::nullopt},
    };
    for (const auto& d : dates) EXPECT_EQ(parse_record_date(d.value), d.expected) << d.value.dump();

    Json e = Json::object();
    // Without an id the trimmed case number becomes the key.
    e["ah"] = " （2021）京0105民初1号 ";
    // Blank texts and non-texts are dropped from the list one by one, and the remaining causes are
    // trimmed.
    e["ay"] = Json::array({" 买卖合同纠纷 ", "", 3, "借款合同纠纷"});
    auto r = parse_lawyer_case_record(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "（2021）京0105民初1号");
    EXPECT_EQ(r->ay, (std::vector<std::string>{"买卖合同纠纷", "借款合同纠纷"}));
    // A value of the wrong type empties the causes but does not reject the record.
    e["ay"] = 7;
    EXPECT_TRUE(parse_lawyer_case_record(e)->ay.empty());
    // A single text is taken as a list of one cause.
    e["ay"] = "合同纠纷";
    EXPECT_EQ(parse_lawyer_case_record(e)->ay, std::vector<std::string>{"合同纠纷"});
    e["id"] = 5;  // not a text: the case number keys it
    EXPECT_EQ(parse_lawyer_case_record(e)->key, "（2021）京0105民初1号");
    // A blank id or case number counts as missing, so nothing is left to key this record.
    EXPECT_FALSE(parse_lawyer_case_record(Json::parse(R"({"id":" ","ah":""})")));
    EXPECT_FALSE(parse_lawyer_case_record(Json::array()));

    // A total given as text is accepted, sign included, and it holds even though the data list is
    // empty.
    EXPECT_EQ(judge_appeals::judgment_list_total(Json::parse(R"({"total":"+12","data":[]})")), 12u);
    // A negative total is passed over for the one inside data, which in turn wins over the two
    // listed rows.
    EXPECT_EQ(judge_appeals::judgment_list_total(Json::parse(R"({"total":-1,"data":{"total":7,"lst":[{},{}]}})")), 7u);
    // With no total anywhere, the number of listed rows is used.
    EXPECT_EQ(judge_appeals::judgment_list_total(Json::parse(R"({"data":{"lst":[{},{}]}})")), 2u);
    // A total beyond 32 bits is held at the largest std::uint32_t value and does not wrap round.
    EXPECT_EQ(judge_appeals::judgment_list_total(Json::parse(R"({"total":99999999999})")), 4294967295u);
    // The 7 and the object with neither id nor ah yield no record, yet the total of 4 still counts
    // them as listed elements.
    const auto read = lawyer_records_from_response(Json::parse(R"({"data":{"lst":[{"id":"1"},7,{"x":1},{"ah":"2"}]}})"));
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(read.total, 4u);
}

// ---------------------------------------------------------------- scoring

LawyerCaseRecord rec(std::string spcx, std::vector<std::string> ay = {}, std::string court = "", std::string region = "",
                     std::string jafs = "", std::optional<CivilDate> date = std::nullopt) {
    // The counter runs on across the tests, so records built here never share a key.
    static int n = 0;
    return LawyerCaseRecord{"k" + std::to_string(++n), std::move(spcx), std::move(ay), std::move(court),
                            std::move(region), std::move(jafs), date};
}

// The index follows the order of the axes: 0 volume, 1 focus, 2 home, 3 depth, 4 tenure, 5 grit.
// at() throws if the axis is absent.
std::uint32_t axis(const LawyerPowerProfile& p, std::size_t i) { return p.axes.at(i).score; }

TEST(LawyerPower, OnlyLitigationRecordsCountAndVolumeFollowsTheEstimate) {
    // Enforcement and special procedures leave no litigation record, so there is no profile at
    // all, not one of zeros.
    EXPECT_FALSE(score_lawyer_power({rec("执行"), rec("特别程序")}, 2, 2, {}, kToday));

    struct Case {
        std::uint32_t litigation, fetched, total, volume, estimate;
    };
    // In the last case 40 of 50 fetched records are litigation, and that share is applied to the
    // reported total: 40 / 50 × 1000 = 800. The volume score rises much more slowly than the
    // count: 1, 10 and 100 cases give 11, 39 and 74.
    for (const Case& c : {Case{1, 1, 1, 11, 1}, Case{10, 10, 10, 39, 10}, Case{100, 100, 100, 74, 100},
                          Case{40, 50, 1000, 100, 800}}) {
        std::vector<LawyerCaseRecord> records;
        for (std::uint32_t i = 0; i < c.litigation; ++i) records.push_back(rec("二审"));
        for (std::uint32_t i = c.litigation; i < c.fetched; ++i) records.push_back(rec("执行"));
        auto p = score_lawyer_power(records, c.fetched, c.total, {}, kToday);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->litigation_estimate, c.estimate);
        EXPECT_EQ(axis(*p, 0), c.volume) << c.estimate;
        // The basis calls the number an estimate only when more documents were reported than
        // fetched; otherwise it is a plain count.
        EXPECT_EQ(p->axes[0].basis, c.total > c.fetched ? fmt::format("诉讼案件约 {} 件（估计，不含执行）", c.estimate)
                                                        : fmt::format("诉讼案件约 {} 件（不含执行）", c.estimate));
    }
}

TEST(LawyerPower, FocusHomeDepthTenureAndGritFollowTheirRules) {
    // Focus: the case's cause also matches a longer cause; 40% gives 100.
    std::vector<LawyerCaseRecord> r;
    // Two of five records make the 40%. Their cause is one character longer than the one asked
    // for, so an exact comparison would find none.
    for (int i = 0; i < 2; ++i) r.push_back(rec("一审", {"民间借贷纠纷案"}));
    for (int i = 0; i < 3; ++i) r.push_back(rec("一审", {"买卖合同纠纷"}));
    auto p = score_lawyer_power(r, 5, 5, {"民间借贷纠纷", std::nullopt}, kToday);
    ASSERT_TRUE(p);
    EXPECT_EQ(axis(*p, 1), 100u);
    EXPECT_EQ(p->axes[1].basis, "民间借贷纠纷占 40%");
    // Without the case's cause: the most frequent last cause.
    p = score_lawyer_power(r, 5, 5, {}, kToday);
    // The same records now give 3 of 5 = 60%, because the focus moves to the lawyer's own most
    // frequent cause.
    EXPECT_EQ(p->axes[1].basis, "买卖合同纠纷占 60%");
    EXPECT_EQ(score_lawyer_power({rec("一审")}, 1, 1, {}, kToday)->axes[1].basis, "元典没给案由");

    // Home: the district court of a two-part court text is the key.
    EXPECT_EQ(court_key_from_text("一审法院：北京市海淀区人民法院；二审法院：北京市第一中级人民法院"),
              "北京市海淀区人民法院");
    // A text that names no court gives no key, so an arbitration body is not taken for one.
    EXPECT_EQ(court_key_from_text("某某仲裁委"), std::nullopt);
    p = score_lawyer_power({rec("一审", {}, "上海市某区人民法院", "上海市")}, 1, 1,
                           {std::nullopt, "北京市海淀区人民法院"}, kToday);
    EXPECT_EQ(axis(*p, 2), 0u);
    // No record is from the case's court, and the expected text calls the city share unknown, not
    // 0%, although the record has a region of its own.
    EXPECT_EQ(p->axes[2].basis, "本院 0 件，本市不详");
    r = {rec("一审", {}, "北京市海淀区人民法院", "北京市"), rec("一审", {}, "北京市朝阳区人民法院", "北京市")};
    p = score_lawyer_power(r, 2, 2, {std::nullopt, "北京市海淀区人民法院"}, kToday);
    // One of two records is from the case's own court, and both are from its city.
    EXPECT_EQ(p->axes[2].basis, "本院 1 件，本市 100%");
    EXPECT_EQ(axis(*p, 2), 100u);  // min(3 × 1/2, 1) × 0.6 + 0.4
    p = score_lawyer_power(r, 2, 2, {}, kToday);
    // Without a court in the case, the basis describes the lawyer's usual court. Both courts occur
    // once here, and the one listed first is named.
    EXPECT_EQ(p->axes[2].basis, "常出现在北京市海淀区人民法院（1 件），北京市占 100%");

    // Depth.
    p = score_lawyer_power({rec("二审"), rec("再审"), rec("一审"), rec("一审"), rec("一审")}, 5, 5, {}, kToday);
    // One appeal and one retrial among five records are 40%, which already gives the full score.
    EXPECT_EQ(axis(*p, 3), 100u);
    EXPECT_EQ(p->axes[3].basis, "二审 + 再审占 40%");

    // Tenure: 20 years, none recent → 60; one year, 10 recent → 44.
    r.clear();
    for (int y = 2000; y < 2020; ++y) r.push_back(rec("一审", {}, "", "", "", CivilDate{year(y), month(6), day(1)}));
    p = score_lawyer_power(r, 20, 20, {}, kToday);
    EXPECT_EQ(axis(*p, 4), 60u);
    EXPECT_EQ(p->axes[4].basis, "跨 20 年，近 3 年 0 件");
    // Both ends count: 2000 to 2019 is a span of 20 years, the figure in the basis text above.
    EXPECT_EQ(p->years, (std::pair{2000, 2019}));
    r.clear();
    for (int i = 0; i < 10; ++i) r.push_back(rec("一审", {}, "", "", "", CivilDate{year(2025), month(3), day(1)}));
    EXPECT_EQ(axis(*score_lawyer_power(r, 10, 10, {}, kToday), 4), 44u);

    // Grit: a withdrawal never counts; 判决驳回诉讼请求 does.
    p = score_lawyer_power({rec("一审", {}, "", "", "撤回起诉"), rec("一审", {}, "", "", "判决驳回诉讼请求"), rec("一审")},
                           3, 3, {}, kToday);
    // One judgment among three records would be 33, so the expected 50 shows that one record is
    // left out of the denominator as well.
    EXPECT_EQ(axis(*p, 5), 50u);
    EXPECT_EQ(p->axes[5].basis, "诉讼案件 50% 打到判决");
}

TEST(LawyerPower, TierTitleAndTheCardObject) {
    // Volume and focus on top give the cause's 专科老炮.
    std::vector<LawyerCaseRecord> r;
    // All 500 records share one cause and carry no court, closing form or date, so only volume and
    // focus can score.
    for (int i = 0; i < 500; ++i) r.push_back(rec("一审", {"建设工程施工合同纠纷"}));
    auto p = score_lawyer_power(r, 500, 500, {}, kToday);
    ASSERT_TRUE(p);
    EXPECT_EQ(axis(*p, 0), 100u);
    EXPECT_EQ(axis(*p, 1), 100u);
    EXPECT_EQ(p->title, "建设工程施工合同纠纷专科老炮");
    // Two axes at 100 and four at 0 average 200 / 6 = 33.3, which is shown as 33.
    EXPECT_EQ(p->overall, 33u);
    EXPECT_EQ(p->tier, "C");

    // The card of a lawyer without firm or dates; at most four notes.
    p = score_lawyer_power({rec("执行"), rec("一审")}, 2, 2, {}, kToday);
    ASSERT_TRUE(p);

    LawyerIdentity who{"王律师", std::nullopt, {}, {}};
    // One character over the limit of 120 and one note over the limit of four, so both cuts are
    // tested at their edge.
    std::vector<std::string> notes = {std::string(121, 'x'), "b", "c", "d", "e"};
    const Json card = lawyer_power_json(who, *p, notes);
    // A missing firm becomes an empty text while missing years become null; readers of the card
    // have to tell these two apart.
    EXPECT_EQ(card["firm"], "");
    EXPECT_EQ(card["years"], nullptr);
    ASSERT_EQ(card["notes"].size(), 4u);
    // The ellipsis is added to the 120 kept characters and is not counted among them.
    EXPECT_EQ(card["notes"][0], std::string(120, 'x') + "…");
    EXPECT_EQ(card["axes"].size(), 6u);
    EXPECT_EQ(card["axes"][2]["key"], "home");
    EXPECT_EQ(card["axes"][2]["label"], "主场优势");
}

// ---------------------------------------------------------------- case context

TEST(ScoutContext, FirmNamesAgentsAndSides) {
    struct Firm {
        std::string text;
        std::optional<std::string> firm;
    };
    // The name is cut out of the text around it, ending at the suffix and starting after
    // punctuation. The bare suffix, or one with a blank directly before it, has no name and gives
    // no firm.
    for (const auto& f : std::vector<Firm>{{"上海市某某律师事务所", "上海市某某律师事务所"},
                                           {"地址：北京某某律师事务所三层", "北京某某律师事务所"},
                                           {"律师事务所", std::nullopt},
                                           {"张三，某某律师事务所律师", "某某律师事务所"},
                                           {"某 律师事务所", std::nullopt},
                                           {"无律所", std::nullopt}})
        EXPECT_EQ(law_firm_from_text(f.text), f.firm) << f.text;

    auto contact_row = [](const std::string& json) { return OverviewRow{"party_contacts", "k", Json::parse(json)}; };
    // The rows vary the side as text, as boolean and as number, and add a contact who is no agent,
    // a blank name and a row of another kind.
    const std::vector<OverviewRow> rows = {
        contact_row(R"({"name":" 李律师 ","role":"委托诉讼代理人","is_our_side":"FALSE","aliases":"甲乙律师事务所"})"),
        contact_row(R"({"name":"李律师","role":"委托诉讼代理人","is_our_side":false,"address":"丙丁律师事务所"})"),
        contact_row(R"({"name":"赵律师","role":"委托诉讼代理人","is_our_side":"TRUE"})"),
        contact_row(R"({"name":"钱律师","role":"代理人","is_our_side":1})"),
        contact_row(R"({"name":"孙某","role":"法定代表人","is_our_side":false})"),
        contact_row(R"({"name":"  ","role":"代理人","is_our_side":false})"),
        OverviewRow{"fee_records", "f", Json::parse(R"({"name":"周律师","role":"代理人","is_our_side":false})")},
    };
    const auto contacts = party_contacts_from_rows(rows);
    // The blank name and the fee_records row are dropped, which leaves five of the seven rows.
    ASSERT_EQ(contacts.size(), 5u);
    const auto opposing = opposing_agents(contacts);
    // Both are 李律师, once with "FALSE" as text and once with false. 钱律师 has the number 1 as side
    // and is counted neither here nor among the own agents; 孙某 is no agent by role.
    ASSERT_EQ(opposing.size(), 2u);
    const auto distinct = distinct_opposing_agents(opposing);
    // The two contacts merge because their names are equal once trimmed.
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(distinct[0].name, "李律师");
    EXPECT_EQ(distinct[0].firm, "甲乙律师事务所") << "the first contact's firm, from its aliases";
    const auto own = own_agents(contacts);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].name, "赵律师");
}

TEST(ScoutContext, CauseAndCourtComeFromConfirmedProjectionFieldsElseTheFirstCaseElementsRow) {
    auto field = [](Json value, case_domain::ProjectedFieldState state) {
        case_domain::ProjectedField f;
        f.value = std::move(value);
        f.state = state;
        return f;
    };
    using State = case_domain::ProjectedFieldState;
    case_domain::CaseProjection projection;
    // Confirmed but blank, so the state alone is not enough for a field to be used.
    projection.scalar_fields["case.cause"] = field("  ", State::confirmed);
    // This one has a usable value but is only a candidate, the opposite case to the blank cause
    // above.
    projection.scalar_fields["case.authority"] = field("北京市海淀区人民法院", State::candidate);
    const std::vector<OverviewRow> rows = {
        OverviewRow{"party_contacts", "p", Json::parse(R"({"name":"李律师"})")},
        OverviewRow{"case_elements", "case_elements:overview", Json::parse(R"({"cause":" 借款合同纠纷 ","authority":110})")},
        OverviewRow{"case_elements", "second", Json::parse(R"({"cause":"别的","authority":"别的法院"})")},
    };
    // A blank or candidate field falls back to the overview; a number is its decimal text.
    ScoutCaseContext got = scout_case_context_of(&projection, rows);
    EXPECT_EQ(got.cause, "借款合同纠纷");
    EXPECT_EQ(got.court, "110");

    projection.scalar_fields["case.cause"] = field(" 民间借贷纠纷 ", State::confirmed);
    projection.scalar_fields["case.authority"] = field(12, State::confirmed);
    got = scout_case_context_of(&projection, rows);
    // Once the projection field is confirmed and not blank it wins over the overview's 借款合同纠纷, and
    // it is trimmed in the same way.
    EXPECT_EQ(got.cause, "民间借贷纠纷");
    EXPECT_EQ(got.court, "12");

    // Only the first case-elements row is read, even when it lacks the member.
    const std::vector<OverviewRow> first_lacks = {
        OverviewRow{"case_elements", "a", Json::parse(R"({"cause":"买卖合同纠纷"})")},
        OverviewRow{"case_elements", "b", Json::parse(R"({"authority":"上海市某区人民法院"})")},
    };
    // A null projection is allowed and leaves the overview rows as the only source.
    got = scout_case_context_of(nullptr, first_lacks);
    EXPECT_EQ(got.cause, "买卖合同纠纷");
    EXPECT_EQ(got.court, std::nullopt);
    // With no projection and no rows both values stay empty; the function still returns a context
    // and not an error.
    got = scout_case_context_of(nullptr, {});
    EXPECT_EQ(got.cause, std::nullopt);
    EXPECT_EQ(got.court, std::nullopt);
}

}  // namespace
}  // namespace qm::opposing_lawyer
