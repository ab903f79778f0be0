/*
 * Runs tables of pasted texts through parse_court_sms, checks what delivery_ref_for depends on,
 * and checks how the transport's address functions sort public, refused and benchmarking
 * addresses. Each table row carries its own expected answer, and the input is printed with a
 * failed expectation.
 */
#include "enforcement/court_sms/recognition.h"

#include <gtest/gtest.h>

#include "enforcement/court_sms/transport.h"

namespace qm::court_sms {
namespace {

constexpr std::string_view kHost = "zxfw.court.gov.cn";

TEST(CourtSmsRecognition, CourtAndCaseNumberAsWritten) {
    struct Case {
        std::string sms;
        std::optional<std::string> court;
        std::optional<std::string> case_no;
    };
    // The row with two case numbers expects the first one. Outer spaces fall outside the match
    // while inner ones are kept as written, and full-width digits count as digits.
    const Case cases[] = {
        {"【北京市朝阳区人民法院】【某某公司】您好", "北京市朝阳区人民法院", std::nullopt},
        {"【 上海 法院】", " 上海 法院", std::nullopt},
        {"【某某人民法院执行局】送达", std::nullopt, std::nullopt},
        {"案号（2024）京0105民初12345号，另案(2023) 沪 01 执 678 号", std::nullopt, "（2024）京0105民初12345号"},
        {"  （ 2024 ）京0105民初 12345 号 ", std::nullopt, "（ 2024 ）京0105民初 12345 号"},
        {"(2023) 沪 01 执 678 号", std::nullopt, "(2023) 沪 01 执 678 号"},
        {"（２０２４）京０１０５民初１２号", std::nullopt, "（２０２４）京０１０５民初１２号"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = parse_court_sms(c.sms, kHost);
        EXPECT_EQ(p.court, c.court) << c.sms;
        EXPECT_EQ(p.case_no, c.case_no) << c.sms;
        // No text in this table names the host, so a link here would mean that the host test was
        // skipped.
        EXPECT_FALSE(p.link.has_value()) << c.sms;
    }
}

TEST(CourtSmsRecognition, LinkNeedsTheHostAndAllThreeParameters) {
    struct Case {
        std::string sms;
        std::optional<ZxfwLink> link;
    };
    // A value ends at the first character that is not a letter or digit, so AB12-34 gives AB12.
    // The search takes the first hit even inside a longer word, so xsdbh=1 wins over the later
    // sdbh=REAL. An empty value, a missing parameter or a host in upper case gives no link at all.
    const Case cases[] = {
        {"请点击 https://zxfw.court.gov.cn/zxfw/#/pagesAjkj/app/wssd/index?qdbh=Q1&sdbh=S1&sdsin=X1",
         ZxfwLink{"S1", "Q1", "X1"}},
        {"zxfw.court.gov.cn/x?sdbh=AB12-34&qdbh=q2&sdsin=z", ZxfwLink{"AB12", "q2", "z"}},
        {"xsdbh=1 zxfw.court.gov.cn/?sdbh=REAL&qdbh=Q&sdsin=Z", ZxfwLink{"1", "Q", "Z"}},
        {"https://zxfw.court.gov.cn/?sdbh=S1&qdbh=Q1", std::nullopt},
        {"https://zxfw.example.com/?sdbh=S1&qdbh=Q1&sdsin=X", std::nullopt},
        {"https://ZXFW.COURT.GOV.CN/?sdbh=S1&qdbh=Q1&sdsin=X", std::nullopt},
        {"zxfw.court.gov.cn/?sdbh=&qdbh=Q1&sdsin=X", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_court_sms(c.sms, kHost).link, c.link) << c.sms;
}

TEST(CourtSmsRecognition, DeliveryRefIgnoresSdsinAndKeepsOrder) {
    const std::string a = delivery_ref_for({"S1", "Q1", "X1"});
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, delivery_ref_for({"S1", "Q1", "other"}));
    // Swapping the two values must change the hash, since qdbh and sdbh have fixed places in it.
    EXPECT_NE(a, delivery_ref_for({"Q1", "S1", "X1"}));
    // SHA-256 of "court-delivery\0Q1\0S1".
    EXPECT_EQ(a, delivery_ref_for(*parse_court_sms("zxfw.court.gov.cn?qdbh=Q1&sdbh=S1&sdsin=Y", kHost).link));
}

TEST(CourtAddressTest, PublicAndRefusedRanges) {
    struct Case {
        const char* address;
        bool is_public;
        bool benchmarking;
    };
    const Case cases[] = {
        {"8.8.8.8", true, false},         {"0.0.0.0", false, false},      {"10.0.0.5", false, false},
        {"127.0.0.1", false, false},      {"100.64.0.1", false, false},   {"169.254.1.1", false, false},
        {"172.16.0.1", false, false},     {"172.32.0.1", true, false},    {"192.0.0.1", false, false},
        {"192.0.2.1", false, false},      {"192.168.1.1", false, false},  {"198.18.0.5", false, true},
        {"198.19.255.255", false, true},  {"198.20.0.1", true, false},    {"198.51.100.7", false, false},
        {"203.0.113.9", false, false},    {"224.0.0.1", false, false},    {"240.0.0.1", false, false},
        {"255.255.255.255", false, false}, {"::ffff:8.8.8.8", true, false}, {"::ffff:198.18.0.5", false, true},
        {"::ffff:10.0.0.1", false, false}, {"::", false, false},           {"::1", false, false},
        {"fe80::1", false, false},        {"fc00::1", false, false},      {"ff02::1", false, false},
        {"2001:db8::1", false, false},    {"2400:3200::1", true, false},  {"not an address", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_public_address(c.address), c.is_public) << c.address;
        EXPECT_EQ(is_benchmarking_range_address(c.address), c.benchmarking) << c.address;
    }
    // An empty list must be refused, although a plain "all of" test would be true for it.
    EXPECT_FALSE(all_addresses_public({}));
    EXPECT_TRUE(all_addresses_public({"8.8.8.8", "1.1.1.1"}));
    EXPECT_FALSE(all_addresses_public({"8.8.8.8", "10.0.0.1"}));
}

}  // namespace
}  // namespace qm::court_sms
