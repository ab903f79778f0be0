// The tidy scan of a knowledge base, finding one article's text in it, the
// plan for single-article caches and their move into the trash.
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "law/local_kb/article_text.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/cache_tidy.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/local_kb_test_support.h"
#include "law/local_kb/tidy_scan.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using qm::testing::write_file;

// The article's wording without its marker 第五百八十五条. The whole regulation below carries the same
// sentence behind that marker, so a cached copy and the whole agree only when the comparison looks
// past the marker.
const std::string k585 = "当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。";
// Holds what the planner asks of a whole regulation: the id R1, the word 现行 and an effective date.
// Articles 584 and 586 stand on either side of 585, so a cut that starts too early or runs on too
// long shows up as a different text.
const std::string kWhole = "# 中华人民共和国民法典\n\n| 法规 ID：`R1` | 现行 |\n实施日期：2021-01-01\n\n第五百八十四条 当事人一方不履行合同义务。\n\n第五百八十五条 " +
                           k585 + "\n\n第五百八十六条 当事人可以约定一方向对方给付定金。\n";

// A throwaway knowledge base. The members are initialised in the order they are declared, so home
// must come before root, and root before layout. The index here is the test's own copy: a test
// that damages or edits index.json by hand must do so after its last article() call, which would
// otherwise write the file anew.
struct Kb {
    qm::testing::TempDir home;
    fs::path root = home.path() / "kb";
    KbLayout layout = cache_layout_for_root(root);
    CacheIndex index;

    Kb() { fs::create_directories(layout.cache_dir); }
    // A single article cached as the legal-data writers leave it.
    void article(const std::string& key, const std::string& file, const std::string& name, Json data, bool raw = true) {
        // The id and the body are read from data with an empty fallback, so a caller may leave
        // either out; k-raw below has no id and gets an empty id line.
        write_file(layout.cache_dir / file, "---\ncached_at: 2025-01-01 10:00:00\nquery_type: rh_ft_detail\ntype: 法条\nid: " +
                                                data.value("id", std::string()) + "\nname: " + name + "\n---\n\n# " + name +
                                                "\n\n" + data.value("content", std::string()) + "\n");
        // Data is moved away here, so this write must stay after the Markdown one, which still
        // reads the id and the content from it.
        if (raw) write_file(layout.cache_dir / raw_side_file_name(key), core::to_json_text(Json{{"data", std::move(data)}}));
        // A repeated key replaces its entry, while a new key may name a file that is already
        // registered. The whole map is written out each time, so index.json on disk matches the
        // member after every call.
        index[key] = {file, "rh_ft_detail", name, "2025-01-01 10:00:00"};
        EXPECT_TRUE(write_cache_index_json(layout, index).has_value());
    }
    // Calling this twice with different keys and the default file gives two registrations on one
    // Markdown file, each with a raw side file of its own, since that name is built from the key.
    void civil_code_585(const std::string& key = "rh_ft_detail-585", const std::string& file = "法条-R1_585_民法典第五百八十五条.md") {
        article(key, file, "民法典第五百八十五条", Json{{"fgmc", "民法典"}, {"ftnum", "585"}, {"content", k585}, {"id", "R1_585"}, {"fgid", "R1"}});
    }
    void note(const std::string& relative, const std::string& text) { write_file(root / relative, text); }
};

// Keeps the order of the plan, so comparing the result checks the sorting of the retained entries
// as well as their reasons.
std::vector<std::string> reasons(const CacheTidyPreview& plan) {
    std::vector<std::string> out;
    for (const auto& r : plan.retained) out.push_back(r.key + ":" + r.reason);
    return out;
}

// ---------------------------------------------------------------- scan

