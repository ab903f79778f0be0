/*
 * Tests the host side of a native run against four kinds of counterpart: lines handed straight to
 * the handler, a scripted child that plays a text script, the real runtime binary talking to a
 * fake chat endpoint, and plain function calls. A run follows one path throughout: the host writes
 * the start line and then the credential frame, waits for `ready`, passes output lines to the line
 * handler, and stops the process on a final line or an error. The handler keeps its progress in a
 * line state and reports through the context's emit callback, which host tool tasks also use, so
 * tests join those tasks before reading what was emitted. Fixtures that touch stored data point
 * XDG_DATA_HOME at a temporary folder before a path is resolved. Later sections cover the file
 * scan, one-shot runs, artifact paths and the death of the host process.
 */
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <condition_variable>
#include <latch>
#include <thread>
#include <mutex>

#include <fmt/format.h>
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/native.h"
#include "models/agent_protocol/provenance.h"
#include "agent/agent_runtime/artifact_paths.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/native_lines.h"
#include "agent/agent_runtime/native_process.h"
#include "agent/agent_runtime/native_start.h"
#include "agent/agent_runtime/one_shot.h"
#include "agent/agent_runtime/output_scan.h"
#include "agent/agent_runtime/run_credentials.h"
#include "foundation/base/log_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/core/json.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::agent_runtime {
namespace {

namespace ap = agent_protocol;
using core::Json;

// Set by the build. Other files are found relative to it: runtime-release.json is read from the
// binary's own folder, and the folder above that is the resource folder of the one-shot tests, so
// moving the binary alone breaks both.
const std::filesystem::path kRuntime = QM_RUNTIME_EXE;
// A child that reads its instructions from the file named in QM_SCRIPTED_NATIVE and records the
// lines it read in the file named in QM_SCRIPTED_NATIVE_LOG. The tests choose its output command
// by command.
const std::filesystem::path kScripted = QM_SCRIPTED_NATIVE_EXE;

// Searches the recent log lines without regard to when they were written, so a match can come from
// an earlier step or test. Use text specific to the case, or a LogMark where the count since a
// given moment matters.
bool logged(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be read gives an empty string, the same as an empty file. Callers for whom
// the difference matters must check for emptiness or existence themselves.
std::string read_text(const std::filesystem::path& p) {
    auto r = core::read_file(p);
    return r ? *r : std::string();
}

// A scripted child of its own folder: the script, the log of what it read.
struct Scripted {
    // Declared before the process so that it is destroyed after it: the child's working folder,
    // script and log stay in place until the process handle is gone.
    qm::testing::TempDir dir;
    std::unique_ptr<NativeRuntimeProcess> process;

    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed start is recorded with EXPECT and leaves `process` null. Each test therefore asserts
    // `child.process` before using it.
    explicit Scripted(const std::string& script) {
        write_text(dir.path() / "script", script);
        // The script and log paths are passed in this child's environment rather than set on the
        // test process, so children in one test cannot pick up each other's script.
        auto p = start_native_runtime(kScripted, dir.path(),
                                      {{"QM_SCRIPTED_NATIVE", (dir.path() / "script").string()},
                                       {"QM_SCRIPTED_NATIVE_LOG", (dir.path() / "log").string()}});
        EXPECT_TRUE(p) << (p ? "" : p.error());
        if (p) process = std::move(*p);
    }
    std::string log() const { return read_text(dir.path() / "log"); }
};

// ---------------------------------------------------------------- lines

TEST(NativeLineReader, LinesAreCutAtTheLimitAndCheckedForUtf8) {
    // `lines` must arrive in order first. After them comes either a clean end of output, when
    // `error` is empty, or a failure with exactly that text.
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> lines;  // then the end of output
        std::string error;               // instead, after `lines`
    };
    // The limit is 16 * 1024 * 1024 = 16777216 bytes and is inclusive: that many pass, one more
    // fails. Only one CR before the LF is removed, so 61 62 63 0d 0d 0a reads as "abc" plus a CR.
    // The line break inside a script string ends the script command and is not output, which is
    // why "hex 616263" yields a last line without a line feed. The byte ff cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {"exactly 16 MiB", "fill 16777216 x\n", {std::string(16777216, 'x')}, ""},
        {"one byte more", "fill 16777217 x\n", {}, "独立 Pi 单行消息超过 16 MiB"},
        {"CR LF", "hex 6162630d0a\n", {"abc"}, ""},
        {"CR CR LF keeps one CR", "hex 6162630d0d0a\n", {"abc\r"}, ""},
        {"a last line without a line feed", "hex 616263\n", {"abc"}, ""},
        {"an empty line", "hex 0a\n", {""}, ""},
        {"a bad UTF-8 byte", "hex 61ff0a\n", {}, "独立 Pi 输出不是 UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted child(c.script);
        ASSERT_TRUE(child.process);
        for (const auto& want : c.lines) {
            auto line = child.process->reader().read_line();
            ASSERT_TRUE(line) << line.error().text();
            // The result has three states: an error, a value without a line for the end of output,
            // and a value with a line. An empty line is the third kind holding "", so this check
            // keeps it apart from the end.
            ASSERT_TRUE(*line);
            EXPECT_EQ(**line, want);
        }
        // One read beyond the expected lines shows that nothing extra follows and that the reader
        // ends in the state the case names.
        auto last = child.process->reader().read_line();
        if (c.error.empty()) {
            ASSERT_TRUE(last);
            EXPECT_FALSE(*last);
        } else {
            ASSERT_FALSE(last);
            EXPECT_EQ(last.error().kind, core::IoErrorKind::InvalidData);
            EXPECT_EQ(last.error().text(), c.error);
        }
    }
}

TEST(NativeStderrTail, KeepsTheLast2048BytesAndReadsAsOneLine) {
    // The child writes 10000 bytes to stderr that cycle through the alphabet, so any shift in the
    // kept part shows as a wrong letter.
    Scripted child("stderr 10000\nexit 0\n");
    ASSERT_TRUE(child.process);
    auto end = child.process->reader().read_line();
    ASSERT_TRUE(end);
    child.process->stop("r");
    // The collector has read everything once the child is reaped and the
    // pipe is at its end; wait for the last chunk to land.
    std::string want;
    // Rebuilds the expected tail from its offset: the first kept byte is number 7952, and 7952 %
    // 26 = 22 gives 'w'; the last is number 9999, and 9999 % 26 = 15 gives 'p'.
    for (std::size_t i = 10000 - 2048; i < 10000; ++i) want.push_back(static_cast<char>('a' + i % 26));
    // Polls for at most 500 * 10 ms = 5 s and leaves early once the tail matches. The check after
    // the loop decides, so a timeout shows up there as a difference in bytes.
    for (int i = 0; i < 500 && child.process->stderr_tail().bytes() != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(child.process->stderr_tail().bytes(), want);

    RuntimeStderrTail tail;
    // Three things happen in the one-line form: line endings of either kind are cut, the blank
    // line in the middle is dropped, and the spaces after "b" are trimmed. What is left is joined
    // with " | ".
    tail.append("a\r\n\r\nb  \n");
    EXPECT_EQ(runtime_stderr_tail_text(tail), "a | b");
}

TEST(NativeRuntimeEnv, AProxyListThatNamesThePathLeavesThePathAlone) {
    // Both spellings of the path variable are dropped from the list while the proxy entry
    // survives, so the name is matched without regard to case. Letting either through would
    // replace the search path the runtime gets.
    auto env = native_runtime_env({{"HTTP_PROXY", "http://127.0.0.1:1"}, {"Path", "/x"}, {"PATH", "/y"}});
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].first, "HTTP_PROXY");
}

TEST(NativeStop, ARuntimeThatIgnoresCancelIsKilledAfterStdinCloses) {
    // The script takes in one line, which will be the cancel, and then hangs, so neither the
    // cancel nor the closing of stdin makes the child leave by itself.
    Scripted child("read\nhang\n");
    ASSERT_TRUE(child.process);
    child.process->stop("r-1");
    // stop() returns only once the child has ended, so no wait is needed here, and the child's log
    // is complete for the check that follows.
    EXPECT_TRUE(child.process->exited());
    // The cancel line went out before stdin closed.
    EXPECT_NE(child.log().find(R"("type":"cancel")"), std::string::npos);
    child.process->stop("r-1");  // a second stop does nothing
}

// The ready wait over the line handler, without a database.
struct WaitCase {
    const char* name;
    std::string script;
    std::string error;  // empty: ready
};

TEST(NativeReadyWait, OnlyHeartbeatsAndCredentialLinesMayComeBeforeReady) {
    // A `ready` line must carry runtime provenance that parses, so it is taken from the release
    // file beside the real runtime and not made up in the test.
    auto provenance = ap::parse_exact_runtime_provenance(read_text(kRuntime.parent_path() / "runtime-release.json"));
    ASSERT_TRUE(provenance);
    // Joined into a single script line, because the `line` command outputs the rest of its own
    // line as one protocol line. The closing brace added at the end belongs to the ready object.
    const std::string ready =
        R"(line {"type":"ready","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":1,"session_id":"s","session_revision":1,"capability_snapshot_id":"c","sidecar_version":"1","pi_sdk_version":"1","runtime_provenance":)" +
        core::to_json_text(ap::exact_runtime_provenance_to_json(*provenance)) + "}";
    const std::vector<WaitCase> cases = {
        {"heartbeat then ready",
         R"(line {"type":"heartbeat","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":1})"
         "\n" + ready + "\nhang\n",
         ""},
        {"a delta first", R"(line {"type":"delta","protocol_version":4,"request_id":"r","content":"x"})" "\nhang\n",
         "独立 Pi 在 ready 前发送了业务事件"},
        {"exit before a line", "exit 0\n", "独立 Pi 在握手前退出"},
        {"an unknown type", R"(line {"type":"surprise"})" "\nhang\n", "独立 Pi 收到无法识别的协议事件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted child(c.script);
        ASSERT_TRUE(child.process);
        NativeHostToolContext context;
        context.session_id = "s";
        NativeLineState state;
        std::vector<std::string> kinds;
        context.emit = [&](const IndependentPiEvent& e) { kinds.push_back(e.kind); };
        // The wait reads the lines and leaves their meaning to the callback, here the ordinary
        // handler with request id "r". The empty argument means the default timings and no warming
        // callback.
        auto waited = await_native_ready(
            *child.process, [&](const std::string& line) { return handle_native_line(context, state, "r", line); }, {},
            "r");
        if (c.error.empty()) {
            EXPECT_TRUE(waited) << waited.error();
            // Only the last event is compared, since the heartbeat before `ready` may be reported
            // as well.
            EXPECT_EQ(kinds.back(), "ready");
        } else {
            ASSERT_FALSE(waited);
            EXPECT_EQ(waited.error(), c.error);
            // A failed wait has already ended the child by the time it returns, even where the
            // script says "hang". The stop() below is then a repeat without effect; after a
            // successful wait it is what ends the child.
            EXPECT_TRUE(child.process->exited());
        }
        child.process->stop("r");
    }
}

// The ready wait hands every line through the run's compaction filter: a
// compaction refuses any other event before ready, an ordinary run the
// compaction end.
TEST(NativeReadyWait, LinesBeforeReadyPassTheCompactionFilter) {
    // Each case pairs a line with the kind of run it does not belong to. The error text is the
    // filter's own, not the general refusal of events before `ready`, which shows that the filter
    // sees the line first.
    struct Case {
        const char* name;
        bool compaction;
        std::string line;
        std::string error;
    } cases[] = {
        {"a tool request in a compaction", true,
         R"({"type":"tool_request","protocol_version":4,"request_id":"r","tool_call_id":"t1","tool":"read","args":{}})",
         "上下文压缩收到非压缩事件，已拒绝执行工具或追加聊天记录"},
        {"a compaction end in an ordinary run", false,
         R"({"type":"native_compaction_end","protocol_version":4,"request_id":"r"})", "普通聊天收到意外的压缩终态"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted child("line " + c.line + "\nhang\n");
        ASSERT_TRUE(child.process);
        NativeHostToolContext context;
        context.session_id = "s";
        NativeLineState state;
        // The checked handler takes the compaction flag of the run. Calling the plain handler here
        // would skip the filter that both cases are about.
        auto waited = await_native_ready(
            *child.process,
            [&](const std::string& line) { return handle_native_line_checked(context, state, "r", c.compaction, line); },
            {}, "r");
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), c.error);
        child.process->stop("r");
    }
}

