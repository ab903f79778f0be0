/*
 * Checks the box client from the address rules up to real uploads over loopback. The address tests
 * are tables run through pure functions, the target tests combine settings with fake keys to see
 * which key is chosen, and the upload tests post temporary files to a fake box and read back what
 * it received. Failures are produced for real, by released ports, late answers, a full listen
 * queue and bad file names. The upload guard is held for the whole process, so the test that
 * installs one also takes it out again.
 */
#include "case/ocr_engines/local_box.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fakes/fake_local_box.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeLocalBox;
using testing::context_of;
using testing::FakeKeys;
using testing::kSecretKey;
using testing::TempDir;

TEST(LocalBoxAddress, BoxAndHubAddresses) {
    struct Case {
        const char* endpoint;
        // Nothing means that no profile matched. The last row's blank text stands for a profile
        // without a usable address, and both must lead to the box directly.
        std::optional<const char*> profile;
        bool own_key;
        const char* url;
        // Checked apart from the address because equal addresses can differ here: the /v1 endpoint
        // without a key gives /v1/ocr with false, and the /v1/ocr endpoint with an own key gives
        // the same address with true.
        bool hub;
    } cases[] = {
        {"http://10.0.0.5:8893", std::nullopt, true, "http://10.0.0.5:8893/v1/ocr", true},
        {"http://10.0.0.5:8893/ocr/", std::nullopt, false, "http://10.0.0.5:8893/ocr", false},
        {"http://10.0.0.5:8893/v1", std::nullopt, false, "http://10.0.0.5:8893/v1/ocr", false},
        {" http://10.0.0.5:8893/ ", std::nullopt, false, "http://10.0.0.5:8893/ocr", false},
        {"http://10.0.0.5:8893/v1/ocr/", std::nullopt, true, "http://10.0.0.5:8893/v1/ocr", true},
        {"http://10.0.0.5:8893/ocr", "http://10.0.0.5:8893/v1", false, "http://10.0.0.5:8893/v1/ocr", true},
        // Another port is another origin: not the hub.
        {"http://10.0.0.5:8893", "http://10.0.0.5:8080/v1", false, "http://10.0.0.5:8893/ocr", false},
        {"http://10.0.0.5:8893", "  ", false, "http://10.0.0.5:8893/ocr", false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> profile;
        if (c.profile) profile = *c.profile;
        auto [url, hub] = local_ocr_box_url(c.endpoint, profile, c.own_key);
        EXPECT_EQ(url, c.url) << c.endpoint;
        EXPECT_EQ(hub, c.hub) << c.endpoint;
    }
}

// The three known endings and the bare address share one health address. The last line shows that
// an unknown path such as /base is kept and just loses its slash.
TEST(LocalBoxAddress, HealthAddress) {
    EXPECT_EQ(local_ocr_health_url("http://10.0.0.5:8893/v1/ocr/"), "http://10.0.0.5:8893/health");
    EXPECT_EQ(local_ocr_health_url("http://10.0.0.5:8893/ocr"), "http://10.0.0.5:8893/health");
    EXPECT_EQ(local_ocr_health_url("http://10.0.0.5:8893/v1"), "http://10.0.0.5:8893/health");
    EXPECT_EQ(local_ocr_health_url("http://10.0.0.5:8893"), "http://10.0.0.5:8893/health");
    EXPECT_EQ(local_ocr_health_url("https://hub.example/base/"), "https://hub.example/base/health");
}

TEST(LocalBoxAddress, EndpointSetting) {
    // Three rows share this text: a public name and a public address over HTTP, and a LAN address
    // with a scheme that is neither HTTP nor HTTPS.
    const std::string https_or_lan = "本地 OCR 必须使用 HTTPS，或本机/局域网/Tailscale 上的 HTTP";
    struct Case {
        const char* endpoint;
        // Nothing means that the address is accepted.
        std::optional<std::string> error;
    } cases[] = {
        {"http://192.168.1.20:8893", std::nullopt},
        {"http://100.101.102.103:8893", std::nullopt},
        {"http://127.0.0.1:8893", std::nullopt},
        {"https://ocr.example.com", std::nullopt},
        {"http://ocr.example.com", https_or_lan},
        {"http://8.8.8.8:8893", https_or_lan},
        {"ftp://192.168.1.20", https_or_lan},
        {"  ", "本地 OCR 请填写服务地址，例如 http://100.64.0.8:8893"},
        {"not a url", "本地 OCR 地址不是有效 URL"},
        {"http://user:pw@192.168.1.20:8893", "本地 OCR 地址不得包含用户名、密码或 Token"},
        {"http://192.168.1.20:8893/?token=1", "本地 OCR 地址不得包含 query 或 fragment"},
        {"http://192.168.1.20:8893/#x", "本地 OCR 地址不得包含 query 或 fragment"},
    };
    for (const auto& c : cases) {
        auto r = validate_local_ocr_endpoint(c.endpoint);
        if (c.error) {
            ASSERT_FALSE(r) << c.endpoint;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            // The message is built if the expectation fails, and in that case the result does hold
            // an error to print.
            EXPECT_TRUE(r) << c.endpoint << ": " << r.error();
        }
    }
}

TEST(LocalBoxAddress, RetryAfterValues) {
    struct Case {
        // The long number is 2 to the power of 64, one above the largest value that fits. The last
        // literal is split in two because a hex escape would otherwise take the digit 1 as part of
        // itself.
        const char* value;
        std::optional<std::uint64_t> secs;
    } cases[] = {{"120", 120},        {"+5", 5},   {" 7\t", 7},   {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
                 {"-1", std::nullopt}, {"1.5", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
                 {"", std::nullopt},   {"18446744073709551616", std::nullopt}, {"\x7f" "1", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after_secs(c.value), c.secs) << c.value;
}

// Without an id the endpoint becomes the settings' own, which belongs to the active profile. With
// an id it goes into a saved entry and the settings' own stays unset, so one helper serves both
// ways of finding a match.
settings::Settings with_profile(std::string endpoint, std::string saved_id = {}) {
    settings::Settings s;
    if (saved_id.empty()) {
        s.custom_llm_endpoint = std::move(endpoint);
    } else {
        settings::CustomLlmProfile p;
        p.id = saved_id;
        p.endpoint = std::move(endpoint);
        s.custom_llm_saved.push_back(p);
    }
    return s;
}

TEST(LocalBoxTarget, OwnKeyMakesTheEndpointTheHub) {
    auto keys = std::make_shared<FakeKeys>();
    keys->own_box_key = kSecretKey;
    auto t = resolve_local_ocr_box_target(context_of({}, keys), "http://10.0.0.5:8893/");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->url, "http://10.0.0.5:8893/v1/ocr");
    EXPECT_TRUE(t->is_hub);
    EXPECT_EQ(t->api_key, kSecretKey);
    EXPECT_TRUE(keys->profile_reads.empty());
}

TEST(LocalBoxTarget, MatchingProfileLendsItsKey) {
    auto keys = std::make_shared<FakeKeys>();
    keys->profile_keys.emplace("p7", std::string(kSecretKey));
    // The profile's address ends in /v1 and the endpoint has no path, yet they match because
    // scheme, host and port agree.
    auto t = resolve_local_ocr_box_target(context_of(with_profile("http://10.0.0.5:8893/v1", "p7"), keys),
                                          "http://10.0.0.5:8893");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->url, "http://10.0.0.5:8893/v1/ocr");
    EXPECT_TRUE(t->is_hub);
    EXPECT_EQ(t->api_key, kSecretKey);
    // The exact list shows that the key was read once and for the matching profile.
    EXPECT_EQ(keys->profile_reads, std::vector<std::string>{"p7"});
}

TEST(LocalBoxTarget, ActiveProfileIsTriedFirst) {
    auto s = with_profile("http://10.0.0.5:8893/v1", "saved");
    // Now both profiles have the endpoint's origin, and the two different keys show which one was
    // picked. The settings name no active id, so the settings' own endpoint goes by the id
    // "default".
    s.custom_llm_endpoint = "http://10.0.0.5:8893";
    auto keys = std::make_shared<FakeKeys>();
    keys->profile_keys.emplace("default", std::string("k-default"));
    keys->profile_keys.emplace("saved", std::string("k-saved"));
    auto t = resolve_local_ocr_box_target(context_of(s, keys), "http://10.0.0.5:8893/ocr");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->api_key, "k-default");
}

TEST(LocalBoxTarget, ActiveSavedProfileWithoutTopLevelEndpoint) {
    // The first saved entry has another address and the active one comes second, without an
    // endpoint in the settings themselves. The lookup has to fetch the address from the entry with
    // the active id.
    auto s = with_profile("http://10.0.0.9:1", "other");
    settings::CustomLlmProfile active;
    active.id = "mine";
    active.endpoint = "http://10.0.0.5:8893/v1";
    s.custom_llm_saved.push_back(active);
    s.custom_llm_active_id = "mine";
    auto found = find_custom_model_profile_for_endpoint(s, "http://10.0.0.5:8893");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "mine");
    // Another port is another origin, and text that is no URL has none, so neither finds a
    // profile.
    EXPECT_FALSE(find_custom_model_profile_for_endpoint(s, "http://10.0.0.5:9999"));
    EXPECT_FALSE(find_custom_model_profile_for_endpoint(s, "not a url"));
}

