// Operators: arithmetic, comparison, concatenation, logic, membership and ranges.
#include <cmath>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "eval/compare.hpp"
#include "eval/eval.hpp"
#include "value/truth.hpp"

namespace qivra_core::eval {

namespace {

using ast::BinaryOp;
using value::Kind;

// An operator's own errors point at the operator node and name the operator, unless they already
// have a place or a token.
Error tagged(Error e, const ast::Node& node) {
    if (!e.position()) {
        e.set_position(node.position);
        e.set_span(node.span);
    }
    if (!e.detail("token")) e.with("token", ast::op_text(node.op));
    return e;
}

// Used for an infinite operand as well as for a result that overflows.
Error out_of_range() { return Error("D1001").with("value", json::Value()); }

// A string literal with nothing attached: the equality shortcut compares it without making a value.
bool bare_string(const ast::Node& n) {
    // A flag to keep the array does not rule the literal out; other attributes do, since applying
    // them needs the full evaluation.
    return n.kind == ast::NodeKind::String && !ast::has_attrs_besides_keep_array(n);
}

// Checks run left to right, but a missing operand gives undefined only once the other has passed:
// undefined + "x" is T2002, not undefined, and "x" + undefined is T2001. NaN counts as a wrong
// type and infinity as out of range. Errors leave here without a place; `binary` adds it through
// `tagged`.
Result<Value> arithmetic(BinaryOp op, const Value& left, const Value& right, value::Poll& poll) {
    const bool left_number = left.is_number() && !std::isnan(left.as_number());
    if (!left.is_undefined() && !left_number) return std::unexpected(with_value(Error("T2001"), left, poll));
    if (left_number && std::isinf(left.as_number())) return std::unexpected(out_of_range());
    if (right.is_undefined()) return Value();
    if (!right.is_number() || std::isnan(right.as_number()))
        return std::unexpected(with_value(Error("T2002"), right, poll));
    if (std::isinf(right.as_number())) return std::unexpected(out_of_range());
    // Tested this late so that a bad right operand is reported even when the left one is missing.
    if (left.is_undefined()) return Value();
    const double a = left.as_number(), b = right.as_number();
    double r = 0;
    switch (op) {
        case BinaryOp::Add: r = a + b; break;
        case BinaryOp::Subtract: r = a - b; break;
        case BinaryOp::Multiply: r = a * b; break;
        case BinaryOp::Divide: r = a / b; break;
        // Modulo, the one operator left of the five that `binary` sends here. std::fmod gives the
        // remainder the sign of the left operand: -7 % 3 is -1.
        default: r = std::fmod(a, b); break;
    }
    // Finite operands can still overflow: 1e308 * 10 and 1 / 0 both end here with D1001.
    if (std::isinf(r)) return std::unexpected(out_of_range());
    return Value::number(r);
}

Result<Value> ordering(BinaryOp op, const Value& left, const Value& right, value::Poll& poll) {
    const value::Scalar a = value::Scalar::of(left), b = value::Scalar::of(right);
    // The bytes about to be read are charged to the poll, so comparing long texts counts as work
    // and not as one cheap step.
    poll.weigh_bytes(compare_bytes(op, a, b));
    switch (compare(op, a, b)) {
        case Verdict::True: return Value::boolean(true);
        case Verdict::False: return Value::boolean(false);
        case Verdict::Undefined: return Value();
        case Verdict::NotComparable: {
            // Shows the operand at fault: for 1 < true that is the right one, for true < 1 the
            // left. When neither is a number or a string, the left one is shown.
            const Value& shown = (left.is_number() || left.is_string()) ? right : left;
            return std::unexpected(with_value(Error("T2010"), shown, poll));
        }
        case Verdict::Mixed: break;
    }
    // Each operand may be ordered on its own, just not against the other, so the error carries
    // both, the right one under "value2".
    return std::unexpected(with_value(with_value(Error("T2009"), left, poll), right, poll, "value2"));
}

// The "&" operator. Out of line, so that its texts add nothing to the frame of every binary
// operator (a frame of each level of a recursion through one).
[[gnu::noinline]] Result<Value> concatenate(Context& context, const ast::Node& node, const Value& left,
                                            const Value& right) {
    value::Poll& poll = context.poller();
    // A string operand is used as it is; other operands by their JSON text.
    std::optional<Text> a_text, b_text;
    if (!left.is_string()) a_text = QIVRA_TRY(value::to_string(left, false, context.max_string_length(), &poll));
    if (!right.is_string()) b_text = QIVRA_TRY(value::to_string(right, false, context.max_string_length(), &poll));
    // The last branch is reached when to_string gave no text for the operand, which then counts as
    // empty. The views point into the operands or into a_text and b_text, so these must outlive
    // the join.
    const std::string_view a = left.is_string() ? left.as_string() : a_text ? *a_text : std::string_view();
    const std::string_view b = right.is_string() ? right.as_string() : b_text ? *b_text : std::string_view();
    // Measured before anything is built: the join of two long texts fails at once.
    if (auto e = context.check_string(a.size() + b.size())) return std::unexpected(tagged(std::move(*e), node));
    // Joining with an empty text hands back the existing string without copying. This holds only
    // for an operand that is a string already: 1 & "" still has to build "1".
    if (b.empty() && left.is_string()) return left;
    if (a.empty() && right.is_string()) return right;
    StrBuffer joined(a.size() + b.size());
    QIVRA_STOP(value::append_polled(joined, a, &poll));
    QIVRA_STOP(value::append_polled(joined, b, &poll));
    return Value::string(joined.finish());
}

// Shallow membership: arrays, objects and functions match only themselves. Two long texts are
// compared under `poll`, by the bytes the comparison reads; its error ends the search.
Result<bool> same_item(const Value& a, const Value& b, value::Poll& poll) {
    // No conversion takes place, so 1 never matches "1". The accessors below rely on both values
    // having the same kind.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.as_bool() == b.as_bool();
        case Kind::Number: return a.as_number() == b.as_number();
        case Kind::String:
            // Strings that share their storage are equal without reading a byte or spending a
            // step.
            if (a.string_data() == b.string_data()) return true;
            QIVRA_STOP(poll.steps_bytes(value::equality_bytes(a.as_string(), b.as_string())));
            return a.as_string() == b.as_string();
        case Kind::Array:
        case Kind::Object:
        case Kind::Function: return a.payload() == b.payload();
        case Kind::Undefined: return false;
    }
    return false;
}

}  // namespace

