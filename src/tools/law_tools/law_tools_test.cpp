/*
 * Checks what the user interface and the model see of the law tools. The first tests feed made-up
 * tool results to the shaping code and compare the short previews, law-name notes, excerpts and
 * article references it derives. The later ones build the tool definitions for both sources and
 * compare their wording, then try the text rules for article markers and headings. Expected values
 * are written out in full, so a changed cap or key shows up here.
 */
#include <gtest/gtest.h>

#include "tools/law_tools/article_numerals.h"
#include "agent/agent_tools/dispatcher.h"
#include "agent/agent_tools/law_shaping.h"
#include "tools/law_tools/law_tools.h"
#include "agent/agent_tools/shaping.h"
#include "foundation/core/utf8.h"

namespace qm::law_tools {
namespace {

using core::Json;

// The extra keys are written last, so a case can also overwrite the two basic ones.
Json hit(std::string law, std::string article, Json extra = Json::object()) {
    Json h = Json{{"law_name", std::move(law)}, {"article_number", std::move(article)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) h[it.key()] = it.value();
    return h;
}

// The shaping code takes the result as JSON text, so each case is serialised first. An empty
// optional means that no preview is made for it.
std::optional<Json> preview(std::string_view tool, const Json& result) {
    return agent_tools::shape_tool_result_preview(tool, core::to_json_text(result));
}

TEST(LawShaping, SearchAndSemanticSearch) {
    Json hits = Json::array();
    for (int i = 0; i < 31; ++i) {
        // Rows 3 and 7 carry no law name and cannot be listed: 31 hits leave 29 laws, while count
        // stays at 31 and the preview is marked as truncated.
        if (i == 3 || i == 7) {
            hits.push_back(Json{{"article_number", "第一条"}});
        } else {
            hits.push_back(hit("民法典", "第" + std::to_string(i) + "条", Json{{"usable_as_current_authority", true}}));
        }
    }
    auto p = preview("law_db_search", Json{{"hits", hits}, {"version_warning", false}, {"source", "NAS 法条库"}});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["count"], 31);
    EXPECT_EQ((*p)["laws"].size(), 29u);
    EXPECT_EQ((*p)["truncated"], true);
    // The input says false, yet the preview has to warn.
    EXPECT_EQ((*p)["version_warning"], true);
    EXPECT_EQ((*p)["law_source"], "nas");

    struct ItemCase {
        Json hit;
        bool non_current;
        std::optional<std::string> validity;
    };
    // A hit counts as current when its flag is the boolean true; the string "true" and a missing
    // flag both make it non-current. A status is passed on as validity in the exact form
    // "effective", but not as "Effective" or as a run of 33 letters.
    const std::vector<ItemCase> items = {
        {hit("法", "第1条"), true, std::nullopt},
        {hit("法", "第1条", Json{{"usable_as_current_authority", "true"}, {"status", "Effective"}}), true, std::nullopt},
        {hit("法", "第1条", Json{{"usable_as_current_authority", true}, {"status", "effective"}}), false, "effective"},
        {hit("法", "第1条", Json{{"status", std::string(33, 'a')}}), true, std::nullopt},
    };
    for (const auto& c : items) {
        // The blank after the source name is deliberate: the name no longer matches exactly, so no
        // law_source may be given.
        auto one = preview("law_db_search", Json{{"hits", Json::array({c.hit})}, {"source", "NAS 法条库 "}});
        ASSERT_TRUE(one);
        EXPECT_FALSE(one->contains("law_source"));
        const Json& item = (*one)["laws"][0];
        EXPECT_EQ(item["non_current"], c.non_current) << c.hit.dump();
        EXPECT_EQ(item.contains("validity"), c.validity.has_value()) << c.hit.dump();
    }

    // The excerpt follows the query for the keyword search only.
    const std::string content = std::string(200, 'a') + "违约金" + std::string(200, 'b');
    Json focused = Json{{"hits", Json::array({hit("法", "第1条", Json{{"content", content}})})}, {"query", " 违约金 "}};
    const std::string excerpt = (*preview("law_db_search", focused))["laws"][0]["excerpt"];
    EXPECT_TRUE(excerpt.starts_with("…"));
    EXPECT_NE(excerpt.find("违约金"), std::string::npos);
    const std::string plain = (*preview("law_semantic_search", focused))["laws"][0]["excerpt"];
    EXPECT_EQ(plain, std::string(119, 'a') + "…");

    // The suffix is joined to the article number, giving 第二十条之一. The second candidate has a law
    // but no article and is dropped.
    Json semantic = Json{{"hits", Json::array()},
                         {"unresolved", Json::array({hit("刑法", "第二十条", Json{{"article_suffix", "之一"}}),
                                                     Json{{"law_name", "x"}}})}};
    auto s = preview("law_semantic_search", semantic);
    ASSERT_TRUE(s);
    EXPECT_EQ(core::to_json_text((*s)["unresolved"]), R"([{"article":"第二十条之一","law":"刑法"}])");
    EXPECT_FALSE(preview("law_db_search", Json{{"hits", "x"}}));

    const std::string long_name(250, 'x');
    // A law name of 250 letters is cut to 200, with no ellipsis added.
    auto cut = preview("law_db_search", Json{{"hits", Json::array({hit(std::string(250, '\x41'), "1")})}});
    EXPECT_EQ((*cut)["laws"][0]["law"].get<std::string>().size(), 200u);
}

TEST(LawShaping, VerifyAndArticleFetches) {
    Json results = Json::array();
    // Each row has a different name_original, so 40 different notes are on offer. The list of laws
    // and the list of notes are each held to 30, while count reports all 40.
    for (int i = 0; i < 40; ++i) {
        results.push_back(Json{{"verdict", i == 0 ? "pending" : "exists"},
                               {"law_name", "劳动合同法"},
                               {"article_number", "第八十二条"},
                               {"name_status", "law_not_in_library"},
                               {"name_original", "劳动法" + std::to_string(i)}});
    }
    auto v = preview("law_db_verify", Json{{"results", results}});
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["count"], 40);
    EXPECT_EQ((*v)["laws"].size(), 30u);
    EXPECT_EQ((*v)["truncated"], true);
    // These rows have no authority flag, so the verdict decides: pending is non-current, exists is
    // current.
    EXPECT_EQ((*v)["laws"][0]["non_current"], true);
    EXPECT_EQ((*v)["laws"][0]["verdict"], "pending");
    EXPECT_EQ((*v)["laws"][1]["non_current"], false);
    EXPECT_EQ((*v)["law_name_notes"].size(), 30u);
    EXPECT_EQ((*v)["law_name_notes"][0]["article"], "第八十二条");

