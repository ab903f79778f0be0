/*
 * Checks the window's decisions as plain calls, then the registered commands through a command
 * table, with no window made. The first group feeds arguments, paths, headers and JSON to the
 * functions and compares whole results, refusal texts included. The start-folder test works on a
 * temporary folder tree and changed environment variables, and the case-folder test on a database
 * fixture. The command tests each build a queue, a table and, where they call something, an empty
 * state, so a grant or a label set up in the test decides the answer.
 */
#include "app/window/window_rules.h"

#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "foundation/commands/command_catalogue.h"
#include "foundation/commands/path_grants.h"
#include "app/window/window.h"
#include "fs_test_support.h"
#include "case/case_domain/case_domain_test_support.h"

namespace qm::window {
namespace {
namespace fs = std::filesystem;

TEST(WindowRules, HidesToTheTrayOnlyWithATrayTheChoiceAndNoQuit) {
    // Goes through the eight combinations as three bits: 1 for the tray, 2 for the user's choice,
    // 4 for the quit. Only bits == 3 hides.
    for (int bits = 0; bits < 8; ++bits) {
        const bool ready = bits & 1, enabled = bits & 2, quit = bits & 4;
        EXPECT_EQ(should_hide_to_tray(ready, enabled, quit), ready && enabled && !quit) << bits;
    }
}

TEST(WindowRules, FindsFlagsAnywhereButOnlyWhole) {
    char prog[] = "quillmark", flag[] = "--loopback-ipc", other[] = "--loopback-ipc=1", upper[] = "--LOOPBACK-IPC",
         x[] = "x";
    // These arrays have no closing null entry, so the count passed to has_flag must match their
    // length.
    char* first[] = {prog, flag};
    char* later[] = {prog, x, flag};
    char* none[] = {prog, other, upper};
    char* bare[] = {flag};  // the program path itself never counts
    EXPECT_TRUE(has_flag(2, first, "--loopback-ipc"));
    EXPECT_TRUE(has_flag(3, later, "--loopback-ipc"));
    EXPECT_FALSE(has_flag(3, none, "--loopback-ipc"));
    EXPECT_FALSE(has_flag(1, bare, "--loopback-ipc"));
}

TEST(WindowRules, InvokeKeysAreFreshHexAndOnlyEverSplicedAsHex) {
    const std::string a = make_invoke_key(), b = make_invoke_key();
    EXPECT_EQ(a.size(), 64u);
    // Equal keys would mean the random source gave the same 32 bytes twice, which chance does not
    // bring about in practice.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string script = invoke_key_script(a);
    // Looks for the key with its quotes, so the script must hold it as one complete string
    // literal.
    EXPECT_NE(script.find("'" + a + "'"), std::string::npos);
    EXPECT_NE(script.find("__QUILLMARK_IPC__"), std::string::npos);
}

TEST(WindowRules, DecodesCommandNamesFromSchemePaths) {
    struct Case {
        const char* path;
        std::optional<std::string> command;
    };
    // An expected nullopt means the path names no command. "%3A" and "%7C" decode to ":" and "|",
    // so the encoded and the bare spelling must give the same name. "/ipc" lacks the closing slash
    // of the prefix, while "/ipc/" has it but leaves the name empty.
    const Case cases[] = {
        {"/ipc/get_app_variant_info", "get_app_variant_info"},
        {"/ipc/plugin%3Adialog%7Csave", "plugin:dialog|save"},
        {"/ipc/plugin:dialog|save", "plugin:dialog|save"},
        {"/ipc/get_settings?x=1", "get_settings"},
        {"/ipc/", std::nullopt},
        {"/ipc", std::nullopt},
        {"/index.html", std::nullopt},
        {"/ipc/a%2Fb", std::nullopt},   // no slash inside a name
        {"/ipc/a%20b", std::nullopt},   // no blanks
        {"/ipc/bad%2", std::nullopt},   // truncated escape
        {"/ipc/bad%zz", std::nullopt},  // not hex
        {"/ipc/nul%00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc_command_from_path(c.path), c.command) << c.path;
}

TEST(WindowRules, TheInvokeKeyIsCheckedAndNeverHandedToCommands) {
    const std::string key = make_invoke_key();
    using H = commands::CommandHeaders;
    EXPECT_TRUE(invoke_key_matches(H{{"Authorization", "Bearer " + key}}, key));
    // Header name and scheme word are matched without regard to case, and an unrelated header
    // beside them does not count as a second credential.
    EXPECT_TRUE(invoke_key_matches(H{{"authorization", "bearer " + key}, {"x-save-path", "/tmp/a"}}, key));
    EXPECT_FALSE(invoke_key_matches(H{}, key));
    // One digit short: a key that matches only in part is refused.
    EXPECT_FALSE(invoke_key_matches(H{{"Authorization", "Bearer " + key.substr(1)}}, key));
    EXPECT_FALSE(invoke_key_matches(H{{"Authorization", key}}, key));
    EXPECT_FALSE(invoke_key_matches(H{{"Authorization", "Basic " + key}}, key));
    // Both the credential and the expected key are empty here and would compare equal; the check
    // for an empty key has to refuse first.
    EXPECT_FALSE(invoke_key_matches(H{{"Authorization", "Bearer "}}, ""));
    // Two authorization headers are refused even when one is right.
    EXPECT_FALSE(invoke_key_matches(H{{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + key}}, key));

    // The header that is left keeps its spelling and value; only the name comparison ignores case.
    const H passed = headers_for_command(H{{"Authorization", "Bearer " + key}, {"X-Save-Path", "/tmp/a.docx"}});
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].first, "X-Save-Path");
}

TEST(WindowRules, DroppedUriListsGiveLocalPathsOnly) {
    // Eight entries, of which two name a local file. The first also carries the line end of a
    // uri-list, which has to go before decoding, and escapes for both UTF-8 text and a blank.
    const std::vector<std::string> uris = {
        "file:///home/u/%E5%8D%B7%E5%AE%97/a%20b.docx\r\n",
        "# a comment line",
        "file://localhost/tmp/x.pdf",
        "file://otherhost/tmp/y.pdf",
        "https://example.com/z.pdf",
        "file:///tmp/bad%zz",
        "file:///tmp/nul%00name",
        "",
    };
    const auto paths = local_paths_from_uris(uris);
    // ASSERT rather than EXPECT, because the lines below index the result.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/home/u/卷宗/a b.docx");
    EXPECT_EQ(paths[1], "/tmp/x.pdf");
    // Compares the whole serialised text, so the order of the keys is pinned too: "paths" before
    // "nativePaths", and "codec" before "bytes".
    EXPECT_EQ(drag_drop_payload(paths).dump(),
              R"({"paths":["/home/u/卷宗/a b.docx","/tmp/x.pdf"],"nativePaths":[)"
              R"({"codec":"unix_bytes","bytes":")" + core::base64_encode(paths[0]) + R"("},)"
              R"({"codec":"unix_bytes","bytes":"L3RtcC94LnBkZg=="}]})");

    // A name that is not UTF-8: shown with a replacement character, kept
    // byte for byte in the native form.
    const auto gbk = local_paths_from_uris({"file:///tmp/%B8%E6%D7%B4.pdf"});
    ASSERT_EQ(gbk.size(), 1u);
    const core::Json payload = drag_drop_payload(gbk);
    EXPECT_TRUE(core::is_valid_utf8(payload["paths"][0].get<std::string>()));
    EXPECT_EQ(core::base64_decode(payload["nativePaths"][0]["bytes"].get<std::string>()).value(),
              std::string("/tmp/\xb8\xe6\xd7\xb4.pdf"));
    // Serialising JSON throws on a string that is not UTF-8, so the raw path must not have slipped
    // into "paths".
    EXPECT_NO_THROW((void)payload.dump());
}

TEST(WindowRules, SaveDialogArguments) {
    std::string error;
    // An absolute path with a file name, so it has to split into folder and name. "docx" and
    // ".doc" show that a leading dot makes no difference, and the second filter has no name at
    // all, which is allowed.
    auto full = parse_save_dialog_args(core::Json::parse(R"({
        "defaultPath": "/home/u/文书/起诉状.docx",
        "filters": [{"name": "Word 文档", "extensions": ["docx", ".doc"]}, {"extensions": ["*"]}],
        "title": "导出"})"),
                                       &error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->folder, "/home/u/文书");
    EXPECT_EQ(full->file_name, "起诉状.docx");
    EXPECT_EQ(full->title, "导出");
    ASSERT_EQ(full->filters.size(), 2u);
    EXPECT_EQ(full->filters[0].name, "Word 文档");
    EXPECT_EQ(full->filters[0].patterns, (std::vector<std::string>{"*.docx", "*.doc"}));
    // The lone star is stripped to an empty extension and then turned back into the pattern for
    // everything.
    EXPECT_EQ(full->filters[1].patterns, (std::vector<std::string>{"*"}));

