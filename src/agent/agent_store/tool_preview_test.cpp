// The result preview and the display of a tool call: their one JSON form,
// key by key, and the preview read back.
#include <gtest/gtest.h>

#include "agent/agent_store/run_events.h"
#include "agent/agent_store/tool_preview.h"

namespace qm::agent_store {
namespace {

// Checks the JSON form of the preview and of the display by comparing exact text, so the order of
// the keys counts as much as their values. full_preview() and kFullPreview are two halves of one
// fixture: the write test turns the first into the second, the read test turns the second back
// into the first. A change to the record's keys therefore has to be made in both. A table of small
// inputs then covers what the fixture can't show: absent, null, ill-typed and incomplete members.
Json J(std::string_view text) { return Json::parse(text); }

// Every member set, so that the golden text shows all forty keys in order.
ToolExecutionPreview full_preview() {
    // The nested records below are filled by position, in the declaration order of tool_preview.h.
    // Two neighbouring text members given in the wrong order would still compile and only show as
    // a difference from the golden text.
    ToolExecutionPreview p;
    p.count = 2;
    p.status = "saved";
    p.law = "民法典";
    p.article = "第五百七十七条";
    p.replaced_count = 1;
    p.written_document_id = "doc-1";
    p.file_name = "答辩状.docx";
    p.relative_location = "成果/答辩状.docx";
    // This member is written under the key "template", not under its own name.
    p.template_name = "defense";
    p.document_id = "doc-2";
    p.overwritten = true;
    p.results = {{"判例", "https://example.org/a", "摘要", "2024-01-02"}};
    p.laws = {{"民法典", "第五百七十七条", "2020", "fg-1", true, "当事人一方……", "2021-01-01", "valid", "ok"}};
    p.kb_hits = {{"k/合同.md", "合同", "knowledge", "topic", "card", "c/合同.md", true, false, "carded", true}};
    p.document_read = ToolExecutionDocumentRead{"link-1", "借条", 3, false};
    // The two nullopt values are case_no and local_path, so the golden text has neither caseNo nor
    // localPath in this card.
    p.detail_citation = DetailCitation{"law", "t-1", "民法典第577条", "民法典", "577", std::nullopt, 42, "sha",
                                       std::nullopt, "src-1", false, true, "nas", "v1"};
    p.retrieval_source = "cache";
    p.truncated = true;
    p.yuandian_unavailable = true;
    p.entity_unresolved = true;
    p.source = "qcc";
    p.provider = "yuandian";
    p.fallback_reason = "timeout";
    p.reason_code = "credit_confirmation";
    p.estimated_credits = 5;
    p.validity = "valid";
    p.data_version = "2024.1";
    p.cutoff = "2024-06";
    p.version_warning = true;
    p.law_source = "nas";
    p.match_level = "exact";
    // The counterpart to the full law hit above: with its optional members empty, only law,
    // article and the always-written non_current come out.
    p.unresolved = {{"合同法", "第一条", {}, {}, false, {}, {}, {}, {}}};
    // The flags are the reverse of those in the single card above, so both values of historical
    // and issued are seen to be written. Here caseNo is present, while lawName and article are
    // left out.
    p.detail_citations = {DetailCitation{"case", "t-2", "案例", {}, {}, "(2020)京01民终1号", 7, "h2", {}, {}, true,
                                         false, {}, {}}};
    p.missing_numbers = {3, 9};
    p.law_name_notes = {{"合同法", "第一条", "resolved_as", "民法典", 1260, {"民法典", "合同编"}, "fetched", "cache",
                         "valid", "命中", "2024-01-01", "摘录"}};
    p.procedure = "二审";
    p.court = "北京市第一中级人民法院";
    p.judgment_date = "2020-05-06";
    p.gist = "要旨";
    // lookup_people stays empty in this fixture and so has no key in the golden text; its form is
    // checked by the "lookup subjects" case further down.
    p.gist_field = "zyjd";
    return p;
}

// Adjacent literals are joined into one text, so the line breaks here are not part of what is
// compared. A comma between two members has to stand inside one of the pieces.
constexpr std::string_view kFullPreview =
    R"({"count":2,"status":"saved","law":"民法典","article":"第五百七十七条","replaced_count":1,)"
    R"("written_document_id":"doc-1","file_name":"答辩状.docx","relative_location":"成果/答辩状.docx",)"
    R"("template":"defense","document_id":"doc-2","overwritten":true,)"
    R"("results":[{"title":"判例","url":"https://example.org/a","snippet":"摘要","published_at":"2024-01-02"}],)"
    R"("laws":[{"law":"民法典","article":"第五百七十七条","version":"2020","regulation_id":"fg-1",)"
    R"("non_current":true,"excerpt":"当事人一方……","effective_date":"2021-01-01","validity":"valid","verdict":"ok"}],)"
    R"("kb_hits":[{"relative_path":"k/合同.md","title":"合同","zone":"knowledge","kind":"topic","source_kind":"card",)"
    R"("card_source_path":"c/合同.md","reference_only":true,"lawyer_verified":false,"wiki_status":"carded",)"
    R"("is_case":true}],)"
    R"("document_read":{"document_link_id":"link-1","title":"借条","source_view_revision":3,)"
    R"("workspace_attachment":false},)"
    R"("detail_citation":{"kind":"law","targetId":"t-1","label":"民法典第577条","lawName":"民法典","article":"577",)"
    R"("contentChars":42,"contentHash":"sha","sourceId":"src-1","historical":false,"issued":true,)"
    R"("lawSource":"nas","corpusVersion":"v1"},)"
    R"("retrieval_source":"cache","truncated":true,"yuandian_unavailable":true,"entity_unresolved":true,)"
    R"("source":"qcc","provider":"yuandian","fallback_reason":"timeout","reason_code":"credit_confirmation",)"
    R"("estimatedCredits":5,"validity":"valid","data_version":"2024.1","cutoff":"2024-06","version_warning":true,)"
    R"("law_source":"nas","match_level":"exact",)"
    R"("unresolved":[{"law":"合同法","article":"第一条","non_current":false}],)"
    R"("detail_citations":[{"kind":"case","targetId":"t-2","label":"案例","caseNo":"(2020)京01民终1号",)"
    R"("contentChars":7,"contentHash":"h2","historical":true,"issued":false}],)"
    R"("missing_numbers":[3,9],)"
    R"("law_name_notes":[{"law":"合同法","article":"第一条","status":"resolved_as","resolved_law":"民法典",)"
    R"("article_count":1260,"candidates":["民法典","合同编"],"yuandian":"fetched","yuandian_source":"cache",)"
    R"("yuandian_validity":"valid","yuandian_reason":"命中","fetched_on":"2024-01-01","excerpt":"摘录"}],)"
    R"("procedure":"二审","court":"北京市第一中级人民法院","judgment_date":"2020-05-06","gist":"要旨",)"
    R"("gist_field":"zyjd"})";

TEST(ToolExecutionPreview, IsWrittenKeyByKeyInItsOrder) {
    EXPECT_EQ(core::to_json_text(tool_execution_preview_to_json(full_preview())), kFullPreview);
    // Nothing set: only "truncated"; a flag that is false and a list that
    // is empty are left out, the always-written flags of the records stay.
    ToolExecutionPreview bare;
    EXPECT_EQ(core::to_json_text(tool_execution_preview_to_json(bare)), R"({"truncated":false})");
    // The notes are set before the hits, yet the hits are expected first, with "truncated" between
    // them: the order comes from the writer, not from the assignments. The note's empty candidates
    // list leaves no key.
    bare.law_name_notes = {{"合同法", {}, "law_not_in_library", {}, {}, {}, {}, {}, {}, {}, {}, {}}};
    bare.kb_hits = {{"a.md", "a", {}, {}, {}, {}, false, false, {}, false}};
    EXPECT_EQ(core::to_json_text(tool_execution_preview_to_json(bare)),
              R"({"kb_hits":[{"relative_path":"a.md","title":"a","reference_only":false,"lawyer_verified":false,)"
              R"("is_case":false}],"truncated":false,"law_name_notes":[{"law":"合同法","status":"law_not_in_library"}]})");
}

TEST(ToolExecutionPreview, ReadsBackWhatItWrote) {
    auto back = tool_execution_preview_from_json(J(kFullPreview));
    ASSERT_TRUE(back) << back.error();
    // The defaulted comparison goes member by member into the nested records, so a member that is
    // written but not read back fails here.
    EXPECT_EQ(*back, full_preview());

    // One input and the text expected when the preview read from it is written again. Comparing
    // the rewritten text shows at once which defaults were filled in and which keys were dropped.
    struct Case {
        const char* name;
        std::string_view json;
        std::optional<std::string_view> written;  // none: refused
    };
    // The credits case is one above the largest 32-bit value: 4294967295 would fit, 4294967296
    // must not wrap round to 0. In the lookup case the page lacks total and truncated, which come
    // back as 0 and false. The second subject lacks its pages and is written with "pages":[],
    // unlike the preview's own lists, which vanish when empty.
    const std::vector<Case> cases = {
        {"empty", "{}", R"({"truncated":false})"},
        {"unknown keys and nulls", R"({"citation":{"a":1},"count":null,"gist":"g","laws":null})",
         R"({"truncated":false,"gist":"g"})"},
        {"false flags", R"({"overwritten":false,"version_warning":false,"truncated":false})", R"({"truncated":false})"},
        {"empty lists", R"({"kb_hits":[],"missing_numbers":[]})", R"({"truncated":false})"},
        {"law hit without its flag", R"({"laws":[{"law":"民法典","article":"第1条"}]})",
         R"({"laws":[{"law":"民法典","article":"第1条","non_current":false}],"truncated":false})"},
        {"law hit without its article", R"({"laws":[{"law":"民法典"}]})", std::nullopt},
        {"credits above u32", R"({"estimatedCredits":4294967296})", std::nullopt},
        {"negative credits", R"({"estimatedCredits":-1})", std::nullopt},
        {"count as text", R"({"count":"3"})", std::nullopt},
        {"numbers as texts", R"({"missing_numbers":["3"]})", std::nullopt},
        {"lookup subjects", R"({"lookup_people":[{"name":"张三","credential_masked":"110105********002X","status":"queried",)"
                            R"("pages":[{"page":"xgl","label":"限高","status":"not-run","reason":"本次未执行到该页"}]},)"
                            R"({"name":"李四","status":"id_required"}]})",
         R"({"truncated":false,"lookup_people":[{"name":"张三","credential_masked":"110105********002X","status":"queried",)"
         R"("pages":[{"page":"xgl","label":"限高","status":"not-run","reason":"本次未执行到该页","total":0,"truncated":false}]},)"
         R"({"name":"李四","status":"id_required","pages":[]}]})"},
        {"lookup subject without its status", R"({"lookup_people":[{"name":"张三","pages":[]}]})", std::nullopt},
        {"citation without its count", R"({"detail_citation":{"kind":"law","targetId":"t","label":"l","contentHash":"h"}})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = tool_execution_preview_from_json(J(c.json));
        if (!c.written) {
            EXPECT_FALSE(read) << c.name;
            continue;
        }
        // A refused input ends the whole test here, because the next line dereferences the result;
        // the cases after it are then not run.
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(core::to_json_text(tool_execution_preview_to_json(*read)), *c.written) << c.name;
    }
    // The error names the member by its JSON key alone, without the path to the record it is
    // missing from.
    EXPECT_EQ(tool_execution_preview_from_json(J(R"({"laws":[{"law":"民法典"}]})")).error(),
              "missing field `article`");
    // A key given twice in a stored text is refused.
    auto twice = core::decode_json_text<ToolExecutionPreview>(R"({"count":1,"count":2})");
    // Has to stop the test on success, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `count`");
}

TEST(ToolExecutionDisplay, ABareDisplayHasSixKeysAndEmptyArgsAreAnEmptyObject) {
    // The flags, the credits and the success mark keep their defaults and are still written; only
    // the two times are set by hand, to values that can't be mistaken for a default.
    ToolExecutionDisplay d;
    d.started_at_ms = 5;
    d.finished_at_ms = 9;
    d.args.citations = std::vector<std::string>{};  // an empty list is left out
    EXPECT_EQ(core::to_json_text(tool_execution_display_to_json(d)),
              R"({"args":{},"kb_hit":false,"credits_used":0,"success":false,"started_at_ms":5,"finished_at_ms":9})");
    // Now the optional parts are added. They are expected between "success" and the two times, and
    // error_short comes before result_preview although it is set after it, so this too checks the
    // writer's own order.
    d.result_preview = ToolExecutionPreview{};
    d.error_short = "失败";
    d.delivery_gate_findings = {{"placeholder", "[占位]"}};
    d.delivery_gate_trace = DeliveryGateTraceSummary{1};
    EXPECT_EQ(core::to_json_text(tool_execution_display_to_json(d)),
              R"({"args":{},"kb_hit":false,"credits_used":0,"success":false,"error_short":"失败",)"
              R"("result_preview":{"truncated":false},"delivery_gate_findings":[{"code":"placeholder",)"
              R"("detail":"[占位]"}],"delivery_gate_trace":{"finding_count":1},"started_at_ms":5,"finished_at_ms":9})");
}

}  // namespace
}  // namespace qm::agent_store
