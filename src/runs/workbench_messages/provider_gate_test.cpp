// The provider readiness gate over a real credential store and business
// database: which provider and model the settings choose, and the refusal
// of every configuration that has not passed a real verification, with the
// diagnostic lines the gate leaves.
#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "runs/workbench_messages/provider_gate.h"

namespace qm::workbench_messages {
namespace {

namespace cr = credentials;

// The profile that profile() builds by default carries this endpoint, and verify_custom records it
// too, so the two agree unless a case says otherwise.
constexpr const char* kEndpoint = "http://127.0.0.1:9/v1/chat/completions";
// Differs from kEndpoint in the port alone, which is enough to give an activation a fingerprint
// that the profile's endpoint does not match.
constexpr const char* kOtherEndpoint = "http://127.0.0.1:10/v1/chat/completions";

// The refusal sentences are compared whole, so a change of wording in the gate has to be made here
// as well. They are also the keys of the code table in the first test, so no two of them may be
// equal.
constexpr const char* kCustomUnselected =
    "自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接";
constexpr const char* kIncomplete = "AI Provider 与模型配置不完整，请在“设置 → AI”重新选择并验证";
constexpr const char* kModelChanged = "自定义 AI Provider 的已验证模型与当前模型不一致，请重新验证";
constexpr const char* kNoCredential = "当前 AI Provider 尚未配置有效凭据";
constexpr const char* kUnverified = "当前 AI Provider 凭据尚未通过真实验证";
constexpr const char* kNotActivated = "当前 AI Provider 尚未完成真实验证，请在“设置 → AI”验证后重试";

// Matched as substrings of a log line, so whatever stands before or after them in the line does
// not matter.
constexpr const char* kSelectionLine = "[pi-selection] failed reason_code=custom_model_unselected";
constexpr const char* kDispatchLine = "[workbench-dispatch] pi_selection_incomplete";

// The log lines written after a unique mark, so lines of earlier calls in
// the shared ring are never counted.
class LogWindow {
public:
    // The mark is written at construction, so the window has to be created directly before the
    // call under observation. The fresh uuid tells it from the mark of any earlier window.
    LogWindow() : mark_("provider-gate-test mark " + core::new_uuid_v4()) { base::append_diagnostic_log_line(mark_); }
    std::vector<std::string> lines() const {
        // Read anew on each call, so lines written since the last look are included. If the mark
        // is no longer among the recent lines, the result is empty.
        const auto all = base::recent_log_lines();
        std::vector<std::string> out;
        bool after = false;
        for (const auto& line : all) {
            // Tested before the mark is looked for, so the mark's own line is not collected. Marks
            // of later windows share the fixed prefix and are dropped too.
            if (after && line.find("provider-gate-test mark") == std::string::npos) out.push_back(line);
            if (line.find(mark_) != std::string::npos) after = true;
        }
        return out;
    }
    // Whether the needles appear in this order (other lines may lie between).
    bool holds_in_order(const std::vector<std::string>& needles) const {
        // The index of the needle still awaited. A line moves it on by one at most: for needles A,
        // B the lines A, x, B take it 0, 1, 1, 2 and the answer is true, while B, A leave it at 1
        // and the answer is false. An empty list is held by any log.
        std::size_t next = 0;
        for (const auto& line : lines())
            if (next < needles.size() && line.find(needles[next]) != std::string::npos) ++next;
        return next == needles.size();
    }
    bool holds(const std::string& needle) const { return holds_in_order({needle}); }

private:
    std::string mark_;
};

// One credential store (on a clock of its own) and one business database.
class ProviderGate : public ::testing::Test {
public:  // the table's set-up steps take the fixture
    // The order of these members matters, because they are destroyed in reverse: the broker goes
    // before the clock whose address it was given and before cred_home with its files, and the
    // database goes before dir.
    db::testing::TempDir dir;
    // Optional, like the broker, so that fresh_store can throw the old one away and build another
    // within a single test.
    std::optional<db::testing::TempDir> cred_home;
    std::optional<db::V5Database> database;
    core::ManualClock clock;
    std::optional<cr::CredentialBroker> broker;
    std::string space;

    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        database.emplace(std::move(*opened));
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        // The oldest space is taken, with the id breaking ties, so the same database gives the
        // same space on each run.
        auto st = (*conn)->prepare_uncached("SELECT id FROM data_spaces ORDER BY created_at, id LIMIT 1");
        ASSERT_TRUE(st);
        auto row = st->step();
        ASSERT_TRUE(row);
        // A step that succeeds may still find no row; the outer check covers the failure, this one
        // the empty table.
        if (*row) {
            space = st->column_text(0);
        } else {
            // Without a space in the copied database one is made here. Activations are stored
            // under this id and the gate is asked about the same id, so both sides must use
            // `space`.
            space = core::new_uuid_v4();
            ASSERT_TRUE((*conn)->execute("INSERT INTO data_spaces (id, kind, created_at) VALUES (?1, 'personal', "
                                         "'2026-03-01T08:00:00+00:00')",
                                         space));
        }
        fresh_store();
    }

