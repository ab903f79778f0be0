/*
 * Reads Word XML as byte offsets into the original string and builds new XML by copying slices of
 * it, so what is not deliberately changed keeps its exact bytes. run_events drives expat and hands
 * element positions to a handler, which builds a flat XmlTree, a list of top-level body blocks, or
 * both. analyse_template_paragraph condenses a paragraph's nodes into ParagraphFacts, and the
 * rewrite and append functions use those facts to give new text matching formatting.
 * copy_block_sanitised works without a parser and scans the tags itself. A tree refers to the
 * string it was parsed from, so that string must outlive it. The parser and recently built run
 * properties are cached per thread.
 */
#include "casework/office_tools/word_template.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <memory>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "casework/office_tools/docx_revise.h"
#include "foundation/platform/files.h"

namespace qm::office_tools {

namespace fs = std::filesystem;

namespace {

// Shared by the body split and the tree parser for a failed parse; a refused document type
// declaration ends in this message too.
constexpr std::string_view kBroken = "模板里的 Word XML 无法解析，可能已损坏";

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Byte offsets of every element event, names as written (no namespace
// processing); a document type declaration is refused outright.
struct Events {
    // Set by run_events before parsing starts, so handlers can look at the bytes behind the
    // offsets they are given.
    std::string_view text;
    // The expat callbacks receive just the Events pointer, and they need the parser to ask for the
    // current byte position and to stop it.
    XML_Parser parser = nullptr;
    // Tells a stop caused by a document type declaration from one requested through done(); both
    // look like an aborted parse to expat.
    bool refused = false;
    virtual ~Events() = default;
    // `before` is the offset of the '<' and `after` the one just past the '>', so for "<x/>" the
    // range covers the whole element.
    virtual void start(std::string_view name, std::size_t before, std::size_t after) = 0;
    // `self_closing`: the end of an element written as "<x/>".
    virtual void end(std::string_view name, std::size_t before, std::size_t after, bool self_closing) = 0;
    // Once this turns true the parse is stopped and counts as a success, so the text after that
    // point is not checked for being well formed.
    virtual bool done() const { return false; }
};

// One parser per thread, reset between uses: a fill parses hundreds of
// small blocks, and a fresh parser each time costs more than the parse.
// The hash salt is drawn once per process instead of once per parser.
struct ReusedParser {
    std::unique_ptr<XML_ParserStruct, ParserFree> parser;
    // True while a parse is running on this thread. A handler that starts another parse then gets
    // a parser of its own instead of resetting the one in use.
    bool busy = false;
};

// Zero is redrawn because expat takes a salt of 0 as "none set" and makes its own. The static
// local is initialised once even when several threads arrive together.
unsigned long process_hash_salt() {
    static const unsigned long salt = [] {
        unsigned long s = 0;
        while (s == 0) core::fill_random(&s, sizeof s);
        return s;
    }();
    return salt;
}

// Runs one parse over the whole text and reports to `events`. True means the text was well formed
// to its end, or the handler said it was done before an error turned up.
bool run_events(std::string_view text, Events& events) {
    thread_local ReusedParser reused;
    std::unique_ptr<XML_ParserStruct, ParserFree> own;
    XML_Parser p = nullptr;
    const bool nested = reused.busy;
    // A reset keeps the parser's memory but clears its handlers, user data and salt, which is why
    // they are set again below on every call. If the reset fails, a new parser is created and
    // takes the old one's place afterwards.
    if (!nested && reused.parser && XML_ParserReset(reused.parser.get(), "UTF-8")) {
        p = reused.parser.get();
    } else {
        own.reset(XML_ParserCreate("UTF-8"));
        if (!own) return false;
        p = own.get();
    }
    // Has to come before XML_Parse; expat does not accept a salt once parsing has begun.
    XML_SetHashSalt(p, process_hash_salt());
    // Cleans up on every way out of the function. It is declared after `own` and so destroyed
    // first, which lets it move a newly made parser into the thread's slot before `own` would free
    // it. A nested call leaves the slot and the busy flag to the outer call.
    struct Release {
        ReusedParser& reused;
        std::unique_ptr<XML_ParserStruct, ParserFree>& own;
        bool nested;
        ~Release() {
            if (nested) return;
            if (own) reused.parser = std::move(own);
            reused.busy = false;
        }
    } release{reused, own, nested};
    if (!nested) reused.busy = true;
    struct Borrowed {
        XML_Parser p;
        XML_Parser get() const { return p; }
    } parser{p};
    events.text = text;
    events.parser = parser.get();
    XML_SetUserData(parser.get(), &events);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto& e = *static_cast<Events*>(data);
            // Stopping the parser inside a start handler does not prevent the matching end event
            // of an empty element, so events that arrive after done() are dropped here.
            if (e.done()) return;
            const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(e.parser));
            const auto length = static_cast<std::size_t>(XML_GetCurrentByteCount(e.parser));
            e.start(name, at, at + length);
            if (e.done()) XML_StopParser(e.parser, XML_FALSE);
        },
        [](void* data, const XML_Char* name) {
            auto& e = *static_cast<Events*>(data);
            if (e.done()) return;
            const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(e.parser));
            const auto length = static_cast<std::size_t>(XML_GetCurrentByteCount(e.parser));
            // For "<x/>" expat reports a start event with the tag's full length and then an end
            // event of zero bytes. A real end tag has at least four bytes, so zero length
            // identifies the self-closing form.
            e.end(name, at, at + length, length == 0);
            if (e.done()) XML_StopParser(e.parser, XML_FALSE);
        });
    // This handler fires before the declaration's contents are read, so entities declared there
    // are not defined or expanded.
    XML_SetStartDoctypeDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto& e = *static_cast<Events*>(data);
        e.refused = true;
        XML_StopParser(e.parser, XML_FALSE);
    });
    // The text goes in as a single final chunk. Byte indexes therefore count from the start of
    // `text`, and an element still open at the end is an error.
    const auto status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (events.refused) return false;
    if (status == XML_STATUS_OK) return true;
    // XML_StopParser makes XML_Parse return an error with the code "aborted". That is a success
    // when the handler asked for it; other errors are real ones.
    return events.done() && XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED;
}

