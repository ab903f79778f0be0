// The collaboration server on 127.0.0.1 in a folder of its own, and lawyers
// as data homes of their own (credential store, business database with one
// case, the tool's home), switched into the process's collaboration road
// one at a time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/credentials/firm_collab_signin.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "channels/firm_collab/account.h"
#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/pending.h"
#include "channels/firm_collab/poller.h"
#include "channels/firm_collab/files.h"
#include "channels/firm_collab/tools.h"
#include "fs_test_support.h"

namespace qm::firm_collab::testing {

namespace fs = std::filesystem;

// The path is a macro given at build time, so the header compiles only where the build defines it.
inline fs::path server_program() { return QM_FIRM_COLLAB_SERVER; }
inline fs::path tool_program() { return QM_FIRM_COLLAB_TOOL; }

// The server as an office machine runs it.
class CollabServer {
public:
    // Port 0 lets the system pick a free port, so servers in tests running side by side do not
    // collide. start() learns the real port from the server's first output line.
    CollabServer() { start(0); }
    ~CollabServer() { stop(); }

    // The ASSERT_ macros need a function returning void, so they sit here and not in the
    // constructor. A failed check returns early and leaves url_ and port_ at their earlier values.
    void start(int port) {
        core::ProcessSpec spec;
        spec.program = server_program();
        spec.args = {"serve", "--data", (dir_.path() / "data").string(), "--listen",
                     "127.0.0.1:" + std::to_string(port)};
        auto child = core::ChildProcess::spawn(spec);
        ASSERT_TRUE(child.has_value()) << child.error().text();
        child_.emplace(std::move(*child));
        // Blocks until the server announces itself, so when start() has succeeded a test can
        // connect without polling.
        auto line = child_->read_line(core::CancelToken::never());
        ASSERT_TRUE(line && *line && (*line)->starts_with("listening ")) << "server did not start";
        url_ = (*line)->substr(std::string_view("listening ").size());
        // The last colon is searched for because a URL scheme has a colon of its own. A URL ending
        // in ":40123" gives port_ 40123.
        port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    }
    // May be called with no child running, and so twice in a row; the reset makes pid() answer -1
    // afterwards.
    void stop() {
        if (child_) child_->kill_and_reap();
        child_.reset();
    }
    // Comes back on the same port and data folder, so the URL that clients have stored still
    // works. Call stop() first, because a running server still holds the port.
    void restart() { start(port_); }

    // "url#code" for a new colleague.
    std::string invite(const std::string& login, const std::string& display) {
        // Runs the server program a second time as a short command on the same data folder. A
        // failure is recorded by EXPECT_ and the test goes on with whatever text came back, or an
        // empty string.
        core::ProcessSpec spec;
        spec.program = server_program();
        spec.args = {"invite", login, display, "--data", (dir_.path() / "data").string()};
        auto out = core::run_process(spec);
        EXPECT_TRUE(out && out->success());
        std::string text = out ? out->stdout_data : "";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    fs::path data_dir() const { return dir_.path() / "data"; }

private:
    // The destructor body calls stop() before the members are destroyed, so the server process is
    // gone before its folder object is.
    qm::testing::TempDir dir_;
    std::optional<core::ChildProcess> child_;
    std::string url_;
    int port_ = 0;
};

// One lawyer's installation: data home, vault, business database with one
// case whose material folder is `case_folder`.
struct Lawyer {
    explicit Lawyer(std::string case_title) : title(std::move(case_title)) {
        paths = db::testing::fresh_layout(dir);
        fs::create_directories(paths.credentials_dir);
        auto store = credentials::open_credential_store(paths, nullptr);
        EXPECT_TRUE(store.has_value());
        // ASSERT_ cannot be used in a constructor, so a failed opening is only recorded, and
        // broker then stays empty.
        if (store) broker.emplace(store->metadata, store->vault);
        auto opened = db::testing::copy_business_database(paths);
        EXPECT_TRUE(opened.has_value());
        if (opened) database.emplace(std::move(*opened));
        case_folder = dir.path() / "cases" / title;
        fs::create_directories(case_folder);
        // fs::canonical needs an existing folder, hence the creation first. The resolved form is
        // what the database row below stores, so a symlink in the temporary path cannot make two
        // spellings of one folder.
        case_folder = fs::canonical(case_folder);
        case_id = "case-" + core::new_uuid_v4();
        space = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // Rows go in parents first: the principal names the space, the case names both, and the
        // material root names the case through owner_id.
        db::testing::exec_on(
            *database,
            "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
                "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
                "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space + "', '" + title +
                "', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");" +
                "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" +
                case_id + "', '" + case_folder.string() + "', '" + case_folder.string() + "', 'linux:1:2', " + t + ", " + t + ")");
    }

    // This lawyer's installation is the one the collaboration road serves.
    void use() {
        // The road now holds pointers into this object, so it must stay alive and in place until
        // another lawyer's use() or the fixture's reset(). Tests with two lawyers call use() at
        // each switch.
        firm_collab_environment().home = home();
        set_firm_collab_database(&*database);
        set_firm_collab_broker([this]() -> std::optional<credentials::CredentialBroker> { return broker; });
    }
    fs::path home() const { return dir.path() / "collab-home"; }

    // Switches the road to this lawyer first, so a login leaves this lawyer as the active one.
    credentials::FirmCollabResult login(const std::string& login_string) {
        use();
        FirmCollabSigninServices services;
        return credentials::firm_collab_login(*broker, login_string, services);
    }

    // Declared first and so destroyed last: the database and the broker are gone before the folder
    // object they were opened under.
    qm::testing::TempDir dir;
    std::string title;
    base::V5Paths paths;
    std::optional<credentials::CredentialBroker> broker;
    std::optional<db::V5Database> database;
    fs::path case_folder;
    std::string case_id;
    std::string space;
};

// The road reset around each test: the shipped tool beside the program,
// nothing queued, the status idle, notifications recorded.
class FirmCollabRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        // Two levels up from the tool: a tool at "/r/bin/tool" gives "/r". It has to follow
        // reset(), which replaces the whole environment.
        firm_collab_environment().resource_dir = tool_program().parent_path().parent_path();
        // The callback captures the fixture, so TearDown() must remove it through reset() before
        // the fixture is destroyed.
        set_unread_notifier([this](std::string_view title, std::string_view body) -> std::expected<void, std::string> {
            notifications.emplace_back(std::string(title), std::string(body));
            return {};
        });
    }
    void TearDown() override { reset(); }
    // All of this is state of the process, shared by the tests that run in it. It is cleared both
    // before and after a test, so neither leftovers from elsewhere nor this test's callbacks reach
    // the next one.
    static void reset() {
        clear_pending_store();
        firm_collab_environment() = FirmCollabEnvironment{};
        set_firm_collab_database(nullptr);
        set_firm_collab_broker({});
        set_unread_notifier({});
        set_firm_collab_session_lookup({});
        set_firm_collab_opener({});
        reset_poll_status();
    }

    // reset() does not clear the log, so the needle should be text that only the tested step can
    // have written.
    static bool logged(std::string_view needle) {
        for (const auto& line : base::recent_log_lines()) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    // Creates missing parent folders and replaces an existing file. The stream is a temporary, so
    // it is flushed and closed before the function returns.
    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A missing file reads as an empty string, so this cannot tell it from an empty file.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // (title, body) in the order of arrival; GoogleTest builds a new fixture for each test, so it
    // starts empty.
    std::vector<std::pair<std::string, std::string>> notifications;
};

}  // namespace qm::firm_collab::testing
