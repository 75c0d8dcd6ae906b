// Documents: building values from JSON text under a read cut.
#include "value/document.hpp"

#include "base/immortal.hpp"
#include "base/thread_state.hpp"
#include "value/lazy.hpp"

namespace qivra_core::document {

namespace {

using value::Entries;
using value::Items;
using value::Value;

// The fields one object level of the cut keeps, prepared when the parse first opens an object at
// that level: each name with its key string (taken once from the document's keys) and the level
// of the field's own members (nullptr: kept whole), made when the field is first met. A key of
// the text is matched against these names by length and first byte before any comparison, so the
// skipped fields of a record cost no hashing and almost no comparing.
struct Level {
    struct Field {
        std::string_view name;    // into the cut, which outlives the parse
        const reads::Read* read;  // the field's cut
        Str key;
        Level* members = nullptr;
    };
    Vec<Field> fields;  // in the cut's order, which sorts the names by their bytes
};

// Levels with more fields than this are searched by halving.
constexpr std::size_t kScanFields = 8;
// Objects of levels with up to this many fields tell a repeated key from a bit per field.
constexpr std::size_t kTrackedFields = 64;

// Builds values from the reader's events. Each open container remembers the cut level that applies
// to its members (nullptr: keep everything); the level of an array applies to each of its items,
// so the objects of an array of records are all cut alike. The members of open containers wait on
// two stacks shared by all levels, so each finished array or object is allocated once, at its
// final size.
class CutBuilder {
public:
    CutBuilder(const reads::Read& cut, value::Keys& keys) : keys_(keys) {
        if (!cut.is_whole()) next_ = make_level(cut);
    }

    void null() { put(Value::null()); }
    void boolean(bool b) { put(Value::boolean(b)); }
    void number_unsigned(std::uint64_t n) { put(Value::number(static_cast<double>(n))); }
    void number_signed(std::int64_t n) { put(Value::number(static_cast<double>(n))); }
    void number_float(double x) { put(Value::number(x)); }
    void string(std::string_view s) { put(Value::string(s)); }

    void begin_array() { frames_.push_back(Frame{false, next_, items_.size(), Str(), 0, false}); }
    void end_array() {
        const Frame f = close();
        Items items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(f.start)),
                    std::make_move_iterator(items_.end()));
        items_.resize(f.start);
        put(Value::array_with_flags(std::move(items), 0));
    }
    void begin_object() {
        // A level too wide to track its keys by bits may see a key twice without knowing it.
        const bool untracked = next_ && next_->fields.size() > kTrackedFields;
        frames_.push_back(Frame{true, next_, fields_.size(), Str(), 0, untracked});
    }
    bool key(std::string_view k) {
        Frame& f = frames_.back();
        if (!f.level) {
            next_ = nullptr;
            f.key = keys_.get(k);
            return true;
        }
        const std::size_t i = find(*f.level, k);
        if (i == kNone) return false;
        Level::Field& field = f.level->fields[i];
        if (i < kTrackedFields) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (f.seen & bit) f.repeated = true;
            f.seen |= bit;
        }
        if (field.read->is_whole()) next_ = nullptr;
        else next_ = field.members ? field.members : (field.members = make_level(*field.read));
        f.key = field.key;
        return true;
    }
    void end_object() {
        const Frame f = close();
        Entries entries;
        entries.reserve(fields_.size() - f.start);
        if (f.level && !f.repeated) {
            // Every key is a different field of the level: nothing to look for.
            for (std::size_t i = f.start; i < fields_.size(); ++i)
                entries.push_unique(std::move(fields_[i].key), std::move(fields_[i].value));
        } else {
            for (std::size_t i = f.start; i < fields_.size(); ++i)
                entries.insert(std::move(fields_[i].key),
                               std::move(fields_[i].value));  // a repeated key keeps its place
        }
        fields_.resize(f.start);
        put(Value::object(std::move(entries)));
    }

    Value take_root() { return std::move(root_); }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    struct Frame {
        bool is_object;
        Level* level;        // the cut of this container's members; nullptr keeps them all
        std::size_t start;   // where this container's members begin on their stack
        Str key;             // the key of the object's next member
        std::uint64_t seen;  // fields of the level met so far (the first kTrackedFields)
        bool repeated;       // a field may have been met twice
    };

    Level* make_level(const reads::Read& cut) {
        levels_.push_back(make_box<Level>());
        Level* level = levels_.back().get();
        level->fields.reserve(cut.field_count());
        for (const auto& [name, read] : cut.entries())
            level->fields.push_back(Level::Field{std::string_view(name), &read, keys_.get(name), nullptr});
        return level;
    }

    // The position of the field named `k` in `level`, or kNone.
    static std::size_t find(const Level& level, std::string_view k) noexcept {
        const Vec<Level::Field>& fields = level.fields;
        if (fields.size() <= kScanFields) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const std::string_view name = fields[i].name;
                if (name.size() == k.size() && (k.empty() || (name[0] == k[0] && name == k))) return i;
            }
            return kNone;
        }
        std::size_t lo = 0;
        std::size_t hi = fields.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (fields[mid].name < k) lo = mid + 1;
            else hi = mid;
        }
        return lo < fields.size() && fields[lo].name == k ? lo : kNone;
    }

    Frame close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        // The cut for the next value: an array parent hands its own level to each item; an object
        // parent sets it at the next key.
        if (!frames_.empty() && !frames_.back().is_object) next_ = frames_.back().level;
        return f;
    }

    void put(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& f = frames_.back();
        if (f.is_object) fields_.push_back(value::Entries::Entry{std::move(f.key), std::move(v)});
        else items_.push_back(std::move(v));
    }

    value::Keys& keys_;
    Vec<Box<Level>> levels_;  // every level made so far; frames point into them
    Level* next_ = nullptr;
    Vec<Frame> frames_;
    Items items_;                        // items of the open arrays
    Vec<value::Entries::Entry> fields_;  // entries of the open objects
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
    static constinit thread_local ThreadState<json::Reader> reader;
    auto outcome = reader.get().read(text, builder);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto* d = new (allocate(sizeof(Document))) Document();
    d->root = builder.take_root();
    return Rc<Document>::adopt(d);
}

std::expected<Rc<Document>, json::ReadError> Document::parse(std::string_view text) {
    static const Immortal<reads::Read> whole(reads::Read::whole());
    return parse_cut(text, whole.get());
}

}  // namespace qivra_core::document
