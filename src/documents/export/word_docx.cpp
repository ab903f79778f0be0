/*
 * Builds a .docx package in memory and then reads the finished bytes back to check them. The
 * writer refuses illegal characters, settles which optional parts exist, generates the XML,
 * registers added parts in the content types and relationships, and zips it all with a fixed date.
 * The checks share one PackageReader, so a part is inflated once, and they compare the package
 * with what the writer meant to include. They are also offered on their own for packages given as
 * bytes.
 */
#include "documents/export/word_docx.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <pugixml.hpp>

#include "foundation/core/utf8.h"
#include "foundation/core/zip_writer.h"

namespace qm::exports {
namespace {

// These fragments are matched as literal text, attribute order included. The footnote and comment
// ones are both inserted by the writer and looked for by the checks. The header and footer ones
// serve the checks alone, so the wording produced by content_types_xml and document_rels_xml has
// to agree with them to the letter.
constexpr std::string_view kFootnotesOverride =
    R"(<Override PartName="/word/footnotes.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"/>)";
constexpr std::string_view kCommentsOverride =
    R"(<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/>)";
constexpr std::string_view kHeaderOverride =
    R"(<Override PartName="/word/header1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"/>)";
constexpr std::string_view kFooterOverride =
    R"(<Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/>)";
constexpr std::string_view kFootnotesRelationship =
    R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes" Target="footnotes.xml"/>)";
constexpr std::string_view kCommentsRelationship =
    R"(<Relationship Id="rIdComments" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/>)";
constexpr std::string_view kHeaderRelationship =
    R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header1.xml"/>)";
constexpr std::string_view kFooterRelationship =
    R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer" Target="footer1.xml"/>)";
// Goes into settings.xml and names footnotes -1 and 0 as the special ones, the separators, apart
// from the notes of the text.
constexpr std::string_view kFootnoteProperties = R"(<w:footnotePr><w:footnote w:id="-1"/><w:footnote w:id="0"/></w:footnotePr>)";
constexpr std::string_view kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// Puts `added` in front of the first `marker`, so repeated calls with one marker keep their call
// order: A and then B before "</Types>" gives "AB</Types>". A missing marker changes nothing and
// is not reported here.
void insert_before(std::string& text, std::string_view marker, std::string_view added) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) text.insert(at, added);
}

// The checks look for markup in parts of megabytes; memmem skips ahead
// where a plain find stops at every "<" or "w" of the XML.
std::size_t find_from(std::string_view text, std::string_view what, std::size_t from) {
    // Without this guard the length below would wrap around to a huge number. `from` equal to the
    // size is fine and searches zero bytes.
    if (from > text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

bool contains(std::string_view text, std::string_view what) { return find_from(text, what, 0) != std::string_view::npos; }

// Counts matches that do not overlap. `what` must not be empty, or the search would start again at
// the same place without end.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = find_from(text, what, 0); at != std::string_view::npos;
         at = find_from(text, what, at + what.size()))
        ++n;
    return n;
}

// Discard closes the archive without writing anything back and releases the source it was opened
// from.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Opens the package for reading without copying it: the handle keeps reading from `bytes`, which
// must outlive it.
std::expected<ZipHandle, std::string> open_zip(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        // The message belongs to `error`, so it is copied before zip_error_fini releases it.
        std::string text = zip_error_strerror(&error);
        // On success the archive owns the source; on failure it is still ours to free.
        if (src) zip_source_free(src);
        zip_error_fini(&error);
        return std::unexpected("docx ZIP 无效:" + text);
    }
    zip_error_fini(&error);
    return ZipHandle(archive);
}

