/*
 * Settles questions that arise when a designed document is written: which pictures it needs, where
 * their bytes come from, and a few choices read from table headers, quote labels, the design and
 * the firm identity. document_image_names lists the names and resolve_image_bytes turns one name
 * into bytes; both ask identity_logo_png, so they agree on when the logo is usable. No state is
 * kept between calls.
 */
#include "documents/export_design/pictures.h"

#include <algorithm>

#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"
#include "documents/export_design/conventions.h"
#include "foundation/settings/export_identity_logo.h"

namespace qm::export_design {

namespace {

// Walks depth first, so names come out in order of first appearance, including those inside lists
// and quotes. Empty urls and repeats are skipped: a, then a list holding b and a, gives a, b.
void collect(const IrBlocks& blocks, std::vector<std::string>& out) {
    for (const IrBlock& b : blocks) {
        if (const auto* image = std::get_if<IrImage>(&b.value)) {
            if (!image->url.empty() && std::find(out.begin(), out.end(), image->url) == out.end())
                out.push_back(image->url);
        } else if (const auto* list = std::get_if<IrList>(&b.value)) {
            for (const IrBlocks& item : list->items) collect(item, out);
        } else if (const auto* quote = std::get_if<IrQuote>(&b.value)) {
            collect(quote->blocks, out);
        }
    }
}

// Reads four bytes, highest first: 00 00 02 58 gives 600. The casts through unsigned char stop
// bytes from 0x80 up being sign-extended where char is signed. The caller must ensure at + 3 is in
// range.
uint32_t be32(std::string_view b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

std::vector<std::string> collect_image_sources(const IrBlocks& blocks) {
    std::vector<std::string> out;
    collect(blocks, out);
    return out;
}

std::vector<std::string> document_image_names(const IdentityContext& context, const IrBlocks& blocks) {
    std::vector<std::string> names = collect_image_sources(blocks);
    if (identity_logo_png(context) && std::find(names.begin(), names.end(), kIdentityLogoImage) == names.end())
        names.emplace_back(kIdentityLogoImage);
    return names;
}

std::optional<std::string> resolve_image_bytes(const IdentityContext& context, std::string_view source) {
    if (source.empty()) return std::nullopt;
    // Without a usable logo the name isn't refused here but goes on to the lookup in
    // context.images.
    if (source == kIdentityLogoImage) {
        if (auto logo = identity_logo_png(context)) return logo;
    }
    constexpr std::string_view kPngData = "data:image/png;base64,";
    if (source.size() > 21 && source.starts_with(kPngData)) {
        // Whitespace around the payload is trimmed first; base64 that fails to decode ends the
        // search.
        auto decoded = core::base64_decode(core::trim_unicode_whitespace(source.substr(kPngData.size())));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }
    const auto it = context.images.find(std::string(source));
    if (it == context.images.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> identity_logo_png(const IdentityContext& context) {
    if (!context.logo_png) return std::nullopt;
    const std::string& png = *context.logo_png;
    // A PNG keeps its width at bytes 16 to 19 and its height at 20 to 23, so 24 bytes are needed
    // before be32 may read them.
    if (png.size() < 24 || !settings::is_well_formed_png(png)) return std::nullopt;
    const uint32_t width = be32(png, 16), height = be32(png, 20);
    if (width < 1 || width > 20000 || height < 1 || height > 20000) return std::nullopt;
    return png;
}

std::optional<size_t> find_risk_column(const std::vector<std::string>& header) {
    for (size_t k = 0; k < header.size(); ++k) {
        // The whole trimmed cell must match, so " 风险 " counts but "风险说明" doesn't; the leftmost
        // match wins.
        const std::string_view t = core::trim_unicode_whitespace(header[k]);
        if (t == "风险" || t == "等级" || t == "风险等级") return k;
    }
    return std::nullopt;
}

std::string callout_kind_of_label(std::string_view label) {
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"核心结论", "summary"}, {"一句话结论", "summary"}, {"重要发现", "finding"}, {"争议焦点", "issue"}, {"风险", "risk"}};
    // A prefix is enough: "风险提示" gives "risk".
    for (const auto& [key, kind] : kKinds)
        if (label.starts_with(key)) return std::string(kind);
    return "quote";
}

bool wants_table_of_contents(const DesignSpec& design, const IrBlocks& blocks) {
    // A recorded layout decides alone; the design id matters only without one.
    if (design.document_layout) return design.document_layout->structure == LayoutStructure::cover_toc;
    const std::string id = core::ascii_lower(design.id);
    if (id == "t4") return true;
    if (id != "t2") return false;
    // Counts level 1 headings among the top-level blocks only, not those inside lists or quotes.
    // Two chapters give no contents, three do.
    const auto chapters = std::count_if(blocks.begin(), blocks.end(), [](const IrBlock& b) {
        const auto* h = std::get_if<IrHeading>(&b.value);
        return h && h->level == 1;
    });
    return chapters > 2;
}

std::string memo_footer_left_text(const IdentityContext& context, std::string_view default_left) {
    const IdentityValue& firm = context.firm_name;
    // Text that is only whitespace matches none of the identity cases and ends at the default
    // text.
    if (firm.state == IdentityValue::State::text && !core::is_blank(firm.text))
        return std::string(core::trim_unicode_whitespace(firm.text)) + " · 备忘录";
    if (firm.state == IdentityValue::State::blank) return std::string(kIdentityBlankLine) + " · 备忘录";
    if (firm.state == IdentityValue::State::not_set && context.identity_present) return "备忘录";
    return drop_sample_text(context.sample, default_left);
}

}  // namespace qm::export_design