    // The same options inside an "options" object, with a bare file name: the name is kept and the
    // folder stays empty.
    auto wrapped = parse_save_dialog_args(core::Json::parse(R"({"options": {"defaultPath": "报告.xlsx"}})"), &error);
    ASSERT_TRUE(wrapped) << error;
    EXPECT_EQ(wrapped->folder, "");
    EXPECT_EQ(wrapped->file_name, "报告.xlsx");
    // A default-made Json is null, which stands for a call without arguments and is accepted.
    EXPECT_TRUE(parse_save_dialog_args(core::Json(), &error));

    auto for_case = parse_save_dialog_args(core::Json::parse(R"({"options": {"defaultPath": "a.pdf", "caseId": "c-1"}})"), &error);
    ASSERT_TRUE(for_case) << error;
    EXPECT_EQ(for_case->case_id, "c-1");
    EXPECT_EQ(wrapped->case_id, "");

    struct Bad {
        const char* json;
        const char* text;
    };
    // One malformed value per row, each with the exact text expected. The first is an array in
    // place of the object; the last two get past the outer checks and fail inside a filter.
    const Bad bad[] = {
        {R"([1])", "保存对话框的参数必须是对象"},
        {R"({"defaultPath": 3})", "保存对话框的 defaultPath 必须是文本"},
        {R"({"caseId": 7})", "保存对话框的 caseId 必须是文本"},
        {R"({"filters": {}})", "保存对话框的 filters 必须是数组"},
        {R"({"filters": [{"name": "x"}]})", "保存对话框的 filters 每一项都要有 extensions 数组"},
        {R"({"filters": [{"extensions": [1]}]})", "保存对话框的 extensions 必须是文本"},
    };
    for (const auto& b : bad) {
        // Cleared for each row, so a text left by the row before cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(parse_save_dialog_args(core::Json::parse(b.json), &error)) << b.json;
        EXPECT_EQ(error, b.text) << b.json;
    }
}

// With no folder asked for, the save dialog opens in the case's folder, else
// the user's documents, else home, and never in the program's working folder.
TEST(WindowRules, TheSaveDialogStartsInTheCaseFolderElseDocumentsElseHome) {
    qm::testing::TempDir root;
    // Resolved once at the start, because the check near the end compares paths as text and a
    // symbolic link in the temporary path would make it miss.
    const fs::path base = fs::canonical(root.path());
    const fs::path home = base / "家";
    const fs::path documents = home / "Documents";
    const fs::path case_folder = base / "案件" / "甲诉乙";
    fs::create_directories(home);
    fs::create_directories(case_folder);
    // No user-dirs file and no documents variable: Documents under home.
    qm::testing::ScopedEnv config{"XDG_CONFIG_HOME", (base / "config").string()};
    qm::testing::ScopedEnv documents_env{"XDG_DOCUMENTS_DIR", std::nullopt};
    // Positional: title, folder, file name, case id, filters. The first request leaves the folder
    // empty and so needs the fallback; the second asks for one.
    const SaveDialogRequest name_only{"", "", "起诉状.docx", "", {}};
    const SaveDialogRequest with_folder{"", "/home/u/文书", "起诉状.docx", "", {}};

    struct Case {
        const char* name;
        std::optional<std::string> home_env;
        bool documents_exist;
        std::optional<fs::path> case_folder;
        std::optional<fs::path> expected;  // nullopt: some folder outside the test's, not the working one
    };
    // Each row switches off part of the chain. A missing documents folder leads to home, a case
    // folder that is gone or relative is passed over, and a home that does not exist takes its
    // Documents with it, leaving the root. The two rows without an expected folder depend on the
    // account that runs the test.
    const Case cases[] = {
        {"documents exist", home.string(), true, std::nullopt, documents},
        {"documents missing", home.string(), false, std::nullopt, home},
        {"the case's folder first", home.string(), true, case_folder, case_folder},
        {"a case folder that is gone", home.string(), true, base / "案件" / "已移走", documents},
        {"a relative case folder", home.string(), false, fs::path("案件/甲诉乙"), home},
        {"home does not exist", (base / "没有这个目录").string(), false, std::nullopt, fs::path("/")},
        {"home unset", std::nullopt, false, std::nullopt, std::nullopt},
        {"home relative", std::string("相对/家"), false, std::nullopt, std::nullopt},
        {"home unset, case known", std::nullopt, false, case_folder, case_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // An earlier row may have made the folder, so it is removed before this row decides
        // whether it exists.
        fs::remove_all(documents, ec);
        if (c.documents_exist) fs::create_directories(documents);
        // Has to be set before user_save_dialog_folders, which reads the environment, is called
        // below.
        qm::testing::ScopedEnv home_env{"HOME", c.home_env};
        const SaveDialogFolders known = user_save_dialog_folders(c.case_folder);
        const std::string start = save_dialog_start_folder(name_only, known);
        // A folder asked for wins in every row, and is returned although nothing here creates it.
        EXPECT_EQ(save_dialog_start_folder(with_folder, known), "/home/u/文书");
        EXPECT_TRUE(fs::path(start).is_absolute()) << start;
        EXPECT_TRUE(fs::is_directory(start)) << start;
        // The toolkit would take the program's working folder for an empty answer, so no row may
        // end there.
        EXPECT_NE(fs::path(start), fs::current_path());
        if (c.expected) {
            EXPECT_EQ(start, c.expected->string());
        } else {
            // The account's own home (or the root): nothing of the test's folders.
            EXPECT_FALSE(start.starts_with(base.string())) << start;
        }
    }
}

// Adds nothing to CaseFixture; it gives the test below its own group name along with the fixture's
// database, data space and case.
class SaveDialogCaseFolderTest : public case_domain::testing::CaseFixture {};

TEST_F(SaveDialogCaseFolderTest, TheCaseFolderIsTheRootOfAnActiveCaseOfOurs) {
    EXPECT_EQ(save_dialog_case_folder(database(), case_id), std::nullopt);  // no root yet
    // Gives the fixture's case a root, owned by it within its data space. The folder need not
    // exist on disk, since save_dialog_case_folder returns the stored canonical path without
    // looking.
    exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" +
         case_id + "', '/srv/案件/甲诉乙', '/srv/案件/甲诉乙', 'linux:1:2', '2026-01-01T00:00:00+00:00', "
         "'2026-01-01T00:00:00+00:00')");
    EXPECT_EQ(save_dialog_case_folder(database(), case_id), fs::path("/srv/案件/甲诉乙"));
    EXPECT_EQ(save_dialog_case_folder(database(), ""), std::nullopt);
    // An unknown case gives the same empty answer as no case, not an error.
    EXPECT_EQ(save_dialog_case_folder(database(), "case-no-such"), std::nullopt);
    // The root's row stays in place, so the empty answer that follows comes from the archiving
    // alone.
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_EQ(save_dialog_case_folder(database(), case_id), std::nullopt);
}

TEST(WindowRules, PluginRoutesAreTheOnlyNamesOutsideTheCatalogue) {
    // The table takes a pointer to the queue, so the queue is declared first and is destroyed
    // after it.
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_window_commands(table);
    const auto* save = table.find("plugin:dialog|save");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->mode, commands::CommandMode::Async);
    const auto check = commands::check_against_catalogue(table);
    // Names missing from the catalogue are tolerated if they belong to a plugin route; a new
    // window command without that prefix has to be listed in the catalogue.
    for (const auto& name : check.not_in_catalogue) EXPECT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_TRUE(check.wrong_mode.empty());
}