    // A credential store with nothing in it, and no activation rows.
    void fresh_store() {
        // The broker is closed before its directory goes, and the new directory exists before the
        // next broker opens. The clock is not reset, so time carries on from one store to the
        // next.
        broker.reset();
        cred_home.reset();
        cred_home.emplace();
        const auto paths = db::testing::fresh_layout(*cred_home);
        std::filesystem::create_directories(paths.credentials_dir);
        auto opened = cr::open_credential_broker(paths, &clock);
        ASSERT_TRUE(opened) << opened.error().text();
        broker.emplace(std::move(*opened));
        // The business database outlives the credential store. Without this delete, an activation
        // stored by an earlier case would still be there for the next one.
        db::testing::exec_on(*database, "DELETE FROM capability_activation_state");
    }

    // The provider's key, saved valid (or unverified), with an expiry when given.
    cr::CredentialMetadata save_key(std::string_view provider, bool valid = true,
                                    std::optional<core::SystemTime> expires_at = std::nullopt) {
        // The credential is stored under the scope and storage id derived from the provider, not
        // under the provider name as passed in.
        auto key = cr::runtime_provider_key(provider);
        EXPECT_TRUE(key);
        cr::BrokerSaveRequest r;
        r.owner_scope = key->owner_scope;
        r.provider_or_connector_id = key->storage_id;
        r.expires_at = expires_at;
        r.secret = cr::testing::secret_of("sk-provider-gate-0123456789abcdef");
        // Only one branch is evaluated, so the request is moved from once.
        auto saved = valid ? broker->save_new_verified_credential(std::move(r))
                           : broker->save_unverified_credential(std::move(r));
        // The streamed text is evaluated only when the check fails, so error() is not touched on
        // success. EXPECT is used because the ASSERT macros cannot return from a function that
        // yields a value.
        EXPECT_TRUE(saved) << saved.error().text();
        return saved.value_or(cr::CredentialMetadata{});
    }

    // The activation a verification records for this credential.
    void activate(std::string_view provider, std::string_view model, const std::optional<std::string>& endpoint,
                  const cr::CredentialMetadata& credential, std::string status = "verified") {
        // The endpoint enters the activation as a fingerprint, the protocol name and a colon
        // before the address. A provider called without an endpoint gets no fingerprint.
        cr::testing::store_activation(
            *database, cr::testing::verified_activation(
                           space, cr::CapabilityKind::pi, provider, std::string(model),
                           endpoint ? std::optional("openai-completions:" + *endpoint) : std::nullopt, credential));
        // The row is first stored as verified and then changed, so it differs from a passing row
        // in its status alone.
        if (status != "verified") cr::testing::set_activation_status(*database, space, cr::CapabilityKind::pi, provider, status);
    }
    // Saves a valid key and binds the activation to it in one step. With the default endpoint and
    // the model of the default profile, the result is a configuration the gate passes.
    void verify_custom(std::string_view model, const char* endpoint = kEndpoint) {
        activate("quillmark-custom", model, std::string(endpoint), save_key("quillmark-custom"));
    }
    // The same for the built-in provider, whose activation carries no endpoint fingerprint.
    void verify_deepseek(std::string_view model) { activate("deepseek", model, std::nullopt, save_key("deepseek")); }

