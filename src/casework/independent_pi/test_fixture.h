// A test's own data home, documents folder and business database, with one
// personal data space and the lawyer's acknowledgement stored.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/base/paths.h"
#include "case/case_reads/case_list.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "casework/independent_pi/commands.h"
#include "casework/independent_pi/runtime.h"
#include "case/material_access/material_access.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi::testing {

namespace fs = std::filesystem;

// The default time of every row, so sessions differ in updated_at only where a test passes another
// value.
inline constexpr const char* kT = "2026-01-01T00:00:00+00:00";

// The home cards of a test: the ones it puts there.
class FixedCards final : public case_reads::HomeCaseProjectionSource {
public:
    std::vector<case_reads::HomeCaseCard> cards;
    // Ignores the context and the time and returns a copy of the list, so a test can change cards
    // between calls and this source never reports an error.
    std::expected<std::vector<case_reads::HomeCaseCard>, std::string> load_home_case_projection(
        const case_reads::ReadContext&, std::chrono::system_clock::time_point) const override {
        return cards;
    }
};

// Ties a temporary home, the shared business database and a command table together so that
// commands can be called by name. SetUp does not store the acknowledgement; a test that needs it
// calls acknowledge(). Rows made by the helpers hang on the fresh data space id of this test.
class IndependentPiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(base / "share");
        fs::create_directories(base / "Documents");
        fs::create_directories(base / "work");
        // The environment guards are members, so the variables already point into the temporary
        // home when this runs. Although a member is called base, the name before "::" is looked up
        // only among namespaces and types, so this still means qm::base.
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root);
        data_root = *root;
        fs::create_directories(data_root);
        paths = base::build_v5_paths(data_root, base::AppVariant::Stable);
        // Created before the principal, whose row carries this id.
        space = core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kT + "')");
        principal = core::new_uuid_v4();
        exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', 'inst', " + q(kT) + ")");
        register_independent_pi_commands(table);
        // Owns nothing: the pointer shares an empty owner and merely points at the static
        // database, so dropping the state does not delete it.
        state.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
        // A copy: changing the paths member after SetUp does not reach the commands.
        state.manage(std::make_shared<base::V5Paths>(paths));
        // The runtime and the allowed originals are shared with the members, so a test sees what
        // commands do to them and can prepare them beforehand.
        state.manage(runtime);
        state.manage(allowed);
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Adds the quotes and changes nothing inside, so the text passed in must contain no single
    // quote.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    static std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(database(), sql); }
    static int64_t number(const std::string& sql) { return db::testing::scalar_int_on(database(), sql); }

    void acknowledge() {
        ASSERT_TRUE(settings::store_independent_pi_acknowledgement({"0.5.43", "2026-10-25", kT}));
    }
    // Wraps the arguments under the single key "input"; tests pass only the inner object.
    commands::CommandAnswer call(const std::string& name, core::Json input) {
        commands::CommandRequest request{name, commands::CommandPayload::json({{"input", std::move(input)}}), {}};
        return commands::call_command(table, state, std::move(request));
    }
    // An error body is itself a JSON string, so it is parsed to drop the quotes and escapes.
    // EXPECT is used because ASSERT does not compile in a function that returns a value; an
    // unexpected success gives "" after the failure is recorded.
    static std::string error_of(const commands::CommandAnswer& answer) {
        EXPECT_FALSE(answer.ok()) << answer.body();
        if (answer.ok()) return {};
        return core::Json::parse(answer.body()).get<std::string>();
    }
    static core::Json json_of(const commands::CommandAnswer& answer) {
        EXPECT_TRUE(answer.ok()) << answer.body();
        if (!answer.ok()) return core::Json();
        // Prefers the answer's JSON value and parses the body only when that value is absent or
        // null.
        return answer.json() && !answer.json()->is_null() ? *answer.json() : core::Json::parse(answer.body());
    }
    std::string insert_case(const std::string& title = "张三借款案", bool archived = false) {
        const std::string id = core::new_uuid_v4();
        // Archiving is a time, not a flag: archived_at is kT or NULL. NULL is added without q(),
        // which would turn it into the text 'NULL'.
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " +
             q(title) + ", 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    fs::path add_material_root(const std::string& case_id, const fs::path& folder) {
        // Stores the folder's text as both display and canonical path without resolving it, so
        // pass a path that is already canonical if the two must agree with the disk. The file
        // identity is a fixed text, not read from the folder.
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) +
             ", 'case', " + q(case_id) + ", " + q(folder.string()) + ", " + q(folder.string()) + ", 'linux:1:2', " +
             q(kT) + ", " + q(kT) + ")");
        return folder;
    }
    // A session row as the store writes it.
    std::string insert_session(const fs::path& cwd, const std::string& updated_at = kT, bool pinned = false,
                               bool archived = false, const std::string& id = core::new_uuid_v4()) {
        // Sets no case, so the session is not linked to one, and leaves the session file empty.
        // The default id is made anew on each call.
        exec("INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, session_file, created_at, "
             "updated_at, pinned, archived) VALUES (" + q(id) + ", " + q(space) + ", '新会话', " + q(cwd.string()) +
             ", '', " + q(kT) + ", " + q(updated_at) + ", " + (pinned ? "1" : "0") + ", " + (archived ? "1" : "0") + ")");
        return id;
    }
    void bind_diligence(const std::string& session) {
        // The case id is fresh and matches no row from insert_case.
        exec("INSERT INTO diligence_agent_sessions (session_id, installation_id, data_space_id, case_id, created_at) "
             "VALUES (" + q(session) + ", 'inst', " + q(space) + ", " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    }
    void bind_bankruptcy(const std::string& session) {
        // The installation here is 'other-inst', unlike the 'inst' of the principal and of
        // bind_diligence, so the binding belongs to another installation.
        exec("INSERT INTO bankruptcy_task_sessions (session_id, installation_id, account_fingerprint, base_url, "
             "project_id, task_id, task_revision, case_id, created_at) VALUES (" + q(session) +
             ", 'other-inst', 'fp', 'https://x', 'p', " + q(core::new_uuid_v4()) + ", 'r', 'c', " + q(kT) + ")");
    }
    static void write_file(const fs::path& path, size_t size) {
        std::ofstream out(path, std::ios::binary);
        std::string chunk(65536, 'x');
        // Writes at most 64 KiB at a time: 100000 bytes go out as 65536 and then 34464. Size 0
        // skips the loop and leaves an empty file.
        for (size_t left = size; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }

    // The order of these members matters: base comes from home and the three variables from base.
    // Destruction runs backwards, so the guards go before the folder they point into.
    qm::testing::TempDir home;
    const fs::path base = home.path();
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", (base / "share").string()};
    qm::testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (base / "config").string()};
    qm::testing::ScopedEnv documents{"XDG_DOCUMENTS_DIR", (base / "Documents").string()};
    fs::path data_root;
    base::V5Paths paths;
    std::string space, principal;
    commands::CommandTable table;
    commands::ManagedState state;
    std::shared_ptr<IndependentPiRuntime> runtime = std::make_shared<IndependentPiRuntime>();
    std::shared_ptr<material_access::AllowedOriginals> allowed = std::make_shared<material_access::AllowedOriginals>();
};

}  // namespace qm::independent_pi::testing
