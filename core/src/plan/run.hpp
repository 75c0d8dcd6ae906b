// The runner of evaluation plans, written once over a view of the input's host.
//
// A view says what a value of its host is and reads it; the runner walks the plan's steps over
// the values depth first, applies the evaluator's own rules (eval/compare.hpp, eval/sort.hpp),
// and gathers the result's parts, which the view makes. The views: the core's own values
// (plan/values.hpp), exact Python dicts and lists (python/src/live_view.hpp) and a Document's
// values written as Python objects (python/src/document_view.hpp). plan/attempt.hpp tries a plan
// for a call, through one of them; Expression::evaluate_view decides between it and the evaluator.
//
// A view V has:
//   using Item        a value of the input, holding it alive (cheap to move)
//   using Out         a part of the result
//   static constexpr bool kMayCycle    whether a container can hold itself (the runner then keeps
//                                      the way of containers from the input down, and steps back
//                                      where a container read is on it)
//   static constexpr bool kBudgets     whether the runner charges the result's size as it goes
//                                      (a view whose result is written by a budgeted writer
//                                      afterwards needs not)
//   Shape classify(const Item&, value::Scalar&)  what a value is; a Plain one's scalar as the
//                                      evaluator would read it
//   int field(const Item& map, std::uint32_t name, Item& out)  the field by name index: 1 found,
//                                      0 absent, -1 step back
//   std::size_t size(const Item& list)
//   bool at(const Item& list, std::size_t k, Item& out)  item k; false to step back (the list
//                                      changed under the read, say)
//   void read_ahead(const Item& list, std::size_t k)  optional: a hint, as item k is read, to fetch
//                                      the memory of the items after it
//   void poll_with(value::Poll&)  optional: the call's poll, given before the run, for a view whose
//                                      reads weigh on it (a text it makes as it classifies a value)
//   const void* identity(const Item&)  the container's identity (for kMayCycle)
//   bool emit(const Item& plain, const value::Scalar&, Out&)  the result's part for a value
//   bool constant(std::uint32_t k, const value::Scalar&, Out&)  the same for constant k
//   bool begin_object(Out&, std::size_t n)  an object step's new object, for at most n entries
//   bool put(Out& object, std::uint32_t key, Out&& value)  adds an entry (key by index into
//                                      Plan::keys), after those put before
// Every member answering false asks the runner to step back.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "eval/compare.hpp"
#include "eval/options.hpp"
#include "eval/sort.hpp"
#include "plan/plan.hpp"
#include "value/output.hpp"
#include "value/scalar.hpp"
#include "value/value.hpp"

namespace qivra_core::plan {

// What a value of the input is, to a plan.
enum class Shape : std::uint8_t {
    Map,    // a mapping of field names, read by field
    List,   // a list of items
    Plain,  // a value without parts (null, boolean, number, string), read as its scalar
    Other,  // anything the evaluator reads otherwise: the runner steps back
};

// How a run ended: with the result's parts, stepping back to the evaluator (nothing observable
// done), or stopped by the poll (the time limit or the cancel flag) with its error.
enum class Ending : std::uint8_t { Done, StepBack, Stopped };

// The limits of one run, from the evaluation's options.
struct Limits {
    std::size_t max_array_length = Options::kDefaultMaxArrayLength;
    std::size_t max_result_size = Options::kDefaultMaxResultSize;
    std::size_t max_depth = Options::kDefaultMaxDepth;
    // Whether a timeout or a cancel flag exists, which the check after the work asks (the host's
    // interrupt alone is asked only as the work goes).
    bool timed = false;

    explicit Limits(const Options& o) noexcept
        : max_array_length(o.max_array_length.value_or(Options::kDefaultMaxArrayLength)),
          max_result_size(o.max_result_size.value_or(Options::kDefaultMaxResultSize)),
          max_depth(o.max_depth.value_or(Options::kDefaultMaxDepth)), timed(o.timeout || o.cancel) {}

    // Whether the evaluator could evaluate the plan's expression without reaching the depth limit
    // (else it fails there, and the plan must not run).
    bool fit(const Plan& plan) const noexcept { return plan.depth < max_depth; }
};

template <class V>
class Runner {
public:
    using Item = typename V::Item;
    using Out = typename V::Out;

