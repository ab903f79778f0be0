/*
 * Checks the citation cleaner as text in and text out, then the small rules it is built on. A
 * table covers the link and definition forms, a second test holds near misses that must come back
 * byte for byte, and the last one calls the identifier, definition and label functions directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "law/citation_authorization/citation_links.h"

namespace qm::citation_authorization {
namespace {

TEST(CitationLinks, CleanUpTable) {
    struct Case {
        std::string name, text, cleaned;
    };
    // Two rows depend on several rules at once. In the row with an ordinary first definition, the
    // later citation definition is removed but does not claim the label, so the link survives. In
    // the row with the unmatched parenthesis, "[x](qm-law:1" is no inline link, yet the definition
    // below it makes "[x]" a shortcut, so just the brackets go.
    const std::vector<Case> cases = {
        {"inline law link", "依据[《民法典》第585条](qm-law:law:123)，违约金可调整。\n",
         "依据《民法典》第585条，违约金可调整。\n"},
        {"reference link and its definition", "[见判决][c1]\n\n[c1]: qm-case:case:9\n", "见判决\n\n"},
        {"collapsed and shortcut references", "[C 1][] 与 [c   1]\n[c 1]: qm-law:x\n", "C 1 与 c   1\n"},
        {"angle bracket and upper case", "[甲](<QM-LAW:law:1>)\n", "甲\n"},
        {"destination on the next line with a title",
         "正文[甲][d]\n[d]:\n  qm-law:law:7\n\"第七条\"\n后文\n", "正文甲\n后文\n"},
        {"title in parentheses after a definition", "[a]\n[a]: qm-case:1\n(标题)\n", "a\n"},
        {"a following line that is no title stays", "[a]\n[a]: qm-case:1\n\"未闭合\n", "a\n\"未闭合\n"},
        {"ordinary first definition keeps the link", "[甲][x]\n[x]: https://example.com\n[x]: qm-law:1\n",
         "[甲][x]\n[x]: https://example.com\n"},
        {"escaped bracket opens no link", "\\[not a link](qm-law:x)\n", "\\[not a link](qm-law:x)\n"},
        {"citation nested in an ordinary link", "[见 [《刑法》](qm-law:1) 全文](https://law.example/x)",
         "[见 《刑法》 全文](https://law.example/x)"},
        {"four spaces is no definition", "    [x]: qm-law:1\n", "    [x]: qm-law:1\n"},
        {"three spaces is a definition", "   [x]: qm-law:1\n[x]\n", "x\n"},
        {"unmatched bracket is copied", "[半个链接(qm-law:1)\n", "[半个链接(qm-law:1)\n"},
        {"unmatched parenthesis falls back to a shortcut", "[x](qm-law:1\n[x]: qm-law:2\n", "x(qm-law:1\n"},
        {"no trailing line end", "[x](qm-law:1)", "x"},
    };
    // A failing row does not stop the others, and its name is printed with the difference.
    for (const auto& c : cases) EXPECT_EQ(split_citation_link_definitions(c.text), c.cleaned) << c.name;
}

TEST(CitationLinks, TextWithoutCitationsComesBackUnchanged) {
    // The indented line has four spaces, the label "[ ]" is blank, and "[r]" leads to an ordinary
    // address, so none of them counts as a citation.
    const std::string text =
        "# 起诉状\n\n原告：[张三](https://a.example/\"x\")\n[ref][r] 和 [r]\n\n[r]: https://b.example 'title'\n"
        "    [indented]: qm-law:1 is code\n\\[esc]\n[ ]: \n[open\n";
    EXPECT_EQ(split_citation_link_definitions(text), text);
    EXPECT_EQ(split_citation_link_definitions(""), "");
}

TEST(CitationLinks, DefinitionLineAndIdRules) {
    EXPECT_TRUE(is_citation_id("  qm-case:abc"));
    EXPECT_TRUE(is_citation_id("<Qm-Law:"));
    // The colon belongs to the prefix, and the next check shows that the prefix must stand at the
    // start.
    EXPECT_FALSE(is_citation_id("qm-lawx:1"));
    EXPECT_FALSE(is_citation_id("https://qm-law:1"));

    const auto def = parse_link_definition_line("  [A\\]b]:   qm-law:1\n");
    ASSERT_TRUE(def);
    // The label comes back raw, with its backslash, and the destination keeps its line end.
    EXPECT_EQ(def->label, "A\\]b");
    EXPECT_EQ(def->destination, "qm-law:1\n");
    EXPECT_FALSE(parse_link_definition_line("[a[b]]: qm-law:1"));  // unescaped bracket in the label
    EXPECT_FALSE(parse_link_definition_line("[  ]: qm-law:1"));
    EXPECT_FALSE(parse_link_definition_line("[a] : qm-law:1"));
    // A tab does not count as one of the permitted leading spaces.
    EXPECT_FALSE(parse_link_definition_line("\t[a]: qm-law:1"));

    EXPECT_EQ(normalize_link_label("  Foo \t\u3000 BAR  "), "foo bar");
}

}  // namespace
}  // namespace qm::citation_authorization