// The range operator on two evaluated operands.
Result<Value> range(const Value& left, const Value& right, value::Poll& poll) {
    auto integral = [](const Value& v) {
        // The finite test is needed because infinity equals its own truncation. 3.0 passes, 3.5
        // does not.
        return v.is_number() && std::isfinite(v.as_number()) && v.as_number() == std::trunc(v.as_number());
    };
    if (!left.is_undefined() && !integral(left)) return std::unexpected(with_value(Error("T2003"), left, poll));
    if (right.is_undefined()) return Value();
    if (!integral(right)) return std::unexpected(with_value(Error("T2004"), right, poll));
    if (left.is_undefined()) return Value();
    const double lo = left.as_number(), hi = right.as_number();
    // A descending range is undefined, not an empty array; equal bounds give one item.
    if (lo > hi) return Value();
    // Both bounds are included: 2..5 counts 5 - 2 + 1 = 4 items. The limit is tested before memory
    // is reserved, so 1..10000000 is allowed and 1..10000001 fails at once.
    const double count = hi - lo + 1;
    if (count > 1e7) return std::unexpected(Error("D2014").with("value", json::Value::integral_or_float(count)));
    // Bounds beyond 2^63 stay exact doubles: the items are lo, lo + 1, ... computed in doubles
    // from the saturated start only when the count is small enough to matter.
    const std::size_t n = static_cast<std::size_t>(saturating_i64(count));
    value::Items items;
    items.reserve(n);
    // Below 2^53 every integer has an exact double, so the items can be computed in integers and
    // converted without loss.
    if (std::fabs(lo) < 9007199254740992.0 && std::fabs(hi) < 9007199254740992.0) {
        const std::int64_t start = saturating_i64(lo);
        // The outer loop has no increment: the inner one moves i up to the end of the chunk.
        // chunk_end is asked between chunks and can end the loop with an error, so a long range
        // can be stopped midway.
        for (std::size_t i = 0; i < n;)
            for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll, i, n)); i < end; ++i)
                items.push_back(Value::number(static_cast<double>(start + static_cast<std::int64_t>(i))));
    } else {
        // Each item is computed from lo and not from the item before it, so rounding does not add
        // up along the range.
        for (std::size_t i = 0; i < n;)
            for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll, i, n)); i < end; ++i)
                items.push_back(Value::number(lo + static_cast<double>(i)));
    }
    return Value::sequence(std::move(items));
}

