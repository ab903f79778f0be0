/*
 * Drives one remote page through DevTools protocol commands: it opens the page, reads its
 * accessibility tree into an observation and carries out the actions on it. open_remote_page has
 * to come first, because it stores the protocol session id that the later commands are addressed
 * to. observe_page hands out element references and records them in the page state together with
 * the current epoch; click_action and type_action accept a reference only while that epoch still
 * holds. A click sends no mouse event: it reads the link or form in an isolated world, works out
 * the URL it would load, checks that URL and navigates there. Apart from the screenshot, the
 * actions finish with a new observation, which also verifies that the page is still on the
 * session's host.
 */
#include "tools/cloud_browser/page.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "foundation/core/http.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::cloud_browser {

namespace {

using Kind = CloudBrowserSessionError::Kind;
using std::chrono::milliseconds;

constexpr milliseconds kCommandLimit{5'000};
constexpr milliseconds kTreeLimit{10'000};
constexpr milliseconds kScreenshotLimit{10'000};
// Bounds the wait for the DOM content event after a navigation or reload, not the command that
// starts it.
constexpr milliseconds kLoadLimit{30'000};
constexpr std::string_view kWorldName = "quillmark-cloud-browser-readonly-v1";

std::unexpected<CloudBrowserSessionError> fail(Kind k) { return std::unexpected(session_error(k)); }

// Sends one command and waits for its answer. A failed send, whatever its cause, comes back as
// browser_unavailable, a kind that ends the session. with_session is false for the Target
// commands, which go to the browser itself before a page session exists.
std::expected<Json, CloudBrowserSessionError> page_command(PageContext& c, std::string_view method, const Json& params,
                                                           milliseconds limit = kCommandLimit, bool with_session = true) {
    auto r = c.page.transport->send_command(method, params,
                                            with_session ? std::optional<std::string>(c.page.cdp_session_id) : std::nullopt,
                                            limit, c.cancel);
    if (!r) return fail(Kind::browser_unavailable);
    return std::move(*r);
}

// Stops at 4294967295 instead of wrapping to 0, where references from early epochs could match
// again.
void advance_epoch(RemotePageState& page) {
    if (page.epoch < std::numeric_limits<std::uint32_t>::max()) ++page.epoch;
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: "a" (61) advances 1, "é" (C3 A9)
        // advances 2 and "密" (E5 AF 86) advances 3, so the cut never falls inside a character.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    // A sequence broken off at the end of the text can push i past the size, hence the clamp.
    return std::string(text.substr(0, std::min(i, text.size())));
}

// Only ASCII letters change case; Chinese names pass through as they are, so the name lists below
// hold lower-case English and plain Chinese.
std::string normalized_name(std::string_view name) { return ascii_lower(core::trim_unicode_whitespace(name)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The JSON library keeps signed and unsigned integers as separate kinds, so both are tried. A
// negative number, a fraction or a float such as 1.0 yields nullopt, as does text.
std::optional<std::uint64_t> non_negative(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Encodes byte by byte in the form-urlencoded manner: "a b" becomes "a+b" and "é" becomes
// "%C3%A9".
void form_encode(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
        // The unsigned cast matters for the table lookup below: a plain char may be negative for
        // bytes from 0x80 up, and would then index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out.push_back(ch);
        else if (c == ' ')
            out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// Reads the element it runs on through the standard prototypes of its own
// (isolated) world, so nothing the page defined can answer in its place.
constexpr std::string_view kInspectionFunction = R"JS(function (documentUrl) {
  const EP = Element.prototype;
  const get = (proto, name, obj) => { const d = Object.getOwnPropertyDescriptor(proto, name); return d && d.get ? d.get.call(obj) : undefined; };
  const attr = (el, name) => EP.getAttribute.call(el, name);
  const tag = get(EP, 'tagName', this);
  if (typeof tag !== 'string') return { invalid: 'missing_tag' };
  if (tag === 'A') {
    const href = get(HTMLAnchorElement.prototype, 'href', this);
    if (typeof href !== 'string' || href === '') return { tag, invalid: 'missing_href' };
    return { tag, href };
  }
  if (tag !== 'BUTTON' && tag !== 'INPUT') return { tag, invalid: 'unsupported_submitter' };
  const P = tag === 'BUTTON' ? HTMLButtonElement.prototype : HTMLInputElement.prototype;
  const type = get(P, 'type', this);
  const disabled = get(P, 'disabled', this);
  if (type !== 'submit' || disabled !== false) return { tag, invalid: 'unsafe_submitter' };
  const form = get(P, 'form', this);
  if (!form) return { tag, invalid: 'missing_form' };
  const controls = get(HTMLFormElement.prototype, 'elements', form);
  if (!controls) return { tag, invalid: 'missing_controls' };
  const entries = [];
  const count = get(HTMLCollection.prototype, 'length', controls);
  for (let i = 0; i < count; i++) {
    if (entries.length >= 200) return { tag, invalid: 'too_many_controls' };
    const el = HTMLCollection.prototype.item.call(controls, i);
    if (!el || el === this) continue;
    const t = get(EP, 'tagName', el);
    if (t === 'BUTTON') continue;
    if (t === 'INPUT') {
      const IP = HTMLInputElement.prototype;
      const it = get(IP, 'type', el), name = get(IP, 'name', el), off = get(IP, 'disabled', el);
      if (typeof name !== 'string' || name === '' || off) continue;
      if (it === 'password' || it === 'file') return { tag, invalid: 'sensitive_control' };
      if (it === 'submit' || it === 'button' || it === 'reset' || it === 'image') continue;
      if (!['hidden', 'text', 'search', 'checkbox', 'radio'].includes(it)) return { tag, invalid: 'unsupported_input' };
      if ((it === 'checkbox' || it === 'radio') && !get(IP, 'checked', el)) continue;
      const v = get(IP, 'value', el);
      if (name.length > 256 || typeof v !== 'string' || v.length > 2048) return { tag, invalid: 'entry_too_large' };
      entries.push([name, v]);
      continue;
    }
    if (t === 'SELECT') {
      const SP = HTMLSelectElement.prototype;
      const name = get(SP, 'name', el), off = get(SP, 'disabled', el);
      if (typeof name !== 'string' || name === '' || off) continue;
      if (name.length > 256) return { tag, invalid: 'entry_too_large' };
      if (get(SP, 'multiple', el)) {
        const options = get(SP, 'options', el);
        if (!options) return { tag, invalid: 'missing_options' };
        const n = get(HTMLOptionsCollection.prototype, 'length', options);
        for (let j = 0; j < n; j++) {
          const o = HTMLCollection.prototype.item.call(options, j);
          if (!o || !get(HTMLOptionElement.prototype, 'selected', o)) continue;
          const v = get(HTMLOptionElement.prototype, 'value', o);
          if (typeof v !== 'string' || v.length > 2048) return { tag, invalid: 'entry_too_large' };
          entries.push([name, v]);
        }
      } else {
        const v = get(SP, 'value', el);
        if (typeof v !== 'string' || v.length > 2048) return { tag, invalid: 'entry_too_large' };
        entries.push([name, v]);
      }
      continue;
    }
    return { tag, invalid: 'unsupported_control' };
  }
  const own = get(P, 'name', this);
  if (typeof own === 'string' && own !== '') {
    const v = get(P, 'value', this);
    if (own.length > 256 || typeof v !== 'string' || v.length > 2048) return { tag, invalid: 'entry_too_large' };
    entries.push([own, v]);
  }
  const method = attr(form, 'method'), action = attr(form, 'action');
  return { tag, type, documentUrl, formMethod: method === null ? 'get' : method,
           formAction: action === null ? documentUrl : action,
           submitterFormMethod: attr(this, 'formmethod'), submitterFormAction: attr(this, 'formaction'), entries };
})JS";

// Sets the input's value through the standard setter; no focus, key, input
// or change event.
constexpr std::string_view kWriteFunction = R"JS(function (text, replace) {
  if (typeof text !== 'string' || typeof replace !== 'boolean') return { ok: false };
  const d = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  if (!d || !d.get || !d.set) return { ok: false };
  const current = d.get.call(this);
  if (typeof current !== 'string') return { ok: false };
  d.set.call(this, replace ? text : current + text);
  return { ok: true };
})JS";

// What the element scripts need from the main frame: its URL in parsed form, used as the base for
// form actions, and the context in which nodes are resolved.
struct ReadonlyWorld {
    std::string document_url;
    std::uint64_t execution_context_id = 0;
};

// Looks up the main frame, confirms its host and only then creates an isolated world in it. Such a
// world shares the DOM with the page but has its own JavaScript globals and prototypes, which the
// scripts above depend on.
std::expected<ReadonlyWorld, CloudBrowserSessionError> create_readonly_world(PageContext& c) {
    auto tree = page_command(c, "Page.getFrameTree", Json::object());
    if (!tree) return std::unexpected(tree.error());
    const Json* ft = core::json_member(*tree, "frameTree");
    const Json* frame = ft ? core::json_member(*ft, "frame") : nullptr;
    if (!frame) return fail(Kind::browser_unavailable);
    const Json* id = core::json_member(*frame, "id");
    const Json* url = core::json_member(*frame, "url");
    // Without an id and a URL the frame cannot be shown to be on the session's host, so this
    // counts as having left it.
    if (!id || !id->is_string() || !url || !url->is_string()) return fail(Kind::page_off_host);
    auto parsed = core::parse_web_url(url->get<std::string>());
    if (!parsed || !url_host_matches(url->get<std::string>(), c.page.bound_host)) return fail(Kind::page_off_host);
    // "grantUniveralAccess" is how the protocol itself spells this parameter; correcting the
    // spelling would send a name the browser does not know.
    auto world = page_command(c, "Page.createIsolatedWorld",
                              Json{{"frameId", *id}, {"worldName", kWorldName}, {"grantUniveralAccess", false}});
    if (!world) return std::unexpected(world.error());
    const Json* ctx = core::json_member(*world, "executionContextId");
    auto ctx_id = ctx ? non_negative(*ctx) : std::nullopt;
    if (!ctx_id) return fail(Kind::browser_unavailable);
    return ReadonlyWorld{parsed->text(), *ctx_id};
}

// Turns a DOM node id into an object handle that belongs to the given context.
// Runtime.callFunctionOn runs in the context of the object it is given, so this step is what puts
// the scripts into the isolated world.
std::expected<std::string, CloudBrowserSessionError> resolve_object(PageContext& c, std::uint64_t backend_node_id,
                                                                    std::uint64_t context_id) {
    auto r = page_command(c, "DOM.resolveNode",
                          Json{{"backendNodeId", backend_node_id}, {"executionContextId", context_id}});
    if (!r) return std::unexpected(r.error());
    const Json* object = core::json_member(*r, "object");
    const Json* id = object ? core::json_member(*object, "objectId") : nullptr;
    if (!id || !id->is_string()) return fail(Kind::browser_unavailable);
    return id->get<std::string>();
}

}  // namespace

Json observation_json(const PageObservation& o) {
    Json nodes = Json::array();
    for (const auto& n : o.nodes) {
        Json node = Json::object();
        node["reference"] = n.reference;
        node["role"] = n.role;
        node["name"] = n.name;
        // The key is present even without a value, as null, so a reader can count on all four
        // members of a node.
        node["value"] = n.value ? Json(*n.value) : Json(nullptr);
        nodes.push_back(std::move(node));
    }
    Json out = Json::object();
    out["session_handle"] = o.session_handle;
    out["epoch"] = o.epoch;
    out["nodes"] = std::move(nodes);
    return out;
}

// Limits an observation to controls a user could operate; headings, images and plain text are left
// out. The comparison is exact, so a role in another case is not matched.
bool is_observable_role(std::string_view role) {
    static constexpr std::string_view kRoles[] = {"tab",      "link",     "radio",    "button",   "textbox",
                                                  "combobox", "checkbox", "menuitem", "searchbox"};
    return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

// Searches for the words anywhere in the lower-cased role and name, without regard to word
// boundaries. This errs towards refusal: "Design" counts as sensitive because it contains "sign",
// and "Payload" because of "pay".
bool is_sensitive_element(std::string_view role, std::string_view name) {
    static constexpr std::string_view kWords[] = {
        "password", "密码",    "captcha", "验证码",   "登录",     "log in",  "sign in", "支付",
        "付款",     "pay",     "购买",    "删除",     "delete",   "发送",    "send",    "发布",
        "publish",  "签署",    "sign",    "确认提交", "提交",     "确认",    "submit application",
        "授权",     "authorize", "submit", "confirm", "export",   "download"};
    const std::string text = ascii_lower(std::string(role) + " " + std::string(name));
    for (auto w : kWords)
        if (contains(text, w)) return true;
    return false;
}

// Accepts a click only when the role fits, no sensitive word occurs and the name matches a known
// navigation phrase; an unknown name is refused. The sensitive words are tested first, so "View
// payment details" is refused for "pay" although it would fit the pattern at the end.
bool is_safe_click_target(std::string_view role, std::string_view name) {
    if (role != "tab" && role != "link" && role != "button" && role != "menuitem") return false;
    if (is_sensitive_element(role, name)) return false;
    const std::string n = normalized_name(name);
    // A name that joins two actions is refused, because the harmless half must not carry the other
    // one along: "search and reload" fails although both words are in the list.
    if (contains(n, " and ") || contains(n, "&") || contains(n, "并") || contains(n, "且")) return false;
    static constexpr std::string_view kNames[] = {
        "next",    "prev",     "query",    "查询",    "搜索",      "检索",     "详情",        "下页",
        "上页",    "筛选",     "刷新",     "search",  "filter",    "reload",   "details",     "refresh",
        "previous", "下一页",  "上一页",   "next page", "查看详情", "更多结果", "view details", "previous page"};
    // The whole name has to be equal here; "next" passes, while "next step" does not.
    for (auto k : kNames)
        if (n == k) return true;
    if (n.starts_with("展开") || n.starts_with("收起") || n.ends_with("详情")) return true;
    // The name is already trimmed, so a bare "expand" has no trailing space and fails the prefix
    // test; something has to follow it, as in "expand row 3".
    if (n.starts_with("expand ") && !core::trim_unicode_whitespace(std::string_view(n).substr(7)).empty()) return true;
    if (n.starts_with("collapse ") && !core::trim_unicode_whitespace(std::string_view(n).substr(9)).empty()) return true;
    // "view " has 5 bytes and " details" has 8, so the minimum of 13 keeps the two from sharing
    // one space. The 12-byte "view details" is accepted through the list above instead.
    if (n.size() >= 13 && n.starts_with("view ") && n.ends_with(" details")) return true;
    return false;
}

// Decides whether text may be written into an element. The accessibility role and name are checked
// first, then the DOM description must show an INPUT whose type is text or search. A searchbox
// needs no keyword in its name; a textbox or combobox does.
bool is_search_text_input(std::string_view role, std::string_view name, const Json& description) {
    if (role != "searchbox") {
        const std::string n = normalized_name(name);
        bool keyword = false;
        for (auto k : {"搜索", "查询", "检索", "search", "query"}) keyword = keyword || contains(n, k);
        if (!keyword) return false;
    }
    const Json* node = core::json_member(description, "node");
    if (!node || !node->is_object()) return false;
    const Json* node_name = core::json_member(*node, "nodeName");
    if (!node_name || !node_name->is_string()) return false;
    std::string upper = node_name->get<std::string>();
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (upper != "INPUT") return false;
    const Json* attributes = core::json_member(*node, "attributes");
    // An input without attributes has no type, and HTML treats that as a text field.
    if (!attributes || !attributes->is_array()) return true;
    // The protocol lists attributes flat, names and values in turn, for example ["name", "q",
    // "type", "search"]. The loop therefore steps by two, and its bound ignores a name left
    // without a value.
    for (std::size_t i = 0; i + 1 < attributes->size(); i += 2) {
        const Json& k = (*attributes)[i];
        const Json& v = (*attributes)[i + 1];
        if (!k.is_string() || ascii_lower(k.get<std::string>()) != "type" || !v.is_string()) continue;
        const std::string type = ascii_lower(v.get<std::string>());
        if (type.empty()) return false;
        // The first type attribute decides, so "password", "email" or "number" ends the search
        // with a refusal.
        return type == "text" || type == "search";
    }
    return true;
}

// Accessibility properties wrap their content as an object with a "value" member. Numbers and
// booleans are turned into text; null, arrays, objects and a missing value give an empty string,
// which observe_page treats as absent.
std::string ax_value_text(const Json& property) {
    const Json* v = core::json_member(property, "value");
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    return {};
}

// Turns the answer of the inspection script into the URL that following the link or submitting the
// form with GET would load. Nothing is sent from here. Whatever is missing, malformed or off the
// bound host gives action_refused, which leaves the session open.
std::expected<std::string, CloudBrowserSessionError> form_submission_target(const Json& value,
                                                                            std::string_view bound_host) {
    const auto refuse = fail(Kind::action_refused);
    // The script sets "invalid" when it has met something it does not handle, such as a password
    // field or a disabled button.
    if (!value.is_object() || value.contains("invalid")) return refuse;
    std::string tag;
    if (const Json* t = core::json_member(value, "tag"); t && t->is_string()) tag = t->get<std::string>();
    for (char& ch : tag)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (tag == "A") {
        const Json* href = core::json_member(value, "href");
        if (!href || !href->is_string() || !url_host_matches(href->get<std::string>(), bound_host)) return refuse;
        auto parsed = core::parse_web_url(href->get<std::string>());
        if (!parsed) return refuse;
        return parsed->text();
    }
    if (tag != "BUTTON" && tag != "INPUT") return refuse;
    // The default is a type that the next check refuses, so an answer without a type is not taken
    // for a submit button.
    std::string type = "button";
    if (const Json* t = core::json_member(value, "type"); t && t->is_string()) type = t->get<std::string>();
    if (type.empty() || ascii_lower(type) != "submit") return refuse;
    // The submitter's own formmethod overrides the form's method, as in HTML; null means that the
    // attribute is not there. A button with "post" inside a "get" form is therefore refused.
    const Json* method = core::json_member(value, "submitterFormMethod");
    if (!method || method->is_null()) method = core::json_member(value, "formMethod");
    if (!method || !method->is_string() || ascii_lower(core::trim_unicode_whitespace(method->get<std::string>())) != "get")
        return refuse;
    const Json* doc = core::json_member(value, "documentUrl");
    // The document URL is the base for a relative action, so it has to be on the bound host before
    // it is used.
    if (!doc || !doc->is_string() || !url_host_matches(doc->get<std::string>(), bound_host)) return refuse;
    const Json* action = core::json_member(value, "submitterFormAction");
    if (!action || action->is_null()) action = core::json_member(value, "formAction");
    if (!action || !action->is_string()) return refuse;
    auto resolved = core::resolve_url_reference(doc->get<std::string>(), action->get<std::string>());
    if (!resolved || !url_host_matches(*resolved, bound_host)) return refuse;
    auto target = core::parse_web_url(*resolved);
    if (!target) return refuse;
    target->fragment.reset();
    const Json* entries = core::json_member(value, "entries");
    if (!entries || !entries->is_array() || entries->size() > 200) return refuse;
    std::string query;
    for (const auto& e : *entries) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return refuse;
        const auto& name = e[0].get_ref<const std::string&>();
        const auto& v = e[1].get_ref<const std::string&>();
        // These limits count UTF-8 bytes, whereas the script counts UTF-16 units. A name of 100
        // Chinese characters passes there but has 300 bytes and is refused here.
        if (name.size() > 256 || v.size() > 2048) return refuse;
        if (!query.empty()) query.push_back('&');
        form_encode(query, name);
        query.push_back('=');
        form_encode(query, v);
    }
    // As with a GET form in HTML, the entries replace the query of the action: "/find?x=1" with
    // the entry q = "a b" becomes "/find?q=a+b".
    target->query = query;
    // The assembled text goes through the parser once more, so the caller gets a URL that is known
    // to parse.
    auto again = core::parse_web_url(target->text());
    if (!again) return refuse;
    return again->text();
}

// Decodes strict base64: no line breaks, no missing padding, no foreign characters. Empty input is
// valid and gives an empty string; nullopt stands for malformed or oversized data.
std::optional<std::string> decode_screenshot_data(std::string_view text) {
    // The encoded limit is that of 20 MiB: 20,971,520 bytes need 6,990,507 groups of four
    // characters, which is 27,962,028. Testing it first avoids decoding input that is too large
    // anyway.
    if (text.size() > 27'962'028 || text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            // Padding counts only in the last two places of the last group. Anywhere else "="
            // falls through to the lookup and is rejected.
            if (ch == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // After one "=" nothing but another "=" may follow, so a group like "TQ=A" is refused.
            if (pad) return std::nullopt;
            v[k] = value(ch);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, of which each "=" drops one byte. For "TQ==" the values
        // are 19, 16, 0 and 0, n is 5,046,272, and n >> 16 is 77, the single byte "M".
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    // Still needed after the length test: the longest accepted text without padding decodes to
    // 20,971,521 bytes, one too many.
    if (out.size() > 20'971'520) return std::nullopt;
    return out;
}

namespace {

// The limit of the history lookup: the session's remaining time, at most a command's.
std::expected<milliseconds, CloudBrowserSessionError> history_limit(const PageContext& c) {
    const auto now = c.clock.steady_now();
    if (now >= c.page.deadline) return fail(Kind::session_expired);
    // With 2 s left the lookup gets 2000 ms, with 20 s left it gets the 5000 ms of an ordinary
    // command. The cast rounds down, so the limit never reaches past the deadline.
    return std::min(std::chrono::duration_cast<milliseconds>(c.page.deadline - now), kCommandLimit);
}

// The current history entry's URL is on the session's host.
std::expected<void, CloudBrowserSessionError> history_on_bound_host(const PageContext& c, const Json& history) {
    const Json* index = core::json_member(history, "currentIndex");
    const Json* entries = core::json_member(history, "entries");
    auto i = index ? non_negative(*index) : std::nullopt;
    // The index comes from the remote side and is compared with the size before it is used as a
    // subscript; an empty history fails here too.
    if (!i || !entries || !entries->is_array() || *i >= entries->size()) return fail(Kind::browser_unavailable);
    const Json* url = core::json_member((*entries)[*i], "url");
    if (!url || !url->is_string()) return fail(Kind::browser_unavailable);
    if (!url_host_matches(url->get<std::string>(), c.page.bound_host)) return fail(Kind::page_off_host);
    return {};
}

}  // namespace

// Asks the browser's own history for the current URL instead of running script in the page. At or
// after the session's deadline it fails with session_expired without sending anything.
std::expected<void, CloudBrowserSessionError> ensure_page_on_bound_host(PageContext& c) {
    auto limit = history_limit(c);
    if (!limit) return std::unexpected(limit.error());
    auto history = page_command(c, "Page.getNavigationHistory", Json::object(), *limit);
    if (!history) return std::unexpected(history.error());
    return history_on_bound_host(c, *history);
}

// Checks the host, then replaces the page's reference map with the controls found in the tree. The
// epoch and the map change only after both answers have proved usable, so a failure before that
// point leaves them as they were.
std::expected<PageObservation, CloudBrowserSessionError> observe_page(PageContext& c) {
    // The history and the tree are asked for in one go; the tree is read
    // only once the history has shown the page on the session's host.
    auto limit = history_limit(c);
    if (!limit) return std::unexpected(limit.error());
    const std::optional<std::string> sid(c.page.cdp_session_id);
    std::vector<CdpCommand> commands;
    commands.push_back(CdpCommand{"Page.getNavigationHistory", Json::object(), sid, *limit});
    commands.push_back(CdpCommand{"Accessibility.getFullAXTree", Json{{"depth", 20}}, sid, kTreeLimit});
    auto answers = c.page.transport->send_commands(commands, c.cancel);
    if (answers.size() != 2 || !answers[0]) return fail(Kind::browser_unavailable);
    if (auto on = history_on_bound_host(c, *answers[0]); !on) return std::unexpected(on.error());
    auto& tree = answers[1];
    if (!tree) return fail(Kind::browser_unavailable);
    // From here on references of the previous observation are stale, even if the same element
    // appears again below.
    advance_epoch(c.page);
    c.page.element_refs.clear();
    PageObservation out;
    out.session_handle = c.session_handle;
    out.epoch = c.page.epoch;
    const Json* nodes = core::json_member(*tree, "nodes");
    // A tree without a node list gives an empty observation, not an error; the epoch has advanced
    // all the same.
    if (!nodes || !nodes->is_array()) return out;
    for (const auto& node : *nodes) {
        // The cap counts accepted nodes, not the nodes looked at, so skipped ones do not use it
        // up.
        if (out.nodes.size() >= 80) break;
        if (!node.is_object()) continue;
        const Json* backend = core::json_member(node, "backendDOMNodeId");
        auto id = backend ? non_negative(*backend) : std::nullopt;
        // A node with no DOM element behind it could not be resolved by a later click or type
        // action.
        if (!id) continue;
        const Json* role_p = core::json_member(node, "role");
        const std::string role = role_p ? ax_value_text(*role_p) : std::string();
        if (!is_observable_role(role)) continue;
        const Json* name_p = core::json_member(node, "name");
        const std::string name = name_p ? ax_value_text(*name_p) : std::string();
        if (core::is_blank(name)) continue;
        const Json* value_p = core::json_member(node, "value");
        const std::string value = value_p ? ax_value_text(*value_p) : std::string();
        ObservedNode n;
        // The reference joins the epoch and the node id: node 42 in epoch 3 becomes "e3n42".
        n.reference = "e" + std::to_string(c.page.epoch) + "n" + std::to_string(*id);
        n.role = role;
        n.name = first_chars(name, 160);
        if (!value.empty()) n.value = first_chars(value, 160);
        // The map keeps the full name while the observation shows at most 160 characters of it.
        // The later checks on sensitive words thus also see what was cut off.
        c.page.element_refs[n.reference] = ElementRefEntry{role, name, *id, c.page.epoch};
        out.nodes.push_back(std::move(n));
    }
    return out;
}

// Looks up a reference from the latest observation and applies the checks shared by click and
// type. The entry is returned as a copy, so it stays usable after the caller clears the map.
std::expected<ElementRefEntry, CloudBrowserSessionError> resolve_element_ref(PageContext& c, std::string_view ref,
                                                                            bool need_editable) {
    auto it = c.page.element_refs.find(std::string(ref));
    // The epoch is compared as well, because scroll_action and type_action advance it without
    // clearing the map. If their observation then fails, the old entries are still there but no
    // longer match.
    if (it == c.page.element_refs.end() || it->second.epoch != c.page.epoch) return fail(Kind::stale_ref);
    if (is_sensitive_element(it->second.role, it->second.name)) return fail(Kind::action_refused);
    if (need_editable && it->second.role != "searchbox" && it->second.role != "combobox" && it->second.role != "textbox")
        return fail(Kind::action_refused);
    return it->second;
}

// Starts a navigation and waits for its DOM content. It relies on the Page domain being enabled,
// since the event is not sent otherwise, and leaves the host check, the epoch and the references
// to its callers.
std::expected<void, CloudBrowserSessionError> navigate_page(PageContext& c, std::string_view url) {
    auto r = page_command(c, "Page.navigate", Json{{"url", std::string(url)}});
    if (!r) return std::unexpected(r.error());
    // A navigation that fails, for instance on a refused connection, still gets a successful
    // protocol answer; the failure shows only in errorText.
    if (const Json* e = core::json_member(*r, "errorText"); e && e->is_string()) return fail(Kind::browser_unavailable);
    // A URL that turns into a download loads no document, so waiting for the event would only use
    // up the time limit.
    if (const Json* d = core::json_member(*r, "isDownload"); d && d->is_boolean() && d->get<bool>())
        return fail(Kind::browser_unavailable);
    if (!c.page.transport->wait_for_event("Page.domContentEventFired", kLoadLimit, c.cancel))
        return fail(Kind::browser_unavailable);
    return {};
}

// Creates a tab, attaches to it, enables the protocol domains and only then loads the URL. The
// returned ids are those of the tab and of its protocol session.
std::expected<OpenedPage, CloudBrowserSessionError> open_remote_page(PageContext& c, std::string_view url) {
    // The tab starts blank, so the real URL is loaded only after the Page domain is on and its
    // load event can be received.
    auto created = page_command(c, "Target.createTarget", Json{{"url", "about:blank"}}, kCommandLimit, false);
    if (!created) return std::unexpected(created.error());
    const Json* target = core::json_member(*created, "targetId");
    if (!target || !target->is_string()) return fail(Kind::browser_unavailable);
    // With "flatten" the page's messages travel over the same connection and are told apart by the
    // session id.
    auto attached = page_command(c, "Target.attachToTarget", Json{{"targetId", *target}, {"flatten", true}},
                                 kCommandLimit, false);
    if (!attached) return std::unexpected(attached.error());
    const Json* sid = core::json_member(*attached, "sessionId");
    if (!sid || !sid->is_string()) return fail(Kind::browser_unavailable);
    OpenedPage opened{target->get<std::string>(), sid->get<std::string>()};
    // Has to be set before navigate_page, because page_command reads the id from here.
    c.page.cdp_session_id = opened.cdp_session_id;
    // The page's domains are switched on in one go.
    const std::optional<std::string> session(opened.cdp_session_id);
    std::vector<CdpCommand> setup;
    setup.push_back(CdpCommand{"Page.enable", Json::object(), session, kCommandLimit});
    setup.push_back(CdpCommand{"Page.setLifecycleEventsEnabled", Json{{"enabled", true}}, session, kCommandLimit});
    setup.push_back(CdpCommand{"Runtime.enable", Json::object(), session, kCommandLimit});
    setup.push_back(CdpCommand{"DOM.enable", Json{{"includeWhitespace", "none"}}, session, kCommandLimit});
    setup.push_back(CdpCommand{"Accessibility.enable", Json::object(), session, kCommandLimit});
    for (const auto& r : c.page.transport->send_commands(setup, c.cancel))
        if (!r) return fail(Kind::browser_unavailable);
    if (auto r = navigate_page(c, url); !r) return std::unexpected(r.error());
    // The URL may have redirected to another host, which ends the opening with page_off_host.
    if (auto r = ensure_page_on_bound_host(c); !r) return std::unexpected(r.error());
    return opened;
}

std::expected<PageObservation, CloudBrowserSessionError> observe_action(PageContext& c) { return observe_page(c); }

std::expected<PageObservation, CloudBrowserSessionError> wait_action(PageContext& c, std::uint64_t wait_ms) {
    // The pause returns false when it was cut short; this is reported as session_expired and the
    // page is not read.
    if (!core::sleep_for(milliseconds(wait_ms), c.cancel)) return fail(Kind::session_expired);
    return observe_page(c);
}

std::expected<PageObservation, CloudBrowserSessionError> navigate_action(PageContext& c, const core::WebUrl& url) {
    // Only the URL's side is lower-cased, so the comparison relies on bound_host being stored in
    // lower case.
    if (url.host.empty() || ascii_lower(url.host) != c.page.bound_host) return fail(Kind::action_refused);
    if (auto r = navigate_page(c, url.text()); !r) return std::unexpected(r.error());
    // The references are dropped before the new observation, so that if it fails none of them can
    // be applied to the new page. The epoch rises twice on success: from 4 to 5 here and to 6 in
    // observe_page, so the new references begin with "e6".
    advance_epoch(c.page);
    c.page.element_refs.clear();
    return observe_page(c);
}

std::expected<PageObservation, CloudBrowserSessionError> reload_action(PageContext& c) {
    // Unlike in navigate_page, the result of the wait that follows does not matter: if the event
    // does not arrive in time, the page is observed in whatever state it has reached.
    if (auto r = page_command(c, "Page.reload", Json{{"ignoreCache", false}}); !r) return std::unexpected(r.error());
    (void)c.page.transport->wait_for_event("Page.domContentEventFired", kLoadLimit, c.cancel);
    advance_epoch(c.page);
    c.page.element_refs.clear();
    return observe_page(c);
}

// Moves one entry back or forward in the browser's history. An unknown direction, or a step beyond
// either end, gives invalid_arguments, which does not end the session; going back from index 0,
// for example, gives target -1.
std::expected<PageObservation, CloudBrowserSessionError> history_action(PageContext& c, std::string_view direction) {
    auto history = page_command(c, "Page.getNavigationHistory", Json::object());
    if (!history) return std::unexpected(history.error());
    const Json* index = core::json_member(*history, "currentIndex");
    if (!index || !index->is_number_integer()) return fail(Kind::browser_unavailable);
    int step = 0;
    if (direction == "back") step = -1;
    else if (direction == "forward") step = 1;
    else return fail(Kind::invalid_arguments);
    const std::int64_t target = index->get<std::int64_t>() + step;
    const Json* entries = core::json_member(*history, "entries");
    if (target < 0 || !entries || !entries->is_array() || static_cast<std::uint64_t>(target) >= entries->size())
        return fail(Kind::invalid_arguments);
    // The protocol wants the entry's own id, which is not its position in the list.
    const Json* id = core::json_member((*entries)[static_cast<std::size_t>(target)], "id");
    auto entry = id ? non_negative(*id) : std::nullopt;
    if (!entry) return fail(Kind::invalid_arguments);
    if (auto r = page_command(c, "Page.navigateToHistoryEntry", Json{{"entryId", *entry}}); !r)
        return std::unexpected(r.error());
    // A fixed pause takes the place of waiting for the load event, since a step between entries of
    // the same document fires none. An interrupted pause counts as session_expired.
    if (!core::sleep_for(milliseconds(300), c.cancel)) return fail(Kind::session_expired);
    advance_epoch(c.page);
    c.page.element_refs.clear();
    return observe_page(c);
}

// Sends a wheel event at the point (400, 300) of the viewport, so the element under that point
// receives the scroll. A positive delta moves down the page.
std::expected<PageObservation, CloudBrowserSessionError> scroll_action(PageContext& c, std::int32_t delta) {
    auto r = page_command(c, "Input.dispatchMouseEvent",
                          Json{{"type", "mouseWheel"}, {"x", 400}, {"y", 300}, {"deltaX", 0}, {"deltaY", delta}});
    if (!r) return std::unexpected(r.error());
    // The map is not cleared here; the higher epoch alone makes the old references stale until
    // observe_page replaces them.
    advance_epoch(c.page);
    return observe_page(c);
}

// Takes a PNG of the viewport or of the whole page. Neither the epoch nor the map changes, so
// references from the last observation remain usable afterwards.
std::expected<PageScreenshot, CloudBrowserSessionError> screenshot_action(PageContext& c, bool full_page) {
    if (auto on = ensure_page_on_bound_host(c); !on) return std::unexpected(on.error());
    Json params{{"format", "png"}, {"fromSurface", true}, {"captureBeyondViewport", full_page}};
    if (full_page) {
        auto metrics = page_command(c, "Page.getLayoutMetrics", Json::object());
        if (!metrics) return std::unexpected(metrics.error());
        const Json* size = core::json_member(*metrics, "cssContentSize");
        if (!size || !size->is_object()) return fail(Kind::browser_unavailable);
        const Json* w = core::json_member(*size, "width");
        const Json* h = core::json_member(*size, "height");
        // Caps the size of the picture: a page 1200 wide and 50,000 high is captured as 1200 by
        // 20,000. A missing or non-numeric measure falls back to 1280 or 720.
        const double width = w && w->is_number() ? std::min(w->get<double>(), 10000.0) : 1280.0;
        const double height = h && h->is_number() ? std::min(h->get<double>(), 20000.0) : 720.0;
        params["clip"] = Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}};
    }
    auto shot = page_command(c, "Page.captureScreenshot", params, kScreenshotLimit);
    if (!shot) return std::unexpected(shot.error());
    const Json* data = core::json_member(*shot, "data");
    if (!data || !data->is_string()) return fail(Kind::browser_unavailable);
    auto bytes = decode_screenshot_data(data->get_ref<const std::string&>());
    if (!bytes) return fail(Kind::browser_unavailable);
    // The page may have moved to another host while the picture was taken. In that case the image
    // is discarded and page_off_host is returned.
    if (auto on = ensure_page_on_bound_host(c); !on) return std::unexpected(on.error());
    return PageScreenshot{std::move(*bytes), "image/png"};
}

// Replaces the click by a navigation: the reference and the name are checked, the inspection
// script describes the link or form, and form_submission_target derives the URL. Handlers the page
// attached to the element do not run, and a button outside a GET form is refused.
std::expected<PageObservation, CloudBrowserSessionError> click_action(PageContext& c, std::string_view ref) {
    auto entry = resolve_element_ref(c, ref, false);
    if (!entry) return std::unexpected(entry.error());
    if (!is_safe_click_target(entry->role, entry->name)) return fail(Kind::action_refused);
    auto world = create_readonly_world(c);
    if (!world) return std::unexpected(world.error());
    auto object = resolve_object(c, entry->backend_node_id, world->execution_context_id);
    if (!object) return std::unexpected(object.error());
    // The function runs with the element as "this" and gets the document URL as its argument.
    // "returnByValue" makes the answer plain JSON instead of another object handle.
    auto called = page_command(c, "Runtime.callFunctionOn",
                               Json{{"objectId", *object},
                                    {"functionDeclaration", kInspectionFunction},
                                    {"arguments", Json::array({Json{{"value", world->document_url}}})},
                                    {"returnByValue", true},
                                    {"awaitPromise", false},
                                    {"silent", true}});
    if (!called) return std::unexpected(called.error());
    const Json* result = core::json_member(*called, "result");
    const Json* value = result ? core::json_member(*result, "value") : nullptr;
    if (!value) return fail(Kind::browser_unavailable);
    auto target = form_submission_target(*value, c.page.bound_host);
    if (!target) return std::unexpected(target.error());
    // A URL on the right host still has to pass the remote URL policy, which is given the
    // resolver; a failure there refuses the action and keeps the session.
    auto checked = check_remote_url(*target, c.resolver, c.cancel);
    if (!checked) return fail(Kind::action_refused);
    // The host is compared once more on the URL the policy check returned, because that is the one
    // loaded next.
    if (checked->host.empty() || ascii_lower(checked->host) != c.page.bound_host) return fail(Kind::action_refused);
    if (auto r = navigate_page(c, checked->text()); !r) return std::unexpected(r.error());
    advance_epoch(c.page);
    c.page.element_refs.clear();
    return observe_page(c);
}

// Writes text into a search field without submitting it. The reference must name an editable role,
// the DOM description must confirm a text or search input, and the write itself runs in the
// isolated world.
std::expected<PageObservation, CloudBrowserSessionError> type_action(PageContext& c, std::string_view ref,
                                                                     std::string_view text, bool replace) {
    auto entry = resolve_element_ref(c, ref, true);
    if (!entry) return std::unexpected(entry.error());
    // Depth 0 without piercing returns the node's own name and attributes and none of its
    // children, which is all that is_search_text_input reads.
    auto description = page_command(c, "DOM.describeNode",
                                    Json{{"backendNodeId", entry->backend_node_id}, {"depth", 0}, {"pierce", false}});
    if (!description) return std::unexpected(description.error());
    // Looked up again after the round trip, so that the checks and the write below use the entry
    // as it stands now.
    entry = resolve_element_ref(c, ref, true);
    if (!entry) return std::unexpected(entry.error());
    if (!is_search_text_input(entry->role, entry->name, *description)) return fail(Kind::action_refused);
    auto world = create_readonly_world(c);
    if (!world) return std::unexpected(world.error());
    auto object = resolve_object(c, entry->backend_node_id, world->execution_context_id);
    if (!object) return std::unexpected(object.error());
    auto called = page_command(c, "Runtime.callFunctionOn",
                               Json{{"objectId", *object},
                                    {"functionDeclaration", kWriteFunction},
                                    {"arguments", Json::array({Json{{"value", std::string(text)}}, Json{{"value", replace}}})},
                                    {"returnByValue", true},
                                    {"awaitPromise", false},
                                    {"silent", true}});
    if (!called) return std::unexpected(called.error());
    const Json* result = core::json_member(*called, "result");
    const Json* value = result ? core::json_member(*result, "value") : nullptr;
    const Json* ok = value ? core::json_member(*value, "ok") : nullptr;
    // The script answers with ok set to false when it could not use the standard value setter. A
    // missing or non-boolean "ok" is treated the same way, so success has to be stated explicitly.
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) return fail(Kind::action_refused);
    // The field's value is part of an observation, so the earlier one no longer describes the page
    // and its references expire.
    advance_epoch(c.page);
    return observe_page(c);
}

}  // namespace qm::cloud_browser
