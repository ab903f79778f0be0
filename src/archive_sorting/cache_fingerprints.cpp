#include <algorithm>

#include "archive_sorting/archive_sorting.h"
#include "core/hash.h"

namespace qm::archive_sorting {

std::string archive_cache_digest(std::string_view kind, std::string_view payload) {
    std::string input(kPreprocessCacheRuleVersion);
    input.push_back('\xff');
    input.append(kind);
    input.push_back('\xff');
    input.append(payload);
    return core::sha256_hex(input);
}

std::string fingerprint_of_parts(std::string_view a, std::string_view b, std::string_view c) {
    std::string input;
    for (std::string_view part : {a, b, c}) {
        input.append(part);
        input.push_back('\xff');
    }
    return core::sha256_hex(input);
}

std::string image_feature_digest(std::vector<std::string> feature_texts) {
    std::sort(feature_texts.begin(), feature_texts.end());
    std::string payload;
    for (std::size_t i = 0; i < feature_texts.size(); ++i) {
        if (i) payload.push_back('\x1e');
        payload += feature_texts[i];
    }
    return archive_cache_digest("image-features", payload);
}

}  // namespace qm::archive_sorting
