/*
 * Finds Word elements by searching the raw text for their tags and reads the text out of single
 * runs. find_xml_element is the base: paragraphs and runs are listed by calling it again from the
 * end of the last hit, so spans come in ascending order and do not overlap. Each run found is then
 * cleaned of references expat could not resolve and fed to a short-lived expat parser, whose
 * callbacks fill the DocxRun through a shared RunReader. Spans and run properties refer to the
 * untouched input, not to the cleaned copy. Header and footer names are parsed separately at the
 * end.
 */
#include "documents/docx_package/word_xml.h"

#include <expat.h>

#include <memory>

namespace qm::docx_package {

namespace {

// What may follow a tag's name. Without this test a search for "w:p" would stop at "w:pPr", and
// one for "w:r" at "w:rPr".
bool is_tag_delimiter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>'; }

// The parser does not process namespaces, so names arrive as written, prefix included. The prefix
// is cut off and not compared: "w:t" becomes "t".
std::string_view local_part(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The characters XML 1.0 allows. NUL, most other control characters, the surrogates D800 to DFFF,
// FFFE and FFFF fall outside.
bool is_xml_char(std::uint64_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-';
}

// The reference starting at `at` (an "&") is one the XML reader resolves by
// itself: one of the five predefined entities or a character reference to a
// character XML allows.
bool is_known_reference(std::string_view ref) {
    if (ref == "&lt;" || ref == "&gt;" || ref == "&amp;" || ref == "&apos;" || ref == "&quot;") return true;
    // "&#1;" is the shortest character reference, and the size check also makes ref[2] below
    // valid.
    if (ref.size() < 4 || ref[1] != '#') return false;
    const bool hex = ref[2] == 'x';
    // Cuts off "&#x" or "&#" in front and ";" behind: "&#x4E00;" has 8 characters, and 8 - 4
    // leaves "4E00"; "&#20108;" leaves 8 - 3 = 5 digits. "&#x;" leaves none and is refused.
    const std::string_view digits = ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3));
    // Eight digits are at most FFFFFFFF, so the 64-bit value cannot overflow. Longer forms count
    // as unknown even when they are padded with zeros.
    if (digits.empty() || digits.size() > 8) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        // Stays -1 for anything that is no digit of the base in use. "&#X41;" ends here as well: a
        // capital X does not switch to hex and is no decimal digit.
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    }
    return is_xml_char(value);
}

// Other entities and bad character references stand for nothing we can
// show: they are taken out before the run is read, and the run marked as
// not plain, so that one of them does not end the run's reading.
std::string drop_unknown_references(std::string_view xml, bool& plain) {
    std::string out;
    // Text is copied or left out but never added, so the result fits in this reservation.
    out.reserve(xml.size());
    std::size_t at = 0;
    while (at < xml.size()) {
        const auto amp = xml.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(xml.substr(at));
            break;
        }
        out.append(xml.substr(at, amp - at));
        std::size_t end = amp + 1;
        // "#" is no name character and has to be stepped over for the scan to reach the digits.
        if (end < xml.size() && xml[end] == '#') ++end;
        while (end < xml.size() && is_name_char(xml[end])) ++end;
        // For "a&nbsp;b" the reference runs from "&" to ";" and is dropped, leaving "ab" and
        // `plain` false. "&;" has nothing between the two and is treated as a bare ampersand.
        if (end < xml.size() && xml[end] == ';' && end > amp + 1) {
            const std::string_view ref = xml.substr(amp, end + 1 - amp);
            if (is_known_reference(ref)) out.append(ref);
            else plain = false;
            at = end + 1;
        } else {
            // Not a reference at all; the reader reports it as broken XML.
            out.push_back('&');
            at = amp + 1;
        }
    }
    return out;
}

// State shared by the expat callbacks during one run. `xml` must be the very text given to
// XML_Parse, because expat's byte positions are used as offsets into it. The parser and the run
// are borrowed, not owned.
struct RunReader {
    std::string_view xml;
    XML_Parser parser = nullptr;
    DocxRun* run = nullptr;
    int properties_depth = 0;
    bool text_open = false;
    bool in_cdata = false;

