// What an entry says of its own validity, and the gate and context over
// legal-data results.
#include <gtest/gtest.h>

#include "law/local_kb/validity.h"

namespace qm::local_kb {
namespace {

using core::Json;

// Runs a table of entry texts through `kb_entry_validity`. A row without a kind expects no finding
// at all, so its note is never compared; a row with a kind must match both kind and note.
TEST(KbValidityTest, HeadersAndMarkedLines) {
    using Kind = KbEntryValidity::Kind;
    struct Case {
        const char* text;
        std::optional<Kind> kind;
        std::optional<std::string> note;
    } cases[] = {
        {"# 民法典\n正文", std::nullopt, std::nullopt},
        {"---\ntitle: 旧法\nsxx: 已修改\n---\n正文", Kind::HistoricalVersion, std::nullopt},
        {"---\nhistorical_research_only: TRUE\nsuperseded_note: \"  见  2023 年修订版 \"\n---\n", Kind::HistoricalVersion,
         "见 2023 年修订版"},
        {"---\nsuperseded_note: 见新法\n---\n正文", std::nullopt, std::nullopt},  // a note alone is no finding
        {"| 时效性 ： 已废止 | 2020 |\n", Kind::InactiveLaw, std::nullopt},
        {"validity: 现行有效\n时效性: 失效\n", Kind::InactiveLaw, std::nullopt},
        {"> [!WARNING] 时效性: 失效\n正文", std::nullopt, std::nullopt},  // our own banner is skipped
        {"\xEF\xBB\xBF\n> [!WARNING] x\n---\nvalidity: 已修改 # 注释\nsuperseded_note: ~\n---\n", Kind::HistoricalVersion,
         std::nullopt},
        {"---\nsxx: 现行有效\n", std::nullopt, std::nullopt},  // no closing line: no header
        {"时效性 现行 validity: 废止\n", Kind::InactiveLaw, std::nullopt},
        {"时效性：现行有效 | validity: 废止\n", std::nullopt, std::nullopt},  // the first marker with a colon decides
    };
    // The entry text is streamed into each expectation, so a failure names the row that broke.
    for (const auto& c : cases) {
        auto v = kb_entry_validity(c.text);
        EXPECT_EQ(v.has_value(), c.kind.has_value()) << c.text;
        if (v && c.kind) {
            EXPECT_EQ(v->kind, *c.kind) << c.text;
            EXPECT_EQ(v->superseded_note, c.note) << c.text;
        }
    }
    // Quotes protect the "#", which would otherwise start a trailing comment as in the 已修改 row
    // above.
    EXPECT_EQ(read_header_value({"key: 'a # b'", " key: x"}, "key"), "a # b");
    // A key with no value reads as an empty string, which callers can tell apart from the missing
    // result below.
    EXPECT_EQ(read_header_value({"key:"}, "key"), "");
    // An indented key is not a header key, so nested lines cannot supply a value.
    EXPECT_EQ(read_header_value({"  key: x"}, "key"), std::nullopt);
}

// The two predicates differ on 已修改: only the law variant counts it as inactive, and it does so
// after trimming. 已被修改 is inactive for the plain one too.
TEST(KbValidityTest, MarkersOfLawsNotInForce) {
    EXPECT_FALSE(validity_text_is_inactive("已修改"));
    EXPECT_TRUE(law_validity_is_inactive(" 已修改 "));
    EXPECT_TRUE(validity_text_is_inactive("已被修改"));
    EXPECT_FALSE(law_validity_is_inactive("现行有效"));
}

TEST(KbValidityTest, GateAndHistoricalContext) {
    // A fixed clock keeps the comparison with `refer_date` independent of the day the test runs.
    core::ManualClock clock(core::from_unix_seconds(1'735'689'600));  // 2025-01-01
    // One item is inactive by its text, one by `valid` being false with no name, and one is in
    // force.
    const Json result{{"data", Json::array({Json{{"fgmc", "旧法"}, {"sxx", "已废止"}, {"id", "FG1_2"}},
                                            Json{{"valid", false}},
                                            Json{{"fgmc", "新法"}, {"sxx", "现行有效"}}})}};
    const auto gated = apply_validity_gate("rh_fg_search", result);
    ASSERT_EQ(gated.removed.size(), 2u);
    EXPECT_EQ(gated.result["data"].size(), 1u);
    EXPECT_EQ(gated.result["_quillmark_validity_gate"]["inactive_removed"], 2);
    // The `fgid` is taken from `id` up to the underscore: "FG1_2" gives "FG1".
    EXPECT_EQ(gated.removed[0].to_json(), (Json{{"fgmc", "旧法"}, {"sxx", "已废止"}, {"fgid", "FG1"}}));
    EXPECT_EQ(gated.removed[1].to_json(), (Json{{"fgmc", "未命名法规"}, {"sxx", "失效(valid=false)"}}));

    // A date before the clock's day asks for historical law, so all three items stay and a context
    // block is attached.
    const auto past = build_validity_context("rh_fg_search", Json{{"refer_date", "2019-05-01"}}, result, clock);
    EXPECT_EQ(past.result["data"].size(), 3u);
    EXPECT_EQ(past.result["_quillmark_validity_context"]["refer_date"], "2019-05-01");
    // The clock's own day is not historical, so the ordinary gate applies.
    const auto today = build_validity_context("rh_fg_search", Json{{"refer_date", "2025-01-01"}}, result, clock);
    EXPECT_TRUE(today.result.contains("_quillmark_validity_gate"));
    EXPECT_FALSE(today.result.contains("_quillmark_validity_context"));

    // A detail result holds one object, not an array; an inactive one becomes null while its
    // sibling fields stay.
    const auto detail = apply_validity_gate("rh_ft_detail", Json{{"data", {{"sxx", "失效"}}}, {"code", 0}});
    EXPECT_TRUE(detail.result["data"].is_null());
    EXPECT_EQ(detail.result["code"], 0);
    // A tool outside legal data gets its result back unchanged.
    EXPECT_EQ(apply_validity_gate("web_search", result).result, result);
}

}  // namespace
}  // namespace qm::local_kb
