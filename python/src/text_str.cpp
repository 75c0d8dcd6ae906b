// Python strs made from long UTF-8 texts a piece at a time.
#include "text_str.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf.hpp"
#include "ref.hpp"

namespace qivra_py {

namespace {

using qivra_core::value::BytePoll;

// What a str of a text needs to know first: its characters and its largest byte (below 0x80: all
// ASCII; else a lead byte, as continuation bytes stay below 0xC0: up to 0xC3 all characters are
// below U+0100, up to 0xEF all are in the BMP).
struct Measure {
    std::size_t chars = 0;
    unsigned char max_byte = 0;

    Py_UCS4 max_char() const noexcept {
        if (max_byte < 0x80) return 0x7F;
        if (max_byte <= 0xC3) return 0xFF;
        if (max_byte <= 0xEF) return 0xFFFF;
        return 0x10FFFF;
    }
};

// Adds the characters (the bytes that are not continuation bytes) and the largest byte of `piece`,
// cut anywhere, to `m`: sixteen bytes at a time with SSE2.
void measure(std::string_view piece, Measure& m) noexcept {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    std::size_t continuations = 0;
#if defined(__SSE2__)
    // Continuation bytes, 0x80 to 0xBF, are the signed bytes below -64.
    const __m128i below = _mm_set1_epi8(-64);
    __m128i largest = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        continuations +=
            static_cast<std::size_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(w, below)))));
        largest = _mm_max_epu8(largest, w);
    }
    alignas(16) unsigned char lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
    for (const unsigned char lane : lanes)
        if (lane > m.max_byte) m.max_byte = lane;
#endif
    for (const char* q = p; q < end; ++q) {
        const auto b = static_cast<unsigned char>(*q);
        continuations += qivra_core::utf::is_continuation(b);
        if (b > m.max_byte) m.max_byte = b;
    }
    m.chars += piece.size() - continuations;
}

}  // namespace

PyObject* str_of_text(std::string_view text, qivra_core::value::Poll& poll, std::optional<qivra_core::Error>& stopped) {
    const auto whole = [&] { return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())); };
    if (!poll.check || text.size() <= BytePoll::kPiece) return whole();
    Measure m;
    for (std::size_t at = 0; at < text.size(); at += BytePoll::kPiece) {
        if (auto stop = poll.steps(BytePoll::kPiece)) [[unlikely]] {
            stopped = std::move(stop);
            return nullptr;
        }
        measure(text.substr(at, BytePoll::kPiece), m);
    }
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(m.chars), m.max_char()));
    if (!str) return nullptr;
    if (m.max_byte < 0x80) {
        // ASCII: the bytes are the characters.
        char* data = static_cast<char*>(PyUnicode_DATA(str.get()));
        for (std::size_t at = 0; at < text.size(); at += BytePoll::kPiece) {
            if (auto stop = poll.steps(BytePoll::kPiece)) [[unlikely]] {
                stopped = std::move(stop);
                return nullptr;
            }
            const std::string_view piece = text.substr(at, BytePoll::kPiece);
            std::memcpy(data + at, piece.data(), piece.size());
        }
        return str.release();
    }
    // Pieces cut at character boundaries, each decoded by the interpreter and copied into place.
    Py_ssize_t chars = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (auto stop = poll.steps(BytePoll::kPiece)) [[unlikely]] {
            stopped = std::move(stop);
            return nullptr;
        }
        std::size_t next = at + BytePoll::kPiece;
        next = next >= text.size() ? text.size() : qivra_core::utf::floor_boundary(text, next);
        if (next == at) return whole();  // not the text the core writes: the decoder says why
        Ref piece = Ref::steal(PyUnicode_DecodeUTF8(text.data() + at, static_cast<Py_ssize_t>(next - at), nullptr));
        if (!piece) return nullptr;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.get());
        if (chars + n > static_cast<Py_ssize_t>(m.chars)) return whole();
        if (PyUnicode_CopyCharacters(str.get(), chars, piece.get(), 0, n) < 0) return nullptr;
        chars += n;
        at = next;
    }
    if (chars != static_cast<Py_ssize_t>(m.chars)) return whole();
    return str.release();
}

}  // namespace qivra_py
