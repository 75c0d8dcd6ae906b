// A host for the C++ tests that reads its input the way the Python host does: the input is a JSON
// value whose containers (empty ones too) become host containers (value/host.hpp), each holding a
// handle of its own that the core releases through the HostOps table. It counts the reads it is
// asked for, can refuse reads by field, can fail every read, can step the evaluation's poll as it
// reads, and counts the handles the core holds.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/refcount.hpp"
#include "json/json.hpp"
#include "value/host.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace qivra_core::test {

class FakeHost final : public value::Source {
public:
    explicit FakeHost(json::Value root) : root_(std::move(root)) {}
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    int reads = 0;                  // containers read whole
    int field_reads = 0;            // single fields asked for
    bool answer_fields = true;      // false: every container has to be read whole
    std::optional<Text> fail_with;  // set: every read of a container fails with this text
    bool steps = false;             // each member read whole is a step of the evaluation's poll

    // The input as a value of the core; `shared` reads through this host from then on.
    value::Value input(value::Shared& shared) {
        shared.host_ops = &kOps;
        shared.host_state = this;
        return make(root_, shared, nullptr);
    }

    // As the Source of an evaluation: pushes the input (its containers are read later).
    std::expected<void, Text> read(value::Sink& sink) override {
        sink.push(input(sink.owner()));
        return {};
    }

    // The host objects the core still holds a count of.
    std::size_t held() const noexcept { return held_; }

private:
    struct Handle {
        FakeHost* host;
        const json::Value* node;
    };

    value::Value make(const json::Value& v, value::Shared& shared, value::HostNode* parent) {
        if (!v.is_array() && !v.is_object())
            return value::Value::lazy(value::JsonRef{nullptr, &v}, Rc<value::Shared>::share(&shared));
        ++held_;
        auto* handle = new Handle{this, &v};
        return v.is_array() ? value::host_array(handle, shared, parent) : value::host_object(handle, shared, parent);
    }

    static Handle& handle_of(const value::HostNode& node) { return *static_cast<Handle*>(node.object); }

    static void release(void* object) noexcept {
        auto* handle = static_cast<Handle*>(object);
        --handle->host->held_;
        delete handle;
    }

    static std::expected<void, Text> read_whole(value::HostNode& node, value::Sink& sink) {
        const Handle& h = handle_of(node);
        FakeHost& host = *h.host;
        ++host.reads;
        if (host.fail_with) return std::unexpected(*host.fail_with);
        auto stepped = [&]() -> std::optional<Text> { return host.steps ? sink.owner().step() : std::nullopt; };
        if (h.node->is_array()) {
            for (const json::Value& item : h.node->as_array()) {
                if (auto stop = stepped()) return std::unexpected(std::move(*stop));
                sink.push(host.make(item, sink.owner(), &node));
            }
        } else {
            for (const auto& e : h.node->as_object()) {
                if (auto stop = stepped()) return std::unexpected(std::move(*stop));
                auto key = sink.intern(e.key);
                if (!key) return std::unexpected(std::move(key.error()));
                sink.set_key(std::move(*key));
                sink.push(host.make(e.value, sink.owner(), &node));
            }
        }
        return {};
    }

    static std::expected<bool, Text> read_field(value::HostNode& node, std::string_view key, value::Sink& sink) {
        const Handle& h = handle_of(node);
        FakeHost& host = *h.host;
        ++host.field_reads;
        if (!host.answer_fields) return false;
        if (host.fail_with) return std::unexpected(*host.fail_with);
        if (!h.node->is_object()) return false;
        if (const json::Value* v = h.node->as_object().find(key)) sink.push(host.make(*v, sink.owner(), &node));
        return true;
    }

    // Runs of names are always left to the general reads.
    static bool read_chain(value::HostNode&, std::span<const std::string_view>, value::ChainCounts*, value::Sink&) {
        return false;
    }

    static constexpr value::HostOps kOps{release, read_whole, read_field, read_chain};

    json::Value root_;
    std::size_t held_ = 0;
};

}  // namespace qivra_core::test
