// The person lookup arm on its own working directory, our runtime and the
// fake enforcement site.
#include "casework/independent_pi/person_lookup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "foundation/core/ids.h"
#include "enforcement/enforcement_lookup/enforcement_lookup.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "fakes/fake_enforcement_site.h"
#include "casework/independent_pi/legal_data_gate.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;
namespace el = enforcement_lookup;

constexpr std::string_view kId = "11010519491231002X";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class PersonLookupTest : public testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        cwd = base / "work";
        context.cwd = cwd;
        context.session_id = core::new_uuid_v4();
    }
    PersonLookupPorts ports() {
        PersonLookupPorts p;
        p.find_browser = [] { return el::find_local_browser_executable(); };
        p.locate_runtime = [] { return std::expected<fs::path, std::string>(fs::path(QM_RUNTIME_EXE)); };
        p.work_root = [this] { return std::optional<fs::path>(paths.runtime_dir / "enforcement-lookup"); };
        p.site_base_url = [this] { return std::optional<std::string>(site.base_url()); };
        p.installation_id = [] { return std::optional<std::string>("inst"); };
        p.registry = &registry;
        return p;
    }
    IndependentToolOutcome call(const core::Json& args, const PersonLookupPorts& p) {
        return run_person_lookup(p, args, context);
    }
    fs::path cwd;
    IndependentToolContext context;
    qm::testing::FakeEnforcementSite site;
    el::EnforcementLookupRegistry registry;
};

// Everything that is answered before the engine runs; nothing is made in
// the working directory and nothing reaches the site.
TEST_F(PersonLookupTest, AnswersBeforeTheEngine) {
    const auto no_browser = [] { return std::optional<fs::path>(); };
    const auto a_browser = [] { return std::optional<fs::path>("/bin/sh"); };
    struct Case {
        core::Json args;
        bool browser, runtime;
        bool is_error;
        std::string text_or_reason;
    } cases[] = {
        {core::Json::object(), true, true, true, "enforcement_person_lookup 失败：name 必填"},
        {{{"name", "  "}, {"id_card", kId}}, true, true, true, "enforcement_person_lookup 失败：name 必填"},
        {{{"name", "张三"}}, true, true, true, "enforcement_person_lookup 失败：id_card 必填"},
        {{{"name", repeated("张", 41)}, {"id_card", kId}}, true, true,
         true, "name 必须是 1 到 40 个字的姓名。"},
        {{{"name", "张三"}, {"id_card", "11010519491231002"}}, true, true, false, "id_required"},
        {{{"name", "张三"}, {"id_card", "110105194912310021"}}, true, true, false, "id_required"},
        {{{"name", "张三"}, {"id_card", kId}}, false, true, false, "browser_missing"},
        {{{"name", "张三"}, {"id_card", kId}}, true, false, true, "执行信息核查需要随包运行时，这次没有查询。"},
    };
    for (const Case& c : cases) {
        PersonLookupPorts p = ports();
        p.find_browser = c.browser ? std::function<std::optional<fs::path>()>(a_browser) : no_browser;
        if (!c.runtime)
            p.locate_runtime = [] { return std::expected<fs::path, std::string>(std::unexpected(std::string("未安装"))); };
        const auto out = call(c.args, p);
        EXPECT_EQ(out.is_error, c.is_error) << c.args.dump() << " " << out.text;
        if (c.is_error) {
            EXPECT_EQ(out.text, c.text_or_reason) << c.args.dump();
        } else {
            const auto j = core::parse_json(out.text);
            ASSERT_TRUE(j.has_value()) << out.text;
            EXPECT_EQ((*j)["status"], "not_started");
            EXPECT_EQ((*j)["reason_code"], c.text_or_reason);
            EXPECT_EQ((*j)["tool"], "enforcement_person_lookup");
        }
        EXPECT_FALSE(fs::exists(cwd / "产出")) << c.args.dump();
    }
    EXPECT_FALSE(fs::exists(paths.runtime_dir / "enforcement-lookup"));
    EXPECT_TRUE(site.queries().empty());
}

