/*
 * Turns a model's request to look at one page into a rationed read of a frozen material. The case
 * form accepts a document id and a page number, finds the material in the round's initial set or
 * freezes it on demand, rewrites both references to their full form and forwards the call to an
 * inner page tool. The inner tool checks the question, resolves the page, reserves it in a ledger
 * under a mutex and loads the image with the mutex released. The outcome decides whether the
 * reservation stays. The ledgers live in the tool instances, so the limits hold only while an
 * instance is reused.
 */
#include "desks/visual_tools/tools.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/agent_tools/catalog.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/unicode_case.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/materials/visual_inspection_tool.h"

namespace qm::visual_tools {

using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;
using Json = core::Json;

namespace {

constexpr std::string_view kPageReadDescription =
    "按冻结 source_ref/page_ref 单次读取当前选中材料的受治理 PNG 页图；视觉会显著增加模型消耗。";
constexpr std::string_view kCaseDescription =
    "识别本案材料某一页的图像（扫描件、照片、收条、证件、没有文字层的 PDF 都可用）。source_ref 填 list_case_docs 返回的 "
    "doc_id（或本轮识图清单里的 source_ref），page_ref 填页码（从 1 开始）。视觉会显著增加模型消耗，只在需要图像事实时调用。";
constexpr std::string_view kNotACaseDoc =
    "这个编号不是当前案件的材料 doc_id（或已失效）。请先调用 list_case_docs，用返回的 doc_id 作为 source_ref 重试；"
    "本次没有读取任何图像。";

// The link must belong to this data space and this case and still be linked, so an id from another
// case finds no row, just like an unknown one.
constexpr const char* kLiveLinkSql =
    "SELECT 1 FROM document_links WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 AND unlinked_at IS NULL";

std::unexpected<HostToolError> argument(std::string text) {
    return std::unexpected(HostToolError::invalid_arguments(std::move(text)));
}

// The length limit is the constant check_visual_question applies, but that check counts after
// trimming while the schema counts the raw text.
Json question_schema() {
    return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", materials::kVisualInspectionQuestionMaxChars}};
}

Json schema_of(Json source_ref, Json page_ref) {
    Json properties = Json::object();
    properties["source_ref"] = std::move(source_ref);
    properties["page_ref"] = std::move(page_ref);
    properties["question"] = question_schema();
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"properties", std::move(properties)},
                {"required", Json::array({"source_ref", "page_ref", "question"})}};
}

// Both enums: every frozen source, then every frozen page, material by material.
Json frozen_set_schema(const FrozenVisualSet& set) {
    // The enums are independent: the schema alone admits a source paired with another source's
    // page. A set without materials gives two empty enums.
    Json sources = Json::array(), pages = Json::array();
    if (set.materials) {
        for (const auto& [source, material] : *set.materials) {
            sources.push_back(source);
            for (const auto& [page, _] : material.pages) pages.push_back(page);
        }
    }
    return schema_of(Json{{"type", "string"}, {"enum", std::move(sources)}},
                     Json{{"type", "string"}, {"enum", std::move(pages)}});
}

Json image_record(const VisualPageImage& page) {
    return Json{{"source_ref", page.source_ref}, {"page_ref", page.page_ref}, {"content_sha256", page.content_sha256}};
}

// Runs of white space become one space; letters lower-cased.
std::string normalized_question(std::string_view question) {
    // Example: "  Is it   SIGNED? " becomes "is it signed?". The result serves as a ledger key
    // only; the service receives the question as the user of the tool worded it.
    std::string joined;
    bool gap = false;
    for (std::size_t pos = 0; pos < question.size();) {
        const auto step = core::decode_utf8_at(question, pos);
        // A step of at least one byte keeps the loop moving when the decoder reports a length of
        // zero.
        const std::size_t len = std::max<std::size_t>(step.length, 1);
        if (core::is_unicode_whitespace(step.scalar)) {
            gap = true;
        } else {
            // The space is written only when another character follows, so leading and trailing
            // white space leave no trace.
            if (gap && !joined.empty()) joined += ' ';
            gap = false;
            joined.append(question.substr(pos, len));
        }
        pos += len;
    }
    return core::unicode_lower(joined);
}

// A refusal is a successful tool result with visual_read false, not a HostToolError, so the model
// gets the message as ordinary content.
ToolOutput refusal(std::string_view source_ref, std::string message) {
    ToolOutput out;
    out.content = Json{{"source_ref", source_ref}, {"visual_read", false}, {"message", std::move(message)}}.dump();
    return out;
}

}  // namespace

