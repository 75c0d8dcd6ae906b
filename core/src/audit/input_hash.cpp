// The hash of an audited evaluation's input: FNV-1a over its compact JSON text, written and hashed
// a piece at a time, so that the text of a large input (one long string referred to from many
// places, say) is never held whole, and the work steps the evaluation's poll by its bytes.
#include "audit/audit.hpp"
#include "base/stack.hpp"
#include "value/poll.hpp"

namespace qivra_core::audit {

namespace {

class HashingWriter {
public:
    explicit HashingWriter(value::Poll* poll) noexcept : poll_(poll) {}

    // Writes `v` (compact, as json::write writes it); false once the poll stopped the writing.
    bool value(const json::Value& v, std::size_t depth) {
        switch (v.kind()) {
            case json::Kind::String: return string(v.as_string());
            case json::Kind::Array: {
                const json::Array& a = v.as_array();
                buffer_.push_back('[');
                const bool done = stack::nest(depth + 1, [&] {
                    for (std::size_t i = 0; i < a.size(); ++i) {
                        if (i != 0) buffer_.push_back(',');
                        if (!value(a[i], depth + 1)) return false;
                    }
                    return true;
                });
                buffer_.push_back(']');
                return done && spill();
            }
            case json::Kind::Object: {
                const json::Object& o = v.as_object();
                buffer_.push_back('{');
                bool first = true;
                const bool done = stack::nest(depth + 1, [&] {
                    for (const auto& e : o) {
                        if (!first) buffer_.push_back(',');
                        first = false;
                        if (!string(e.key)) return false;
                        buffer_.push_back(':');
                        if (!value(e.value, depth + 1)) return false;
                    }
                    return true;
                });
                buffer_.push_back('}');
                return done && spill();
            }
            default: json::write(buffer_, v, false); return spill();
        }
    }

    // The hash of everything written, as 16 hexadecimal digits.
    Text finish() {
        hash_.add(buffer_);
        buffer_.clear();
        return hash_.hex();
    }

    std::optional<Error>& stopped() noexcept { return stop_; }

private:
    static constexpr std::size_t kPiece = value::BytePoll::kPiece;

    // A string, its characters escaped a piece at a time (escapes are made byte by byte, so any cut
    // gives the same text).
    bool string(std::string_view s) {
        buffer_.push_back('"');
        while (s.size() > kPiece) {
            json::write_json_string_chars(buffer_, s.substr(0, kPiece));
            s.remove_prefix(kPiece);
            if (!spill()) return false;
        }
        json::write_json_string_chars(buffer_, s);
        buffer_.push_back('"');
        return spill();
    }

    // Hashes the buffer once it holds a piece, stepping the poll by its bytes.
    bool spill() {
        if (buffer_.size() < kPiece) return true;
        hash_.add(buffer_);
        const std::size_t bytes = buffer_.size();
        buffer_.clear();
        if (poll_)
            if (auto e = poll_->steps_bytes(bytes)) [[unlikely]] {
                stop_ = std::move(*e);
                return false;
            }
        return true;
    }

    value::Poll* poll_;
    Text buffer_;
    Fnv1a hash_;
    std::optional<Error> stop_;
};

}  // namespace

Result<Text> input_hash(const json::Value* input, value::Poll* poll) {
    HashingWriter writer(poll);
    if (input && !writer.value(*input, 0)) return std::unexpected(std::move(*writer.stopped()));
    return writer.finish();
}

Text input_hash(const json::Value* input) { return *input_hash(input, nullptr); }

}  // namespace qivra_core::audit
