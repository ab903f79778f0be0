/*
 * Tests the inspection and the review bindings against real files and a real database. Small .docx
 * packages are built in memory, written below a session's working folder and inspected through the
 * command, the agent's tool and the coded function. The second fixture carries accepted references
 * on into the binding rows and follows their state between pending and ready. Most refusals are
 * compared by their full sentence, so rewording a message breaks a test here.
 */
#include "casework/independent_pi/annotations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "casework/independent_pi/host_dispatch.h"
#include "models/host_tools/review_bindings.h"
#include "casework/independent_pi/test_fixture.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;
namespace wt = word_review::testing;

class AnnotationInspectionTest : public testing::IndependentPiFixture {
protected:
    static void write_bytes(const fs::path& path, const std::string& bytes) {
        // The stream does not create folders, and a failed open would pass unnoticed here.
        fs::create_directories(path.parent_path());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // One body paragraph under a comment, one across two paragraphs.
    static std::string commented_docx(std::string_view first = "甲方应付款") {
        // Comment 1 opens and closes inside the first paragraph. Comment 2 opens in the second and
        // closes in the third, so no single paragraph holds its whole range.
        const std::string body =
            "<w:p><w:commentRangeStart w:id=\"1\"/><w:r><w:t>" + std::string(first) +
            "</w:t></w:r><w:commentRangeEnd w:id=\"1\"/></w:p>"
            "<w:p><w:commentRangeStart w:id=\"2\"/><w:r><w:t>第二段</w:t></w:r></w:p>"
            "<w:p><w:r><w:t>第三段</w:t></w:r><w:commentRangeEnd w:id=\"2\"/></w:p>";
        const std::string comments = wt::story_xml(
            "comments", "<w:comment w:id=\"1\" w:author=\"李律师\"><w:p><w:r><w:t>核对金额</w:t></w:r></w:p></w:comment>"
                        "<w:comment w:id=\"2\" w:author=\"李律师\"><w:p><w:r><w:t>跨段</w:t></w:r></w:p></w:comment>");
        // Tests build the package a second time to get the expected hash, so equal input must give
        // byte-identical output.
        return wt::docx(body, {{"word/comments.xml", comments}});
    }
    core::Json inspect_input(const std::string& session, const std::string& path) {
        return {{"sessionId", session}, {"path", path}};
    }
    static size_t log_count(std::string_view needle) {
        size_t n = 0;
        // Each matching line adds one. Earlier calls may have logged the same text, so tests take
        // a count beforehand and expect it to grow instead of expecting a fixed number.
        for (const auto& line : base::recent_log_lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
};

TEST_F(AnnotationInspectionTest, AnswersTheMarksWithTheResolvedPathAndHash) {
    const fs::path work = base / "work";
    // The upper-case extension exercises the case folding, and the subfolder makes the bare name
    // below depend on a search.
    write_bytes(work / "合同" / "a.DOCX", commented_docx());
    const std::string session = insert_session(work);
    // A bare name is found below the working folder.
    const core::Json view = json_of(call("independent_pi_inspect_docx_annotations", inspect_input(session, "a.DOCX")));
    // The answer holds the canonical path, so the expected one is made canonical too; the test
    // folder may itself be reached through a link.
    EXPECT_EQ(view["resolvedPath"], fs::canonical(work / "合同" / "a.DOCX").string());
    EXPECT_EQ(view.begin().key(), "resolvedPath");
    EXPECT_EQ(view["fileHash"], core::sha256_hex(commented_docx()));
    ASSERT_EQ(view["comments"].size(), 2u);
    // The text has five characters but fifteen UTF-8 bytes, so an end of 5 shows that anchors do
    // not count bytes.
    EXPECT_EQ(view["comments"][0]["anchor"]["end"], 5);
    EXPECT_EQ(view["comments"][0]["originalText"], "甲方应付款");
    const auto& across = view["comments"][1];
    EXPECT_TRUE(across["anchor"].is_null());
    // Paragraphs count from 0, so 1 is the second one, where the comment opens. The place is still
    // reported although there is no exact anchor.
    EXPECT_EQ(across["paragraphIndex"], 1);
    EXPECT_EQ(across["locationNote"], "跨段、非正文或缺失/重复锚点，无法精确定位");
    EXPECT_EQ(view["bodyParagraphs"].size(), 3u);
}

// The agent's tool: a comment inside the second of three paragraphs is
// anchored to paragraph 1; what it cannot check it refuses.
TEST_F(AnnotationInspectionTest, TheAgentsToolAnchorsACommentToItsParagraph) {
    const fs::path work = base / "work";
    // The first character sits in a run before the range starts, so the comment covers part of its
    // paragraph and the quoted text must be just the last two characters.
    const std::string body = "<w:p><w:r><w:t>第一段</w:t></w:r></w:p>"
                             "<w:p><w:r><w:t>第</w:t></w:r><w:commentRangeStart w:id=\"7\"/><w:r><w:t>二段</w:t></w:r>"
                             "<w:commentRangeEnd w:id=\"7\"/></w:p>"
                             "<w:p><w:r><w:t>第三段</w:t></w:r></w:p>";
    write_bytes(work / "三段.docx",
                wt::docx(body, {{"word/comments.xml",
                                 wt::story_xml("comments", "<w:comment w:id=\"7\" w:author=\"王律师\"><w:p><w:r>"
                                                           "<w:t>核对</w:t></w:r></w:p></w:comment>")}}));
    IndependentToolContext context;
    context.application = &state;
    // Aliases an empty shared_ptr, so the context points at the fixture's database without owning
    // it, and dropping the context deletes nothing.
    context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
    context.session_id = insert_session(work);
    context.cwd = work;
    const auto out = docx_inspect_annotations_arm({{"path", (work / "三段.docx").string()}}, context);
    ASSERT_FALSE(out.is_error) << out.text;
    const auto j = core::parse_json(out.text).value();
    ASSERT_EQ(j["comments"].size(), 1u) << out.text;
    EXPECT_EQ(j["comments"][0]["anchor"]["paragraphIndex"], 1);
    EXPECT_EQ(j["comments"][0]["originalText"], "二段");

    // The bare file name is refused here although the command accepts one. The last row has a good
    // path and fails solely because the application is missing.
    struct Case {
        core::Json args;
        bool with_application;
        std::string text;
    } cases[] = {
        {{{"path", "三段.docx"}}, true, "请提供当前会话目录内 DOCX 的绝对路径"},
        {core::Json::object(), true, "请提供当前会话目录内 DOCX 的绝对路径"},
        {{{"path", (work / "三段.docx").string()}}, false, "无法核对会话文件授权，请重新打开会话"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so clearing the application in one does not carry over to
        // the next.
        IndependentToolContext other = context;
        if (!c.with_application) other.application = nullptr;
        const auto refused = docx_inspect_annotations_arm(c.args, other);
        EXPECT_TRUE(refused.is_error);
        EXPECT_EQ(refused.text, c.text) << c.args.dump();
    }
}

TEST_F(AnnotationInspectionTest, RefusesWhatIsNotADocxFile) {
    const fs::path work = base / "work";
    const std::string session = insert_session(work);
    // All three hold the bytes of a valid package, so the refusal can come only from the name.
    for (const char* name : {"a.doc", "a.docx.pdf", "noext"}) write_bytes(work / name, commented_docx());
    // A folder with the right extension passes the name check and reaches the check for a regular
    // file.
    fs::create_directories(work / "dir.docx");
    struct Case {
        std::string path, text;
    };
    const std::vector<Case> cases = {
        {"a.doc", "审阅检查只支持 DOCX 文件"},
        {"a.docx.pdf", "审阅检查只支持 DOCX 文件"},
        {"noext", "审阅检查只支持 DOCX 文件"},
        {(work / "dir.docx").string(), "只能检查文件"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call("independent_pi_inspect_docx_annotations", inspect_input(session, c.path))), c.text)
            << c.path;
    const size_t rejected = log_count("inspect_docx_annotations failed category=inspection_rejected");
    // 25,000,000 bytes lie above the limit of 20 MiB, which is 20,971,520 bytes. The size message
    // shows that the file is refused before its content is parsed.
    write_file(work / "big.docx", 25'000'000);
    EXPECT_EQ(error_of(call("independent_pi_inspect_docx_annotations", inspect_input(session, "big.docx"))),
              "文件超过 20 MB，请用系统打开查看");
    EXPECT_GT(log_count("inspect_docx_annotations failed category=inspection_rejected"), rejected);
    // An unknown key is refused while the arguments are read.
    core::Json extra = inspect_input(session, "a.doc");
    // Close to the real key expectedFileHash but not equal to it; accepting it would drop the hash
    // check without a word.
    extra["expected"] = "x";
    EXPECT_NE(error_of(call("independent_pi_inspect_docx_annotations", extra)).find("unknown field"), std::string::npos);
}

TEST_F(AnnotationInspectionTest, AStaleHashIsRefusedAndLogged) {
    const fs::path work = base / "work";
    write_bytes(work / "a.docx", commented_docx());
    const std::string session = insert_session(work);
    const std::string hash = core::sha256_hex(commented_docx());
    core::Json input = inspect_input(session, "a.docx");
    input["expectedFileHash"] = hash;
    EXPECT_EQ(json_of(call("independent_pi_inspect_docx_annotations", input))["fileHash"], hash);
    // An explicit null reads the same as a missing key: no comparison takes place.
    input["expectedFileHash"] = nullptr;
    EXPECT_TRUE(call("independent_pi_inspect_docx_annotations", input).ok());
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both count as a hash that was given. The upper-case one names the same digest, but the
    // comparison is by exact text.
    for (const std::string& expected : {std::string(), upper}) {
        input["expectedFileHash"] = expected;
        EXPECT_EQ(error_of(call("independent_pi_inspect_docx_annotations", input)), kStaleInspection);
    }
    const size_t stale = log_count("inspect_docx_annotations failed category=stale_snapshot");
    // One character of the text changes and its length stays the same, so the refusal has to come
    // from the content hash.
    write_bytes(work / "a.docx", commented_docx("乙方应付款"));
    input["expectedFileHash"] = hash;
    EXPECT_EQ(error_of(call("independent_pi_inspect_docx_annotations", input)), kStaleInspection);
    EXPECT_GT(log_count("inspect_docx_annotations failed category=stale_snapshot"), stale);

    // The code tells a stale view from a refusal, whatever the sentence says.
    write_bytes(work / "b.doc", commented_docx());
    // By now a.docx holds the new text, so the old hash is stale for it. b.doc holds the very
    // bytes that hash belongs to, so its refusal comes from the file type, with or without a hash.
    const struct {
        const char* path;
        std::optional<std::string> hash;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {"a.docx", hash, kStaleInspectionCode, kStaleInspection},
        {"b.doc", hash, kInspectionRejectedCode, "审阅检查只支持 DOCX 文件"},
        {"b.doc", std::nullopt, kInspectionRejectedCode, "审阅检查只支持 DOCX 文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = inspect_independent_docx_annotations_coded(database(), session, (work / c.path).string(), c.hash);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().message, c.message);
    }
}

// The message's referenced files become the session's versions.
class ReviewBindingSendTest : public AnnotationInspectionTest {
protected:
    std::string rows(const std::string& session) {
        // Gives one "path=state" entry per row, joined by semicolons. group_concat over no rows is
        // NULL, which becomes an empty string here.
        return text("SELECT group_concat(path || '=' || state, ';') FROM independent_pi_review_bindings WHERE "
                    "session_id = " + q(session)).value_or("");
    }
};

TEST_F(ReviewBindingSendTest, AcceptsTheReferencedVersionsAndRegistersThem) {
    // Acceptance compares the given path with the resolved one, so a base folder reached through a
    // link would make even the good reference fail. canonical() also needs the folder to exist
    // already.
    const fs::path work = fs::canonical(base / "work");
    const fs::path draft = work / "起诉状.docx";
    write_bytes(draft, commented_docx());
    const std::string session = insert_session(work);
    const std::string hash = core::sha256_hex(commented_docx());
    // The same file and version twice must come back as one binding.
    auto accepted = accept_review_bindings(database(), session, {{draft.string(), hash}, {draft.string(), hash}});
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_EQ(accepted->size(), 1u);
    struct Case {
        std::vector<ReviewBinding> bindings;
        std::string text;
    };
    // The link leads to the draft itself, so the type and the hash both match and the refusal
    // rests on the name alone.
    fs::create_symlink(draft, work / "link.docx");
    // In the last row the first reference is good and the second fails against the file on disk,
    // so the answer is the stale message and not the one about two different versions.
    const std::vector<Case> cases = {
        {{{"起诉状.docx", hash}}, "审阅引用路径无效，请刷新后重新选择。"},
        {{{draft.string(), "0"}}, std::string(kStaleInspection)},
        {{{(work / "link.docx").string(), hash}}, "审阅引用文件已变化，请刷新后重新选择。"},
        {{{draft.string(), hash}, {draft.string(), std::string(64, 'a')}}, std::string(kStaleInspection)},
    };
    for (const auto& c : cases) EXPECT_EQ(accept_review_bindings(database(), session, c.bindings).error(), c.text);

    ASSERT_TRUE(register_review_bindings(database(), session, space, *accepted));
    EXPECT_EQ(rows(session), draft.string() + "=ready");
    // A new version of the same file moves the ready row along.
    ASSERT_TRUE(register_review_bindings(database(), session, space, {{draft.string(), std::string(64, 'b')}}));
    // This hash belongs to no file, which shows that registration stores what it is handed; the
    // check against the disk belongs to accept_review_bindings.
    EXPECT_EQ(text("SELECT file_hash FROM independent_pi_review_bindings WHERE session_id = " + q(session)),
              std::string(64, 'b'));
    // An unfinished protection blocks the path for good.
    exec("UPDATE independent_pi_review_bindings SET state = 'pending' WHERE session_id = " + q(session));
    // The binding passed here was accepted earlier and is unchanged, so the refusal comes from the
    // pending row, which must also stay pending afterwards.
    EXPECT_EQ(register_review_bindings(database(), session, space, *accepted).error(), kPendingReviewProtection);
    EXPECT_EQ(rows(session), draft.string() + "=pending");
}

TEST_F(ReviewBindingSendTest, ASessionThatIsGoneRegistersNothing) {
    const fs::path draft = fs::canonical(base / "work") / "a.docx";
    // The new id has no session row. Registration has to report that rather than leave a binding
    // that belongs to nothing.
    EXPECT_EQ(register_review_bindings(database(), core::new_uuid_v4(), space, {{draft.string(), "h"}}).error(),
              "会话不存在，无法保存审阅保护。");
}

TEST_F(ReviewBindingSendTest, OutputsAreReservedThenConfirmedOnce) {
    const std::string session = insert_session(base / "work");
    const std::string out = (base / "work" / "a（修订版）.docx").string();
    // The output file is never written in this test: reserving and confirming work on the row,
    // with the hash as the link between the two steps.
    ASSERT_TRUE(reserve_review_output(database(), session, space, out, "h1", "/src.docx"));
    EXPECT_EQ(rows(session), out + "=pending");
    // A reserved output counts as existing while it is still pending.
    EXPECT_TRUE(*review_binding_exists(database(), session, space, out));
    // Confirming with h2 must fail because h1 was reserved. The confirmation with h1 right after
    // it succeeds, so the failed attempt leaves the reservation in place.
    EXPECT_EQ(confirm_review_output(database(), session, space, out, "h2").error(),
              "修订稿保护登记未完成，请核对文件并新建会话。");
    ASSERT_TRUE(confirm_review_output(database(), session, space, out, "h1"));
    // The row is ready by now, so a second confirmation finds no pending reservation and fails
    // without changing the state.
    EXPECT_FALSE(confirm_review_output(database(), session, space, out, "h1"));
    EXPECT_EQ(rows(session), out + "=ready");
    // The source path given at the reservation is kept on the row through the confirmation, which
    // ties the output to the document it came from.
    EXPECT_EQ(text("SELECT parent_path FROM independent_pi_review_bindings WHERE session_id = " + q(session)),
              "/src.docx");
    EXPECT_EQ(reserve_review_output(database(), core::new_uuid_v4(), space, out, "h1", "/src.docx").error(),
              "会话不存在，无法登记修订稿保护。");
}

}  // namespace
}  // namespace qm::independent_pi
