// The main window: a GTK window around a WebKit view whose page comes from
// the quillmark:// scheme. The same scheme carries the page's commands
// (POST /ipc/<name>), checked against a per-run key that only our own pages
// receive; events reach the page as arguments of a fixed script.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/worker_pool.h"
#include "case/material_access/material_access.h"
#include "foundation/desktop/dialogs.h"
#include "foundation/desktop/main_loop.h"
#include "foundation/desktop/notifications.h"
#include "foundation/desktop/opener.h"
#include "foundation/settings/settings_store.h"
#include "foundation/commands/event_hub.h"
#include "app/shell/ipc_protocol.h"
#include "foundation/commands/path_grants.h"
#include "app/shell/web_assets.h"
#include "app/window/close_guard.h"
#include "app/window/window.h"
#include "app/window/window_internal.h"
#include "app/window/window_rules.h"

namespace qm::window {

namespace {

// Both flags are atomic, so they can be read or set from a thread other than GTK's without a lock.
// on_delete_event combines them when the window is closed: g_tray_ready only goes from false to
// true here, while g_quit_requested can be set either way.
std::atomic<bool> g_tray_ready{false};
std::atomic<bool> g_quit_requested{false};

}  // namespace

bool tray_ready() { return g_tray_ready; }

bool quit_requested() { return g_quit_requested; }
void set_quit_requested(bool value) { g_quit_requested = value; }

namespace detail {

void mark_tray_ready() { g_tray_ready = true; }

namespace {

constexpr const char* kScheme = "quillmark";
constexpr const char* kStartUri = "quillmark://localhost/";

// The script runs as a function body with name and payload as its parameters, so quotes or line
// breaks in a value cannot alter the code. The payload travels as JSON text and is parsed in the
// page: {"attemptId":3} arrives as detail.payload.attemptId equal to 3. Text that is not valid
// JSON would throw before any event is dispatched.
constexpr const char* kEventScript =
    "window.dispatchEvent(new CustomEvent('quillmark-event', "
    "{detail: {event: name, payload: JSON.parse(payload)}}));";

// One instance is allocated by create_main_window and kept for the rest of the run. Its window
// pointer is cleared when the widget is destroyed while the struct stays, so code that touches the
// widget has to check both g_main and window.
struct MainWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Shared by every window of the program: one scheme, one storage.
    WebKitWebContext* context = nullptr;
    // table and state are borrowed from the config. dispatch_pending dereferences both without a
    // check, so they must be set and must outlive the window and any command still being answered.
    const commands::CommandTable* table = nullptr;
    const commands::ManagedState* state = nullptr;
    // Injected into the page by build_web_view and compared with the headers of each POST. It has
    // to be filled before the first view is built, and later views get the same value.
    std::string key;
    // Zero means not subscribed; close_main_window_for_shutdown resets it so that a second call
    // does not unsubscribe again.
    std::uint64_t subscription = 0;
    // What a drag over the window offered, until it is dropped.
    GdkDragContext* drag_context = nullptr;
    // The URIs can arrive before the drop or after it. In the first case they wait here for
    // on_drag_drop; in the second, drop_pending makes on_drag_data_received act on them at once.
    // drag_context is only compared as a pointer to tell one drag from another, and is not
    // dereferenced.
    std::vector<std::string> drag_uris;
    bool drop_pending = false;
    // The page may call commands only once the program's setup is done and
    // the window shown; until then its commands are refused.
    bool serving = false;
};
// Null until create_main_window has built the view and the window, and not reset afterwards. It is
// a plain pointer, so other threads post their work to the GTK thread instead of reading it.
MainWindow* g_main = nullptr;

std::string reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 503: return "Service Unavailable";
        // Statuses not listed still get a usable phrase: 204 becomes "OK" and 500 becomes "Error".
        default: return status < 400 ? "OK" : "Error";
    }
}

// Answers a request from a body held in memory. The string is moved to the heap and lent to the
// GBytes, which deletes it when its last reference goes, so the body is not copied again and stays
// valid while WebKit reads the stream after this function has returned.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body) {
    auto* copy = new std::string(std::move(body));
    // The move must come before data() is taken: a short string keeps its characters inside the
    // object itself, so a pointer into the old object would not follow the move.
    GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_phrase(status).c_str());
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(shell::content_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, so they are not released below. The response,
    // stream and bytes are still ours and each drops one reference after the finish call.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_error(WebKitURISchemeRequest* request, int status, std::string_view text) {
    const auto r = shell::ipc_error_response(text, status);
    finish(request, r.status, r.content_type, r.body);
}

