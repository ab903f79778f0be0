/*
 * Turns a caller's raw text into a request to the local semantic service and the reply body into
 * typed hits. Law and knowledge-base searches run through one template that checks the query,
 * clamps the limit, fetches, parses and logs the step that failed. The search over several terms
 * first asks for the service's health and stops with a short text when the knowledge base can't be
 * used; after that it runs one pool task per term and gathers the lists in term order. The gate
 * for the workbench tool needs a local address that parses and then a ready health answer.
 */
#include "law/law_semantic/searches.h"


#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "law/law_semantic/health.h"

namespace qm::law_semantic {

std::expected<std::string, std::string> validate_semantic_query(std::string_view query) {
    const std::string_view trimmed = core::trim_unicode_whitespace(query);
    if (trimmed.empty()) return std::unexpected(std::string("query 不能为空"));
    // The limit counts characters, not bytes: 300 times 法 is 900 bytes in UTF-8 and still passes,
    // 301 times is refused. Surrounding whitespace has gone by now and does not count.
    if (core::count_scalars(trimmed) > kSemanticQueryMaxChars)
        return std::unexpected(fmt::format("query 过长（最多 {} 字）", kSemanticQueryMaxChars));
    if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(std::string("query 含非法字符"));
    return std::string(trimmed);
}

// The comparison is made on the 64-bit value before it is narrowed. Were it cast first, 4294967296
// would become 0 and end up as 1; here it gives 50.
unsigned clamp_semantic_limit(std::uint64_t limit) {
    if (limit < 1) return 1;
    if (limit > kSemanticMaxResults) return kSemanticMaxResults;
    return static_cast<unsigned>(limit);
}

namespace {

template <class T, class Parse>
std::expected<T, LawSemanticError> semantic_search(std::uint16_t port, std::string_view path, std::string_view query,
                                                   std::uint64_t limit, std::string_view operation, Parse parse) {
    // The steps sit in a lambda so that an early return from one of them still passes the single
    // log call below.
    auto run = [&]() -> std::expected<T, LawSemanticError> {
        auto q = validate_semantic_query(query);
        if (!q) return std::unexpected(LawSemanticError::refused_with(q.error()));
        const unsigned k = clamp_semantic_limit(limit);
        const std::string url = semantic_search_url(local_semantic_base_url(port) + std::string(path), *q, k);
        const std::string body = QM_TRY(get_semantic_body(url, kSemanticSearchTimeout));
        // The parser gets the same clamped k that went into the URL, so the size of the result
        // doesn't depend on the service honouring it.
        return parse(body, k);
    };
    auto result = run();
    if (!result) log_law_semantic_failure(operation, result.error());
    return result;
}

}  // namespace

std::expected<LawSemanticAnswer, LawSemanticError> search_semantic_laws(std::uint16_t port, std::string_view query,
                                                                        std::uint64_t limit) {
    return semantic_search<LawSemanticAnswer>(port, "/search", query, limit, "检索",
                                              [](std::string_view b, unsigned k) { return parse_law_search_items(b, k); });
}

std::expected<std::vector<KbSemanticHit>, LawSemanticError> search_semantic_kb(std::uint16_t port,
                                                                               std::string_view query,
                                                                               std::uint64_t limit) {
    return semantic_search<std::vector<KbSemanticHit>>(
        port, "/kb/search", query, limit, "知识库检索",
        [](std::string_view b, unsigned k) { return parse_kb_search_items(b, k); });
}

std::string kb_search_error_text(const LawSemanticError& error) {
    switch (error.kind) {
        case LawSemanticErrorKind::unreachable: return "本机语义检索服务没开";
        case LawSemanticErrorKind::bad_status:
            // 404 means the service has no such route, hence a text of its own; another status,
            // such as 500, leaves the switch and gets the error's general text.
            if (error.status == 404) return "服务没带知识库";
            break;
        case LawSemanticErrorKind::index_not_ready: return "知识库索引还在建";
        default: break;
    }
    return error.text();
}

KbTermsResult search_kb_semantic_terms(std::uint16_t port, const std::string& expected_root_hash,
                                       const std::vector<std::string>& terms, std::uint64_t limit) {
    auto health = fetch_semantic_health(port, kSemanticHealthTimeout);
    if (!health) {
        log_law_semantic_failure("健康检查", health.error());
        return {{}, kb_search_error_text(health.error())};
    }
    if (!semantic_version_indexes_kb(*health)) return {{}, "服务版本不支持知识库"};
    // These checks go in order: the knowledge-base part must be present before its ready flag and
    // root hash are read. The law index's own ready flag is not asked, since this search doesn't
    // use it.
    if (!health->kb) return {{}, "服务没带知识库"};
    if (!health->kb->ready) return {{}, "知识库索引还在建"};
    if (health->kb->root_hash != expected_root_hash) return {{}, "服务索引的不是当前知识库"};
    // Placed after the health checks, so a service problem is reported even for an empty term
    // list. A good service then gives neither lists nor a text.
    if (terms.empty()) return {};

    // Each term as its own task and connection; each search is bounded by
    // its own 3 s limit, so waiting for them all is too.
    using TermResult = std::expected<std::vector<KbSemanticHit>, LawSemanticError>;
    std::vector<core::TaskHandle<TermResult>> pending;
    pending.reserve(terms.size());
    for (const auto& term : terms)
        pending.push_back(core::WorkerPool::shared().submit([port, term, limit] { return search_semantic_kb(port, term, limit); }));
    KbTermsResult out;
    std::optional<LawSemanticError> first_failure;
    bool any_success = false;
    for (auto& handle : pending) {
        auto done = handle.wait();
        // A task that ended without handing back a result is counted as an unreachable service, so
        // the term still gets an entry.
        TermResult r = done ? std::move(*done) : TermResult(std::unexpected(LawSemanticError::of(LawSemanticErrorKind::unreachable)));
        if (r) {
            any_success = true;
            out.lists.push_back(std::move(*r));
        } else {
            if (!first_failure) first_failure = r.error();
            // A failed term adds an empty list; without it the later lists would slide down and no
            // longer match their terms.
            out.lists.emplace_back();
        }
    }
    // One successful term is enough to suppress the text. When all fail, the text comes from the
    // first failure in term order, not the earliest in time.
    if (!any_success && first_failure) out.text = kb_search_error_text(*first_failure);
    return out;
}

std::optional<std::uint16_t> semantic_tool_port(const std::optional<std::string>& law_semantic_addr) {
    if (!law_semantic_addr) return std::nullopt;
    auto port = parse_local_semantic_endpoint(*law_semantic_addr);
    if (!port) {
        base::append_diagnostic_log_line("[law-semantic] 设置里的服务地址不合法，不注册语义检索：" + port.error());
        return std::nullopt;
    }
    if (!ready_semantic_health(*port)) return std::nullopt;
    return *port;
}

}  // namespace qm::law_semantic
