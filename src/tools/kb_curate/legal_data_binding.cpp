/*
 * Fetches law articles and whole regulations, asking the stored answers first and calling the live
 * service only on a miss. Live calls share one run, which is opened by the first call that needs
 * it and ended by close. The lock guards that run and the memory of a failed opening. The port
 * methods wrap the same fetches for the law tools. Free functions search the notes folder for a
 * regulation, tidy lists of names, and judge whether a returned regulation may be used.
 */
#include "tools/kb_curate/legal_data_binding.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "tools/law_db_tools/law_name_match.h"
#include "law/law_source/name_forms.h"
#include "law/local_kb/kb_law_articles.h"
#include "law/local_kb/validity.h"

namespace qm::kb_curate {

namespace fs = std::filesystem;

namespace {

// Stored answers are looked up by these names and service ids, while live calls use tool names
// that begin with yuandian_. The two sets must not be swapped.
constexpr std::string_view kArticleTool = "get_law_article", kArticleServiceId = "rh_ft_detail";
constexpr std::string_view kRegulationTool = "get_regulation_detail", kRegulationServiceId = "rh_fg_detail";

// A missing, negative, non-integer or oversized figure counts as 0, as does an answer that is not
// JSON.
std::uint32_t credits_of(std::string_view answer) {
    auto parsed = core::parse_json(answer);
    if (!parsed) return 0;
    const Json& doc = *parsed;
    const Json::json_pointer at("/_quillmark_execution_summary/yuandian_credits_used");
    if (!doc.contains(at)) return 0;
    const Json& v = doc.at(at);
    // Unsigned values are tested first because the library also reports them as integers. The
    // bound prevents a silent wrap: 4294967297 would otherwise be cast to 1.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        return n < (std::uint64_t{1} << 32) ? static_cast<std::uint32_t>(n) : 0;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= 0 && n < (std::int64_t{1} << 32) ? static_cast<std::uint32_t>(n) : 0;
    }
    return 0;
}

std::optional<std::string> text_at(const Json& object, std::initializer_list<std::string_view> keys) {
    return core::json_first_trimmed_text_member(object, keys, core::is_unicode_whitespace, core::JsonBlank::skipped);
}

std::expected<law_db_tools::PortAnswer, std::string> port_answer(const KbLegalDataCall& call) {
    if (call.unavailable) return std::unexpected(*call.unavailable);
    return law_db_tools::PortAnswer{call.answer, call.credits, call.from_store};
}

}  // namespace

KbLegalDataBinding::KbLegalDataBinding(std::shared_ptr<KbLegalDataGateway> gateway,
                                       std::shared_ptr<YuandianRunHost> runs, std::optional<fs::path> kb_root)
    : gateway_(std::move(gateway)), runs_(std::move(runs)), kb_root_(std::move(kb_root)) {}

// Failures come back as text in the result's first member, so callers look there before reading
// the answer.
KbLegalDataCall KbLegalDataBinding::call_tool(std::string_view tool, const Json& args) {
    if (!gateway_ || !runs_) return {std::string(kNoLegalDataChannel), {}, 0, false};
    // Starts as an error only to have a value. The locked block below replaces it in both of its
    // branches.
    YuandianRunOpening run = std::unexpected(std::string());
    {
        // Opening under the lock means that two first calls at once share one run. The run is
        // copied out and the lock released before the tool call, so a slow call does not hold up
        // the others.
        std::lock_guard lock(call_lock_);
        // A failed opening is remembered, so later calls report the same failure without trying
        // again.
        if (!run_ && !run_failure_) {
            auto opened = runs_->open_run_identity("kb-curate", "kb-curate:" + core::new_uuid_v4());
            if (opened)
                run_ = std::move(*opened);
            else
                run_failure_ = std::move(opened.error());
        }
        if (run_)
            run = *run_;
        else
            run = std::unexpected(*run_failure_);
    }
    // The number is drawn outside the lock, and together with a fresh UUID it keeps call ids
    // apart.
    const std::uint32_t n = counter_.fetch_add(1);
    const std::string call_id = fmt::format("kb-curate-{}-{}", core::new_uuid_v4(), n);
    auto answer = runs_->run_tool_call(run, call_id, tool, args);
    if (!answer) return {answer.error(), {}, 0, false};
    KbLegalDataCall out;
    out.credits = credits_of(*answer);
    // An answer that reports no credits also counts as free, because credits_of gives 0 for it.
    out.free = out.credits == 0;
    out.answer = std::move(*answer);
    return out;
}

std::optional<Json> KbLegalDataBinding::cached_legal_data_answer(std::string_view tool, std::string_view service_tool_id,
                                                                 const Json& args) {
    if (!gateway_) return std::nullopt;
    return gateway_->stored_answer(tool, service_tool_id, args);
}

