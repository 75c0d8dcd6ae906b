// Predicates "[...]" and the stages of path steps: selection by position or by truth value, and
// the index bindings written after a filter.
#include <algorithm>
#include <cmath>
#include <functional>

#include "base/number_text.hpp"
#include "eval/eval.hpp"
#include "eval/sort.hpp"
#include "value/truth.hpp"

namespace qivra_core::eval {

namespace {

namespace flags = value::flags;

Error out_of_range() { return Error("D1001").with("value", json::Value()); }

// The position an index denotes among n items (counted from the end when negative), or nothing
// when it names no item.
std::optional<std::size_t> position_of(double index, std::size_t n) {
    double w = std::floor(index);
    if (w < 0) w += static_cast<double>(n);
    if (!(w >= 0 && w < static_cast<double>(n))) return std::nullopt;
    return static_cast<std::size_t>(saturating_u64(w));
}

// Whether `r` is an index list: a number that is not NaN, or an array whose elements all are.
// An infinite number met on the way fails with D1001; the poll's error ends the walk.
Result<bool> index_list(const Value& r, value::Poll& poll) {
    if (r.is_number()) {
        const double x = r.as_number();
        if (std::isnan(x)) return false;
        if (std::isinf(x)) return std::unexpected(out_of_range());
        return true;
    }
    if (!r.is_array()) return false;
    for (const Value& e : r.as_array().items()) {
        QIVRA_STOP(poll.step());
        if (!e.is_number() || std::isnan(e.as_number())) return false;
        if (std::isinf(e.as_number())) return std::unexpected(out_of_range());
    }
    return true;
}

std::span<const Value> indexes_of(const Value& r) {
    if (r.is_array()) return r.as_array().items();
    return {&r, 1};
}

// The filter's result. Undefined items are never selected: selecting nothing gives nothing.
Value selection(Items&& items, std::uint8_t result_flags, bool bare) {
    if (bare && items.size() == 1 && !items[0].is_array() && !(result_flags & flags::kTupleStream))
        return std::move(items[0]);
    return Value::array_with_flags(std::move(items), result_flags);
}

void select_item(Items& out, const Value& item) {
    if (!item.is_undefined()) out.push_back(item);
}

}  // namespace

Result<Value> Evaluator::filter(const ast::Stage& stage, Value value, Frame& frame) {
    return select(stage, std::move(value), frame, false);
}

Result<Value> Evaluator::select(const ast::Stage& stage, Value value, Frame& frame, bool bare) {
    const ast::Node& predicate = *stage.node;
    const bool stream = value.is_array() && value.as_array().has(flags::kTupleStream);
    const std::uint8_t result_flags = stream ? flags::kSequence | flags::kTupleStream : flags::kSequence;
    std::span<const Value> items =
        value.is_array() ? std::span<const Value>(value.as_array().items()) : std::span<const Value>(&value, 1);
    const std::size_t n = items.size();

    // A number literal is an index: nothing is evaluated or reported.
    if (predicate.kind == ast::NodeKind::Number) {
        Items out;
        if (std::optional<std::size_t> w = position_of(predicate.number, n)) {
            const Value& item = items[*w];
            if (item.is_array()) return item;
            select_item(out, item);
        }
        return selection(std::move(out), result_flags, bare);
    }

    if (stage.constant && !tracer_) return filter_constant(predicate, items, result_flags, frame, bare);

    if (tracer_) tracer_->filter_begin(predicate);
    Items out;
    auto run = [&]() -> Result<void> {
        for (std::size_t p = 0; p < n; ++p) {
            if (repeat_due()) [[unlikely]]
                QIVRA_STOP(repeat_check());
            const Value& item = items[p];
            Value r;
            if (stream) {
                Rc<Frame> scope = frame_from_tuple(frame, item);
                r = QIVRA_TRY(eval(predicate, tuple_get(item), *scope));
            } else {
                r = QIVRA_TRY(eval(predicate, item, frame));
            }
            std::size_t times = 0;
            if (QIVRA_TRY(index_list(r, poll_))) {
                for (const Value& e : indexes_of(r)) {
                    QIVRA_POLL(*this);
                    if (position_of(e.as_number(), n) == p) ++times;
                }
            } else {
                std::optional<bool> truth = QIVRA_TRY(value::boolean(r, &poll_));
                times = truth.value_or(false) ? 1 : 0;
            }
            for (std::size_t k = 0; k < times; ++k) {
                QIVRA_POLL(*this);
                select_item(out, item);
            }
            if (tracer_) tracer_->filter_item(predicate, p, value::InspectValue(item, &poll_), times > 0);
        }
        return {};
    };
    Result<void> done = run();
    if (tracer_) tracer_->filter_end(predicate);
    if (!done) return std::unexpected(std::move(done.error()));
    return selection(std::move(out), result_flags, bare);
}

Result<Value> Evaluator::filter_constant(const ast::Node& predicate, std::span<const Value> items,
                                         std::uint8_t result_flags, Frame& frame, bool bare) {
    const std::size_t n = items.size();
    Items out;
    if (n == 0) return Value::array_with_flags(std::move(out), result_flags);
    const Value r = QIVRA_TRY(eval(predicate, items[0], frame));
    if (QIVRA_TRY(index_list(r, poll_))) {
        // The positions are sorted once: the items come out in their order, a position listed
        // twice gives its item twice.
        Vec<std::size_t> positions;
        for (const Value& e : indexes_of(r)) {
            QIVRA_POLL(*this);
            if (std::optional<std::size_t> w = position_of(e.as_number(), n)) positions.push_back(*w);
        }
        QIVRA_CHECK(sort_polled(positions, std::less<>(), poll_));
        out.reserve(positions.size());
        for (std::size_t w : positions) {
            QIVRA_POLL(*this);
            select_item(out, items[w]);
        }
    } else {
        std::optional<bool> truth = QIVRA_TRY(value::boolean(r, &poll_));
        if (truth.value_or(false)) {
            out.reserve(n);
            for (const Value& item : items) {
                QIVRA_POLL(*this);
                select_item(out, item);
            }
        }
    }
    return selection(std::move(out), result_flags, bare);
}

Result<Value> number_tuples(Value stream, const Str& name, value::Poll& poll) {
    if (!stream.is_array()) return stream;
    value::ArrayData* a = &stream.as_array();
    // Positions are written into the tuples themselves: a shared array or tuple is copied first,
    // so that nothing else holding it sees the numbers (a tuple selected twice gets two numbers).
    if (a->refs > 1 || a->lazy) {
        Items copied;
        QIVRA_CHECK(value::append_items(copied, a->items(), poll));
        stream = Value::array_with_flags(std::move(copied), a->flags);
        a = &stream.as_array();
    }
    Items& items = a->stored;
    for (std::size_t k = 0; k < items.size(); ++k) {
        QIVRA_STOP(poll.step());
        Value& item = items[k];
        if (!item.is_object()) continue;
        value::ObjectData& o = item.as_object();
        if (o.refs > 1 || o.pending) {
            // Copied whole: the next item's step weighs the entries.
            poll.weigh(o.borrow().size());
            item = Value::object(value::Entries(o.borrow()));
        }
        item.as_object().borrow_mut().insert(name, Value::number(static_cast<double>(k)));
    }
    return stream;
}

Result<Value> Evaluator::stages(std::span<const ast::Stage> list, Value value, Frame& frame) {
    for (const ast::Stage& stage : list) {
        if (stage.kind == ast::Stage::Kind::Filter) value = QIVRA_TRY(select(stage, std::move(value), frame, false));
        else value = QIVRA_TRY(number_tuples(std::move(value), Str(std::string_view(stage.name)), poll_));
    }
    return value;
}

}  // namespace qivra_core::eval
