// The view of a Document's values that the plan runner walks (plan/run.hpp) for
// Expression.evaluate_document, detached from the interpreter, and the writer of the result it
// found as Python objects, attached again.
//
// Included by document.cpp alone, and its classes have internal linkage: the runner instantiated
// over them is compiled and inlined as code of that one file (with external linkage the compiler
// inlined less of it: measured, the road took 1.3x as long).
#pragma once

#include "compat.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "output.hpp"
#include "plan/plan.hpp"
#include "plan/run.hpp"
#include "plan/values.hpp"
#include "records.hpp"
#include "ref.hpp"
#include "value/output.hpp"
#include "value/value.hpp"

namespace qivra_py::plan_view {

namespace plan = qivra_core::plan;
namespace value = qivra_core::value;

namespace {

// A part of a result found in a document: a value, an object step's object, whose entries'
// values are the slots from `object` on, one per entry of the step (undefined where an entry is
// left out), or the list of the parts of a result of more than one (DocumentView::items).
struct Part {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    value::Value value;
    std::uint32_t object = kNone;
    bool list = false;
};

// A document's values as a plan's host, with the parts of the result kept as the values found, to
// be written as Python objects once the interpreter is attached again (DocumentWriter). Runs
// detached from the interpreter.
class DocumentView : public plan::ValueReader {
public:
    using Out = Part;
    static constexpr bool kBudgets = false;  // the writing charges the budget exactly

    DocumentView(const plan::Plan& plan, qivra_core::Vec<value::Value>& slots) noexcept
        : ValueReader(plan), slots_(slots) {}

    bool emit(const value::Value& item, const value::Scalar&, Part& out) const {
        out.value = item;
        return true;
    }

    bool constant(std::uint32_t k, const value::Scalar& s, Part& out) {
        if (constants_.empty()) constants_.resize(plan_.constants());
        value::Value& made = constants_[k];
        if (made.is_undefined()) made = plan::value_of(s);
        out.value = made;
        return true;
    }

    bool begin_object(Part& out, std::size_t n) {
        out.object = static_cast<std::uint32_t>(slots_.size());
        slots_.resize(slots_.size() + n);
        return slots_.size() < Part::kNone;
    }

    // The object step is the plan's only one, so its keys are Plan::keys in their order.
    bool put(Part& object, std::uint32_t key, Part&& v) {
        slots_[object.object + key] = std::move(v.value);
        return true;
    }

    // More than one part: kept as the items of the result, which `out` stands for.
    bool list(qivra_core::Vec<Part>& parts, Part& out) {
        items_ = std::move(parts);
        out.list = true;
        return true;
    }

    // The parts of a result of more than one.
    qivra_core::Vec<Part>& items() noexcept { return items_; }

private:
    qivra_core::Vec<value::Value>& slots_;
    qivra_core::Vec<value::Value> constants_;  // made on first use
    qivra_core::Vec<Part> items_;
};

// Writes the parts of a document's result as Python objects through the result builder, charging
// the budget as the result writer does (numbers by their longest text). Runs attached.
class DocumentWriter {
public:
    enum class Written : std::uint8_t { Done, StepBack, Stopped };

    DocumentWriter(const plan::Plan& plan, const qivra_core::Vec<value::Value>& slots, std::uint64_t limit,
                   value::Poll& poll) noexcept
        : plan_(plan), slots_(slots), budget_(limit), poll_(poll) {}

    // Writes `result`, the plan's result whose items (for a list) are `items`: Done (with the
    // result, nullptr for undefined), StepBack (the budget is spent: the general road reports it),
    // or Stopped by the poll.
    Written write(const Part& result, const qivra_core::Vec<Part>& items, Ref& out) {
        if (!result.list)
            return result.value.is_undefined() && result.object == Part::kNone ? Written::Done : part(result, out);
        if (!spend(value::cost::array(items.size()))) return Written::StepBack;
        qivra_core::Vec<Ref> written;
        written.reserve(items.size());
        for (const Part& p : items) {
            Ref item;
            const Written k = part(p, item);
            if (k != Written::Done) return k;
            written.push_back(std::move(item));
        }
        out = builder_.end_array(std::move(written));
        return Written::Done;
    }

    output::PyBuilder& builder() noexcept { return builder_; }
    std::optional<qivra_core::Error>& stop() noexcept { return stop_; }

private:
    Written part(const Part& p, Ref& out) {
        if (auto e = poll_.step()) [[unlikely]] {
            stop_ = std::move(*e);
            return Written::Stopped;
        }
        if (p.object == Part::kNone) return scalar(p.value, out);
        const std::size_t n = plan_.keys.size();
        std::size_t written = 0;
        for (std::size_t k = 0; k < n; ++k) written += slots_[p.object + k].is_undefined() ? 0 : 1;
        if (!spend(value::cost::object(written == 0))) return Written::StepBack;
        output::PyBuilder::Object object = builder_.object(written);
        for (std::size_t k = 0; k < n; ++k) {
            const value::Value& v = slots_[p.object + k];
            if (v.is_undefined()) continue;
            const std::string_view key = plan_.keys[k];
            if (!spend(value::cost::entry(key))) return Written::StepBack;
            Ref item;
            const Written kind = scalar(v, item);
            if (kind != Written::Done) return kind;
            builder_.insert(object, key, std::move(item));
        }
        out = builder_.end_object(std::move(object));
        return Written::Done;
    }

    // A value without parts, as the result writer writes it, charged at least its cost (a
    // number its longest text): a result that does not fit so is the general road's to measure.
    Written scalar(const value::Value& v, Ref& out) {
        if (!spend(value::cost::scalar_bound(value::Scalar::of(v)))) return Written::StepBack;
        out = value::write_plain(builder_, v);
        return Written::Done;
    }

    bool spend(std::uint64_t cost) noexcept {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    const plan::Plan& plan_;
    const qivra_core::Vec<value::Value>& slots_;
    std::uint64_t budget_;
    value::Poll& poll_;
    output::PyBuilder builder_;
    std::optional<qivra_core::Error> stop_;
};

}  // namespace

}  // namespace qivra_py::plan_view
