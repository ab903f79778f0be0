// The capture commit through the commands: a paste and a research note
// previewed and written once, a second commit of the same id, a note
// already there, expiry on a test clock, a switched knowledge base, a notes
// folder that became a link; law texts from the sample law database, and
// the pending mark with the law source switched off.
#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "law/law_db/location.h"
#include "law/law_source/config.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives each test its own temporary knowledge base and drives the commands through kb_, so
// settings, preview store and files take part together. Law lookups find nothing until a test
// calls use_sample_laws.
class CaptureCommit : public ::testing::Test {
protected:
    // The law settings are saved afresh here because tests below change them: one switches the
    // source off, and a database path would otherwise point into a temporary folder that is gone.
    void SetUp() override {
        root_ = dir_.path() / "kb";
        fs::create_directories(root_);
        testing::configure_kb_root(root_.string());
        ASSERT_TRUE(law_source::save_law_source("local", std::nullopt).has_value());
        ASSERT_TRUE(law_db::save_law_db_path_setting(std::nullopt).has_value());
    }
    // The sample is copied into the test's folder, so the shared file is not the one opened. Call
    // it after SetUp, which clears the database path.
    void use_sample_laws() {
        const fs::path db = dir_.path() / "law_data.db";
        fs::copy_file(QM_LAW_SAMPLE_DB, db, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(law_db::save_law_db_path_setting(db.string()).has_value());
    }
    std::string preview(const Json& input) {
        const auto a = kb_.call("preview_v5_kb_capture", {{"input", input}});
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. On failure the caller gets an empty id and its own checks fail in turn.
        EXPECT_TRUE(a.json()) << (a.error() ? a.error()->text() : "");
        return a.json() ? (*a.json())["preview_id"].get<std::string>() : std::string();
    }
    // Folds both outcomes into one value: the record as an object, or the error text as a JSON
    // string. That is why tests can compare the result with "not_found" and check is_object()
    // first.
    Json commit(const std::string& id) {
        const auto a = kb_.call("commit_v5_kb_capture", {{"previewId", id}});
        return a.error() ? Json(a.error()->text()) : *a.json();
    }
    // Leaves out the stance, the effective date and the excerpt title, and uses backslashes in the
    // path, so the defaults and the path clean-up show in the written note.
    static Json research_note() {
        return Json{{"kind", "research_note"},
                    {"title", "定金与违约金"},
                    {"question", "能否同时主张？"},
                    {"region", "北京"},
                    {"excerpts", Json::array({Json{{"kind", "law"}, {"law_name", "中华人民共和国民法典"}, {"article_number", "第五百八十五条"}},
                                              Json{{"kind", "kb"}, {"relative_path", "wiki\\合同\\定金.md"}}})}};
    }

    qm::testing::TempDir dir_;
    fs::path root_;
    testing::KbCommands kb_;
};

TEST_F(CaptureCommit, APasteIsWrittenOnceAndFoundAgainByItsDigest) {
    // The padding, the blank line and the line break in the author are there to be cleaned: the
    // body should become two plain lines and the author one line.
    const Json paste = {{"kind", "paste"}, {"title", "违约金调整"}, {"body", "  第一行\n\n第二行  "}, {"author", "张\n三"}};
    const std::string id = preview(paste);
    const Json done = commit(id);
    ASSERT_TRUE(done.is_object()) << done;
    EXPECT_EQ(done["code"], "ok");
    const std::string rel = done["relative_path"];
    // The name ends in sixteen digits of the text's digest, so the check stops at the underscore.
    EXPECT_TRUE(rel.starts_with("raw/notes/[参考文章] 违约金调整_")) << rel;
    const std::string text = testing::read_all(root_ / rel);
    EXPECT_TRUE(text.starts_with("---\ntype: Raw Legal Material\nmaterial_kind: web_article\nsource_label: 参考观点\n"
                                 "kb_level: L1\nwiki_status: pending_review\ningest_source: pasted\nurl: \"\"\n"))
        << text;
    EXPECT_NE(text.find("author: \"张 三\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n---\n# 违约金调整\n\n> 来源类型：参考观点（非正式法源） | 来源：手工粘贴 | 作者：张 三\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\n第一行\n第二行\n"));

    // A take removes the staged record, so the second commit finds no id, although the note itself
    // is on disk.
    EXPECT_EQ(commit(id), "not_found");
    // The same text again: the preview sees it, and the commit answers the note that is there.
    EXPECT_EQ(commit(preview(paste)), (Json{{"code", "already_exists"}, {"relative_path", rel}}));
    // The repeated paste must not leave a second file beside the first.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "raw" / "notes"), fs::directory_iterator()), 1);
}

TEST_F(CaptureCommit, ResearchNotesTakeTheirLawTextsFromTheLawSource) {
    // Without a law database the excerpt stays pending.
    const Json pending = commit(preview(research_note()));
    ASSERT_TRUE(pending.is_object()) << pending;
    const std::string pending_text = testing::read_all(root_ / pending["relative_path"].get<std::string>());
    EXPECT_NE(pending_text.find("1. **法条**《中华人民共和国民法典》第五百八十五条（施行日 未标注施行日）（待核：本机法条库未取到）\n"),
              std::string::npos)
        << pending_text;
    // The note must go before the next commit. Its file name comes from the title, the question
    // and the excerpts, not from the law text, so the pending note would be found by name and
    // answered.
    fs::remove_all(root_ / "raw" / "notes");

    // With the sample database the article's text is filled in at the commit.
    use_sample_laws();
    const Json filled = commit(preview(research_note()));
    ASSERT_TRUE(filled.is_object()) << filled;
    EXPECT_EQ(filled["code"], "ok");
    const std::string rel = filled["relative_path"];
    EXPECT_TRUE(rel.starts_with("raw/notes/[研究笔记] 定金与违约金_")) << rel;
    const std::string text = testing::read_all(root_ / rel);
    // The check stops at created_at, which holds the current time. The stance and the time point
    // were not given and show the filler text.
    EXPECT_TRUE(text.starts_with("---\ntype: Raw Legal Material\nmaterial_kind: research_note\nsource_label: 研究笔记\n"
                                 "kb_level: L1\nwiki_status: pending_review\ningest_source: research_note\n"
                                 "title: \"定金与违约金\"\nquestion: \"能否同时主张？\"\nstance: \"未限定\"\nregion: \"北京\"\n"
                                 "time_point: \"未限定\"\ncreated_at: "))
        << text;
    EXPECT_NE(text.find("\nlawyer_verified: false\n---\n# 定金与违约金\n\n## 问题\n\n能否同时主张？\n"), std::string::npos);
    EXPECT_EQ(text.find("待核"), std::string::npos) << text;
    EXPECT_NE(text.find("   > "), std::string::npos);
    EXPECT_NE(text.find("   > 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金"), std::string::npos);
    // The law excerpt took number 1. The title 定金 comes from the last path part with ".md"
    // removed.
    EXPECT_NE(text.find("2. **知识库** `wiki/合同/定金.md` 定金\n"), std::string::npos);
    // The header's digest is the body's: what lies between the title block and the last line end.
    const std::string head = "\n---\n# 定金与违约金\n\n";
    const std::string body = text.substr(text.find(head) + head.size());
    EXPECT_NE(text.find("content_sha256: " + core::sha256_hex(body.substr(0, body.size() - 1)) + "\n"), std::string::npos);

    // Switched off, the law source gives nothing and the mark comes back.
    fs::remove_all(root_ / "raw" / "notes");
    ASSERT_TRUE(law_source::save_law_source("off", std::nullopt).has_value());
    const Json off = commit(preview(research_note()));
    ASSERT_TRUE(off.is_object()) << off;
    EXPECT_NE(testing::read_all(root_ / off["relative_path"].get<std::string>()).find("（待核：本机法条库未取到）"),
              std::string::npos);
}

TEST_F(CaptureCommit, ExpiredSwitchedAndUnsafeCommitsWriteNothing) {
    const auto layout = resolve_configured_kb_layout();
    ASSERT_TRUE(layout.has_value());
    // The test moves this clock by hand, so ages can be checked without waiting. It is passed
    // straight to the functions because the command helper takes no clock.
    core::ManualClock clock;
    const WebArticleCapture article = article_from_pasted_text("题", "正文一段", std::nullopt, std::nullopt, std::nullopt);
    // Each call stages the same article under a new id. It uses the layout resolved at the start,
    // so it keeps working after the configured root is changed further down.
    const auto staged = [&] {
        auto p = finish_capture_preview(*layout, "", article, "", std::nullopt, clock);
        EXPECT_TRUE(p.has_value());
        return p ? (*p)["preview_id"].get<std::string>() : std::string();
    };

    // 599 seconds is still fresh; 600 is expired, and then gone.
    std::string id = staged();
    clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(commit_v5_kb_capture(id, clock).error(), "expired");
    // The expired record was removed by the take that reported it, so the same id is now unknown.
    EXPECT_EQ(commit_v5_kb_capture(id, clock).error(), "not_found");
    id = staged();
    clock.advance(std::chrono::seconds(599));
    EXPECT_EQ((*commit_v5_kb_capture(id, clock))["code"], "ok");
    // Clears the note just written, so that the later checks for a missing notes folder mean
    // something.
    fs::remove_all(root_ / "raw" / "notes");

    // The lawyer switched knowledge bases between preview and commit.
    id = staged();
    const fs::path other = dir_.path() / "other-kb";
    fs::create_directories(other);
    testing::configure_kb_root(other.string());
    EXPECT_EQ(commit_v5_kb_capture(id, clock).error(), "kb_changed");
    // A refused commit uses up the preview as well; switching back would need a new preview.
    EXPECT_EQ(commit_v5_kb_capture(id, clock).error(), "not_found");
    EXPECT_FALSE(fs::exists(other / "raw" / "notes"));
    EXPECT_FALSE(fs::exists(root_ / "raw" / "notes"));

    // The same root under another spelling is no switch.
    fs::create_directory_symlink(root_, dir_.path() / "kb-link");
    testing::configure_kb_root((dir_.path() / "kb-link").string());
    EXPECT_FALSE(kb_root_changed(dir_.path() / "kb-link", root_));
    // A root that cannot be resolved counts as changed, even though nothing shows it to be another
    // folder.
    EXPECT_TRUE(kb_root_changed(dir_.path() / "gone", root_));
    testing::configure_kb_root(root_.string());

    // A notes folder that became a link after the preview.
    id = staged();
    // The link is made after staging on purpose: the preview resolves the same notes folder and
    // would itself refuse a link.
    fs::create_directories(root_ / "raw");
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / "raw" / "notes");
    EXPECT_EQ(commit_v5_kb_capture(id, clock).error(), "kb_path_unsafe");
    EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));

    testing::configure_kb_root(std::nullopt);
    // Removes the link itself, not the folder it points to. It has to go before staging, or
    // planning would fail and no id would come back.
    fs::remove(root_ / "raw" / "notes");
    id = staged();
    EXPECT_EQ(commit_v5_kb_capture(id, clock).error(), "kb_not_configured");
}