// Inflates one part into a string of its own and requires it to be UTF-8, so this suits the XML
// parts and not the PNG ones.
std::expected<std::string, std::string> read_part(zip_t* archive, std::string_view part) {
    const std::string name(part);
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    if (!file) return std::unexpected("docx 缺少 " + name + ":" + zip_strerror(archive));
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    // The size is just a hint that saves reallocations; when it is not known, the loop below still
    // reads the whole part.
    if (zip_stat(archive, name.c_str(), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const bool failed = n < 0;
    // Taken before zip_fclose, because the text belongs to the open file handle.
    const std::string error = failed ? zip_file_strerror(file) : "";
    zip_fclose(file);
    if (failed) return std::unexpected("读取 docx 部件 " + name + " 失败:" + error);
    if (!core::is_valid_utf8(out)) return std::unexpected("读取 docx 部件 " + name + " 失败:不是有效的 UTF-8");
    return out;
}

// One finished package as the checks see it: opened once, each part read
// (inflated and checked as UTF-8) at most once however many checks look
// at it, with the same messages as a fresh read.
class PackageReader {
public:
    // Keeps a view, so the package bytes must outlive the reader.
    explicit PackageReader(std::string_view bytes) : bytes_(bytes) {}

    // The view points into `parts_`. Map nodes do not move when others are added, so views from
    // earlier calls stay valid as long as the reader lives, which the checks rely on when they
    // hold several parts at once.
    std::expected<std::string_view, std::string> part(std::string_view name) {
        if (auto kept = parts_.find(name); kept != parts_.end()) {
            // A failed read is kept as well, so asking again gives the same message without
            // another attempt.
            if (!kept->second) return std::unexpected(kept->second.error());
            return std::string_view(*kept->second);
        }
        auto archive = opened();
        if (!archive) return std::unexpected(archive.error());
        auto read = read_part(*archive, name);
        const auto& kept = parts_.emplace(std::string(name), std::move(read)).first->second;
        if (!kept) return std::unexpected(kept.error());
        return std::string_view(*kept);
    }

    // Looks in the ZIP directory alone and inflates nothing. False means the entry is absent; an
    // error means the package itself could not be opened.
    std::expected<bool, std::string> has(std::string_view name) {
        auto archive = opened();
        if (!archive) return std::unexpected(archive.error());
        return zip_name_locate(*archive, std::string(name).c_str(), 0) >= 0;
    }

private:
    // Opens the archive on first use. A failed open is not kept, so the next call tries again and
    // reports the same way.
    std::expected<zip_t*, std::string> opened() {
        if (!archive_) {
            auto archive = open_zip(bytes_);
            if (!archive) return std::unexpected(archive.error());
            archive_ = std::move(*archive);
        }
        return archive_.get();
    }

    std::string_view bytes_;
    ZipHandle archive_;
    // std::less<> lets `find` take a string_view without building a std::string.
    std::map<std::string, std::expected<std::string, std::string>, std::less<>> parts_;
};

// Declared ahead because the writer below calls them; the bodies follow in later unnamed namespace
// blocks, which are the same namespace within one source file.
std::expected<void, std::string> check_package(PackageReader& package, std::string_view name, bool header_expected,
                                               bool footer_expected, const std::optional<PageNumberStyle>& page_number);
std::expected<void, std::string> check_footnotes(PackageReader& package, bool footnotes_expected);
std::expected<void, std::string> check_comments(PackageReader& package, bool comments_expected);

}  // namespace

// Gives at most two lines: the title, then the two parts joined. With title " A ", left "L" and
// right "R" the result is "A" and "L · R"; with one part missing the other stands alone. The
// fallback is used just when both parts are missing, whether or not there is a title.
std::vector<std::string> running_header_lines(const RunningHeaderSource& source) {
    auto present = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        // Text of nothing but whitespace counts as missing, so it can produce neither an empty
        // line nor a dangling separator.
        const std::string_view t = core::trim_unicode_whitespace(*text);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    std::vector<std::string> lines;
    if (auto title = present(source.title_line)) lines.push_back(*title);
    const auto left = present(source.left_part), right = present(source.right_part);
    if (left && right) lines.push_back(*left + " · " + *right);
    else if (left || right) lines.push_back(left ? *left : *right);
    else if (auto fallback = present(source.fallback_line)) lines.push_back(*fallback);
    return lines;
}

// Stops at the first character XML 1.0 forbids and names it with its code point. Escaping cannot
// help with these, so the text has to be refused before any XML is built from it.
std::expected<void, std::string> check_xml_chars(std::string_view text, std::string_view label) {
    for (const core::Utf8Step s : core::Utf8Scalars(text)) {
        const char32_t c = s.scalar;
        // The gaps between the ranges are the surrogates D800 to DFFF and the pair FFFE and FFFF.
        // U+000B is below 0x20 and not one of the three legal controls, so it is reported as
        // "U+000B".
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
        if (!allowed)
            return std::unexpected(fmt::format("OOXML {}包含 XML 1.0 非法字符 U+{:04X}", label, static_cast<std::uint32_t>(c)));
    }
    return {};
}

// One paragraph with a thin rule below it. Spacing is in twentieths of a point (80 is 4 pt) and
// the border size in eighths (4 is half a point). `text` must have passed check_xml_chars already.
std::string header_xml_from_presentation(std::string_view text, const PresentationStyle& p) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:hdr xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
        R"(<w:p><w:pPr><w:spacing w:after="80"/><w:jc w:val="{}"/><w:pBdr><w:bottom w:val="single" w:sz="4" w:space="4" w:color="{}"/>)"
        R"(</w:pBdr></w:pPr>{}</w:p></w:hdr>)",
        alignment_value(p.header_text.alignment), escape_xml_text(p.header_footer_border_color),
        write_styled_run(DocxRun{.text = std::string(text)}, p.header_text));
}