TEST(KbTidyScanTest, RootFilesAndLawNotes) {
    Kb kb;
    kb.note("案例评析.md", "一篇文稿");
    kb.note("AGENTS.md", "# rules");
    kb.note("备忘.txt", "x");
    kb.note("大写.MD", "x");
    kb.note("wiki/索引.md", "x");
    // Names a law in its title, yet it must not turn up in the law review list below.
    kb.note("raw/notes/[研究笔记] 民法典.md", "x");
    kb.note("raw/notes/[参考文章] 一.md", "x");
    kb.note("raw/notes/[参考文章] 二.md", "x");
    kb.note("raw/notes/某参考观点.md", "x");
    // Without front matter there is no validity data to judge, which is reported as
    // missing_validity_metadata and not as never_checked.
    kb.note("raw/notes/中华人民共和国民法典.md", "无头正文");
    // Has a validity scope but no law_checked_at, which is the never_checked case.
    kb.note("raw/notes/物业管理条例.md", "---\nvalidity_scope: current_or_unspecified\n---\n正文");
    kb.note("raw/notes/a_规定.md", "---\nmaterial_type: \"regulation\"\ntitle: 某规定\nvalidity_scope: current\nlaw_checked_at: 2025-05-01\n---\n");
    // The check time may be a full timestamp with an offset; the age is still counted in days,
    // here 31 from April 30 to May 31.
    kb.note("raw/notes/b_规定.md", "---\nmaterial_type: regulation\nvalidity_scope: current\nlaw_checked_at: 2025-04-30T09:00:00+08:00\n---\n");
    // A check date that cannot be read counts as stale, so a badly written date cannot pass for a
    // recent check.
    kb.note("raw/notes/c_规定.md", "---\nmaterial_type: regulation\nvalidity_scope: current\nlaw_checked_at: 二〇二五年五月一日\n---\n");
    // A note marked for historical research only is left out of the review, although its name is
    // that of a law.
    kb.note("raw/notes/旧合同法.md", "---\nvalidity_scope: historical_research_only\n---\n");
    // The words 已废止 in the plain text are enough for inactive_or_not_current, even without front
    // matter.
    kb.note("raw/notes/失效办法实施细则.md", "时效性：已废止\n");
    kb.note("raw/notes/随笔.md", "不是法规");
    const auto today = core::from_local(2025, 5, 31, 12);
    ASSERT_TRUE(today.has_value());
    core::ManualClock clock(*today);
    const auto plan = scan_kb_tidy_plan(kb.root, clock);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    ASSERT_EQ(plan->items.size(), 1u);
    EXPECT_EQ(plan->items[0].from, "案例评析.md");
    EXPECT_EQ(plan->items[0].to, "raw/notes/[参考文章] 案例评析.md");
    EXPECT_EQ(plan->items[0].action, "move_and_stamp");
    EXPECT_EQ(plan->skipped, 1u);
    EXPECT_EQ(plan->opinion_notes, 3u);
    std::vector<std::string> review;
    for (const auto& r : plan->law_review) review.push_back(r.relative_path + " " + r.title + " " + r.issue);
    // The list is ordered by the bytes of the path, so the ASCII names come before the Chinese
    // ones. None of the listed notes has a title in its front matter, hence the file name stands
    // in its place.
    EXPECT_EQ(review, (std::vector<std::string>{
                          "raw/notes/b_规定.md b_规定.md stale_check",  // 31 days; a_ at 30 is fresh
                          "raw/notes/c_规定.md c_规定.md stale_check",
                          "raw/notes/中华人民共和国民法典.md 中华人民共和国民法典.md missing_validity_metadata",
                          "raw/notes/失效办法实施细则.md 失效办法实施细则.md inactive_or_not_current",
                          "raw/notes/物业管理条例.md 物业管理条例.md never_checked",
                      }));
    // The size is counted in bytes, not characters. Changing the length of the standards text
    // means changing this number too.
    EXPECT_EQ(plan->standards_note.size(), 400u);
    EXPECT_EQ(plan->standards_note, std::string(kKbTidyStandards));

    write_file(kb.home.path() / "file", "x");
    // A root that is a plain file is an error of its own kind, not an empty plan.
    EXPECT_EQ(scan_kb_tidy_plan(kb.home.path() / "file").error().kind, LocalKbError::Kind::RootNotDirectory);
    // A base without raw/ is still scanned: the file at the root is proposed as before and only
    // the law review is empty.
    fs::remove_all(kb.root / "raw");
    const auto bare = scan_kb_tidy_plan(kb.root, clock);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->items.size(), 1u);
    EXPECT_TRUE(bare->law_review.empty());
}

