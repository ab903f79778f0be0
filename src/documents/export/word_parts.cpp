#include "documents/export/word_parts.h"

#include "documents/export/word_docx.h"
#include "foundation/core/trim.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>

namespace qm::exports {
namespace {

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kNsW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
constexpr std::string_view kNsR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
constexpr std::string_view kNsMc = R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")";
constexpr std::string_view kNsW14 = R"(xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml")";
constexpr std::string_view kNsW15 = R"(xmlns:w15="http://schemas.microsoft.com/office/word/2012/wordml")";
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kWordType = "application/vnd.openxmlformats-officedocument.wordprocessingml.";

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", id, kRelType, type, target);
}

std::string override_part(std::string_view part, std::string_view type) {
    return fmt::format(R"(<Override PartName="{}" ContentType="{}{}+xml"/>)", part, kWordType, type);
}

std::string field_runs(std::string_view rpr, std::string_view name) {
    return fmt::format(R"(<w:r>{0}<w:fldChar w:fldCharType="begin"/></w:r>)"
                       R"(<w:r>{0}<w:instrText xml:space="preserve"> {1} </w:instrText></w:r>)"
                       R"(<w:r>{0}<w:fldChar w:fldCharType="separate"/></w:r>)"
                       R"(<w:r>{0}<w:t>1</w:t></w:r><w:r>{0}<w:fldChar w:fldCharType="end"/></w:r>)",
                       rpr, name);
}

std::string text_run(std::string_view rpr, std::string_view text) {
    return fmt::format("<w:r>{}<w:t>{}</w:t></w:r>", rpr, escape_xml_text(text));
}

constexpr std::string_view kFootnoteSpacing = R"(<w:spacing w:after="0" w:line="240" w:lineRule="auto"/>)";

}  // namespace

std::string content_types_xml(PackageParts parts) {
    std::string out(kDecl);
    out += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
           R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
           R"(<Default Extension="xml" ContentType="application/xml"/>)";
    out += override_part("/word/document.xml", "document.main");
    out += override_part("/word/styles.xml", "styles");
    out += override_part("/word/settings.xml", "settings");
    out += override_part("/word/fontTable.xml", "fontTable");
    if (parts.picture) out += R"(<Default Extension="png" ContentType="image/png"/>)";
    if (parts.header) out += override_part("/word/header1.xml", "header");
    if (parts.footer) out += override_part("/word/footer1.xml", "footer");
    out += "</Types>";
    return out;
}

std::string package_rels_xml() {
    return std::string(kDecl) + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
           relationship("rId1", "officeDocument", "word/document.xml") + "</Relationships>";
}

std::expected<void, std::string> add_core_properties(std::vector<std::pair<std::string, std::string>>& parts,
                                                     const DocumentProperties& properties) {
    if (auto ok = check_xml_chars(properties.author, "作者"); !ok) return ok;
    if (auto ok = check_xml_chars(properties.created, "创建时间"); !ok) return ok;
    const auto find = [&](std::string_view name) -> std::string* {
        for (auto& [part, text] : parts)
            if (part == name) return &text;
        return nullptr;
    };
    std::string* types = find("[Content_Types].xml");
    std::string* rels = find("_rels/.rels");
    if (!types || !rels || types->find("</Types>") == std::string::npos ||
        rels->find("</Relationships>") == std::string::npos)
        return std::unexpected(std::string("docx 缺少 [Content_Types].xml 或 _rels/.rels，无法写入文档属性"));
    types->insert(types->rfind("</Types>"),
                  R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)");
    rels->insert(rels->rfind("</Relationships>"),
                 R"(<Relationship Id="rIdCoreProperties" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)");
    const std::string author = escape_xml_text(properties.author);
    const std::string created = escape_xml_text(properties.created);
    std::string core = std::string(kDecl) +
                       R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties")"
                       R"( xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/")"
                       R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";
    core += "<dc:creator>" + author + "</dc:creator>";
    core += "<cp:lastModifiedBy>" + author + "</cp:lastModifiedBy>";
    if (!created.empty()) {
        core += R"(<dcterms:created xsi:type="dcterms:W3CDTF">)" + created + "</dcterms:created>";
        core += R"(<dcterms:modified xsi:type="dcterms:W3CDTF">)" + created + "</dcterms:modified>";
    }
    core += "</cp:coreProperties>";
    parts.emplace_back("docProps/core.xml", std::move(core));
    return {};
}

