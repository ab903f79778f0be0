// The session catalogue and its commands over a database, data home and
// documents folder of each test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/store.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

using testing::IndependentPiFixture;
using testing::kT;
namespace fs = std::filesystem;

// The risk acknowledgement is not given here. Most of these tests put rows in through the store or
// the fixture helpers, and one that goes through the creating commands calls acknowledge() itself.
class SessionStoreTest : public IndependentPiFixture {};
class SessionCommandsTest : public IndependentPiFixture {
protected:
    // The base set-up has to run first, since acknowledging works on the settings it prepares.
    // With this done, a refusal in these tests comes from the check under test and not from the
    // risk prompt.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        acknowledge();
    }
    // Matches by substring, so whatever stands before or after the text in a log line does not
    // matter. A hit says that some recent line holds the text, not how often or by which call.
    bool log_has(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
};

// The fixture brings one personal data space and the insert adds a second. Risk is acknowledged
// beforehand, so a creating command that fails cannot be failing for want of that. Guessing
// between two spaces would put sessions in the wrong one, hence the count of zero afterwards.
TEST_F(SessionStoreTest, EveryCommandRefusesWhenThePersonalDataSpaceIsNotUnique) {
    acknowledge();
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() + "', 'personal', '" + kT + "')");
    const std::string twice = "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录";
    EXPECT_EQ(resolve_personal_data_space(database()).error(), twice);
    EXPECT_EQ(error_of(call("independent_pi_list_sessions", core::Json::object())), twice);
    EXPECT_EQ(error_of(call("independent_pi_create_chat_session", core::Json::object())), twice);
    EXPECT_EQ(error_of(call("independent_pi_create_session", {{"cwdPath", (base / "work").string()}})), twice);
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 0);

    // No space at all is told apart from two spaces by its own message. The session table was just
    // shown to be empty, so no session row is left pointing at the space that goes.
    db::testing::exec_unguarded(database(), "", "DELETE FROM execution_principals; DELETE FROM data_spaces");
    EXPECT_EQ(error_of(call("independent_pi_list_sessions", core::Json::object())), "当前没有可用的个人 DataSpace");
}

// The last check uses the right session id with a random data space. It gets the plain not-found
// text, so a lookup must always pass the owning space along with the id.
TEST_F(SessionStoreTest, AnInsertedSessionLoadsOnlyInItsOwnDataSpace) {
    auto made = insert_independent_pi_session(database(), space, "合同审查", "/srv/work", "", std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->created_at, made->updated_at);
    // Times are written with a numeric UTC offset, the form the literals in the list test have
    // too, and not with a trailing Z.
    EXPECT_TRUE(made->created_at.ends_with("+00:00"));
    auto loaded = load_independent_pi_session(database(), space, made->id);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->title, "合同审查");
    EXPECT_EQ(loaded->session_file, "");
    EXPECT_FALSE(loaded->pinned);
    EXPECT_FALSE(loaded->archived);
    EXPECT_FALSE(loaded->case_id);
    EXPECT_EQ(load_independent_pi_session(database(), core::new_uuid_v4(), made->id).error(), "找不到这个独立 Pi 会话");
}

// The January session leads only because it is pinned. March follows, and the two February
// sessions share one time, so the id decides: the one starting with ffffffff comes before the one
// starting with 00000000.
TEST_F(SessionStoreTest, TheListPutsPinnedFirstThenNewestThenLargerIdAndLeavesScopedSessionsOut) {
    const fs::path cwd = base / "work";
    const std::string old_pinned = insert_session(cwd, "2026-01-01T00:00:00+00:00", true);
    const std::string newest = insert_session(cwd, "2026-03-01T00:00:00+00:00");
    const std::string tie_small = insert_session(cwd, "2026-02-01T00:00:00+00:00", false, false,
                                                 "00000000-0000-4000-8000-000000000001");
    const std::string tie_large = insert_session(cwd, "2026-02-01T00:00:00+00:00", false, false,
                                                 "ffffffff-0000-4000-8000-000000000001");
    const std::string archived = insert_session(cwd, kT, false, true);
    // April is later than every other unpinned date here, so a bound session that slipped through
    // the filter would show up ahead of the March one and break the comparison.
    bind_diligence(insert_session(cwd, "2026-04-01T00:00:00+00:00"));
    bind_bankruptcy(insert_session(cwd, "2026-04-01T00:00:00+00:00"));
    // Both archived and bound, so it must be missing from the archived list as well. If the scope
    // filter covered the open list alone, the size below would be 2 and not 1.
    const std::string scoped_archived = insert_session(cwd, kT, false, true);
    bind_diligence(scoped_archived);

    auto rows = list_session_rows(database(), space, false);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{old_pinned, newest, tie_large, tie_small}));

    auto shown = json_of(call("independent_pi_list_sessions", {{"archived", true}}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["id"], archived);
    // Leaving the argument out means open sessions only: the same four ids as above, without the
    // archived one.
    EXPECT_EQ(json_of(call("independent_pi_list_sessions", core::Json::object())).size(), 4u);
}