// Copies names and values, so the list stays usable independently of the request. Repeated headers
// stay as separate entries in their order, and a request without headers gives an empty list.
commands::CommandHeaders request_headers(WebKitURISchemeRequest* request) {
    commands::CommandHeaders out;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return out;
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
            static_cast<commands::CommandHeaders*>(data)->emplace_back(name, value);
        },
        &out);
    return out;
}

// Names match without regard to case, so "content-type" finds "Content-Type", and the first of
// several equal names wins. A missing header and one with an empty value both come back as an
// empty string, so callers cannot tell them apart.
std::string header_value(const commands::CommandHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
}

// A command whose body is still being read. The body is read without
// blocking, so a large upload never holds the window's thread.
struct PendingIpc {
    // The struct owns one reference to the request and one to the stream. Each pending command
    // ends in exactly one of dispatch_pending or fail_pending, which delete it; nothing may touch
    // the pointer after either call.
    WebKitURISchemeRequest* request = nullptr;
    GInputStream* stream = nullptr;
    shell::IpcHttpRequest ipc;
    GBytes* deferred = nullptr;  // a chunk waiting for a large-body permit
};

// Consumes pending. The request and the collected command are taken out before the delete, and the
// request's reference passes to the reply callback, which drops it only after finishing the answer
// on the GTK thread.
void dispatch_pending(PendingIpc* pending) {
    WebKitURISchemeRequest* request = pending->request;
    shell::IpcHttpRequest ipc = std::move(pending->ipc);
    if (pending->stream) g_object_unref(pending->stream);
    delete pending;
    if (!g_main) {
        finish_error(request, 404, "not found");
        g_object_unref(request);
        return;
    }
    // The answer may come from any thread; the request is finished on ours.
    shell::dispatch_ipc_request(*g_main->table, *g_main->state, std::move(ipc),
                                [request](shell::IpcHttpResponse response) {
                                    // Holding the answer through a shared pointer keeps the posted
                                    // lambda copyable without copying the body, and still lets the
                                    // body be moved out although the lambda's own captures are
                                    // const.
                                    auto shared = std::make_shared<shell::IpcHttpResponse>(std::move(response));
                                    desktop::post_to_gtk_thread([request, shared] {
                                        finish(request, shared->status, shared->content_type,
                                               std::move(shared->body));
                                        g_object_unref(request);
                                    });
                                });
}

// The other end of a pending command: answers with an error, then releases everything. The answer
// goes first, while the reference to the request is still held.
void fail_pending(PendingIpc* pending, int status, std::string_view text) {
    finish_error(pending->request, status, text);
    g_object_unref(pending->request);
    if (pending->stream) g_object_unref(pending->stream);
    delete pending;
}

void read_next_chunk(PendingIpc* pending);

// Adds a chunk to the body, or answers 413 once the body passes the limit.
// A body that becomes large needs one of the shared permits first; without
// one the chunk is kept and offered again shortly, so the window's thread
// never waits. False when the chunk was not taken (yet).
bool accept_chunk(PendingIpc* pending, GBytes* bytes);

// Timer callback for a chunk that had no permit. The chunk is taken out of deferred first, because
// accept_chunk may store it there again and start a fresh timer; this one is therefore removed in
// either case. When accept_chunk returns false, pending may already be deleted, so it is not
// touched again.
gboolean retry_chunk(gpointer data) {
    auto* pending = static_cast<PendingIpc*>(data);
    GBytes* bytes = std::exchange(pending->deferred, nullptr);
    if (accept_chunk(pending, bytes)) read_next_chunk(pending);
    return G_SOURCE_REMOVE;
}

// Takes over the caller's reference to bytes: it is released when the chunk is taken or refused,
// and parked in deferred when a permit is needed. Only a true result allows the next read.
bool accept_chunk(PendingIpc* pending, GBytes* bytes) {
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    switch (shell::add_ipc_body_chunk(pending->ipc, std::string_view(chunk, size))) {
        case shell::IpcBodyStep::Taken:
            g_bytes_unref(bytes);
            return true;
        case shell::IpcBodyStep::TooLarge:
            g_bytes_unref(bytes);
            fail_pending(pending, 413, shell::ipc_body_too_large_text());
            return false;
        case shell::IpcBodyStep::NeedPermit:
            // No further read is started while the chunk waits, so the body keeps its order and at
            // most one chunk is held back per request. The same chunk is offered again after about
            // 20 ms, as often as needed.
            pending->deferred = bytes;
            g_timeout_add(20, retry_chunk, pending);
            return false;
    }
    return false;
}

