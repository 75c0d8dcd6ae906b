// Shared immutable UTF-8 strings: one allocation holds the count, the length, the cached hash and
// the bytes (NUL-terminated, so the bytes can also be handed to C APIs). A host may make strings
// whose bytes lie elsewhere, in an object of its own that it keeps while the string lives
// (make_elsewhere): a text the host holds anyway is then not copied; and strings it frees itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "base/hash.hpp"
#include "base/refcount.hpp"

namespace qivra_core {

struct StrData {
    std::uint32_t refs;
    // The host's mark on a string it read (host_tag; 0: none), and the bits kElsewhere and kHosted.
    std::uint32_t reserved;
    std::size_t size;
    mutable std::uint64_t hash;  // 0 until first asked for
    // The bytes; for a text elsewhere, the address of its bytes and then the host's own words.
    char bytes[1];

    // The text lies elsewhere, in an object the host keeps while the string lives.
    static constexpr std::uint32_t kElsewhere = std::uint32_t{1} << 31;
    // The host frees the string: its last count calls the release the host set (set_host_release).
    static constexpr std::uint32_t kHosted = std::uint32_t{1} << 30;
    static constexpr std::uint32_t kTagBits = kHosted - 1;

    bool elsewhere() const noexcept { return (reserved & kElsewhere) != 0; }
    bool hosted() const noexcept { return (reserved & kHosted) != 0; }
    const char* text() const noexcept {
        if (elsewhere()) [[unlikely]] {
            const char* far;
            std::memcpy(&far, bytes, sizeof far);
            return far;
        }
        return bytes;
    }
    std::string_view view() const noexcept { return {text(), size}; }

    // The host's mark (value::Value::host_tag), of the bits kTagBits.
    std::uint32_t host_tag() const noexcept { return reserved & kTagBits; }
    // The mark that a JSON copy of the string carries (json::Value::host_tag): its own, or, for a
    // string the host frees, the one the host gives (set_host_json_tag). A copy holds its text
    // alone: a mark that finds the host's object through the string itself names it no more there.
    std::uint32_t json_tag() const noexcept { return hosted() ? hosted_json_tag() : host_tag(); }
    void set_host_tag(std::uint32_t tag) noexcept { reserved = (reserved & ~kTagBits) | (tag & kTagBits); }

    // A new string with one count for the caller whose text is `text`, NUL-terminated, which the
    // host keeps where it is until the string goes: its last count calls the host's release, which
    // frees the string with free_elsewhere. `words` more bytes follow the text's address for the
    // host's own use (host_words), and the string carries `tag`.
    static StrData* make_elsewhere(std::string_view text, std::size_t words, std::uint32_t tag);
    void* host_words() noexcept { return bytes + sizeof(const char*); }
    const void* host_words() const noexcept { return bytes + sizeof(const char*); }
    static void free_elsewhere(StrData* s) noexcept;
    // A new string with one count for the caller in `block`, of block_size(size) bytes, that the
    // host allocated itself (in an allocator whose sizes fit the text closer), carrying `tag`: the
    // host writes its text of `size` bytes at `bytes`, NUL-terminated, and its last count calls the
    // host's release, which frees the block.
    static StrData* init_hosted(void* block, std::size_t size, std::uint32_t tag) noexcept;
    static constexpr std::size_t block_size(std::size_t size) noexcept { return offsetof(StrData, bytes) + size + 1; }

    // A new string with one count for the caller (the shared empty string for empty text).
    static StrData* make(std::string_view text);
    // A string that is never counted; its owner frees it with destroy. Its hash is computed now
    // (or given: hash_text(text), computed by the caller a piece at a time for a long text).
    static StrData* make_immortal(std::string_view text);
    static StrData* make_immortal(std::string_view text, std::uint64_t hash);
    static void destroy(StrData* s) noexcept;

    std::uint64_t hash_value() const noexcept {
        if (hash == 0) hash = hash_text(view());
        return hash;
    }

private:
    std::uint32_t hosted_json_tag() const noexcept;
};

// The empty string: immortal and shared by every default handle on every thread.
extern constinit StrData g_empty_str;

// What the last count of a string the host frees (StrData::kHosted) calls: the host lets go of its
// text and frees it. Set once by the host, before it makes any; by default a string whose text lies
// elsewhere is freed alone.
using HostRelease = void (*)(StrData*) noexcept;
void set_host_release(HostRelease release) noexcept;
// What gives the mark of a JSON copy of a string the host frees (StrData::json_tag), which may take
// a count of the string. Set once by the host, before it makes any; by default the string's own.
using HostJsonTag = std::uint32_t (*)(StrData*) noexcept;
void set_host_json_tag(HostJsonTag tag) noexcept;

// A counted handle to a shared string. The default handle is the empty string.
class Str {
public:
    Str() noexcept : p_(empty_data()) {}
    explicit Str(std::string_view text) : p_(StrData::make(text)) {}

