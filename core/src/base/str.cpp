// Shared immutable strings.
#include "base/str.hpp"

#include <cstring>
#include <new>

#include "base/alloc.hpp"

namespace qivra_core {

constinit StrData g_empty_str{kImmortal, 0, 0, kEmptyTextHash, {'\0'}};

namespace {

StrData* allocate_str(std::string_view text, std::uint32_t refs) {
    auto* s = static_cast<StrData*>(allocate(offsetof(StrData, bytes) + text.size() + 1));
    s->refs = refs;
    s->reserved = 0;
    s->size = text.size();
    s->hash = 0;
    if (!text.empty()) std::memcpy(s->bytes, text.data(), text.size());
    s->bytes[text.size()] = '\0';
    return s;
}

}  // namespace

StrData* StrData::make(std::string_view text) {
    if (text.empty()) return &g_empty_str;
    return allocate_str(text, 1);
}

StrData* StrData::make_immortal(std::string_view text) {
    StrData* s = allocate_str(text, kImmortal);
    s->hash_value();  // immortal strings are read by many threads: no lazy write later
    return s;
}

void StrData::destroy(StrData* s) noexcept {
    if (s != &g_empty_str) deallocate(s);
}

}  // namespace qivra_core
