/*
 * Reads the comments and tracked changes of a DOCX held in memory into a report, and turns that
 * report into JSON. `read_parts` unpacks the relevant XML parts under size limits, `parse_part`
 * turns each into a tree, and `Reader` walks the trees. `Reader` gathers comment range markers and
 * paragraph texts while reading the other parts, and `read_comments` resolves each comment against
 * them, so the comments part has to be read last. Offsets count Unicode characters of the
 * paragraph text, not bytes. The first failure ends the read with a message instead of a partial
 * report.
 */
#include "documents/word_review/annotations.h"

#include <expat.h>
#include <zip.h>

#include <map>
#include <memory>
#include <set>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "documents/docx_package/docx_package.h"

namespace qm::word_review {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kCommentsPart = "word/comments.xml";

constexpr const char* kStructureTooLarge = "Word XML 结构过大";
constexpr const char* kStructureBroken = "Word XML 结构损坏";
constexpr const char* kBudgetExceeded = "Word 审阅回执过大";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// ---- the package -----------------------------------------------------------

struct ArchiveCloser {
    // Discarding closes the archive without writing, which suits one opened read-only.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Refuses absolute paths, backslashes, colons such as those of drive letters, and any path segment
// that is exactly "..". So "word/../x.xml" is refused, while "word/a..b.xml" passes.
bool is_unsafe_entry_name(std::string_view name) {
    if (name.starts_with('/') || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
        return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Selects the parts that can hold reviewed text, numbered ones such as "word/header1.xml"
// included. Other entries are not unpacked, though their names and declared sizes are still
// checked.
bool is_parsed_part(std::string_view name) {
    if (name == kDocumentPart || name == kCommentsPart) return true;
    if (!name.starts_with("word/") || !name.ends_with(".xml")) return false;
    const std::string_view rest = name.substr(5);
    return rest.starts_with("header") || rest.starts_with("footer") || rest.starts_with("footnotes") ||
           rest.starts_with("endnotes");
}

// ---- the XML tree ----------------------------------------------------------

struct XmlNode {
    std::string name;  // local name
    std::vector<std::pair<std::string, std::string>> attributes;  // by local name, last one wins
    std::string text;  // own character data
    std::vector<XmlNode> children;

    std::string attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return v;
        return {};
    }
    bool has_attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return true;
        return false;
    }
};

// Dropping the prefix means names match whatever prefix the document binds, but elements of
// different namespaces with the same local name can no longer be told apart.
std::string local_part(std::string_view name) {
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// State shared by the expat callbacks. The stack holds the open elements from the outside in; a
// closed element moves into the children of the one below it.
struct TreeBuilder {
    XML_Parser parser = nullptr;
    std::vector<XmlNode> stack;  // [0] is the synthetic root
    std::size_t elements = 0;
    bool in_cdata = false;
    std::optional<std::string> error;

    // Keeps the first message. Expat may still deliver some callbacks after a stop, which is why
    // the element and text handlers return early once an error is set.
    void fail(const char* text) {
        if (!error) error = text;
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& b = *static_cast<TreeBuilder*>(data);
    if (b.error) return;
    // The synthetic root makes the stack size equal to the depth of the element being opened, so
    // an element deeper than the nesting limit is refused. That limit also bounds the recursion of
    // the functions that walk the tree later.
    if (++b.elements > kMaxPartElements || b.stack.size() > kMaxPartNesting) return b.fail(kStructureTooLarge);
    XmlNode node;
    node.name = local_part(name);
    for (const XML_Char** a = attributes; a && *a; a += 2) {
        std::string key = local_part(a[0]);
        bool replaced = false;
        for (auto& [k, v] : node.attributes)
            if (k == key) v = a[1], replaced = true;
        if (!replaced) node.attributes.emplace_back(std::move(key), a[1]);
    }
    b.stack.push_back(std::move(node));
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto& b = *static_cast<TreeBuilder*>(data);
    if (b.error) return;
    // The synthetic root has to stay on the stack, so closing an element needs at least two
    // entries.
    if (b.stack.size() < 2) return b.fail(kStructureBroken);
    XmlNode node = std::move(b.stack.back());
    b.stack.pop_back();
    b.stack.back().children.push_back(std::move(node));
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto& b = *static_cast<TreeBuilder*>(data);
    if (b.error || b.in_cdata) return;
    // Expat may deliver one run of text in several pieces, so the text is appended rather than
    // assigned.
    b.stack.back().text.append(text, static_cast<std::size_t>(length));
}

// Stopping at the DOCTYPE keeps entity declarations from being processed, so no custom entity is
// expanded.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(data)->fail("不支持包含 DTD 的 Word XML");
}

struct ParserCloser {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Returns the synthetic root, whose child is the document element. The check comes first because
// the encoding given to the parser overrides the one in the XML declaration, so the bytes have to
// be UTF-8 whatever the document says.
std::expected<XmlNode, std::string> parse_part(std::string_view bytes) {
    if (!core::is_valid_utf8(bytes)) return refuse("Word XML 文本损坏");
    std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return refuse(kStructureBroken);
    TreeBuilder builder;
    builder.parser = parser.get();
    builder.stack.emplace_back();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    // CDATA sections are not part of any text.
    XML_SetCdataSectionHandler(
        parser.get(), [](void* data) { static_cast<TreeBuilder*>(data)->in_cdata = true; },
        [](void* data) { static_cast<TreeBuilder*>(data)->in_cdata = false; });
    // The length is passed as an int, so the size limit for a part has to stay within the range of
    // int.
    const auto status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
    // Checked before the status, because a stop by a handler also shows up as a parse failure and
    // would otherwise be reported with the general message.
    if (builder.error) return refuse(*builder.error);
    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser.get());
        const auto at = XML_GetErrorByteIndex(parser.get());
        // The reader points into a broken character reference, or at its "&".
        bool at_reference = false;
        if (at >= 0 && static_cast<std::size_t>(at) < bytes.size()) {
            // Looks back at most 16 bytes for a numeric reference that has not been closed. In
            // "&#x1G;" a position on the "G" finds "&#" four bytes earlier with no ";" between, so
            // the message names a broken entity.
            const std::size_t here = static_cast<std::size_t>(at);
            const std::size_t amp = bytes.rfind('&', here);
            at_reference = amp != std::string_view::npos && here - amp <= 16 &&
                           bytes.substr(amp).starts_with("&#") &&
                           bytes.substr(amp, here - amp).find(';') == std::string_view::npos;
        }
        switch (code) {
            case XML_ERROR_UNDEFINED_ENTITY: return refuse("Word XML 包含不支持的实体");
            case XML_ERROR_BAD_CHAR_REF: return refuse("Word XML 实体损坏");
            case XML_ERROR_DUPLICATE_ATTRIBUTE: return refuse("Word XML 属性损坏");
            default: return refuse(at_reference ? "Word XML 实体损坏" : kStructureBroken);
        }
    }
    if (builder.stack.size() != 1) return refuse(kStructureBroken);
    return std::move(builder.stack.front());
}

// ---- texts -----------------------------------------------------------------

bool is_property(std::string_view name) { return name.ends_with("Pr") || name.ends_with("PrChange"); }

std::string node_text(const XmlNode& node);

// Lists paragraphs in document order, an outer one before those nested in it. A paragraph's place
// in this list is the index used throughout the report.
void collect_paragraphs(const XmlNode& node, std::vector<const XmlNode*>& out) {
    for (const XmlNode& child : node.children) {
        if (child.name == "p") out.push_back(&child);
        collect_paragraphs(child, out);
    }
}

// Text as the offsets see it: inserted and deleted text both count, breaks and tabs are one
// character each, and property elements give nothing. A comment joins its paragraphs with line
// breaks. `scan` and `collect_inline_objects` advance their offsets by the same rules, so a change
// here has to be carried over to them.
std::string node_text(const XmlNode& node) {
    if (node.name == "comment") {
        std::vector<const XmlNode*> paragraphs;
        collect_paragraphs(node, paragraphs);
        std::string out;
        for (std::size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\n" : "") + node_text(*paragraphs[i]);
        return out;
    }
    if (is_property(node.name)) return {};
    if (node.name == "t" || node.name == "delText") return node.text;
    if (node.name == "br" || node.name == "cr") return "\n";
    if (node.name == "tab") return "\t";
    std::string out;
    for (const XmlNode& child : node.children) out += node_text(child);
    return out;
}

// Records where tabs and note references stand in the text of `node_text`. A tab takes up one
// character, a reference none: for "ab", a tab, "c" and a footnote reference, the tab is at 2 and
// the footnote at 4.
void collect_inline_objects(const XmlNode& node, std::size_t& offset, std::vector<InlineObject>& out) {
    for (const XmlNode& child : node.children) {
        if (is_property(child.name)) continue;
        if (child.name == "t" || child.name == "delText" || child.name == "br" || child.name == "cr") {
            offset += core::count_scalars(node_text(child));
        } else if (child.name == "tab") {
            out.push_back({offset, "tab"});
            offset += 1;
        } else if (child.name == "footnoteReference") {
            out.push_back({offset, "footnote"});
        } else if (child.name == "endnoteReference") {
            out.push_back({offset, "endnote"});
        } else {
            collect_inline_objects(child, offset, out);
        }
    }
}

// Moves are reported as a deletion at the old place and an insertion at the new one. Property
// changes and table cell marks become "format", which carries no old or new text.
std::optional<std::string_view> revision_kind(std::string_view name) {
    if (name == "ins" || name == "moveTo") return "insertion";
    if (name == "del" || name == "moveFrom") return "deletion";
    if (name.ends_with("PrChange") || name == "numberingChange" || name == "cellMerge" || name == "cellIns" ||
        name == "cellDel")
        return "format";
    return std::nullopt;
}

// `inside` tells whether an ancestor is already a paragraph, so plain siblings do not count as
// nested.
bool has_nested_paragraph(const XmlNode& node, bool inside) {
    for (const XmlNode& child : node.children) {
        if (child.name == "p" && inside) return true;
        if (has_nested_paragraph(child, inside || child.name == "p")) return true;
    }
    return false;
}

// ---- the read --------------------------------------------------------------

struct AnchorPoint {
    std::string part;
    std::size_t paragraph = 0;
    std::size_t offset = 0;
    // True when the offset can be trusted to match the paragraph text: the marker stands in the
    // body, outside property elements.
    bool locatable = false;
};

// Collects the report over several parts. The members returning bool fail when the budget runs
// out, and `draw` has set `error` by then, so callers can dereference it.
struct Reader {
    DocxAnnotationReport report;
    std::size_t budget = kAnnotationResultBudget;
    // Range markers by comment id. All of them are kept, so that `read_comments` can tell a
    // missing or repeated marker from a single one.
    std::map<std::string, std::vector<AnchorPoint>> starts, ends;
    std::map<std::pair<std::string, std::size_t>, std::string> paragraph_texts;
    std::optional<std::string> error;

    // Has to be called before the text is added to the report. A refused amount leaves the budget
    // as it was.
    bool draw(std::size_t bytes) {
        if (bytes > budget) {
            if (!error) error = kBudgetExceeded;
            return false;
        }
        budget -= bytes;
        return true;
    }

    struct Paragraph {
        // References, not copies: the text lives in `paragraph_texts`, a map whose entries stay in
        // place when others are added.
        const std::string& part;
        std::size_t index;
        const std::string& text;
    };

    // One paragraph's marks; offsets count characters of the paragraph text.
    bool scan(const XmlNode& node, const Paragraph& p, std::size_t& offset, bool locatable) {
        if (node.name == "commentRangeStart" || node.name == "commentRangeEnd")
            (node.name == "commentRangeStart" ? starts : ends)[node.attribute("id")].push_back(
                AnchorPoint{p.part, p.index, offset, locatable});
        if (auto kind = revision_kind(node.name)) {
            const std::string text = node_text(node);
            // A mark without text has no range to point at, such as the insertion mark that Word
            // places in the properties of a paragraph for the paragraph mark itself.
            const bool precise = locatable && *kind != "format" && !text.empty();
            // The paragraph text is charged for each mark because an anchored mark stores its own
            // copy. A thousand marks in a paragraph of 10,000 bytes therefore cost over 10 MB, not
            // 10 KB.
            if (!draw(text.size() + p.text.size() + 1024)) return false;
            DocxAnnotation mark;
            // The running count keeps ids apart when one paragraph holds several marks of the same
            // kind.
            mark.id = "revision:" + p.part + ":" + std::to_string(p.index) + ":" + node.name + ":" +
                      std::to_string(report.revisions.size());
            mark.kind = *kind;
            mark.part = p.part;
            mark.paragraph_index = p.index;
            mark.author = node.attribute("author");
            mark.date = node.attribute("date");
            if (*kind == "format") mark.text = "格式或结构修订，请在 Word/WPS 中查看";
            if (*kind == "deletion") mark.original_text = text;
            if (*kind == "insertion") mark.new_text = text;
            // The range starts at the current offset, before the children are walked. After "ab",
            // an insertion of "cde" gets the range 2 to 5. The walk then goes on into the mark, so
            // a deletion inside an insertion is reported as well and the offset moves past the
            // text.
            if (precise)
                mark.anchor = AnnotationAnchor{p.index, p.text, offset, offset + core::count_scalars(text)};
            else
                mark.location_note = "此结构无法精确定位，请在 Word/WPS 中查看";
            report.revisions.push_back(std::move(mark));
        }
        if (node.name == "t" || node.name == "br" || node.name == "cr" || node.name == "tab" || node.name == "delText") {
            offset += core::count_scalars(node_text(node));
            return true;
        }
        for (const XmlNode& child : node.children) {
            // Nested paragraphs are in the list of `collect_paragraphs` and get a scan of their
            // own; going into them here would report their marks twice.
            if (child.name == "p") continue;
            if (is_property(child.name)) {
                // Marks inside properties neither move the offsets nor get placed.
                std::size_t own = 0;
                if (!scan(child, p, own, false)) return false;
            } else if (!scan(child, p, offset, locatable)) {
                return false;
            }
        }
        return true;
    }

    // Finds the marks that `scan` does not reach, those outside paragraphs, such as inserted table
    // rows or changed table properties. They carry no paragraph index and no anchor.
    bool scan_structure(const XmlNode& node, const std::string& part) {
        for (const XmlNode& child : node.children) {
            if (child.name == "p") continue;
            if (auto kind = revision_kind(child.name)) {
                const std::string text = node_text(child);
                if (!draw(text.size() + 1024)) return false;
                DocxAnnotation mark;
                mark.id = "structure:" + part + ":" + std::to_string(report.revisions.size());
                mark.kind = *kind;
                mark.part = part;
                mark.author = child.attribute("author");
                mark.date = child.attribute("date");
                mark.text = "段落或表格结构修订，请在 Word/WPS 中查看";
                if (*kind == "deletion") mark.original_text = text;
                if (*kind == "insertion") mark.new_text = text;
                mark.location_note = "结构修订无法精确定位";
                report.revisions.push_back(std::move(mark));
            }
            if (!scan_structure(child, part)) return false;
        }
        return true;
    }

    // Handles one part other than the comments. Marks are collected from each such part, but body
    // paragraphs, inline objects and precise positions come from the main document alone.
    std::expected<void, std::string> read_part(const std::string& part, const XmlNode& root) {
        std::vector<const XmlNode*> paragraphs;
        collect_paragraphs(root, paragraphs);
        // With nested paragraphs, the text of the outer one contains the inner text while `scan`
        // skips it, so offsets would no longer match. The body then gets no exact anchors, and its
        // paragraph and object lists stay empty.
        const bool nested = has_nested_paragraph(root, false);
        const bool body = part == kDocumentPart && !nested;
        std::vector<std::string> texts;
        texts.reserve(paragraphs.size());
        for (const XmlNode* p : paragraphs) texts.push_back(node_text(*p));
        if (body) {
            for (const XmlNode* p : paragraphs) {
                std::size_t offset = 0;
                std::vector<InlineObject> objects;
                collect_inline_objects(*p, offset, objects);
                if (!draw(objects.size() * 128)) return refuse(*error);
                // Gets an entry for each paragraph, empty ones included, so that it runs parallel
                // to `body_paragraphs`.
                report.body_inline_objects.push_back(std::move(objects));
            }
            for (const std::string& text : texts)
                if (!draw(text.size())) return refuse(*error);
            report.body_paragraphs = texts;
        }
        for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            if (texts[i].size() > kMaxParagraphBytes) return refuse("Word 段落过长，无法在此审阅");
            if (!draw(texts[i].size())) return refuse(*error);
            // Stored before the scan, which refers to it, and kept for `read_comments`, which cuts
            // the commented text out of it.
            const std::string& text = paragraph_texts[{part, i}] = texts[i];
            std::size_t offset = 0;
            if (!scan(*paragraphs[i], Paragraph{part, i, text}, offset, body)) return refuse(*error);
        }
        if (!scan_structure(root, part)) return refuse(*error);
        return {};
    }

    // Needs `starts`, `ends` and `paragraph_texts` to be complete.
    std::expected<void, std::string> read_comments(const XmlNode& root) {
        std::vector<const XmlNode*> comments;
        // Document order, comments inside comments included.
        auto walk = [&](auto&& self, const XmlNode& node) -> void {
            for (const XmlNode& child : node.children) {
                if (child.name == "comment") comments.push_back(&child);
                self(self, child);
            }
        };
        walk(walk, root);
        std::set<std::string> seen;
        for (const XmlNode* comment : comments) {
            const std::string id = comment->attribute("id");
            // Comments without an id share the empty one, so a second such comment also counts as
            // a duplicate.
            if (!seen.insert(id).second) return refuse("Word 包含重复批注标识");
            const auto& s = starts[id];
            const auto& e = ends[id];
            // An exact anchor needs one start and one end marker in the same body paragraph, with
            // at least one character between them. Any other comment is still reported, with a
            // note instead of an anchor.
            const bool precise = s.size() == 1 && e.size() == 1 && s[0].locatable && e[0].locatable &&
                                 s[0].part == e[0].part && s[0].paragraph == e[0].paragraph &&
                                 s[0].offset < e[0].offset;
            DocxAnnotation mark;
            mark.id = "comment:" + id;
            mark.kind = "comment";
            std::string paragraph_text;
            // Even without an exact anchor, the first start marker gives the part and paragraph;
            // with no start marker, the comment is filed under the comments part.
            if (!s.empty()) {
                mark.part = s[0].part;
                mark.paragraph_index = s[0].paragraph;
                if (auto found = paragraph_texts.find({s[0].part, s[0].paragraph}); found != paragraph_texts.end())
                    paragraph_text = found->second;
            } else {
                mark.part = std::string(kCommentsPart);
            }
            mark.text = node_text(*comment);
            if (!draw(mark.text.size() + paragraph_text.size() + 1024)) return refuse(*error);
            mark.author = comment->attribute("author");
            mark.date = comment->attribute("date");
            if (precise) {
                // Offsets count characters while `substr` counts bytes. In "价格ok" the range 2 to 4
                // becomes bytes 6 to 8, as each of the first two characters takes three bytes in
                // UTF-8, and the cut text is "ok".
                const std::size_t from = core::byte_offset_of_scalar(paragraph_text, s[0].offset);
                const std::size_t to = core::byte_offset_of_scalar(paragraph_text, e[0].offset);
                mark.original_text = paragraph_text.substr(from, to - from);
                mark.anchor = AnnotationAnchor{s[0].paragraph, paragraph_text, s[0].offset, e[0].offset};
            } else {
                mark.location_note = "跨段、非正文或缺失/重复锚点，无法精确定位";
            }
            report.comments.push_back(std::move(mark));
        }
        return {};
    }
};

// Returns the parsed parts by entry name. Unsafe names, links and duplicates refuse the whole
// file, even on entries that are not parsed.
std::expected<std::map<std::string, XmlNode>, std::string> read_parts(std::string_view bytes) {
    if (bytes.size() > kMaxAnnotatedFileBytes) return refuse("文件超过 20 MB，请用系统打开查看");
    constexpr const char* kNotDocx = "这不是可读取的 DOCX 文件";
    // An empty buffer would open as a new, empty archive.
    if (bytes.empty()) return refuse(kNotDocx);
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip neither copies nor frees it, so `bytes` has
    // to outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* raw = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!raw) {
        // An archive that opened owns its source; after a failed open the source still has to be
        // freed here.
        if (source) zip_source_free(source);
        return refuse(kNotDocx);
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive(raw);
    const zip_int64_t count = zip_get_num_entries(raw, 0);
    if (count < 0) return refuse(kNotDocx);
    if (count > kMaxAnnotatedEntries) return refuse("Word 压缩包条目过多");

    std::map<std::string, XmlNode> parts;
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(raw, index, ZIP_FL_ENC_GUESS, &st) != 0) return refuse("Word 压缩包损坏");
        // The library gives UTF-8, legacy names decoded from code page 437.
        if (!(st.valid & ZIP_STAT_NAME) || !st.name) return refuse("Word 压缩包路径无法解码");
        const std::string name = st.name;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        const bool link = zip_file_get_external_attributes(raw, index, 0, &system, &attributes) == 0 &&
                          docx_package::is_symbolic_link_entry(system, attributes);
        if (is_unsafe_entry_name(name) || link || !names.insert(name).second)
            return refuse("Word 压缩包包含不安全或重复路径");
        // An entry that states no size counts as 0 here; its real size is added while it is read.
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        // Written as a subtraction because adding first could wrap around and slip under the
        // limit.
        if (declared > UINT64_MAX - total) return refuse("Word 压缩包过大");
        total += declared;
        if (total > kMaxAnnotatedUnpackedBytes) return refuse("Word 解压后超过安全大小");
        if (!is_parsed_part(name)) continue;
        // Tested before `reserve`, so a large declared size cannot cause a large allocation.
        if (declared > kMaxAnnotatedPartBytes) return refuse("Word XML 部件过大");
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(raw, index, 0));
        if (!file) return refuse("Word 压缩包损坏");
        std::string data;
        data.reserve(static_cast<std::size_t>(declared));
        char buffer[65536];
        while (true) {
            const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
            if (got < 0) return refuse("Word XML 部件不可读");
            if (got == 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
            // Repeated on the bytes actually read, since the declared size is just a claim. A part
            // that declares 100 bytes and yields 150 adds the extra 50 to the total.
            if (data.size() > kMaxAnnotatedPartBytes) return refuse("Word XML 部件过大");
            // The ZIP reader does not hold an entry to its declared size; a
            // part that inflates past what it declared counts as read.
            if (data.size() > declared && total + (data.size() - declared) > kMaxAnnotatedUnpackedBytes)
                return refuse("Word 解压后超过安全大小");
        }
        if (data.size() > declared) total += data.size() - declared;
        auto tree = parse_part(data);
        if (!tree) return std::unexpected(tree.error());
        parts.emplace(name, std::move(*tree));
    }
    return parts;
}

