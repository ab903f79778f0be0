// Opening an entry and the recent list through their commands, on a base
// that holds every kind of material, the folders never listed, a link out
// of the root and files too big or not text; and the header model's
// reading of front matter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/core/hash.h"
#include "law/local_kb/entry_header.h"
#include "law/local_kb/entry_read.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::KbCommands;

// Holds both list-valued and object-valued fields as JSON on one line. The second law reference
// has an `effective` of one blank, which must read as absent, and the empty line after the closing
// "---" belongs to the body.
const std::string kTopic =
    "---\n"
    "title: 合同解除的通知\n"
    "kb_level: L3\n"
    "created_at: 2025-03-01T14:30:05+08:00\n"
    "issue_topics: [\"违约责任\", \"合同解除\"]\n"
    "legal_issues: [\"通知解除是否有效\"]\n"
    "law_refs: [{\"law\":\"民法典\",\"article\":\"第五百六十五条\",\"suffix\":\"\"},{\"law\":\"民法典\",\"article\":\"第五百六十三条\",\"suffix\":\"\",\"effective\":\" \"}]\n"
    "law_refs_unverified: [{\"law\":\"合同法\",\"article\":\"第九十六条\",\"suffix\":\"\"}]\n"
    "---\n"
    "\n"
    "# 合同解除的通知\n"
    "正文。\n";

// Has no title and no heading, so the shown title falls back to the file stem. Topics are written
// as "- item" lines here, against the JSON array in kTopic, so the facet counts cover both
// notations.
std::string article(std::string_view status) {
    return "---\nmaterial_kind: web_article\naccount_name: 法律公众号\nwiki_status: " + std::string(status) +
           "\nissue_topics:\n  - 违约责任\n---\n\n正文。\n";
}

// On an error answer this records a failure with the error's text and returns a null Json, so the
// caller does not read through a null pointer.
Json json_of(const commands::CommandAnswer& answer) {
    EXPECT_TRUE(answer.json() != nullptr) << (answer.error() ? answer.error()->text() : "");
    return answer.json() ? *answer.json() : Json();
}