TEST_F(SessionStoreTest, TheViewShowsTheLinkedCaseAndWhetherItCanStillBeUsed) {
    const std::string live = insert_case("王五合同纠纷");
    const std::string closed = insert_case("李四离婚案", true);
    struct Case {
        std::optional<std::string> case_id;
        core::Json title;
        bool available;
    };
    // The four states of a link. An archived case still gives its title but is not available, an
    // id with no case behind it gives a null title, and a session without a case gives null for
    // both id and title.
    const std::vector<Case> cases = {
        {live, "王五合同纠纷", true},
        {closed, "李四离婚案", false},
        {core::new_uuid_v4(), nullptr, false},
        {std::nullopt, nullptr, false},
    };
    for (const auto& c : cases) {
        auto made = insert_independent_pi_session(database(), space, "t", "/srv", "", c.case_id);
        ASSERT_TRUE(made);
        const core::Json view = session_view_json(attach_linked_case_summary(database(), *made, true));
        EXPECT_EQ(view["caseTitle"], c.title);
        EXPECT_EQ(view["caseAvailable"], c.available);
        // The stored id is shown even when no such case exists, as in the third row. A reader of
        // the view has to go by caseAvailable, not by caseId being set.
        EXPECT_EQ(view["caseId"], c.case_id ? core::Json(*c.case_id) : core::Json(nullptr));
        EXPECT_TRUE(view["running"].get<bool>());
    }
    auto made = insert_independent_pi_session(database(), space, "t", "/srv", "", std::nullopt);
    std::vector<std::string> keys;
    const core::Json view = session_view_json(attach_linked_case_summary(database(), *made, false));
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    // The expected order is not alphabetical, so this also relies on core::Json keeping keys in
    // the order they were put in. Adding or moving a field in the view means changing this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "dataSpaceId", "title", "cwdPath", "sessionFile", "pinned", "archived",
                                              "caseId", "createdAt", "updatedAt", "running", "caseTitle",
                                              "caseAvailable"}));
}

TEST_F(SessionStoreTest, TheSideTablesRefuseRowsTheirChecksForbid) {
    const std::string session = insert_session(base / "work");
    // Only the reason and the image count vary between calls, and each row gets a new id, so one
    // insert cannot collide with another. The result is whether the database took the row.
    const auto insert_failed = [&](const std::string& reason, int images) {
        auto conn = database().acquire();
        auto done = (*conn)->execute(
            "INSERT INTO independent_pi_failed_sends (id, session_id, data_space_id, request_id, content, image_count, "
            "failure_reason, created_at) VALUES (?1, ?2, ?3, 'r', 'c', ?4, ?5, ?6)",
            core::new_uuid_v4(), session, space, images, reason, std::string(kT));
        return done.has_value();
    };
    EXPECT_FALSE(insert_failed("", 0));
    EXPECT_FALSE(insert_failed(std::string(2001, 'x'), 0));
    EXPECT_FALSE(insert_failed("reason", -1));
    // 2000 characters is the longest reason let in, 2001 the first refused. This accepted row has
    // the same fixed columns as the refused ones, which shows that those failed on the reason or
    // the count.
    EXPECT_TRUE(insert_failed(std::string(2000, 'x'), 2));
}

