/*
 * Checks the glossary text compiled into the program against the parsers that read it. The first
 * test counts rows independently of the parsers and compares the totals, so a row that is dropped
 * or shares a key with another shows up; the second pins a few rows word for word. Changing the
 * built-in data can therefore require changing the expected count or rows here.
 */
#include <gtest/gtest.h>

#include <set>

#include "tools/legal_research/glossary.h"

namespace qm::legal_research {
namespace {

// Splits at \n only and leaves the \r on each line, which the line-ending check needs. A final
// newline adds no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

TEST(BuiltinGlossaryData, EveryLineEndsInCrLfAndEveryEntryIsKept) {
    for (std::string_view text : {builtin_law_alias_text(), builtin_jargon_text()}) {
        ASSERT_TRUE(text.ends_with("\r\n"));
        for (auto line : lines_of(text)) EXPECT_TRUE(line.ends_with('\r')) << line;
    }
    // 解释 and 司法解释 share a normal form, so such pairs are one key.
    std::set<std::string> alias_keys;
    const auto aliases = law_source::parse_law_alias_table(builtin_law_alias_text());
    for (auto line : lines_of(builtin_law_alias_text())) {
        const auto at = line.find(" => ");
        if (at == std::string_view::npos || line.starts_with("#")) continue;
        const std::string key = law_source::normalize_law_name(line.substr(0, at));
        // A set is used because several written abbreviations may normalize to one key, which the
        // parsed table holds once.
        alias_keys.insert(key);
        EXPECT_TRUE(law_source::lookup_law_alias(aliases, key).has_value()) << "a row the parser drops: " << line;
    }
    EXPECT_EQ(aliases.size(), alias_keys.size());
    EXPECT_GE(aliases.size(), 180u);

    std::size_t jargon_rows = 0;
    for (auto line : lines_of(builtin_jargon_text()))
        jargon_rows += line.find(" => ") != std::string_view::npos && !line.starts_with("#");
    const auto jargon = parse_jargon_table(builtin_jargon_text());
    // Equality means that each arrow row has its own key and at least one phrasing:
    // parse_jargon_table would merge a repeated key and drop an empty row, and either makes the
    // table smaller than the row count.
    EXPECT_EQ(jargon.size(), jargon_rows);
    EXPECT_EQ(jargon.size(), 146u);
    EXPECT_TRUE(builtin_jargon_text().starts_with("# 即查行话种子表（R3）\r\n"));
}

TEST(BuiltinGlossaryData, TellingRowsStandAsWritten) {
    const auto aliases = law_source::parse_law_alias_table(builtin_law_alias_text());
    struct Row {
        std::string_view short_name, full_name;
    } rows[] = {
        {"民诉法", "中华人民共和国民事诉讼法"},
        {"民诉法解释", "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"},
        {"建工解释一", "最高人民法院关于审理建设工程施工合同纠纷案件适用法律问题的解释（一）"},
        {"公司法解释三", "最高人民法院关于适用《中华人民共和国公司法》若干问题的规定（三）"},
        {"道交解释", "最高人民法院关于审理道路交通事故损害赔偿案件适用法律若干问题的解释"},
        {"不动产登记条例", "不动产登记暂行条例"},
        {"商标法实施条例", "中华人民共和国商标法实施条例"},
        {"查扣冻规定", "最高人民法院关于人民法院民事执行中查封、扣押、冻结财产的规定"},
    };
    // Lookup expects a normalized key, so the short name goes through normalize_law_name first, as
    // in the test above.
    for (const auto& r : rows)
        EXPECT_EQ(law_source::lookup_law_alias(aliases, law_source::normalize_law_name(r.short_name)), r.full_name)
            << r.short_name;

    const auto jargon = parse_jargon_table(builtin_jargon_text());
    auto phrasings = [&](std::string_view key) {
        for (const auto& e : jargon)
            if (e.key == key) return e.phrasings;
        return std::vector<std::string>{};
    };
    EXPECT_EQ(phrasings("背靠背"), (std::vector<std::string>{"以收到第三方付款作为付款条件", "以建设单位付款为付款前提"}));
    EXPECT_EQ(phrasings("砍头息"), std::vector<std::string>{"预先在本金中扣除利息"});
    EXPECT_EQ(phrasings("老赖"), (std::vector<std::string>{"失信被执行人", "有能力执行而拒不执行"}));
    // The enumeration comma 、 does not separate phrasings, so this row stays one phrasing, while
    // the semicolon-separated rows above give two.
    EXPECT_EQ(phrasings("三包"), std::vector<std::string>{"修理、更换、退货"});
}

}  // namespace
}  // namespace qm::legal_research