TEST(NativeReadyWait, ASilentRuntimeWarmsOnceThenTimesOut) {
    Scripted child("hang\n");
    ASSERT_TRUE(child.process);
    NativeHostToolContext context;
    context.session_id = "s";
    NativeLineState state;
    // Short times keep the test quick: the warming call is due after 50 ms and the wait gives up
    // after 1000 ms. The gap of 950 ms leaves ample room for a second warming call, so a count of
    // one means it is not repeated.
    NativeReadyWait wait;
    wait.warming_after = std::chrono::milliseconds(50);
    wait.limit = std::chrono::milliseconds(1000);
    int warmed = 0;
    wait.warming = [&] { ++warmed; };
    auto waited = await_native_ready(
        *child.process, [&](const std::string& line) { return handle_native_line(context, state, "r", line); }, wait,
        "r");
    ASSERT_FALSE(waited);
    EXPECT_EQ(warmed, 1);
    // The text names the limit in whole seconds, so 1000 ms must read as 1 second. Only the start
    // is compared, because more text may follow.
    EXPECT_TRUE(waited.error().starts_with("内置引擎 1 秒内没有启动完成。")) << waited.error();
    EXPECT_TRUE(child.process->exited());
}

// ---------------------------------------------------------------- start message

ap::PiCredentialBinding binding_for(const std::string& run, const std::string& session, std::uint64_t epoch,
                                    const std::string& provider) {
    // The invocation id and the credential handle are fresh random ids that match nothing stored.
    // The revision is 1 and the expiry is 0, so a test that needs an unexpired binding must set
    // the expiry afterwards.
    return ap::PiCredentialBinding{run, session, core::new_uuid_v4(), epoch, provider, core::new_uuid_v4(), 1, 0};
}

// The smallest input that builds. The binding repeats the run id, the session, the epoch (1, the
// default of the run) and the provider, and building compares them. A test that edits one side
// must edit the other too, unless the mismatch is what it wants.
NativeStartInput a_start() {
    NativeStartInput in;
    in.request_id = "req-1";
    in.run.run_id = core::new_uuid_v4();
    in.run.session_id = "s-1";
    in.cwd = "/tmp/work";
    in.user_message = "问题";
    in.model.provider_id = "deepseek";
    in.model.model_id = "deepseek-chat";
    in.binding = binding_for(in.run.run_id, "s-1", 1, "deepseek");
    return in;
}

TEST(NativeStart, EachCheckRefusesWithItsText) {
    // Each case starts from a valid input and changes only what `edit` touches, so the refusal can
    // be put down to that change. An empty `error` means the build must succeed.
    struct Case {
        const char* name;
        std::function<void(NativeStartInput&)> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty message, no images", [](auto& in) { in.user_message = "  "; }, "native_start 缺少有效的冻结运行参数"},
        {"a compaction needs no message",
         [](auto& in) {
             // Shows both halves of the exception: a compaction may come without a message, but
             // only because a session file is given. The next case takes the file away again, and
             // a path of blanks counts as none.
             in.user_message.clear();
             in.compaction = true;
             in.session_file = "/tmp/s.jsonl";
         },
         ""},
        {"a compaction without a session file",
         [](auto& in) {
             in.compaction = true;
             in.session_file = "   ";
         },
         "上下文压缩需要已持久化的会话文件"},
        {"a relative session file", [](auto& in) { in.session_file = "s.jsonl"; }, "native_start.session_file 必须是绝对路径"},
        {"a relative cwd", [](auto& in) { in.cwd = "work"; }, "native_start.cwd 必须是绝对路径"},
        {"another epoch", [](auto& in) { in.run.run_epoch = 2; }, "native_start credential binding 不匹配"},
        {"custom without descriptor",
         [](auto& in) {
             // Model and binding are changed together. With only the model changed, the provider
             // would differ from the binding and the refusal could come from that check instead of
             // the absent descriptor.
             in.model.provider_id = "quillmark-custom";
             in.binding.provider_id = "quillmark-custom";
         },
         "native_start 的 quillmark-custom model 必须是对象"},
        {"another provider with one", [](auto& in) { in.model.quillmark_custom = ap::PiCustomModel{}; },
         "native_start 只有 quillmark-custom provider 可以携带 model 对象"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = a_start();
        c.edit(in);
        auto built = build_native_start(in);
        if (c.error.empty()) {
            EXPECT_TRUE(built) << built.error();
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), c.error);
        }
    }
}

TEST(NativeStart, ABindingLivesAtMostHalfAnHour) {
    const std::string run = core::new_uuid_v4();
    // Only the lifetime varies between the two calls. The bound is inclusive: 1800 s is accepted
    // and 1801 s is refused, with the error naming the ttl.
    auto mint = [&](std::chrono::seconds ttl) {
        return new_provider_credential_binding(run, "s", core::new_uuid_v4(), 1, "deepseek", "deepseek",
                                               core::new_uuid_v4(), 1, ttl);
    };
    EXPECT_TRUE(mint(std::chrono::seconds(1800)));
    EXPECT_EQ(mint(std::chrono::seconds(1801)).error(), "provider credential binding 无效: ttl");
}

TEST(NativeStart, AbsentMembersAreLeftOutAndReadOnlyDropsTheWebTools) {
    auto in = a_start();
    // Blanks around the path are trimmed before the check for an absolute path; untrimmed, it
    // would begin with a space and be refused.
    in.session_file = "  /tmp/s.jsonl ";
    auto built = build_native_start(in);
    ASSERT_TRUE(built);
    const Json plain = Json::parse(ap::write_native_start(*built));
    // `type` is expected as the first member, which holds only because the Json type keeps members
    // in the order they were added. With sorted keys `session_file` alone would come before it.
    EXPECT_EQ(plain.begin().key(), "type");
    EXPECT_EQ(plain["type"], "native_start");
    EXPECT_EQ(plain["session_file"], "/tmp/s.jsonl");
    for (const char* key : {"images", "available_models", "additional_skill_paths", "enabled_host_tools",
                            "protected_roots", "host_tool_allowlist", "read_only", "ephemeral", "operation",
                            "workspace_scope", "bankruptcy_output_dir"})
        EXPECT_FALSE(plain.contains(key)) << key;

    // The allowlist still names the web tools. The setter filters them out for a read-only run, so
    // callers may pass the same list for either kind of access.
    set_native_start_access(*built, true, true, {"read_document", "web_search", "web_fetch"});
    Json j = Json::parse(ap::write_native_start(*built));
    EXPECT_EQ(j["host_tool_allowlist"], Json::array({"read_document"}));
    EXPECT_EQ(j["read_only"], true);
    // A second call replaces what the first one set: the three tools are back, and `read_only` is
    // left out of the line instead of being written as false.
    set_native_start_access(*built, false, false, {"read_document", "web_search", "web_fetch"});
    j = Json::parse(ap::write_native_start(*built));
    EXPECT_EQ(j["host_tool_allowlist"].size(), 3u);
    EXPECT_FALSE(j.contains("read_only"));

    // The runtime reads back what was written.
    auto back = ap::decode_host_line(ap::write_native_start(*built));
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_TRUE(std::holds_alternative<ap::NativeStartRequest>(*back));
    EXPECT_EQ(std::get<ap::NativeStartRequest>(*back).session_file, "/tmp/s.jsonl");
}

TEST(NativeModelRoster, ProvidersWithCredentialsInCatalogOrderThenTheCustomModel) {
    // Gives each model a display name that differs from its id ("d1" becomes "d1 名"), so a roster
    // that mixed up the two fields would not match.
    auto provider = [](std::string id, std::string name, std::vector<std::string> models) {
        ap::PiProviderSummary p;
        p.id = std::move(id);
        p.name = std::move(name);
        for (auto& m : models) p.models.push_back({m, m + " 名", "openai-completions"});
        return p;
    };
    const Catalog catalog = {provider("deepseek", "DeepSeek", {"d1", "d2", "d3"}),
                             provider("kimi", "Kimi", {"k1"}),
                             provider("zhipu", "智谱", {"z1", "z2", "z3"})};
    // "kimi" is in the catalog but not held, and it sits between the two that are. Its absence
    // from the result shows that a provider without a credential is skipped without ending the
    // walk.
    const std::set<std::string> held = {"deepseek", "zhipu"};
    auto has = [&](std::string_view id) { return held.contains(std::string(id)); };
    auto text = [](const std::vector<ap::NativeAvailableModel>& roster) {
        std::string out;
        for (const auto& m : roster) out += m.provider_id + "|" + m.provider_name + "|" + m.model_id + "|" + m.name + ";";
        return out;
    };
    // Three choices: a catalog model, which adds no entry because the roster already holds it; a
    // custom model whose provider id has blanks around it, which are ignored; and a custom
    // provider with a blank model, which counts as nothing chosen.
    settings::Settings catalog_choice;
    catalog_choice.pi_provider_id = "deepseek";
    catalog_choice.pi_model_id = "d1";
    settings::Settings custom;
    custom.pi_provider_id = " quillmark-custom ";
    custom.pi_model_id = "box-model";
    settings::Settings custom_unchosen;
    custom_unchosen.pi_provider_id = "quillmark-custom";
    custom_unchosen.pi_model_id = "  ";
    // Two providers with three models each, in catalog order, written out in the form provider id,
    // provider name, model id, model name.
    const std::string six = "deepseek|DeepSeek|d1|d1 名;deepseek|DeepSeek|d2|d2 名;deepseek|DeepSeek|d3|d3 名;"
                            "zhipu|智谱|z1|z1 名;zhipu|智谱|z2|z2 名;zhipu|智谱|z3|z3 名;";
    const std::string custom_entry = "quillmark-custom|跟随云端配置|box-model|box-model（自定义）;";
    const std::expected<Catalog, PiCatalogError> unreadable = std::unexpected(PiCatalogError{});
    EXPECT_EQ(text(native_model_roster(catalog, has, catalog_choice)), six);
    EXPECT_EQ(text(native_model_roster(catalog, has, custom)), six + custom_entry);
    EXPECT_EQ(text(native_model_roster(catalog, has, custom_unchosen)), six);
    // A catalog that cannot be read costs only its own entries: the custom one remains if chosen,
    // and otherwise the roster is empty. In neither case does the call fail.
    EXPECT_EQ(text(native_model_roster(unreadable, has, custom)), custom_entry);
    EXPECT_EQ(text(native_model_roster(unreadable, has, catalog_choice)), "");
    EXPECT_EQ(text(native_model_roster(catalog, [](std::string_view) { return false; }, catalog_choice)), "");
}

// ---------------------------------------------------------------- line handler

struct Handler {
    NativeHostToolContext context;
    NativeLineState state;
    // Guards `events`, since host tool tasks emit from their own threads while the test feeds
    // lines. Tests read the list without the lock, which is sound only after
    // join_host_tool_tasks() or when no host call was made.
    std::mutex mu;
    std::vector<IndependentPiEvent> events;
    Handler() {
        context.session_id = "s";
        // The callback captures `this`, so a Handler must stay where it was constructed. A copy or
        // move would leave the callback writing to the old object.
        context.emit = [this](const IndependentPiEvent& e) {
            std::lock_guard<std::mutex> g(mu);
            events.push_back(e);
        };
    }
    // Every line is judged against request id "r". A line for another request must therefore spell
    // out a different id in its own text.
    std::expected<NativeLineOutcome, std::string> line(const std::string& text) {
        return handle_native_line(context, state, "r", text);
    }
};