// Finishes one read and chooses the next step: a null result is a read error and answers 400, an
// empty chunk is the end of the body, and anything else is added before reading on.
void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingIpc*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes) {
        if (error) g_error_free(error);
        fail_pending(pending, 400, "读取请求内容失败");
        return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Only a zero-length read marks the end. A chunk shorter than requested is normal in the
    // middle of a body and must not be taken for the last one.
    if (size == 0) {
        g_bytes_unref(bytes);
        dispatch_pending(pending);
        return;
    }
    if (accept_chunk(pending, bytes)) read_next_chunk(pending);
}

void read_next_chunk(PendingIpc* pending) {
    // 256 KiB is the most one read returns, so a 1 MiB body takes at least four reads plus the
    // empty one that ends it. The stream allows one outstanding operation at a time, which is why
    // the next read starts only after the previous chunk was accepted.
    g_input_stream_read_bytes_async(pending->stream, 256 * 1024, G_PRIORITY_DEFAULT, nullptr, on_chunk, pending);
}

// An original the page was allowed to show: read from its checked
// descriptor on a pool thread, answered on ours, with range requests so a
// large PDF is fetched in pieces.
void serve_allowed_original(WebKitURISchemeRequest* request, const std::string& path, const std::string& method) {
    // The pool job below captures this raw pointer, so the managed state has to outlive every
    // original still being served.
    auto* allowed = g_main && g_main->state ? g_main->state->get<material_access::AllowedOriginals>() : nullptr;
    if (!allowed) {
        finish_error(request, 404, "not found");
        return;
    }
    std::optional<std::string> range;
    const std::string value = header_value(request_headers(request), "range");
    if (!value.empty()) range = value;
    // This reference keeps the request alive across both thread changes, from here to the pool and
    // back; the posted lambda drops it as its last step.
    g_object_ref(request);
    // The lambda owns copies of path, method and range, so the string view built from the range
    // stays valid during serve. No WebKit object is used on the pool thread; the answer is put
    // together only after the hop back.
    core::WorkerPool::shared().spawn([request, allowed, path, method, range] {
        auto response = std::make_shared<material_access::AllowedOriginals::Response>(
            allowed->serve(path, method, range ? std::optional<std::string_view>(*range) : std::nullopt));
        desktop::post_to_gtk_thread([request, response] {
            GBytes* bytes = nullptr;
            GInputStream* stream = nullptr;
            gint64 length = 0;
            // An answer carries either a descriptor or a body in memory. For a descriptor,
            // release() gives up ownership and TRUE makes the new stream close it, so it is closed
            // once. bytes stays null on that path, hence the check before it is released below.
            if (response->stream) {
                // A large original is read by WebKit straight from its descriptor.
                stream = g_unix_input_stream_new(response->stream->release(), TRUE);
                length = static_cast<gint64>(response->stream_length);
            } else {
                auto* copy = new std::string(std::move(response->body));
                bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
                stream = g_memory_input_stream_new_from_bytes(bytes);
                length = static_cast<gint64>(g_bytes_get_size(bytes));
            }
            WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
            webkit_uri_scheme_response_set_status(r, static_cast<guint>(response->status),
                                                  reason_phrase(response->status).c_str());
            webkit_uri_scheme_response_set_content_type(r, response->content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
            soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
            soup_message_headers_append(headers, "Cache-Control", "no-store");
            for (const auto& [name, v] : response->headers) {
                // The length was already given to WebKit together with the stream, so this header
                // is left out while others, such as a range description, pass through.
                if (name != "Content-Length") soup_message_headers_append(headers, name.c_str(), v.c_str());
            }
            webkit_uri_scheme_response_set_http_headers(r, headers);
            webkit_uri_scheme_request_finish_with_response(request, r);
            // Whole answers and refusals are noted (not the grant's address);
            // the many pieces of a ranged read are not.
            if (response->status != 206) {
                base::append_diagnostic_log_line(fmt::format("[window] material original status={} length={}",
                                                             response->status, length));
            }
            g_object_unref(r);
            g_object_unref(stream);
            if (bytes) g_bytes_unref(bytes);
            g_object_unref(request);
        });
    });
}

// Routes everything the pages load or call. The order of the checks decides the status: a foreign
// host gets 404 first, GET and HEAD are settled before the key is looked at, and a POST must have
// a known command path, then the key, then a started program.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The encoded-path flag keeps percent escapes as they are, so "/a%2Fb" is not turned into
    // "/a/b" before the path is matched. An address that cannot be parsed leaves the host empty
    // and ends in the 404 below.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    const std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    const std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (host != "localhost") {
        finish_error(request, 404, "not found");
        return;
    }
    const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = method_raw ? method_raw : "GET";

    // Has to come before the asset lookup, which handles the remaining GET and HEAD paths and
    // would answer 404 for a path it does not know.
    if ((method == "GET" || method == "HEAD") &&
        path.starts_with(material_access::AllowedOriginals::kRoutePrefix)) {
        serve_allowed_original(request, path, method);
        return;
    }
    if (method == "GET" || method == "HEAD") {
        auto asset = shell::find_web_asset(path);
        if (!asset) {
            finish_error(request, 404, "not found");
            return;
        }
        // HEAD gets the same status and content type as GET, with an empty body.
        finish(request, 200, asset->content_type, method == "HEAD" ? std::string() : std::move(asset->body));
        return;
    }
    if (method != "POST") {
        finish_error(request, 405, "method not allowed");
        return;
    }
    auto command = ipc_command_from_path(path);
    if (!command || !g_main) {
        finish_error(request, 404, "not found");
        return;
    }
    const commands::CommandHeaders headers = request_headers(request);
    // Checked before the body is read and before the startup check: during startup a call with a
    // wrong key gets 403, while one with the right key gets 503.
    if (!invoke_key_matches(headers, g_main->key)) {
        finish_error(request, 403, "调用凭据无效");
        return;
    }
    if (!g_main->serving) {
        finish_error(request, 503, "卷宗台尚未启动完成");
        return;
    }
    auto* pending = new PendingIpc();
    // The handler returns long before the answer is ready, so the pending command needs its own
    // reference to the request.
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    pending->ipc.command = std::move(*command);
    pending->ipc.content_type = header_value(headers, "content-type");
    pending->ipc.headers = window_call_headers(headers);
    // Commands that only the main window may use look at who is calling.
    pending->ipc.window_label = detail::window_label_of_view(webkit_uri_scheme_request_get_web_view(request));
    pending->stream = webkit_uri_scheme_request_get_http_body(request);
    // A POST without a body has no stream to read and is dispatched at once with an empty body.
    if (!pending->stream) {
        dispatch_pending(pending);
        return;
    }
    read_next_chunk(pending);
}

