/*
 * Runs expat over one text held in a single buffer and hands its events to whichever callbacks the
 * caller set. The callbacks share one state object on the stack of the running pass, which carries
 * the nesting depth and the flag that pairs an empty element's start with the end to swallow. The
 * text is fed first and the input closed second, so unclosed elements come back as a count and
 * malformed text as an error message.
 */
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "documents/export_templates/xml_events_internal.h"

namespace qm::export_templates {
namespace {

struct PassState {
    const XmlHandlers* handlers;
    XML_Parser parser;
    std::string_view text;  // the whole input, parsed in one buffer
    int depth = 0;
    bool skip_end = false;  // the element just started was empty
};

// Whether the tag being reported is written "<x .../>".
bool tag_is_empty(const PassState& s) {
    // Expat counts bytes from the start of the input, so the index fits text only because the
    // whole text goes in with one call. For a four-byte tag at 10, the two bytes at 12 are
    // compared.
    const XML_Index at = XML_GetCurrentByteIndex(s.parser);
    const int count = XML_GetCurrentByteCount(s.parser);
    if (at < 0 || count < 2 || std::size_t(at) + std::size_t(count) > s.text.size()) return false;
    return s.text.substr(std::size_t(at) + std::size_t(count) - 2, 2) == "/>";
}

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<PassState*>(data);
    // Counted before the early return below, so the depth holds even when no start handler is set.
    if (s->depth < INT32_MAX) ++s->depth;
    const bool empty = s->handlers->empty && tag_is_empty(*s);
    if (!empty && !s->handlers->start) return;
    XmlAttributes a;
    // attrs alternates names and values up to a null. The views point into the parser's memory, so
    // a handler must copy what it keeps after the call.
    for (int i = 0; attrs[i] != nullptr; i += 2) a.items.emplace_back(local_name(attrs[i]), attrs[i + 1]);
    if (empty) {
        // Expat reports an end for an empty element too, directly after this start, so one flag is
        // enough at any nesting depth.
        s->skip_end = true;
        s->handlers->empty(local_name(name), a);
    } else {
        s->handlers->start(local_name(name), a);
    }
}

void on_end(void* data, const XML_Char* name) {
    auto* s = static_cast<PassState*>(data);
    --s->depth;
    if (s->skip_end) {
        s->skip_end = false;
        return;
    }
    if (s->handlers->end) s->handlers->end(local_name(name));
}

void on_text(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<PassState*>(data);
    // One run of text may arrive in several pieces, so a handler has to append rather than assign.
    if (s->handlers->text) s->handlers->text(std::string_view(text, static_cast<std::size_t>(len)));
}

}  // namespace

std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::uint32_t> parse_u32(std::string_view t) {
    // Ten digits make at most 9999999999, which fits 64 bits, so the loop can't overflow before
    // the range check. 4294967295 is accepted and 4294967296 refused.
    if (t.empty() || t.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

XmlPassResult run_xml_pass(std::string_view text, const XmlHandlers& handlers) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    PassState state{&handlers, parser, text};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, on_start, on_end);
    if (handlers.text) XML_SetCharacterDataHandler(parser, on_text);
    XmlPassResult result;
    auto fail = [&] {
        result.ok = false;
        const XML_Index at = XML_GetCurrentByteIndex(parser);
        // An end tag with nothing open: the tag the reader stopped in begins "</".
        if (state.depth == 0 && at >= 0) {
            // Searches back to the bracket that opens the tag, so it doesn't matter at which byte
            // of the tag expat stopped.
            const std::size_t tag = text.rfind('<', std::min(std::size_t(at), text.size() - 1));
            result.end_at_top = tag != std::string_view::npos && tag + 1 < text.size() && text[tag + 1] == '/';
        }
        result.error = fmt::format("{} (第 {} 行第 {} 列)", XML_ErrorString(XML_GetErrorCode(parser)),
                                   XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1);
    };
    // The whole text first without closing the input, so elements left open
    // are counted before the reader reports the missing end.
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_FALSE) == XML_STATUS_ERROR) {
        fail();
    } else {
        // Open elements leave ok true, so a caller has to look at open_at_end as well. The closing
        // call runs only at depth 0, where it reports an input without any element or one cut off
        // inside a tag.
        result.open_at_end = state.depth;
        if (state.depth == 0 && XML_Parse(parser, "", 0, XML_TRUE) == XML_STATUS_ERROR) fail();
    }
    XML_ParserFree(parser);
    return result;
}

}  // namespace qm::export_templates