namespace {

// The writer's steps with the presentation style already chosen: none, the
// built-in one, or a learned one.
std::expected<std::string, core::TextError> write_docx_package(std::string_view title, std::string_view body,
                                                               WordLayout layout, const WordTemplate& t,
                                                               const std::optional<PresentationStyle>& presentation,
                                                               const RunningHeaderSource* header_source,
                                                               const DocxImage* image,
                                                               const critic_markup::ReviewMarkOptions* review,
                                                               const DocumentProperties* properties,
                                                               const std::vector<DocxImage>& figures) {
    // The helpers and checks report plain strings, while callers get a TextError; this wraps one
    // in the other.
    auto fail = [](std::string text) { return std::unexpected(core::TextError{std::move(text)}); };
    if (auto ok = check_xml_chars(title, "标题"); !ok) return fail(ok.error());
    if (auto ok = check_xml_chars(body, "正文"); !ok) return fail(ok.error());

    // Lines are prepared when the template has a trusted header and the caller gave a source;
    // otherwise the list stays empty.
    std::vector<std::string> header_lines;
    if (t.has_trusted_header && header_source) {
        header_lines = running_header_lines(*header_source);
        for (const std::string& line : header_lines)
            if (auto ok = check_xml_chars(line, "页眉"); !ok) return fail(ok.error());
    }
    std::optional<std::string> header_xml;
    // A presentation style with a running header takes precedence over the lines above. If its
    // text turns out empty, the document gets no header at all, even when `header_lines` holds
    // something.
    if (presentation && presentation->header_present && presentation->running_header) {
        // This parse serves to find the short title; build_document_xml below is given the raw
        // body.
        MarkdownBlocks parsed = parse_markdown_docx_blocks(body, layout);
        const auto info = extract_document_info(parsed.blocks);
        std::string text;
        // A blank short title counts as none, and the document title, trimmed, stands in for it.
        if (info && info->header_short_title && !core::is_blank(*info->header_short_title)) text = *info->header_short_title;
        else text = std::string(core::trim_unicode_whitespace(title));
        // The earlier checks saw the raw title and body; this one covers the text taken from the
        // parsed blocks.
        if (auto ok = check_xml_chars(text, "页眉"); !ok) return fail(ok.error());
        if (!text.empty()) header_xml = header_xml_from_presentation(text, *presentation);
    } else if (!header_lines.empty()) {
        header_xml = header_xml_from_lines(header_lines);
    }
    const std::optional<PageNumberStyle> page_number = page_number_style(t);
    // Without a presentation style the template's page number decides alone; with one, its footer
    // switch must be on as well. `page_number` is thus set whenever `footer` is true, which the
    // dereference further down depends on.
    const bool footer = page_number && (!presentation || presentation->footer_present);
    const bool header = header_xml.has_value();
    const bool picture = image != nullptr;

    // A relationship id is passed just for a part that will be written, since an id without a
    // matching relationship would leave the document pointing at nothing.
    DocumentBody doc = build_document_xml(title, body, layout, t, header ? std::optional(kHeaderRelId) : std::nullopt,
                                          footer ? std::optional(kFooterRelId) : std::nullopt, image,
                                          picture ? std::optional(kPictureRelId) : std::nullopt, review,
                                          presentation ? &*presentation : nullptr, figures);
    const PackageParts flags{.footer = footer, .header = header, .picture = picture};
    std::string content_types = content_types_xml(flags);
    std::string rels = document_rels_xml(flags);
    // With a picture, content_types_xml learns of it through the flags, so the png entry is added
    // here just for figures without one. An extension may be declared only once in the content
    // types.
    if (!figures.empty() && !picture)
        insert_before(content_types, "</Types>", R"(<Default Extension="png" ContentType="image/png"/>)");
    // The index k ties things together: figure_rel_id(k) and figure_media_name(k) name the
    // relationship here, and the same media name is used again when the bytes are added to the
    // package.
    for (std::size_t k = 0; k < figures.size(); ++k)
        insert_before(rels, "</Relationships>",
                      R"(<Relationship Id=")" + figure_rel_id(k) +
                          R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/)" +
                          figure_media_name(k) + R"("/>)");
    // Field updating is switched on for page numbers and for a table of contents. The quote is
    // searched in its escaped form, as it stands in the XML, and check_package repeats this same
    // test. It has to run before document_xml is moved away.
    std::string settings = settings_xml(footer || contains(doc.document_xml, R"( TOC \o &quot;)"));
    std::optional<std::string> footnotes;
    if (!doc.footnotes.empty()) {
        const RoleStyle& body_role = t.role(ParagraphRole::Body);
        footnotes = footnotes_xml(doc.footnotes, body_role.east_asia, body_role.ascii);
        insert_before(content_types, "</Types>", kFootnotesOverride);
        insert_before(rels, "</Relationships>", kFootnotesRelationship);
        // The settings schema fixes the order of its children, and footnotePr comes before compat.
        // If the marker were absent nothing would be inserted, and check_footnotes would then
        // refuse the package.
        insert_before(settings, "<w:compat>", kFootnoteProperties);
    }
    // The comments part itself comes ready from build_document_xml; here it is just registered.
    if (doc.comments_xml) {
        insert_before(content_types, "</Types>", kCommentsOverride);
        insert_before(rels, "</Relationships>", kCommentsRelationship);
    }

    // Entries are written in the order of this list, so the order is part of the byte-for-byte
    // result. Strings are moved in, hence whatever looks at them has to come earlier.
    std::vector<std::pair<std::string, std::string>> parts;
    parts.emplace_back("[Content_Types].xml", std::move(content_types));
    parts.emplace_back("_rels/.rels", package_rels_xml());
    parts.emplace_back("word/_rels/document.xml.rels", std::move(rels));
    parts.emplace_back("word/styles.xml", styles_xml(t, presentation ? &*presentation : nullptr));
    parts.emplace_back("word/settings.xml", std::move(settings));
    parts.emplace_back("word/fontTable.xml", font_table_xml());
    parts.emplace_back("word/document.xml", std::move(doc.document_xml));
    if (header_xml) parts.emplace_back("word/header1.xml", std::move(*header_xml));
    if (footer) parts.emplace_back("word/footer1.xml", footer_xml(*page_number, presentation ? &*presentation : nullptr));
    if (image) parts.emplace_back("word/media/image1.png", image->png);
    for (std::size_t k = 0; k < figures.size(); ++k) parts.emplace_back("word/media/" + figure_media_name(k), figures[k].png);
    if (footnotes) parts.emplace_back("word/footnotes.xml", std::move(*footnotes));
    // Moves the string out but leaves the optional engaged, so has_value() still answers correctly
    // for the comments check at the end.
    if (doc.comments_xml) parts.emplace_back("word/comments.xml", std::move(*doc.comments_xml));
    // Comes last, when the list already holds the other parts.
    if (properties)
        if (auto ok = add_core_properties(parts, *properties); !ok) return fail(ok.error());

    core::MemoryZipWriter zip;
    if (auto opened = zip.open(); !opened) return fail("zip start_file [Content_Types].xml 失败:" + opened.error());
    // The fixed entry date keeps the clock out of the archive, so equal input gives equal bytes.
    for (auto& [name, bytes] : parts)
        if (auto added = zip.add_at_1980(name, std::move(bytes)); !added)
            return fail("zip start_file " + name + " 失败:" + added.error());
    auto archive = zip.finish();
    if (!archive) return fail("zip finish 失败:" + archive.error());

    // The checks read the finished archive and not the strings it was made from. The reader views
    // *archive, so the bytes may be moved out just after the last check.
    PackageReader package(*archive);
    // The expectations are the decisions made above, so a failure here means the generated parts
    // disagree with them or with each other.
    if (auto ok = check_package(package, t.id, header, footer, page_number); !ok) return fail(ok.error());
    if (auto ok = check_footnotes(package, !doc.footnotes.empty()); !ok) return fail(ok.error());
    if (auto ok = check_comments(package, doc.comments_xml.has_value()); !ok) return fail(ok.error());
    return std::move(*archive);
}

}  // namespace

