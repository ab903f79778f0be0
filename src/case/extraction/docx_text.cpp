/*
 * Reads the text of a Word package and lists the pictures its body refers to. Both entry points,
 * from a file or from memory, open the package and hand it to one extraction routine. That routine
 * reads the relationships to learn which headers, notes and footers exist, then collects visible
 * paragraphs part by part. Full text runs headers, body, footnotes, endnotes, footers; the body's
 * own text is also kept apart. A part that cannot be read or parsed ends the whole extraction with
 * an error text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/extraction/office_package.h"
#include "case/extraction/xml_reader.h"

namespace qm::extraction {
namespace fs = std::filesystem;

namespace {

// The numbers are the sort order of the parts in the full text, so renumbering reorders the
// output.
enum class PartKind { header = 0, footnotes = 1, endnotes = 2, footer = 3 };

// What the main document's relationships offer: text parts in file order, possibly with repeats,
// and picture paths by relationship id, where a later duplicate id replaces the earlier one.
struct Relationships {
    std::vector<std::pair<std::string, PartKind>> text_parts;
    std::map<std::string, std::string> image_targets;
    bool has_alt_chunk = false;
};

// Folds only A to Z; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

std::expected<std::string, std::string> read_part(const ZipPackage& zip, const std::string& name) {
    auto bytes = zip.read(name, kMaxPackagePartBytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().kind) {
        case ZipPackage::ReadFailure::missing:
            return std::unexpected(fmt::format(".docx 内找不到 {}: {}", name, bytes.error().text));
        case ZipPackage::ReadFailure::too_large:
            return std::unexpected(fmt::format("{} 解压后超过 {} MB 上限", name, kMaxPackagePartBytes >> 20));
        default: return std::unexpected(fmt::format("读 {} 失败: {}", name, bytes.error().text));
    }
}

std::expected<Relationships, std::string> read_relationships(const ZipPackage& zip) {
    Relationships out;
    const std::string name = "word/_rels/document.xml.rels";
    // A package without this part is not an error: it is read as body text alone, with no
    // pictures.
    if (!zip.has(name)) return out;
    auto bytes = read_part(zip, name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    std::optional<std::string> failure;
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>& attrs, bool) {
        if (local != "Relationship") return;
        std::optional<std::string_view> id, type, target, mode;
        for (const auto& a : attrs) {
            if (a.local() == "Id") id = a.value;
            else if (a.local() == "Type") type = a.value;
            else if (a.local() == "Target") target = a.value;
            else if (a.local() == "TargetMode") mode = a.value;
        }
        if (!type || !target) return;
        const bool external = mode && ascii_iequals(*mode, "External");
        std::optional<PartKind> kind;
        // Only the end of the type URI is compared, because the transitional and strict forms of
        // OOXML use different prefixes.
        if (type->ends_with("/header")) kind = PartKind::header;
        else if (type->ends_with("/footer")) kind = PartKind::footer;
        else if (type->ends_with("/footnotes")) kind = PartKind::footnotes;
        else if (type->ends_with("/endnotes")) kind = PartKind::endnotes;
        // A text part whose target does not resolve fails the document, since its text would be
        // lost; an unresolvable picture target further down is just left out.
        if (kind) {
            auto path = resolve_docx_target(*target);
            if (!path) {
                failure = path.error();
                ev.stop = true;
                return;
            }
            out.text_parts.emplace_back(*path, *kind);
        }
        if (type->ends_with("/aFChunk")) out.has_alt_chunk = true;
        if (type->ends_with("/image") && !external && id) {
            if (auto path = resolve_docx_target(*target)) out.image_targets[std::string(*id)] = *path;
        }
    };
    auto walked = walk_xml(*bytes, ev);
    // Tested before the walk's own result, so that the target's message is the one returned after
    // the handler stopped the walk.
    if (failure) return std::unexpected(*failure);
    if (!walked) return std::unexpected("解析 word/_rels/document.xml.rels 失败: " + walked.error());
    return out;
}

struct Paragraphs {
    std::vector<std::string> paragraphs;
    bool incomplete = false;
};

bool visible(std::string_view s) { return !core::trim_unicode_whitespace(s).empty(); }

// Keeps a stack of buffers because paragraphs nest, as with a text box inside a paragraph.
// Starting an inner paragraph first flushes what the outer one holds, which keeps reading order:
// outer "A", inner "B", then outer "C" gives "A", "B", "C". Whitespace-only paragraphs are
// dropped.
std::expected<Paragraphs, std::string> collect_paragraphs(std::string_view bytes, const std::string& part) {
    Paragraphs out;
    std::vector<std::string> open;  // paragraph buffers
    int text_depth = 0;
    std::vector<bool> alternates;  // per open AlternateContent: a branch was taken
    // Depth inside a branch that is not read; 0 means reading.
    int skip = 0;
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>&, bool empty) {
        if (skip > 0) {
            // Empty elements are left uncounted here and in the end handler alike, so the count
            // stays balanced.
            if (!empty) ++skip;
            return;
        }
        // These point to or draw content that is not collected as text, so the result is only
        // marked. The test stands before the empty-element return because such elements may be
        // empty.
        if (local == "subDoc" || local == "altChunk" || local == "textpath") out.incomplete = true;
        // An empty paragraph must not open a buffer, as the end handler ignores empty elements and
        // would never close it.
        if (empty) {
            if (open.empty()) return;
            if (local == "br" || local == "cr") open.back() += '\n';
            else if (local == "tab") open.back() += '\t';
            return;
        }
        if (local == "p") {
            if (!open.empty() && visible(open.back())) {
                out.paragraphs.push_back(std::move(open.back()));
                open.back().clear();
            }
            open.emplace_back();
        } else if (local == "t") {
            ++text_depth;
        } else if (local == "AlternateContent") {
            alternates.push_back(false);
        } else if ((local == "Choice" || local == "Fallback") && !alternates.empty()) {
            // Only the first non-empty branch is read, so alternative forms of the same content do
            // not appear twice. With Choice taken, Fallback sets skip to 1, a paragraph inside
            // raises it to 2, and the two end tags bring it back to 0.
            if (alternates.back()) skip = 1;
            else alternates.back() = true;
        }
    };
    ev.end = [&](std::string_view local, bool empty) {
        if (skip > 0) {
            if (!empty) --skip;
            return;
        }
        if (empty) return;
        if (local == "p") {
            if (!open.empty()) {
                if (visible(open.back())) out.paragraphs.push_back(std::move(open.back()));
                open.pop_back();
            }
        } else if (local == "t") {
            if (text_depth > 0) --text_depth;
        } else if (local == "AlternateContent") {
            if (!alternates.empty()) alternates.pop_back();
        }
    };
    ev.text = [&](std::string_view text) {
        // Text counts only inside a "t" element, which leaves out field instructions and deleted
        // text, held in elements of other names.
        if (skip == 0 && text_depth > 0 && !open.empty()) open.back() += text;
    };
    auto walked = walk_xml(bytes, ev);
    if (!walked) return std::unexpected(fmt::format("解析 {} 失败: {}", part, walked.error()));
    // Anything still open means lost or misplaced text, so an error is returned instead of a
    // partial result.
    if (text_depth > 0 || !open.empty() || !alternates.empty())
        return std::unexpected(fmt::format("解析 {} 失败: OOXML 结构未闭合", part));
    return out;
}

// Gives each picture part once, in order of first reference. Ids without a known picture target or
// without a part in the package are skipped. Unlike the paragraph walk, this one looks into every
// AlternateContent branch.
std::expected<std::vector<std::string>, std::string> find_image_parts(const ZipPackage& zip, std::string_view document,
                                                                      const std::map<std::string, std::string>& targets) {
    std::vector<std::string> ids;
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>& attrs, bool) {
        if (local == "blip") {
            for (const auto& a : attrs)
                if (a.prefixed() && a.local() == "embed") ids.emplace_back(a.value);
        } else if (local == "imagedata") {
            // The prefix matters: an unprefixed id is the element's own name, not a relationship
            // id.
            for (const auto& a : attrs)
                if (a.prefixed() && (a.local() == "id" || a.local() == "relid")) ids.emplace_back(a.value);
        }
    };
    auto walked = walk_xml(document, ev);
    if (!walked) return std::unexpected("解析 word/document.xml 图片引用失败: " + walked.error());
    std::vector<std::string> out;
    for (const auto& id : ids) {
        auto it = targets.find(id);
        if (it == targets.end() || !zip.has(it->second)) continue;
        if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "\n\n";
        out += parts[i];
    }
    return out;
}

std::expected<DocxTextExtraction, std::string> extract_from(const ZipPackage& zip) {
    auto document = read_part(zip, "word/document.xml");
    if (!document) return std::unexpected(std::move(document).error());
    auto rels = read_relationships(zip);
    if (!rels) return std::unexpected(std::move(rels).error());
    auto parts = rels->text_parts;
    // Paths compare as text, so "header10.xml" comes before "header2.xml".
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
    DocxTextExtraction out;
    std::vector<std::string> combined;
    std::set<std::string> read;
    auto add_part = [&](const std::string& path) -> std::expected<void, std::string> {
        // Several relationships may name one part; its text is added only the first time.
        if (!read.insert(path).second) return {};
        auto bytes = read_part(zip, path);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        auto paragraphs = collect_paragraphs(*bytes, path);
        if (!paragraphs) return std::unexpected(std::move(paragraphs).error());
        combined.insert(combined.end(), paragraphs->paragraphs.begin(), paragraphs->paragraphs.end());
        out.incomplete_any = out.incomplete_any || paragraphs->incomplete;
        return {};
    };
    for (const auto& [path, kind] : parts)
        if (kind == PartKind::header)
            if (auto ok = add_part(path); !ok) return std::unexpected(ok.error());
    auto body = collect_paragraphs(*document, "word/document.xml");
    if (!body) return std::unexpected(std::move(body).error());
    combined.insert(combined.end(), body->paragraphs.begin(), body->paragraphs.end());
    // An alternative-format chunk found in the relationships marks the body incomplete even if the
    // walk met no such element. Gaps in headers, notes or footers reach only incomplete_any.
    out.incomplete_body = body->incomplete || rels->has_alt_chunk;
    out.incomplete_any = out.incomplete_any || out.incomplete_body;
    for (const auto& [path, kind] : parts)
        if (kind != PartKind::header)
            if (auto ok = add_part(path); !ok) return std::unexpected(ok.error());
    out.full_text = join(combined);
    out.body_text = join(body->paragraphs);
    auto images = find_image_parts(zip, *document, rels->image_targets);
    if (!images) return std::unexpected(std::move(images).error());
    out.image_parts = std::move(*images);
    return out;
}

}  // namespace

// Refuses URLs and any target with a leading slash, even one naming a path under word/; the rest
// is resolved relative to "word".
std::expected<std::string, std::string> resolve_docx_target(std::string_view target) {
    if (target.find("://") != std::string_view::npos || target.starts_with("/"))
        return std::unexpected(fmt::format("DOCX relationship target 不在本地包内: {}", target));
    auto path = resolve_package_target(target, "word", false);
    if (path) return std::move(*path);
    if (path.error() == PackageTargetFailure::escape) return std::unexpected(fmt::format("DOCX relationship target 越界: {}", target));
    return std::unexpected(fmt::format("DOCX relationship target 越出 word/: {}", target));
}

std::expected<DocxTextExtraction, std::string> extract_docx_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected("文件不存在: " + path.string());
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("读元信息失败: " + ec.message());
    // Checked before the package is opened; exactly 52,428,800 bytes still passes.
    if (size > kMaxOfficeFileBytes)
        return std::unexpected(fmt::format(".docx 过大({} MB),超过 50 MB 上限", mib_one_decimal(size)));
    auto zip = ZipPackage::open(path);
    if (!zip) return std::unexpected("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): " + zip.error());
    return extract_from(*zip);
}

// Has no limit on the package as a whole, but the limit on each unpacked part still applies.
std::expected<DocxTextExtraction, std::string> extract_docx_package_bytes(std::string bytes) {
    auto zip = ZipPackage::open_bytes(std::move(bytes));
    if (!zip) return std::unexpected("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): " + zip.error());
    return extract_from(*zip);
}

}  // namespace qm::extraction
