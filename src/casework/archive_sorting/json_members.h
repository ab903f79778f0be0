// The records this module writes often (a suggestion per item, per span and
// per file of every run) are built member by member into an object that
// holds them all at once, in the order added: one allocation for the
// members instead of one per member and its growth.
#pragma once

#include <cstddef>
#include <utility>

#include "foundation/core/json.h"

namespace qm::archive_sorting {

class JsonMembers {
public:
    explicit JsonMembers(std::size_t expected) : value_(core::Json::value_t::object) { members().reserve(expected); }
    // The keys of one object must differ; nothing checks it here.
    template <typename Value>
    JsonMembers& add(const char* key, Value&& value) {
        members().emplace_back(key, std::forward<Value>(value));
        return *this;
    }
    // The object; the builder is empty afterwards.
    core::Json take() { return std::move(value_); }

private:
    core::Json::object_t& members() { return value_.get_ref<core::Json::object_t&>(); }
    core::Json value_;
};

}  // namespace qm::archive_sorting
