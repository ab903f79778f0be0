/*
 * Runs the OCR key check against a local HTTP fake, and its judging functions on their own. In the
 * fixture tests a typed provider id and key go through verify_and_activate_ocr, and the JSON or
 * error sentence it returns is compared with what the fake received and what the broker and
 * business database now hold. A test scripts the fake's answer first, then activates, then reads
 * back. The last two tests need no server or database and pass bodies and status codes straight to
 * the parsing and judging functions.
 */
#include "app/verify/ocr_verification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::verify {
namespace {

using credentials::testing::CredentialServiceTest;
using credentials::testing::FakeServer;
using credentials::CapabilityKind;
using credentials::consume_secret_lease;
using credentials::CredentialHandle;
using credentials::CredentialOwnerScope;
using credentials::load_capability_activation;
using credentials::resolve_capability_activation_data_space;
using credentials::SecretLeaseBinding;

// An OCR service that answers every probe with one status and body.
class FakeOcrService {
public:
    // The HTTP library calls the handler on its own threads while the test thread scripts answers
    // and reads results, so the shared members are touched only under mu_. The route is registered
    // before the server starts. Only GET requests under /api/ reach the handler and are counted.
    FakeOcrService() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            ++requests_;
            last_auth_ = req.get_header_value("Authorization");
            last_path_ = req.path;
            res.status = status_;
            res.set_content(body_, "application/json");
        };
        server_.server().Get(R"(/api/.*)", handler);
        server_.start();
    }
    // Status and body change under one lock, so a probe cannot see the new status with the old
    // body.
    void answer(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    int requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::string last_auth() {
        std::lock_guard lock(mu_);
        return last_auth_;
    }
    std::string last_path() {
        std::lock_guard lock(mu_);
        return last_path_;
    }
    // Both services point at the same fake, so a request count of zero means that neither was
    // asked. This reads none of the state guarded by mu_ and takes no lock.
    OcrServiceBases bases() const {
        OcrServiceBases b;
        b.paddle_ocr = server_.url();
        b.mineru = server_.url();
        b.timeout = std::chrono::milliseconds(3000);
        return b;
    }

private:
    FakeServer server_;
    std::mutex mu_;
    // This default answer is one that the Paddle check refuses, so a Paddle test that forgets to
    // call answer() cannot pass as an accepted key.
    int status_ = 404;
    std::string body_ = "{}";
    int requests_ = 0;
    std::string last_auth_, last_path_;
};

// The business database of the tests holds exactly one data space.
void ensure_one_data_space() {
    // The row has a fixed id and is inserted again for each test, so OR IGNORE turns the repeats
    // into no-ops instead of key conflicts. A failed ASSERT leaves just this helper, but it counts
    // as a fatal failure in SetUp, and gtest then skips the test body.
    auto conn = db::testing::shared_business_database().acquire();
    ASSERT_TRUE(conn.has_value());
    auto done = (*conn)->execute(
        "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES (?, 'personal', '2026-01-01T00:00:00+00:00')",
        std::string("6a0c2f6e-0000-4000-8000-00000000d5a1"));
    ASSERT_TRUE(done.has_value()) << done.error().text();
}

class OcrVerificationTest : public CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        ensure_one_data_space();
    }
    // Runs the production function with only the service addresses replaced. Leaving out handle
    // and revision asks for a new credential; giving both asks to replace the stored one at that
    // revision.
    std::expected<core::Json, std::string> activate(std::string provider, std::string secret,
                                                    std::optional<std::string> handle = std::nullopt,
                                                    std::optional<int64_t> revision = std::nullopt) {
        OcrActivationRequest r{std::move(provider), std::move(secret), std::move(handle), revision};
        return verify_and_activate_ocr(*broker, db::testing::shared_business_database(), std::move(r), fake.bases());
    }
    // A failed listing marks the test as failed and yields 0, so the missing value is never
    // dereferenced.
    std::size_t stored_count(std::string_view provider) {
        auto all = broker->list_provider_credentials(CredentialOwnerScope::global(), provider);
        EXPECT_TRUE(all.has_value());
        return all ? all->size() : 0;
    }
    FakeOcrService fake;
};

TEST_F(OcrVerificationTest, RefusalsBeforeAnyRequest) {
    // The provider is known and the key has an accepted prefix, so the missing revision is the
    // only thing left to refuse.
    auto r = activate("ocr.mineru", "sk-abc", CredentialHandle::generate().text(), std::nullopt);
    EXPECT_EQ(r.error(), "OCR 凭据 handle/revision 必须同时提供");
    // The upper-case id shows that provider names are matched with case.
    for (const char* provider : {"OCR.MINERU", "ocr.textin", ""}) {
        EXPECT_EQ(activate(provider, "sk-abc").error(), "当前 OCR Provider 没有已接线的真实验证器") << provider;
    }
    EXPECT_EQ(fake.requests(), 0);
}