    // The cutoff is trimmed and kept although nothing was found, since it tells how far the
    // library reaches.
    auto missing = preview("law_db_get_article", Json{{"found", false}, {"cutoff", " 2025-01 "}});
    EXPECT_EQ(core::to_json_text(*missing), R"({"count":0,"cutoff":"2025-01","status":"not_found"})");
    // Content of blanks alone becomes a null excerpt, not an empty one. The status of the single
    // article is also raised to the top of the preview, and the receipt is passed on as
    // detail_citation.
    auto blank = preview("law_db_get_article",
                         Json{{"found", true},
                              {"article", hit("民法典", "第五百八十五条", Json{{"content", "  "}, {"status", "effective"}})},
                              {"_quillmark_cite_receipt", Json{{"kind", "law"}}}});
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)["laws"][0]["excerpt"], nullptr);
    EXPECT_EQ((*blank)["validity"], "effective");
    EXPECT_EQ((*blank)["detail_citation"], (Json{{"kind", "law"}}));
    // found must be the boolean true and come with an article; failing either, there is no preview
    // rather than a half-filled one.
    EXPECT_FALSE(preview("law_db_get_article", Json{{"found", true}}));
    EXPECT_FALSE(preview("law_db_get_article", Json{{"found", "true"}}));

    // A list in which nothing was found still gets a preview, so the reader sees not_found instead
    // of nothing.
    auto none = preview("law_db_get_articles", Json{{"articles", Json::array({Json{{"found", false}}})}});
    EXPECT_EQ(core::to_json_text(*none), R"({"count":0,"status":"not_found","truncated":false})");
    // Only positive integers survive in missing_numbers: 0, -3 and the string "7" go, 5 and 12
    // stay.
    auto listed = preview("law_db_get_articles",
                          Json{{"articles", Json::array({Json{{"found", true},
                                                              {"article", hit("民法典", "第1条")},
                                                              {"_quillmark_cite_receipt", Json{{"kind", "law"}}}}})},
                               {"missing_numbers", Json::array({0, -3, 5, "7", 12})}});
    EXPECT_EQ((*listed)["missing_numbers"], Json::array({5, 12}));
    EXPECT_EQ((*listed)["detail_citations"].size(), 1u);
    // With missing_numbers empty, the numbers come from the rows not found: 第五条 gives 5. 第一百三十三条之一
    // is left out, as the bare number 133 would name a different article.
    auto requested = preview(
        "law_db_get_articles",
        Json{{"articles", Json::array({Json{{"found", false}, {"requested_article", "第一百三十三条之一"}},
                                       Json{{"found", false}, {"requested_article", "第五条"}}})},
             {"missing_numbers", Json::array()}});
    EXPECT_EQ((*requested)["missing_numbers"], Json::array({5}));
}

