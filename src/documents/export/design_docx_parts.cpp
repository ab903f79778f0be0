// The parts of the designed Word package that do not depend on the page
// frame (styles, settings, font table, footnotes), the content types and
// relationships that declare what a package holds, and the archive: zipped
// in memory in a fixed order and opened again to be checked.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "foundation/core/zip_writer.h"
#include "documents/export/design_docx.h"
#include "documents/export/word_docx.h"
#include "documents/export/word_parts.h"
#include "documents/export_design/pictures.h"

namespace qm::exports {

using namespace export_design;

namespace {

// Builds package parts as XML strings, then zips them and reads the result back. Pictures are
// collected first, because their relationship ids and file names are fixed at that point and later
// reused by the relationships part and the media entries. The optional members of DesignDocxParts
// decide what is declared, related and stored, so the content types, relationships and archive
// entries must test the same members. Zipping ends in the verification step, and a failure at any
// stage returns an error text instead of archive bytes.
constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kNsW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
constexpr std::string_view kWordType = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string override_part(std::string_view part, std::string_view kind) {
    return fmt::format(R"(<Override PartName="{}" ContentType="{}{}+xml"/>)", part, kWordType, kind);
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", docx_escape_text(id), kRelType, type,
                       docx_escape_text(target));
}

// Leaves the text unchanged when the pattern is absent. The callers use it to slip an element in
// just before a closing tag, by replacing that tag with the element plus the tag.
void replace_first(std::string& text, std::string_view what, std::string_view with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

// Returns pointers into the given vector, so it must outlive the result and not be resized
// meanwhile. The order is by bytes, not by number: image10.png comes before image2.png. The
// relationships and the media entries both use it, which keeps their order the same.
std::vector<const DesignDocxImage*> images_by_file_name(const std::vector<DesignDocxImage>& images) {
    std::vector<const DesignDocxImage*> sorted;
    for (const DesignDocxImage& image : images) sorted.push_back(&image);
    std::sort(sorted.begin(), sorted.end(),
              [](const DesignDocxImage* a, const DesignDocxImage* b) { return a->file_name < b->file_name; });
    return sorted;
}

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    // The caller must have checked that four bytes exist from this offset. The cast to unsigned
    // char stops bytes of 0x80 and above from being sign-extended and overwriting the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

}  // namespace

// ---- Styles, settings, font table, footnotes --------------------------------

std::string docx_styles_part(const DesignSpec& d) {
    std::string out = fmt::format("{}<w:styles {}><w:docDefaults><w:rPrDefault/><w:pPrDefault/></w:docDefaults>",
                                  kXmlDeclaration, kNsW);
    // Normal carries the body text's spacing, font and size. Every style written below is based on
    // it, so a change here reaches any property those styles leave out.
    const StyleSpec body = docx_style_or(d, "正文", docx_empty_style());
    DocxPpr normal;
    normal.spacing = docx_spacing(body.space_before_pt, body.space_after_pt, body.line, false);
    out += R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/>)" +
           docx_ppr(normal) + docx_run_properties(d, body) + "</w:style>";
    // Doubles as the position of the right-aligned tab stop for styles with toc_dot_tab, so page
    // numbers end at the right margin.
    const std::int64_t width = docx_text_width(d);
    // std::map iterates in byte order of the UTF-8 role names.
    for (const auto& [role, s] : d.styles) {
        // An explicit Word id wins. Otherwise the id comes from docx_style_id, the same function
        // that paragraphs use for their w:pStyle, and the two must agree for a paragraph to find
        // its style.
        const std::string id = s.word_style_id.empty() ? docx_style_id(role) : s.word_style_id;
        std::string name = s.word_name;
        if (name.empty()) {
            // Word knows its built-in headings by these lowercase English names. Any other role
            // without a name of its own shows its role name in Word.
            if (role == "标题 1") name = "heading 1";
            else if (role == "标题 2") name = "heading 2";
            else if (role == "标题 3") name = "heading 3";
            else name = role;
        }
        DocxPpr p;
        p.keep_next = docx_keep_with_next(s);
        p.page_break_before = s.page_break_before;
        p.border = docx_style_bottom_border(d, s);
        p.shading = docx_shading(d, s);
        if (s.toc_dot_tab) p.tabs = fmt::format(R"(<w:tabs><w:tab w:val="right" w:leader="dot" w:pos="{}"/></w:tabs>)", width);
        p.spacing = docx_spacing(s.space_before_pt, s.space_after_pt, s.line, false);
        p.indentation = docx_indentation(s);
        p.jc = std::string(docx_jc_value(s.align));
        p.outline_level = s.outline_level;
        // A style that brings its own Word id is written without the customStyle flag, while ids
        // derived from the role name are marked as custom.
        out += fmt::format(R"(<w:style w:type="paragraph"{} w:styleId="{}"><w:name w:val="{}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/>)",
                           s.word_style_id.empty() ? R"( w:customStyle="1")" : "", docx_escape_text(id),
                           docx_escape_text(name));
        out += docx_ppr(p) + docx_run_properties(d, s) + "</w:style>";
    }
    out += "</w:styles>";
    return out;
}

