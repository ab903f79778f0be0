// The identity an export carries: the lawyer's letterhead from the settings,
// today's date in the firm's zone (UTC+8) in both written forms, the title
// and the sample flag, and the letterhead texts made from them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_design/design_family.h"
#include "documents/export_design/document_ir.h"
#include "foundation/settings/settings_record.h"

namespace qm::export_design {

// Stands for every identity value left blank to be filled in by hand.
inline constexpr std::string_view kIdentityBlankLine = "＿＿＿＿＿＿";

struct IdentityValue {
    enum class State { not_set, blank, text };
    State state = State::not_set;
    std::string text;
    static IdentityValue blank() { return {State::blank, {}}; }
    static IdentityValue of(std::string t) { return {State::text, std::move(t)}; }
    bool operator==(const IdentityValue&) const = default;
};

struct IdentityContext {
    std::string date_cn;      // 二〇二六年十月十七日
    std::string date_arabic;  // 2026 年 10 月 17 日
    std::optional<std::string> title;
    std::optional<std::string> date_override;
    std::optional<std::string> logo_png;
    IdentityValue firm_name, address, postcode, phone, lawyer_name, bar_no, doc_no_prefix;
    IdentityValue addressee;
    bool identity_present = false;
    std::optional<settings::ExportDateMode> date_mode;  // unset reads as cn_digits
    std::map<std::string, std::string> images;
    // The drawings among `images`, as SVG, for the writers that place them
    // as drawn; `images` holds their PNG.
    std::map<std::string, std::string> svg_images;
    bool sample = false;
};

// The context of one export made from the stored settings (none when they
// cannot be read or hold no identity) and the moment of the export.
IdentityContext make_export_context(const std::optional<settings::ExportIdentitySettings>& identity,
                                    std::optional<std::string> logo_png, std::optional<std::string_view> title,
                                    std::chrono::system_clock::time_point now);
// The stored logo's bytes: only the one logo name is ever read, and only a
// file that passes the logo checks.
std::optional<std::string> export_identity_logo(const std::optional<std::string>& logo_file);
// The same from the settings on disk, now.
IdentityContext new_export_context(std::optional<std::string_view> title);

std::string chinese_number_text(unsigned number);
std::string chinese_year_digits(std::string_view digits);

std::optional<std::string> identity_field_text(bool sample, const IdentityValue& value, std::string_view sample_default);
std::optional<std::string> labelled_identity_line(std::string_view label, const IdentityValue& value);
std::vector<std::string> cover_address_lines(const DesignSpec& design, const IdentityContext& context);
std::optional<std::string> addressee_line(const DesignSpec& design, const IdentityContext& context);
std::string signature_date_text(const DesignSpec& design, const IdentityContext& context);
std::vector<std::string> auto_signature_lines(const DesignSpec& design, const IdentityContext& context,
                                              const IrBlocks& blocks);
std::string document_title_text(const DesignSpec& design, const IdentityContext& context, const IrBlocks& blocks);
std::optional<std::string> header_left_text(const DesignSpec& design, const IdentityContext& context,
                                            const IrBlocks& blocks);

}  // namespace qm::export_design
