/*
 * Tests the prompt renderer, the store behind it and the genre block, using the real embedded
 * prompts wherever content matters. One table lists each prompt id with the placeholders its
 * callers fill. The store tests compare that table with the built-in ids in both directions and
 * render each template with marker values. Further tests compare the stored texts with the source
 * files on disk and pin the wording and line breaks that other code depends on. Fatal errors are
 * checked by their exact message.
 */
#include "models/promptvault/promptvault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"

namespace qm::promptvault {
namespace {

// The message of the fatal error `body` raises; fails the test when it
// returns normally.
std::string fatal_message(const std::function<void()>& body) {
    try {
        body();
    } catch (const core::LocatedError& e) {
        // Only this exception type is turned into a message; any other leaves the helper and fails
        // the test in the framework.
        return e.what();
    }
    // Records the failure without stopping, and the empty string returned next will not match the
    // expected message either.
    ADD_FAILURE() << "expected a fatal error";
    return {};
}

// ----- rendering ----------------------------------------------------------

struct RenderCase {
    // Says what the case shows, and is printed when it fails.
    const char* what;
    const char* text;
    std::vector<PromptValue> values;
    const char* expected;
};

TEST(PromptRender, PlaceholderRules) {
    const RenderCase cases[] = {
        {"plain text is copied", "无占位符的文本", {}, "无占位符的文本"},
        {"a placeholder is filled", "你好，{name}！", {{"name", "律师"}}, "你好，律师！"},
        {"the same placeholder twice", "{a}-{a}", {{"a", "x"}}, "x-x"},
        {"blanks inside the braces are trimmed", "[{  name\t}]", {{"name", "v"}}, "[v]"},
        {"an ideographic space is trimmed too", "[{\u3000name\u3000}]", {{"name", "v"}}, "[v]"},
        {"doubled braces are literal and need no value", "{{name}}", {}, "{name}"},
        {"doubled braces around a placeholder", "{{{x}}}", {{"x", "1"}}, "{1}"},
        {"a lone closing brace is copied", "a } b", {}, "a } b"},
        {"a closing brace at the very end", "a}", {}, "a}"},
        {"the first pair of a name wins", "{k}", {{"k", "first"}, {"k", "second"}}, "first"},
        {"a value is not scanned for placeholders", "<{v}>", {{"v", "{other} {{x}}"}}, "<{other} {{x}}>"},
        {"unused pairs are ignored", "{a}", {{"unused", "u"}, {"a", "A"}}, "A"},
        {"an empty value", "[{a}]", {{"a", ""}}, "[]"},
        {"multi-byte text around placeholders", "甲{x}乙{{丙}}", {{"x", "一"}}, "甲一乙{丙}"},
    };
    for (const auto& c : cases) {
        // The id plays no part in the output here; it would only appear in an error message.
        EXPECT_EQ(render_prompt_text("test/id", c.text, c.values), c.expected) << c.what;
    }
}

TEST(PromptRender, MissingValueIsFatalAndNamesIdAndPlaceholder) {
    // The first placeholder has a value, so the error must come from the second one. Its name
    // appears trimmed in the message although the template has blanks around it.
    const std::vector<PromptValue> values = {{"present", "x"}};
    EXPECT_EQ(fatal_message([&] { render_prompt_text("chat/demo", "{present} { absent }", values); }),
              "promptvault chat/demo: 缺少占位符 `absent` 的实参");
}

TEST(PromptRender, UnclosedBraceIsFatal) {
    // Three ways to leave a brace open: at the very end, before a name, and after a literal "{{".
    // In the last text the doubled pair is consumed first, so only the final brace is at fault.
    for (const char* text : {"尾部 {", "{name", "ok {{ then {"}) {
        EXPECT_EQ(fatal_message([&] { render_prompt_text("chat/demo", text, {}); }),
                  "promptvault chat/demo: 占位符缺右花括号")
            << text;
    }
}

TEST(PromptRender, StoredPromptIsRenderedById) {
    const std::string out = render_prompt("contract_draft/revise_system", {{"stance", "立场文本XYZ"}});
    EXPECT_NE(out.find("立场文本XYZ"), std::string::npos);
    // Finding the value is not enough; the raw placeholder must be gone as well.
    EXPECT_EQ(out.find("{stance}"), std::string::npos);
}

// ----- the store ----------------------------------------------------------

TEST(PromptStore, UnknownIdIsFatal) {
    EXPECT_EQ(fatal_message([] { prompt_by_id("chat/no_such_prompt"); }),
              "promptvault: 未知提示词 id `chat/no_such_prompt`");
    // Rendering looks the text up before it fills anything, so it reports the same unknown-id
    // message.
    EXPECT_EQ(fatal_message([] { render_prompt("chat/no_such_prompt", {}); }),
              "promptvault: 未知提示词 id `chat/no_such_prompt`");
    // Ids are exact: no case folding, no suffix.
    EXPECT_EQ(fatal_message([] { prompt_by_id("CHAT/core_creed"); }), "promptvault: 未知提示词 id `CHAT/core_creed`");
    EXPECT_EQ(fatal_message([] { prompt_by_id("chat/core_creed.txt"); }),
              "promptvault: 未知提示词 id `chat/core_creed.txt`");
}

// The hook is a plain function and cannot capture, so the message reaches the test through this
// global. It is stored as a string because the view need not outlast the call.
std::string g_panic_message;
void capture_panic(std::string_view message, const char*, unsigned) { g_panic_message = message; }

// A fatal error ends the task it happens in and is reported as a panic.
TEST(PromptStore, FatalErrorsReachThePanicHook) {
    core::set_panic_hook(&capture_panic);
    // Cleared so that a message left from earlier cannot satisfy the comparison below.
    g_panic_message.clear();
    // The guarded runner turns the exception into a false result and calls the hook, so nothing is
    // thrown out of the test.
    const bool ok = core::run_guarded("render", [] { render_prompt("contract_draft/revise_system", {}); });
    // Removed before the checks, so later tests do not run with this hook still installed.
    core::set_panic_hook(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_panic_message, "promptvault contract_draft/revise_system: 缺少占位符 `stance` 的实参");
}

TEST(PromptStore, ViewsAreStableAndShared) {
    const std::string_view a = prompt_by_id("chat/core_creed");
    const std::string_view b = prompt_by_id("chat/core_creed");
    // Equal addresses show that both calls return the same stored bytes, not two equal copies.
    EXPECT_EQ(a.data(), b.data());
    EXPECT_FALSE(a.empty());
}

TEST(PromptStore, ConcurrentCallersSeeOneStore) {
    // All slots exist before the threads start and each thread writes only its own, so no lock is
    // needed.
    std::vector<const char*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([&seen, i] { seen[i] = prompt_by_id("host_services/task_plan_guidance").data(); });
    }
    // Joining first makes every slot written and visible before it is read.
    for (auto& t : threads) t.join();
    for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(PromptStore, EntryChecksGuardABrokenBuild) {
    // The id is checked before the text, and the message does not repeat the broken id.
    EXPECT_EQ(fatal_message([] { detail::check_prompt_entry("bad\xff", "text"); }), "id utf8");
    // The byte \xc3 opens a two-byte character that never continues. With "a" at 0 and "b" at 1,
    // the reported offset is 2.
    EXPECT_EQ(fatal_message([] { detail::check_prompt_entry("chat/x", "ab\xc3"); }),
              "promptvault chat/x 非UTF8: invalid utf-8 sequence at byte 2");
    detail::check_prompt_entry("chat/x", "正常文本");  // no throw
}

// Every id the callers use, with the placeholders they fill; an empty list
// means the prompt is used whole.
struct PromptContract {
    // A string rather than a literal pointer, since the drafting ids are put together at run time.
    std::string id;
    std::vector<const char*> placeholders;
};

// Built once on first use and shared by the tests below. Adding, removing or renaming a prompt, or
// changing its placeholders, needs a matching change in this table.
const std::vector<PromptContract>& prompt_contracts() {
    static const std::vector<PromptContract> contracts = [] {
        std::vector<PromptContract> c = {
            {"chat/core_creed", {}},
            {"chat/integrity_contract", {}},
            {"chat/assistant_disclosure", {}},
            {"chat/case_opening", {}},
            {"chat/criminal_case_opening", {}},
            {"chat/standalone_opening", {}},
            {"host_services/host_constitution",
             {"now", "offset", "user", "materials_word", "fields_word", "integrity", "methodology", "disclosure"}},
            {"host_services/task_plan_guidance", {}},
            {"methodology/case_overview", {}},
            {"methodology/criminal_overview", {}},
            {"methodology/execution_report", {}},
            {"agent_runtime/projection_refill", {}},
            {"agent_runtime/diligence_matcher", {}},
            {"independent_pi/native_pi", {}},
            {"independent_pi/adversarial_review_system", {"role_section"}},
            {"independent_pi/adversarial_review_brief",
             {"role_label", "goal", "stance", "case_line", "background", "target_name", "truncation_note", "target"}},
            {"independent_pi/adversarial_review_role_judge", {}},
            {"independent_pi/adversarial_review_role_opposing_counsel", {}},
            {"independent_pi/adversarial_review_role_strict_reviewer", {}},
            {"knowledge/kb_card_draft_system", {}},
            {"knowledge/kb_issue_annotate_system", {}},
            {"knowledge/research_rerank_system", {}},
            {"hearing/fast_line_plaintiff", {}},
            {"hearing/fast_line_defendant", {}},
            {"consultation/fast_line_system", {}},
            {"consultation/interleaved_turns_hint", {}},
            {"diligence/section_extract_system", {}},
            {"diligence/index_card_system", {}},
            {"contract_review/system", {"stance", "strictness", "hint", "type_pack"}},
            {"contract_review/types/sale", {}},
            {"contract_draft/plan_system", {"sh"}},
            {"contract_draft/draft_system", {"sh"}},
            {"contract_draft/revise_system", {"stance"}},
            {"archive/preprocess_rules",
             {"kind_label", "case_kind", "our_side", "confirmed_firms", "codes", "skill_adapt", "input_summary",
              "sources"}},
            {"archive/kelan_split_adapt", {}},
        };
        // Each of these becomes an id such as "drafting/civil_complaint". They have no
        // placeholders, because build_document_genre_block inserts a guide without rendering it.
        for (const char* entry :
             {"civil_complaint", "civil_counterclaim", "civil_defense", "civil_appeal", "second_instance_defense",
              "retrial_application", "administrative_complaint", "administrative_appeal",
              "administrative_reconsideration", "criminal_private_prosecution", "commercial_arbitration",
              "labor_arbitration", "enforcement_application", "enforcement_objection", "property_preservation",
              "evidence_preservation", "evidence_list", "evidence_opinion", "agency_statement", "legal_opinion",
              "lawyer_letter"}) {
            c.push_back({std::string("drafting/") + entry, {}});
        }
        return c;
    }();
    return contracts;
}

TEST(PromptStore, EveryListedPromptExistsAndNothingElse) {
    std::set<std::string> listed;
    for (const auto& c : prompt_contracts()) {
        listed.insert(c.id);
        // A listed id that does not exist throws here; one that exists but holds only whitespace
        // fails the check.
        EXPECT_FALSE(core::trim_unicode_whitespace(prompt_by_id(c.id)).empty()) << c.id;
    }
    const auto ids = builtin_prompt_ids();
    // The lookup relies on this order, so it is checked as well as the contents.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Set equality works both ways: a new prompt file without a row in the table fails just as a
    // row without a file does.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), listed);
}

// Each prompt is the file prompts/<id>.txt, embedded byte for byte.
TEST(PromptStore, StoredTextsAreTheFilesByteForByte) {
    namespace fs = std::filesystem;
    // The directory comes from a build-time macro, so this test needs the source tree to be
    // present when it runs.
    const fs::path root = fs::path(QM_PROMPTVAULT_SOURCE_DIR) / "prompts";
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Skips what the store skips too, so that both counts at the end speak of the same files.
        if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
        ++files;
        // The path below the root loses its extension and gets forward slashes on every platform:
        // prompts/chat/core_creed.txt gives "chat/core_creed".
        std::string id = fs::relative(entry.path(), root).replace_extension().generic_string();
        // Binary mode keeps the platform from translating line ends, which would spoil a byte
        // comparison.
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(prompt_by_id(id), bytes) << id;
    }
    // The loop finds files that are absent from the store or differ from it; the count finds a
    // stored prompt that has no file.
    EXPECT_EQ(files, builtin_prompt_ids().size());
}

TEST(PromptStore, TextsAreValidUtf8WithLfLineEnds) {
    for (const auto id : builtin_prompt_ids()) {
        const std::string_view text = prompt_by_id(id);
        EXPECT_TRUE(core::is_valid_utf8(text)) << id;
        // A single carriage return fails the prompt, which catches a file saved or checked out
        // with CRLF line ends.
        EXPECT_EQ(text.find('\r'), std::string_view::npos) << id;
    }
}

// A rendered prompt must use exactly the placeholders its callers fill (any
// other is fatal at the caller), and must use every one of them; a prompt
// used whole must not carry the escaped braces that only rendering undoes.
TEST(PromptStore, PlaceholdersMatchWhatCallersFill) {
    for (const auto& c : prompt_contracts()) {
        const std::string_view text = prompt_by_id(c.id);
        if (c.placeholders.empty()) {
            // ("}}" closes nested JSON examples; "{{" never occurs in JSON.)
            EXPECT_EQ(text.find("{{"), std::string_view::npos) << c.id;
            continue;
        }
        std::vector<PromptValue> values;
        std::vector<std::string> markers;
        // The values below hold views into these strings. Without the reservation, growing the
        // vector could move the strings and leave those views dangling, above all for short ones
        // stored inside the string object.
        markers.reserve(c.placeholders.size());
        for (const char* name : c.placeholders) {
            // The control characters set a filled value apart from the same word in the prompt:
            // "\x01goal\x01" can only come from the placeholder, while "goal" might stand in the
            // text.
            markers.push_back(std::string("\x01") + name + "\x01");
            values.push_back({name, markers.back()});
        }
        std::string out;
        // A placeholder in the text that the table does not list throws here and names the prompt.
        EXPECT_NO_THROW(out = render_prompt(c.id, values)) << c.id;
        for (const auto& marker : markers) {
            // This is the other direction: a value that callers supply but the text never uses.
            EXPECT_NE(out.find(marker), std::string::npos) << c.id << " does not use " << marker;
        }
    }
}

// The reporter agents take their instructions from the first fenced
// ```text block of their methodology.
std::optional<std::string_view> first_text_block(std::string_view text) {
    std::size_t from = 0;
    while (true) {
        const std::size_t open = text.find("```text", from);
        if (open == std::string_view::npos) return std::nullopt;
        // Seven is the length of "```text", so this is the position right behind the opening mark.
        std::size_t start = open + 7;
        if (text.substr(start, 2) == "\r\n") {
            start += 2;
        } else if (text.substr(start, 1) == "\n") {
            start += 1;
        } else {
            // The mark went on with other characters, as in "```textual", so it opens no text
            // block and the search resumes behind it.
            from = start;
            continue;
        }
        const std::size_t close = text.find("\n```", start);
        if (close == std::string_view::npos) return std::nullopt;
        // The line break before the closing fence is left out. For "```text\nab\n```" the start is
        // 8 and the close is 10, which gives "ab".
        return text.substr(start, close - start);
    }
}

TEST(PromptStore, MethodologiesCarryTheirFencedAgentPrompt) {
    struct Case {
        const char* id;
        const char* must_mention;
    };
    for (const auto& c : {Case{"methodology/case_overview", "write_case_overview_report"},
                          Case{"methodology/criminal_overview", "write_case_overview_report"},
                          Case{"methodology/execution_report", "## 四、财产线索"}}) {
        const auto block = first_text_block(prompt_by_id(c.id));
        // Stops the test on failure, because the next line dereferences the block.
        ASSERT_TRUE(block.has_value()) << c.id;
        EXPECT_NE(block->find(c.must_mention), std::string_view::npos) << c.id;
    }
    // The overview reports' cover and tables are what the host projects.
    const auto overview = *first_text_block(prompt_by_id("methodology/case_overview"));
    for (const char* line : {"## 一、案件要素", "| 角色 | 姓名 | 其他身份 | 电话 | 邮箱 | 证件号 | 地址 | 我方 |",
                             "### 收费", "| 项目 | 金额 | 收费时间 | 收据号 | 备注 |", "| 事件 | 日期 | 说明 | 到期日 |"}) {
        // The headings and table rows must match character for character, including the blanks
        // around the bars.
        EXPECT_NE(overview.find(line), std::string_view::npos) << line;
    }
}

TEST(PromptStore, LayersAppendedWithoutSeparatorStartOnANewParagraph) {
    // These follow the text built so far directly; without their own leading
    // break they would run into its last line.
    for (const char* id : {"host_services/task_plan_guidance", "chat/criminal_case_opening"}) {
        // Two line breaks end the previous line and leave an empty one before the new layer.
        EXPECT_TRUE(prompt_by_id(id).starts_with("\n\n")) << id;
    }
    for (const char* id : {"chat/case_opening", "chat/standalone_opening"}) {
        EXPECT_TRUE(prompt_by_id(id).starts_with("\n")) << id;
        // These openings must also end with a line break, so that whatever follows starts on its
        // own line.
        EXPECT_TRUE(prompt_by_id(id).ends_with("\n")) << id;
    }
}

// ----- the document-genre block -------------------------------------------

TEST(GenreBlock, ElementLinesInNeedOrderWithGuideAndSkill) {
    GenreDescriptor genre;
    genre.label = "民事起诉状";
    // The kinds are mixed on purpose: evidence comes first here and must come last in the output,
    // while the three required elements keep their relative order.
    genre.elements = {
        {"证据", ElementNeed::from_material},  {"原告", ElementNeed::required},
        {"送达地址", ElementNeed::placeholder}, {"被告", ElementNeed::required},
        {"诉讼请求", ElementNeed::required},
    };
    genre.guide = "drafting/civil_complaint";
    genre.skill = "legal-document-writing";
    std::string expected =
        "════════════════ 本工作区文种 ════════════════\n"
        "文种：民事起诉状\n"
        "要素清单：必问（材料里没有才问）：原告、被告、诉讼请求；可留 [占位]：送达地址；"
        "先从附件、文稿或律师在对话里的陈述里找：证据\n";
    // The guide text is taken from the store, so rewording that prompt does not break this test.
    expected.append(prompt_by_id("drafting/civil_complaint"));
    // The leading break is the one the block adds after the guide; the skill sentence then starts
    // on its own line.
    expected.append("\n需要更细的写法时用 read_legal_skill 读取技能「legal-document-writing」，不必每轮都读。\n");
    EXPECT_EQ(build_document_genre_block(genre), expected);
}

TEST(GenreBlock, KindsWithoutElementsLeaveNoLine) {
    GenreDescriptor genre;
    genre.label = "律师函";
    genre.elements = {{"收函人", ElementNeed::placeholder}};
    // The whole text is compared, so this also shows that no separator, guide or skill line slips
    // in for the parts left unset.
    EXPECT_EQ(build_document_genre_block(genre),
              "════════════════ 本工作区文种 ════════════════\n文种：律师函\n要素清单：可留 [占位]：收函人\n");
}

TEST(GenreBlock, NoElementsGiveNone) {
    GenreDescriptor genre;
    genre.label = "合同起草";
    // An empty element list still gives the line, with a marker for none in place of the groups.
    EXPECT_EQ(build_document_genre_block(genre),
              "════════════════ 本工作区文种 ════════════════\n文种：合同起草\n要素清单：（无）\n");
}

TEST(GenreBlock, UnknownGuideIsFatal) {
    GenreDescriptor genre;
    genre.label = "x";
    // No prompt has this id, so the lookup made while building the block throws and no partial
    // block is returned.
    genre.guide = "drafting/contract";
    EXPECT_EQ(fatal_message([&] { build_document_genre_block(genre); }),
              "promptvault: 未知提示词 id `drafting/contract`");
}

}  // namespace
}  // namespace qm::promptvault