// Calls the fixed script in one view and does not wait for it. It must run on the GTK thread, and
// a null view is ignored.
void send_event_to(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
    if (!view) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(
        view, kEventScript, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            // A page that is still loading misses the event; nothing to do.
            if (error) g_error_free(error);
        },
        nullptr);
}

// Reaches only the main window's page, and drops the event when there is no main window. Views of
// other windows are served through send_page_event.
void send_event(const std::string& name, const std::string& payload_json) {
    if (g_main) send_event_to(g_main->view, name, payload_json);
}

// Decides only navigations and requests for a new window; returning FALSE for other decisions
// leaves them to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("quillmark://localhost/")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Links leave the window for the user's browser; the window only ever
    // shows our own pages.
    webkit_policy_decision_ignore(decision);
    // The user gesture is required so that a script or redirect in the page cannot start the
    // browser by itself. A failed launch is only logged, since the navigation has already been
    // ignored.
    if (webkit_navigation_action_is_user_gesture(action) && desktop::is_openable_url(uri)) {
        if (auto opened = desktop::open_url(uri); !opened) {
            base::append_diagnostic_log_line(fmt::format("[window] open link failed error={}", opened.error()));
        }
    }
    return TRUE;
}

void handle_drop(const std::vector<std::string>& uris) {
    const auto paths = local_paths_from_uris(uris);
    if (paths.empty()) return;
    // Read access is granted before the event goes out, because the page may answer the event at
    // once with a command on these paths. If none of the URIs gives a local path, no event is
    // sent.
    for (const auto& p : paths) commands::path_grants().grant_read(p);
    commands::event_hub().emit(kDragDropEvent, drag_drop_payload(paths));
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer) {
    if (!g_main) return;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> list;
    for (gchar** p = uris; *p; ++p) list.emplace_back(*p);
    g_strfreev(uris);
    // The drop came first and was waiting for this data. The state is cleared before the drop is
    // handled, so a second delivery for the same drag is not treated as another drop.
    if (g_main->drop_pending && g_main->drag_context == context) {
        g_main->drop_pending = false;
        g_main->drag_context = nullptr;
        handle_drop(list);
        return;
    }
    // No drop yet, only a drag passing over: the list is remembered and replaces that of any
    // earlier drag.
    g_main->drag_context = context;
    g_main->drag_uris = std::move(list);
}

