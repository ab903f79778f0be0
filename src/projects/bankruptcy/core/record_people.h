// The confirmed Feishu identities behind the typed names of a local
// project, task or management item, for one account and team Base. A
// binding counts only while every name in it is still one of the record's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct PersonRef {
    std::string open_id, name;
    bool operator==(const PersonRef&) const = default;
};

// A local record at one revision: kind "project", "task" or "item".
struct RecordRef {
    std::string project_id, kind, record_id;
    std::int64_t revision = 0;
};

// The record's names, in their stored order, at exactly that revision.
std::expected<std::vector<std::string>, std::string> record_names(db::Pool& pool, const std::string& installation_id,
                                                                  const RecordRef& record);
// The stored people of the record, or none when a name of the binding is no
// longer one of `names`.
std::expected<std::vector<PersonRef>, std::string> valid_record_people(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const std::string& account_fingerprint,
                                                                       const std::string& base_token,
                                                                       const RecordRef& record,
                                                                       const std::vector<std::string>& names);
// A stored list: objects of exactly "openId" and "name".
std::expected<std::vector<PersonRef>, core::JsonError> parse_record_people_refs(std::string_view text);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::PersonRef> {
    static constexpr std::string_view name = "PersonRef";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::PersonRef::open_id>("openId"),
        json_field<&qm::bankruptcy::PersonRef::name>("name"),
    };
};
