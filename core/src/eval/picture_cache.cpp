// The evaluation's cache of analysed pictures: adding an entry, the oldest of its kind out first.
#include <algorithm>

#include "eval/context.hpp"

namespace qivra_core::eval {

void PictureCache::add_erased(Kind kind, std::string_view text, std::shared_ptr<const void> value) {
    const auto same_kind = [kind](const Entry& e) { return e.kind == kind; };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same_kind)) >= kPerKind)
        entries_.erase(std::find_if(entries_.begin(), entries_.end(), same_kind));
    entries_.push_back(Entry{kind, Text(text), std::move(value)});
}

}  // namespace qivra_core::eval