// Runs before the view's own handler, which still gives the page its drop.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer) {
    if (!g_main) return FALSE;
    // The URIs count only if they came from this same drag; leftovers of an abandoned one have
    // another context and take the other branch, which waits for fresh data.
    if (g_main->drag_context == context && !g_main->drag_uris.empty()) {
        auto uris = std::move(g_main->drag_uris);
        g_main->drag_uris.clear();
        g_main->drag_context = nullptr;
        handle_drop(uris);
    } else {
        // The data arrives after the drop.
        g_main->drop_pending = true;
        g_main->drag_context = context;
    }
    // FALSE in both cases lets the view's own handler run after this one.
    return FALSE;
}

// Returns TRUE on both paths, so GTK does not destroy the window by itself: it is either hidden or
// left for the close guard to settle.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
    if (should_hide_to_tray(tray_ready(), settings::close_to_tray_enabled(), quit_requested())) {
        // A pending close attempt is forgotten: the window only hides.
        app_close_guard().clear();
        gtk_widget_hide(widget);
        // Runs off the GTK thread, because the notice may call the notification service and,
        // failing that, put up a message box.
        std::thread([] { show_tray_hint_notice(); }).detach();
        return TRUE;
    }
    // The window stays until the guard decides: the page is asked and may
    // veto; without an answer the shutdown takes the window down.
    CloseGuardHooks hooks;
    // The event travels through the hub and the subscription made in create_main_window to reach
    // the page, carrying the attempt's id. Neither hook captures anything, so they do not depend
    // on this call's locals.
    hooks.notify_page = [](std::uint64_t id) {
        commands::event_hub().emit(kCloseRequestedEvent, core::Json{{"attemptId", id}});
    };
    hooks.begin_shutdown = [] { begin_app_shutdown(); };
    start_app_close_guard(app_close_guard(), hooks);
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
    // Cleared before the shutdown starts, so that later calls, such as the hide in
    // close_main_window_for_shutdown, do not touch a destroyed widget.
    if (g_main) g_main->window = nullptr;
    begin_app_shutdown();
}

// A page whose web process died (a crash, the memory limit) is loaded again,
// a few times at most, so the window is not left blank for the rest of the run.
constexpr int kMaxPageRecoveries = 3;

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    // The program ended this process itself, so a reload would undo that.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory_limit" : "crashed";
    // The count is kept on the view, so each view has its own allowance; data that was not set yet
    // reads as zero. Counts 0, 1 and 2 lead to a reload, and the fourth ending is only logged. The
    // count is not reset after a successful reload.
    const int done = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "quillmark-recoveries"));
    if (done >= kMaxPageRecoveries) {
        base::append_diagnostic_log_line(fmt::format("[window] web process ended reason={} reloads_exhausted", why));
        return;
    }
    g_object_set_data(G_OBJECT(view), "quillmark-recoveries", GINT_TO_POINTER(done + 1));
    base::append_diagnostic_log_line(fmt::format("[window] web process ended reason={} reloading", why));
    webkit_web_view_reload(view);
}

// A first load of our own page that was cancelled or interrupted with
// nothing taking its place (seen under load on a fresh start) would leave the
// window blank for the rest of the run: it is started again, a few times at most.
constexpr int kMaxCancelledReloads = 3;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // The mark stays for the view's lifetime, so the retries for cancelled loads apply only until
    // the first page has been committed.
    if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), "quillmark-committed", GINT_TO_POINTER(1));
}