TEST(LocalBoxTarget, ProfileWithoutKeyStopsBeforeAnyUpload) {
    FakeLocalBox box;
    auto keys = std::make_shared<FakeKeys>();
    // The settings' own endpoint matches the box, but the fake has no key for that profile. The
    // lookup's error must come back as it is, and not a target without a key that a caller would
    // then post to.
    auto t = resolve_local_ocr_box_target(context_of(with_profile(box.url("/v1")), keys), box.url());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(),
              "这个地址与「设置 → AI → 自定义」里某一条是同一个统一网关（hub），需要 API Key，但那一条还没有可用的 "
              "Key：请到那一条填写并点「验证」后重试");
    EXPECT_TRUE(box.uploads().empty());
}

TEST(LocalBoxTarget, NoKeyNoProfileGoesToTheBoxDirectly) {
    auto keys = std::make_shared<FakeKeys>();
    // The only profile is on another host and lends nothing. The address still ends in /v1/ocr,
    // because /ocr is added to the given /v1, so the flag and the empty key are what tell this
    // case from a hub.
    auto t = resolve_local_ocr_box_target(context_of(with_profile("http://10.0.0.9:1"), keys), "http://10.0.0.5:8893/v1");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->url, "http://10.0.0.5:8893/v1/ocr");
    EXPECT_FALSE(t->is_hub);
    EXPECT_FALSE(t->api_key);
}

