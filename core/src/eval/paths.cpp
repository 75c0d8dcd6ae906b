// Paths: each step applied to every item of the current sequence, the values gathered one level
// flattened; tuple streams for steps that bind focus, index or parent variables; and the tuple
// helpers that filters, order-by and group-by share.
//
// A path is the hot loop of most expressions, so the common cases avoid building sequences:
// chains of plain field names are looked up directly, a single gathered value travels without an
// array around it, a single array is passed on unchanged, and every sequence that is built is
// built once with its final size from a scratch list that the evaluator reuses.
#include <algorithm>
#include <charconv>

#include "base/limits.hpp"
#include "eval/eval.hpp"
#include "value/field.hpp"
#include "value/host.hpp"

namespace qivra_core::eval {

namespace {

using ast::Node;
using ast::NodeKind;
using value::ArrayData;
namespace flags = value::flags;

constexpr std::uint8_t kStreamFlags = flags::kSequence | flags::kTupleStream;

// The key of a tuple's context entry. Immortal: shared by every thread, never counted.
Str at_key() {
    static StrData* const at = StrData::make_immortal("@");
    return Str::share(at);
}

// A step with nothing attached: no stages, predicates, group, bindings or flags.
bool plain(const Node& step) { return !ast::has_attrs_besides_keep_array(step); }

bool is_sequence(const Value& v) { return v.is_array() && v.as_array().has(flags::kSequence); }

// Whether gathering splices the items of `v` into the sequence: arrays, unless constructed.
bool spliced(const Value& v) { return v.is_array() && !v.as_array().has(flags::kConstructed); }

// The current sequence of a path. `single` stands for the one-item sequence holding `value`, so
// that a path yielding one value never makes an array for it. Otherwise `value` is the sequence
// itself: an array, undefined (nothing gathered), or, after an array constructor at the head, any
// value (a non-array then has no items).
struct Seq {
    Value value;
    bool single = false;
    // The values gathered by the previous ordinary step, held by the path, stand for the sequence
    // of their items (each array among them spliced one level unless constructed). Only an
    // ordinary step reads such a sequence, and only as its input.
    bool view = false;

    static Seq one(Value v) { return Seq{std::move(v), true, false}; }
    static Seq of(Value v) { return Seq{std::move(v), false, false}; }
    static Seq spliced_view() { return Seq{Value(), false, true}; }

    std::span<const Value> items() const {
        if (single) return {&value, 1};
        if (value.is_array()) return value.as_array().items();
        return {};
    }
    // Nothing to go on with: the path stops.
    bool empty() const {
        if (single || view) return false;
        return value.is_undefined() || (value.is_array() && value.as_array().items().empty());
    }
    // The sequence as a value an expression can see.
    Value materialize() const {
        if (!single) return value;
        Items items;
        items.push_back(value);
        return Value::sequence(std::move(items));
    }
    // The result of the path: a lone value that is not an array is as good as the one-item
    // sequence holding it (it collapses to itself), unless the result must stay an array.
    Value result(bool keep, bool empty_as_sequence) && {
        if (single && !keep && !value.is_array()) return std::move(value);
        if (!single && value.is_undefined() && empty_as_sequence) return Value::sequence({});
        if (!single) return std::move(value);
        return materialize();
    }
};

// The names a step binds in the tuples it makes, made once per step.
struct StepKeys {
    std::optional<Str> focus;
    std::optional<Str> index;
    std::optional<Str> label;

