// Lazy input: an input is read one container level at a time, when the evaluation first reaches
// into that container, and each container is read whole at most once.
//
// The host implements Source (the whole input, read once per evaluation). The containers its read
// pushes are host containers (host.hpp): each is read, whole or by field, through the HostOps table
// that the source sets in the input's Shared state, and pushes its own members the same way. Parsed
// JSON values (bindings, inputs given as JSON) are read through JSON levels: a Pending over a node
// of the value. A failed read never fails in the middle of an evaluation: the first failure text is
// recorded in the input's Shared state, the container reads as empty, and the evaluation ends with
// U1004.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "json/json.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

struct HostOps;
struct HostNode;

// A text looked up with its hash (hash_text) computed already.
struct HashedText {
    std::string_view text;
    std::uint64_t hash;
};

// A set of strings by their text, looked up by a text or a HashedText.
struct StrHash {
    using is_transparent = void;
    using is_avalanching = void;
    std::size_t operator()(const StrData* s) const noexcept { return s->hash_value(); }
    std::size_t operator()(std::string_view s) const noexcept { return hash_text(s); }
    std::size_t operator()(const HashedText& s) const noexcept { return s.hash; }
};
struct StrEqual {
    using is_transparent = void;
    bool operator()(const StrData* a, const StrData* b) const noexcept { return a->view() == b->view(); }
    bool operator()(std::string_view a, const StrData* b) const noexcept { return a == b->view(); }
    bool operator()(const StrData* a, std::string_view b) const noexcept { return a->view() == b; }
    bool operator()(const HashedText& a, const StrData* b) const noexcept { return a.text == b->view(); }
    bool operator()(const StrData* a, const HashedText& b) const noexcept { return a->view() == b.text; }
};
using StrSet = boost::unordered_flat_set<StrData*, StrHash, StrEqual, Allocator<StrData*>>;

// Interned keys of one input: equal keys share one string. It remembers at most kCapacity keys;
// beyond that it still answers every request, with a fresh string for each new key.
class Keys {
public:
    static constexpr std::size_t kCapacity = 1024;

    Keys() = default;
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    ~Keys();

    Str get(std::string_view text);
    // The same, a long new key hashed and copied a piece at a time under `poll` (when given), whose
    // error ends the work.
    Result<Str> get_polled(std::string_view text, Poll* poll);
    std::size_t size() const noexcept { return set_.size(); }

private:
    Str keep(Str fresh);
    StrSet set_;  // one count each
};

// Long strings of one input made once: a JSON string that the input holds in many places (copies of
// one json::Value share their text), or that the evaluation reads again and again, becomes one
// string shared by every read, so that the input costs its own size, not its size times the
// number of reads. Only strings of kMinBytes or more are kept: a shorter one costs less to copy
// than to look up.
class Texts {
public:
    static constexpr std::size_t kMinBytes = 256;

    // How long a string is kept. An input's texts stay for the whole evaluation (the input holds
    // them anyway). The texts of host results come and go during an evaluation: a string that no
    // value holds any more is let go as the table grows (once it holds twice what was alive at the
    // last look, and some room besides), so that the table follows what the values hold at one
    // time, not how many texts passed through it.
    enum class Keep : std::uint8_t { Always, WhileHeld };

    explicit Texts(Keep keep = Keep::Always) noexcept : keep_(keep) {}
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
    ~Texts();

    // The string of `json`, a JSON string of kMinBytes or more, with its host tag: made on the
    // first request, the same string after.
    Str get(const json::Value& json);
    // The same, a long text copied a piece at a time under `poll`, whose error ends the copy.
    Result<Str> get_polled(const json::Value& json, Poll& poll);
    // The string of an object's key: a long key that shares its text (with the keys of other
    // objects, or with strings) made once, like a long string, from the interned one of `keys`
    // (hashed once); any other key interned by `keys`.
    Str key(const json::Key& key, Keys& keys);
    // The same, a long new key hashed and copied under `poll` (Keys::get_polled).
    Result<Str> key_polled(const json::Key& key, Keys& keys, Poll& poll);

    std::size_t size() const noexcept { return kept_.size(); }
    // Lets go of the strings that no value holds any more when the table has grown enough since it
    // last looked (Keep::WhileHeld), as it does when it grows: for a moment when values are known
    // to have been let go (before the host hands over more), so that it holds no more than it must
    // when the host makes its next texts.
    void release_if_due() noexcept {
        if (keep_ == Keep::WhileHeld && (kept_.size() > look_at_entries_ || bytes_ > look_at_bytes_)) release_unheld();
    }

private:
    Str keep(const json::Value& json, Str made);
    // Lets go of the strings that only the table holds (Keep::WhileHeld).
    void release_unheld() noexcept;

    struct Kept {
        json::Value json;  // a count of the text, so that no other text takes its address meanwhile
        StrData* string;   // one count
    };
    boost::unordered_flat_map<const void*, Kept> kept_;
    Keep keep_;
    // The bytes of the strings kept, and the sizes from which the table looks for strings to let
    // go (Keep::WhileHeld).
    std::size_t bytes_ = 0;
    std::size_t look_at_entries_ = kLookAtEntries;
    std::size_t look_at_bytes_ = kLookAtBytes;
    static constexpr std::size_t kLookAtEntries = 64;
    static constexpr std::size_t kLookAtBytes = std::size_t{64} << 10;
};

