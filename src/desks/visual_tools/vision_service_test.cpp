// The vision service a round's questions go to: the DeepSeek key that
// serves it, and one question about a page sent to the model with that key.
#include <gtest/gtest.h>


#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "case/materials/file_identity.h"
#include "foundation/settings/v5_settings.h"
#include "agent/vision_connector/recognition_port.h"
#include "desks/visual_tools/port.h"
#include "png_test_support.h"

namespace qm::visual_tools {
namespace {

using Json = core::Json;
using Kind = vision_connector::DeepSeekCredentialState::Kind;

// The secret is marked present throughout, so the cases below differ only in validity and expiry.
credentials::CredentialMetadata stored(std::string id, bool valid, std::optional<core::SystemTime> expires) {
    credentials::CredentialMetadata m;
    m.provider_or_connector_id = std::move(id);
    m.state = valid ? credentials::CredentialState::valid : credentials::CredentialState::unverified;
    m.secret_present = true;
    m.expires_at = expires;
    return m;
}

// Walks the choice between two stored keys: llm.deepseek is preferred when both are usable, and
// pi.deepseek steps in when the first has expired. No usable key, no key at all and an unreadable
// store must stay three distinct outcomes.
TEST(VisualReadiness, TheFirstUsableDeepSeekKeyServesVision) {
    const core::SystemTime now = std::chrono::system_clock::now();
    const auto past = now - std::chrono::hours(1), future = now + std::chrono::hours(1);
    using Store = std::map<std::string, credentials::CredentialMetadata>;
    struct Case {
        Store store;
        Kind kind;
        std::string chosen;
    };
    // In the second row a key without an expiry date counts as usable. In the third, one key has
    // expired and the other is unverified, which gives Invalid rather than NotConfigured because
    // keys do exist.
    for (const Case& c : std::vector<Case>{
             {{{"llm.deepseek", stored("llm.deepseek", true, past)}, {"pi.deepseek", stored("pi.deepseek", true, future)}},
              Kind::Usable, "pi.deepseek"},
             {{{"llm.deepseek", stored("llm.deepseek", true, std::nullopt)}, {"pi.deepseek", stored("pi.deepseek", true, future)}},
              Kind::Usable, "llm.deepseek"},
             {{{"llm.deepseek", stored("llm.deepseek", true, past)}, {"pi.deepseek", stored("pi.deepseek", false, future)}},
              Kind::Invalid, ""},
             {{}, Kind::NotConfigured, ""},
         }) {
        // A missing id is a successful lookup with no value; the error branch is kept for a store
        // that cannot be read.
        const credentials::CredentialMetadataReader read =
            [&](std::string_view id) -> credentials::ProviderCredentialLookup {
            if (auto it = c.store.find(std::string(id)); it != c.store.end()) return it->second;
            return std::nullopt;
        };
        const auto state = vision_connector::deepseek_vision_credential_state(read, now);
        EXPECT_EQ(state.kind, c.kind) << c.chosen;
        // The credential is dereferenced only where a key is expected, since the other rows have
        // none to name.
        if (!c.chosen.empty()) EXPECT_EQ(state.credential->provider_or_connector_id, c.chosen);
    }
    // A failed read must not pass for an empty store, or the user would be told to configure a key
    // that may already be there.
    const credentials::CredentialMetadataReader failing = [](std::string_view) -> credentials::ProviderCredentialLookup {
        return std::unexpected(std::string("凭据库不可读"));
    };
    EXPECT_EQ(vision_connector::deepseek_vision_credential_state(failing, now).kind, Kind::Unreadable);
}

std::string png_bytes() { return qm::testing::test_png(32, 24); }

class VisionService : public credentials::testing::CredentialServiceTest {};

// Runs the question tool against a local fake of the chat service, with the key leased through the
// fixture's broker, then checks two refusals that must happen before any request is sent.
TEST_F(VisionService, AQuestionGoesToTheModelWithTheLeasedKey) {
    qm::testing::FakeChatCompletions fake;
    auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
    ASSERT_TRUE(v5);
    v5->service_endpoints.emplace();
    // The observer takes no address in its constructor, so the fake is reached through the saved
    // settings; they must be written before the first question.
    v5->service_endpoints->deepseek_base_url = fake.base_url();
    ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
    const auto key = save("pi.deepseek", "sk-vision", true, credentials::CredentialOwnerScope::provider("pi.deepseek"));

    // A picture outside any case, frozen as a workspace attachment is.
    const auto file = home.path() / "receipt.png";
    const std::string png = png_bytes();
    qm::testing::write_file(file, png);
    auto hashed = materials::hash_file_stable(file, 2);
    ASSERT_TRUE(hashed);
    VisualCandidate c;
    c.label = "收条.png";
    c.source_ref = "attachment:a1";
    c.page_prefix = "page:attachment:a1:";
    // Hash, file identity and size are recorded as of now; the later rewrite of the file is
    // detected against them.
    c.material.original = StandaloneOriginal{file, hashed->source_sha256, hashed->file_identity, std::int64_t(png.size())};
    // The page key must equal page_prefix followed by the page number, and must be the same text
    // the calls below pass as page_ref.
    c.material.pages.emplace("page:attachment:a1:1", FrozenVisualPage{});
    c.page_count = 1;
    std::vector<std::string> notes;
    auto set = select_visual_candidates({c}, notes, std::nullopt, paths);
    ASSERT_TRUE(set);

    // The opener captures a copy of the fixture's broker and returns a copy on each call, so it
    // can be opened repeatedly.
    auto observer = std::make_shared<DeepSeekPageObserver>(
        key, [b = *broker]() -> credentials::CredentialResult<credentials::CredentialBroker> { return b; },
        core::new_uuid_v4());
    const VisualQuestionTool tool(std::make_shared<const FrozenVisualSet>(std::move(*set)), VisualServiceConfig{observer});
    // The observations are JSON inside the message's text content, so the connector has to parse
    // twice: the response first, then the content.
    fake.script(qm::testing::FakeAnswer::raw(
        200, Json{{"choices", Json::array({Json{{"index", 0},
                                                {"message", Json{{"role", "assistant"},
                                                                 {"content", R"({"observations":["收条右下角有红色印章"]})"}}},
                                                {"finish_reason", "stop"}}})}}
                 .dump()));
    const Json asked{{"source_ref", "attachment:a1"}, {"page_ref", "page:attachment:a1:1"}, {"question", "有没有盖章？"}};
    auto answer = tool.call(asked, {});
    ASSERT_TRUE(answer) << answer.error().text();
    const Json record = core::parse_json(answer->content).value();
    EXPECT_EQ(record["observation"]["observations"], Json::array({"收条右下角有红色印章"}));
    // The scripted reply carries no model name, so this value comes from the program's own side.
    EXPECT_EQ(record["observation"]["model"], "deepseek-flash");
    ASSERT_EQ(fake.requests().size(), 1u);
    // The leased key must reach the authorization header, and the check on the content below
    // ensures that it does not leak into what the model reads.
    EXPECT_EQ(fake.requests()[0].authorization, "Bearer sk-vision");
    EXPECT_EQ(answer->content.find("sk-vision"), std::string::npos);

    // The attachment replaced: refused before any request.
    qm::testing::write_file(file, png + "x");
    // A new question is used so that the ledger cannot refuse it as a duplicate; it is the second
    // of the two allowed for the page. The refusal therefore comes from the changed file, and the
    // request count stays at one.
    auto changed = tool.call(Json{{"source_ref", "attachment:a1"}, {"page_ref", "page:attachment:a1:1"}, {"question", "签名呢？"}}, {});
    EXPECT_EQ(changed.error().text(), "内部错误:当前材料原件内容身份已变化，请重新添加后再试");
    EXPECT_EQ(fake.requests().size(), 1u);

    // Without a usable key nothing is sent and the question is not spent.
    const DeepSeekPageObserver keyless(std::nullopt, nullptr, core::new_uuid_v4());
    // The page is handed straight to the observer, bypassing the tool and its ledger, so the
    // failure's own spent flag can be examined.
    VisualPageImage page{"attachment:a1", "page:attachment:a1:1", core::sha256_hex(png), png, "image/png"};
    auto refused = keyless.observe_visual_page(page, "有没有盖章？");
    ASSERT_FALSE(refused);
    // This flag is what lets the question tool release its reservation, so the same question can
    // be asked again.
    EXPECT_FALSE(refused.error().spent);
    EXPECT_EQ(refused.error().error.text(), "内部错误:识图用的 DeepSeek Key 未配置或不可用，请到「设置 → 必要设置」验证。");
}

}  // namespace
}  // namespace qm::visual_tools