// The attributes of a start tag as written: entity references stay.
std::vector<std::pair<std::string, std::string>> raw_attributes(std::string_view tag) {
    std::vector<std::pair<std::string, std::string>> out;
    // Begins past the '<' and skips the element name, which ends at white space, '/' or '>'.
    std::size_t i = 1;
    while (i < tag.size() && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\n' && tag[i] != '\r' && tag[i] != '/' &&
           tag[i] != '>')
        ++i;
    for (;;) {
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
        if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') return out;
        const std::size_t name_start = i;
        while (i < tag.size() && tag[i] != '=' && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\n' && tag[i] != '>') ++i;
        const std::string name(tag.substr(name_start, i - name_start));
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
        // A tag that departs from name="value" ends the scan, and the attributes collected up to
        // there are returned.
        if (i >= tag.size() || tag[i] != '=') return out;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return out;
        // The value runs to the next quote of the same kind, so the other kind may stand inside
        // it: a='x"y' gives x"y.
        const char quote = tag[i++];
        const std::size_t close = tag.find(quote, i);
        if (close == std::string_view::npos) return out;
        out.emplace_back(name, std::string(tag.substr(i, close - i)));
        i = close + 1;
    }
}

// Goes by Unicode characters, so the full-width space common in Chinese text is removed as well. A
// decoding step of length 0 ends the loop, which could not advance otherwise.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = core::decode_utf8_at(text, i);
        if (step.length == 0) break;
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(i, step.length));
        i += step.length;
    }
    return out;
}

