// Shared immutable strings.
#include "base/str.hpp"

#include <algorithm>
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

void release_alone(StrData* s) noexcept {
    if (s->elsewhere()) StrData::free_elsewhere(s);
}

HostRelease g_host_release = release_alone;

std::uint32_t own_tag(StrData* s) noexcept { return s->host_tag(); }

HostJsonTag g_host_json_tag = own_tag;

}  // namespace

void set_host_release(HostRelease release) noexcept { g_host_release = release; }

void set_host_json_tag(HostJsonTag tag) noexcept { g_host_json_tag = tag; }

std::uint32_t StrData::hosted_json_tag() const noexcept {
    // Counts are the string's own business, even of a string read-only to its holders.
    return g_host_json_tag(const_cast<StrData*>(this));
}

StrData* StrData::make_elsewhere(std::string_view text, std::size_t words, std::uint32_t tag) {
    auto* s = static_cast<StrData*>(allocate(offsetof(StrData, bytes) + sizeof(const char*) + words));
    s->refs = 1;
    s->reserved = kElsewhere | kHosted | (tag & kTagBits);
    s->size = text.size();
    s->hash = 0;
    const char* at = text.data();
    std::memcpy(s->bytes, &at, sizeof at);
    return s;
}

void StrData::free_elsewhere(StrData* s) noexcept { deallocate(s); }

StrData* StrData::init_hosted(void* block, std::size_t size, std::uint32_t tag) noexcept {
    auto* s = static_cast<StrData*>(block);
    s->refs = 1;
    s->reserved = kHosted | (tag & kTagBits);
    s->size = size;
    s->hash = 0;
    return s;
}

StrData* StrData::make(std::string_view text) {
    if (text.empty()) return &g_empty_str;
    return allocate_str(text, 1);
}

StrData* StrData::make_immortal(std::string_view text) {
    StrData* s = allocate_str(text, kImmortal);
    s->hash_value();  // immortal strings are read by many threads: no lazy write later
    return s;
}

SharedStr make_shared_str(std::string_view text) {
    return SharedStr(
        StrData::make_immortal(text), [](const StrData* s) { StrData::destroy(const_cast<StrData*>(s)); },
        Allocator<char>());
}

SharedStr make_shared_str(Str text) {
    if (text.empty() || text.use_count() != 1 || text.raw()->hosted()) {
        const std::uint64_t hash = text.raw()->hash;
        return SharedStr(
            hash != 0 ? StrData::make_immortal(text.view(), hash) : StrData::make_immortal(text.view()),
            [](const StrData* s) { StrData::destroy(const_cast<StrData*>(s)); }, Allocator<char>());
    }
    StrData* s = text.leak();
    s->refs = kImmortal;
    s->hash_value();
    return SharedStr(
        s, [](const StrData* p) { StrData::destroy(const_cast<StrData*>(p)); }, Allocator<char>());
}

StrData* StrData::make_immortal(std::string_view text, std::uint64_t hash) {
    StrData* s = allocate_str(text, kImmortal);
    s->hash = hash;
    return s;
}

void StrData::destroy(StrData* s) noexcept {
    if (s->hosted()) g_host_release(s);
    else if (s != &g_empty_str) deallocate(s);
}

namespace {

// Bytes of a string's block for `capacity` bytes of text and the terminating NUL.
std::size_t block_size(std::size_t capacity) noexcept { return offsetof(StrData, bytes) + capacity + 1; }

}  // namespace

StrBuffer::~StrBuffer() {
    if (p_) deallocate(p_);
}

void StrBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // At least twice the room there was, so that growing by reserves costs amortised linear time.
    if (capacity_ != 0) capacity = std::max(capacity, capacity_ * 2);
    // A first block is allocated outright: the allocator's reallocation of nothing costs more.
    p_ = static_cast<StrData*>(p_ ? reallocate(p_, block_size(capacity)) : allocate(block_size(capacity)));
    capacity_ = capacity;
}

void StrBuffer::grow(std::size_t more) {
    const std::size_t need = size_ + more;
    if (need < size_) throw std::bad_alloc();  // past the address space
    reserve(std::max(need, std::size_t{32}));
}

Str StrBuffer::finish() {
    StrData* s = std::exchange(p_, nullptr);
    const std::size_t size = std::exchange(size_, 0);
    const std::size_t capacity = std::exchange(capacity_, 0);
    if (size == 0) {
        if (s) deallocate(s);
        return Str();
    }
    // A block much larger than its text gives the rest back (in place, as a rule).
    if (capacity - size > std::max<std::size_t>(size / 8, 64)) {
        if (void* smaller = alloc_detail::resize(s, block_size(size))) s = static_cast<StrData*>(smaller);
    }
    s->refs = 1;
    s->reserved = 0;
    s->size = size;
    s->hash = 0;
    s->bytes[size] = '\0';
    return Str::adopt(s);
}

}  // namespace qivra_core
