#include "case/case_records/case_number.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/core/encoding.h"
#include "foundation/core/regex.h"

namespace {

using qm::case_records::case_number_regex;
using qm::case_records::strip_base64_payload;

std::string first_case_number(std::string_view text) {
    const auto m = case_number_regex().find(text);
    return m ? std::string(m->str()) : std::string("<none>");
}

TEST(CaseNumberRegex, MatchesRealCaseNumbers) {
    const char* cases[] = {
        "（2024）京0105民初12345号",
        "（2023）京0105民初12345号",
        "2023京0105民初12345号",
        "(2024)沪0115民初1号",
        "〔2019〕最高法民申1234号",
        "[2020]粤03执恢12号",
        "【2021）沪01民终88号",       // brackets need not pair up
        "（2022）浙0102刑初300号",
        "（2018）苏05行终7号",
        "（2023）最高法知民终1234567号",
        "（ 2024 ） 京 0105 民初 12345 号",  // white space between the parts
        "（2024）京０１０５民初１２３４５号",  // full-width digits after the year
        "（20２４）京0105民初12345号",
        "（1999）京02破1号",
    };
    for (const char* text : cases) {
        EXPECT_EQ(first_case_number(text), text) << text;
    }
}

TEST(CaseNumberRegex, RefusesNearMisses) {
    const char* cases[] = {
        "（2023）第12号",                 // 第 is no court, no case-type character
        "2023年民初12号",                 // 年 is no court
        "（1899）京01民初1号",            // only 19xx and 20xx are years
        "（2024）京0105民初号",           // no serial number
        "（2024）京0105民初12345",        // no closing 号
        "（2024）京0105民初12345678号",   // serial number of eight digits
        "（2024）京0105某初12345号",      // 某 is no case-type character
        "（2024）0105民初12345号",        // no court abbreviation
        "（2024）京东方科技民初12号",      // court abbreviation of five characters
        "（24）京0105民初12345号",        // two-digit year
        "（２０２４）京0105民初12345号",  // the century is written in ASCII digits
        "",
    };
    for (const char* text : cases) {
        EXPECT_EQ(first_case_number(text), "<none>") << text;
    }
}

TEST(CaseNumberRegex, FindsEveryCaseNumberInsideText) {
    const std::string text =
        "原审案号为（2023）京0105民初12345号，二审案号2024京03民终678号；另见第12号文件。";
    std::vector<std::string> found;
    for (const auto& m : case_number_regex().find_all(text)) found.emplace_back(m.str());
    EXPECT_EQ(found, (std::vector<std::string>{"（2023）京0105民初12345号", "2024京03民终678号"}));
}

TEST(CaseNumberRegex, IsOneSharedInstanceAcrossThreads) {
    const qm::core::Regex* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] {
            slot = &case_number_regex();
            EXPECT_TRUE(slot->is_match("（2024）京0105民初12345号"));
        });
    }
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &case_number_regex());
}

TEST(StripBase64Payload, TakesWhatFollowsTheMarker) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="},
        {"data:image/jpeg;base64,", ""},
        // Only the first marker counts; the data keeps its own white space.
        {"data:text/plain;base64, YmFzZTY0LA== \n", " YmFzZTY0LA== \n"},
        {"x;base64,abc;base64,def", "abc;base64,def"},
        // A bare payload is trimmed, Unicode white space included.
        {"\r\n  aGVsbG8=\n", "aGVsbG8="},
        {"\u3000aGVsbG8=\u3000", "aGVsbG8="},
        {"   ", ""},
        {"", ""},
        // Nothing is validated here: the recogniser reports bad data.
        {"not base64 at all!", "not base64 at all!"},
        {"data:image/png;BASE64,abc", "data:image/png;BASE64,abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_base64_payload(c.input), c.expected) << c.input;
    }
}

TEST(StripBase64Payload, ViewsTheInputAndDecodesBack) {
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    const std::string url = "data:image/png;base64," + qm::core::base64_encode(bytes);
    const std::string_view payload = strip_base64_payload(url);
    EXPECT_EQ(payload.data(), url.data() + url.find(',') + 1);
    auto decoded = qm::core::base64_decode(payload);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, bytes);

    // A payload with a data-URL prefix left in it does not decode.
    EXPECT_FALSE(qm::core::base64_decode(strip_base64_payload("data:image/png,iVBORw0KGgo=")).has_value());
}

}  // namespace
