// `read_kb_file`: one knowledge-base entry read by the relative path a
// search returned. The path may not climb out of the base, by "..", by an
// absolute form or by a link; whole files are read up to 5 MiB and never
// when they look binary. An entry marked as a superseded or inactive law
// text is headed by a warning, so no caller hands it to the model as
// current law. No answer names an absolute path.
#include <algorithm>

#include "tools/kb_tools/kb_read_tool.h"
#include "agent/agent_tools/catalog.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/guide.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/search.h"

namespace qm::kb_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Gives an agent run its read-only tools over one optional knowledge-base folder: a keyword
// search, a reader for a single entry and a guide text. The search and the reader check their JSON
// arguments, turn them into typed values and leave the file work to local_kb, whose errors come
// back as knowledge_base errors. Both hold the optional root they were built with and test the
// arguments before the root, so a bad argument is reported even when no base is bound. The guide
// holds just a flag. local_kb_tools builds the whole set from one location.
class ReadKbFileTool final : public host_tools::HostTool {
public:
    explicit ReadKbFileTool(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
    std::string name() const override { return "read_kb_file"; }
    std::string description() const override {
        return "按 search_local_kb 返回的知识库相对路径只读正文；Host 会 canonicalize 并拒绝越界路径。";
    }
    // These limits inform the model; call applies its own handling, so a length above the maximum
    // is cut down there and not refused.
    Json input_schema() const override {
        return Json{{"additionalProperties", false},
                    {"properties",
                     {{"length", {{"maximum", 30000}, {"minimum", 1}, {"type", "integer"}}},
                      {"offset", {{"minimum", 0}, {"type", "integer"}}},
                      {"relative_path", {{"minLength", 1}, {"type", "string"}}}}},
                    {"required", Json::array({"relative_path"})},
                    {"type", "object"}};
    }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        // The const operator[] may not be used with an absent key, so is_object and contains have
        // to come first.
        const Json* path = arguments.is_object() && arguments.contains("relative_path") ? &arguments["relative_path"] : nullptr;
        // The order matters: get<std::string>() throws on another JSON type, so the null and type
        // tests stand before it. The limit of 2048 counts Unicode characters, not bytes.
        if (!path || !path->is_string() || core::is_blank(path->get<std::string>()) ||
            core::count_scalars(path->get<std::string>()) > 2048) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 relative_path"));
        }
        if (!root_) return std::unexpected(HostToolError::internal("本地知识库未启用"));
        // An absent, non-integer or negative value counts as not given instead of failing the
        // call. The sign is tested on the signed value first, because -1 read directly as uint64_t
        // would become a huge offset.
        auto whole = [&](std::string_view key) -> std::optional<uint64_t> {
            auto it = arguments.find(key);
            if (it == arguments.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
            return it->get<uint64_t>();
        };
        std::optional<uint64_t> length = whole("length");
        // A length of 50000 becomes 30000, while an absent length stays absent so that the reader
        // applies its own default.
        if (length) length = std::min<uint64_t>(*length, 30000);
        // The root and the path go in separately and unjoined: this tool makes no containment
        // check of its own and relies on the reader to refuse a path that leaves the root.
        auto text = local_kb::read_kb_entry_excerpt(*root_, path->get<std::string>(), whole("offset"), length);
        if (!text) return std::unexpected(HostToolError::knowledge_base(text.error().text()));
        ToolOutput out;
        out.content = std::move(*text);
        return out;
    }

private:
    // Empty means that no base is bound; the tool still exists and call reports it.
    std::optional<std::filesystem::path> root_;
};