// A stored answer costs nothing and does not open a run, so it is served even when no live channel
// exists.
KbLegalDataCall KbLegalDataBinding::fetch_law_article(const Json& args) {
    if (auto hit = cached_legal_data_answer(kArticleTool, kArticleServiceId, args))
        return {std::nullopt, hit->dump(), 0, true, true};
    return call_tool("yuandian_get_law_article", args);
}

KbLegalDataCall KbLegalDataBinding::fetch_regulation_detail(std::string_view law_name) {
    // find_whole_regulation_locally builds the same object for its date lookup. Keep the two
    // alike, or the check for a held regulation and the fetch would ask the store different
    // questions.
    const Json args{{"fgmc", std::string(law_name)}};
    if (auto hit = cached_legal_data_answer(kRegulationTool, kRegulationServiceId, args))
        return {std::nullopt, hit->dump(), 0, true, true};
    return call_tool("yuandian_get_regulation_detail", args);
}

void KbLegalDataBinding::close() {
    std::lock_guard lock(call_lock_);
    // Without an open run there is nothing to close, so a second call has no effect. After the
    // reset a later tool call opens a new run.
    if (!run_ || !runs_) return;
    runs_->close_run(*run_);
    run_.reset();
}

bool KbLegalDataBinding::run_opened() const {
    std::lock_guard lock(call_lock_);
    return run_.has_value();
}

law_db_tools::CachedState KbLegalDataBinding::cached_article_date(const Json& args, const host_tools::ToolCallContext&) {
    if (!gateway_) return {};
    auto date = gateway_->stored_answer_date(kArticleTool, kArticleServiceId, args);
    return {date.has_value(), date};
}

std::expected<law_db_tools::PortAnswer, std::string> KbLegalDataBinding::fetch_article(
    const Json& args, const host_tools::ToolCallContext&) {
    return port_answer(fetch_law_article(args));
}

law_db_tools::CachedState KbLegalDataBinding::cached_whole_law_date(std::string_view law_name,
                                                                   const host_tools::ToolCallContext&) {
    // Three answers are possible: held with a date from the store, held in the notes with no date,
    // or not held.
    auto place = find_whole_regulation_locally(law_name);
    if (auto* date = std::get_if<std::string>(&place)) return {true, *date};
    if (std::holds_alternative<FoundInNotes>(place)) return {true, std::nullopt};
    return {};
}

std::expected<law_db_tools::PortAnswer, std::string> KbLegalDataBinding::fetch_whole_law(
    std::string_view law_name, const host_tools::ToolCallContext&) {
    return port_answer(fetch_regulation_detail(law_name));
}

KbLegalDataBinding::WholeRegulationPlace KbLegalDataBinding::find_whole_regulation_locally(std::string_view law_name) {
    if (gateway_) {
        // The store goes first because it can give a date and spares reading files. The notes are
        // searched just when it has nothing.
        if (auto date = gateway_->stored_answer_date(kRegulationTool, kRegulationServiceId,
                                                     Json{{"fgmc", std::string(law_name)}}))
            return *date;
    }
    if (kb_root_ && find_whole_regulation_in_notes(*kb_root_, law_name)) return FoundInNotes{};
    return NotHeld{};
}

bool KbLegalDataBinding::has_whole_regulation(std::string_view law_name) {
    return !std::holds_alternative<NotHeld>(find_whole_regulation_locally(law_name));
}

bool find_whole_regulation_in_notes(const fs::path& kb_root, std::string_view law_name) {
    // The error code keeps file system failures from throwing. A missing folder, or a failure
    // while stepping through it, ends in false.
    std::error_code ec;
    const fs::path folder = kb_root / "raw" / "notes";
    if (!fs::is_directory(folder, ec)) return false;
    const std::vector<std::string> wanted{std::string(law_name)};
    // Subfolders are not entered.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // The regular-file test follows links, so a link to a file would pass without the second
        // test.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        // Lower-cased so that .MD and .TXT are read too.
        const std::string ext = core::ascii_lower(it->path().extension().string());
        if (ext != ".md" && ext != ".txt") continue;
        const auto head = [&]() -> std::optional<std::string> {
            std::FILE* f = std::fopen(it->path().c_str(), "rb");
            if (!f) return std::nullopt;
            // At most the first 65,536 bytes of a file are read, which bounds the work on large
            // notes. A title that appears only further down is not seen. The resize cuts the
            // buffer to the bytes really read.
            std::string text(65536, '\0');
            text.resize(std::fread(text.data(), 1, text.size(), f));
            std::fclose(f);
            return text;
        }();
        if (!head) continue;
        const auto [header, body] = local_kb::split_front_matter_and_body(*head);
        // Header, body and file name are all passed on as places to take a title from, and one
        // matching title is enough.
        const auto titles = local_kb::kb_entry_law_titles(header, body, it->path().filename().string());
        for (const auto& t : titles)
            if (local_kb::kb_law_name_matches(t, wanted)) return true;
    }
    return false;
}

