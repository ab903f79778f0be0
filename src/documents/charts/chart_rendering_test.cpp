/*
 * Exercises the timeline and confrontation commands with hand-made steps in place of real
 * renderers, so each test decides what parsing, drawing and checking answer. The timeline tests
 * count calls as well as reading results, because skipping a step is part of the behaviour they
 * pin. The review and note tests feed stored lists or a lambda check straight in. The
 * normalisation tests run the real normaliser on one table row at a time and then run it again on
 * its own output.
 */
#include "documents/charts/chart_rendering.h"

#include <gtest/gtest.h>

namespace qm::charts {

using core::Json;

namespace {

// Sets only the id and one omitted phrase; the remaining fields keep their defaults, which the
// serialised record further down spells out.
OmissionRecord fresh(std::string id) {
    OmissionRecord r;
    r.id = std::move(id);
    r.omitted = {"漏掉的话"};
    return r;
}

// Fakes of the renderer: they record what they were asked.
struct Fakes {
    int parsed = 0;
    int checked = 0;
    // Stays empty both before a collection restyle and after one that was given no layout, so a
    // test must set it first to tell the two apart.
    std::optional<std::string> layout_seen;
    // Stops at the error; pages falls back to its default empty list.
    TimelineVerdict verdict{true, "timeline", "horizontal", "事件少", "<svg/>", std::nullopt};

