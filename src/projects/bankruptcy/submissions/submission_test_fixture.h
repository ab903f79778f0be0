// A Feishu task session on the fake Feishu tool, its case folder and a
// project Base with both collaboration tables, shared by the submission
// tests (test code only).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/setup.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/workbench/project_links.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/submissions/submission_prepare.h"
#include "foundation/core/ids.h"
#include "fakes/fake_lark_cli.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::bankruptcy::submission_test {

namespace fs = std::filesystem;
using core::Json;
using testing::FakeLarkCli;

// The first call gives 1 and the atomic increment never hands the same number to two threads.
// Joined to the process id in the token, it also keeps apart test processes that run at the same
// time.
inline int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// Numbers the specs from 1 in their given order, so the prefix "fM" yields fM1, fM2 and so on.
// Each spec is copied in the loop because it gains an id and is then moved into the result, while
// the input stays const.
inline Json listed(const std::vector<Json>& specs, const std::string& prefix) {
    Json out = Json::array();
    int i = 0;
    for (Json f : specs) {
        f["field_id"] = prefix + std::to_string(++i);
        out.push_back(std::move(f));
    }
    return out;
}

// A second program instance, as on the lawyer's other computer: its own data
// folder and business database and its own installation; the fixture joins it
// to the same Base as the same Feishu user and opens its own task session.
struct SecondInstance {
    // Members are destroyed in reverse order, so the database declared after this folder goes
    // before the folder does.
    qm::testing::TempDir home;
    // Empty until start_second_instance fills it; exec and row dereference it without a check, so
    // neither may be called earlier.
    std::optional<db::V5Database> database;
    const std::string installation = core::new_uuid_v4();
    std::string case_id, session_id;
    void exec(const std::string& sql) { db::testing::exec_on(*database, sql); }
    // A column of this instance's row of the operation; "<none>" without one.
    std::string row(const std::string& operation_id, const std::string& column) {
        return db::testing::scalar_text_on(*database, "SELECT COALESCE((SELECT " + column +
                                                          " FROM bankruptcy_submission_operations WHERE operation_id='" +
                                                          operation_id + "' AND installation_id='" + installation +
                                                          "'),'<none>')")
            .value_or("<null>");
    }
};

// Member order matters here: ctx takes its path from fake, so fake has to be built first. A
// derived fixture that overrides SetUp or TearDown must call the ones below, since the ids, the
// joined Base and the session come from SetUp, not from the constructor.
struct SubmissionFixture : independent_pi::testing::IndependentPiFixture {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // Hands out a copy of ctx as it stands at the call, so a test that changes ctx affects later
    // calls only.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock clock;
    const std::string installation = core::new_uuid_v4();
    // Process-wide caches are keyed by the Base token: each test has its own.
    const std::string token = "sub" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    // Given as the account for the case link and the task start in both instances, which makes
    // them one Feishu user on two installations.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    std::string case_id, session_id;
    fs::path folder;
    Json feishu;
    BankruptcySessionStopper stopper{[](const std::string&) {}};
    // The private working folders of the test's runs stay in its own folder.
    qm::testing::ScopedEnv temp{"TMPDIR", (base / "tmp").string()};

    std::string link() const { return "https://acme.feishu.cn/base/" + token; }

