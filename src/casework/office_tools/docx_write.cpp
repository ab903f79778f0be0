/*
 * Turns one tool call into a .docx in four stages: the JSON arguments are checked into a request,
 * the request is narrowed to a single layout choice, the choice is rendered to bytes in memory,
 * and the bytes are published under a free name. The stages return std::expected, and docx_write
 * stops at the first error, so a refused call does not reach the creation of the target folder.
 * DocxLayoutChoice links choosing and rendering: its kind tells the renderer which optional fields
 * it may dereference. Title inference, template lookup and rendering are also callable by
 * themselves, without the tool call.
 */
#include "casework/office_tools/docx_write.h"

#include <fmt/format.h>

#include <array>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export/export.h"
#include "documents/export_design/identity.h"
#include "documents/export_design/legal_profiles.h"
#include "documents/export_templates/learned_docx.h"
#include "models/host_tools/tool_arm.h"
#include "casework/office_tools/output_files.h"

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolOutcome;

namespace {

// These limits are compared with core::count_scalars, so they count Unicode scalar values and not
// bytes: 200000 common Chinese characters pass although they take 600000 bytes in UTF-8. The
// comparisons use >, so a text of exactly the limit is accepted.
constexpr std::size_t kMaxMarkdownChars = 200000;
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxAuthorChars = 64;

// The built-in designs and the Chinese names they are also called by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDesigns = {
    {{"t1", "法院"}, {"t2", "意见书"}, {"t3", "备忘录"}, {"t4", "报告"}, {"t5", "内部"}, {"t6", "合同"}}};

// Joins the table in its own order, as in "t1（法院）、t2（意见书）"; the empty accumulator marks the first
// entry, which keeps a separator from leading the list. A design added to kDesigns appears in the
// refusal text without further work.
std::string builtin_templates_text() {
    std::string out;
    for (const auto& [id, name] : kDesigns) out += fmt::format("{}{}（{}）", out.empty() ? "" : "、", id, name);
    return out;
}

std::string no_such_template(std::string_view reference) {
    return fmt::format("没有模板「{}」；可选 {}，不填则用默认报告排版", reference, builtin_templates_text());
}

std::string type_id(LegalDocumentType type) {
    // The profile's id is "legal:<type>".
    const std::string id = export_design::legal_document_profile_styles(type).id;
    // With "legal:contract" the colon is at 5 and substr(6) leaves "contract". For an id without a
    // colon, npos + 1 wraps round to 0 and the whole id comes back.
    return id.substr(id.find(':') + 1);
}
std::string type_label(LegalDocumentType type) { return export_design::legal_document_profile_styles(type).name; }