ToolResult<std::string> check_visual_question(const Json& arguments) {
    if (!arguments.is_object() || !arguments.contains("question") || !arguments["question"].is_string())
        return argument("缺少有效视觉复核问题");
    // Trimming comes before both tests, so a question of blanks counts as empty. The limit counts
    // Unicode scalars, not bytes: a Chinese question may take three times as many bytes.
    std::string question = core::trim_copy(arguments["question"].get_ref<const std::string&>());
    if (question.empty() || core::count_scalars(question) > materials::kVisualInspectionQuestionMaxChars)
        return argument("缺少有效视觉复核问题");
    return question;
}

ToolResult<std::string> normalize_visual_page_ref(std::string_view prefix, std::string_view page_text) {
    // A text that already carries the prefix is returned as it stands, with no check here that the
    // page exists; that is left to the lookup in the frozen set.
    if (page_text.starts_with(prefix)) return std::string(page_text);
    const std::string text = core::trim_copy(page_text);
    std::size_t end = text.size();
    while (end > 0 && !(text[end - 1] >= '0' && text[end - 1] <= '9')) --end;
    // Two backward scans bracket the last run of digits: for "p. 12 " trimmed to "p. 12", end is 5
    // and begin is 3. With no digit at all both reach 0.
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    std::int64_t page = 0;
    // Leading zeros vanish here, so "003" gives page 3. A run too long for 64 bits fails with an
    // error code, and page 0 is refused by the range test.
    const auto parsed = std::from_chars(text.data() + begin, text.data() + end, page);
    if (begin == end || parsed.ec != std::errc{} || page < 1) return argument("page_ref 请填页码（从 1 开始），如 1");
    return visual_page_ref(prefix, page);
}

// ---------------------------------------------------------------- the page read

std::string VisualPageReadTool::name() const { return std::string(materials::kVisualInspectionToolName); }
std::string VisualPageReadTool::description() const { return std::string(kPageReadDescription); }
Json VisualPageReadTool::input_schema() const { return frozen_set_schema(*set_); }

ToolResult<ToolOutput> VisualPageReadTool::call(const Json& arguments, const host_tools::ToolCallContext& context) const {
    // The question must be valid although it is not used further: this form hands the image itself
    // to the model.
    if (auto q = check_visual_question(arguments); !q) return std::unexpected(std::move(q.error()));
    auto target = resolve_visual_target(*set_, arguments);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::string& page_ref = target->second;
    {
        std::lock_guard lock(ledger_);
        // Pages in flight count as read, otherwise two simultaneous calls could both pass before
        // either had recorded its page.
        if (read_pages_.contains(page_ref) || pages_in_flight_.contains(page_ref))
            return argument("page_ref 在本轮已经读取或正在读取，拒绝重复增加视觉消耗");
        pages_in_flight_.insert(page_ref);
    }
    // Loading happens outside the lock, so a slow read does not hold up calls for other pages.
    auto page = load_frozen_visual_page(*set_, arguments, context);
    {
        std::lock_guard lock(ledger_);
        // The in-flight mark goes whatever the outcome, but only a successful load marks the page
        // as read. After a failed load the page can be requested again.
        pages_in_flight_.erase(page_ref);
        if (page) read_pages_.insert(page_ref);
    }
    if (!page) return std::unexpected(std::move(page.error()));
    ToolOutput out;
    out.content = image_record(*page).dump();
    // The bytes are moved out of the page, while the text content holds only the references and
    // the hash that identify the image.
    out.effects.push_back(host_tools::ImageBlock{std::move(page->bytes), page->media_type, page->content_sha256});
    return out;
}

// ---------------------------------------------------------------- the question

std::string VisualQuestionTool::name() const { return std::string(materials::kVisualInspectionToolName); }
std::string VisualQuestionTool::description() const { return std::string(materials::kVisualInspectionDescription); }
Json VisualQuestionTool::input_schema() const { return frozen_set_schema(*set_); }

// Undoes one reservation made in call: the question may be asked again and the page regains one of
// its two places. It takes the ledger mutex itself, so the caller must not hold it, and must call
// it once per reservation, or the count would drop for a question still pending.
void VisualQuestionTool::release(const QuestionKey& key) const {
    std::lock_guard lock(ledger_);
    asked_questions_.erase(key);
    const PageKey page{key.source_ref, key.page_ref};
    if (auto it = questions_per_page_.find(page); it != questions_per_page_.end() && --it->second <= 0)
        questions_per_page_.erase(it);
}