TEST(NativeLineHandler, UnknownLinesAndRepeatedWritebacksEndTheRun) {
    {
        Handler h;
        // A line that is not part of the protocol may hold anything, so the log gets its length
        // and none of its content. The marker text is there to be searched for in the log
        // afterwards.
        const std::string secret_looking = R"({"type":"surprise","content":"do-not-log-me"})";
        auto r = h.line(secret_looking);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "独立 Pi 收到无法识别的协议事件");
        EXPECT_TRUE(logged(fmt::format("[pi-sidecar] native stdout 非协议行 len={}", secret_looking.size())));
        EXPECT_FALSE(logged("do-not-log-me"));
        // An empty line is refused like any other unknown line; it is not skipped as harmless.
        EXPECT_EQ(h.line("").error(), "独立 Pi 收到无法识别的协议事件");
    }
    {
        Handler h;
        auto r = h.line(R"({"type":"turn_start","protocol_version":4,"request_id":"r"})");
        ASSERT_TRUE(r);
        // A known line with nothing to show counts as activity: it is accepted, yet emits no
        // event.
        EXPECT_EQ(r->kind, NativeLineKind::Activity);
        EXPECT_TRUE(h.events.empty());
    }
    {
        Handler h;
        h.state.binding = binding_for(core::new_uuid_v4(), "s", 1, "deepseek");
        // Moves the expiry from 0 to ten minutes ahead (600,000 ms), so an expired binding cannot
        // be the reason for the refusals below.
        h.state.binding.expires_at_unix_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            600'000;
        const std::string frame = ap::build_credential_writeback_message(h.state.binding, R"({"type":"api_key","key":"k"})");
        // A line state starts with an inline credential, which has no stored original to update,
        // so the frame is refused. The refusal does not use up the single writeback slot: the same
        // frame is accepted as soon as the flag is cleared.
        EXPECT_EQ(h.line(frame).error(), "inline credential 不允许 writeback");
        h.state.inline_credential = false;
        ASSERT_TRUE(h.line(frame));
        // Only one writeback may wait for its confirmation. A second one before
        // `credential_writeback_sent` ends the run, even though the frame is identical.
        EXPECT_EQ(h.line(frame).error(), "独立 Pi 重复 credential_writeback");
    }
}

// A stored credential the runtime refreshes goes back into the vault once
// and is marked valid when the runtime confirms it.
class NativeWriteback : public ::testing::Test {
protected:
    // The order of these members matters. The environment override needs the folder's path, the
    // broker opens its store below that folder, and the launch and the handler state refer to the
    // broker. Destruction runs the other way round, so nothing outlives what it points to.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    std::optional<credentials::CredentialBroker> broker;
    std::optional<credentials::CredentialMetadata> stored;
    PiRunLaunch launch;
    Handler h;

    // Runs in the order a real launch needs: folders, broker, a stored credential, then a binding
    // made from that credential's handle and revision. A binding with another revision would lose
    // the compare-and-swap when the handler writes back.
    void SetUp() override {
        auto paths = base::resolve_v5_paths();
        ASSERT_TRUE(paths);
        ASSERT_TRUE(base::ensure_v5_directories(*paths));
        auto opened = credentials::open_credential_broker(*paths);
        ASSERT_TRUE(opened) << opened.error().text();
        broker.emplace(std::move(*opened));
        credentials::BrokerSaveRequest save;
        save.provider_or_connector_id = "deepseek";
        const std::string key = "sk-old-key-0123456789";
        // The key's characters are viewed as bytes because the secret type takes a byte span.
        // `key` is a local that stays alive through the statement, as the span itself owns
        // nothing.
        save.secret = credentials::SecretBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
        auto meta = broker->save_unverified_credential(std::move(save));
        ASSERT_TRUE(meta) << meta.error().text();
        stored = *meta;
        launch.provider_id = "deepseek";
        // The metadata is copied into the launch, so it keeps the old revision after a writeback.
        // current() asks the broker again for this reason.
        launch.credential.stored = *meta;
        launch.broker = &*broker;
        auto binding = new_provider_credential_binding(core::new_uuid_v4(), "s", core::new_uuid_v4(), 1, "deepseek",
                                                       "deepseek", meta->handle.text(), meta->revision,
                                                       std::chrono::seconds(600));
        ASSERT_TRUE(binding) << binding.error();
        h.state.binding = binding->wire();
        // Without this the handler would treat the credential as inline and refuse the writeback
        // before reaching the vault.
        h.state.inline_credential = false;
        h.state.credential_source = run_credential_source(launch, *binding);
        ASSERT_TRUE(h.state.credential_source);
    }
    // Reads the metadata from the broker on each call, so it shows what was really stored. It
    // returns a value and so cannot use ASSERT; a failed lookup is recorded and an empty record
    // returned.
    credentials::CredentialMetadata current() {
        auto m = broker->get_credential_metadata(stored->handle);
        EXPECT_TRUE(m && *m);
        return m && *m ? **m : credentials::CredentialMetadata{};
    }
    // Builds the runtime's confirmation line. Handle and provider are those of the stored
    // credential, while revision and state are left to the caller, so a test can confirm the wrong
    // one.
    std::string sent(std::int64_t revision, std::string_view state) {
        return core::to_json_text(Json{{"type", "credential_writeback_sent"}, {"protocol_version", 4},
                                       {"request_id", "r"}, {"provider_id", "deepseek"},
                                       {"credential_handle", stored->handle.text()}, {"revision", revision},
                                       {"state", std::string(state)}});
    }
    // The audit file is separate from the diagnostic log, so both are checked for the actions and
    // for the absence of the key.
    std::string audit_trail() {
        auto paths = base::resolve_v5_paths();
        return paths ? read_text(paths->diagnostics_dir / "pi-credential-audit.jsonl") : std::string();
    }
};

TEST_F(NativeWriteback, ARefreshedCredentialIsStoredThenMarkedValid) {
    // The frame is bound to the revision saved in SetUp. It is kept and sent again later, when
    // that revision is out of date.
    const std::string frame =
        ap::build_credential_writeback_message(h.state.binding, R"({"type":"api_key","key":"sk-new-key-987"})");
    auto r = h.line(frame);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, NativeLineKind::Credential);
    EXPECT_TRUE(h.events.empty());
    auto saved = current();
    // Storing the refreshed key raises the revision by one but leaves it unverified. Only the
    // runtime's confirmation of that exact revision makes it valid.
    EXPECT_EQ(saved.revision, stored->revision + 1);
    EXPECT_EQ(saved.state, credentials::CredentialState::unverified);
    EXPECT_TRUE(logged("[pi-credential-audit] action=writeback recorded"));
    EXPECT_FALSE(logged("sk-new-key-987"));

    auto confirmed = h.line(sent(saved.revision, "unverified"));
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(confirmed->kind, NativeLineKind::Credential);
    EXPECT_EQ(current().state, credentials::CredentialState::valid);
    EXPECT_TRUE(logged("[pi-credential-audit] action=mark_valid recorded"));
    const auto trail = audit_trail();
    EXPECT_NE(trail.find("\"writeback\""), std::string::npos) << trail;
    EXPECT_NE(trail.find("\"mark_valid\""), std::string::npos) << trail;
    EXPECT_EQ(trail.find("sk-new-key-987"), std::string::npos);

    // The slot is empty again; a writeback against the old revision loses the
    // compare-and-swap: logged, and the run goes on.
    auto stale = h.line(frame);
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_TRUE(logged("[pi-credential-audit] reason=writeback_commit_failed error="));
    // The lost swap leaves the vault as it was: the confirmed credential stays valid and is not
    // set back to unverified.
    EXPECT_EQ(current().state, credentials::CredentialState::valid);
    // After a failed store the confirmation is still expected. It is accepted, logged and clears
    // the slot, so the same line sent once more has no writeback before it and ends the run.
    ASSERT_TRUE(h.line(sent(saved.revision, "unverified")));
    EXPECT_TRUE(logged("[pi-credential-audit] reason=writeback_sent_after_commit_failed"));
    EXPECT_EQ(h.line(sent(saved.revision, "unverified")).error(), "独立 Pi credential_writeback_sent 缺少先行 writeback");
}

TEST_F(NativeWriteback, AConfirmationNamingAnotherCredentialOnlyClearsTheSlot) {
    struct Case {
        const char* name;
        // Added to the revision held before the writeback. An offset of 1 names the newly stored
        // revision, so the first case is wrong only in its state; an offset of 0 names the
        // replaced revision, so the second is wrong only there.
        std::int64_t revision_offset;
        const char* state;
    };
    const Case cases[] = {{"state valid", 1, "valid"}, {"old revision", 0, "unverified"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = current();
        auto binding = h.state.binding;
        // The first case has already raised the stored revision, so the second must start from the
        // present one: with a first revision n, case one stores n + 1 and case two stores n + 2.
        // The handler's binding and the one in the credential source are both moved, as the frame
        // is checked and committed through them.
        binding.revision = before.revision;
        h.state.binding = binding;
        h.state.credential_source->binding.wire = binding;
        ASSERT_TRUE(h.line(ap::build_credential_writeback_message(binding, R"({"type":"api_key","key":"k2"})")));
        EXPECT_EQ(current().revision, before.revision + 1);
        auto r = h.line(sent(before.revision + c.revision_offset, c.state));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(logged("[pi-credential-audit] reason=writeback_sent_binding_mismatch"));
        EXPECT_EQ(current().state, credentials::CredentialState::unverified);
        // This line is a correct confirmation, and it is still refused: the mismatched one before
        // it emptied the slot, so a wrong confirmation cannot be followed by a right one.
        EXPECT_EQ(h.line(sent(before.revision + 1, "unverified")).error(),
                  "独立 Pi credential_writeback_sent 缺少先行 writeback");
    }
}

// `ready` logs the runtime's tools and writes the session file back to the
// session's row; a write-back that fails is logged and "ready" still goes out.
TEST(NativeLineHandler, ReadyWritesTheSessionFileBackOrLogsWhy) {
    qm::testing::TempDir db_home;
    auto opened = db::testing::copy_business_database(db::testing::fresh_layout(db_home));
    ASSERT_TRUE(opened) << opened.error().text();
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    {
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        // The session row refers to this data space. OR IGNORE covers a copied database that
        // already holds it. The surrounding scope gives the connection back before the handler
        // asks the database for one.
        ASSERT_TRUE((*conn)->execute("INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('ds', 'personal', "
                                     "'2026-01-01T00:00:00+00:00')"));
        ASSERT_TRUE((*conn)->execute("INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, "
                                     "session_file, created_at, updated_at) VALUES ('s-1','ds','t','/tmp', '', "
                                     "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')"));
    }
    auto provenance = ap::parse_exact_runtime_provenance(read_text(kRuntime.parent_path() / "runtime-release.json"));
    ASSERT_TRUE(provenance);
    const std::string file = "/var/sessions/s-1.jsonl";
    // The good case runs first and fills the row. The three failing ones follow, so the query at
    // the end also shows that none of them changed or cleared the stored path.
    struct Case {
        const char* name;
        std::string session, session_file;
        std::string failure;  // empty: written
    } cases[] = {
        {"the session's row", "s-1", file, ""},
        {"an empty file", "s-1", "", "session_file 不能为空"},
        {"a relative file", "s-1", "sessions/s-1.jsonl", "session_file 必须是绝对路径"},
        {"no such session", "s-2", file, "找不到这个独立 Pi 会话"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeHostToolContext context;
        context.session_id = c.session;
        context.data_space_id = "ds";
        context.database = database;
        std::vector<IndependentPiEvent> events;
        context.emit = [&](const IndependentPiEvent& e) { events.push_back(e); };
        NativeLineState state;
        Json ready = {{"type", "ready"},         {"protocol_version", 4},      {"request_id", "r"},
                      {"run_id", "x"},           {"run_epoch", 1},             {"session_id", c.session},
                      {"session_revision", 1},   {"capability_snapshot_id", "c"}, {"sidecar_version", "1"},
                      {"pi_sdk_version", "1"},   {"active_tools", {"read", "bash"}}, {"session_file", c.session_file}};
        ready["runtime_provenance"] = Json::parse(core::to_json_text(ap::exact_runtime_provenance_to_json(*provenance)));
        // The same tools line is logged in each case, so counting needs a starting point. The mark
        // limits the search to lines logged after it, which makes "exactly one" meaningful.
        base::testing::LogMark mark;
        auto outcome = handle_native_line(context, state, "r", ready.dump());
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->kind, NativeLineKind::Ready);
        ASSERT_EQ(events.size(), 1u);
        // The event repeats the session file exactly as the runtime sent it, even when it is empty
        // or relative and was refused for the database.
        EXPECT_EQ(events[0].session_file.value_or("-"), c.session_file);
        EXPECT_EQ(mark.lines_with("[independent-pi] active_tools=read,bash").size(), 1u);
        const auto failed = mark.lines_with("[independent-pi] persist session_file failed session_id=" + c.session +
                                            " error=");
        if (c.failure.empty()) {
            EXPECT_TRUE(failed.empty());
        } else {
            // The failure is visible only in the log; the outcome above is still Ready. The end of
            // the line is compared, so the reason must be the last thing on it.
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_TRUE(failed[0].ends_with("error=" + c.failure)) << failed[0];
        }
    }
    auto conn = database->acquire();
    ASSERT_TRUE(conn);
    // Read through a new connection, so this is the committed value, not something held by the
    // handler.
    auto row = (*conn)->query("SELECT session_file FROM independent_pi_sessions WHERE id = 's-1'");
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->column_text(0), file);
}