// Gives the spelling the family argument accepts, so the answer shows the caller a word that can
// be sent back. kFamilies holds the same pairs the other way round; a new enumerator has to go
// into both, and likewise for structure_id and kStructures.
std::string_view family_id(LayoutFamily f) {
    switch (f) {
        case LayoutFamily::court: return "court";
        case LayoutFamily::analysis: return "analysis";
        case LayoutFamily::business: return "business";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator has no case.
    return "analysis";
}
std::string_view structure_id(LayoutStructure s) {
    switch (s) {
        case LayoutStructure::plain: return "plain";
        case LayoutStructure::cover: return "cover";
        case LayoutStructure::cover_toc: return "cover_toc";
    }
    return "plain";
}

// A present enum argument: a non-empty string among `values`.
template <class E, std::size_t N>
std::expected<std::optional<E>, std::string> read_choice(const core::Json& args, std::string_view key,
                                                          const std::array<std::pair<std::string_view, E>, N>& values,
                                                          std::string_view listed) {
    // An absent key is a success that holds an empty optional, and a bad value is an error.
    // Callers therefore test the expected first and copy the optional afterwards.
    const auto it = args.find(std::string(key));
    if (it == args.end()) return std::optional<E>{};
    // A key that is present must carry a choice: null, a number and a blank string are refused
    // instead of passing as absent. The type test stands first because get_ref needs the value to
    // be a string.
    if (!it->is_string() || core::trim(it->get_ref<const std::string&>()).empty())
        return std::unexpected(fmt::format("{} 必须是合法枚举的非空字符串", key));
    // Surrounding whitespace is dropped but case counts: " court " selects the court family, while
    // "Court" is reported as unknown.
    const std::string_view value = core::trim(it->get_ref<const std::string&>());
    for (const auto& [name, e] : values)
        if (value == name) return std::optional<E>(e);
    return std::unexpected(fmt::format("未知 {}「{}」；可选 {}", key, value, listed));
}

constexpr std::array<std::pair<std::string_view, LayoutFamily>, 3> kFamilies = {
    {{"court", LayoutFamily::court}, {"analysis", LayoutFamily::analysis}, {"business", LayoutFamily::business}}};
constexpr std::array<std::pair<std::string_view, LayoutStructure>, 3> kStructures = {
    {{"plain", LayoutStructure::plain}, {"cover", LayoutStructure::cover}, {"cover_toc", LayoutStructure::cover_toc}}};
constexpr std::array<std::pair<std::string_view, LayoutOrientation>, 2> kOrientations = {
    {{"portrait", LayoutOrientation::portrait}, {"landscape", LayoutOrientation::landscape}}};

// The arguments once checked. An empty optional means the caller left the key out, and
// choose_layout depends on that difference; title and author are filled with fallbacks, so they
// need no such marker. The markdown is kept as sent, untrimmed.
struct DocxWriteRequest {
    fs::path target;
    std::string markdown, title;
    std::optional<std::string> template_reference;
    std::optional<LegalDocumentType> document_type;
    std::optional<LayoutFamily> family;
    std::optional<LayoutStructure> structure;
    std::optional<LayoutOrientation> orientation;
    std::string author;
};

// Returns the first failure it meets, so a call with several faults reports one of them. Single
// arguments are checked before the combinations of layout arguments, which means an unknown family
// is reported as unknown even when a document_type stands beside it.
std::expected<DocxWriteRequest, std::string> read_request(const core::Json& args, const fs::path& cwd) {
    auto path = independent_pi::read_required_text(args, "path");
    if (!path) return std::unexpected(path.error());
    const auto md = args.is_object() ? args.find("markdown") : args.end();
    if (md == args.end() || !md->is_string() || core::is_blank(md->get_ref<const std::string&>()))
        return std::unexpected(std::string("markdown 必填"));
    DocxWriteRequest r;
    r.markdown = md->get<std::string>();
    if (core::count_scalars(r.markdown) > kMaxMarkdownChars)
        return std::unexpected(fmt::format("markdown 过长，上限 {} 字；请拆成几份文档", kMaxMarkdownChars));
    // Settles the path and the .docx extension against the working folder. The folder is created
    // and a free name picked later, in docx_write, once the document has been rendered.
    auto target = resolve_session_write_target(*path, cwd, {"docx"});
    if (!target) return std::unexpected(target.error());
    r.target = std::move(*target);

    if (auto title = independent_pi::trimmed_str_arg(args, "title")) {
        r.title = std::move(*title);
    } else {
        // The file name without its extension stands in for a missing title, and it also feeds the
        // type inference: "催款律师函.docx" without a title or layout arguments is laid out as a lawyer
        // letter. A POSIX file name may hold bytes that are not UTF-8, so such a stem gives way to
        // a fixed title before it reaches the renderers as text.
        const std::string stem = r.target.stem().string();
        r.title = !stem.empty() && core::is_valid_utf8(stem) ? stem : std::string("文档");
    }
    // Placed after the fallback so that a title taken from a long file name is held to the same
    // limit.
    if (core::count_scalars(r.title) > kMaxTitleChars)
        return std::unexpected(fmt::format("title 不能超过 {} 字", kMaxTitleChars));

    if (args.contains("template")) {
        // The contains test has to come first, because operator[] on a const object cannot add a
        // missing key. A template that is present but null or blank is an error, so a caller who
        // named the key does not silently get an automatic layout.
        const auto& t = args["template"];
        if (!t.is_string() || core::is_blank(t.get_ref<const std::string&>()))
            return std::unexpected(std::string("template 必须是非空字符串；省略时才自动选择排版"));
        r.template_reference = std::string(core::trim(t.get_ref<const std::string&>()));
    }
    if (args.contains("document_type")) {
        const auto& t = args["document_type"];
        if (!t.is_string()) return std::unexpected(std::string("document_type 必须是六种文种之一的字符串"));
        // The "legal:<type>" ids name the same six types, with the same refusal.
        auto type = export_design::parse_document_style_id("legal:" + t.get<std::string>());
        if (!type) return std::unexpected(type.error());
        r.document_type = *type;
    }
    // The lists in these three calls are typed by hand and shown in the refusal; they have to be
    // kept in step with the tables beside them.
    auto family = read_choice(args, "family", kFamilies, "court / analysis / business");
    if (!family) return std::unexpected(family.error());
    auto structure = read_choice(args, "structure", kStructures, "plain / cover / cover_toc");
    if (!structure) return std::unexpected(structure.error());
    auto orientation = read_choice(args, "orientation", kOrientations, "portrait / landscape");
    if (!orientation) return std::unexpected(orientation.error());
    r.family = *family;
    r.structure = *structure;
    r.orientation = *orientation;
    // Both arguments name the base of the layout, so they exclude each other. Structure and
    // orientation merely adjust a base and may go with either.
    if (r.family && r.document_type) return std::unexpected(std::string("family 与 document_type 不能同时使用"));
    // A template together with a document_type is let through: choose_layout looks at the template
    // first, so "默认" with "complaint" gives the built-in report.
    if (r.template_reference && (r.family || r.structure || r.orientation))
        return std::unexpected(
            std::string("template 不能与 family / structure / orientation 混用；请保留一种排版选择"));
    // A blank author yields no value here and gets the default name instead of an error. The name
    // ends up both as the document's creator and as the author of its tracked changes and
    // comments.
    if (auto author = independent_pi::trimmed_str_arg(args, "author")) {
        if (core::count_scalars(*author) > kMaxAuthorChars)
            return std::unexpected(fmt::format("author 不能超过 {} 字", kMaxAuthorChars));
        r.author = std::move(*author);
    } else {
        r.author = "卷宗台 Agent";
    }
    return r;
}

// Precedence runs from the named template to the explicit type, then to the type the title ends
// in, then to the built-in report. Family, structure or orientation turn the result into a
// composed layout: the title "工作记录" with cover_toc has no type and is built on the analysis
// family, while "某公司法律尽职调查报告" with landscape stays on the due diligence profile.
std::expected<DocxLayoutChoice, std::string> choose_layout(const DocxWriteRequest& r,
                                                           const independent_pi::IndependentToolContext& context) {
    if (r.template_reference)
        return resolve_template_reference(*r.template_reference, "docx", context.database.get(), context.data_space_id);
    DocxLayoutChoice choice;
    // An explicit type overrides the title, so a document titled "律师函" with document_type
    // "complaint" is laid out as a complaint.
    const auto type = r.document_type ? r.document_type : infer_document_type_from_title(r.title);
    if (!r.family && !r.structure && !r.orientation) {
        if (type) {
            choice.kind = DocxLayoutChoice::Kind::document_type;
            choice.document_type = type;
        }
        // With no type either, the choice keeps its initial kind, builtin_report.
        return choice;
    }
    choice.kind = DocxLayoutChoice::Kind::composed;
    choice.structure = r.structure;
    choice.orientation = r.orientation;
    // The renderer uses the family if there is one and otherwise dereferences document_type, so
    // one of the two has to be set on every path through here. An explicit family also beats a
    // type guessed from the title.
    if (r.family) choice.family = r.family;
    else if (type) choice.document_type = type;
    else choice.family = LayoutFamily::analysis;
    return choice;
}

}  // namespace

