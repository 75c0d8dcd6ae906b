// Bodies of the built-ins whose implementations have not landed yet. Each fails with U1001 naming
// the function, so that a call is reported cleanly instead of misbehaving; a group's real
// definitions replace its lines here.
#include <algorithm>

#include "functions/builtins.hpp"

namespace qivra_core::functions {

namespace {

template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Name N>
Result<Value> not_available() {
    Text message("the built-in function $");
    message.append(N.view());
    message.append(" is not available yet");
    return std::unexpected(Error("U1001").with("message", std::move(message)));
}

}  // namespace

#define QIVRA_PENDING(space, body, name) \
    Result<Value> space::body(Context&, Items, const Call&) { return not_available<name>(); }

QIVRA_PENDING(dates, now, "now")
QIVRA_PENDING(dates, millis, "millis")
QIVRA_PENDING(dates, from_millis, "fromMillis")
QIVRA_PENDING(dates, to_millis, "toMillis")

#undef QIVRA_PENDING

}  // namespace qivra_core::functions
