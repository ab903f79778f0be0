/*
 * Runs the render and export commands through a command table on a test database, then unzips the
 * written workbooks and reads their XML back. The fixture saves a case with one trial view and one
 * view of another kind, and an export needs its path granted first. Two tests that need a killed
 * or unprivileged writer start this same binary again with a filter for the child test, pass its
 * arguments through the environment and judge it by how it ended. The last test calls the workbook
 * writer directly, without a database.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <map>

#include "case/case_records/case_records_test_support.h"
#include "case/case_visual_workspace/case_visual_workspace.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/db/db_test_support.h"
#include "documents/export_names/export_names.h"
#include "casework/trial_confrontation/test_analysis_internal.h"
#include "casework/trial_confrontation/trial_confrontation.h"

namespace qm::trial_confrontation {
namespace {

using core::Json;
using testing::element;
using testing::part;
using testing::valid_analysis;

// Its presence marks the process as a child. In an ordinary run it is unset, and the child test
// returns at once.
constexpr const char* kChildDbEnv = "QM_TRIAL_CHILD_DB";
constexpr const char* kChildArgsEnv = "QM_TRIAL_CHILD_ARGS";  // mode,space,case,view,path

// In a child started by the tests: an export that either dies once the new
// workbook is whole in its temporary file ("kill") or runs as an ordinary
// user ("nobody"), answering through its exit code. Elsewhere it does nothing.
TEST(TrialExportChild, RunsOnlyInAChild) {
    const char* db_path = std::getenv(kChildDbEnv);
    if (!db_path) return;
    auto pool = db::testing::open_test_pool(db_path);
    // Exit codes tell the parent what happened: 3 no database, 4 an export in kill mode that came
    // back alive, 5 the user could not be changed, 6 exec failed, 7 an export as nobody that was
    // not refused as expected, and 0 the expected refusal. _Exit skips gtest's own ending, which
    // would replace the code.
    if (!pool) std::_Exit(3);
    std::vector<std::string> a;
    std::string args = std::getenv(kChildArgsEnv);
    // Splits at each comma and keeps the last piece: "kill,s,c,tc,/tmp/a.xlsx" gives five entries,
    // with the path in a[4]. A comma within the path would cut it short, so the tests use paths
    // without one.
    for (size_t pos = 0;;) {
        const size_t comma = args.find(',', pos);
        a.push_back(args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // The child is a fresh program and makes its own grant. Without it the export would be refused
    // before the step under test.
    commands::path_grants().grant_save(a[4]);
    WorkbookExportHooks hooks;
    // SIGKILL cannot be caught, so no destructor or clean-up runs in the writer, just as when a
    // process is killed from outside.
    if (a[0] == "kill") hooks.before_replace = [] { ::raise(SIGKILL); };
    // The group has to change first: once the user id is no longer root, setgid would be refused.
    // The database was opened above, while the process still had its old rights.
    if (a[0] == "nobody" && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(5);
    auto written = export_trial_confrontation_xlsx(pool->pool(), a[1], {a[2], a[3], a[4]}, hooks);
    if (!written) std::fprintf(stderr, "child export: %s\n", written.error().c_str());
    // Only a refusal that names the write failure counts as success. Another error, or an export
    // that worked, gives 7.
    if (a[0] == "nobody") std::_Exit(!written && written.error().starts_with("visual_export_write_failed: ") ? 0 : 7);
    std::_Exit(4);
}

// The parts of a workbook package that the checks read.
struct Package {
    // Documents are filled in place through operator[], since a pugixml document cannot be copied.
    std::map<std::string, pugi::xml_document> parts;
    // The zip source reads from bytes without copying them, so the string must outlive the open
    // archive, which is closed before the constructor returns. Bytes that are no archive leave
    // parts empty, and the checks then fail on missing content.
    explicit Package(const std::string& bytes) {
        zip_error_t error;
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &error);
        if (!zip) return;
        for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
            const std::string name = zip_get_name(zip, i, 0);
            zip_stat_t st;
            zip_stat_index(zip, i, 0, &st);
            // The size is that of the uncompressed entry, so the buffer holds the whole part.
            std::string content(st.size, '\0');
            zip_file_t* f = zip_fopen_index(zip, i, 0);
            zip_fread(f, content.data(), st.size);
            zip_fclose(f);
            // load_buffer parses a copy of its own, so the local string may go at the end of the
            // loop.
            parts[name].load_buffer(content.data(), content.size());
        }
        // Closing also frees the source, which belongs to the archive once it has been opened.
        zip_close(zip);
    }
    // An unknown name adds an empty document, whose root is a null node. pugixml answers empty
    // values on null nodes, so a missing part shows up as a failed comparison and not as a crash.
    pugi::xml_node root(const std::string& name) { return parts[name].document_element(); }
    // The shared string of a cell, its runs joined by "|".
    std::string cell_runs(const std::string& ref) {
        const pugi::xml_node c = root("xl/worksheets/sheet1.xml").find_node([&](const pugi::xml_node& n) {
            return std::string(n.name()) == "c" && ref == n.attribute("r").value();
        });
        if (!c || std::string(c.attribute("t").value()) != "s") return "<none>";
        pugi::xml_node si = root("xl/sharedStrings.xml").child("si");
        // The index counts from zero: a value of 2 takes two steps and lands on the third entry.
        for (int i = c.child("v").text().as_int(); i > 0; --i) si = si.next_sibling("si");
        // An entry without runs has one plain text, returned without a font name. A check can
        // therefore tell plain from mixed text by the form of the result.
        if (!si.child("r")) return si.child("t").text().get();
        std::string out;
        for (pugi::xml_node r : si.children("r")) {
            // Each run is written as font, colon, text, so 签订合同第3条 with its digit in another font
            // reads "宋体:签订合同第|Times New Roman:3|宋体:条".
            out += (out.empty() ? "" : "|") + std::string(r.child("rPr").child("rFont").attribute("val").value()) + ":" +
                   r.child("t").text().get();
        }
        return out;
    }
    // The font colour of a cell's format.
    std::string cell_font_colour(const std::string& ref) {
        const pugi::xml_node c = root("xl/worksheets/sheet1.xml").find_node([&](const pugi::xml_node& n) {
            return std::string(n.name()) == "c" && ref == n.attribute("r").value();
        });
        // Two lookups by position: the cell's s attribute picks the format, and that format's
        // fontId picks the font. A missing attribute reads as 0 and so gives the first entry.
        pugi::xml_node xf = root("xl/styles.xml").child("cellXfs").child("xf");
        for (int i = c.attribute("s").as_int(); i > 0; --i) xf = xf.next_sibling("xf");
        pugi::xml_node font = root("xl/styles.xml").child("fonts").child("font");
        for (int i = xf.attribute("fontId").as_int(); i > 0; --i) font = font.next_sibling("font");
        // Gives for example "bold FF991B1B". A font that is not bold and names no RGB colour gives
        // an empty string, which the checks use for "not marked".
        return std::string(font.child("b") ? "bold " : "") + font.child("color").attribute("rgb").value();
    }
};

class TrialConfrontationCommands : public case_records::testing::CaseRecordsFixture {
protected:
    void SetUp() override {
        CaseRecordsFixture::SetUp();
        // The workspace commands are needed as well, because case_with saves its views through
        // them and the export then finds what a real save would have stored.
        case_visual_workspace::register_case_visual_workspace_commands(table_);
        register_trial_confrontation_commands(table_, trial_confrontation_steps());
    }
    Json view(std::string id, std::string kind, Json map) {
        return Json{{"id", std::move(id)}, {"kind", std::move(kind)}, {"title", "庭审对抗"}, {"renderer", "vtl-svg"},
                    {"map", std::move(map)}, {"emphasisSource", "none"}, {"origin", "assistant"},
                    {"createdAt", "2026-03-01T08:00:00+00:00"}};
    }
    // Saves two views under one case: "tc", which can be exported, and "tree", whose kind the
    // export must refuse. Returns the case id.
    std::string case_with(Json analysis) {
        const std::string c = add_case("甲诉乙");
        Json views = Json::array({view("tc", "trial_confrontation", std::move(analysis)),
                                  view("tree", "relation_tree", Json{{"nodes", Json::array()}})});
        ok("save_case_visual_workspace_v5",
           Json{{"input", Json{{"caseFileId", c}, {"workspace", Json{{"schemaVersion", 1}, {"visualMode", "松烟风"}, {"views", views}}}}}});
        return c;
    }
    // The arguments of an export to a place the save dialog answered.
    Json export_args(const std::string& c, const std::string& view_id, const std::filesystem::path& path) {
        // A grant is used up by one export, so every export that should succeed builds its
        // arguments here again.
        commands::path_grants().grant_save(path);
        return ungranted_args(c, view_id, path);
    }
    Json ungranted_args(const std::string& c, const std::string& view_id, const std::filesystem::path& path) {
        return Json{{"caseFileId", c}, {"viewId", view_id}, {"savePath", path.string()}};
    }
    // The marker stands in for a file that cannot be read, so a comparison fails with a readable
    // value.
    std::string file(const std::filesystem::path& p) { return core::read_file(p).value_or("<missing>"); }
};

TEST_F(TrialConfrontationCommands, TheRenderAnswersTheFigureOrWhatStopsIt) {
    // Six edits make five faults, since the blank claim and the shortened list of obtained
    // material together break one rule. All five come back joined in one reason, and problems
    // stays empty because validation stopped the map before any drawing.
    Json many_faults = valid_analysis();
    many_faults["claims"][0]["type"] = "给付金钱";
    many_faults["case"]["procedural"].erase("parties");
    many_faults["scope"]["maturity"] = "L9";
    many_faults["parts"][0]["claim_bases"][0]["elements"][0]["response_burden"] = "defend";
    // The list leaves out 起诉状, the source of E1's claim. Blanking that claim below then leaves an
    // empty passage whose source the scope does not mention.
    many_faults["scope"]["obtained"] = Json::array({"答辩状", "代理意见", "质证意见"});
    many_faults["parts"][0]["claim_bases"][0]["elements"][0]["claim"] = "—";
    const Json refused = ok("render_trial_confrontation_v5", Json{{"map", many_faults}});
    EXPECT_EQ(refused, (Json{{"ok", false},
                             {"svg", ""},
                             {"reason", "C1 诉请类型在封闭表内（实为 '给付金钱'）；程序站三项均已审查（缺 [\"主体\"]）；"
                                        "材料成熟度在 L0–L3 内（实为 'L9'）；"
                                        "每处空段的来源都在材料范围里表了态（未表态 [(\"E1\", \"claim\", \"起诉状\")]）；"
                                        "E1 回应的举证责任由归类决定：否认 → claim（实为 defend）"},
                             {"problems", Json::array()}}));

    // Without any defence card the drawing has two columns, which its own
    // check refuses.
    Json lone = valid_analysis();
    for (Json& e : lone["parts"][0]["claim_bases"][0]["elements"]) {
        e.erase("counter");
        e.erase("second");
        e.erase("response");
        e.erase("response_class");
        e["src"] = Json{{"response", "答辩状"}};
    }
    // This map passes validation, so the reason comes from the check of the finished drawing, as
    // its prefix shows. The x values are those of the two columns that remain.
    const Json drawn = ok("render_trial_confrontation_v5", Json{{"map", lone}});
    EXPECT_EQ(drawn["reason"], "图几何自检未通过：M2 恰好三栏（x 坐标 [135, 1100]）") << drawn.dump();

    const Json valid = ok("render_trial_confrontation_v5", Json{{"map", valid_analysis()}});
    EXPECT_EQ(valid["ok"], true);
    EXPECT_EQ(valid["problems"], Json::array());
    EXPECT_FALSE(valid.contains("reason"));
    EXPECT_TRUE(valid["svg"].get<std::string>().starts_with("<svg "));

    // A part without any claim basis leaves nothing to draw. That is an input failure, so the
    // command itself fails, unlike the cases above, which answer with ok false.
    Json no_parts = valid_analysis();
    no_parts["parts"] = Json::array({Json{{"label", "空"}}});
    EXPECT_EQ(refusal("render_trial_confrontation_v5", Json{{"map", no_parts}}), "庭审对抗图输入没有任何对抗部分");
}

TEST_F(TrialConfrontationCommands, CardRulesAndTheSelfCheckStopTheFigure) {
    // The drawing steps are the program's, with a seam that spoils the SVG.
    charts::ConfrontationSteps steps = trial_confrontation_steps();
    // The original function is copied out first. A wrapper that went through steps.draw would call
    // itself.
    auto draw = steps.draw;
    steps.draw = [draw](const Json& m) -> std::expected<std::variant<std::string, std::vector<std::string>>, std::string> {
        auto drawn = draw(m);
        if (drawn && std::holds_alternative<std::string>(*drawn)) {
            // Removing this attribute makes the arrowheads scale with the line width, which rule
            // R5 of the check forbids. Everything else in the SVG stays as drawn.
            return core::replace_every(std::get<std::string>(*drawn), "markerUnits=\"userSpaceOnUse\"", "");
        }
        return drawn;
    };
    // The reason puts a prefix before the message, while problems lists the bare message.
    const Json spoiled = *charts::render_trial_confrontation(valid_analysis(), steps);
    EXPECT_EQ(spoiled, (Json{{"ok", false},
                             {"svg", ""},
                             {"reason", "图几何自检未通过：R5 箭头尺寸绝对，不随线宽缩放"},
                             {"problems", Json::array({"R5 箭头尺寸绝对，不随线宽缩放"})}}));

    // A second defence answer without a counter: when the counter is blank
    // ("—") the validation refuses it before any drawing.
    Json no_counter = valid_analysis();
    for (Json& e : no_counter["parts"][0]["claim_bases"][0]["elements"]) e["counter"] = "—";
    // Emptying the second answer of the other element leaves E1 as the only one that breaks the
    // rule, so the reason names E1 alone.
    no_counter["parts"][0]["claim_bases"][0]["elements"][1]["second"] = "";
    Json rendered = ok("render_trial_confrontation_v5", Json{{"map", no_counter}});
    EXPECT_EQ(rendered["ok"], false);
    EXPECT_EQ(rendered["reason"], "E1 抗辩方再回应以请求方反制为前提（反制为空而再回应有内容）");

    // "无书面记载" is not blank to the validation, but the figure draws no
    // counter card for it: one claim card, two defence cards.
    Json l2 = valid_analysis();
    l2["parts"][0]["claim_bases"][0]["elements"][0]["counter"] = "无书面记载";
    rendered = ok("render_trial_confrontation_v5", Json{{"map", l2}});
    const std::string l2_text = "L2 E1：抗辩方再回应以主张方反制为前提，左 1 张时右侧不得有 2 张。有效组合只有 左1右1 / 左2右1 / 左2右2";
    // Messages from the card rules appear both in reason, without a prefix, and in problems. That
    // tells them apart from validation faults, which leave problems empty.
    EXPECT_EQ(rendered, (Json{{"ok", false}, {"svg", ""}, {"reason", l2_text}, {"problems", Json::array({l2_text})}})) << rendered.dump();

    const Json l1_model{{"parts", Json::array({Json{{"id", "P9"}, {"cards", Json::array({Json{{"side", "defend"}}})}}})}};
    charts::ConfrontationSteps direct = trial_confrontation_steps();
    // Normalising and validating are made to pass anything, so the only rule left to speak is the
    // card rule on the figure built in draw: no claim card and one defence card. The model handed
    // in below plays no part in the result.
    direct.normalize = [](const Json&) { return Json::object(); };
    direct.validate = [](const Json&) { return std::vector<std::string>{}; };
    direct.draw = [](const Json&) -> std::expected<std::variant<std::string, std::vector<std::string>>, std::string> {
        return render_trial_confrontation_figure(Json{{"parts", Json::array({Json{{"id", "P9"}, {"cards", Json::array({Json{{"side", "defend"}}})}}})}}).value;
    };
    const Json l1 = *charts::render_trial_confrontation(l1_model, direct);
    EXPECT_EQ(l1["reason"], "L1 P9：请求方至少一张、至多两张，抗辩方 0–2 张（请求方 0 张、抗辩方 1 张）");
    EXPECT_EQ(l1["problems"].size(), 1u);
}

TEST_F(TrialConfrontationCommands, TheWorkbookReadsBackAsTheLawyerSeesIt) {
    Json analysis = valid_analysis();
    // The first element is already decisive, so this makes two. Two are still marked one by one,
    // as the colours of A8 and A9 show below; with three the marking is dropped.
    analysis["parts"][0]["claim_bases"][0]["elements"][1]["decisive"] = "是";
    // This reason does not go into the cell's text but comes back as the note on H8.
    analysis["parts"][0]["claim_bases"][0]["elements"][0]["class_reason"] = "一问：否认";
    analysis["claims"][0]["fields"] = Json{{"金额或数量", "5万元"}, {"给付主体", "乙"}};
    const std::string c = case_with(analysis);
    // The folder is made before the export because a grant for a missing folder is void. The
    // capital extension checks that the written name, and the path answered, end in ".xlsx".
    const std::filesystem::path target = dir_.path() / "导出" / "报告.XLSX";
    std::filesystem::create_directories(target.parent_path());
    const std::string written = ok("export_trial_confrontation_xlsx_v5", export_args(c, "tc", target)).get<std::string>();
    EXPECT_EQ(written, (dir_.path() / "导出" / "报告.xlsx").string());

    Package book(file(written));
    EXPECT_STREQ(book.root("xl/workbook.xml").child("sheets").child("sheet").attribute("name").value(), "庭审对抗分析");
    const pugi::xml_node sheet = book.root("xl/worksheets/sheet1.xml");
    // The title spans columns A to Q, the same 17 columns that the filter covers.
    EXPECT_STREQ(sheet.child("mergeCells").child("mergeCell").attribute("ref").value(), "A1:Q1");
    // Title, band, one claim, band: the header is row 5, and the panes are
    // frozen there.
    const pugi::xml_node pane = sheet.child("sheetViews").child("sheetView").child("pane");
    // B5 is the first cell of the scrolling area, so column A with the element numbers stays in
    // view when the table is moved sideways.
    EXPECT_STREQ(pane.attribute("topLeftCell").value(), "B5");
    EXPECT_STREQ(pane.attribute("state").value(), "frozen");
    // Part band, basis row, two elements, summary: rows 6 to 10.
    EXPECT_STREQ(sheet.child("autoFilter").attribute("ref").value(), "A5:Q10");
    EXPECT_EQ(book.cell_runs("F8"), "宋体:签订合同第|Times New Roman:3|宋体:条");
    EXPECT_EQ(book.cell_runs("A5"), "编号");
    EXPECT_EQ(book.cell_font_colour("A8"), "bold FF991B1B");
    EXPECT_EQ(book.cell_font_colour("A9"), "bold FF991B1B");
    // Only the number in column A carries the mark; the next cell of the same row keeps the plain
    // font.
    EXPECT_EQ(book.cell_font_colour("B8"), "");
    const pugi::xml_node comments = book.root("xl/comments1.xml");
    const pugi::xml_node note = comments.child("commentList").child("comment");
    EXPECT_STREQ(note.attribute("ref").value(), "H8");
    pugi::xml_node author = comments.child("authors").child("author");
    // authorId is a position in the list of authors, counted from zero.
    for (int i = note.attribute("authorId").as_int(); i > 0; --i) author = author.next_sibling("author");
    EXPECT_STREQ(author.text().get(), "zurevav");
    EXPECT_EQ(file(written).substr(0, 2), "PK");
    // The row is looked up by its text, so this check does not depend on where the claim stands in
    // the sheet.
    std::string claim_row;
    for (pugi::xml_node si : book.root("xl/sharedStrings.xml").children("si")) {
        const std::string t = si.child("t").text().get();
        if (t.starts_with("C1")) claim_row = t;
    }
    EXPECT_EQ(claim_row, "C1　【给付钱款】　给付主体：乙　｜　金额或数量：5万元\n构成明细：本金 50000 元（合同第3条）");
}

TEST_F(TrialConfrontationCommands, ThreeDecisiveElementsAreNamedInTheSummaries) {
    Json analysis = valid_analysis();
    // With E1 from the base analysis, E3 and E4 bring the decisive elements to three, spread over
    // two parts.
    analysis["parts"].push_back(part("违约责任", Json::array({element("E3", true), element("E4", true)})));
    const std::string c = case_with(analysis);
    const std::string written =
        ok("export_trial_confrontation_xlsx_v5", export_args(c, "tc", dir_.path() / "表.xlsx")).get<std::string>();
    Package book(file(written));
    // E1 is still decisive, but at three such elements no number is coloured and the summaries
    // name them instead.
    EXPECT_EQ(book.cell_font_colour("A8"), "");
    size_t notices = 0;
    for (pugi::xml_node si : book.root("xl/sharedStrings.xml").children("si")) {
        const std::string t = si.child("t").text().get();
        if (t.ends_with("　｜　本案决定性要件 3 处（E1、E3、E4），争点分散，表内不作单点标注")) ++notices;
    }
    // There are two parts and each has its own summary row, so the notice that names all three
    // elements has to appear twice.
    EXPECT_EQ(notices, 2u);
}

TEST_F(TrialConfrontationCommands, NamesAndRefusals) {
    const std::string c = case_with(valid_analysis());
    const std::string bare = add_case("丙案");
    const std::filesystem::path dir = dir_.path() / "names";
    std::filesystem::create_directories(dir);
    struct Name {
        std::string chosen, written;
    };
    // In order: capitals in the extension are lowered; a reserved Windows device name and a blank
    // stem both give the default name; forbidden characters become underscores and a double space
    // becomes one; a stem of 100 letters is cut to 80. The mixed-case ".Xlsx" is not taken for the
    // extension, so it stays in the stem and ".xlsx" is added.
    const std::vector<Name> names = {
        {"报告.XLSX", "报告.xlsx"},
        {"CON.xlsx", "庭审对抗分析表.xlsx"},
        {" .xlsx", "庭审对抗分析表.xlsx"},
        {"a:b*c  d.Xlsx", "a_b_c d.Xlsx.xlsx"},
        {std::string(100, 'n') + ".xlsx", std::string(80, 'n') + ".xlsx"},
    };
    for (const Name& n : names) {
        // The grant is for the chosen name while the file is written under the cleaned one, so
        // this also shows that a changed name does not void the grant.
        EXPECT_EQ(ok("export_trial_confrontation_xlsx_v5", export_args(c, "tc", dir / n.chosen)), (dir / n.written).string())
            << n.chosen;
    }
    EXPECT_EQ(export_names::export_file_path("", "庭审对抗分析表.xlsx", ".xlsx"), "庭审对抗分析表.xlsx");
    // A foreign extension is kept and the wanted one added after it. The stem is then "com7.xlsx",
    // which is not treated as a device name.
    EXPECT_EQ(export_names::export_file_path("a/com7.xlsx", "案情图表.docx", ".docx"), "a/com7.xlsx.docx");

    // A view of the wrong kind gets the same answer as an id that does not exist.
    EXPECT_EQ(refusal("export_trial_confrontation_xlsx_v5", export_args(c, "tree", dir / "a.xlsx")),
              "visual_workspace_view_not_found");
    EXPECT_EQ(refusal("export_trial_confrontation_xlsx_v5", export_args(c, "none", dir / "a.xlsx")),
              "visual_workspace_view_not_found");
    // This case never had a workspace saved, which is a different refusal from a workspace without
    // the view.
    EXPECT_EQ(refusal("export_trial_confrontation_xlsx_v5", export_args(bare, "tc", dir / "a.xlsx")),
              "visual_workspace_scope_not_found");
    // No file can be created in this folder, even by root, so the grant is accepted and the write
    // itself fails.
    EXPECT_TRUE(refusal("export_trial_confrontation_xlsx_v5", export_args(c, "tc", "/proc/self/a.xlsx"))
                    .starts_with("visual_export_write_failed: "));
}

TEST_F(TrialConfrontationCommands, OnlyWhereTheSaveDialogAnsweredIsWritten) {
    const std::string c = case_with(valid_analysis());
    const std::filesystem::path notes = dir_.path() / "notes.txt";
    ASSERT_TRUE(core::atomic_replace_file(notes, "案情笔记"));
    const auto refused = [](const std::filesystem::path& p) {
        return "「" + p.string() + "」不是在保存对话框里选定的位置，未写入";
    };
    ASSERT_TRUE(core::atomic_replace_file(dir_.path() / "plain", "x"));
    // Covers an existing file, a new name in an existing folder, a missing folder, two relative
    // paths and a path that runs through a plain file. All must get the same refusal, whatever is
    // on the disk.
    const std::vector<std::filesystem::path> ungranted = {
        notes, dir_.path() / "表.xlsx", dir_.path() / "新目录" / "表.xlsx", "表.xlsx", "exports/表.xlsx",
        dir_.path() / "plain" / "a.xlsx"};
    for (const auto& p : ungranted)
        EXPECT_EQ(refusal("export_trial_confrontation_xlsx_v5", ungranted_args(c, "tc", p)), refused(p)) << p;
    // The message alone would not prove that nothing was touched, so the old content and the
    // absence of new files and folders are checked too.
    EXPECT_EQ(file(notes), "案情笔记");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "表.xlsx"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "新目录"));
    // A folder the dialog cannot answer is never made: a grant there is void.
    EXPECT_EQ(refusal("export_trial_confrontation_xlsx_v5", export_args(c, "tc", dir_.path() / "新目录" / "表.xlsx")),
              refused(dir_.path() / "新目录" / "表.xlsx"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "新目录"));
    // A granted path is written once; the grant is then used up.
    const std::filesystem::path chosen = dir_.path() / "表.xlsx";
    EXPECT_EQ(ok("export_trial_confrontation_xlsx_v5", export_args(c, "tc", chosen)), chosen.string());
    EXPECT_EQ(file(chosen).substr(0, 2), "PK");
    // The exported workbook is overwritten with a known text, so that a second write through the
    // used grant would show.
    ASSERT_TRUE(core::atomic_replace_file(chosen, "kept"));
    EXPECT_EQ(refusal("export_trial_confrontation_xlsx_v5", ungranted_args(c, "tc", chosen)), refused(chosen));
    EXPECT_EQ(file(chosen), "kept");
}

TEST_F(TrialConfrontationCommands, AnUnwritableFolderKeepsTheOldWorkbook) {
    const std::string c = case_with(valid_analysis());
    // A folder an ordinary user can reach but not write.
    std::string made = "/tmp/qm-trial-locked-XXXXXX";
    // mkdtemp writes the final name into the string itself, which is why it gets a writable
    // buffer. The folder starts out private to its owner, so its mode is opened below to let the
    // other user pass through.
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path base = made;
    ::chmod(base.c_str(), 0755);
    const std::filesystem::path dir = base / "locked";
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / "庭审对抗分析表.xlsx";
    // Replacing a file by rename needs write permission on the folder, not on the file. Locking
    // the folder after this line is therefore what makes the export fail.
    ASSERT_TRUE(core::atomic_replace_file(target, "old workbook", 0644));
    ::chmod(dir.c_str(), 0555);
    if (::geteuid() != 0) {
        EXPECT_TRUE(refusal("export_trial_confrontation_xlsx_v5", export_args(c, "tc", target))
                        .starts_with("visual_export_write_failed: "));
    } else {
        // As root the folder's mode does not bind: the export runs as nobody.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kChildDbEnv, db_path_.c_str(), 1);
            ::setenv(kChildArgsEnv, ("nobody," + scope.data_space_id + "," + c + ",tc," + target.string()).c_str(), 1);
            ::execl("/proc/self/exe", "trial-export-nobody", "--gtest_filter=TrialExportChild.*", static_cast<char*>(nullptr));
            // Reached only when exec fails. Without it the copy of the process would carry on with
            // the parent's tests.
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Exit code 0 is the child's word that the export was refused with the write error. The
        // file is checked separately below.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(file(target), "old workbook");
    ::chmod(dir.c_str(), 0755);
    // The folder is writable again by now; otherwise an ordinary user could not delete the
    // workbook in it. A failed clean-up is ignored and does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

TEST_F(TrialConfrontationCommands, AnExportKilledBeforeItsRenameLeavesTheOldWorkbook) {
    const std::string c = case_with(valid_analysis());
    const std::filesystem::path target = dir_.path() / "庭审对抗分析表.xlsx";
    ASSERT_TRUE(core::atomic_replace_file(target, "old workbook"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kChildDbEnv, db_path_.c_str(), 1);
        ::setenv(kChildArgsEnv, ("kill," + scope.data_space_id + "," + c + ",tc," + target.string()).c_str(), 1);
        ::execl("/proc/self/exe", "trial-export-kill", "--gtest_filter=TrialExportChild.*", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by this signal proves that the export got as far as its last step before the
    // replacement. Had it returned by itself, the child would have left with code 4.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // Right after the kill, before anything else runs: the old workbook is
    // whole and the dead writer left nothing beside it.
    EXPECT_EQ(file(target), "old workbook");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_FALSE(core::is_atomic_write_temp_name(entry.path().filename().string())) << entry.path();
    }

    // After the restart the next export replaces it whole and leaves no
    // temporary file behind.
    reopen();
    // The child's grant ended with the child, so export_args grants the path again in this
    // process.
    EXPECT_EQ(ok("export_trial_confrontation_xlsx_v5", export_args(c, "tc", target)), target.string());
    EXPECT_EQ(file(target).substr(0, 2), "PK");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_FALSE(core::is_atomic_write_temp_name(entry.path().filename().string())) << entry.path();
    }
}

}  // namespace
}  // namespace qm::trial_confrontation

namespace qm::trial_confrontation {
namespace {

TEST(TrialWorkbook, AnyDocumentGivesASheetWithItsPlaceholders) {
    // Without claims the header is the fourth row; without parts the filter
    // covers the header alone.
    const auto bytes = write_trial_confrontation_workbook(Json::array({1}));
    ASSERT_TRUE(bytes) << bytes.error();
    Package book(*bytes);
    const pugi::xml_node sheet = book.root("xl/worksheets/sheet1.xml");
    // Title and two bands take rows 1 to 3. Each claim would add a row, which is why the analysis
    // with one claim has its header in row 5.
    EXPECT_STREQ(sheet.child("sheetViews").child("sheetView").child("pane").attribute("topLeftCell").value(), "B4");
    EXPECT_STREQ(sheet.child("autoFilter").attribute("ref").value(), "A4:Q4");
    EXPECT_EQ(book.cell_runs("A3"), "二、要件与攻防");
    EXPECT_EQ(book.cell_runs("A6"), "程序事项审查：未填");
    EXPECT_EQ(book.cell_runs("A7"), "初步研判：");

    Json analysis = valid_analysis();
    Json& e = analysis["parts"][0]["claim_bases"][0]["elements"][0];
    // Three odd values in one element: a dash is shown as it stands, a direction that is a number
    // reads as 未标, and a text without Chinese is written as one plain string without font runs.
    e["second"] = "—";
    e["direction"] = 1;
    e["facts"] = "Latin only";
    // Space around a text is trimmed, and a value that is not text is left out: of the two entries
    // only the jurisdiction appears in A12.
    analysis["case"]["procedural"] = Json{{"jurisdiction", " 约定 "}, {"parties", 3}};
    analysis["case"]["counterattacks"] = Json::array({Json{{"handling", " 另案起诉 "}}});
    analysis["scope"]["not_obtained"] = Json::array({"庭审笔录"});
    analysis["scope"]["obtained"] = Json::array();
    const auto second = write_trial_confrontation_workbook(analysis);
    ASSERT_TRUE(second) << second.error();
    Package rows(*second);
    EXPECT_EQ(rows.cell_runs("J8"), "—");
    EXPECT_EQ(rows.cell_runs("N8"), "证明前景：存疑\n决定性要件：是\n立场方向：未标\n真伪不明的后果：真伪不明时由请求方承担不利后果");
    EXPECT_EQ(rows.cell_runs("F8"), "Latin only");
    EXPECT_EQ(rows.cell_font_colour("F8"), "");
    EXPECT_EQ(rows.cell_runs("A12"), "程序事项审查\n管辖：约定");
    // The counterattack has no name, so None is printed in its place, followed by the trimmed
    // handling.
    EXPECT_EQ(rows.cell_runs("A14"), "攻击性防御（不入抗辩四分法）：None，另案起诉");
    // An empty list of obtained material is written as 无 and not left blank.
    EXPECT_EQ(rows.cell_runs("A15"), "本表所据材料范围：已获取 无；未获取 庭审笔录；材料成熟度 L2");
}

}  // namespace
}  // namespace qm::trial_confrontation
