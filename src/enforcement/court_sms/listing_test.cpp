/*
 * Drives the document listing end to end against a fake court platform on a loopback port, then
 * checks the name cleaning, the captcha detection and the preview record. The fixture's settings
 * send the platform host to a pretended address and that address to the fake's port, so the
 * address test judges the pretended address while the bytes stay local. A test typically scripts
 * the fake's answer, runs the listing, then compares the result, the requests the fake saw and the
 * captured log lines.
 */
#include "enforcement/court_sms/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "enforcement/court_sms/preview.h"
#include "fakes/fake_court_platform.h"

namespace qm::court_sms {
namespace {

using testing::FakeCourtPlatform;

// The three link parameters have different values, so swapping any two of them shows up in the
// request body or the delivery reference.
const std::string kSms =
    "【北京市朝阳区人民法院】您有（2024）京0105民初12345号案件文书，请登录 https://zxfw.court.test/zxfw/#/a?qdbh=Q1&sdbh=S1&sdsin=X1 查看";

// Both arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// An id of W1 also yields the path /d/W1.pdf.
std::string entry(const std::string& name, const std::string& wsbh) {
    return R"({"c_wsmc":")" + name + R"(","c_wjgs":"pdf","wjlj":"https://files.court.test/d/)" + wsbh +
           R"(.pdf","c_wsbh":")" + wsbh + R"("})";
}

// Gives each entry its own id, W0 to W(n-1), so the size limit is tested without duplicates.
std::string list_of(std::size_t n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data += (i ? "," : "") + entry("文书" + std::to_string(i), "W" + std::to_string(i));
    return R"({"code":200,"data":[)" + data + "]}";
}

// The log callback made by services() captures the fixture, so those settings must not be used
// after the test ends.
class CourtListing : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // fake that did not start.
    void SetUp() override { ASSERT_TRUE(fake_.ok()); }

    CourtSmsServices services(const std::string& address = "198.18.0.5") {
        CourtSmsServices s;
        s.network.platform_host = FakeCourtPlatform::kPlatformHost;
        s.network.storage_host = FakeCourtPlatform::kStorageHost;
        s.network.overrides.resolve_map = {{FakeCourtPlatform::kPlatformHost, address}};
        s.network.overrides.connect_map = {{address + ":443", "127.0.0.1:" + std::to_string(fake_.port())}};
        s.network.overrides.ca_file = fake_.ca_file();
        s.log = [this](std::string line) {
            std::lock_guard lock(mu_);
            log_.push_back(std::move(line));
        };
        return s;
    }
    // Returns a copy taken under the lock, so callers can walk it while new lines are still being
    // added.
    std::vector<std::string> log() {
        std::lock_guard lock(mu_);
        return log_;
    }
    bool logged(std::string_view text) {
        for (const auto& l : log())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    FakeCourtPlatform fake_;
    std::mutex mu_;
    std::vector<std::string> log_;
};

// A message without a link is a success with a note, not an error. The court is still parsed, and
// the zero request count shows that the answer needed no network.
TEST_F(CourtListing, NoLinkAnswersTheNoteWithoutARequest) {
    auto r = list_court_sms_documents("【某某法院】（2024）京0105民初1号 请到法院领取", services());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_link);
    EXPECT_EQ(r->delivery_ref, "");
    EXPECT_EQ(r->court, "某某法院");
    EXPECT_EQ(r->note, std::string(kNoLinkNote));
    EXPECT_TRUE(r->documents.empty());
    EXPECT_EQ(fake_.list_requests(), 0);
    EXPECT_TRUE(logged("[court-sms] stage=parse outcome=no_link chars=")) << log().front();
    EXPECT_TRUE(logged(" has_case_no=true"));
}

