// The writer that the debug dumps of the raw tree (raw.cpp) and of the syntax tree (ast.cpp)
// share: S-expressions whose atoms, tags and pairs read the same in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "json/json.hpp"

namespace qivra_core::ast {

class TreeWriter {
public:
    void put(char c) { out_.push_back(c); }
    void put(std::string_view s) { out_.append(s); }
    void integer(std::uint64_t n) { append_integer(out_, n); }
    // A JSON string literal.
    void string(std::string_view s) { json::write_json_string(out_, s); }
    // A number in its ECMAScript form.
    void number(double x) { value::append_js_number(out_, x); }
    // A name as it is when `bare`, else in backquotes.
    void name(std::string_view name, bool bare) {
        if (bare) {
            out_.append(name);
        } else {
            out_.push_back('`');
            out_.append(name);
            out_.push_back('`');
        }
    }
    // /pattern/flags
    void regex(std::string_view pattern, std::string_view flags) {
        out_.push_back('/');
        out_.append(pattern);
        out_.push_back('/');
        out_.append(flags);
    }
    // key="value", the value as a JSON string literal.
    void tag(std::string_view key, std::string_view value) {
        out_.append(key);
        out_.push_back('=');
        json::write_json_string(out_, value);
    }

    // Runs `write` for a node at `depth` (the root's is 0) through the deep-recursion guard, so
    // that a tree of any depth is written on fresh stack segments rather than overflowing.
    template <class F>
    void nested(std::size_t depth, F&& write) {
        stack::nest(depth, std::forward<F>(write));
    }

    // " (first second)": a key and its value, as objects and groups hold them.
    template <class First, class Second>
    void pair(First&& first, Second&& second) {
        out_.append(" (");
        first();
        out_.push_back(' ');
        second();
        out_.push_back(')');
    }

    Text take() && { return std::move(out_); }

private:
    Text out_;
};

}  // namespace qivra_core::ast