    // Expat reports "<w:tab/>" and "<w:tab></w:tab>" with the same pair of start and end events.
    // Looking at the tag's source bytes is what tells them apart; without a usable position the
    // tag counts as not empty.
    bool empty_tag() const {
        const auto index = XML_GetCurrentByteIndex(parser);
        const int count = XML_GetCurrentByteCount(parser);
        if (index < 0 || count < 2) return false;
        const std::string_view tag = xml.substr(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
        return tag.ends_with("/>");
    }
};

void XMLCALL on_run_start(void* data, const XML_Char* raw, const XML_Char**) {
    auto& r = *static_cast<RunReader*>(data);
    const std::string_view name = local_part(raw);
    const bool empty = r.empty_tag();
    // Elements inside run properties are formatting, so they neither add text nor affect `plain`.
    if (r.properties_depth > 0) {
        if (name == "rPr" && !empty) ++r.properties_depth;
        return;
    }
    if (empty) {
        if (name == "t" || name == "rPr") return;
        // Attributes are not looked at: a w:br of whatever type gives one line feed.
        if (name == "tab") r.run->text.push_back('\t');
        else if (name == "br") r.run->text.push_back('\n');
        else r.run->plain = false;
        return;
    }
    // An unexpected element clears `plain` but reading goes on, so text in a later w:t is still
    // collected. "delText" and "instrText" are not "t", which is why their content never gets in.
    if (name == "rPr") ++r.properties_depth;
    else if (name == "t") r.text_open = true;
    else if (name != "r") r.run->plain = false;
}

void XMLCALL on_run_end(void* data, const XML_Char* raw) {
    auto& r = *static_cast<RunReader*>(data);
    const std::string_view name = local_part(raw);
    // Expat sends an end event for self-closing tags too. An empty w:rPr outside other properties
    // was not counted at its start, and the test for a positive depth keeps the counter from
    // dropping below zero here.
    if (name == "rPr" && r.properties_depth > 0) {
        --r.properties_depth;
        return;
    }
    if (r.properties_depth == 0 && name == "t") r.text_open = false;
}

void XMLCALL on_run_text(void* data, const XML_Char* text, int length) {
    auto& r = *static_cast<RunReader*>(data);
    // Expat may deliver one stretch of text in several calls and does not terminate it with a NUL,
    // hence the append with a length. References are already resolved at this point.
    if (r.text_open && !r.in_cdata && r.properties_depth == 0) r.run->text.append(text, static_cast<std::size_t>(length));
}

// No document type may define entities for a run.
void XMLCALL on_run_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<RunReader*>(data)->parser, XML_FALSE);
}

struct ParserCloser {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

void read_run(std::string_view run_xml, DocxRun& run) {
    const std::string xml = drop_unknown_references(run_xml, run.plain);
    // A parser without namespace support is needed: a run cut out of its document carries no
    // declaration for the "w" prefix, which a namespace-aware parser would reject. If none can be
    // created, the run keeps its empty text.
    std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return;
    // `xml`, the parser and this reader are all local. The callbacks run inside XML_Parse, so the
    // pointers handed to expat are valid whenever they are used.
    RunReader reader{xml, parser.get(), &run};
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), on_run_start, on_run_end);
    XML_SetCharacterDataHandler(parser.get(), on_run_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_run_doctype);
    // CDATA sections come through the character handler too; they are no
    // run text, so they are fenced off.
    XML_SetCdataSectionHandler(
        parser.get(), [](void* data) { static_cast<RunReader*>(data)->in_cdata = true; },
        [](void* data) { static_cast<RunReader*>(data)->in_cdata = false; });
    // An error ends the reading; what was read stays.
    XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
}

}  // namespace

