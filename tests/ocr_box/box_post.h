// The one way the box tests send a file: a multipart POST with the file in
// the "file" field, as the program's local OCR client sends it.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::ocr_box::testing {

struct BoxAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    httplib::Headers headers;
};

inline BoxAnswer post_to_box(int port, const std::string& route, const std::string& bytes,
                             const std::string& file_name,
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);
    client.set_write_timeout(60, 0);
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    httplib::MultipartFormDataItems items{{"file", bytes, file_name, "application/octet-stream"}};
    auto res = client.Post(route.c_str(), h, items);
    BoxAnswer out;
    if (!res) return out;
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    return out;
}

}  // namespace qm::ocr_box::testing
