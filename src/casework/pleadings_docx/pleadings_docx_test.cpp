/*
 * Tests the built-in Word templates, the filling of their tokens and the export to disk. The fill
 * tests start from a form built without input, put values straight into its row instances, fill it
 * in memory, then unzip the result and search the raw XML of the main document part. Those
 * searches are exact text matches, so attribute order, run boundaries and spacing in the output
 * count as much as the values. The export tests work in temporary folders, and the last one has
 * LibreOffice convert the written files to text.
 */
#include "casework/pleadings_docx/pleadings_docx.h"

#include <sys/wait.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <zip.h>

#include "fs_test_support.h"

namespace qm::pleadings_docx {
namespace {

using pleadings::FilledRow;

// The entries of a package, by name, in archive order.
std::vector<std::pair<std::string, std::string>> entries(std::string_view bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer owned by the caller, so the bytes must outlive the open archive.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    EXPECT_NE(z, nullptr);
    // EXPECT_NE records the failure but does not stop, so this return keeps a null archive out of
    // the loop.
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_file_t* f = zip_fopen_index(z, i, 0);
        std::string content;
        char buf[8192];
        // zip_fread gives 0 at the end and -1 on error, and either ends the loop.
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, n);
        zip_fclose(f);
        out.emplace_back(zip_get_name(z, i, 0), std::move(content));
    }
    // Closes the archive without writing anything back.
    zip_discard(z);
    return out;
}

// Gives an empty string when the package has no main document part, which is why the template test
// asserts that the text is not empty.
std::string document_of(std::string_view bytes) {
    for (auto& [name, content] : entries(bytes))
        if (name == "word/document.xml") return content;
    return {};
}

// Counts without overlap, since the search resumes after the whole match: "aa" in "aaaa" gives 2.
// The searched text must not be empty, or the position would never advance.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

FilledKey key(std::string k, std::string v) { return FilledKey{std::move(k), std::move(v), "", 0.9}; }

// The lookup result is dereferenced unchecked, so the id must be one of a known form.
FilledDocument empty_of(std::string id) {
    return pleadings::build_filled_document(*pleadings::find_element_template_schema(id), {});
}

// Grows the row's instances until index i exists, so asking for index 2 of a row with one instance
// leaves three. It returns null for an unknown row id, and the pointer holds only until the
// instances grow again, so callers assign through it at once.
std::vector<FilledKey>* instance_of(FilledDocument& doc, std::string_view row, std::size_t i = 0) {
    for (auto& r : doc.rows)
        if (r.row_id == row) {
            while (r.instances.size() <= i) r.instances.emplace_back();
            return &r.instances[i];
        }
    return nullptr;
}

// A tick stands in a run of its own, with the symbol font set for all four script slots. The tests
// compare this text byte for byte.
const std::string kTickedRun =
    R"(<w:r><w:rPr><w:rFonts w:ascii="Segoe UI Symbol" w:hAnsi="Segoe UI Symbol" w:eastAsia="Segoe UI Symbol" w:cs="Segoe UI Symbol"/></w:rPr><w:t>☑</w:t></w:r>)";

TEST(ElementWordTemplates, EveryKeyHasItsTokensInOneTableRow) {
    for (const auto& t : pleadings::element_schema_texts()) {
        SCOPED_TRACE(std::string(t.template_id));
        auto schema = pleadings::parse_element_schema(t.json);
        ASSERT_TRUE(schema);
        const std::string xml = document_of(element_word_template(t.template_id));
        ASSERT_FALSE(xml.empty());
        // The table rows in order; each schema row's tokens stand in exactly one.
        std::vector<std::string> rows;
        // Steps on by one character so that the same opening tag is not found again.
        for (auto at = xml.find("<w:tr>"); at != std::string::npos; at = xml.find("<w:tr>", at + 1))
            rows.push_back(xml.substr(at, xml.find("</w:tr>", at) - at));
        for (const auto& s : schema->sections)
            for (const auto& r : s.rows) {
                std::size_t holding = 0;
                // Adds 0 or 1 per table row, however many tokens it holds. The dot after the row
                // id keeps "{{claim_1." from matching a token of claim_10.
                for (const auto& tr : rows) holding += tr.find("{{" + r.row_id + ".") != std::string::npos;
                EXPECT_EQ(holding, 1u) << r.row_id;
                for (const auto& k : r.keys) {
                    // A key without options has one value token; a key with options needs one "::"
                    // token for each option instead.
                    if (k.options.empty()) EXPECT_NE(xml.find("{{" + r.row_id + "." + k.key + "}}"), std::string::npos);
                    for (const auto& o : k.options)
                        EXPECT_NE(xml.find("{{" + r.row_id + "." + k.key + "::" + o + "}}"), std::string::npos) << k.key;
                }
            }
    }
}

