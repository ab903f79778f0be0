/*
 * Registers the HTTP routes of the collaboration service and turns each request into a call on
 * CollabStore. A handler that runs before routing judges the body by the request head alone,
 * before any of it is read. The route then finds the caller from the Authorization header, takes
 * its arguments from path, query or JSON body, and sends the store's result or refusal back as
 * JSON. Sign-in skips the caller check, and a file download streams raw bytes on success. The
 * routes keep no state of their own and share the store by reference.
 */
#include "collab_http.h"

#include <charconv>
#include <fstream>
#include <regex>

#include "foundation/core/json.h"
#include "foundation/core/json_member.h"

namespace qm::firm_collab_server {

namespace {

// Success puts the result's members beside "ok" at the top level, so a result with id 7 goes out
// as an object holding ok true and id 7. The result must therefore be a JSON object, and a member
// of its own named "ok" would replace the true. A refusal brings its own HTTP status and goes
// under "error".
void reply(httplib::Response& res, const Result<Json>& result) {
    if (result) {
        Json out = Json::object();
        out["ok"] = true;
        for (auto it = result->begin(); it != result->end(); ++it) out[it.key()] = it.value();
        res.status = 200;
        res.set_content(out.dump(), "application/json; charset=utf-8");
        return;
    }
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = Json{{"code", result.error().code}, {"message", result.error().message}};
    res.status = result.error().status;
    res.set_content(out.dump(), "application/json; charset=utf-8");
}

// The same answer for a missing header and for a token the store does not accept, so clients
// handle both by signing in again.
Refusal unauthorized() { return Refusal{401, "not_logged_in", "登录已失效，请重新登录"}; }

// The scheme must match exactly, capital B and one space included; a missing header reads as empty
// and gives no caller. A request with a body is authenticated twice, once in admit_body and again
// in its route.
std::optional<Caller> caller_of(const httplib::Request& req, CollabStore& store) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!std::string_view(header).starts_with(kBearer)) return std::nullopt;
    return store.authenticate(std::string_view(header).substr(kBearer.size()));
}

// The whole text must be one number that fits 64 bits: "-3" gives -3, while "12a", "+5" and an
// empty text give nothing.
std::optional<std::int64_t> to_int(std::string_view text) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// JSON bodies through the project's reader: nesting is bounded, so a body
// of brackets costs no more than its bytes.
Result<Json> parse_body(const httplib::Request& req) {
    auto body = core::parse_json(req.body);
    // Valid JSON that is not an object, such as [1], is refused too, so the routes can look up
    // members without checking the type.
    if (!body || !body->is_object()) return std::unexpected(Refusal{400, "bad_request", "请求格式不对"});
    return std::move(*body);
}

// How many body bytes a request may bring, decided from its head before any
// of the body is read: the sign-in a few kilobytes, other JSON requests
// 1 MiB, a file upload 2 GiB; every body but the sign-in's only from a
// signed-in caller.
constexpr std::size_t kLoginBodyLimit = 8 * 1024;
constexpr std::size_t kJsonBodyLimit = std::size_t{1} << 20;
// The shift is done in size_t because 2 << 30 is 2147483648, one more than a 32-bit int can hold.
constexpr std::size_t kUploadBodyLimit = std::size_t{2} << 30;

// Must stay in step with the path of the Put route below: an upload this pattern misses would fall
// under the 1 MiB limit. The method is checked because the download shares the path.
bool is_upload(const httplib::Request& req) {
    static const std::regex route(R"(/api/projects/-?\d+/content)");
    return req.method == "PUT" && std::regex_match(req.path, route);
}

// The methods whose requests the HTTP library reads a body for.
bool expects_body(const httplib::Request& req) {
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE" ||
           req.method == "PRI";
}

