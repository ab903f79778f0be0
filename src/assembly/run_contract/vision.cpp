/*
 * Works out what a turn may read as images and turns that into one tool plus prompt notes.
 * resolve_vision_target picks case materials, workspace attachments or nothing, possibly with a
 * notice. prepare_run_vision takes that target, chooses between the model's own image input and
 * the vision service, lists candidates, and asks the port for a tool; if it gets none, it supplies
 * a tool that carries the reason. A lacking capability becomes a notice or such a tool, while
 * failed candidate reads and refused attachments return an error.
 */
#include "assembly/run_contract/vision.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <span>

#include "agent/agent_tools/catalog.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/materials/source_page_count.h"
#include "assembly/run_contract/failure_text.h"
#include "agent/vision_connector/recognition_port.h"

namespace qm::run_contract {

namespace {

// Used only when the case turn has references but none of them could be traced back to a material.
constexpr std::string_view kDraftWithoutMaterial =
    "你引用的是这份材料的识别稿（只有文字，没有图像），而且已经找不到它对应的材料了。请在「@ 引用」的「材料」分组里直接选原材料，"
    "或在材料列表里选中它，再让我识别其中的图片。";
constexpr std::string_view kPointAtMaterial = "请先选中或在对话中引用一份材料，再让我识别其中的图片。";
constexpr std::string_view kServiceStateUnreadable =
    "本机识图服务的凭据状态这一轮读不出来（不代表没配好），因此没有启用识图；稍后重试即可。";
// For a model whose image support is undetermined; kNoReadingRoute is for one known to take text
// only. They differ because the user's remedy differs: declare the capability, or set up another
// route.
constexpr std::string_view kCapabilityUndeclared =
    "当前自定义模型没有声明是否支持图片输入，为避免误传图片，本轮按仅文本模型处理；可在「设置 → AI → 图片输入能力」中明确声明，"
    "或配置 DeepSeek API Key 由它自动识图。";
constexpr std::string_view kNoReadingRoute =
    "当前模型不支持读图，本机也没有可用的识图服务。配置并验证 DeepSeek API Key 后即可自动识图（无需单独配置视觉模型），"
    "或换一个支持读图的模型。";
constexpr std::string_view kCaseWithoutIdentity = "案件工作台缺少案件身份，本轮无法识图";
// Describes reading on demand in a case, where the model finds a doc_id itself and gives plain
// page numbers from 1. Listed candidates use the prefixed source_ref and page_ref values of the
// candidate note instead.
constexpr std::string_view kCaseGuidance =
    "需要从图像核对事实（扫描件、照片、收条、证件、没有文字层的 PDF 等）时，先用 list_case_docs 找到材料的 doc_id，再调用 "
    "inspect_visual_material：source_ref 填 doc_id，page_ref 填页码（从 1 开始）。每页只读需要的那几页，视觉会显著增加模型消耗；"
    "不得凭空声称已经看图。";

// Must be lower case, since names are lowered before the comparison. kNewestPicturesSql repeats
// these six endings: one added only to the query would list files that attachment_candidates then
// refuses, failing the whole turn.
constexpr std::array<std::string_view, 6> kPictureEndings = {".png", ".jpg", ".jpeg", ".webp", ".heic", ".heif"};

// A material's recognition draft back to the material: the link of the
// active source view the draft was made from, still linked to this case.
constexpr const char* kDraftMaterialSql =
    "SELECT sv.document_link_id FROM material_workspace_documents m "
    "JOIN source_views sv ON sv.id = m.source_view_id AND sv.data_space_id = m.data_space_id "
    "JOIN document_links l ON l.id = sv.document_link_id AND l.data_space_id = sv.data_space_id "
    "WHERE m.document_id = ?1 AND m.data_space_id = ?2 AND sv.state = 'active' AND l.unlinked_at IS NULL "
    "AND l.case_file_id = ?3 LIMIT 1";

// Newest first, with the id breaking ties so that equal timestamps still give a stable order. Of
// 12 matching pictures only the latest 8 are returned. PDFs are not matched here, though they are
// accepted when targeted explicitly.
constexpr const char* kNewestPicturesSql =
    "SELECT id FROM workspace_attachments "
    "WHERE data_space_id = ?1 AND workspace_id = ?2 AND origin_kind = 'user_selected' AND removed_at IS NULL "
    "AND access_state = 'accessible' AND (lower(filename) LIKE '%.png' OR lower(filename) LIKE '%.jpg' "
    "OR lower(filename) LIKE '%.jpeg' OR lower(filename) LIKE '%.webp' OR lower(filename) LIKE '%.heic' "
    "OR lower(filename) LIKE '%.heif') "
    "ORDER BY created_at DESC, id LIMIT 8";

// attachment_candidates reads these columns by position (0 to 2, then 4 and 5), so reordering the
// list silently changes what it reads. The workspace and access conditions make a foreign, removed
// or inaccessible attachment look like a missing row.
constexpr const char* kAttachmentSql =
    "SELECT a.canonical_path, a.file_identity, a.source_sha256, a.byte_size, a.filename, a.display_name "
    "FROM workspace_attachments a JOIN workbench_workspaces w ON w.id = a.workspace_id AND w.data_space_id = a.data_space_id "
    "WHERE a.id = ?1 AND a.data_space_id = ?2 AND a.workspace_id = ?3 AND a.removed_at IS NULL "
    "AND a.access_state = 'accessible'";

// Changes only A to Z. The bytes of multi-byte UTF-8 characters lie outside that range, so Chinese
// file names pass through intact.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The endings must already be lower case; only the name is lowered. "收条.JPG" therefore matches
// ".jpg".
bool ends_with_any(std::string_view name, std::span<const std::string_view> endings) {
    const std::string lower = lower_ascii(name);
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return lower.ends_with(e); });
}