std::vector<std::string> unique_law_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& raw : names) {
        // Marks are stripped before comparing, so 《民法典》 and 民法典 count as one name. The order of
        // first appearance is kept.
        std::string name = law_source::strip_book_title_marks(core::trim_unicode_whitespace(raw));
        if (name.empty()) continue;
        bool seen = false;
        for (const auto& o : out) seen = seen || o == name;
        if (!seen) out.push_back(std::move(name));
    }
    return out;
}

// The tests run from the outside in: call failure, unreadable answer, reported status, validity
// gate, missing data, wrong law, missing text, lapsed validity. The first that applies decides the
// status, so their order determines which reason the user sees.
WholeRegulationOutcome interpret_whole_regulation_answer(std::string_view requested, std::string_view answer,
                                                         const std::optional<std::string>& failed,
                                                         std::uint32_t credits) {
    // Requested name and credits are set at the start, so a refused answer still reports what it
    // cost.
    WholeRegulationOutcome out{std::string(requested), {}, std::nullopt, {}, credits};
    auto done = [&](std::string status, std::string message) {
        out.status = std::move(status);
        out.message = std::move(message);
        return out;
    };
    if (failed) return done("unavailable", *failed);
    auto parsed = core::parse_json(answer);
    if (!parsed) return done("no_body", "元典这次没取到：返回内容无法解析。");
    const Json& doc = *parsed;
    if (doc.is_object()) {
        const auto status = text_at(doc, {"status"});
        const auto reason = text_at(doc, {"reason"});
        // The flag counts only as a true boolean; a text such as "true" is ignored here.
        auto flag = doc.find("yuandian_unavailable");
        if ((flag != doc.end() && flag->is_boolean() && flag->get<bool>()) || status == "unavailable")
            return done("unavailable", fmt::format("元典这次没取到：{}", reason.value_or("元典没有返回结果")));
        if (status == "authorization_required")
            return done("unavailable", fmt::format("元典这次没取到：{}", reason.value_or("元典积分额度不够，未取到整部法规。")));
    }
    // Looked at before the data member. If the gate removed the regulation and left no data, the
    // answer would otherwise be reported as having no body.
    const Json::json_pointer gate("/_quillmark_validity_gate/removed_items/0");
    if (doc.is_object() && doc.contains(gate)) {
        const Json& item = doc.at(gate);
        const auto n = text_at(item, {"fgmc", "name", "title"});
        const auto v = text_at(item, {"sxx", "validity"});
        if (n && v) return done("validity_blocked", fmt::format("元典返回的《{}》时效为「{}」，不是现行版，未取。", *n, *v));
        if (n) return done("validity_blocked", fmt::format("元典返回的《{}》不是现行版，未取。", *n));
        if (v) return done("validity_blocked", fmt::format("元典返回的整部法规时效为「{}」，不是现行版，未取。", *v));
        return done("validity_blocked", "元典返回的整部法规不是现行版，未取。");
    }
    const Json* data = doc.is_object() && doc.contains("data") ? &doc["data"] : nullptr;
    if (!data || !data->is_object()) {
        const auto reason = text_at(doc, {"reason"});
        return done("no_body", fmt::format("元典这次没取到：{}", reason.value_or("元典没有返回法规正文")));
    }
    out.returned_name = text_at(*data, {"fgmc", "title"});
    // An answer that gives no name passes this test, and returned_name then stays empty.
    if (out.returned_name && !law_db_tools::law_name_matches(requested, *out.returned_name, true))
        return done("name_mismatch",
                    fmt::format("元典返回的是《{}》，与《{}》不是同一部，未取。", *out.returned_name, requested));
    // The type is tested before the string reference is taken, since asking for a string reference
    // to another type throws.
    auto content = data->find("content");
    if (content == data->end() || !content->is_string() || content->get_ref<const std::string&>().empty())
        return done("no_body", "元典这次没取到：元典没有返回法规正文。");
    // A missing validity does not block the regulation; just a value recognised as inactive does.
    if (const auto validity = text_at(*data, {"sxx", "validity"}); validity && local_kb::law_validity_is_inactive(*validity))
        return done("validity_blocked", fmt::format("元典返回的整部法规时效为「{}」，不是现行版，未取。", *validity));
    return done("fetched",
                fmt::format("已取到整部法规{}", out.returned_name ? "《" + *out.returned_name + "》" : std::string()));
}

}  // namespace qm::kb_curate
