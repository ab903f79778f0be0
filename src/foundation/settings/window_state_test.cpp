/*
 * Checks the names and logical sizes of display records and the JSON forms of the window records.
 * The display tests make snapshots with monitor(), pass them to build_display_records and compare
 * the result, partly through identities(). The JSON tests compare exact text, so key order and
 * number format count as well.
 */
#include "foundation/settings/window_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::settings {
namespace {

using Json = WindowJson;

// The work area is the whole monitor less 60 physical pixels of height, so a mix-up of monitor
// size and work area shows up in the results.
MonitorSnapshot monitor(std::optional<std::string> name, std::uint32_t w, std::uint32_t h, std::int32_t x,
                        std::int32_t y, double scale) {
    MonitorSnapshot m;
    m.name = std::move(name);
    m.width = w;
    m.height = h;
    m.x = x;
    m.y = y;
    m.physical_work_area = WindowRect{double(x), double(y), double(w), double(h) - 60};
    m.scale_factor = scale;
    return m;
}

// Folds the reliable flag into the text, so that one comparison covers names, flags and order.
std::vector<std::string> identities(const std::vector<WindowDisplayInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.identity + (d.identity_reliable ? " reliable" : ""));
    return out;
}

TEST(DisplayRecords, OneNamelessMonitor) {
    // The height is 1440 - 60 = 1380 physical pixels, and 1380 / 1.5 = 920 logical ones; 2560 /
    // 1.5 has no finite decimal form, which brings out any rounding.
    const MonitorSnapshot m = monitor(std::nullopt, 2560, 1440, 0, 0, 1.5);
    const auto list = build_display_records(std::span(&m, 1), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].identity, "display:2560:1440");
    EXPECT_TRUE(list[0].identity_reliable);
    EXPECT_EQ(list[0].work_area, (WindowRect{0, 0, 2560 / 1.5, 1380 / 1.5}));  // not rounded
    EXPECT_EQ(list[0].physical_work_area, m.physical_work_area);
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(window_display_info_to_json(list[0]).dump(),
              R"({"identity":"display:2560:1440","identityReliable":true,"workArea":{"x":0.0,"y":0.0,)"
              R"("width":1706.6666666666667,"height":920.0},"physicalWorkArea":{"x":0.0,"y":0.0,"width":2560.0,)"
              R"("height":1380.0},"scaleFactor":1.5,"primary":true})");
}

TEST(DisplayRecords, SharedNamesAreToldApart) {
    struct Case {
        std::vector<MonitorSnapshot> monitors;
        std::vector<std::string> expected;
    };
    // Same base at other positions gives session names; full twins also get 0 and 1; another size
    // makes the base unique and so reliable. In the case with three monitors just the two twins
    // are numbered, since the third differs in position. No monitors give no records.
    const Case cases[] = {
        {{monitor("DELL", 1920, 1080, 0, 0, 1), monitor("DELL", 1920, 1080, 1920, 0, 1.25)},
         {"DELL:1920:1080:session:0:0:1", "DELL:1920:1080:session:1920:0:1.25"}},
        {{monitor("DELL", 1920, 1080, 0, 0, 1), monitor("DELL", 1920, 1080, 0, 0, 1)},
         {"DELL:1920:1080:session:0:0:1:0", "DELL:1920:1080:session:0:0:1:1"}},
        {{monitor("DELL", 1920, 1080, 0, 0, 1), monitor("DELL", 2560, 1440, 1920, 0, 1)},
         {"DELL:1920:1080 reliable", "DELL:2560:1440 reliable"}},
        {{monitor("A", 800, 600, 0, -600, 2), monitor("A", 800, 600, 0, -600, 2), monitor("A", 800, 600, 5, 5, 2)},
         {"A:800:600:session:0:-600:2:0", "A:800:600:session:0:-600:2:1", "A:800:600:session:5:5:2"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // Index 1 makes the second monitor primary, so the flag cannot simply be on the first;
        // with the empty list the index points at nothing and does no harm.
        const auto list = build_display_records(c.monitors, 1);
        EXPECT_EQ(identities(list), c.expected);
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].primary, i == 1);
    }
}

// A whole number has no ".0" here, unlike in the JSON output, where 1 is written as 1.0.
TEST(DisplayRecords, ShortestDecimal) {
    EXPECT_EQ(shortest_decimal(1.0), "1");
    EXPECT_EQ(shortest_decimal(1.25), "1.25");
    EXPECT_EQ(shortest_decimal(1.5), "1.5");
    EXPECT_EQ(shortest_decimal(1.1), "1.1");
}

// Both forms must decode to the same record. The object form ignores the unknown key "extra", and
// the array form may hold the rectangle as a nested array.
TEST(WindowStateRecords, ObjectAndArrayForms) {
    const WindowApplyRequest expected{"display:1920:1080", WindowRect{10, 20.5, 1024, 640}, true, false};
    auto from_object = window_apply_request_from_json(Json::parse(
        R"({"displayIdentity":"display:1920:1080","normalRect":{"x":10,"y":20.5,"width":1024,"height":640},)"
        R"("maximized":true,"fullscreen":false,"extra":1})"));
    ASSERT_TRUE(from_object.has_value()) << from_object.error();
    EXPECT_EQ(*from_object, expected);
    auto from_array =
        window_apply_request_from_json(Json::parse(R"(["display:1920:1080",[10,20.5,1024,640],true,false])"));
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(*from_array, expected);
    // Whole numbers from the input are stored as doubles, so 10 comes back as 10.0.
    EXPECT_EQ(window_apply_request_to_json(expected).dump(),
              R"({"displayIdentity":"display:1920:1080","normalRect":{"x":10.0,"y":20.5,"width":1024.0,)"
              R"("height":640.0},"maximized":true,"fullscreen":false})");

    // An array must have exactly four elements for a rectangle; one too few and one too many are
    // both refused.
    EXPECT_FALSE(window_rect_from_json(Json::parse("[1,2,3]")).has_value());
    EXPECT_FALSE(window_rect_from_json(Json::parse("[1,2,3,4,5]")).has_value());
    // The rectangle is valid in its array form inside an object, so the missing flag is the one
    // thing left to refuse: absent flags do not default to false.
    EXPECT_EQ(window_apply_request_from_json(Json::parse(R"({"displayIdentity":"d","normalRect":[0,0,1,1],)"
                                                         R"("maximized":false})"))
                  .error(),
              "missing field `fullscreen`");
    // A number given as a string is refused, not converted.
    EXPECT_FALSE(window_rect_from_json(Json::parse(R"({"x":"1","y":0,"width":1,"height":1})")).has_value());
}

}  // namespace
}  // namespace qm::settings
