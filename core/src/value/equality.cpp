// Deep equality of values.
#include "base/limits.hpp"
#include "base/stack.hpp"
#include "value/lazy.hpp"
#include "value/scalar.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

namespace {

// Compares two values by walking both together and returning at the first difference. Each call
// takes a poll step, then compares kinds, then contents, so bytes weighed for a long text or key
// are accounted for at a following step. Nesting beyond the limit and a stopped poll come back as
// errors, distinct from a plain false.
constexpr std::size_t kMaxDepth = limits::kMaxNesting - 1;  // containers at depth 1000 fail

Error nested_too_deeply() { return Error("U1001").with("message", limits::kNestingMessage); }

}  // namespace

Result<bool> Value::deep_eq_at(const Value& other, std::size_t depth, Poll* poll) const {
    if (poll)
        if (auto stop = poll->step()) return std::unexpected(std::move(*stop));
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::Undefined:
        case Kind::Null:
        case Kind::Bool:
        case Kind::Number: return same_scalar(Scalar::of(*this), Scalar::of(other));
        case Kind::String:
            if (s_ == other.s_) return true;
            // The next step asks the poll once long texts have been compared.
            if (poll) poll->weigh_bytes(equality_bytes(s_->view(), other.s_->view()));
            return s_->view() == other.s_->view();
        // The contents of functions are not compared: two are equal only when they are the same
        // object.
        case Kind::Function: return f_ == other.f_;
        case Kind::Array: {
            // Comes before the identity test, so a container nested too deep is an error even when
            // both sides share it. A difference met earlier still gives false, since the walk ends
            // before reaching this depth.
            if (depth > kMaxDepth) return std::unexpected(nested_too_deeply());
            if (a_ == other.a_) return true;
            Items& x = a_->items();
            Items& y = other.a_->items();
            if (x.size() != y.size()) return false;
            return stack::nest(depth + 1, [&]() -> Result<bool> {
                for (std::size_t i = 0; i < x.size(); ++i) {
                    bool same = QIVRA_TRY(x[i].deep_eq_at(y[i], depth + 1, poll));
                    if (!same) return false;
                }
                return true;
            });
        }
        case Kind::Object: {
            if (depth > kMaxDepth) return std::unexpected(nested_too_deeply());
            if (o_ == other.o_) return true;
            const Entries& x = o_->borrow();
            const Entries& y = other.o_->borrow();
            // With equal counts and distinct keys, finding every key of x in y proves that the key
            // sets match, whatever their order: {a:1,b:2} equals {b:2,a:1}. A member holding
            // undefined counts too, so {a:undefined} differs from {}.
            if (x.size() != y.size()) return false;
            return stack::nest(depth + 1, [&]() -> Result<bool> {
                for (const auto& e : x) {
                    // Finding the key hashes and compares it: its value's step asks the poll.
                    if (poll) poll->weigh_bytes(2 * e.key.size());
                    const Value* match = y.find(e.key.view());
                    if (!match) return false;
                    bool same = QIVRA_TRY(e.value.deep_eq_at(*match, depth + 1, poll));
                    if (!same) return false;
                }
                return true;
            });
        }
    }
    return false;
}

}  // namespace qivra_core::value