// Looks at the ending alone: "关于某某事项的律师函" is a lawyer letter, but "律师函草稿" names no type. Trimming
// comes first, since a trailing space would otherwise hide the ending.
std::optional<LegalDocumentType> infer_document_type_from_title(std::string_view title) {
    const std::string_view t = core::trim(title);
    const auto ends = [&](std::initializer_list<std::string_view> endings) {
        for (std::string_view e : endings)
            if (t.ends_with(e)) return true;
        return false;
    };
    if (ends({"律师函"})) return LegalDocumentType::lawyer_letter;
    if (ends({"尽职调查报告", "尽调报告"})) return LegalDocumentType::due_diligence;
    if (ends({"起诉状"})) return LegalDocumentType::complaint;
    if (ends({"申请书"})) return LegalDocumentType::application;
    // "买卖合同书" does not end in "合同", so the longer form needs its own entry, as it does for 协议书. No
    // ending listed in one group is the tail of an ending in another, so the order of these tests
    // does not affect the result.
    if (ends({"合同", "合同书"})) return LegalDocumentType::contract;
    if (ends({"协议", "协议书"})) return LegalDocumentType::agreement;
    return std::nullopt;
}

// Tries the default words, the built-in designs, learned ids and learned names, in that order. A
// learned template called "合同" is thus hidden by design t6 wherever the format can carry t6, and
// is then reached by its id.
std::expected<DocxLayoutChoice, std::string> resolve_template_reference(std::string_view reference,
                                                                       std::string_view format,
                                                                       const db::V5Database* database,
                                                                       std::string_view data_space_id) {
    const std::string_view ref = core::trim(reference);
    DocxLayoutChoice choice;
    if (ref == "默认" || ref == "default") return choice;
    const std::string id = exports::design_family_id(ref);
    // A built-in design the format cannot carry keeps its refusal for the
    // answer when no learned template matches either.
    std::string refusal = no_such_template(ref);
    for (const auto& [design, name] : kDesigns) {
        if (id != design && ref != name) continue;
        // Breaks instead of returning: the reference is recognised, so the other designs need no
        // look, but a learned template of that name still gets its turn below. If none matches,
        // the format's own refusal is what the caller reads.
        if (auto ok = exports::check_design_export_format(design, format); !ok) {
            refusal = ok.error();
            break;
        }
        choice.kind = DocxLayoutChoice::Kind::design_template;
        choice.design_id = std::string(design);
        return choice;
    }
    std::vector<export_templates::ExportStyleTemplate> learned;
    // Without a database the list stays empty, so both searches below find nothing and the refusal
    // names no learned templates. A listing that fails is returned as its own error, not as an
    // unknown template.
    if (database) {
        auto listed = export_templates::list_export_templates(*database, data_space_id);
        if (!listed) return std::unexpected(listed.error());
        learned = std::move(*listed);
    }
    // Copies the template into the choice, because the list it came from ends with this function.
    const auto take = [&](const export_templates::ExportStyleTemplate& t) {
        choice.kind = DocxLayoutChoice::Kind::learned_template;
        choice.learned = t;
        return choice;
    };
    // Newest first; a name is matched only when no id is.
    for (const auto& t : learned)
        if ((ref.starts_with("custom:") && ref == t.id) || "custom:" + std::string(ref) == t.id) return take(t);
    // Stored names are trimmed for the comparison because the reference was trimmed too. When two
    // templates share a name the first in the list wins, which is the newest.
    for (const auto& t : learned)
        if (core::trim(t.name) == ref) return take(t);
    std::string message = std::move(refusal);
    if (!learned.empty()) {
        std::string names;
        for (const auto& t : learned) names += (names.empty() ? "" : "、") + t.name;
        message += "；你自学的模板：" + names;
    }
    return std::unexpected(std::move(message));
}