// Checks the rendering alone, without files or settings, against the full expected text.
TEST(CaptureNoteFiles, ArticleNoteText) {
    WebArticleCapture a;
    a.title = "标题";
    a.account_name = "某号";
    a.publish_time = "2026-01-01";
    a.canonical_id = "abc";
    a.text = "正文";
    // Not a real digest: the renderer copies this field into the header and does not compute it
    // from the text.
    a.content_sha256 = "d1";
    a.source_kind = CaptureSourceKind::wechat_mp;
    // The author is given with spaces around it and must appear trimmed in both the header and the
    // source line.
    EXPECT_EQ(render_web_article_note("https://mp.weixin.qq.com/s/abc", a, " 李四 ", "2026-01-02T03:04:05+08:00"),
              "---\ntype: Raw Legal Material\nmaterial_kind: wechat_mp_opinion\nsource_label: 参考观点\nkb_level: L1\n"
              "wiki_status: pending_review\ningest_source: wechat_mp\nurl: \"https://mp.weixin.qq.com/s/abc\"\n"
              "canonical_id: \"abc\"\naccount_name: \"某号\"\npublish_time: \"2026-01-01\"\nauthor: \"李四\"\n"
              "content_sha256: d1\nfetched_at: 2026-01-02T03:04:05+08:00\n---\n# 标题\n\n"
              "> 来源类型：参考观点（非正式法源） | 链接：https://mp.weixin.qq.com/s/abc | 作者：李四\n"
              "> 账号：某号 | 发布：2026-01-01\n\n正文\n");
    EXPECT_EQ(json_quote("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(json_quote("\xff"), "\"\"");
}

}  // namespace
}  // namespace qm::local_kb