    // `constants` are the scalars of the plan's literals and then of its variables, alive for the
    // run; `poll` is stepped by the work done: once for every item a list gives (or a sort gives
    // back) by the weight of its step (Step::weight: the steps it will pass, the comparisons of
    // their filters, the entries of the object, the terms of the sort key), by the bytes of every
    // comparison of two texts, and by the sorts; the result's parts go to `parts` (empty).
    Runner(const Plan& plan, V& view, std::span<const value::Scalar> constants, const Limits& limits, value::Poll& poll,
           Vec<Out>& parts) noexcept
        : plan_(plan), view_(view), constants_(constants), limits_(limits), poll_(poll), steps_(plan.steps.size()),
          parts_(parts) {}

    // Runs the plan on `input`. Done: the result's parts are in `parts` (none: undefined; one:
    // the result itself; more: the items of the result's array). Stopped: `stop()` says why.
    Ending run(const Item& input) {
        value::Scalar s;
        if (view_.classify(input, s) != Shape::Map) return Ending::StepBack;
        // The time limit is asked as the poll counts and once more at the end, before the parts
        // are handed back: a limit already passed stops the run there at the latest.
        end_ = segment_end(0);
        if (!enter(input) || !flow(0, input, Shape::Map, s)) return ending();
        leave();
        // Each sort gathers the items before it; the steps after it run over them in its order.
        while (end_ < plan_.steps.size()) {
            if (!sort(plan_.steps[end_])) return ending();
            const std::size_t start = end_ + 1;
            end_ = segment_end(start);
            Vec<Held> items = std::move(held_);
            Vec<Vec<const void*>> chains = std::move(chains_);
            held_.clear();
            chains_.clear();
            const std::size_t weight = start < steps_ ? plan_.steps[start].weight : 1;
            for (std::size_t i = 0, stepped = 0; i < items.size(); ++i) {
                if (i == stepped) stepped = step_items(i, items.size(), weight);
                if (stepped == 0 || !resume(start, items[i], chains)) return ending();
            }
        }
        if constexpr (V::kBudgets) {
            if (parts_.size() > 1 && !spend(value::cost::array(parts_.size()))) return Ending::StepBack;
        }
        // The work since the last clock reading may have gone past the limit: a result that comes
        // after it is the limit's error, as on the evaluator's road.
        if (!ask_deadline()) return Ending::Stopped;
        return Ending::Done;
    }

    std::optional<Error>& stop() noexcept { return stop_; }

private:
    // An item gathered before a sort, with the way to it (by index in chains_).
    struct Held {
        Item item;
        std::uint32_t chain = 0;
    };

    // The ending of a run that stopped early: by the poll, or stepping back.
    Ending ending() const noexcept { return stop_ ? Ending::Stopped : Ending::StepBack; }

    // The first sort step at or after `start`, or the end.
    std::size_t segment_end(std::size_t start) const noexcept {
        std::size_t end = start;
        while (end < plan_.steps.size() && plan_.steps[end].kind != Step::Kind::Sort) ++end;
        return end;
    }

    // Asks the deadline now, whatever the poll's count, when there is a time limit or a cancel
    // flag; false when it stops the run.
    bool ask_deadline() {
        if (limits_.timed && poll_.check)
            if (auto e = poll_.check(poll_.context)) [[unlikely]] {
                stop_ = std::move(*e);
                return false;
            }
        return true;
    }

    // One step of the poll; false when it stops the run.
    bool step_poll() {
        if (auto e = poll_.step()) [[unlikely]] {
            stop_ = std::move(*e);
            return false;
        }
        return true;
    }

    // `n` steps of the poll at once, for the work one item brings; false when it stops the run.
    bool step_poll(std::size_t n) {
        if (auto e = poll_.steps(n)) [[unlikely]] {
            stop_ = std::move(*e);
            return false;
        }
        return true;
    }

    // Steps the poll at once for items from `k` of `n`, `weight` steps each: as many as it counts
    // before it must ask, or one that makes it ask. The end of the items stepped, or 0 when the
    // poll stops the run. Work inside an item that steps the poll itself (texts compared, the items
    // of a list below) may make it ask before that end.
    std::size_t step_items(std::size_t k, std::size_t n, std::size_t weight) {
        if (!poll_.check) return n;
        const std::size_t room = (poll_.countdown - 1) / weight;  // items that leave the count above zero
        const std::size_t end = room == 0 ? k + 1 : std::min(n, k + room);
        return step_poll((end - k) * weight) ? end : 0;
    }

