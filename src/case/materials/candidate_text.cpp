/*
 * Turns the text read from a material into a candidate on disk: one file with the whole text, one
 * file per page and a JSON index, with hashes kept for later comparison.
 * prepare_source_view_candidate drives this: it writes the text, cuts it at page marker lines,
 * assembles pages with rising numbers, writes them and indexes them together with the lines to be
 * checked. The two verify functions are run before activation and compare the source file and the
 * written files with the stored hashes. One parser decides what a marker line is, so counting,
 * splitting and line placement agree.
 */
#include "case/materials/candidate_text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "case/materials/extraction_gate.h"
#include "case/materials/file_digest.h"

namespace qm::materials {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerOpen = "--- 第 ";
constexpr std::string_view kMarkerClose = " 页 ---";

// Lines cut at "\n" with a "\r" before it dropped; a last line without "\n"
// counts, an empty remainder after the last "\n" does not.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        // Only a "\r" that stands before a "\n" is part of the line ending; one at the very end of
        // the text stays in the line.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The callback returns false to stop early, which lets a search end at its first hit.
        if (!f(line)) return;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}


// Closes the part gathered so far. A blank one is dropped, so a marker followed by nothing but
// whitespace yields no part; the buffer is emptied either way, ready for the next marker.
void emit(std::vector<PageMarkerPart>& out, std::string& buffer, bool opened, uint32_t number) {
    if (!core::is_blank(buffer)) {
        out.push_back({std::string(core::trim_end_unicode_whitespace(buffer)), opened, number});
    }
    buffer.clear();
}

}  // namespace

// Accepts a line such as "--- 第 12 页 ---", with whitespace around it ignored, and returns 12. Zero
// is accepted here and refused later, when the page files are written.
std::optional<uint32_t> parse_page_marker_line(std::string_view line) {
    std::string_view t = core::trim_unicode_whitespace(line);
    if (t.size() < kMarkerOpen.size() || t.substr(0, kMarkerOpen.size()) != kMarkerOpen) return std::nullopt;
    // 16 is the UTF-8 length of both fixed ends, 8 bytes each. Checking it before comparing the
    // end keeps the two from overlapping; a line of exactly 16 bytes has no room for a number.
    if (t.size() < 16 || t.substr(t.size() - kMarkerClose.size()) != kMarkerClose) return std::nullopt;
    if (t.size() == 16) return std::nullopt;
    std::string_view digits = t.substr(kMarkerOpen.size(), t.size() - 16);
    // One leading plus is allowed if something follows it: "+7" gives 7, while a lone "+" fails in
    // the digit loop.
    if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing, however long the
        // number is: 4294967295 passes and 4294967296 is refused.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool has_page_markers(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        found = parse_page_marker_line(line).has_value();
        return !found;
    });
    return found;
}

PageMarkerCount count_page_markers(std::string_view text) {
    int64_t n = 0;
    for_each_line(text, [&](std::string_view line) {
        if (parse_page_marker_line(line) && n < INT64_MAX) ++n;
        return true;
    });
    return {n, n > 0};
}

