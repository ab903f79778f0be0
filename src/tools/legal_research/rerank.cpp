/*
 * Puts found law articles in a better order by asking a chat model, and keeps the order they came
 * in when no usable answer is had. A run resolves the model, checks whether it is paused, writes a
 * numbered request, waits a limited time for the reply and parses it strictly. The order returned
 * is a permutation of the input positions, so no article is lost or doubled. Time-outs are counted
 * in a mutex-guarded pause state that outlives single runs, and each run ends with one diagnostic
 * line.
 */
#include "tools/legal_research/rerank.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "tools/legal_research/start_message.h"
#include "models/promptvault/promptvault.h"
#include "foundation/settings/settings_store.h"

namespace qm::legal_research {

using core::Json;

namespace {

// The model is shown at most this many candidates. Later ones keep their places behind them: of 35
// candidates, positions 30 to 34 stay where they were.
constexpr std::size_t kListedMax = 30;

// A missing value and a blank one both read as "not limited", so the prompt never has an empty
// slot.
std::string framing_or_unlimited(const std::optional<std::string>& v) {
    if (!v || core::is_blank(*v)) return "未限定";
    return *v;
}

std::vector<std::size_t> identity(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

// Reads one entry of the model's list, as a number or as a string of digits, so 3, "3" and " 3 "
// all give 3. Negative numbers, fractions and other text give nullopt. The result is still counted
// from 1, and the caller checks its range.
std::optional<std::uint64_t> position_of(const Json& v) {
    // Must come first: is_number_integer is also true for unsigned values, and reading a very
    // large one as int64 would turn it negative.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(v.get_ref<const std::string&>());
    // The empty test is needed because all_of is true for an empty range.
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Digits alone can still overflow 64 bits, which from_chars reports through ec.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
}

// Shared by the waiting caller and the thread that makes the call. An empty reply means that the
// call has not finished; the mutex guards it.
struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<llm_gateway::ChatCompletionReply, llm_gateway::LlmGatewayError>> reply;
};

}  // namespace

std::string_view rerank_outcome_name(ResearchRerankOutcome o) {
    switch (o) {
        case ResearchRerankOutcome::reranked: return "reranked";
        case ResearchRerankOutcome::unchanged: return "unchanged";
        case ResearchRerankOutcome::not_needed: return "not_needed";
        case ResearchRerankOutcome::no_model: return "no_model";
        case ResearchRerankOutcome::subscription: return "subscription";
        case ResearchRerankOutcome::paused: return "paused";
        case ResearchRerankOutcome::timeout: return "timeout";
        case ResearchRerankOutcome::invalid_output: return "invalid_output";
        case ResearchRerankOutcome::truncated: return "truncated";
        case ResearchRerankOutcome::model_error: return "model_error";
    }
    // Reached only by a value outside the enum, since the switch names its cases without a
    // default.
    return "model_error";
}

// Tells whether the model runs on this machine or the local network, which lets
// rerank_model_refusal accept it whatever the credential. The text and network checks come before
// the URL is taken apart, so an address that does not parse can still pass them.
bool rerank_endpoint_is_local(std::string_view endpoint) {
    const std::string_view e = core::trim_unicode_whitespace(endpoint);
    if (e.find("127.0.0.1") != std::string_view::npos || e.find("localhost") != std::string_view::npos) return true;
    if (core::url_host_is_local_network(e)) return true;
    const auto shape = core::parse_url_shape(e);
    if (!shape) return false;
    std::string host = shape->host;
    // Case and trailing dots do not change a host name, so "Studio.LOCAL." has to match ".local".
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host.ends_with(".local") || host.ends_with(".ts.net");
}

// Returns nullopt when the model may be used. A remote endpoint needs an API key; a sign-in
// credential gets its own outcome so that the two reasons can be told apart.
std::optional<ResearchRerankOutcome> rerank_model_refusal(bool local_endpoint, llm_gateway::DirectCredentialKind kind) {
    if (local_endpoint || kind == llm_gateway::DirectCredentialKind::api_key) return std::nullopt;
    if (kind == llm_gateway::DirectCredentialKind::sign_in) return ResearchRerankOutcome::subscription;
    return ResearchRerankOutcome::no_model;
}

RerankModelClient settings_rerank_model_client() {
    RerankModelClient client;
    // Loads the settings on each call, so a changed model takes effect at the next run. Blank
    // endpoint or model names are turned away before the credential is looked at.
    client.resolve = []() -> std::expected<PreparedRerankModel, ResearchRerankOutcome> {
        auto loaded = settings::load_settings();
        if (!loaded) return std::unexpected(ResearchRerankOutcome::no_model);
        PreparedRerankModel m;
        m.profile = llm_gateway::resolve_llm_provider_profile(*loaded, llm_gateway::current_llm_service_bases());
        if (core::is_blank(m.profile.endpoint) || core::is_blank(m.profile.model)) return std::unexpected(ResearchRerankOutcome::no_model);
        if (auto refused = rerank_model_refusal(rerank_endpoint_is_local(m.profile.endpoint),
                                                llm_gateway::direct_credential_kind(m.profile)))
            return std::unexpected(*refused);
        m.request_profile = llm_gateway::build_chat_request_options(*loaded, m.profile);
        return m;
    };
    client.complete = [](const llm_gateway::ChatCompletionRequest& request) {
        return llm_gateway::complete_chat_via_gateway(request);
    };
    return client;
}

// Writes the user message: question, framing, search terms used and numbered candidates. The
// numbers start at 1, and parse_rerank_order takes 1 off again, so the two must change together.
std::string compose_rerank_request(const RerankContext& c, const std::vector<RerankCandidate>& candidates,
                                   std::size_t count) {
    std::string m = "【问题】\n" + c.question + "\n\n";
    m += fmt::format("【口径】代表：{}；地域：{}；时点：{}\n\n", framing_or_unlimited(c.stance), framing_or_unlimited(c.region),
                     framing_or_unlimited(c.time_point));
    // Used only for comparison, to leave out search terms that merely repeat the question.
    const std::string q = normalize_research_text(c.question);
    std::vector<std::string> taken;
    for (const auto& term : c.search_terms) {
        // Counts the terms kept, not those looked at, so blanks and repeats do not use up the four
        // places.
        if (taken.size() == 4) break;
        std::string t = normalize_research_text(term);
        if (t.empty() || t == q || std::find(taken.begin(), taken.end(), t) != taken.end()) continue;
        taken.push_back(std::move(t));
    }
    if (!taken.empty()) {
        std::string joined;
        for (const auto& t : taken) joined += (joined.empty() ? "" : "、") + t;
        m += "【检索时用过的说法】" + joined + "\n\n";
    }
    m += fmt::format("【候选条文】（共 {} 条）", count);
    for (std::size_t i = 0; i < count && i < candidates.size(); ++i) {
        const auto& k = candidates[i];
        const std::string date = k.effective_date && !core::is_blank(*k.effective_date)
                                     ? "施行日 " + clip_research_text(core::trim_unicode_whitespace(*k.effective_date))
                                     : std::string("库里未标施行日");
        std::string status;
        // Only a status other than in force is mentioned, and only when it has a label, so most
        // lines stay short.
        if (core::trim_unicode_whitespace(k.validity_code) != "effective") {
            const std::string label = clip_research_text(k.validity_label);
            if (!label.empty()) status = "；" + label;
        }
        std::string excerpt = normalize_research_text(k.article_text);
        const std::size_t chars = core::count_scalars(excerpt);
        // Cuts by Unicode characters, not bytes, so no Chinese character is split. An article of
        // 500 characters shows its first 240 and then notes the full length of 500, which tells
        // the model that text is missing.
        if (chars > 240) excerpt = fmt::format("{}…（全条 {} 字）", core::prefix_scalars(excerpt, 240), chars);
        m += fmt::format("\n[{}] 《{}》{}{}（{}{}）\n条文开头：{}", i + 1, clip_research_text(k.law_name),
                         clip_research_text(k.article_number), clip_research_text(k.article_suffix), date, status, excerpt);
    }
    return m;
}

// Turns the reply into an order of positions counted from 0. It starts from the unchanged order,
// so each early return leaves a usable result.
RerankParse parse_rerank_order(const llm_gateway::ChatCompletionReply& reply, std::size_t count) {
    RerankParse out;
    out.order = identity(count);
    if (reply.finish_reason) {
        const std::string f = core::ascii_lower(*reply.finish_reason);
        // Two spellings of the same event, the token limit. It is checked before the content,
        // because a list cut short could still parse and look complete.
        if (f == "max_tokens" || f == "length") {
            out.outcome = ResearchRerankOutcome::truncated;
            return out;
        }
    }
    if (reply.content_from_reasoning) return out;
    auto parsed = core::parse_json(llm_gateway::extract_json_object_from_reply(reply.content));
    if (!parsed || !parsed->is_object()) return out;
    auto it = parsed->find("order");
    if (it == parsed->end() || !it->is_array() || it->empty()) return out;
    std::vector<std::size_t> listed;
    std::vector<bool> seen(count, false);
    for (const auto& v : *it) {
        const auto p = position_of(v);
        // One bad entry rejects the whole list: not a number, 0, above count, or a repeat. With 5
        // candidates, [2, 6] is refused entirely and the 2 is not kept.
        if (!p || *p == 0 || *p > count || seen[*p - 1]) return out;
        seen[*p - 1] = true;
        listed.push_back(*p - 1);
    }
    // Taken before the rest is appended, so it counts only what the model named.
    out.listed = listed.size();
    for (std::size_t i = 0; i < count; ++i)
        if (!seen[i]) listed.push_back(i);
    out.order = std::move(listed);
    // Candidates the model left out follow in their old order. With 5 candidates, [3, 1] becomes
    // 2, 0, 1, 3, 4 and counts as reranked, while [1, 2] becomes 0 to 4 and counts as unchanged.
    out.outcome = out.order == identity(count) ? ResearchRerankOutcome::unchanged : ResearchRerankOutcome::reranked;
    return out;
}

// The separator keeps pairs apart that would read the same when joined, such as "a" with "bc" and
// "ab" with "c".
std::string rerank_model_key(const llm_gateway::LlmProviderProfile& profile) {
    return std::string(core::trim_unicode_whitespace(profile.endpoint)) + "\x1f" +
           std::string(core::trim_unicode_whitespace(profile.model));
}

// True only while the pause runs and for the model that caused it. Otherwise a pause that is set
// gets cleared, so asking with another model also ends it early.
bool rerank_paused(RerankPauseState& s, const std::string& key, RerankClock::time_point now) {
    std::lock_guard lock(s.mutex);
    if (s.paused_until && now < *s.paused_until && s.paused_key == key) return true;
    // Without a pause the time-out count is left alone; clearing it here would keep it from ever
    // reaching the limit.
    if (s.paused_until) {
        s.last_key.reset();
        s.timeouts = 0;
        s.paused_until.reset();
        s.paused_key.reset();
    }
    return false;
}

// Counts time-outs in a row for one model. An answer, even a useless one or an error, shows that
// the model responds and resets the count.
void record_rerank_outcome(RerankPauseState& s, ResearchRerankOutcome outcome, const std::string& key,
                           const RerankSettings& settings, RerankClock::time_point now) {
    std::lock_guard lock(s.mutex);
    switch (outcome) {
        case ResearchRerankOutcome::reranked:
        case ResearchRerankOutcome::unchanged:
        case ResearchRerankOutcome::invalid_output:
        case ResearchRerankOutcome::truncated:
        case ResearchRerankOutcome::model_error:
            s.timeouts = 0;
            s.last_key.reset();
            return;
        case ResearchRerankOutcome::timeout:
            if (s.last_key != key) {
                s.timeouts = 0;
                s.last_key = key;
            }
            // With strikes at 3, the third time-out in a row starts the pause. The count goes back
            // to 0, so after the pause it takes three more to start another.
            if (++s.timeouts >= settings.strikes) {
                s.paused_until = now + settings.pause_length;
                s.paused_key = key;
                s.timeouts = 0;
            }
            return;
        default: return;
    }
}

// Runs one reranking and always returns an order over all clues; failures show only in the
// outcome. The pinned count goes into the log line and does not affect the order.
RerankResult rerank_research_candidates(const RerankSettings& settings, const RerankContext& context,
                                        const std::vector<RerankCandidate>& clues, std::size_t pinned) {
    const auto started = RerankClock::now();
    const std::size_t n = clues.size();
    const std::size_t k = std::min(n, kListedMax);
    RerankResult result;
    result.order = identity(k);
    std::size_t listed = 0;
    std::string kind = "-", status = "-";
    // A lambda called on the spot, so that each early return still reaches the tail, the moved
    // count and the log line below.
    [&] {
        if (n < 2) {
            result.outcome = ResearchRerankOutcome::not_needed;
            return;
        }
        auto model = settings.client.resolve ? settings.client.resolve()
                                             : std::expected<PreparedRerankModel, ResearchRerankOutcome>(
                                                   std::unexpected(ResearchRerankOutcome::no_model));
        if (!model) {
            result.outcome = model.error();
            return;
        }
        const std::string key = rerank_model_key(model->profile);
        // Without a pause state, time-outs are neither checked nor recorded. The time comes from
        // settings.now, while the duration in the log uses the real clock.
        if (settings.pause && rerank_paused(*settings.pause, key, settings.now())) {
            result.outcome = ResearchRerankOutcome::paused;
            return;
        }
        llm_gateway::ChatCompletionRequest request;
        request.profile = model->profile;
        request.request_profile = model->request_profile;
        request.messages = {llm_gateway::chat_system_message(promptvault::prompt_by_id("knowledge/research_rerank_system")),
                            llm_gateway::chat_user_message(compose_rerank_request(context, clues, k))};
        request.max_tokens = llm_gateway::max_completion_tokens(model->profile);
        request.temperature = llm_gateway::effective_temperature(model->profile.default_temperature, std::nullopt);
        request.timeout_override =
            std::max<std::uint64_t>(1, std::chrono::ceil<std::chrono::seconds>(settings.call_limit).count());
        // The call itself is bounded; an answer after the limit is dropped.
        auto state = std::make_shared<CallState>();
        // The thread may outlive this function, so it takes its own copies of the callable and the
        // request and shares ownership of the state. A captured reference would dangle after a
        // time-out.
        std::thread([state, complete = settings.client.complete, request] {
            auto reply = complete(request);
            std::lock_guard lock(state->mutex);
            state->reply = std::move(reply);
            state->done.notify_all();
        }).detach();
        std::optional<std::expected<llm_gateway::ChatCompletionReply, llm_gateway::LlmGatewayError>> reply;
        {
            std::unique_lock lock(state->mutex);
            // The predicate covers a reply that arrives before the wait begins, and wake-ups
            // without cause. On a time-out it is false and reply stays empty.
            if (state->done.wait_for(lock, settings.call_limit, [&] { return state->reply.has_value(); }))
                reply = std::move(state->reply);
        }
        // A time-out reported by the gateway counts the same as the wait running out. The
        // gateway's limit is rounded up to whole seconds, 2.5 s to 3, so the wait here normally
        // ends first.
        if (!reply || (!*reply && reply->error().kind == llm_gateway::LlmErrorKind::Timeout)) {
            result.outcome = ResearchRerankOutcome::timeout;
        } else if (!*reply) {
            result.outcome = ResearchRerankOutcome::model_error;
            kind = std::string(llm_gateway::llm_error_kind_name(reply->error().kind));
            if (reply->error().http_status) status = std::to_string(*reply->error().http_status);
        } else {
            auto parsed = parse_rerank_order(**reply, k);
            result.order = std::move(parsed.order);
            listed = parsed.listed;
            result.outcome = parsed.outcome;
        }
        // Reached only when a call was made, since the earlier exits leave the lambda before it.
        if (settings.pause) record_rerank_outcome(*settings.pause, result.outcome, key, settings, settings.now());
    }();
    for (std::size_t i = k; i < n; ++i) result.order.push_back(i);
    // Counts positions that hold a different clue than before: 2, 0, 1, 3, 4 gives 3.
    for (std::size_t i = 0; i < result.order.size(); ++i) result.moved += result.order[i] != i;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(RerankClock::now() - started).count();
    base::append_diagnostic_log_line(fmt::format("[research-rerank] outcome={} n={} pinned={} listed={} moved={} ms={} kind={} status={}",
                                                 rerank_outcome_name(result.outcome), n, pinned, listed, result.moved, ms,
                                                 kind, status));
    return result;
}

}  // namespace qm::legal_research