std::string document_rels_xml(PackageParts parts) {
    std::string out(kDecl);
    out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    out += relationship("rId1", "styles", "styles.xml");
    out += relationship("rId2", "settings", "settings.xml");
    out += relationship("rId3", "fontTable", "fontTable.xml");
    if (parts.header) out += relationship(kHeaderRelId, "header", "header1.xml");
    if (parts.footer) out += relationship(kFooterRelId, "footer", "footer1.xml");
    if (parts.picture) out += relationship(kPictureRelId, "image", "media/image1.png");
    out += "</Relationships>";
    return out;
}

std::string settings_xml(bool update_fields) {
    return fmt::format(R"({}<w:settings {} {} {} {} {} mc:Ignorable="w14 w15"><w:evenAndOddHeaders w:val="false"/>)"
                       R"({}<w:compat><w:compatSetting w:val="15" w:uri="http://schemas.microsoft.com/office/word")"
                       R"( w:name="compatibilityMode"/></w:compat></w:settings>)",
                       kDecl, kNsMc, kNsR, kNsW, kNsW14, kNsW15, update_fields ? R"(<w:updateFields w:val="true"/>)" : "");
}

std::string font_table_xml() {
    return fmt::format(R"({}<w:fonts {} {} {} {} mc:Ignorable="w14"/>)", kDecl, kNsMc, kNsR, kNsW, kNsW14);
}

std::string header_xml_from_lines(const std::vector<std::string>& lines) {
    std::string out = fmt::format("{}<w:hdr {}>", kDecl, kNsW);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        out += fmt::format(
            R"(<w:p><w:pPr>{}<w:spacing w:after="80"/><w:jc w:val="center"/></w:pPr><w:r><w:rPr>)"
            R"(<w:rFonts w:ascii="Times New Roman" w:eastAsia="仿宋_GB2312"/><w:sz w:val="18"/><w:szCs w:val="18"/>)"
            R"(</w:rPr><w:t xml:space="preserve">{}</w:t></w:r></w:p>)",
            last ? R"(<w:pBdr><w:bottom w:val="single" w:sz="6" w:space="4" w:color="808080"/></w:pBdr>)" : "",
            escape_xml_text(lines[i]));
    }
    out += "</w:hdr>";
    return out;
}

std::string footer_xml(const PageNumberStyle& page_number, const PresentationStyle* presentation) {
    std::string rpr;
    std::string_view alignment = "center";
    if (presentation) {
        const PresentationTextStyle& s = presentation->footer_text;
        rpr = fmt::format(R"(<w:rPr><w:rFonts w:ascii="{}" w:eastAsia="{}"/>{}<w:color w:val="{}"/>)"
                          R"(<w:sz w:val="{}"/><w:szCs w:val="{}"/></w:rPr>)",
                          escape_xml_text(s.ascii), escape_xml_text(s.east_asia), s.bold ? "<w:b/><w:bCs/>" : "",
                          escape_xml_text(s.color), s.half_point, s.half_point);
        alignment = alignment_value(s.alignment);
    }
    std::string total;
    if (page_number.include_total) {
        if (!page_number.before_total.empty()) total += text_run(rpr, page_number.before_total);
        total += field_runs(rpr, "NUMPAGES");
        total += text_run(rpr, page_number.after_total);
    }
    return fmt::format(R"({}<w:ftr {}><w:p><w:pPr><w:jc w:val="{}"/></w:pPr>{}{}{}{}</w:p></w:ftr>)", kDecl, kNsW,
                       alignment, text_run(rpr, page_number.before_page), field_runs(rpr, "PAGE"),
                       text_run(rpr, page_number.after_page), total);
}

