/*
 * Answers law-database requests over HTTP with JSON bodies, behind bearer tokens whose SHA-256
 * digests are configured. A POST passes a token and size check before its body is read, then a
 * route handler parses the body, finds the operation by the name in the path, opens the law file,
 * runs the operation and closes the file again. Small typed readers turn body members into values
 * or a 400 failure, and database errors are mapped to HTTP failures in one place. Semantic
 * searches go first to a companion service on the loopback address, and its proposals are then
 * resolved against the law file opened here. A caller must bind first, then run, which blocks its
 * thread until stop is called from elsewhere.
 */
#include "law_service.h"

#include <httplib.h>

#include <fstream>
#include <functional>
#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "law/law_db/article_requests.h"
#include "law/law_db/location.h"
#include "law/law_db/lookups.h"
#include "law/law_db/parsers.h"
#include "law/law_db/reader.h"
#include "law/law_db/replies.h"
#include "law/law_db/search.h"

namespace qm::law_service {

using core::Json;
using law_db::LawDb;
using law_db::LawDbError;

namespace {

// Reported by /health, so a client can check which protocol it is talking to.
constexpr std::uint32_t kProtocol = 1;

struct Failure {
    int status;
    std::string code;
    std::string message;
};

// Only failures the caller can act on keep their own message: bad input, a timeout, or too many
// scans at once. The rest become one general text, so internal database details don't reach the
// client.
Failure failure_of(const LawDbError& e) {
    switch (e.kind) {
        case LawDbError::Kind::InvalidInput: return {400, "invalid_input", e.message()};
        case LawDbError::Kind::QueryTimeout: return {504, "timeout", e.message()};
        case LawDbError::Kind::FullScanBusy: return {429, "too_many_concurrent", e.message()};
        default: return {500, "query_failed", "法条库查询失败"};
    }
}

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(core::to_json_text(body), "application/json");
}
void reply_error(httplib::Response& res, const Failure& f) {
    reply_json(res, f.status, Json{{"error", Json{{"code", f.code}, {"message", f.message}}}});
}

// ---------------------------------------------------------------- reading request bodies

struct BodyError {
    std::string message;
};
template <class T>
using Read = std::expected<T, BodyError>;

// Reads a required text. Missing and wrongly typed members give the same error, and the value is
// returned untrimmed; callers that care about blanks trim it themselves.
Read<std::string> text(const Json& b, const char* key) {
    const std::string* t = core::json_text_member_ptr(b, key);
    if (t == nullptr) return std::unexpected(BodyError{std::string(key) + " 缺失或不是文本"});
    return *t;
}
// Has three outcomes: an error for a value that isn't text, no value when the member is missing,
// null or blank, and otherwise the trimmed text. A date of two spaces therefore means no date,
// while the number 5 is refused.
Read<std::optional<std::string>> opt_text(const Json& b, const char* key) {
    const Json* member = core::json_member(b, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<std::string>();
    if (!member->is_string()) return std::unexpected(BodyError{std::string(key) + " 不是文本"});
    const auto t = core::trim_unicode_whitespace(member->get_ref<const std::string&>());
    if (t.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(t));
}
// A missing or null member takes the caller's default. The JSON library stores a non-negative
// integer parsed from text as unsigned, so 3 passes while -1, 3.5 and "3" are refused instead of
// being converted.
Read<std::uint64_t> unsigned_of(const Json& b, const char* key, std::uint64_t absent) {
    auto it = b.find(key);
    if (it == b.end() || it->is_null()) return absent;
    if (!it->is_number_unsigned()) return std::unexpected(BodyError{std::string(key) + " 不是非负整数"});
    return it->get<std::uint64_t>();
}
// Missing and null mean false; other types aren't coerced, so 1 or "true" is an error.
Read<bool> flag(const Json& b, const char* key) {
    auto it = b.find(key);
    if (it == b.end() || it->is_null()) return false;
    if (!it->is_boolean()) return std::unexpected(BodyError{std::string(key) + " 不是布尔值"});
    return it->get<bool>();
}
// Unlike the optional readers, a missing or null list is an error here, while an empty list
// passes. One item that isn't text refuses the whole list.
Read<std::vector<std::string>> texts(const Json& b, const char* key) {
    auto it = b.find(key);
    if (it == b.end() || !it->is_array()) return std::unexpected(BodyError{std::string(key) + " 不是列表"});
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(BodyError{std::string(key) + " 的项不是文本"});
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Turns a label such as 第八十二条 into a number and suffix, after trimming. The message can be
// replaced because the batch route gives a different example of what it takes.
Read<law_db::ArticleRef> article_ref(const std::string& label,
                                     std::string_view message = "条号无法解析（例：第八十二条）") {
    auto ref = law_db::parse_article_ref(core::trim_unicode_whitespace(label));
    if (!ref) return std::unexpected(BodyError{std::string(message)});
    return *ref;
}

// Without options the defaults of LawSearchOptions stand. When an object is given, its limit
// defaults to 20, and each switch is overwritten only if its key is present: leaving out
// only_current keeps the default, while null sets it to false. An unknown law type is refused
// rather than ignored, as dropping it would silently change the search.
Read<law_db::LawSearchOptions> search_options(const Json& b) {
    law_db::LawSearchOptions o;
    auto it = b.find("options");
    if (it == b.end() || it->is_null()) return o;
    if (!it->is_object()) return std::unexpected(BodyError{"options 不是对象"});
    const Json& j = *it;
    o.limit = QM_TRY(unsigned_of(j, "limit", 20));
    o.law_name = QM_TRY(opt_text(j, "law_name"));
    if (j.contains("include_history")) o.include_history = QM_TRY(flag(j, "include_history"));
    if (j.contains("only_current")) o.only_current = QM_TRY(flag(j, "only_current"));
    if (j.contains("count_hidden")) o.count_hidden = QM_TRY(flag(j, "count_hidden"));
    if (j.contains("law_types")) {
        for (const auto& t : QM_TRY(texts(j, "law_types"))) {
            auto f = law_db::law_type_filter_from(t);
            if (!f) return std::unexpected(BodyError{"law_types 含未知类型"});
            o.law_types.push_back(*f);
        }
    }
    return o;
}

// One operation: the request body in, the result (as JSON) or the failure out.
using Answer = std::expected<Json, Failure>;
using Operation = std::function<Answer(LawDb&, const Json&)>;

// The common way out of an operation: a database error becomes an HTTP failure and a value becomes
// the JSON that clients read.
template <class T>
Answer result_of(std::expected<T, LawDbError> r) {
    if (!r) return std::unexpected(failure_of(r.error()));
    return law_db::law_service_result_json(*r);
}
Failure bad_body(const BodyError& e) { return {400, "invalid_input", e.message}; }

// Yields the value of a reader, or returns a 400 from the enclosing function. It is a GNU
// statement expression, so the return inside leaves the operation's lambda, not just the macro,
// and it fits only where the return type accepts a Failure. Uses can be nested, as in reading a
// label and then parsing it: the inner error returns first.
#define READ(expr)                                                       \
    ({                                                                   \
        auto _r = (expr);                                                \
        if (!_r) return std::unexpected(bad_body(_r.error()));           \
        std::move(*_r);                                                  \
    })

template <class F>
auto guarded(LawDb& db, F f) {
    return law_db::guarded_read(db, std::move(f));
}

// Maps the last part of the URL to its operation, so adding an entry here also adds a public
// endpoint. Names must fit the route pattern of lower-case letters and underscores. Where a lambda
// is handed to guarded(), it copies the parsed values and takes just the database by reference.
std::map<std::string, Operation, std::less<>> operations() {
    std::map<std::string, Operation, std::less<>> ops;
    ops["info"] = [](LawDb& db, const Json&) -> Answer { return law_db::law_service_result_json(db.info); };
    ops["law_exists"] = [](LawDb& db, const Json& b) -> Answer {
        law_db::LocalLawReader r(db);
        return result_of(r.law_exists(READ(text(b, "law_name"))));
    };
    ops["article_count"] = [](LawDb& db, const Json& b) -> Answer {
        const auto name = READ(text(b, "law_name"));
        return result_of(guarded(db, [=, &db] { return law_db::article_count(db, name); }));
    };
    ops["law_version_list"] = [](LawDb& db, const Json& b) -> Answer {
        law_db::LocalLawReader r(db);
        return result_of(r.law_version_list(READ(text(b, "law_name"))));
    };
    ops["law_version_index"] = [](LawDb& db, const Json& b) -> Answer {
        law_db::LocalLawReader r(db);
        return result_of(r.law_version_index(READ(text(b, "law_name")), READ(opt_text(b, "effective_date"))));
    };
    ops["law_name_candidates"] = [](LawDb& db, const Json& b) -> Answer {
        law_db::LocalLawReader r(db);
        return result_of(r.law_name_candidates(READ(text(b, "raw"))));
    };
    ops["article_contents"] = [](LawDb& db, const Json& b) -> Answer {
        auto it = b.find("row_ids");
        if (it == b.end() || !it->is_array()) return std::unexpected(bad_body({"row_ids 不是列表"}));
        std::vector<std::int64_t> ids;
        // Row ids are read as signed 64-bit integers, and the first item that isn't an integer
        // refuses the request before the database is asked.
        for (const auto& v : *it) {
            if (!v.is_number_integer()) return std::unexpected(bad_body({"row_ids 的项不是整数"}));
            ids.push_back(v.get<std::int64_t>());
        }
        law_db::LocalLawReader r(db);
        return result_of(r.article_contents(ids));
    };
    ops["article_identities"] = [](LawDb& db, const Json& b) -> Answer {
        const auto name = READ(text(b, "law_name"));
        const auto ref = READ(article_ref(READ(text(b, "article_number"))));
        return result_of(guarded(db, [=, &db] { return law_db::article_identities(db, name, ref.number, ref.suffix); }));
    };
    ops["nearest_article"] = [](LawDb& db, const Json& b) -> Answer {
        const auto name = READ(text(b, "law_name"));
        const auto ref = READ(article_ref(READ(text(b, "article_number"))));
        return result_of(guarded(db, [=, &db] { return law_db::nearest_article(db, name, ref.number, ref.suffix); }));
    };
    ops["get_by_identity"] = [](LawDb& db, const Json& b) -> Answer {
        auto it = b.find("identity");
        if (it == b.end() || !it->is_object()) return std::unexpected(bad_body({"identity 不是对象"}));
        const auto name = READ(text(*it, "law_name"));
        const auto ref = READ(article_ref(READ(text(*it, "article_number"))));
        // A suffix given on its own wins; a missing or blank one falls back to the suffix parsed
        // from the article number. Clients can thus send the two parts apart or the whole label in
        // one piece.
        const auto suffix = READ(opt_text(*it, "article_suffix")).value_or(ref.suffix);
        // Here a missing date is passed on as an empty string, whereas get_article_view below
        // passes it as an optional without a value.
        const auto date = READ(opt_text(*it, "effective_date")).value_or("");
        return result_of(guarded(db, [=, &db] { return law_db::get_by_identity(db, name, ref.number, suffix, date); }));
    };
    ops["get_article_view"] = [](LawDb& db, const Json& b) -> Answer {
        auto it = b.find("identity");
        if (it == b.end() || !it->is_object()) return std::unexpected(bad_body({"identity 不是对象"}));
        const auto name = READ(text(*it, "law_name"));
        const auto ref = READ(article_ref(READ(text(*it, "article_number"))));
        const auto given = READ(opt_text(*it, "article_suffix")).value_or("");
        const auto suffix = given.empty() ? ref.suffix : given;
        const auto date = READ(opt_text(*it, "effective_date"));
        return result_of(guarded(db, [=, &db] { return law_db::get_article_view(db, name, ref.number, suffix, date); }));
    };
    ops["get_article"] = [](LawDb& db, const Json& b) -> Answer {
        const auto name = READ(text(b, "law_name"));
        const auto ref = READ(article_ref(READ(text(b, "article_number"))));
        const bool history = READ(flag(b, "include_history"));
        return result_of(guarded(db, [=, &db] { return law_db::get_article(db, name, ref.number, ref.suffix, history); }));
    };
    ops["get_article_as_of"] = [](LawDb& db, const Json& b) -> Answer {
        return result_of(law_db::get_article_as_of_checked(db, READ(text(b, "law_name")), READ(text(b, "article_number")),
                                                           READ(text(b, "as_of_date"))));
    };
    ops["get_articles_list"] = [](LawDb& db, const Json& b) -> Answer {
        return result_of(law_db::get_articles_list_checked(db, READ(text(b, "law_name")), READ(texts(b, "articles")),
                                                           READ(opt_text(b, "as_of_date"))));
    };
    ops["get_articles_range"] = [](LawDb& db, const Json& b) -> Answer {
        return result_of(law_db::get_articles_range_checked(db, READ(text(b, "law_name")), READ(text(b, "from")),
                                                            READ(text(b, "to")), READ(opt_text(b, "as_of_date"))));
    };
    ops["search"] = [](LawDb& db, const Json& b) -> Answer {
        const auto options = READ(search_options(b));
        // The limit is capped at 20 whatever the client asks: 100 becomes 20 and 5 stays 5. The
        // options keep the requested limit, and the capped one goes in as a separate argument.
        return result_of(law_db::search_capped(db, READ(text(b, "query")), options, std::min<std::uint64_t>(options.limit, 20)));
    };
    ops["search_capped"] = [](LawDb& db, const Json& b) -> Answer {
        auto options = READ(search_options(b));
        const auto cap = READ(unsigned_of(b, "max_limit", 20));
        // The client brings its own ceiling, raised to at least 1. A limit of 100 with max_limit
        // 50 gives 50, and a limit of 5 with max_limit 0 gives 1.
        options.limit = std::min<std::uint64_t>(options.limit, std::max<std::uint64_t>(cap, 1));
        return result_of(law_db::search_capped(db, READ(text(b, "query")), options, options.limit));
    };
    ops["verify"] = [](LawDb& db, const Json& b) -> Answer {
        return result_of(law_db::verify_citation_texts(db, READ(texts(b, "citations"))));
    };
    ops["search_within_version"] = [](LawDb& db, const Json& b) -> Answer {
        law_db::LocalLawReader r(db);
        return result_of(r.search_within_version(READ(text(b, "law_name")), READ(opt_text(b, "effective_date")),
                                                 READ(text(b, "query")), READ(unsigned_of(b, "limit", 30))));
    };
    ops["articles_mentioning"] = [](LawDb& db, const Json& b) -> Answer {
        law_db::LocalLawReader r(db);
        return result_of(r.articles_mentioning(READ(texts(b, "terms")), READ(text(b, "law_type_label")),
                                               READ(text(b, "exclude_law_name")), READ(unsigned_of(b, "limit", 20))));
    };
    return ops;
}

// One item of a batch: its value, or its error as the batch writes it.
Json batch_item(const Answer& a) {
    if (a) return Json{{"ok", true}, {"value", *a}};
    return Json{{"ok", false}, {"error", Json{{"code", a.error().code}, {"message", a.error().message}}}};
}

// The operations that may be called on a list; each gets one item at a time. The first one hands
// the item to the single operation of the same name, so both routes read the body and answer
// alike.
std::map<std::string, Operation, std::less<>> batch_operations() {
    std::map<std::string, Operation, std::less<>> ops;
    ops["article_identities"] = [](LawDb& db, const Json& item) -> Answer {
        return operations().at("article_identities")(db, item);
    };
    ops["get_articles"] = [](LawDb& db, const Json& item) -> Answer {
        const auto name = READ(text(item, "law_name"));
        const auto ref = READ(article_ref(READ(text(item, "article_number")), "条号无法解析（例：第八十二条 / 82）"));
        const bool history = READ(flag(item, "include_history"));
        const auto as_of = READ(opt_text(item, "as_of_date"));
        // Without a date this is the same lookup as the single get_article. With one, the request
        // goes through the batch lookup as a list of one article, which keeps the original label
        // beside the parsed number and suffix.
        if (!as_of) return result_of(guarded(db, [=, &db] { return law_db::get_article(db, name, ref.number, ref.suffix, history); }));
        const law_db::BatchArticleRequest request =
            std::vector<law_db::RequestedArticle>{{ref.suffix, READ(text(item, "article_number")), ref.number}};
        auto batch = law_db::get_law_articles_with_timeout(db, name, request, as_of, history);
        if (!batch) return std::unexpected(failure_of(batch.error()));
        // The request held one article, so the last entry is its answer. The list is tested for
        // emptiness first because back() on an empty vector is undefined.
        if (batch->articles.empty() || !batch->articles.back().lookup.article) {
            return std::unexpected(Failure{500, "query_failed", "按日期取版本没有返回结果"});
        }
        return law_db::law_service_result_json(batch->articles.back().lookup);
    };
    return ops;
}

// The semantic service's proposals for a query: identities in its order.
struct Proposal {
    std::string law_name;
    std::string article_number;
    std::string article_suffix;
    std::string effective_date;
};

// Asks the companion service on the loopback address and turns its reply into proposals. The
// failures are kept apart for the client: 503 when it can't be reached or is still indexing, which
// may pass with time, and 502 when it answers with another status outside 200 to 299 or with a
// body that can't be understood.
std::expected<std::vector<Proposal>, Failure> ask_semantic_service(std::uint16_t port, const std::string& query,
                                                                   std::uint64_t limit) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    // Reading may take up to 20 seconds, since the search itself happens then, while a local
    // connection that takes more than 2 seconds counts as a failure.
    client.set_read_timeout(20);
    client.set_write_timeout(5);
    const httplib::Params params{{"q", query}, {"k", std::to_string(limit)}};
    auto answer = client.Get("/search", params, httplib::Headers{});
    if (!answer) return std::unexpected(Failure{503, "semantic_unavailable", "本机语义检索服务连不上"});
    if (answer->status == 503) return std::unexpected(Failure{503, "semantic_unavailable", "语义检索的索引还没建完，请稍后再试"});
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(Failure{502, "semantic_failed", "语义检索服务返回异常状态 " + std::to_string(answer->status)});
    }
    auto body = core::parse_json(answer->body);
    if (!body || !body->is_object() || !body->contains("items") || !(*body)["items"].is_array()) {
        return std::unexpected(Failure{502, "semantic_failed", "语义检索服务的回复读不懂"});
    }
    std::vector<Proposal> out;
    for (const Json& item : (*body)["items"]) {
        // An item without a law name or article number can't be looked up and is skipped here, so
        // it isn't part of the unresolved count made later. A suffix or date of the wrong type is
        // treated as absent.
        if (!item.is_object()) continue;
        auto name = text(item, "law_name");
        auto number = text(item, "article_number");
        if (!name || !number) continue;
        Proposal p{*name, *number, "", ""};
        if (auto suffix = opt_text(item, "article_suffix"); suffix && *suffix) p.article_suffix = **suffix;
        if (auto date = opt_text(item, "effective_date"); date && *date) p.effective_date = **date;
        out.push_back(std::move(p));
        // Stops at the requested number even if the other side sends more. The test follows the
        // push, so it relies on a limit of at least 1, which the route's clamp provides.
        if (out.size() >= limit) break;
    }
    return out;
}

// Decides whether plain http may be offered on this host. The host is put into a URL to reuse the
// URL parser, and one with a colon is taken as IPv6 and needs brackets there. The name localhost
// is refused: a numeric address is expected.
bool is_lan_bind_host(const std::string& host) {
    const auto shape = core::parse_url_shape("http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host));
    if (!shape) return false;
    return host != "localhost" && core::is_local_network_host(shape->host);
}

}  // namespace

// Reads one digest per line, passing over blank lines and lines starting with #. One malformed
// line refuses the whole file, so a typing error can't quietly leave a token out, and the message
// doesn't repeat the line. A file with no digests gives an empty list, with which each token is
// refused.
std::expected<std::vector<std::string>, std::string> read_token_digests(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("令牌文件打不开：" + path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t(core::trim_unicode_whitespace(line));
        if (t.empty() || t.starts_with('#')) continue;
        if (!core::is_sha256_hex(t)) return std::unexpected(std::string("令牌文件里有一行不是 SHA-256 摘要"));
        out.push_back(t);
    }
    return out;
}

// Writes 32 random bytes as 64 lower-case hex digits, high half first, so the byte 0xAF becomes
// "af". With the 4-character prefix a token has 68 characters. authorised() requires the same
// prefix, so the two must change together.
std::string new_service_token() {
    const std::string raw = core::random_bytes(32);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "qmk_";
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Far above the largest request the program sends (30 citation texts, a
// batch of article requests, a version's row ids).
constexpr std::size_t kMaxRequestBytes = 1 << 20;
const Failure kTooLarge{413, "too_large", "请求体过大"};

// Judges the Content-Length header before the body is read. More than 9 digits counts as too large
// without conversion, so stoull can't overflow; 1048576 passes and 1048577 doesn't. A missing or
// non-numeric length gives false and is left to the server's own payload limit.
bool declared_too_large(const std::string& length) {
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return false;
    return length.size() > 9 || std::stoull(length) > kMaxRequestBytes;
}

// Holds what the request handlers share. They keep a plain pointer to this object, so it must stay
// at one address for as long as the server can run; the unique_ptr moved into LawService ensures
// that.
struct LawService::Impl {
    LawServiceOptions options;
    std::unique_ptr<httplib::Server> server;
    int port = 0;

    // Takes the text after "Bearer " (7 characters), checks its prefix and compares its digest
    // with the stored ones. The loop goes on after a match, so the position of a digest in the
    // list doesn't show in the time either. With no digests configured the answer is false.
    bool authorised(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Authorization");
        if (!header.starts_with("Bearer ")) return false;
        const std::string token = header.substr(7);
        if (!token.starts_with("qmk_")) return false;
        const std::string hex = core::sha256_hex(token);
        bool match = false;
        for (const auto& stored : options.token_digests) {
            // Every digest is compared whole, so the time taken tells nothing.
            unsigned diff = static_cast<unsigned>(hex.size() ^ stored.size());
            for (std::size_t i = 0; i < std::min(hex.size(), stored.size()); ++i) {
                diff |= static_cast<unsigned>(hex[i] ^ stored[i]);
            }
            match |= diff == 0;
        }
        return match;
    }

    // Opens the file for this request, or answers that the library is not there.
    std::expected<law_db::LawDbHandle, Failure> open_db() const {
        auto db = law_db::open_law_file(options.db_path);
        if (!db) return std::unexpected(Failure{503, "law_db_unavailable", "法条库文件打不开：" + db.error().message()});
        return std::move(*db);
    }

    // Handles both the single and the batch route. Cheap refusals come first (token, body, unknown
    // name), so the law file is opened only for a request that can be run. From there on, each
    // return has to close the handle first.
    void serve(const httplib::Request& req, httplib::Response& res, bool batch) {
        if (!authorised(req)) return reply_error(res, {401, "unauthorized", "令牌无效"});
        const std::string name = req.matches[1];
        auto body = core::parse_json(req.body);
        if (!body || !body->is_object()) return reply_error(res, {400, "invalid_input", "请求体不是 JSON 对象"});
        // Built on the first request and kept for the life of the process. The initialization of
        // local statics is thread-safe, and the tables are const afterwards, so handler threads
        // can share them.
        static const auto singles = operations();
        static const auto batches = batch_operations();
        const auto& table = batch ? batches : singles;
        auto op = table.find(name);
        if (op == table.end()) return reply_error(res, {404, "not_found", "没有这个接口"});
        auto db = open_db();
        if (!db) return reply_error(res, db.error());
        Json result;
        if (batch) {
            auto items = body->find("items");
            if (items == body->end() || !items->is_array()) {
                law_db::close_law_db(std::move(*db));
                return reply_error(res, {400, "invalid_input", "items 不是列表"});
            }
            // Results are added in the order of the items, one for each, so a client can match
            // them by position. A bad item yields an error entry and the rest still run.
            Json results = Json::array();
            for (const auto& item : *items) {
                results.push_back(item.is_object() ? batch_item(op->second(**db, item))
                                                   : batch_item(std::unexpected(Failure{400, "invalid_input", "批量项不是对象"})));
            }
            result = Json{{"results", std::move(results)}};
        } else {
            auto answer = op->second(**db, *body);
            if (!answer) {
                law_db::close_law_db(std::move(*db));
                return reply_error(res, answer.error());
            }
            result = std::move(*answer);
        }
        // Copied before the handle is moved into close_law_db, since it can't be read through db
        // after that. The answer thus names the version of the very file it came from.
        const auto version = (*db)->info.corpus_version;
        law_db::close_law_db(std::move(*db));
        reply_json(res, 200, Json{{"result", std::move(result)}, {"corpus_version", version ? Json(*version) : Json(nullptr)}});
    }
};

LawService::LawService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Only asks the server to stop. A thread that is inside run() must have been joined before the
// object is destroyed, because it still uses the server.
LawService::~LawService() { stop(); }

// Prepares the whole service without serving: it chooses http or https, registers the handlers and
// takes the port. Failures come back as text, and after success port() already gives the real port
// although run() hasn't been called.
std::expected<std::unique_ptr<LawService>, std::string> LawService::bind(LawServiceOptions options) {
    auto impl = std::make_unique<Impl>();
    // TLS is used only when both files are given. Otherwise tokens and answers would travel
    // unencrypted, so the host must be a loopback or local network address.
    const bool tls = options.cert_file && options.key_file;
    if (!tls && !is_lan_bind_host(options.host)) {
        return std::unexpected("http 只能在本机或内网 IP 上提供；其他地址请配置证书用 https（--cert / --key）");
    }
    if (tls) {
        impl->server = std::make_unique<httplib::SSLServer>(options.cert_file->c_str(), options.key_file->c_str());
        if (!impl->server->is_valid()) return std::unexpected(std::string("证书或私钥读不出来"));
    } else {
        impl->server = std::make_unique<httplib::Server>();
    }
    // The host check above reads options, so the move comes after it. From here on the handlers
    // and the binding below use the copy kept in impl.
    impl->options = std::move(options);
    Impl* self = impl.get();
    // Before any body is read: the token, then the declared size. A body
    // sent without a length is cut off at the same size by the server.
    impl->server->set_payload_max_length(kMaxRequestBytes);
    // Applies to POST alone, so /health stays open to callers without a token. The token is tested
    // before the size, so a stranger learns nothing but 401. Unhandled lets the request go on to
    // body reading and routing.
    impl->server->set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "POST") return httplib::Server::HandlerResponse::Unhandled;
        if (!self->authorised(req)) {
            reply_error(res, {401, "unauthorized", "令牌无效"});
        } else if (declared_too_large(req.get_header_value("Content-Length"))) {
            reply_error(res, kTooLarge);
        } else {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // The unread body must not be taken for the next request.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Gives the server's own cut-off of an oversized body the same JSON form as the early refusal.
    // Other error statuses are left untouched, so the bodies written by the handlers survive.
    impl->server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413) reply_error(res, kTooLarge);
    });
    // Tries to open the law file on each call, so ready describes the present state. The status is
    // 200 even when the file can't be opened: clients have to read ready, not the status.
    impl->server->Get("/health", [self](const httplib::Request&, httplib::Response& res) {
        auto db = self->open_db();
        Json health{{"protocol", kProtocol}, {"ready", db.has_value()}, {"corpus_version", nullptr}};
        if (db) {
            if ((*db)->info.corpus_version) health["corpus_version"] = *(*db)->info.corpus_version;
            law_db::close_law_db(std::move(*db));
        }
        reply_json(res, 200, health);
    });
    impl->server->Post(R"(/v1/law/batch/([a-z_]+))",
                       [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, true); });
    // Runs in two stages: the companion service ranks by meaning, and this service supplies the
    // text. The law file is opened after the proposals have arrived, so it isn't held open while
    // waiting for the other service.
    impl->server->Post("/v1/law/semantic/search", [self](const httplib::Request& req, httplib::Response& res) {
        if (!self->authorised(req)) return reply_error(res, {401, "unauthorized", "令牌无效"});
        if (!self->options.semantic_port) return reply_error(res, {503, "semantic_unavailable", "语义检索尚未启用"});
        auto body = core::parse_json(req.body);
        if (!body || !body->is_object()) return reply_error(res, {400, "invalid_input", "请求体不是 JSON 对象"});
        auto query = text(*body, "query");
        if (!query) return reply_error(res, bad_body(query.error()));
        const std::string trimmed(core::trim_unicode_whitespace(*query));
        if (trimmed.empty()) return reply_error(res, {400, "invalid_input", "query 不能为空"});
        auto limit = unsigned_of(*body, "limit", 10);
        if (!limit) return reply_error(res, bad_body(limit.error()));
        // Out-of-range limits are corrected rather than refused: 0 becomes 1 and 80 becomes 50,
        // the same range the semantic service uses. A missing limit is 10.
        const std::uint64_t k = std::clamp<std::uint64_t>(*limit, 1, 50);
        auto proposals = ask_semantic_service(*self->options.semantic_port, trimmed, k);
        if (!proposals) return reply_error(res, proposals.error());
        auto db = self->open_db();
        if (!db) return reply_error(res, db.error());
        // Each proposal is resolved here, by its identity, against the file
        // this service serves; what the file does not hold is counted.
        Json items = Json::array();
        std::uint64_t unresolved = 0;
        for (const Proposal& p : *proposals) {
            auto ref = law_db::parse_article_ref(core::trim_unicode_whitespace(p.article_number));
            // A label that can't be parsed counts as unresolved and the remaining proposals go on,
            // unlike a database error below, which ends the whole request.
            if (!ref) {
                ++unresolved;
                continue;
            }
            const std::string suffix = p.article_suffix.empty() ? ref->suffix : p.article_suffix;
            // The lambda carries its own copies of the handle, the proposal and the suffix, so it
            // doesn't refer to variables of this loop.
            auto hit = law_db::guarded_read(**db, [d = *db, p, number = ref->number, suffix] {
                return law_db::get_by_identity(*d, p.law_name, number, suffix, p.effective_date);
            });
            if (!hit) {
                law_db::close_law_db(std::move(*db));
                return reply_error(res, failure_of(hit.error()));
            }
            // The lookup worked but the law file has no such article, for example when the
            // semantic index was built from another corpus version. Those that are found keep the
            // order of the proposals.
            if (!*hit) {
                ++unresolved;
                continue;
            }
            items.push_back(law_db::law_service_result_json(*hit));
        }
        const auto version = (*db)->info.corpus_version;
        law_db::close_law_db(std::move(*db));
        reply_json(res, 200, Json{{"result", Json{{"items", std::move(items)}, {"unresolved", unresolved}}},
                                  {"corpus_version", version ? Json(*version) : Json(nullptr)}});
    });
    // The pattern must match the whole path and its group has no slash, so batch and semantic
    // paths can't land here. A bare /v1/law/batch does match, but is answered with 404 because no
    // operation has that name.
    impl->server->Post(R"(/v1/law/([a-z_]+))",
                       [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, false); });
    const std::string host = impl->options.host;
    // Port 0 asks the system for a free port, and the result is kept for port(). It is an int
    // because the library reports failure with a negative number; a fixed port is simply stored
    // once binding worked.
    if (impl->options.port == 0) {
        impl->port = impl->server->bind_to_any_port(host);
        if (impl->port <= 0) return std::unexpected("无法监听 " + host);
    } else {
        if (!impl->server->bind_to_port(host, impl->options.port)) return std::unexpected("无法监听该端口");
        impl->port = impl->options.port;
    }
    return std::unique_ptr<LawService>(new LawService(std::move(impl)));
}

std::uint16_t LawService::port() const { return static_cast<std::uint16_t>(impl_->port); }
// Blocks until stop() is called, and needs the port that bind() has already taken.
void LawService::run() { impl_->server->listen_after_bind(); }
void LawService::stop() {
    if (impl_ && impl_->server) impl_->server->stop();
}

}  // namespace qm::law_service