TEST_F(SessionStoreTest, ScopeIsReadBankruptcyFirstAndBoundSessionsAreNotVerifiedYet) {
    const std::string free = insert_session(base / "work");
    const std::string diligence = insert_session(base / "work");
    bind_diligence(diligence);
    const std::string bankruptcy = insert_session(base / "work");
    bind_bankruptcy(bankruptcy);
    // Diligence is bound last here, yet the session reads as a bankruptcy task. The order of
    // reading decides, not the order of binding.
    const std::string both = insert_session(base / "work");
    bind_bankruptcy(both);
    bind_diligence(both);

    EXPECT_EQ(load_scoped_session(database(), free).value(), SessionScopeKind::None);
    // value() throws if there is an error, so this asks for two things: the lookup succeeded, and
    // there is no scope in it. A free session is a success with nothing inside, a bound one is an
    // error here.
    EXPECT_FALSE(resolve_session_scope(database(), free).value());
    EXPECT_EQ(load_scoped_session(database(), diligence).value(), SessionScopeKind::Diligence);
    EXPECT_EQ(resolve_session_scope(database(), diligence).error(), "暂时无法核对尽调项目的 Agent 会话，请稍后重试。");
    EXPECT_EQ(load_scoped_session(database(), bankruptcy).value(), SessionScopeKind::BankruptcyTask);
    EXPECT_EQ(resolve_session_scope(database(), bankruptcy).error(), "无法核对专项会话绑定。");
    EXPECT_EQ(load_scoped_session(database(), both).value(), SessionScopeKind::BankruptcyTask);
}

TEST_F(SessionCommandsTest, CreationNeedsTheCurrentAcknowledgement) {
    // Removes what SetUp put in the settings file. The next command already sees the change, so
    // the acknowledgement is not held from an earlier read.
    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.independent_pi_acknowledgement.reset();
        return {};
    }));
    EXPECT_EQ(error_of(call("independent_pi_create_chat_session", core::Json::object())),
              "请先确认风险：独立 Pi 可以改你电脑里几乎所有材料");
    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        // An acknowledgement is present but is not the current one, and that gets its own message,
        // asking the user to confirm again and not for the first time.
        s.independent_pi_acknowledgement = settings::IndependentPiAcknowledgement{"0.5.1", "2026-01-01", kT};
        return {};
    }));
    EXPECT_EQ(error_of(call("independent_pi_create_session", {{"cwdPath", (base / "work").string()}})),
              "风险声明已更新，请重新确认后再使用独立 Pi Agent");
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 0);
}

TEST_F(SessionCommandsTest, ChatSessionsLiveInTheDefaultWorkspaceAndABlankTitleIsTheDefault) {
    const fs::path workspace = base / "Documents" / "卷宗台" / "Agent工作区";
    // No folder is passed: a chat session takes the default workspace, which exists as a folder
    // once the call is done. Its title is trimmed, and three blanks trim to nothing and so become
    // the default title.
    auto chat = json_of(call("independent_pi_create_chat_session", {{"title", "   "}}));
    EXPECT_EQ(chat["title"], "新会话");
    EXPECT_EQ(chat["cwdPath"], workspace.string());
    EXPECT_TRUE(fs::is_directory(workspace));
    EXPECT_EQ(chat["sessionFile"], "");
    EXPECT_FALSE(chat["running"].get<bool>());

    auto titled = json_of(call("independent_pi_create_chat_session", {{"title", "  起诉状  "}}));
    EXPECT_EQ(titled["title"], "起诉状");

    // A free session keeps the title exactly, blanks included.
    auto free = json_of(call("independent_pi_create_session", {{"cwdPath", (base / "work").string()}, {"title", "  "}}));
    EXPECT_EQ(free["title"], "  ");
    // For a free session the default title stands in for an absent title only; the blank one above
    // was given and therefore stays.
    auto untitled = json_of(call("independent_pi_create_session", {{"cwdPath", (base / "work").string()}}));
    EXPECT_EQ(untitled["title"], "新会话");
}

