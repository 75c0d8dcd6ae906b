// The preparation of the entries of Expression that take bindings (their bindings and keyword
// options converted), the sorting of fast-call arguments, and what an expression reads of its input.
#include "call.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "analysis/read_analysis.hpp"
#include "arity.hpp"
#include "convert.hpp"
#include "dict_entries.hpp"
#include "eval/context.hpp"
#include "eval/deadline.hpp"
#include "expression.hpp"
#include "source.hpp"
#include "str_utf8.hpp"

namespace qivra_py {

namespace {

// The name of a binding (a str or subclass) as the core's string, as a value is read: refused by the
// string limit `most` unread when it has more characters (so more bytes) than the limit, and after
// its conversion when it has more bytes; a long one converted, and hashed, a piece at a time under
// `stop`, by its bytes. Raises the QivraError (of either limit) and returns nothing on failure.
std::optional<qivra_core::Str> binding_name(PyObject* key, std::size_t most, convert::Stop& stop,
                                            std::string_view source) {
    auto refused = [&](const qivra_core::Error& e) -> std::optional<qivra_core::Str> {
        convert::raise_error(e, source);
        return std::nullopt;
    };
    if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) > most)
        return refused(qivra_core::eval::string_limit_error(most));
    qivra_core::Str name;
    if (PyUnicode_GET_LENGTH(key) < convert::Conversion::kLong) {
        name = qivra_core::Str(convert::text(key).view());
    } else {
        bool surrogates = false;
        qivra_core::Result<qivra_core::Str> made = str_utf8::long_str(key, stop.poll, surrogates);
        if (!made) return refused(made.error());
        qivra_core::Result<std::uint64_t> hash = qivra_core::value::hash_text_polled(made->view(), stop.poll);
        if (!hash) return refused(hash.error());
        made->raw()->hash = *hash;  // kept: the core looks the name up by it
        name = std::move(*made);
    }
    if (name.size() > most) return refused(qivra_core::eval::string_limit_error(most));
    return name;
}

// The bindings of one evaluation into `out`: the expression's registered functions, then the
// entries of the `bindings` dict (nullptr when absent), converted under the call's time limit
// (`stop`), each entry a step and each name weighed as a str value is, their long strs tagged in the
// call's `originals`; a name longer than the string limit `string_limit` is refused. Raises and
// returns false on failure.
bool convert_bindings(Expression& expression, PyObject* bindings, qivra_core::Bindings& out, convert::Stop& stop,
                      Originals& originals, std::size_t string_limit) {
    // The registered functions first; every host function of the conversion shares one Host.
    std::shared_ptr<host::Host> host;
    if (!host::bind_registered(expression, host, out)) return false;
    if (!bindings) return true;
    if (!PyDict_Check(bindings)) {
        PyErr_SetString(PyExc_TypeError, "bindings must be a dict");
        return false;
    }
    // A str bound under several names (or inside several bound values) is converted once.
    convert::Conversion conversion;
    conversion.originals = &originals;
    // The entries are taken one at a time inside the dict's critical section, each held by strong
    // references while it is converted: Python code that runs meanwhile (a callable's signature is
    // inspected) may change the dict, which fails the call as it fails Python's own iteration.
    const Py_ssize_t size = PyDict_GET_SIZE(bindings);
    auto changed = [](const char* text) {
        PyErr_SetString(PyExc_RuntimeError, text);
        return false;
    };
    Py_ssize_t pos = 0, seen = 0;
    for (;;) {
        Ref key, value;
        if (!next_entry(bindings, pos, key, value)) break;
        if (++seen > size) return changed("dictionary keys changed during iteration");
        if (stop.step()) {
            convert::raise_error(*stop.error, *expression.source);
            return false;
        }
        if (!PyUnicode_Check(key.get())) {
            PyErr_SetString(PyExc_TypeError, "the names of the bindings must be str");
            return false;
        }
        std::optional<qivra_core::Str> name = binding_name(key.get(), string_limit, stop, *expression.source);
        if (!name) return false;
        if (PyCallable_Check(value.get())) {
            const std::optional<std::size_t> arity = host::arity(value.get());
            if (!arity) return false;
            const qivra_core::SharedStr shared = qivra_core::make_shared_str(*std::move(name));
            out.function(shared, convert::bindings(host, expression.source, shared, value.get(), nullptr, *arity));
        } else {
            auto json = convert::to_json_level(value.get(), conversion, &stop);
            if (!json) {
                if (stop.error) {
                    convert::raise_error(*stop.error, *expression.source);
                    return false;
                }
                Text description("binding ");
                description += name->view();
                convert::raise_invalid(description, json.error());
                return false;
            }
            out.value(*std::move(name), std::move(*json));
        }
        if (PyDict_GET_SIZE(bindings) != size) return changed("dictionary changed size during iteration");
    }
    if (seen != size) return changed("dictionary keys changed during iteration");
    return true;
}

