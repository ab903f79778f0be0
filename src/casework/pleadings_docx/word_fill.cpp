// The Word filling: the template package read entry by entry, its document
// part filled in the XML tree, the package written again in memory.
#include <set>
#include <sstream>

#include <embedded/element_word_templates.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/core/zip_writer.h"
#include "foundation/core/trim.h"
#include "casework/pleadings_docx/pleadings_docx.h"

namespace qm::pleadings_docx {
namespace {

// Finds the value of one key in one row, or null when the row or the key is absent. Null and an
// empty value are different answers, so callers test the pointer. The first key of that name wins,
// and the pointer reaches into the caller's filled data, which must outlive its use.
const std::string* lookup(const ElementValueMap& values, std::string_view row, std::string_view key) {
    auto it = values.find(row);
    if (it == values.end()) return nullptr;
    for (const FilledKey& k : *it->second)
        if (k.key == key) return &k.value;
    return nullptr;
}

// Tells whether `option` is one of the choices in a value that joins them with "@@". Each piece is
// trimmed and must equal the option as a whole: "甲@@ 乙" ticks 甲 and 乙, while "甲乙" ticks neither.
// `option` itself is not trimmed here, so the caller passes it trimmed.
bool value_ticks(const std::string& value, std::string_view option) {
    std::size_t start = 0;
    for (;;) {
        const auto at = value.find("@@", start);
        if (core::trim_copy(std::string_view(value).substr(
                start, at == std::string::npos ? std::string::npos : at - start)) == option)
            return true;
        if (at == std::string::npos) return false;
        start = at + 2;
    }
}

// Every text element under `node`, in document order.
std::vector<pugi::xml_node> text_elements(pugi::xml_node node) {
    std::vector<pugi::xml_node> out;
    for (pugi::xpath_node n : node.select_nodes(".//w:t")) out.push_back(n.node());
    return out;
}

// Writes `text` into an existing text element. "a\nb" leaves "a" in `t` and adds a w:br and a new
// w:t with "b" behind it. Only '\n' splits, so other line ends must be normalised first, as
// fill_element_tokens does.
void set_text(pugi::xml_node t, std::string_view text) {
    // Lines of a value stand in the same run, joined by breaks.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find('\n', start);
        lines.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    // The loop above adds at least one line even for empty text, so lines[0] exists.
    t.text().set(lines[0].c_str());
    // `after` moves on with each inserted node; inserting behind `t` every time would put the
    // lines in reverse order.
    pugi::xml_node after = t;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        after = t.parent().insert_child_after("w:br", after);
        pugi::xml_node next = t.parent().insert_child_after("w:t", after);
        next.append_attribute("xml:space") = "preserve";
        next.text().set(lines[i].c_str());
        after = next;
    }
    // The first line needs the attribute too once the text is split, or spaces at its edges could
    // be lost in Word.
    if (lines.size() > 1 && !t.attribute("xml:space")) t.append_attribute("xml:space") = "preserve";
}

// Fills the tokens in each text element under `node`. A token has to stand whole in one w:t: if
// its closing braces lie in another element, the opening ones stay in place and the final check in
// fill_document_xml fails.
void fill_texts(pugi::xml_node node, const ElementValueMap& values) {
    // The elements are collected before the first change, so the w:t nodes that set_text inserts
    // are not scanned for tokens again.
    for (pugi::xml_node t : text_elements(node)) {
        const std::string before = t.text().get();
        if (before.find("{{") == std::string::npos) continue;
        set_text(t, fill_element_tokens(before, values));
    }
}

// XML readers such as Word may drop spaces at the edges of a text unless xml:space says to keep
// them; runs of two or more spaces are marked as well.
bool needs_preserve(std::string_view piece) {
    return piece.starts_with(' ') || piece.ends_with(' ') || piece.find("  ") != std::string_view::npos;
}

// A run of one text that holds ticked boxes becomes its pieces, each box in
// a run of its own in a font that has the symbol.
void restyle_ticked_boxes(pugi::xml_node body) {
    // The loop below inserts and removes runs, so it works from a list made beforehand.
    std::vector<pugi::xml_node> runs;
    for (pugi::xpath_node n : body.select_nodes(".//w:r")) runs.push_back(n.node());
    for (pugi::xml_node r : runs) {
        pugi::xml_node rpr = r.child("w:rPr");
        pugi::xml_node t = r.child("w:t");
        if (!rpr || !t) continue;
        // Only a run made of exactly one w:rPr and one w:t is rebuilt. Anything else in it, such
        // as the breaks set_text adds for a value of several lines, would be lost when the old run
        // is removed.
        std::size_t children = 0;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) ++children;
        if (children != 2) continue;
        const std::string text = t.text().get();
        if (text.find(kTicked) == std::string::npos) continue;
        pugi::xml_node parent = r.parent();
        std::size_t start = 0;
        bool first = true;
        // Each round adds its runs in front of `r`, which keeps them in reading order. For "A", a
        // box, "B" the first round adds A and the second adds the box and then B. A text that
        // starts with a box has an empty first piece, which gets no run.
        for (;;) {
            const auto at = text.find(kTicked, start);
            const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
            if (!first) {
                pugi::xml_node box = parent.insert_child_before("w:r", r);
                pugi::xml_node fonts = box.append_child("w:rPr").append_child("w:rFonts");
                // Word picks a font slot by the script it assigns to a character, so all four
                // slots name the same font.
                for (const char* a : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"}) fonts.append_attribute(a) = "Segoe UI Symbol";
                box.append_child("w:t").text().set(std::string(kTicked).c_str());
            }
            if (!piece.empty()) {
                pugi::xml_node copy = parent.insert_child_before("w:r", r);
                copy.append_copy(rpr);
                pugi::xml_node pt = copy.append_child("w:t");
                if (needs_preserve(piece)) pt.append_attribute("xml:space") = "preserve";
                pt.text().set(piece.c_str());
            }
            first = false;
            if (at == std::string::npos) break;
            start = at + kTicked.size();
        }
        // The old run was the anchor for the insertions and its properties were the source of the
        // copies, so it goes last.
        parent.remove_child(r);
    }
}

// Takes out bookmark starts and ends together, from a list made first because removal would
// disturb the walk.
void remove_bookmarks(pugi::xml_node node) {
    std::vector<pugi::xml_node> marks;
    for (pugi::xpath_node n : node.select_nodes(".//w:bookmarkStart | .//w:bookmarkEnd")) marks.push_back(n.node());
    for (pugi::xml_node m : marks) m.parent().remove_child(m);
}

// Turns the template's document part into the filled one. Repeated rows are multiplied first, then
// the remaining tokens get their values, then the ticked boxes are restyled, since those exist
// only after filling. Any failure returns an error and no partial text.
std::expected<std::string, std::string> fill_document_xml(const ElementTemplateSchema& schema,
                                                          const FilledDocument& filled, std::string_view xml) {
    std::set<std::string, std::less<>> repeatable;
    for (const auto& s : schema.sections)
        for (const auto& r : s.rows)
            if (r.repeatable) repeatable.insert(r.row_id);
    pugi::xml_document doc;
    // Whitespace-only text is kept because a w:t may hold nothing but a space, which the default
    // parse drops. The declaration is kept so that it is written back as the template has it.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(),
                                        pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata,
                                        pugi::encoding_utf8);
    if (!parsed) return std::unexpected(fmt::format("要素式模板 XML 编码错误: {}", parsed.description()));