    // The lambdas hold a pointer to this object, so it must outlive the steps it returns. They
    // read the verdict when called, not when built.
    TimelineRenderSteps steps() {
        TimelineRenderSteps s;
        s.parse = [this](const Json&) -> std::expected<TimelineVerdict, std::string> {
            ++parsed;
            return verdict;
        };
        s.restyle_plain = [](std::string_view svg) { return "plain:" + std::string(svg); };
        s.restyle_collection = [this](std::string_view svg, std::optional<std::string_view> layout) {
            // The layout arrives as a view, so it is copied into an owned string that can still be
            // compared after the call.
            layout_seen = layout ? std::optional<std::string>(std::string(*layout)) : std::nullopt;
            return "celadon:" + std::string(svg);
        };
        s.omission_check = [this](const Json&) {
            ++checked;
            return std::vector<OmissionRecord>{fresh("e1")};
        };
        return s;
    }
};

TEST(TimelineRender, TheModeIsCheckedFirstAndEachModeStylesTheSvg) {
    Fakes f;
    // The entry with a trailing blank shows that modes are compared without trimming.
    for (const char* mode : {"松涛", "白描 ", "", "qingci"}) {
        EXPECT_EQ(render_master_timeline(Json::object(), mode, f.steps()).error(), kInvalidVisualMode) << mode;
    }
    // Four refused modes and still no parse: a bad mode is turned away before the map reaches the
    // renderer.
    EXPECT_EQ(f.parsed, 0);
    EXPECT_EQ((*render_master_timeline(Json::object(), "松烟风", f.steps()))["svg"], "<svg/>");
    EXPECT_EQ((*render_master_timeline(Json::object(), "白描", f.steps()))["svg"], "plain:<svg/>");
    EXPECT_EQ((*render_master_timeline(Json{{"layout", "grid"}}, "点阵风", f.steps()))["svg"], "celadon:<svg/>");
    EXPECT_EQ(f.layout_seen, "grid");
    (void)render_master_timeline(Json{{"layout", 3}}, "点阵风", f.steps());
    // The previous call left "grid" here, so an empty value proves that the numeric layout was
    // handed on as no layout at all.
    EXPECT_FALSE(f.layout_seen.has_value());
}

TEST(TimelineRender, ANotOkVerdictAnswersAnEmptySvgAndNoLists) {
    Fakes f;
    // The verdict carries a partial drawing and the map carries an order issue, so a leak of
    // either would show in the answer.
    f.verdict = TimelineVerdict{false, "k", "f", "why", "<svg>partial</svg>", "太多事件"};
    const Json map = {{"review", {{"order_issues", {"x"}}}}};
    const Json a = *render_master_timeline(map, "松烟风", f.steps());
    // Comparing the serialised text also pins the order of the keys and the absence of extra ones.
    EXPECT_EQ(core::to_json_text(a), R"({"ok":false,"kind":"k","form":"f","why":"why","svg":"","error":"太多事件"})");
    EXPECT_EQ(f.checked, 0);

    TimelineRenderSteps failing = f.steps();
    // Here the parse step itself fails, which comes back as the error of the expected and not as a
    // result with ok false.
    failing.parse = [](const Json&) -> std::expected<TimelineVerdict, std::string> {
        return std::unexpected(std::string("时间轴规格无效"));
    };
    EXPECT_EQ(render_master_timeline(map, "松烟风", failing).error(), "时间轴规格无效");
}

TEST(TimelineRender, ReviewListsComeFromTheStoredReview) {
    Fakes f;
    // Each list mixes good and malformed rows, because the two lists treat malformed rows
    // differently.
    const Json map = {{"review",
                       {{"quote_issues", {{{"id", 3}, {"quote", "原话"}}, {{"quote", 5}}, "odd"}},
                        {"order_issues", {1, "顺序颠倒", nullptr}},
                        {"omissions", Json::array()}}}};
    const Json a = *render_master_timeline(map, "松烟风", f.steps());
    // Three rows in, three rows out: a missing id becomes null, and a quote that is not a string
    // becomes empty text, as does the row that is no object.
    EXPECT_EQ(core::to_json_text(a["quoteIssues"]), R"([{"id":3,"quote":"原话"},{"id":null,"quote":""},{"id":null,"quote":""}])");
    // Order issues are filtered instead: the number and the null disappear and only the string
    // stays.
    EXPECT_EQ(core::to_json_text(a["orderIssues"]), R"(["顺序颠倒"])");
    // An empty stored list: no key, and no fresh check.
    EXPECT_FALSE(a.contains("omissions"));
    EXPECT_FALSE(a.contains("omissionError"));
    EXPECT_EQ(f.checked, 0);

    const Json fresh_map = Json::object();
    // Without a stored review the omission check runs, once for the one call.
    const Json b = *render_master_timeline(fresh_map, "松烟风", f.steps());
    EXPECT_EQ(f.checked, 1);
    EXPECT_EQ(core::to_json_text(b["omissions"]),
              R"([{"id":"e1","shown":"","source":"","omitted":["漏掉的话"],"hits":[],"aligned":true}])");
    EXPECT_FALSE(b.contains("quoteIssues"));
}

TEST(TimelineOmissionReview, StoredRecordsErrorsAndUnreadableLists) {
    int checks = 0;
    const OmissionCheck check = [&](const Json&) {
        ++checks;
        return std::vector<OmissionRecord>{fresh("new")};
    };
    // A stored record with only a kind makes the list unreadable. The answer is the fixed message
    // and no records, not a silent fall back to a fresh check.
    OmissionReview unreadable = timeline_omission_review(Json{{"review", {{"omissions", {{{"kind", "x"}}}}}}}, check);
    EXPECT_TRUE(unreadable.records.empty());
    EXPECT_EQ(unreadable.error, kStoredOmissionsUnreadable);
    // When the list is unreadable and an error is stored too, the stored error is the one
    // reported.
    OmissionReview with_error =
        timeline_omission_review(Json{{"review", {{"omissions", "bad"}, {"omission_error", "句 7 不在句库中"}}}}, check);
    EXPECT_EQ(with_error.error, "句 7 不在句库中");
    // A stored error without a list still counts as a stored review.
    OmissionReview only_error = timeline_omission_review(Json{{"review", {{"omission_error", "e"}}}}, check);
    EXPECT_TRUE(only_error.records.empty());
    EXPECT_EQ(only_error.error, "e");
    // Covers the three calls above together: none of them ran the check.
    EXPECT_EQ(checks, 0);
    OmissionReview stored = timeline_omission_review(
        Json{{"review", {{"omissions", {{{"id", "s1"}, {"omitted", {"a"}}}, Json::array({"s2"})}}}}}, check);
    ASSERT_EQ(stored.records.size(), 2u);  // objects and the array form
    EXPECT_EQ(stored.records[1].id, "s2");
    // A null list is treated as absent, so this is the one call that reaches the check.
    EXPECT_EQ(timeline_omission_review(Json{{"review", {{"omissions", nullptr}}}}, check).records[0].id, "new");
    EXPECT_EQ(checks, 1);
}

TEST(TimelineExportNotes, PlacesAndDetails) {
    // An undated record takes its place from its kind, and its source file is added to the
    // details.
    OmissionRecord undated;
    undated.id = "句3";
    undated.kind = "undated";
    undated.source_file = "起诉状.pdf";
    undated.omitted = {"某日签约"};
    OmissionRecord dated;
    dated.id = "e2";
    dated.omitted = {"50万元", "违约"};
    dated.body_dropped = "正文";
    // The label 金额 occurs twice but is named once in the place, in order of first appearance:
    // 金额、行为.
    dated.hits = {{"金额", "50万元"}, {"行为", "违约"}, {"金额", "5万"}};
    OmissionRecord bare;
    bare.id = "e3";
    bare.body_dropped = "x";
    // Has neither omitted phrases nor dropped body text, so four records give three notes.
    OmissionRecord nothing;
    nothing.id = "e4";
    const OmissionCheck check = [&](const Json&) { return std::vector<OmissionRecord>{undated, dated, bare, nothing}; };
    const auto notes = timeline_export_omission_notes(Json::object(), check);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], (TimelineExportNote{"句3", "未能确定时间的事项", "某日签约／【来源】起诉状.pdf"}));
    EXPECT_EQ(notes[1], (TimelineExportNote{"e2", "金额、行为", "50万元／违约／【正文】正文"}));
    // With no hits to name, the place is a dash.
    EXPECT_EQ(notes[2], (TimelineExportNote{"e3", "—", "【正文】x"}));
}

