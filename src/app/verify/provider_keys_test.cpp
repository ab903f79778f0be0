/*
 * Runs the provider key checks and the model listing against local HTTP fakes. Most tests walk a
 * table in which a row scripts an answer, makes the call, and compares the flag and the exact
 * sentence; many also inspect what the fake received. Counting requests matters as much as the
 * wording, since it proves that local refusals send nothing. A closed port stands in for a server
 * that does not answer. The last test goes through the command table, which covers argument names
 * and the JSON that callers get.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/fake_web_research.h"
#include "support/closed_port_test_support.h"
#include "app/verify/commands.h"
#include "app/verify/provider_keys.h"

namespace qm::verify {
namespace {

using qm::testing::FakeWebResearch;
using qm::testing::WebResearchReply;

// Repeats a whole piece of text, which std::string's fill constructor cannot do for a character of
// several UTF-8 bytes.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ProviderKeys, DeepSeek) {
    FakeWebResearch fake;
    struct Case {
        const char* name;
        std::string key;
        WebResearchReply reply;
        bool ok;
        std::string message;
        // False means the key must be refused locally, with no request reaching the fake.
        bool sent;
    };
    // Each of these characters takes three bytes, so the 900-byte body tells a cut at 200
    // characters from a cut at 200 bytes.
    const std::string body500 = repeat("错", 300);
    const Case cases[] = {
        {"trimmed key accepted", "  sk-good  ", {200, "{\"is_available\":true}"}, true, "", true},
        {"empty", "   ", {}, false, "API Key 为空", false},
        {"two characters", "ab", {}, false, "格式不像 DeepSeek API key(应以 sk- 开头)", false},
        {"other prefix", "ak-123456", {}, false, "格式不像 DeepSeek API key(应以 sk- 开头)", false},
        {"rejected", "sk-bad", {401, "{\"error\":\"sk-bad\"}"}, false, "API Key 无效或已过期", true},
        {"rate limited", "sk-busy", {429, body500}, false, "HTTP 429 · " + repeat("错", 200), true},
    };
    for (const auto& c : cases) {
        fake.reply("GET /user/balance", {c.reply});
        // The two trailing slashes must vanish: the path seen by the fake is checked to be exactly
        // /user/balance.
        const auto r = verify_deepseek_key(c.key, fake.url() + "//");
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        // Taking the requests also clears them, so each row sees only its own and the expected
        // count is 0 or 1.
        const auto seen = fake.take();
        ASSERT_EQ(seen.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            EXPECT_EQ(seen[0].method, "GET");
            EXPECT_EQ(seen[0].path, "/user/balance");
            // The header must carry the trimmed key, so "  sk-good  " arrives as "Bearer sk-good".
            EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(core::trim_unicode_whitespace(c.key)));
        }
    }
    // The server echoes the key: the typed text (spaces and all) never reaches the page.
    fake.reply("GET /user/balance", {{500, "bad key ' sk-secret-echo '"}});
    // Status 500 is used because that path quotes the body in the message. A 401 would give a
    // fixed sentence and prove nothing about redaction.
    const auto echoed = verify_deepseek_key(" sk-secret-echo ", fake.url());
    EXPECT_FALSE(echoed.ok);
    EXPECT_EQ(echoed.message.find("sk-secret-echo"), std::string::npos) << echoed.message;
    EXPECT_NE(echoed.message.find("[REDACTED]"), std::string::npos) << echoed.message;

    // The key has the right prefix, so the call gets past the local check and fails at the
    // connection.
    qm::testing::ClosedPort closed;
    const auto down = verify_deepseek_key("sk-x", "http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_TRUE(down.message.starts_with("网络错误: ")) << down.message;
    // The address is loopback, which the OpenAI-compatible check treats as local, yet the DeepSeek
    // check must still give the plain network message.
    EXPECT_EQ(down.message.find("Tailscale"), std::string::npos) << "no local-network hint for DeepSeek";
    // Reads the first member to prove that "ok" stays in front of "message".
    EXPECT_EQ(nlohmann::ordered_json(key_verify_result_json(down)).begin().key(), "ok");
}

TEST(ProviderKeys, MiniMax) {
    struct Url {
        const char* typed;
        const char* url;
    };
    // The typed forms all have to end at the same URL, including a doubled /v1 and a full chat
    // address with a trailing slash.
    for (const auto& u : std::initializer_list<Url>{
             {"https://api.minimaxi.com", "https://api.minimaxi.com/v1/models"},
             {"https://api.minimaxi.com/", "https://api.minimaxi.com/v1/models"},
             {"https://api.minimaxi.com/v1", "https://api.minimaxi.com/v1/models"},
             {"https://api.minimaxi.com/v1/v1", "https://api.minimaxi.com/v1/models"},
             {"https://api.minimaxi.com/v1/text/chatcompletion_v2/", "https://api.minimaxi.com/v1/models"},
         }) {
        EXPECT_EQ(minimax_models_url(u.typed), u.url) << u.typed;
    }
    FakeWebResearch fake;
    fake.reply("GET /v1/models", {{200, "{\"data\":[]}"}});
    // Seven and eight characters sit on either side of the length limit, and the empty record
    // after the first call shows that the short key was never sent.
    EXPECT_EQ(verify_minimax_key("1234567", fake.url()).message, "API Key 太短");
    EXPECT_TRUE(fake.take().empty());
    // The endpoint is a full chat URL, so this proves that the shortened address is the one really
    // requested. The empty model list in the answer does not matter, because a 2xx status is
    // enough.
    const auto eight = verify_minimax_key("12345678", fake.url() + "/v1/text/chatcompletion_v2");
    EXPECT_TRUE(eight.ok) << eight.message;
    auto seen = fake.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/models");
    EXPECT_EQ(seen[0].authorization, "Bearer 12345678");
    fake.reply("GET /v1/models", {{403, "{}"}});
    EXPECT_EQ(verify_minimax_key("12345678", fake.url()).message, "API Key 无效或已过期(401/403)");
    EXPECT_EQ(verify_minimax_key("", fake.url()).message, "API Key 为空");
}

TEST(ProviderKeys, OpenAiCompatible) {
    qm::testing::FakeChatCompletions fake;
    const std::string base = fake.base_url();  // http://127.0.0.1:<port>/v1
    using qm::testing::FakeAnswer;
    struct Case {
        const char* name;
        std::string key, endpoint, model;
        // No answer marks a row that must be refused before anything is sent.
        std::optional<FakeAnswer> answer;
        bool ok;
        std::string message;
        bool authorised;
    };
    const std::string long_body = repeat("x", 500);
    const Case cases[] = {
        {"accepted", "k-1", base, " glm-4.6 ", FakeAnswer::say({"pong"}), true, "", true},
        {"local box without a key", "", base, "m", FakeAnswer::say({"pong"}), true, "", false},
        {"local box wants a key", "", base, "m", FakeAnswer::raw(401, "{}"), false,
         "接口要求 API Key（401/403）。家里盒子若已关鉴权仍失败，请检查地址；中转站请填 Key。", false},
        {"wrong key", "k-2", base, "m", FakeAnswer::raw(403, "{}"), false, "API Key 无效或已过期(401/403)", true},
        {"wrong model", "k-3", base, "m", FakeAnswer::raw(404, long_body), false,
         "接口地址或模型名可能不对(404),可在设置里修改后重试 · " + repeat("x", 200), true},
        {"other status", "k-4", base, "m", FakeAnswer::raw(502, "gw"), false, "HTTP 502 · gw", true},
        {"public endpoint needs a key", "", "https://api.example.com/v1", "m", std::nullopt, false, "API Key 为空", false},
        {"model checked before the endpoint", "k", "", "   ", std::nullopt, false,
         "模型名为空(请在下方填具体型号,如 glm-4.6)", false},
        {"no endpoint", "k", "  ", "m", std::nullopt, false, "接口地址为空", false},
    };
    // This fake keeps all its requests, so the expected total grows by one with each answered row
    // and must stay the same for the others.
    size_t expected_requests = 0;
    for (const auto& c : cases) {
        if (c.answer) fake.script(*c.answer);
        const auto r = verify_openai_compat_key(c.key, c.endpoint, c.model);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        const auto requests = fake.requests();
        if (!c.answer) {
            EXPECT_EQ(requests.size(), expected_requests) << c.name;
            continue;
        }
        ASSERT_EQ(requests.size(), ++expected_requests) << c.name;
        const auto& sent = requests.back();
        // Checks that the header is absent when no key was typed, not merely that it is empty.
        EXPECT_EQ(sent.has_authorization, c.authorised) << c.name;
        if (c.authorised) {
            EXPECT_EQ(sent.authorization, "Bearer " + c.key) << c.name;
        }
        // The model is trimmed before it is sent: " glm-4.6 " must arrive without its spaces.
        EXPECT_EQ(sent.body["model"], std::string(core::trim_unicode_whitespace(c.model)));
        EXPECT_EQ(sent.body["messages"][0]["content"], "ping");
        EXPECT_EQ(sent.body["max_tokens"], 16);
        EXPECT_EQ(sent.body["stream"], false);
    }
    // A plain-http address on the local network that does not answer gets the hint.
    qm::testing::ClosedPort closed;
    // The key may be empty because the host is loopback, so the call gets as far as the refused
    // connection.
    const auto down = verify_openai_compat_key("", "http://127.0.0.1:" + std::to_string(closed.port()), "m");
    EXPECT_TRUE(down.message.starts_with("网络错误: ")) << down.message;
    EXPECT_NE(down.message.find("Tailscale 地址（100.64–127.x）"), std::string::npos) << down.message;
    EXPECT_EQ(down.message.find("macOS"), std::string::npos);
}

TEST(ProviderKeys, ModelListFilter) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> ids;
        std::string error;
    };
    // Used twice: in the table, where the filter leaves nothing, and in the last check, where all
    // three ids stay because chat_only is false.
    const std::string only_other =
        R"({"data":[{"id":"text-embedding-3"},{"id":"whisper-1"},{"id":"tts-1"}]})";
    // The first row mixes in the number 3 and an object whose id is a number, and both are skipped
    // without failing the list. In the row on kind words, " Embedding " is recognised despite its
    // spaces and capital, and one text modality is enough to keep "t". There "x-tts" is dropped
    // but "ttsx" stays, so the name part has to stand alone to count.
    const Case cases[] = {
        {"strings are ids, trimmed, once", R"({"data":[" a ","b","a",3,{"id":7}]})", {"a", "b"}, ""},
        {"only non-chat models", only_other, {}, "接口上只有 OCR / 转写 / 向量等非对话模型，没有可选的对话模型"},
        {"one chat model among them",
         R"({"data":[{"id":"text-embedding-3"},{"id":"whisper-1"},{"id":"tts-1"},{"id":"glm-4.6"}]})",
         {"glm-4.6"},
         ""},
        {"kind words and modalities",
         R"({"data":[{"id":"e","type":" Embedding "},{"id":"t","output_modalities":["TEXT","image"]},
                     {"id":"i","architecture":{"output_modalities":["image"]}},{"id":"x-tts"},{"id":"ttsx"}]})",
         {"t", "ttsx"},
         ""},
        {"models member", R"({"data":"no","models":["m1"]})", {"m1"}, ""},
        {"a top-level array", "[]", {}, "模型列表缺少 data 数组"},
        {"an empty list", R"({"data":[]})", {}, "接口返回了空的模型列表"},
    };
    for (const auto& c : cases) {
        const auto got = parse_model_ids(c.body, true);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(got.has_value()) << c.name << got.error();
            EXPECT_EQ(*got, c.ids) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
    // Only the start is compared, because the rest is the JSON library's own exception text.
    EXPECT_TRUE(parse_model_ids("{", true).error().starts_with("模型列表不是 JSON: "));
    EXPECT_EQ(parse_model_ids(only_other, false)->size(), 3u);
}

TEST(ProviderKeys, TheCommands) {
    commands::CommandTable table;
    register_verify_commands(table);
    // The state is left as constructed, with no services put into it, and the commands called
    // below must cope with that.
    commands::ManagedState state;
    // Sends a command by name with JSON arguments, so a renamed command or argument makes these
    // checks fail even when the functions behind them still work.
    auto call = [&](std::string name, nlohmann::ordered_json args) {
        return commands::call_command(
            table, state, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    };
    // No broker: the DeepSeek web key's state cannot be read.
    auto status = call("load_v5_deepseek_web_credential_status", nlohmann::ordered_json::object());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status.json(), "unavailable");

    qm::testing::FakeChatCompletions models;
    // The second model is marked as an embedding and must be missing from the result. The spaces
    // put round the address below check that the command accepts an untrimmed endpoint.
    models.set_models_body(R"({"data":[{"id":"glm-4.6"},{"id":"bge-m3","type":"embedding"}]})");
    auto listed = call("list_openai_compat_models", {{"endpoint", " " + models.base_url() + " "}});
    ASSERT_TRUE(listed.ok()) << (listed.error() ? listed.error()->text() : "");
    EXPECT_EQ(*listed.json(), nlohmann::ordered_json::array({"glm-4.6"}));

    FakeWebResearch locked;
    locked.reply("GET /v1/models", {{401, "{}"}});
    // The key is given here, yet the sentence is still the one asking for a key, since listing has
    // a single message for 401 and 403.
    auto refused = call("list_openai_compat_models", {{"endpoint", locked.url()}, {"apiKey", "k"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->text(), "接口要求 API Key（401/403）。填好 Key 后会自动列出型号。");
    // U+3000 is the ideographic space, so the first address is blank after Unicode trimming and
    // counts as missing. The second has a query and is refused by validation, so the relay host is
    // not contacted.
    for (const auto& [endpoint, text] : std::initializer_list<std::pair<std::string, std::string>>{
             {"\u3000 ", "请先填写接口地址"},
             {"https://relay.example.com/v1?key=1", "自定义 AI 接口地址不得包含 query；API Key 请只保存在凭据保险库"},
         }) {
        auto r = call("list_openai_compat_models", {{"endpoint", endpoint}});
        ASSERT_FALSE(r.ok()) << endpoint;
        EXPECT_EQ(r.error()->text(), text);
    }
    // A refused key is still a successful command, with the refusal inside the JSON, whereas the
    // listing command above reports its failures as command errors.
    auto verified = call("verify_openai_compat_key", {{"apiKey", "k"}, {"endpoint", ""}, {"model", " "}});
    ASSERT_TRUE(verified.ok());
    // The raw string needs the X delimiter because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(verified.json()->dump(), R"X({"ok":false,"message":"模型名为空(请在下方填具体型号,如 glm-4.6)"})X");
}

}  // namespace
}  // namespace qm::verify
