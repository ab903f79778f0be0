// The learning driver: the sample's parts, the base profile, then each
// learner in a fixed order, and the review summary.
#include "export_templates/learning.h"

#include "export_templates/xml_events_internal.h"

namespace qm::export_templates {
namespace {

using Fail = std::unexpected<std::string>;

// Learning starts from the presentation look with the built-in presentation
// layer; whatever the sample does not show keeps these values.
StoredStyleProfile base_profile() {
    auto builtin = exports::find_word_template("legal_presentation");
    StoredStyleProfile p = stored_profile_from_builtin(builtin ? *builtin : exports::legal_filing_template());
    p.schema_version = 2;
    p.has_trusted_header = false;
    p.presentation = builtin_presentation();
    return p;
}

// Page size and margins; the last w:pgSz and w:pgMar of the document win
// (normally the body's final section properties).
std::expected<void, std::string> learn_page_setup(const std::string& document, LearningState& state) {
    auto take = [&](const XmlAttributes& attrs, std::string_view attr, std::uint32_t& field, const char* key) {
        const auto raw = attrs.get(attr);
        if (!raw) return;
        const auto value = parse_u32(*raw);
        if (!value) return;
        field = *value;
        state.mark_field_extracted(key);
    };
    XmlHandlers h;
    h.start = [&](std::string_view local, const XmlAttributes& attrs) {
        StoredStyleProfile& p = state.profile;
        if (local == "pgSz") {
            take(attrs, "w", p.page_width, "page.width");
            take(attrs, "h", p.page_height, "page.height");
        } else if (local == "pgMar") {
            take(attrs, "top", p.margin_top, "page.margin_top");
            take(attrs, "right", p.margin_right, "page.margin_right");
            take(attrs, "bottom", p.margin_bottom, "page.margin_bottom");
            take(attrs, "left", p.margin_left, "page.margin_left");
        }
    };
    const XmlPassResult pass = run_xml_pass(document, h);
    if (!pass.ok) return Fail("解析 word/document.xml 失败: " + pass.error);
    return {};
}

std::string sample_file_name(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty()) return "未命名.docx";
    return name.string();
}

}  // namespace

std::expected<LearnedTemplateResult, std::string> learn_template_from_docx(const std::filesystem::path& path,
                                                                          std::uint64_t byte_limit) {
    auto parts = read_word_sample(path, byte_limit);
    if (!parts) return Fail(std::move(parts.error()));
    LearningState state(base_profile());
    if (auto r = learn_page_setup(parts->document, state); !r) return Fail(std::move(r.error()));
    return build_learning_summary(std::move(state.profile), state.sources, state.sample_counts, sample_file_name(path));
}

}  // namespace qm::export_templates