// The probe asks for a job that does not exist. The service can only say so after accepting the
// token, so a 404 carrying code 11001 is the proof of a good key, and even a 200 is refused.
TEST_F(OcrVerificationTest, PaddleAcceptsOnlyTheUnknownJobAnswer) {
    fake.answer(404, R"({"errorCode": 11001, "errorMsg": "job not found"})");
    // Spaces and the newline surround both arguments on purpose: the header below must carry the
    // bare token, and the provider must still be recognised.
    auto ok = activate(" ocr.paddle_vl ", "  paddle-token \n");
    ASSERT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    EXPECT_EQ(fake.last_auth(), "Bearer paddle-token");
    EXPECT_EQ(fake.last_path(), "/api/v2/ocr/jobs/00000");
    const core::Json& out = *ok;
    EXPECT_EQ(out["message"], "真实最小验证通过");
    EXPECT_EQ(out["credential"]["state"], "valid");
    EXPECT_EQ(out["activation"]["status"], "verified");
    EXPECT_EQ(out["activation"]["method"], "real_minimal");
    EXPECT_TRUE(out["activation"]["verificationReceiptId"].get<std::string>().starts_with("ocr-minimal-"));
    EXPECT_EQ(out["activation"]["credential"]["handle"], out["credential"]["handle"]);

    // The stored key is the trimmed one the probe proved.
    auto handle = CredentialHandle::parse(out["credential"]["handle"].get<std::string>());
    ASSERT_TRUE(handle.has_value());
    // The lease is bound to the handle and revision from the reply, and the same binding is
    // presented again when the secret is consumed, so reading it back also proves that the reply
    // names the stored credential.
    SecretLeaseBinding b;
    b.provider_or_connector_id = "ocr.paddle_vl";
    b.deadline = core::system_clock_instance().steady_now() + std::chrono::seconds(30);
    b.handle = handle->text();
    b.revision = out["credential"]["revision"].get<int64_t>();
    auto lease = broker->issue_secret_lease(b);
    ASSERT_TRUE(lease.has_value());
    // The bytes come with a length and no promise of a terminating zero, so the string is built
    // from pointer and size.
    auto secret = consume_secret_lease(*lease, b, [](std::span<const std::uint8_t> s) {
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    });
    EXPECT_EQ(secret.value_or(""), "paddle-token");

    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // The last row has the right code under the wrong status: 11001 with a 200 is still
    // unconfirmed.
    const Case refusals[] = {
        {404, "{}", "OCR 真实最小验证失败：PaddleOCR 返回了无法确认鉴权状态的响应(HTTP 404)"},
        {401, "{}", "OCR 真实最小验证失败：访问令牌无效或已过期,请到 AI Studio 重新获取"},
        {502, "{}", "OCR 真实最小验证失败：PaddleOCR 服务暂时异常(HTTP 502),请稍后重试"},
        {200, R"({"code": "11001"})", "OCR 真实最小验证失败：PaddleOCR 返回了无法确认鉴权状态的响应(HTTP 200)"},
    };
    for (const auto& c : refusals) {
        fake.answer(c.status, c.body);
        EXPECT_EQ(activate("ocr.paddle_vl", "other-token").error(), c.message);
    }
    EXPECT_EQ(stored_count("ocr.paddle_vl"), 1u);  // a refused key is never stored
}

// The order of judgment matters here. Codes A0211 and A0202 refuse the token whatever the status,
// so they win even over a 200. Next a 503 counts as an outage although its body holds -60012, and
// only then does -60012 at status 200 prove the key.
TEST_F(OcrVerificationTest, MineruCodesDecideBeforeAndAfterTheStatus) {
    const std::string refused = "OCR 真实最小验证失败：Token 无效或已过期,请到 MinerU 控制台重新获取";
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> message;  // none: accepted
    };
    const Case cases[] = {
        {200, R"({"code": "A0211"})", refused},
        {404, R"({"code": "A0202"})", refused},
        {503, R"({"code": -60012})", "OCR 真实最小验证失败：MinerU 服务暂时异常(HTTP 503),请稍后重试"},
        {404, R"({"msg": "x"})", "OCR 真实最小验证失败：MinerU 返回了无法确认鉴权状态的响应(HTTP 404)"},
        {200, R"({"code": -60012, "msg": "task not found"})", std::nullopt},
    };
    for (const auto& c : cases) {
        fake.answer(c.status, c.body);
        // The token starts with eyJ, so it passes the local format check and every row reaches the
        // fake.
        auto r = activate("ocr.mineru", "eyJhbGciOi.token");
        if (c.message) {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error(), *c.message);
        } else {
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        }
    }
    // The rows above have already sent requests, so the count is compared with this snapshot and
    // not with zero. Neither a wrong prefix nor a blank key may add to it.
    const int before = fake.requests();
    EXPECT_EQ(activate("ocr.mineru", "plainword").error(),
              "OCR 真实最小验证失败：格式不像 MinerU token（应以 eyJ 或 sk- 开头）");
    EXPECT_EQ(activate("ocr.mineru", "   ").error(), "OCR 真实最小验证失败：Token 为空");
    EXPECT_EQ(fake.requests(), before);
}

