// Documents: JSON text parsed straight into run-time values, keeping only the fields a read set
// names. Every other field is checked for syntax and skipped without building anything.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/refcount.hpp"
#include "json/json_reader.hpp"
#include "reads/reads.hpp"
#include "value/value.hpp"

namespace qivra_core::document {

// A parsed value. Immutable once made; shared by a non-atomic count within one thread.
struct Document {
    std::uint32_t refs = 1;
    value::Value root;

    static void destroy(Document* d) noexcept;

    // Parses the text keeping what `cut` names (a whole-value cut keeps everything). Kept arrays
    // and objects nest at most 127 levels; skipped ones at any depth. Equal keys share one string
    // within the document; a key given twice keeps the last value at the first key's position.
    static std::expected<Rc<Document>, json::ReadError> parse_cut(std::string_view text, const reads::Read& cut);
    // The same with a whole-value cut.
    static std::expected<Rc<Document>, json::ReadError> parse(std::string_view text);
};

}  // namespace qivra_core::document