// The keyword options of the evaluate methods (each nullptr when absent), converted by
// convert_options into the core's options in the order timeout, the four limits, seed, now.
struct OptionArgs {
    PyObject* timeout = nullptr;
    PyObject* max_depth = nullptr;
    PyObject* max_string_length = nullptr;
    PyObject* max_array_length = nullptr;
    PyObject* max_result_size = nullptr;
    PyObject* now = nullptr;
    PyObject* seed = nullptr;
};

constexpr const char kTimeoutType[] = "timeout must be a number of seconds";
constexpr const char kTimeoutValue[] = "timeout must be a non-negative number of seconds";
constexpr const char kNowMessage[] = "now must be milliseconds since the epoch, a datetime or an ISO 8601 timestamp";

// A non-negative finite number of seconds below 2^64 as whole seconds and nanoseconds, the fraction
// rounded to the nearest nanosecond (ties to even) without any rounding on the way.
qivra_core::Timeout duration(double seconds) {
    if (seconds < 0x1p-31) return {};
    const double whole = std::floor(seconds);
    qivra_core::Timeout t{static_cast<std::uint64_t>(whole), 0};
    const double fraction = seconds - whole;  // exact
    if (fraction == 0) return t;
    // fraction = mantissa * 2^-shift exactly, with a 53-bit mantissa.
    int exponent = 0;
    const double m = std::frexp(fraction, &exponent);
    auto mantissa = static_cast<unsigned __int128>(std::ldexp(m, 53));
    int shift = 53 - exponent;
    while (shift > 0 && (mantissa & 1) == 0) {
        mantissa >>= 1;
        --shift;
    }
    const unsigned __int128 scaled = mantissa * 1000000000u;  // below 2^83
    std::uint64_t nanos = 0;
    if (shift < 100) {
        const unsigned __int128 one = static_cast<unsigned __int128>(1) << shift;
        unsigned __int128 q = scaled >> shift;
        const unsigned __int128 r = scaled & (one - 1), half = one >> 1;
        if (r > half || (r == half && (q & 1) != 0)) ++q;
        nanos = static_cast<std::uint64_t>(q);
    }
    if (nanos >= 1000000000u) {
        ++t.seconds;
        nanos -= 1000000000u;
    }
    t.nanoseconds = static_cast<std::uint32_t>(nanos);
    return t;
}

bool timeout(PyObject* obj, std::optional<qivra_core::Timeout>& out) {
    std::optional<double> seconds = convert::number(obj);
    if (!seconds) {
        PyErr_SetString(PyExc_TypeError, kTimeoutType);
        return false;
    }
    // Also refuses NaN, which fails every comparison.
    if (!(*seconds >= 0 && *seconds < 0x1p64)) {
        PyErr_SetString(PyExc_ValueError, kTimeoutValue);
        return false;
    }
    out = duration(*seconds);
    return true;
}

// An int from 0 to 2^64 - 1 under the keyword's name.
bool unsigned_option(PyObject* obj, const char* name, std::optional<std::uint64_t>& out) {
    if (!obj) return true;
    if (PyBool_Check(obj) || !PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", name);
        return false;
    }
    std::uint64_t v = 0;
    if (!compat::long_as_u64(obj, v)) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
        return false;
    }
    out = v;
    return true;
}

bool size_option(PyObject* obj, const char* name, std::optional<std::size_t>& out) {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    std::optional<std::uint64_t> v;
    if (!unsigned_option(obj, name, v)) return false;
    if (v) out = static_cast<std::size_t>(*v);
    return true;
}

