// Matching argument lists against signatures.
//
// The arguments become a string of type symbols and each parameter a piece (a symbol class with a
// quantifier); a greedy backtracking search assigns consecutive arguments to the pieces. The
// search is iterative, so long signatures cannot exhaust the stack, and it remembers the
// (piece, position) pairs from which the rest of the pieces failed to match, so that a failing
// match costs at most pieces x positions x run length steps instead of growing exponentially with
// the number of optional pieces. Built-in functions validate every call: the symbol string, the
// spans and that memory live in small stack buffers for ordinary argument counts.
#include <algorithm>
#include <cstring>
#include <optional>

#include "syntax/signature.hpp"
#include "value/error_value.hpp"

namespace qivra_core::signature {

using value::Items;
using value::Value;

namespace {

// A buffer of n trivially copyable items: on the stack up to N, else on the heap.
template <class T, std::size_t N>
class Buffer {
public:
    explicit Buffer(std::size_t n) {
        if (n > N) {
            heap_.resize(n);
            data_ = heap_.data();
        } else {
            data_ = local_;
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T* data() noexcept { return data_; }

private:
    T local_[N];
    Vec<T> heap_;
    T* data_;
};

// Remembers the pairs (piece k, position i) from which pieces k.. could not be matched. Storage is
// made on the first failure only, so a match that never backtracks costs nothing here.
class FailMemo {
public:
    FailMemo(std::size_t pieces, std::size_t positions) noexcept {
        // pieces x (positions + 1) bits; left disabled when that product is absurdly large.
        const std::size_t width = positions + 1;
        if (width != 0 && pieces <= kMaxBits / width) {
            width_ = width;
            bits_count_ = pieces * width;
        }
    }
    FailMemo(const FailMemo&) = delete;
    FailMemo& operator=(const FailMemo&) = delete;

    bool failed(std::size_t k, std::size_t i) const noexcept {
        if (!words_ || i >= width_) return false;
        const std::size_t b = k * width_ + i;
        return (words_[b / 64] >> (b % 64)) & 1;
    }

    void mark(std::size_t k, std::size_t i) {
        if (width_ == 0 || i >= width_) return;
        if (!words_) allocate();
        const std::size_t b = k * width_ + i;
        words_[b / 64] |= std::uint64_t{1} << (b % 64);
    }

    // Forgets every failure (for a new search over other pieces or another anchoring).
    void clear() noexcept {
        if (words_) std::fill_n(words_, word_count(), std::uint64_t{0});
    }

private:
    static constexpr std::size_t kMaxBits = std::size_t{1} << 32;
    static constexpr std::size_t kLocalWords = 8;

    std::size_t word_count() const noexcept { return (bits_count_ + 63) / 64; }

    void allocate() {
        const std::size_t n = word_count();
        if (n <= kLocalWords) {
            words_ = local_;
        } else {
            heap_.resize(n);
            words_ = heap_.data();
        }
        std::fill_n(words_, n, std::uint64_t{0});
    }

    std::size_t width_ = 0;  // positions + 1; 0 when disabled
    std::size_t bits_count_ = 0;
    std::uint64_t* words_ = nullptr;
    std::uint64_t local_[kLocalWords];
    Vec<std::uint64_t> heap_;
};

// Argument lists and signatures up to this long are matched by the backtracking search, whose work
// is bounded by their product times the longest run; longer ones by match_params.
constexpr std::size_t kShort = 32;

// The search of match_pieces over `count` pieces, piece k being get(k).
template <class Get>
bool match_with(Get get, std::size_t count, std::string_view symbols, std::size_t start, ArgSpan* spans, bool anchored,
                FailMemo& memo) {
    const std::size_t n = symbols.size();
    std::size_t k = 0;  // the piece to place next; spans[0..k) are placed
    std::size_t i = start;
    for (;;) {
        // Place piece k as greedily as possible, or find that nothing can be placed from here.
        bool stuck;
        if (k == count) {
            if (!anchored || i == n) return true;
            stuck = true;
        } else if (memo.failed(k, i)) {
            stuck = true;
        } else {
            const Piece& p = get(k);
            std::size_t c = 0;
            while (c < p.max && i < n && c < n - i && p.accepts(symbols[i + c])) ++c;
            if (c < p.min) {
                memo.mark(k, i);
                stuck = true;
            } else {
                spans[k] = ArgSpan{i, i + c};
                i += c;
                ++k;
                stuck = false;
            }
        }
        if (!stuck) continue;
        // Backtrack: the nearest placed piece that can give back a symbol does so; pieces that
        // cannot are exhausted from their start.
        for (;;) {
            if (k == 0) return false;
            --k;
            ArgSpan& s = spans[k];
            if (s.end - s.start > get(k).min) {
                --s.end;
                i = s.end;
                ++k;
                break;
            }
            memo.mark(k, s.start);
        }
    }
}

// The error with the detail "value" when `v` has a JSON form within the detail budget (else the
// quote of it for the message); the poll's error instead when it stops the write.
Error with_value(Error e, const Value& v, value::Poll* poll) {
    if (auto stop = value::attach_value(e, "value", v, poll)) return std::move(*stop);
    return e;
}

// The `type` detail of T0412.
std::string_view item_type_name(std::string_view subtype) noexcept {
    if (subtype.size() == 1) {
        switch (subtype[0]) {
            case 'a': return "arrays";
            case 'b': return "booleans";
            case 'f': return "functions";
            case 'n': return "numbers";
            case 'o': return "objects";
            case 's': return "strings";
            default: break;
        }
    }
    return "values";
}

// The checks of an "a" parameter with a type parameter, for one argument `v` of symbol `symbol`
// (`taken_is_subtype`: the symbols its parameter took are the declared type text): a single value
// must have exactly the declared type text, and the items of an array must all have the symbol of
// the type's first letter.
// The poll's error when it stops the walk.
Result<bool> fits_subtype(std::string_view subtype, bool taken_is_subtype, char symbol, const Value& v,
                          value::Poll* poll) {
    if (symbol != 'a' && !taken_is_subtype) return false;
    if (subtype.empty() || !v.is_array()) return true;
    const Items& items = v.as_array().items();  // reads a lazy host array
    value::Poll none;
    value::Poll& polled = poll ? *poll : none;
    for (std::size_t i = 0; i < items.size();)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(polled, i, items.size())); i < end; ++i)
            if (items[i].signature_symbol() != subtype[0]) return false;
    return true;
}

}  // namespace

int symbol_bit(char c) noexcept {
    switch (c) {
        case 'm': return 0;
        case 'l': return 1;
        case 'b': return 2;
        case 'n': return 3;
        case 's': return 4;
        case 'a': return 5;
        case 'o': return 6;
        case 'f': return 7;
        default: return -1;
    }
}

bool Piece::accepts(char symbol) const noexcept {
    const int bit = symbol_bit(symbol);
    if (bit >= 0) return (mask >> bit) & 1;
    return class_.find(symbol) != Text::npos;
}

Piece piece(std::string_view pattern) {
    Piece p;
    std::string_view rest;
    if (pattern.empty()) {
        return p;
    } else if (pattern[0] == '[') {
        const std::size_t close = pattern.find(']', 1);
        if (close == std::string_view::npos) {
            p.class_ = Text(pattern.substr(1));
        } else {
            p.class_ = Text(pattern.substr(1, close - 1));
            rest = pattern.substr(close + 1);
        }
    } else {
        // The first character, whole when it is not ASCII.
        std::size_t len = 1;
        while (len < pattern.size() && (static_cast<unsigned char>(pattern[len]) & 0xC0) == 0x80) ++len;
        p.class_ = Text(pattern.substr(0, len));
        rest = pattern.substr(len);
    }
    for (char c : p.class_)
        if (const int bit = symbol_bit(c); bit >= 0) p.mask |= static_cast<std::uint8_t>(1u << bit);
    if (rest.find('+') != std::string_view::npos) {
        p.min = 1;
        p.max = kUnbounded;
    } else if (rest.find('?') != std::string_view::npos) {
        p.min = 0;
        p.max = 1;
    }
    return p;
}

bool match_pieces(std::span<const Piece> pieces, std::string_view symbols, std::size_t start, std::span<ArgSpan> spans,
                  bool anchored) {
    if (spans.size() < pieces.size()) return false;
    FailMemo memo(pieces.size(), symbols.size());
    return match_with([&](std::size_t k) -> const Piece& { return pieces[k]; }, pieces.size(), symbols, start,
                      spans.data(), anchored, memo);
}

Result<Items> Signature::validate(Items args, const Value& context, value::Poll* poll) const {
    const std::size_t n = args.size();
    const std::size_t count = params.size();
    const auto get = [this](std::size_t k) -> const Piece& { return params[k].piece; };

    Buffer<char, 64> symbol_buffer(n);
    char* symbol_data = symbol_buffer.data();
    for (std::size_t j = 0; j < n; ++j) symbol_data[j] = args[j].signature_symbol();
    const std::string_view symbols(symbol_data, n);

    Buffer<ArgSpan, 16> span_buffer(count);
    ArgSpan* spans = span_buffer.data();

    Match match;
    if (n <= kShort && count <= kShort) {
        FailMemo memo(count, n);
        match.matched = match_with(get, count, symbols, 0, spans, true, memo);
        // How far do the arguments match? The greedy match of ever longer prefixes of the
        // parameters, not required to use every argument, tells.
        for (std::size_t m = 1; !match.matched && m <= count; ++m) {
            memo.clear();
            if (!match_with(get, m, symbols, 0, spans, false, memo)) break;
            match.good_to = spans[m - 1].end;
        }
    } else {
        match = QIVRA_TRY(match_params(params, symbols, spans, poll));
    }
    if (!match.matched) {
        const std::size_t good_to = match.good_to;
        Error e("T0410");
        e.with("index", static_cast<std::uint64_t>(good_to) + 1);
        if (good_to < n) e = with_value(std::move(e), args[good_to], poll);
        return std::unexpected(std::move(e));
    }

    // The anchored match gives every argument to exactly one parameter, in order, so spans are
    // consecutive from 0 to n. Each parameter that took nothing adds one value to the list.
    std::size_t inserted = 0;
    for (std::size_t k = 0; k < count; ++k) inserted += spans[k].start == spans[k].end;

    // With nothing to insert, the arguments are edited in place; otherwise they move into a new list.
    const bool in_place = inserted == 0;
    Items out;
    if (in_place) out = std::move(args);
    else out.reserve(n + inserted);
    Items& in = in_place ? out : args;  // NOLINT(bugprone-use-after-move): args is moved from only in place

    for (std::size_t k = 0; k < count; ++k) {
        const Param& param = params[k];
        const ArgSpan s = spans[k];
        if (s.start == s.end) {
            if (param.context && param.context_piece) {
                if (!param.context_piece->accepts(context.signature_symbol()))
                    return std::unexpected(with_value(
                        Error("T0411").with("index", static_cast<std::uint64_t>(s.start) + 1), context, poll));
                out.push_back(context);
            } else {
                // An optional parameter that took nothing: later arguments keep their parameters.
                out.push_back(Value());
            }
            continue;
        }
        const bool array_param = param.type_text == "a";
        // Compared once for the whole span: a long span of single values costs one comparison.
        const bool taken_is_subtype =
            array_param && param.subtype && symbols.substr(s.start, s.end - s.start) == *param.subtype;
        for (std::size_t j = s.start; j < s.end; ++j) {
            Value& v = in[j];
            const char symbol = symbols[j];
            if (array_param && symbol != 'm') {
                if (param.subtype && !QIVRA_TRY(fits_subtype(*param.subtype, taken_is_subtype, symbol, v, poll))) {
                    Error e("T0412");
                    e.with("index", static_cast<std::uint64_t>(j) + 1).with("type", item_type_name(*param.subtype));
                    return std::unexpected(with_value(std::move(e), v, poll));
                }
                if (symbol != 'a') {
                    // A single value stands for a one-item (plain) array.
                    Items one;
                    one.reserve(1);
                    one.push_back(std::move(v));
                    v = Value::array_with_flags(std::move(one), 0);
                }
            }
            if (!in_place) out.push_back(std::move(v));
        }
    }
    return out;
}

}  // namespace qivra_core::signature