    // The poll stepped by `bytes` bytes of text work; false when it stops the run. Out of line, so
    // that the tests that call it stay small enough to be inlined.
    [[gnu::noinline]] bool step_poll_bytes(std::size_t bytes) { return step_poll(bytes / value::Poll::kBytesPerStep); }

    // Passes a gathered item into step `s`, with the containers it was read below (its chain
    // among `chains`) on the way.
    bool resume(std::size_t s, const Held& h, [[maybe_unused]] const Vec<Vec<const void*>>& chains) {
        if constexpr (V::kMayCycle) {
            const Vec<const void*>& chain = chains[h.chain];
            if (chain.size() > kMaxWay) return false;
            depth_ = chain.size();
            std::copy(chain.begin(), chain.end(), way_.begin());
        }
        value::Scalar sc;
        const Shape shape = view_.classify(h.item, sc);
        if (shape != Shape::Map) return flow(s, h.item, shape, sc);
        if (!enter(h.item)) return false;
        const bool ok = flow(s, h.item, shape, sc);
        leave();
        return ok;
    }

    // Passes `x`, of shape `xs` (its scalar `xc` when plain; on the way when a map), into step `s`.
    bool flow(std::size_t s, const Item& x, Shape xs, const value::Scalar& xc) {
        if (s == end_) return arrive(x, xs, xc);
        if (plan_.steps[s].kind == Step::Kind::Object) return xs == Shape::Map && object(plan_.steps[s], x);
        if (xs == Shape::Plain) return missing(plan_.steps[s]);  // a value without fields: its field is undefined
        if (xs != Shape::Map) return false;
        // Maps read by field steps without filters, each below the one before, are walked down in
        // a loop (held here, on the way) rather than by a call a step.
        std::array<Item, kDown> down;
        std::size_t held = 0;
        const Item* at = &x;
        bool ok = false;
        for (;;) {
            const Step& step = plan_.steps[s];
            Item v;
            const int found = view_.field(*at, step.name, v);
            if (found <= 0) {
                ok = found == 0 && missing(step);
                break;
            }
            value::Scalar vc;
            const Shape vs = view_.classify(v, vc);
            if (vs == Shape::Map && held < kDown && step.filters.empty() && s + 1 < end_ &&
                plan_.steps[s + 1].kind == Step::Kind::Field) {
                if (!enter(v)) break;
                down[held++] = std::move(v);
                if (!count(s)) break;
                at = &down[held - 1];
                ++s;
                continue;
            }
            ok = gathered(s, step, v, vs, vc);
            break;
        }
        if constexpr (V::kMayCycle) depth_ -= held;
        return ok;
    }

    // The value `v` (of shape `vs`, its scalar `vc` when plain) that field step `s` read from a map.
    bool gathered(std::size_t s, const Step& step, const Item& v, Shape vs, const value::Scalar& vc) {
        switch (vs) {
            case Shape::Plain: return member(s, step, v, vs, vc);
            case Shape::Map: {
                if (!enter(v)) return false;
                const bool ok = member(s, step, v, vs, vc);
                leave();
                return ok;
            }
            case Shape::List: break;
            case Shape::Other: return false;
        }
        // A list at the last step may be the result itself, uncollapsed: the evaluator's affair.
        if (s + 1 == plan_.steps.size() && step.filters.empty()) return false;
        if (!enter(v)) return false;
        const std::size_t n = view_.size(v);
        bool ok = true;
        // Each item is stepped by all the work it may bring (the steps inside it step nothing), the
        // items a run at a time.
        const std::size_t weight = step.weight;
        for (std::size_t k = 0, stepped = 0; ok && k < n; ++k) {
            if (k == stepped) stepped = step_items(k, n, weight);
            if constexpr (requires { view_.read_ahead(v, k); }) view_.read_ahead(v, k);
            Item item;
            if (stepped == 0 || !view_.at(v, k, item)) {
                ok = false;
                break;
            }
            value::Scalar ic;
            switch (const Shape is = view_.classify(item, ic)) {
                case Shape::Plain: ok = member(s, step, item, is, ic); break;
                case Shape::Map:
                    ok = enter(item) && member(s, step, item, is, ic);
                    if (ok) leave();
                    break;
                default: ok = false; break;  // lists in lists: the evaluator flattens them
            }
        }
        if (ok && view_.size(v) != n) ok = false;  // it changed under the read
        leave();
        return ok;
    }