// ---------------------------------------------------------------- text helpers

TEST(KbArticleTextTest, ArticlesDatesAndReceipts) {
    // The cut keeps the marker, drops the blank line after the article and stops before 第五百八十六条.
    EXPECT_EQ(article_text_in(kWhole, 585), "第五百八十五条 " + k585);
    // When the article occurs twice there is no answer, since taking the first one could return
    // the wrong text.
    EXPECT_FALSE(article_text_in(kWhole + "第五百八十五条 重复。\n", 585).has_value());
    // A text marked as truncated is refused even though the next article follows it.
    EXPECT_FALSE(article_text_in("第五条 内容[已截断]\n第六条 x", 5).has_value());
    // 第五条之一 does not end article 5; its text is returned along with it, up to 第六条.
    EXPECT_EQ(article_text_in("第五条 甲。\n第五条之一 乙。\n第六条 丙", 5), "第五条 甲。\n第五条之一 乙。");
    // Besides the marker, the spaces around each line go: the two before 甲 and those on both sides
    // of 乙.
    EXPECT_EQ(strip_article_marker("第五百八十五条  甲\n  乙 "), "甲\n乙");
    // The same day in three notations, then a publication date, which must not be taken for the
    // effective date.
    struct DateCase {
        std::string text;
        std::optional<CivilDate> date;
    } dates[] = {
        {"实施日期：2021-01-01", CivilDate{2021, 1, 1}},
        {"| 实施日期: 2021年1月1日 |", CivilDate{2021, 1, 1}},
        {"本法自二〇二一年一月一日起施行。", CivilDate{2021, 1, 1}},
        {"公布日期：2020-05-28", std::nullopt},
    };
    for (const auto& c : dates) EXPECT_EQ(effective_date_in_text(c.text), c.date) << c.text;

    const Json response{{"data", {{"fgmc", "民法典"}, {"ftnum", "第585条"}, {"content", "  " + k585 + " "}, {"id", "R1_585"}}}};
    const auto receipt = build_citation_receipt("get_law_article", response);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->citation, "《民法典》第585条");
    EXPECT_EQ(receipt->source_id, "R1_585");
    EXPECT_FALSE(receipt->historical);
    EXPECT_TRUE(content_matches(*receipt, "\n" + k585));
    // Surrounding white space is ignored in the match above, but one extra 。 is already a
    // different text.
    EXPECT_FALSE(content_matches(*receipt, k585 + "。"));
    Json old = response;
    old["data"]["sxx"] = "已废止";
    EXPECT_TRUE(build_citation_receipt("get_law_article", old)->historical);
    Json bad = response;
    bad["data"]["id"] = "../x";
    // An id that looks like a path rejects the whole receipt; it is not merely left blank.
    EXPECT_FALSE(build_citation_receipt("get_law_article", bad).has_value());
    // The unavailable flag wins even when the data beside it is complete.
    EXPECT_FALSE(build_citation_receipt("get_law_article", Json{{"yuandian_unavailable", true}, {"data", response["data"]}}));
}

// ---------------------------------------------------------------- locating