// Accepts decimal digits with optional surrounding white space and one leading '+': " +12 " gives
// 12. Empty text, "-1", "1a" and 4294967296 give nothing.
std::optional<std::uint32_t> read_u32(std::string_view value) {
    value = core::trim_unicode_whitespace(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next multiplication and
        // the 64-bit value cannot wrap, however many digits follow.
        if (n > 4294967295ull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Names are compared as written in the file, with the "w:" prefix. Related elements share a label:
// w:ins and w:del both yield the one for revisions, which lets the caller list it once.
std::optional<std::string> locked_element_label(std::string_view name) {
    if (name == "w:sdt") return "内容控件";
    if (name == "w:ins" || name == "w:del" || name == "w:moveTo" || name == "w:moveFrom") return "修订";
    if (name == "w:fldChar" || name == "w:fldSimple") return "域";
    if (name == "w:commentReference") return "批注引用";
    if (name == "w:footnoteReference" || name == "w:endnoteReference") return "脚注引用";
    return std::nullopt;
}

// w:txbxContent is the text inside a shape, so a paragraph with a text box counts as having a
// drawing whichever element wraps it.
bool is_drawing_element(std::string_view name) {
    return name == "w:pict" || name == "w:object" || name == "w:drawing" || name == "w:txbxContent" ||
           name == "mc:AlternateContent";
}

// Characters XML cannot hold are left out and markup characters escaped;
// the bytes between them are appended in one piece.
void append_escaped_chars(std::string& out, std::string_view pending) {
    // `i` is the scan position and `from` the first byte not yet written; bytes in between are
    // unchanged and waiting to be copied.
    std::size_t from = 0, i = 0;
    // Writes the waiting bytes and then the substitute, and moves both positions past the replaced
    // character. An empty substitute drops the character.
    const auto replace = [&](std::size_t length, std::string_view with) {
        out.append(pending.substr(from, i - from)).append(with);
        i += length;
        from = i;
    };
    while (i < pending.size()) {
        const auto b = static_cast<unsigned char>(pending[i]);
        if (b < 0x80) {
            // XML 1.0 allows just tab, line feed and carriage return below 0x20, and the others
            // may not appear even as references.
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') replace(1, "");
            else if (b == '&') replace(1, "&amp;");
            else if (b == '<') replace(1, "&lt;");
            else if (b == '>') replace(1, "&gt;");
            else ++i;
            continue;
        }
        // Most text here is Chinese: a three-byte character led by E1..EC
        // is always whole and never one of the two left out.
        if (b >= 0xE1 && b <= 0xEC && i + 2 < pending.size() &&
            (static_cast<unsigned char>(pending[i + 1]) & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(pending[i + 2]) & 0xC0) == 0x80) {
            // Skips the character without decoding it; its bytes go out with the next copied
            // stretch.
            i += 3;
            continue;
        }
        // Two- and four-byte characters and those led by E0 or ED to EF get here. U+FFFE and
        // U+FFFF begin with EF, so the shortcut above cannot pass over them.
        const auto step = core::decode_utf8_at(pending, i);
        if (step.scalar == 0xFFFE || step.scalar == 0xFFFF) replace(step.length, "");
        else i += step.length;
    }
    out.append(pending.substr(from));
}

// The text gathered so far as one w:t on `out`; nothing for none.
void flush_text_run(std::string& out, std::string_view pending) {
    if (pending.empty()) return;
    // Without xml:space="preserve" Word drops spaces at the start and end of a w:t, and text split
    // around tabs or markers often has them there.
    out += "<w:t xml:space=\"preserve\">";
    append_escaped_chars(out, pending);
    out += "</w:t>";
}

// The run properties that the schema places before w:highlight. Word expects the children of w:rPr
// in schema order, so the highlight goes in after the last of these that is present.
constexpr std::array<std::string_view, 25> kBeforeHighlight = {
    "w:rStyle", "w:rFonts",  "w:b",     "w:bCs",   "w:i",      "w:iCs",        "w:caps",   "w:smallCaps", "w:strike",
    "w:dstrike", "w:outline", "w:shadow", "w:emboss", "w:imprint", "w:noProof",  "w:snapToGrid", "w:vanish",
    "w:webHidden", "w:color", "w:spacing", "w:w",     "w:kern",   "w:position",   "w:sz",     "w:szCs"};

// `base` is a complete w:rPr element. Its children are taken over as written, apart from the bold
// and highlight entries being replaced. With no children left the result is an empty string, so
// the run carries no w:rPr. It fails when `base` cannot be parsed.
std::expected<std::string, std::string> make_run_properties(const std::optional<std::string>& base, BoldChoice bold,
                                                            bool highlight) {
    std::vector<std::pair<std::string, std::string>> children;
    if (base) {
        auto tree = parse_xml_tree(*base);
        if (!tree) return std::unexpected(tree.error());
        for (std::size_t c : tree->children(0)) children.emplace_back(tree->nodes[c].name, std::string(tree->outer(c)));
    }
    // The old w:b goes first, so a single one remains. The new one follows w:rStyle and w:rFonts,
    // its place in schema order. The explicit w:val="0" matters because merely leaving w:b out
    // would let a style's bold show through.
    if (bold != BoldChoice::Leave) {
        std::erase_if(children, [](const auto& c) { return c.first == "w:b"; });
        std::size_t at = 0;
        while (at < children.size() && (children[at].first == "w:rStyle" || children[at].first == "w:rFonts")) ++at;
        children.insert(children.begin() + static_cast<long>(at),
                        {"w:b", bold == BoldChoice::Set ? "<w:b/>" : "<w:b w:val=\"0\"/>"});
    }
    if (highlight) {
        std::erase_if(children, [](const auto& c) { return c.first == "w:highlight"; });
        // `at` ends up just behind the last listed child. With w:rFonts, w:sz and w:u, the first
        // two are listed, so `at` is 2 and the highlight lands between w:sz and w:u.
        std::size_t at = 0;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (std::find(kBeforeHighlight.begin(), kBeforeHighlight.end(), children[i].first) != kBeforeHighlight.end())
                at = i + 1;
        children.insert(children.begin() + static_cast<long>(at), {"w:highlight", "<w:highlight w:val=\"yellow\"/>"});
    }
    if (children.empty()) return std::string();
    std::string out = "<w:rPr>";
    for (const auto& c : children) out += c.second;
    return out + "</w:rPr>";
}

// A fill writes hundreds of runs in the same few formats: the last few
// properties made are kept, per thread, instead of made again. A failure is
// not kept.
std::expected<std::string, std::string> build_run_properties(const std::optional<std::string>& base, BoldChoice bold,
                                                             bool highlight) {
    // One finished result together with the three inputs that decide it. The inputs are compared
    // in full, so a hit gives the same string a new build would.
    struct Made {
        std::optional<std::string> base;
        BoldChoice bold;
        bool highlight;
        std::string properties;
    };
    constexpr std::size_t kKept = 8;
    thread_local std::vector<Made> kept;
    for (const Made& m : kept)
        if (m.bold == bold && m.highlight == highlight && m.base == base) return m.properties;
    auto made = make_run_properties(base, bold, highlight);
    if (!made) return made;
    // The oldest entry sits in front and goes first once eight are held. A hit does not move an
    // entry, so eviction follows the order of creation.
    if (kept.size() == kKept) kept.erase(kept.begin());
    kept.push_back({base, bold, highlight, *made});
    return made;
}

}  // namespace

// The start tag is the slice from outer_start to inner_start, and its attributes are read anew on
// each call. The value comes back as written: "A&amp;B" keeps its reference.
std::optional<std::string> XmlTree::attr(std::size_t node, std::string_view name) const {
    const XmlNode& n = nodes[node];
    for (auto& [key, value] : raw_attributes(source.substr(n.outer_start, n.inner_start - n.outer_start)))
        if (key == name) return std::move(value);
    return std::nullopt;
}

// Nothing is returned both for a missing attribute and for a value that is not a plain unsigned
// 32-bit number, so a caller cannot tell the two apart.
std::optional<std::uint32_t> XmlTree::attr_u32(std::size_t node, std::string_view name) const {
    auto value = attr(node, name);
    if (!value) return std::nullopt;
    return read_u32(*value);
}

std::optional<std::size_t> XmlTree::child(std::size_t node, std::string_view name) const {
    for (std::size_t c : children(node))
        if (nodes[c].name == name) return c;
    return std::nullopt;
}

// A view into the source, tags included; it stays usable only as long as that source does.
std::string_view XmlTree::outer(std::size_t node) const {
    return source.substr(nodes[node].outer_start, nodes[node].outer_end - nodes[node].outer_start);
}

std::string_view XmlTree::inner(std::size_t node) const {
    return source.substr(nodes[node].inner_start, nodes[node].inner_end - nodes[node].inner_start);
}

// Gives a start tag that content can follow. For an empty element inner_start equals outer_end,
// and its "/>" becomes ">": "<w:p/>" turns into "<w:p>", and the caller then has to add the end
// tag. "<w:p></w:p>" already has an open start tag and is left alone.
std::string XmlTree::open_tag(std::size_t node) const {
    std::string tag(source.substr(nodes[node].outer_start, nodes[node].inner_start - nodes[node].outer_start));
    if (nodes[node].inner_start == nodes[node].outer_end && tag.ends_with("/>")) tag.replace(tag.size() - 2, 2, ">");
    return tag;
}

// Nodes are stored in the order their tags start, so a node's descendants are exactly the indexes
// from node + 1 up to subtree_end, and no recursion is needed.
std::string XmlTree::text(std::size_t node) const {
    std::string out;
    for (std::size_t i = node + 1; i < nodes[node].subtree_end; ++i) {
        // A break goes in front of a paragraph only if text came before and does not already end
        // in one, so empty paragraphs add no blank lines: "A", an empty one and "B" give "A\nB".
        if (nodes[i].name == "w:p" && !out.empty() && out.back() != '\n') out += '\n';
        else if (nodes[i].name == "w:t") out += unescape_xml_text(inner(i));
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The search begins at the parent, so a w:txbxContent element does not count as being inside
// itself.
bool XmlTree::in_text_box(std::size_t node) const {
    for (auto p = nodes[node].parent; p; p = nodes[*p].parent)
        if (nodes[*p].name == "w:txbxContent") return true;
    return false;
}

// The checks run from cheap to costly: file name, path rules, first bytes, path encoding, and then
// the package is opened. The early ones give the user a concrete instruction instead of a general
// failure to open the file.
std::expected<TemplatePackage, std::string> open_template_docx(std::string_view path, std::string_view argument,
                                                               const std::filesystem::path& cwd) {
    // Compared in lower case, so ".DOC" is caught too; ".docx" does not end in ".doc" and passes.
    if (core::ascii_lower(path).ends_with(".doc"))
        return std::unexpected(std::string("这是旧版 .doc 格式，请先在 Word 里另存为 .docx 再用。"));
    auto checked = check_docx_path(path, cwd);
    if (!checked) {
        std::string message = checked.error();
        // The checked path's error message speaks of "path"; the caller's own argument name is put
        // in its place. The search resumes behind the inserted text, so an argument such as
        // "template_path" is not replaced again within itself.
        for (std::size_t at = message.find("path"); at != std::string::npos; at = message.find("path", at + argument.size()))
            message.replace(at, 4, argument);
        return std::unexpected(message);
    }
    // This look at the first bytes is optional: a file that cannot be opened here, or is shorter
    // than four bytes, goes on to the package reader below.
    const int fd = ::open(checked->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        platform::UniqueFd owned(fd);
        // D0 CF 11 E0 starts an OLE compound file, the container for both old .doc files and
        // password-encrypted .docx files. An ordinary .docx is a ZIP archive and begins
        // differently.
        unsigned char head[4];
        if (::read(fd, head, 4) == 4 && head[0] == 0xD0 && head[1] == 0xCF && head[2] == 0x11 && head[3] == 0xE0)
            return std::unexpected(std::string(
                "这份文件是加密的 Word（或旧版 .doc），无法读取；请在 Word 里取消密码保护，并另存为 .docx 后再用。"));
    }
    if (!core::is_valid_utf8(checked->native())) return std::unexpected(std::string("路径无效"));
    return docx_package::open_docx_file(*checked);
}

namespace {

// The body's top-level blocks in one pass; with `tree`, also the element
// tree of every block (block roots have no parent), positions in the
// document's bytes.
struct BodySplit : Events {
    TemplateBody body;
    // Null when just the block list is wanted; no nodes are built then.
    XmlTree* tree = nullptr;
    // Filled in step with body.blocks: entry n is the tree index of the root of block n.
    std::vector<std::size_t>* block_nodes = nullptr;
    // Tree indexes of the elements now open within the current block. Indexes stay valid when the
    // node list grows and moves, which pointers would not.
    std::vector<std::size_t> stack;
    // The number of open elements. At the moment of a start event it is 0 for the document root, 1
    // for w:body and 2 for a block.
    int depth = 0;
    bool in_body = false, closed = false;
    // Offset and tree index of the top-level child now open, kept until its end event, when
    // classify records it.
    std::size_t child_start = 0, child_node = 0;
    // Called once a top-level child has ended. Section properties are kept as byte ranges apart
    // from the blocks; proofing marks and bookmarks are passed over. Whatever is neither a
    // paragraph nor a table, such as a content control, becomes a block of kind Other.
    void classify(std::string_view name, std::size_t start, std::size_t end) {
        if (name == "w:sectPr") {
            body.section_properties.emplace_back(start, end);
            return;
        }
        if (name == "w:proofErr" || name == "w:bookmarkStart" || name == "w:bookmarkEnd") return;
        const BlockKind kind = name == "w:p" ? BlockKind::Paragraph : name == "w:tbl" ? BlockKind::Table : BlockKind::Other;
        body.blocks.push_back({kind, std::string(name), start, end});
        if (block_nodes) block_nodes->push_back(child_node);
    }
    void start(std::string_view name, std::size_t before, std::size_t after) override {
        if (depth == 1 && name == "w:body") {
            // A self-closing body ends at once and is no body.
            in_body = after == before || text.substr(before, after - before).ends_with("/>") ? false : true;
            body.body_inner_start = after;
        } else if (in_body && depth == 2) {
            child_start = before;
        }
        // Nodes are made from depth 2 on, so w:body gets none and a block's root has no parent to
        // point to.
        if (tree && in_body && depth >= 2) {
            const std::size_t index = tree->nodes.size();
            XmlNode& node = tree->nodes.emplace_back();
            if (depth > 2) node.parent = stack.back();
            node.name = name;
            node.outer_start = before;
            node.inner_start = after;
            stack.push_back(index);
            if (depth == 2) child_node = index;
        }
        ++depth;
    }
    void end(std::string_view name, std::size_t before, std::size_t after, bool self_closing) override {
        // Lowered first, so an end event sees the same depth as its start event did: 1 for w:body,
        // 2 for a block.
        --depth;
        if (!in_body) return;
        if (depth == 1 && name == "w:body") {
            body.body_inner_end = before;
            // Makes done() true, so the parse stops at "</w:body>" and what follows it is not
            // read.
            closed = true;
            return;
        }
        if (tree && depth >= 2 && !stack.empty()) {
            XmlNode& node = tree->nodes[stack.back()];
            stack.pop_back();
            if (self_closing) {
                // An empty element has no inside: its start tag is the whole element, so the three
                // offsets are equal. open_tag and the paragraph analysis recognise the form by
                // that.
                node.inner_end = node.outer_end = node.inner_start;
            } else {
                node.inner_end = before;
                node.outer_end = after;
            }
            // One past the last descendant, as no later node exists yet. With a first block of
            // w:p, w:r and w:t at 0, 1 and 2, each of the three closes with subtree_end 3.
            node.subtree_end = tree->nodes.size();
        }
        if (depth == 2) classify(name, child_start, self_closing ? child_end(child_start) : after);
    }
    std::size_t child_end(std::size_t start) const { return text.find('>', start) + 1; }
    bool done() const override { return closed; }
};

std::expected<TemplateBody, std::string> run_body_split(std::string_view document, BodySplit& split) {
    if (!run_events(document, split)) return std::unexpected(std::string(kBroken));
    // The XML was well formed, but no w:body with a start and an end tag was found directly below
    // the root; a self-closing one ends here as well.
    if (!split.closed) return std::unexpected(std::string("模板正文结构无法识别（找不到 w:body）"));
    return std::move(split.body);
}

}  // namespace

// The variant without a tree, for callers that need only block positions. The offsets refer to
// `document`.
std::expected<TemplateBody, std::string> split_template_body(std::string_view document) {
    BodySplit split;
    return run_body_split(document, split);
}

std::expected<ParsedTemplateBody, std::string> parse_template_body(std::string_view document) {
    ParsedTemplateBody parsed;
    // Word writes an element in some 60 bytes or more: room for every node
    // at once, instead of moving them all each time the list grows.
    parsed.tree.nodes.reserve(document.size() / 48);
    BodySplit split;
    // Both pointers have to be set before the run; the handler fills the tree and the node list
    // while it finds the blocks.
    split.tree = &parsed.tree;
    split.block_nodes = &parsed.block_nodes;
    auto body = run_body_split(document, split);
    if (!body) return std::unexpected(body.error());
    parsed.body = std::move(*body);
    // The tree's offsets are positions in the whole document, not in a block, so the full text is
    // its source and must stay alive with it.
    parsed.tree.source = document;
    return parsed;
}

std::string_view block_xml(std::string_view document, const BodyBlock& block) {
    return document.substr(block.start, block.end - block.start);
}

// Since names are not checked against namespace declarations, a fragment cut from a document, such
// as a lone w:p with undeclared prefixes, parses too. The root is node 0, and a parent stands
// before its children in the list.
std::expected<XmlTree, std::string> parse_xml_tree(std::string_view xml) {
    struct Build : Events {
        XmlTree tree;
        std::vector<std::size_t> stack;
        bool failed = false;
        void start(std::string_view name, std::size_t before, std::size_t after) override {
            XmlNode node;
            // The innermost open element is the parent; the root finds the stack empty and keeps
            // none.
            if (!stack.empty()) node.parent = stack.back();
            node.name = std::string(name);
            node.outer_start = before;
            node.inner_start = after;
            const std::size_t index = tree.nodes.size();
            tree.nodes.push_back(std::move(node));
            stack.push_back(index);
        }
        void end(std::string_view, std::size_t before, std::size_t after, bool self_closing) override {
            if (stack.empty()) {
                failed = true;
                return;
            }
            // The end event belongs to the innermost open element. Its end offsets and subtree
            // limit are unknown until now, so they are filled in here.
            XmlNode& node = tree.nodes[stack.back()];
            stack.pop_back();
            if (self_closing) {
                node.inner_end = node.outer_end = node.inner_start;
            } else {
                node.inner_end = before;
                node.outer_end = after;
            }
            node.subtree_end = tree.nodes.size();
        }
    } build;
    if (!run_events(xml, build) || build.failed || build.tree.nodes.empty() || !build.stack.empty())
        return std::unexpected(std::string(kBroken));
    build.tree.source = xml;
    return std::move(build.tree);
}

// For a paragraph held as a string of its own: it is parsed as a small document whose root is node
// 0.
std::expected<ParagraphFacts, std::string> analyse_template_paragraph(std::string_view paragraph_xml) {
    auto parsed = parse_xml_tree(paragraph_xml);
    if (!parsed) return std::unexpected(parsed.error());
    return analyse_template_paragraph(*parsed, 0);
}

// `p` may be any w:p node, also one inside a tree of the whole body. The paragraph is examined in
// one walk over its descendants, and the formatting for new text is chosen at the end.
std::expected<ParagraphFacts, std::string> analyse_template_paragraph(const XmlTree& t, std::size_t p) {
    if (t.nodes[p].name != "w:p") return std::unexpected(std::string("内部错误：不是段落"));
    const XmlNode& root = t.nodes[p];
    ParagraphFacts facts;
    facts.open_tag = t.open_tag(p);
    // Made relative to the paragraph's first byte, so that it fits the paragraph's own XML: a
    // paragraph starting at 500 whose content ends at 620 gives 120. append_paragraph_text inserts
    // there.
    facts.inner_end = root.inner_end - root.outer_start;
    facts.empty_element = root.inner_start == root.outer_end;
    // Formatting of the paragraph mark, the last resort when the paragraph has no run to take
    // formatting from.
    std::optional<std::string> mark_properties;
    if (auto ppr = t.child(p, "w:pPr")) {
        facts.paragraph_properties = std::string(t.outer(*ppr));
        if (auto num = t.child(*ppr, "w:numPr")) {
            // Numbering is recorded only if the list id is a readable number; a missing or
            // unreadable level counts as 0, the top level.
            if (auto id = t.child(*num, "w:numId"); id && t.attr_u32(*id, "w:val")) {
                std::uint32_t level = 0;
                if (auto il = t.child(*num, "w:ilvl")) level = t.attr_u32(*il, "w:val").value_or(0);
                facts.numbering = std::pair{*t.attr_u32(*id, "w:val"), level};
            }
        }
        if (auto jc = t.child(*ppr, "w:jc")) facts.alignment = t.attr(*jc, "w:val");
        if (auto st = t.child(*ppr, "w:pStyle")) facts.style = t.attr(*st, "w:val");
        // A w:sectPr inside the paragraph properties means a section ends with this paragraph, so
        // removing the paragraph would merge two sections.
        facts.has_section_break = t.child(*ppr, "w:sectPr").has_value();
        if (auto rpr = t.child(*ppr, "w:rPr")) mark_properties = std::string(t.outer(*rpr));
    }
    struct Run {
        std::string text;
        std::optional<std::string> properties;
        std::optional<std::size_t> properties_node;
    };
    std::vector<Run> runs;
    // Labels and drawings are looked for in all descendants, including the paragraph properties
    // and text boxes. Text is gathered only from runs outside text boxes, since a shape's text is
    // not part of the paragraph's line.
    for (std::size_t i = p + 1; i < root.subtree_end; ++i) {
        const std::string& name = t.nodes[i].name;
        if (auto label = locked_element_label(name);
            label && std::find(facts.locked_labels.begin(), facts.locked_labels.end(), *label) == facts.locked_labels.end())
            facts.locked_labels.push_back(*label);
        if (is_drawing_element(name)) facts.has_drawing = true;
        if (name != "w:r" || t.in_text_box(i)) continue;
        Run run;
        if (auto rpr = t.child(i, "w:rPr")) {
            run.properties = std::string(t.outer(*rpr));
            run.properties_node = *rpr;
        }
        // Breaks and tabs become the characters that write_text_runs turns back into w:br and
        // w:tab. Text marked as deleted sits in w:delText and is not collected.
        for (std::size_t d = i + 1; d < t.nodes[i].subtree_end; ++d) {
            const std::string& n = t.nodes[d].name;
            if (t.in_text_box(d)) continue;
            if (n == "w:t") run.text += unescape_xml_text(t.inner(d));
            else if (n == "w:br" || n == "w:cr") run.text += '\n';
            else if (n == "w:tab") run.text += '\t';
            else if (n == "w:noBreakHyphen") run.text += '-';
        }
        facts.text += run.text;
        runs.push_back(std::move(run));
    }
    // The first run with something other than white space decides the formatting of replacement
    // text, so a leading run of spaces does not impose its own.
    const Run* visible = nullptr;
    for (const auto& run : runs)
        if (!core::is_blank(run.text)) {
            visible = &run;
            break;
        }
    if (visible) facts.text_run_properties = visible->properties;
    else if (!runs.empty()) facts.text_run_properties = runs.back().properties;
    else facts.text_run_properties = mark_properties;
    // Appended text follows the last run, so it takes that run's formatting rather than the first
    // visible one's. With a bold label followed by plain text, a rewrite comes out bold and an
    // addition plain.
    facts.append_run_properties = runs.empty() ? mark_properties : runs.back().properties;
    // Bold and size are read from the run's own properties; what a style contributes is not looked
    // up.
    if (visible && visible->properties_node) {
        const std::size_t rpr = *visible->properties_node;
        if (auto b = t.child(rpr, "w:b")) {
            const auto v = t.attr(*b, "w:val");
            // A w:b without w:val means on. "false", "off" and "0" turn it off, and other values
            // count as on.
            facts.first_run_bold = !v || (*v != "false" && *v != "off" && *v != "0");
        }
        // Kept in Word's unit, half-points: 24 stands for 12 pt.
        if (auto sz = t.child(rpr, "w:sz")) facts.first_run_size = t.attr_u32(*sz, "w:val");
    }
    return facts;
}

// One pass from left to right, and decoded output is not looked at again: "&amp;lt;" becomes
// "&lt;", not "<". References it does not know stay as they are written.
std::string unescape_xml_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            // Up to the next reference in one piece.
            const std::size_t next = std::min(raw.find('&', i), raw.size());
            out.append(raw.substr(i, next - i));
            i = next;
            continue;
        }
        const std::size_t semi = raw.find(';', i);
        // The limit counts '&' and ';' as well. The longest plain form of the highest character,
        // "&#x10FFFF;", has 10 bytes; a ';' further away is taken as ordinary text.
        if (semi != std::string_view::npos && semi - i + 1 <= 11) {
            const std::string_view ref = raw.substr(i + 1, semi - i - 1);
            const char* named = ref == "amp" ? "&" : ref == "lt" ? "<" : ref == "gt" ? ">" : ref == "quot" ? "\"" : ref == "apos" ? "'" : nullptr;
            if (named) {
                out += named;
                i = semi + 1;
                continue;
            }
            if (ref.size() >= 2 && ref[0] == '#') {
                std::string_view digits = ref.substr(1);
                int base = 10;
                if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) base = 16, digits.remove_prefix(1);
                if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
                std::uint32_t value = 0;
                bool ok = !digits.empty();
                for (char c : digits) {
                    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                    // Tested before the multiplication, so the value is at most 0x10FFFF times 16
                    // plus 15 and cannot overflow 32 bits.
                    if (d < 0 || value > 0x10FFFF) {
                        ok = false;
                        break;
                    }
                    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
                }
                // Surrogate halves and values above U+10FFFF are not characters and have no UTF-8
                // form; such a reference is left in the text.
                if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
                    core::append_utf8(out, static_cast<char32_t>(value));
                    i = semi + 1;
                    continue;
                }
            }
        }
        // Only the '&' is written, and the scan goes on right behind it, so the rest of an
        // undecoded reference is copied as plain text.
        out += '&';
        ++i;
    }
    return out;
}