    for (const auto& row : filled.rows) {
        // A row with a single instance needs no copying; the general pass further down fills it in
        // place.
        if (!repeatable.contains(row.row_id) || row.instances.size() < 2) continue;
        // The dot closes the row id, so that searching for row "r1" does not hit a token of "r10".
        const std::string token = "{{" + row.row_id + ".";
        pugi::xml_node tr;
        // The first text with a token of this row decides which table row is repeated: the nearest
        // w:tr above it. The search ends there even if no w:tr is found, and that case is reported
        // as an error.
        for (pugi::xml_node t : text_elements(doc)) {
            if (std::string_view(t.text().get()).find(token) == std::string_view::npos) continue;
            for (pugi::xml_node up = t.parent(); up; up = up.parent())
                if (std::string_view(up.name()) == "w:tr") {
                    tr = up;
                    break;
                }
            break;
        }
        if (!tr) return std::unexpected(fmt::format("模板中找不到当事人行 <w:tr>（无 {} token）: {}", token, row.row_id));
        for (std::size_t i = 0; i < row.instances.size(); ++i) {
            // Copies go in front of the untouched template row, so they stand in the order of the
            // instances and each starts with its tokens intact.
            pugi::xml_node copy = tr.parent().insert_copy_before(tr, tr);
            // The map holds this row alone. Tokens of other rows inside the same table row count
            // as missing here and print nothing or an empty box, so a repeated table row should
            // carry tokens of one row id.
            fill_texts(copy, ElementValueMap{{row.row_id, &row.instances[i]}});
            // Bookmark names and ids have to be unique in a Word document, so only the first copy
            // keeps them.
            if (i > 0) remove_bookmarks(copy);
        }
        tr.parent().remove_child(tr);
    }
    // The general pass uses the first instance of every row that has one. For a repeated row this
    // reaches just the tokens outside the table row handled above. If a row id occurs twice in the
    // data, the later entry counts.
    ElementValueMap all;
    for (const auto& row : filled.rows)
        if (!row.instances.empty()) all.insert_or_assign(row.row_id, &row.instances.front());
    fill_texts(doc, all);
    restyle_ticked_boxes(doc);
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | (parsed.encoding == pugi::encoding_utf8 ? 0u : 0u), pugi::encoding_utf8);
    std::string text = out.str();
    // Looks for tokens that could not be filled, such as one that is never closed. User text like
    // "{{x}}" does not trip it, because fill_element_tokens writes it as "{ {x} }".
    if (text.find("{{") != std::string::npos) return std::unexpected(std::string("要素式模板仍有未回填 token"));
    return text;
}