std::string footnotes_xml(const std::vector<NumberedFootnote>& footnotes, std::string_view east_asia,
                          std::string_view ascii) {
    const std::string fonts =
        fmt::format(R"(<w:rFonts w:ascii="{}" w:eastAsia="{}"/>)", escape_xml_text(ascii), escape_xml_text(east_asia));
    constexpr std::string_view size = R"(<w:sz w:val="18"/><w:szCs w:val="18"/>)";
    std::string out = fmt::format("{}<w:footnotes {} {}>", kDecl, kNsW, kNsR);
    out += fmt::format(R"(<w:footnote w:type="separator" w:id="-1"><w:p><w:pPr>{0}</w:pPr><w:r><w:separator/></w:r>)"
                       R"(</w:p></w:footnote><w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:pPr>{0})"
                       R"(</w:pPr><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>)",
                       kFootnoteSpacing);
    const std::string mark = fmt::format(
        R"(<w:r><w:rPr>{0}{1}<w:vertAlign w:val="superscript"/></w:rPr><w:footnoteRef/></w:r>)"
        R"(<w:r><w:rPr>{0}{1}</w:rPr><w:t xml:space="preserve"> </w:t></w:r>)",
        fonts, size);
    const std::string paragraph_start = fmt::format(R"(<w:p><w:pPr>{}<w:jc w:val="both"/></w:pPr>)", kFootnoteSpacing);
    for (const NumberedFootnote& note : footnotes) {
        out += fmt::format(R"(<w:footnote w:id="{}">)", note.id);
        if (note.paragraphs.empty()) out += paragraph_start + mark + "</w:p>";
        for (std::size_t p = 0; p < note.paragraphs.size(); ++p) {
            out += paragraph_start;
            if (p == 0) out += mark;
            for (const DocxRun& run : note.paragraphs[p]) {
                if (run.text.empty()) continue;
                out += fmt::format(R"(<w:r><w:rPr>{}{}{}{}{}{}</w:rPr><w:t xml:space="preserve">{}</w:t></w:r>)", fonts,
                                   run.bold ? "<w:b/><w:bCs/>" : "", run.italic ? "<w:i/><w:iCs/>" : "",
                                   run.strike ? "<w:strike/>" : "", size,
                                   run.underline ? R"(<w:u w:val="single"/>)" : "", escape_xml_text(run.text));
            }
            out += "</w:p>";
        }
        out += "</w:footnote>";
    }
    out += "</w:footnotes>";
    return out;
}

std::string build_footnotes_part(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
    std::vector<NumberedFootnote> notes;
    notes.reserve(entries.size());
    for (const auto& [id, text] : entries) notes.push_back({id, {{DocxRun{.text = text}}}});
    const RoleStyle& body = base_word_template().role(ParagraphRole::Body);
    return footnotes_xml(notes, body.east_asia, body.ascii);
}

std::string fragment_text(std::string_view xml) {
    pugi::xml_document doc;
    doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata,
                    pugi::encoding_utf8);
    std::string out;
    struct Walker : pugi::xml_tree_walker {
        std::string* out;
        bool for_each(pugi::xml_node& node) override {
            const std::string_view name = node.name();
            if (name == "w:t") out->append(node.text().get());
            else if (name == "w:tab") out->push_back('\t');
            else if (name == "w:br" || name == "w:cr") out->push_back('\n');
            return true;
        }
    } walker;
    walker.out = &out;
    doc.traverse(walker);
    return out;
}

std::string section_properties_xml(const WordTemplate& t, std::optional<std::string_view> header_rel_id,
                                   std::optional<std::string_view> footer_rel_id) {
    std::string out = "<w:sectPr>";
    if (header_rel_id) out += fmt::format(R"(<w:headerReference w:type="default" r:id="{}"/>)", *header_rel_id);
    if (footer_rel_id) out += fmt::format(R"(<w:footerReference w:type="default" r:id="{}"/>)", *footer_rel_id);
    out += fmt::format(R"(<w:pgSz w:w="{}" w:h="{}" w:orient="portrait"/><w:pgMar w:top="{}" w:right="{}")"
                       R"( w:bottom="{}" w:left="{}" w:header="708" w:footer="708" w:gutter="0"/>)"
                       R"(<w:docGrid w:linePitch="360"/></w:sectPr>)",
                       t.page_width, t.page_height, t.margin_top, t.margin_right, t.margin_bottom, t.margin_left);
    return out;
}