std::expected<std::string, core::TextError> write_markdown_docx(std::string_view title, std::string_view body,
                                                                WordLayout layout, const WordTemplate& t,
                                                                const RunningHeaderSource* header_source,
                                                                const DocxImage* image,
                                                                const critic_markup::ReviewMarkOptions* review,
                                                                const DocumentProperties* properties,
                                                                const std::vector<DocxImage>& figures) {
    // The template's own layout decides on the built-in style, not the `layout` argument, which is
    // passed on unchanged.
    std::optional<PresentationStyle> presentation;
    if (t.layout == WordLayout::Presentation) presentation = builtin_presentation_style();
    return write_docx_package(title, body, layout, t, presentation, header_source, image, review, properties, figures);
}

std::expected<std::string, core::TextError> write_markdown_docx_with_presentation(
    std::string_view title, std::string_view body, WordLayout layout, const WordTemplate& style_source,
    const std::optional<PresentationStyle>& presentation, const RunningHeaderSource* header_source,
    const critic_markup::ReviewMarkOptions* review, const DocumentProperties* properties,
    const std::vector<DocxImage>& figures) {
    // The style is used as given: an empty `presentation` stays empty, even for the presentation
    // layout, and no picture is placed.
    return write_docx_package(title, body, layout, style_source, presentation, header_source, nullptr, review,
                              properties, figures);
}

std::expected<std::string, core::TextError> render_docx_with_style(std::string_view title, std::string_view body,
                                                                   std::string_view template_id,
                                                                   const RunningHeaderSource* header_source,
                                                                   const DocxImage* image,
                                                                   const std::vector<DocxImage>& figures) {
    auto found = find_word_template(template_id);
    if (!found) return std::unexpected(found.error());
    // The header source is withheld from a template without a trusted header. Review marks and
    // document properties are not part of this path.
    return write_markdown_docx(title, body, found->layout, *found, found->has_trusted_header ? header_source : nullptr,
                               image, nullptr, nullptr, figures);
}

