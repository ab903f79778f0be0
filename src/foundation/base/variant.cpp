/*
 * Turns the variant text built into the program into a typed value, and that value into the names
 * that keep the development and stable installs apart. A missing or unknown text becomes an error,
 * never a default.
 */
#include "foundation/base/variant.h"

namespace qm::base {

std::string AppVariantError::text() const {
    switch (kind) {
        case Kind::Missing: return "缺少 QUILLMARK_APP_VARIANT，拒绝推断 Stable 身份";
        case Kind::Unknown: return "未知 QuillMark AppVariant：" + value;
    }
    // Reached just when kind holds neither listed value.
    return {};
}

std::string_view app_variant_name(AppVariant v) { return v == AppVariant::Dev ? "dev" : "stable"; }

std::string_view app_variant_debug_name(AppVariant v) {
    return v == AppVariant::Dev ? "Dev" : "Stable";
}

std::string_view app_variant_data_folder_name(AppVariant v) {
    return v == AppVariant::Dev ? "QuillMark Dev" : "QuillMark 5";
}

std::string_view app_variant_product_name(AppVariant v) {
    return v == AppVariant::Dev ? "卷宗台 Dev" : "卷宗台";
}

std::string_view app_variant_webview_namespace(AppVariant v) {
    return v == AppVariant::Dev ? "quillmark.v5.dev" : "quillmark.v5";
}

// Exact, case-sensitive bytes: nothing is trimmed or folded, so a mistyped
// build setting can never fall back to the stable data.
std::expected<AppVariant, AppVariantError> parse_app_variant(std::string_view text) {
    if (text == "stable") return AppVariant::Stable;
    if (text == "dev") return AppVariant::Dev;
    // The error owns a copy, so it can outlive the caller's text.
    return std::unexpected(AppVariantError{AppVariantError::Kind::Unknown, std::string(text)});
}

std::expected<AppVariant, AppVariantError> current_app_variant() {
    const char* built = qm_built_app_variant_text();
    // Must come before parsing, since a string view cannot be built from a null pointer.
    if (built == nullptr) return std::unexpected(AppVariantError{AppVariantError::Kind::Missing, {}});
    return parse_app_variant(built);
}

}  // namespace qm::base
