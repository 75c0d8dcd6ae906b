// What an expression reads of one value: the whole value, or a map from field name to what is
// read of that field. JSON text is parsed keeping only the fields a read set names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "alloc.hpp"

namespace qivra_core::reads {

class Read {
public:
    // The whole value (JSON form true).
    static Read whole() { return Read(true); }
    // A field map with no fields yet.
    static Read fields() { return Read(false); }

    bool is_whole() const noexcept { return whole_; }
    std::size_t field_count() const noexcept { return fields_.size(); }

    // The read of a field, or nullptr when the field is not read. Fields are kept ordered by name
    // in byte order.
    const Read* find(std::string_view name) const noexcept {
        auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                                   [](const auto& f, std::string_view n) { return std::string_view(f.first) < n; });
        return it != fields_.end() && it->first == name ? &it->second : nullptr;
    }

    // The read of a field, added as `initial` when absent. Only a field map has fields.
    Read& field(std::string_view name, Read initial = Read::fields()) {
        auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                                   [](const auto& f, std::string_view n) { return std::string_view(f.first) < n; });
        if (it == fields_.end() || it->first != name) it = fields_.insert(it, {Text(name), std::move(initial)});
        return it->second;
    }

    const Vec<std::pair<Text, Read>>& entries() const noexcept { return fields_; }

private:
    explicit Read(bool whole) : whole_(whole) {}
    bool whole_;
    Vec<std::pair<Text, Read>> fields_;
};

}  // namespace qivra_core::reads