    // Static, so that the default member initializer of the case table can call it without a
    // fixture object.
    static llm_gateway::LlmProviderProfile profile(std::string model = "box-model", std::string endpoint = kEndpoint) {
        llm_gateway::LlmProviderProfile p;
        p.endpoint = std::move(endpoint);
        p.model = std::move(model);
        return p;
    }
    // The gate gets the same clock the broker was opened with, so both judge a credential's expiry
    // by one time.
    std::expected<VerifiedAiProvider, std::string> gate(const settings::Settings& s,
                                                         const llm_gateway::LlmProviderProfile& p = profile()) {
        return require_verified_ai_provider(*database, *broker, space, s, p, clock);
    }
};

// Leaves the other settings at their defaults. A missing value and a blank one can both be passed,
// and the tests use both to show that they count as not chosen.
settings::Settings chosen(std::optional<std::string> provider, std::optional<std::string> model,
                          std::optional<std::string> route = std::nullopt) {
    settings::Settings s;
    s.pi_provider_id = std::move(provider);
    s.pi_model_id = std::move(model);
    s.agent_runtime = std::move(route);
    return s;
}

// Each row starts from an empty store, runs its set-up and is then judged by the gate. A refused
// row is run a second time through the coded form, which must give the same sentence together with
// a code.
TEST_F(ProviderGate, EachConfigurationIsPassedOrRefusedWithItsSentenceAndLogLines) {
    // An empty `refusal` marks a case that must pass; provider and model are compared only then.
    struct Case {
        std::string name;
        settings::Settings settings;
        std::function<void(ProviderGate&)> setup;
        llm_gateway::LlmProviderProfile profile = ProviderGate::profile();
        // Passed with this provider and model, or refused with `refusal`.
        std::string provider, model, refusal;
        std::vector<std::string> logged = {};
        // By default neither line may appear, so a case that names no log lines still asserts that
        // the gate wrote neither.
        std::vector<std::string> not_logged = {kSelectionLine, kDispatchLine};
    };
    // Taken once before the loop. The clock is only ever moved forward, so this stays in the past
    // for each case.
    const auto past = clock.now() - std::chrono::hours(1);
    // Blanks around a value are ignored: " " is no provider and " deepseek " is deepseek. With
    // fallback_direct the pi choice is passed over, so the second case, which has only a deepseek
    // key, is refused for lack of a credential. The Box-Model case stores nothing and still gets
    // the model sentence, which shows that this comparison comes before the credential lookup.
    const std::vector<Case> cases = {
        {"fallback_direct runs the custom provider whatever the pi choice names",
         chosen("deepseek", "deepseek-chat", "  fallback_direct \n"), [](auto& t) { t.verify_custom("box-model"); },
         profile(), "quillmark-custom", "box-model", ""},
        {"fallback_direct never looks at the verified pi choice",
         chosen("deepseek", "deepseek-chat", "fallback_direct"), [](auto& t) { t.verify_deepseek("deepseek-chat"); },
         profile(), "", "", kNoCredential},
        {"the custom provider without a model", chosen("quillmark-custom", "  "),
         [](auto& t) { t.verify_custom("box-model"); }, profile(), "", "", kCustomUnselected,
         {kSelectionLine, kDispatchLine}, {}},
        {"another provider without a model", chosen("deepseek", std::nullopt),
         [](auto& t) { t.verify_deepseek("deepseek-chat"); }, profile(), "", "", kIncomplete, {kDispatchLine},
         {kSelectionLine}},
        {"a model without a provider", chosen(" ", "deepseek-chat"), [](auto&) {}, profile(), "", "", kIncomplete,
         {kDispatchLine}, {kSelectionLine}},
        {"nothing chosen runs the custom provider with the profile's model", chosen(" ", std::nullopt),
         [](auto& t) { t.verify_custom("box-model"); }, profile(), "quillmark-custom", "box-model", ""},
        {"deepseek-v4-flash is looked up and returned as deepseek-flash", chosen(" deepseek ", "deepseek-v4-flash"),
         [](auto& t) { t.verify_deepseek("deepseek-flash"); }, profile(), "deepseek", "deepseek-flash", ""},
        {"an activation of another model of the provider does not count", chosen("deepseek", "deepseek-v4-flash"),
         [](auto& t) { t.verify_deepseek("deepseek-chat"); }, profile(), "", "", kNotActivated},
        {"the custom provider named with a model that differs in letter case",
         chosen("quillmark-custom", "Box-Model"), [](auto&) {}, profile(), "", "", kModelChanged},
        {"no credential", chosen("deepseek", "deepseek-chat"), [](auto&) {}, profile(), "", "", kNoCredential},
        {"an expired credential", chosen("deepseek", "deepseek-chat"),
         [past](auto& t) { t.activate("deepseek", "deepseek-chat", std::nullopt, t.save_key("deepseek", true, past)); },
         profile(), "", "", kUnverified},
        {"an unverified credential", chosen("deepseek", "deepseek-chat"),
         [](auto& t) { t.activate("deepseek", "deepseek-chat", std::nullopt, t.save_key("deepseek", false)); },
         profile(), "", "", kUnverified},
        {"a verified credential without an activation", chosen("deepseek", "deepseek-chat"),
         [](auto& t) { t.save_key("deepseek"); }, profile(), "", "", kNotActivated},
        {"an activation that is not verified", chosen("deepseek", "deepseek-chat"),
         [](auto& t) {
             // Key, model and space all fit here, so the status alone causes the refusal.
             t.activate("deepseek", "deepseek-chat", std::nullopt, t.save_key("deepseek"), "needs_verification");
         },
         profile(), "", "", kNotActivated},
        {"an activation bound to an earlier credential of the provider", chosen("deepseek", "deepseek-chat"),
         [](auto& t) {
             // The activation is bound to this first key.
             t.activate("deepseek", "deepseek-chat", std::nullopt, t.save_key("deepseek"));
             // Keeps the two saves from falling on the same instant.
             t.clock.advance(std::chrono::seconds(1));
             // The provider now has a newer credential, while the activation still names the
             // handle and revision of the first one and so no longer counts.
             t.save_key("deepseek");
         },
         profile(), "", "", kNotActivated},
        {"an activation recorded under another endpoint's fingerprint", chosen("quillmark-custom", "box-model"),
         [](auto& t) { t.verify_custom("box-model", kOtherEndpoint); }, profile(), "", "", kNotActivated},
    };
    for (const auto& c : cases) {
        fresh_store();
        c.setup(*this);
        // Opened after the set-up, so that lines written while saving keys are not taken for the
        // gate's.
        LogWindow log;
        auto result = gate(c.settings, c.profile);
        if (c.refusal.empty()) {
            // An ASSERT ends the whole test, so the remaining cases do not run after it; the
            // EXPECT lines below let the loop go on. `c.name` tells which row failed.
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result->provider_id, c.provider) << c.name;
            EXPECT_EQ(result->model_id, c.model) << c.name;
            EXPECT_EQ(result->activation.status, cr::ActivationStatus::verified) << c.name;
            // The activation handed back must belong to the very credential handed back with it,
            // by handle and by revision.
            EXPECT_EQ(result->activation.credential,
                      (cr::CredentialBinding{result->credential.handle, result->credential.revision}))
                << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.refusal) << c.name;
            // The coded form carries the same sentence under its check's code.
            const std::map<std::string, std::string_view> codes = {
                {kIncomplete, kProviderSelectionIncompleteCode}, {kCustomUnselected, kProviderCustomModelUnselectedCode},
                {kModelChanged, kProviderCustomModelChangedCode}, {kNoCredential, kProviderCredentialMissingCode},
                {kUnverified, kProviderCredentialUnverifiedCode}, {kNotActivated, kProviderActivationMissingCode},
            };
            // The set-up is repeated on a new store, so the coded call starts from the same state
            // as the plain one did.
            fresh_store();
            c.setup(*this);
            auto coded = require_verified_ai_provider_coded(*database, *broker, space, c.settings, c.profile, clock);
            ASSERT_FALSE(coded) << c.name;
            // at() throws for a sentence missing from the table, so a new refusal needs its entry
            // there.
            EXPECT_EQ(coded.error().code, codes.at(c.refusal)) << c.name;
            EXPECT_EQ(coded.error().message, c.refusal) << c.name;
        }
        // The window is still open, so it covers the coded call as well: lines that must not
        // appear are checked for both forms.
        EXPECT_TRUE(log.holds_in_order(c.logged)) << c.name;
        for (const auto& line : c.not_logged) EXPECT_FALSE(log.holds(line)) << c.name << ": " << line;
    }
}