// `search_local_kb`: the keyword search over the base, read-only and
// offline. Hits name entries by their relative path only.
class SearchLocalKbTool final : public host_tools::HostTool {
public:
    explicit SearchLocalKbTool(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
    std::string name() const override { return "search_local_kb"; }
    // The catalog's description and schema, so the tool shows itself as listed.
    std::string description() const override { return entry().at("description").get<std::string>(); }
    Json input_schema() const override { return entry().at("input_schema"); }
    // Builds the search options from the arguments, runs the search and wraps the hits in a JSON
    // object. An unusable max_results falls back to its default, but an unknown scope name fails
    // the call.
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        const Json* keyword = arguments.is_object() && arguments.contains("keyword") ? &arguments["keyword"] : nullptr;
        if (!keyword || !keyword->is_string() || core::is_blank(keyword->get<std::string>()))
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 keyword"));
        if (!root_) return std::unexpected(HostToolError::internal("本地知识库未启用"));
        local_kb::KbSearchOptions options;
        options.limit = 10;
        // Clamped while still signed, so -5 becomes 1 and 500 becomes 100; casting a negative
        // number to size_t first would give a huge limit. Without an integer here the limit stays
        // 10.
        if (auto it = arguments.find("max_results"); it != arguments.end() && it->is_number_integer())
            options.limit = static_cast<std::size_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 100));
        std::vector<local_kb::KbSearchScope> scopes;
        if (auto it = arguments.find("scope"); it != arguments.end() && it->is_array()) {
            for (const auto& name : *it) {
                // An array element that is not a string takes the same path as an unknown name.
                const auto scope = name.is_string() ? local_kb::parse_kb_search_scope(name.get<std::string>()) : std::nullopt;
                // One bad name rejects the whole call, so the model never mistakes a narrower
                // search for the one it asked for.
                if (!scope) {
                    return std::unexpected(HostToolError::invalid_arguments(
                        "scope 只能是 Root、Notes、Companies、CasesExperience、Sources、Topics、GapLog 或 YuandianCache"));
                }
                scopes.push_back(*scope);
            }
        }
        // This default has to be set before the cache scope is added. Otherwise a call with just
        // include_yuandian_cache would search the cache alone instead of Root and the cache.
        if (scopes.empty()) scopes.push_back(local_kb::KbSearchScope::Root);
        if (auto it = arguments.find("include_yuandian_cache"); it != arguments.end() && it->is_boolean() && it->get<bool>())
            scopes.push_back(local_kb::KbSearchScope::YuandianCache);
        options.scopes = std::move(scopes);
        // The strong flag below looks at the first hit alone, so it depends on the search
        // returning the best score first.
        auto hits = local_kb::search_kb_entries(*root_, keyword->get<std::string>(), options);
        if (!hits) return std::unexpected(HostToolError::knowledge_base(hits.error().text()));
        Json results = Json::array();
        for (const auto& hit : *hits) results.push_back(hit.to_json());
        Json out = Json::object();
        out["keyword"] = std::string(core::trim_unicode_whitespace(keyword->get<std::string>()));
        // Taken before results is moved into out, since a moved-from JSON array no longer holds
        // its elements.
        out["count"] = results.size();
        // 40 and above is a strong hit; a reference-only entry is capped below it.
        out["strong"] = !hits->empty() && hits->front().score >= 40.0;
        out["results"] = std::move(results);
        ToolOutput output;
        output.content = core::to_json_text(out);
        return output;
    }

private:
    // Looks the catalog entry up on first use and keeps a copy for the life of the process, so the
    // returned reference stays valid.
    static const Json& entry() {
        static const Json found = [] {
            for (const auto& e : agent_tools::catalog_entries_json())
                if (e.at("name") == "search_local_kb") return e;
            // Has both keys that description and input_schema read with at(), so neither throws
            // when the catalog lacks the entry.
            return Json{{"description", ""}, {"input_schema", Json{{"type", "object"}}}};
        }();
        return found;
    }
    std::optional<std::filesystem::path> root_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> read_kb_file_tool(std::optional<std::filesystem::path> kb_root) {
    return std::make_unique<ReadKbFileTool>(std::move(kb_root));
}

}  // namespace qm::kb_tools

namespace qm::kb_tools {

namespace {


// Returns the guide text and ignores its arguments. It is given a flag and not the folder, so it
// has no path that it could reveal.
class LocalKbGuideTool final : public host_tools::HostTool {
public:
    explicit LocalKbGuideTool(bool bound) : bound_(bound) {}
    std::string name() const override { return "get_local_kb_guide"; }
    std::string description() const override { return "读取本地知识库目录职责、检索顺序和治理边界；只读且不暴露本机绝对路径。"; }
    core::Json input_schema() const override { return core::Json{{"additionalProperties", false}, {"type", "object"}}; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&, const host_tools::ToolCallContext&) const override {
        host_tools::ToolOutput out;
        // A bound base passes a fixed phrase where the path would stand; nullopt selects the
        // unbound sentence.
        out.content = render_local_kb_guide(bound_ ? std::optional<std::string>("已绑定；实际路径由 Host 管理，不向模型公开")
                                                   : std::nullopt);
        return out;
    }

private:
    bool bound_;
};

}  // namespace

std::string render_local_kb_guide(const std::optional<std::string>& path_line) {
    return local_kb::render_kb_guide(path_line);
}

std::unique_ptr<host_tools::HostTool> local_kb_guide_tool(bool kb_bound) {
    return std::make_unique<LocalKbGuideTool>(kb_bound);
}

// Derives the cache folder from the root through the shared layout, so a root "kb" gives
// "kb/raw/yuandian-cache".
std::optional<KbLocation> kb_location(const std::optional<std::filesystem::path>& kb_root) {
    if (!kb_root) return std::nullopt;
    return KbLocation{*kb_root, local_kb::cache_layout_for_root(*kb_root).cache_dir};
}

std::unique_ptr<host_tools::HostTool> search_local_kb_tool(std::optional<std::filesystem::path> kb_root) {
    return std::make_unique<SearchLocalKbTool>(std::move(kb_root));
}

// Passes on the root alone; the cache folder in the location is not used by these tools.
host_tools::ToolSet local_kb_tools(const std::optional<KbLocation>& location) {
    host_tools::ToolSet tools;
    tools.push_back(search_local_kb_tool(location ? std::optional<std::filesystem::path>(location->root) : std::nullopt));
    tools.push_back(read_kb_file_tool(location ? std::optional<std::filesystem::path>(location->root) : std::nullopt));
    tools.push_back(local_kb_guide_tool(location.has_value()));
    return tools;
}

}  // namespace qm::kb_tools