// A known count wins without a look at the text. Otherwise the markers are counted, not their
// highest number: markers for pages 3 and 7 give 2, and a text without markers gives no value.
std::optional<uint32_t> page_count_from_markers(std::optional<uint32_t> known, std::string_view text) {
    if (known) return known;
    auto c = count_page_markers(text);
    if (c.count >= 1 && c.count <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(c.count);
    return std::nullopt;
}

// Text before the first marker becomes a part with opened_by_marker false and number 0; it can
// only be the first part, since the flag is not reset. The result holds at least one part, an
// empty one if the text has no visible content.
std::vector<PageMarkerPart> split_text_by_page_markers(std::string_view text) {
    std::vector<PageMarkerPart> out;
    std::string buffer;
    uint32_t number = 0;
    bool opened = false;
    for_each_line(text, [&](std::string_view line) {
        if (auto n = parse_page_marker_line(line)) {
            emit(out, buffer, opened, number);
            number = *n;
            opened = true;
        } else {
            // The newline is added only between lines, so empty lines at the start of a part
            // vanish.
            if (!buffer.empty()) buffer.push_back('\n');
            buffer.append(line);
        }
        return true;
    });
    emit(out, buffer, opened, number);
    if (out.empty()) out.push_back({std::string(), false, 0});
    return out;
}

void append_page_paragraph(std::string& page, std::string_view text) {
    if (core::is_blank(text)) return;
    if (!page.empty()) page.append("\n\n");
    page.append(text);
}

// Builds pages whose numbers rise strictly, as each page later gets a file named after its number.
// Text under a repeated or lower number is not lost: it is added to the last page and a note
// records it. Markers 1, 2, 1 give pages 1 and 2, with the third part appended to page 2.
AssembledPages assemble_pages(std::string_view text) {
    auto parts = split_text_by_page_markers(text);
    AssembledPages result;
    auto& pages = result.pages;
    bool any_marker = false;
    for (const auto& p : parts) any_marker = any_marker || p.opened_by_marker;
    // This also covers a text whose markers had nothing but whitespace after them, because such
    // parts were dropped by the splitter.
    if (!any_marker) {
        int64_t n = 1;
        for (auto& p : parts) pages.push_back({n++, std::move(p.text)});
        return result;
    }
    std::vector<uint32_t> seen;
    std::optional<std::string> pending;
    auto is_seen = [&](uint32_t n) { return std::find(seen.begin(), seen.end(), n) != seen.end(); };
    for (auto& part : parts) {
        if (part.opened_by_marker) {
            const uint32_t n = part.page_number;
            // Tested before the order check so that a repeated number gets its own wording in the
            // notes; after pages 1 and 2, a second 1 would match both conditions.
            if (is_seen(n)) {
                append_page_paragraph(pages.back().text, part.text);
                result.notes.push_back(fmt::format("重复标记第 {} 页并入第 {} 页", n, pages.back().page_number));
            } else if (!pages.empty() && pages.back().page_number >= static_cast<int64_t>(n)) {
                append_page_paragraph(pages.back().text, part.text);
                result.notes.push_back(fmt::format("乱序标记第 {} 页并入第 {} 页", n, pages.back().page_number));
            } else {
                std::string page_text = std::move(part.text);
                // Text found before the first marker goes to the top of the first page: "P"
                // followed by page 3 with "Q" gives page 3 with "P", an empty line and "Q".
                if (pending) {
                    if (!core::is_blank(*pending)) {
                        std::string merged = std::move(*pending);
                        if (!page_text.empty()) {
                            merged.append("\n\n");
                            merged.append(page_text);
                        }
                        page_text = std::move(merged);
                        result.notes.push_back(fmt::format("无标记片段并入第 {} 页", n));
                    }
                    pending.reset();
                }
                seen.push_back(n);
                pages.push_back({static_cast<int64_t>(n), std::move(page_text)});
            }
        } else if (!pages.empty()) {
            append_page_paragraph(pages.back().text, part.text);
            result.notes.push_back(fmt::format("无标记片段并入第 {} 页", pages.back().page_number));
        } else {
            // No page exists yet to take this text, so it waits for the first marker.
            pending = std::move(part.text);
        }
    }
    if (pending) {
        if (pages.empty()) {
            pages.push_back({1, std::move(*pending)});
        } else {
            append_page_paragraph(pages.back().text, *pending);
        }
    }
    if (pages.empty()) pages.push_back({1, std::string()});
    return result;
}

std::string source_view_quality_state(std::string_view outcome) {
    return outcome == "ready" || outcome == "verified" ? "verified" : "partial";
}

std::string_view provenance_origin_text(ProvenanceOrigin o) {
    switch (o) {
        case ProvenanceOrigin::trusted_direct: return "trusted_direct";
        case ProvenanceOrigin::reused_ocr: return "reused_ocr";
        case ProvenanceOrigin::new_ocr: return "new_ocr";
    }
    // Reached only for a value that the switch does not name.
    return "trusted_direct";
}

std::optional<ProvenanceOrigin> parse_provenance_origin(std::string_view text) {
    if (text == "trusted_direct") return ProvenanceOrigin::trusted_direct;
    if (text == "reused_ocr") return ProvenanceOrigin::reused_ocr;
    if (text == "new_ocr") return ProvenanceOrigin::new_ocr;
    return std::nullopt;
}

// Deletes the folder held so far unless it was marked as kept, then takes over the other one. The
// self-assignment test is needed because release would otherwise remove the very folder being
// assigned.
CandidateFolder& CandidateFolder::operator=(CandidateFolder&& o) noexcept {
    if (this != &o) {
        release();
        folder_ = std::move(o.folder_);
        kept_ = o.kept_;
        // A moved-from path has an unspecified value, so it is cleared; otherwise a release of the
        // source could delete the folder that now belongs here.
        o.folder_.clear();
    }
    return *this;
}

// Failure to delete is ignored, as the caller has no way to receive it. Clearing the path makes a
// second call do nothing.
void CandidateFolder::release() {
    if (!folder_.empty() && !kept_) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    folder_.clear();
}

// The file and every folder made for it are flushed before the view can be
// activated, so an activated view's files survive a power loss.
std::expected<void, std::string> write_candidate_file(const fs::path& path, std::string_view bytes) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("candidate 路径无父目录"));
    std::vector<fs::path> made;  // outermost last
    std::error_code ec;
    // The missing folders must be noted before they are created, as afterwards they cannot be told
    // from those that were there. The break ends the climb at a path that is its own parent.
    for (fs::path p = parent; !p.empty() && fs::symlink_status(p, ec).type() == fs::file_type::not_found;
         p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("创建 SourceView 目录失败: " + core::IoError::from_errno(ec.value()).text());
    // A new folder's entry lives in its parent, so the parent is flushed, outermost first. If /v
    // exists and /v/id/pages is new, /v is flushed and then /v/id.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (auto synced = core::fsync_dir(it->parent_path()); !synced)
            return std::unexpected("创建 SourceView 目录失败: " + synced.error().text());
    }
    if (auto w = core::write_new_file(path, bytes); !w) {
        // An existing file is never replaced; this case has its own message to set it apart from
        // an I/O failure.
        if (w.error().kind == core::IoErrorKind::AlreadyExists)
            return std::unexpected(std::string("candidate 引用已存在，拒绝覆盖"));
        return std::unexpected("提交 candidate 失败: " + w.error().text());
    }
    return {};
}