// White space is removed from both sides, so "第 一 条 甲" starts with "第一条". An expectation of
// nothing but white space matches whatever text is given.
bool starts_with_ignoring_whitespace(std::string_view text, std::string_view expectation) {
    return without_whitespace(text).starts_with(without_whitespace(expectation));
}

bool exceeds_fill_text_limit(std::string_view text) {
    // A text has no more characters than bytes, so the cheap byte size settles short texts and the
    // count runs only when it could matter.
    return text.size() > kMaxFillTextChars && core::count_scalars(text) > kMaxFillTextChars;
}

// Shows the first 12 characters without white space. Exactly 12 are shown whole; from 13 on the
// text is cut and gets an ellipsis.
std::string text_preview(std::string_view text) {
    const std::string bare = without_whitespace(text);
    if (bare.empty()) return "（空段，没有文字）";
    std::size_t i = 0, count = 0;
    while (i < bare.size() && count < 12) {
        // Steps by whole characters so that the cut does not split one, and by at least one byte
        // so that the loop ends.
        i += std::max<std::size_t>(1, core::decode_utf8_at(bare, i).length);
        ++count;
    }
    if (i >= bare.size()) return "「" + bare + "」";
    return "「" + bare.substr(0, i) + "…」";
}

// Compares the end of the name in lower case, so "word/vbaProject.bin" matches, as does the part
// in another folder.
bool is_template_macro_part(std::string_view entry_name) {
    return core::ascii_lower(entry_name).ends_with("vbaproject.bin");
}