TEST_F(CourtListing, SendsTheFixedRequestAndListsDocuments) {
    // The second entry leaves out c_wjgs and wjlj, has a null court, and its name holds only
    // control characters and blanks: it must still be listed, under the fallback name and with the
    // default "pdf".
    fake_.script_list_json(R"({"code":200,"data":[)" + entry("判决书", "W1") + "," +
                           R"({"c_wsmc":"\u0001\u0002  ","c_fymc":null,"c_wsbh":"W2"}]})");
    auto r = list_court_sms_documents(kSms, services());
    ASSERT_TRUE(r.has_value()) << reason_code(r.error());
    EXPECT_TRUE(r->has_link);
    EXPECT_TRUE(r->requires_user_confirmation);
    // The reference takes sdbh before qdbh, while the request body below starts with qdbh.
    EXPECT_EQ(r->delivery_ref, delivery_ref_for({"S1", "Q1", "X1"}));
    ASSERT_EQ(r->summaries.size(), 2u);
    EXPECT_EQ(r->summaries[0].display_name, "判决书");
    EXPECT_EQ(r->summaries[1].display_name, "法院文书");
    EXPECT_EQ(r->documents[1].doc.c_wjgs, "pdf");
    ASSERT_EQ(fake_.list_bodies().size(), 1u);
    // Compared as text, so the member order and the absence of spaces are fixed too.
    EXPECT_EQ(fake_.list_bodies()[0], R"({"qdbh":"Q1","sdbh":"S1","sdsin":"X1"})");
    // HTTP header names ignore case, so they are lowered before the lookup; a missing header reads
    // as an empty string and fails its comparison.
    std::map<std::string, std::string> h;
    for (const auto& [k, v] : fake_.last_list_headers()) h[core::ascii_lower(k)] = v;
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_EQ(h["origin"], "https://zxfw.court.test");
    EXPECT_EQ(h["referer"], "https://zxfw.court.test/zxfw/");
    EXPECT_TRUE(logged("[court-sms] stage=list_request host=zxfw.court.test has_qdbh=true has_sdbh=true has_sdsin=true"));
    EXPECT_TRUE(logged("[court-sms] stage=list outcome=ok docs=2 has_case_no=true"));
}

TEST_F(CourtListing, AnswersAndTheirReasons) {
    // A case without a reason expects success, and an empty log text skips the log check.
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::optional<CourtDeliveryReason> reason;
        std::string log;
    };
    // One byte over the cap.
    const std::string big(kMaxListBodyBytes + 1, ' ');
    // Neighbouring cases pin the boundaries: 64 entries pass while 65 fail as a whole instead of
    // being cut, and the number 200 passes while the text "200" does not. A captcha demand takes
    // precedence over a bad code: code 500 alone is invalid_list_response, but with isNeedYzm " y
    // " it becomes verification_required.
    const Case cases[] = {
        {"empty list", 200, R"({"code":200,"data":[]})", std::nullopt, "stage=list outcome=ok docs=0"},
        {"code as text", 200, R"({"code":"200","data":[]})", CourtDeliveryReason::invalid_list_response,
         "outcome=bad_code code=None needs_verification=false"},
        {"code 500", 200, R"({"code":500})", CourtDeliveryReason::invalid_list_response, "code=Some(500)"},
        {"captcha msg", 200, R"({"code":200,"data":null,"msg":"请输入验证码"})", CourtDeliveryReason::verification_required,
         "outcome=empty_data_needs_verification"},
        {"plain msg", 200, R"({"code":200,"data":null,"msg":"系统繁忙"})", CourtDeliveryReason::invalid_list_response,
         "reason=invalid_list_response retryable=false"},
        {"isNeedYzm y", 200, R"({"code":500,"isNeedYzm":" y "})", CourtDeliveryReason::verification_required,
         "code=Some(500) needs_verification=true"},
        {"html with 口令", 200, "<html>请输入口令</html>", CourtDeliveryReason::verification_required,
         "outcome=not_json needs_verification=true"},
        {"html", 200, "<html>error</html>", CourtDeliveryReason::invalid_list_response,
         "outcome=not_json needs_verification=false"},
        {"64 entries", 200, list_of(64), std::nullopt, "docs=64"},
        {"65 entries", 200, list_of(65), CourtDeliveryReason::too_many_documents, "reason=too_many_documents"},
        {"null name", 200, R"({"code":200,"data":[{"c_wsmc":null}]})", CourtDeliveryReason::invalid_list_response, ""},
        {"numeric id", 200, R"({"code":200,"data":[{"c_wsbh":7}]})", CourtDeliveryReason::invalid_list_response, ""},
        {"repeated member", 200, R"({"code":200,"data":[{"c_wsbh":"a","c_wsbh":"b"}]})",
         CourtDeliveryReason::invalid_list_response, ""},
        {"data object", 200, R"({"code":200,"data":{}})", CourtDeliveryReason::invalid_list_response, ""},
        {"302", 302, "", CourtDeliveryReason::fixed_endpoint_violation, "outcome=redirect_rejected http_status=302"},
        {"503", 503, "", CourtDeliveryReason::http_status, "reason=http_status retryable=true"},
        {"over 1 MiB", 200, big, CourtDeliveryReason::invalid_list_response, ""},
    };
    for (const auto& c : cases) {
        FakeCourtPlatform::Answer a;
        a.status = c.status;
        a.body = c.body;
        // Gives the redirect a usable target, so the failure comes from refusing to follow it.
        if (c.status == 302) a.headers = {{"Location", "https://elsewhere.test/"}};
        fake_.script_list(a);
        {
            // The inner block frees the mutex before the listing runs, because the log callback
            // locks the same non-recursive mutex. Clearing keeps a line of an earlier case from
            // satisfying this one.
            std::lock_guard lock(mu_);
            log_.clear();
        }
        auto r = list_court_sms_documents(kSms, services());
        if (c.reason) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(reason_code(r.error()), reason_code(*c.reason)) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << " " << reason_code(r.error());
            // An empty list is a success that asks for no confirmation.
            EXPECT_EQ(r->requires_user_confirmation, !r->documents.empty()) << c.name;
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << c.name;
        }
    }
}