// The notes are compared as JSON text, so an unexpected extra key fails a case as surely as a
// wrong value.
TEST(LawShaping, LawNameNotes) {
    struct Case {
        Json result;
        std::string notes;
    };
    // The integer 2 among the article labels is skipped, which gives 第一条、第三条. The blanks round the
    // content are trimmed, and the source, which starts with 本机知识库, is reported as local_file.
    const Json fetched = Json{{"status", "fetched"},
                              {"source", "本机知识库（法规全文）"},
                              {"content", " 条文 "},
                              {"law_name", "中华人民共和国劳动法"},
                              {"article_numbers", Json::array({"第一条", 2, "第三条"})}};
    // One result can yield several notes: a resolved name and a missing law give one each, and a
    // yuandian array gives one per entry. An empty array still leaves the plain note. A
    // resolved_as without its original name adds none. An entry with an unknown status loses its
    // yuandian fields, and one that was not fetched shows its reason but not its content. Of six
    // named candidates five are kept, and the nameless one does not use up a place.
    const std::vector<Case> cases = {
        {Json{{"resolved_as", Json{{"original", "劳动法"}, {"law_name", "中华人民共和国劳动法"}}},
              {"name_status", "law_not_in_library"},
              {"name_original", "劳动法"}},
         R"([{"law":"劳动法","resolved_law":"中华人民共和国劳动法","status":"resolved_as"},)"
         R"({"law":"劳动法","status":"law_not_in_library"}])"},
        {Json{{"resolved_as", Json{{"law_name", "x"}}}, {"name_status", "article_not_in_law"}, {"law_name", "民法典"},
              {"law_article_count", 1260}},
         R"([{"article_count":1260,"law":"民法典","status":"article_not_in_law"}])"},
        {Json{{"name_status", "article_not_in_law"}, {"name_original", "民法典"}}, "[]"},
        {Json{{"name_status", "law_not_in_library"}, {"name_original", "劳动法"},
              {"yuandian", Json::array({fetched, Json{{"status", "limit_reached"}, {"reason", "额度用完"}, {"content", "x"}},
                                        Json{{"status", "元典"}}})}},
         R"([{"article":"第一条、第三条","excerpt":"条文","law":"中华人民共和国劳动法","status":"law_not_in_library",)"
         R"("yuandian":"fetched","yuandian_source":"local_file"},)"
         R"({"law":"劳动法","status":"law_not_in_library","yuandian":"limit_reached","yuandian_reason":"额度用完"},)"
         R"({"law":"劳动法","status":"law_not_in_library"}])"},
        {Json{{"name_status", "law_not_in_library"}, {"name_original", "劳动法"}, {"yuandian", Json::array()}},
         R"([{"law":"劳动法","status":"law_not_in_library"}])"},
        {Json{{"name_status", "law_not_in_library"}, {"name_original", "劳动法"},
              {"yuandian", Json{{"status", "fetched"}, {"source", "元典（本机缓存）"}}}},
         R"([{"law":"劳动法","status":"law_not_in_library","yuandian":"fetched","yuandian_source":"cache"}])"},
        {Json{{"name_status", "name_candidates"}, {"name_original", "公司法"},
              {"name_candidates", Json::array({Json{{"law_name", "1"}}, Json::object(), Json{{"law_name", "2"}},
                                               Json{{"law_name", "3"}}, Json{{"law_name", "4"}}, Json{{"law_name", "5"}},
                                               Json{{"law_name", "6"}}})}},
         R"([{"candidates":["1","2","3","4","5"],"law":"公司法","status":"name_candidates"}])"},
        {Json{{"name_status", "other_code"}, {"name_original", "公司法"}}, "[]"},
    };
    for (const auto& c : cases) {
        // Notes are appended to the array passed in, so each case starts with a fresh one.
        Json notes = Json::array();
        agent_tools::collect_law_name_notes(c.result, std::nullopt, notes);
        EXPECT_EQ(core::to_json_text(notes), c.notes) << c.result.dump();
    }
}