// The kind has to agree with the optional fields as choose_layout and resolve_template_reference
// set them, since each case dereferences the field that belongs to it. The result is held in
// memory; writing it to disk is the caller's task.
std::expected<RenderedDocx, std::string> render_docx_choice(const DocxLayoutChoice& choice, std::string_view title,
                                                            std::string_view markdown,
                                                            const exports::DocumentProperties* properties,
                                                            const critic_markup::ReviewMarkOptions* review) {
    using Kind = DocxLayoutChoice::Kind;
    RenderedDocx out;
    // The document's diagrams are drawn as the document view draws them and
    // stand as pictures where their blocks stood, whatever the layout.
    const exports::FiguredMarkdown drawn = exports::draw_document_figures(markdown);
    // Designs, document types and composed layouts end in this one writer and differ in the spec
    // they pass. Text and figures are both taken from the same drawn result, so the rewritten
    // Markdown and its pictures stay together.
    const auto design_docx = [&](const export_design::DesignSpec& spec) -> std::expected<std::string, std::string> {
        return exports::write_design_docx(spec, drawn.markdown,
                                          exports::with_document_figures(export_design::new_export_context(title), drawn),
                                          review, properties);
    };
    switch (choice.kind) {
        case Kind::builtin_report: {
            auto docx = exports::write_markdown_docx(title, drawn.markdown, exports::WordLayout::Base,
                                                     exports::base_word_template(), nullptr, nullptr, review,
                                                     properties, exports::docx_figure_images(drawn));
            // The report and learned-template writers return an error object whose message comes
            // from text(); the design writer's error is already a string, so the later cases pass
            // it on as it is.
            if (!docx) return std::unexpected(docx.error().text());
            out.bytes = std::move(*docx);
            out.layout_text = "软件内置报告排版";
            out.short_name = "default";
            return out;
        }
        case Kind::learned_template: {
            auto docx = export_templates::render_docx_with_profile(title, drawn.markdown, choice.learned->profile,
                                                                   nullptr, review, properties,
                                                                   exports::docx_figure_images(drawn));
            if (!docx) return std::unexpected(docx.error().text());
            out.bytes = std::move(*docx);
            out.layout_text = fmt::format("自定义模板「{}」", choice.learned->name);
            out.short_name = "custom";
            return out;
        }
        case Kind::design_template: {
            auto spec = exports::resolve_design_template(choice.design_id);
            if (!spec) return std::unexpected(spec.error());
            auto docx = design_docx(*spec);
            if (!docx) return std::unexpected(docx.error());
            out.bytes = std::move(*docx);
            out.layout_text = fmt::format("导出模板「{}」", spec->name);
            out.short_name = choice.design_id;
            return out;
        }
        case Kind::document_type: {
            auto docx = design_docx(export_design::legal_document_profile_styles(*choice.document_type));
            if (!docx) return std::unexpected(docx.error());
            out.bytes = std::move(*docx);
            out.layout_text = fmt::format("文种「{}」（{}），Host 确定排版", type_label(*choice.document_type),
                                          type_id(*choice.document_type));
            out.short_name = type_id(*choice.document_type);
            return out;
        }
        case Kind::composed: {
            // Family is looked at first, matching choose_layout, which fills document_type only
            // when there is no family.
            export_design::DesignSpec base = choice.family
                                                 ? export_design::family_document_spec(*choice.family)
                                                 : export_design::legal_document_profile_styles(*choice.document_type);
            // Worked out for the answer, and before base is moved into apply_common_structure,
            // after which its cover could no longer be relied on. With no structure given, a base
            // that has a cover is reported as "cover", as for a due diligence report sent with
            // only an orientation.
            const LayoutStructure structure =
                choice.structure.value_or(base.cover.has_cover ? LayoutStructure::cover : LayoutStructure::plain);
            auto spec = export_design::apply_common_structure(std::move(base), {choice.orientation, std::nullopt, choice.structure});
            if (!spec) return std::unexpected(spec.error());
            auto docx = design_docx(*spec);
            if (!docx) return std::unexpected(docx.error());
            out.bytes = std::move(*docx);
            // The name is read from the finished spec because base has been moved from by now.
            const std::string base_text =
                choice.family ? fmt::format("共性骨架「{}」（{}）", spec->name, family_id(*choice.family))
                              : fmt::format("文种「{}」（{}）", type_label(*choice.document_type), type_id(*choice.document_type));
            // An absent orientation compares unequal to landscape and is reported as portrait. The
            // extra sentence for cover_toc tells the reader that page numbers appear once Word or
            // WPS has updated the fields.
            out.layout_text = fmt::format(
                "{}，结构 {}，方向 {}，Host 确定排版{}", base_text, structure_id(structure),
                choice.orientation == LayoutOrientation::landscape ? "landscape" : "portrait",
                structure == LayoutStructure::cover_toc
                    ? "；目录列出实际标题，页码需在 Word/WPS 更新域；尚未经 Word/WPS 核验"
                    : "");
            out.short_name = "document_layout";
            return out;
        }
    }
    return std::unexpected(std::string("未知排版"));
}

