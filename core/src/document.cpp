// Documents: building values from JSON text under a read cut.
#include "document.hpp"

#include "lazy.hpp"

namespace qivra_core::document {

namespace {

using value::Entries;
using value::Items;
using value::Value;

// Builds values from the reader's events. Each open container remembers the cut that applies to
// its members (nullptr: keep everything); the cut of an array applies to each of its items, so
// the objects of an array of records are all cut alike.
class CutBuilder {
public:
    CutBuilder(const reads::Read& cut, value::Keys& keys) : keys_(keys), next_(cut.is_whole() ? nullptr : &cut) {}

    void null() { put(Value::null()); }
    void boolean(bool b) { put(Value::boolean(b)); }
    void number_unsigned(std::uint64_t n) { put(Value::number(static_cast<double>(n))); }
    void number_signed(std::int64_t n) { put(Value::number(static_cast<double>(n))); }
    void number_float(double x) { put(Value::number(x)); }
    void string(std::string_view s) { put(Value::string(s)); }

    void begin_array() {
        Frame& f = open(false);
        f.cut = next_;
    }
    void end_array() {
        Frame f = close();
        put(Value::array_with_flags(std::move(f.items), 0));
    }
    void begin_object() {
        Frame& f = open(true);
        f.cut = next_;
        if (next_) f.entries.reserve(next_->field_count());
    }
    bool key(std::string_view k) {
        Frame& f = frames_[depth_ - 1];
        if (f.cut) {
            const reads::Read* field = f.cut->find(k);
            if (!field) return false;
            next_ = field->is_whole() ? nullptr : field;
        } else {
            next_ = nullptr;
        }
        f.key = keys_.get(k);
        return true;
    }
    void end_object() {
        Frame f = close();
        put(Value::object(std::move(f.entries)));
    }

    Value take_root() { return std::move(root_); }

private:
    struct Frame {
        bool is_object = false;
        const reads::Read* cut = nullptr;
        Items items;
        Entries entries;
        Str key;
    };

    Frame& open(bool is_object) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.is_object = is_object;
        return f;
    }

    Frame close() {
        Frame f = std::move(frames_[--depth_]);
        // The cut for the next value: an array parent hands its own cut to each item; an object
        // parent sets it at the next key.
        if (depth_ > 0 && !frames_[depth_ - 1].is_object) next_ = frames_[depth_ - 1].cut;
        return f;
    }

    void put(Value v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.is_object)
            f.entries.insert(std::move(f.key), std::move(v));
        else
            f.items.push_back(std::move(v));
    }

    value::Keys& keys_;
    const reads::Read* next_;
    Vec<Frame> frames_;  // frames_[0, depth_) are open; the rest are kept for reuse
    std::size_t depth_ = 0;
    Value root_;
};

}  // namespace

void Document::destroy(Document* d) noexcept {
    d->~Document();
    deallocate(d);
}

std::expected<Rc<Document>, json::ReadError> Document::parse_cut(std::string_view text, const reads::Read& cut) {
    value::Keys keys;
    CutBuilder builder(cut, keys);
    auto outcome = json::read(text, builder);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto* d = new (allocate(sizeof(Document))) Document();
    d->root = builder.take_root();
    return Rc<Document>::adopt(d);
}

std::expected<Rc<Document>, json::ReadError> Document::parse(std::string_view text) {
    static const reads::Read whole = reads::Read::whole();
    return parse_cut(text, whole);
}

}  // namespace qivra_core::document