TEST(LocalBoxTarget, KeyLookupFailureIsPassedOn) {
    EngineContext ctx = context_of({}, std::make_shared<FakeKeys>());
    // One lookup of this context is replaced by a failing one. Treating the failure as no key
    // would give a target for the bare box, so the test asks for the error with its text
    // unchanged.
    ctx.keys.local_box_key = []() -> KeyLookup { return std::unexpected(std::string("读取本地 OCR 的 API Key 失败: 坏了")); };
    auto t = resolve_local_ocr_box_target(ctx, "http://10.0.0.5:8893");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "读取本地 OCR 的 API Key 失败: 坏了");
}

class LocalBoxUploadTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(LocalBoxUploadTest, PostsTheFileAsOneStreamedFormPart) {
    FakeLocalBox box(kSecretKey);
    // The third value is the Retry-After header. Its plus sign takes the answer through the same
    // parsing as the table above, and 5 is expected.
    box.script({200, R"({"text":"好"})", "+5"});
    const auto file = dir.write("扫描 1.pdf", "%PDF-1.4 body bytes");
    // The fields are given by position: path, address, key, longest wait in seconds, then the
    // client's and the request's time limits.
    auto r = post_file_to_local_ocr_box({file, box.url("/v1/ocr"), std::string(kSecretKey), 600, 5s, 5s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"text":"好"})");
    EXPECT_EQ(r->retry_after_secs, 5u);
    const auto ups = box.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].path, "/v1/ocr");
    EXPECT_EQ(ups[0].authorization, std::string("Bearer ") + kSecretKey);
    EXPECT_EQ(ups[0].max_wait, "600");
    // The body must come with a declared length, although it is streamed from the file.
    EXPECT_TRUE(ups[0].body.framed_by_length());
    ASSERT_EQ(ups[0].body.form.size(), 1u);
    EXPECT_EQ(ups[0].body.form[0].name, "file");
    // The space and the Chinese characters of the name must arrive unchanged, and the part carries
    // no content type of its own.
    EXPECT_EQ(ups[0].body.form[0].filename, "扫描 1.pdf");
    EXPECT_FALSE(ups[0].body.form[0].content_type);
    EXPECT_EQ(ups[0].body.form[0].value, "%PDF-1.4 body bytes");
}