gboolean retry_cancelled_load(gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    const bool committed = g_object_get_data(G_OBJECT(view), "quillmark-committed") != nullptr;
    // Looks again after the delay: if a page has been committed or another load is running by now,
    // something did take the cancelled load's place and loading again would interrupt it.
    if (!committed && !webkit_web_view_is_loading(view)) {
        const char* pending = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "quillmark-retry-uri"));
        if (pending) {
            base::append_diagnostic_log_line(fmt::format("[window] page load cancelled uri={} loading again", pending));
            webkit_web_view_load_uri(view, pending);
        }
    }
    // Drops the reference taken when the timer was set, whether or not a load was started.
    g_object_unref(view);
    return G_SOURCE_REMOVE;
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    base::append_diagnostic_log_line(fmt::format("[window] page load failed uri={} error={}", uri ? uri : "",
                                                 error && error->message ? error->message : ""));
    // A load interrupted by a policy decision counts as cancelled too; other errors are logged but
    // not retried.
    const bool cancelled =
        error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                  g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
    const std::string failed = uri ? uri : "";
    if (cancelled && failed.starts_with("quillmark://localhost/") &&
        g_object_get_data(G_OBJECT(view), "quillmark-committed") == nullptr) {
        // Counts 0, 1 and 2 each schedule one more try, so a fourth cancelled load is left as it
        // is.
        const int done = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "quillmark-cancelled-reloads"));
        if (done < kMaxCancelledReloads) {
            g_object_set_data(G_OBJECT(view), "quillmark-cancelled-reloads", GINT_TO_POINTER(done + 1));
            // The view owns this copy of the address and frees it when it is replaced or the view
            // goes away; the signal's own string need not last until the timer fires.
            g_object_set_data_full(G_OBJECT(view), "quillmark-retry-uri", g_strdup(failed.c_str()), g_free);
            // The added reference keeps the view valid until the timer runs. The 300 ms give a
            // replacing load time to show itself.
            g_timeout_add(300, retry_cancelled_load, g_object_ref(view));
        }
    }
    return FALSE;
}

// A view on `context` whose pages get the run's key and stay on our scheme.
WebKitWebView* build_web_view(WebKitWebContext* context, const std::string& key) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = invoke_key_script(key);
    // The key script runs only on addresses matching this pattern and only in the top frame, so an
    // embedded frame does not get it. It is injected at document start, before the page's own
    // scripts could need the key.
    const gchar* allow[] = {"quillmark://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // Both properties can be set only at construction, so they are passed here. The view holds its
    // own reference to the content manager, and is itself returned as a new widget for the caller
    // to put into a container.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The pages are forms, lists and documents, painted well enough on the
    // processor. The GL compositor would hold its layers' textures and, on a
    // machine without a usable graphics driver, a software GL with its
    // compiled shaders in the page's process for as long as the window is
    // open: about 100 MB more at rest, and slower to a first paint.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Connected here rather than in create_main_window, so views made by new_app_web_view follow
    // the same navigation and recovery rules.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    return view;
}

}  // namespace

// Gives another window a view with the main window's context and key, so its pages can load from
// the scheme and call commands. Null until the main window has been created.
WebKitWebView* new_app_web_view() {
    if (!g_main || !g_main->context) return nullptr;
    return build_web_view(g_main->context, g_main->key);
}

void send_page_event(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
    send_event_to(view, name, payload_json);
}

std::string main_window_uri() {
    if (!g_main || !g_main->view) return {};
    const char* uri = webkit_web_view_get_uri(g_main->view);
    // WebKit returns null when no address is set, and a std::string must not be built from null.
    return uri ? uri : "";
}

// Identifies the caller by comparing view pointers, not by anything the page sends. Whatever is
// not the main view is looked up among the sticky notes.
std::string window_label_of_view(WebKitWebView* view) {
    if (view != nullptr && g_main && g_main->view == view) return std::string(commands::kMainWindowLabel);
    return sticky_note_label_of_view(view);
}