TEST(ElementWordFill, PartyRowsRepeatPerParty) {
    FilledDocument doc = empty_of("complaint_private_lending");
    for (std::size_t i = 0; i < 3; ++i) *instance_of(doc, "plaintiff_natural", i) = {key("姓名", "原告" + std::to_string(i + 1))};
    *instance_of(doc, "defendant_natural") = {key("姓名", "被告甲")};
    auto bytes = fill_element_docx(*pleadings::find_element_template_schema("complaint_private_lending"), doc);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string xml = document_of(*bytes);
    const auto first = xml.find("原告1"), second = xml.find("原告2"), third = xml.find("原告3");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The printed label is part of the table row, so three labels show that the whole row was
    // copied for each party.
    EXPECT_EQ(count(xml, "原告（自然人）"), 3u);
    EXPECT_EQ(count(xml, "被告（自然人）"), 1u) << "one instance is filled in place";
    EXPECT_EQ(count(xml, R"(w:name="plaintiff_natural")"), 1u) << "bookmarks only in the first copy";
    EXPECT_LT(xml.find(R"(w:name="plaintiff_natural")"), first);
    EXPECT_EQ(xml.find("{{"), std::string::npos);
}

TEST(ElementWordFill, BoxesAndValues) {
    FilledDocument doc = empty_of("complaint_private_lending");
    *instance_of(doc, "plaintiff_natural") = {key("姓名", "王五 & <赵六>"), key("性别", "女"),
                                               key("住所地（户籍所在地）", "北京市\r\n朝阳区"), key("职务", "经理{{x}}")};
    *instance_of(doc, "claim_3") = {key("选项", "是@@ 解除合同 "), key("具体情况", "  ")};
    *instance_of(doc, "claim_4") = {key("选项", "不是选项")};
    auto bytes = fill_element_docx(*pleadings::find_element_template_schema("complaint_private_lending"), doc);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string xml = document_of(*bytes);
    // Markup characters in a value must be escaped, or the document would no longer be well-formed
    // XML.
    EXPECT_NE(xml.find("王五 &amp; &lt;赵六&gt;"), std::string::npos);
    // 男 keeps an empty box in the run's own font; 女's box stands in its own symbol run.
    EXPECT_NE(xml.find("性别：男□    女</w:t></w:r>" + kTickedRun), std::string::npos) << xml.substr(xml.find("性别"), 600);
    // The CR LF pair becomes a single break, which has to stand between two text elements.
    EXPECT_NE(xml.find("北京市</w:t><w:br/><w:t xml:space=\"preserve\">朝阳区"), std::string::npos);
    EXPECT_NE(xml.find("经理{ {x} }"), std::string::npos);
    // Both chosen options ticked, and no unlabelled box among them.
    const auto claim3 = xml.find("选项：是");
    ASSERT_NE(claim3, std::string::npos);
    const std::string row = xml.substr(claim3, xml.find("</w:p>", claim3) - claim3);
    // "是@@ 解除合同 " splits at "@@" and each part is trimmed, giving two chosen options.
    EXPECT_EQ(count(row, "☑"), 2u) << row;
    EXPECT_NE(row.find(kTickedRun + "<w:r><w:rPr>"), std::string::npos);
    EXPECT_NE(row.find("解除合同"), std::string::npos) << row;
    EXPECT_EQ(count(row, "□"), 1u) << row << "\n only 否 is left unticked";
    // Starts one past the previous match to reach the next row that opens with the same label.
    const auto claim4 = xml.find("选项：是", claim3 + 1);
    const std::string row4 = xml.substr(claim4, xml.find("</w:p>", claim4) - claim4);
    EXPECT_EQ(count(row4, "☑"), 0u) << "a value that is no option ticks nothing";
}

TEST(ElementWordFill, TokensInText) {
    // "@@" separates the chosen options A and B, and the lone CR must come out as a line break.
    // The map keeps only a pointer, so this vector must outlive it.
    std::vector<FilledKey> inst = {key("k", "A@@ B "), key("t", "x\ry")};
    ElementValueMap map{{"r", &inst}};
    struct Case {
        const char* text;
        const char* expected;
    };
    // A value token with no match resolves to nothing, while a choice token with no match still
    // prints an empty box, because the option itself is printed on the form.
    const Case cases[] = {
        // A choice without a name prints no box.
        {"{{r.k::A}}{{r.k::B}}{{r.k::C}}{{r.k::}}{{r.k:: }}", "☑☑□"},
        {"[{{r.t}}]", "[x\ny]"},
        {"{{r.none}}|{{other.k}}|{{nodot}}", "||"},
        {"{{r.k::A", "{{r.k::A"},
        {"{{other.k::A}}", "□"},
    };
    for (const Case& c : cases) EXPECT_EQ(fill_element_tokens(c.text, map), c.expected) << c.text;
}