    // Takes over the creator's count of `p`.
    static Str adopt(StrData* p) noexcept { return Str(p, 0); }
    // Adds a count to `p`.
    static Str share(StrData* p) noexcept {
        retain(p->refs);
        return Str(p, 0);
    }

    Str(const Str& o) noexcept : p_(o.p_) { retain(p_->refs); }
    Str(Str&& o) noexcept : p_(o.p_) { o.p_ = empty_data(); }
    Str& operator=(const Str& o) noexcept {
        Str tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    Str& operator=(Str&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Str() {
        if (release(p_->refs)) StrData::destroy(p_);
    }

    std::string_view view() const noexcept { return p_->view(); }
    const char* data() const noexcept { return p_->text(); }
    const char* c_str() const noexcept { return p_->text(); }
    std::size_t size() const noexcept { return p_->size; }
    bool empty() const noexcept { return p_->size == 0; }
    std::uint64_t hash() const noexcept { return p_->hash_value(); }
    StrData* raw() const noexcept { return p_; }
    // Gives up the handle's count (the caller now owns it).
    [[nodiscard]] StrData* leak() noexcept {
        StrData* p = p_;
        p_ = empty_data();
        return p;
    }
    std::uint32_t use_count() const noexcept { return p_->refs; }

    friend bool operator==(const Str& a, const Str& b) noexcept { return a.p_ == b.p_ || a.view() == b.view(); }
    friend bool operator==(const Str& a, std::string_view b) noexcept { return a.view() == b; }

private:
    Str(StrData* p, int) noexcept : p_(p) {}
    static StrData* empty_data() noexcept;
    StrData* p_;
};

inline StrData* Str::empty_data() noexcept { return &g_empty_str; }

// An immortal string shared by owners on any threads (the counts of a std::shared_ptr are atomic),
// freed with its last owner: a text made once that many evaluations share without copying it. A
// Str of it (Str::share(const_cast<StrData*>(p.get()))) is never counted, so any thread may hold
// one while an owner lives.
using SharedStr = std::shared_ptr<const StrData>;
SharedStr make_shared_str(std::string_view text);
// The same, taking over `text` without copying it when nothing else holds it and its bytes are its
// own (a string the host frees is the host's, kept for one thread); its hash is computed now unless it is
// known already (set by the caller a piece at a time for a long text).
SharedStr make_shared_str(Str text);

// A string written in place and handed over as a Str: a long text built this way is never copied
// from a builder into its string. Grows like a vector; `finish` gives back the room left unused.
class StrBuffer {
public:
    StrBuffer() noexcept = default;
    explicit StrBuffer(std::size_t capacity) { reserve(capacity); }
    StrBuffer(const StrBuffer&) = delete;
    StrBuffer& operator=(const StrBuffer&) = delete;
    StrBuffer(StrBuffer&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {
    }
    StrBuffer& operator=(StrBuffer&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        return *this;
    }
    ~StrBuffer();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    char* data() noexcept { return p_ ? p_->bytes : nullptr; }
    std::string_view view() const noexcept { return p_ ? std::string_view(p_->bytes, size_) : std::string_view(); }

    // Room for at least `capacity` bytes in all, so that appends up to it move nothing: exactly
    // that much in an empty buffer, at least twice what there was in another.
    void reserve(std::size_t capacity);
    void append(std::string_view text) {
        if (text.empty()) return;
        char* at = extend(text.size());
        std::memcpy(at, text.data(), text.size());
    }
    void append(std::size_t count, char c) {
        if (count == 0) return;
        std::memset(extend(count), c, count);
    }
    void push_back(char c) {
        if (size_ == capacity_) grow(1);
        p_->bytes[size_++] = c;
    }
    // Adds `n` bytes for the caller to write and returns the first of them.
    char* extend(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        char* at = data() + size_;  // null for nothing added to an empty buffer
        size_ += n;
        return at;
    }
    // Drops the bytes from `n` on.
    void truncate(std::size_t n) noexcept {
        if (n < size_) size_ = n;
    }

    // The string written (the shared empty string when nothing was); the buffer is empty after.
    Str finish();

private:
    void grow(std::size_t more);
    StrData* p_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace qivra_core
