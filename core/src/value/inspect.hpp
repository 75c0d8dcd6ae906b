// The view of a value that tracers (the audit) work with, and the debug text of values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "json/json.hpp"
#include "value/capture.hpp"
#include "value/output.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// The debug text of a value: "undefined", "<function>", else its compact JSON text as string
// conversion writes it (within 268435456 bytes), or "<invalid>" when that text cannot be made.
Text debug_text(const Value& v);

// What a tracer may ask of a value; implemented over a Value by InspectValue.
class Inspect {
public:
    virtual ~Inspect() = default;
    virtual Text fmt() const = 0;
    // The value written with the JSON builder from depth 0 with no size limit: nothing for
    // undefined and functions, and nothing when it is nested more than 1000 levels deep.
    virtual std::optional<json::Value> to_json() const = 0;
    // The same within a byte budget.
    virtual std::expected<std::optional<json::Value>, TooLarge> to_json_within(std::uint64_t budget) const = 0;
    // The boolean of a Bool value; nothing for every other kind (no truth-value conversion).
    virtual std::optional<bool> as_bool() const = 0;
    virtual char signature_symbol() const = 0;
    // The captured value (see capture.hpp) from depth 0; the error of the evaluation's time limit
    // or cancellation when it stopped the capture.
    virtual Result<std::optional<json::Value>> capture(const CaptureLimits& limits) const = 0;
};

// A value as a tracer sees it. `poll`, when given (the evaluation's), watches its capture.
class InspectValue final : public Inspect {
public:
    explicit InspectValue(const Value& v, Poll* poll = nullptr) noexcept : value_(v), poll_(poll) {}
    Text fmt() const override { return debug_text(value_); }
    std::optional<json::Value> to_json() const override { return value::to_json(value_); }
    std::expected<std::optional<json::Value>, TooLarge> to_json_within(std::uint64_t budget) const override {
        JsonBuilder builder;
        return write_spending(value_, builder, budget, 0);
    }
    std::optional<bool> as_bool() const override {
        if (value_.is_bool()) return value_.as_bool();
        return std::nullopt;
    }
    char signature_symbol() const override { return value_.signature_symbol(); }
    Result<std::optional<json::Value>> capture(const CaptureLimits& limits) const override {
        return value::capture_within(value_, limits, 0, poll_);
    }

private:
    const Value& value_;
    Poll* poll_;
};

}  // namespace qivra_core::value