ToolResult<ToolOutput> VisualQuestionTool::call(const Json& arguments, const host_tools::ToolCallContext& context) const {
    auto question = check_visual_question(arguments);
    if (!question) return std::unexpected(std::move(question.error()));
    auto target = resolve_visual_target(*set_, arguments);
    if (!target) return std::unexpected(std::move(target.error()));
    // The key uses the normalized wording, so a change of letter case or spacing does not make a
    // new question.
    const QuestionKey key{target->first, target->second, normalized_question(*question)};
    const PageKey page_key{target->first, target->second};
    {
        std::lock_guard lock(ledger_);
        if (asked_questions_.contains(key)) return argument("同一页的同一视觉问题在本轮已经请求，拒绝重复消耗");
        // Pending questions count too. With two reserved, a third different one is refused even if
        // neither has been answered yet.
        if (auto it = questions_per_page_.find(page_key); it != questions_per_page_.end() && it->second >= 2)
            return argument("同一页本轮最多允许两个不同的视觉问题");
        // Reserving before the load and the request is what makes the limits hold for parallel
        // calls; the failure paths below give the reservation back.
        asked_questions_.insert(key);
        ++questions_per_page_[page_key];
    }
    auto page = load_frozen_visual_page(*set_, arguments, context);
    if (!page) {
        release(key);
        return std::unexpected(std::move(page.error()));
    }
    if (!config_.observer) {
        release(key);
        return std::unexpected(HostToolError::internal("视觉服务不可用"));
    }
    auto seen = config_.observer->observe_visual_page(*page, *question);
    if (!seen) {
        // A failure marked as spent keeps its reservation: repeating that question is refused, and
        // it still fills one of the page's two places.
        if (!seen.error().spent) release(key);
        return std::unexpected(std::move(seen.error().error));
    }
    Json record = image_record(*page);
    record["observation"] = vision_connector::vision_observation_json(*seen);
    ToolOutput out;
    out.content = record.dump();
    return out;
}

std::unique_ptr<host_tools::HostTool> build_visual_page_tool(const std::optional<VisualServiceConfig>& config,
                                                             std::shared_ptr<const FrozenVisualSet> set) {
    // The presence of a config picks the form, not its observer: a config with a null observer
    // still gives the question tool, which then reports the service as unavailable.
    if (!config) return std::make_unique<VisualPageReadTool>(std::move(set));
    return std::make_unique<VisualQuestionTool>(std::move(set), *config);
}

std::unique_ptr<host_tools::HostTool> build_unavailable_visual_tool(std::string code, std::string message) {
    return agent_tools::unavailable_visual_material_tool(std::move(code), std::move(message));
}

// ---------------------------------------------------------------- the case form

CaseMaterialVisualTool::CaseMaterialVisualTool(db::V5Database database, base::V5Paths paths, std::string data_space_id,
                                               std::string case_file_id, std::shared_ptr<const FrozenVisualSet> set,
                                               std::optional<VisualServiceConfig> config)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      data_space_id_(std::move(data_space_id)),
      case_file_id_(std::move(case_file_id)),
      config_(std::move(config)) {
    // Without a set inner_ stays null and calls go on demand. The set is moved into the inner tool
    // last, after its links, prefixes and count have been copied.
    if (set) {
        link_sources_ = set->link_sources;
        for (const auto& c : set->candidates) source_prefixes_.emplace(c.source_ref, c.page_prefix);
        initial_materials_ = set->candidates.size();
        inner_ = build_visual_page_tool(config_, std::move(set));
    }
}

std::string CaseMaterialVisualTool::name() const { return std::string(materials::kVisualInspectionToolName); }
std::string CaseMaterialVisualTool::description() const { return std::string(kCaseDescription); }
Json CaseMaterialVisualTool::input_schema() const {
    // Plain strings rather than enums, because materials outside the initial set can still be
    // named and frozen later in the round.
    return schema_of(Json{{"type", "string"}, {"minLength", 1}, {"description", "list_case_docs 返回的 doc_id，或本轮识图清单里的 source_ref"}},
                     Json{{"type", "string"}, {"minLength", 1}, {"description", "页码，从 1 开始"}});
}

ToolResult<ToolOutput> CaseMaterialVisualTool::call(const Json& arguments,
                                                    const host_tools::ToolCallContext& context) const {
    if (!arguments.is_object() || !arguments.contains("source_ref") || !arguments["source_ref"].is_string() ||
        core::is_blank(arguments["source_ref"].get_ref<const std::string&>()))
        return argument("缺少 source_ref：请填 list_case_docs 返回的 doc_id");
    const std::string given = core::trim_copy(arguments["source_ref"].get_ref<const std::string&>());
    std::string page_text;
    // The schema asks for a string, but a JSON number is accepted as well: 3 is turned into the
    // text "3" and normalized like any other.
    const Json* page = arguments.contains("page_ref") ? &arguments["page_ref"] : nullptr;
    if (page && page->is_string() && !core::is_blank(page->get_ref<const std::string&>()))
        page_text = core::trim_copy(page->get_ref<const std::string&>());
    else if (page && page->is_number())
        page_text = page->dump();
    else
        return argument("缺少 page_ref：请填页码（从 1 开始）");

    // The given id may be a source reference itself or a document id that link_sources_ translates
    // into one. An id found in neither map goes on demand.
    std::optional<std::string> source;
    if (source_prefixes_.contains(given))
        source = given;
    else if (auto it = link_sources_.find(given); it != link_sources_.end())
        source = it->second;
    if (source && inner_) {
        // The lookup with at() relies on link_sources_ naming only sources that are also
        // candidates of the set.
        auto page_ref = normalize_visual_page_ref(source_prefixes_.at(*source), page_text);
        if (!page_ref) return std::unexpected(std::move(page_ref.error()));
        // Only the two references are replaced; the question passes through untouched for the
        // inner tool to check.
        Json forwarded = arguments;
        forwarded["source_ref"] = *source;
        forwarded["page_ref"] = *page_ref;
        return inner_->call(forwarded, context);
    }
    return on_demand(arguments, given, page_text, context);
}

