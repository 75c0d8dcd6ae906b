// The UTF-8 text of Python strs: in place, copied, or encoded a piece at a time.
#include "str_utf8.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf.hpp"

namespace qivra_py::str_utf8 {

namespace {

using qivra_core::Text;
using qivra_core::value::Poll;

// The UTF-8 encoding of the code points of a str's data (`Unit` its kind), as `text` gives it: a
// surrogate pair becomes the character it encodes and a lone surrogate U+FFFD. Made a piece of
// BytePoll::kPiece code points at a time, the poll (when given) stepped by each piece but the
// last: first the exact size is counted, so that the text is allocated once, then it is written.
template <class Unit>
class Encoder {
public:
    Encoder(const Unit* units, std::size_t n) noexcept : units_(units), n_(n) {}

    // The size in bytes, or the poll's error; notes whether the str holds surrogate code points.
    qivra_core::Result<std::size_t> size(qivra_core::value::Poll* poll) {
        std::size_t bytes = 0;
        auto counted = pieces(poll, [&](std::size_t i, std::size_t end) {
            if constexpr (sizeof(Unit) == 1) {
                // Latin-1: one byte, and one more from U+0080 on (a loop the compiler vectorizes).
                std::size_t extra = 0;
                for (std::size_t k = i; k < end; ++k) extra += units_[k] >> 7;
                bytes += end - i + extra;
                return end;
            }
            for (; i < end; ++i) {
                const char32_t c = units_[i];
                if (c < 0x80) bytes += 1;
                else if (c < 0x800) bytes += 2;
                else if (!qivra_core::utf::is_surrogate(c)) bytes += c < 0x10000 ? 3 : 4;
                else if (!pair_at(i)) {
                    bytes += 3;  // U+FFFD
                    surrogates_ = true;
                } else {
                    bytes += 4;
                    surrogates_ = true;
                    ++i;
                }
            }
            return i;
        });
        if (!counted) return std::unexpected(std::move(counted.error()));
        return bytes;
    }

    // Writes the text from `out` on (room made for it, as `size` counted), or gives the poll's
    // error.
    qivra_core::Result<void> write(char* out, qivra_core::value::Poll* poll) const {
        return pieces(poll, [&](std::size_t i, std::size_t end) {
            char* p = out;  // a local, which the stores through it cannot alias
#if defined(__SSE2__)
            if constexpr (sizeof(Unit) == 1) {
                // Sixteen characters at a time where they are all ASCII or all of two bytes (a run of
                // Latin-1 letters); a mixed run a character at a time.
                for (; end - i >= 16; i += 16) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units_ + i));
                    const int high = _mm_movemask_epi8(v);
                    if (high == 0) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
                        p += 16;
                    } else if (high == 0xFFFF) {
                        const __m128i lead = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 6), _mm_set1_epi8(0x03)),
                                                          _mm_set1_epi8(static_cast<char>(0xC0)));
                        const __m128i trail =
                            _mm_or_si128(_mm_and_si128(v, _mm_set1_epi8(0x3F)), _mm_set1_epi8(static_cast<char>(0x80)));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(lead, trail));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(lead, trail));
                        p += 32;
                    } else {
                        for (std::size_t k = i; k < i + 16; ++k) {
                            const unsigned c = units_[k];
                            if (c < 0x80) {
                                *p++ = static_cast<char>(c);
                            } else {
                                *p++ = static_cast<char>(0xC0 | (c >> 6));
                                *p++ = static_cast<char>(0x80 | (c & 0x3F));
                            }
                        }
                    }
                }
            }
#endif
            for (; i < end; ++i) {
                char32_t c = units_[i];
                if (c < 0x80) {
                    *p++ = static_cast<char>(c);
                    continue;
                }
                if constexpr (sizeof(Unit) > 1) {
                    if (qivra_core::utf::is_surrogate(c)) {
                        if (pair_at(i)) {
                            c = qivra_core::utf::combine_surrogates(c, units_[i + 1]);
                            ++i;
                        } else {
                            c = qivra_core::utf::kReplacementCharacter;
                        }
                    }
                }
                if (c < 0x800) {
                    *p++ = static_cast<char>(0xC0 | (c >> 6));
                } else {
                    if (c < 0x10000) {
                        *p++ = static_cast<char>(0xE0 | (c >> 12));
                    } else {
                        *p++ = static_cast<char>(0xF0 | (c >> 18));
                        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    }
                    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                }
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            out = p;
            return i;
        });
    }

private:
    // Whether a high surrogate at `i` starts a pair.
    bool pair_at(std::size_t i) const noexcept {
        return qivra_core::utf::is_high_surrogate(units_[i]) && i + 1 < n_ &&
               qivra_core::utf::is_low_surrogate(units_[i + 1]);
    }

    // Runs `piece(from, to)` (which answers where it ended: a pair may take it one past `to`) over
    // the units a piece at a time.
    template <class Piece>
    qivra_core::Result<void> pieces(qivra_core::value::Poll* poll, Piece&& piece) const {
        constexpr std::size_t kPiece = qivra_core::value::BytePoll::kPiece;
        std::size_t i = 0;
        while (n_ - i > kPiece) {
            i = piece(i, i + kPiece);
            if (poll)
                if (auto stop = poll->steps(kPiece)) [[unlikely]]
                    return std::unexpected(std::move(*stop));
        }
        if (i < n_) piece(i, n_);
        return {};
    }

public:
    // Whether `size` met surrogate code points (whose text is not the str's own).
    bool surrogates() const noexcept { return surrogates_; }

private:
    const Unit* units_;
    std::size_t n_;
    bool surrogates_ = false;
};

