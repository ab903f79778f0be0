/*
 * Drives the credential commands through the real table, broker, vault and database, as a caller
 * of the command layer would. The fixture builds a fresh store and business database for each test
 * and puts them into managed state, and its helpers send JSON arguments and check for success or
 * refusal. The tests cover the registered set, the absence of plain secrets in files, logs and
 * answers, the revision check under two competing threads, and the exact refusal texts. Answers
 * sent through the helpers are kept, so that the secrecy test can search them at the end.
 */
#include "foundation/credentials/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/credentials/credential_commands.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"
#include "foundation/commands/command_catalogue.h"

namespace qm::credentials {

using commands::CatalogueCheck;
using commands::check_against_catalogue;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;

namespace {

namespace cr = qm::credentials;
namespace fs = std::filesystem;

// The commands over a credential store in the test's own data home and a
// business database that holds just the key slot table.
class CredentialCommandWiring : public ::testing::Test {
protected:
    // Only the first of the two command families is registered, which is why the size check below
    // expects nine.
    CredentialCommandWiring() : table_(&queue()) { register_credential_commands(table_); }

    void SetUp() override {
        std::optional<cr::OpenedCredentialStore> opened;
        cr::testing::open_stable_test_store(paths_, opened, nullptr);
        // The helper reports through the optional, so an empty one means there is no store to
        // build a broker from. SetUp stops here instead of dereferencing it.
        if (!opened) return;
        broker_ = std::make_shared<cr::CredentialBroker>(opened->metadata, opened->vault);
        state_.manage(broker_);
        auto pool = db::testing::open_test_pool(db_dir_.path() / "quillmark.db");
        ASSERT_TRUE(pool.has_value()) << pool.error().text();
        database_ = std::make_shared<db::V5Database>(std::move(*pool));
        // The slot table has to exist before a key list command runs, as this database starts out
        // empty.
        db::testing::exec_on(*database_, cr::testing::kSlotsTable);
        state_.manage(database_);
        tracker_ = std::make_shared<cr::PiProviderAuthTracker>();
        state_.manage(tracker_);
    }

    // The table keeps a pointer to this queue. A function-local static is created on first use and
    // lives until the program exits, so it outlasts each fixture's table.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    CommandAnswer call(std::string name, Json args) {
        CommandAnswer a =
            call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
        // Refusals are recorded as well as successes, since an error text could also quote a
        // secret. The push is not guarded by a lock, so call and its two wrappers belong on one
        // thread.
        bodies_.push_back(a.body());
        return a;
    }
    // Reports a failure without stopping the test and then returns a null Json, so checks on the
    // result fail too.
    Json ok(std::string name, Json args) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << (a.error() ? a.error()->text() : "");
        return a.json() ? *a.json() : Json();
    }
    // Returns an empty text when the command unexpectedly succeeds. A check that some text is
    // absent would pass on that, so the expectation inside is what catches it.
    std::string refusal(std::string name, Json args) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }
    static Json save_args(std::string_view provider, std::string_view secret, Json extra = Json::object()) {
        Json a = {{"providerOrConnectorId", provider},
                  {"kind", "api_key"},
                  {"secretInput", secret},
                  {"ownerScope", {{"scope", "global"}}}};
        // Extra keys are assigned last, so they add to the defaults or replace them.
        for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
        return a;
    }
    // Keeps the object's own key order, so a comparison with a list also pins the order in which
    // the answer writes its fields.
    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }
    // Every byte of every file under `root`.
    static std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& root) {
        std::vector<std::pair<fs::path, std::string>> out;
        std::error_code ec;
        // The error_code forms do not throw: a directory that cannot be opened or advanced ends
        // the walk early with what was gathered. The caller therefore has to check that the files
        // it expects were among them.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            out.emplace_back(it->path(), std::string(std::istreambuf_iterator<char>(in), {}));
        }
        return out;
    }

    // Declaration order matters from here on. The data home variable needs the directory above it,
    // and members are destroyed in reverse, so broker, database and state are released before the
    // directories are removed.
    qm::testing::TempDir home_;
    qm::testing::ScopedEnv data_home_{"XDG_DATA_HOME", home_.path().string()};
    qm::testing::TempDir db_dir_;
    base::V5Paths paths_;
    CommandTable table_;
    ManagedState state_;
    std::shared_ptr<cr::CredentialBroker> broker_;
    std::shared_ptr<db::V5Database> database_;
    std::shared_ptr<cr::PiProviderAuthTracker> tracker_;
    std::vector<std::string> bodies_;
};

// Conflicts are checked next to the size, so a clash between two registrations shows up as such
// and not just as a wrong count.
TEST_F(CredentialCommandWiring, RegistersTheCatalogueModes) {
    const CatalogueCheck check = check_against_catalogue(table_);
    EXPECT_TRUE(check.not_in_catalogue.empty());
    EXPECT_TRUE(check.wrong_mode.empty()) << (check.wrong_mode.empty() ? "" : check.wrong_mode.front());
    EXPECT_EQ(table_.size(), 9u);
    EXPECT_TRUE(table_.conflicts().empty());
}