    // A field step whose value is undefined: its first filter still runs once, on undefined (the
    // others see nothing, as no item can pass it); nothing is gathered. Out of line, so that the
    // test (with its reads) is not inlined into the walk, whose items then run slower.
    [[gnu::noinline]] bool missing(const Step& step) {
        if (step.filters.empty()) return true;
        const int pass = test(step.filters[0], nullptr, Shape::Other);
        return pass == 0;
    }

    // One value gathered by field step `s` (on the way when it is a map): filtered, counted,
    // passed on.
    [[gnu::always_inline]] bool member(std::size_t s, const Step& step, const Item& v, Shape vs,
                                       const value::Scalar& vc) {
        if (!step.filters.empty()) {
            const int pass = filter(step, v, vs);
            if (pass <= 0) return pass == 0;
        }
        if (!count(s)) return false;
        return s + 1 == end_ ? arrive(v, vs, vc) : flow(s + 1, v, vs, vc);
    }

    // Whether `v` passes every filter of its step: 1 yes, 0 no, -1 to step back (or stopped). Out
    // of line, so that a step without filters costs its caller nothing. Its comparisons were
    // stepped with the item that brought them (Step::weight); texts compared step by their bytes.
    [[gnu::noinline]] int filter(const Step& step, const Item& v, Shape vs) {
        for (std::uint32_t t : step.filters) {
            const int pass = test(t, &v, vs);
            if (pass <= 0) return pass;
        }
        return 1;
    }

    // `x` reached the end of a segment: a part of the result, or an item for a sort to gather.
    [[gnu::always_inline]] bool arrive(const Item& x, Shape xs, const value::Scalar& xc) {
        if (end_ != steps_) return hold(x);
        if (xs != Shape::Plain) return false;
        if constexpr (V::kBudgets) {
            if (!spend(value::cost::scalar_bound(xc))) return false;
        }
        Out& out = parts_.emplace_back();
        return view_.emit(x, xc, out);
    }

    // `x` gathered for the sort that ends the segment.
    [[gnu::noinline]] bool hold(const Item& x) {
        std::uint32_t chain = 0;
        if constexpr (V::kMayCycle) {
            const std::size_t below = depth_ > 0 && way_[depth_ - 1] == view_.identity(x) ? depth_ - 1 : depth_;
            if (chains_.empty() || !std::equal(chains_.back().begin(), chains_.back().end(), way_.begin(),
                                               way_.begin() + static_cast<std::ptrdiff_t>(below))) {
                chains_.emplace_back(way_.begin(), way_.begin() + static_cast<std::ptrdiff_t>(below));
            }
            chain = static_cast<std::uint32_t>(chains_.size() - 1);
        }
        held_.push_back(Held{x, chain});
        return sort_keys(plan_.steps[end_], x);
    }

    // The keys of an item gathered for a sort, read while it is on the way. Each term's keys must
    // all be of one sortable kind (or absent), so that no comparison of the sort can fail.
    bool sort_keys(const Step& step, const Item& x) {
        const std::size_t terms = step.keys.size();
        if (kinds_.empty()) kinds_.assign(terms, value::Kind::Undefined);
        for (std::size_t t = 0; t < terms; ++t) {
            value::Scalar& key = keys_.emplace_back();
            Item hold;
            const int found = read(step.keys[t].path, &x, Shape::Other, hold, key);
            if (found < 0) return false;
            if (found == 0) continue;
            const bool sortable =
                (key.kind == value::Kind::Number && key.number == key.number) || key.kind == value::Kind::String;
            if (!sortable || (kinds_[t] != value::Kind::Undefined && kinds_[t] != key.kind)) return false;
            kinds_[t] = key.kind;
            if (key.kind == value::Kind::String) texts_.push_back(std::move(hold));
        }
        return true;
    }

