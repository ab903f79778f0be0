/*
 * Drives the archive commands by name, the way a window would, against a case folder and database
 * that each test sets up afresh. The fixture registers the commands, hands them their shared
 * objects through the managed state and replaces the desktop with recorders; call() and on_file()
 * then send JSON and error_of() turns the answer into one comparable string. Most tests write
 * files first, seal the listing where recognised text matters, call a command and then look at
 * both the answer and the disk. The derived fixtures add the registry of preprocessing jobs and
 * the store of volume previews, which hold state between calls. Refusals are compared as full
 * sentences, because their wording and their order of precedence are part of what is checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <tuple>

#include "casework/archive/archive.h"
#include "casework/archive/archive_commands.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "case/extraction/extraction.h"
#include "case/material_access/material_access.h"
#include "case/material_access/material_access_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::material_access {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Base of the archive command tests. The objects in the managed state are shared with the members
// here, so a test can change or inspect them after SetUp without registering them again.
class ArchiveMaterialCommands : public MaterialAccessTest {
protected:
    void SetUp() override {
        MaterialAccessTest::SetUp();
        // Must come before the paths are put into the state: a copy is made there, and a later
        // change to the member would not reach the commands.
        paths.v5_dir = dir.path() / "v5";
        register_material_access_commands(table);
        register_archive_material_commands(table);
        // The fixture owns the database. The empty deleter lets the state hold a shared pointer to
        // it without destroying it a second time.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
        state.manage(std::make_shared<base::V5Paths>(paths));
        // Both callbacks note the path before they look at desktop_fails, so a failed call is
        // counted too. The texts they fail with are what the log lines are later searched for.
        state.manage(std::make_shared<MaterialDesktop>(MaterialDesktop{
            [this](const fs::path& p) -> std::expected<void, std::string> {
                opened.push_back(p);
                if (desktop_fails) return std::unexpected(std::string("no handler for " + p.filename().string()));
                return {};
            },
            [this](const fs::path& p) -> std::expected<void, std::string> {
                revealed.push_back(p);
                if (desktop_fails) return std::unexpected(std::string("no file manager"));
                return {};
            }}));
        state.manage(allowed);
    }
    commands::CommandAnswer call(const std::string& name, Json args) {
        // Goes through the command table rather than to a function, so decoding of the arguments
        // and their refusals are covered as well.
        return commands::call_command(
            table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    commands::CommandAnswer on_file(const std::string& name, const std::string& rel, Json extra = Json::object()) {
        // Set after the caller's members, so caseId and relPath in extra would be overwritten.
        extra["caseId"] = case_id;
        extra["relPath"] = rel;
        return call(name, std::move(extra));
    }
    // Success becomes the word ok, which lets one comparison serve both good and refused cases in
    // the tables.
    std::string error_of(const commands::CommandAnswer& a) { return a.ok() ? std::string("ok") : a.error()->text(); }
    void put(const std::string& rel, const std::string& bytes) {
        // Makes the parent folders first, since writing into a missing folder would fail. An
        // existing file is replaced, which the tests use to play an edit made behind the archive's
        // back.
        fs::create_directories((root / rel).parent_path());
        qm::testing::write_file(root / rel, bytes);
    }
    static bool logged(const std::string& text) {
        // Finds the text in any recent line, not just the last, so a test should look for wording
        // that only its own call can have produced.
        const auto lines = base::recent_log_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    commands::CommandTable table;
    commands::ManagedState state;
    std::shared_ptr<AllowedOriginals> allowed = std::make_shared<AllowedOriginals>();
    std::vector<fs::path> opened, revealed;
    // Read when a callback runs, not when it is registered, so a test may switch it on halfway.
    bool desktop_fails = false;
};

TEST_F(ArchiveMaterialCommands, TheRelativePathNamesOnePreviewableFileInsideTheRoot) {
    put("证据/合同.PDF", "%PDF 合同");
    put("证据/说明.txt", "文本");
    put("证据/无扩展名", "x");
    // On this platform a backslash is an ordinary character in a name. This file must be reachable
    // as it is written, while 证据\合同.PDF must not be taken for a path with a folder.
    put("a\\b.pdf", "backslash is a name character");
    put("内部/真.pdf", "inside");
    // One link stands for a folder on the way and one for the file itself; both have to be
    // refused, although their targets lie inside the root.
    fs::create_symlink(root / "内部", root / "链接目录");
    fs::create_symlink(root / "内部/真.pdf", root / "链接.pdf");
    struct Case {
        std::string rel, answer;
    };
    // The null case is built with its length, 7, because a plain literal would end at the null and
    // test only the letter a. Blank input includes the wide space U+3000. The case 证据/.. resolves
    // to the root itself and is still refused, as is a colon anywhere in the path.
    for (const Case& c : {
             Case{"", "材料路径无效"},
             Case{" \u3000 ", "材料路径无效"},
             Case{std::string("a\0b.pdf", 7), "材料路径无效"},
             Case{"/etc/passwd", "不能使用绝对路径"},
             Case{"C:证据.pdf", "不能使用绝对路径"},
             Case{"证据/../../外面.pdf", "材料路径不能跳出案件根目录"},
             Case{"证据/..", "材料路径不能跳出案件根目录"},
             Case{"证据/a:b.pdf", "材料路径不能跳出案件根目录"},
             Case{"链接目录/真.pdf", "不打开符号链接"},
             Case{"链接.pdf", "不打开符号链接"},
             Case{"证据", "只能预览案件根目录里的单个文件"},
             Case{".", "只能预览案件根目录里的单个文件"},
             Case{"证据/说明.txt", "这种格式不能从归档预览打开"},
             Case{"证据/无扩展名", "这种格式不能从归档预览打开"},
             Case{"证据/没有.pdf", "找不到材料：证据/没有.pdf"},
             Case{"证据\\合同.PDF", "找不到材料：证据\\合同.PDF"},
             Case{"  证据//./合同.PDF \u3000", "ok"},
             Case{"a\\b.pdf", "ok"},
         }) {
        SCOPED_TRACE(c.rel);
        auto answer = on_file("archive_material_copy_path", c.rel);
        EXPECT_EQ(error_of(answer), c.answer);
        // Every command checks the path first.
        EXPECT_EQ(error_of(on_file("archive_material_read_bytes", c.rel)), c.answer);
    }
    // The answer is the cleaned path joined to the root, with the outer blanks gone and the
    // capital extension kept.
    EXPECT_EQ(*on_file("archive_material_copy_path", " 证据/合同.PDF").json(), (root / "证据/合同.PDF").string());
    EXPECT_EQ(*on_file("archive_material_copy_path", "a\\b.pdf").json(), (root / "a\\b.pdf").string());
}

TEST_F(ArchiveMaterialCommands, ArchivedCaseOrMissingRootAnswersTheContextSentence) {
    put("a.pdf", "x");
    // Archiving the case is enough to lose the context. The file a.pdf exists, so the refusal
    // cannot come from the path.
    exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    // The two draft commands get a relPath as well, which they do not need; they must answer the
    // same context sentence as the rest.
    for (const char* name : {"archive_material_copy_path", "archive_material_reveal", "archive_material_open",
                             "archive_material_read_bytes", "archive_material_allow_original",
                             "archive_peek_unit_draft", "archive_load_draft"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(on_file(name, "a.pdf")), "案件不存在，或尚未确认材料根目录");
    }
}

TEST_F(ArchiveMaterialCommands, BytesUpTo128MiB) {
    // Length 6 keeps the null byte and the 0xff after it, which a plain C string would cut off.
    put("扫描/合同.pdf", std::string("%PDF\0\xff", 6));
    auto bytes = on_file("archive_material_read_bytes", "扫描/合同.pdf");
    ASSERT_TRUE(bytes.ok()) << error_of(bytes);
    // Bytes travel as numbers from 0 to 255, so 0xff must arrive as 255 and not as -1.
    EXPECT_EQ(*bytes.json(), Json::array({'%', 'P', 'D', 'F', 0, 255}));
    // A sparse file one byte over the limit; nothing of it is read.
    put("扫描/大.pdf", "");
    // 128 MiB is 134,217,728 bytes, and this is one more. Growing the file with truncate writes no
    // data, so the test stays quick.
    ASSERT_EQ(::truncate((root / "扫描/大.pdf").c_str(), 134'217'729), 0);
    EXPECT_EQ(error_of(on_file("archive_material_read_bytes", "扫描/大.pdf")), "原件超过 128 MiB 预览上限");
}

TEST_F(ArchiveMaterialCommands, ReadTextChecksThePathThenRefuses) {
    put("a.pdf", "x");
    // The path is settled before the kind is answered: a.pdf gets the sentence for its kind, while
    // the missing b.pdf gets the not-found sentence. An unknown kind is refused as an argument,
    // and its message has to name the member.
    EXPECT_EQ(error_of(on_file("archive_material_read_text", "a.pdf", {{"kind", "original"}})),
              "这份原件没有可直接阅读的文本，请使用系统程序打开");
    EXPECT_EQ(error_of(on_file("archive_material_read_text", "a.pdf", {{"kind", "derived"}})),
              "这份材料没有已核验的识别稿");
    EXPECT_EQ(error_of(on_file("archive_material_read_text", "b.pdf", {{"kind", "original"}})), "找不到材料：b.pdf");
    EXPECT_NE(error_of(on_file("archive_material_read_text", "a.pdf", {{"kind", "other"}})).find("kind"),
              std::string::npos);
}

TEST_F(ArchiveMaterialCommands, RevealAndOpenGoThroughTheDesktop) {
    put("证据/合同.pdf", "x");
    EXPECT_EQ(error_of(on_file("archive_material_reveal", "证据/合同.pdf")), "ok");
    EXPECT_EQ(error_of(on_file("archive_material_open", "证据/合同.pdf")), "ok");
    // Each command reaches its own callback exactly once and with the full path under the root.
    EXPECT_EQ(revealed, std::vector<fs::path>{root / "证据/合同.pdf"});
    EXPECT_EQ(opened, std::vector<fs::path>{root / "证据/合同.pdf"});
    desktop_fails = true;
    // The window gets a general sentence, while the reason given by the desktop goes to the log
    // only.
    EXPECT_EQ(error_of(on_file("archive_material_reveal", "证据/合同.pdf")), "无法定位原件");
    EXPECT_TRUE(logged("[archive-material] reveal failed: no file manager"));
    EXPECT_EQ(error_of(on_file("archive_material_open", "证据/合同.pdf")), "无法用系统程序打开原件");
    EXPECT_TRUE(logged("[archive-material] open failed: no handler for 合同.pdf"));
    // A refused path reaches no desktop call.
    EXPECT_EQ(error_of(on_file("archive_material_open", "../x.pdf")), "材料路径不能跳出案件根目录");
    // One opening that worked and one that failed make two; the refused path must not add a third.
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(ArchiveMaterialCommands, AllowOriginalAnswersTheWindowsOwnPath) {
    put("证据/照片.JPG", "jpeg bytes");
    auto answer = on_file("archive_material_allow_original", "证据/照片.JPG");
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    // The address is one the window can load directly. The route behind the host is what the
    // server of allowed originals takes.
    const std::string source = (*answer.json())["sourcePath"];
    ASSERT_TRUE(source.starts_with("quillmark://localhost/material-original/")) << source;
    // Uses the very object the command wrote to, which works because the state and the fixture
    // share it.
    EXPECT_EQ(allowed->serve(source.substr(std::string("quillmark://localhost").size()), "GET", std::nullopt).body,
              "jpeg bytes");
}

// ------------------------------------------------------------ the draft commands

Json unit_state(Json units, Json order) {
    // Holds the full set of members of a saved draft. Unknown members are refused, as the test
    // with surprise shows, so a new member has to be added here and in the decoder together.
    return Json{{"version", 2},          {"step", 1},
                {"units", std::move(units)}, {"unitOrder", std::move(order)},
                {"orderCustomized", false},  {"retention", "long20"},
                {"closedOn", ""},           {"closedTouched", false},
                {"excludeReasons", Json::object()}, {"dirtyFields", Json::array()},
                {"duplicateDecisions", Json::array()}, {"identityReviewRelPaths", Json::array()},
                {"sourceSnapshots", Json::array()}, {"needsRefresh", false}};
}

Json verified_unit(const std::string& rel, const std::string& digest) {
    // The id is the prefix au_ and the first 16 hex digits of the SHA-256 over the coverage kind,
    // the path and the digest, one per line. A unit for other content therefore needs another id.
    const std::string id = "au_" + core::sha256_hex("file\n" + rel + "\n" + digest).substr(0, 16);
    return Json{{"unitId", id},
                {"sources", Json::array({Json{{"relPath", rel}, {"contentSha256", digest}, {"sourceVerified", true},
                                              {"coverage", {{"kind", "file"}}}}})},
                {"code", "lt_1"},
                {"confidence", 1},
                {"reason", "manual"},
                {"normalizedName", "起诉状"},
                {"procedureStage", "first_instance"}};
}

TEST_F(ArchiveMaterialCommands, UnitDraftSavesThroughTheCommands) {
    put("诉讼/起诉状.pdf", "v1");
    const Json unit = verified_unit("诉讼/起诉状.pdf", core::sha256_hex("v1"));
    // Hides the fixture's state inside this test. The calls are not affected, as call() still
    // reads the member.
    const Json state = unit_state(Json::array({unit}), Json::array({unit["unitId"]}));
    auto peek = call("archive_peek_unit_draft", {{"caseId", case_id}});
    ASSERT_TRUE(peek.ok()) << error_of(peek);
    // A missing draft is a null answer, not an error, for the unit draft and for the older one
    // alike.
    EXPECT_TRUE(peek.json()->is_null());
    EXPECT_TRUE(call("archive_load_draft", {{"caseId", case_id}}).json()->is_null());

    // Revision 0 says that the caller has seen no draft yet. The first save answers 1, and that
    // number must be handed back with the next save.
    auto saved = call("archive_save_unit_draft", {{"caseId", case_id}, {"state", state}, {"expectedRevision", 0}});
    ASSERT_TRUE(saved.ok()) << error_of(saved);
    EXPECT_EQ(*saved.json(), 1);
    // The same save again still claims revision 0 while 1 is stored. It is refused, so that one
    // window cannot write over another's work.
    EXPECT_EQ(error_of(call("archive_save_unit_draft", {{"caseId", case_id}, {"state", state}, {"expectedRevision", 0}})),
              "归档草稿已被其他窗口更新，请重新打开后继续，当前内容尚未保存。");
    auto again = call("archive_peek_unit_draft", {{"caseId", case_id}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again.json())["revision"], 1);
    EXPECT_EQ((*again.json())["migratedFromV1"], false);
    // Once a unit draft is stored, the older command refuses instead of answering null, so its
    // caller cannot take the case for one without a draft.
    EXPECT_EQ(error_of(call("archive_load_draft", {{"caseId", case_id}})), "归档草稿已是单元版本，原草稿未覆盖。");

    // A verified source whose file changed is not saved.
    put("诉讼/起诉状.pdf", "v2");
    // The revision is right this time, so the refusal can only come from the comparison of the
    // file with its digest.
    EXPECT_EQ(error_of(call("archive_save_unit_draft", {{"caseId", case_id}, {"state", state}, {"expectedRevision", 1}})),
              "材料内容已变化，请重新打开归档后再保存：诉讼/起诉状.pdf");
    // Marked verified without a digest: the plan's own refusal.
    Json unverified = unit;
    // With an empty digest the id is built from the word unverified in its place. The id is kept
    // consistent here so that the refusal is about the verified mark and not about the id.
    unverified["sources"][0]["contentSha256"] = "";
    unverified["unitId"] = "au_" + core::sha256_hex("file\n诉讼/起诉状.pdf\nunverified").substr(0, 16);
    EXPECT_EQ(error_of(call("archive_save_unit_draft",
                            {{"caseId", case_id},
                             {"state", unit_state(Json::array({unverified}), Json::array({unverified["unitId"]}))},
                             {"expectedRevision", 1}})),
              "来源尚未核验，不能标成已确认来源。");
    // A member the record does not list is the argument's refusal.
    Json extra = state;
    extra["surprise"] = true;
    const std::string refused =
        error_of(call("archive_save_unit_draft", {{"caseId", case_id}, {"state", extra}, {"expectedRevision", 1}}));
    // The message must name both the argument and the stray member; the exact wording around them
    // is left open.
    EXPECT_NE(refused.find("state"), std::string::npos) << refused;
    EXPECT_NE(refused.find("surprise"), std::string::npos) << refused;
    // None of the refused saves moved the revision or replaced the draft.
    EXPECT_EQ((*call("archive_peek_unit_draft", {{"caseId", case_id}}).json())["revision"], 1);
}

TEST_F(ArchiveMaterialCommands, APageOfAVerifiedMaterialAsAPicture) {
    fs::create_directories(root / "诉讼");
    // Two A4 pages and a small square one, three in all, which the page count and the out-of-range
    // case below rely on.
    ASSERT_TRUE(pdf::testing::write_test_pdf(root / "诉讼/起诉状.pdf", {{595.28, 841.89}, {595.28, 841.89}, {300, 300}}));
    std::ifstream in(root / "诉讼/起诉状.pdf", std::ios::binary);
    const std::string digest = core::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    // The expected digest is sent in capitals to show that the comparison ignores case; the answer
    // still gives it in small letters.
    std::string upper = digest;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto page = [&](std::uint32_t n, Json sha) {
        Json extra = Json::object();
        extra["page"] = n;
        // Null means leave the member out, so the case without a digest tests its absence and not
        // a null value.
        if (!sha.is_null()) extra["expectedContentSha256"] = sha;
        return on_file("archive_page_image", "诉讼/起诉状.pdf", std::move(extra));
    };
    auto second = page(2, upper);
    ASSERT_TRUE(second.ok()) << error_of(second);
    const Json& answer = *second.json();
    ASSERT_TRUE(answer.at("png").is_array());
    ASSERT_GT(answer.at("png").size(), 8u);
    // 137 and 80 are the first two bytes of the PNG signature, enough to tell that a picture came
    // back.
    EXPECT_EQ(answer.at("png")[0], 137);
    EXPECT_EQ(answer.at("png")[1], 80);
    EXPECT_EQ(answer.at("page"), 2);
    EXPECT_EQ(answer.at("pageCount"), 3);
    EXPECT_EQ(answer.at("contentSha256"), digest);
    struct Case {
        std::uint32_t page;
        Json sha;
        std::string answer;
    };
    // Page numbers start at 1, so 0 is invalid and 5 of 3 is out of range, each with its own
    // sentence. A missing digest and a wrong one are also told apart, and neither yields a
    // picture.
    for (const Case& c : {Case{5, digest, "页码超出物理页数：第 5 页（共 3 页）。"},
                          Case{0, digest, "页码无效。"},
                          Case{1, nullptr, "没有已核验摘要，缩略图没有生成。原件未改动。"},
                          Case{1, std::string(64, 'a'), "原图和已核验摘要不一致，缩略图没有生成。原件未改动。"}}) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(error_of(page(c.page, c.sha)), c.answer);
    }
    exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    // The same page and digest would be served in an open case, so only the archiving explains the
    // refusal.
    EXPECT_EQ(error_of(page(1, digest)), "案件不存在，或尚未确认材料根目录");
}


TEST_F(ArchiveMaterialCommands, SortingIsSavedAndUnitsAreBoundAgainstTheFiles) {
    put("一审/判决书.pdf", "judgment");
    put("证据.pdf", "evidence");
    const std::string judgment = core::sha256_hex("judgment"), evidence = core::sha256_hex("evidence");
    // Builds one placement. The reason matters most: one that starts with manual is a person's
    // choice, one that starts with ocr came from the sorting.
    auto sorted = [](const char* rel, const char* code, const char* reason, const char* stage) {
        return Json{{"relPath", rel}, {"code", code}, {"confidence", 1.0}, {"reason", reason},
                    {"normalizedName", rel}, {"procedureStage", stage}};
    };
    const Json assignments = Json::array({sorted("一审/判决书.pdf", "lt_17", "manual:both", "first_instance"),
                                          sorted("证据.pdf", "lt_10", "ocr:证据目录", "unknown")});
    Json args = {{"caseId", case_id}, {"assignments", assignments}};
    // Without digests the save is refused outright; it does not compute them itself from the files
    // of the moment.
    EXPECT_EQ(error_of(call("archive_save_sort", args)), "这次保存没有已核验的材料摘要，不能按旧方式重算后写入。");
    // The judgment is given the digest of the evidence, which looks just like a file edited after
    // the preview.
    args["contentIdentities"] = Json::array({Json{{"relPath", "一审/判决书.pdf"}, {"contentSha256", evidence}}});
    EXPECT_EQ(error_of(call("archive_save_sort", args)), "材料内容已变化，请重新打开归档后再保存：一审/判决书.pdf");
    // A refused save must leave no memory file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(root / "卷宗装订/分类记忆.json"));
    args["contentIdentities"] = Json::array({Json{{"relPath", "一审/判决书.pdf"}, {"contentSha256", judgment}},
                                             Json{{"relPath", "证据.pdf"}, {"contentSha256", evidence}}});
    auto saved = call("archive_save_sort", args);
    ASSERT_TRUE(saved.ok()) << error_of(saved);
    std::ifstream in(root / "卷宗装订/分类记忆.json");
    const Json memory = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // Only the manual placement is remembered. The one found by recognition is dropped, so a later
    // preview can sort that file anew.
    EXPECT_EQ(memory["by_rel_path"], (Json{{"一审/判决书.pdf", "lt_17"}}));
    // The second index uses the bare name, without folder and extension: 一审/判决书.pdf becomes 判决书.
    EXPECT_EQ(memory["by_stem"], (Json{{"判决书", "lt_17"}}));
    EXPECT_EQ(memory["content_sha256"]["一审/判决书.pdf"], judgment);
    EXPECT_EQ(memory["stage_sha256"]["一审/判决书.pdf"], judgment);
    // The memory lives in the managed folder only; this other location must stay unused.
    EXPECT_FALSE(fs::exists(root / "_archive/sort_memory.json"));
    EXPECT_EQ(error_of(call("archive_save_sort", {{"caseId", case_id}, {"assignments", "x"}})).find("assignments") !=
                  std::string::npos,
              true);

    // Binding: a file edited since its digest was taken comes back under review.
    auto unit = [](const char* rel, const std::string& digest) {
        // The id is left empty: binding takes units that have not been given one yet.
        return Json{{"unitId", ""},
                    {"sources", Json::array({Json{{"relPath", rel}, {"contentSha256", digest},
                                                  {"coverage", Json{{"kind", "file"}}}}})},
                    {"code", "lt_10"}, {"confidence", 0.5}, {"reason", "ocr:证据"}, {"normalizedName", rel},
                    {"procedureStage", "unknown"}};
    };
    // The digest handed in below is still that of the text before this edit.
    put("证据.pdf", "evidence, edited");
    auto bound = call("archive_bind_unit_plan",
                      {{"caseId", case_id}, {"units", Json::array({unit("证据.pdf", evidence), unit("一审/判决书.pdf", "")})}});
    ASSERT_TRUE(bound.ok()) << error_of(bound);
    const Json& answer = *bound.json();
    // A digest that no longer fits is not quietly replaced: the source stays unverified and the
    // unit asks for review.
    EXPECT_TRUE(answer["units"][0]["sourceReviewRequired"]);
    EXPECT_FALSE(answer["units"][0]["sources"][0]["sourceVerified"]);
    // An empty digest is no contradiction. The file's present digest is filled in, and no review
    // is asked for.
    EXPECT_FALSE(answer["units"][1]["sourceReviewRequired"]);
    EXPECT_EQ(answer["units"][1]["sources"][0]["contentSha256"], judgment);
    EXPECT_EQ(answer["reviewRelPaths"], Json::array({"证据.pdf"}));
    exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    EXPECT_EQ(error_of(call("archive_bind_unit_plan", {{"caseId", case_id}, {"units", Json::array()}})),
              "案件不存在，或尚未确认材料根目录");
    // By now the digest of 证据.pdf in these arguments is out of date too, yet the context sentence
    // is the one answered, so the case is checked before the files.
    EXPECT_EQ(error_of(call("archive_save_sort", args)), "案件不存在，或尚未确认材料根目录");
}


TEST_F(ArchiveMaterialCommands, SourcePagesSuggestSpansFromTheRecognisedText) {
    const fs::path scratch = dir.path() / "scratch.pdf";
    // Made outside the case folder first, as place() needs the bytes to register the file together
    // with its text.
    ASSERT_TRUE(pdf::testing::write_test_pdf(scratch, std::vector<pdf::testing::TestPdfPage>(10, {595.28, 841.89})));
    std::ifstream in(scratch, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::string text;
    // Headings stand on pages 1 and 4 only. A span runs to the page before the next heading and
    // the last one to the end of the file, which gives 1 to 3 and 4 to 10.
    for (int p = 1; p <= 10; ++p) {
        text += "--- 第 " + std::to_string(p) + " 页 ---\n";
        text += p == 1 ? "民事起诉状\n原告：张三\n" : p == 4 ? "证据目录\n" : "正文\n";
    }
    place("证据.pdf", bytes, text);
    seal(1);
    const std::string digest = core::sha256_hex(bytes);
    auto pages = on_file("archive_source_pages", "证据.pdf", Json{{"expectedSha256", digest}});
    ASSERT_TRUE(pages.ok()) << error_of(pages);
    // Compared as a whole, so an extra member in the answer fails the test too.
    EXPECT_EQ(*pages.json(), Json::parse(R"({"relPath":"证据.pdf","pageCount":10,"readable":true,"readError":"",)"
                                         R"("suggestions":[{"label":"起诉状","start":1,"end":3},)"
                                         R"({"label":"证据目录","start":4,"end":10}]})"));
    std::string upper = digest;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Capitals are refused here, unlike in the page picture command: this argument has to be
    // written in small letters.
    EXPECT_EQ(error_of(on_file("archive_source_pages", "证据.pdf", Json{{"expectedSha256", upper}})), "来源摘要无效。");
    // Edited after it was recognised: its pages are counted from the file
    // as it is now, but the old text suggests nothing.
    const fs::path edited = dir.path() / "edited.pdf";
    // Another page size changes the bytes while the count stays at ten, so the pages alone cannot
    // reveal which version was read.
    ASSERT_TRUE(pdf::testing::write_test_pdf(edited, std::vector<pdf::testing::TestPdfPage>(10, {612, 792})));
    std::ifstream edited_in(edited, std::ios::binary);
    const std::string edited_bytes(std::istreambuf_iterator<char>(edited_in), {});
    // Guards the case itself: with equal bytes the file would not be stale and the check below
    // would prove nothing.
    ASSERT_NE(edited_bytes, bytes);
    put("证据.pdf", edited_bytes);
    auto stale = on_file("archive_source_pages", "证据.pdf", Json{{"expectedSha256", core::sha256_hex(edited_bytes)}});
    ASSERT_TRUE(stale.ok()) << error_of(stale);
    EXPECT_EQ((*stale.json())["pageCount"], 10);
    EXPECT_EQ((*stale.json())["suggestions"], Json::array());
    // A file without recognised text still answers its pages, without suggestions.
    put("另一份.pdf", bytes);
    auto bare = on_file("archive_source_pages", "另一份.pdf", Json{{"expectedSha256", digest}});
    ASSERT_TRUE(bare.ok()) << error_of(bare);
    EXPECT_EQ((*bare.json())["pageCount"], 10);
    EXPECT_EQ((*bare.json())["suggestions"], Json::array());
}


TEST_F(ArchiveMaterialCommands, ThePreviewSortsTheCaseFolder) {
    // The hub has to be in the state before the preview is called, or its progress could not be
    // heard.
    auto hub = std::make_shared<commands::EventHub>();
    std::vector<Json> events;
    hub->subscribe([&](const std::string& name, const Json& payload) {
        if (name == "archive-pack-progress") events.push_back(payload);
    });
    state.manage(hub);
    place("起诉状.pdf", "complaint", "--- 第 1 页 ---\n民事起诉状\n原告：张三\n--- 第 2 页 ---\n事实与理由");
    place("一审/判决书.pdf", "judgment", "北京市第三中级人民法院\n民事判决书\n（2024）京03民终2号");
    // Holds the titles of two categories, so neither may win and the file has to come out
    // unclassified.
    place("混合.pdf", "mixed", "判决书\n起诉状");
    place("收费/诉讼费收据.pdf", "court fee", "收据\n用途：诉讼费");
    place("收费/律师费收据.pdf", "lawyer fee", "收据\n收款单位：北京某某律师事务所\n用途：律师费");
    // Three screenshots of one group chat, each repeating the previous one's last message.
    const char* chat[][3] = {{"10:00", "王五：开头的消息内容", "张三：第一条消息内容"},
                             {"10:05", "张三：第一条消息内容", "李四：第二条消息内容"},
                             {"10:10", "李四：第二条消息内容", "王五：最后的消息内容"}};
    for (int k = 0; k < 3; ++k) {
        place("截图/群聊" + std::to_string(k + 1) + ".png", "shot" + std::to_string(k),
              std::string("会话：项目群\n2024-03-05 ") + chat[k][0] + "\n" + chat[k][1] + "\n" + chat[k][2]);
    }
    seal(1);
    // Written to the disk after sealing, so these files have no recognised text and no entry in
    // the listing. They can be sorted only by name or content digest.
    put("类案检索报告.pdf", "cases");
    put("证据/副本一.pdf", "same bytes");
    put("证据/副本二.pdf", "same bytes");
    for (const char* junk : {"Thumbs.db", "~$a.docx", "包.zip"}) put(junk, "junk");
    put("说明.txt", "text");
    fs::create_symlink(root / "起诉状.pdf", root / "链接.pdf");
    // The case's lawyer, confirmed with the firm that issued the fee receipt.
    const std::string procedure = core::new_uuid_v4(), lawyer = core::new_uuid_v4();
    // The quotes belong to the value, since it is spliced straight into the statements below.
    const std::string now = "'2026-01-01T00:00:00+00:00'";
    // This row and the next three form one chain: a procedure, a lawyer, the lawyer's part in the
    // procedure with the firm's name, and the lawyer's active state. The fee receipt is matched to
    // the firm through it.
    db::testing::exec_unguarded(
        database(), "procedures",
        "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, case_number_raw, "
        "authority, filed_at, result_summary, legacy_is_current, lifecycle_state, work_attribution, assertion_status, "
        "origin, user_locked, created_operation_id, created_at, updated_at) VALUES ('" + procedure + "', '" + space +
            "', '" + case_id + "', 'trial_first', 'civil', 1, '（2024）京0105民初1号', '朝阳法院', '2024-01-05', '', 1, "
            "'completed', 'firm_handled', 'confirmed', 'user', 0, 'op', " + now + ", " + now + ")");
    db::testing::exec_unguarded(
        database(), "party_entities",
        "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, created_operation_id, "
        "created_at) VALUES ('" + lawyer + "', '" + space + "', '" + case_id + "', 'natural_person', '王律师', 'op', " +
            now + ")");
    // The representation holds the same firm name as the payee of 律师费收据.pdf. That match puts the
    // receipt into lt_5; the court fee receipt names no such payee and waits unclassified.
    db::testing::exec_unguarded(
        database(), "procedure_parties",
        "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, legal_role, "
        "is_our_side, representation, assertion_status, user_locked, created_operation_id, created_at) VALUES ('" +
            core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '" + procedure + "', '" + lawyer +
            "', '委托诉讼代理人（律师）', 1, '北京某某律师事务所', 'confirmed', 0, 'op', " + now + ")");
    db::testing::exec_unguarded(
        database(), "domain_object_status_events",
        "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
        "operation_id, result_revision, created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
            case_id + "', 'party_entity', '" + lawyer + "', 'active', 'op', 1, " + now + ")");

    auto answer = call("archive_preview", {{"caseId", case_id}});
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    const Json preview = *answer.json();
    // The expected list is not alphabetical, so it fixes the order in which the answer lists its
    // members as well as their names.
    std::vector<std::string> keys;
    for (auto it = preview.begin(); it != preview.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"contentSuggestions", "caseId", "caseTitle", "docket", "kind", "items",
                                              "files", "assignments", "blockers", "warnings", "ignoredCount",
                                              "defaultRetention", "links", "suggestedClosedOn", "contentIdentities",
                                              "duplicateGroups", "imageGroups", "imageNearDuplicates", "notFiled"}));
    // Indexed by path, so the checks do not depend on the order of the assignments.
    std::map<std::string, Json> by_path;
    for (const Json& a : preview["assignments"]) by_path[a["relPath"].get<std::string>()] = a;
    struct Want {
        const char* rel;
        const char* code;
        double confidence;
        const char* reason;
    };
    // The reason tells where a code came from: ocr for the text, filename for the name, conflict
    // for two candidates. The case report has no text and is placed by its name, as reference
    // material and not as a judgment of this case.
    for (const Want& w : {Want{"一审/判决书.pdf", "lt_17", 0.9, "ocr:判决书"}, Want{"起诉状.pdf", "lt_7", 0.9, "ocr:起诉状"},
                          Want{"类案检索报告.pdf", "lt_10", 0.86, "filename:类案参考材料，非本案裁判"},
                          Want{"混合.pdf", "unclassified", 0.0, "conflict:lt_17、lt_7"},
                          Want{"收费/诉讼费收据.pdf", "unclassified", 0.2, "待核验收费：用途为诉讼费，不是律师收费"},
                          // Paid to the firm of the case's confirmed lawyer.
                          Want{"收费/律师费收据.pdf", "lt_5", 0.8, "用途栏：律师费；收款方与本案律所一致"}}) {
        SCOPED_TRACE(w.rel);
        ASSERT_TRUE(by_path.contains(w.rel));
        EXPECT_EQ(by_path[w.rel]["code"], w.code);
        EXPECT_DOUBLE_EQ(by_path[w.rel]["confidence"].get<double>(), w.confidence);
        EXPECT_EQ(by_path[w.rel]["reason"], w.reason);
    }
    // The stage is first_instance even though the case number in the text is one of an appeal, 民终;
    // the file lies in the folder 一审.
    EXPECT_EQ(by_path["一审/判决书.pdf"]["procedureStage"], "first_instance");
    // Eight files placed with text or fee details and three written later make eleven.
    EXPECT_EQ(preview["files"].size(), 11u);  // no link, no junk, no .txt
    EXPECT_FALSE(by_path.contains("链接.pdf"));
    EXPECT_EQ(preview["ignoredCount"], 3);
    // The text file and the archive are not filed, and say why.
    EXPECT_EQ(preview["notFiled"],
              Json::parse(R"([{"relPath":"包.zip","name":"包.zip","reason":"压缩包不能直接装订，未入卷；需要入卷时请解压后归档其中的文件"},)"
                          R"({"relPath":"说明.txt","name":"说明.txt","reason":".txt 文件不能装订，未入卷；需要入卷时请另存为 PDF"}])"));
    EXPECT_EQ(preview["kind"], "litigation");
    EXPECT_EQ(preview["defaultRetention"], "long20");
    // Only the eight placed materials have a link to the listing, while all eleven files have a
    // content digest.
    EXPECT_EQ(preview["links"].size(), 8u);
    EXPECT_EQ(preview["contentIdentities"].size(), 11u);
    ASSERT_EQ(preview["imageGroups"].size(), 1u);
    EXPECT_EQ(preview["imageGroups"][0]["relPaths"], Json::array({"截图/群聊1.png", "截图/群聊2.png", "截图/群聊3.png"}));
    EXPECT_EQ(preview["imageGroups"][0]["reason"], "会话「项目群」有明确日期，且相邻消息可以连在一起");
    // The group is confirmed by its dates and joined messages, so the order needs no question to
    // the user.
    EXPECT_EQ(preview["imageGroups"][0]["orderUnconfirmed"], false);
    EXPECT_EQ(preview["imageGroups"][0]["title"], "项目群");
    // Neighbouring screenshots share one message: related, never excluded.
    ASSERT_EQ(preview["imageNearDuplicates"].size(), 2u);
    EXPECT_EQ(preview["imageNearDuplicates"][0]["left"], "截图/群聊1.png");
    EXPECT_EQ(preview["imageNearDuplicates"][0]["right"], "截图/群聊2.png");
    EXPECT_EQ(preview["imageNearDuplicates"][0]["relatedOnly"], true);
    EXPECT_EQ(preview["imageNearDuplicates"][0]["autoExclude"], false);
    // Only the two byte-equal copies form a group of true duplicates; screenshots that merely
    // overlap are reported apart from them.
    ASSERT_EQ(preview["duplicateGroups"].size(), 1u);
    EXPECT_EQ(preview["duplicateGroups"][0]["members"].size(), 2u);
    // lt_4 has nothing: the preflight's words.
    EXPECT_EQ(preview["blockers"], Json::array({"委托合同、风险告知书：材料缺失，请补充材料或填写缺失原因。"}));
    ASSERT_EQ(preview["contentSuggestions"].size(), 2u);
    std::vector<std::string> stages;
    for (const Json& e : events) stages.push_back(e["stage"].get<std::string>() + ":" + std::to_string(e["percent"].get<int>()));
    // Only the ends and the classifying step are fixed here; how many reading steps come between
    // depends on the number of materials.
    EXPECT_EQ(stages.front(), "reading:0");
    EXPECT_EQ(stages.back(), "preview_ready:100");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "classifying:85"), stages.end());

    // Saved with a pinned placement, the next preview takes it from memory.
    Json assignments = preview["assignments"];
    // Handed back unchanged with the save, because a save without the digests of the preview is
    // refused.
    Json identities = preview["contentIdentities"];
    // Plays the user settling the conflict: the code and the manual reason together make the save
    // remember the placement.
    for (Json& a : assignments) {
        if (a["relPath"] == "混合.pdf") {
            a["code"] = "lt_17";
            a["reason"] = "manual";
        }
    }
    auto saved = call("archive_save_sort", {{"caseId", case_id}, {"assignments", assignments}, {"contentIdentities", identities}});
    ASSERT_TRUE(saved.ok()) << error_of(saved);
    auto again = call("archive_preview", {{"caseId", case_id}});
    ASSERT_TRUE(again.ok()) << error_of(again);
    for (const Json& a : (*again.json())["assignments"]) {
        if (a["relPath"] != "混合.pdf") continue;
        EXPECT_EQ(a["code"], "lt_17");
        // The remembered path now wins over the text that was in conflict, and with full
        // confidence.
        EXPECT_EQ(a["reason"], "memory:path");
        EXPECT_EQ(a["confidence"], 1.0);
    }
    // The managed folder is never sorted.
    EXPECT_EQ((*again.json())["files"].size(), 11u);
}

TEST_F(ArchiveMaterialCommands, ThePreviewSortsOnlyByWholeTextsOfTheFileAsItIs) {
    // Longer than the 80,000 characters handed to the sorting.
    place("长判决书.pdf", "long judgment", "北京市第三中级人民法院\n民事判决书\n" + std::string(80'001, 'x'));
    place("短判决书.pdf", "short judgment", "北京市第三中级人民法院\n民事判决书");
    seal(1);
    auto answer = call("archive_preview", {{"caseId", case_id}});
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    std::map<std::string, std::string> reasons;
    for (const Json& a : (*answer.json())["assignments"]) reasons[a["relPath"]] = a["reason"];
    // Both files reach the same category by their names or texts; only the reason shows which one
    // was used.
    EXPECT_EQ(reasons["长判决书.pdf"], "filename:判决书");  // its name only
    EXPECT_EQ(reasons["短判决书.pdf"], "ocr:判决书");
    const Json& warnings = (*answer.json())["warnings"];
    // The warning names the file, so the user learns why its text played no part.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), Json("长判决书.pdf：识别稿被截断或没有读出来，未使用正文")),
              warnings.end())
        << warnings.dump();
}

TEST_F(ArchiveMaterialCommands, AFailedMaterialListingStillPreviewsWithTheWarning) {
    place("一审/判决书.pdf", "judgment", "北京市第三中级人民法院\n民事判决书");
    seal(1);
    // The listing of the case's materials can no longer be read.
    exec("ALTER TABLE source_views RENAME TO source_views_gone");
    auto answer = call("archive_preview", {{"caseId", case_id}});
    // A lost listing costs the links and the texts but not the preview: the file walk and the
    // sorting by name still work.
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    const Json& preview = *answer.json();
    EXPECT_EQ(preview["links"], Json::array());
    ASSERT_FALSE(preview["warnings"].empty());
    EXPECT_EQ(preview["warnings"].back(),
              "已有识别稿读取失败，本轮仅使用可读取的本地材料；受托人关联及表件字段可能缺失，请核对或重试。");
    // The file is still sorted, by its name.
    ASSERT_EQ(preview["assignments"].size(), 1u);
    // The text alone would have given ocr as the reason; filename shows that it was not available.
    EXPECT_EQ(preview["assignments"][0]["reason"], "filename:判决书");
}


TEST_F(ArchiveMaterialCommands, ThePreviewTakesTheClosingDateFromTheOverview) {
    put("判决书.pdf", "judgment");
    auto sources = std::make_shared<archive::ArchiveContextSources>();
    // Takes the place of the real overview and answers a single timeline row whose event says that
    // the case is closed.
    sources->overview = [](db::Pool&, std::string_view, std::string_view)
        -> std::expected<std::optional<archive::ArchiveOverview>, std::string> {
        archive::ArchiveOverview overview;
        overview.rows = {{"case_timeline", Json{{"event", "判决生效，结案"}, {"date", "2024-09-30"}}}};
        return std::optional<archive::ArchiveOverview>(std::move(overview));
    };
    state.manage(sources);
    auto preview = call("archive_preview", {{"caseId", case_id}});
    ASSERT_TRUE(preview.ok()) << error_of(preview);
    // The date is taken over as a suggestion from the row, as no file here holds any recognised
    // text to offer one.
    EXPECT_EQ((*preview.json())["suggestedClosedOn"], "2024-09-30");
    // A failing overview read is the context's failure, for every archive command.
    sources->overview = [](db::Pool&, std::string_view, std::string_view)
        -> std::expected<std::optional<archive::ArchiveOverview>, std::string> { return std::unexpected("坏了"); };
    EXPECT_EQ(error_of(call("archive_preview", {{"caseId", case_id}})), "读取案件总览投影失败：坏了");
}


TEST_F(ArchiveMaterialCommands, ThePreviewReportsItsReadingProgress) {
    auto hub = std::make_shared<commands::EventHub>();
    std::vector<std::string> events;
    hub->subscribe([&](const std::string& name, const Json& p) {
        if (name == "archive-pack-progress") {
            // Stage, percent and message go into one string, so each step is compared whole and in
            // order.
            events.push_back(p["stage"].get<std::string>() + " " + std::to_string(p["percent"].get<int>()) + " " +
                             p["message"].get<std::string>());
        }
    });
    state.manage(hub);
    // 25 is enough to show the rhythm: the first material is reported, then each tenth after it,
    // 11 and 21, and finally the last.
    for (int i = 1; i <= 25; ++i) place("材料" + std::to_string(i) + ".pdf", "bytes " + std::to_string(i), "正文");
    seal(1);
    auto preview = call("archive_preview", {{"caseId", case_id}});
    ASSERT_TRUE(preview.ok()) << error_of(preview);
    // Reading takes the first 80 percent: 1 of 25 is 3.2, shown as 3; 11 of 25 is 35.2, shown as
    // 35; 21 of 25 is 67.2, shown as 67. A change in the number of materials above changes every
    // one of these lines.
    EXPECT_EQ(events, (std::vector<std::string>{"reading 0 正在读取案件与已有识别稿", "reading 3 正在核对已有识别稿：1 / 25",
                                                "reading 35 正在核对已有识别稿：11 / 25", "reading 67 正在核对已有识别稿：21 / 25",
                                                "reading 80 正在核对已有识别稿：25 / 25", "classifying 85 正在关联授权信息并分类材料",
                                                "preview_ready 100 材料分拣已完成"}));
    EXPECT_EQ((*preview.json())["links"].size(), 25u);
    EXPECT_TRUE((*preview.json())["warnings"].is_array());
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// Adds preprocessing jobs to the fixture. Their registry lives outside it and survives a test, so
// it is emptied before and after each one; a job left over could otherwise be found by the next.
class ArchivePreprocessCommands : public ArchiveMaterialCommands {
protected:
    void SetUp() override {
        ArchiveMaterialCommands::SetUp();
        archive::clear_live_preprocess_jobs();
    }
    void TearDown() override {
        // Comes before the base's TearDown, so no job is left while the database and the case
        // folder are taken away.
        archive::clear_live_preprocess_jobs();
        ArchiveMaterialCommands::TearDown();
    }
    archive::LivePreprocessJobHandle start_job() {
        // Registers a job directly and does no work, so each test decides by itself which stage
        // the job is in. The last argument is the number of materials that the progress reports as
        // its total.
        auto job = archive::register_preprocess_job(case_id, "plan-1", 1);
        EXPECT_TRUE(job) << (job ? "" : job.error().message);
        // A failed registration is reported above and gives null here.
        return job ? *job : nullptr;
    }
    // The key the run records for a listed material.
    std::string key_of(const Placed& p, const std::string& sha) {
        // The view, its revision and the other references exist only once the material is listed,
        // so seal() has to run before this.
        auto listed = list_accessible_case_materials(pool(), space, case_id);
        EXPECT_TRUE(listed);
        for (const AccessibleCaseMaterial& m : *listed) {
            // Matched by the link id and not by the path, as the link is what place() gave back.
            if (m.document_link_id == p.link_id) {
                // Six fields make the key. The digest is a parameter, so a test can build the key
                // of other content with everything else unchanged.
                return archive_source_key(p.relative_path, sha, m.source_view_id, m.source_view_revision,
                                          m.content_key, m.inventory_ref);
            }
        }
        // Marks the test as failed but lets it run on with an empty key.
        ADD_FAILURE() << "not listed: " << p.relative_path;
        return {};
    }
    static Json suggestion(const std::string& rel, const std::string& key) {
        return Json{{"relPath", rel}, {"container", "pdf"}, {"sourceKey", key}, {"spans", Json::array()}};
    }
    Json poll(const std::string& job_id) {
        // The blanks around both ids are deliberate: each poll also checks that they are trimmed.
        auto r = call("archive_preprocess_poll", Json{{"caseId", " " + case_id + " "}, {"jobId", " " + job_id + " "}});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->text());
        return r.ok() ? *r.json() : Json();
    }
};

TEST_F(ArchivePreprocessCommands, AWorkingJobIsAnsweredWithoutSuggestions) {
    const auto job = start_job();
    job->set_stage(archive::PreprocessStage::Reading);
    const Json answer = poll(job->job_id());
    EXPECT_EQ(answer["progress"]["stage"], "reading");
    EXPECT_EQ(answer["progress"]["jobId"], job->job_id());
    EXPECT_EQ(answer["progress"]["total"], 1);
    // Even an unfinished job has the member, as an empty list, so the window need not tell missing
    // from empty.
    EXPECT_EQ(answer["suggestions"], Json::array());
    EXPECT_EQ(answer.begin().key(), "progress");
}

TEST_F(ArchivePreprocessCommands, SuggestionsStandOnlyWhileTheirSourcesAreCurrent) {
    const Placed p = place("证据/证据.pdf", "%PDF-1.4 证据原件");
    seal(1);
    std::string upper_sha = p.sha;
    for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string key = key_of(p, p.sha);
    // Right path and right digest but another view, so only the comparison of the recognised
    // version can catch it.
    const std::string stale_view = archive_source_key(p.relative_path, p.sha, "other-view", 1, "ck", "inv");
    // Cuts the key at its last separator, which leaves five of the six fields.
    const std::string five_parts = key.substr(0, key.rfind('|'));
    // Everything fits the listing except the digest, which stands for an original that was edited
    // after the run.
    const std::string other_sha = key_of(p, std::string(64, 'f'));
    struct Case {
        const char* name;
        Json suggestion;
        std::string problem;  // empty: the suggestion stands
    };
    // The rows go from a key that holds to one broken field after another, each with its own
    // sentence. The digest is compared without regard to case, so capitals do not make a
    // suggestion stale.
    const Case cases[] = {
        {"current", suggestion(p.relative_path, key), ""},
        {"digest in capitals", suggestion(p.relative_path, key_of(p, upper_sha)), ""},
        {"moved away", suggestion("旧目录/证据.pdf", key), "旧目录/证据.pdf 已不在本案库存里。"},
        {"five fields", suggestion(p.relative_path, five_parts), "证据/证据.pdf 的来源身份不完整。"},
        {"another view", suggestion(p.relative_path, stale_view), "证据/证据.pdf 的原件或识别稿已换版。"},
        {"original changed", suggestion(p.relative_path, other_sha),
         "证据/证据.pdf 的原件内容在整理后被改过，旧建议不再适用。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = start_job();
        // The note and the group are planted so that a failed answer can show what it keeps and
        // what it drops.
        job->update_progress([](archive::PreprocessProgress& pr) {
            pr.notes = {"第一条说明"};
            pr.image_groups = Json::array({Json{{"groupId", "g"}}});
        });
        job->close(archive::PreprocessStage::Done, Json::array({c.suggestion}));
        const Json answer = poll(job->job_id());
        if (c.problem.empty()) {
            EXPECT_EQ(answer["progress"]["stage"], "done");
            EXPECT_EQ(answer["suggestions"].size(), 1u);
            continue;
        }
        // One stale source withdraws the whole result: suggestions and picture groups are emptied,
        // the job's own note stays, and the reason is added after it.
        EXPECT_EQ(answer["progress"]["stage"], "failed");
        EXPECT_EQ(answer["progress"]["finished"], true);
        EXPECT_EQ(answer["suggestions"], Json::array());
        EXPECT_EQ(answer["progress"]["imageGroups"], Json::array());
        EXPECT_EQ(answer["progress"]["notes"],
                  Json::array({"第一条说明", "来源或识别稿已经换版，本次整理结果不再发布，请重新整理：" + c.problem}));
        // The check is made for the answer at the time of the poll and is not written back, so the
        // outcome can differ from one poll to the next.
        EXPECT_EQ(job->stage(), archive::PreprocessStage::Done) << "the job itself keeps its result";
    }
}

TEST_F(ArchivePreprocessCommands, CancelAnswersForTheJobOfItsOwnCaseOnly) {
    const auto job = start_job();
    // A job of another case is answered as not found, which does not reveal that it exists. The
    // call itself succeeds, with cancelled set to false.
    auto wrong = call("archive_preprocess_cancel", Json{{"caseId", "another-case"}, {"jobId", job->job_id()}});
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ((*wrong.json())["note"], "找不到这个整理作业，可能已经结束或已过期清除。");
    EXPECT_EQ((*wrong.json())["cancelled"], false);
    auto first = call("archive_preprocess_cancel", Json{{"caseId", case_id + " "}, {"jobId", " " + job->job_id()}});
    ASSERT_TRUE(first.ok());
    // Comparing the dumped text fixes the order of the members along with their values.
    EXPECT_EQ(first.json()->dump(),
              Json({{"cancelled", true},
                    {"stage", "cancelled"},
                    {"remoteRevoked", false},
                    {"note", "已丢弃本机正在等待的请求。远端服务是否已经停止这次调用无法确认，可能仍会计费。"}})
                  .dump());
    // The token is what a running worker would look at, so the cancel must reach it and not only
    // change the stage.
    EXPECT_TRUE(job->cancel_token().is_cancelled());
    auto second = call("archive_preprocess_cancel", Json{{"caseId", case_id}, {"jobId", job->job_id()}});
    ASSERT_TRUE(second.ok());
    // A second cancel changes nothing and says so, naming the stage the job is already in.
    EXPECT_EQ((*second.json())["note"], "这个整理作业已经取消（cancelled），本次取消没有生效。");
    const Json polled = poll(job->job_id());
    EXPECT_EQ(polled["progress"]["stage"], "cancelled");
    EXPECT_EQ(polled["progress"]["finished"], true);
}

TEST_F(ArchiveMaterialCommands, PreflightListsWhatStillBlocksThePack) {
    const Json summary = {{"lawFirm", "某所"},     {"identity", ""}, {"claimsAndResult", ""}, {"fileTimeline", ""},
                          {"issues", "〔待确认〕"}, {"lessons", "无"}, {"archiveNote", ""},     {"retention", "short10"}};
    // Reasons are given for lt_4 and lt_7, so the third required category, lt_17, is the only one
    // left to block. They are written as an object from code to reason here.
    Json request = {{"kind", "litigation"},
                    {"assignments", Json::array()},
                    {"summary", summary},
                    {"closedOn", ""},
                    {"excludeReasons", {{"lt_4", "口头委托"}, {"lt_7", "无起诉状"}}}};
    auto answer = call("archive_preflight", {{"request", request}});
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    // All obstacles are listed at once, so the user can settle them in one go instead of one for
    // each attempt.
    EXPECT_EQ(*answer.json(), Json::array({"结案日期还没填，或不是有效日期。", "争点评价里还有〔待确认〕，请改成实际内容或“无”。",
                                           "判决书、裁定书、调解书、裁决书：材料缺失，请补充材料或填写缺失原因。"}));
    // Each of the three changes removes one of the sentences above, and the list ends up empty.
    request["closedOn"] = "2024-05-06";
    request["summary"]["issues"] = "无";
    request["excludeReasons"]["lt_17"] = "调解结案，调解书未送达";
    EXPECT_EQ(*call("archive_preflight", {{"request", request}}).json(), Json::array());
    // An empty date is an obstacle to report, but a missing member is a malformed request, refused
    // by its name.
    request.erase("closedOn");
    EXPECT_NE(error_of(call("archive_preflight", {{"request", request}})).find("closedOn"), std::string::npos);
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// The pack of a case with one PDF in the volume and the required
// categories explained away.
TEST_F(ArchiveMaterialCommands, PackRefusesAnUnfinishedSummaryAndPacksAFinishedPlan) {
    ASSERT_TRUE(pdf::testing::write_test_pdf(root / "证据.pdf", {{595, 842, "evidence page"}}));
    add_material("证据.pdf", "");
    seal(1);
    // Taken from the file on the disk, since the pack compares the plan's digests with what it
    // finds there.
    const std::string digest = *core::sha256_file_hex(root / "证据.pdf");
    const Json sources = Json::array({Json{{"relPath", "证据.pdf"}, {"contentSha256", digest}, {"sourceVerified", true},
                                           {"coverage", Json{{"kind", "file"}}}}});
    // Passed through the decoder, so the unit has the form that the commands themselves work with;
    // value() stops the test if the record is refused. The id is computed from the same sources
    // the unit carries, as the two must agree.
    const Json unit = archive::decode_archive_unit(Json{{"unitId", archive::compute_unit_id(sources).value()},
                                                        {"sources", sources},
                                                        {"code", "lt_9"},
                                                        {"confidence", 1},
                                                        {"reason", "manual"},
                                                        {"normalizedName", "证据"},
                                                        {"procedureStage", "first_instance"},
                                                        {"reviewState", "confirmed"},
                                                        {"sourceRole", "our"},
                                                        {"exclusionReason", ""}})
                          .value();
    // Complete except for two points left open on purpose, the closing date and the placeholder in
    // issues. The reasons are a list of code and reason pairs here, not an object as in the
    // preflight.
    Json request = {{"caseId", case_id},
                    {"kind", "litigation"},
                    {"closedOn", ""},
                    {"retention", "short10"},
                    {"summary", {{"lawFirm", "某所"}, {"identity", ""}, {"claimsAndResult", ""}, {"fileTimeline", ""},
                                 {"issues", "〔待确认〕"}, {"lessons", "无"}, {"archiveNote", ""}, {"retention", "short10"}}},
                    {"assignments", Json::array({Json{{"relPath", "证据.pdf"}, {"code", "lt_9"}, {"confidence", 1.0},
                                                      {"reason", "manual"}, {"normalizedName", "证据"},
                                                      {"procedureStage", "first_instance"}, {"categorySource", ""},
                                                      {"stageSource", ""}, {"suggestedStage", ""}}})},
                    {"excludeReasons", Json::array({Json{{"code", "lt_4"}, {"reason", "口头委托"}},
                                                     Json{{"code", "lt_7"}, {"reason", "被告代理"}},
                                                     Json{{"code", "lt_17"}, {"reason", "调解结案"}}})},
                    {"units", Json::array({unit})},
                    {"contentIdentities", Json::array({Json{{"relPath", "证据.pdf"}, {"contentSha256", digest}}})}};
    // Changed in a copy, so the request used further down keeps a known retention. Packing and
    // previewing must refuse it with the same words.
    Json unknown_retention = request;
    unknown_retention["retention"] = "forever";
    EXPECT_EQ(error_of(call("archive_pack", {{"request", unknown_retention}})),
              "归档请求的 retention 无效：不认识的取值「forever」");
    EXPECT_EQ(error_of(call("archive_preview_volume",
                            {{"caseId", case_id}, {"requestId", "r1"}, {"request", unknown_retention}})),
              "归档请求的 retention 无效：不认识的取值「forever」");
    // Two obstacles come back as one error, with a line break between them.
    EXPECT_EQ(error_of(call("archive_pack", {{"request", request}})),
              "结案日期还没填，或不是有效日期。\n争点评价里还有〔待确认〕，请改成实际内容或“无”。");
    // A refused pack has not even created its output folder.
    EXPECT_FALSE(fs::exists(root / "卷宗装订"));

    std::vector<std::string> events;
    auto hub = std::make_shared<commands::EventHub>();
    hub->subscribe([&](const std::string& name, const Json& payload) {
        if (name == "archive-pack-progress") events.push_back(payload["stage"].get<std::string>());
    });
    state.manage(hub);
    // With the two open points settled, the same request must go through; nothing else in it
    // changes.
    request["closedOn"] = "2024-05-06";
    request["summary"]["issues"] = "无";
    auto packed = call("archive_pack", {{"request", request}});
    ASSERT_TRUE(packed.ok()) << error_of(packed);
    const Json outcome = *packed.json();
    EXPECT_EQ(events.front(), "preparing");
    EXPECT_EQ(events.back(), "completed");
    const fs::path volume = outcome["finalPdf"].get<std::string>();
    // The finished volume lies directly in the output folder the answer names.
    EXPECT_EQ(volume.parent_path(), fs::path(outcome["outputDir"].get<std::string>()));
    // The page total is compared with the PDF as written, so a miscount in the answer cannot pass.
    EXPECT_EQ(pdf::object_page_count(volume).value_or(0), outcome["totalPages"].get<std::uint32_t>());
    EXPECT_EQ(outcome["generated"].size(), 8u);
    EXPECT_EQ(outcome["warnings"], Json::array());
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// A photo is bound as a picture page of the volume, not refused.
TEST_F(ArchiveMaterialCommands, PackBindsAPhotoAsAPicturePage) {
    // Four bytes for each of 60 by 40 pixels, all 200, a plain grey picture.
    std::vector<std::uint8_t> pixels(60 * 40 * 4, 200);
    auto png = extraction::encode_rgba_png(pixels, 60, 40);
    ASSERT_TRUE(png) << png.error();
    qm::testing::write_file(root / "现场照片.png", *png);
    add_material("现场照片.png", "");
    seal(1);
    const std::string digest = *core::sha256_file_hex(root / "现场照片.png");
    const Json sources = Json::array({Json{{"relPath", "现场照片.png"}, {"contentSha256", digest}, {"sourceVerified", true},
                                           {"coverage", Json{{"kind", "file"}}}}});
    const Json unit = archive::decode_archive_unit(Json{{"unitId", archive::compute_unit_id(sources).value()},
                                                        {"sources", sources},
                                                        {"code", "lt_9"},
                                                        {"confidence", 1},
                                                        {"reason", "manual"},
                                                        {"normalizedName", "现场照片"},
                                                        {"procedureStage", "first_instance"},
                                                        {"reviewState", "confirmed"},
                                                        {"sourceRole", "our"},
                                                        {"exclusionReason", ""}})
                          .value();
    // The same shape as a finished PDF plan. Only the source is a picture, so a refusal here could
    // only be about its format.
    const Json request = {
        {"caseId", case_id},
        {"kind", "litigation"},
        {"closedOn", "2024-05-06"},
        {"retention", "short10"},
        {"summary", {{"lawFirm", "某所"}, {"identity", ""}, {"claimsAndResult", ""}, {"fileTimeline", ""},
                     {"issues", "无"}, {"lessons", "无"}, {"archiveNote", ""}, {"retention", "short10"}}},
        {"assignments", Json::array({Json{{"relPath", "现场照片.png"}, {"code", "lt_9"}, {"confidence", 1.0},
                                          {"reason", "manual"}, {"normalizedName", "现场照片"},
                                          {"procedureStage", "first_instance"}, {"categorySource", ""},
                                          {"stageSource", ""}, {"suggestedStage", ""}}})},
        {"excludeReasons", Json::array({Json{{"code", "lt_4"}, {"reason", "口头委托"}},
                                                     Json{{"code", "lt_7"}, {"reason", "被告代理"}},
                                                     Json{{"code", "lt_17"}, {"reason", "调解结案"}}})},
        {"units", Json::array({unit})},
        {"contentIdentities", Json::array({Json{{"relPath", "现场照片.png"}, {"contentSha256", digest}}})}};
    auto packed = call("archive_pack", {{"request", request}});
    ASSERT_TRUE(packed.ok()) << error_of(packed);
    const Json outcome = *packed.json();
    EXPECT_EQ(outcome["warnings"], Json::array());
    EXPECT_EQ(pdf::object_page_count(outcome["finalPdf"].get<std::string>()).value_or(0),
              outcome["totalPages"].get<std::uint32_t>());
    // The original must be byte for byte the same after packing.
    EXPECT_EQ(*core::sha256_file_hex(root / "现场照片.png"), digest);
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// The path on the window's scheme of an address a preview answered.
std::string scheme_route(const Json& url) {
    const std::string text = url.is_string() ? url.get<std::string>() : std::string();
    // Records a failure for an address with another origin but still returns an empty route, so
    // that the test ends with a clear message instead of an exception.
    constexpr std::string_view kOrigin = "quillmark://localhost";
    EXPECT_TRUE(text.starts_with(kOrigin)) << text;
    return text.starts_with(kOrigin) ? text.substr(kOrigin.size()) : std::string();
}

// A case with a two-page PDF and a photo, planned as two units.
class VolumePreviewCommands : public ArchiveMaterialCommands {
protected:
    void SetUp() override {
        ArchiveMaterialCommands::SetUp();
        // The store keeps the current request and draft of a case between the commands, so it has
        // to be in the state before the first preview.
        state.manage(std::make_shared<archive::ArchiveVolumePreviewStore>());
        // Two pages here and one picture, three pages of material in all, are what the scan counts
        // and the start pages below are reckoned from.
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "证据.pdf", {{595, 842, "one"}, {595, 842, "two"}}));
        std::vector<std::uint8_t> pixels(50 * 30 * 4, 90);
        qm::testing::write_file(root / "照片.png", *extraction::encode_rgba_png(pixels, 50, 30));
        add_material("证据.pdf", "");
        add_material("照片.png", "");
        seal(1);
    }
    Json unit(const std::string& rel, const std::string& code, const std::string& review = "confirmed",
              const std::string& exclusion = "") {
        // The digest is read from the file at this moment, so a unit built after an edit would fit
        // the edited file.
        const Json sources = Json::array({Json{{"relPath", rel}, {"contentSha256", *core::sha256_file_hex(root / rel)},
                                               {"sourceVerified", true}, {"coverage", Json{{"kind", "file"}}}}});
        return archive::decode_archive_unit(Json{{"unitId", archive::compute_unit_id(sources).value()},
                                                 {"sources", sources},
                                                 {"code", code},
                                                 {"confidence", 1},
                                                 {"reason", "manual"},
                                                 {"normalizedName", rel},
                                                 {"procedureStage", "first_instance"},
                                                 {"reviewState", review},
                                                 {"sourceRole", "our"},
                                                 {"exclusionReason", exclusion}})
            .value();
    }
    Json request(Json units) const {
        // The closing date is empty, which a pack would refuse but a preview accepts and reports
        // as pending. Both files are always identified, even when the units use only one.
        return Json{{"caseId", case_id},
                    {"kind", "litigation"},
                    {"closedOn", ""},
                    {"retention", "short10"},
                    {"summary", {{"lawFirm", "某所"}, {"identity", ""}, {"claimsAndResult", ""}, {"fileTimeline", ""},
                                 {"issues", "无"}, {"lessons", "无"}, {"archiveNote", ""}, {"retention", "short10"}}},
                    {"assignments", Json::array()},
                    {"excludeReasons", Json::array()},
                    {"units", units},
                    {"contentIdentities",
                     Json::array({Json{{"relPath", "证据.pdf"}, {"contentSha256", *core::sha256_file_hex(root / "证据.pdf")}},
                                  Json{{"relPath", "照片.png"}, {"contentSha256", *core::sha256_file_hex(root / "照片.png")}}})}};
    }
    commands::CommandAnswer preview(const std::string& request_id, const Json& req) {
        // The case id goes in twice, beside the request and inside it, and the two are compared by
        // the command.
        return call("archive_preview_volume", {{"caseId", case_id}, {"requestId", request_id}, {"request", req}});
    }
};

TEST_F(VolumePreviewCommands, NearDuplicateScanOfTheCaseMaterials) {
    auto scan = [&](const Json& request) {
        return call("archive_scan_near_duplicates", {{"caseId", case_id}, {"request", request}});
    };
    auto answer = scan(Json::object());
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    const Json out = *answer.json();
    // Pages and pictures are counted apart: two pages of the PDF and one photo, hence three
    // fingerprints. A null cursor says that nothing is left for another run.
    EXPECT_EQ(out["checkedPages"], 2);
    EXPECT_EQ(out["checkedImages"], 1);
    EXPECT_EQ(out["nextCursor"], nullptr);
    ASSERT_EQ(out["fingerprints"].size(), 3u);
    EXPECT_EQ(out["fingerprints"][0]["contentSha256"], *core::sha256_file_hex(root / "照片.png"));
    // The next run compares with these fingerprints.
    auto again = scan(Json{{"prior", out["fingerprints"]}});
    // All three are reused, as neither file changed between the runs.
    ASSERT_TRUE(again.ok()) << error_of(again);
    EXPECT_EQ((*again.json())["reusedPrior"], 3);
    // A cursor needs a path and a page together; with the path alone the run would not know where
    // to go on.
    EXPECT_EQ(error_of(scan(Json{{"cursor", {{"relPath", "证据.pdf"}}}})), "查重请求无效：缺少字段 page");
}

TEST_F(VolumePreviewCommands, RefusalsBeforeAnyWork) {
    const Json full = request(Json::array({unit("证据.pdf", "lt_9")}));
    Json other = full;
    other["caseId"] = "another-case";
    struct Case {
        const char* name;
        std::string request_id;
        Json req;
        std::string answer;
    };
    // Where two things are wrong the earlier check answers: with no units and a blank id it is the
    // empty plan that is named. A blank made of one space counts as no id.
    const std::vector<Case> cases = {
        {"another case", "r1", other, "预览请求的案件与当前案件不一致"},
        {"no units, blank id", "", request(Json::array()), "当前计划还没有可预览的材料。请先整理材料再预览。"},
        {"blank request id", " ", full, "缺少预览请求标识，请重新打开预览"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(preview(c.request_id, c.req)), c.answer) << c.name;
}

// Only the plan's units count against its cap: a long summary is no reason
// to refuse the preview, a unit list over the cap is.
TEST_F(VolumePreviewCommands, ThePlanCapCountsTheUnitsOnly) {
    Json long_summary = request(Json::array({unit("证据.pdf", "lt_9")}));
    long_summary["kind"] = "criminal";  // ends the build at its first check
    // Far larger than any real summary. Getting the sentence about the kind proves that the size
    // check was already passed.
    long_summary["summary"]["lessons"] = std::string(8'500'000, 'x');
    EXPECT_EQ(error_of(preview("r1", long_summary)), "归档清单类型与当前案件类型不一致，请重新打开归档向导。");
    Json units = Json::array();
    for (int i = 0; i < 3; ++i) {
        Json u = unit("证据.pdf", "lt_9");
        // Three units of 3,000,000 characters make nine million in the list the cap does measure.
        // The text is added after the unit was decoded, so the decoder does not see it.
        u["exclusionReason"] = std::string(3'000'000, 'x');
        units.push_back(std::move(u));
    }
    EXPECT_EQ(error_of(preview("r2", request(units))), "计划过大，请缩小范围后预览");
}

// A request replaced while it waited for its turn ends as replaced before any
// work is done for it, even when the case could no longer be read.
TEST_F(VolumePreviewCommands, ARequestReplacedAtTheGateEndsBeforeAnyWork) {
    auto* store = state.get<archive::ArchiveVolumePreviewStore>();
    ASSERT_NE(store, nullptr);
    const Json req = request(Json::array({unit("证据.pdf", "lt_9")}));
    // Taken before the thread starts, so the first request is bound to wait at the gate.
    std::unique_lock gate(store->build_gate());
    std::string answer;
    // The loop after this waits until r1 is registered. Without it r2 could come first, and r1
    // would then replace it instead of being replaced.
    std::thread first([&] { answer = error_of(preview("r1", req)); });
    while (!store->is_current(case_id, "r1")) std::this_thread::yield();
    EXPECT_TRUE(store->begin(case_id, "r2").has_value());
    // If the waiting request read the case after all, it would answer the context sentence. The
    // expected answer therefore shows that it is checked for replacement first.
    exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    gate.unlock();
    // The thread writes into answer, so the string may only be read after the join.
    first.join();
    EXPECT_EQ(answer, "这份预览已经被更新的请求或取消取代，已丢弃");
}

TEST_F(VolumePreviewCommands, DraftIsReadRenderedAndClosed) {
    std::vector<Json> events;
    auto hub = std::make_shared<commands::EventHub>();
    hub->subscribe([&](const std::string& name, const Json& payload) {
        if (name == "archive-volume-preview-progress") events.push_back(payload);
    });
    state.manage(hub);
    // One unit is settled, and the other is both unclassified and pending, so it adds two of the
    // three notes expected below.
    const Json units = Json::array({unit("证据.pdf", "lt_9"), unit("照片.png", "unclassified", "pending")});
    auto answer = preview("r1", request(units));
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    const Json out = *answer.json();
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "sourcePath", "totalPages", "planFingerprint", "pending",
                                               "excludedUnits", "warnings", "toc", "coverage", "previewUrl"}));
    EXPECT_EQ(out["planFingerprint"].get<std::string>().size(), 64u);
    // What would block a pack is only listed here, and the draft is built all the same.
    EXPECT_EQ(out["pending"], Json::array({"1 件材料的类别还没确认，未算作已归档。",
                                           "1 件材料仍是待复核状态，预览内容可能还会变。",
                                           "结案日期还没填，草稿里的日期按空白处理。"}));
    ASSERT_EQ(out["toc"].size(), 2u);
    EXPECT_EQ(out["toc"][1]["pending"], true);
    // The first unit has two pages, so the second begins two pages later, whatever number of pages
    // stands before them.
    EXPECT_EQ(out["toc"][1]["startPage"].get<std::uint32_t>(), out["toc"][0]["startPage"].get<std::uint32_t>() + 2);
    EXPECT_EQ(out["coverage"]["originalSources"], 1);
    EXPECT_EQ(out["coverage"]["pendingSources"], 1);
    // One pending source is enough for the draft not to count as complete.
    EXPECT_EQ(out["coverage"]["draftComplete"], false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["stage"], "checking");
    EXPECT_EQ(events.back()["stage"], "binding");
    // While binding, the final number of pages is not known yet, so 0 is sent as the total.
    EXPECT_EQ(events.back()["totalPages"], 0);
    // The count ends with every page of the draft, the forms' included.
    EXPECT_EQ(events.back()["donePages"], out["totalPages"]);

    const std::string session = out["sessionId"];
    auto read = call("archive_read_volume_preview", {{"caseId", case_id}, {"sessionId", session}});
    ASSERT_TRUE(read.ok()) << error_of(read);
    const std::uint32_t total = out["totalPages"];
    auto page = [&](std::uint32_t n, std::uint32_t width) {
        return call("archive_render_volume_preview_page",
                    {{"caseId", case_id}, {"sessionId", session}, {"page", n}, {"targetWidth", width}});
    };
    // Page 0 and the page after the last are the two edges just outside the valid range from 1 to
    // the total.
    EXPECT_EQ(error_of(page(0, 800)), "页码无效。");
    EXPECT_EQ(error_of(page(total + 1, 800)),
              "页码超出草稿页数：第 " + std::to_string(total + 1) + " 页（共 " + std::to_string(total) + " 页）。");
    auto png = page(1, 100);
    ASSERT_TRUE(png.ok()) << error_of(png);
    const Json bytes = *png.json();
    ASSERT_GE(bytes.size(), 3u);
    // 137, 80 and 78 open the PNG signature, so the page arrives as a picture made of byte
    // numbers.
    EXPECT_EQ(bytes[0], 137);
    EXPECT_EQ(bytes[1], 80);
    EXPECT_EQ(bytes[2], 78);

    const fs::path draft = out["sourcePath"].get<std::string>();
    EXPECT_TRUE(fs::exists(draft));
    // The window loads the draft from its own address on the scheme.
    const std::string route = scheme_route(out["previewUrl"]);
    // The route is served with the draft's exact bytes and as a PDF.
    auto served = allowed->serve(route, "GET", std::nullopt);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "application/pdf");
    EXPECT_EQ(served.body, *core::read_file(draft));
    // Closing another request's preview leaves it; the owner's close ends it.
    EXPECT_TRUE(call("archive_close_volume_preview", {{"caseId", case_id}, {"requestId", "r0"}}).ok());
    EXPECT_TRUE(call("archive_read_volume_preview", {{"caseId", case_id}, {"sessionId", session}}).ok());
    EXPECT_TRUE(call("archive_close_volume_preview", {{"caseId", case_id}, {"requestId", "r1"}, {"sessionId", session}}).ok());
    EXPECT_EQ(error_of(call("archive_read_volume_preview", {{"caseId", case_id}, {"sessionId", session}})),
              "整卷预览已失效，请重新预览");
    // Closing ends all three ways to the draft: the session, the file on the disk and the address.
    EXPECT_FALSE(fs::exists(draft));
    EXPECT_EQ(allowed->serve(route, "GET", std::nullopt).status, 404);
}

TEST_F(VolumePreviewCommands, ANewerRequestReplacesTheOlderDraft) {
    const Json req = request(Json::array({unit("证据.pdf", "lt_9"), unit("照片.png", "lt_10")}));
    auto first = preview("r1", req);
    ASSERT_TRUE(first.ok()) << error_of(first);
    auto second = preview("r2", req);
    ASSERT_TRUE(second.ok()) << error_of(second);
    // The first session, its file and its address are all gone as soon as the second preview
    // stands, without any close call.
    EXPECT_EQ(error_of(call("archive_read_volume_preview", {{"caseId", case_id}, {"sessionId", (*first.json())["sessionId"]}})),
              "整卷预览已失效，请重新预览");
    EXPECT_FALSE(fs::exists((*first.json())["sourcePath"].get<std::string>()));
    EXPECT_EQ(allowed->serve(scheme_route((*first.json())["previewUrl"]), "GET", std::nullopt).status, 404);
    EXPECT_EQ(allowed->serve(scheme_route((*second.json())["previewUrl"]), "GET", std::nullopt).status, 200);
    EXPECT_TRUE(call("archive_read_volume_preview", {{"caseId", case_id}, {"sessionId", (*second.json())["sessionId"]}}).ok());
    // The fingerprint follows from the plan alone: two requests with different ids but the same
    // plan agree.
    EXPECT_EQ((*first.json())["planFingerprint"], (*second.json())["planFingerprint"]);
    // Closing works without a session id too, for a window that knows only its own request.
    EXPECT_TRUE(call("archive_close_volume_preview", {{"caseId", case_id}, {"requestId", "r2"}}).ok());
}


// Pictures are paired as near duplicates only when their picture hashes are
// close as well as their texts: a lightly touched copy is, a different
// picture with the same kind of text and a file that does not decode are not.
TEST_F(ArchiveMaterialCommands, ThePreviewPairsPicturesByTheirHashes) {
    // Draws a square that is dark on the left or on the top half. The two patterns are clearly
    // different pictures, while touch shifts the dark grey by a few steps and changes the bytes
    // without changing what one sees.
    auto png = [](bool split_left_right, int touch) {
        std::vector<std::uint8_t> rgba(64 * 64 * 4, 255);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const bool dark = split_left_right ? x < 32 : y < 32;
                // Only the three colour channels are set; the fourth keeps 255, so the picture
                // stays opaque.
                for (int c = 0; c < 3; ++c) rgba[(y * 64 + x) * 4 + c] = dark ? static_cast<std::uint8_t>(20 + touch) : 230;
            }
        auto encoded = extraction::encode_rgba_png(rgba, 64, 64);
        EXPECT_TRUE(encoded.has_value());
        return encoded.value_or("");
    };
    struct Case {
        const char* folder;
        std::string second;
        bool paired;
    };
    const std::vector<Case> cases = {{"alike", png(true, 3), true},
                                     {"different", png(false, 0), false},
                                     {"undecodable", "not a picture", false}};
    for (std::size_t n = 0; n < cases.size(); ++n) {
        // Both files of a folder share this text, so only the picture can keep them apart. Between
        // folders the amounts differ, 100元, 200元 and 300元, which matters because the first picture
        // is the same in all three.
        const std::string text = "收据" + std::to_string(n) + "\n金额：" + std::to_string(n + 1) + "00元\n收款人：张" +
                                 std::to_string(n);
        place(std::string(cases[n].folder) + "/一.png", png(true, 0), text);
        place(std::string(cases[n].folder) + "/二.png", cases[n].second, text);
    }
    seal(1);
    auto answer = call("archive_preview", {{"caseId", case_id}});
    ASSERT_TRUE(answer.ok()) << error_of(answer);
    std::vector<std::string> pairs;
    for (const Json& p : (*answer.json())["imageNearDuplicates"]) {
        pairs.push_back(p["left"].get<std::string>() + " | " + p["right"].get<std::string>() + " | " +
                        p["reason"].get<std::string>() + " | " + (p["relatedOnly"].get<bool>() ? "related" : "alike"));
    }
    // The whole list is compared, so a pair formed across two folders would fail the test as well.
    EXPECT_EQ(pairs, (std::vector<std::string>{
                         "alike/一.png | alike/二.png | 画面哈希接近，且正文特征接近，仍需对照原图，不能自动排除 | alike"}));
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

TEST_F(ArchiveMaterialCommands, ArchiveCommandsCheckTheirArgumentsAndSayTheToolsAreMissing) {
    // The file a.pdf does not exist in either of the first two cases. The digest in capitals is
    // refused first, and only a well-formed one gets as far as the search for the file.
    const std::tuple<std::string, Json, std::string> cases[] = {
        {"archive_source_pages", Json{{"caseId", case_id}, {"relPath", "a.pdf"}, {"expectedSha256", std::string(64, 'A')}},
         "来源摘要无效。"},
        {"archive_source_pages", Json{{"caseId", case_id}, {"relPath", "a.pdf"}, {"expectedSha256", std::string(64, 'a')}},
         "找不到材料：a.pdf"},
        {"archive_preprocess_poll", Json{{"caseId", case_id}, {"jobId", "job-1"}},
         "找不到这个整理作业，可能已经结束或已随程序重启清除。"},
    };
    for (const auto& [name, args, text] : cases) {
        auto r = call(name, args);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error()->text(), text) << name;
    }
    // The sorting preview is there now.
    auto preview = call("archive_preview", Json{{"caseId", case_id}});
    ASSERT_TRUE(preview.ok()) << preview.error()->text();
    EXPECT_EQ((*preview.json())["caseId"], case_id);
}

}  // namespace
}  // namespace qm::material_access