// Turns plain text into w:r elements and highlights the markers that open with "【待核". `marked` is
// added to, not reset, so one counter can run through many paragraphs. Empty text gives an empty
// string.
std::expected<std::string, std::string> write_text_runs(const std::optional<std::string>& base, std::string_view text,
                                                        BoldChoice bold, std::uint64_t& marked) {
    auto plain = build_run_properties(base, bold, false);
    if (!plain) return std::unexpected(plain.error());
    // Made from the same base, so it fails only where the plain one did.
    std::optional<std::string> highlighted;
    // The text cut at its markers, with a flag for those to highlight. "甲【待核】乙" gives "甲" plain,
    // "【待核】" marked and "乙" plain.
    std::vector<std::pair<std::string_view, bool>> segments;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The opening has no closing bracket, so a marker may hold a note, as in "【待核：日期】". One
        // that is never closed is written as plain text with the rest.
        const std::size_t open = text.find("【待核", pos);
        const std::size_t close = open == std::string_view::npos ? open : text.find("】", open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            segments.emplace_back(text.substr(pos), false);
            break;
        }
        if (open > pos) segments.emplace_back(text.substr(pos, open - pos), false);
        // The closing bracket takes three bytes in UTF-8; its full length is added so that it
        // stays inside the highlighted run.
        const std::size_t end = close + std::string_view("】").size();
        segments.emplace_back(text.substr(open, end - open), true);
        pos = end;
    }
    std::string out;
    out.reserve(text.size() + 2 * plain->size() + 64);
    for (const auto& [segment, mark] : segments) {
        if (segment.empty()) continue;
        if (mark && !highlighted) {
            auto made = build_run_properties(base, bold, true);
            if (!made) return std::unexpected(made.error());
            highlighted = std::move(*made);
        }
        if (mark) ++marked;
        out += "<w:r>";
        out += mark ? *highlighted : *plain;
        // Text between breaks and tabs goes out as one w:t each.
        std::size_t from = 0;
        // Going byte by byte works because the bytes of multi-byte UTF-8 characters are 0x80 or
        // above and cannot be mistaken for a tab or line break.
        for (std::size_t i = 0; i < segment.size(); ++i) {
            const char c = segment[i];
            if (c != '\t' && c != '\n' && c != '\r') continue;
            flush_text_run(out, segment.substr(from, i - from));
            out += c == '\t' ? "<w:tab/>" : "<w:br/>";
            // A Windows line end counts once: "a\r\nb" becomes a, one w:br and b. A lone '\r' is a
            // break of its own.
            if (c == '\r' && i + 1 < segment.size() && segment[i + 1] == '\n') ++i;
            from = i + 1;
        }
        flush_text_run(out, segment.substr(from));
        out += "</w:r>";
    }
    return out;
}