// Failures from each stage go through fail, which puts the tool's name before the text and sets
// the error flag; the successful return carries false in the same place.
IndependentToolOutcome docx_write(const core::Json& args, const independent_pi::IndependentToolContext& context,
                                  const DocxWriteHooks& hooks) {
    const auto fail = [](std::string_view text) {
        return IndependentToolOutcome{independent_pi::tool_failure_text("docx_write", text), true};
    };
    auto request = read_request(args, context.cwd);
    if (!request) return fail(request.error());
    auto choice = choose_layout(*request, context);
    if (!choice) return fail(choice.error());
    // One time stamp in whole seconds serves both the document's creation time and its review
    // marks, so the two agree however long rendering takes.
    const std::string now = core::format_rfc3339(std::chrono::system_clock::now(), core::Rfc3339Digits::Seconds, true);
    const exports::DocumentProperties properties{request->author, now};
    // The agent's review marks become tracked changes and comments under the
    // call's author, never literal text in the lawyer's file.
    const critic_markup::ReviewMarkOptions review{request->author, now};
    // Rendering is finished before the folder is created, so a document that cannot be rendered
    // leaves no empty folder behind.
    auto rendered = render_docx_choice(*choice, request->title, request->markdown, &properties, &review);
    if (!rendered) return fail(rendered.error());
    std::error_code ec;
    fs::create_directories(request->target.parent_path(), ec);
    // The error code is tested and not the returned bool, which is also false when the folder
    // already exists.
    if (ec) return fail("无法创建目标目录：" + os_error_text(ec.value()));
    // The name returned may differ from the one asked for: a second "out.docx" becomes
    // "out（2）.docx". The answer has to show this path and not request->target.
    auto written = publish_under_free_name(request->target, rendered->bytes, hooks.before_link);
    if (!written) return fail(written.error());
    // Logs sizes and the short layout name, leaving out the title, the text and the path.
    base::append_diagnostic_log_line(fmt::format("[docx_write] md_chars={} bytes={} template={}",
                                                 core::count_scalars(request->markdown), rendered->bytes.size(),
                                                 rendered->short_name));
    return {fmt::format("已生成「{}」（相对会话目录），排版：{}。\n如需沿用某份旧文书的排版，请改用 docx_revise 的不留痕模式（track_changes:false）。",
                        display_relative_path(*written, context.cwd), rendered->layout_text),
            false};
}

}  // namespace qm::office_tools