// Sets access and modification time alike. The ASSERT leaves just this function, so a caller runs
// on after a failure, though the test is marked as failed.
void set_mtime(const fs::path& p, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds a fresh base for each test. The base is a subfolder of the temporary directory, which
// leaves room beside it for a folder that is outside the root yet still removed with the rest.
class EntryReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "kb";
        // The time is set after the write, because writing would move it to now. Fixed times make
        // the expected order of the list exact.
        auto put = [&](const std::string& rel, const std::string& text, std::int64_t mtime) {
            qm::testing::write_file(root_ / rel, text);
            set_mtime(root_ / rel, mtime);
        };
        put("wiki/topics/合同解除.md", kTopic, 1'700'000'500);
        const std::string pending_body = article("pending_review");
        put("raw/notes/[参考文章]待整理.md", pending_body, 1'700'000'100);
        put("raw/notes/[参考文章]已跳过.md", article("skipped"), 1'700'000'200);
        put("raw/notes/[参考文章]已制卡.md", article("carded"), 1'700'000'300);
        // Records the digest of the article's present text, so the card starts out in step with
        // its source. Its time equals that of the article, which tests the order of ties.
        put("wiki/sources/卡片.md",
            "---\nsource_path: raw/notes/[参考文章]已制卡.md\nsource_sha256: " +
                kb_body_digest(article("carded")) + "\ngist_tiers: 裁判口径\nissue_topics: [\"违约责任\"]\n---\n\n要点。\n",
            1'700'000'300);
        // "TRUE" in capitals must count as verified. There is no title, so the level-two heading
        // names the note.
        put("raw/notes/[研究笔记]违约金.md",
            "---\nmaterial_kind: research_note\nlawyer_verified: TRUE\nquestion: 违约金能否调整\nstance: 支持\n---\n\n## 结论\n",
            1'700'000'400);
        // The oldest of the listed files, with neither front matter nor heading: it closes the
        // list and takes its title from the stem.
        put("raw/cases-experience/经验.txt", "一段经验。\n", 1'700'000'000);
        // Newer than all the listed entries, so it would come first if the list let statute text
        // through.
        put("raw/notes/民法典.md", "第一条 为了保护民事主体的合法权益……\n", 1'700'000'600);
        put("raw/yuandian-cache/index.json", "{\"entries\":{}}", 1'700'000'000);
        put("raw/yuandian-cache/law-1.md", "缓存的法条\n", 1'700'000'000);
        put(".git/config", "[core]\n", 1'700'000'000);
        put("00_ARCHIVE/改前/wiki/topics/合同解除.20250301-143005.md", "# 旧版\n", 1'700'000'000);
        // One byte over the limit, the smallest size that must be refused.
        put("big.md", std::string(kKbMaxFileBytes + 1, 'a'), 1'700'000'000);
        // The bytes 0xFF and 0xFE never occur in UTF-8, so the file can be read but is not text.
        put("bad.md", std::string("ok \xff\xfe\n", 6), 1'700'000'000);
        put("con.md", "# 设备名一样的文件\n", 1'700'000'000);
        put("a:b.md", "# 带冒号的文件\n", 1'700'000'000);
        qm::testing::write_file(home_.path() / "outside/secret.md", "secret");
        // One link leads to a folder outside the root, the other to a plain file inside it. Both
        // must be refused when opened, and the second lies in a listed folder, so it also shows
        // that the walk skips links.
        fs::create_symlink(home_.path() / "outside", root_ / "wiki/out");
        fs::create_symlink(root_ / "con.md", root_ / "wiki/topics/link.md");
        testing::configure_kb_root(root_.string());
    }
    qm::testing::TempDir home_;
    fs::path root_;
    KbCommands commands_;
};

TEST_F(EntryReadTest, EveryKindOfPathOpensOrAnswersItsCode) {
    // One string serves for both outcomes, as no title in the fixture equals a code.
    struct Case {
        std::string relative_path;
        std::string expect;  // the title read, or the code
    };
    // The first three rows reach one file: blanks around the path are trimmed and backslashes
    // count as separators. "wiki/topics/../../con.md" would land inside the root again but is
    // refused all the same, and a folder answers not_found, not unsupported. Archived and cached
    // texts open here although the recent list leaves them out.
    const std::vector<Case> cases = {
        {"wiki/topics/合同解除.md", "合同解除的通知"},
        {"  wiki/topics/合同解除.md ", "合同解除的通知"},
        {"wiki\\topics\\合同解除.md", "合同解除的通知"},
        {"wiki/sources/卡片.md", "卡片"},
        {"raw/notes/[参考文章]待整理.md", "[参考文章]待整理"},
        {"raw/notes/[研究笔记]违约金.md", "结论"},
        {"raw/cases-experience/经验.txt", "经验"},
        {"raw/yuandian-cache/law-1.md", "law-1"},
        {"00_ARCHIVE/改前/wiki/topics/合同解除.20250301-143005.md", "旧版"},
        {"con.md", "设备名一样的文件"},
        {"a:b.md", "带冒号的文件"},
        {"raw/yuandian-cache/index.json", "unsupported"},
        {".git/config", "unsupported"},
        {"../outside/secret.md", "kb_path_unsafe"},
        {"wiki/topics/../../con.md", "kb_path_unsafe"},
        {"/etc/passwd", "kb_path_unsafe"},
        {"wiki/out/secret.md", "kb_path_unsafe"},
        {"wiki/topics/link.md", "kb_path_unsafe"},
        {"", "kb_path_unsafe"},
        {"wiki/topics", "not_found"},
        {"wiki/topics/无此条.md", "not_found"},
        {"big.md", "too_big"},
        {"bad.md", "io_error"},
    };
    for (const auto& c : cases) {
        const auto answer = commands_.call("read_v5_kb_entry", Json{{"relativePath", c.relative_path}});
        const std::string got = answer.error() ? answer.error()->text() : (*answer.json())["title"].get<std::string>();
        EXPECT_EQ(got, c.expect) << c.relative_path;
    }
}

TEST_F(EntryReadTest, TheReaderShowsHeaderActionsAndTheWholeFilesHash) {
    const Json topic = json_of(commands_.call("read_v5_kb_entry", Json{{"relativePath", "wiki/topics/合同解除.md"}}));
    // The header ends after the line break of the closing "---", so the body keeps the empty line
    // that follows it.
    EXPECT_EQ(topic["body"], "\n# 合同解除的通知\n正文。\n");
    EXPECT_EQ(topic["fileSha256"], core::sha256_hex(kTopic));
    EXPECT_EQ(topic["truncated"], false);
    const Json& h = topic["header"];
    EXPECT_EQ(h["title"], "合同解除的通知");
    EXPECT_EQ(h["kbLevel"], "L3");
    EXPECT_EQ(h["zone"], "knowledge");
    EXPECT_EQ(h["kind"], "topic");
    EXPECT_EQ(h["issueTopics"], Json::array({"违约责任", "合同解除"}));
    EXPECT_EQ(h["legalIssues"], Json::array({"通知解除是否有效"}));
    ASSERT_EQ(h["lawRefs"].size(), 2u);
    EXPECT_FALSE(h["lawRefs"][1].contains("effective"));  // a blank effective is absent
    EXPECT_EQ(h["lawRefsUnverified"][0]["law"], "合同法");
    // Compares the whole object, so it also proves that `trashWith` is left out when no card was
    // made from the entry.
    EXPECT_EQ(topic["actions"], Json::parse(R"({"editBody":true,"history":true,"editTopics":true,"trash":true,"skip":false,"unskip":false})"));

    const Json note = json_of(commands_.call("read_v5_kb_entry", Json{{"relativePath", "raw/notes/[研究笔记]违约金.md"}}));
    EXPECT_EQ(note["header"]["kind"], "research_note");
    EXPECT_EQ(note["header"]["verified"], true);
    EXPECT_EQ(note["header"]["question"], "违约金能否调整");

    const Json pending = json_of(commands_.call("read_v5_kb_entry", Json{{"relativePath", "raw/notes/[参考文章]待整理.md"}}));
    // The source name comes from `account_name`, the one field in this article that holds it.
    EXPECT_EQ(pending["header"]["sourceName"], "法律公众号");
    EXPECT_EQ(pending["actions"]["skip"], true);
    EXPECT_EQ(pending["actions"]["unskip"], false);
    // The only card names another article as its source, so nothing would go to the trash along
    // with this one.
    EXPECT_FALSE(pending["actions"].contains("trashWith"));

    // An article names the cards made from it, each with where it lies and its title.
    const Json carded = json_of(commands_.call("read_v5_kb_entry", Json{{"relativePath", "raw/notes/[参考文章]已制卡.md"}}));
    EXPECT_EQ(carded["actions"]["trashWith"], Json::parse(R"([{"relativePath":"wiki/sources/卡片.md","title":"卡片"}])"));

    const Json text = json_of(commands_.call("read_v5_kb_entry", Json{{"relativePath", "raw/cases-experience/经验.txt"}}));
    // A .txt entry can be read, but none of the six actions is offered for it.
    for (const char* key : {"editBody", "history", "editTopics", "trash", "skip", "unskip"}) EXPECT_EQ(text["actions"][key], false);

    // A long entry is cut at a character boundary; the hash covers all of it.
    std::string long_text = "a";
    while (long_text.size() < 300'000) long_text += "合";
    // One single byte followed by three-byte characters puts character starts at 1 + 3k. 1 + 3 ×
    // 68,266 = 204,799 is such a start, so the limit of 204,800 falls inside a character and the
    // cut must step back one byte.
    qm::testing::write_file(root_ / "wiki/topics/长.md", long_text);
    const Json cut = json_of(commands_.call("read_v5_kb_entry", Json{{"relativePath", "wiki/topics/长.md"}}));
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["body"].get<std::string>().size(), 204'799u);  // 204,800 would split a character
    EXPECT_EQ(cut["fileSha256"], core::sha256_hex(long_text));
}

TEST_F(EntryReadTest, RecentListNewestFirstWithFiltersAndFacets) {
    auto paths = [](const Json& result) {
        std::vector<std::string> out;
        for (const auto& i : result["items"]) out.push_back(i["relativePath"]);
        return out;
    };
    const Json all = json_of(commands_.call("list_v5_kb_recent"));
    EXPECT_EQ(all["configured"], true);
    // The statute text under raw/notes, the cache, .git and the archive are never listed;
    // equal times keep the walk's order (sources before notes).
    EXPECT_EQ(paths(all), (std::vector<std::string>{"wiki/topics/合同解除.md", "raw/notes/[研究笔记]违约金.md",
                                                    "wiki/sources/卡片.md", "raw/notes/[参考文章]已制卡.md",
                                                    "raw/notes/[参考文章]已跳过.md", "raw/notes/[参考文章]待整理.md",
                                                    "raw/cases-experience/经验.txt"}));
    // Of the files in the four folders, the statute text and the link drop out. That leaves one
    // topic, one card, four notes and one experience.
    EXPECT_EQ(all["total"], 7);
    // 违约责任 stands in the topic, the card and the three articles, which makes 5. The research note
    // and the .txt file have no topics and add nothing.
    EXPECT_EQ(all["topics"], Json::parse(R"([{"name":"违约责任","count":5},{"name":"合同解除","count":1}])"));
    const Json& card = all["items"][2];
    EXPECT_EQ(card["kind"], "source");
    EXPECT_EQ(card["tiers"], Json::array({"裁判口径"}));
    EXPECT_EQ(card["cardSourcePath"], "raw/notes/[参考文章]已制卡.md");
    // The flag is left out of the JSON when false, so its absence means that the source still
    // matches the recorded digest.
    EXPECT_FALSE(card.contains("sourceChanged"));
    // The date shown comes from `created_at`, while the place in the list follows the modification
    // time, so the two need not agree.
    EXPECT_EQ(all["items"][0]["date"], "2025-03-01");
    EXPECT_EQ(all["items"][4]["skipped"], true);

    // A limit of 0 is raised to 1, and the total still counts all seven matches.
    const Json one = json_of(commands_.call("list_v5_kb_recent", Json{{"options", Json{{"limit", 0}}}}));
    EXPECT_EQ(one["items"].size(), 1u);
    EXPECT_EQ(one["total"], 7);

    // The blanks around the topic must be trimmed, or the exact comparison would find nothing.
    const Json topic = json_of(commands_.call("list_v5_kb_recent", Json{{"options", Json{{"topic", " 合同解除 "}}}}));
    EXPECT_EQ(paths(topic), std::vector<std::string>{"wiki/topics/合同解除.md"});
    EXPECT_EQ(topic["topics"][0]["count"], 5);  // facets ignore the topic filter

    const Json pending = json_of(commands_.call("list_v5_kb_recent", Json{{"options", Json{{"pendingOnly", true}}}}));
    EXPECT_EQ(paths(pending), std::vector<std::string>{"raw/notes/[参考文章]待整理.md"});
    // Unlike the topic filter, the pending filter narrows the facets: 违约责任 falls from 5 to 1 and
    // 合同解除 disappears.
    EXPECT_EQ(pending["topics"], Json::parse(R"([{"name":"违约责任","count":1}])"));

    // Pending, skipped and carded articles share one kind; their status does not change it.
    const Json kind = json_of(commands_.call("list_v5_kb_recent", Json{{"options", Json{{"kind", "article"}}}}));
    EXPECT_EQ(kind["total"], 3);

    // The card's source edited after the card was made.
    qm::testing::write_file(root_ / "raw/notes/[参考文章]已制卡.md", article("carded") + "补充。\n");
    // The rewrite also gives the article a new modification time, but the kind filter leaves the
    // card as the only item, so index 0 is certain.
    const Json changed = json_of(commands_.call("list_v5_kb_recent", Json{{"options", Json{{"kind", "source"}}}}));
    EXPECT_EQ(changed["items"][0]["sourceChanged"], true);
}

// Without a base, opening is an error with its own code, while the list answers normally with
// `configured` false, so the page can tell an unset base from an empty one.
TEST(EntryReadUnconfigured, NoBaseIsNotConfigured) {
    qm::testing::TempDir home;
    testing::configure_kb_root(std::nullopt);
    KbCommands commands;
    EXPECT_EQ(commands.code("read_v5_kb_entry", Json{{"relativePath", "a.md"}}), "kb_not_configured");
    EXPECT_EQ(json_of(commands.call("list_v5_kb_recent")),
              Json::parse(R"({"configured":false,"items":[],"total":0,"topics":[]})"));
}

TEST(EntryHeaderModel, FrontMatterReadingTitlesAndDates) {
    // The reader is lenient where the splitter is strict.
    const std::string spaced = "--- title: 甲\nwiki_status: pending_review\nwiki_status: skipped\n---\n正文";
    // The splitter wants a line break right after "---", and here " title: 甲" follows. The reader
    // takes that same text as the first key.
    EXPECT_TRUE(split_kb_entry_text(spaced).header.empty());
    const auto fm = parse_kb_front_matter(spaced);
    EXPECT_EQ(front_matter_scalar(fm, "title"), "甲");
    // The key occurs twice and the first value wins.
    EXPECT_EQ(front_matter_scalar(fm, "wiki_status"), "pending_review");
    const std::string blank_first = "\n\n---\nkb_level: L2\n---\n";
    EXPECT_TRUE(split_kb_entry_text(blank_first).header.empty());
    EXPECT_EQ(front_matter_scalar(parse_kb_front_matter(blank_first), "kb_level"), "L2");

    struct Value {
        std::string raw, decoded;
    };
    // Double quotes decode \n to a line break, single quotes keep the backslash and the letter. A
    // "#" starts a comment after a blank or at the start of the value, but not inside "a#b". The
    // last row expects an empty string, which differs from an absent key.
    for (const auto& v : std::vector<Value>{{R"("一\n二")", "一\n二"},
                                            {R"('一\n二')", R"(一\n二)"},
                                            {"参考观点 # 注释", "参考观点"},
                                            {"a#b", "a#b"},
                                            {"#开头", ""}}) {
        const auto parsed = parse_kb_front_matter("---\nk: " + v.raw + "\n---\n");
        EXPECT_EQ(front_matter_scalar(parsed, "k"), v.decoded) << v.raw;
    }

    // A "#" with no text behind it is passed over and the next heading is taken, whatever its
    // level.
    EXPECT_EQ(kb_entry_header_title("a/b.md", "---\nx: 1\n---\n\n#\n## 借款合同的效力\n"), "借款合同的效力");
    // The stem loses just its last extension, so "b.c.md" gives "b.c".
    EXPECT_EQ(kb_entry_header_title("a/b.c.md", "正文没有标题"), "b.c");

    struct DateCase {
        std::string created_at, date;
    };
    // Computed through the same local-time conversion as the code under test, so the expectation
    // holds in any time zone.
    const std::string secs_date = core::to_local(core::from_unix_seconds(1'700'000'000)).date_text();
    for (const auto& d : std::vector<DateCase>{{"2024-05-06T10:00:00+08:00", "2024-05-06"},
                                               {"1700000000", secs_date},
                                               {"2024年5月6日", "2024年5月6日"}}) {
        // No fallback time is given, so the date can come from `created_at` alone. A timestamp is
        // cut to its day, bare seconds are converted, and text in another form passes through
        // unchanged.
        const auto facts = classify_kb_entry_text("wiki/topics/x.md", "---\ncreated_at: " + d.created_at + "\n---\n", std::nullopt);
        EXPECT_EQ(facts.date, d.date) << d.created_at;
    }
    // Without front matter the fallback seconds supply the date.
    EXPECT_EQ(classify_kb_entry_text("wiki/topics/x.md", "正文", 1'700'000'000).date, secs_date);

    const auto statute = classify_kb_entry_text("raw/laws/民法典.md", "正文", std::nullopt);
    EXPECT_EQ(statute.zone, "statute");
    EXPECT_EQ(statute.kind, "other");
    // With no `material_kind`, the kind follows from the file name. "yes" does not count as true,
    // and the result is a present false, not an absent value.
    const auto yes = classify_kb_entry_text("raw/notes/[研究笔记]x.md", "---\nlawyer_verified: yes\n---\n", std::nullopt);
    EXPECT_EQ(yes.kind, "research_note");
    EXPECT_EQ(yes.verified, false);
    // A list that does not parse leaves the count absent, which keeps it apart from a count of 0.
    const auto bad_refs = classify_kb_entry_text("wiki/topics/x.md", "---\nlaw_refs: [oops\n---\n", std::nullopt);
    EXPECT_FALSE(bad_refs.law_ref_count.has_value());

    // Quotes around an item are removed, and the next key ends the list.
    EXPECT_EQ(front_matter_list_value("issue_topics:\n  - 甲\n  - \"乙\"\nnext: 1\n", "issue_topics"),
              (std::vector<std::string>{"甲", "乙"}));
    // An item that is itself a key and value is dropped. The key exists, so the answer is an empty
    // list, whereas a missing key gives nullopt.
    EXPECT_EQ(front_matter_list_value("issue_topics:\n  - a: b\n", "issue_topics"), std::vector<std::string>{});
    EXPECT_EQ(front_matter_list_value("other: 1\n", "issue_topics"), std::nullopt);
}

}  // namespace
}  // namespace qm::local_kb