namespace {

// Records the byte offset of each hit, counted from the start of the text, with ordinals from 1.
// Hits do not overlap. The needle must not be empty, or the position would not advance.
void add_refs(nlohmann::json& list, std::string_view text, std::string_view needle, std::string_view kind) {
    size_t pos = 0;
    int64_t ordinal = 0;
    while ((pos = text.find(needle, pos)) != std::string_view::npos) {
        list.push_back({{"kind", kind}, {"ordinal", ++ordinal}, {"start_byte", pos}});
        pos += needle.size();
    }
}

}  // namespace

namespace {

// Makes lines comparable despite different spacing. Dropping "\r" also matters because all_lines
// leaves it at the end of a line.
std::string without_spaces(std::string_view s) {
    std::string out;
    for (const char c : s)
        if (c != ' ' && c != '\t' && c != '\r') out += c;
    return out;
}

// The text's lines cut at "\n", the last one counted even when empty.
std::vector<std::string_view> all_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t nl = text.find('\n', from);
        out.push_back(nl == std::string_view::npos ? text.substr(from) : text.substr(from, nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return out;
}

constexpr std::string_view kInlineMark = "【待核对】";

}  // namespace

std::vector<DoubtfulLine> place_doubtful_lines(std::string_view text, std::vector<DoubtfulLine> lines) {
    const auto cut = all_lines(text);
    // Where each page's marker stands (index of its line).
    std::vector<std::pair<std::int64_t, std::size_t>> markers;
    for (std::size_t i = 0; i < cut.size(); ++i)
        if (const auto page = parse_page_marker_line(cut[i])) markers.emplace_back(*page, i);
    for (auto& d : lines) {
        const std::string wanted = without_spaces(d.text);
        d.line = 0;
        if (wanted.empty()) continue;
        std::size_t from = 0;
        for (const auto& [page, at] : markers)
            if (page == d.page) {
                from = at + 1;
                break;
            }
        for (std::size_t i = from; i < cut.size(); ++i) {
            // Stops at the next marker, so that the same words on a later page are not taken for
            // this one.
            if (i > from && parse_page_marker_line(cut[i]) && !markers.empty()) break;
            if (without_spaces(cut[i]) == wanted) {
                d.line = static_cast<std::int64_t>(i) + 1;
                break;
            }
        }
    }
    return lines;
}

SeparatedText separate_inline_marks(std::string_view text) {
    SeparatedText out;
    if (text.find(kInlineMark) == std::string_view::npos) {
        out.text = std::string(text);
        return out;
    }
    std::int64_t page = 0, number = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t nl = text.find('\n', from);
        std::string_view line = nl == std::string_view::npos ? text.substr(from) : text.substr(from, nl - from);
        ++number;
        if (const auto p = parse_page_marker_line(line)) page = *p;
        std::string kept;
        bool marked = false;
        // A line with several marks is joined from the pieces between them and still gives one
        // entry.
        for (std::size_t at; (at = line.find(kInlineMark)) != std::string_view::npos;) {
            kept += line.substr(0, at);
            line.remove_prefix(at + kInlineMark.size());
            marked = true;
        }
        kept += line;
        if (marked) out.doubtful.push_back({page, number, std::string(core::trim(kept)), "识别把握不足"});
        out.text += kept;
        if (nl == std::string_view::npos) break;
        out.text += '\n';
        from = nl + 1;
    }
    return out;
}