TEST_F(LocalBoxUploadTest, AnyStatusIsAnAnswerAndOptionalHeadersStayAway) {
    FakeLocalBox box;
    // The request went through, so a 429 has to come back as a value with its status and body. The
    // date is a form of Retry-After that the parser does not read, which leaves the seconds empty.
    box.script({429, "busy", "Wed, 21 Oct 2026 07:28:00 GMT"});
    const auto file = dir.write("a.png", "PNG");
    auto r = post_file_to_local_ocr_box({file, box.url("/ocr"), std::nullopt, std::nullopt, 5s, 5s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, "busy");
    EXPECT_FALSE(r->retry_after_secs);
    const auto ups = box.uploads();
    ASSERT_EQ(ups.size(), 1u);
    // The fake reports an empty text here: with neither a key nor a longest wait given, the client
    // adds no such headers.
    EXPECT_EQ(ups[0].authorization, "");
    EXPECT_EQ(ups[0].max_wait, "");
}

TEST_F(LocalBoxUploadTest, TheProgramsGuardIsAskedAndRoutesBeforeAnyFileLeaves) {
    FakeLocalBox box;
    const auto file = dir.write("a.png", "PNG");
    std::string asked;
    // This guard refuses and notes the address it was asked about. The upload must fail with the
    // guard's own text and the box must have received nothing.
    set_local_box_upload_guard([&asked](std::string_view url, bool) -> std::expected<std::optional<LocalBoxRoute>, std::string> {
        asked = url;
        return std::unexpected(std::string("本机识别盒启动失败"));
    });
    auto refused = post_file_to_local_ocr_box({file, box.url("/ocr"), std::nullopt, std::nullopt, 5s, 5s});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "本机识别盒启动失败");
    EXPECT_EQ(asked, box.url("/ocr"));
    EXPECT_TRUE(box.uploads().empty());

    // Our box's address goes to the box the program started, with its key
    // in place of the settings' one; the address named receives nothing.
    FakeLocalBox own;
    // This guard knows one exact address and returns nothing for others, which leaves a request on
    // its way unchanged.
    set_local_box_upload_guard([&](std::string_view url, bool) -> std::expected<std::optional<LocalBoxRoute>, std::string> {
        if (url != box.url("/ocr")) return std::nullopt;
        return LocalBoxRoute{own.url("/ocr"), "own-secret"};
    });
    auto routed = post_file_to_local_ocr_box({file, box.url("/ocr"), std::string("lawyers-key"), std::nullopt, 5s, 5s});
    ASSERT_TRUE(routed) << routed.error().message;
    EXPECT_TRUE(box.uploads().empty());
    ASSERT_EQ(own.uploads().size(), 1u);
    // The key given with the upload was another one, so this shows that the route's key took its
    // place and was not sent beside it.
    EXPECT_EQ(own.uploads()[0].authorization, "Bearer own-secret");
    // The guard is kept for the whole process and refers to locals of this test, so it has to be
    // gone before they are.
    set_local_box_upload_guard({});

    auto sent = post_file_to_local_ocr_box({file, box.url("/ocr"), std::nullopt, std::nullopt, 5s, 5s});
    ASSERT_TRUE(sent) << sent.error().message;
    // A count of one also confirms that the refused and the routed upload left nothing at this
    // box.
    EXPECT_EQ(box.uploads().size(), 1u);
}