// Unhandled lets the request go on to its route; Handled means the refusal is already written and
// no route runs. The size is checked before the caller, so an oversized body gets 413 whether or
// not the sender is signed in.
httplib::Server::HandlerResponse admit_body(const httplib::Request& req, httplib::Response& res, CollabStore& store) {
    using R = httplib::Server::HandlerResponse;
    const auto refuse = [&](Refusal r) {
        res.set_header("Connection", "close");
        reply(res, std::unexpected(std::move(r)));
        return R::Handled;
    };
    // A body must say its length: one sent until the client closes would be
    // read to the end whatever its size.
    if (req.has_header("Transfer-Encoding"))
        return refuse(Refusal{411, "length_required", "请求须注明 Content-Length"});
    if (!req.has_header("Content-Length")) {
        // A GET without a length passes, but a POST that has no body must still say
        // Content-Length: 0, as the leave route shows.
        if (!expects_body(req)) return R::Unhandled;
        return refuse(Refusal{411, "length_required", "请求须注明 Content-Length"});
    }
    const std::string header = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), length);
    // Anything but plain digits is refused, "-1" and "5x" included, and so is a number too large
    // for 64 bits, which gets 400 and not 413.
    if (ec != std::errc() || end != header.data() + header.size())
        return refuse(Refusal{400, "bad_request", "请求格式不对"});
    const bool login = req.path == "/api/login";
    const std::size_t limit = login ? kLoginBodyLimit : is_upload(req) ? kUploadBodyLimit : kJsonBodyLimit;
    // The limit itself is allowed: a JSON body of 1048576 bytes passes and one of 1048577 gets
    // 413.
    if (length > limit) return refuse(Refusal{413, "too_large", "请求内容过大"});
    // Only the sign-in takes a body from a caller not signed in.
    if (length > 0 && !login && !caller_of(req, store)) return refuse(unauthorized());
    return R::Unhandled;
}

// Routes that need a signed-in caller and take the project id from the path.
using ProjectHandler = std::function<Result<Json>(const Caller&, std::int64_t, const httplib::Request&)>;

// The route's pattern must have the project id as its first group. The handler is copied into the
// route while the store is only referenced. The wrapper settles who is asking and that the id is a
// number; whatever else depends on the caller is left to the handler.
httplib::Server::Handler with_project(CollabStore& store, ProjectHandler handler) {
    return [&store, handler](const httplib::Request& req, httplib::Response& res) {
        auto caller = caller_of(req, store);
        if (!caller) return reply(res, std::unexpected(unauthorized()));
        // The pattern admits only digits and a sign, so this fails just for numbers beyond 64
        // bits.
        auto id = to_int(req.matches[1].str());
        if (!id) return reply(res, std::unexpected(Refusal{400, "bad_request", "项目编号不对"}));
        reply(res, handler(*caller, *id, req));
    };
}

using CallerHandler = std::function<Result<Json>(const Caller&, const httplib::Request&)>;

// As with_project, for routes whose path names no project.
httplib::Server::Handler with_caller(CollabStore& store, CallerHandler handler) {
    return [&store, handler](const httplib::Request& req, httplib::Response& res) {
        auto caller = caller_of(req, store);
        if (!caller) return reply(res, std::unexpected(unauthorized()));
        reply(res, handler(*caller, req));
    };
}

}  // namespace

