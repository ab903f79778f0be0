/*
 * Drives expat over one in-memory XML part and passes its events to the caller's handlers. The C
 * callbacks share a Walk through expat's user data; it gathers text, remembers which open tags
 * were empty elements and carries out a handler's request to stop. Text is held back until the
 * next tag, so it reaches its handler before the event that follows it.
 */
#include "case/extraction/xml_reader.h"

#include <expat.h>
#include <fmt/format.h>

#include <memory>

namespace qm::extraction {

// "x:row" gives "row"; a name without a colon comes back whole. The result points into the
// argument.
std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view XmlAttribute::local() const { return local_name(name); }

namespace {

// Per-walk state. expat may split one run of text over several calls, so pending_text joins the
// pieces. empties holds one flag per open element, because expat's end callback doesn't tell an
// empty-element tag from a normal end.
struct Walk {
    XML_Parser parser = nullptr;
    std::string_view bytes;
    XmlEvents* events = nullptr;
    std::vector<bool> empties;
    bool doctype = false;
    std::string pending_text;

    void flush_text() {
        if (pending_text.empty()) return;
        if (events->text) events->text(pending_text);
        pending_text.clear();
        check_stop();
    }
    // XML_FALSE makes the stop final. expat may still deliver a callback afterwards, which is why
    // the callbacks test stop again.
    void check_stop() {
        if (events->stop) XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* w = static_cast<Walk*>(data);
    w->flush_text();
    if (w->events->stop) return;
    // The tag's own bytes tell an empty-element tag from a start tag.
    const XML_Index at = XML_GetCurrentByteIndex(w->parser);
    const int count = XML_GetCurrentByteCount(w->parser);
    bool empty = false;
    // In a tag like c r="A1" closed by "/>", the byte before the last is the slash; in a plain
    // start tag it can't be. The offsets fit bytes only because the whole part is parsed in one
    // call.
    if (at >= 0 && count >= 2 && static_cast<std::size_t>(at) + count <= w->bytes.size())
        empty = w->bytes[static_cast<std::size_t>(at) + count - 2] == '/';
    w->empties.push_back(empty);
    std::vector<XmlAttribute> attrs;
    // atts alternates names and values up to a null. The views point at expat's memory and hold
    // only during the callback, so handlers must copy what they keep.
    for (int i = 0; atts[i] != nullptr; i += 2) attrs.push_back({atts[i], atts[i + 1]});
    if (w->events->start) w->events->start(local_name(name), attrs, empty);
    w->check_stop();
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto* w = static_cast<Walk*>(data);
    // Delivers the text before the end event; a handler that clears a flag at the end tag would
    // otherwise lose it.
    w->flush_text();
    if (w->events->stop) return;
    bool empty = false;
    if (!w->empties.empty()) {
        empty = w->empties.back();
        w->empties.pop_back();
    }
    if (w->events->end) w->events->end(local_name(name), empty);
    w->check_stop();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* w = static_cast<Walk*>(data);
    if (w->events->stop) return;
    w->pending_text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* w = static_cast<Walk*>(data);
    w->doctype = true;
    XML_StopParser(w->parser, XML_FALSE);
}

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

std::expected<void, std::string> walk_xml(std::string_view bytes, XmlEvents& events) {
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return std::unexpected(std::string("XML 解析器创建失败"));
    Walk w;
    w.parser = parser.get();
    w.bytes = bytes;
    w.events = &events;
    XML_SetUserData(parser.get(), &w);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("XML 部件过大"));
    const auto status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
    // Tested first, because the stop made by on_doctype would otherwise surface as a plain abort
    // error.
    if (w.doctype) return std::unexpected(std::string("不接受带 DOCTYPE 声明的 XML"));
    if (status == XML_STATUS_ERROR) {
        // An abort asked for by a handler counts as success; any other error is still reported.
        // events.stop stays set, so the same events can't drive another walk until it is cleared.
        if (events.stop && XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED) return {};
        return std::unexpected(fmt::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                           XML_GetCurrentLineNumber(parser.get()),
                                           XML_GetCurrentColumnNumber(parser.get()) + 1));
    }
    if (!events.stop) w.flush_text();
    return {};
}

}  // namespace qm::extraction