TEST_F(CourtListing, ExactlyOneMebibyteIsAccepted) {
    std::string body = R"({"code":200,"data":[]})";
    // The JSON takes 22 bytes, so 1,048,554 spaces fill it up to the cap; trailing blanks are
    // valid JSON. Together with the case one byte longer, this shows that the cap is inclusive.
    body.append(kMaxListBodyBytes - body.size(), ' ');
    fake_.script_list_json(body);
    auto r = list_court_sms_documents(kSms, services());
    EXPECT_TRUE(r.has_value());
}

TEST_F(CourtListing, AddressMustBePublicOrInTheBenchmarkingRange) {
    // The private address is also mapped to the fake's port, so a connection would have succeeded:
    // zero requests means the address was refused before connecting.
    auto refused = list_court_sms_documents(kSms, services("10.0.0.5"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CourtDeliveryReason::unsafe_network_target);
    EXPECT_EQ(reason_message(refused.error()), "法院文书网络目标未通过安全校验");
    EXPECT_EQ(fake_.list_requests(), 0);
    EXPECT_TRUE(list_court_sms_documents(kSms, services("198.18.0.5")).has_value());
    EXPECT_EQ(fake_.list_requests(), 1);
}

TEST_F(CourtListing, TlsChecksThePlatformName) {
    auto s = services();
    s.network.overrides.ca_file.clear();  // the system store does not know the test authority
    // A failed certificate check has no reason of its own and is reported as an unavailable
    // transport.
    auto r = list_court_sms_documents(kSms, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CourtDeliveryReason::transport_unavailable);
}

// With no network the name lookup may never answer: the listing gives up
// on it after the lookup's time limit and says the request timed out, also
// for an SMS that carries another link besides the platform's address.
TEST_F(CourtListing, ALookupThatNeverAnswersEndsAsATimeOut) {
    auto s = services();
    // Without the fixed mapping, the lookup has to go through the resolver set below.
    s.network.overrides.resolve_map.clear();
    std::promise<void> release;
    // A shared future can be copied, which the resolver needs because std::function requires a
    // copyable callable. The future and the counter are captured by value, so a lookup that
    // outlasts the listing call still holds valid objects.
    std::shared_future<void> released = release.get_future().share();
    auto asked = std::make_shared<std::atomic<int>>(0);
    s.network.overrides.resolver = [released, asked](const std::string&, std::uint16_t) {
        ++*asked;
        // The bound ends the wait even if the release never comes.
        released.wait_for(std::chrono::seconds(120));
        return std::optional<std::vector<std::string>>{};
    };
    s.network.overrides.resolve_timeout = std::chrono::milliseconds(200);
    const std::string sms = "【北京市朝阳区人民法院】file:///etc/passwd 请登录 zxfw.court.test/zxfw/#/a?qdbh=Q1&sdbh=S1&sdsin=X1";
    auto l = list_court_sms_documents(sms, s);
    // Released before the assertions, since a failing ASSERT leaves the test at once and would
    // skip it.
    release.set_value();
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), CourtDeliveryReason::request_timed_out);
    EXPECT_EQ(asked->load(), 1);
    EXPECT_EQ(fake_.list_requests(), 0);
    EXPECT_TRUE(logged("reason=request_timed_out"));
}