TEST(ConfrontationRender, ProblemsComeBackInsideTheResult) {
    // The steps capture these by reference, so each assignment below changes the next run. Earlier
    // settings are left in place on purpose of precedence: a later stage's problems must not show
    // once an earlier stage has objected.
    std::vector<std::string> validation, drawing, geometry;
    bool fail_draw = false;
    ConfrontationSteps s;
    s.normalize = [](const Json& m) { return m; };
    s.validate = [&](const Json&) { return validation; };
    s.draw = [&](const Json&) -> std::expected<std::variant<std::string, std::vector<std::string>>, std::string> {
        if (fail_draw) return std::unexpected(std::string("绘图失败"));
        if (!drawing.empty()) return drawing;
        return std::string("<svg>figure</svg>");
    };
    s.check = [&](std::string_view) { return geometry; };

    EXPECT_EQ(core::to_json_text(*render_trial_confrontation(Json::object(), s)),
              R"({"ok":true,"svg":"<svg>figure</svg>","problems":[]})");
    // Geometry problems withhold the finished drawing, and they appear both joined in the reason
    // and as a list.
    geometry = {"线条交叉", "文字溢出"};
    EXPECT_EQ(core::to_json_text(*render_trial_confrontation(Json::object(), s)),
              R"({"ok":false,"svg":"","reason":"图几何自检未通过：线条交叉；文字溢出","problems":["线条交叉","文字溢出"]})");
    // The geometry problems are still set, yet the reason names only the drawing's own problem and
    // lacks the self-check prefix.
    drawing = {"主张缺少依据"};
    EXPECT_EQ((*render_trial_confrontation(Json::object(), s))["reason"], "主张缺少依据");
    // Validation problems are joined into the reason alone; the problems list stays empty.
    validation = {"缺少请求", "缺少部分"};
    const Json invalid = *render_trial_confrontation(Json::object(), s);
    EXPECT_EQ(invalid["reason"], "缺少请求；缺少部分");
    EXPECT_TRUE(invalid["problems"].empty());
    // Validation must pass again or the run would end before the draw step that is now set to
    // fail.
    validation.clear();
    fail_draw = true;
    EXPECT_EQ(render_trial_confrontation(Json::object(), s).error(), "绘图失败");
}


// One element row of a confrontation table, normalised on its own.
Json normalised_element(Json element) {
    // Wraps the row in the parts, claim_bases and elements nesting that the normaliser walks, then
    // reads the same row back. The explicit arrays keep the braces from being read as something
    // other than one-element lists.
    const Json table{{"parts", Json::array({Json{{"claim_bases", Json::array({Json{{"elements", Json::array({element})}}})}}})}};
    return normalize_trial_confrontation_map(table)["parts"][0]["claim_bases"][0]["elements"][0];
}

TEST(ConfrontationNormalise, DecisiveElementsGetAProspectAndBlankCellsLoseBlankSources) {
    // The text in what is printed on failure, since all cases share one loop.
    struct Case {
        const char* what;
        Json element;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"a prospect still to be decided", Json{{"decisive", "是"}, {"prospect", "待定"}},
         Json{{"decisive", "是"}, {"prospect", "存疑"}}},
        {"no written record is a prospect of its own", Json{{"decisive", "是"}, {"prospect", "（无书面记载）"}},
         Json{{"decisive", "是"}, {"prospect", "（无书面记载）"}}},
        {"a dash read after trimming", Json{{"decisive", "是"}, {"prospect", "　— "}},
         Json{{"decisive", "是"}, {"prospect", "存疑"}}},
        {"a decisive mark with blanks around it", Json{{"decisive", " 是　"}},
         Json{{"decisive", " 是　"}, {"prospect", "存疑"}}},
        {"an element that does not decide", Json{{"decisive", "否"}}, Json{{"decisive", "否"}}},
        {"the blank source of a missing cell goes", Json{{"src", Json{{"claim", nullptr}}}},
         Json{{"src", Json::object()}}},
        {"a named source of a missing cell stays", Json{{"src", Json{{"claim", "起诉状"}}}},
         Json{{"src", Json{{"claim", "起诉状"}}}}},
        {"a filled cell keeps its blank source", Json{{"claim", "x"}, {"src", Json{{"claim", nullptr}}}},
         Json{{"claim", "x"}, {"src", Json{{"claim", nullptr}}}}},
        {"a dash cell loses its dash source",
         Json{{"counter", "—"}, {"second", "（无书面记载）"}, {"src", Json{{"counter", "—"}, {"second", "　"}}}},
         Json{{"counter", "—"}, {"second", "（无书面记载）"}, {"src", Json::object()}}},
        {"a member that names no cell stays", Json{{"src", Json{{"note", nullptr}}}},
         Json{{"src", Json{{"note", nullptr}}}}},
        {"sources given as a text are left alone", Json{{"src", ""}}, Json{{"src", ""}}},
    };
    for (const Case& k : cases) {
        const Json once = normalised_element(k.element);
        EXPECT_EQ(once, k.expected) << k.what;
        // Feeds the output back in: a rewritten value must not itself trigger another rewrite.
        EXPECT_EQ(normalised_element(once), once) << k.what << ": normalising again changes nothing";
    }
}

}  // namespace
}  // namespace qm::charts