std::string doubtful_lines_json(const std::vector<DoubtfulLine>& lines) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& d : lines)
        out.push_back({{"line", d.line}, {"page", d.page}, {"reason", d.reason}, {"text", d.text}});
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads either a bare array or a structure index that holds the array under its key. Text that is
// not JSON gives an empty list, since parsing without exceptions yields a value that is neither
// object nor array. An entry without a string "text" is skipped; other fields of the wrong type
// keep their defaults.
std::vector<DoubtfulLine> doubtful_lines_from_json(std::string_view json) {
    std::vector<DoubtfulLine> out;
    const auto j = nlohmann::json::parse(json, nullptr, false);
    const nlohmann::json* list = &j;
    if (j.is_object() && j.contains("doubtful_lines")) list = &j["doubtful_lines"];
    if (!list->is_array()) return out;
    for (const auto& d : *list) {
        if (!d.is_object() || !d.contains("text") || !d["text"].is_string()) continue;
        DoubtfulLine line;
        if (d.contains("page") && d["page"].is_number_integer()) line.page = d["page"].get<std::int64_t>();
        if (d.contains("line") && d["line"].is_number_integer()) line.line = d["line"].get<std::int64_t>();
        line.text = d["text"].get<std::string>();
        if (d.contains("reason") && d["reason"].is_string()) line.reason = d["reason"].get<std::string>();
        out.push_back(std::move(line));
    }
    return out;
}