// A documents folder made by an earlier build under the old folder name
// keeps its Agent working folder: chats go on in it.
TEST_F(SessionCommandsTest, AnAgentWorkspaceMadeUnderTheEarlierFolderNameIsKept) {
    const fs::path earlier = base / "Documents" / "vuzIdo" / "Agent工作区";
    fs::create_directories(earlier);
    // The stream is a temporary and closes at the end of this statement, so the draft is on disk
    // before the first command looks for a workspace.
    std::ofstream(earlier / "起诉状草稿.md") << "原告：张三";
    auto chat = json_of(call("independent_pi_create_chat_session", {{"title", "续写"}}));
    EXPECT_EQ(chat["cwdPath"], earlier.string());
    // The folder under the present name must not be made beside the earlier one, or the user's
    // work would be spread over two places.
    EXPECT_FALSE(fs::exists(base / "Documents" / "卷宗台"));
    // The earlier folder typed by hand with a slash at its end is stored without it, so it
    // compares equal to the path the chat session got.
    auto typed = json_of(call("independent_pi_create_session", {{"cwdPath", earlier.string() + "/"}}));
    EXPECT_EQ(typed["cwdPath"], earlier.string());
    EXPECT_TRUE(fs::exists(earlier / "起诉状草稿.md"));
}

TEST_F(SessionCommandsTest, TheDefaultWorkspaceIsKnownInOtherSpellingsButNotInAnotherLetterCase) {
    const fs::path workspace = base / "Documents" / "卷宗台" / "Agent工作区";
    // Nothing of it exists yet, not even the documents folder.
    fs::remove_all(base / "Documents");
    // Two blanks in front, a backslash and a blank behind. On a POSIX file system a backslash is
    // an ordinary character in a name, so this path names no real folder; it is accepted because
    // it is recognised as the default workspace, which is then created and stored in its plain
    // spelling.
    auto spelled = json_of(call("independent_pi_create_session", {{"cwdPath", "  " + workspace.string() + "\\ "}}));
    EXPECT_EQ(spelled["cwdPath"], workspace.string());
    EXPECT_TRUE(fs::is_directory(workspace));
    // The workspace exists by now, but this spelling is not recognised as it. It is treated as any
    // other folder, and those have to exist already; they are not created.
    std::string upper = (base / "Documents" / "卷宗台" / "AGENT工作区").string();
    EXPECT_EQ(error_of(call("independent_pi_create_session", {{"cwdPath", upper}})), "工作目录不存在");
}

TEST_F(SessionCommandsTest, WorkingFoldersAreCheckedInOrder) {
    const fs::path file = base / "work" / "a.txt";
    std::ofstream(file) << "x";
    struct Case {
        std::string cwd, text;
    };
    // Several inputs would fail more than one check: blanks are not an absolute path either, and
    // the path with a NUL does not exist. The text shows which check came first. The length 8
    // keeps the NUL and the b after it; without it the string would end after the six characters
    // of /tmp/a.
    const std::vector<Case> cases = {
        {"   ", "请先选择工作目录，不会默认用家目录或根目录"},
        {std::string("/tmp/a\0b", 8), "工作目录路径无效"},
        {"work", "请选择一个已存在的绝对路径作为工作目录，不会默认用家目录或根目录"},
        {(base / "missing").string(), "工作目录不存在"},
        {file.string(), "工作目录必须是文件夹"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call("independent_pi_create_session", {{"cwdPath", c.cwd}})), c.text) << c.cwd;
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 0);
}