std::optional<XmlSpan> find_xml_element(std::string_view xml, std::string_view name, std::size_t from) {
    const std::string open = "<" + std::string(name);
    std::size_t at = from;
    while (at <= xml.size()) {
        const auto found = xml.find(open, at);
        if (found == std::string_view::npos) return std::nullopt;
        const std::size_t after = found + open.size();
        if (after >= xml.size()) return std::nullopt;
        // In "<w:pPr/><w:p>a</w:p>" the first hit for "w:p" is followed by "P", so the search
        // resumes at 4. The next hit is at 8, its closing tag starts at 14, and the span is [8,
        // 20).
        if (!is_tag_delimiter(xml[after])) {
            at = after;
            continue;
        }
        const auto close = xml.find('>', after);
        if (close == std::string_view::npos) return std::nullopt;
        // `close` lies at least one character behind "<", so looking one back stays inside the
        // text.
        if (xml[close - 1] == '/') return XmlSpan{found, close + 1};
        const std::string closing = "</" + std::string(name) + ">";
        const auto end = xml.find(closing, close + 1);
        // An element that is never closed ends the search without a result; later elements of that
        // name are not tried. The listing functions stop there as well.
        if (end == std::string_view::npos) return std::nullopt;
        return XmlSpan{found, end + closing.size()};
    }
    return std::nullopt;
}

std::vector<XmlSpan> list_paragraph_ranges(std::string_view xml) {
    std::vector<XmlSpan> out;
    std::size_t at = 0;
    while (auto span = find_xml_element(xml, "w:p", at)) {
        out.push_back(*span);
        // A span is never empty, so each round moves forward and the loop ends.
        at = span->end;
    }
    return out;
}

std::vector<DocxRun> parse_paragraph_runs(std::string_view paragraph_xml) {
    std::vector<DocxRun> out;
    std::size_t at = 0;
    while (auto span = find_xml_element(paragraph_xml, "w:r", at)) {
        DocxRun run;
        // Positions count from the start of the paragraph's XML, so a caller working on the whole
        // document has to add the paragraph's own start.
        run.start = span->start;
        run.end = span->end;
        const std::string_view run_xml = paragraph_xml.substr(span->start, span->end - span->start);
        read_run(run_xml, run);
        // Cut from the original run text, so references that were dropped for reading are still in
        // it.
        if (auto properties = find_xml_element(run_xml, "w:rPr", 0))
            run.rpr_xml = std::string(run_xml.substr(properties->start, properties->end - properties->start));
        out.push_back(std::move(run));
        at = span->end;
    }
    return out;
}

std::string paragraph_plain_text(std::string_view paragraph_xml) {
    std::string out;
    for (const DocxRun& run : parse_paragraph_runs(paragraph_xml)) out += run.text;
    return out;
}

std::optional<HeaderFooterStem> parse_header_footer_stem(std::string_view stem) {
    HeaderFooterStem out;
    std::string_view digits;
    if (stem.starts_with("header")) {
        out.kind = StoryPartKind::header;
        digits = stem.substr(6);
    } else if (stem.starts_with("footer")) {
        out.kind = StoryPartKind::footer;
        digits = stem.substr(6);
    } else {
        return std::nullopt;
    }
    // At most two digits, so the number stays within 0 to 99 and cannot overflow. "footer07" gives
    // 0 * 10 + 7 = 7; the leading zero is not kept.
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        out.number = out.number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return out;
}

std::optional<std::string> parse_header_footer_part_name(std::string_view part_name) {
    if (!part_name.starts_with("word/") || !part_name.ends_with(".xml")) return std::nullopt;
    // 5 for "word/" and 4 for ".xml": "word/header3.xml" has 16 characters, and 16 - 9 = 7 gives
    // "header3". The two affixes cannot overlap, so the shortest name to get here is "word/.xml",
    // which leaves an empty stem.
    const std::string_view stem = part_name.substr(5, part_name.size() - 9);
    if (!parse_header_footer_stem(stem)) return std::nullopt;
    return std::string(stem);
}

}  // namespace qm::docx_package