TEST(LocateArticleTest, WholeNotesCacheFirstAndTheBoundary) {
    Kb kb;
    const auto target = *citation_law_identity::parse_law_article_citation("民法典第585条");
    const auto receipt = *build_citation_receipt(
        "get_law_article", Json{{"data", {{"fgmc", "民法典"}, {"ftnum", "585"}, {"content", k585}, {"id", "R1_585"}}}});
    const KbSearchExclusion none;
    kb.note("raw/notes/[元典法规] 民法典.md", kWhole);
    auto found = locate_article_in_kb(kb.root, target, &receipt, none);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    // With a receipt the text comes back without the marker, although the note has it; the search
    // without a receipt further down returns the marker as well.
    EXPECT_EQ((*found)->text, k585);

    // Under wiki/ or an archive the note does not count.
    for (const std::string place : {"wiki/民法典.md", "00_ARCHIVE/民法典.md"}) {
        // A fresh base for each place, because the valid note in the outer one would answer the
        // search by itself.
        Kb other;
        other.note(place, kWhole);
        EXPECT_FALSE(locate_article_in_kb(other.root, target, &receipt, none)->has_value()) << place;
    }
    // Two notes with different texts: no answer; without a receipt either.
    kb.note("raw/notes/民法典.md", "# 民法典\n\n第五百八十五条 另一种写法。\n");
    EXPECT_FALSE(locate_article_in_kb(kb.root, target, nullptr, none)->has_value());
    // A cached whole regulation wins over the notes; its id must fit the receipt.
    const std::string cached = "---\nquery_type: rh_fg_detail\ntype: 法规\nid: R1\nname: 民法典\n---\n\n" + kWhole;
    kb.note("raw/yuandian-cache/法规-R2_民法典.md", "---\nid: R2\n---\n\n# 民法典\n\n第五百八十五条 第三种。\n");
    kb.note("raw/yuandian-cache/法规-R1_民法典.md", cached);
    found = locate_article_in_kb(kb.root, target, &receipt, none);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->text, k585);
    // Without a receipt both cached texts count and differ: no answer; with
    // one cached text left it wins although the two notes disagree.
    EXPECT_FALSE(locate_article_in_kb(kb.root, target, nullptr, none)->has_value());
    fs::remove(kb.root / "raw/yuandian-cache/法规-R2_民法典.md");
    found = locate_article_in_kb(kb.root, target, nullptr, none);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->text, "第五百八十五条 " + k585);

    // A local source pointing out of the base stops the search.
    write_file(kb.home.path() / "outside.md", kWhole);
    fs::create_symlink(kb.home.path() / "outside.md", kb.root / "raw/notes/link.md");
    // Works on a copy, so only this search has a local source. The cached regulation could still
    // answer it, which shows that the boundary error comes before any other find.
    DetailCitation linked = receipt;
    linked.local_source = "raw/notes/link.md";
    EXPECT_EQ(locate_article_in_kb(kb.root, target, &linked, none).error(), "引用原文路径超出知识库边界");
    // The file name prefix decides: 法条- is a single article and falls under the rule, while 法规- is
    // a whole regulation and stays searchable.
    EXPECT_TRUE(excluded_by_rule({KbSearchExclusion::Kind::SingleArticleCaches, {}}, "raw/yuandian-cache/法条-1_x.md"));
    EXPECT_FALSE(excluded_by_rule({KbSearchExclusion::Kind::SingleArticleCaches, {}}, "raw/yuandian-cache/法规-1_x.md"));
    // A rule path written with backslashes still matches the relative path with forward slashes.
    EXPECT_TRUE(excluded_by_rule({KbSearchExclusion::Kind::Path, "raw\\notes\\a.md"}, "raw/notes/a.md"));
}

// ---------------------------------------------------------------- plan

TEST(CacheTidyPlanTest, RemovableWhenTheWholeRegulationHoldsTheSameText) {
    Kb kb;
    kb.civil_code_585();
    kb.note("raw/notes/[元典法规] 民法典.md", kWhole);
    const auto plan = plan_yuandian_cache_tidy(kb.root).value();
    // The message, and with it the access to element 0, is evaluated only when the check fails, so
    // an empty list is never indexed.
    EXPECT_TRUE(plan.retained.empty()) << reasons(plan)[0];
    ASSERT_EQ(plan.removable.size(), 1u);
    EXPECT_EQ(plan.removable[0].law_name, "民法典");
    EXPECT_EQ(plan.removable[0].count, 1u);
    EXPECT_EQ(plan.removable[0].entries[0].article, "第五百八十五条");
    EXPECT_EQ(plan.to_json()["removable"][0]["entries"][0]["key"], "rh_ft_detail-585");
}