TEST(LawShaping, LegalDataLawArticles) {
    // Law rows are found at different depths, in the list and under inner. The root is not taken
    // for a row because its fgmc is a number. The two equal rows collapse into one. In the nested
    // row tid supplies the article, 已废止 outweighs valid being true, and "2018" is not a full date,
    // so version is null.
    const Json answer = Json{
        {"data", Json{{"list", Json::array({Json{{"fgmc", "民法典"}, {"ftnum", "第1条"}, {"fgid", "g1"}, {"fbrq", "2020-05-28"}},
                                            Json{{"fgmc", "民法典"}, {"ftnum", "第1条"}, {"fgid", "g1"}, {"fbrq", "2020-05-28"}},
                                            Json{{"inner", Json{{"fgmc", "公司法（2018年修正）"}, {"tid", "第2条"},
                                                                {"fbrq", "2018"}, {"valid", true}, {"sxx", "已废止"}}}}})}}},
        {"fgmc", 5}};
    Json items = Json::array();
    agent_tools::collect_legal_data_law_articles(answer, items);
    EXPECT_EQ(core::to_json_text(items),
              R"([{"article":"第1条","excerpt":null,"law":"民法典","non_current":false,"regulation_id":"g1",)"
              R"("version":"2020-05-28"},{"article":"第2条","excerpt":null,"law":"公司法（2018年修正）",)"
              R"("non_current":true,"regulation_id":null,"version":null}])");

    // Twelve laws are cut to ten and marked as truncated; an empty data list gives no preview at
    // all.
    Json many = Json::array();
    for (int i = 0; i < 12; ++i) many.push_back(Json{{"fgmc", "法" + std::to_string(i)}});
    auto p = preview("search_laws", Json{{"data", many}});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["laws"].size(), 10u);
    EXPECT_EQ((*p)["truncated"], true);
    EXPECT_FALSE(preview("search_regulations", Json{{"data", Json::array()}}));
}