// Evaluates the left operand first, then the right one unless "and" or "or" is already decided,
// and hands both values to the helpers above. Errors the helpers return without a place pass
// through `tagged`.
Result<Value> Evaluator::binary(const ast::Node& node, const Value& input, Frame& frame) {
    const BinaryOp op = node.op;
    const ast::Node& lhs = node.lhs();
    const ast::Node& rhs = node.rhs();

    // Covers tests such as status = "open". Not taken under a tracer, which has to be shown both
    // operands.
    if ((op == BinaryOp::Equal || op == BinaryOp::NotEqual) && !tracer_ && (bare_string(lhs) || bare_string(rhs))) {
        // When both sides are bare literals, the right one is compared as text and the left one is
        // evaluated.
        const bool literal_right = bare_string(rhs);
        const ast::Node& literal = literal_right ? rhs : lhs;
        const ast::Node& other = literal_right ? lhs : rhs;
        // The literal never goes through eval, so node_checks is called in its stead, at the point
        // where its turn would come: before the other operand when it stands on the left, after it
        // when on the right.
        if (!literal_right)
            if (auto e = node_checks()) return std::unexpected(std::move(*e));
        Value v = QIVRA_TRY(eval(other, input, frame));
        if (literal_right)
            if (auto e = node_checks()) return std::unexpected(std::move(*e));
        // A missing operand makes both = and != false, the same answer as the general path below
        // gives.
        if (v.is_undefined()) return Value::boolean(false);
        if (!v.is_string()) return Value::boolean(op == BinaryOp::NotEqual);
        poll_.weigh_bytes(value::equality_bytes(v.as_string(), literal.text));
        const bool equal = v.as_string() == literal.text;
        return Value::boolean(op == BinaryOp::Equal ? equal : !equal);
    }

    Value left = QIVRA_TRY(eval(lhs, input, frame));

    if (op == BinaryOp::And || op == BinaryOp::Or) {
        auto truth = value::boolean(left, &poll_);
        if (!truth) return std::unexpected(tagged(std::move(truth.error()), node));
        // An operand without a truth value counts as false.
        const bool l = truth->value_or(false);
        // "and" is settled by a false left operand, "or" by a true one; the right operand is then
        // not evaluated, so its errors cannot surface.
        if ((op == BinaryOp::And && !l) || (op == BinaryOp::Or && l)) {
            if (tracer_) tracer_->short_circuit(node);
            return Value::boolean(l);
        }
        auto right = eval(rhs, input, frame);
        // Unlike the other operators, these two also put their place and token on an error of the
        // right operand that lacks them.
        if (!right) return std::unexpected(tagged(std::move(right.error()), node));
        auto rt = value::boolean(*right, &poll_);
        if (!rt) return std::unexpected(tagged(std::move(rt.error()), node));
        // The left operand did not decide, so the result is the truth of the right one alone.
        return Value::boolean(rt->value_or(false));
    }

    Value right = QIVRA_TRY(eval(rhs, input, frame));

    // The operands of a deciding operator are traced (and, or have returned above).
    if (tracer_ && ast::decides(op))
        tracer_->operands(node, value::InspectValue(left, &poll_), value::InspectValue(right, &poll_));

    switch (op) {
        case BinaryOp::Add:
        case BinaryOp::Subtract:
        case BinaryOp::Multiply:
        case BinaryOp::Divide:
        case BinaryOp::Modulo: {
            auto r = arithmetic(op, left, right, poll_);
            if (!r) return std::unexpected(tagged(std::move(r.error()), node));
            return r;
        }
        case BinaryOp::Equal:
        case BinaryOp::NotEqual: {
            const value::Scalar a = value::Scalar::of(left), b = value::Scalar::of(right);
            if (a.plain() && b.plain()) {
                poll_.weigh_bytes(compare_bytes(op, a, b));
                // compare is given the operator itself, so != needs no negation here, unlike the
                // deep comparison below.
                return Value::boolean(compare(op, a, b) == Verdict::True);
            }
            if (left.is_undefined() || right.is_undefined()) return Value::boolean(false);
            bool equal = QIVRA_TRY(left.deep_eq_at(right, 0, &poll_));
            return Value::boolean(op == BinaryOp::Equal ? equal : !equal);
        }
        case BinaryOp::Less:
        case BinaryOp::LessEqual:
        case BinaryOp::Greater:
        case BinaryOp::GreaterEqual: {
            auto r = ordering(op, left, right, poll_);
            if (!r) return std::unexpected(tagged(std::move(r.error()), node));
            return r;
        }
        case BinaryOp::Concat: return concatenate(*this, node, left, right);
        case BinaryOp::In: {
            if (left.is_undefined() || right.is_undefined()) return Value::boolean(false);
            // An array is searched item by item, and an empty one holds nothing. Any other right
            // operand is treated as a single item, so 1 in 1 is true.
            if (right.is_array()) {
                const Items& items = right.as_array().items();
                for (std::size_t i = 0; i < items.size();)
                    for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll_, i, items.size())); i < end; ++i)
                        if (QIVRA_TRY(same_item(left, items[i], poll_))) return Value::boolean(true);
                return Value::boolean(false);
            }
            return Value::boolean(QIVRA_TRY(same_item(left, right, poll_)));
        }
        case BinaryOp::Range: {
            auto r = range(left, right, poll_);
            // range applies only its fixed limit; check_size may still refuse the finished array,
            // and that error gets its place here too.
            if (r) r = check_size(std::move(*r));
            if (!r) return std::unexpected(tagged(std::move(r.error()), node));
            return r;
        }
        // Both have returned before the right operand was evaluated for the switch.
        case BinaryOp::And:
        case BinaryOp::Or: break;
    }
    return Value();
}

}  // namespace qivra_core::eval