TEST(ElementWordFill, Refusals) {
    const auto divorce = *pleadings::find_element_template_schema("complaint_divorce");
    EXPECT_EQ(fill_element_docx(divorce, empty_of("complaint_sales")).error(),
              "schema 与数据 template_id 不一致: complaint_divorce vs complaint_sales");
    FilledDocument twice = empty_of("complaint_divorce");
    // Both added entries have two instances and so need the row repeated. Once the first is
    // expanded, no table row holds this row's tokens any more, and the second is refused instead
    // of being dropped silently.
    twice.rows.push_back(FilledRow{"plaintiff_natural", {{key("姓名", "甲")}, {key("姓名", "乙")}}});
    twice.rows.push_back(FilledRow{"plaintiff_natural", {{key("姓名", "丙")}, {key("姓名", "丁")}}});
    EXPECT_EQ(fill_element_docx(divorce, twice).error(),
              "模板中找不到当事人行 <w:tr>（无 {{plaintiff_natural. token）: plaintiff_natural");
}

TEST(ElementWordFill, ThePackageKeepsItsOtherParts) {
    const auto template_entries = entries(element_word_template("complaint_divorce"));
    auto bytes = fill_element_docx(*pleadings::find_element_template_schema("complaint_divorce"), empty_of("complaint_divorce"));
    ASSERT_TRUE(bytes);
    const auto out = entries(*bytes);
    ASSERT_EQ(out.size(), template_entries.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].first, template_entries[i].first);
        // The main document part is the one that filling changes, so only its name and position
        // are compared.
        if (out[i].first != "word/document.xml") EXPECT_EQ(out[i].second, template_entries[i].second) << out[i].first;
    }
}

TEST(ElementWordExport, WritesReplacesAndRefuses) {
    testing::TempDir dir;
    const auto out = dir / "要素式.docx";
    testing::write_file(out, "old");
    FilledDocument doc = empty_of("complaint_sales");
    ASSERT_TRUE(export_element_filled("complaint_sales", doc, out));
    std::ifstream in(out, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "PK" is the signature at the start of a zip file.
    EXPECT_TRUE(written.starts_with("PK")) << "the old file was replaced";
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file is left";
    auto missing = export_element_filled("complaint_sales", doc, dir / "no-such-folder" / "a.docx");
    ASSERT_FALSE(missing);
    // The missing parent folder is reported, not created.
    EXPECT_EQ(missing.error(), "写出要素式 Word 失败: No such file or directory (os error 2)");
    EXPECT_EQ(export_element_filled("nope", doc, out).error(), "未知要素式模板: nope");
    EXPECT_EQ(export_element_filled("complaint_divorce", doc, out).error(),
              "schema 与数据 template_id 不一致: complaint_divorce vs complaint_sales");
}

// Single quotes carry spaces and parentheses, as in the LibreOffice filter name, through the
// shell; an argument must not contain a single quote itself. The result is the raw status from
// system, so callers only compare it with 0.
int run(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += "'" + a + "' ";
    return std::system((line + ">/dev/null 2>&1").c_str());
}

// What we write opens in LibreOffice and reads back with the values.
TEST(ElementWordExport, LibreOfficeReadsEveryFilledForm) {
    if (run({"soffice", "--version"}) != 0) GTEST_SKIP() << "LibreOffice is not installed";
    testing::TempDir dir;
    // A profile inside the temporary folder keeps the run apart from the user's own LibreOffice
    // settings and any open instance.
    std::vector<std::string> args = {"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                                     "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string()};
    std::map<std::string, std::string> expected;
    for (const auto& t : pleadings::element_schema_texts()) {
        const std::string id(t.template_id);
        auto schema = *pleadings::parse_element_schema(t.json);
        FilledDocument doc = pleadings::build_filled_document(schema, {});
        const auto& first = schema.sections[0].rows[0];
        // The number differs per form, and the closing 号 keeps 当事人1号 from matching inside 当事人11号.
        const std::string name = "当事人" + std::to_string(expected.size() + 1) + "号";
        for (auto& r : doc.rows)
            if (r.row_id == first.row_id) r.instances = {{}};
        *instance_of(doc, first.row_id) = {key(first.keys[0].key, name)};
        // Passes the name in as a raw row, so the exported form has gone through the normal
        // building step.
        doc = pleadings::build_filled_document(
            schema, {pleadings::RawFilledRow{first.row_id, {{pleadings::RawFilledKey{first.keys[0].key, name, "", 0.9}}}}});
        const auto path = dir / (id + ".docx");
        ASSERT_TRUE(export_element_filled(id, doc, path)) << id;
        args.push_back(path.string());
        expected[id] = name;
    }
    // One call converts all the files; each output takes the form id as its name, with the
    // extension txt.
    ASSERT_EQ(run(args), 0);
    for (const auto& [id, name] : expected) {
        std::ifstream in(dir / "txt" / (id + ".txt"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(name), std::string::npos) << id;
        // The form's printed title must survive as well as the filled value.
        EXPECT_NE(text.find(pleadings::find_element_template_schema(id)->name), std::string::npos) << id;
        EXPECT_EQ(text.find("{{"), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace qm::pleadings_docx
