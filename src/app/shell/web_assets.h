// The front-end assets, embedded in the program when it is built and served
// to the window's scheme and to the loopback server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

struct WebAssetResponse {
    std::string body;          // the file's bytes, uncompressed
    std::string content_type;  // text types carry "; charset=utf-8"
    std::string_view gzip;     // the same bytes as stored in the program: one gzip stream
};

// The asset at a URL path ("/" and "" are "/index.html"); a query or
// fragment is ignored. Nothing for a path that names no asset.
std::optional<WebAssetResponse> find_web_asset(std::string_view path);

// The same asset as stored, for a peer that takes gzip, without inflating
// it on every request: the stream is proved to inflate cleanly once per
// asset, and one that does not is missing here too.
struct StoredWebAsset {
    std::string_view gzip;
    std::string content_type;
};
std::optional<StoredWebAsset> find_stored_web_asset(std::string_view path);

// The Content-Security-Policy header value of every page.
std::string_view content_security_policy();

// The MIME type for a file name, by its extension; text types with
// "; charset=utf-8", "application/octet-stream" for unknown ones.
std::string_view web_asset_content_type(std::string_view name);

}  // namespace qm::shell