TEST(CacheTidyPlanTest, RetainReasonsAndSupplements) {
    // An empty note_name means that no whole regulation is written. In the different text case the
    // id and the effective date are right, so the wording alone decides.
    struct Case {
        std::string name;
        std::string note_name, note_text;
        std::string expected;
    } cases[] = {
        {"no whole", "", "", "no_whole"},
        {"different text", "raw/notes/[元典法规] 民法典.md",
         "# 中华人民共和国民法典\n法规 ID：R1 现行\n实施日期：2021-01-01\n\n第五百八十五条 不同的文字。\n", "content_mismatch"},
        // The identifier comes from the file name when no line gives it.
        {"historical whole only", "raw/notes/[元典法规] 民法典_R1_history_2020-01-01.md",
         "# 民法典\n实施日期：2021-01-01\n\n第五百八十五条 " + k585 + "\n", "whole_inactive"},
        {"dated name without history", "raw/notes/[元典法规] 民法典_R1_2020-01-01.md",
         "# 民法典\n实施日期：2021-01-01\n\n第五百八十五条 " + k585 + "\n", "whole_mismatch"},
        {"no effective date", "raw/notes/[元典法规] 民法典.md", "# 民法典\n法规 ID：R1\n\n第五百八十五条 " + k585 + "\n",
         "whole_without_effective_date"},
        {"other regulation of that name", "raw/notes/[元典法规] 民法典.md",
         "# 民法典\n法规 ID：R9\n实施日期：2021-01-01\n\n第五百八十五条 " + k585 + "\n", "whole_mismatch"},
    };
    for (const auto& c : cases) {
        Kb kb;
        kb.civil_code_585();
        if (!c.note_name.empty()) kb.note(c.note_name, c.note_text);
        const auto plan = plan_yuandian_cache_tidy(kb.root).value();
        EXPECT_EQ(reasons(plan), std::vector<std::string>{"rh_ft_detail-585:" + c.expected}) << c.name;
        EXPECT_TRUE(plan.removable.empty()) << c.name;
        // Only a law with no whole regulation at all is proposed as a supplement. When one exists
        // but does not fit, the reason is given and no purchase is suggested.
        if (c.expected == "no_whole") {
            ASSERT_EQ(plan.supplements.size(), 1u);
            EXPECT_EQ(plan.supplements[0].single_count, 1u);
            EXPECT_EQ(plan.supplements[0].estimated_credits, 5u);
            EXPECT_EQ(plan.to_json()["supplements"][0]["estimatedCredits"], 5);
        } else {
            EXPECT_TRUE(plan.supplements.empty()) << c.name;
        }
    }
}

TEST(CacheTidyPlanTest, HistoricalNamesUnreadableKeysAndOrdering) {
    Kb kb;
    kb.note("raw/notes/[元典法规] 民法典.md", kWhole);
    // Article 5 is not in the whole regulation either, but the history mark in the file name is
    // judged first, so the reason is historical and not content_mismatch.
    kb.article("k-hist", "法条-X_民法典第五条_历史-2020-01-01.md", "民法典第五条",
               Json{{"fgmc", "民法典"}, {"ftnum", "5"}, {"content", "第五条 自愿。"}, {"id", "R1_5"}, {"fgid", "R1"}});
    // Registered without its raw side file, so the plan cannot read it and keeps it.
    kb.article("k-raw", "法条-Y_民法典第二条.md", "民法典第二条", Json{{"content", "x"}}, false);
    // The whole regulation has no article 9; a missing article is reported with the same reason as
    // a differing one.
    kb.article("k-nine", "法条-Z_民法典第九条.md", "民法典第九条",
               Json{{"fgmc", "民法典"}, {"ftnum", "9"}, {"content", "第九条 节约。"}, {"id", "R1_9"}, {"fgid", "R1"}});
    // One file, two keys: the first removable, the second with another text.
    kb.civil_code_585("a-585");
    kb.article("b-585", "法条-R1_585_民法典第五百八十五条.md", "民法典第五百八十五条",
               Json{{"fgmc", "民法典"}, {"ftnum", "585"}, {"content", "别的文字。"}, {"id", "R1_585"}, {"fgid", "R1"}});
    const auto plan = plan_yuandian_cache_tidy(kb.root).value();
    // The text of a-585 fits the whole regulation, but its file also belongs to b-585, which has
    // to stay. Moving the file would take it from both, so a-585 is not offered for removal.
    EXPECT_TRUE(plan.removable.empty());
    // Labels sort by their bytes: 第九条, 第五条, 第五百八十五条.
    EXPECT_EQ(reasons(plan), (std::vector<std::string>{"k-raw:unreadable", "k-nine:content_mismatch", "k-hist:historical",
                                                       "b-585:content_mismatch"}));
}