TEST(LawShaping, SnippetsAndArticleRefs) {
    EXPECT_EQ(agent_tools::law_snippet("   ", std::nullopt), std::nullopt);
    // 120 characters fit whole; at 121 the text is cut to 119 and the ellipsis brings it back to
    // 120.
    EXPECT_EQ(agent_tools::law_snippet(std::string(120, 'a'), std::nullopt), std::string(120, 'a'));
    EXPECT_EQ(agent_tools::law_snippet(std::string(121, 'a'), std::nullopt), std::string(119, 'a') + "…");
    // With a term to follow, the window is 118 characters and an ellipsis is added on each side
    // that was cut. A term at the start or the end therefore gives 119 in total.
    const std::string head = "term" + std::string(200, 'x');
    EXPECT_EQ(agent_tools::law_snippet(head, std::string("term")), head.substr(0, 118) + "…");
    const std::string tail = std::string(200, 'x') + "term";
    EXPECT_EQ(agent_tools::law_snippet(tail, std::string("term")), "…" + tail.substr(tail.size() - 118));
    // The query is tried word by word. 刑法 is not in the text, and x occurs from its first
    // character, yet the window has to be placed on 第二十条.
    const std::string middle = std::string(150, 'x') + "第二十条" + std::string(146, 'y');
    const auto centred = agent_tools::law_snippet(middle, std::string("刑法 第二十条 x"));
    ASSERT_TRUE(centred);
    EXPECT_TRUE(centred->starts_with("…"));
    EXPECT_TRUE(centred->ends_with("…"));
    // 118 characters and two ellipses make 120, counted in Unicode scalars; the byte length is
    // larger because of the Chinese characters.
    EXPECT_EQ(core::count_scalars(*centred), 120u);
    EXPECT_NE(centred->find("第二十条"), std::string::npos);

    struct RefCase {
        std::string text;
        std::optional<std::pair<uint32_t, std::string>> ref;
    };
    // A reference may be a bare number, may have blanks inside and may be followed by other text,
    // which is ignored. 之一 is kept apart from the number as a suffix. Zero and a missing number
    // are no reference.
    for (const auto& c : std::vector<RefCase>{{"第八十二条之一", std::pair<uint32_t, std::string>{82, "之一"}},
                                              {"82", std::pair<uint32_t, std::string>{82, ""}},
                                              {"第 82 条", std::pair<uint32_t, std::string>{82, ""}},
                                              {"第八十二条abc", std::pair<uint32_t, std::string>{82, ""}},
                                              {"第零条", std::nullopt},
                                              {"条", std::nullopt}}) {
        auto got = agent_tools::parse_article_ref(c.text);
        ASSERT_EQ(got.has_value(), c.ref.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->number, c.ref->first) << c.text;
            EXPECT_EQ(got->suffix, c.ref->second) << c.text;
        }
    }
}

TEST(LawCatalog, DescriptionsFollowTheSourceAndCoverage) {
    // The kinds are given out of order. 部门规章 is not in the fixed order, so it comes last although
    // its 9 exceeds the 3 of 地方性法规.
    const LawDatabaseInfo info{{{"地方性法规", 3}, {"法律", 300}, {"部门规章", 9}, {"宪法", 1}, {"司法解释", 40}},
                               std::string("2025-06-30")};
    const std::string note = law_db_coverage_note(info);
    EXPECT_EQ(note,
              "本库现收：宪法 1、法律 300、司法解释 40、地方性法规 3、部门规章 9（按库内现行版本计，数据截至 2025-06-30）。"
              "不收部门规章和部门规范性文件；司法解释和批复不全。库内查不到不等于不存在，须改用元典或本地知识库。");
    EXPECT_TRUE(law_db_coverage_note(LawDatabaseInfo{{{"法律", 1}}, std::nullopt}).find("（按库内现行版本计）") !=
                std::string::npos);

    // With no library information each description ends in the caveat after a single space.
    auto local = build_law_db_tools(LawSourceKind::local_file, std::nullopt);
    ASSERT_EQ(local.size(), 4u);
    EXPECT_EQ(local[0]->name(), "law_db_get_article");
    EXPECT_EQ(local[3]->name(), "law_db_get_articles");
    for (const auto& t : local) {
        EXPECT_TRUE(t->description().ends_with(
            " 不收部门规章和部门规范性文件；司法解释和批复不全。库内查不到不等于不存在，须改用元典或本地知识库。"));
        EXPECT_FALSE(t->mutates());
    }
    auto nas = build_law_db_tools(LawSourceKind::nas, info);
    // Both sets are built in the same order, so index i names the same tool in each.
    for (size_t i = 0; i < nas.size(); ++i) {
        const auto& t = nas[i];
        const std::string d = t->description();
        EXPECT_EQ(d.find("本机法条库"), std::string::npos) << t->name();
        EXPECT_EQ(d.find("不联网"), std::string::npos) << t->name();
        // Compared with the local text instead of required outright, because the verify and
        // multi-article descriptions do not name the library in either form.
        EXPECT_EQ(d.find("NAS 法条库") != std::string::npos,
                  local[i]->description().find("本机法条库") != std::string::npos)
            << t->name();
        EXPECT_NE(d.find("本库现收："), std::string::npos) << t->name();
    }
    // The swap is literal, so no blank appears between 在 and NAS here; the semantic text is
    // written separately and has one.
    EXPECT_TRUE(nas[1]->description().starts_with("在NAS 法条库里按关键词检索条文（零积分、只连用户自己的 NAS）。"));
    EXPECT_TRUE(law_semantic_search_tool(LawSourceKind::nas)->description().starts_with("按意思在 NAS 法条库里找条文"));

    // These tools were built without calls, so a well-formed query has to come back through the
    // dispatcher as a coded error.
    auto out = agent_tools::dispatch_host_tool_call("c", "law_db_search", Json{{"query", "违约金"}}, local, {});
    EXPECT_EQ(out.error_code, "tool_unavailable");
    EXPECT_EQ(local[3]->input_schema()["properties"]["articles"]["maxItems"], 30);
}