// The folders are created before the calls because a missing one would be refused as missing and
// prove nothing about the data roots. The root itself counts as inside, and so does the root of
// the Dev variant, whichever variant is running.
TEST_F(SessionCommandsTest, AFolderInsideEitherDataRootIsRefusedAlsoThroughALink) {
    const std::string refused =
        "工作目录不能选在卷宗台自己的数据目录里（那里是卷宗台的数据库、识别稿和加密凭据）。请选一个你自己的资料文件夹";
    const fs::path inside = data_root / "v5";
    fs::create_directories(inside);
    const fs::path link = base / "work" / "看起来无害";
    // The link lies in an ordinary work folder and its own path has nothing of the data root in
    // it, so comparing the path as typed would let it pass. It must be resolved first.
    fs::create_directory_symlink(data_root, link);
    auto dev_root = base::resolve_app_data_root(base::AppVariant::Dev);
    ASSERT_TRUE(dev_root);
    fs::create_directories(*dev_root / "logs");
    for (const fs::path& cwd : {inside, link, data_root, *dev_root / "logs"}) {
        EXPECT_EQ(error_of(call("independent_pi_create_session", {{"cwdPath", cwd.string()}})), refused) << cwd;
    }
    EXPECT_TRUE(log_has("[independent-pi] cwd 被拒：落在卷宗台数据目录内 category=app_data_root"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 0);
}

TEST_F(SessionCommandsTest, ACaseSessionWorksInTheCaseOriginalsFolder) {
    const fs::path originals = base / "work" / "原件";
    fs::create_directories(originals);
    const std::string live = insert_case("王五合同纠纷");
    add_material_root(live, originals);
    // The id is sent with blanks around it and comes back trimmed. The working folder is not an
    // argument; it comes from the material root registered for the case.
    auto made = json_of(call("independent_pi_create_case_session", {{"caseId", "  " + live + " "}}));
    EXPECT_EQ(made["cwdPath"], originals.string());
    EXPECT_EQ(made["caseId"], live);
    EXPECT_EQ(made["caseTitle"], "王五合同纠纷");
    EXPECT_TRUE(made["caseAvailable"].get<bool>());
    EXPECT_EQ(made["title"], "新会话");

    // This case gets a folder that exists, so its refusal can only come from being archived.
    const std::string archived = insert_case("旧案", true);
    add_material_root(archived, originals);
    const std::string no_root = insert_case("无原件");
    const std::string moved = insert_case("搬走了");
    // This path is registered but never made on disk, as after a move or rename. It has to read
    // differently from a case with no folder registered at all.
    add_material_root(moved, base / "work" / "已移走");
    struct Case {
        std::string id, text;
    };
    const std::vector<Case> cases = {
        {archived, "这个案件不存在或已归档，不能添加"},
        {core::new_uuid_v4(), "这个案件不存在或已归档，不能添加"},
        {"  ", "这个案件不存在或已归档，不能添加"},
        {no_root, "这个案件还没有登记原件文件夹，不能添加。请先在案件页选好原件文件夹"},
        {moved, "这个案件的原件文件夹找不到了（可能被移动或改名），请先在案件页重新指定后再添加"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call("independent_pi_create_case_session", {{"caseId", c.id}})), c.text) << c.id;
        EXPECT_TRUE(log_has("[independent-pi] operation=create_case_session failed: " + c.text));
    }
    // The one row is from the successful call at the top; none of the five refusals left one
    // behind.
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 1);
}

TEST_F(SessionCommandsTest, TheWorkingFolderCannotMoveWhileATurnRunsOrForABoundSession) {
    const std::string session = insert_session(base / "work");
    const fs::path other = base / "other";
    fs::create_directories(other);
    // The run is a null pointer, so the refusal goes by the session id being a key in the map, not
    // by anything in the run.
    runtime->active_runs.emplace(session, nullptr);
    EXPECT_EQ(error_of(call("independent_pi_update_cwd", {{"sessionId", session}, {"cwdPath", other.string()}})),
              "正在运行时不能改工作目录");
    // The stored time is still the fixture's, which shows that the refusal came before any write
    // to the row.
    EXPECT_EQ(text("SELECT updated_at FROM independent_pi_sessions WHERE id = " + q(session)), std::string(kT));
    runtime->active_runs.clear();

    auto moved = json_of(call("independent_pi_update_cwd", {{"sessionId", session}, {"cwdPath", other.string()}}));
    EXPECT_EQ(moved["cwdPath"], other.string());
    EXPECT_NE(moved["updatedAt"], kT);
    EXPECT_EQ(error_of(call("independent_pi_update_cwd", {{"sessionId", core::new_uuid_v4()}, {"cwdPath", other.string()}})),
              "找不到这个独立 Pi 会话");

    // No turn is running for this session, so what stops the move is the scope check, and its
    // message reaches the caller unchanged.
    const std::string bound = insert_session(base / "work");
    bind_bankruptcy(bound);
    EXPECT_EQ(error_of(call("independent_pi_update_cwd", {{"sessionId", bound}, {"cwdPath", other.string()}})),
              "无法核对专项会话绑定。");
}

