#include "foundation/base/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/core/utf8.h"

namespace qm::base {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------
// Every kind of secret the log and error texts must not carry.

class SecretRedaction : public ::testing::TestWithParam<Case> {};

TEST_P(SecretRedaction, IsReplaced) {
    const Case& c = GetParam();
    EXPECT_EQ(redact_secrets(c.input), c.expected);
    // The log applies the same redaction.
    EXPECT_EQ(sanitize_log_message(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SecretRedaction,
    ::testing::Values(
        Case{"bearer_header", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCD",
             "Authorization: [REDACTED]"},
        Case{"bearer_in_prose", "sent as bearer AbCdEfGhIjKlMn now", "sent as bearer [REDACTED] now"},
        Case{"basic_credential", "[http] basic dXNlcjpwYXNzd29yZA== rejected", "[http] basic [REDACTED] rejected"},
        Case{"openai_key", "key sk-proj-abcdef123456 used", "key [REDACTED] used"},
        Case{"openai_key_underscore", "key=sk_live_abcdef", "key=[REDACTED]"},
        Case{"github_classic", "ghp_0123456789abcdefghijABCDEFGHIJ0123 leaked", "[REDACTED] leaked"},
        Case{"github_fine_grained", "(github_pat_11ABCDEFG0123456789_abcdef)", "([REDACTED])"},
        Case{"slack_bot", "slack xoxb-1234-5678-abcdefgh", "slack [REDACTED]"},
        Case{"slack_user", "slack xoxp-1234-5678-abcdefgh", "slack [REDACTED]"},
        Case{"google_key", "maps AIzaSyA1234567890abcdefghijklmno", "maps [REDACTED]"},
        Case{"own_prefix", "凭 qmk_abc123 调用", "凭 [REDACTED] 调用"},
        Case{"own_prefix_upper_case", "QMK_ABCDEF", "[REDACTED]"},
        Case{"aws_long_term", "id AKIAIOSFODNN7EXAMPLE end", "id [REDACTED] end"},
        Case{"aws_temporary_pair", "ASIAIOSFODNN7EXAMPLE,AKIAIOSFODNN7EXAMPLF",
             "[REDACTED],[REDACTED]"},
        Case{"jwt",
             "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U!",
             "jwt [REDACTED]!"},
        Case{"password_equals", "password=abcd", "password: [REDACTED]"},
        Case{"api_key_colon", "api_key: abcd1234", "api_key: [REDACTED]"},
        Case{"api_key_blank", "API Key = abcd1234", "API Key: [REDACTED]"},
        Case{"access_token_json", R"({"access_token":"abcdefgh","x":1})", R"({"access_token": [REDACTED],"x":1})"},
        Case{"refresh_token_hyphen", "refresh-token=zzzzzzzz", "refresh-token: [REDACTED]"},
        Case{"client_secret_quoted", "'client_secret': 's3cr3tvalue'", "'client_secret': [REDACTED]"},
        Case{"master_key", "masterkey=0123456789", "masterkey: [REDACTED]"},
        Case{"x_api_key", "x-api-key:abcd,", "x-api-key: [REDACTED],"},
        Case{"cookie", "cookie: sessionid=abcdef; other", "cookie: [REDACTED]; other"},
        Case{"token_with_scheme", "token = Bearer abcd", "token: [REDACTED]"},
        Case{"hook_url", "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b2c3d-4e5f-6789",
             "https://open.feishu.cn/open-apis/bot/v2/hook/[REDACTED]"},
        Case{"secret_identifier", "using my-secret-value-123 here", "using [REDACTED] here"},
        Case{"secret_identifier_almost_exempt", "trade-secret-clauses", "[REDACTED]"},
        Case{"query_token_then_page", "https://api.example.com/v1/items?token=abc123&page=2",
             "https://api.example.com/v1/items?token: [REDACTED]&page=2"},
        Case{"query_signature", "GET /o?X-Amz-Signature=deadbeef00&x=1", "GET /o?X-Amz-Signature=[REDACTED]&x=1"},
        Case{"query_sig_and_code", "cb?sig=abcdef&code=xyz#frag", "cb?sig=[REDACTED]&code=[REDACTED]#frag"},
        Case{"set_cookie_header", "Set-Cookie: SID=31d4d96e407aad42; Path=/", "Set-Cookie: [REDACTED]"},
        Case{"proxy_authorization_header", "Proxy-Authorization: Basic dXNlcjpwYXNz",
             "Proxy-Authorization: [REDACTED]"},
        Case{"auth_token_header_second_line", "GET /\n  X-Auth-Token: abc\nHost: a",
             "GET /\n  X-Auth-Token: [REDACTED]\nHost: a"},
        Case{"private_key_label", "private_key=abc", "private_key: [REDACTED]"},
        Case{"label_credential", "凭据=xyz 后续", "凭据: [REDACTED] 后续"},
        Case{"label_key_fullwidth_colon", "密钥：abcd1234 已失效", "密钥: [REDACTED] 已失效"},
        Case{"label_token", "令牌: t0k", "令牌: [REDACTED]"},
        Case{"label_private_key_chinese", "私钥：MIIEvQIBADAN", "私钥: [REDACTED]"},
        Case{"pem_block",
             "load failed: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabcdef==\n"
             "-----END RSA PRIVATE KEY----- (pem)",
             "load failed: [REDACTED PRIVATE KEY] (pem)"},
        Case{"pem_block_generic", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----",
             "[REDACTED PRIVATE KEY]"},
        Case{"pem_block_cut_short", "key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA",
             "key: [REDACTED PRIVATE KEY]"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Text that must survive: what the patterns must not mistake for secrets.
TEST(SecretRedactionBoundaries, NearMissesStay) {
    const std::vector<std::string> unchanged = {
        "qmk_abcde",                        // 5 characters after the prefix
        "password=abc",                     // 3-character value
        "basic information is missing",     // ordinary word after the scheme
        "bearer authentication required",   // the word authentication
        "Bearer AUTHENTICATION",
        "basic abcdefghijklmn",             // long, but one case and no digit or symbol
        "bearer 令牌不是英文字符串abc123",    // non-ASCII credential
        "trade-secret-clause",
        "Trade-Secret-Clause applies",
        "client-secret-rotation done",
        "desk-secret",                      // nothing after "secret"
        "AKIAIOSFODNN7EXAMPLEX",            // 17 characters: no access key id
        "eyJhbGc.short.x",
        "/hook/short",
        "risk-assessment sk",
        "[startup] step=load_settings end elapsed_ms=12",
        "[update] manifest request failed status=503 url=https://example.com/latest.json",
        "[pi-sidecar] session_id=3f2a max_tokens=4096 ref:ba7816bf",
        "[case-import] operation=scan_folder failed:error_type=request_failed",
    };
    for (const std::string& s : unchanged) {
        EXPECT_EQ(redact_secrets(s), s) << s;
    }
}

TEST(SecretRedactionBoundaries, AuthorizationHeaderEndsAsNameAndPlaceholder) {
    const std::string token(40, 'a');
    EXPECT_EQ(redact_secrets("Authorization: Bearer " + token + "1"), "Authorization: [REDACTED]");
}

// ---------------------------------------------------------------------------
// Ordinary case text: no false positive, in the log nor in outgoing text.

TEST(RedactionOfCaseText, LeavesOrdinaryChineseCaseTextAlone) {
    const std::vector<std::string> texts = {
        "原告张三诉被告北京某某科技有限公司买卖合同纠纷一案，（2024）京0105民初12345号，"
        "判决被告支付货款人民币 1,234,567.89 元。",
        "2024年3月15日下午2:30，当事人李四在北京市朝阳区建国路88号签订《股权转让协议》。",
        "被告住所地：广东省深圳市南山区科技园路1号A栋1001室；法定代表人：王五。",
        "案由：商业秘密纠纷；标的额：¥500,000.00；审理法院：上海市第一中级人民法院。",
        "上诉人（原审被告）：赵六，男，1975年6月1日出生，汉族。",
        "本院认为，双方之间的 basic agreement 成立，bearer of the note 享有票据权利。",
        "合同第3.2条约定 token 的数量为 100 个，secret 配方属于商业秘密。",
        "判决如下：一、被告于本判决生效之日起十日内支付原告违约金 12,000 元；二、驳回原告其他诉讼请求。",
        "（2023）沪01民终5678号民事判决书，2023-11-20 送达，HTTP 协议说明见附件三。",
        "证据目录：1. 合同（原件）；2. 转账凭证（复印件）；3. 微信聊天记录截图 共12页。",
        "第二条 甲方应于2024/05/01前交付标的物，逾期按日万分之五支付违约金。",
        "律师费 30000 元、诉讼费 8,800 元由被告负担。",
    };
    for (const std::string& t : texts) {
        EXPECT_EQ(redact_secrets(t), t) << t;
        EXPECT_EQ(sanitize_log_message(t), t) << t;
        EXPECT_EQ(redact_secrets_and_personal_info(t), t) << t;
    }
}

// ---------------------------------------------------------------------------
// Local paths.

TEST(PathRedaction, ReplacesLocalPathsKeepsWebAddresses) {
    const std::vector<Case> cases = {
        {"windows_unquoted", "打开失败 C:\\Users\\张三\\Documents\\合同 v2.docx 请重试\n下一行",
         "打开失败 [本机路径]\n下一行"},
        {"windows_quoted", "打开失败 \"C:\\Users\\张三\\a.docx\" 请重试", "打开失败 \"[本机路径]\" 请重试"},
        {"windows_forward_slash", "path=D:/案件/2024/卷宗.pdf", "path=[本机路径]"},
        {"unc_backslashes", "share \\\\nas01\\cases\\a.pdf", "share [本机路径]"},
        {"unc_slashes", "share //nas01/cases/a.pdf", "share [本机路径]"},
        {"unix_home", "read /home/alice/案件/1.pdf failed", "read [本机路径]"},
        {"unix_home_apostrophes", "read '/home/alice/a b.pdf' failed", "read '[本机路径]' failed"},
        {"mac_home", "(/Users/bob/Desktop/x.pdf)", "([本机路径]"},
        {"tilde", "saved to ~/Documents/out.docx", "saved to [本机路径]"},
        {"system_folders", "cfg=/etc/quillmark.conf", "cfg=[本机路径]"},
        {"tmp_backquoted", "`/tmp/qm-1/x` gone", "`[本机路径]` gone"},
        {"file_url", "file:///home/alice/a.pdf", "file://[本机路径]"},
        {"file_url_localhost", "see file://localhost/var/x", "see file://localhost[本机路径]"},
        {"web_path_kept", "GET https://example.com/home/docs/a?x=1", "GET https://example.com/home/docs/a?x=1"},
        {"web_query_path_replaced", "https://example.com/r?next=/home/alice/x", "https://example.com/r?next=[本机路径]"},
        {"other_absolute_kept", "/usr/bin/env and /srv/data", "/usr/bin/env and /srv/data"},
        {"relative_kept", "cases/2024/a.pdf", "cases/2024/a.pdf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_urls_and_paths(c.input), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Personal information, for texts that leave the machine.

TEST(PersonalInfoRedaction, HidesIdentityMobileAndCardNumbers) {
    const std::vector<Case> cases = {
        {"identity_x", "身份证号11010519491231002X，住址北京", "身份证号[个人信息已隐藏]，住址北京"},
        {"two_mobiles", "电话13812345678,13987654321。", "电话[个人信息已隐藏],[个人信息已隐藏]。"},
        {"nineteen_digits_is_card", "卡号6222021234567890123", "卡号[个人信息已隐藏]"},
        {"card_with_blanks", "账户 6222 0212 3456 7890 收款", "账户 [个人信息已隐藏] 收款"},
        {"with_path_and_secret", "C:\\Users\\a\\b.txt", "[本机路径]"},
        {"twelve_digits_stay", "编号123456789012", "编号123456789012"},
        {"twenty_digits_stay", "12345678901234567890", "12345678901234567890"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_secrets_and_personal_info(c.input), c.expected) << c.name;
    }
    // The log redaction leaves personal numbers to the callers.
    EXPECT_EQ(redact_secrets("电话13812345678"), "电话13812345678");
}

TEST(PersonalInfoRedaction, KnownSecretRemovedFirst) {
    EXPECT_EQ(redact_and_sanitize_error_text("key MyVal.1 rejected: MyVal.1", "MyVal.1"),
              "key [REDACTED] rejected: [REDACTED]");
    EXPECT_EQ(redact_and_sanitize_error_text("call 13812345678 failed", ""), "call [个人信息已隐藏] failed");
}

// ---------------------------------------------------------------------------
// Log message preparation.

TEST(SanitizeLogMessage, NormalisesLineBreaks) {
    EXPECT_EQ(sanitize_log_message("a\r\nb\n"), "a\nb");
    EXPECT_EQ(sanitize_log_message("a\n\nb"), "a\n\nb");
    EXPECT_EQ(sanitize_log_message("a\n\n"), "a\n");
    EXPECT_EQ(sanitize_log_message("\n"), "");
    EXPECT_EQ(sanitize_log_message(""), "");
}

TEST(SanitizeLogMessage, CutsAtFourThousandCharacters) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "案";
    const std::string out = sanitize_log_message(text);
    EXPECT_EQ(core::count_scalars(out), 4000u);
    EXPECT_EQ(out.size(), 12000u);
}

TEST(SanitizeLogMessage, KeepsSwallowedHttpStatusVisible) {
    EXPECT_EQ(sanitize_log_message("[llm] request failed HTTP 401 unauthorized"),
              "[llm] request failed HTTP 401 unauthorized");
    EXPECT_EQ(sanitize_log_message("[llm] password=HTTP401 rejected"),
              "[llm] password: [REDACTED] rejected [HTTP 401]");
    EXPECT_EQ(sanitize_log_message("http 503"), "http 503");  // compared case-insensitively
}

TEST(SanitizeLogMessage, RepairsInvalidUtf8) {
    EXPECT_EQ(sanitize_log_message(std::string("abc\xff") + "d"), "abc\xEF\xBF\xBD" "d");
}

}  // namespace
}  // namespace qm::base