// Keeps the start tag and the paragraph properties and replaces everything else, so fields,
// drawings and revisions inside are lost. locked_labels and has_drawing in the facts let a caller
// find that out beforehand.
std::expected<std::string, std::string> rewrite_paragraph_text(std::string_view paragraph_xml, const ParagraphFacts& facts,
                                                               std::string_view text, BoldChoice bold,
                                                               std::uint64_t& marked) {
    std::string open = facts.open_tag;
    // With analysed facts the start tag is at hand and no parse is needed; otherwise it is taken
    // from the paragraph's XML.
    if (open.empty()) {
        auto tree = parse_xml_tree(paragraph_xml);
        if (!tree) return std::unexpected(tree.error());
        open = tree->open_tag(0);
    }
    auto runs = write_text_runs(facts.text_run_properties, text, bold, marked);
    if (!runs) return std::unexpected(runs.error());
    // The 6 is the length of "</w:p>", so the appends below fit without growing the string again.
    open.reserve(open.size() + facts.paragraph_properties.size() + runs->size() + 6);
    open.append(facts.paragraph_properties).append(*runs).append("</w:p>");
    return open;
}

// Inserts the new runs just before the paragraph's end tag and leaves the existing content byte
// for byte. `paragraph_xml` must be the XML the facts were made from, because facts.inner_end is
// an offset into it.
std::expected<std::string, std::string> append_paragraph_text(std::string_view paragraph_xml, const ParagraphFacts& facts,
                                                              std::string_view text, BoldChoice bold,
                                                              std::uint64_t& marked) {
    std::string open = facts.open_tag;
    std::size_t inner_end = facts.inner_end;
    bool empty = facts.empty_element;
    if (open.empty()) {
        auto tree = parse_xml_tree(paragraph_xml);
        if (!tree) return std::unexpected(tree.error());
        open = tree->open_tag(0);
        inner_end = tree->nodes[0].inner_end;
        empty = tree->nodes[0].inner_start == tree->nodes[0].outer_end;
    }
    auto runs = write_text_runs(facts.append_run_properties, text, bold, marked);
    if (!runs) return std::unexpected(runs.error());
    // "<w:p/>" has no end tag to insert before, so the paragraph is put together from its opened
    // start tag, the runs and a new end tag.
    if (empty) return open + *runs + "</w:p>";
    return std::string(paragraph_xml.substr(0, inner_end)) + *runs + std::string(paragraph_xml.substr(inner_end));
}

