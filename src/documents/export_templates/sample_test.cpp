/*
 * Exercises the sample reader with real ZIP files, which the helpers write into temporary
 * directories through libzip, and checks exact refusal texts. Header and footer resolution, the
 * marking of learned fields and the display forms are tested on values built in memory. The last
 * tests run whole learning on a .docx file, first by direct call and then through the command
 * table, where the path must be granted before it can be read.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "foundation/commands/command_table.h"
#include "foundation/commands/path_grants.h"
#include "documents/export_templates/commands.h"
#include "documents/export_templates/learning.h"
#include "fs_test_support.h"
#include "test_scope.h"

namespace qm::export_templates {
namespace {

// The refusal text, or empty when it passed.
template <class T>
std::string error_text(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

namespace fs = std::filesystem;

// The smallest document the tests need: one paragraph and one section of 11906 by 16838 twips, A4,
// with margins of 1440 twips, 2.54 cm. The command test reads the width and top margin back, so
// changing them here breaks it.
const std::string kDocument =
    R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>正文</w:t></w:r></w:p>)"
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)";

// A package of the given entries, written with libzip.
fs::path write_package(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    // Truncation makes the package hold just the given entries, even if the path already exists.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [name, text] : entries) {
        // The entries outlive zip_close, which reads them.
        zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
        // Once added, the source belongs to the archive and must not be freed here. The flag
        // stores the name as UTF-8.
        EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // libzip writes the file only at this point, so the path must not be read before it.
    EXPECT_EQ(zip_close(z), 0);
    return path;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

TEST(WordSample, Refusals) {
    qm::testing::TempDir dir;
    const fs::path big = dir.path() / "big.docx";
    write_bytes(big, "");
    // Growing the file gives it a size without real content. That is enough, because the size is
    // checked before the file is opened. One byte over the limit still prints as 20.0, since the
    // message keeps one decimal.
    fs::resize_file(big, kSampleByteLimit + 1);
    const fs::path doc = dir.path() / "old.doc";
    write_bytes(doc, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest");
    const fs::path text = dir.path() / "three.docx";
    // Three bytes are too few for the signature comparison, so this file gets as far as the ZIP
    // step.
    write_bytes(text, "abc");
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 4097; ++i) many.emplace_back("f" + std::to_string(i), "");
    // One entry must be the document, or the list cut to 4096 entries would be refused for a
    // missing part instead of being read.
    many.front() = {"word/document.xml", kDocument};
    std::vector<std::pair<std::string, std::string>> four_thousand(many.begin(), many.end() - 1);

    struct Case {
        fs::path path;
        std::string message;  // empty: reads
    };
    // The packages are written while this table is built. "at-limit" has 3 + 16,777,209 + 4 =
    // 16,777,216 bytes and passes, while "huge" has one byte more. In "total" the four headers
    // alone reach the 67,108,864 allowed, so the few bytes of the document in front tip the sum at
    // the last header.
    const Case cases[] = {
        {big, "文书超过 20 MB 上限（当前 20.0 MB）"},
        {doc, "这份 Word 文书已加密或受密码保护，请先在 Word 中取消密码后再学习模板"},
        {write_package(dir.path() / "many.docx", many),
         "Word 文书包含的文件条目过多（最多 4096 个），请先另存为新的 docx 后再学习模板"},
        {write_package(dir.path() / "four.docx", four_thousand), ""},
        {write_package(dir.path() / "huge.docx", {{"word/document.xml", std::string(16'777'217, ' ')}}),
         "word/document.xml 超过允许的 XML 大小"},
        {write_package(dir.path() / "at-limit.docx", {{"word/document.xml", "<a>" + std::string(16'777'216 - 7, ' ') + "</a>"}}),
         ""},
        {write_package(dir.path() / "total.docx",
                       {{"word/document.xml", kDocument},
                        {"word/header1.xml", std::string(16'777'216, ' ')},
                        {"word/header2.xml", std::string(16'777'216, ' ')},
                        {"word/header3.xml", std::string(16'777'216, ' ')},
                        {"word/header4.xml", std::string(16'777'216, ' ')}}),
         "Word 文书内 XML 总量超过安全上限"},
        {write_package(dir.path() / "empty.docx", {{"word/document.xml", ""}}), "docx 内缺少 word/document.xml"},
        {write_package(dir.path() / "none.docx", {{"word/styles.xml", "<a/>"}}), "docx 内缺少 word/document.xml"},
        {write_package(dir.path() / "header.docx", {{"word/document.xml", kDocument}, {"word/header1.xml", "<w:hdr><w:p>"}}),
         "解析 word/header1.xml 失败: XML 标签未闭合"},
        {write_package(dir.path() / "endtag.docx", {{"word/document.xml", kDocument}, {"word/footer2.xml", "</w:ftr>"}}),
         "解析 word/footer2.xml 失败: XML 结束标签不匹配"},
        // Not header parts by name: never read.
        {write_package(dir.path() / "names.docx",
                       {{"word/document.xml", kDocument}, {"word/header.xml", "<x>"}, {"word/HEADER1.xml", "<x>"}}),
         ""},
    };
    for (const Case& c : cases) {
        auto r = read_word_sample(c.path, kSampleByteLimit);
        if (c.message.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r) << c.path << ": " << r.error();
        } else {
            // An assertion rather than an expectation: reading error() on the next line needs a
            // result that really failed.
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.message) << c.path;
        }
    }
    auto zip_step = read_word_sample(text, kSampleByteLimit);
    ASSERT_FALSE(zip_step);
    // Only the prefix is compared, because the rest of the text comes from libzip.
    EXPECT_TRUE(zip_step.error().starts_with("读取 docx ZIP 失败: ")) << zip_step.error();
    // Exactly at the limit the size passes (and the ZIP step then fails).
    fs::resize_file(big, kSampleByteLimit);
    EXPECT_TRUE(error_text(read_word_sample(big, kSampleByteLimit)).starts_with("读取 docx ZIP 失败"));
}

TEST(WordSample, UnreadableEntriesAndParts) {
    qm::testing::TempDir dir;
    // The byte E9 opens a three-byte UTF-8 sequence, but "<" follows it, so the part is refused
    // before its tags are looked at.
    auto r = read_word_sample(write_package(dir.path() / "latin1.docx", {{"word/document.xml", kDocument},
                                                                       {"word/styles.xml", "<a>\xE9</a>"}}),
                              kSampleByteLimit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("word/styles.xml 不是有效 UTF-8 XML: ")) << r.error();

    // An entry with ZIP encryption fails the reading even when it would be skipped.
    const fs::path locked = dir.path() / "locked.docx";
    write_package(locked, {{"word/document.xml", kDocument}, {"secret.bin", "x"}});
    int err = 0;
    // Encryption is set on an entry of the finished package, so the file is opened again, this
    // time without truncation. Index 1 is secret.bin, the second entry written.
    zip_t* z = zip_open(locked.c_str(), 0, &err);
    ASSERT_NE(z, nullptr);
    // A libzip built without this encryption refuses the call. The archive is then discarded
    // before the skip, which leaves the test at once.
    if (zip_file_set_encryption(z, 1, ZIP_EM_AES_256, "pw") != 0) {
        zip_discard(z);
        GTEST_SKIP() << "this libzip writes no encrypted entries";
    }
    ASSERT_EQ(zip_close(z), 0);
    auto refused = read_word_sample(locked, kSampleByteLimit);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("读取 docx ZIP 条目失败: ")) << refused.error();
}

TEST(WordSample, HeaderAndFooterReferencesResolveOncePerPart) {
    WordSampleParts parts;
    parts.document = kDocument;
    // The texts are plain markers, not XML: the function looks only at the relationships and hands
    // part texts back as they are.
    parts.headers = {{"word/header1.xml", "H1"}, {"word/header3.xml", "H3"}};
    parts.document_rels =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="r1" Target="header1.xml"/><Relationship Id="r2" Target="/word/header1.xml"/>)"
        R"(<Relationship Id="r3" Target="\word\header3.xml"/><Relationship Id="r4" Target="../header1.xml"/>)"
        R"(<Relationship Id="r5" Target="http://x/header1.xml"/><Relationship Id="r6" Target=" "/></Relationships>)";
    // r3 comes first and gives H3, with its backslashes turned round; r1 gives H1. r2 names the
    // same part as r1 and adds nothing. r4 climbs, r5 is an external address, r6 is blank and the
    // last id is unknown, so all four are skipped.
    auto r = resolve_header_footer_parts(parts, {"r3", "r1", "r2", "r4", "r5", "r6", "missing"}, HeaderFooterKind::Header);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<std::string>{"H3", "H1"}));
    // A package without relationships gives an empty list, not an error.
    parts.document_rels.reset();
    EXPECT_TRUE(resolve_header_footer_parts(parts, {"r1"}, HeaderFooterKind::Header)->empty());
}

TEST(LearningState, MarkingRules) {
    LearningState s(StoredStyleProfile{});
    EXPECT_EQ(learned_field_keys().size(), 145u);
    EXPECT_EQ(s.sources.size(), 145u);
    // Two samples are too few to infer a value, so the field stays a fallback; the third makes the
    // difference.
    s.mark_field_inferred("body_alignment", 2);
    EXPECT_EQ(s.sources["body_alignment"], FieldSource::Fallback);
    s.mark_field_inferred("body_alignment", 3);
    // The field is already inferred with a count of 3, and a later call with 9 must not change
    // that count.
    s.mark_field_inferred("body_alignment", 9);
    EXPECT_EQ(s.sources["body_alignment"], FieldSource::Inferred);
    EXPECT_EQ(s.sample_counts["body_alignment"], 3u);
    // Extraction outranks inference: it removes the sample count, and the later call with 5
    // samples cannot lower the source again.
    s.mark_field_extracted("body_alignment");
    EXPECT_EQ(s.sources["body_alignment"], FieldSource::Extracted);
    EXPECT_FALSE(s.sample_counts.contains("body_alignment"));
    s.mark_field_inferred("body_alignment", 5);
    EXPECT_EQ(s.sources["body_alignment"], FieldSource::Extracted);
}

// Lengths go in as twips: 11906 / 1440 * 2.54 gives 21.00 cm and 130 / 20 gives 6.5 points. Font
// sizes are half-points, so 21 is 10.5 points and also gets its Chinese size name, while 20 has
// none. Multiple line spacing counts in 240ths: 300 / 240 is 1.25.
TEST(LearningSummary, ValueForms) {
    EXPECT_EQ(format_cm(11906), "21.00 厘米");
    EXPECT_EQ(format_cm(1440), "2.54 厘米");
    EXPECT_EQ(format_pt(240), "12 磅");
    EXPECT_EQ(format_pt(130), "6.5 磅");
    EXPECT_EQ(format_half_points(21), "五号（10.5 磅）");
    EXPECT_EQ(format_half_points(20), "10 磅");
    EXPECT_EQ(format_half_points(22), "11 磅");
    EXPECT_EQ(format_half_points(24), "小四（12 磅）");
    EXPECT_EQ(format_line_spacing(LineSpacing::exact(560)), "固定 28 磅");
    EXPECT_EQ(format_line_spacing(LineSpacing::multiple(300)), "1.25 倍");
    EXPECT_EQ(format_line_spacing(LineSpacing::multiple(240)), "1 倍");
    // Without presentation: 6 page rows, 45 role rows, 3 body rows.
    StoredStyleProfile p = stored_profile_from_template(*exports::find_word_template("legal_presentation"));
    // With no sources passed in, the rows still appear and report the fallback source.
    const auto r = build_learning_summary(p, {}, {}, "a.docx");
    EXPECT_EQ(r.display.size(), 54u);
    EXPECT_EQ(r.display.at("roles.body.bold").source, FieldSource::Fallback);

    p.schema_version = 2;
    p.presentation = builtin_presentation();
    p.page_number.reset();
    // Only one field has a source and a count here. Both must show up in its display row, and the
    // count also in the learning record kept inside the profile.
    const auto full = build_learning_summary(p, {{"caption.half_point", FieldSource::Inferred}},
                                             {{"caption.half_point", 4}}, "a.docx");
    EXPECT_EQ(full.display.at("header_footer.page_number").value, "无页码域");
    EXPECT_EQ(full.display.at("caption.half_point").value, "小五（9 磅）");
    EXPECT_EQ(full.display.at("caption.half_point").sample_count, 4u);
    EXPECT_EQ(full.display.at("table.border.top").value, "single 12/#263238");
    EXPECT_EQ(full.display.at("toc.levels").value, "1–2 级");
    EXPECT_EQ(full.display.at("cover.title").value, "SimHei，28 磅，#263238，居中");
    EXPECT_EQ(full.display.at("paragraph_spacing.h2.keep_lines").label, "2标题段中不分页");
    EXPECT_EQ(full.display.at("numbering.levels.0").label, "1级编号");
    EXPECT_FALSE(full.display.contains("header.east_asia"));  // no header text style in the built-in layer
    EXPECT_EQ(full.profile.learning->sample_counts.at("caption.half_point"), 4u);
}

TEST(LearningFromSample, PageSetupTheLastSectionWinsAndBadValuesStayFallback) {
    qm::testing::TempDir dir;
    // The landscape section sits in a paragraph and comes first; the section of the body comes
    // last, so the width must be 11906 and not 16838. The negative top margin and the fractional
    // left one are not accepted, yet the right margin beside them is still extracted.
    const std::string two_sections =
        R"(<w:document xmlns:w="w"><w:body><w:p><w:pPr><w:sectPr><w:pgSz w:w="16838" w:h="11906"/></w:sectPr></w:pPr></w:p>)"
        R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="-10" w:right="1701" w:bottom="1417" w:left="1.5"/></w:sectPr></w:body></w:document>)";
    const fs::path path = write_package(dir.path() / "起诉状.docx", {{"word/document.xml", two_sections}});
    auto r = learn_template_from_docx(path, kSampleByteLimit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source_file_name, "起诉状.docx");
    EXPECT_EQ(r->profile.page_width, 11906u);
    EXPECT_EQ(r->profile.margin_right, 1701u);
    EXPECT_EQ(r->sources.at("page.width"), FieldSource::Extracted);
    EXPECT_EQ(r->sources.at("page.margin_top"), FieldSource::Fallback);
    EXPECT_EQ(r->sources.at("page.margin_left"), FieldSource::Fallback);
    // Every learned field has a source entry, including those the sample says nothing about.
    EXPECT_EQ(r->sources.size(), 145u);
    EXPECT_TRUE(r->sample_counts.empty());
    EXPECT_EQ(r->profile.schema_version, 2u);
    EXPECT_FALSE(r->profile.has_trusted_header);
    ASSERT_TRUE(r->profile.learning);
    EXPECT_EQ(r->profile.learning->sources, r->sources);
    EXPECT_EQ(r->display.at("page.width").value, "21.00 厘米");
    EXPECT_EQ(r->display.at("page.width").source, FieldSource::Extracted);
    const core::Json json = learned_template_result_json(*r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    // Comparing vectors fixes the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "sources", "sample_counts", "display", "source_file_name"}));
}

TEST(LearningFromSample, CommandReadsOnlyAGrantedPath) {
    qm::testing::TempDir dir;
    const fs::path path = write_package(dir.path() / "样本.docx", {{"word/document.xml", kDocument}});
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    commands::ManagedState state;
    register_export_templates_commands(table);
    // The same request is sent twice; only the grant made in between differs, so it alone explains
    // the change from refusal to success.
    auto call = [&] {
        return commands::call_command(table, state,
                                      commands::CommandRequest{"learn_export_template",
                                                               commands::CommandPayload::json({{"path", path.string()}}),
                                                               {}});
    };
    auto refused = call();
    ASSERT_TRUE(refused.error());
    // The expected refusal is built from the file name, not from the full path.
    EXPECT_EQ(refused.error()->text(), commands::read_not_granted_text("样本.docx"));
    commands::path_grants().grant_read(path);
    auto learned = call();
    ASSERT_TRUE(learned.json()) << (learned.error() ? learned.error()->text() : "");
    EXPECT_EQ((*learned.json())["profile"]["page_width"], 11906);
    EXPECT_EQ((*learned.json())["display"]["page.margin_top"]["value"], "2.54 厘米");
}

}  // namespace
}  // namespace qm::export_templates