// Each key is written for each annotation; a missing paragraph index, anchor or location note
// becomes null rather than being left out.
core::Json annotation_json(const DocxAnnotation& a) {
    core::Json out = core::Json::object();
    out["id"] = a.id;
    out["kind"] = a.kind;
    out["part"] = a.part;
    out["paragraphIndex"] = a.paragraph_index ? core::Json(*a.paragraph_index) : core::Json(nullptr);
    out["author"] = a.author;
    out["date"] = a.date;
    out["text"] = a.text;
    out["originalText"] = a.original_text;
    out["newText"] = a.new_text;
    if (a.anchor) {
        out["anchor"] = core::Json{{"paragraphIndex", a.anchor->paragraph_index},
                                   {"paragraphText", a.anchor->paragraph_text},
                                   {"start", a.anchor->start},
                                   {"end", a.anchor->end}};
    } else {
        out["anchor"] = nullptr;
    }
    out["locationNote"] = a.location_note ? core::Json(*a.location_note) : core::Json(nullptr);
    return out;
}

}  // namespace

// Takes the bytes of a whole DOCX file and gives the report or a message for the user. The hash
// covers these exact bytes, so it identifies the version of the file the positions belong to.
std::expected<DocxAnnotationReport, std::string> read_docx_annotations(std::string_view bytes) {
    auto parts = read_parts(bytes);
    if (!parts) return std::unexpected(parts.error());
    if (!parts->contains(std::string(kDocumentPart))) return refuse("DOCX 缺少正文");
    Reader reader;
    reader.report.file_hash = core::sha256_hex(bytes);
    // The map is sorted by name, so "word/comments.xml" comes before "word/document.xml" and has
    // to be skipped here and read afterwards. Revisions therefore follow the order of part names,
    // with "header10.xml" before "header2.xml".
    for (const auto& [name, root] : *parts) {
        if (name == kCommentsPart) continue;
        if (auto ok = reader.read_part(name, root); !ok) return std::unexpected(ok.error());
    }
    if (auto comments = parts->find(std::string(kCommentsPart)); comments != parts->end())
        if (auto ok = reader.read_comments(comments->second); !ok) return std::unexpected(ok.error());
    // The limit on entries is tested once at the end; until then the byte budget in `Reader`
    // bounds how much is collected.
    if (reader.report.comments.size() + reader.report.revisions.size() > kMaxAnnotations)
        return refuse("Word 审阅条目过多");
    return std::move(reader.report);
}

// `bodyInlineObjects` holds one list per body paragraph, in the same order as `bodyParagraphs`, so
// the two can be matched by index.
core::Json docx_annotation_report_json(const DocxAnnotationReport& report) {
    core::Json out = core::Json::object();
    out["fileHash"] = report.file_hash;
    out["bodyParagraphs"] = report.body_paragraphs;
    core::Json objects = core::Json::array();
    for (const auto& paragraph : report.body_inline_objects) {
        core::Json list = core::Json::array();
        for (const InlineObject& o : paragraph) list.push_back(core::Json{{"offset", o.offset}, {"kind", o.kind}});
        objects.push_back(std::move(list));
    }
    out["bodyInlineObjects"] = std::move(objects);
    core::Json comments = core::Json::array();
    for (const auto& c : report.comments) comments.push_back(annotation_json(c));
    out["comments"] = std::move(comments);
    core::Json revisions = core::Json::array();
    for (const auto& r : report.revisions) revisions.push_back(annotation_json(r));
    out["revisions"] = std::move(revisions);
    return out;
}

}  // namespace qm::word_review
