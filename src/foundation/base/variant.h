// The application variant, fixed when the program is built.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm::base {

enum class AppVariant { Stable, Dev };

struct AppVariantError {
    enum class Kind { Missing, Unknown };
    Kind kind;
    std::string value;  // the unknown text
    std::string text() const;
};

// "stable" / "dev".
std::string_view app_variant_name(AppVariant v);
// "Stable" / "Dev", as messages print the variant.
std::string_view app_variant_debug_name(AppVariant v);
// "QuillMark 5" / "QuillMark Dev".
std::string_view app_variant_data_folder_name(AppVariant v);
// "卷宗台" / "卷宗台 Dev".
std::string_view app_variant_product_name(AppVariant v);
// "quillmark.v5" / "quillmark.v5.dev".
std::string_view app_variant_webview_namespace(AppVariant v);

std::expected<AppVariant, AppVariantError> parse_app_variant(std::string_view text);
std::expected<AppVariant, AppVariantError> current_app_variant();

// The build-time variant text, or nullptr when the build carries none.
// Defined by exactly one of the tiny variant libraries (qm_variant_stable,
// qm_variant_dev) that the executable links.
extern "C" const char* qm_built_app_variant_text();

}  // namespace qm::base