    // The object of an object step for `x`, a map.
    bool object(const Step& step, const Item& x) {
        Out& out = parts_.emplace_back();
        if (!view_.begin_object(out, step.entries.size())) return false;
        std::uint64_t cost = 0;
        std::size_t written = 0;
        for (const Entry& entry : step.entries) {
            value::Scalar s;
            Out value;
            if (entry.value.is_path) {
                Item raw;
                const int found = read(entry.value.index, &x, Shape::Map, raw, s);
                if (found < 0) return false;
                if (found == 0) continue;  // an undefined value leaves its entry out
                if (!view_.emit(raw, s, value)) return false;
            } else {
                s = constants_[entry.value.index];
                if (!view_.constant(entry.value.index, s, value)) return false;
            }
            if (!view_.put(out, entry.key, std::move(value))) return false;
            ++written;
            if constexpr (V::kBudgets) cost += value::cost::entry(plan_.keys[entry.key]) + value::cost::scalar_bound(s);
        }
        if constexpr (V::kBudgets) {
            if (!spend(cost + value::cost::object(written == 0))) return false;
        }
        return count(plan_.steps.size() - 1);
    }

    // Reads path `index` from `x` (none: undefined; its shape `xs` when known, else Other): 1 and
    // the value, a value without parts (its scalar in `sc`), 0 when undefined, -1 to step back
    // (a value with parts, or one the evaluator reads otherwise). Inlined into the tests of filters,
    // which read a path for every item (measured: out of line, a filter took 7 % more instructions).
    [[gnu::always_inline]] int read(std::uint32_t index, const Item* x, Shape xs, Item& out, value::Scalar& sc) {
        if (!x) return 0;
        const Path& path = plan_.paths[index];
        const std::uint32_t* names = plan_.path_names.data() + path.first;
        if (xs == Shape::Other) {
            value::Scalar ignored;
            xs = view_.classify(*x, ignored);
        }
        if (xs != Shape::Map) return xs == Shape::Plain ? 0 : -1;
        int status = view_.field(*x, names[0], out);
        std::size_t entered = 0;
        for (std::uint32_t i = 1; status == 1 && i < path.count; ++i) {
            const Shape shape = view_.classify(out, sc);
            if (shape != Shape::Map) {
                status = shape == Shape::Plain ? 0 : -1;
                break;
            }
            if (!enter(out)) {
                status = -1;
                break;
            }
            ++entered;
            Item next;
            status = view_.field(out, names[i], next);
            out = std::move(next);
        }
        if constexpr (V::kMayCycle) depth_ -= entered;
        if (status == 0) sc = value::Scalar();
        if (status == 1 && view_.classify(out, sc) != Shape::Plain) return -1;
        return status;
    }

    // The scalar of an operand for the item `x` (none: undefined; of shape `xs`), kept alive by
    // `hold`; false to step back.
    bool operand(const Operand& o, const Item* x, Shape xs, value::Scalar& s, Item& hold) {
        if (!o.is_path) {
            s = constants_[o.index];
            return true;
        }
        const int found = read(o.index, x, xs, hold, s);
        if (found < 0) return false;
        if (found == 0) s = value::Scalar();
        return true;
    }

    // Test `index` on the item `x` (none: undefined): 1 holds, 0 does not, -1 to step back (the
    // evaluator fails there, or compares values with parts) or stopped by the poll.
    int test(std::uint32_t index, const Item* x, Shape xs) {
        using ast::BinaryOp;
        const Test& t = plan_.tests[index];
        if (t.op == BinaryOp::And || t.op == BinaryOp::Or) {
            const int left = test(t.left, x, xs);
            if (left < 0 || left == (t.op == BinaryOp::Or ? 1 : 0)) return left;
            return test(t.right, x, xs);
        }
        value::Scalar a, b;
        Item hold_a, hold_b;
        if (!operand(t.lhs, x, xs, a, hold_a) || !operand(t.rhs, x, xs, b, hold_b)) return -1;
        // Two texts are compared by walking at most the shorter one: stepped first by its bytes
        // (short ones weigh nothing).
        if (a.kind == value::Kind::String && b.kind == value::Kind::String) {
            const std::size_t walked = std::min(a.text.size(), b.text.size());
            if (walked >= value::Poll::kBytesPerStep && !step_poll_bytes(walked)) return -1;
        }
        switch (eval::compare(t.op, a, b)) {
            case eval::Verdict::True: return 1;
            case eval::Verdict::False:
            case eval::Verdict::Undefined: return 0;
            default: return -1;
        }
    }

