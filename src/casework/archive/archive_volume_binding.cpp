/*
 * Binds an archive volume in stages. Packed entries are first turned into one scratch PDF each,
 * with a page count that must match the directory; those counts then give the page ranges, and the
 * scratch PDFs are merged between leading and trailing forms with page numbers stamped in. A
 * picture that cannot be used ends the run, while a PDF, Word or unsupported material that cannot
 * be converted gets placeholder pages so later numbers stay put. An optional progress object
 * counts pages along the way and can stop the work.
 */
#include "casework/archive/archive_volume_binding.h"

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_pack_units.h"
#include "casework/archive/archive_values.h"
#include "casework/archive/archive_volume_pages.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/markdown_pdf.h"
#include "documents/pdf/pdf.h"

#include <algorithm>

namespace qm::archive {
namespace fs = std::filesystem;

namespace {

// Matched against the file names of the leading forms to find where numbering starts, so the form
// must be written under exactly this name.
constexpr const char* kRegisterFile = "01-案件受理登记表.pdf";

std::string label_of(const PackedEntry& e) {
    const std::string_view t = core::trim_unicode_whitespace(e.title);
    return t.empty() ? e.rel_path : std::string(t);
}

// `n` must be unused within the scratch directory; the caller draws it from one running counter.
// Mode 0600 keeps the file readable by its owner alone.
std::expected<fs::path, std::string> write_scratch_pdf(const fs::path& scratch, std::size_t n, std::string_view bytes) {
    const fs::path path = scratch / ("m" + std::to_string(n) + ".pdf");
    if (auto ok = core::write_new_file(path, bytes, 0600); !ok) return std::unexpected("写入装订临时文件失败：" + ok.error().text());
    return path;
}

std::expected<std::uint32_t, std::string> pdf_pages(const fs::path& path) {
    auto n = pdf::object_page_count(path);
    if (!n) return std::unexpected("读取 PDF 页数失败：" + n.error());
    return *n;
}

// Counts `pages` more bound pages and asks the caller's check.
std::optional<std::string> checked(const BindProgress* progress, std::uint32_t pages) {
    // Without a progress object nothing is counted and nothing can stop the work. With one,
    // `pages` must be set, and the count goes up before the check runs. A returned text is the
    // reason to stop.
    if (!progress) return std::nullopt;
    if (pages) progress->pages->fetch_add(pages);
    return progress->check ? progress->check() : std::nullopt;
}

}  // namespace

std::expected<VolumePicture, std::string> decode_image_for_volume(const VolumeBindingTools& tools, const fs::path& path) {
    std::string ext = path.extension().string();
    // Drops the leading dot, so "SCAN.TIF" is compared as "tif".
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // A decoded picture is a single pixel buffer with no room for further TIFF pages, so the file
    // is tested before decoding.
    if (ext == "tif" || ext == "tiff")
        if (auto single = require_single_page_tiff(path); !single) return std::unexpected(single.error());
    std::expected<VolumePicture, std::string> picture =
        tools.decode_picture ? tools.decode_picture(path) : std::unexpected(std::string("图片解码器不可用"));
    if (!picture) return std::unexpected("无法解码图片（" + picture.error() + "）。原件未改动，不能按已导出处理");
    return picture;
}

std::expected<std::uint32_t, std::string> add_image_pages(pdf::VolumeImagePdf& document, const VolumePicture& picture,
                                                          const BindProgress* progress) {
    // Negative sizes become 0 first; converted directly, -1 would turn into 4294967295.
    const auto w = static_cast<std::uint32_t>(std::max(picture.width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(picture.height, 0));
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    // Four bytes per pixel, rows without padding. A shorter buffer is refused because the strips
    // below are addressed by offset into it.
    if (picture.rgba.size() < stride * h) return std::unexpected(std::string("图片像素不完整"));
    const std::uint32_t pages = image_strip_pages(w, h);
    if (pages <= 1) {
        // Adding 0 pages asks whether to stop without counting anything; the page is counted once
        // it has been added.
        if (auto stop = checked(progress, 0)) return std::unexpected(*stop);
        if (auto ok = document.add_rgba(picture.rgba.data(), picture.width, picture.height, stride); !ok)
            return std::unexpected(ok.error());
        if (auto stop = checked(progress, 1)) return std::unexpected(*stop);
        return 1;
    }
    // Rounds up so that the strips cover the full height: 2500 rows on 3 pages give strips of 834,
    // 834 and 832. The minimum of 1 keeps the loop moving.
    const std::uint32_t strip = std::max<std::uint32_t>(1, (h + pages - 1) / pages);
    std::uint32_t added = 0;
    for (std::uint32_t top = 0; top < h; top += strip) {
        if (auto stop = checked(progress, 0)) return std::unexpected(*stop);
        const std::uint32_t rows = std::min(strip, h - top);
        if (auto ok = document.add_rgba(picture.rgba.data() + stride * top, picture.width, static_cast<int>(rows), stride);
            !ok)
            return std::unexpected(ok.error());
        ++added;
        if (auto stop = checked(progress, 1)) return std::unexpected(*stop);
    }
    // Reports the strips really added, which a caller can compare with the planned number.
    return added;
}

// Makes one scratch PDF per entry, in entry order. While an entry is handled, `expected` holds the
// pages the directory counts for it, and `reason`, once set, sends it to the placeholder branch. A
// returned error abandons the whole volume instead.
std::expected<VolumeMaterials, std::string> prepare_volume_materials(const std::vector<PackedEntry>& entries,
                                                                     bool entries_are_copies,
                                                                     const VolumeBindingTools& tools,
                                                                     const fs::path& scratch,
                                                                     const BindProgress* progress) {
    VolumeMaterials out;
    // Shared by the "v" and "m" files: a Word entry may take v0.pdf and m1.pdf, and the next entry
    // then starts at v2.pdf.
    std::size_t scratch_files = 0;
    for (const PackedEntry& e : entries) {
        BindableMaterial m;
        m.page_key = e.unit_id.empty() ? e.rel_path : e.unit_id;
        m.label = label_of(e);
        m.pdf = scratch / ("v" + std::to_string(scratch_files++) + ".pdf");
        if (e.compact && !tools.compact) return std::unexpected(std::string("预览页编码失败：图片编码器不可用"));
        auto document = pdf::VolumeImagePdf::create(m.pdf, e.compact ? tools.compact : pdf::CompactEncoder{});
        if (!document) return std::unexpected(document.error());
        // Stays 1 for a material whose length cannot be learned, such as an unsupported format,
        // which then gets one placeholder page.
        std::uint32_t expected = 1;
        // Why the material takes placeholder pages, when it does.
        std::optional<std::string> reason;
        // Renders a PDF's pages into the material's pages; a failure is the
        // material's conversion error.
        auto render = [&](const fs::path& source, std::uint32_t first, std::uint32_t last) {
            // The callback counts one page per call and can hand back a stop text. An error from
            // rendering, whatever its cause, lands in `reason` and is sorted out after the
            // branches.
            auto added = document->add_rendered_pages(source, first, last, [&] { return checked(progress, 1); });
            if (!added) reason = added.error();
            else if (*added == 0) reason = "转换结果没有页面";
        };
        // Tested before the kind, so an entry with a picture list is bound from its pictures
        // whatever its kind says.
        if (!e.images.empty()) {
            // A picture group is never replaced by placeholder pages.
            std::uint32_t sum = 0;
            for (const PackedImage& image : e.images) {
                auto picture = decode_image_for_volume(tools, image.path);
                if (!picture) return std::unexpected(m.label + "：" + picture.error() + "。原件仍在原处。");
                auto added = add_image_pages(*document, *picture, progress);
                if (!added) return std::unexpected(added.error());
                // Stops at the largest 32-bit value instead of wrapping round to a small,
                // believable count.
                sum = *added > UINT32_MAX - sum ? UINT32_MAX : sum + *added;
            }
            expected = sum;
        } else if (is_picture_extension(e.kind)) {
            // Nor is a single picture: it is exported only as itself.
            auto picture = decode_image_for_volume(tools, e.path);
            if (!picture) return std::unexpected(m.label + "：" + picture.error() + "。原件未改动，未按已导出处理。");
            // Worked out from the picture's size, not from what was added, so the page comparison
            // further down is a real check.
            expected = image_strip_pages(static_cast<std::uint32_t>(picture->width),
                                         static_cast<std::uint32_t>(picture->height));
            auto added = add_image_pages(*document, *picture, progress);
            if (!added) return std::unexpected(added.error());
        } else if (e.kind == "pdf") {
            auto n = pdf_pages(e.path);
            // A non-zero start marks a page range within a larger PDF. When the entries are copies
            // the range is ignored and the file is taken whole.
            const bool span = e.start != 0 && !entries_are_copies;
            if (span) {
                // Set before the file is judged, so a failed range still keeps its length: pages 5
                // to 8 reserve 4 pages, and a file with just 7 pages gets placeholders instead of
                // a partial range.
                expected = e.end >= e.start ? e.end - e.start + 1 : 1;
                if (!n || *n < e.end) reason = "无法读取页数";
                else render(e.path, e.start, e.end);
            } else if (!n) {
                reason = n.error();
            } else if (*n == 0) {
                reason = "无法读取页数";
            } else {
                expected = *n;
                // First and last page 0 ask for the whole document.
                render(e.path, 0, 0);
            }
        } else if (e.kind == "docx") {
            // Typeset from the document's text under its title, or its file
            // name when it has none.
            auto convert = [&](const fs::path& path, const std::string& title) -> std::expected<std::string, std::string> {
                // This error becomes `reason`, but the placeholder branch needs the engine too and
                // will then end the run.
                if (!tools.engine) return std::unexpected(std::string("排版引擎不可用"));
                // A missing reader and a reader that returns nothing are treated alike, as
                // unreadable text.
                std::optional<std::string> text = tools.docx_text ? tools.docx_text(path) : std::nullopt;
                std::expected<std::string, std::string> read =
                    text ? std::expected<std::string, std::string>(std::move(*text))
                         : std::unexpected(std::string("无法读取 Word 文字"));
                return markdown_to_pdf_after(*tools.engine, read, title);
            };
            const std::string title(core::trim_unicode_whitespace(e.title));
            auto typeset = title.empty() ? word_material_display_name(e.path, convert) : convert(e.path, title);
            if (typeset) {
                // The typeset bytes go to a file because counting and rendering both take a path.
                // Failure to write or count it ends the run, since it says nothing about the
                // material itself.
                auto path = write_scratch_pdf(scratch, scratch_files++, *typeset);
                if (!path) return std::unexpected(path.error());
                auto n = word_pdf_page_count(pdf::object_page_count(*path));
                if (!n) return std::unexpected(n.error());
                // A typeset PDF without pages still reserves one page; rendering then reports that
                // nothing was added, and a placeholder fills it.
                expected = std::max<std::uint32_t>(*n, 1);
                out.notes.push_back(m.label + "：Word 已按文字重新排版，不是原版式");
                render(*path, 0, 0);
            } else {
                reason = typeset.error();
            }
        } else {
            reason = "当前格式不支持自动转换";
        }
        // A stop passed back through rendering looks like a conversion error. The words 取消
        // (cancelled) and 取代 (superseded) tell it apart, so a stopped run does not go on making
        // placeholders.
        if (reason && (reason->find("取消") != std::string::npos || reason->find("取代") != std::string::npos))
            return std::unexpected(*reason);
        // One page too many or too few would shift the numbers of the materials that follow, so a
        // mismatch is fatal.
        if (!reason && document->pages() != expected)
            return std::unexpected("材料「" + m.label + "」合并后实际 " + std::to_string(document->pages()) +
                                   " 页，与目录记载的 " + std::to_string(expected) + " 页不符");
        if (reason) {
            m.placeholder_reason = *reason;
            out.notes.push_back(m.label + "：" + *reason + "，已插入待补页");
            if (!tools.engine) return std::unexpected(std::string("排版引擎不可用，无法生成待补页"));
            const std::string markdown = "# 原件待插入\n\n材料：`" + m.label +
                                         "`\n\n原因：无法自动转换原件\n\n该页为归档占位，打印装订时请人工补入原件。";
            auto page = export_pdf::export_markdown_pdf(*tools.engine, "原件待插入", markdown);
            if (!page) return std::unexpected(page.error());
            auto path = write_scratch_pdf(scratch, scratch_files++, *page);
            if (!path) return std::unexpected(path.error());
            // Placeholder pages until the material has the pages the
            // directory counts for it.
            const std::uint32_t before_placeholders = document->pages();
            while (document->pages() != expected) {
                // The placeholder PDF can itself run to several pages, for instance with a long
                // label, and so overshoot the target.
                if (document->pages() > expected)
                    return std::unexpected("材料「" + m.label + "」占位后实际 " + std::to_string(document->pages()) +
                                           " 页，与目录记载的 " + std::to_string(expected) + " 页不符");
                const std::uint32_t before = document->pages();
                auto added = document->add_rendered_pages(*path, 0, 0);
                if (!added) return std::unexpected(added.error());
                // Without this test, an addition that brings no page would repeat for ever.
                if (document->pages() == before)
                    return std::unexpected("材料「" + m.label + "」无法补足占位页以保持页码一致");
            }
            if (auto stop = checked(progress, document->pages() - before_placeholders)) return std::unexpected(*stop);
        }
        // The document is finished before its material is listed, because binding later opens the
        // file by path.
        auto saved = document->finish();
        if (!saved) return std::unexpected(saved.error());
        m.pages = expected;
        out.materials.push_back(std::move(m));
    }
    return out;
}

std::map<std::string, PageRange> plan_volume_pages(const VolumeMaterials& materials, std::uint32_t first) {
    std::map<std::string, PageRange> plan;
    std::uint32_t p = first;
    for (const BindableMaterial& m : materials.materials) {
        // With `first` 3, materials of 2 and 4 pages get 3 to 4 and 5 to 8. A material needs at
        // least one page, or its range would end before it starts. On a repeated key the later
        // range replaces the earlier one, while `p` moves past both.
        plan[m.page_key] = {p, p + m.pages - 1};
        p += m.pages;
    }
    return plan;
}

std::expected<BoundVolume, std::string> bind_volume_file(const std::vector<fs::path>& leading,
                                                         const VolumeMaterials& materials,
                                                         const std::vector<fs::path>& trailing,
                                                         const fs::path& output, const BindProgress* progress) {
    // Unlike `checked`, this counts at least one page per form.
    auto count_form = [&](std::uint32_t n) -> std::optional<std::string> {
        if (!progress) return std::nullopt;
        progress->pages->fetch_add(std::max<std::uint32_t>(n, 1));
        return progress->check ? progress->check() : std::nullopt;
    };
    std::vector<pdf::MergeInput> inputs;
    std::uint32_t pages = 0;
    // Numbering starts at the acceptance register (the last one when there
    // are several), or after all leading forms when none of them is it.
    std::optional<std::uint32_t> register_page;
    for (const fs::path& form : leading) {
        // Holds the number of pages before the register, a zero-based page index: after forms of 1
        // and 2 pages it is 2 + 1 = 3.
        if (form.filename() == kRegisterFile) register_page = pages;
        auto n = pdf_pages(form);
        // An unreadable form counts as one page and is not an error yet; it still goes into the
        // merge.
        pages += n ? *n : 1;
        inputs.push_back({form});
        if (auto stop = count_form(n ? *n : 1)) return std::unexpected(*stop);
    }
    const std::uint32_t first_numbered = register_page.value_or(pages);
    // Materials follow the leading forms directly, so input `leading.size() + i` is material `i`.
    // The error messages at the end rely on this order.
    for (const BindableMaterial& m : materials.materials) inputs.push_back({m.pdf, m.first, m.last});
    for (const fs::path& form : trailing) {
        inputs.push_back({form});
        auto n = pdf_pages(form);
        if (auto stop = count_form(n ? *n : 1)) return std::unexpected(*stop);
    }
    std::uint32_t back_cover = 0;
    if (!trailing.empty()) {
        // The last trailing form is the back cover, which takes no number. Its page count fixes
        // where numbering ends, so here an unreadable file is an error.
        auto n = pdf_pages(trailing.back());
        if (!n) return std::unexpected(n.error());
        back_cover = *n;
    }
    // The total is known only after the merge; the numbering's end is set
    // from the inputs' counts.
    std::uint32_t total = pages;
    // Starts after the leading forms because `pages` already includes them.
    for (std::size_t i = leading.size(); i < inputs.size(); ++i) {
        const pdf::MergeInput& in = inputs[i];
        // A range such as 5 to 8 adds 4 pages without opening the file; first page 0 means the
        // whole file, whose pages must be counted.
        if (in.first != 0) {
            total += in.last - in.first + 1;
        } else {
            auto n = pdf_pages(in.path);
            if (!n) return std::unexpected(n.error());
            total += *n;
        }
    }
    // With 50 pages in total and a back cover of 1, the end passed for the numbering is 49.
    auto merged = pdf::merge_pdf_files(inputs, output, first_numbered, total - back_cover);
    if (!merged) {
        const pdf::MergeError& e = merged.error();
        if (!e.input) return std::unexpected(e.reason);
        // Finds the failed input by its position: with 3 leading forms and 5 materials, 0 to 2 are
        // leading forms, 3 to 7 materials, and 8 onwards trailing forms. The trailing test must
        // come before the material lookup, which would otherwise index past the list.
        if (*e.input < leading.size()) {
            const std::string name = leading[*e.input].filename().string();
            return std::unexpected("合并生成件 " + (name.empty() ? std::string("生成件") : name) + " 失败：" + e.reason);
        }
        if (*e.input >= leading.size() + materials.materials.size()) return std::unexpected("合并结案件失败：" + e.reason);
        return std::unexpected("材料「" + materials.materials[*e.input - leading.size()].label + "」合并失败：" + e.reason);
    }
    return BoundVolume{*merged, materials.notes};
}

}  // namespace qm::archive
