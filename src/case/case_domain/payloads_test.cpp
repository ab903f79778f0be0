// The strict JSON forms of the hearing and preservation payloads, and the
// preservation term check.
#include <gtest/gtest.h>

#include "case/case_domain/preservation_measure.h"
#include "case/case_domain/schedule_event.h"

namespace qm::case_domain {
namespace {

// Key order and the explicit null venue matter, because the writer's output is compared with this
// text character by character.
constexpr std::string_view kHearing =
    R"({"eventKind":"hearing","title":"一审开庭","procedureId":"p1","temporal":{"temporalPrecision":"date_only",)"
    R"("localDate":"2025-03-01","timezone":"Asia/Shanghai"},"venue":null,"courtroom":"第三法庭","originalTimeText":"2025年3月1日"})";

TEST(ScheduleEventPayloadJson, ReadsStrictlyAndWritesOneForm) {
    auto p = read_schedule_event_payload(kHearing);
    ASSERT_TRUE(p) << p.error();
    // Reading and writing back must reproduce the input exactly, including the null venue and the
    // key order.
    EXPECT_EQ(schedule_event_payload_json(*p), kHearing);
    // Without venue and courtroom both read as null.
    auto bare = read_schedule_event_payload(
        R"({"eventKind":"hearing","title":"t","procedureId":"p","temporal":{"temporalPrecision":"unknown","originalTimeText":"下周"},"originalTimeText":"下周"})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->venue, std::nullopt);
    // The array of the seven values in order is the same payload.
    auto array = read_schedule_event_payload(
        R"(["hearing","一审开庭","p1",{"temporalPrecision":"date_only","localDate":"2025-03-01","timezone":"Asia/Shanghai"},null,"第三法庭","2025年3月1日"])");
    ASSERT_TRUE(array) << array.error();
    // Compares the parsed values, so the object and array forms must agree in each field, the
    // nested temporal value included.
    EXPECT_EQ(*array, *p);

    // In order: an unknown key, a repeated key, another event kind, no event kind, a date_only
    // value that also has a start instant, a date_time with nothing but its start instant, a
    // temporal value without its precision, a number as title, and an array of six values instead
    // of seven. Missing venue or courtroom is tolerated in the object form, but the array needs
    // its full length.
    const std::string_view refused[] = {
        R"({"eventKind":"hearing","title":"t","procedureId":"p","temporal":{"temporalPrecision":"unknown","originalTimeText":"x"},"originalTimeText":"x","extra":1})",
        R"({"eventKind":"hearing","title":"t","title":"u","procedureId":"p","temporal":{"temporalPrecision":"unknown","originalTimeText":"x"},"originalTimeText":"x"})",
        R"({"eventKind":"meeting","title":"t","procedureId":"p","temporal":{"temporalPrecision":"unknown","originalTimeText":"x"},"originalTimeText":"x"})",
        R"({"title":"t","procedureId":"p","temporal":{"temporalPrecision":"unknown","originalTimeText":"x"},"originalTimeText":"x"})",
        R"({"eventKind":"hearing","title":"t","procedureId":"p","temporal":{"temporalPrecision":"date_only","localDate":"2025-03-01","timezone":"Asia/Shanghai","startsAtUtc":"2025-03-01T01:00:00Z"},"originalTimeText":"x"})",
        R"({"eventKind":"hearing","title":"t","procedureId":"p","temporal":{"temporalPrecision":"date_time","startsAtUtc":"2025-03-01T01:00:00Z"},"originalTimeText":"x"})",
        R"({"eventKind":"hearing","title":"t","procedureId":"p","temporal":{"localDate":"2025-03-01","timezone":"Asia/Shanghai"},"originalTimeText":"x"})",
        R"({"eventKind":"hearing","title":1,"procedureId":"p","temporal":{"temporalPrecision":"unknown","originalTimeText":"x"},"originalTimeText":"x"})",
        R"(["hearing","t","p",{"temporalPrecision":"unknown","originalTimeText":"x"},null,null])",
    };
    for (const auto text : refused) EXPECT_FALSE(read_schedule_event_payload(text)) << text;
}

// Also the base payload of the term check below, so changing its asset kind or start date changes
// the expiry expected there.
constexpr std::string_view kMeasure =
    R"({"assetKind":"vehicle","measureKind":"seize","assetLabel":"粤B12345 轿车","startedOn":"2024-03-05",)"
    R"("renewalStatus":"renewed","originalTimeText":"2024-03-05 扣押车辆"})";

TEST(PreservationPayloadJson, ReadsStrictly) {
    auto p = read_preservation_payload(kMeasure);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(preservation_payload_json(*p), kMeasure);
    // In order: an unknown key, an enum text in the wrong case, a missing renewalStatus, and a
    // repeated key. The repeat is refused even though both values are equal.
    const std::string_view refused[] = {
        R"({"assetKind":"vehicle","measureKind":"seize","assetLabel":"a","startedOn":"2024-03-05","renewalStatus":"renewed","originalTimeText":"x","note":"y"})",
        R"({"assetKind":"VEHICLE","measureKind":"seize","assetLabel":"a","startedOn":"2024-03-05","renewalStatus":"renewed","originalTimeText":"x"})",
        R"({"assetKind":"vehicle","measureKind":"seize","assetLabel":"a","startedOn":"2024-03-05","originalTimeText":"x"})",
        R"({"assetKind":"vehicle","assetKind":"vehicle","measureKind":"seize","assetLabel":"a","startedOn":"2024-03-05","renewalStatus":"renewed","originalTimeText":"x"})",
    };
    for (const auto text : refused) EXPECT_FALSE(read_preservation_payload(text)) << text;
}

TEST(PreservationMeasureCheck, TermsAndRefusalsInOrder) {
    using E = PreservationMeasureError;
    // Relies on kMeasure being readable, which the test above checks. The cases below copy this
    // payload and alter the copy, so a refusal can only come from the altered fields.
    const PreservationMeasurePayload good = *read_preservation_payload(kMeasure);
    const auto v = validate_preservation_measure(good);
    ASSERT_TRUE(v);
    // The last day is inclusive: two years from 2024-03-05 is 2026-03-05, and the day before it is
    // the expiry.
    EXPECT_EQ(v->expires_on, "2026-03-04");
    EXPECT_EQ(v->duration_years, 2u);
    EXPECT_EQ(v->rule_version, "prc_cpl_preservation_duration_v1");

    // The asset kind picks the length: one year for a bank account, two for a vehicle, three for
    // other property. A start on 29 February is first clamped to the 28th in a common year and
    // then reduced by a day, so 2024-02-29 plus one year gives 2025-02-27; rolling over to 1 March
    // would give the 28th. The unpadded "2024-3-5" is accepted, and the expiry is still written
    // with padding.
    struct Term {
        PreservationAssetKind kind;
        const char* start;
        const char* expires;
    } const terms[] = {
        {PreservationAssetKind::bank_account, "2024-01-01", "2024-12-31"},
        {PreservationAssetKind::bank_account, "2024-03-31", "2025-03-30"},
        {PreservationAssetKind::bank_account, "2024-02-29", "2025-02-27"},
        {PreservationAssetKind::vehicle, "2024-02-29", "2026-02-27"},
        {PreservationAssetKind::bank_account, "2025-01-31", "2026-01-30"},
        {PreservationAssetKind::other_property, "2024-3-5", "2027-03-04"},
    };
    for (const auto& t : terms) {
        // Only kind and start change. The original time text keeps naming 2024-03-05, and
        // validation does not compare the two.
        auto p = good;
        p.asset_kind = t.kind;
        p.started_on = t.start;
        const auto r = validate_preservation_measure(p);
        ASSERT_TRUE(r) << t.start;
        EXPECT_EQ(r->expires_on, t.expires) << t.start;
    }

    // Lambdas without captures convert to plain function pointers, which lets the table hold one
    // edit per row. A label with a leading space is refused, not trimmed, and U+3000 counts as
    // white space. 2024-02-30 has the right form but is no calendar day. 9999-03-05 is a real
    // date, but two more years pass the four-digit range, so it fails on the term and not on the
    // start.
    struct Case {
        void (*change)(PreservationMeasurePayload&);
        E error;
    } const cases[] = {
        {[](PreservationMeasurePayload& p) { p.asset_label = " 账户"; }, E::AssetLabelInvalid},
        {[](PreservationMeasurePayload& p) { p.asset_label = "\u3000"; }, E::AssetLabelInvalid},
        // The order of checks decides: the text before the date.
        {[](PreservationMeasurePayload& p) { p.original_time_text = "", p.started_on = "x"; }, E::OriginalTimeTextInvalid},
        {[](PreservationMeasurePayload& p) { p.started_on = "2024-02-30"; }, E::StartedOnInvalid},
        {[](PreservationMeasurePayload& p) { p.started_on = "2024/03/05"; }, E::StartedOnInvalid},
        {[](PreservationMeasurePayload& p) { p.started_on = "9999-03-05"; }, E::TermOutOfRange},
    };
    for (const auto& c : cases) {
        auto p = good;
        c.change(p);
        const auto r = validate_preservation_measure(p);
        // Stops here if the payload was accepted, since error() may only be read when there is no
        // value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace qm::case_domain
