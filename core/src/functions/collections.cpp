// $lookup, $append and $clone, and the listing of an object's fields that the object walkers share.
#include <charconv>
#include <cmath>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "eval/context.hpp"
#include "functions/builtins.hpp"
#include "value/field.hpp"
#include "value/output.hpp"

namespace qivra_core::functions::collections {

namespace {

// Length of the JSON string literal of `s` (quotes and escapes included).
std::uint64_t string_length(std::string_view s) noexcept {
    std::uint64_t n = 2 + s.size();
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') n += 1;
        else if (c < 0x20) n += 5;
    }
    return n;
}

// Length of the ECMAScript text of a finite number, without making the text.
std::uint64_t number_length(double x) noexcept {
    if (is_safe_integer(x)) return value::js_number_length(x);
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::uint64_t k = 0;  // significant digits
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') ++k;
    int exponent = 0;
    ++p;
    if (p < r.ptr && *p == '+') ++p;
    std::from_chars(p, r.ptr, exponent);
    const long long n = exponent + 1;  // x = 0.digits * 10^n
    const long long digits = static_cast<long long>(k);
    std::uint64_t length = x < 0 ? 1 : 0;
    if (digits <= n && n <= 21) {
        length += static_cast<std::uint64_t>(n);
    } else if (0 < n && n <= 21) {
        length += k + 1;
    } else if (-6 < n && n <= 0) {
        length += 2 + static_cast<std::uint64_t>(-n) + k;
    } else {
        const long long e = n - 1 < 0 ? 1 - n : n - 1;
        length += 1 + (k > 1 ? k : 0) + 2 + (e >= 100 ? 3 : e >= 10 ? 2 : 1);
    }
    return length;
}

// The copy walker. It counts, in writing order, the bytes of the compact JSON text that string
// conversion would write (non-integral numbers as their 15-digit text), and fails where that
// writer would: at an infinite number, at an array or object 1000 levels down, and when the text
// is past the limit once a value is complete.
struct Copier {
    std::uint64_t limit;
    value::Poll& poll;
    std::uint64_t length = 0;

    Result<Value> copy(const Value& v, std::size_t depth) {
        Value out;
        switch (v.kind()) {
            case value::Kind::Undefined:
            case value::Kind::Null:
                length += 4;
                out = Value::null();
                break;
            case value::Kind::Bool:
                length += v.as_bool() ? 4 : 5;
                out = v;
                break;
            case value::Kind::Number: {
                const double x = v.as_number();
                if (std::isinf(x)) return std::unexpected(Error("D1001").with("value", json::Value()));
                if (std::isnan(x)) {
                    length += 4;
                    out = Value::null();
                } else {
                    length += number_length(x == std::trunc(x) ? x : value::round_to_15_digits(x));
                    out = v;
                }
                break;
            }
            case value::Kind::String:
                // Measuring its JSON text walks the string.
                poll.weigh_bytes(v.as_string().size());
                length += string_length(v.as_string());
                out = v;  // texts are immutable: sharing one is as good as a copy
                break;
            case value::Kind::Function:
                length += 2;
                out = Value::string(Str());
                break;
            case value::Kind::Array: out = QIVRA_TRY(array(v.as_array(), depth)); break;
            case value::Kind::Object: out = QIVRA_TRY(object(v.as_object(), depth)); break;
        }
        if (length > limit) [[unlikely]]
            return std::unexpected(too_long());
        return out;
    }

    Result<Value> array(value::ArrayData& a, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return std::unexpected(too_deep());
        const Items& items = a.items();
        Items out;
        out.reserve(items.size());
        length += 1;  // "["
        QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
            for (const Value& item : items) {
                QIVRA_STOP(poll.step());
                if (!out.empty()) length += 1;  // ","
                out.push_back(QIVRA_TRY(copy(item, depth + 1)));
            }
            return {};
        }));
        length += 1;  // "]"
        return Value::array_with_flags(std::move(out), 0);
    }

    Result<Value> object(value::ObjectData& o, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return std::unexpected(too_deep());
        const value::Entries& entries = o.borrow();
        value::Entries out;
        out.reserve(entries.size());
        length += 1;  // "{"
        QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
            for (const auto& e : entries) {
                QIVRA_STOP(poll.step());
                if (e.value.is_undefined()) continue;
                poll.weigh_bytes(e.key.size());
                length += (out.empty() ? 0 : 1) + string_length(e.key.view()) + 1;  // ",", the key, ":"
                out.push_unique(e.key, QIVRA_TRY(copy(e.value, depth + 1)));
            }
            return {};
        }));
        length += 1;  // "}"
        return Value::object(std::move(out));
    }

    [[gnu::cold]] Error too_long() const {
        return Error("U1001").with("message", limits::size_message(limits::Sized::String, limit));
    }

    [[gnu::cold]] static Error too_deep() { return Error("U1001").with("message", limits::kNestingMessage); }
};

}  // namespace

Vec<std::pair<Str, Value>> entries(const Value& v) {
    Vec<std::pair<Str, Value>> out;
    if (!v.is_object()) return out;
    const value::Entries& fields = v.as_object().borrow();
    out.reserve(fields.size());
    for (const auto& e : fields) out.emplace_back(e.key, e.value);
    return out;
}

Result<Value> deep_copy(const Value& v, std::uint64_t limit, value::Poll& poll) {
    if (v.is_undefined()) return Value();
    // The outer sequence around an input array stands for that array.
    const Value* target = &v;
    if (v.is_array() && v.as_array().has(value::flags::kOuterWrapper)) {
        const Items& items = v.as_array().items();
        if (!items.empty()) target = &items.front();
    }
    return Copier{limit, poll}.copy(*target, 0);
}

Result<Value> lookup(Context& context, Items args, const Call&) {
    const Value& key = arg(args, 1);
    return value::lookup(arg(args, 0), key.is_string() ? key.as_string() : std::string_view(), &context.poller());
}

Result<Value> append(Context& context, Items args, const Call&) {
    // The arguments are this call's own: what nothing else holds is moved, not copied (a copy let
    // go of with the arguments would be noted as a possible root of a cycle).
    args.resize(2);
    Value& a = args[0];
    Value& b = args[1];
    if (a.is_undefined()) return std::move(b);
    if (b.is_undefined()) return std::move(a);
    const std::size_t a_count = a.is_array() ? a.as_array().items().size() : 1;
    const std::size_t b_count = b.is_array() ? b.as_array().items().size() : 1;
    // Refused before anything is copied; the size check after the body would refuse it anyway.
    if (a_count + b_count > context.max_array_length())
        return std::unexpected(qivra_core::eval::array_limit_error(context.max_array_length()));
    Items out;
    out.reserve(a_count + b_count);
    for (Value* side : {&a, &b}) {
        if (!side->is_array()) {
            out.push_back(std::move(*side));
            continue;
        }
        value::ArrayData& items = side->as_array();
        if (items.refs == 1 && !items.lazy && !items.host) {
            QIVRA_CHECK(value::move_items(out, items.items(), context.poller()));
        } else {
            QIVRA_CHECK(value::append_items(out, items.items(), context.poller()));
        }
    }
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> clone(Context& context, Items args, const Call&) {
    return deep_copy(arg(args, 0), context.max_string_length(), context.poller());
}

}  // namespace qivra_core::functions::collections