TEST(WindowRules, TheSaveRouteWithoutADisplayRefusesInsteadOfWaiting) {
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_window_commands(table);
    commands::ManagedState state;
    const auto answer = commands::call_command(table, state,
                                            commands::CommandRequest{"plugin:dialog|save", commands::CommandPayload::json(
                                                                                            core::Json::object()),
                                                                  {}});
    ASSERT_FALSE(answer.ok());
    // An empty object is valid for the dialog, so the call gets past the parser and is answered by
    // the missing display.
    EXPECT_EQ(answer.error()->text(), "此环境无法打开保存对话框");
    // The same surroundings with a bad title give the parser's text, which shows that arguments
    // are judged before the display is.
    const auto bad = commands::call_command(
        table, state,
        commands::CommandRequest{"plugin:dialog|save", commands::CommandPayload::json(core::Json::parse(R"({"title": 1})")), {}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error()->text(), "保存对话框的 title 必须是文本");
}

TEST(WindowRules, TheFileWriteRouteWritesOnlyWhereTheSaveDialogAnswered) {
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_window_commands(table);
    commands::ManagedState state;
    // A writable array and not a pointer to a literal, since mkdtemp replaces the six X in place.
    // The folder's name is then read from the same array.
    char pattern[] = "/tmp/qm-window-write-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder(pattern);
    const std::string chosen = (folder / "债权人总表.xlsx").string();
    const std::string other = (folder / "other.xlsx").string();
    // Puts in place by hand the grant that lets the write route accept this path; no dialog is
    // shown in this test.
    commands::path_grants().grant_save(chosen);
    // Takes the data as JSON text and parses it, so a row can send values that are no bytes, such
    // as 1.5 or a string.
    const auto write = [&](const std::string& path, const char* data) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"plugin:fs|write_file",
                                     commands::CommandPayload::json(core::Json{{"path", path},
                                                                               {"data", core::Json::parse(data)}}),
                                     {}});
    };
    // The rows run in order on one grant, so they must not be rearranged. Malformed data and a
    // write to another path leave the grant alone; the valid write uses it up, and the same path
    // is then refused.
    const struct {
        std::string path;
        const char* data;
        std::optional<std::string> error;  // none: written
    } steps[] = {
        {chosen, "[256]", "写入的内容必须是 0 到 255 的字节数组"},
        {chosen, "[-1]", "写入的内容必须是 0 到 255 的字节数组"},
        {chosen, "[1.5]", "写入的内容必须是 0 到 255 的字节数组"},
        {chosen, R"("PK")", "写入的内容必须是 0 到 255 的字节数组"},
        {other, "[80, 75]", "「" + other + "」不是在保存对话框里选定的位置，未写入"},
        {chosen, "[80, 75, 0, 255]", std::nullopt},  // the refusals above left the grant
        {chosen, "[1]", "「" + chosen + "」不是在保存对话框里选定的位置，未写入"},  // used up
    };
    for (const auto& step : steps) {
        const auto answer = write(step.path, step.data);
        if (step.error) {
            ASSERT_FALSE(answer.ok()) << step.data;
            EXPECT_EQ(answer.error()->text(), *step.error) << step.data;
        } else {
            ASSERT_TRUE(answer.ok()) << answer.error()->text();
        }
    }
    // Binary mode, so the bytes are compared as they were written.
    std::ifstream in(chosen, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is given because the text holds a NUL: without it the string would end after
    // "PK". Still four bytes also shows that the last refused write did not replace the content.
    EXPECT_EQ(written, std::string("PK\0\xff", 4));
    // The refused path must not even have been created.
    EXPECT_FALSE(std::filesystem::exists(other));
    std::filesystem::remove_all(folder);
}