// Owns the open archive and closes it on every return path of fill_element_docx. Discarding fits
// because the template is only read and nothing is to be written back.
struct ZipReader {
    zip_t* archive = nullptr;
    ~ZipReader() {
        if (archive) zip_discard(archive);
    }
};

}  // namespace

// Returns a view of the embedded package, not a copy. An unknown id gives an empty view, which
// fill_element_docx reports as an unknown template.
std::string_view element_word_template(std::string_view template_id) {
    const auto* file = embedded::element_word_templates::find(std::string(template_id) + ".docx");
    return file ? file->bytes : std::string_view();
}

// Replaces "{{row.key}}" by the value and "{{row.key::option}}" by a ticked or empty box. A
// missing value prints nothing, a missing choice prints the empty box, and a token without a dot
// is dropped. Inserted values are not scanned again.
std::string fill_element_tokens(std::string_view text, const ElementValueMap& values) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        const auto close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            // Without closing braces this is plain text. One brace is copied and the scan goes on
            // at the next character, so "{{a" comes out unchanged.
            out += '{';
            pos = open + 1;
            continue;
        }
        const std::string_view body = text.substr(open + 2, close - open - 2);
        pos = close + 2;
        // The first dot ends the row id, so a key may contain dots but a row id may not.
        const auto dot = body.find('.');
        if (dot == std::string_view::npos) continue;
        const std::string_view row = body.substr(0, dot);
        const std::string_view rest = body.substr(dot + 1);
        if (const auto choice = rest.find("::"); choice != std::string_view::npos) {
            // A choice without a name prints nothing: an unlabelled box
            // asks the reader a question no one can answer.
            const std::string option = core::trim_copy(rest.substr(choice + 2));
            if (option.empty()) continue;
            const std::string* value = lookup(values, row, rest.substr(0, choice));
            out += (value && value_ticks(*value, option)) ? kTicked : kEmptyBox;
            continue;
        }
        const std::string* value = lookup(values, row, rest);
        if (!value) continue;
        // A space between doubled braces keeps text typed by a user from looking like a token in
        // the finished document.
        std::string v = core::replace_every(core::replace_every(*value, "{{", "{ {"), "}}", "} }");
        // "\r\n" has to go first; the other way round it would turn into two line breaks.
        v = core::replace_every(v, "\r\n", "\n");
        v = core::replace_every(v, "\r", "\n");
        out += v;
    }
    return out;
}