TEST_F(LocalBoxUploadTest, FailuresAndTheirKinds) {
    const auto file = dir.write("a.png", "PNG");
    {
        // Nothing listens on a port we just released.
        int port = 0;
        { FakeLocalBox gone; port = gone.port(); }
        auto r = post_file_to_local_ocr_box(
            {file, "http://127.0.0.1:" + std::to_string(port) + "/ocr", std::string(kSecretKey), {}, 5s, 5s});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ReradIviErrorKind::Transport);
        // A refused connection sets the flag, which tells it from a request that was accepted and
        // then got no answer in time.
        EXPECT_TRUE(r.error().connect_failed);
        EXPECT_EQ(r.error().message, "提交家里 OCR 失败: 连不上网关（检查地址、Tailscale 是否在线，或该机器是否关机）");
    }
    {
        FakeLocalBox slow;
        // The answer is held back for 1500 ms. The client would wait 5 s, but the request's own
        // 300 ms end it first, after the connection was made, so the flag stays false.
        slow.script({200, "{}", "", 1500ms});
        auto r = post_file_to_local_ocr_box({file, slow.url("/ocr"), std::string(kSecretKey), {}, 5s, 300ms});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ReradIviErrorKind::Transport);
        EXPECT_FALSE(r.error().connect_failed);
        EXPECT_EQ(r.error().message,
                  "提交家里 OCR 失败: 等待网关响应超时（5090 冷启动首份约需 2.5 分钟，大 PDF 更久）");
    }
    {
        // The file is opened before anything is sent, so the dead address does not matter and the
        // error is about the file.
        auto r = post_file_to_local_ocr_box({dir.path() / "missing.pdf", "http://127.0.0.1:9/ocr", {}, {}, 5s, 5s});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ReradIviErrorKind::InputFile);
        EXPECT_TRUE(r.error().message.starts_with("打开待上传文件失败: ")) << r.error().message;
    }
    {
        // The bytes ff and fe are not valid UTF-8, so no name can be formed for the upload. The
        // file is not created either: the name is checked before the file is opened, or the error
        // would be the one of the case above.
        const auto bad = dir.path() / std::string("\xff\xfe.pdf");
        auto r = post_file_to_local_ocr_box({bad, "http://127.0.0.1:9/ocr", {}, {}, 5s, 5s});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ReradIviErrorKind::InputFile);
        EXPECT_EQ(r.error().message, "文件名解析失败");
    }
}

// A listener whose backlog is full never completes the handshake: the
// client's deadline ends the connect itself.
TEST_F(LocalBoxUploadTest, TimeOutWhileConnectingIsBothATimeoutAndAConnectFailure) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one, and getsockname below reads it
    // back into the same structure.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // These connections take up the places in the listener's queue. They are non-blocking because
    // the ones that find no place would otherwise hold up the test.
    for (int i = 0; i < 4; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Kept open until the upload has ended, since closing them could make room for it.
        fillers.push_back(c);
    }
    // Gives the handshakes time to settle, so that the queue is full when the upload starts.
    std::this_thread::sleep_for(50ms);
    const auto file = dir.write("a.png", "PNG");
    auto r = post_file_to_local_ocr_box(
        {file, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ocr", std::nullopt, std::nullopt, 400ms, 400ms});
    // The sockets are closed before the first ASSERT, which leaves the test when it fails.
    for (int c : fillers) ::close(c);
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReradIviErrorKind::Transport);
    EXPECT_TRUE(r.error().connect_failed);
    // Both facts about the error survive: the flag says that no connection was made, while the
    // text is the one for a timeout, which is tested first.
    EXPECT_EQ(r.error().message, "提交家里 OCR 失败: 等待网关响应超时（5090 冷启动首份约需 2.5 分钟，大 PDF 更久）");
}

// A gibibyte streams through without being held: the fake counts the bytes
// as they arrive and checks that they match the declared length.
TEST_F(LocalBoxUploadTest, OneGibibyteStreamsWithinBoundedMemory) {
    FakeLocalBox box;
    const std::uint64_t size = 1ull << 30;
    // A sparse file has the full length of 1073741824 bytes without that much being written to
    // disk.
    const auto file = dir.sparse("big.pdf", size);
    // The peak is reset before the starting value is read, or a higher peak from an earlier test
    // would be counted as this upload's. The peak is read right after the upload, before the
    // checks use memory of their own.
    testing::reset_peak_rss();
    const long before = testing::proc_status_kib("VmRSS");
    auto r = post_file_to_local_ocr_box({file, box.url("/ocr"), std::nullopt, std::nullopt, 120s, 120s});
    const long peak = testing::proc_status_kib("VmHWM");
    ASSERT_TRUE(r) << r.error().message;
    const auto ups = box.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_TRUE(ups[0].body.framed_by_length());
    ASSERT_EQ(ups[0].body.form.size(), 1u);
    // The size is compared and not the content, as the fake counts the bytes without keeping them.
    EXPECT_EQ(ups[0].body.form[0].size, size);
    // The values are in KiB, so the limit is 64 MiB, a sixteenth of the file. A client that read
    // the whole file into memory would go far beyond it.
    EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

}  // namespace
}  // namespace qm::ocr_engines