// The lazy-read state of one evaluation input, shared by the evaluator and every lazy value made
// from that input.
struct Shared {
    std::uint32_t refs = 1;
    bool failed = false;           // set by every failed read: the cheap test made at each node
    std::optional<Text> failure;   // the text of the first failed read
    std::optional<Error> stopped;  // the error of the poll that stopped a read
    Poll* poll = nullptr;          // the evaluation's, while it runs
    Keys keys;
    Texts texts;  // long strings of JSON levels read
    // Host containers referred to directly (host.hpp): the host's table, the host's own state for
    // the reads of this input (set by the host's Source, valid while the evaluation runs), and the
    // nodes at HostNode::kIndexedDepth or deeper by host object.
    const HostOps* host_ops = nullptr;
    void* host_state = nullptr;
    // The evaluation can run code of the host's (its tree can reach a host function, or a read ran
    // such code), which may change the input between two reads. Every container found is then kept where it was found,
    // so that a second look finds it again: fields are not read along without records
    // (read_host_chain).
    bool host_code = false;
    // How many times the evaluation came back from code of the host's (a host call returned or
    // called back, a read ran such code): what the host learned of a container under one count may
    // no longer hold under another.
    std::uint64_t host_runs = 0;
    boost::unordered_flat_map<const void*, Vec<const HostNode*>> deep_nodes;

    static Rc<Shared> make();
    static void destroy(Shared* s) noexcept;

    // Records a failed read: sets `failed` and keeps the first text.
    void record_failure(Text text);
    // One step of a long read (a host source calls it per member): the evaluation's poll, whose
    // error is recorded as what failed the reads, with the text the read then fails with.
    std::optional<Text> step() {
        if (!poll || !poll->check || --poll->countdown != 0) [[likely]]
            return std::nullopt;
        return stopped_at_check();
    }
    // `n` such steps at once; whether the poll stopped the read (its error recorded as above).
    bool stopped_after(std::size_t n);
    // Asks the evaluation's poll now, whatever its count, after a read that may have run code of
    // the host's (as after a host call), and records that such code ran (see host_code); the
    // poll's error is recorded and its text given as by step().
    std::optional<Text> ask_after_host_code();
    // The check that step makes once the poll's count is used up, out of line: the poll asked, its
    // error recorded as above.
    std::optional<Text> stopped_at_check();
    // Records the error of the poll that stopped a read (the first one is kept) and fails the
    // reads.
    void stop(Error e);
    // The reads go on after a stop that is over (an interrupt that a host function handled): what
    // it stopped was left unread, and fails only a read that failed by itself.
    void resume() noexcept {
        stopped.reset();
        failed = failure.has_value();
    }
    // For a read of a JSON level once the poll has stopped one: asks the poll, and resumes when
    // its stop is over (the evaluation goes on); whether it still stops.
    bool still_stopped();
    // The poll's error when it stopped a read, else U1004 "The input could not be read: " + the
    // first failure text (empty when none).
    Error failure_error() const;
};

class Sink;

// The whole input of an evaluation.
class Source {
public:
    virtual ~Source();
    // Pushes the input's top-level value (nothing for an absent input) into a list-mode sink.
    virtual std::expected<void, Text> read(Sink& sink) = 0;
};

// A node of a parsed JSON value together with shared ownership of the whole value, so that lazy
// values made over it can never outlive it.
struct JsonRef {
    std::shared_ptr<const json::Value> owner;
    const json::Value* node = nullptr;
};

// An unread JSON level as seen by one lazy value.
struct Pending {
    Rc<Shared> shared;
    JsonRef json;
};

// The lazily read items of an array.
struct LazyItems : Allocated {
    Pending pending;
    Items items;
    bool filled = false;  // read at most once in full; a read that the poll stopped leaves it unread

    Items& read();
};

// Receives the values a read produces: appended to a list, inserted into an object's entries
// under the key set before, or stored in a single slot (the first value wins).
class Sink {
public:
    Sink(Items& list, Shared& owner) noexcept : mode_(Mode::List), list_(&list), owner_(&owner) {}
    Sink(Entries& entries, Shared& owner) noexcept : mode_(Mode::Object), entries_(&entries), owner_(&owner) {}
    Sink(Value& slot, Shared& owner) noexcept : mode_(Mode::Slot), slot_(&slot), owner_(&owner) {}

    void push(Value v);
    void set_key(Str key) { key_ = std::move(key); }
    // Interns a key of this input.
    // Interns a key of this input, a long new one under the evaluation's poll: the poll's error text
    // when it stopped the work (recorded as by Shared::step).
    std::expected<Str, Text> intern(std::string_view key);
    Shared& owner() const noexcept { return *owner_; }
    // Room for n more members in an object or list target.
    void reserve(std::size_t n);

private:
    enum class Mode : std::uint8_t { List, Object, Slot };
    Mode mode_;
    union {
        Items* list_;
        Entries* entries_;
        Value* slot_;
    };
    Shared* owner_;
    std::optional<Str> key_;
};

// Reads an object's pending level in full into its entries (fields read one at a time before keep
// their values, at the position the full read gives them). Sets the state to 2.
void read_object(ObjectData& o);

// The value of one field of an object, reading as little as possible; undefined when absent.
Value read_field(ObjectData& o, std::string_view key);

}  // namespace qivra_core::value