// The settings' choice read on its own: its own sentence for a model
// without a provider, none when both are blank.
TEST_F(ProviderGate, ThePiSelectionAloneCarriesItsOwnSentence) {
    // Not the sentence the gate gives for the same settings, which is kIncomplete.
    EXPECT_EQ(resolve_pi_selection(chosen(std::nullopt, "deepseek-chat")).error(), "Pi provider 与模型必须同时选择");
    // Two blanks are a success holding an empty optional, which a caller can tell apart from an
    // error.
    EXPECT_EQ(resolve_pi_selection(chosen("  ", "")).value(), std::optional<PiSelection>());
    // The model is trimmed and its alias replaced here already, so " deepseek-v4-flash " comes
    // back as "deepseek-flash".
    EXPECT_EQ(resolve_pi_selection(chosen("deepseek", " deepseek-v4-flash ")).value(),
              std::optional(PiSelection{"deepseek", "deepseek-flash"}));
    LogWindow log;
    EXPECT_EQ(resolve_pi_selection(chosen("quillmark-custom", std::nullopt)).error(), kCustomUnselected);
    EXPECT_TRUE(log.holds(kSelectionLine));
    // Through the gate the same choice leaves both lines; read alone it leaves only the selection
    // line.
    EXPECT_FALSE(log.holds(kDispatchLine));
}