// Opens the archive anew on each call. The result is a copy, so it outlives both the archive and
// `bytes`.
std::expected<std::string, std::string> read_docx_part(std::string_view bytes, std::string_view part) {
    auto archive = open_zip(bytes);
    if (!archive) return std::unexpected(archive.error());
    return read_part(archive->get(), part);
}

namespace {

// Exactly the four characters XML counts as white space; isspace would also let vertical tab and
// form feed through.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bit 1: may start a name; bit 2: may stand inside one. Bytes from 0x80
// (the parts of non-ASCII characters) count as name characters.
constexpr std::array<std::uint8_t, 256> kNameBytes = [] {
    // The letter "a" gets 3, the digit "5" gets 2 and a space gets 0, so one lookup answers either
    // question.
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        const bool inside = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((start ? 1 : 0) | (inside ? 2 : 0));
    }
    return table;
}();

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
// index.
bool is_name_start(char c) { return (kNameBytes[static_cast<unsigned char>(c)] & 1) != 0; }
bool is_name_char(char c) { return (kNameBytes[static_cast<unsigned char>(c)] & 2) != 0; }

// The name that starts at `at`; empty when none does.
std::string_view xml_name_at(std::string_view text, std::size_t at) {
    // A prefix stays part of the name: from "w:p>" the result is "w:p".
    if (at >= text.size() || !is_name_start(text[at])) return {};
    std::size_t end = at + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    return text.substr(at, end - at);
}

// Returns the text size when nothing but white space is left, so callers compare the result with
// the size before reading there.
std::size_t skip_xml_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_xml_space(text[at])) ++at;
    return at;
}

}  // namespace

