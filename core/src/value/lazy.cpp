// Lazy input: key interning, sinks, and reading the levels of JSON values.
#include "value/lazy.hpp"

#include "value/host.hpp"

namespace qivra_core::value {

Keys::~Keys() {
    for (StrData* s : set_)
        if (release(s->refs)) StrData::destroy(s);
}

Str Keys::get(std::string_view text) {
    auto it = set_.find(text);
    if (it != set_.end()) return Str::share(*it);
    return keep(Str(text));
}

Result<Str> Keys::get_polled(std::string_view text, Poll* poll) {
    if (!poll || text.size() <= BytePoll::kPiece) return get(text);
    const std::uint64_t hash = QIVRA_TRY(hash_text_polled(text, poll));
    auto it = set_.find(HashedText{text, hash});
    if (it != set_.end()) return Str::share(*it);
    StrBuffer out(text.size());
    QIVRA_STOP(append_polled(out, text, poll));
    Str fresh = out.finish();
    fresh.raw()->hash = hash;  // made here: no other handle reads it yet
    return keep(std::move(fresh));
}

Str Keys::keep(Str fresh) {
    if (set_.size() < kCapacity) {
        retain(fresh.raw()->refs);  // the table's own count
        set_.insert(fresh.raw());
    }
    return fresh;
}

Texts::~Texts() {
    for (auto& [identity, kept] : kept_)
        if (release(kept.string->refs)) StrData::destroy(kept.string);
}

Str Texts::get(const json::Value& json) {
    auto it = kept_.find(json.string_identity());
    if (it != kept_.end()) return Str::share(it->second.string);
    return keep(json, Str(json.as_string()));
}

Result<Str> Texts::get_polled(const json::Value& json, Poll& poll) {
    auto it = kept_.find(json.string_identity());
    if (it != kept_.end()) return Str::share(it->second.string);
    Value made = QIVRA_TRY(copy_string(json.as_string(), poll));
    return keep(json, made.string_handle());
}

Str Texts::key(const json::Key& key, Keys& keys) {
    const void* identity = key.identity();
    if (!identity || key.size() < kMinBytes) return keys.get(key.view());
    auto it = kept_.find(identity);
    if (it != kept_.end()) return Str::share(it->second.string);
    return keep(json::Value(key), keys.get(key.view()));
}

Result<Str> Texts::key_polled(const json::Key& key, Keys& keys, Poll& poll) {
    const void* identity = key.identity();
    if (!identity || key.size() < kMinBytes) return keys.get_polled(key.view(), &poll);
    auto it = kept_.find(identity);
    if (it != kept_.end()) return Str::share(it->second.string);
    return keep(json::Value(key), QIVRA_TRY(keys.get_polled(key.view(), &poll)));
}

Str Texts::keep(const json::Value& json, Str made) {
    made.raw()->set_host_tag(json.host_tag());  // made for this text: no other value holds it yet
    retain(made.raw()->refs);                   // the table's own count
    if (keep_ == Keep::WhileHeld) {
        // Looked at before the new string is counted, which the caller is about to use.
        if (kept_.size() + 1 > look_at_entries_ || bytes_ + made.size() > look_at_bytes_) release_unheld();
        bytes_ += made.size();
    }
    kept_.emplace(json.string_identity(), Kept{json, made.raw()});
    return made;
}

void Texts::release_unheld() noexcept {
    bytes_ = 0;
    boost::unordered::erase_if(kept_, [&](std::pair<const void* const, Kept>& entry) {
        StrData* s = entry.second.string;
        if (s->refs == 1) {
            // Only the table holds it.
            StrData::destroy(s);
            return true;
        }
        bytes_ += s->size;
        return false;
    });
    // Looked at again once the table has doubled: the look costs its size, so it is paid for by
    // the strings made meanwhile.
    look_at_entries_ = 2 * kept_.size() + kLookAtEntries;
    look_at_bytes_ = 2 * bytes_ + kLookAtBytes;
}

Rc<Shared> Shared::make() { return Rc<Shared>::adopt(new (allocate(sizeof(Shared))) Shared()); }

void Shared::destroy(Shared* s) noexcept {
    s->~Shared();
    deallocate(s);
}

void Shared::record_failure(Text text) {
    failed = true;
    if (!failure) failure = std::move(text);
}

std::optional<Text> Shared::stopped_at_check() {
    auto stop = poll->ask();
    if (!stop) [[likely]]
        return std::nullopt;
    Text text(stop->message());
    if (!stopped) stopped = std::move(*stop);
    failed = true;
    return text;
}

std::optional<Text> Shared::ask_after_host_code() {
    host_code = true;
    ++host_runs;
    if (!poll) return std::nullopt;
    auto stop = poll->ask();
    if (!stop) return std::nullopt;
    Text text(stop->message());
    this->stop(std::move(*stop));
    return text;
}

bool Shared::stopped_after(std::size_t n) {
    if (!poll) return false;
    auto stop = poll->steps(n);
    if (!stop) [[likely]]
        return false;
    this->stop(std::move(*stop));
    return true;
}

void Shared::stop(Error e) {
    if (!stopped) stopped = std::move(e);
    failed = true;
}

bool Shared::still_stopped() {
    if (!poll || poll->ask()) return true;
    resume();
    return false;
}

Error Shared::failure_error() const {
    if (stopped) return *stopped;
    return Error("U1004").with("message", failure ? std::string_view(*failure) : std::string_view());
}

Source::~Source() = default;

void Sink::push(Value v) {
    switch (mode_) {
        case Mode::List: list_->push_back(std::move(v)); return;
        case Mode::Object:
            if (key_) {
                entries_->insert(std::move(*key_), std::move(v));
                key_.reset();
            }
            return;
        case Mode::Slot:
            if (slot_->is_undefined()) *slot_ = std::move(v);
            return;
    }
}

std::expected<Str, Text> Sink::intern(std::string_view key) {
    Result<Str> made = owner_->keys.get_polled(key, owner_->poll);
    if (made) return std::move(*made);
    Text text(made.error().message());
    owner_->stop(std::move(made.error()));
    return std::unexpected(std::move(text));
}

void Sink::reserve(std::size_t n) {
    if (mode_ == Mode::List) list_->reserve(list_->size() + n);
    else if (mode_ == Mode::Object) entries_->reserve(entries_->size() + n);
}

namespace {

// Texts of a JSON level longer than this are kept once read by field, so that reading the field
// again copies nothing.
constexpr std::size_t kKeptText = 256;

// The steps that reading a member of a JSON level weighs: one, and the bytes of its key and of
// its text (each hashed or copied once).
std::size_t member_steps(std::string_view key, const json::Value& v) noexcept {
    const std::size_t text = v.is_string() ? v.as_string().size() : 0;
    return 1 + (key.size() + text) / Poll::kBytesPerStep;
}

// Counts the work of a read of a long level and asks the evaluation's poll once it adds up to
// Poll::kEvery steps: true when the poll stopped the read (its error recorded in `shared`).
class ReadWork {
public:
    explicit ReadWork(Shared& shared) noexcept : shared_(shared) {}
    bool stopped_after(std::size_t steps) {
        steps_ += steps;
        if (steps_ < Poll::kEvery) [[likely]]
            return false;
        const std::size_t n = steps_;
        steps_ = 0;
        return shared_.stopped_after(n);
    }

private:
    Shared& shared_;
    std::size_t steps_ = 0;
};

}  // namespace

Items& LazyItems::read() {
    if (filled) return items;
    if (pending.shared->stopped && pending.shared->still_stopped()) [[unlikely]]
        return items;
    filled = true;
    if (pending.json.node && pending.json.node->is_array()) {
        const json::Array& elements = pending.json.node->as_array();
        items.reserve(elements.size());
        // A long level is read under the evaluation's poll, by its items and the bytes of their
        // texts: when it stops, the level is left unread (what was read is not the level) and
        // the evaluation fails with the poll's error at its next step.
        ReadWork work(*pending.shared);
        for (std::size_t k = 0; k < elements.size(); ++k) {
            Value v;
            if (!work.stopped_after(member_steps({}, elements[k])))
                v = Value::lazy(JsonRef{pending.json.owner, &elements[k]}, pending.shared);
            if (v.is_undefined()) [[unlikely]] {  // stopped, here or in the copy of a long text
                items = Items();
                filled = false;
                break;
            }
            items.push_back(std::move(v));
        }
    }
    return items;
}

Value Value::lazy(const JsonRef& json, const Rc<Shared>& shared) {
    const json::Value& j = *json.node;
    switch (j.kind()) {
        case json::Kind::Null: return Value::null();
        case json::Kind::Bool: return Value::boolean(j.as_bool());
        case json::Kind::Unsigned:
        case json::Kind::Signed:
        case json::Kind::Float: return Value::number(j.to_double());
        case json::Kind::String: {
            const std::string_view text = j.as_string();
            if (!shared || text.size() < Texts::kMinBytes) return Value::string(text).with_host_tag(j.host_tag());
            if (!shared->poll) return Value::string(shared->texts.get(j));
            // Made once per evaluation, a long text a piece at a time under the evaluation's poll:
            // when the poll stops the copy, its error is recorded as what failed the read, and the
            // text reads as undefined (the evaluation fails at its next step).
            Result<Str> made = shared->texts.get_polled(j, *shared->poll);
            if (made) return Value::string(std::move(*made));
            shared->stop(std::move(made.error()));
            return Value();
        }
        case json::Kind::Array:
            if (j.as_array().empty()) return Value::array_with_flags({}, 0);
            return Value::lazy_array(Pending{shared, json});
        case json::Kind::Object:
            if (j.as_object().empty()) return Value::object();
            return Value::lazy_object(Pending{shared, json});
    }
    return Value();
}

void read_object(ObjectData& o) {
    if (o.host) {
        read_host_object(o);
        return;
    }
    if (!o.pending || o.state == ObjectState::Complete) return;
    Pending& pending = *o.pending;
    if (pending.shared->stopped && pending.shared->still_stopped()) [[unlikely]]
        return;
    const ObjectState old_state = o.state;
    o.state = ObjectState::Complete;
    Entries old = std::move(o.entries);
    o.entries = Entries();
    if (!pending.json.node || !pending.json.node->is_object()) return;
    const json::Object& fields = pending.json.node->as_object();
    o.entries.reserve(fields.size());
    Keys& keys = pending.shared->keys;
    // Stopped by the poll (see LazyItems::read): as it was, with the fields read on their own.
    auto unread = [&] {
        o.entries = std::move(old);
        o.state = old_state;
    };
    ReadWork work(*pending.shared);
    for (const auto& f : fields) {
        if (work.stopped_after(member_steps(f.key, f.value))) return unread();
        Value v;
        // Copied rather than moved: a read that stops leaves them where they were.
        const Value* earlier = old.empty() ? nullptr : old.find(f.key);
        if (earlier) v = *earlier;
        else if ((v = Value::lazy(JsonRef{pending.json.owner, &f.value}, pending.shared)).is_undefined()) [[unlikely]]
            return unread();
        if (!pending.shared->poll) {
            o.entries.push_unique(pending.shared->texts.key(f.key, keys), std::move(v));
            continue;
        }
        // A long key is hashed and copied under the poll, which may stop it.
        Result<Str> key = pending.shared->texts.key_polled(f.key, keys, *pending.shared->poll);
        if (!key) {
            pending.shared->stop(std::move(key.error()));
            return unread();
        }
        o.entries.push_unique(std::move(*key), std::move(v));
    }
}

Value read_field(ObjectData& o, std::string_view key) {
    if (o.host && o.state != ObjectState::Complete) return read_host_field(o, key);
    if (!o.pending || o.state == ObjectState::Complete) {
        const Value* v = o.entries.find(key);
        return v ? *v : Value();
    }
    if (o.state == ObjectState::Partial)
        if (const Value* v = o.entries.find(key)) return *v;
    Pending& pending = *o.pending;
    if (!pending.json.node || !pending.json.node->is_object()) return Value();
    const json::Value* field = pending.json.node->as_object().find(key);
    if (!field) return Value();
    Value result = Value::lazy(JsonRef{pending.json.owner, field}, pending.shared);
    // Containers are kept, so later lookups see the same (partly read) container; long texts
    // too, so that they are copied once; other scalars are read from the level again on the next
    // request. The text copied weighs on the poll (the key is the caller's to weigh).
    const bool text = result.is_string();
    if (text && pending.shared->poll) pending.shared->poll->weigh_bytes(result.as_string().size());
    if (result.is_array() || result.is_object() || (text && result.as_string().size() > kKeptText)) {
        o.entries.insert(pending.shared->keys.get(key), result);
        o.state = ObjectState::Partial;
    }
    return result;
}

}  // namespace qivra_core::value