namespace {

// Each w:val="digits" of a w:numId tag through the remap; the rest as it is.
std::string remap_num_id(const std::string& tag, const std::map<std::uint32_t, std::uint32_t>& remap) {
    std::string out;
    // The tag is copied to `out` up to `i`; each way through the loop moves `i` past what it has
    // written.
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = tag.find("w:val", i);
        if (at == std::string::npos) break;
        std::size_t k = at + 5;
        while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t' || tag[k] == '\n' || tag[k] == '\r')) ++k;
        // No '=' follows, so this is not the attribute itself, perhaps a longer name that begins
        // the same way. The five bytes are copied and the search goes on behind them.
        if (k >= tag.size() || tag[k] != '=') {
            out.append(tag, i, at + 5 - i);
            i = at + 5;
            continue;
        }
        ++k;
        while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t' || tag[k] == '\n' || tag[k] == '\r')) ++k;
        // `k` stands on the opening quote and `d` moves over the digits to where the closing quote
        // should be.
        std::size_t d = k + 1;
        while (k < tag.size() && tag[k] == '"' && d < tag.size() && tag[d] >= '0' && tag[d] <= '9') ++d;
        // Whatever is not a run of digits in double quotes stays as written.
        if (k >= tag.size() || tag[k] != '"' || d == k + 1 || d >= tag.size() || tag[d] != '"') {
            out.append(tag, i, at + 5 - i);
            i = at + 5;
            continue;
        }
        const auto value = read_u32(std::string_view(tag).substr(k + 1, d - k - 1));
        // A number too large for 32 bits, or one without an entry in the map, keeps its original
        // text. With 3 mapped to 12, w:val="3" becomes w:val="12" and w:val="4" is unchanged.
        const auto mapped = value ? remap.find(*value) : remap.end();
        out.append(tag, i, at - i);
        if (mapped != remap.end()) out += "w:val=\"" + std::to_string(mapped->second) + "\"";
        else out.append(tag, at, d + 1 - at);
        i = d + 1;
    }
    out.append(tag, i);
    return out;
}

}  // namespace

