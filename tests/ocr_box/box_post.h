// How the box tests send a file: a raw multipart POST with the file in the
// "file" field (any headers, for the refusals), and the program's own
// local-box client (for what the program gets back).
#pragma once

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case/ocr_engines/ocr_engines.h"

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

// The same file sent by the program's own local-box client, from a file in
// a private temporary folder (removed afterwards).
inline BoxAnswer post_through_program_client(int port, const std::string& route, const std::string& bytes,
                                             const std::string& file_name) {
    char folder[] = "/tmp/qm-box-upload-XXXXXX";
    BoxAnswer out;
    if (!::mkdtemp(folder)) return out;
    const std::filesystem::path path = std::filesystem::path(folder) / file_name;
    std::ofstream(path, std::ios::binary) << bytes;
    ocr_engines::LocalBoxUpload upload;
    upload.path = path;
    upload.url = "http://127.0.0.1:" + std::to_string(port) + route;
    upload.request_timeout = std::chrono::minutes(10);
    auto answer = ocr_engines::post_file_to_local_ocr_box(upload);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!answer) {
        out.body = answer.error().message;
        return out;
    }
    out.status = answer->status;
    out.body = std::move(answer->body);
    return out;
}

}  // namespace qm::ocr_box::testing
