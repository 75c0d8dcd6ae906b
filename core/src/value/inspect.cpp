// The debug text of values.
#include "value/inspect.hpp"

#include "value/value_text.hpp"

namespace qivra_core::value {

Text debug_text(const Value& v) {
    if (v.is_undefined()) return Text("undefined");
    if (v.is_function()) return Text("<function>");
    auto text = stringify(v, false, kDetailBudget);
    if (!text) return Text("<invalid>");
    return std::move(*text);
}

}  // namespace qivra_core::value
