#include "bankruptcy/project_bases.h"

#include <set>

#include "bankruptcy/feishu_links.h"
#include "core/utf8.h"

namespace qm::bankruptcy {

std::string_view default_table_name(TableKind kind) {
    switch (kind) {
        case TableKind::Projects: return "项目表";
        case TableKind::Tasks: return "任务表";
        case TableKind::Archives: return "档案表";
        case TableKind::ArchiveRequests: return "归档申请";
        case TableKind::Drafts: return "文件起草";
        case TableKind::Dispatches: return "发文记录";
    }
    return "";
}

namespace {

bool usable_table_name(std::string_view name) {
    if (name.empty() || core::count_scalars(name) > 100) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < name.size()) {
            const unsigned char next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace

std::expected<Connection, std::string> validate_bankruptcy_source_bindings(Connection connection) {
    auto url = parse_feishu_base_link(connection.base_url);
    if (!url) return std::unexpected(url.error().text());
    const std::string& path = url->path;
    const auto second = path.find('/', 1);
    const bool shaped = path.starts_with("/") && second != std::string::npos &&
                        (path.substr(1, second - 1) == "base" || path.substr(1, second - 1) == "wiki") &&
                        is_valid_feishu_id(path.substr(second + 1));
    if (!shaped) return std::unexpected(std::string("请输入飞书 Base 或知识库中的多维表格链接。"));
    url->query.reset();
    url->fragment.reset();
    connection.base_url = url->text();
    if (connection.due_soon_days && *connection.due_soon_days > 365)
        return std::unexpected(std::string("临期天数须在 0–365 天之间，留空则不标临期。"));
    std::set<std::string> names;
    for (TableKind kind : kAllTableKinds) {
        auto [it, inserted] = connection.table_names.try_emplace(kind, default_table_name(kind));
        it->second = std::string(core::trim_unicode_whitespace(it->second));
        if (!usable_table_name(it->second)) return std::unexpected(std::string("数据表名称为空或格式无效。"));
        names.insert(it->second);
    }
    if (names.size() != std::size(kAllTableKinds))
        return std::unexpected(std::string("每类业务来源必须绑定不同的数据表。"));
    return connection;
}

}  // namespace qm::bankruptcy