TEST_F(CourtListing, DocumentRefsAndCourtFallback) {
    const std::string second_sms = "https://zxfw.court.test/?qdbh=Q2&sdbh=S2&sdsin=X";
    // Two entries share an id and the third has a blank one.
    const std::string body =
        R"({"code":200,"data":[{"c_wsbh":"SAME","c_wsmc":"a"},{"c_wsbh":"SAME","c_wsmc":"b","c_fymc":"第二法院"},)"
        R"({"c_wsbh":"  ","c_wsmc":"通知书","c_wjgs":"PDF","wjlj":"https://files.court.test/x/1.pdf?t=9"}]})";
    fake_.script_list_json(body);
    fake_.script_list_json(body);
    fake_.script_list_json(body);
    auto a = list_court_sms_documents(second_sms, services());
    auto b = list_court_sms_documents(second_sms, services());
    auto other = list_court_sms_documents(kSms, services());
    ASSERT_TRUE(a && b && other);
    // This SMS names no court, so the first c_fymc present is used, here from the second entry; a
    // court named in the SMS wins over it.
    EXPECT_EQ(a->court, "第二法院");
    EXPECT_EQ(other->court, "北京市朝阳区人民法院");
    EXPECT_EQ(a->documents[0].document_ref, a->documents[1].document_ref);
    // The same id in another delivery gets a different reference, so references are tied to their
    // delivery.
    EXPECT_NE(a->documents[0].document_ref, other->documents[0].document_ref);
    // A blank id still gives a reference that stays the same from one listing to the next.
    EXPECT_EQ(a->documents[2].document_ref, b->documents[2].document_ref);
    EXPECT_NE(a->documents[2].document_ref, a->documents[0].document_ref);
}

TEST(CourtDisplayName, ControlCharactersLengthAndFallback) {
    std::string long_name;
    // Each of these characters takes three bytes in UTF-8, so the expected 100 characters are 300
    // bytes: the limit counts characters.
    for (int i = 0; i < 150; ++i) long_name += "文";
    std::string first100;
    for (int i = 0; i < 100; ++i) first100 += "文";
    EXPECT_EQ(court_display_name(long_name), first100);
    EXPECT_EQ(court_display_name("\x01\x1f \x7f"), "法院文书");
    // The line separator U+2028 is dropped like the ASCII control characters.
    EXPECT_EQ(court_display_name("判\u2028决\x1b书 "), "判决书");
    EXPECT_EQ(court_display_name(""), "法院文书");
}

TEST(CourtVerification, Markers) {
    EXPECT_TRUE(body_needs_verification("Please VERIFY"));
    EXPECT_TRUE(body_needs_verification("CAPTCHA"));
    EXPECT_FALSE(body_needs_verification("ok"));
    EXPECT_TRUE(payload_needs_verification(core::Json::parse(R"({"needCaptcha":true})")));
    EXPECT_TRUE(payload_needs_verification(core::Json::parse(R"({"needVerify":1})")));
    EXPECT_TRUE(payload_needs_verification(core::Json::parse(R"({"isNeedCaptcha":" true "})")));
    // Flag texts are trimmed, then compared whole: " 1" counts, while "yes" and "11" do not,
    // although they begin like accepted values.
    EXPECT_FALSE(payload_needs_verification(core::Json::parse(R"({"isNeedCaptcha":"yes"})")));
    EXPECT_TRUE(payload_needs_verification(core::Json::parse(R"({"isNeedCaptcha":" 1"})")));
    EXPECT_FALSE(payload_needs_verification(core::Json::parse(R"({"isNeedCaptcha":"11"})")));
    EXPECT_FALSE(payload_needs_verification(core::Json::parse(R"({"isNeedCaptcha":false,"msg":"ok"})")));
    EXPECT_TRUE(payload_needs_verification(core::Json::parse(R"({"errorMsg":"需要验证"})")));
    // A top-level array is not searched, even when it holds a marker word.
    EXPECT_FALSE(payload_needs_verification(core::Json::parse(R"(["验证"])")));
}

TEST_F(CourtListing, PreviewRecord) {
    fake_.script_list_json(R"({"code":200,"data":[)" + entry("判决书", "W1") + "]}");
    auto r = list_court_sms_documents(kSms, services());
    ASSERT_TRUE(r.has_value());
    const core::Json j = preview_to_json(preview_of_listing(*r));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The expected order is not alphabetical, so this fixes the order of the members as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"delivery_ref", "court", "case_no", "has_link", "docs", "note",
                                              "requires_user_confirmation"}));
    EXPECT_EQ(j["docs"][0]["media_type"], "application/pdf");
    // An absent value is written as null and its key is kept.
    EXPECT_TRUE(j["note"].is_null());
    auto none = list_court_sms_documents("无链接", services());
    const core::Json n = preview_to_json(preview_of_listing(*none));
    EXPECT_TRUE(n["court"].is_null());
    EXPECT_EQ(n["requires_user_confirmation"], false);
    EXPECT_EQ(n["note"], std::string(kNoLinkNote));
}

}  // namespace
}  // namespace qm::court_sms