std::string section_break_paragraph(const WordTemplate& t) {
    std::string sect = section_properties_xml(t, std::nullopt, std::nullopt);
    sect.replace(0, std::string_view("<w:sectPr>").size(), R"(<w:sectPr><w:type w:val="nextPage"/>)");
    return "<w:p><w:pPr>" + sect + "</w:pPr></w:p>";
}

std::string code_block_paragraph(std::string_view text) {
    std::string out =
        R"(<w:p><w:pPr><w:spacing w:before="120" w:after="120" w:line="360" w:lineRule="auto"/>)"
        R"(<w:ind w:left="280" w:right="280"/><w:jc w:val="left"/><w:shd w:val="clear" w:color="auto" w:fill="F3F4F6"/>)"
        R"(<w:keepLines/></w:pPr>)";
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (!first) out += "<w:r><w:br/></w:r>";
        if (!piece.empty()) {
            out += R"(<w:r><w:rPr><w:rFonts w:ascii="Menlo" w:eastAsia="Songti SC"/><w:sz w:val="24"/>)"
                   R"(<w:szCs w:val="24"/></w:rPr><w:t xml:space="preserve">)" +
                   escape_xml_text(piece) + "</w:t></w:r>";
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += "</w:p>";
    return out;
}

std::string rule_paragraph() {
    return R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="auto"/></w:pBdr></w:pPr></w:p>)";
}

std::string border_elements(std::string_view sides, std::string_view val, std::uint16_t width, std::string_view color) {
    auto named = [&](std::string_view side) {
        std::size_t start = 0;
        while (start <= sides.size()) {
            const std::size_t end = std::min(sides.find(',', start), sides.size());
            const std::string_view item = core::trim(sides.substr(start, end - start), core::is_space_or_tab);
            if (item == side) return true;
            start = end + 1;
        }
        return false;
    };
    std::string out;
    for (std::string_view side : {"top", "left", "bottom", "right"}) {
        if (named(side))
            out += fmt::format(R"(<w:{} w:val="{}" w:sz="{}" w:space="8" w:color="{}"/>)", side, escape_xml_text(val),
                               width, escape_xml_text(color));
    }
    return out;
}

std::string image_paragraph(std::string_view rel_id, std::uint32_t width, std::uint32_t height, std::uint32_t id) {
    const std::uint64_t cx = std::min<std::uint64_t>(std::max<std::uint64_t>(std::uint64_t{width} * 9525, 1), 9777600);
    const std::uint64_t cy = std::max<std::uint64_t>(std::uint64_t{height} * cx / std::max<std::uint32_t>(width, 1), 1);
    return fmt::format(
        R"(<w:p><w:pPr><w:jc w:val="center"/><w:spacing w:after="240"/></w:pPr><w:r><w:drawing>)"
        R"(<wp:inline distT="0" distB="0" distL="0" distR="0"><wp:extent cx="{0}" cy="{1}"/>)"
        R"(<wp:effectExtent l="0" t="0" r="0" b="0"/><wp:docPr id="{3}" name="Picture {3}"/><wp:cNvGraphicFramePr>)"
        R"(<a:graphicFrameLocks xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" noChangeAspect="1"/>)"
        R"(</wp:cNvGraphicFramePr><a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)"
        R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
        R"(<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr>)"
        R"(<pic:cNvPr id="0" name="image{3}.png"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="{2}"/>)"
        R"(<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>)"
        R"(<a:ext cx="{0}" cy="{1}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>)"
        R"(</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)",
        cx, cy, escape_xml_text(rel_id), id);
}

}  // namespace qm::exports
