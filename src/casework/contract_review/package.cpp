/*
 * Reads and writes the parts of a Word package, splices edits and comments into their XML as text,
 * and checks that a revision changed nothing else. Edits are byte ranges applied to the original
 * string rather than to a parsed tree, so untouched markup stays byte for byte the same, and the
 * final checks depend on that. New comments take ids above those in use, are merged into the
 * comments part, and need that part registered in the content types and the document
 * relationships. The checks compare old and new parts and refuse the result at the first
 * difference that was not announced. Failures come back as user-readable messages in the error
 * value.
 */
#include "casework/contract_review/package.h"

#include <expat.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/core/utf8_reason.h"
#include "foundation/core/zip_writer.h"

namespace qm::contract_review {
namespace {

constexpr std::string_view kEditConflict = "修订定位冲突，已放弃生成修订批注版（原合同未改动）";
constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kCommentsRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments";

// Drops the namespace prefix, so `w:comment` and `comment` both give `comment`. Prefixes are not
// resolved to their namespaces.
std::string_view local_part(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls `visit(local name, tag text)` for every start and empty-element tag,
// comments, CDATA sections and processing instructions skipped.
void for_each_start_tag(std::string_view xml, const std::function<void(std::string_view, std::string_view)>& visit) {
    size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string_view::npos) {
        std::string_view rest = xml.substr(pos);
        // Moves `pos` behind the closing mark, or to the end of the input when there is none,
        // which ends the scan. Tags written inside a comment or CDATA section are therefore not
        // reported.
        auto skip_to = [&](std::string_view close) {
            auto at = xml.find(close, pos + 2);
            pos = at == std::string_view::npos ? xml.size() : at + close.size();
        };
        // The specific openings must be tested before the general `<!` below, which would end at
        // the first `>` and could stop in the middle of a comment.
        if (rest.starts_with("<!--")) { skip_to("-->"); continue; }
        if (rest.starts_with("<![CDATA[")) { skip_to("]]>"); continue; }
        if (rest.starts_with("<?")) { skip_to("?>"); continue; }
        if (rest.starts_with("</") || rest.starts_with("<!")) { skip_to(">"); continue; }
        // A `>` inside a quoted attribute value is legal XML and must not end the tag, so the scan
        // remembers which quote character is open.
        char quote = 0;
        size_t end = pos + 1;
        for (; end < xml.size(); ++end) {
            char c = xml[end];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (end >= xml.size()) return;
        std::string_view tag = xml.substr(pos, end + 1 - pos);
        size_t n = 1;
        while (n < tag.size() && !is_space(tag[n]) && tag[n] != '/' && tag[n] != '>') ++n;
        visit(local_part(tag.substr(1, n - 1)), tag);
        pos = end + 1;
    }
}

// Matches the exact name and returns the first hit, or null. The pointer refers into the vector,
// so adding a part can invalidate it.
const DocxPart* find_part(const std::vector<DocxPart>& parts, std::string_view name) {
    for (const auto& part : parts)
        if (part.name == name) return &part;
    return nullptr;
}
DocxPart* find_part(std::vector<DocxPart>& parts, std::string_view name) {
    for (auto& part : parts)
        if (part.name == name) return &part;
    return nullptr;
}

// Number of elements currently open, shared with the parser callbacks in `check_part_structure`.
struct DepthCounter {
    long depth = 0;
};

}  // namespace

// Looks at the size on disk before opening, so an oversized file is turned away without being
// read. A file exactly at the limit is still accepted.
std::expected<DocxPackage, std::string> read_docx_package(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected("打开 .docx 失败: " + core::IoError::from_errno(errno).text());
    if (static_cast<std::uint64_t>(st.st_size) > docx_package::kMaxDocxPackageBytes)
        return std::unexpected("Word 文件超过 20 MB，请拆分后再试");
    return docx_package::open_docx_file(path);
}

// Builds the archive in memory, in the order of `parts`, and returns its bytes without touching
// the disk. The first entry that fails ends the whole write, and no partial archive is returned.
std::expected<std::string, std::string> write_docx_package(const std::vector<DocxPart>& parts) {
    core::MemoryZipWriter writer(core::MemoryZipWriter::SameName::Replace);
    if (auto opened = writer.open(); !opened) return std::unexpected(fmt::format("收尾 zip 失败: {}", opened.error()));
    for (const auto& part : parts)
        if (auto added = writer.add_at_1980(part.name, part.bytes); !added)
            return std::unexpected(fmt::format("写 zip 条目 {} 失败: {}", part.name, added.error()));
    auto bytes = writer.finish();
    if (!bytes) return std::unexpected(fmt::format("收尾 zip 失败: {}", bytes.error()));
    return std::move(*bytes);
}

// An existing part keeps its place in the list and only its bytes change; a new name is appended
// at the end.
void put_package_entry(std::vector<DocxPart>& parts, std::string_view name, std::string bytes) {
    if (DocxPart* part = find_part(parts, name)) {
        part->bytes = std::move(bytes);
        return;
    }
    parts.push_back(DocxPart{std::string(name), std::move(bytes)});
}

// A package without comments is a success holding an empty optional. The error is kept for a part
// that exists but is not valid UTF-8.
std::expected<std::optional<std::string>, std::string> find_comments_part(const std::vector<DocxPart>& parts) {
    const DocxPart* part = find_part(parts, "word/comments.xml");
    if (!part) return std::optional<std::string>{};
    if (!core::is_valid_utf8(part->bytes))
        return std::unexpected("word/comments.xml 非 UTF-8: " + core::utf8_error_reason(part->bytes));
    return std::optional<std::string>{part->bytes};
}

// The apostrophe is replaced last: done first, the `&` of `&apos;` would itself be escaped.
std::string escape_xml_text(std::string_view text) {
    return core::replace_every(core::escape_xml(text, true), "'", "&apos;");
}

// `rpr_xml` goes in unescaped and must already be well-formed run properties or empty. `xml:space`
// keeps leading and trailing blanks, and empty text produces no run at all.
std::string make_text_run(std::string_view rpr_xml, std::string_view text) {
    if (text.empty()) return {};
    return fmt::format(R"(<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r>)", rpr_xml, escape_xml_text(text));
}

// Offsets refer to the original `xml`. Edits are applied from the back to the front, so a
// replacement never shifts the offsets still to come. The work is done on a copy, and one bad edit
// rejects the whole set.
std::expected<std::string, std::string> apply_xml_edits(std::string_view xml, const std::vector<XmlEdit>& edits) {
    std::vector<const XmlEdit*> order;
    for (const auto& e : edits) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(), [](const XmlEdit* a, const XmlEdit* b) {
        if (a->start != b->start) return a->start > b->start;
        // For equal starts the longer range goes first, so an insertion at the start of a replaced
        // range is applied after it and lands in front of the new text. The other way round it
        // would be rejected as an overlap. Equal insertions keep list order, and the one listed
        // later ends up in front.
        return a->end > b->end;
    });
    std::string out(xml);
    std::optional<size_t> previous_start;
    for (const XmlEdit* e : order) {
        // Ranges may touch but not overlap: 4–6 followed by 2–4 passes because 4 is not greater
        // than 4, while 2–5 would fail. Both ends must also fall on character boundaries, or a
        // multi-byte character would be cut in two.
        if (e->start > e->end || (previous_start && e->end > *previous_start) || e->end > out.size() ||
            !core::is_char_boundary(out, e->start) || !core::is_char_boundary(out, e->end))
            return std::unexpected(std::string(kEditConflict));
        out.replace(e->start, e->end - e->start, e->xml);
        previous_start = e->start;
    }
    return out;
}

// Reads the first attribute whose local name is `id`, so `w:id="12"` gives 12. Returns nothing if
// there is no such attribute, or if its value is empty, contains a non-digit or exceeds 64 bits.
// `tag` must begin with `<`, as the tags from `for_each_start_tag` do.
std::optional<std::uint64_t> element_numeric_id(std::string_view tag) {
    size_t pos = 1;
    while (pos < tag.size() && !is_space(tag[pos]) && tag[pos] != '/' && tag[pos] != '>') ++pos;
    while (pos < tag.size()) {
        while (pos < tag.size() && (is_space(tag[pos]) || tag[pos] == '/')) ++pos;
        if (pos >= tag.size() || tag[pos] == '>') break;
        size_t name_start = pos;
        while (pos < tag.size() && tag[pos] != '=' && !is_space(tag[pos]) && tag[pos] != '>') ++pos;
        std::string_view name = tag.substr(name_start, pos - name_start);
        while (pos < tag.size() && is_space(tag[pos])) ++pos;
        // A name without a value is passed over, and the search goes on with whatever follows it.
        if (pos >= tag.size() || tag[pos] != '=') continue;
        ++pos;
        while (pos < tag.size() && is_space(tag[pos])) ++pos;
        if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) break;
        char quote = tag[pos++];
        size_t value_end = tag.find(quote, pos);
        if (value_end == std::string_view::npos) break;
        std::string_view value = tag.substr(pos, value_end - pos);
        // Steps over the whole quoted value before looking at the name, so text such as `id=`
        // inside another attribute is never read as an attribute.
        pos = value_end + 1;
        if (local_part(name) != "id") continue;
        value = core::trim_unicode_whitespace(value);
        // One leading plus sign is tolerated, so `+7` reads as 7; a minus sign fails the digit
        // test below.
        if (value.starts_with('+')) value.remove_prefix(1);
        if (value.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return std::nullopt;
            if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
                return std::nullopt;
        }
        return n;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> max_numeric_id(std::string_view xml) {
    std::optional<std::uint64_t> best;
    for_each_start_tag(xml, [&](std::string_view, std::string_view tag) {
        if (auto id = element_numeric_id(tag); id && (!best || *id > *best)) best = id;
    });
    return best;
}

// Looks at the comment definitions and also at the range marks and references in the document
// body, since a mark may carry an id that has no definition. With definitions 0 and 3 and a
// reference to 5 the answer is 6; with no ids it is 0.
std::uint64_t next_comment_id(const std::optional<std::string>& comments_xml, std::string_view document_xml) {
    std::optional<std::uint64_t> best;
    auto take = [&](std::string_view tag) {
        if (auto id = element_numeric_id(tag); id && (!best || *id > *best)) best = id;
    };
    if (comments_xml)
        for_each_start_tag(*comments_xml, [&](std::string_view name, std::string_view tag) {
            if (name == "comment") take(tag);
        });
    for_each_start_tag(document_xml, [&](std::string_view name, std::string_view tag) {
        if (name == "commentRangeStart" || name == "commentRangeEnd" || name == "commentReference") take(tag);
    });
    return best ? *best + 1 : 0;
}

// Each line becomes its own paragraph. An empty body still yields one empty paragraph, and a
// trailing newline adds an empty one at the end.
std::string comment_body_paragraphs(std::string_view body) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        auto lf = body.find('\n', pos);
        std::string_view line = body.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        out += fmt::format(R"(<w:p><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", escape_xml_text(line));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

// The author must arrive already escaped, and the date is inserted as it is; only the bodies are
// escaped here.
std::string render_comment_elements(const std::vector<NewComment>& comments, std::string_view escaped_author,
                                    std::string_view date) {
    std::string out;
    for (const auto& c : comments)
        out += fmt::format(R"(<w:comment w:id="{}" w:author="{}" w:date="{}" w:initials="">{}</w:comment>)", c.id,
                           escaped_author, date, comment_body_paragraphs(c.body));
    return out;
}

// Without an existing part it builds a complete one, which binds the `w` prefix that the rendered
// elements use.
std::expected<std::string, std::string> merge_comments_part(const std::optional<std::string>& existing,
                                                            const std::vector<NewComment>& comments,
                                                            std::string_view escaped_author, std::string_view date) {
    const std::string rendered = render_comment_elements(comments, escaped_author, date);
    if (!existing)
        return fmt::format("{}\n<w:comments xmlns:w=\"{}\">{}</w:comments>", kXmlDeclaration, kWordNamespace, rendered);
    if (!core::is_valid_utf8(*existing))
        return std::unexpected("word/comments.xml 非 UTF-8: " + core::utf8_error_reason(*existing));
    // Inserting before the last closing tag leaves everything ahead of it unchanged, which
    // `verify_revised_package` later requires. A part without that literal tag, for example one
    // with a self-closing root, is refused.
    auto close = existing->rfind("</w:comments>");
    if (close == std::string::npos) return std::unexpected("word/comments.xml 结构异常：缺少 </w:comments>");
    std::string out = *existing;
    out.insert(close, rendered);
    return out;
}

// Takes the highest number after `rId` and adds one: `rId2` and `rId12` give `rId13`, and no
// numbered id gives `rId1`. An id such as `rIdQm1` has no digit after the marker and is ignored.
std::string next_relationship_id(std::string_view rels) {
    std::uint64_t best = 0;
    size_t pos = 0;
    constexpr std::string_view marker = "Id=\"rId";
    while ((pos = rels.find(marker, pos)) != std::string_view::npos) {
        pos += marker.size();
        std::uint64_t n = 0;
        size_t digits = 0;
        // At most 18 digits are read, which always fit in 64 bits, so the sum cannot overflow.
        while (pos + digits < rels.size() && rels[pos + digits] >= '0' && rels[pos + digits] <= '9' && digits < 18) {
            n = n * 10 + static_cast<std::uint64_t>(rels[pos + digits] - '0');
            ++digits;
        }
        if (digits > 0) best = std::max(best, n);
    }
    return "rId" + std::to_string(best + 1);
}

// Both parts are found and checked for UTF-8 before either is changed, so an error leaves the
// package as it was. Entries already present are not added again, which makes a second call
// harmless.
std::expected<void, std::string> register_comments_part(std::vector<DocxPart>& parts) {
    DocxPart* types = find_part(parts, "[Content_Types].xml");
    if (!types) return std::unexpected(".docx 缺 [Content_Types].xml");
    if (!core::is_valid_utf8(types->bytes))
        return std::unexpected("[Content_Types] 非 UTF-8: " + core::utf8_error_reason(types->bytes));
    DocxPart* rels = find_part(parts, "word/_rels/document.xml.rels");
    if (rels && !core::is_valid_utf8(rels->bytes))
        return std::unexpected("document.xml.rels 非 UTF-8: " + core::utf8_error_reason(rels->bytes));
    if (types->bytes.find("/word/comments.xml") == std::string::npos) {
        if (auto at = types->bytes.find("</Types>"); at != std::string::npos)
            types->bytes.insert(at, "<Override PartName=\"/word/comments.xml\" ContentType=\"application/"
                                    "vnd.openxmlformats-officedocument.wordprocessingml.comments+xml\"/>");
    }
    if (rels) {
        if (rels->bytes.find("comments.xml") == std::string::npos) {
            if (auto at = rels->bytes.find("</Relationships>"); at != std::string::npos)
                rels->bytes.insert(at, fmt::format(R"(<Relationship Id="{}" Type="{}" Target="comments.xml"/>)",
                                                   next_relationship_id(rels->bytes), kCommentsRelType));
        }
    } else {
        // With no relationships part there are no ids to collide with, so a fixed one will do. The
        // append may move the vector's storage, so `types` and `rels` must not be used after it.
        parts.push_back(DocxPart{
            "word/_rels/document.xml.rels",
            fmt::format("{}\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rIdQm1\" Type=\"{}\" Target=\"comments.xml\"/></Relationships>",
                        kXmlDeclaration, kCommentsRelType)});
    }
    return {};
}

// Confirms that a part is well-formed XML. The parser is created without namespace handling, so an
// undeclared prefix is not reported. The encoding given at creation takes precedence over the one
// in the XML declaration.
std::expected<void, std::string> check_part_structure(std::string_view part_name, std::string_view xml) {
    struct Closer {
        void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };
    std::unique_ptr<XML_ParserStruct, Closer> parser(XML_ParserCreate("UTF-8"));
    const std::string parse_failed = fmt::format("修订后文档结构校验失败，已放弃生成（{} 解析失败）", part_name);
    if (!parser) return std::unexpected(parse_failed);
    DepthCounter counter;
    XML_SetUserData(parser.get(), &counter);
    XML_SetElementHandler(
        parser.get(), [](void* d, const XML_Char*, const XML_Char**) { ++static_cast<DepthCounter*>(d)->depth; },
        [](void* d, const XML_Char*) { --static_cast<DepthCounter*>(d)->depth; });
    // The text is fed as a non-final chunk so that unclosed elements can be told apart from other
    // errors. `<a><b></b>` passes this step with depth 1 and gets the message about unclosed tags;
    // `<a></b>` fails here.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_FALSE) != XML_STATUS_OK)
        return std::unexpected(parse_failed);
    if (counter.depth != 0)
        return std::unexpected(fmt::format("修订后文档结构校验失败，已放弃生成（{} 标签未闭合）", part_name));
    // The closing call reports what only shows at the end of the input, such as a text with no
    // element at all.
    if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) return std::unexpected(parse_failed);
    return {};
}

// Joins whatever lies before, between and after the paragraphs. The ranges must come in ascending
// order without overlap, or the lengths computed from `pos` would be wrong.
std::string text_outside_paragraphs(std::string_view xml) {
    std::string out;
    size_t pos = 0;
    for (const auto& span : docx_package::list_paragraph_ranges(xml)) {
        out.append(xml.substr(pos, span.start - pos));
        pos = span.end;
    }
    out.append(xml.substr(std::min(pos, xml.size())));
    return out;
}

// Holds a revision to the paragraphs it announced. `allowed` contains zero-based positions, and
// the number in the error message counts from zero as well. `label` names the part in the messages
// and is empty for the main document.
std::expected<void, std::string> verify_paragraph_changes(std::string_view label, std::string_view before,
                                                          std::string_view after, const std::vector<size_t>& allowed) {
    auto old_spans = docx_package::list_paragraph_ranges(before);
    auto new_spans = docx_package::list_paragraph_ranges(after);
    // Equal counts come first because the comparison below pairs paragraphs by position; one added
    // or removed paragraph would shift all later pairs.
    if (old_spans.size() != new_spans.size())
        return std::unexpected(
            fmt::format("修订后{}段落数从 {} 变成 {}，已拒绝落盘", label, old_spans.size(), new_spans.size()));
    if (text_outside_paragraphs(before) != text_outside_paragraphs(after))
        return std::unexpected(fmt::format("{}段落以外的内容被改动，已拒绝落盘", label));
    for (size_t i = 0; i < old_spans.size(); ++i) {
        if (std::find(allowed.begin(), allowed.end(), i) != allowed.end()) continue;
        if (before.substr(old_spans[i].start, old_spans[i].end - old_spans[i].start) !=
            after.substr(new_spans[i].start, new_spans[i].end - new_spans[i].start))
            return std::unexpected(fmt::format("{}未点名的第 {} 段被改动，已拒绝落盘", label, i));
    }
    return {};
}

// The last check of a revision: every old part must still exist, and a changed one must be of a
// kind that may change, in the way allowed for it. The main document is compared through the two
// strings passed in, not through the copies in the part lists.
std::expected<void, std::string> verify_revised_package(const std::vector<DocxPart>& before,
                                                        const std::vector<DocxPart>& after,
                                                        std::string_view document_before,
                                                        std::string_view document_after,
                                                        const std::vector<NamedParagraph>& named) {
    auto named_in = [&](std::string_view part) {
        std::vector<size_t> out;
        for (const auto& n : named)
            if (n.part == part) out.push_back(n.index);
        return out;
    };
    if (auto ok = verify_paragraph_changes("", document_before, document_after, named_in("word/document.xml")); !ok)
        return ok;
    for (const auto& old_part : before) {
        const std::string& name = old_part.name;
        // The document was compared above, and the other two are left out because
        // `register_comments_part` may add entries to them.
        if (name == "word/document.xml" || name == "[Content_Types].xml" || name == "word/_rels/document.xml.rels")
            continue;
        const DocxPart* revised = find_part(after, name);
        if (!revised) return std::unexpected(fmt::format("文档部件 {} 丢失，已拒绝落盘", name));
        if (revised->bytes == old_part.bytes) continue;
        // Headers and footers may change in named paragraphs only, while footnotes and comments
        // may only grow at their end. Any other part must be identical.
        const bool story = docx_package::parse_header_footer_part_name(name).has_value();
        const bool growing = name == "word/footnotes.xml" || name == "word/comments.xml";
        if (!story && !growing) return std::unexpected(fmt::format("文档部件 {} 被意外改动，已拒绝落盘", name));
        if (!core::is_valid_utf8(old_part.bytes) || !core::is_valid_utf8(revised->bytes))
            return std::unexpected(fmt::format("文档部件 {} 非 UTF-8，已拒绝落盘", name));
        if (story) {
            if (auto ok = verify_paragraph_changes(fmt::format("{} 中", name), old_part.bytes, revised->bytes,
                                                   named_in(name));
                !ok)
                return ok;
            continue;
        }
        // Everything before the old closing tag must reappear at the start of the new part. If the
        // old part is `<w:comments>A</w:comments>`, the new one has to begin with `<w:comments>A`,
        // so existing entries cannot be edited, reordered or dropped.
        const std::string_view closing = name == "word/footnotes.xml" ? "</w:footnotes>" : "</w:comments>";
        auto close = old_part.bytes.rfind(closing);
        if (close == std::string::npos) return std::unexpected(fmt::format("文档部件 {} 结构异常，已拒绝落盘", name));
        if (!std::string_view(revised->bytes).starts_with(std::string_view(old_part.bytes).substr(0, close)))
            return std::unexpected(fmt::format("文档部件 {} 的原有内容被改动，已拒绝落盘", name));
    }
    // The loop above sees only parts that existed before. This one catches an added header or
    // footer; other new parts, such as a first comments part, are accepted.
    for (const auto& part : after)
        if (docx_package::parse_header_footer_part_name(part.name) && !find_part(before, part.name))
            return std::unexpected(fmt::format("凭空多出文档部件 {}，已拒绝落盘", part.name));
    return {};
}

}  // namespace qm::contract_review