TEST(NativeLineHandler, AFailedWebToolCarriesDeepSeeksCodeAndMessage) {
    const std::string limited = R"({"code":"deepseek_rate_limited","message":"429"})";
    // The second form a web tool's error can take: a list of content parts, in which the JSON sits
    // inside the text part. The image part before it has to be skipped.
    const std::string wrapped =
        R"({"content":[{"type":"image"},{"type":"text","text":"{\"code\":\"deepseek_key_invalid\"}"}]})";
    struct Case {
        const char* tool;
        bool is_error;
        std::string preview;
        std::optional<std::string> code;
        std::string shown;
    };
    // A code is taken out only if three things hold: the tool is a web tool, the call failed, and
    // the code is a known string. Each remaining case breaks one of them, or is not JSON at all,
    // and must then show the runtime's preview unchanged with no code.
    const Case cases[] = {
        {"web_search", true, limited, "deepseek_rate_limited", "DeepSeek 搜索请求太频繁，被暂时限流，请稍后再试。"},
        {"web_search", false, limited, std::nullopt, limited},
        {"web_fetch", true, wrapped, "deepseek_key_invalid",
         "DeepSeek API Key 无效或已失效，联网搜索没有执行。请到「设置 → 必要设置 → DeepSeek」重新填写并验证。"},
        {"web_search", true, R"({"code":"deepseek_teapot"})", std::nullopt, R"({"code":"deepseek_teapot"})"},
        {"web_search", true, R"({"code":7})", std::nullopt, R"({"code":7})"},
        {"bash", true, limited, std::nullopt, limited},
        {"web_search", true, "not json", std::nullopt, "not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preview);
        Handler h;
        auto line = core::to_json_text(Json{{"type", "tool_complete"}, {"protocol_version", 4}, {"request_id", "r"},
                                            {"tool_call_id", "t1"}, {"tool", c.tool}, {"is_error", c.is_error},
                                            {"result_preview", c.preview}});
        ASSERT_TRUE(h.line(line));
        ASSERT_EQ(h.events.size(), 1u);
        EXPECT_EQ(h.events[0].code, c.code);
        EXPECT_EQ(h.events[0].result_preview, c.shown);
    }
}

TEST(NativeLineHandler, AShownResultHidesIdentityNumbersAndIsCut) {
    // The sample has 17 digits and a final X, the form of an 18-character identity number. The X
    // must go along with the digits, and the text on both sides stays.
    EXPECT_EQ(tool_result_preview(std::nullopt, "身份证 11010519491231002X 号"), "身份证 <redacted-digits> 号");
    const std::string long_text(900, 'a');
    EXPECT_EQ(tool_result_preview(std::nullopt, long_text), std::string(800, 'a'));
    // With a known code the fixed message is shown and the tool's own text is ignored.
    EXPECT_EQ(tool_result_preview(std::string("deepseek_unavailable"), "ignored"),
              "暂时连不上 DeepSeek 搜索服务（网络或对方服务问题），请稍后再试。");
}

TEST(NativeLineHandler, DoneIsCheckedAndBindsOnlyAWholeMatchingList) {
    Handler h;
    // The final line is checked for its request id, and another id is an error, not a line to
    // skip. Otherwise the answer of one run could end another.
    EXPECT_EQ(h.line(R"({"type":"done","protocol_version":4,"request_id":"other","content":"","stop_reason":"stop","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0}})")
                  .error(),
              "独立 Pi 完成消息身份不匹配");
    // An aborted turn still finishes normally: the partial text is kept and sent on, while the
    // stop reason itself does not appear in the emitted event.
    auto aborted = h.line(R"({"type":"done","protocol_version":4,"request_id":"r","content":"半","stop_reason":"aborted","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0}})");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->kind, NativeLineKind::Finished);
    EXPECT_EQ(write_independent_pi_event(h.events.back()),
              R"({"sessionId":"s","requestId":"r","kind":"done","content":"半","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0}})");

    qm::testing::TempDir dir;
    const auto file = dir.path() / "s.jsonl";
    ap::SessionMessage answer;
    answer.role = "assistant";
    answer.text = "答复";
    // A file with a single assistant entry "e1", written with the same record writer that sessions
    // use. The hash below is taken from the answer's text, not from the JSON line.
    ap::SessionRecord r{"message", "e1", "2026-01-01T00:00:00Z", std::nullopt, answer, std::nullopt};
    write_text(file, ap::write_session_record(r) + "\n");
    const std::map<std::string, std::string> hashes = {{"e1", ap::session_entry_hash("答复")}};
    std::vector<std::pair<std::string, std::string>> bound;
    // Binding is all or nothing. A list of 1,025 ids, a repeated id and a wrong hash are refused
    // in turn, and `bound` must still be empty after them, so a caller never sees part of a list.
    EXPECT_FALSE(verify_done_entries(file, std::vector<std::string>(1025, "e1"), hashes, {}, bound));
    EXPECT_FALSE(verify_done_entries(file, {"e1", "e1"}, hashes, {}, bound));
    EXPECT_FALSE(verify_done_entries(file, {"e1"}, {{"e1", std::string(64, '0')}}, {}, bound));
    // An entry the file held before the run is not the run's answer.
    EXPECT_FALSE(verify_done_entries(file, {"e1"}, hashes, {"e1"}, bound));
    EXPECT_TRUE(bound.empty());
    // The ids known before the run may be any others. "e0" is not in the list being bound and does
    // not get in its way.
    EXPECT_TRUE(verify_done_entries(file, {"e1"}, hashes, {"e0"}, bound));
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].second, hashes.at("e1"));
}

TEST(NativeLineHandler, ToolCompletionsReportWhatWasWritten) {
    qm::testing::TempDir dir;
    Handler h;
    h.context.cwd = dir.path();
    std::filesystem::create_directories(dir.path() / "folder");
    // The target of this write is an existing folder, so no file was written there. The completion
    // then carries a list of output paths that is present but empty, which differs from having no
    // list.
    ASSERT_TRUE(h.line(R"({"type":"tool_request","protocol_version":4,"request_id":"r","tool_call_id":"t1","tool":"write","args":{"path":"folder"}})"));
    ASSERT_TRUE(h.line(R"({"type":"tool_complete","protocol_version":4,"request_id":"r","tool_call_id":"t1","tool":"write","is_error":false})"));
    ASSERT_TRUE(h.events.back().output_paths);
    EXPECT_TRUE(h.events.back().output_paths->empty());

    // A failed command reports no output paths member at all, which the exact JSON below shows.
    // Only the tool, its id and the error flag are sent.
    ASSERT_TRUE(h.line(R"({"type":"tool_request","protocol_version":4,"request_id":"r","tool_call_id":"t2","tool":"bash","args":{"command":"false"}})"));
    ASSERT_TRUE(h.line(R"({"type":"tool_complete","protocol_version":4,"request_id":"r","tool_call_id":"t2","tool":"bash","is_error":true})"));
    EXPECT_EQ(write_independent_pi_event(h.events.back()),
              R"({"sessionId":"s","requestId":"r","kind":"tool_complete","tool":"bash","toolCallId":"t2","isError":true})");

    // A host call under the runtime's own id: no start from here, and the
    // runtime's completion under that id is swallowed.
    const auto before = h.events.size();
    // The call has two ids: h1 for the host call and n1 for the runtime's own record of the same
    // tool use. Events use n1, so the completion the host sends and the one the runtime sends
    // would otherwise show up twice.
    ASSERT_TRUE(h.line(R"({"type":"host_tool_call","protocol_version":4,"request_id":"r","tool_call_id":"h1","native_tool_call_id":"n1","tool":"read_document","args":{}})"));
    ASSERT_TRUE(h.line(R"({"type":"tool_complete","protocol_version":4,"request_id":"r","tool_call_id":"n1","tool":"read_document","is_error":false})"));
    h.state.join_host_tool_tasks();
    ASSERT_EQ(h.events.size(), before + 1);  // the host task's own completion
    EXPECT_EQ(h.events.back().tool_call_id, "n1");
    EXPECT_EQ(h.events.back().kind, "tool_complete");
}

// Page images a host tool made for the window travel in its completion as
// a list, whatever the answer text says; an answer without any has none.
TEST(NativeLineHandler, AHostToolsPageImagesReachTheWindowAsAList) {
    Handler h;
    // Both tools get the same answer text, which mentions two pages. Only the one whose answer has
    // `preview_images` set may end up with a list, so the text is not what decides.
    h.context.answer_host_tool = [](const NativeHostToolCall& call) {
        NativeHostToolAnswer answer{"试印完成，共 2 页（未保存到文件夹）。", false};
        if (call.tool == "print_html_pdf") answer.preview_images = std::vector<std::string>{"/t/a/p-1.png", "/t/a/p-2.png"};
        return answer;
    };
    for (const char* tool : {"print_html_pdf", "read_document"})
        ASSERT_TRUE(h.line(fmt::format(
            R"({{"type":"host_tool_call","protocol_version":4,"request_id":"r","tool_call_id":"{}","tool":"{}","args":{{}}}})",
            tool, tool)));
    // The answers are made on task threads. Before the join the event list may still be growing,
    // and reading it would race with the emit callback.
    h.state.join_host_tool_tasks();
    std::map<std::string, core::Json> shown;
    for (const auto& e : h.events)
        if (e.kind == "tool_complete") shown[*e.tool] = independent_pi_event_json(e);
    ASSERT_EQ(shown.count("print_html_pdf"), 1u);
    EXPECT_EQ(shown["print_html_pdf"]["previewImages"], core::Json::array({"/t/a/p-1.png", "/t/a/p-2.png"}));
    EXPECT_FALSE(shown["read_document"].contains("previewImages"));
}