// A read that fails is refused with its prefix and the failure's text,
// secrets removed.
TEST_F(ProviderGate, ReadFailuresAreRefusedWithTheirRedactedText) {
    // The provider id is malformed, so the credential lookup itself fails, which is a different
    // refusal from finding no credential.
    auto credential = gate(chosen("bad provider!", "m"));
    ASSERT_FALSE(credential);
    EXPECT_EQ(credential.error(), "读取 AI 凭据状态失败：provider_id 格式无效");
    auto coded = require_verified_ai_provider_coded(*database, *broker, space, chosen("bad provider!", "m"), profile(),
                                                    clock);
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().code, kProviderCredentialReadFailedCode);
    EXPECT_EQ(coded.error().message, credential.error());

    // Key and activation are in order first, so the gate gets past the credential and fails at the
    // activation read.
    verify_deepseek("deepseek-chat");
    // With its table renamed the read fails. The database is this test's own copy, but fresh_store
    // could no longer run after this, since it deletes from the old name.
    db::testing::exec_on(*database, "ALTER TABLE capability_activation_state RENAME TO gone_activation_state");
    auto activation = gate(chosen("deepseek", "deepseek-chat"));
    ASSERT_FALSE(activation);
    EXPECT_EQ(activation.error(), "读取 AI 激活状态失败：能力激活数据库失败");
    coded = require_verified_ai_provider_coded(*database, *broker, space, chosen("deepseek", "deepseek-chat"), profile(),
                                               clock);
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().code, kProviderActivationReadFailedCode);
    EXPECT_EQ(coded.error().message, activation.error());

    const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz012345";
    std::string text = "读取 AI 凭据状态失败：token " + secret + " ";
    // Adds 300 times 5 characters, 1500 in all, so the text is far beyond the length checked
    // below.
    for (int i = 0; i < 300; ++i) text += "连接中断。";
    const std::string detail = redact_error_detail(text);
    EXPECT_EQ(detail.find(secret), std::string::npos) << detail;
    // The limit counts Unicode scalars and not bytes; each of the repeated characters takes three
    // bytes in UTF-8.
    EXPECT_EQ(core::count_scalars(detail), 500u);
}

}  // namespace
}  // namespace qm::workbench_messages