// The first reason recorded stays, so the order of the calls is the order of priority. A notice
// from target resolution outranks a credential problem, which outranks a missing route.
void keep_first_notice(std::optional<std::string>& notice, std::string_view text) {
    if (!notice) notice = std::string(text);
}

// Requires turn.case_id to be set, because it is dereferenced below; the caller checks it first. A
// database failure and a draft without a linked material both give nullopt, so neither stops the
// turn here.
std::optional<std::string> draft_material(const db::V5Database& database, const VisionTurn& turn,
                                          std::string_view document_id) {
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    auto st = conn->get().prepare(kDraftMaterialSql);
    if (!st || !st->bind_all(document_id, turn.data_space_id, *turn.case_id)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

std::vector<std::string> newest_pictures(const db::V5Database& database, const VisionTurn& turn) {
    std::vector<std::string> ids;
    auto conn = database.acquire();
    if (!conn) return {};
    auto st = conn->get().prepare(kNewestPicturesSql);
    if (!st || !st->bind_all(turn.data_space_id, turn.workspace_id)) return {};
    for (;;) {
        auto row = st->step();
        // A failure partway drops the ids already collected, so the caller sees either the
        // complete list or none. An empty result then reads as "no pictures" and not as an error.
        if (!row) return {};
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    return ids;
}

// The pages of each target attachment; an attachment that cannot be a
// target refuses the turn.
std::expected<VisionCandidateSet, std::string> attachment_candidates(const db::V5Database& database,
                                                                     const VisionTurn& turn,
                                                                     const std::vector<std::string>& ids) {
    VisionCandidateSet set;
    auto conn = database.acquire();
    // One connection serves the whole loop, while the statement is prepared afresh for each id.
    if (!conn) return std::unexpected(wrap_failure("读取工作区附件视觉身份失败:", conn.error().text()));
    for (const auto& id : ids) {
        auto st = conn->get().prepare(kAttachmentSql);
        if (!st) return std::unexpected(wrap_failure("读取工作区附件视觉身份失败:", st.error().text()));
        if (auto bound = st->bind_all(id, turn.data_space_id, turn.workspace_id); !bound)
            return std::unexpected(wrap_failure("读取工作区附件视觉身份失败:", bound.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(wrap_failure("读取工作区附件视觉身份失败:", row.error().text()));
        // Refuses the whole turn, not just this attachment: an id that the query does not find in
        // this workspace must not be quietly skipped.
        if (!*row) return std::unexpected(sanitize_ai_failure_text("引用的附件不属于当前工作区或已失效"));
        const std::string path = st->column_text(0), identity = st->column_text(1), digest = st->column_text(2);
        const std::string filename = st->column_text(4), display = st->column_text(5);
        // Identity and digest must be present even though the candidate does not carry them; a row
        // without them counts as an incomplete binding.
        if (core::is_blank(path) || core::is_blank(identity) || core::is_blank(digest) || core::is_blank(filename))
            return std::unexpected(sanitize_ai_failure_text("视觉目标绑定不完整"));
        const bool pdf = ends_with_any(filename, std::array<std::string_view, 1>{".pdf"});
        if (!pdf && !ends_with_any(filename, kPictureEndings))
            return std::unexpected(sanitize_ai_failure_text("不是可识别的图片或 PDF"));
        // A picture counts as a single page without being opened; only a PDF needs its pages
        // counted.
        int pages = 1;
        if (pdf) {
            auto counted = materials::pdf_page_count(path);
            // A PDF whose page count fails or is not positive is set aside by name and the loop
            // goes on. Unlike the refusals above, this leaves the other attachments usable and
            // lets the prompt say which material was not seen.
            if (!counted || *counted <= 0) {
                set.not_taken_in.push_back(display);
                continue;
            }
            pages = *counted;
        }
        VisionCandidate c;
        c.source_ref = "attachment:" + id;
        c.display_name = display;
        // Page references are numbered from 1 and embed the attachment id. A two-page PDF with id
        // "a1" gets page:attachment:a1:1 and page:attachment:a1:2, matching its source_ref
        // attachment:a1.
        for (int p = 1; p <= pages; ++p) c.page_refs.push_back(fmt::format("page:attachment:{}:{}", id, p));
        set.candidates.push_back(std::move(c));
    }
    return set;
}

// The sources that could not be taken in, as the prompt names them.
std::string not_taken_in_line(const std::vector<std::string>& names) {
    // Returning nothing for an empty list lets callers append the result without a check and
    // without leaving a heading that has no names.
    if (names.empty()) return {};
    std::vector<std::string> shown;
    for (const auto& n : names) shown.push_back("材料 " + n);
    return fmt::format("\n本轮无法纳入视觉的材料（不得假装看过，必要时如实告诉用户）：{}。", fmt::join(shown, "；"));
}

std::unique_ptr<host_tools::HostTool> reason_tool(std::string_view code, std::string_view message) {
    return agent_tools::unavailable_visual_material_tool(std::string(code), std::string(message));
}

}  // namespace

bool is_bound_case_workspace(const VisionTurn& turn) {
    return is_bound_case_workspace(turn.scope_kind, turn.case_id, turn.general_chat);
}

// Reduces the turn's references to kind and id pairs and passes them to the overload taking
// separate values, so the binding rules stay in one place.
std::optional<SourceBindingIds> source_binding_ids(const VisionTurn& turn) {
    std::vector<TurnReference> refs;
    refs.reserve(turn.references.size());
    for (const auto& r : turn.references) refs.push_back({r.kind, r.id});
    return source_binding_ids(turn.scope_kind, turn.general_chat, refs, turn.selected_material_id);
}

// Tries sources from most to least explicit: a direct binding, then a draft traced back to its
// material, then the newest pictures of a general chat. The first that yields ids wins, and the
// later steps are not queried.
VisionTarget resolve_vision_target(const VisionTurn& turn, const db::V5Database& database) {
    VisionTarget target;
    if (auto bound = source_binding_ids(turn)) {
        target.kind = bound->case_bound ? VisionTarget::Kind::case_materials : VisionTarget::Kind::attachments;
        target.ids = std::move(bound->ids);
        return target;
    }
    if (turn.scope_kind == "case" && turn.case_id && !turn.references.empty() && !turn.general_chat) {
        // The first reference that resolves becomes the only target; later ones are not looked at,
        // even if they are drafts of other materials.
        for (const auto& r : turn.references) {
            if (auto material = draft_material(database, turn, r.id)) {
                target.kind = VisionTarget::Kind::case_materials;
                target.ids = {std::move(*material)};
                return target;
            }
        }
        target.notice = std::string(kDraftWithoutMaterial);
    } else if (turn.general_chat) {
        auto ids = newest_pictures(database, turn);
        if (!ids.empty()) {
            target.kind = VisionTarget::Kind::attachments;
            target.ids = std::move(ids);
            // Marks the pictures as chosen by the host, which makes the candidate note tell the
            // model to prefer the processed text unless the question needs image facts.
            target.auto_listed = true;
            return target;
        }
    }
    // A bound case gets no such notice, because its materials can be read on demand without being
    // selected first. A draft notice set above is kept.
    if (!is_bound_case_workspace(turn)) keep_first_notice(target.notice, kPointAtMaterial);
    return target;
}

bool vision_surface(bool execution_report_run, bool skill_assistant, const live_session::PreparedLiveSession& prepared) {
    return !execution_report_run && !skill_assistant && prepared.route == agent_store::RuntimeRoute::pi &&
           !prepared.runtime_unavailable_reason;
}

// Totals the pages over all candidates: one picture and a three-page PDF are announced as 2
// materials and 4 pages. The wording depends on how the candidates were found, and the
// repeat-reading rule on the route.
std::string build_vision_candidate_note(const VisionCandidateSet& set, bool auto_listed, VisionReadRoute route) {
    std::size_t pages = 0;
    std::string list;
    for (const auto& c : set.candidates) {
        pages += c.page_refs.size();
        if (!list.empty()) list += "；";
        list += fmt::format("{}（source_ref={}；page_ref：{}）", c.display_name, c.source_ref,
                            fmt::join(c.page_refs, "、"));
    }
    const std::string guidance =
        auto_listed ? fmt::format("这些是 Host 按「工作区里最近加入的图片」自动列出的候选。只有当当前问题确实需要图像事实时，才调用 {} "
                                  "读取相关页；否则优先用已处理出的文字作答。",
                                  materials::kVisualInspectionToolName)
                    : fmt::format("如需从图像获取事实，可调用 {} 逐页读取与当前问题相关的页。", materials::kVisualInspectionToolName);
    // The repeat rule differs by route: one successful read per page natively, or up to two
    // different questions per page through the service.
    const std::string_view page_rule = route == VisionReadRoute::native
                                           ? "原生图片路径每页成功读取后本轮不可重复读取"
                                           : "识图服务路径同页允许最多两个不同的具体问题，同一问题不得重复";
    const std::string unavailable = not_taken_in_line(set.not_taken_in);
    return fmt::format("\n本轮可识图的材料（共 {} 份 / {} 页）：{}\n{}同一 source_ref 只能配自己前缀下的 page_ref；{}；不得凭空声称已经看图。{}",
                       set.candidates.size(), pages, list, guidance, page_rule, unavailable);
}

std::string vision_notice_note(std::string_view notice) {
    return fmt::format("\n[Host 视觉说明] 本轮无法识图：{}\n仍要基于已有的文字材料把用户要求做完；只有当某个结论确实必须看图才能得出时，"
                       "才说明这一点并给出上面的可行做法。",
                       notice);
}

// Runs in a fixed order: route, candidates, tool, notes. Each step uses the results before it, and
// the notes come last so that they can reflect the final notice and candidate list.
std::expected<VisionOutcome, std::string> prepare_run_vision(const VisionTurn& turn, const VisionTarget& target,
                                                             const VisionRun& run, const VisionEnv& env) {
    VisionOutcome out;
    // Without a port or a vision surface the outcome stays at its defaults, and even a notice
    // already in the target is not passed on.
    if (!env.port || !run.surface) return out;
    const core::Clock& clock = env.clock ? *env.clock : core::system_clock_instance();
    std::optional<std::string> notice = target.notice;
    // Only a definite No counts as image-capable. Undetermined is handled like a text-only model,
    // so images are not sent natively on a guess.
    const bool native = run.text_only == live_session::TextOnly::No;
    out.accepts_images = native;

    // The route: the model's own image input, else the vision service. A
    // model that takes images never has the service's key read.
    using Service = vision_connector::DeepSeekCredentialState::Kind;
    // The initial state matters for a native model: no credential is looked up, so the later
    // checks for an unreadable or invalid credential cannot match.
    vision_connector::DeepSeekCredentialState service{Service::NotConfigured, std::nullopt};
    if (!native) {
        // With no credential reader the state is Unreadable, not NotConfigured, so the user is not
        // told that the setup is missing when it could not be checked.
        service = env.read_credential
                      ? vision_connector::deepseek_vision_credential_state(env.read_credential, clock.now())
                      : vision_connector::DeepSeekCredentialState{Service::Unreadable, std::nullopt};
        if (service.kind == Service::Unreadable) keep_first_notice(notice, kServiceStateUnreadable);
    }
    const bool path = native || service.kind == Service::Usable;
    // Has no effect if a notice exists already. An unreadable credential was recorded just above,
    // so "try again later" is not replaced by advice to configure the service.
    if (!path)
        keep_first_notice(notice, run.text_only == live_session::TextOnly::Undetermined ? kCapabilityUndeclared
                                                                                         : kNoReadingRoute);

    // The candidates.
    std::optional<VisionCandidateSet> candidates;
    if (target.kind == VisionTarget::Kind::case_materials) {
        // A missing case id leaves a notice and no candidates, and the run continues. A failed
        // listing by the port ends the preparation with an error instead.
        if (!turn.case_id) {
            keep_first_notice(notice, kCaseWithoutIdentity);
        } else {
            auto listed = env.port->list_case_candidates(turn.data_space_id, turn.workspace_id, *turn.case_id, target.ids);
            if (!listed) return std::unexpected(sanitize_ai_failure_text(listed.error()));
            candidates = std::move(*listed);
        }
    } else if (target.kind == VisionTarget::Kind::attachments) {
        if (!env.database) return std::unexpected(sanitize_ai_failure_text("读取工作区附件视觉身份失败:数据库不可用"));
        auto read = attachment_candidates(*env.database, turn, target.ids);
        if (!read) return std::unexpected(read.error());
        candidates = std::move(*read);
    }
    // The set can exist yet hold no candidates, for example when every attached PDF was set aside.
    // Its not_taken_in names are still needed for the notes below.
    const bool has_candidates = candidates && !candidates->candidates.empty();
    const bool bound_case = is_bound_case_workspace(turn);
    const VisionReadRoute route = native ? VisionReadRoute::native : VisionReadRoute::service;

    // The tool.
    if (path && (has_candidates || bound_case)) {
        // A tool bound to the run (the service route, or reading the case on
        // demand) needs the run's own id.
        if ((route == VisionReadRoute::service || bound_case) && !core::is_uuid(run.run_id))
            return std::unexpected(sanitize_ai_failure_text("视觉工具运行标识不是有效 UUID"));
        // A bound case may get here with no candidates at all; it then sends only the case id,
        // which allows reading on demand. The credential is passed for the service route only.
        VisionToolRequest request;
        request.route = route;
        request.data_space_id = turn.data_space_id;
        request.workspace_id = turn.workspace_id;
        request.run_id = run.run_id;
        if (has_candidates) request.candidates = *candidates;
        if (bound_case) request.case_id = turn.case_id;
        if (route == VisionReadRoute::service) request.service_credential = service.credential;
        out.tool = env.port->inspect_visual_material_tool(request);
        // The port may return null. The route is then reported as unavailable and the block below
        // supplies a tool with a reason.
        out.route_available = out.tool != nullptr;
    }
    // Checks what there is to read before how to read it. An attachment turn with no readable file
    // reports visual_source_unavailable even if the credential is invalid too, because fixing the
    // credential would not help.
    if (!out.tool) {
        if (target.kind == VisionTarget::Kind::none && !bound_case) {
            out.tool = reason_tool("visual_no_candidate", "当前工作台没有可识图的材料");
        } else if (target.kind != VisionTarget::Kind::none && !has_candidates) {
            out.tool = reason_tool("visual_source_unavailable", "当前候选材料无法读取");
        } else if (service.kind == Service::Unreadable) {
            out.tool = reason_tool("visual_connector_state_unknown", "当前无法读取识图服务状态");
        } else if (service.kind == Service::Invalid) {
            out.tool = reason_tool("visual_connector_credential_invalid", "当前识图服务的凭据无效、过期或不可读取");
        } else if (run.text_only == live_session::TextOnly::Yes) {
            out.tool = service.kind == Service::NotConfigured
                           ? reason_tool("visual_connector_not_configured",
                                         "当前主模型不支持图片输入；配置 DeepSeek API Key 后即可自动识图")
                           : reason_tool("visual_primary_model_not_capable",
                                         "当前主模型已确认不支持图片输入，且没有可用的识图服务");
        } else {
            out.tool = reason_tool("visual_primary_model_capability_unknown",
                                   "当前主模型没有可信的图片输入能力声明，且没有可用的识图服务");
        }
    }

    // The notes.
    std::string note;
    if (has_candidates) {
        note = build_vision_candidate_note(*candidates, target.auto_listed, route);
        for (const auto& c : candidates->candidates) out.candidate_labels.push_back(c.display_name);
    }
    if (bound_case && path) {
        // The wording joins on to the candidate list when there is one; otherwise it says that
        // nothing was selected in advance. Either way the on-demand guidance follows.
        note += has_candidates ? "\n其他本案材料也可以识图：" : "\n本轮没有预先选定的识图材料。";
        note += kCaseGuidance;
        // Added only without candidates, because build_vision_candidate_note has already appended
        // the same line when there are some.
        if (!has_candidates && candidates) note += not_taken_in_line(candidates->not_taken_in);
    }
    if (!note.empty()) out.candidate_note = std::move(note);
    // Independent of the tool: a bound case can have a working tool and still carry the notice
    // that a referenced draft had no material.
    if (notice) out.notice_note = vision_notice_note(*notice);
    return out;
}

}  // namespace qm::run_contract