TEST(NativeLineHandler, AOneShotRunRefusesLegalDataAndWebTools) {
    Handler h;
    // Set before the first line, because the flag is looked at when a call arrives, and the three
    // calls below are otherwise built alike.
    h.context.one_shot = true;
    std::vector<std::pair<std::string, bool>> seen;
    h.context.answer_host_tool = [&](const NativeHostToolCall& call) {
        seen.emplace_back(call.tool, call.allowed);
        return NativeHostToolAnswer{"ok", false};
    };
    // Two refused tools and one allowed tool. That gives one entry in `seen` and two error
    // completions, so a refused call still gets a reply and the runtime is not left waiting.
    for (const char* tool : {"yuandian_search_laws", "web_search", "read_document"})
        ASSERT_TRUE(h.line(fmt::format(
            R"({{"type":"host_tool_call","protocol_version":4,"request_id":"r","tool_call_id":"{}","tool":"{}","args":{{}}}})",
            tool, tool)));
    h.state.join_host_tool_tasks();
    // Refused calls never reach the answerer; they are answered as errors.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "read_document");
    int refused = 0;
    for (const auto& e : h.events)
        if (e.kind == "tool_complete" && e.is_error == true) {
            ++refused;
            EXPECT_EQ(e.result_preview, "未知或不允许的 Host 工具「" + *e.tool + "」");
        }
    EXPECT_EQ(refused, 2);
}