// A second call succeeds without doing anything and ignores its config. The order matters: the key
// before the view that injects it, the scheme before the first load, and g_main before the
// handlers that read it can run.
std::expected<void, std::string> create_main_window(const MainWindowConfig& config) {
    if (g_main) return {};
    auto* main = new MainWindow();
    main->table = config.table;
    main->state = config.state;
    main->key = make_invoke_key();

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", config.web_data_dir.c_str(), "base-cache-directory", config.web_cache_dir.c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    main->context = context;  // kept for the program's other windows
    main->view = build_web_view(context, main->key);

    // With an application object the window is tied to it and keeps it running; without one a
    // plain top-level window is made.
    main->window = config.app ? gtk_application_window_new(config.app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(main->window), 1280, 800);
    gtk_widget_set_name(main->window, "main");
    gtk_container_add(GTK_CONTAINER(main->window), GTK_WIDGET(main->view));

    g_signal_connect(main->view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
    g_signal_connect(main->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(main->window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
    g_signal_connect(main->window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_main = main;

    // The callback may run on whichever thread emits the event, so it touches neither g_main nor
    // the view. It copies the name and the serialized payload, since both are references, and
    // posts them to the GTK thread.
    main->subscription = commands::event_hub().subscribe([](const std::string& name, const core::Json& payload) {
        // The dump is compact, and the replace handler substitutes invalid UTF-8 instead of
        // throwing, so one bad string, such as an odd file name, does not lose the event.
        auto text = std::make_shared<std::pair<std::string, std::string>>(
            name, payload.dump(-1, ' ', false, core::Json::error_handler_t::replace));
        desktop::post_to_gtk_thread([text] { send_event(text->first, text->second); });
    });

    // Loading starts while the window is still hidden. Until show_main_window is called the page
    // can fetch its assets, but its commands get 503.
    webkit_web_view_load_uri(main->view, kStartUri);
    return {};
}

void show_main_window() {
    if (!g_main || !g_main->window) return;
    // Set before the window appears, so the first click does not meet a refusal. It is not set
    // back to false later.
    g_main->serving = true;
    gtk_widget_show_all(g_main->window);
    gtk_window_present(GTK_WINDOW(g_main->window));
}

// Stays true after the window is destroyed, because g_main is kept; main_gtk_window_any tells
// whether the widget still exists.
bool has_main_window() { return g_main != nullptr; }

GtkWindow* main_gtk_window_any() { return g_main && g_main->window ? GTK_WINDOW(g_main->window) : nullptr; }

// Gives null while the window is hidden, for example in the tray; main_gtk_window_any returns it
// in that state too.
GtkWindow* main_gtk_window() {
    return g_main && g_main->window && gtk_widget_get_visible(g_main->window) ? GTK_WINDOW(g_main->window) : nullptr;
}

void focus_main_window() {
    if (!g_main || !g_main->window) return;
    // The three calls cover three states: show brings back a hidden window, deiconify a minimized
    // one, and present raises one that lies behind others.
    gtk_widget_show(g_main->window);
    gtk_window_deiconify(GTK_WINDOW(g_main->window));
    gtk_window_present(GTK_WINDOW(g_main->window));
}

void request_app_quit() {
    // Must be set before the close below, because on_delete_event reads it to choose between
    // hiding to the tray and the close guard. Bringing the window to the front first lets the user
    // see any question the page asks.
    set_quit_requested(true);
    focus_main_window();
    if (!g_main || !g_main->window) {
        begin_app_shutdown();
        return;
    }
    // Raises the same delete-event as the window's close button, so a quit also passes the guard
    // and the page can still veto it.
    gtk_window_close(GTK_WINDOW(g_main->window));
}

// May be called more than once. Unsubscribing first stops new events from being posted to the
// page. The window is hidden, not destroyed, so on_destroy does not start the shutdown again from
// here.
void close_main_window_for_shutdown() {
    if (!g_main) return;
    if (g_main->subscription) commands::event_hub().unsubscribe(g_main->subscription);
    g_main->subscription = 0;
    if (g_main->window) gtk_widget_hide(g_main->window);
}

void show_tray_hint_notice() {
    // The hint is recorded as shown before it is displayed, so repeated closes do not repeat it. A
    // failed write and a hint already shown both end here quietly.
    auto first = settings::mark_tray_hint_shown();
    if (!first || !*first) return;
    constexpr const char* kTitle = "卷宗台";
    constexpr const char* kText = "卷宗台仍在后台运行，右键托盘图标可退出。";
    if (desktop::show_notification(kTitle, kText)) return;
    // No notification service answered: the message box says it instead.
    desktop::show_message_box(desktop::MessageLevel::Info, kTitle, kText, desktop::MessageButtons::Ok);
}

}  // namespace detail

}  // namespace qm::window