// One streaming pass over the part: start and end tags are matched by name
// on a stack and the depth decides what may stand outside the root; no tree
// is built, so a part of megabytes costs one read.
std::expected<void, std::string> check_xml_root(std::string_view part, std::string_view text, std::string_view root) {
    const std::string p(part);
    auto fail = [&](std::string_view what) { return std::unexpected("OOXML " + p + " " + std::string(what)); };
    // The offset counts bytes from 0 and includes a byte order mark.
    auto broken = [&](std::string_view why, std::size_t at) {
        return std::unexpected(fmt::format("OOXML {} XML 解析失败:{}（第 {} 字节）", p, why, at));
    };
    // Holds views into `text`, one for each element still open; the back is the one the next end
    // tag must close.
    std::vector<std::string_view> open;
    // An empty stack alone cannot tell "before the root" from "after it"; this flag does.
    bool seen = false;
    // A byte order mark belongs to the encoding, not to the text.
    std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] != '<') {
            // Takes the whole run up to the next tag at once. Outside the root just white space
            // may stand; inside it the run is passed over.
            const std::size_t lt = find_from(text, "<", i);
            const std::size_t stop = lt == std::string_view::npos ? n : lt;
            if (open.empty())
                for (std::size_t k = i; k < stop; ++k)
                    if (!is_xml_space(text[k])) return fail("根元素外包含文本");
            i = stop;
            continue;
        }
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<?")) {
            // The XML declaration comes this way too. The search starts behind "<?" so that the
            // question mark of "<?>" is not taken for the closing one; the comment case below
            // skips its four opening characters for the same reason.
            const std::size_t end = find_from(text, "?>", i + 2);
            if (end == std::string_view::npos) return broken("处理指令未结束", i);
            i = end + 2;
            continue;
        }
        if (rest.starts_with("<!--")) {
            const std::size_t end = find_from(text, "-->", i + 4);
            if (end == std::string_view::npos) return broken("注释未结束", i);
            i = end + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            const std::size_t end = find_from(text, "]]>", i + 9);
            if (end == std::string_view::npos) return broken("CDATA 未结束", i);
            // An end right at i + 9 means an empty section, which is let through outside the root
            // because it holds no text.
            if (open.empty() && end > i + 9) return fail("根元素外包含 CDATA");
            i = end + 3;
            continue;
        }
        if (rest.starts_with("<!DOCTYPE")) {
            // Once the root has been seen, even if it is already closed, a declaration comes too
            // late.
            if (seen) return broken("文档类型声明不在根元素之前", i);
            std::size_t k = i + 9;
            // A "[" before the first ">" opens an internal subset, whose own declarations contain
            // ">". In <!DOCTYPE a [<!ENTITY b "c">]> the search therefore goes to "]" first and
            // takes the ">" after it.
            const std::size_t subset = text.find_first_of("[>", k);
            if (subset != std::string_view::npos && text[subset] == '[') k = text.find(']', subset);
            const std::size_t end = k == std::string_view::npos ? k : text.find('>', k);
            if (end == std::string_view::npos) return broken("文档类型声明未结束", i);
            i = end + 1;
            continue;
        }
        if (rest.starts_with("</")) {
            const std::string_view name = xml_name_at(text, i + 2);
            if (name.empty()) return broken("结束标签无效", i);
            // White space may stand between the name and ">", as in "</w:p >", but not between
            // "</" and the name.
            const std::size_t close = skip_xml_space(text, i + 2 + name.size());
            if (close >= n || text[close] != '>') return broken("结束标签无效", i);
            if (open.empty()) return fail("包含多余结束标签");
            // Names are compared with their prefix, so "</p>" does not close "<w:p>".
            if (open.back() != name) return broken("结束标签与开始标签不匹配", i);
            open.pop_back();
            i = close + 1;
            continue;
        }
        const std::string_view name = xml_name_at(text, i + 1);
        if (name.empty()) return broken("元素名无效", i);
        // With nothing open, this element is the root or a second one. The root is compared
        // without its prefix: "w:document" matches "document".
        if (open.empty()) {
            if (seen) return fail("包含多个根元素");
            seen = true;
            std::string_view local = name;
            if (const auto colon = local.find(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
            if (local != root) return fail("根元素无效");
        }
        std::size_t k = i + 1 + name.size();
        bool empty = false;
        // Each turn reads one attribute or the end of the tag. k stands just behind what was read
        // last, at first the element name.
        while (true) {
            const std::size_t after_space = skip_xml_space(text, k);
            if (after_space >= n) return broken("开始标签未结束", i);
            const char c = text[after_space];
            if (c == '>') {
                k = after_space + 1;
                break;
            }
            if (c == '/') {
                // The slash must be followed directly by ">"; "/ >" is refused.
                if (after_space + 1 >= n || text[after_space + 1] != '>') return broken("开始标签无效", i);
                empty = true;
                k = after_space + 2;
                break;
            }
            const std::string_view attribute = xml_name_at(text, after_space);
            // No movement past white space means the attribute touches what came before it, as in
            // <a b="1"c="2">, which XML does not allow.
            if (after_space == k || attribute.empty()) return broken("属性无效", after_space);
            const std::size_t equals = skip_xml_space(text, after_space + attribute.size());
            if (equals >= n || text[equals] != '=') return broken("属性无效", after_space);
            const std::size_t quote = skip_xml_space(text, equals + 1);
            if (quote >= n || (text[quote] != '"' && text[quote] != '\'')) return broken("属性值无效", after_space);
            // The value ends at the same kind of quote that opened it, so the other kind may stand
            // inside.
            const std::size_t value_end = text.find(text[quote], quote + 1);
            if (value_end == std::string_view::npos) return broken("属性值未结束", after_space);
            // XML forbids a raw "<" in a value, and finding one often means that a quote is
            // missing further up.
            if (text.substr(quote + 1, value_end - quote - 1).find('<') != std::string_view::npos)
                return broken("属性值包含 <", after_space);
            k = value_end + 1;
        }
        // A self-closing element is not put on the stack. A self-closing root thus leaves the
        // stack empty with `seen` set, which counts as complete.
        if (!empty) open.push_back(name);
        i = k;
    }
    // Catches a part without any element and one that ends while elements are still open.
    if (!seen || !open.empty()) return fail("XML 结构不完整");
    return {};
}

// Parsed into a tree, unlike the larger parts, so the order of attributes does not matter. A
// broken part is an error; a readable one without the link gives false.
std::expected<bool, std::string> root_relationship_targets_document(std::string_view rels) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(rels.data(), rels.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return std::unexpected(std::string("OOXML _rels/.rels XML 解析失败:") + parsed.description());
    for (pugi::xpath_node n : doc.select_nodes("//*")) {
        std::string_view name = n.node().name();
        // pugixml does not resolve namespaces, so the prefix is cut off by hand and a prefixed
        // Relationship is found as well.
        if (const auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name != "Relationship") continue;
        // Both values must match exactly; a target written as "/word/document.xml" would not
        // count.
        if (std::string_view(n.node().attribute("Type").value()) == kOfficeDocumentType &&
            std::string_view(n.node().attribute("Target").value()) == "word/document.xml")
            return true;
    }
    return false;
}

// Plain text search, so `prefix` has to end with the opening quote of the value. Ids come back in
// text order with duplicates kept: two comments with ids 3 and 7 give "3" and "7".
std::vector<std::string> collect_attribute_ids(std::string_view text, std::string_view prefix) {
    std::vector<std::string> out;
    std::size_t at = text.find(prefix);
    while (at != std::string_view::npos) {
        const std::size_t start = at + prefix.size();
        const std::size_t quote = text.find('"', start);
        // Without a closing quote the rest of the text becomes the last id and the search ends.
        out.emplace_back(text.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start));
        if (quote == std::string_view::npos) break;
        at = text.find(prefix, quote + 1);
    }
    return out;
}