TEST(LawPatterns, MarkersHeadingsAndSections) {
    // The full-width blank U+3000 separates as well as an ASCII one. A full stop after 条 does not,
    // and neither do Arabic digits count as an article number.
    EXPECT_TRUE(has_law_article_marker("第十二条\u3000公民"));
    EXPECT_FALSE(has_law_article_marker("第十二条。"));
    EXPECT_FALSE(has_law_article_marker("第12条 公民"));

    // The outer optional tells whether the line is a heading, the inner one whether it has a
    // title: 第1编 is a heading without a title, 第十二条 公民 is no heading.
    struct HeadingCase {
        std::string line;
        std::optional<std::optional<std::string>> match;
    };
    using Title = std::optional<std::string>;
    // Blanks inside the ordinal are allowed, as in 第 三 节. A blank after 章 with no title behind it
    // is not, and two headings run together do not match.
    for (const auto& c : std::vector<HeadingCase>{{"第一章\u3000总则", Title("总则")},
                                                  {"第1编", Title()},
                                                  {"第 三 节", Title()},
                                                  {"第二章第一节", std::nullopt},
                                                  {"第十二条 公民", std::nullopt},
                                                  {"第一章 ", std::nullopt},
                                                  {"第二分编 合同", Title("合同")}}) {
        EXPECT_EQ(match_law_structure_heading(c.line), c.match) << c.line;
    }
    // An empty string means an ordinal with no title after it, which differs from no match; 千 is
    // not accepted as an ordinal.
    EXPECT_EQ(match_law_ordinal_section("一、基本原则"), "基本原则");
    EXPECT_EQ(match_law_ordinal_section("十一、"), "");
    EXPECT_EQ(match_law_ordinal_section("千、甲"), std::nullopt);

    struct LineCase {
        std::string line;
        bool heading;
    };
    // Markdown marks and inner blanks do not hide a heading. A line that opens like one but goes
    // on as a sentence is body text, so an article's numbered paragraphs are not cut away as
    // headings.
    for (const auto& c : std::vector<LineCase>{{"## 第二章 合同的订立", true},
                                               {"**总 则**", true},
                                               {"第三章 本章规定了许多内容，包括定义。", false},
                                               {"一、基本原则", true},
                                               {"一、当事人应当遵循诚信原则，秉持诚实。", false},
                                               {"第五百八十五条 当事人可以约定", false}}) {
        EXPECT_EQ(is_law_structure_heading(c.line), c.heading) << c.line;
    }
}

}  // namespace
}  // namespace qm::law_tools