    // Builds from the bottom up: the local case and its folder, the sign-in and the Base, then the
    // join, the project's case link and last the task session. Later steps use earlier ones: the
    // link needs case_id, and the task start names recP1 and recT1 from the Base. If an ASSERT
    // fails here, GoogleTest skips the test body, so no test runs with an empty session_id.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // TMPDIR has named this folder since the fixture was constructed, so it must exist before
        // anything asks for a temporary file.
        fs::create_directories(base / "tmp");
        set_feishu_cache_clock(&clock);
        folder = base / "work" / "甲案原件";
        fs::create_directories(folder);
        case_id = insert_case("甲公司破产清算案");
        add_material_root(case_id, fs::canonical(folder));
        fake.sign_in();
        // This is only a model in memory; the fake sees nothing of it until save().
        feishu = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        add("tblP", "项目表", R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true}])",
            R"([{"record_id":"recP1","项目名称":"甲公司破产"}])");
        add("tblT", "任务表",
            R"([{"field_id":"fT1","name":"任务名称","type":"text"},{"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},{"field_id":"fT3","name":"是否已完成","type":"select"}])",
            R"([{"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}],"是否已完成":"办理中"}])");
        for (const auto& [id, name] : {std::pair{"tblA", "档案表"}, {"tblR", "归档申请"}, {"tblD", "文件起草"},
                                       {"tblX", "发文记录"}})
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])", "[]");
        feishu["tables"].push_back({{"table_id", "tblM"}, {"name", "管理事项"}});
        // These two tables take their fields from the product's own spec functions instead of
        // literal JSON, so a change to a spec reaches the tests by itself. That is why they do not
        // go through add().
        feishu["fields"]["tblM"] = listed(management_item_field_specs("tblP", "tblT"), "fM");
        feishu["records"]["tblM"] = Json::array();
        feishu["tables"].push_back({{"table_id", "tblS"}, {"name", "办理提交记录"}});
        feishu["fields"]["tblS"] = listed(submission_table_specs("tblT"), "fS");
        feishu["records"]["tblS"] = Json::array();
        // The join below receives only a link, so the tables have to be in the fake by now.
        save();
        auto preview = preview_join(database().pool(), locate, installation, link());
        ASSERT_TRUE(preview) << preview.error();
        ASSERT_TRUE(confirm_join(database().pool(), locate, installation, *preview));
        auto linked = set_project_case_link(database(), locate, installation,
                                            SetProjectCaseLinkInput{token, "recP1", alice, case_id, std::nullopt},
                                            &stopper);
        ASSERT_TRUE(linked) << linked.error();
        auto started = start_bankruptcy_task(database(), locate, installation,
                                             StartFeishuTaskInput{"recP1", "recT1", alice, token}, runtime.get());
        ASSERT_TRUE(started) << started.error();
        session_id = started->session.session.id;
    }
    // Both settings outlive the fixture. Left in place, the caches would hold a pointer to a
    // destroyed clock and a probe could run in the next test.
    void TearDown() override {
        set_submission_prepare_probe(nullptr);
        set_feishu_cache_clock(nullptr);
    }
    // Opens the second instance: its database, data space, case with its own
    // case folder, the joined Base, the project's case link and the task session.
    void start_second_instance(SecondInstance& other) {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(other.home));
        ASSERT_TRUE(opened) << opened.error().text();
        other.database.emplace(std::move(*opened));
        const std::string space2 = core::new_uuid_v4(), principal2 = core::new_uuid_v4();
        const std::string t = independent_pi::testing::kT;
        // The rows go in from owner to owned: data space, principal, case, then material root,
        // each naming ids inserted before it.
        other.exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space2) + ", 'personal', " + q(t) + ")");
        other.exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
                   q(principal2) + ", " + q(space2) + ", 'local_user', " + q(other.installation) + ", " + q(t) + ")");
        other.case_id = core::new_uuid_v4();
        other.exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                   "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(other.case_id) + ", " +
                   q(space2) + ", '甲公司破产清算案', 'litigation', 'litigation', 'civil_commercial', " + q(principal2) +
                   ", NULL, " + q(t) + ", " + q(t) + ")");
        // No file is put in this folder, so the second instance has no local copy of what the
        // first one uploads.
        const fs::path other_folder = other.home.path() / "work" / "乙机原件";
        fs::create_directories(other_folder);
        // fs::canonical fails on a path that does not exist, so the folder is created first.
        const std::string canonical = fs::canonical(other_folder).string();
        other.exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                   "file_identity, confirmed_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space2) +
                   ", 'case', " + q(other.case_id) + ", " + q(canonical) + ", " + q(canonical) + ", 'linux:1:3', " + q(t) +
                   ", " + q(t) + ")");
        auto preview = preview_join(other.database->pool(), locate, other.installation, link());
        ASSERT_TRUE(preview) << preview.error();
        ASSERT_TRUE(confirm_join(other.database->pool(), locate, other.installation, *preview));
        // The project is the same recP1, but it is linked to this instance's own case, as a case
        // id has meaning only in its own database.
        auto linked = set_project_case_link(*other.database, locate, other.installation,
                                            SetProjectCaseLinkInput{token, "recP1", alice, other.case_id, std::nullopt},
                                            &stopper);
        ASSERT_TRUE(linked) << linked.error();
        auto started = start_bankruptcy_task(*other.database, locate, other.installation,
                                             StartFeishuTaskInput{"recP1", "recT1", alice, token}, runtime.get());
        ASSERT_TRUE(started) << started.error();
        other.session_id = started->session.session.id;
    }
    // Fields and records under an id are replaced, but the table entry is appended, so a second
    // call with the same id would list the table twice. Malformed JSON makes parse throw.
    void add(const char* id, const char* name, const char* fields, const char* records) {
        feishu["tables"].push_back({{"table_id", id}, {"name", name}});
        feishu["fields"][id] = Json::parse(fields);
        feishu["records"][id] = Json::parse(records);
    }
    // The model does not follow what the tool writes later, so saving it again in a test would put
    // back the records as SetUp left them.
    void save() { fake.base(token, feishu); }
    // Parses the fake's file anew at each call, so it shows writes made by the tool, which the
    // feishu member does not.
    Json stored_base() const {
        std::ifstream in(fake.state() / "bases" / (token + ".json"));
        return Json::parse(in);
    }
    Json submissions() const { return stored_base()["records"]["tblS"]; }
    // Past the identity and answer caches.
    void later() { clock.advance(std::chrono::seconds(601)); }

    // A file of the case folder with that content.
    std::string file(const std::string& relative, const std::string& content) const {
        // The relative path may contain subfolders, which are created as needed; an absolute path
        // would replace the case folder altogether.
        const fs::path p = folder / relative;
        fs::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before the path is returned. An existing file is overwritten.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p.string();
    }
    // A sparse file of that size.
    std::string sized(const std::string& relative, std::uint64_t size) const {
        const std::string p = file(relative, "");
        // Growing the empty file writes no content, so a very large size costs little time or disk
        // space where the file system supports holes.
        fs::resize_file(p, size);
        return p;
    }
    // Copies session_id at the call, so it is of use only after SetUp has started the task
    // session.
    PrepareSubmissionInput input(std::vector<std::string> files, std::string note = "已完成债权审查。") const {
        return PrepareSubmissionInput{session_id, std::move(note), "已完成", std::move(files)};
    }
    std::expected<SubmissionPreview, std::string> prepare(const PrepareSubmissionInput& in) {
        return prepare_submission(database(), locate, installation, in);
    }
    // Counts rows in whatever state, for this installation only.
    std::int64_t operations() {
        return number("SELECT COUNT(*) FROM bankruptcy_submission_operations WHERE installation_id=" + q(installation));
    }
    std::string row(const std::string& operation_id, const std::string& column) {
        return text("SELECT " + column + " FROM bankruptcy_submission_operations WHERE operation_id=" +
                    q(operation_id))
            .value_or("<null>");
    }
};

}  // namespace qm::bankruptcy::submission_test