// The first request for a document freezes it and stores a Grant; later ones reuse that Grant, and
// with it the same frozen pages and the same ledger of the inner tool.
ToolResult<ToolOutput> CaseMaterialVisualTool::on_demand(const Json& arguments, const std::string& doc_id,
                                                         const std::string& page_text,
                                                         const host_tools::ToolCallContext& context) const {
    const db::V5Database& database = context.database ? *context.database : database_;
    std::shared_ptr<const Grant> grant;
    {
        // Held across the link check and the freeze, so that two new
        // materials asked for at once cannot pass the round's limit.
        std::lock_guard lock(on_demand_lock_);
        // A hit skips the link check and takes no further place in the round's limit.
        if (auto it = on_demand_.find(doc_id); it != on_demand_.end()) {
            grant = it->second;
        } else {
            // Stays false if the connection, the statement, the binding or the step fails, so a
            // database error ends in the same refusal as an unknown id.
            bool live = false;
            if (auto conn = database.acquire()) {
                auto st = conn->get().prepare(kLiveLinkSql);
                if (st && st->bind_all(doc_id, data_space_id_, case_file_id_)) {
                    auto row = st->step();
                    live = row && *row;
                }
            }
            if (!live) {
                // Only the length of the id is logged, not the text the model supplied.
                base::append_diagnostic_log_line(
                    fmt::format("[visual] on_demand doc_id_invalid shape=len:{}", doc_id.size()));
                return refusal(doc_id, std::string(kNotACaseDoc));
            }
            // Initial and on-demand materials share one limit: with eight allowed and three frozen
            // at the start, five more fit and the next is refused.
            if (on_demand_.size() + initial_materials_ >= kMaxVisualMaterials)
                return refusal(doc_id, fmt::format("本轮识图材料已达上限（最多 {} 份），这份没有读取。请如实告诉用户，"
                                                   "或让用户在下一轮再点名这份材料。",
                                                   kMaxVisualMaterials));
            auto frozen = freeze_visual_pages(database, data_space_id_, case_file_id_, {doc_id}, paths_);
            // Nothing is stored on failure, so the attempt takes no place and the document can be
            // tried again.
            if (!frozen) {
                base::append_diagnostic_log_line("[visual] on_demand freeze_failed reason=" + frozen.error());
                return std::unexpected(HostToolError::internal("这份材料暂时没法识图：" + frozen.error()));
            }
            auto made = std::make_shared<Grant>();
            // Relies on a successful freeze giving at least one candidate. The fields are copied
            // out before the set is moved away below.
            const auto& first = frozen->candidates.front();
            made->source_ref = first.source_ref;
            made->page_prefix = first.page_prefix;
            made->page_count = first.page_count;
            made->set = std::make_shared<const FrozenVisualSet>(std::move(*frozen));
            made->inner = build_visual_page_tool(config_, made->set);
            on_demand_.emplace(doc_id, made);
            grant = std::move(made);
        }
    }
    // The lock is released by now and the shared Grant keeps the tool alive, so a slow look at one
    // material does not block requests for others.
    auto page_ref = normalize_visual_page_ref(grant->page_prefix, page_text);
    if (!page_ref) return std::unexpected(std::move(page_ref.error()));
    Json forwarded = arguments;
    forwarded["source_ref"] = grant->source_ref;
    forwarded["page_ref"] = *page_ref;
    // The page tools check the question first, then the page: a page the
    // material does not have gets its range in place of the bare refusal.
    if (check_visual_question(forwarded) && names_page_outside_material(*grant->set, grant->source_ref, *page_ref))
        return argument(fmt::format("这份材料本轮可识图的共 {} 页，page_ref 请填其中的页码（从 1 开始）", grant->page_count));
    return grant->inner->call(forwarded, context);
}

}  // namespace qm::visual_tools
