/*
 * Checks how accepted items become spans, using sources built in memory without a database or
 * files. Small helpers make a paged source, an unpaged one and an item; each test passes them to
 * assemble_source_suggestions and inspects the resulting spans, uncovered pages and confirmation.
 * The excerpt and sentence helpers are also called directly, with inputs around the length limit.
 * Most checks run from tables whose case name is put into the failure message.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"

namespace qm::archive_sorting {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A trusted source of `pages` pages sent as windows of the given ranges.
archive::PreparedSource paged(std::string path, std::uint32_t pages, const Ranges& windows) {
    archive::PreparedSource s;
    s.rel_path = std::move(path);
    s.total_pages = pages;
    s.page_map = true;
    for (const auto& [a, b] : windows) {
        archive::SourceWindow w;
        w.first_page = a;
        w.last_page = b;
        for (std::uint32_t p = a; p <= b; ++p) {
            w.page_texts.push_back(fmt::format("第{}页", p));
            // The window text ends every page with a line break, while the page texts have none;
            // joined pages therefore get their break from window_page_text.
            w.text += w.page_texts.back() + "\n";
        }
        s.windows.push_back(std::move(w));
    }
    return s;
}

// A source without a page map. Its single window has page bounds 0 and 0, and the same text serves
// as window text and as its only page text.
archive::PreparedSource whole(std::string path, std::string text) {
    archive::PreparedSource s;
    s.rel_path = std::move(path);
    s.windows.push_back({text, {text}, 0, 0});
    return s;
}

// Without page numbers this is a whole-file item. The decision keeps its default, which the
// assembly accepts; the reason has no full stop, so an appended sentence first adds one.
SuggestionItem item(std::string path, std::optional<std::uint32_t> start = {}, std::optional<std::uint32_t> end = {},
                    std::string code = "lt_10") {
    SuggestionItem i;
    i.rel_path = std::move(path);
    i.code = std::move(code);
    i.confidence = 0.8f;
    i.reason = "证据";
    i.source_role = "our";
    i.start = start;
    i.end = end;
    return i;
}

TEST(SuggestionAssembly, SpansKeepToWhatWasSentAndTaken) {
    struct Case {
        std::string name;
        archive::PreparedSource source;
        std::vector<std::uint32_t> unsent;
        std::vector<SuggestionItem> items;
        Ranges spans;  // (0, 0) for a whole-file span
        Ranges uncovered;
        // The reason is checked on the last span, the withheld text and the confirmation on the
        // first.
        std::string last_reason_ends, withheld;
        bool confirmed;
    };
    // Spans are expected in item order and uncovered pages in page order: items 6-10 and 2-3 stay
    // that way round, while the gaps read 1-1, 4-5. Where 1-3 is followed by 3-5, the shared page
    // 3 drops the second item whole, so 4-10 is uncovered.
    const std::vector<Case> cases = {
        {"two whole-file items", whole("a.docx", "说明"), {}, {item("a.docx"), item("a.docx", {}, {}, "lt_7")},
         {{0, 0}}, {}, "证据", "", true},
        {"a span without a page map", whole("a.pdf", "全文"), {}, {item("a.pdf", 2, 3)}, {{0, 0}}, {},
         "证据。 页映射不可用，第 2-3 页的页段建议未采用；只给整份类别，不自动拆页。", "", true},
        {"overlapping spans", paged("p.pdf", 10, {{1, 10}}), {}, {item("p.pdf", 1, 3), item("p.pdf", 3, 5)},
         {{1, 3}}, {{4, 10}}, "证据", "", true},
        {"touching spans", paged("p.pdf", 10, {{1, 10}}), {}, {item("p.pdf", 1, 3), item("p.pdf", 4, 5)},
         {{1, 3}, {4, 5}}, {{6, 10}}, "证据", "", true},
        {"gaps around spans", paged("p.pdf", 10, {{1, 10}}), {}, {item("p.pdf", 6, 10), item("p.pdf", 2, 3)},
         {{6, 10}, {2, 3}}, {{1, 1}, {4, 5}}, "证据", "", true},
        {"a span across windows", paged("p.pdf", 10, {{1, 5}, {6, 10}}), {}, {item("p.pdf", 4, 7), item("p.pdf", 6, 7)},
         {{6, 7}}, {{1, 5}, {8, 10}}, "证据", "", true},
        {"a span past the pages", paged("p.pdf", 10, {{1, 10}}), {}, {item("p.pdf", 9, 11)}, {}, {}, "", "", false},
        {"a whole file of a partly sent PDF", paged("p.pdf", 12, {{1, 8}}), {9, 10, 11, 12}, {item("p.pdf")}, {{0, 0}},
         {{9, 12}}, "证据", "部分页未送入模型，未覆盖的页仍需人工整理。", false},
    };
    for (const Case& c : cases) {
        std::vector<SuggestionItem> items = c.items;
        // The rejected item stands first. If it were not skipped, it would use up the one
        // whole-file span and lt_3 would show up as the first code.
        SuggestionItem rejected = item(c.source.rel_path, {}, {}, "lt_3");
        rejected.decision = "reject";
        items.insert(items.begin(), rejected);
        // Names a file that is not among the sources and must leave no trace in the result.
        items.push_back(item("别的.pdf"));
        const auto out = assemble_source_suggestions(archive::ArchiveKind::litigation, {{&c.source, c.unsent}}, items, {});
        // When every item of a source was dropped, the source is missing from the result rather
        // than present with no spans.
        if (c.spans.empty()) {
            EXPECT_TRUE(out.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.name;
        Ranges got;
        for (const SuggestionSpan& s : out[0].spans) got.emplace_back(s.start.value_or(0), s.end.value_or(0));
        EXPECT_EQ(got, c.spans) << c.name;
        EXPECT_EQ(out[0].uncovered_pages, c.uncovered) << c.name;
        const SuggestionSpan& first = out[0].spans.front();
        EXPECT_EQ(first.code, "lt_10") << c.name << ": the first of the items that were taken";
        EXPECT_TRUE(out[0].spans.back().reason.ends_with(c.last_reason_ends)) << c.name << ": " << out[0].spans.back().reason;
        EXPECT_EQ(first.withheld_reason, c.withheld) << c.name;
        EXPECT_EQ(first.confirmed, c.confirmed) << c.name;
    }
}

TEST(SuggestionAssembly, ExcerptsAreThePagesOwnTextFlattened) {
    const archive::PreparedSource s = paged("p.pdf", 3, {{1, 3}});
    const auto out = assemble_source_suggestions(archive::ArchiveKind::litigation, {{&s, {}}}, {item("p.pdf", 2, 3)}, {});
    ASSERT_EQ(out.size(), 1u);
    // The line break between the two joined pages has become one space.
    EXPECT_EQ(out[0].spans[0].excerpt, "第2页 第3页");
    EXPECT_EQ(normalise_excerpt("# 标题\n\n**正文**  \t 一行"), "标题 正文 一行");
    // One character over the limit is cut to 600 and gets the mark; exactly 600 stay as they are.
    const std::string long_text(601, 'x');
    EXPECT_EQ(normalise_excerpt(long_text), std::string(600, 'x') + "…");
    EXPECT_EQ(normalise_excerpt(std::string(600, 'x')), std::string(600, 'x'));
    // These characters take three bytes each, 1800 in all, so a limit counted in bytes would cut
    // the text far too early.
    std::string han;
    for (int i = 0; i < 600; ++i) han += "证";
    // White space at the end does not cause a cut. With 598 characters, the space and the y bring
    // the total to exactly 600; with 599 the space is the last to fit and the y is replaced by the
    // mark.
    const struct {
        std::string text, excerpt;
    } cuts[] = {
        {std::string(600, 'x') + " \n\u3000 ", std::string(600, 'x')},
        {std::string(600, 'x') + " y", std::string(600, 'x') + "…"},
        {std::string(598, 'x') + "\t\ty", std::string(598, 'x') + " y"},
        {std::string(599, 'x') + "\t\ty", std::string(599, 'x') + " …"},
        {han + "据", han + "…"},
        {"证\u2003\u2003据", "证 据"},
        // a byte that is no character still counts as one
        {std::string(599, 'x') + "\xff" + "y", std::string(599, 'x') + "\xff" + "…"},
        {"\xff \xff", "\xff \xff"},
    };
    for (const auto& c : cuts) EXPECT_EQ(normalise_excerpt(c.text), c.excerpt) << c.text.size();
    EXPECT_EQ(append_sentence("理由", "补充。"), "理由。 补充。");
    EXPECT_EQ(append_sentence("理由；", "补充。"), "理由； 补充。");
    EXPECT_EQ(append_sentence("", "补充。"), "补充。");
}

// A paper whose title the local rules read plainly keeps the title's entry
// against the model's proposal; an untitled page keeps the model's.
TEST(SuggestionAssembly, APlainTitleWinsOverTheModelsEntry) {
    struct Case {
        std::string name, text, proposed, code;
        bool overruled;
    };
    // The summons warns of a judgment in its body, and the last text mentions one without having a
    // title. Only a title may overrule the proposed code.
    const std::vector<Case> cases = {
        {"a summons proposed as a judgment",
         "北京市朝阳区人民法院\n传票\n（2024）京0105民初1234号\n被传唤人：李四\n注意事项：经传票传唤无正当理由拒不到庭的，可以缺席判决。",
         "lt_17", "lt_14", true},
        {"a hearing notice proposed as a judgment", "北京市朝阳区人民法院\n出庭通知书\n定于2024年3月1日开庭", "lt_17", "lt_14",
         true},
        {"a judgment proposed as a notice", "北京市朝阳区人民法院\n民事判决书\n判决如下：", "lt_14", "lt_17", true},
        {"a summons proposed rightly", "传票\n被传唤人：李四", "lt_14", "lt_14", false},
        {"a page without a title", "被告于2024年1月5日收到材料，本院依法判决。", "lt_17", "lt_17", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name says nothing about the kind of paper, so the outcome rests on the text.
        const archive::PreparedSource s = whole("扫描件 3.pdf", c.text);
        const auto out = assemble_source_suggestions(archive::ArchiveKind::litigation, {{&s, {}}},
                                                     {item("扫描件 3.pdf", {}, {}, c.proposed)}, {});
        ASSERT_EQ(out.size(), 1u);
        const SuggestionSpan& span = out[0].spans[0];
        EXPECT_EQ(span.code, c.code);
        // The sentence quotes the code that was turned down. It must be absent when title and
        // proposal agree or when no title was found.
        EXPECT_EQ(span.reason.find("未采用模型建议的 " + c.proposed) != std::string::npos, c.overruled) << span.reason;
        // Being overruled does not withhold a span; it is confirmed under the title's code.
        EXPECT_TRUE(span.confirmed);
    }
}

TEST(SuggestionAssembly, FeeVouchersAreCheckedOnTheSpanText) {
    // Names the payee that is also passed as the confirmed firm below, which is what the first two
    // cases turn on.
    const std::string paid =
        "电子回单\n交易时间：2024-01-05\n交易金额：5000\n对方户名：甲公司\n交易状态：交易成功\n收款方名称：某某律师事务所\n用途：律师费";
    struct Case {
        std::string name, text;
        std::string code, reason_part, withheld_starts;
        bool fee_verified, confirmed;
    };
    // In the second case the first two characters of the payee, six bytes in UTF-8, are exchanged.
    // The rest of the voucher stays the same, so the payee alone decides.
    const std::vector<Case> cases = {
        {"paid to the firm", paid, "lt_5", "收费已按本段原文核验：", "", true, true},
        {"paid to another firm", std::string(paid).replace(paid.find("某某"), 6, "另一"), "unclassified", "",
         "待核验收费：", false, false},
        {"no basis in the text", "转账截图", "unclassified", "", "待核验收费：本段原文没有可核对的收费依据。", false, false},
    };
    for (const Case& c : cases) {
        const archive::PreparedSource s = whole("回单.jpg", c.text);
        const auto out = assemble_source_suggestions(archive::ArchiveKind::litigation, {{&s, {}}},
                                                     {item("回单.jpg", {}, {}, "lt_5")}, {"某某律师事务所"});
        ASSERT_EQ(out.size(), 1u) << c.name;
        const SuggestionSpan& span = out[0].spans[0];
        EXPECT_EQ(span.code, c.code) << c.name;
        // An empty expected part is found in any reason, so only the paid case pins down the
        // wording here.
        EXPECT_NE(span.reason.find(c.reason_part), std::string::npos) << c.name << ": " << span.reason;
        // An empty prefix fits any text as well; in the paid case the confirmation below shows
        // that nothing was withheld.
        EXPECT_TRUE(span.withheld_reason.starts_with(c.withheld_starts)) << c.name << ": " << span.withheld_reason;
        EXPECT_EQ(span.fee_verified, c.fee_verified) << c.name;
        EXPECT_EQ(span.confirmed, c.confirmed) << c.name;
    }
}

}  // namespace
}  // namespace qm::archive_sorting