TEST(WindowRules, OnlyTheMainWindowsPageMayReadOrMoveThePlacement) {
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_window_commands(table);
    commands::ManagedState state;
    // A complete placement request, sent to both commands, so that a refusal cannot be blamed on
    // missing arguments.
    const core::Json apply = core::Json::parse(
        R"({"request":{"displayIdentity":"d","normalRect":{"x":0,"y":0,"width":1100,"height":700},)"
        R"("maximized":false,"fullscreen":false}})");
    for (const char* name : {"get_window_bounds_metrics", "apply_window_bounds"}) {
        commands::CommandRequest from_note{name, commands::CommandPayload::json(apply), {}};
        // The label is what tells the callers apart; payload and headers are the same kind as any
        // page's.
        from_note.window_label = "sticky-note";
        const auto refused = commands::call_command(table, state, std::move(from_note));
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_EQ(refused.error()->text(), "仅主窗口可以读写窗口状态") << name;
        // A page of no window of ours is no main window either.
        commands::CommandRequest unknown{name, commands::CommandPayload::json(apply), {}};
        unknown.window_label.clear();
        EXPECT_EQ(commands::call_command(table, state, std::move(unknown)).error()->text(), "仅主窗口可以读写窗口状态");
    }
    // A call that names no window (the loopback host) counts as the main window's.
    EXPECT_EQ(commands::CommandRequest{}.window_label, "main");
}

