// The debug text of values.
#include "value/inspect.hpp"

#include "value/value_text.hpp"

namespace qivra_core::value {

namespace {

constexpr std::uint64_t kDebugTextBudget = 268435456;

}  // namespace

Text debug_text(const Value& v) {
    // Undefined and functions are answered before stringify runs, so neither can come out as
    // <invalid>.
    if (v.is_undefined()) return Text("undefined");
    if (v.is_function()) return Text("<function>");
    auto text = stringify(v, false, kDebugTextBudget);
    // The error is dropped here: callers get the same text whatever made stringify fail.
    if (!text) return Text("<invalid>");
    return std::move(*text);
}

}  // namespace qivra_core::value