std::string docx_settings_part(bool table_of_contents, bool footnotes) {
    std::string out(kXmlDeclaration);
    out += R"(<w:settings xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
           R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )";
    out += kNsW;
    out += R"( xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml" mc:Ignorable="w14">)";
    out += R"(<w:evenAndOddHeaders w:val="false"/>)";
    // Asks Word to refresh fields when the document is opened, which fills in the page numbers of
    // a contents field.
    if (table_of_contents) out += R"(<w:updateFields w:val="true"/>)";
    // Ids -1 and 0 are the separator and continuation separator that docx_footnotes_part writes.
    // They may be named here only when that part exists, hence the flag.
    if (footnotes) out += R"(<w:footnotePr><w:footnote w:id="-1"/><w:footnote w:id="0"/></w:footnotePr>)";
    out += R"(<w:compat><w:compatSetting w:val="15" w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word"/></w:compat>)";
    out += "</w:settings>";
    return out;
}

std::string docx_font_table_part() { return fmt::format("{}<w:fonts {}/>", kXmlDeclaration, kNsW); }

std::string docx_footnotes_part(const DesignSpec& d, const std::vector<IrFootnote>& footnotes) {
    // A copy, so the footnote size, weight and spacing set below do not reach the body style in
    // the design.
    StyleSpec style = docx_style_or(d, "正文", docx_empty_style());
    style.size_pt = 9;
    style.bold = false;
    style.char_spacing_pt = 0;
    const std::string rpr = docx_run_properties(d, style);
    std::string ref_rpr = rpr;
    // The reference mark takes the note's own run properties plus superscript. vertAlign goes just
    // before the closing tag because it must follow the size elements in w:rPr.
    replace_first(ref_rpr, "</w:rPr>", R"(<w:vertAlign w:val="superscript"/></w:rPr>)");
    const std::string ppr = fmt::format(
        R"(<w:pPr><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/><w:jc w:val="{}"/></w:pPr>)",
        docx_jc_value(style.align));
    std::string out = fmt::format(
        "{}<w:footnotes {} "
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<w:footnote w:type="separator" w:id="-1"><w:p><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:r><w:separator/></w:r></w:p></w:footnote>)"
        R"(<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>)",
        kXmlDeclaration, kNsW);
    // Static so that the conditional below has two lvalues of one type and binds a reference
    // instead of copying the inlines.
    static const IrInlines kNoInlines;
    for (const IrFootnote& note : footnotes) {
        // The body text writes this same number into its w:footnoteReference, and that is the only
        // link between the reference and its note.
        out += fmt::format(R"(<w:footnote w:id="{}">)", note.number);
        // A note without content still gets one paragraph, since a w:footnote needs block content
        // and the reference mark needs a place to stand.
        const std::size_t paragraphs = std::max<std::size_t>(note.content.size(), 1);
        for (std::size_t i = 0; i < paragraphs; ++i) {
            out += "<w:p>" + ppr;
            // Only the first paragraph repeats the note's number, followed by a space in normal
            // height. Later paragraphs of the same note start directly with their text.
            if (i == 0)
                out += "<w:r>" + ref_rpr + "<w:footnoteRef/></w:r><w:r>" + rpr + R"(<w:t xml:space="preserve"> </w:t></w:r>)";
            docx_inline_runs(d, style, note.content.empty() ? kNoInlines : note.content[i], false, false, out);
            out += "</w:p>";
        }
        out += "</w:footnote>";
    }
    out += "</w:footnotes>";
    return out;
}

// ---- Pictures -----------------------------------------------------------------