// The milliseconds of an ISO 8601 timestamp, through the language's own $toMillis, the text read
// and parsed under the call's time limit (the timeout and clock of `call`): a long text ends with
// the limit's error.
std::optional<double> timestamp_millis(PyObject* str, const qivra_core::Options& call) {
    // Text without UTF-8 (lone surrogates) raises the interpreter's encoding error.
    if (!PyUnicode_IS_ASCII(str) && !PyUnicode_AsUTF8AndSize(str, nullptr)) return std::nullopt;
    qivra_core::Options limit;
    limit.timeout = call.timeout;
    limit.started = call.started;
    const qivra_core::eval::Deadline deadline(limit);
    qivra_core::value::Poll poll = deadline.poll();
    convert::Stop stop{deadline.active() ? &poll : nullptr, std::nullopt};
    convert::Conversion conversion;
    auto text = convert::to_json_level(str, conversion, &stop);
    if (!text && stop.error) {
        convert::raise_error(*stop.error, std::string_view());
        return std::nullopt;
    }
    // Compiled once per process; a compiled expression is immutable and serves every thread.
    static const auto compiled = qivra_core::Expression::compile("$toMillis($t)");
    if (text && compiled) {
        qivra_core::Bindings bindings;
        bindings.value("t", std::move(*text));
        auto result = compiled->evaluate_with(bindings, limit);
        if (result && *result && (*result)->is_number()) return (*result)->to_double();
        if (!result && result.error().code() == "D1012") {
            convert::raise_error(result.error(), std::string_view());
            return std::nullopt;
        }
    }
    PyErr_SetString(PyExc_ValueError, kNowMessage);
    return std::nullopt;
}

// A point in time as milliseconds since the epoch: a number of milliseconds, an ISO 8601 timestamp
// or an object with a `timestamp()` method (such as a datetime). Raises and returns nothing when
// it is none of these or out of range.
std::optional<std::int64_t> now(PyObject* obj, const qivra_core::Options& call) {
    std::optional<double> millis = convert::number(obj);
    if (!millis) {
        if (PyUnicode_Check(obj)) {
            millis = timestamp_millis(obj, call);
            if (!millis) return std::nullopt;
        } else {
            // The object's own Python code, which the finalizing interpreter may end (see attach.hpp).
            const int has = or_wait_for_exit([&] { return compat::has_attr_with_error(obj, "timestamp"); });
            if (has < 0) return std::nullopt;
            if (has == 0) {
                PyErr_SetString(PyExc_TypeError, kNowMessage);
                return std::nullopt;
            }
            Ref seconds = Ref::steal(or_wait_for_exit([&] { return PyObject_CallMethod(obj, "timestamp", nullptr); }));
            if (!seconds) return std::nullopt;
            const double s = PyFloat_AsDouble(seconds.get());
            if (s == -1.0 && PyErr_Occurred()) return std::nullopt;
            millis = s * 1000;
        }
    }
    if (!(std::fabs(*millis) < 9e15)) {
        PyErr_SetString(PyExc_ValueError, kNowMessage);
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::round(*millis));
}

// The string limit `obj` (max_string_length) gives, read without raising: the default when it is
// absent or not a valid limit (its own check reports that later).
std::size_t quiet_string_limit(PyObject* obj) {
    std::optional<std::size_t> limit;
    if (obj && !size_option(obj, "max_string_length", limit)) PyErr_Clear();
    return limit.value_or(qivra_core::Options::kDefaultMaxStringLength);
}

// The timeout `obj` gives, read without raising: nothing when it is absent or not a valid
// timeout (its own check reports that later).
std::optional<qivra_core::Timeout> quiet_timeout(PyObject* obj) {
    if (!obj) return std::nullopt;
    std::optional<double> seconds = convert::number(obj);
    if (!seconds || !(*seconds >= 0 && *seconds < 0x1p64)) return std::nullopt;
    return duration(*seconds);
}

// Sets in `o` the options given in `args`; raises the first failure and returns false.
bool convert_options(const OptionArgs& args, qivra_core::Options& o) {
    if (args.timeout && !timeout(args.timeout, o.timeout)) return false;
    if (!size_option(args.max_depth, "max_depth", o.max_depth)) return false;
    if (!size_option(args.max_string_length, "max_string_length", o.max_string_length)) return false;
    if (!size_option(args.max_array_length, "max_array_length", o.max_array_length)) return false;
    if (!size_option(args.max_result_size, "max_result_size", o.max_result_size)) return false;
    if (!unsigned_option(args.seed, "seed", o.seed)) return false;
    if (args.now) {
        std::optional<std::int64_t> millis = now(args.now, o);
        if (!millis) return false;
        o.now = *millis;
    }
    return true;
}

}  // namespace

bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<const char* const> names, std::size_t positional, std::span<PyObject*> out) {
    if (static_cast<std::size_t>(nargs) > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes from 0 to %zu positional arguments but %zd were given", function,
                     positional, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (!kwnames) return true;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (!text) return false;
        std::size_t slot = names.size();
        for (std::size_t n = 0; n < names.size(); ++n) {
            if (std::strlen(names[n]) == static_cast<std::size_t>(size) && std::memcmp(names[n], text, size) == 0) {
                slot = n;
                break;
            }
        }
        if (slot == names.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    return true;
}

bool Call::sort(const Entry& entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots a) {
    // An entry of bindings alone sorts its one argument into the bindings' slot.
    const std::span<const char* const> names(entry.names.data(), entry.count);
    const std::span<PyObject*> out = entry.evaluates ? std::span<PyObject*>(a) : a.subspan(1, 1);
    if (!parse_arguments(entry.function, args, nargs, kwnames, names, entry.positional, out)) return false;
    if (entry.required && !a[0]) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos 1)", entry.function, entry.names[0]);
        return false;
    }
    for (std::size_t i = entry.required ? 1 : 0; i < kArguments; ++i)
        if (a[i] == Py_None) a[i] = nullptr;
    return true;
}

std::optional<qivra_core::json::Value> Call::convert_value(PyObject* obj, std::string_view description,
                                                           PyObject* timeout_arg) {
    qivra_core::Options limit;
    limit.started = options.started;
    limit.timeout = quiet_timeout(timeout_arg);
    const qivra_core::eval::Deadline deadline(limit);
    qivra_core::value::Poll poll = deadline.poll();
    convert::Stop stop{deadline.active() ? &poll : nullptr, std::nullopt};
    convert::Conversion conversion;
    conversion.originals = &originals;
    return convert::to_json(obj, description, conversion, stop, *expression.source);
}

bool Call::convert_arguments(const Entry& entry, Slots a) {
    // The bindings are converted before the options are checked, but under the time limit already
    // (the whole call spends from its clock): a long conversion ends with the limit's error.
    if (entry.evaluates) options.timeout = quiet_timeout(a[2]);
    const qivra_core::eval::Deadline deadline(options);
    qivra_core::value::Poll poll = deadline.poll();
    convert::Stop stop{deadline.active() ? &poll : nullptr, std::nullopt};
    const std::size_t string_limit = quiet_string_limit(entry.evaluates ? a[4] : nullptr);
    if (!convert_bindings(expression, a[1], bindings, stop, originals, string_limit)) return false;
    if (const std::shared_ptr<host::Host> host = host::of(bindings)) host->use_originals(&originals);
    if (!entry.evaluates) return true;
    OptionArgs o;
    o.timeout = a[2];
    o.max_depth = a[3];
    o.max_string_length = a[4];
    o.max_array_length = a[5];
    o.max_result_size = a[6];
    o.now = a[7];
    o.seed = a[8];
    return convert_options(o, options);
}

bool Call::convert(PyObject* bindings_arg, std::span<PyObject* const, std::size(kOptionNames)> option_args) {
    static constexpr Entry kOwnArguments("", "input", false);
    PyObject* a[kArguments] = {};
    a[1] = bindings_arg;
    for (std::size_t i = 0; i < option_args.size(); ++i) a[2 + i] = option_args[i];
    return convert_arguments(kOwnArguments, a);
}

const qivra_core::reads::Read& input_read(Expression& expression) {
    // Analysed with no host functions, so a call of a registered or bound function reads its
    // context whole: the tree serves every evaluation whose bindings hide no built-in.
    return expression.input_read.get([&] { return qivra_core::reads::input_read(*expression.compiled.ast().root); });
}

const KeyMap* input_keys(Expression& expression) {
    return expression.keys.get([&]() -> std::optional<KeyMap> { return source::intern_keys(input_read(expression)); });
}

}  // namespace qivra_py
