// The messages of the fixed limits and of the size limits.
#include "base/limits.hpp"

#include "base/number_text.hpp"

namespace qivra_core::limits {

// Each function builds its message afresh in a Text and writes the number with append_integer, so
// the wording follows the constant or argument given. No limit is checked here; the caller has
// already decided that one would be passed.
Text expression_nesting_message() {
    Text message("The expression is nested too deeply (the limit is ");
    append_integer(message, kMaxExpressionNesting);
    message.append(" levels)");
    return message;
}

// Bytes are the default unit and only arrays count items: Array with 5 gives "An array would
// exceed the size limit of 5 items". A new Sized value needs its own case, as the subject starts
// empty.
Text size_message(Sized what, std::uint64_t limit) {
    std::string_view subject;
    std::string_view unit = " bytes";
    switch (what) {
        case Sized::String: subject = "A string"; break;
        case Sized::Array:
            subject = "An array";
            unit = " items";
            break;
        case Sized::Result: subject = "The result"; break;
        case Sized::HostArguments: subject = "The arguments of a host function"; break;
        case Sized::HostCallbackResult: subject = "The result of a function called by a host function"; break;
    }
    Text message(subject);
    message.append(" would exceed the size limit of ");
    append_integer(message, limit);
    message.append(unit);
    return message;
}

Text backtrack_message(std::uint64_t limit) {
    Text message("A regular expression search would exceed the backtracking limit of ");
    append_integer(message, limit);
    message.append(" bytes");
    return message;
}

}  // namespace qivra_core::limits
