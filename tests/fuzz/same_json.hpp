// JSON values compared as the fuzz targets of the core need it.
#pragma once

#include <cstddef>

#include "json/json.hpp"

namespace qivra_fuzz {

// Equal as JSON values, numbers by their double value: the run-time values keep every number as
// a double, the plain reader keeps integers exactly.
inline bool same_json(const qivra_core::json::Value& a, const qivra_core::json::Value& b) {
    using qivra_core::json::Kind;
    if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && a.to_double() == b.to_double();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_json(x[i], y[i])) return false;
            return true;
        }
        case Kind::Object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            if (x.size() != y.size()) return false;
            auto j = y.begin();
            for (const auto& e : x) {
                if (e.key != j->key || !same_json(e.value, j->value)) return false;
                ++j;
            }
            return true;
        }
        default: return a == b;
    }
}

}  // namespace qivra_fuzz