TEST_F(PersonLookupTest, PageObjectsKeepTheirOrderAndRawCodes) {
    const std::vector<el::LookupPageResult> pages = {
        {"xgl", "captcha-fail", {}, 0, false},
        {"elsewhere", "strange", {}, 7, true},
        {"shixin", "ok", {el::LookupRow{"（2024）粤0304执1000号", "2024-01-02", "某法院"}}, 1, false},
    };
    const core::Json j = lookup_pages_json(pages);
    EXPECT_EQ(j.dump(),
              R"([{"page":"xgl","label":"限高","status":"captcha-fail","reason":"验证码环节未通过","total":0,"truncated":false,"rows":[]},)"
              R"({"page":"elsewhere","label":"其他","status":"strange","reason":"未取到结果","total":7,"truncated":true,"rows":[]},)"
              R"({"page":"shixin","label":"失信","status":"ok","reason":"已取到结果","total":1,"truncated":false,"rows":[{"case":"（2024）粤0304执1000号","filedAt":"2024-01-02"}]}])");
    EXPECT_EQ(lookup_pages_json({}).dump(), "[]");
}

// The filing of an outcome: unreported pages take the outcome's status, a
// taken run folder name gets a suffix, the receipt never holds the number.
TEST_F(PersonLookupTest, FilingAnOutcome) {
    const fs::path base_dir = cwd / "产出" / "执行信息核查";
    fs::create_directories(base_dir);
    const fs::path work = base / "engine-work";
    fs::create_directories(work / "files");
    std::ofstream(work / "files" / "a.PNG", std::ios::binary) << "png-bytes";
    const std::vector<el::EngineEvent> events = {
        el::EnginePageResult{"p1", "shixin", "ok", 1, false, {el::LookupRow{"（2024）京01执1号", "2024-03-04", {}}}},
        el::EnginePageResult{"p2", "xgl", "ok", 0, false, {}},
        el::EngineFileReport{"p1", "shixin", std::nullopt, "files/a.PNG"},
        el::EngineFileReport{"p1", "shixin", std::nullopt, "../outside.png"},
    };
    const auto first = finish_enforcement_lookup(cwd, base_dir, work, "张三", kId, el::EngineExit::timed_out(), events);
    ASSERT_FALSE(first.is_error) << first.text;
    EXPECT_EQ(first.text.find(kId), std::string::npos);
    const auto j = core::parse_json(first.text).value();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(j["status"], "completed");
    EXPECT_EQ(j["idCardMasked"], "110105********002X");
    EXPECT_EQ(j["pages"][0]["status"], "ok");
    EXPECT_EQ(j["pages"][1]["status"], "page-timeout");
    EXPECT_EQ(j["pages"][2]["reason"], "页面超时");
    EXPECT_FALSE(j.contains("blocked"));
    const std::string dir = j["outputDir"].get<std::string>();
    EXPECT_TRUE(dir.starts_with("产出/执行信息核查/") && dir.ends_with("_张三_002X")) << dir;
    ASSERT_EQ(j["artifacts"].size(), 1u);
    EXPECT_EQ(j["artifacts"][0], dir + "/张三_失信.png");
    EXPECT_EQ(read_all(cwd / j["artifacts"][0].get<std::string>()), "png-bytes");
    // The full number is in the report only.
    const std::string report = read_all(cwd / j["reportFiles"][0].get<std::string>());
    EXPECT_NE(report.find(kId), std::string::npos);

    const auto again = finish_enforcement_lookup(cwd, base_dir, work, "张三", kId, el::EngineExit::cancelled(),
                                                 {el::EnginePageResult{"p1", "xgl", "blocked", 0, false, {}}});
    ASSERT_FALSE(again.is_error) << again.text;
    const auto k = core::parse_json(again.text).value();
    EXPECT_EQ(k["status"], "cancelled");
    EXPECT_EQ(k["blocked"], true);
    EXPECT_EQ(k["pages"][0]["status"], "cancelled");
    EXPECT_NE(k["outputDir"], j["outputDir"]);
    EXPECT_TRUE(k["outputDir"].get<std::string>().starts_with(dir + "_"));
}

