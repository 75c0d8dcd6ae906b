// Documents: building values from JSON text under a read cut.
#include "value/document.hpp"

#include "value/lazy.hpp"

namespace qivra_core::document {

namespace {

using value::Entries;
using value::Items;
using value::Value;

// Builds values from the reader's events. Each open container remembers the cut that applies to
// its members (nullptr: keep everything); the cut of an array applies to each of its items, so
// the objects of an array of records are all cut alike. The members of open containers wait on
// two stacks shared by all levels, so each finished array or object is allocated once, at its
// final size.
class CutBuilder {
public:
    CutBuilder(const reads::Read& cut, value::Keys& keys) : keys_(keys), next_(cut.is_whole() ? nullptr : &cut) {}

    void null() { put(Value::null()); }
    void boolean(bool b) { put(Value::boolean(b)); }
    void number_unsigned(std::uint64_t n) { put(Value::number(static_cast<double>(n))); }
    void number_signed(std::int64_t n) { put(Value::number(static_cast<double>(n))); }
    void number_float(double x) { put(Value::number(x)); }
    void string(std::string_view s) { put(Value::string(s)); }

    void begin_array() { frames_.push_back(Frame{false, next_, items_.size(), Str()}); }
    void end_array() {
        const Frame f = close();
        Items items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(f.start)),
                    std::make_move_iterator(items_.end()));
        items_.resize(f.start);
        put(Value::array_with_flags(std::move(items), 0));
    }
    void begin_object() { frames_.push_back(Frame{true, next_, fields_.size(), Str()}); }
    bool key(std::string_view k) {
        Frame& f = frames_.back();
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
        const Frame f = close();
        Entries entries;
        entries.reserve(fields_.size() - f.start);
        for (std::size_t i = f.start; i < fields_.size(); ++i)
            entries.insert(std::move(fields_[i].key), std::move(fields_[i].value));  // a repeated key keeps its place
        fields_.resize(f.start);
        put(Value::object(std::move(entries)));
    }

    Value take_root() { return std::move(root_); }

private:
    struct Frame {
        bool is_object;
        const reads::Read* cut;
        std::size_t start;  // where this container's members begin on their stack
        Str key;            // the key of the object's next member
    };

    Frame close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        // The cut for the next value: an array parent hands its own cut to each item; an object
        // parent sets it at the next key.
        if (!frames_.empty() && !frames_.back().is_object) next_ = frames_.back().cut;
        return f;
    }

    void put(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& f = frames_.back();
        if (f.is_object)
            fields_.push_back(value::Entries::Entry{std::move(f.key), std::move(v)});
        else
            items_.push_back(std::move(v));
    }

    value::Keys& keys_;
    const reads::Read* next_;
    Vec<Frame> frames_;
    Items items_;                          // items of the open arrays
    Vec<value::Entries::Entry> fields_;    // entries of the open objects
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
    // One reader per thread keeps its scratch buffers warm across documents.
    static thread_local json::Reader reader;
    auto outcome = reader.read(text, builder);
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
