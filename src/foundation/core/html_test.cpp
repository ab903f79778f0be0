/*
 * Runs the escaper over a table of inputs and their exact outputs.
 */
#include "foundation/core/html.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(EscapeHtml, EntitiesGoInAndWhatHtmlCannotCarryIsDropped) {
    struct Case {
        std::string text, html;
    };
    // The last row shows that an entity already in the text is escaped again, so escaping twice
    // changes the result.
    const Case cases[] = {
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
        {std::string("x\x01\x0b\x0cy\tz\n\r", 9), "xy\tz\n\r"},
        {std::string("a\0b\x1f\x7f", 5), "ab\x7f"},
        {"a\uFFFEb\uFFFF中", "ab中"},
        {std::string("a\xff") + "<", "a\uFFFD&lt;"},
        {"", ""},
        {"卷宗 &amp; 材料", "卷宗 &amp;amp; 材料"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_html(c.text), c.html) << c.text;
}

}  // namespace
}  // namespace qm::core