std::string build_structure_index(std::string_view text, const std::vector<SourceViewCandidatePage>& pages,
                                  const std::vector<DoubtfulLine>& doubtful) {
    nlohmann::json index = nlohmann::json::object();
    // Only a text with lines to check carries the key.
    if (!doubtful.empty()) index["doubtful_lines"] = nlohmann::json::parse(doubtful_lines_json(doubtful));
    index["image_refs"] = nlohmann::json::array();
    index["table_refs"] = nlohmann::json::array();
    index["text_spans"] = nlohmann::json::array();
    add_refs(index["image_refs"], text, "[图", "image_placeholder");
    add_refs(index["table_refs"], text, "<table", "html_table");
    // What was read of a file too large to read whole, for the material's row.
    if (auto note = direct_text_cut_note_in(text)) index["read_note"] = *note;
    for (const auto& p : pages) {
        // These offsets count within the page's own file, hence the start at 0, unlike the image
        // and table offsets, which count within the whole text.
        index["text_spans"].push_back(
            {{"end_byte", p.byte_length}, {"page_number", p.page_number}, {"start_byte", 0}, {"text_ref", p.text_ref}});
    }
    return index.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Blank text is refused before anything touches the disk. The id is new for each call and names
// the folder, so candidates do not share files.
std::expected<SourceViewCandidate, std::string> prepare_source_view_candidate(CandidateInput input) {
    if (core::is_blank(input.text)) return std::unexpected(std::string("出口净化后正文为空"));
    SourceViewCandidate c;
    c.id = core::new_uuid_v4();
    c.markdown_ref = c.id + "/content.md";
    c.content_path = input.source_views_dir / c.markdown_ref;
    if (auto w = write_candidate_file(c.content_path, input.text); !w) return std::unexpected(w.error());
    // Takes charge of the folder as soon as the first file is in it, so that the error returns
    // below do not leave a half-written candidate behind.
    c.folder = CandidateFolder(input.source_views_dir / c.id);

    AssembledPages assembled = assemble_pages(input.text);
    if (!assembled.notes.empty()) {
        std::string joined;
        for (size_t i = 0; i < assembled.notes.size(); ++i) {
            if (i) joined += "; ";
            joined += assembled.notes[i];
        }
        base::append_diagnostic_log_line("[source-view] page_number 按正文标记落库时调整: " + joined);
    }
    for (auto& page : assembled.pages) {
        // Numbers only rise, so a page below 1 can come only from a marker with 0.
        if (page.page_number < 1) return std::unexpected(std::string("SourceView 页码无效"));  // folder released
        SourceViewCandidatePage p;
        p.page_number = page.page_number;
        p.text_ref = fmt::format("{}/pages/{}.md", c.id, page.page_number);
        p.path = input.source_views_dir / p.text_ref;
        if (auto w = write_candidate_file(p.path, page.text); !w) return std::unexpected(w.error());
        // Hash and length are taken from the same string that was written, which the check before
        // activation relies on.
        p.content_sha256 = core::sha256_hex(page.text);
        p.byte_length = page.text.size();
        c.pages.push_back(std::move(p));
    }
    // The lines are placed afresh in the final text, so their numbers fit the content file even if
    // the input carried others.
    c.structure_json = build_structure_index(input.text, c.pages, place_doubtful_lines(input.text, input.doubtful_lines));
    c.text_sha256 = core::sha256_hex(input.text);
    c.data_space_id = std::move(input.data_space_id);
    c.content_version = std::move(input.content_version);
    c.quality_state = std::move(input.quality_state);
    c.extraction_backend = std::move(input.extraction_backend);
    c.origin = input.origin;
    c.ocr_artifact_id = std::move(input.ocr_artifact_id);
    c.binding = std::move(input.binding);
    c.material_path = std::move(input.material_path);
    return c;
}

// Hashes the material again, because it may have been edited between extraction and activation;
// the view would then describe content that is no longer there.
std::expected<void, std::string> verify_source_file_before_activation(const SourceViewCandidate& c) {
    auto hash = detail::sha256_regular_file_hex(c.material_path);
    if (!hash) return std::unexpected("激活前来源文件不可读: " + hash.error());
    if (*hash != c.content_version.source_sha256) return std::unexpected(std::string("构建后来源内容已变化，拒绝激活"));
    return {};
}

// Reads the files back from disk instead of trusting the strings in memory, and stops at the first
// one that is unreadable or differs.
std::expected<void, std::string> verify_candidate_files_before_activation(const SourceViewCandidate& c) {
    auto content = core::read_file(c.content_path);
    if (!content) return std::unexpected("candidate 正文不可读: " + content.error().text());
    if (core::sha256_hex(*content) != c.text_sha256) return std::unexpected(std::string("candidate 正文 hash 不一致"));
    for (const auto& p : c.pages) {
        auto page = core::read_file(p.path);
        if (!page) return std::unexpected(fmt::format("candidate 第 {} 页不可读: {}", p.page_number, page.error().text()));
        // A page that is the whole text (one page) has the bytes just checked.
        const bool same_as_content = p.content_sha256 == c.text_sha256 && *page == *content;
        if (!same_as_content && core::sha256_hex(*page) != p.content_sha256) {
            return std::unexpected(fmt::format("candidate 第 {} 页 hash 不一致", p.page_number));
        }
    }
    return {};
}

}  // namespace qm::materials