std::expected<void, std::string> verify_docx_package(std::string_view bytes, std::string_view name, bool header_expected,
                                                     bool footer_expected,
                                                     const std::optional<PageNumberStyle>& page_number) {
    // This and the two functions below each start a reader of their own; the writer calls the
    // inner checks instead and shares one.
    PackageReader package(bytes);
    return check_package(package, name, header_expected, footer_expected, page_number);
}

std::expected<void, std::string> verify_footnotes_part(std::string_view bytes, bool expected) {
    PackageReader package(bytes);
    return check_footnotes(package, expected);
}

std::expected<void, std::string> verify_comments_part(std::string_view bytes, bool expected) {
    PackageReader package(bytes);
    return check_comments(package, expected);
}

namespace {

std::expected<void, std::string> check_package(PackageReader& package, std::string_view name, bool header_expected,
                                               bool footer_expected, const std::optional<PageNumberStyle>& page_number) {
    // The order is fixed by the code below, which picks parts out of `texts` by position; a new
    // entry belongs at the end or the indexes must follow.
    static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
        {"[Content_Types].xml", "Types"}, {"_rels/.rels", "Relationships"},
        {"word/_rels/document.xml.rels", "Relationships"}, {"word/document.xml", "document"},
        {"word/styles.xml", "styles"}, {"word/settings.xml", "settings"}, {"word/fontTable.xml", "fonts"}};
    std::vector<std::string_view> texts;
    // All parts are fetched before any is examined, so a missing part is reported ahead of a
    // malformed one.
    for (const auto& [part, root] : kFixed) {
        auto text = package.part(part);
        if (!text) return std::unexpected(text.error());
        texts.push_back(*text);
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (auto ok = check_xml_root(kFixed[i].first, texts[i], kFixed[i].second); !ok) return ok;
    const std::string_view types = texts[0], root_rels = texts[1], rels = texts[2], document = texts[3],
                           settings = texts[5];
    auto targets = root_relationship_targets_document(root_rels);
    if (!targets) return std::unexpected(targets.error());
    if (!*targets) return std::unexpected(std::string("docx 根关系缺少 officeDocument → word/document.xml"));

    const std::string n(name);
    auto footer_part = package.has("word/footer1.xml");
    if (!footer_part) return std::unexpected(footer_part.error());
    // Part, reference, relationship and content type must all be there or all be absent. The
    // searches are loose on purpose of presence: a footer under another id still counts as one
    // when none is expected.
    if (*footer_part != footer_expected || contains(document, "w:footerReference") != footer_expected ||
        contains(rels, "relationships/footer") != footer_expected ||
        contains(types, "wordprocessingml.footer+xml") != footer_expected)
        return std::unexpected("模板 " + n + " 页脚关系与样式档案不一致");
    if (footer_expected) {
        auto footer = package.part("word/footer1.xml");
        if (!footer) return std::unexpected(footer.error());
        if (auto ok = check_xml_root("word/footer1.xml", *footer, "ftr"); !ok) return ok;
        // Now the exact wording is required, with rId5 on both ends of the link.
        if (!contains(document, R"(<w:footerReference w:type="default" r:id="rId5"/>)") ||
            !contains(rels, kFooterRelationship) || !contains(types, kFooterOverride))
            return std::unexpected("模板 " + n + " 页脚关系无效");
        if (count_of(*footer, R"(<w:instrText xml:space="preserve"> PAGE </w:instrText>)") != 1)
            return std::unexpected("模板 " + n + " 页脚 PAGE 字段无效");
        const std::size_t totals = count_of(*footer, R"(<w:instrText xml:space="preserve"> NUMPAGES </w:instrText>)");
        // The total is expected just when the page number style asks for it; without a style none
        // may appear.
        const bool include_total = page_number && page_number->include_total;
        if (totals != (include_total ? 1u : 0u)) return std::unexpected("模板 " + n + " 页脚 NUMPAGES 字段无效");
        // A field has one node of each type, and PAGE is there once. So the count is 1 for the
        // page number alone and 2 when NUMPAGES stands beside it.
        for (std::string_view type : {"begin", "separate", "end"})
            if (count_of(*footer, fmt::format(R"(<w:fldChar w:fldCharType="{}"/>)", type)) != totals + 1)
                return std::unexpected("模板 " + n + " 页脚字段节点 " + std::string(type) + " 无效");
    }
    // Mirrors the condition under which the writer turns field updating on; the two have to change
    // together.
    const bool fields = footer_expected || contains(document, R"( TOC \o &quot;)");
    if (fields != contains(settings, R"(<w:updateFields w:val="true"/>)"))
        return std::unexpected("模板 " + n + " 字段更新设置与已输出的页码/目录字段不一致");
    auto header_part = package.has("word/header1.xml");
    if (!header_part) return std::unexpected(header_part.error());
    if (*header_part != header_expected) return std::unexpected("模板 " + n + " 页眉部件与样式档案状态不一致");
    if (*header_part) {
        auto header = package.part("word/header1.xml");
        if (!header) return std::unexpected(header.error());
        if (auto ok = check_xml_root("word/header1.xml", *header, "hdr"); !ok) return ok;
    }
    // Unlike the footer, the header is compared by its exact strings in both directions, expected
    // or not.
    if (contains(document, R"(<w:headerReference w:type="default" r:id="rId4"/>)") != header_expected ||
        contains(rels, kHeaderRelationship) != header_expected || contains(types, kHeaderOverride) != header_expected)
        return std::unexpected("模板 " + n + " 页眉关系与 section 引用不一致");
    return {};
}

std::expected<void, std::string> check_footnotes(PackageReader& package, bool expected) {
    std::vector<std::string_view> texts;
    for (std::string_view part : {"[Content_Types].xml", "word/_rels/document.xml.rels", "word/settings.xml", "word/document.xml"}) {
        auto text = package.part(part);
        if (!text) return std::unexpected(text.error());
        texts.push_back(*text);
    }
    auto present = package.has("word/footnotes.xml");
    if (!present) return std::unexpected(present.error());
    // Five places must agree: the part, its content type, its relationship, the settings entry and
    // a reference in the text. One that is missing, or there without the others, fails the
    // package.
    if (*present != expected || contains(texts[0], kFootnotesOverride) != expected ||
        contains(texts[1], kFootnotesRelationship) != expected || contains(texts[2], "<w:footnotePr>") != expected ||
        contains(texts[3], "<w:footnoteReference ") != expected)
        return std::unexpected(std::string("docx 脚注部件、关系与正文引用不一致"));
    if (expected) {
        auto part = package.part("word/footnotes.xml");
        if (!part) return std::unexpected(part.error());
        return check_xml_root("word/footnotes.xml", *part, "footnotes");
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_comments_consistency(std::string_view document,
                                                            const std::optional<std::string>& comments,
                                                            std::string_view types, std::string_view rels,
                                                            bool expected) {
    // The presence test comes first and covers both directions. When no comments are expected and
    // none are found, the id comparison below is skipped.
    if (comments.has_value() != expected || contains(types, kCommentsOverride) != expected ||
        contains(rels, kCommentsRelationship) != expected || contains(document, "<w:commentReference ") != expected)
        return std::unexpected(std::string("docx 批注部件、关系与正文引用不一致"));
    if (!comments) return {};
    auto starts = collect_attribute_ids(document, R"(<w:commentRangeStart w:id=")");
    auto ends = collect_attribute_ids(document, R"(<w:commentRangeEnd w:id=")");
    auto refs = collect_attribute_ids(document, R"(<w:commentReference w:id=")");
    // The space after "comment" keeps the range and reference elements out. `w:id` has to be the
    // first attribute for an id to be found.
    auto defs = collect_attribute_ids(*comments, R"(<w:comment w:id=")");
    // Ids are sorted as text, so "10" comes before "2". That is enough here, because the lists are
    // just compared with each other.
    for (auto* list : {&starts, &ends, &refs, &defs}) std::sort(list->begin(), list->end());
    // Testing the starts for duplicates covers the other lists too, since the next step requires
    // them to be equal to it.
    if (std::adjacent_find(starts.begin(), starts.end()) != starts.end())
        return std::unexpected(std::string("docx 批注范围起点重复"));
    // With starts 0 and 1, ends 0 and 1 but a reference to 0 alone, the lists differ and the
    // package is refused.
    if (starts != ends || starts != refs || starts != defs)
        return std::unexpected(std::string("docx 批注 id 在范围起止、引用与定义之间对不上"));
    return {};
}

namespace {

std::expected<void, std::string> check_comments(PackageReader& package, bool expected) {
    auto present = package.has("word/comments.xml");
    if (!present) return std::unexpected(present.error());
    std::optional<std::string> comments;
    if (*present) {
        auto part = package.part("word/comments.xml");
        if (!part) return std::unexpected(part.error());
        // Copied because the shared comparison takes an optional string, in which an empty
        // optional stands for a missing part.
        comments = std::string(*part);
    }
    auto document = package.part("word/document.xml");
    if (!document) return std::unexpected(document.error());
    auto types = package.part("[Content_Types].xml");
    if (!types) return std::unexpected(types.error());
    auto rels = package.part("word/_rels/document.xml.rels");
    if (!rels) return std::unexpected(rels.error());
    // Consistency comes before well-formedness, so a part that nothing refers to is reported as
    // such even if its XML is broken.
    if (auto ok = check_comments_consistency(*document, comments, *types, *rels, expected); !ok) return ok;
    if (comments) return check_xml_root("word/comments.xml", *comments, "comments");
    return {};
}

}  // namespace

}  // namespace qm::exports