// A stopped turn waits for its host tool calls until a point in time; one
// still held by its tool then is let go, finishes by itself and still
// reports. The tool here is held by a latch, so nothing depends on timing.
TEST(NativeLineHandler, AStopWaitsForHostToolCallsUntilItsGraceEnds) {
    struct Case {
        const char* name;
        // With the latch released beforehand, the 600 s grace is only a ceiling and the wait ends
        // as soon as the call does. With the latch held, a grace of 0 s puts the deadline at the
        // present moment, so the call cannot have finished.
        bool released_before;        // the tool may finish before the wait
        std::chrono::seconds grace;  // from the wait's start
        bool reported_by_the_end;
    };
    const Case cases[] = {
        {"a finishing call is awaited", true, std::chrono::seconds(600), true},
        {"a held call is let go when the grace is over", false, std::chrono::seconds(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handler h;
        // Shared with the call, which may outlive the wait.
        struct Seen {
            std::latch release{1};
            std::mutex mu;
            std::condition_variable cv;
            int completions = 0;
        };
        // Held through a shared pointer that both callbacks copy. A call that was let go still
        // runs after the wait has returned, and its last report must find the latch, the mutex and
        // the counter alive.
        auto seen = std::make_shared<Seen>();
        // Replaces the Handler's own callback, which writes into the Handler. A late report must
        // not depend on that object.
        h.context.emit = [seen](const IndependentPiEvent& e) {
            if (e.kind != "tool_complete") return;
            std::lock_guard lock(seen->mu);
            ++seen->completions;
            seen->cv.notify_all();
        };
        h.context.answer_host_tool = [seen](const NativeHostToolCall&) {
            seen->release.wait();
            return NativeHostToolAnswer{"ok", false};
        };
        ASSERT_TRUE(h.line(R"({"type":"host_tool_call","protocol_version":4,"request_id":"r","tool_call_id":"h1","tool":"read_document","args":{}})"));
        if (c.released_before) seen->release.count_down();
        h.state.let_go_of_host_tool_tasks(std::chrono::steady_clock::now() + c.grace);
        // Holds for both cases: a finished call was joined and a held one was handed off, so the
        // state keeps no task either way.
        EXPECT_TRUE(h.state.host_tool_tasks.empty());
        {
            std::lock_guard lock(seen->mu);
            EXPECT_EQ(seen->completions == 1, c.reported_by_the_end);
        }
        // Lets the held call finish. The wait below then ends only when its completion arrives,
        // which shows that a call that was let go still reports exactly once, and it keeps the
        // thread from running on into the next case.
        if (!c.released_before) seen->release.count_down();
        std::unique_lock lock(seen->mu);
        seen->cv.wait(lock, [&] { return seen->completions == 1; });
    }
}

TEST(IndependentPiEvent, ShownArgumentsMaskAndShorten) {
    EXPECT_EQ(write_independent_pi_event(new_independent_pi_event("s", "r", "heartbeat")),
              R"({"sessionId":"s","requestId":"r","kind":"heartbeat"})");
    // The 18-digit value keeps its first 6 and last 4 characters with 8 stars between them. The
    // 10-digit one is masked completely, one star for each character. A value that is not a string
    // is passed through as it is.
    const Json shown = shown_tool_args("enforcement_person_lookup",
                                       Json{{"id_card", "110101199001011234"}, {"id_no", "1234567890"}, {"idCard", 5}});
    EXPECT_EQ(shown["id_card"], "110101********1234");
    EXPECT_EQ(shown["id_no"], "**********");
    EXPECT_EQ(shown["idCard"], 5);
    std::string long_text;
    // 201 characters of three bytes each make 603 bytes. The suffix must say 201, so the length is
    // counted in characters, and a cut can never fall inside one.
    for (int i = 0; i < 201; ++i) long_text += "字";
    const Json review = shown_tool_args("adversarial_review", Json{{"target_text", long_text}});
    EXPECT_TRUE(review["target_text"].get<std::string>().ends_with("…（共 201 字）"));
    EXPECT_EQ(yuandian_tool_id("yuandian_search_cases"), "search_cases_normal");
    EXPECT_FALSE(yuandian_tool_id("web_search"));
}

// ---------------------------------------------------------------- output scan

void touch_at(const std::filesystem::path& p, std::int64_t units) {
    write_text(p, "x");
    timespec times[2];
    // 10,000,000 units make one second, and the remainder times 100 gives nanoseconds: a remainder
    // of 25 units becomes 2,500 ns. Access and modification time are set alike.
    times[0].tv_sec = times[1].tv_sec = units / 10'000'000;
    times[0].tv_nsec = times[1].tv_nsec = (units % 10'000'000) * 100;
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(OutputScan, FindsNewDocumentsWithinReach) {
    qm::testing::TempDir dir;
    const auto start = system_time_units_now();
    const auto& d = dir.path();
    // A file from one second before the start still counts and one from three seconds before does
    // not, so the scan allows a little for coarse or early timestamps.
    touch_at(d / "one-second-before.docx", start - 10'000'000);
    touch_at(d / "three-seconds-before.docx", start - 30'000'000);
    touch_at(d / "UPPER.DOCX", start);
    touch_at(d / "tool.exe", start);
    touch_at(d / "~$lock.docx", start);
    touch_at(d / ".hidden.md", start);
    // Depth counts the file itself: three folders and a name is level 4, the deepest that is still
    // found. The file one folder further down must be left out.
    touch_at(d / "a/b/c/depth4.docx", start);
    touch_at(d / "a/b/c/d/depth5.docx", start);
    touch_at(d / "node_modules/pkg.md", start);
    qm::testing::TempDir outside;
    touch_at(outside.path() / "out.pdf", start);
    touch_at(outside.path() / "dollar.pdf", start);
    // A file outside the working folder is found only when the command names it by a full path.
    // The second path contains a shell variable that the scan does not expand, so dollar.pdf stays
    // out although it exists and is new enough.
    const std::string command = fmt::format("cp x \"{}\" && cp y {}/$X/dollar.pdf", (outside.path() / "out.pdf").string(),
                                            outside.path().string());
    auto found = output_scan(d, start, command);
    std::set<std::string> names;
    for (const auto& p : found) names.insert(std::filesystem::path(p).filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"one-second-before.docx", "UPPER.DOCX", "depth4.docx", "out.pdf"}));

    qm::testing::TempDir many;
    // The files are 10,000 units, or 1 ms, apart, so their order by time is certain. Of the 25,
    // the newest 20 are returned, newest first: f24 down to f05, with f00 to f04 dropped.
    for (int i = 0; i < 25; ++i) touch_at(many.path() / fmt::format("f{:02}.txt", i), start + i * 10'000);
    auto newest = output_scan(many.path(), start, std::nullopt);
    ASSERT_EQ(newest.size(), 20u);
    EXPECT_EQ(std::filesystem::path(newest.front()).filename(), "f24.txt");
    EXPECT_EQ(std::filesystem::path(newest.back()).filename(), "f05.txt");
}

// ---------------------------------------------------------------- our runtime end to end

// Our runtime against the fake endpoint, in a working folder and a data
// home of its own; the lines go through the real handler.
class NativeRuntimeRun : public ::testing::Test {
protected:
    // Three separate folders: the program's data home, the folder the agent works in, and a data
    // folder that holds the sessions and is passed as protected. `home` must come before the
    // override that uses its path.
    qm::testing::TempDir home, work, data;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    qm::testing::FakeChatCompletions fake;
    // Lies below root(), which each run passes as a protected folder. The runtime itself still has
    // to write its session files there; the protection concerns the tools.
    std::filesystem::path sessions() const { return data.path() / "v5" / "runtime" / "independent-sessions"; }
    std::filesystem::path root() const { return data.path() / "v5"; }

    // What a run left behind. An empty `error` means a final line arrived; "end" means the output
    // stopped before one. The entry ids and hashes come from the raw `done` line.
    struct Run {
        std::vector<IndependentPiEvent> events;
        std::vector<std::string> active_tools;
        std::optional<std::string> session_file;
        std::string error;
        std::vector<std::string> entry_ids;
        std::map<std::string, std::string> entry_hashes;
    };

    // Performs a whole run as the program would, blocking until a final line, an error or the end
    // of output. Answers have to be scripted on `fake` before the call. Passing an earlier run's
    // session file resumes that session.
    Run run(const std::string& message, const std::string& session_file = {}, bool read_only = false,
            std::vector<std::pair<std::string, std::string>> extra_env = {},
            std::shared_ptr<db::V5Database> database = nullptr, const std::string& session_id = "s-1") {
        Run out;
        // Sends the model requests to the fake endpoint and turns retries off, so a failed request
        // surfaces at once and does not use up the next scripted answer. The extra entries are
        // added last, for cases such as a reduced PATH.
        std::vector<std::pair<std::string, std::string>> env = {
            {"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
            {"QUILLMARK_RUNTIME_SESSION_DIR", sessions().string()},
            {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        auto process = start_native_runtime(kRuntime, work.path(), env);
        EXPECT_TRUE(process);
        if (!process) return out;
        NativeStartInput in;
        in.request_id = core::new_uuid_v4();
        in.run.run_id = core::new_uuid_v4();
        in.run.session_id = session_id;
        in.cwd = work.path().string();
        in.session_file = session_file;
        in.user_message = message;
        in.model.provider_id = "deepseek";
        in.model.model_id = "deepseek-chat";
        // The handle is random and refers to nothing stored. The credential frame carries a
        // placeholder, which is enough for the fake endpoint. The lifetime is the longest a
        // binding may have.
        auto binding = new_provider_credential_binding(in.run.run_id, session_id, core::new_uuid_v4(), 1, "deepseek",
                                                       "deepseek", core::new_uuid_v4(), 1, std::chrono::seconds(1800));
        EXPECT_TRUE(binding);
        in.binding = binding->wire();
        auto start = build_native_start(in);
        EXPECT_TRUE(start) << start.error();
        // The setters change the built request, so they belong between building and writing. Once
        // the line is written they have no effect on the run.
        set_native_start_protected_roots(*start, {root().string()});
        set_native_start_access(*start, read_only, false, {});
        // The start line goes first and the credential frame second. The frame repeats the binding
        // that the start line announced, so both must come from the same `in.binding`.
        EXPECT_TRUE((*process)->write_line(ap::write_native_start(*start), "w"));
        EXPECT_TRUE((*process)->write_line(
            ap::build_sidecar_credential_message(in.binding, kLocalRuntimePlaceholderCredential), "w"));
        NativeHostToolContext context;
        context.session_id = session_id;
        context.data_space_id = "ds";
        context.cwd = work.path();
        context.database = database;
        context.emit = [&](const IndependentPiEvent& e) { out.events.push_back(e); };
        context.process = process->get();
        NativeLineState state;
        state.binding = in.binding;
        for (;;) {
            auto line = (*process)->reader().read_line();
            if (!line || !*line) {
                // A reader that fails gives its own text, and one that merely ends gives "end".
                // Both are errors here, because a complete run leaves the loop through a final
                // line.
                out.error = line ? "end" : line.error().text();
                break;
            }
            // Decodes the line a first time only to copy members that the emitted events do not
            // all carry. A line that does not decode is passed over here and left for the handler
            // below to refuse.
            if (auto m = ap::decode_sidecar_message(**line)) {
                if (auto* ready = std::get_if<ap::msg::Ready>(&*m)) {
                    out.active_tools = ready->active_tools.value_or(std::vector<std::string>{});
                    out.session_file = ready->session_file;
                }
                if (auto* done = std::get_if<ap::msg::Done>(&*m)) {
                    out.entry_ids = done->assistant_entry_ids;
                    out.entry_hashes = done->assistant_entry_hashes;
                }
            }
            // The handler decides whether the loop goes on: a refused line or an error from the
            // runtime sets `error`, a finished turn leaves it empty, and other kinds continue with
            // the next line.
            auto outcome = handle_native_line(context, state, in.request_id, **line);
            if (!outcome) {
                out.error = outcome.error();
                break;
            }
            if (outcome->kind == NativeLineKind::Finished) break;
            if (outcome->kind == NativeLineKind::RuntimeError) {
                out.error = outcome->message;
                break;
            }
        }
        (*process)->stop(in.request_id);
        return out;
    }

    // Returns a pointer into the run's own event list, or null if there is no such event. It is
    // valid only as long as that Run is, so do not call it on a temporary.
    static const IndependentPiEvent* last_of(const Run& r, std::string_view kind) {
        for (auto it = r.events.rbegin(); it != r.events.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
};

// A long answer, with text that needs escaping, reaches the final line and
// the session file whole, and the final line's hash is the file entry's.
TEST_F(NativeRuntimeRun, ALongAnswerIsRecordedWholeWithItsHash) {
    std::vector<std::string> pieces;
    std::string whole;
    for (int i = 0; i < 400; ++i) {
        // Quotes, a backslash and a line feed all need escaping in JSON, and 400 pieces of more
        // than 1,000 characters each make a line of over 400,000 bytes. This shows that neither
        // the pipe nor the file cuts or alters a long answer.
        pieces.push_back(fmt::format("第{}段 \"引\\号\"\n{}", i, std::string(1000, 'x')));
        whole += pieces.back();
    }
    fake.script(qm::testing::FakeAnswer::say(pieces));
    auto r = run("写长文");
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.session_file);
    const auto* done = last_of(r, "done");
    ASSERT_TRUE(done && done->content);
    EXPECT_EQ(*done->content, whole);
    auto entries = ap::read_assistant_entries(*r.session_file);
    ASSERT_TRUE(entries);
    ASSERT_EQ(r.entry_ids.size(), 1u);
    ASSERT_TRUE(entries->contains(r.entry_ids[0]));
    EXPECT_EQ(entries->at(r.entry_ids[0]), whole);
    // The same text arrives in three places: the final line, the file entry and the hash. Hashing
    // the text here, independently of the runtime, ties them together.
    EXPECT_EQ(r.entry_hashes.at(r.entry_ids[0]), ap::session_entry_hash(whole));
    // The file is the header, the question and the answer, one per line.
    auto records = ap::read_session_file(*r.session_file);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ(read_text(*r.session_file).back(), '\n');
}

TEST_F(NativeRuntimeRun, AWrittenDocumentIsReportedAndTheNextStartResumesTheSession) {
    qm::testing::TempDir db_home;
    auto opened = db::testing::copy_business_database(db::testing::fresh_layout(db_home));
    ASSERT_TRUE(opened) << opened.error().text();
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    {
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('ds', 'personal', "
                                     "'2026-01-01T00:00:00+00:00')"));
        ASSERT_TRUE((*conn)->execute("INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, "
                                     "session_file, created_at, updated_at) VALUES ('s-1','ds','t',?, '', "
                                     "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')",
                                     work.path().string()));
    }
    // Answers are used one per model request. The first asks for the write tool, and the runtime
    // then sends the result back and gets the second as the closing text.
    fake.script(qm::testing::FakeAnswer::call("c1", "write", R"({"path":"report.docx","content":"PK"})"));
    fake.script(qm::testing::FakeAnswer::say({"已写好", "报告"}));
    auto first = run("写一份报告", {}, false, {}, database);
    ASSERT_EQ(first.error, "");
    ASSERT_TRUE(first.session_file);
    EXPECT_TRUE(std::filesystem::path(*first.session_file).is_absolute());
    const auto* complete = last_of(first, "tool_complete");
    ASSERT_TRUE(complete);
    ASSERT_TRUE(complete->output_paths);
    // The tool was given a relative path, but the report is absolute, resolved against the working
    // folder.
    EXPECT_EQ(*complete->output_paths, std::vector<std::string>{(work.path() / "report.docx").string()});
    EXPECT_EQ(read_text(work.path() / "report.docx"), "PK");
    {
        auto conn = database->acquire();
        // One row is expected, and MIN(completed) is 1 only if that row was also marked complete,
        // so both the start and the end of the write reached the history.
        auto q = (*conn)->query("SELECT COUNT(*), MIN(completed) FROM independent_pi_artifact_history");
        ASSERT_TRUE(q && q->step().value_or(false));
        EXPECT_EQ(q->column_int64(0), 1);
        EXPECT_EQ(q->column_int64(1), 1);
        // The session row learnt its file from `ready`.
        auto row = (*conn)->query("SELECT session_file FROM independent_pi_sessions WHERE id = 's-1'");
        ASSERT_TRUE(row && row->step().value_or(false));
        EXPECT_EQ(row->column_text(0), *first.session_file);
    }
    // The session folder and file are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(sessions().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first.session_file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // done's hashes are the program's hashes of the file's entries.
    auto entries = ap::read_assistant_entries(*first.session_file);
    ASSERT_TRUE(entries);
    // Two assistant entries: the one that called the tool and the one with the closing text. Both
    // are named in the final line, not only the visible answer.
    ASSERT_EQ(first.entry_ids.size(), 2u);
    for (const auto& id : first.entry_ids) {
        ASSERT_TRUE(entries->contains(id));
        EXPECT_EQ(first.entry_hashes.at(id), ap::session_entry_hash(entries->at(id)));
    }

    // A second process with nothing but the session file to go by. The last request must hold the
    // first question, the first answer joined from its two pieces, and the new question.
    fake.script(qm::testing::FakeAnswer::say({"记得"}));
    auto second = run("还记得吗", *first.session_file);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.session_file, first.session_file);
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    const std::string last = requests.back().body["messages"].dump();
    EXPECT_NE(last.find("写一份报告"), std::string::npos);
    EXPECT_NE(last.find("已写好报告"), std::string::npos);
    EXPECT_NE(last.find("还记得吗"), std::string::npos);
}

TEST_F(NativeRuntimeRun, ProtectedRootsStayUntouched) {
    // Created beforehand so that a missing folder cannot be what makes the two attempts below
    // fail.
    std::filesystem::create_directories(root());
    // Tried in two ways, through the write tool and through a shell command, because a check on
    // the tool's path argument alone would not cover the shell.
    const std::string inside = (root() / "settings.json").string();
    fake.script(qm::testing::FakeAnswer::call("c1", "write", Json{{"path", inside}, {"content", "x"}}.dump()));
    fake.script(qm::testing::FakeAnswer::call("c2", "bash", Json{{"command", "touch '" + inside + "'"}}.dump()));
    fake.script(qm::testing::FakeAnswer::say({"好"}));
    auto r = run("改设置", {}, false, {}, nullptr, "s-2");
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(std::filesystem::exists(inside));
    int errors = 0;
    for (const auto& e : r.events)
        if (e.kind == "tool_complete" && e.is_error == true) ++errors;
    // Both attempts must come back as failed calls while the run itself ends without an error, so
    // the model gets to answer after a refusal.
    EXPECT_EQ(errors, 2);

    // Without bubblewrap the shell refuses, while writing in the working folder passes.
    qm::testing::TempDir bin;
    // With this PATH the runtime can find a shell but not the bubblewrap program. The shell tool
    // then refuses to run at all instead of running unconfined, while the write tool needs no
    // sandbox and still works.
    std::filesystem::create_symlink("/bin/sh", bin.path() / "sh");
    fake.script(qm::testing::FakeAnswer::call("c3", "bash", R"({"command":"echo hi > made.txt"})"));
    fake.script(qm::testing::FakeAnswer::call("c4", "write", R"({"path":"made.md","content":"ok"})"));
    fake.script(qm::testing::FakeAnswer::say({"好"}));
    auto no_bwrap = run("写", {}, false, {{"PATH", bin.path().string()}}, nullptr, "s-3");
    ASSERT_EQ(no_bwrap.error, "");
    EXPECT_FALSE(std::filesystem::exists(work.path() / "made.txt"));
    EXPECT_EQ(read_text(work.path() / "made.md"), "ok");
    bool refused = false;
    for (const auto& e : no_bwrap.events)
        if (e.kind == "tool_complete" && e.tool == "bash")
            refused = e.result_preview && e.result_preview->find("bubblewrap") != std::string::npos;
    EXPECT_TRUE(refused);

    // The tools a read-only run must lack are checked in the list that `ready` announces, so they
    // are never offered and need no refusal later.
    fake.script(qm::testing::FakeAnswer::say({"只读"}));
    auto read_only = run("看看", {}, true, {}, nullptr, "s-4");
    ASSERT_EQ(read_only.error, "");
    for (const char* tool : {"write", "edit", "bash"})
        EXPECT_EQ(std::count(read_only.active_tools.begin(), read_only.active_tools.end(), tool), 0) << tool;
    EXPECT_EQ(std::count(read_only.active_tools.begin(), read_only.active_tools.end(), "read"), 1);
}

TEST(NativeProtectedRoots, BothVariantsDataFoldersRunningOneFirst) {
    qm::testing::TempDir home;
    {
        qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
        // Each variant plays the running one in turn. Its own folder must come first and the
        // other's second, so neither installation can change the data of the other.
        for (auto variant : {base::AppVariant::Stable, base::AppVariant::Dev}) {
            const auto other = variant == base::AppVariant::Stable ? base::AppVariant::Dev : base::AppVariant::Stable;
            auto root = base::resolve_app_data_root(variant);
            ASSERT_TRUE(root);
            const auto paths = base::build_v5_paths(*root, variant);
            const auto other_root = base::resolve_app_data_root(other);
            ASSERT_TRUE(other_root);
            EXPECT_EQ(native_protected_roots(paths),
                      (std::vector<std::string>{paths.v5_dir.string(), (*other_root / "v5").string()}));
        }
    }
    // The other variant's folder cannot be resolved: the running one alone.
    qm::testing::ScopedEnv no_xdg{"XDG_DATA_HOME", std::nullopt};
    qm::testing::ScopedEnv no_home{"HOME", (home.path() / "no-such-home").string()};
    // The running variant's root is handed over directly, so its paths exist even with the
    // variables above unusable. Only the lookup of the other variant fails, and it is left out
    // without an error.
    const auto paths = base::build_v5_paths(home.path() / "data", base::AppVariant::Stable);
    EXPECT_EQ(native_protected_roots(paths), std::vector<std::string>{paths.v5_dir.string()});

    // Without the program's paths there is nothing to protect, and the start says nothing of it.
    EXPECT_TRUE(native_protected_roots(std::nullopt).empty());
    ap::NativeStartRequest start;
    set_native_start_protected_roots(start, native_protected_roots(std::nullopt));
    // An empty list is treated as nothing to say: the member stays unset and is not written as an
    // empty array.
    EXPECT_FALSE(start.protected_roots.has_value());
    EXPECT_EQ(Json::parse(ap::write_native_start(start)).count("protected_roots"), 0u);
}

// ---------------------------------------------------------------- one-shot runs

// A review reasons at the requested level or at medium, fitted to the
// model; a model that does not reason is sent none.
TEST(OneShotThinkingLevel, RequestedOrMediumFittedToTheModel) {
    // `levels` are those the model supports. An unsupported wish moves to a level below it: medium
    // becomes low where medium is absent, and xhigh becomes high where high is the top. For a
    // model that does not reason even an explicit request is dropped.
    struct Case {
        const char* name;
        bool reasoning;
        std::vector<std::string> levels;
        std::optional<std::string> requested, sent;
    } cases[] = {
        {"nothing requested", true, {"off", "low", "medium", "high"}, std::nullopt, "medium"},
        {"nothing requested, medium unsupported", true, {"off", "low", "high"}, std::nullopt, "low"},
        {"above the model's top", true, {"off", "low", "medium", "high"}, "xhigh", "high"},
        {"a supported level", true, {"off", "low", "medium", "high"}, "low", "low"},
        {"a model that does not reason", false, {}, "high", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ap::PiModelSummary model;
        model.id = "m";
        model.reasoning = c.reasoning;
        model.thinking_levels = c.levels;
        EXPECT_EQ(one_shot_thinking_level(model, c.requested), c.sent);
    }
}

TEST(OneShotProgress, EachStageHasItsLine) {
    EXPECT_EQ(one_shot_progress_text({0, {}}), "准备审查进程…");
    EXPECT_EQ(one_shot_progress_text({2, "m（p）"}), "审查中 · 模型 m（p）");
    // Tool names are matched whole and with their case. A capital letter or an added "s" falls
    // back to the general label, so a new tool gets a line of its own only if it is listed by its
    // exact name.
    for (const auto& [tool, label] : std::vector<std::pair<std::string, std::string>>{
             {"read_case_doc", "阅读材料"},  {"search_case_docs", "查阅材料"}, {"Read_case_doc", "查阅材料"},
             {"read_case_docs", "查阅材料"}, {"find_in_case_doc", "在材料里查找"}, {"get_case_brief", "查看案件概况"}})
        EXPECT_EQ(one_shot_progress_text({3, tool}), "审查中 · 正在" + label) << tool;
    EXPECT_EQ(one_shot_progress_text({4, {}}), "审查完成，正在整理报告…");
    EXPECT_EQ(one_shot_timeout_text(std::chrono::seconds(900)), "审查超过 15 分钟仍未完成，已停止");
    // Minutes are rounded down: 119 s is still 1 minute, and 900 s is exactly 15.
    EXPECT_EQ(one_shot_timeout_text(std::chrono::seconds(119)), "审查超过 1 分钟仍未完成，已停止");
}

TEST(CustomProfileChoice, ProfilesAreChosenOnACopy) {
    settings::Settings s;
    s.custom_llm_endpoint = "http://127.0.0.1:9/v1";
    s.custom_llm_model = "a";
    // For the custom provider the profile id is required: a blank one and an unknown one are
    // refused with different texts. For any other provider the id is not looked at, so the same
    // unknown id passes below.
    EXPECT_EQ(settings_for_model_choice(s, "quillmark-custom", "a", std::string(" ")).error(),
              "自定义模型必须指明是哪一条自定义服务商");
    EXPECT_EQ(settings_for_model_choice(s, "quillmark-custom", "a", std::string("gone")).error(),
              "找不到这条自定义模型配置，可能已被删除。");
    auto other = settings_for_model_choice(s, "deepseek", "deepseek-chat", std::string("gone"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->custom_llm_model, "a");
    auto same = settings_for_model_choice(s, "quillmark-custom", "b", std::string("default"));
    ASSERT_TRUE(same);
    // The choice is made in the returned settings, in the active model and in the model remembered
    // for the provider, without adding a saved profile. The caller has to use the returned value,
    // as `s` is not changed.
    EXPECT_EQ(same->custom_llm_model, "b");
    EXPECT_EQ(same->pi_provider_models.at("quillmark-custom"), "b");
    EXPECT_TRUE(same->custom_llm_saved.empty());
    EXPECT_EQ(settings::custom_llm_active_name_or_default(s), "自定义");
}

class OneShotRun : public ::testing::Test {
protected:
    qm::testing::TempDir home, work;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    qm::testing::FakeChatCompletions fake;
    // The launcher options belong to the whole process. They are kept here and put back in
    // TearDown, so later tests do not start with this fixture's resource folder.
    LauncherOptions saved;
    std::vector<OneShotProgress> stages;
    bool settings_read = false;

    void SetUp() override {
        saved = launcher_options();
        LauncherOptions o;
        o.resource_dir = kRuntime.parent_path().parent_path();
        o.runtime_env = {{"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        set_launcher_options(o);
        // The catalog is cached across calls, so it is dropped once the new options are in place,
        // and again on the way out, so that no test sees a catalog read with another's options.
        reset_pi_catalog_cache_for_tests();
        auto paths = base::resolve_v5_paths();
        ASSERT_TRUE(paths);
        ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
        // Opened after the settings exist and the data home has been redirected, so it works on
        // the temporary vault. Requests refer to it by pointer, and it must outlive them.
        auto opened = credentials::open_credential_broker();
        ASSERT_TRUE(opened) << opened.error().text();
        broker.emplace(std::move(*opened));
    }
    std::optional<credentials::CredentialBroker> broker;
    void TearDown() override {
        set_launcher_options(saved);
        reset_pi_catalog_cache_for_tests();
    }
    // A request that succeeds as it stands; tests change one member. The callbacks capture the
    // fixture, so a request must not be used after its test has ended.
    OneShotRequest request() {
        OneShotRequest r;
        r.broker = &*broker;
        r.provider_id = "quillmark-custom";
        r.model_id = "box-model";
        r.custom_profile_id = "default";
        r.system_prompt = "你是审查人。";
        r.user_message = "审查这份文书";
        r.cwd = work.path();
        // web_search is listed on purpose. The run is read-only, so the tests can check that it is
        // taken out before the runtime or the model sees it.
        r.allowlist = {"read_case_doc", "web_search"};
        r.time_limit = std::chrono::seconds(120);
        r.progress = [this](const OneShotProgress& p) { stages.push_back(p); };
        // The settings are fetched through a callback, not passed as a value, so the flag shows
        // whether a run got far enough to need them. The returned endpoint is the fake one.
        r.load_settings = [this]() -> std::expected<settings::Settings, std::string> {
            settings_read = true;
            settings::Settings s;
            s.pi_provider_id = "quillmark-custom";
            s.custom_llm_endpoint = fake.base_url();
            s.custom_llm_model = "box-model";
            return s;
        };
        r.answer_host_tool = [](const NativeHostToolCall& call) {
            // Only the listed tool gets a successful answer; a call to any other comes back as an
            // error.
            return NativeHostToolAnswer{"第一条：借款 10 万元。", call.tool != "read_case_doc"};
        };
        return r;
    }
};

TEST_F(OneShotRun, AReviewReadsTheMaterialsAndAnswers) {
    auto empty = request();
    empty.allowlist.clear();
    // Refused before anything happens: no settings are read and no progress is reported. An empty
    // list must not be taken to mean that no limit applies.
    EXPECT_EQ(run_native_one_shot(empty).error(), "一次性审查必须指定 Host 工具白名单");
    EXPECT_FALSE(settings_read);
    EXPECT_TRUE(stages.empty());

    fake.script(qm::testing::FakeAnswer::call("c1", "read_case_doc", R"({"doc_id":"d1"})"));
    fake.script(qm::testing::FakeAnswer::say({"意见：", "证据不足"}));
    auto result = run_native_one_shot(request());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, "意见：证据不足");
    EXPECT_EQ(result->model_label, "box-model（自定义）");
    EXPECT_EQ(result->tool_starts, 1u);
    std::vector<std::string> lines;
    for (const auto& s : stages) lines.push_back(one_shot_progress_text(s));
    // One line per stage, in order: preparing, the chosen model, the single tool call, finishing.
    EXPECT_EQ(lines, (std::vector<std::string>{"准备审查进程…", "审查中 · 模型 box-model（自定义）",
                                               "审查中 · 正在阅读材料", "审查完成，正在整理报告…"}));
    // The web tool never reached the model of a read-only run.
    const auto tools = fake.requests().front().body["tools"].dump();
    EXPECT_NE(tools.find("read_case_doc"), std::string::npos);
    EXPECT_EQ(tools.find("web_search"), std::string::npos);
    EXPECT_EQ(tools.find("\"write\""), std::string::npos);
    EXPECT_EQ(tools.find("\"bash\""), std::string::npos);
    // The host tool's answer reached the model.
    EXPECT_NE(fake.requests().back().body["messages"].dump().find("借款 10 万元"), std::string::npos);
}

TEST_F(OneShotRun, BlankAnswersAndEarlyExitsFail) {
    // The two pieces join to spaces and a line feed. The turn itself ends normally, but an answer
    // with nothing to read counts as a failure.
    fake.script(qm::testing::FakeAnswer::say({"  ", "\n"}));
    EXPECT_EQ(run_native_one_shot(request()).error(), "审查模型没有返回任何文字");

    // A runtime that exits after ready but before finishing.
    qm::testing::TempDir dir;
    // The two reads take in the start line and the credential frame, so the log holds both before
    // `ready` is sent. The child then leaves without a final line.
    write_text(dir.path() / "script",
               "read\nread\nready\nexit 0\n");
    // The one-shot call builds the child's environment itself, so the script path is set on the
    // test process and reaches the child by inheritance.
    qm::testing::ScopedEnv script{"QM_SCRIPTED_NATIVE", (dir.path() / "script").string()};
    qm::testing::ScopedEnv log{"QM_SCRIPTED_NATIVE_LOG", (dir.path() / "log").string()};
    auto r = request();
    r.program = kScripted;
    EXPECT_EQ(run_native_one_shot(r).error(), "审查进程在完成前退出");
    // native_start came first, then the credential frame bound to the same run.
    std::ifstream in(dir.path() / "log");
    std::string start_line, frame_line;
    std::getline(in, start_line);
    std::getline(in, frame_line);
    const Json start = Json::parse(start_line), frame = Json::parse(frame_line);
    EXPECT_EQ(start["type"], "native_start");
    EXPECT_EQ(frame["type"], "credential_deliver");
    // Compared member by member, as these are what tie the frame to its run. A frame with any
    // other value would belong to a different binding.
    for (const char* key : {"run_id", "session_id", "invocation_id", "run_epoch", "provider_id", "credential_handle",
                            "revision", "expires_at_unix_ms"})
        EXPECT_EQ(start["credential_binding"][key], frame[key]) << key;
    EXPECT_TRUE(start["session_id"].get<std::string>().starts_with("review-"));
    EXPECT_EQ(start["read_only"], true);
    EXPECT_EQ(start["ephemeral"], true);
    // The request allowed two tools. The web tool is already gone in the start line, so the
    // runtime never learns of it.
    EXPECT_EQ(start["host_tool_allowlist"], Json::array({"read_case_doc"}));
}

// A one-shot run is never a compaction: a compaction end fails it.
TEST_F(OneShotRun, ACompactionEndFailsTheRun) {
    qm::testing::TempDir dir;
    // The run makes up its own request id, which the test cannot know, so the child puts it in
    // place of ${REQ}. A wrong id would make the line fail for another reason than the one tested.
    write_text(dir.path() / "script",
               "read\nread\nready\n"
               R"(line {"type":"native_compaction_end","protocol_version":4,"request_id":"${REQ}"})"
               "\nhang\n");
    qm::testing::ScopedEnv scripted{"QM_SCRIPTED_NATIVE", (dir.path() / "script").string()};
    auto r = request();
    r.program = kScripted;
    auto result = run_native_one_shot(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "普通聊天收到意外的压缩终态");
}

TEST_F(OneShotRun, EveryToolStartIsCountedAndReported) {
    qm::testing::TempDir dir;
    std::string script = "read\nread\nready\n";
    // Three of the runtime's own tools, not host tools: these too count as tool starts and move
    // the progress line. In the format string doubled braces stand for single ones, so ${{REQ}}
    // reaches the script as ${REQ}.
    for (const char* tool : {"read", "grep", "ls"})
        script += fmt::format(
            R"(line {{"type":"tool_request","protocol_version":4,"request_id":"${{REQ}}","tool_call_id":"t-{}","tool":"{}","args":{{}}}})"
            "\n",
            tool, tool);
    script +=
        R"(line {"type":"done","protocol_version":4,"request_id":"${REQ}","content":"结论：证据不足","stop_reason":"stop","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0}})"
        "\nexit 0\n";
    write_text(dir.path() / "script", script);
    qm::testing::ScopedEnv scripted{"QM_SCRIPTED_NATIVE", (dir.path() / "script").string()};
    auto r = request();
    r.program = kScripted;
    auto result = run_native_one_shot(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, "结论：证据不足");
    EXPECT_EQ(result->tool_starts, 3u);
    std::vector<std::string> tools;
    for (const auto& s : stages)
        if (s.stage == 3) tools.push_back(s.text.value_or(""));
    // The order must be kept and nothing merged, since each start is one progress report. Stage 3
    // is the one that carries a tool name as its text.
    EXPECT_EQ(tools, (std::vector<std::string>{"read", "grep", "ls"}));
    EXPECT_EQ(stages.back().stage, 4u);
}

TEST_F(OneShotRun, ARefreshedStoredCredentialReachesTheVaultAndIsMarkedValid) {
    // A custom profile's credential is stored under an owner scope and id derived from the profile
    // id. The test has to use the same derivation as the run, or the run would not find the key.
    auto key = credentials::runtime_provider_key(credentials::custom_profile_provider_id("default"));
    ASSERT_TRUE(key) << key.error();
    credentials::BrokerSaveRequest save;
    save.owner_scope = key->owner_scope;
    save.provider_or_connector_id = key->storage_id;
    const std::string old_key = "sk-box-old-0123456789";
    save.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(old_key.data()), old_key.size()));
    auto saved = broker->save_new_verified_credential(std::move(save));
    ASSERT_TRUE(saved) << saved.error().text();

    qm::testing::TempDir dir;
    // The new credential is base64 in the script, which keeps its JSON in one plain word. The
    // child fills in the handle and the next revision, which the test could not write in advance,
    // so the confirmation matches what was just stored.
    write_text(dir.path() / "script",
               "read\nread\nready\n"
               "writeback " + core::base64_encode(R"({"type":"api_key","key":"sk-box-new-987"})") + "\n"
               R"(line {"type":"credential_writeback_sent","protocol_version":4,"request_id":"${REQ}","provider_id":"quillmark-custom","credential_handle":"${HANDLE}","revision":${NEXTREV},"state":"unverified"})"
               "\n"
               R"(line {"type":"done","protocol_version":4,"request_id":"${REQ}","content":"意见：可以","stop_reason":"stop","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0}})"
               "\nexit 0\n");
    qm::testing::ScopedEnv script{"QM_SCRIPTED_NATIVE", (dir.path() / "script").string()};
    qm::testing::ScopedEnv log{"QM_SCRIPTED_NATIVE_LOG", (dir.path() / "log").string()};
    auto r = request();
    r.program = kScripted;
    auto result = run_native_one_shot(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, "意见：可以");
    auto now = broker->get_credential_metadata(saved->handle);
    ASSERT_TRUE(now && *now);
    // The old key was saved as verified, so a valid state alone would prove little. Together with
    // the revision raised by one it shows that the new key was stored and then confirmed.
    EXPECT_EQ((*now)->revision, saved->revision + 1);
    EXPECT_EQ((*now)->state, credentials::CredentialState::valid);
    EXPECT_FALSE(logged("sk-box-new-987"));
}

}  // namespace
}  // namespace qm::agent_runtime

