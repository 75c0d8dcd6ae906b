// Comparison rules shared by the evaluator and the evaluation plans.
#include "eval/compare.hpp"

#include <cmath>

#include "base/utf.hpp"

namespace qivra_core::eval {

using value::Kind;

KeyOrder compare_keys(const value::Scalar& a, const value::Scalar& b, bool descending) noexcept {
    using Refusal = KeyOrder::Refusal;
    // Undefined keys are settled before `descending` is looked at, so these results are not
    // negated below.
    if (a.kind == Kind::Undefined) return {b.kind == Kind::Undefined ? 0 : 1, Refusal::None};
    if (b.kind == Kind::Undefined) return {-1, Refusal::None};
    auto sortable = [](const value::Scalar& s) { return s.kind == Kind::Number || s.kind == Kind::String; };
    // The left key is tested first: when neither can be sorted, the refusal names the left.
    if (!sortable(a)) return {0, Refusal::LeftNotSortable};
    if (!sortable(b)) return {0, Refusal::RightNotSortable};
    if (a.kind != b.kind) return {0, Refusal::Mixed};
    int c;
    if (a.kind == Kind::Number) {
        const double x = a.number, y = b.number;
        // Comparisons with NaN are false, so without the isnan tests a NaN key would fall through
        // to 0.
        c = (y < x || std::isnan(x) || std::isnan(y)) ? 1 : x < y ? -1 : 0;
    } else {
        const std::strong_ordering o = value::js_string_cmp(a.text, b.text);
        c = o < 0 ? -1 : o > 0 ? 1 : 0;
    }
    // 2 against 5 gives c = -1, returned as 1 when descending.
    return {descending ? -c : c, Refusal::None};
}

}  // namespace qivra_core::eval