// Copies the template package entry by entry, in its own order, into a new package in memory and
// changes word/document.xml on the way. Schema and data must name the same template, or values
// would be looked up under another form's row ids.
std::expected<std::string, std::string> fill_element_docx(const ElementTemplateSchema& schema,
                                                          const FilledDocument& filled) {
    if (schema.template_id != filled.template_id)
        return std::unexpected(fmt::format("schema 与数据 template_id 不一致: {} vs {}", schema.template_id, filled.template_id));
    const std::string_view bytes = element_word_template(schema.template_id);
    if (bytes.empty()) return std::unexpected(pleadings::unknown_template_text(schema.template_id));

    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which belongs to the embedded template.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    ZipReader reader;
    if (source) reader.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!reader.archive) {
        // The text is copied before zip_error_fini releases the error it comes from. A failed open
        // leaves the source with the caller, so it is freed here; after a successful open the
        // archive owns it.
        const std::string why = zip_error_strerror(&error);
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return std::unexpected("读取要素式模板失败: " + why);
    }
    zip_error_fini(&error);
    core::MemoryZipWriter writer;
    if (auto opened = writer.open(); !opened) return std::unexpected("写要素式模板部件失败: " + opened.error());
    const zip_int64_t count = zip_get_num_entries(reader.archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw_name = zip_get_name(reader.archive, static_cast<zip_uint64_t>(i), 0);
        if (!raw_name) return std::unexpected(std::string("读取要素式模板部件失败: ") + zip_strerror(reader.archive));
        const std::string name = raw_name;
        // Folder entries have no content to read and are added with an empty body.
        if (name.ends_with('/') || name.ends_with('\\')) {
            if (auto added = writer.add_at_1980(name, {}); !added)
                return std::unexpected("写要素式模板目录失败: " + added.error());
            continue;
        }
        zip_file_t* file = zip_fopen_index(reader.archive, static_cast<zip_uint64_t>(i), 0);
        if (!file) return std::unexpected(std::string("读取要素式模板部件失败: ") + zip_strerror(reader.archive));
        std::string content;
        char buffer[65536];
        zip_int64_t n = 0;
        while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
        // The message belongs to the open entry and is therefore copied before zip_fclose. A
        // negative count is a read error, zero the normal end.
        const std::string read_error = n < 0 ? zip_file_strerror(file) : "";
        zip_fclose(file);
        if (n < 0) return std::unexpected("读取要素式模板内容失败: " + read_error);
        if (name == "word/document.xml") {
            // The XML parser does not check the encoding itself, so broken bytes are stopped
            // before it sees them.
            if (!core::is_valid_utf8(content))
                return std::unexpected(std::string("要素式模板 XML 编码错误: invalid utf-8 sequence"));
            auto xml = fill_document_xml(schema, filled, content);
            if (!xml) return std::unexpected(xml.error());
            content = std::move(*xml);
        }
        if (auto added = writer.add_at_1980(name, std::move(content)); !added)
            return std::unexpected("写要素式模板部件失败: " + added.error());
    }
    auto out = writer.finish();
    if (!out) return std::unexpected("完成要素式 Word 失败: " + out.error());
    return std::move(*out);
}

// Builds the whole package in memory before touching `out_path`, so an unknown template or a
// failed filling leaves an existing file as it was.
std::expected<void, std::string> export_element_filled(std::string_view template_id, const FilledDocument& filled,
                                                       const std::filesystem::path& out_path) {
    auto schema = pleadings::find_element_template_schema(template_id);
    if (!schema) return std::unexpected(pleadings::unknown_template_text(template_id));
    auto bytes = fill_element_docx(*schema, filled);
    if (!bytes) return std::unexpected(bytes.error());
    // The new file is complete and on disk before it takes the place of the
    // old one, so a failure never leaves a half-written or lost document.
    if (auto written = core::atomic_replace_file(out_path, *bytes, core::user_file_mode()); !written)
        return std::unexpected("写出要素式 Word 失败: " + written.error().text());
    return {};
}

}  // namespace qm::pleadings_docx