    explicit StepKeys(const Node& step) {
        const ast::Attrs& a = step.attrs;
        if (a.focus) focus.emplace(std::string_view(*a.focus));
        if (a.index) index.emplace(std::string_view(*a.index));
        if (a.label) label.emplace(std::string_view(*a.label));
    }
};

// Gives a scratch list back to the evaluator on every exit.
class ScratchGuard {
public:
    explicit ScratchGuard(Evaluator& e) : e_(e), items(e.take_scratch()) {}
    ~ScratchGuard() { e_.give_scratch(std::move(items)); }
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

private:
    Evaluator& e_;

public:
    Items items;
};

// The tuples that the values `r` of a step make from one incoming tuple `t` whose context is `c`,
// appended to `out` within `limit`, one step of `poll` each.
Result<void> produce(const StepKeys& keys, const Value& t, const Value& c, const Value& r, Items& out,
                     std::size_t limit, value::Poll& poll) {
    if (r.is_undefined()) return {};
    const bool merge = r.is_array() && r.as_array().has(flags::kTupleStream);
    std::span<const Value> produced =
        r.is_array() ? std::span<const Value>(r.as_array().items()) : std::span<const Value>(&r, 1);
    if (produced.size() > limit || out.size() > limit - produced.size())
        return std::unexpected(array_limit_error(limit));
    for (std::size_t j = 0; j < produced.size(); ++j) {
        QIVRA_STOP(poll.step());
        const Value& v = produced[j];
        value::Entries tuple = tuple_map(t);
        if (merge) {
            if (v.is_object())
                for (const auto& e : v.as_object().borrow()) tuple.insert(e.key, e.value);
        } else if (keys.focus) {
            tuple.insert(*keys.focus, v);
            tuple.insert(at_key(), c);
        } else {
            tuple.insert(at_key(), v);
        }
        if (keys.index) tuple.insert(*keys.index, Value::number(static_cast<double>(j)));
        if (keys.label) tuple.insert(*keys.label, c);
        // A tuple copies every binding of the one it extends: the next step weighs them.
        poll.weigh(tuple.size());
        out.push_back(Value::object(std::move(tuple)));
    }
    return {};
}

Value new_tuple(const Value& context) {
    value::Entries e;
    e.push_unique(at_key(), context);
    return Value::object(std::move(e));
}

// The field `name` of a value that is not an array: an object's entry, else undefined. The look-up
// weighs on `poll` by the name.
Value field_of_single(const Value& v, std::string_view name, value::Poll& poll) {
    if (!v.is_object()) return Value();
    poll.weigh_bytes(value::field_bytes(name));
    return value::read_field(v.as_object(), name);
}

// The last step of the run of plain names that starts at step `p` (itself a plain name), at most
// value::kMaxChain long.
std::size_t chain_end(const Vec<ast::NodePtr>& steps, std::size_t p) {
    std::size_t end = p;
    while (end + 1 < steps.size() && end + 1 - p < value::kMaxChain && steps[end + 1]->kind == NodeKind::Name &&
           plain(*steps[end + 1]))
        ++end;
    return end;
}

// Calls visit(item) for each item of an ordinary step's input (the gathered values of the step
// before when `in` is a view of them, kept in `gathered`), until it answers false; answers whether
// every item was visited.
template <class Visit>
Result<bool> for_each_input(const Seq& in, const Items& gathered, Visit&& visit) {
    if (in.view) {
        for (const Value& v : gathered) {
            if (spliced(v)) {
                for (const Value& item : v.as_array().items())
                    if (!QIVRA_TRY(visit(item))) return false;
            } else if (!QIVRA_TRY(visit(v))) {
                return false;
            }
        }
        return true;
    }
    for (const Value& item : in.items())
        if (!QIVRA_TRY(visit(item))) return false;
    return true;
}

}  // namespace

// Tries the two shortcuts for paths of plain field names; nothing when the general algorithm must
// run. They give exactly its results.
std::optional<Value> field_shortcut(Evaluator& e, const Node& path, const Value& input, Frame& frame) {
    const Vec<ast::NodePtr>& steps = path.children;
    // Marked by the processing pass: every step is a plain name, after an optional plain variable.
    const bool names = path.shortcut == ast::Shortcut::Fields;
    const Node& first = *steps[0];
    if (steps.size() == 1 && first.kind == NodeKind::Name && (names || plain(first)) && !input.is_array()) {
        Value r = field_of_single(input, first.text, e.poller());
        if (is_sequence(r)) return std::nullopt;
        return r;
    }
    std::size_t start = 0;
    if (first.kind == NodeKind::Variable && plain(first)) start = 1;
    if (!names)
        for (std::size_t i = start; i < steps.size(); ++i)
            if (steps[i]->kind != NodeKind::Name || !plain(*steps[i])) return std::nullopt;
    Value current = start == 1 ? e.variable(first.text, input, frame) : input;
    if (current.is_array()) return std::nullopt;
    for (std::size_t i = start; i < steps.size(); ++i) {
        if (current.is_undefined()) return Value();
        if (i + 1 < steps.size() && current.is_object() && current.as_object().host) {
            // Host input: read along the names at once when it can be (never an array).
            const std::size_t end = chain_end(steps, i);
            std::string_view names[value::kMaxChain];
            for (std::size_t k = i; k <= end; ++k) {
                names[k - i] = steps[k]->text;
                e.poller().weigh_bytes(value::field_bytes(names[k - i]));
            }
            Items one;
            if (value::read_host_chain(current.as_object(), {names, end - i + 1}, nullptr, one)) {
                current = one.empty() ? Value() : std::move(one[0]);
                i = end;
                continue;
            }
            // Lists on the way, say: the general algorithm reads them, along the run where it can.
            // Where no run may be read along, the fields are read one by one, as below.
            if (value::chains_allowed(current.as_object())) return std::nullopt;
        }
        current = field_of_single(current, steps[i]->text, e.poller());
        if (current.is_array()) {
            if (i + 1 == steps.size() && !current.as_array().has(flags::kSequence)) return current;
            return std::nullopt;
        }
    }
    return current;
}

Value tuple_get(const Value& tuple) {
    if (!tuple.is_object()) return Value();
    const Value* v = tuple.as_object().borrow().find("@");
    return v ? *v : Value();
}

value::Entries tuple_map(const Value& tuple) {
    if (!tuple.is_object()) return value::Entries();
    return tuple.as_object().borrow();
}

Result<Value> join_group(const Items& values, value::Poll& poll) {
    std::size_t count = 0;
    const Value* last = nullptr;
    for (const Value& v : values)
        if (!v.is_undefined()) {
            ++count;
            last = &v;
        }
    if (count == 0) return Value();
    if (count == 1) return *last;
    Items out;
    for (const Value& v : values) {
        QIVRA_STOP(poll.step());
        if (v.is_undefined()) continue;
        if (v.is_array()) {
            QIVRA_CHECK(value::append_items(out, v.as_array().items(), poll));
        } else {
            out.push_back(v);
        }
    }
    return Value::array_with_flags(std::move(out), 0);
}

Rc<Frame> Evaluator::frame_from_tuple(Frame& frame, const Value& tuple) {
    Rc<Frame> f = child(frame);
    if (tuple.is_object()) {
        const value::Entries& entries = tuple.as_object().borrow();
        poll_.weigh(entries.size());
        for (const auto& e : entries) bind(*f, e.key, e.value);
    }
    return f;
}

Items Evaluator::take_scratch() {
    // The spare lists keep room for every list lent out, so that giving one back never allocates.
    const std::size_t room = scratch_.size() + scratch_lent_ + 1;
    if (scratch_.capacity() < room) scratch_.reserve(2 * room);
    ++scratch_lent_;
    if (scratch_.empty()) return Items();
    Items items = std::move(scratch_.back());
    scratch_.pop_back();
    return items;
}

void Evaluator::give_scratch(Items&& items) noexcept {
    --scratch_lent_;
    // Very large lists are let go rather than kept for the rest of the evaluation.
    constexpr std::size_t kKeepCapacity = 1u << 16;
    if (items.capacity() == 0 || items.capacity() > kKeepCapacity || scratch_.size() == scratch_.capacity()) return;
    items.clear();
    scratch_.push_back(std::move(items));
}

Result<Value> Evaluator::tuple_step(const Node& step, Value stream, std::span<const Value> inputs, Frame& frame) {
    const StepKeys keys(step);
    if (step.kind == NodeKind::Sort) {
        if (stream.is_undefined()) {
            Items copied;
            QIVRA_CHECK(value::append_items(copied, inputs, poll_));
            Value sorted = QIVRA_TRY(sort(step, Value::sequence(std::move(copied)), frame));
            const Items& items = sorted.as_array().items();
            Items tuples;
            tuples.reserve(items.size());
            for (std::size_t k = 0; k < items.size(); ++k) {
                QIVRA_POLL(*this);
                value::Entries e;
                e.push_unique(at_key(), items[k]);
                if (keys.index) e.insert(*keys.index, Value::number(static_cast<double>(k)));
                tuples.push_back(Value::object(std::move(e)));
            }
            stream = Value::array_with_flags(std::move(tuples), kStreamFlags);
        } else {
            stream = QIVRA_TRY(sort(step, std::move(stream), frame));
            // The index counts positions in the sorted order here too.
            if (keys.index) stream = QIVRA_TRY(number_tuples(std::move(stream), *keys.index, poll_));
        }
        return stages(step.attrs.stages, std::move(stream), frame);
    }

    Items out;
    auto one = [&](const Value& t) -> Result<void> {
        if (repeat_due()) [[unlikely]]
            QIVRA_STOP(repeat_check());
        Rc<Frame> scope = frame_from_tuple(frame, t);
        const Value c = tuple_get(t);
        const Value r = QIVRA_TRY(eval(step, c, *scope));
        return produce(keys, t, c, r, out, max_array_length_, poll_);
    };
    if (stream.is_undefined()) {
        for (const Value& item : inputs) QIVRA_CHECK(one(new_tuple(item)));
    } else {
        for (const Value& t : stream.as_array().items()) QIVRA_CHECK(one(t));
    }
    stream = Value();
    return stages(step.attrs.stages, Value::array_with_flags(std::move(out), kStreamFlags), frame);
}

// The state of one path's walk over its steps.
struct Evaluator::PathWalk {
    Seq in;
    Seq result;
    Value stream;  // the tuple stream; undefined until the first tuple step
    bool tuple_mode = false;
    // The values an ordinary step gathers go to `collected`; when they are handed to the next
    // step as a view (Seq::view), they move to `spare` for it.
    Items* collected = nullptr;
    Items* spare = nullptr;
};

Result<Value> Evaluator::path(const Node& node, const Value& input, Frame& frame) {
    const Vec<ast::NodePtr>& steps = node.children;
    const bool keep = node.flag;
    if (!keep && !node.attrs.keep_array && !node.attrs.group && !tracer_ && depth_ < max_depth_)
        if (std::optional<Value> r = field_shortcut(*this, node, input, frame)) return std::move(*r);

    ScratchGuard first(*this), second(*this);
    // A leading variable is evaluated once, whatever the context; an array context is iterated.
    PathWalk w;
    w.in = input.is_array() && steps[0]->kind != NodeKind::Variable ? Seq::of(input) : Seq::one(input);
    w.collected = &first.items;
    w.spare = &second.items;

    for (std::size_t p = 0; p < steps.size(); ++p) {
        const Node& step = *steps[p];
        if (step.attrs.tuple) w.tuple_mode = true;

        if (p == 0 && step.attrs.cons_array) {
            if (QIVRA_TRY(head_step(step, w, frame))) continue;
        } else if (w.tuple_mode) {
            w.stream = QIVRA_TRY(tuple_step(step, std::move(w.stream), w.in.items(), frame));
            continue;
        } else if (step.kind == NodeKind::Sort) {
            Value sorted = QIVRA_TRY(sort(step, w.in.materialize(), frame));
            w.result = Seq::of(QIVRA_TRY(stages(step.attrs.stages, std::move(sorted), frame)));
        } else {
            const bool any_array = QIVRA_TRY(ordinary_step(steps, p, w, frame));
            QIVRA_CHECK(gather(steps, p, any_array, w));
        }

        if (w.result.empty()) break;
        // The last step's result is the path's, and no step reads the input any more. A next
        // ordinary or sort step makes its result anew and reads only its input: the result moves
        // there rather than being shared and let go of (which would note it as a possible root of
        // a cycle).
        if (!step.attrs.focus && p + 1 < steps.size()) {
            if (!w.tuple_mode && !steps[p + 1]->attrs.tuple) w.in = std::move(w.result);
            else w.in = w.result;
        }
    }
    return shape_path(node, w, frame);
}

Result<bool> Evaluator::head_step(const Node& step, PathWalk& w, Frame& frame) {
    // An array constructor at the head is evaluated once, over the whole input sequence.
    const Value whole = w.in.materialize();
    Value r = QIVRA_TRY(eval(step, whole, frame));
    if (w.tuple_mode) {
        // Its bindings apply to its items, as they would for any other step; the context
        // they keep is the path's own.
        const Value context = w.in.single ? w.in.value : whole;
        Items tuples;
        QIVRA_CHECK(produce(StepKeys(step), new_tuple(context), context, r, tuples, max_array_length_, poll_));
        w.stream =
            QIVRA_TRY(stages(step.attrs.stages, Value::array_with_flags(std::move(tuples), kStreamFlags), frame));
        return true;
    }
    if (!step.attrs.stages.empty()) r = QIVRA_TRY(stages(step.attrs.stages, std::move(r), frame));
    w.result = Seq::of(std::move(r));
    return false;
}

Result<bool> Evaluator::ordinary_step(const Vec<ast::NodePtr>& steps, std::size_t& p, PathWalk& w, Frame& frame) {
    const Node& step = *steps[p];
    Items* const collected = w.collected;
    // An ordinary step: applied to each item, its filters applied to each value.
    bool any_array = false;
    const bool plain_name = step.kind == NodeKind::Name && plain(step) && !tracer_;
    auto apply = [&](const Value& item) -> Result<void> {
        Value r;
        if (plain_name && !item.is_array()) {
            if (auto e = node_checks()) [[unlikely]]
                return std::unexpected(std::move(*e));
            r = field_of_single(item, step.text, poll_);
            // A stored sequence would collapse when the step is evaluated: let it.
            if (is_sequence(r)) [[unlikely]]
                r = QIVRA_TRY(eval(step, item, frame));
        } else {
            r = QIVRA_TRY(eval(step, item, frame));
            for (const ast::Stage& s : step.attrs.stages)
                if (s.kind == ast::Stage::Kind::Filter) r = QIVRA_TRY(select(s, std::move(r), frame, true));
        }
        if (r.is_undefined()) return {};
        any_array |= r.is_array();
        collected->push_back(std::move(r));
        return {};
    };
    // A run of plain names over host objects is read along the whole run at once, item by
    // item, without records for the containers on the way; when one item needs the
    // general reads, what the run gathered is dropped (it made no observable read) and the
    // step runs as any other.
    const std::size_t run_end = plain_name ? chain_end(steps, p) : p;
    bool chained = false;
    if (run_end > p) {
        std::string_view names[value::kMaxChain];
        std::size_t name_bytes = 0;
        for (std::size_t k = p; k <= run_end; ++k) {
            names[k - p] = steps[k]->text;
            name_bytes += value::field_bytes(names[k - p]);
        }
        const std::span<const std::string_view> keys(names, run_end - p + 1);
        value::ChainCounts counts;
        counts.limit = max_array_length_;
        auto chain = [&](const Value& item) -> Result<bool> {
            if (!item.is_object()) return !item.is_array();  // a scalar has no fields
            if (auto e = node_checks()) [[unlikely]]
                return std::unexpected(std::move(*e));
            if (repeat_due()) [[unlikely]]
                QIVRA_STOP(repeat_check());
            poll_.weigh_bytes(name_bytes);
            return value::read_host_chain(item.as_object(), keys, &counts, *collected);
        };
        chained = QIVRA_TRY(for_each_input(w.in, *w.spare, chain));
        if (chained) {
            p = run_end;
        } else {
            collected->clear();
        }
    }
    if (!chained) {
        auto general = [&](const Value& item) -> Result<bool> {
            if (repeat_due()) [[unlikely]]
                QIVRA_STOP(repeat_check());
            QIVRA_CHECK(apply(item));
            return true;
        };
        QIVRA_CHECK(for_each_input(w.in, *w.spare, general));
    }
    return any_array;
}

Result<void> Evaluator::gather(const Vec<ast::NodePtr>& steps, std::size_t p, bool any_array, PathWalk& w) {
    Items* collected = w.collected;
    Items* spare = w.spare;
    Seq& result = w.result;
    // Gathering. A single array that is not a sequence is passed on as it is where that
    // cannot change what the next step sees.
    const std::size_t n = collected->size();
    const bool last = p + 1 == steps.size();
    const Node* next = last ? nullptr : steps[p + 1].get();
    bool gathered = false;
    if (n == 1 && (*collected)[0].is_array() && !(*collected)[0].as_array().has(flags::kSequence)) {
        const Value& a = (*collected)[0];
        if (last || (!a.as_array().has(flags::kConstructed) && next->kind != NodeKind::Sort && !next->attrs.tuple &&
                     !a.as_array().items().empty())) {
            result = Seq::of(std::move((*collected)[0]));
            gathered = true;
        }
    }
    bool as_view = false;
    if (!gathered) {
        // Arrays are spliced one level unless constructed; the size is known before
        // anything is copied, and the limit stops the count where it would be passed. A single
        // value gathered makes no array, so there is nothing to count (it matters at a limit of
        // 0 only): the path gives what the shortcuts for chains of fields give.
        const std::size_t limit = std::max<std::size_t>(max_array_length_, 1);
        std::size_t total = n;
        const Value* only = n == 1 ? &(*collected)[0] : nullptr;
        if (any_array) {
            total = 0;
            for (const Value& v : *collected) {
                const std::size_t k = spliced(v) ? v.as_array().items().size() : 1;
                if (k > limit - total) return std::unexpected(array_limit_error(max_array_length_));
                if (k == 1) only = spliced(v) ? &v.as_array().items()[0] : &v;
                total += k;
            }
        } else if (n > limit) {
            return std::unexpected(array_limit_error(max_array_length_));
        }
        if (total == 0) {
            result = Seq::of(Value());
        } else if (total == 1) {
            // A value collected by itself is taken, not copied: the collected list is cleared
            // next, and a copy let go there would count as a possible root of a cycle.
            const bool collected_itself = only >= collected->data() && only < collected->data() + n;
            result = collected_itself ? Seq::one(std::move(*const_cast<Value*>(only))) : Seq::one(*only);
        } else if (!last && next->kind != NodeKind::Sort && !next->attrs.tuple) {
            // The next step is an ordinary one and only walks the items: it reads them
            // from the gathered values directly, and the sequence is never built.
            result = Seq::spliced_view();
            as_view = true;
        } else {
            Items out;
            out.reserve(total);
            for (Value& v : *collected) {
                QIVRA_POLL(*this);
                if (spliced(v)) {
                    ArrayData& a = v.as_array();
                    if (a.refs == 1 && !a.lazy && !a.host) {
                        // Made for this step alone (a constructor's array, say): its items
                        // are taken over instead of copied (copies let go of with it would be
                        // noted as possible roots of cycles).
                        if (out.empty()) {
                            out = std::move(a.items());
                            out.reserve(total);
                        } else {
                            QIVRA_CHECK(value::move_items(out, a.items(), poll_));
                        }
                        continue;
                    }
                    QIVRA_CHECK(value::append_items(out, a.items(), poll_));
                } else {
                    out.push_back(std::move(v));
                }
            }
            result = Seq::of(Value::sequence(std::move(out)));
        }
    }
    if (as_view) std::swap(collected, spare);
    collected->clear();
    if (!as_view) spare->clear();
    w.collected = collected;
    w.spare = spare;
    return {};
}

Result<Value> Evaluator::shape_path(const Node& node, PathWalk& w, Frame& frame) {
    const bool keep = node.flag;
    const bool tuple_mode = w.tuple_mode;
    Value& stream = w.stream;
    // A lone value may leave without an array around it unless something after the path could
    // tell the difference: a keep-array mark, or predicates of the path node.
    const bool keep_shape = keep || node.attrs.keep_array;
    const bool has_predicates = !node.attrs.predicates.empty();
    Value out;
    if (tuple_mode) {
        if (stream.is_undefined()) stream = Value::array_with_flags({}, kStreamFlags);
        if (node.attrs.tuple) {
            out = stream;
        } else {
            const Items& tuples = stream.as_array().items();
            if (tuples.empty()) {
                out = Seq().result(keep_shape, has_predicates);
            } else if (tuples.size() == 1) {
                out = Seq::one(tuple_get(tuples[0])).result(keep_shape, has_predicates);
            } else {
                Items values;
                values.reserve(tuples.size());
                for (const Value& t : tuples) {
                    QIVRA_POLL(*this);
                    values.push_back(tuple_get(t));
                }
                out = Value::sequence(std::move(values));
            }
        }
    } else {
        out = std::move(w.result).result(keep_shape, has_predicates);
    }

    if (keep && out.is_array()) {
        ArrayData& a = out.as_array();
        if (a.has(flags::kConstructed) && !a.has(flags::kSequence)) {
            Items wrapped;
            wrapped.push_back(std::move(out));
            out = Value::array_with_flags(std::move(wrapped), flags::kSequence | flags::kKeepSingleton);
        } else if (a.has(flags::kSequence)) {
            // Only sequences made by evaluation are marked; on any other array the mark would
            // change nothing, and that array may belong to an input that must stay as it is.
            a.flags |= flags::kKeepSingleton;
        }
    }

    if (node.attrs.group)
        out = QIVRA_TRY(group(node, node.attrs.group->pairs, tuple_mode ? std::move(stream) : std::move(out), frame));
    return out;
}

}  // namespace qivra_core::eval