TEST_F(CredentialCommandWiring, ASecretIsNeverStoredLoggedOrAnsweredInTheClear) {
    // Later saves append -2 and -3 to this text, so one search for the base value finds each of
    // the three variants.
    const std::string secret = "sk-QM-7f3a9c-do-not-leak-20261218";
    const std::string slot_secret = "yd-QM-1b2c3d-do-not-leak-4e5f";

    const Json saved = ok("save_v5_credential", save_args("research.exa", secret));
    // Pins the exact field list, so a new field in the answer has to be added here on purpose. The
    // secret itself shows up only as secret_present.
    EXPECT_EQ(keys(saved), (std::vector<std::string>{"handle", "revision", "state", "secret_present",
                                                     "provider_or_connector_id", "kind", "owner_scope", "origin",
                                                     "created_at_ms", "updated_at_ms", "verified_at", "expires_at"}));
    EXPECT_EQ(saved["state"], "unverified");
    const std::string handle = saved["handle"];
    // Verifying leaves the revision alone: the next save still expects 1 and succeeds, which makes
    // it 2. The save after that expects 1 again and is refused as stale.
    ok("verify_v5_credential", {{"handle", handle}, {"revision", 1}});
    ok("save_v5_credential", save_args("research.exa", secret + "-2", {{"handle", handle}, {"expectedRevision", 1}}));
    EXPECT_EQ(refusal("save_v5_credential",
                      save_args("research.exa", secret + "-3", {{"handle", handle}, {"expectedRevision", 1}})),
              "凭据已在其他操作中更新，请刷新后重新填写");
    // A value that is no text is refused without being repeated.
    Json bad = save_args("research.exa", "");
    // A number that could not occur by chance in the message, so finding it would mean that the
    // refusal quoted the input.
    bad["secretInput"] = 918273645;
    EXPECT_EQ(refusal("save_v5_credential", bad).find("918273645"), std::string::npos);
    ok("verify_v5_credential", {{"handle", handle}, {"revision", 2}});
    ok("list_v5_credential_metadata", {{"ownerScope", {{"scope", "global"}}}});

    // A key list entry, and a lease through a credential source.
    cr::ConnectorKeySave key;
    key.provider_or_connector_id = "connector.yuandian";
    key.secret = cr::testing::secret_of(slot_secret);
    // Saved by a direct call, since none of the nine commands adds a key to a list; the list is
    // then read through a command.
    ASSERT_TRUE(cr::save_connector_key_into_slot(*broker_, *database_, std::move(key)).has_value());
    const Json slots = ok("list_credential_slots", {{"providerOrConnectorId", "connector.yuandian"}});
    ASSERT_EQ(slots.size(), 1u);
    // The hint is the last four characters of the key. The searches below look for the whole key,
    // so the hint does not set them off.
    EXPECT_EQ(slots[0]["secret_hint"], "4e5f");
    auto source = cr::credential_source_for(cr::CredentialOwnerScope::global(), "research.exa",
                                            cr::CredentialKind::api_key, cr::LeaseConsumer::connector);
    // Makes the source use this test's broker. It has to be set before the lease is taken, because
    // leasing is what needs the broker.
    source.broker_cell->set_opener([this] { return cr::CredentialResult<cr::CredentialBroker>(*broker_); });
    auto issued = cr::lease_source_secret(source);
    ASSERT_TRUE(issued.has_value()) << issued.error();
    // The callback compares inside the lease and returns only a bool. It expects the -2 value, the
    // last save that was accepted.
    auto used = cr::consume_secret_lease(issued->lease, issued->binding, [&](std::span<const std::uint8_t> b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == secret + "-2";
    });
    ASSERT_TRUE(used.has_value());
    EXPECT_TRUE(*used);
    // Consuming a lease also clears its secret, so the lease object holds nothing readable
    // afterwards.
    EXPECT_TRUE(issued->lease.secret_wiped());
    ok("remove_credential_slot",
       {{"providerOrConnectorId", "connector.yuandian"}, {"handle", slots[0]["handle"].get<std::string>()}});
    ok("revoke_v5_credential", {{"handle", handle}, {"revision", 2}});
    refusal("list_credential_slots", {{"providerOrConnectorId", "connector.kuaidi100"}});

    // Has to run before the files are read, or log lines still waiting to be written would escape
    // the search.
    ASSERT_TRUE(base::flush_diagnostic_log());
    std::vector<std::pair<fs::path, std::string>> files = files_under(paths_.app_root);
    bool saw_store = false;
    bool saw_log = false;
    // The two flags keep the search from passing on nothing: the store must have been visited, and
    // the log must hold at least one line from the key list code.
    for (const auto& [path, bytes] : files) {
        saw_store = saw_store || path.filename() == "credential-store.sqlite";
        saw_log = saw_log || (path.filename() == "quillmark.log" && bytes.find("[credential-slots]") != std::string::npos);
        for (const auto& s : {secret, slot_secret}) EXPECT_EQ(bytes.find(s), std::string::npos) << path;
    }
    EXPECT_TRUE(saw_store);
    EXPECT_TRUE(saw_log);
    // The log lines kept in memory are checked apart from the file.
    for (const auto& line : base::recent_log_lines()) {
        for (const auto& s : {secret, slot_secret}) EXPECT_EQ(line.find(s), std::string::npos) << line;
    }
    for (const auto& body : bodies_) {
        for (const auto& s : {secret, slot_secret}) EXPECT_EQ(body.find(s), std::string::npos) << body;
    }
}