// Without a handle the second key becomes a credential of its own, and the provider's single
// activation row must then point to it and no longer to the first.
TEST_F(OcrVerificationTest, SecondKeyWithoutHandleTakesOverTheActivation) {
    fake.answer(200, R"({"code": -60012})");
    auto first = activate("ocr.mineru", "sk-first");
    ASSERT_TRUE(first.has_value()) << (first ? "" : first.error());
    auto second = activate("ocr.mineru", "sk-second");
    ASSERT_TRUE(second.has_value()) << (second ? "" : second.error());
    EXPECT_NE((*first)["credential"]["handle"], (*second)["credential"]["handle"]);
    auto space = resolve_capability_activation_data_space(db::testing::shared_business_database());
    ASSERT_TRUE(space.has_value()) << space.error();
    auto row = load_capability_activation(db::testing::shared_business_database(), *space, CapabilityKind::ocr,
                                          "ocr.mineru");
    // Three things are checked in turn before the dereference below: the load worked, a row
    // exists, and the row has a credential.
    ASSERT_TRUE(row && *row && (*row)->credential);
    EXPECT_EQ((*row)->credential->handle.text(), (*second)["credential"]["handle"].get<std::string>());

    // A replacement at a stale revision is the save's refusal.
    auto stale = activate("ocr.mineru", "sk-third", (*second)["credential"]["handle"].get<std::string>(), 7);
    // The fake still gives the accepting answer, so the key itself passes and revision 7 is what
    // causes the refusal.
    EXPECT_EQ(stale.error(), "凭据已在其他操作中更新，请刷新后重新填写");
}

// Member names are tried in a fixed order, not in the order of the body: errCode comes first in
// the text, yet code wins. A fraction such as 1.5 is passed over and the search goes on, and
// integers come back as decimal text.
TEST(OcrProbeErrorCode, FirstStringOrIntegerMemberInOrder) {
    EXPECT_EQ(probe_error_code(R"({"errCode": 5, "code": "A1"})"), std::optional<std::string>("A1"));
    EXPECT_EQ(probe_error_code(R"({"errorCode": -60012})"), std::optional<std::string>("-60012"));
    EXPECT_EQ(probe_error_code(R"({"code": 1.5, "error_code": "E"})"), std::optional<std::string>("E"));
    EXPECT_EQ(probe_error_code("[1]"), std::nullopt);
    EXPECT_EQ(probe_error_code("not json"), std::nullopt);
}

TEST(OcrProbeJudgments, Answers) {
    using J = core::Json;
    EXPECT_EQ(json_error_code(J{{"code", -60012}}), "-60012");
    EXPECT_EQ(json_error_code(J{{"code", 1.5}, {"errCode", "11001"}}), "11001");
    EXPECT_EQ(json_error_code(J{{"error_code", true}}), std::nullopt);
    // This is the largest unsigned 64-bit value, which does not fit a signed one. It must give no
    // code rather than wrap round to -1.
    EXPECT_EQ(json_error_code(J{{"code", 18446744073709551615ULL}}), std::nullopt);
    EXPECT_EQ(json_error_code(J::array({1})), std::nullopt);

    struct Probe {
        int status;
        const char* body;
        bool mineru, paddle;
    };
    // The two judges differ on status: MinerU's code counts at 200 and 404 but not at 503, while
    // Paddle's counts at 404 and not at 200.
    for (const auto& p : std::initializer_list<Probe>{
             {404, R"({"code":"-60012"})", true, false},
             {503, R"({"code":"-60012"})", false, false},
             {200, R"({"code":-60012})", true, false},
             {404, R"({"errorCode":11001})", false, true},
             {200, R"({"errorCode":11001})", false, false},
             {404, "not json", false, false},
         }) {
        EXPECT_EQ(mineru_probe_says_task_missing(p.status, p.body), p.mineru) << p.status << p.body;
        EXPECT_EQ(paddleocr_probe_says_job_missing(p.status, p.body), p.paddle) << p.status << p.body;
    }
    EXPECT_TRUE(looks_like_mineru_token("eyJhbGciOi"));
    EXPECT_TRUE(looks_like_mineru_token("sk-abc"));
    // Two characters fall short of the eyJ prefix, so this also covers input shorter than the
    // prefix.
    EXPECT_FALSE(looks_like_mineru_token("ey"));
    EXPECT_FALSE(looks_like_mineru_token("token"));
}

}  // namespace
}  // namespace qm::verify
