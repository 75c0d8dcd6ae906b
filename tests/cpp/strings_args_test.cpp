// The text built-ins called with every argument list drawn from a pool of awkward values, as a
// partial application can hand them over without a signature test (texts cut inside a character
// among them, as a literal's raw bytes can be): nothing crashes, a subject that
// is not a string gives undefined, and whatever comes back is a value or an error of the table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "functions/builtins.hpp"

namespace {

using namespace qivra_core;
using value::Items;
using value::Value;

const eval::Native& builtin(std::string_view name) {
    for (const eval::Native& n : functions::table())
        if (n.name == name) return n;
    ADD_FAILURE() << name;
    std::abort();
}

Value function_of(std::string_view name) {
    const eval::Native* n = &builtin(name);
    return value::make_function<value::NativeFunction>([&](value::NativeFunction& f) { f.native = n; });
}

Items pool() {
    const double inf = std::numeric_limits<double>::infinity();
    Items v = {Value(), Value::null(), Value::boolean(true)};
    for (double x : {0.0, -0.0, 1.5, -1.5, 2.0, -1.0, 1e300, -1e300, inf, std::nan("")}) v.push_back(Value::number(x));
    for (const char* s : {"", "a", "\U0001F600b", "%", "%C3%BC", "a,b", "\xCE\xA3\xCE\x91'", "$1$$$0$", "\xF0\x90",
                          "a\xCE", "\xCE\xA3\xF0"})  // raw bytes cut inside a character
        v.push_back(Value::string(s));
    v.push_back(Value::array_with_flags(Items{Value::string("x"), Value::number(1)}, 0));
    v.push_back(Value::object());
    v.push_back(function_of("uppercase"));  // returns a string: no match object
    v.push_back(function_of("lookup"));     // called with a text: undefined
    return v;
}

TEST(StringsArguments, AnyArgumentListIsSafe) {
    const Items values = pool();
    eval::Evaluator evaluator(Options{}, functions::table(), Rc<value::Shared>(), nullptr);
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    const Value input;
    const eval::Call call{input, *root};
    const char* names[] = {"substring",      "substringBefore",
                           "substringAfter", "lowercase",
                           "uppercase",      "length",
                           "trim",           "pad",
                           "match",          "contains",
                           "replace",        "split",
                           "join",           "base64encode",
                           "base64decode",   "encodeUrlComponent",
                           "encodeUrl",      "decodeUrlComponent",
                           "decodeUrl"};
    for (const char* name : names) {
        const eval::Native& n = builtin(name);
        const bool takes_text = std::string_view(name) != "join";
        const std::size_t arity = std::min<std::size_t>(n.arity, 3);
        // Every list of `arity` values from the pool (a replacement's limit stays absent).
        std::size_t total = 1;
        for (std::size_t k = 0; k < arity; ++k) total *= values.size();
        for (std::size_t code = 0; code < total; ++code) {
            Items args;
            for (std::size_t k = 0, c = code; k < arity; ++k, c /= values.size())
                args.push_back(values[c % values.size()]);
            const bool text = args[0].is_string();
            auto r = n.fn(evaluator, args, call);
            if (takes_text && !text) {
                EXPECT_TRUE(r && r->is_undefined()) << name << " #" << code;
            }
            if (!r) {
                EXPECT_FALSE(r.error().code().empty()) << name;
            }
        }
    }
}

}  // namespace