namespace qm::agent_runtime {
namespace {

TEST(ArtifactPath, OnlyFilesThatStayInsideTheFolderAreFound) {
    qm::testing::TempDir dir, outside;
    // The temporary folder may itself be reached through a link. Starting from the canonical form
    // makes the alias created below the only difference in spelling.
    const auto root = std::filesystem::canonical(dir.path());
    write_text(root / "report.docx", "x");
    write_text(root / "sub/x.docx", "x");
    std::filesystem::create_directories(root / "folder.docx");
    write_text(outside.path() / "secret.docx", "x");
    std::filesystem::create_symlink(outside.path() / "secret.docx", root / "link.docx");
    std::filesystem::create_symlink(root / "gone.docx", root / "dangling.docx");
    // The stored spelling of the folder differs from its canonical form.
    std::filesystem::create_symlink(root, outside.path() / "alias");
    const auto stored = outside.path() / "alias";
    // A name of exactly 4,096 bytes is checked (and is missing); one more byte is rejected.
    std::string long_name = ".";
    while (long_name.size() + 201 < 4096) long_name += "/" + std::string(200, 'a');
    // The loop adds 201 bytes at a time to the initial "." and stops at 1 + 20 * 201 = 4021. The
    // last part is then a slash and 74 letters, which gives 4096. No part is longer than 200
    // bytes, so the length of a single name is not what is tested.
    long_name += "/" + std::string(4096 - long_name.size() - 1, 'b');
    EXPECT_EQ(long_name.size(), 4096u);
    using A = ArtifactPathAvailability;
    // Either spelling of the folder is accepted in an absolute path. A ".." is rejected even where
    // the result would stay inside, and so are the folder itself, any directory and any link,
    // whether it leads outside or nowhere. Only a well-formed path with nothing there counts as
    // missing. The length given with the "a\0b" string keeps its zero byte from ending it early.
    const std::vector<std::pair<std::string, A>> cases = {
        {"report.docx", A::found},
        {"./report.docx", A::found},
        {(root / "report.docx").string(), A::found},
        {(stored / "report.docx").string(), A::found},
        {"sub/x.docx", A::found},
        {"sub/../x.docx", A::rejected},
        {".", A::rejected},
        {"", A::rejected},
        {std::string("a\0b", 3), A::rejected},
        {long_name, A::missing},
        {long_name + "a", A::rejected},
        {"deleted.docx", A::missing},
        {"folder.docx", A::rejected},
        {"link.docx", A::rejected},
        {"dangling.docx", A::rejected},
        {(outside.path() / "secret.docx").string(), A::rejected},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(check_artifact_path(root, stored, path), want) << path.substr(0, 60);
}

}  // namespace
}  // namespace qm::agent_runtime

namespace qm::agent_runtime {
namespace {

// Signal 0 only asks whether the process exists, and a process that has ended but was not yet
// reaped still does. Its state is therefore read as the third field of the stat file, where "Z"
// means ended. An empty state means the file vanished between the two checks. Splitting on blanks
// works for a program name without spaces.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return state == "Z" || state.empty();
}

TEST_F(NativeRuntimeRun, AKilledProgramTakesTheRuntimeWithItAndTheSessionResumes) {
    // A stand-in host: a shell that starts the runtime and is then killed.
    const auto in = work.path() / "in.fifo";
    // A named pipe takes the place of the runtime's stdin, so the test, and not the host shell,
    // holds the writing end and can keep it open after the host is killed.
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    core::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The runtime is started in the background, so $! gives its process id for the file, and the
    // final wait keeps the shell alive as its parent until the signal comes.
    spec.args = {"-c", "\"$RT\" --native < \"$IN\" > \"$OUT\" 2>/dev/null & echo $! > \"$PIDFILE\"; wait"};
    spec.cwd = work.path();
    spec.env_set = {{"RT", kRuntime.string()},
                    {"IN", in.string()},
                    {"OUT", (work.path() / "out.jsonl").string()},
                    {"PIDFILE", (work.path() / "pid").string()},
                    {"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                    {"QUILLMARK_RUNTIME_SESSION_DIR", sessions().string()},
                    {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
    // Removed in case the test process has it set, so the runtime does not inherit a parent id
    // that belongs to some other host.
    spec.env_unset = {"QUILLMARK_RUNTIME_PARENT_PID"};
    auto host = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(host) << host.error().text();

    fake.script(qm::testing::FakeAnswer::call("c1", "write", R"({"path":"draft.md","content":"初稿"})"));
    auto stalled = qm::testing::FakeAnswer::say({"写到一半", "还没写完"});
    // The second answer sends one piece and then pauses for 3 s. That leaves the runtime in the
    // middle of a turn, with a finished tool call behind it, when the host is killed.
    stalled.stall_after = 1;
    stalled.stall_for = std::chrono::milliseconds(3000);
    fake.script(stalled);

    NativeStartInput start_in;
    start_in.request_id = core::new_uuid_v4();
    start_in.run.run_id = core::new_uuid_v4();
    start_in.run.session_id = "s-kill";
    start_in.cwd = work.path().string();
    start_in.user_message = "写一份初稿";
    start_in.model.provider_id = "deepseek";
    start_in.model.model_id = "deepseek-chat";
    auto binding = new_provider_credential_binding(start_in.run.run_id, "s-kill", core::new_uuid_v4(), 1, "deepseek",
                                                   "deepseek", core::new_uuid_v4(), 1, std::chrono::seconds(1800));
    ASSERT_TRUE(binding);
    start_in.binding = binding->wire();
    auto start = build_native_start(start_in);
    ASSERT_TRUE(start);
    {
        // Kept open until the end of the block, past the check that the runtime is gone. If it
        // closed earlier, the runtime could end because its input did, and the test would prove
        // nothing about the host's death.
        std::ofstream writer(in);  // opens once the runtime reads
        writer << ap::write_native_start(*start) << "\n"
               << ap::build_sidecar_credential_message(start_in.binding, kLocalRuntimePlaceholderCredential) << "\n";
        writer.flush();
        // The second answer is streaming when the host dies.
        ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(30)));
        // Read only after the second model request has arrived, so the shell has long since
        // written the file.
        const pid_t runtime = std::stoi(read_text(work.path() / "pid"));
        // SIGKILL cannot be caught, so the host gets no chance to end its child. The runtime has
        // to notice by itself, within 1000 * 10 ms = 10 s.
        ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
        bool gone = false;
        for (int i = 0; i < 1000 && !gone; ++i) {
            gone = process_gone(runtime);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "the runtime outlived the program";
    }
    host->kill_and_reap();

    std::string session_file;
    // The lines are collected by a function called on the spot. The loop keeps the returned list
    // alive, and the file is closed before the first line is looked at.
    for (const auto& line : [&] {
             std::vector<std::string> lines;
             std::ifstream out(work.path() / "out.jsonl");
             for (std::string l; std::getline(out, l);) lines.push_back(l);
             return lines;
         }()) {
        // Parsing without exceptions: the runtime was cut off, so the last line may be incomplete.
        // Such a line gives a value that is not an object and is passed over.
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("type", "") == "ready") session_file = j.value("session_file", "");
    }
    ASSERT_FALSE(session_file.empty());
    const std::string text = read_text(session_file);
    ASSERT_FALSE(text.empty());
    // A file that ends in a line feed has no half-written last record; the loop below then checks
    // that each line parses as a record by itself.
    EXPECT_EQ(text.back(), '\n');
    std::size_t records = 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++records)
        EXPECT_TRUE(ap::read_session_record(std::string_view(text).substr(at, end - at))) << records;
    // The answer that was still streaming is not among them, so an interrupted turn leaves only
    // completed records behind.
    EXPECT_EQ(records, 4u);  // header, question, the call, its result

    // Resumes with a new process from the file the killed one left. The request must still contain
    // the first question and the result of call c1, so finished work is not lost with the
    // interrupted answer.
    fake.script(qm::testing::FakeAnswer::say({"接着写完了"}));
    auto resumed = run("继续", session_file, false, {}, nullptr, "s-kill");
    ASSERT_EQ(resumed.error, "");
    const std::string sent = fake.requests().back().body["messages"].dump();
    EXPECT_NE(sent.find("写一份初稿"), std::string::npos);
    EXPECT_NE(sent.find(R"("tool_call_id":"c1")"), std::string::npos);
}

}  // namespace
}  // namespace qm::agent_runtime