// Each round lets two threads replace the same revision. The commands are called directly, because
// the fixture's call helper appends to a shared vector.
TEST_F(CredentialCommandWiring, TwoConcurrentSavesOfOneRevisionGiveOneWinner) {
    const Json first = ok("save_v5_credential", save_args("research.firecrawl", "fc-0"));
    const std::string handle = first["handle"];
    for (int revision = 1; revision <= 5; ++revision) {
        std::atomic<int> won{0};
        // Sized up front so that each thread writes only its own element. Together with the join
        // before reading, this needs no lock.
        std::vector<std::string> refusals(2);
        std::vector<std::thread> savers;
        for (int i = 0; i < 2; ++i) {
            savers.emplace_back([&, i] {
                const CommandAnswer a = call_command(
                    table_, state_,
                    CommandRequest{"save_v5_credential",
                                   CommandPayload::json(save_args("research.firecrawl", "fc-" + std::to_string(i),
                                                                  {{"handle", handle}, {"expectedRevision", revision}})),
                                   {}});
                if (a.ok()) {
                    ++won;
                } else {
                    refusals[i] = a.error()->text();
                }
            });
        }
        for (auto& t : savers) t.join();
        EXPECT_EQ(won.load(), 1) << "round " << revision;
        // With one winner, exactly one of the two texts is filled. Requiring the stale revision
        // message shows that the loser was turned away by the revision check and not by some other
        // failure, such as a locked database.
        const std::string lost = refusals[0].empty() ? refusals[1] : refusals[0];
        EXPECT_EQ(lost, "凭据已在其他操作中更新，请刷新后重新填写") << "round " << revision;
    }
    const Json listed = ok("list_v5_credential_metadata", {{"ownerScope", {{"scope", "global"}}}});
    ASSERT_EQ(listed.size(), 1u);
    // The first save gives revision 1 and each of the five rounds adds one: 1 + 5 = 6. A losing
    // save that still counted would push it higher, and one that made a new credential would break
    // the size check above.
    EXPECT_EQ(listed[0]["revision"], 6);
}

TEST_F(CredentialCommandWiring, ArgumentsAndStateAreCheckedBeforeTheBroker) {
    EXPECT_EQ(refusal("revoke_v5_credential", {{"handle", "x"}, {"revision", 1}}), "v5 凭据 handle 无效");
    EXPECT_EQ(refusal("verify_v5_credential", {{"handle", "x"}}),
              "invalid args `revision` for command `verify_v5_credential`: "
              "command verify_v5_credential missing required key revision");
    // Only the start of the message is compared, since the rest is the decoder's own wording.
    EXPECT_NE(refusal("list_v5_credential_metadata", {{"ownerScope", {{"scope", "provider"}}}})
                  .find("invalid args `ownerScope` for command `list_v5_credential_metadata`"),
              std::string::npos);
    EXPECT_EQ(refusal("resolve_v5_auth_credential", {{"authSessionId", "s"}, {"providerId", "openai"}}),
              "认证会话没有可解析的 v5 凭据基线");
    EXPECT_EQ(refusal("reorder_credential_slots", {{"providerOrConnectorId", "connector.qcc"}, {"handles", {"a"}}}),
              "Key 列表已变化，请刷新后再调整顺序");
    EXPECT_EQ(ok("reorder_credential_slots", {{"providerOrConnectorId", "connector.qcc"}, {"handles", Json::array()}}),
              Json::array());
    EXPECT_EQ(refusal("relabel_credential_slot",
                      {{"providerOrConnectorId", "connector.juhe_express"}, {"handle", "h"}, {"label", ""}}),
              "这个服务不支持多把 Key");

    // The same table with nothing managed. Broker is the name reported, because the handler asks
    // for it before the database.
    ManagedState empty;
    const CommandAnswer a =
        call_command(table_, empty, CommandRequest{"list_credential_slots", CommandPayload::json({{"providerOrConnectorId", "connector.qcc"}}), {}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), "命令 list_credential_slots 的参数 `broker` 需要的托管状态尚未注册");
}

}  // namespace
}  // namespace qm::credentials