TEST(WindowRules, OpenDialogArgumentsOfferOneFolderOrFiles) {
    std::string error;
    auto ok = parse_open_dialog_args(core::Json::parse(R"({"options": {"directory": true, "multiple": false,
        "title": "选择案件文件夹", "defaultPath": "/home/lawyer"}})"), &error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(ok->title, "选择案件文件夹");
    EXPECT_EQ(ok->folder, "/home/lawyer");
    EXPECT_FALSE(ok->files);
    EXPECT_FALSE(ok->multiple);
    // A relative folder is not an error: the call succeeds and the path is ignored.
    EXPECT_TRUE(parse_open_dialog_args(core::Json::parse(R"({"directory": true, "defaultPath": "rel"})"), &error));
    auto files = parse_open_dialog_args(core::Json::parse(R"({"options": {"directory": false, "multiple": true}})"), &error);
    ASSERT_TRUE(files) << error;
    EXPECT_TRUE(files->files);
    EXPECT_TRUE(files->multiple);
    // Without "multiple" the chooser stays with a single file.
    auto one = parse_open_dialog_args(core::Json::parse(R"({"options": {"directory": false}})"), &error);
    ASSERT_TRUE(one) << error;
    EXPECT_TRUE(one->files);
    EXPECT_FALSE(one->multiple);
    EXPECT_TRUE(one->filters.empty());
    // The second filter has neither a name nor an extension, so no pattern is left to name it
    // after.
    auto docx = parse_open_dialog_args(core::Json::parse(R"({"options": {"directory": false,
        "filters": [{"name": "Word 文书", "extensions": ["docx", ".DOC"]}, {"extensions": []}]}})"), &error);
    ASSERT_TRUE(docx) << error;
    ASSERT_EQ(docx->filters.size(), 2u);
    EXPECT_EQ(docx->filters[0].name, "Word 文书");
    // The dot goes but the letters keep their case; "*.DOC" is not lowered here.
    EXPECT_EQ(docx->filters[0].patterns, (std::vector<std::string>{"*.docx", "*.DOC"}));
    EXPECT_EQ(docx->filters[1].name, "文件");
    // Sent without the "options" wrapper, which the parser accepts as well.
    EXPECT_FALSE(parse_open_dialog_args(core::Json::parse(R"({"directory": false, "filters": {}})"), &error));
    EXPECT_EQ(error, "打开对话框的 filters 必须是数组");
    // A folder has no file types.
    auto folder = parse_open_dialog_args(core::Json::parse(R"({"directory": true, "filters": [{"extensions": ["docx"]}]})"), &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_TRUE(folder->filters.empty());
    // In turn: directory missing, directory as text, several folders at once, "multiple" as a
    // number, a title that is no text, and an array in place of the object.
    for (const char* bad : {R"({"options": {}})", R"({"options": {"directory": "no"}})",
                            R"({"options": {"directory": true, "multiple": true}})",
                            R"({"options": {"directory": false, "multiple": 1}})",
                            R"({"options": {"directory": true, "title": 3}})", "[]"}) {
        error.clear();
        EXPECT_FALSE(parse_open_dialog_args(core::Json::parse(bad), &error)) << bad;
        // Only asks that some text was given; the wording is not pinned for these rows.
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(WindowRules, AChosenPathThatIsNotUtf8IsAnsweredByItsBytes) {
    EXPECT_EQ(chosen_path_json("/home/案件"), core::Json("/home/案件"));
    // Bytes that do not form UTF-8, so the path cannot travel as JSON text and has to take the
    // Base64 form.
    const std::string gbk = "/home/\xB0\xB8";
    EXPECT_EQ(chosen_path_json(gbk), (core::Json{{"codec", "unix_bytes"}, {"bytes", core::base64_encode(gbk)}}));
}

TEST(WindowRules, TheWindowMarksItsCallsAndDropsAMarkThePageSent) {
    // The page sends the mark itself, in other letter case and with another value; it has to be
    // recognised all the same and dropped along with the key.
    const commands::CommandHeaders sent{{"Authorization", "Bearer k"}, {"X-QuillMark-Host", "loopback"}, {"accept", "*/*"}};
    const auto out = window_call_headers(sent);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "accept");
    // The window's own mark comes last, after the headers that were kept, and with its own value
    // instead of "loopback".
    EXPECT_EQ(out[1], (std::pair<std::string, std::string>{std::string(kWindowHostHeader), "window"}));
}

}  // namespace
}  // namespace qm::window
