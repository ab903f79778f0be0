#include "feishu_frames.h"

namespace qm::agent_runtime {

namespace {

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

void put_tag(std::string& out, int field, int wire) { put_varint(out, (std::uint64_t(field) << 3) | std::uint64_t(wire)); }

void put_bytes(std::string& out, int field, std::string_view bytes) {
    put_tag(out, field, 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : b_(bytes) {}
    bool done() const { return pos_ >= b_.size(); }
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= b_.size()) return std::nullopt;
            const auto byte = static_cast<unsigned char>(b_[pos_++]);
            v |= std::uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return v;
        }
        return std::nullopt;
    }
    std::optional<std::string_view> bytes() {
        auto n = varint();
        if (!n || *n > b_.size() - pos_) return std::nullopt;
        auto s = b_.substr(pos_, *n);
        pos_ += *n;
        return s;
    }
    bool skip(int wire) {
        switch (wire) {
            case 0: return varint().has_value();
            case 1: if (b_.size() - pos_ < 8) return false; pos_ += 8; return true;
            case 2: return bytes().has_value();
            case 5: if (b_.size() - pos_ < 4) return false; pos_ += 4; return true;
            default: return false;
        }
    }

private:
    std::string_view b_;
    std::size_t pos_ = 0;
};

std::optional<std::pair<std::string, std::string>> decode_header(std::string_view bytes) {
    Reader r(bytes);
    std::pair<std::string, std::string> h;
    while (!r.done()) {
        auto tag = r.varint();
        if (!tag) return std::nullopt;
        const int field = int(*tag >> 3), wire = int(*tag & 7);
        if ((field == 1 || field == 2) && wire == 2) {
            auto s = r.bytes();
            if (!s) return std::nullopt;
            (field == 1 ? h.first : h.second) = std::string(*s);
        } else if (!r.skip(wire)) {
            return std::nullopt;
        }
    }
    return h;
}

}  // namespace

std::string encode_feishu_frame(const FeishuFrame& f) {
    std::string out;
    put_tag(out, 1, 0);
    put_varint(out, f.seq_id);
    put_tag(out, 2, 0);
    put_varint(out, f.log_id);
    put_tag(out, 3, 0);
    put_varint(out, std::uint64_t(std::int64_t(f.service)));
    put_tag(out, 4, 0);
    put_varint(out, std::uint64_t(std::int64_t(f.method)));
    for (const auto& [k, v] : f.headers) {
        std::string h;
        put_bytes(h, 1, k);
        put_bytes(h, 2, v);
        put_bytes(out, 5, h);
    }
    if (!f.payload_encoding.empty()) put_bytes(out, 6, f.payload_encoding);
    if (!f.payload_type.empty()) put_bytes(out, 7, f.payload_type);
    if (!f.payload.empty()) put_bytes(out, 8, f.payload);
    if (!f.log_id_new.empty()) put_bytes(out, 9, f.log_id_new);
    return out;
}

std::optional<FeishuFrame> decode_feishu_frame(std::string_view bytes) {
    Reader r(bytes);
    FeishuFrame f;
    while (!r.done()) {
        auto tag = r.varint();
        if (!tag) return std::nullopt;
        const int field = int(*tag >> 3), wire = int(*tag & 7);
        if (field >= 1 && field <= 4 && wire == 0) {
            auto v = r.varint();
            if (!v) return std::nullopt;
            if (field == 1) f.seq_id = *v;
            if (field == 2) f.log_id = *v;
            if (field == 3) f.service = std::int32_t(*v);
            if (field == 4) f.method = std::int32_t(*v);
        } else if (field >= 5 && field <= 9 && wire == 2) {
            auto s = r.bytes();
            if (!s) return std::nullopt;
            if (field == 5) {
                auto h = decode_header(*s);
                if (!h) return std::nullopt;
                f.headers.push_back(std::move(*h));
            }
            if (field == 6) f.payload_encoding = std::string(*s);
            if (field == 7) f.payload_type = std::string(*s);
            if (field == 8) f.payload = std::string(*s);
            if (field == 9) f.log_id_new = std::string(*s);
        } else if (!r.skip(wire)) {
            return std::nullopt;
        }
    }
    return f;
}

}  // namespace qm::agent_runtime