std::optional<std::pair<std::uint32_t, std::uint32_t>> docx_png_size(std::string_view bytes) {
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    // 24 bytes cover all that is read here: 8 of signature, 4 of chunk length, 4 of chunk type at
    // offset 12, then width at 16 and height at 20. The size test comes first because the reads
    // below do no bounds checks.
    if (bytes.size() < 24 || !bytes.starts_with(kSignature) || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    const std::uint32_t w = big_endian_32(bytes, 16), h = big_endian_32(bytes, 20);
    // A zero dimension or one above 20000 pixels counts as no usable size, and collect_docx_images
    // then leaves the picture out.
    if (w < 1 || w > 20000 || h < 1 || h > 20000) return std::nullopt;
    return std::pair{w, h};
}

std::vector<DesignDocxImage> collect_docx_images(const IdentityContext& identity, const IrBlocks& blocks) {
    std::vector<DesignDocxImage> images;
    for (const std::string& reference : document_image_names(identity, blocks)) {
        // A reference that cannot be resolved, or whose bytes are not an acceptable PNG, is
        // skipped without an error. It gets no entry in the result, so it has no relationship id
        // either.
        std::optional<std::string> bytes = resolve_image_bytes(identity, reference);
        if (!bytes) continue;
        const auto size = docx_png_size(*bytes);
        if (!size) continue;
        // Counts accepted pictures, not references, so skipped ones leave no gaps. The first
        // becomes rId6 and image1.png, because rId1 to rId5 belong to the fixed parts in
        // docx_document_rels_part.
        const std::size_t n = images.size();
        images.push_back(DesignDocxImage{.reference = reference,
                                         .rel_id = "rId" + std::to_string(n + 6),
                                         .file_name = "image" + std::to_string(n + 1) + ".png",
                                         .png = std::move(*bytes),
                                         .width = size->first,
                                         .height = size->second});
    }
    return images;
}

// ---- Declarations -------------------------------------------------------------

std::string docx_content_types_part(const DesignDocxParts& parts) {
    std::string out(kXmlDeclaration);
    out += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
           R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
           R"(<Default Extension="xml" ContentType="application/xml"/>)";
    // One default by extension covers the media files, so pictures need no override of their own.
    // It is left out when there are none.
    if (!parts.images.empty()) out += R"(<Default Extension="png" ContentType="image/png"/>)";
    out += override_part("/word/document.xml", "document.main");
    out += override_part("/word/styles.xml", "styles");
    out += override_part("/word/settings.xml", "settings");
    out += override_part("/word/fontTable.xml", "fontTable");
    if (parts.header1) out += override_part("/word/header1.xml", "header");
    if (parts.footer1) out += override_part("/word/footer1.xml", "footer");
    if (parts.footnotes) out += override_part("/word/footnotes.xml", "footnotes");
    out += "</Types>";
    // The text holds a single closing tag, so each insertion lands at the end of the list: the
    // contents footer first, then the comments.
    if (parts.footer2) replace_first(out, "</Types>", override_part("/word/footer2.xml", "footer") + "</Types>");
    if (parts.comments) replace_first(out, "</Types>", override_part("/word/comments.xml", "comments") + "</Types>");
    return out;
}

std::string docx_document_rels_part(const DesignDocxParts& parts) {
    std::string out(kXmlDeclaration);
    out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    out += relationship("rId1", "styles", "styles.xml");
    out += relationship("rId2", "settings", "settings.xml");
    out += relationship("rId3", "fontTable", "fontTable.xml");
    // rId4 and rId5 stay reserved even when there is no header or footer, so picture ids never
    // depend on them. Footnotes, the contents footer and comments use worded ids, which cannot
    // collide with the numbered pictures.
    if (parts.header1) out += relationship("rId4", "header", "header1.xml");
    if (parts.footer1) out += relationship("rId5", "footer", "footer1.xml");
    if (parts.footnotes) out += relationship("rIdFootnotes", "footnotes", "footnotes.xml");
    for (const DesignDocxImage* image : images_by_file_name(parts.images))
        out += relationship(image->rel_id, "image", "media/" + image->file_name);
    out += "</Relationships>";
    if (parts.footer2)
        replace_first(out, "</Relationships>", relationship("rIdTocFooter", "footer", "footer2.xml") + "</Relationships>");
    if (parts.comments)
        replace_first(out, "</Relationships>", relationship("rIdComments", "comments", "comments.xml") + "</Relationships>");
    return out;
}

// ---- Archive ------------------------------------------------------------------

std::expected<std::string, std::string> zip_design_docx(DesignDocxParts parts) {
    // Remembered for the final check, which compares the finished archive with what was asked for.
    const bool comments = parts.comments.has_value();
    std::vector<std::pair<std::string, std::string>> entries;
    // Both declaration parts are generated from parts itself, so they list exactly the optional
    // parts that are appended below.
    entries.emplace_back("[Content_Types].xml", docx_content_types_part(parts));
    entries.emplace_back("_rels/.rels", package_rels_xml());
    entries.emplace_back("word/_rels/document.xml.rels", docx_document_rels_part(parts));
    entries.emplace_back("word/styles.xml", std::move(parts.styles));
    entries.emplace_back("word/settings.xml", std::move(parts.settings));
    entries.emplace_back("word/fontTable.xml", docx_font_table_part());
    entries.emplace_back("word/document.xml", std::move(parts.document));
    if (parts.header1) entries.emplace_back("word/header1.xml", std::move(*parts.header1));
    if (parts.footer1) entries.emplace_back("word/footer1.xml", std::move(*parts.footer1));
    if (parts.footer2) entries.emplace_back("word/footer2.xml", std::move(*parts.footer2));
    if (parts.footnotes) entries.emplace_back("word/footnotes.xml", std::move(*parts.footnotes));
    if (parts.comments) entries.emplace_back("word/comments.xml", std::move(*parts.comments));
    // The picture is reached through a pointer to const, so its bytes are copied here while the
    // XML parts are moved.
    for (const DesignDocxImage* image : images_by_file_name(parts.images))
        entries.emplace_back("word/media/" + image->file_name, image->png);
    // Runs after the other entries are listed and before anything is zipped, because it works on
    // the complete list.
    if (parts.properties)
        if (auto ok = add_core_properties(entries, *parts.properties); !ok) return std::unexpected(ok.error());

    core::MemoryZipWriter zip;
    if (auto opened = zip.open(); !opened) return std::unexpected("zip start_file [Content_Types].xml 失败:" + opened.error());
    for (auto& [name, bytes] : entries)
        if (auto added = zip.add_at_1980(name, std::move(bytes)); !added)
            return std::unexpected("zip start_file " + name + " 失败:" + added.error());
    auto archive = zip.finish();
    if (!archive) return std::unexpected("zip finish 失败:" + archive.error());
    // The archive leaves this function only if it can be opened again and its comment parts agree
    // with each other.
    if (auto ok = verify_design_docx_package(*archive, comments); !ok) return std::unexpected(ok.error());
    return std::move(*archive);
}

std::expected<void, std::string> verify_design_docx_package(std::string_view bytes, bool comments_expected) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. The source only refers to the bytes, so they must
    // stay alive until the archive is discarded.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* raw = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    if (!raw) {
        // The message is copied into a string before zip_error_fini, which may release the memory
        // it points to.
        std::string text = zip_error_strerror(&error);
        // zip_open_from_source takes over the source only when it succeeds. After a failure it
        // still belongs to this function and has to be freed here.
        if (src) zip_source_free(src);
        zip_error_fini(&error);
        return std::unexpected("docx ZIP 无效:" + text);
    }
    zip_error_fini(&error);
    // Discarding closes the archive without trying to write anything back, on every return path
    // below.
    const std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, &zip_discard);

    // Nothing when the part is missing; an error text when it cannot be read.
    const auto read_part = [&](const char* name) -> std::expected<std::optional<std::string>, std::string> {
        if (zip_name_locate(archive.get(), name, 0) < 0) return std::nullopt;
        auto text = read_docx_part(bytes, name);
        if (!text) return std::unexpected(fmt::format("读取 docx 部件 {} 失败:{}", name, text.error()));
        return std::optional(std::move(*text));
    };
    auto document = read_part("word/document.xml");
    if (!document) return std::unexpected(document.error());
    // Two levels are tested: the outer one for a read error, handled above, and the inner one for
    // a part that is not in the archive.
    if (!*document) return std::unexpected(std::string("docx 缺少 word/document.xml"));
    auto types = read_part("[Content_Types].xml");
    if (!types) return std::unexpected(types.error());
    if (!*types) return std::unexpected(std::string("docx 缺少 [Content_Types].xml"));
    auto rels = read_part("word/_rels/document.xml.rels");
    if (!rels) return std::unexpected(rels.error());
    if (!*rels) return std::unexpected(std::string("docx 缺少 document.xml.rels"));
    // A missing comments part is no error at this point. The empty optional goes on to the
    // consistency check together with the flag that says whether one was expected.
    auto comments = read_part("word/comments.xml");
    if (!comments) return std::unexpected(comments.error());
    return check_comments_consistency(**document, *comments, **types, **rels, comments_expected);
}

}  // namespace qm::exports