TEST_F(SessionCommandsTest, BinaryReadsStopAtTwentyMebibytesAndOnlyForPreviewKinds) {
    const fs::path cwd = base / "work";
    const std::string session = insert_session(cwd);
    // 20 MiB is 20 × 1024 × 1024 = 20,971,520 bytes. A file of just that size is still read; one
    // byte more is refused.
    write_file(cwd / "exact.pdf", 20'971'520);
    write_file(cwd / "big.pdf", 20'971'521);
    write_file(cwd / "note.TXT", 3);
    write_file(cwd / "photo.HEIC", 5);
    fs::create_directories(cwd / "folder.pdf");
    write_file(base / "outside.pdf", 5);

    auto exact = call("independent_pi_read_binary_file", {{"sessionId", session}, {"path", "exact.pdf"}});
    ASSERT_TRUE(exact.ok()) << exact.body();
    EXPECT_EQ(exact.body().size(), 20'971'520u);
    // A capital extension is accepted, and so is a leading "./" in the form that is not exact. The
    // body is the raw file content, not JSON.
    auto photo = call("independent_pi_read_binary_file", {{"sessionId", session}, {"path", "./photo.HEIC"}});
    ASSERT_TRUE(photo.ok()) << photo.body();
    EXPECT_EQ(photo.body(), "xxxxx");
    // The exact form joins a relative path to the working folder.
    auto joined = call("independent_pi_read_binary_file", {{"sessionId", session}, {"path", "photo.HEIC"}, {"exactPath", true}});
    ASSERT_TRUE(joined.ok()) << joined.body();

    struct Case {
        std::string path;
        bool exact;
        std::string text;
    };
    // A folder named like a PDF gets past the kind check and fails on being a folder. Climbing out
    // with ".." is reported as outside the working folder in the plain form, but in the exact form
    // ".." makes the path itself invalid. An absolute path in the exact form is still held to the
    // working folder.
    const std::vector<Case> cases = {
        {"big.pdf", false, "文件超过 20 MB，请用系统打开查看"},
        {"note.TXT", false, "预览只支持 Word、图片、表格、PDF 或网页文件"},
        {"folder.pdf", false, "只能预览文件，不能预览文件夹"},
        {"../outside.pdf", false, "只能读取本会话工作目录内的文件"},
        {(base / "outside.pdf").string(), true, "只能读取本会话工作目录内的文件"},
        {"none.pdf", true, "文件不存在或不可读"},
        {"sub/../exact.pdf", true, "文件路径无效"},
        {"none.pdf", false, "文件不存在或不可读"},
        {"", false, "文件路径无效"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call("independent_pi_read_binary_file",
                                {{"sessionId", session}, {"path", c.path}, {"exactPath", c.exact}})),
                  c.text)
            << c.path;
}

TEST_F(SessionCommandsTest, OnlyAPdfOfAFreeSessionIsAllowedForPreview) {
    const fs::path cwd = base / "work";
    const std::string session = insert_session(cwd);
    write_file(cwd / "起诉状.docx", 4);
    write_file(cwd / "证据.PDF", 4);
    EXPECT_EQ(error_of(call("independent_pi_allow_preview_asset", {{"sessionId", session}, {"path", "起诉状.docx"}})),
              "预览只支持 PDF 文件");
    // The extension counts in capitals too. A Word file, which the binary read names among its
    // kinds, is refused here because only PDF has this kind of preview.
    auto allowed_pdf = json_of(call("independent_pi_allow_preview_asset", {{"sessionId", session}, {"path", "证据.PDF"}}));
    EXPECT_EQ(allowed_pdf["path"], (cwd / "证据.PDF").string());
    const std::string url = allowed_pdf["assetUrl"].get<std::string>();
    EXPECT_TRUE(url.starts_with("/material-original/")) << url;
    // Serving the returned address gives the file's four bytes, so the command has entered the
    // file in the fixture's list and not merely built an address.
    EXPECT_EQ(allowed->serve(url, "GET", std::nullopt).body, "xxxx");

    const std::string diligence = insert_session(cwd);
    // Same folder and same PDF as the call that was just allowed; the binding alone turns it into
    // a refusal.
    bind_diligence(diligence);
    EXPECT_EQ(error_of(call("independent_pi_allow_preview_asset", {{"sessionId", diligence}, {"path", "证据.PDF"}})),
              "专项 PDF 请使用经会话核验的临时预览");
}

}  // namespace
}  // namespace qm::independent_pi