// The handlers keep a reference to `store`, so it must outlive the server. Call this before
// serving starts, since it changes route lists that the serving threads read.
void install_routes(httplib::Server& server, CollabStore& store) {
    // The front (collab_front.h) serves one request per connection, so a
    // refused body is never read, not even as the next request's head.
    server.set_payload_max_length(kUploadBodyLimit);
    // The library has one size cap for all routes, so the one above has to fit the largest upload;
    // the smaller limits for sign-in and JSON rest on this handler.
    server.set_pre_routing_handler(
        [&store](const httplib::Request& req, httplib::Response& res) { return admit_body(req, res, store); });
    server.Post("/api/login", [&store](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req);
        if (!body) return reply(res, std::unexpected(body.error()));
        reply(res, store.login(core::json_text_member_or(*body, "code"), core::json_text_member_or(*body, "device")));
    });
    // The return type is spelled out because the two returns have different types, and a lambda
    // cannot deduce a common one.
    server.Post("/api/rename", with_caller(store, [&store](const Caller& c, const httplib::Request& req) -> Result<Json> {
        auto body = parse_body(req);
        if (!body) return std::unexpected(body.error());
        return store.rename(c, core::json_text_member_or(*body, "display"));
    }));
    server.Get("/api/users", with_caller(store, [&store](const Caller&, const httplib::Request&) { return store.users(); }));
    server.Get("/api/projects",
               with_caller(store, [&store](const Caller& c, const httplib::Request&) { return store.projects(c); }));
    server.Post("/api/projects", with_caller(store, [&store](const Caller& c, const httplib::Request& req) -> Result<Json> {
        auto body = parse_body(req);
        if (!body) return std::unexpected(body.error());
        return store.create_project(c, core::json_text_member_or(*body, "name"));
    }));
    server.Get(R"(/api/projects/(-?\d+)/members)",
               with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request&) {
                   return store.members(c, p);
               }));
    server.Post(R"(/api/projects/(-?\d+)/members)",
                with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request& req) -> Result<Json> {
                    auto body = parse_body(req);
                    if (!body) return std::unexpected(body.error());
                    return store.add_member(c, p, core::json_text_member_or(*body, "login"));
                }));
    // Nothing is read from a body here; the caller and the project id are all the store needs.
    server.Post(R"(/api/projects/(-?\d+)/leave)",
                with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request&) {
                    return store.leave(c, p);
                }));
    server.Get(R"(/api/projects/(-?\d+)/files)",
               with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request&) {
                   return store.files(c, p);
               }));
    server.Get(R"(/api/projects/(-?\d+)/history)",
               with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request& req) {
                   // The file's path travels as a query parameter, so its slashes do not interfere
                   // with matching the route.
                   return store.history(c, p, req.get_param_value("path"));
               }));
    // The body is the file's raw bytes, not JSON, and it is held in memory whole while the store
    // takes it.
    server.Put(R"(/api/projects/(-?\d+)/content)",
               with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request& req) {
                   // A base that is missing or not a number counts as 0, so the store cannot tell
                   // these from an explicit 0.
                   const auto base = to_int(req.get_param_value("base")).value_or(0);
                   return store.upload(c, p, req.get_param_value("path"), base, req.get_param_value("note"),
                                       req.get_param_value("via_agent") == "1", req.body);
               }));
    // Does its own caller check in place of with_project, since that wrapper would send any
    // success as JSON.
    server.Get(R"(/api/projects/(-?\d+)/content)", [&store](const httplib::Request& req, httplib::Response& res) {
        auto caller = caller_of(req, store);
        if (!caller) return reply(res, std::unexpected(unauthorized()));
        auto id = to_int(req.matches[1].str());
        const auto version = to_int(req.get_param_value("version")).value_or(0);
        // An id beyond 64 bits is passed on as 0 here, where with_project would answer 400.
        auto blob = store.file_content(*caller, id.value_or(0), req.get_param_value("path"), version);
        if (!blob) return reply(res, std::unexpected(blob.error()));
        // Shared because the provider below runs after this handler has returned, and because it
        // is kept in a std::function, which must be copyable while a file stream is not.
        auto in = std::make_shared<std::ifstream>(*blob, std::ios::binary);
        std::error_code ec;
        const auto size = std::filesystem::file_size(*blob, ec);
        // Both checks come before the provider is set: once the status and length have gone out, a
        // 500 can no longer be sent.
        if (!*in || ec) return reply(res, std::unexpected(Refusal{500, "store_failed", "服务器读不出这个文件"}));
        // The library calls this repeatedly with the offset reached and the length still due. A
        // 600 KiB file goes out as 256, 256 and 88 KiB, so memory use stays at one buffer whatever
        // the file's size.
        res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                 [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     const auto n = in->gcount();
                                     // Reached when the file has become shorter than the size
                                     // already announced; false makes the library abandon the
                                     // answer, since the promised length cannot be met.
                                     if (n <= 0) return false;
                                     return sink.write(buf.data(), static_cast<std::size_t>(n));
                                 });
    });
    server.Post(R"(/api/projects/(-?\d+)/messages)",
                with_project(store, [&store](const Caller& c, std::int64_t p, const httplib::Request& req) -> Result<Json> {
                    auto body = parse_body(req);
                    if (!body) return std::unexpected(body.error());
                    // The whole object goes to the store, which picks out the fields of the
                    // message itself.
                    return store.send(c, p, *body);
                }));
    server.Get("/api/inbox", with_caller(store, [&store](const Caller& c, const httplib::Request& req) {
        std::optional<std::int64_t> project;
        // A project that is not a number gives the same empty value as none at all, so the store
        // sees no project filter in either case.
        if (req.has_param("project")) project = to_int(req.get_param_value("project"));
        const int limit = static_cast<int>(to_int(req.get_param_value("limit")).value_or(200));
        return store.inbox(c, project, limit, req.get_param_value("all") == "1");
    }));
    server.Post("/api/read", with_caller(store, [&store](const Caller& c, const httplib::Request& req) -> Result<Json> {
        auto body = parse_body(req);
        if (!body) return std::unexpected(body.error());
        // Without "ids" the store is given a JSON null; the type of the value is not checked here.
        return store.mark_read(c, body->value("ids", Json()));
    }));
}

}  // namespace qm::firm_collab_server
