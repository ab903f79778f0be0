#include "app/shell/web_assets.h"

#include <zlib.h>

#include <array>
#include <mutex>
#include <set>
#include <utility>

#include "embedded/web_assets.h"

namespace qm::shell {
namespace {

// The embedded bytes are gzip streams; anything that does not inflate
// cleanly is treated as missing rather than served half.
std::optional<std::string> gunzip(std::string_view in) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    std::array<char, 16384> buf;
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf.data(), buf.size() - zs.avail_out);
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_DATA_ERROR;  // input ended inside the stream
            break;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view web_asset_content_type(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(name, ext)) return type;
    }
    return "application/octet-stream";
}

namespace {

// Lookup is by exact name in the build's table, so "..", "." or a doubled
// slash simply find nothing.
const auto* embedded_file(std::string_view path) {
    if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    return embedded::web_assets::find(path);
}

}  // namespace

std::optional<StoredWebAsset> find_stored_web_asset(std::string_view path) {
    const auto* file = embedded_file(path);
    if (file == nullptr) return std::nullopt;
    static std::mutex mu;
    static std::set<const void*> sound;
    {
        std::lock_guard lock(mu);
        if (!sound.contains(file)) {
            if (!gunzip(file->bytes)) return std::nullopt;
            sound.insert(file);
        }
    }
    return StoredWebAsset{file->bytes, std::string(web_asset_content_type(file->name))};
}

std::optional<WebAssetResponse> find_web_asset(std::string_view path) {
    const auto* file = embedded_file(path);
    if (file == nullptr) return std::nullopt;
    auto body = gunzip(file->bytes);
    if (!body) return std::nullopt;
    return WebAssetResponse{std::move(*body), std::string(web_asset_content_type(file->name)), file->bytes};
}

std::string_view content_security_policy() {
    // Scripts and styles only from the program's own files: no inline code,
    // no eval. Pages talk only to their own origin (the quillmark scheme in
    // the window, 127.0.0.1 on loopback).
    // The scheme origin is also named outright, for engines that do not
    // match 'self' against a custom scheme.
    return "default-src 'self' quillmark://localhost; script-src 'self' quillmark://localhost; "
           "style-src 'self' quillmark://localhost; img-src 'self' quillmark://localhost data: blob:; "
           "font-src 'self' quillmark://localhost data:; connect-src 'self' quillmark://localhost; "
           "media-src 'self' quillmark://localhost blob:; object-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

}  // namespace qm::shell