// A cache index that does not read is reported, by the preview and the
// move alike, and the move leaves it as it was instead of writing back an
// empty one.
TEST(CacheTidyPlanTest, AnUnreadableIndexIsReportedAndLeftAlone) {
    Kb kb;
    kb.note("raw/notes/[元典法规] 民法典.md", kWhole);
    kb.civil_code_585("a-585");
    const std::string damaged = "{\"a-585\": {\"path\": ";
    // Must follow the article call, which writes a valid index.json. The JSON breaks off in the
    // middle of an object, so it cannot be parsed.
    write_file(kb.layout.index_path, damaged);
    const auto plan = plan_yuandian_cache_tidy(kb.root);
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().starts_with("元典缓存登记（index.json）读不出来：")) << plan.error();
    const auto moved = move_yuandian_cache_tidy(kb.root, {"a-585"});
    ASSERT_FALSE(moved.has_value());
    // The move plans again before it touches anything, so it stops with the same message as the
    // preview.
    EXPECT_EQ(moved.error(), plan.error());
    EXPECT_EQ(testing::read_all(kb.layout.index_path), damaged);
    EXPECT_TRUE(fs::exists(kb.layout.cache_dir / "法条-R1_585_民法典第五百八十五条.md"));
}

// ---------------------------------------------------------------- move

TEST(CacheTidyMoveTest, MovesEveryFileAndRegistrationOfATickedCache) {
    Kb kb;
    kb.note("raw/notes/[元典法规] 民法典.md", kWhole);
    kb.civil_code_585("a-585");
    kb.civil_code_585("b-585");  // a second key on the same file
    kb.article("k-keep", "法条-Q_民法典第九条.md", "民法典第九条",
               Json{{"fgmc", "民法典"}, {"ftnum", "9"}, {"content", "第九条 节约。"}, {"id", "R1_9"}, {"fgid", "R1"}});
    // An empty selection is an error and not a report with nothing in it.
    EXPECT_EQ(move_yuandian_cache_tidy(kb.root, {}).error(), "没有勾选要移走的单条缓存");
    // Four keys cover four paths: one that moves, its duplicate, which is dropped without a note,
    // one that is still retained, and one that the new plan does not know.
    const auto report = move_yuandian_cache_tidy(kb.root, {"a-585", "a-585", "k-keep", "gone"});
    ASSERT_TRUE(report.has_value()) << report.error();
    ASSERT_EQ(report->moved.size(), 1u);
    // Only the ticked key is reported, although b-585 shares the file and its registration goes
    // too, as the index checks below show.
    EXPECT_EQ(report->moved[0].key, "a-585");
    EXPECT_EQ(report->moved[0].article, "第五百八十五条");
    ASSERT_EQ(report->skipped.size(), 2u);
    EXPECT_EQ(report->skipped[0].reason, "重新预览后仍要保留：整部里这一条与单条不同");
    EXPECT_EQ(report->skipped[1].reason, "预览之后这一条已变化，或已经被移走，未处理");
    EXPECT_TRUE(report->failed.empty());

    const auto index = load_yuandian_cache_index(kb.layout);
    EXPECT_FALSE(index->contains("a-585"));
    EXPECT_FALSE(index->contains("b-585"));
    EXPECT_TRUE(index->contains("k-keep"));
    EXPECT_FALSE(fs::exists(kb.layout.cache_dir / "法条-R1_585_民法典第五百八十五条.md"));
    std::vector<fs::path> batches;
    for (const auto& e : fs::directory_iterator(kb.root / kTrashRoot)) batches.push_back(e.path());
    ASSERT_EQ(batches.size(), 1u);
    const auto trash = read_trash_index(batches[0]);
    ASSERT_TRUE(trash.has_value());
    EXPECT_EQ(trash->items.size(), 3u);  // the Markdown file and both raw side files
    // The removed registrations are kept in the batch, both of them, including the one that was
    // not ticked.
    EXPECT_EQ(trash->index_entries.size(), 2u);
    EXPECT_TRUE(fs::exists(batches[0] / "raw/yuandian-cache/SEARCH-b-585.raw.json"));
    const std::string log = testing::read_all(kb.root / "log.md");
    EXPECT_TRUE(log.starts_with("# log\n- ")) << log;
    // The count in the log is that of the reported keys, 1 here, not of the three files in the
    // batch.
    EXPECT_NE(log.find("整理元典缓存：移走 1 条单条缓存（在最近删除里，可恢复）。"), std::string::npos);
}