// A run folder that lands outside the working directory is refused.
TEST_F(PersonLookupTest, AnOutputBaseOutsideTheWorkingDirectoryIsRefused) {
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(elsewhere);
    const auto out = finish_enforcement_lookup(cwd, elsewhere, base, "张三", kId, el::EngineExit::with_code(0), {});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, "核查产出目录越出了当前工作目录，已拒绝写入。");
}

// A lower-case "x" goes to the site as "X"; the report and the saved pages
// land in the session's output folder; the work folder is gone.
TEST_F(PersonLookupTest, ALookupOnTheFakeSite) {
    if (!el::find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    site.script(std::string(kId), "shixin", {.rows = 2});
    std::string lower(kId);
    lower.back() = 'x';
    const auto out = call({{"name", " 张三 "}, {"id_card", lower}}, ports());
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(out.text.find(kId), std::string::npos);
    EXPECT_EQ(out.text.find(lower), std::string::npos);
    const auto queries = site.queries();
    ASSERT_FALSE(queries.empty());
    for (const auto& q : queries) EXPECT_EQ(q.credential, kId) << q.page;
    const auto j = core::parse_json(out.text).value();
    EXPECT_EQ(j["name"], "张三");
    EXPECT_EQ(j["pages"][0]["status"], "ok") << out.text;
    EXPECT_EQ(j["pages"][0]["total"], 2);
    EXPECT_TRUE(fs::is_regular_file(cwd / j["reportFiles"][0].get<std::string>()));
    EXPECT_FALSE(j["artifacts"].empty());
    for (const auto& e : fs::directory_iterator(paths.runtime_dir / "enforcement-lookup"))
        EXPECT_EQ(e.path().filename(), "captcha-samples");
    EXPECT_FALSE(take_active_enforcement_lookup(context.session_id).has_value());
}

// Without the program's data folder the lookup works in the system's
// temporary one, and leaves no work folder there.
TEST_F(PersonLookupTest, WithoutADataFolderTheLookupWorksInTheTemporaryFolder) {
    if (!el::find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    const fs::path temp = base / "tmp";
    fs::create_directories(temp);
    qm::testing::ScopedEnv tmpdir{"TMPDIR", temp.string()};
    site.script(std::string(kId), "shixin", {.rows = 1});
    PersonLookupPorts p = ports();
    p.work_root = [] { return std::optional<fs::path>(); };
    const auto out = call({{"name", "张三"}, {"id_card", kId}}, p);
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(core::parse_json(out.text).value()["pages"][0]["status"], "ok") << out.text;
    const fs::path root = temp / "quillmark-enforcement-independent";
    ASSERT_TRUE(fs::is_directory(root));
    for (const auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().filename(), "captcha-samples");
    EXPECT_FALSE(fs::exists(paths.runtime_dir / "enforcement-lookup"));
}

// Stopping the session cancels the running lookup: the engine is ended,
// every page says it was cancelled.
TEST_F(PersonLookupTest, StoppingTheSessionCancelsTheLookup) {
    // A browser that never opens its debugging port keeps the engine waiting.
    const fs::path browser = base / "slow-browser";
    std::ofstream(browser) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(browser.c_str(), 0755);
    PersonLookupPorts p = ports();
    p.find_browser = [browser] { return std::optional<fs::path>(browser); };
    set_enforcement_lookup_canceller(
        [this](const std::string& id) { (void)el::request_enforcement_lookup_cancel(registry, id); });
    std::optional<IndependentToolOutcome> out;
    std::atomic<bool> done = false;
    std::thread run([&] {
        out = call({{"name", "张三"}, {"id_card", kId}}, p);
        done = true;
    });
    for (bool started = false; !started && !done;) {
        {
            std::lock_guard g(registry.mu);
            for (const auto& [id, entry] : registry.entries) started = started || entry.engine_pid != 0;
        }
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel_active_enforcement_lookup(context.session_id);
    run.join();
    set_enforcement_lookup_canceller(nullptr);
    ASSERT_TRUE(out && !out->is_error) << (out ? out->text : "");
    const auto j = core::parse_json(out->text).value();
    EXPECT_EQ(j["status"], "cancelled");
    for (const auto& page : j["pages"]) EXPECT_EQ(page["status"], "cancelled") << out->text;
    EXPECT_TRUE(site.queries().empty());
}

}  // namespace
}  // namespace qm::independent_pi
