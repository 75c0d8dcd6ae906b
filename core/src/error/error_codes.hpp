// The language's error codes and message templates, and the filling of templates.
#pragma once

#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "json/json.hpp"

namespace qivra_core::error {

struct CodeTemplate {
    std::string_view code;
    std::string_view text;
};

// The 116 codes with their templates, in table order.
std::span<const CodeTemplate> code_table() noexcept;

// The template of `code`, or nullptr when the code is not in the table.
const std::string_view* find_template(std::string_view code) noexcept;

// Fills a template: "{{name}}" becomes the compact JSON text of the detail `name`, "{{{name}}}" the
// raw characters of a string detail (the JSON text of any other), a missing detail "undefined";
// an opener without its closer is copied through. Inserted text is never scanned again.
Text populate(std::string_view templ, const json::Object& details);

}  // namespace qivra_core::error
