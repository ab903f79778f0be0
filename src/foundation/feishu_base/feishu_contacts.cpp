/*
 * Checks a contact search locally and hands it to the query runner only if it passes. Exactly one
 * of the name or e-mail text and the id list must be present, and each has its own check. A
 * refusal becomes a request_not_launched error with a sentence for the user, while accepted text
 * goes on unchanged, without trimming.
 */
#include "foundation/feishu_base/feishu_contacts.h"

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_base {

namespace {

// Counts code points, not bytes, so fifty three-byte characters pass. UTF-8 is checked first
// because the loop decodes from each position; control characters up to U+009F are refused.
bool valid_query(std::string_view q) {
    if (!core::is_valid_utf8(q) || core::is_blank(q)) return false;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < q.size();) {
        const core::Utf8Step step = core::decode_utf8_at(q, pos);
        const char32_t c = step.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        pos += step.length;
        ++count;
    }
    return count <= 50;
}

bool valid_open_id(std::string_view id) {
    if (id.size() < 3 || id.size() > 128 || !id.starts_with("ou_")) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

bool valid_open_ids(std::string_view text) {
    std::size_t pieces = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        // Empty text or a trailing comma yields an empty piece, which fails the length check, so
        // neither needs a case of its own. The hundredth id passes, the next is refused.
        if (!valid_open_id(piece) || ++pieces > 100) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

std::expected<Json, FeishuCliError> search_feishu_contacts(const FeishuCliContext& context,
                                                           const std::filesystem::path& working_folder,
                                                           const std::optional<std::string>& query,
                                                           const std::optional<std::string>& open_ids) {
    // Equal presence means both or neither was given.
    if (query.has_value() == open_ids.has_value())
        return std::unexpected(request_not_launched("请选择姓名或邮箱搜索，或者核对已选飞书身份。"));
    if (query && !valid_query(*query))
        return std::unexpected(request_not_launched("姓名或邮箱搜索内容须为1至50个字符。"));
    if (open_ids && !valid_open_ids(*open_ids))
        return std::unexpected(request_not_launched("所选飞书身份无效，请重新选择联系人。"));
    FeishuQuery search = FeishuQuery::of(FeishuQuery::Kind::SearchContacts);
    search.query = query;
    search.user_ids = open_ids;
    return run_feishu_query_cached(search, context, working_folder);
}

}  // namespace qm::feishu_base
