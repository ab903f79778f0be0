/*
 * Pins down the courier rules with tables of literal inputs and expected results. The cases run
 * from the query check and lookups through signed texts, time formats and node order to
 * reconciliation, which depends on the signed-text and time rules tested before it. A phone helper
 * and the error mapping, both declared outside carriers.h, are covered too. The table loops print
 * part of the input on failure, so a broken row can be found. The tests share no state and need no
 * order.
 */
#include "enforcement/express/carriers.h"

#include <gtest/gtest.h>

#include "enforcement/express/errors.h"
#include "enforcement/express/records.h"

namespace qm::express {
namespace {

TEST(CourierInput, QueryCheck) {
    struct Case {
        const char* carrier;
        std::string number;
        const char* phone;
        bool ok;
    };
    // The rows sit on the edges: E12 is one character short of the minimum and E123 just fits,
    // while 128 nines pass and 129 fail. Ems, 顺丰 and the padded ems show that the carrier must
    // match its code exactly.
    const Case cases[] = {
        {"shunfeng", "SF1234567890", "", false}, {"shunfeng", "SF1234567890", "1234", true},
        {"zhongtong", "7812345", "", false},     {"shunfeng", "SF1234567890", "12a4", false},
        {"shunfeng", "SF1234567890", "12345", false}, {"ems", "E123", "", true},
        {"ems", "E123", "5678", true},           {"ems", "E12", "", false},
        {"ems", std::string(128, '9'), "", true}, {"ems", std::string(129, '9'), "", false},
        {"ems", "E12-3", "", false},             {"ems", "E12 3", "", false},
        {"Ems", "E123", "", false},              {"顺丰", "E123", "", false},
        {" ems", "E123", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_courier_query_input(c.carrier, c.number, c.phone).has_value(), c.ok)
            << c.carrier << " " << c.number << " " << c.phone;
    EXPECT_EQ(validate_courier_query_input("x", "1234", "").error(), "courier_input_invalid");
}

TEST(CourierInput, CarrierTableAndJuheCodes) {
    EXPECT_EQ(courier_carrier_display_name("ems"), "EMS / 邮政");
    EXPECT_EQ(courier_carrier_display_name("SF"), std::nullopt);
    EXPECT_EQ(juhe_carrier_code("shunfeng"), "sf");
    // Trimming comes before the lookup, and a Juhe code maps to itself; upper case and the display
    // name do not match.
    EXPECT_EQ(juhe_carrier_code(" sf "), "sf");
    EXPECT_EQ(juhe_carrier_code("SF"), std::nullopt);
    EXPECT_EQ(juhe_carrier_code("顺丰"), std::nullopt);
    EXPECT_EQ(juhe_carrier_code("zto"), "zto");
}

TEST(CourierInput, PhoneAndLabels) {
    // An eleven-digit number is trimmed and cut to its last four digits. Twelve digits, or eleven
    // characters with a hyphen, come back unchanged.
    EXPECT_EQ(courier_query_phone(" 13812345678 "), "5678");
    EXPECT_EQ(courier_query_phone("138123456789"), "138123456789");
    EXPECT_EQ(courier_query_phone("138-1234567"), "138-1234567");
    EXPECT_EQ(courier_query_phone(" 1234 "), "1234");
    EXPECT_EQ(courier_state_label("7"), "转投");
    EXPECT_EQ(courier_state_label("14"), "未知");
    EXPECT_EQ(courier_state_label(""), "未知");
}

TEST(CourierSigned, NodeTexts) {
    struct Case {
        const char* text;
        bool is_signed;
    };
    // Similar rows differ in one feature: 请 before 已签收 blocks it only inside the same clause, and
    // 已代收 needs 签收人 or a closing bracket right after 签收.
    const Case cases[] = {
        {"您的快件已签收，签收人：本人", true},
        {"快件已放入驿站，已签收", false},
        {"请确认是否已签收", false},
        {"请及时取件，已签收", true},
        {"请您及时查看已签收的快件", false},
        {"已签收，请评价", true},
        {"已代收", false},
        {"已代收，签收人：门卫", true},
        {"已代收【签收】", true},
        {"已代收 签收", false},
        {"快件已代收 签收】", true},
        {"快件投递并签收", true},
        {"派送中", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_signed_node_text(c.text), c.is_signed) << c.text;
}

TEST(CourierSigned, JuheStatuses) {
    struct Case {
        const char* status;
        const char* state;
    };
    // 拒收，已签收 holds two signals and the refusal must win. The lower-case signed is no known token,
    // so it gets the default 0, as the empty text does.
    const Case cases[] = {
        {" SIGNED ", "3"}, {"signed", "0"},        {"拒收，已签收", "4"}, {"正在派送", "5"}, {"", "0"},
        {"TAKING", "1"},   {"SEND_BACK", "6"},     {"已退回", "6"},       {"快件异常", "2"}, {"已揽件", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(juhe_status_to_state(c.status), c.state) << c.status;
}

TEST(CourierTime, Formats) {
    const auto china = parse_track_time("2024-05-01 12:00:00");
    // ASSERT ends the test on failure, because later lines dereference china.
    ASSERT_TRUE(china);
    EXPECT_EQ(china, parse_track_time("2024-05-01T12:00:00+08:00"));
    // Noon in UTC comes eight hours after noon in China, and 8 * 3600 * 1000 gives 28,800,000 ms.
    EXPECT_EQ(*parse_track_time("2024-05-01T12:00:00Z") - *china, 28'800'000);
    EXPECT_EQ(parse_track_time("2024-05-01 12:00"), *china);
    EXPECT_TRUE(parse_track_time("2024/05/01 12:00:00"));
    EXPECT_FALSE(parse_track_time("2024/05/01 12:00"));
    EXPECT_FALSE(parse_track_time("yesterday"));
    // The fraction and the offset can only be read by the RFC 3339 branch, as the plain formats
    // accept neither.
    EXPECT_EQ(*parse_track_time("2024-05-01 12:00:00.5+08:00") - *china, 500);
}

TEST(CourierTime, NewestFirstStable) {
    // b and e share a time, and a and d have none that parses, so both pairs must keep their
    // incoming order behind the newest, c.
    std::vector<TrackNode> nodes = {{"bad", "a"}, {"2024-05-01 10:00:00", "b"}, {"2024-05-01 12:00:00", "c"},
                                    {"", "d"},    {"2024-05-01 10:00:00", "e"}};
    sort_track_nodes_newest_first(nodes);
    std::string order;
    for (const auto& n : nodes) order += n.context;
    EXPECT_EQ(order, "cbead");
}

TEST(CourierReconcile, Table) {
    const std::vector<TrackNode> signed_newest = {{"2024-05-02 10:00:00", "已签收，签收人：本人"},
                                                  {"2024-05-01 10:00:00", "派送中"}};
    // Both nodes are equally new and only one reads as signed, so the state must stay at 5.
    const std::vector<TrackNode> tie = {{"2024-05-02 10:00:00", "已签收，签收人：本人"},
                                        {"2024-05-02 10:00:00", "派送中"}};
    struct Case {
        std::string state, text;
        bool delivered;
        std::vector<TrackNode> nodes;
        std::string want_state, want_text;
        bool want_delivered, changed;
    };
    // State 4 is closed to promotion, 301 is signed by its first digit, 14 loses its delivered
    // flag but keeps its text, and a blank text under 0 gets the label. The last row has a signed
    // node whose time cannot be parsed, which must not promote.
    const Case cases[] = {
        {"5", "派送中", false, signed_newest, "3", "已签收", true, true},
        {"5", "派送中", false, tie, "5", "派送中", false, false},
        {"4", "退签", false, signed_newest, "4", "退签", false, false},
        {"301", "别的", false, {}, "301", "已签收", true, true},
        {"14", "自定义", true, {}, "14", "自定义", false, true},
        {"3", "已签收", true, {}, "3", "已签收", true, false},
        {"pending", "暂无物流（可能未揽收）", false, signed_newest, "pending", "暂无物流（可能未揽收）", false, false},
        {"0", " ", false, {}, "0", "在途", false, true},
        {"0", "运输中", false, {{"bad time", "已签收"}}, "0", "运输中", false, false},
    };
    for (const auto& c : cases) {
        std::string s = c.state, t = c.text;
        bool d = c.delivered;
        EXPECT_EQ(reconcile_track_state(s, t, d, c.nodes), c.changed) << c.state;
        EXPECT_EQ(s, c.want_state) << c.state;
        EXPECT_EQ(t, c.want_text) << c.state;
        EXPECT_EQ(d, c.want_delivered) << c.state;
    }
}

TEST(CourierErrors, Mapping) {
    struct Case {
        const char* text;
        const char* code;
        const char* message;
    };
    // Codes match strictly: a trailing space, upper case or a missing colon falls to the general
    // courier_service_unavailable.
    const Case cases[] = {
        {"credential_missing: connector.kuaidi100", "courier_credential_missing", "请先在设置中配置快递100凭据"},
        {"credential_missing: connector.juhe_express", "courier_credential_missing", "请先在设置中配置聚合数据凭据"},
        {"credential_not_ready: connector.juhe_express", "courier_credential_rejected", "聚合数据凭据验证未通过，请重新配置"},
        {"credential_activation_inconclusive:kuaidi_network_error", "courier_credential_unavailable",
         "快递100凭据暂时无法验证，请稍后重试"},
        {"credential_activation_writeback_failed", "courier_credential_unavailable", "快递100凭据暂时无法验证，请稍后重试"},
        {"courier_quota_exhausted", "courier_quota_exhausted", "聚合数据查询额度已用完，请到聚合数据控制台查看"},
        {"courier_not_found ", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"COURIER_NOT_FOUND", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"courier_track_write_failed", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"courier_refresh_failed", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"courier_track_store_write_failed", "courier_storage_unavailable", "快递跟踪记录暂时无法保存，请稍后重试"},
        {"文件写入失败", "courier_storage_unavailable", "快递跟踪记录暂时无法保存，请稍后重试"},
        // The texts the edge maps by their words: a missing key and the store's own failures.
        {"快递100 customer 尚未配置，请到设置 → 外部服务配置", "courier_credential_missing", "请先在设置中配置快递100凭据"},
        {"找不到数据目录：/data", "courier_storage_unavailable", "快递跟踪记录暂时无法保存，请稍后重试"},
        {"跟踪记录序列化失败", "courier_storage_unavailable", "快递跟踪记录暂时无法保存，请稍后重试"},
        {"未配置", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        // The words, not their neighbours: a code without its colon, a
        // failed read instead of a failed write.
        {"credential_missing", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"跟踪记录读取失败", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"courier_track_store_write_failed 之后写入失败", "courier_storage_unavailable",
         "快递跟踪记录暂时无法保存，请稍后重试"},
        {"", "courier_service_unavailable", "快递服务暂时不可用，请稍后重试"},
        {"courier_input_invalid", "courier_input_invalid", "请输入有效运单号"},
        {"运单号不能为空", "courier_input_invalid", "请输入有效运单号"},
    };
    for (const auto& c : cases) {
        const auto e = map_courier_error(c.text);
        EXPECT_EQ(e.reason_code, c.code) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
    }
    // The prefix counts only with its underscore. An exhausted quota is fatal to a batch, while a
    // parcel not found or a failed refresh is not.
    EXPECT_TRUE(is_batch_fatal_courier_error("credential_"));
    EXPECT_FALSE(is_batch_fatal_courier_error("credential"));
    EXPECT_TRUE(is_batch_fatal_courier_error("courier_quota_exhausted"));
    EXPECT_FALSE(is_batch_fatal_courier_error("courier_not_found"));
    EXPECT_FALSE(is_batch_fatal_courier_error("courier_refresh_failed"));
}

}  // namespace
}  // namespace qm::express