TEST(CacheTidyMoveTest, AFailedRenamePutsTheGroupBackAndOthersStillMove) {
    Kb kb;
    kb.note("raw/notes/[元典法规] 民法典.md", kWhole);
    kb.civil_code_585("a-585");
    // A file of its own makes this a second group, so its move does not depend on the first.
    kb.civil_code_585("b-585", "法条-R1_585b_民法典第五百八十五条.md");
    CacheMoveOptions options;
    int renames = 0;
    options.rename = [&](const fs::path& from, const fs::path& to) {
        // The second file of the first group fails.
        if (++renames == 2) return EACCES;
        // Turns the result of std::rename into what the option expects, 0 or the errno.
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const auto outcome = move_single_article_caches_to_trash(kb.root, kb.layout, {"a-585", "b-585"}, options);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->moved, std::vector<std::string>{"b-585"});
    ASSERT_EQ(outcome->failed.size(), 1u);
    EXPECT_EQ(outcome->failed[0].key, "a-585");
    EXPECT_TRUE(outcome->failed[0].reason.starts_with("移走 SEARCH-a-585.raw.json 失败：")) << outcome->failed[0].reason;
    EXPECT_TRUE(fs::exists(kb.layout.cache_dir / "法条-R1_585_民法典第五百八十五条.md"));
    EXPECT_TRUE(fs::exists(kb.layout.cache_dir / "SEARCH-a-585.raw.json"));
    // The index is written for b-585 alone; the group that was put back keeps its registration.
    EXPECT_TRUE(load_yuandian_cache_index(kb.layout)->contains("a-585"));
    EXPECT_FALSE(load_yuandian_cache_index(kb.layout)->contains("b-585"));

    // A file deleted by hand after the plan: failed, and no batch is made.
    Kb other;
    other.civil_code_585();
    fs::remove(other.layout.cache_dir / "法条-R1_585_民法典第五百八十五条.md");
    // No whole regulation exists here: this function does not consult the plan, so choosing
    // removable keys is up to its caller.
    const auto missing = move_single_article_caches_to_trash(other.root, other.layout, {"rh_ft_detail-585"});
    ASSERT_TRUE(missing.has_value());
    ASSERT_EQ(missing->failed.size(), 1u);
    EXPECT_EQ(missing->failed[0].reason, "缓存文件已不存在：法条-R1_585_民法典第五百八十五条.md");
    EXPECT_FALSE(fs::exists(other.root / kTrashRoot));
}

TEST(TidyLogTest, OneLineAppendedAndAnUnreadableLogLeftAlone) {
    Kb kb;
    append_tidy_log_line(kb.root, "- 一");
    // A missing log is created with its heading first.
    EXPECT_EQ(testing::read_all(kb.root / "log.md"), "# log\n- 一\n");
    write_file(kb.root / "log.md", "# 日志\n- 旧");
    append_tidy_log_line(kb.root, "- 二\n");
    // The old last line had no line break, so one is added before the new entry; the break that
    // the argument brings along is not doubled.
    EXPECT_EQ(testing::read_all(kb.root / "log.md"), "# 日志\n- 旧\n- 二\n");
    fs::remove(kb.root / "log.md");
    // A folder in place of the log makes it unreadable as a file. The call returns nothing, so the
    // test can only check that the folder is left alone.
    fs::create_directories(kb.root / "log.md/keep");
    append_tidy_log_line(kb.root, "- 三");
    EXPECT_TRUE(fs::is_directory(kb.root / "log.md/keep"));
}

}  // namespace
}  // namespace qm::local_kb