// Text made already (the str's own, or the interpreter's) is copied a piece of this many bytes at a
// time, the poll asked by the bytes of each: in pieces of 64 KiB the copies of the same live data
// evaluated again took a sixth longer.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// A TextRoom as an output of encode_long, its room made by the first reserve.
class RoomOut {
public:
    explicit RoomOut(TextRoom& room) noexcept : room_(room) {}
    void reserve(std::size_t size) { at_ = room_.make(size); }
    void append(std::string_view text) noexcept {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    char* extend(std::size_t n) noexcept { return std::exchange(at_, at_ + n); }

private:
    TextRoom& room_;
    char* at_ = nullptr;
};

// The UTF-8 text of a long str into `out` (a Text, a StrBuffer or a RoomOut, empty), as long_text
// makes it.
template <class Out>
qivra_core::Result<void> encode_long(PyObject* str, Poll* poll, bool& surrogates, Out& out, bool make) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) {
        PyErr_Clear();
        return {};
    }
#endif
    if (std::optional<std::string_view> text = in_place(str, poll, make)) {
        out.reserve(text->size());
        while (text->size() > kCopyPiece) {
            if (poll)
                if (auto e = poll->steps_bytes(kCopyPiece)) return std::unexpected(std::move(*e));
            out.append(text->substr(0, kCopyPiece));
            text->remove_prefix(kCopyPiece);
        }
        out.append(*text);
        return {};
    }
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    auto encode = [&](auto&& encoder) -> qivra_core::Result<void> {
        auto size = encoder.size(poll);
        if (!size) return std::unexpected(std::move(size.error()));
        surrogates = encoder.surrogates();
        qivra_core::Result<void> written;
        if constexpr (std::is_same_v<Out, Text>) {
            out.resize_and_overwrite(*size, [&](char* data, std::size_t n) {
                written = encoder.write(data, poll);
                return written ? n : std::size_t{0};
            });
        } else {
            out.reserve(*size);
            written = encoder.write(out.extend(*size), poll);
        }
        return written;
    };
    const void* data = PyUnicode_DATA(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: return encode(Encoder<Py_UCS1>(static_cast<const Py_UCS1*>(data), n));
        case PyUnicode_2BYTE_KIND: return encode(Encoder<Py_UCS2>(static_cast<const Py_UCS2*>(data), n));
        default: return encode(Encoder<Py_UCS4>(static_cast<const Py_UCS4*>(data), n));
    }
}

}  // namespace

std::optional<std::string_view> in_place(PyObject* str, Poll* poll, bool make) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    if (PyUnicode_IS_ASCII(str))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<std::size_t>(n));
    const char* kept = nullptr;
    Py_ssize_t size = 0;
    if (compat::kept_utf8(str, kept, size)) return std::string_view(kept, static_cast<std::size_t>(size));
    if (!make || n > kOneStep) return std::nullopt;
    // Made and kept by the interpreter; it fails, having kept nothing, on surrogate code points
    // (which a str of one byte a character cannot hold). Making it, or failing to, costs a pass.
    kept = PyUnicode_AsUTF8AndSize(str, &size);
    if (!kept) PyErr_Clear();
    if (poll)
        poll->weigh_bytes(kept ? static_cast<std::size_t>(size) : static_cast<std::size_t>(n) * PyUnicode_KIND(str));
    if (!kept) return std::nullopt;
    return std::string_view(kept, static_cast<std::size_t>(size));
}

qivra_core::Result<Text> long_text(PyObject* str, Poll* poll, bool& surrogates) {
    Text out;
    QIVRA_CHECK(encode_long(str, poll, surrogates, out, true));
    return out;
}

qivra_core::Result<void> long_text_into(PyObject* str, Poll* poll, bool& surrogates, TextRoom& room, bool make) {
    RoomOut out(room);
    return encode_long(str, poll, surrogates, out, make);
}

qivra_core::Result<qivra_core::Str> long_str(PyObject* str, Poll* poll, bool& surrogates, bool make) {
    qivra_core::StrBuffer out;
    QIVRA_CHECK(encode_long(str, poll, surrogates, out, make));
    return out.finish();
}

bool same_text(PyObject* str, std::string_view utf8) noexcept {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    const void* data = PyUnicode_DATA(str);
    if (PyUnicode_IS_ASCII(str)) return n == utf8.size() && std::memcmp(data, utf8.data(), n) == 0;
    const char* kept = nullptr;
    Py_ssize_t size = 0;
    if (compat::kept_utf8(str, kept, size))
        return static_cast<std::size_t>(size) == utf8.size() && std::memcmp(kept, utf8.data(), utf8.size()) == 0;
    // UTF-8 takes one to four bytes a character.
    if (utf8.size() < n || utf8.size() / 4 > n) return false;
    auto compare = [&]<class Unit>(const Unit* units) {
        constexpr std::size_t kChunk = 1024;
        char buffer[4 * kChunk];
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; i += kChunk) {
            Encoder<Unit> encoder(units + i, std::min(kChunk, n - i));
            auto size = encoder.size(nullptr);
            if (!size || encoder.surrogates() || *size > utf8.size() - at || !encoder.write(buffer, nullptr) ||
                std::memcmp(buffer, utf8.data() + at, *size) != 0)
                return false;
            at += *size;
        }
        return at == utf8.size();
    };
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: return compare(static_cast<const Py_UCS1*>(data));
        case PyUnicode_2BYTE_KIND: return compare(static_cast<const Py_UCS2*>(data));
        default: return compare(static_cast<const Py_UCS4*>(data));
    }
}

}  // namespace qivra_py::str_utf8