    // Sorts the gathered items by the sort step's keys, stably, as order-by does, with its sorts
    // and its steps of the poll.
    bool sort(const Step& step) {
        const std::size_t n = held_.size(), terms = step.keys.size();
        if (n >= 2) {
            Result<Vec<std::size_t>> order = Vec<std::size_t>();
            bool refused = false;  // a comparison refused its keys (which were checked as they were read)
            if (terms == 1) {
                order = eval::one_term_order(
                    n, kinds_[0] == value::Kind::String, step.keys[0].descending,
                    [&](std::size_t i) -> const value::Scalar& { return keys_[i]; }, poll_);
            } else {
                order->resize(n);
                std::iota(order->begin(), order->end(), std::size_t{0});
                auto after = [&](std::size_t a, std::size_t b) -> Result<bool> {
                    QIVRA_STOP(poll_.step());
                    for (std::size_t t = 0; t < terms; ++t) {
                        const value::Scalar &ka = keys_[a * terms + t], &kb = keys_[b * terms + t];
                        // Texts walk at most the shorter: weighed, for the next comparison to ask.
                        if (ka.kind == value::Kind::String && kb.kind == value::Kind::String)
                            poll_.weigh_bytes(std::min(ka.text.size(), kb.text.size()));
                        const eval::KeyOrder o = eval::compare_keys(ka, kb, step.keys[t].descending);
                        if (o.refusal != eval::KeyOrder::Refusal::None) {
                            refused = true;
                            return std::unexpected(Error("T2007"));
                        }
                        if (o.order != 0) return o.order > 0;
                    }
                    return false;
                };
                order = eval::merge_sort(std::move(*order), after);
            }
            if (!order) {
                if (!refused) stop_ = std::move(order.error());  // the poll stopped the sort
                return false;
            }
            Vec<Held> sorted;
            sorted.reserve(n);
            for (std::size_t i : *order) {
                if (!step_poll()) return false;
                sorted.push_back(std::move(held_[i]));
            }
            held_ = std::move(sorted);
        }
        keys_.clear();
        texts_.clear();
        kinds_.clear();
        return true;
    }

    // Counts one value gathered by step `s`; false past the array limit, where the evaluator fails.
    bool count(std::size_t s) noexcept {
        std::size_t& at = counts_[s];
        if (at >= limits_.max_array_length) return false;
        ++at;
        return true;
    }

    // Charges the result's budget; false past the size limit, where the evaluator fails.
    bool spend(std::uint64_t cost) noexcept {
        if (cost > limits_.max_result_size - spent_) return false;
        spent_ += cost;
        return true;
    }

    // Puts a container on the way; false when it is already there (it holds itself, which the
    // evaluator refuses) or the way is too long.
    bool enter(const Item& c) noexcept {
        if constexpr (V::kMayCycle) {
            const void* id = view_.identity(c);
            if (depth_ == kMaxWay) return false;
            for (std::size_t i = 0; i < depth_; ++i)
                if (way_[i] == id) return false;
            way_[depth_++] = id;
        }
        return true;
    }
    void leave() noexcept {
        if constexpr (V::kMayCycle) --depth_;
    }

    // Containers deeper than this below the input: the evaluator's affair.
    static constexpr std::size_t kMaxWay = 32;
    // The most maps one call of flow walks down before it passes on to the next call.
    static constexpr std::size_t kDown = 4;

    const Plan& plan_;
    V& view_;
    std::span<const value::Scalar> constants_;
    const Limits& limits_;
    value::Poll& poll_;
    const std::size_t steps_;  // the plan's steps
    std::optional<Error> stop_;
    std::array<const void*, kMaxWay> way_{};  // the containers from the input down to the current one
    std::size_t depth_ = 0;
    std::size_t end_ = 0;  // where the current segment stops: a sort, or the end
    std::array<std::size_t, kMaxSteps> counts_{};
    Vec<Held> held_;
    Vec<Vec<const void*>> chains_;  // the ways of the held items (each without the item)
    Vec<value::Scalar> keys_;       // the sort keys of the held items, item by item
    Vec<Item> texts_;               // the values of text keys, alive while compared
    Vec<value::Kind> kinds_;        // the kind of each term's keys (undefined: none yet)
    Vec<Out>& parts_;
    std::uint64_t spent_ = 0;  // the result's budget spent
};

}  // namespace qivra_core::plan
