// What every engine fake shares: a raw request body read as it streams (so
// a large upload is counted, not kept), the checks of its framing, and a
// small reader of multipart forms for the bodies that are kept.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

struct FormField {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string value;       // the first bytes, up to the keep limit
    std::uint64_t size = 0;  // every byte of the part
};

// A request body as it arrived: a multipart form is read part by part, any
// other body as raw bytes; either way nothing beyond `keep` bytes is held.
struct ReceivedBody {
    std::optional<std::uint64_t> declared_length;  // Content-Length, when sent
    bool chunked = false;                          // Transfer-Encoding: chunked
    bool complete = false;                         // all declared bytes arrived
    std::uint64_t received = 0;                    // raw bodies: bytes read
    std::string kept;                              // raw bodies: the first bytes
    std::vector<FormField> form;                   // multipart bodies
    bool framed_by_length() const { return declared_length && !chunked && complete; }
};

inline ReceivedBody read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                              std::size_t keep = 1 << 20) {
    ReceivedBody b;
    if (req.has_header("Content-Length")) b.declared_length = std::stoull(req.get_header_value("Content-Length"));
    b.chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (req.is_multipart_form_data()) {
        b.complete = reader(
            [&](const httplib::MultipartFormData& part) {
                FormField f;
                f.name = part.name;
                if (!part.filename.empty()) f.filename = part.filename;
                if (!part.content_type.empty()) f.content_type = part.content_type;
                b.form.push_back(std::move(f));
                return true;
            },
            [&](const char* data, std::size_t n) {
                FormField& f = b.form.back();
                f.size += n;
                if (f.value.size() < keep) f.value.append(data, std::min(n, keep - f.value.size()));
                return true;
            });
    } else {
        b.complete = reader([&](const char* data, std::size_t n) {
            b.received += n;
            if (b.kept.size() < keep) b.kept.append(data, std::min(n, keep - b.kept.size()));
            return true;
        });
    }
    if (b.declared_length && b.received > 0 && b.received != *b.declared_length) b.complete = false;
    return b;
}

inline std::string bearer_of(const httplib::Request& req) {
    const std::string v = req.get_header_value("Authorization");
    return v.starts_with("Bearer ") ? v.substr(7) : std::string();
}

}  // namespace qm::testing