namespace {

bool contains(std::string_view text, std::string_view needle) {
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// Whether "w14:" occurs in the tag. Found through its '1', which is far
// rarer in Word's tags than the 'w' that begins nearly every name.
bool has_w14_prefix(std::string_view tag) {
    // Begins at index 1, so the look at the character before is always within the tag.
    for (std::size_t at = tag.find('1', 1); at != std::string_view::npos; at = tag.find('1', at + 1))
        if (tag[at - 1] == 'w' && tag.substr(at, 3) == "14:") return true;
    return false;
}

}  // namespace

// Appends `block` to `out` without its bookmark tags and w14 paragraph and text ids, and with list
// numbers exchanged through the map. Those bookmarks and ids are meant to be unique in a document,
// so a block copied more than once would repeat them.
void copy_block_sanitised(std::string_view block, std::string& out,
                          const std::map<std::uint32_t, std::uint32_t>& num_id_remap) {
    // Only a bookmark tag, a tag with a Word 2010 id or, with lists
    // restarted, a list number tag is changed; a block without their names
    // goes out whole.
    if (!contains(block, "w:bookmark") && !contains(block, "w14:") &&
        (num_id_remap.empty() || !contains(block, "w:numId"))) {
        out.append(block);
        return;
    }
    // Bytes kept as they stand go out in one piece up to the next tag that
    // is dropped or changed.
    std::size_t i = 0, kept = 0;
    // Does not move `kept` itself; the caller sets it to the end of the tag it drops or rewrites.
    // Everything before `kept` is thus already dealt with in `out`.
    const auto keep_up_to = [&](std::size_t at) {
        out.append(block.substr(kept, at - kept));
    };
    while (i < block.size()) {
        if (block[i] != '<') {
            const std::size_t next = block.find('<', i);
            i = next == std::string_view::npos ? block.size() : next;
            continue;
        }
        // Only moves the position; the skipped bytes go out with the kept stretch. Comments, CDATA
        // and processing instructions may hold text that looks like a tag and must not be changed.
        const auto copy_through = [&](std::string_view close) {
            const std::size_t at = block.find(close, i);
            i = at == std::string_view::npos ? block.size() : at + close.size();
        };
        const std::string_view rest = block.substr(i);
        if (rest.starts_with("<!--")) { copy_through("-->"); continue; }
        if (rest.starts_with("<![CDATA[")) { copy_through("]]>"); continue; }
        if (rest.starts_with("<?")) { copy_through("?>"); continue; }
        // A '<' never stands raw in a value or in text, so the next one
        // starts the next markup: a tag kept as it is needs no closer look
        // unless a Word 2010 id may be in it.
        const std::size_t next = std::min(block.find('<', i + 1), block.size());
        {
            std::size_t n = i + 1;
            while (n < next && block[n] == '/') ++n;
            const std::string_view named = block.substr(n, next - n);
            // A coarse test: it matches name beginnings and also looks at the text after the tag,
            // so it may let too much through. The exact name is compared further down, where a
            // longer name starting with w:numId is told apart.
            const bool may_change = named.starts_with("w:bookmarkStart") || named.starts_with("w:bookmarkEnd") ||
                                    (!num_id_remap.empty() && named.starts_with("w:numId")) ||
                                    contains(block.substr(i, next - i), "w14:");
            if (!may_change) {
                i = next;
                continue;
            }
        }
        // The tag ends at the first '>' outside a quoted value.
        std::size_t end = i + 1;
        while (end < block.size()) {
            const char c = block[end];
            if (c == '>') break;
            // A quoted value is jumped over as a whole, because XML allows a raw '>' inside it.
            if (c == '"' || c == '\'') {
                const std::size_t value_end = block.find(c, end + 1);
                end = value_end == std::string_view::npos ? block.size() : value_end + 1;
                continue;
            }
            ++end;
        }
        end = end < block.size() ? end + 1 : block.size();
        const std::size_t tag_start = i;
        const std::string_view tag = block.substr(i, end - i);
        i = end;
        std::size_t n = 1;
        while (n < tag.size() && tag[n] == '/') ++n;
        std::size_t name_end = n;
        while (name_end < tag.size() && tag[name_end] != ' ' && tag[name_end] != '\t' && tag[name_end] != '\n' &&
               tag[name_end] != '\r' && tag[name_end] != '>' && tag[name_end] != '/')
            ++name_end;
        const std::string_view name = tag.substr(n, name_end - n);
        // Start and end marks are dropped as single tags; the content between them stays.
        if (name == "w:bookmarkStart" || name == "w:bookmarkEnd") {
            keep_up_to(tag_start);
            kept = end;
            continue;
        }
        const bool remapped = name == "w:numId" && !num_id_remap.empty();
        // An end tag has no attributes to change. Skipping it leaves `kept` alone, so the tag is
        // copied with its surroundings.
        if (tag.starts_with("</") || (!remapped && !has_w14_prefix(tag))) continue;
        keep_up_to(tag_start);
        kept = end;
        // Drop white space + w14:paraId / w14:textId = "…" (or '…').
        std::string cleaned;
        for (std::size_t k = 0; k < tag.size();) {
            if (tag[k] == ' ' || tag[k] == '\t' || tag[k] == '\n' || tag[k] == '\r') {
                std::size_t j = k;
                while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n' || tag[j] == '\r')) ++j;
                const std::string_view after = tag.substr(j);
                // Both names are 10 bytes long; 0 means that another attribute, or none, follows
                // the white space.
                std::size_t len = after.starts_with("w14:paraId") ? 10 : after.starts_with("w14:textId") ? 10 : 0;
                if (len) {
                    std::size_t m = j + len;
                    while (m < tag.size() && (tag[m] == ' ' || tag[m] == '\t' || tag[m] == '\n' || tag[m] == '\r')) ++m;
                    if (m < tag.size() && tag[m] == '=') {
                        ++m;
                        while (m < tag.size() && (tag[m] == ' ' || tag[m] == '\t' || tag[m] == '\n' || tag[m] == '\r')) ++m;
                        if (m < tag.size() && (tag[m] == '"' || tag[m] == '\'')) {
                            const std::size_t close = tag.find(tag[m], m + 1);
                            if (close != std::string_view::npos) {
                                // Continuing behind the closing quote leaves out the attribute and
                                // the white space before it, so `<w:p w14:paraId="1A"
                                // w:rsidR="2">` becomes `<w:p w:rsidR="2">` with a single space.
                                k = close + 1;
                                continue;
                            }
                        }
                    }
                }
                cleaned.append(tag.substr(k, j - k));
                k = j;
                continue;
            }
            cleaned += tag[k++];
        }
        // The changed copy has to go through the remap, not the original tag, or an id removed
        // above would come back.
        if (remapped) cleaned = remap_num_id(cleaned, num_id_remap);
        out += cleaned;
    }
    // Writes what follows the last changed tag, or the entire block if no tag was changed after
    // all.
    keep_up_to(block.size());
}

}  // namespace qm::office_tools
