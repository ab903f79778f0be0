#include "archive/archive_volume_binding.h"

#include "archive/archive_catalog.h"
#include "archive/archive_pack_units.h"
#include "archive/archive_volume_pages.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "export_pdf/markdown_pdf.h"
#include "pdf/pdf.h"

namespace qm::archive {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRegisterFile = "01-案件受理登记表.pdf";

bool is_image_kind(std::string_view kind) {
    for (std::string_view k : {"png", "jpg", "jpeg", "tif", "tiff", "webp", "bmp", "gif", "heic", "heif"})
        if (kind == k) return true;
    return false;
}

std::string label_of(const PackedEntry& e) {
    const std::string_view t = core::trim_unicode_whitespace(e.title);
    return t.empty() ? e.rel_path : std::string(t);
}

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

}  // namespace

std::expected<VolumeMaterials, std::string> prepare_volume_materials(const std::vector<PackedEntry>& entries,
                                                                     bool entries_are_copies,
                                                                     const VolumeBindingTools& tools,
                                                                     const fs::path& scratch) {
    VolumeMaterials out;
    std::size_t scratch_files = 0;
    for (const PackedEntry& e : entries) {
        BindableMaterial m;
        m.page_key = e.unit_id.empty() ? e.rel_path : e.unit_id;
        m.label = label_of(e);
        if (!e.images.empty() || is_image_kind(e.kind)) {
            // Pictures are never replaced by placeholder pages.
            return std::unexpected(m.label + "：当前版本不能把图片装订进卷宗。原件未改动，未按已导出处理。");
        }
        std::optional<std::string> reason;
        if (e.kind == "pdf") {
            auto n = pdf_pages(e.path);
            const bool span = e.start != 0 && !entries_are_copies;
            if (n && span && (e.end < e.start || e.end > *n)) {
                reason = "无法读取页数";
                m.pages = e.end >= e.start ? e.end - e.start + 1 : 1;
            } else if (n && *n > 0) {
                m.pdf = e.path;
                if (span) {
                    m.first = e.start;
                    m.last = e.end;
                    m.pages = e.end - e.start + 1;
                } else {
                    m.pages = *n;
                }
            } else {
                reason = n ? std::string("无法读取页数") : n.error();
                m.pages = e.start != 0 && e.end >= e.start ? e.end - e.start + 1 : 1;
            }
        } else if (e.kind == "docx") {
            std::optional<std::string> text = tools.docx_text ? tools.docx_text(e.path) : std::nullopt;
            std::expected<std::string, std::string> typeset = std::unexpected(std::string("无法读取 Word 文字"));
            if (text && tools.engine) typeset = export_pdf::export_markdown_pdf(*tools.engine, m.label, *text);
            if (typeset) {
                auto path = write_scratch_pdf(scratch, scratch_files++, *typeset);
                if (!path) return std::unexpected(path.error());
                auto n = pdf_pages(*path);
                if (!n) return std::unexpected(n.error());
                m.pdf = *path;
                m.pages = std::max<std::uint32_t>(*n, 1);
                out.notes.push_back(m.label + "：Word 已按文字重新排版，不是原版式");
            } else {
                reason = typeset.error();
                m.pages = 1;
            }
        } else {
            reason = "当前格式不支持自动转换";
            m.pages = 1;
        }
        if (reason) {
            out.notes.push_back(m.label + "：" + *reason + "，已插入待补页");
            if (!tools.engine) return std::unexpected(std::string("排版引擎不可用，无法生成待补页"));
            const std::string markdown = "# 原件待插入\n\n材料：`" + m.label +
                                         "`\n\n原因：无法自动转换原件\n\n该页为归档占位，打印装订时请人工补入原件。";
            auto page = export_pdf::export_markdown_pdf(*tools.engine, "原件待插入", markdown);
            if (!page) return std::unexpected(page.error());
            auto path = write_scratch_pdf(scratch, scratch_files++, *page);
            if (!path) return std::unexpected(path.error());
            auto n = pdf_pages(*path);
            if (!n) return std::unexpected(n.error());
            if (*n != 1) return std::unexpected("材料「" + m.label + "」无法补足占位页以保持页码一致");
            // One placeholder page for each page the directory counts.
            BindableMaterial slot = m;
            slot.pdf = *path;
            slot.first = slot.last = 0;
            const std::uint32_t wanted = m.pages;
            for (std::uint32_t i = 0; i < wanted; ++i) {
                slot.pages = i == 0 ? wanted : 0;
                out.materials.push_back(slot);
            }
            continue;
        }
        out.materials.push_back(std::move(m));
    }
    return out;
}

std::map<std::string, PageRange> plan_volume_pages(const VolumeMaterials& materials, std::uint32_t first) {
    std::map<std::string, PageRange> plan;
    std::uint32_t p = first;
    for (const BindableMaterial& m : materials.materials) {
        if (m.pages == 0) continue;  // a further placeholder page of the material before
        plan[m.page_key] = {p, p + m.pages - 1};
        p += m.pages;
    }
    return plan;
}

std::expected<BoundVolume, std::string> bind_volume_file(const std::vector<fs::path>& leading,
                                                         const VolumeMaterials& materials,
                                                         const std::vector<fs::path>& trailing,
                                                         const fs::path& output) {
    std::vector<pdf::MergeInput> inputs;
    std::uint32_t pages = 0, first_numbered = 0;
    for (const fs::path& form : leading) {
        if (form.filename() == kRegisterFile) first_numbered = pages;
        auto n = pdf_pages(form);
        pages += n ? *n : 1;
        inputs.push_back({form});
    }
    for (const BindableMaterial& m : materials.materials) inputs.push_back({m.pdf, m.first, m.last});
    for (const fs::path& form : trailing) inputs.push_back({form});
    std::uint32_t back_cover = 0;
    if (!trailing.empty()) {
        auto n = pdf_pages(trailing.back());
        if (!n) return std::unexpected(n.error());
        back_cover = *n;
    }
    // The total is known only after the merge; the numbering's end is set
    // from the inputs' counts.
    std::uint32_t total = pages;
    for (std::size_t i = leading.size(); i < inputs.size(); ++i) {
        const pdf::MergeInput& in = inputs[i];
        if (in.first != 0) {
            total += in.last - in.first + 1;
        } else {
            auto n = pdf_pages(in.path);
            if (!n) return std::unexpected(n.error());
            total += *n;
        }
    }
    auto merged = pdf::merge_pdf_files(inputs, output, first_numbered, total - back_cover);
    if (!merged) {
        const pdf::MergeError& e = merged.error();
        if (!e.input) return std::unexpected(e.reason);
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
