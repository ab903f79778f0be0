// The learning driver: the sample's parts, the base profile, then each
// learner in a fixed order, and the review summary.
#include "documents/export_templates/learning.h"

#include "documents/export_templates/learners_internal.h"
#include "documents/export_templates/xml_events_internal.h"

namespace qm::export_templates {
namespace {

using Fail = std::unexpected<std::string>;

// Learning starts from the presentation look with the built-in presentation
// layer; whatever the sample does not show keeps these values.
StoredStyleProfile base_profile() {
    auto builtin = exports::find_word_template("legal_presentation");
    StoredStyleProfile p = stored_profile_from_template(builtin ? *builtin : exports::legal_filing_template());
    p.schema_version = 2;
    p.has_trusted_header = false;
    p.presentation = builtin_presentation();
    return p;
}

// Page size and margins; the last w:pgSz and w:pgMar of the document win
// (normally the body's final section properties).
XmlHandlers page_setup_handlers(LearningState& state) {
    XmlHandlers h;
    h.start = [&state](std::string_view local, const XmlAttributes& attrs) {
        auto take = [&](std::string_view attr, std::uint32_t& field, const char* key) {
            const auto raw = attrs.get(attr);
            if (!raw) return;
            const auto value = parse_u32(*raw);
            if (!value) return;
            field = *value;
            state.mark_field_extracted(key);
        };
        StoredStyleProfile& p = state.profile;
        if (local == "pgSz") {
            take("w", p.page_width, "page.width");
            take("h", p.page_height, "page.height");
        } else if (local == "pgMar") {
            take("top", p.margin_top, "page.margin_top");
            take("right", p.margin_right, "page.margin_right");
            take("bottom", p.margin_bottom, "page.margin_bottom");
            take("left", p.margin_left, "page.margin_left");
        }
    };
    return h;
}

std::string sample_file_name(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty()) return "未命名.docx";
    return name.string();
}

}  // namespace

std::expected<LearnedTemplateResult, std::string> learn_template_from_docx(const std::filesystem::path& path,
                                                                          std::uint64_t byte_limit) {
    LearningState state(base_profile());
    // The document is long and read by three readers: its tag-balance scan,
    // the page setup, the numbering texts and the body model share one pass.
    NumberingTextCollector numbering_texts;
    const XmlHandlers page_setup = page_setup_handlers(state);
    XmlHandlers shared;
    shared.start = [&](std::string_view local, const XmlAttributes& a) {
        page_setup.start(local, a);
        numbering_texts.handlers().start(local, a);
    };
    shared.end = [&](std::string_view local) { numbering_texts.handlers().end(local); };
    shared.text = [&](std::string_view t) { numbering_texts.handlers().text(t); };
    ParsedWordPart document;
    const DocumentPass document_pass = [&](std::string_view text) {
        XmlPassResult pass;
        document = read_word_part_with(text, &shared, pass);
        return pass;
    };
    auto parts = read_word_sample(path, byte_limit, &document_pass);
    if (!parts) return Fail(std::move(parts.error()));
    auto numbering = learn_numbering_from(numbering_texts, parts->numbering);
    if (!numbering) return Fail(std::move(numbering.error()));
    if (!numbering->levels.empty()) {
        if (state.profile.presentation && state.profile.presentation->numbering)
            state.profile.presentation->numbering->levels = numbering->levels;
        for (const auto& [level, source] : numbering->level_sources) {
            const std::string key = "numbering.levels." + std::to_string(level);
            if (source.second) {
                state.mark_field_inferred(key, source.first);
            } else {
                state.mark_field_extracted(key);
            }
        }
    }
    auto catalog = read_style_catalog(parts->styles);
    if (!catalog) return Fail(std::move(catalog.error()));
    apply_catalog_to_roles(*catalog, state);
    const auto samples = collect_role_samples(document, *catalog);
    for (int role = 0; role < 5; ++role) learn_role_from_samples(state, role, samples[std::size_t(role)]);
    learn_quotes(document, *catalog, state);
    learn_tables(document, *catalog, state);
    learn_contents_field(document, state);
    if (auto r = learn_headers_footers(*parts, document, *catalog, state); !r) return Fail(std::move(r.error()));
    learn_sections_and_cover(document, *catalog, state);
    learn_captions(document, *catalog, state);
    return build_learning_summary(std::move(state.profile), state.sources, state.sample_counts, sample_file_name(path));
}

}  // namespace qm::export_templates
