// The pre-scan before parsing: counts capture groups, collects group names, refuses duplicates.
//
// Two groups may share a name only when they can never both take part in one match: at some depth
// both share, they sit in different alternatives. A group's position is its path of (depth,
// alternative number) pairs from the top; two paths clash when one is a prefix of the other. Paths
// are interned in a trie (equal paths are one node), so a clash is an ancestor relation, found by
// sorting each name's nodes in depth-first order and comparing neighbours: no path is copied and
// nothing is quadratic.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "pattern_parser.hpp"

namespace qivra_regex::parse {

std::size_t NameTable::first(std::string_view name) const {
    return static_cast<std::size_t>(
        std::lower_bound(entries.begin(), entries.end(), name,
                         [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; }) -
        entries.begin());
}

std::span<const std::pair<std::string, std::uint32_t>> NameTable::find(std::string_view name) const {
    auto lo = entries.begin() + static_cast<std::ptrdiff_t>(first(name));
    auto hi = lo;
    while (hi != entries.end() && hi->first == name) ++hi;
    return {lo, hi};
}

namespace {

class PathTrie {
public:
    // Node 0 is the root, above depth 0; made on first use, as most patterns name no group.
    std::uint32_t child(std::uint32_t parent, std::uint64_t alternative) {
        if (parent_.empty()) parent_.push_back(0);
        const std::uint64_t key = (static_cast<std::uint64_t>(parent) << 32) ^ alternative;
        auto [it, inserted] = index_.try_emplace(key, static_cast<std::uint32_t>(parent_.size()));
        if (inserted) parent_.push_back(parent);
        return it->second;
    }

    // Depth-first entry order and the end of each node's subtree in that order.
    void number(std::vector<std::uint32_t>& enter, std::vector<std::uint32_t>& leave) const {
        const std::size_t n = std::max<std::size_t>(parent_.size(), 1);
        std::vector<std::uint32_t> first_child(n + 1, 0), children(n);
        for (std::size_t v = 1; v < parent_.size(); ++v) ++first_child[parent_[v] + 1];
        for (std::size_t v = 0; v < n; ++v) first_child[v + 1] += first_child[v];
        std::vector<std::uint32_t> fill(first_child.begin(), first_child.end() - 1);
        for (std::size_t v = 1; v < parent_.size(); ++v) children[fill[parent_[v]]++] = static_cast<std::uint32_t>(v);
        enter.assign(n, 0);
        leave.assign(n, 0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, first_child[0]}};
        std::uint32_t clock = 0;
        enter[0] = clock++;
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            if (next < first_child[v + 1]) {
                const std::uint32_t c = children[next++];
                enter[c] = clock++;
                stack.push_back({c, first_child[c]});
            } else {
                leave[v] = clock;
                stack.pop_back();
            }
        }
    }

private:
    std::vector<std::uint32_t> parent_;
    std::unordered_map<std::uint64_t, std::uint32_t> index_;
};

// Skips a class after its `[`.
void skip_class(Reader& r, bool unicode_sets) {
    if (unicode_sets) {
        std::size_t depth = 1;
        while (!r.at_end()) {
            const std::uint32_t c = r.next();
            if (c == '\\') r.next();
            else if (c == '[') ++depth;
            else if (c == ']' && --depth == 0) return;
        }
        return;
    }
    // The first character is taken whatever it is; a `]` there ends the class at once.
    std::uint32_t c = r.next();
    if (c == ']') return;
    if (c == '\\') r.next();
    while (!r.at_end()) {
        c = r.next();
        if (c == '\\') r.next();
        else if (c == ']') return;
    }
}

}  // namespace

namespace {

// Steps the compile's poll by the code points a scan passes, once per kPiece of them; true once
// the poll stopped the compile.
class ScanPoll {
public:
    static constexpr std::size_t kPiece = std::size_t{1} << 14;
    explicit ScanPoll(interrupt::Poll* poll) : poll_(poll) {}
    bool at(std::size_t pos) {
        if (pos < next_) [[likely]]
            return false;
        next_ = pos + kPiece;
        return poll_ && poll_->scanned(kPiece);
    }
    // A group name read and kept: a unit of work.
    void named() {
        if (poll_) poll_->step();
    }

private:
    interrupt::Poll* poll_;
    std::size_t next_ = kPiece;
};

// Skips a class after its `[` on the raw code points (values above U+10FFFF compare unequal to
// every ASCII character here, as their reading U+FFFD does); returns the position after it.
const std::uint32_t* skip_class_raw(const std::uint32_t* p, const std::uint32_t* end, bool unicode_sets) {
    if (unicode_sets) {
        std::size_t depth = 1;
        while (p != end) {
            const std::uint32_t c = *p++;
            if (c == '\\') p += p != end;
            else if (c == '[') ++depth;
            else if (c == ']' && --depth == 0) return p;
        }
        return p;
    }
    // The first character is taken whatever it is; a `]` there ends the class at once.
    if (p == end) return p;
    std::uint32_t c = *p++;
    if (c == ']') return p;
    if (c == '\\') p += p != end;
    while (p != end) {
        c = *p++;
        if (c == '\\') p += p != end;
        else if (c == ']') return p;
    }
    return p;
}

// The group count of a pattern that names no group, read without allocating; nothing when a
// group may bear a name (`(?<` not opening a lookbehind), which takes the full scan.
// A stop of the poll ends the scan early (the caller sees the poll tripped).
std::optional<std::uint32_t> count_unnamed_groups(std::span<const std::uint32_t> pattern, bool unicode_sets,
                                                  ScanPoll& scan) {
    const std::uint32_t* p = pattern.data();
    const std::uint32_t* const end = p + pattern.size();
    std::uint32_t groups = 0;
    // A piece at a time, so that the loop over the characters holds no test of the poll.
    while (p != end) {
        if (scan.at(static_cast<std::size_t>(p - pattern.data()))) [[unlikely]]
            return groups;
        const std::uint32_t* const piece_end =
            static_cast<std::size_t>(end - p) > ScanPoll::kPiece ? p + ScanPoll::kPiece : end;
        while (p < piece_end) {
            const std::uint32_t c = *p++;
            if (c == '\\') {
                p += p != end;
            } else if (c == '[') {
                p = skip_class_raw(p, end, unicode_sets);
            } else if (c == '(') {
                if (p == end || *p != '?') {
                    groups = std::min<std::uint32_t>(groups + 1, 65535);
                } else {
                    ++p;
                    if (p != end && *p == '<' && (p + 1 == end || (p[1] != '=' && p[1] != '!'))) return std::nullopt;
                }
            }
        }
    }
    return groups;
}

// The names and group count without the positions: enough when no name repeats. Entries in
// pattern order.
PrescanResult collect_names(std::span<const std::uint32_t> pattern, bool unicode_sets, ScanPoll& scan) {
    PrescanResult out;
    Reader r{pattern, 0};
    while (!r.at_end()) {
        if (scan.at(r.pos)) [[unlikely]]
            return out;
        const std::uint32_t c = r.next();
        if (c == '\\') {
            r.next();
        } else if (c == '[') {
            skip_class(r, unicode_sets);
        } else if (c == '(') {
            if (r.try_consume('?')) {
                if (std::optional<std::string> name = try_consume_named_capture_group_name(r)) {
                    scan.named();
                    out.names.entries.emplace_back(std::move(*name), out.groups_in_pattern);
                    out.groups_in_pattern = std::min<std::uint32_t>(out.groups_in_pattern + 1, 65535);
                }
            } else {
                out.groups_in_pattern = std::min<std::uint32_t>(out.groups_in_pattern + 1, 65535);
            }
        }
    }
    return out;
}

// The full scan, with each name's position: for patterns in which a name repeats.
Result<PrescanResult> prescan_positions(std::span<const std::uint32_t> pattern, bool unicode_sets, ScanPoll& scan);

}  // namespace

Result<PrescanResult> prescan(std::span<const std::uint32_t> pattern, bool unicode_sets, interrupt::Poll* poll) {
    ScanPoll scan(poll);
    auto stopped = [poll] { return poll && poll->tripped; };
    if (std::optional<std::uint32_t> groups = count_unnamed_groups(pattern, unicode_sets, scan)) {
        if (stopped()) return error(INTERRUPTED);
        PrescanResult out;
        out.groups_in_pattern = *groups;
        return out;
    }
    PrescanResult out = collect_names(pattern, unicode_sets, scan);
    if (stopped()) return error(INTERRUPTED);
    auto& entries = out.names.entries;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 1; k < entries.size(); ++k)
        if (entries[k - 1].first == entries[k].first) {
            Result<PrescanResult> full = prescan_positions(pattern, unicode_sets, scan);
            if (stopped()) return error(INTERRUPTED);
            return full;
        }
    return out;
}

namespace {

Result<PrescanResult> prescan_positions(std::span<const std::uint32_t> pattern, bool unicode_sets, ScanPoll& scan) {
    PrescanResult out;
    Reader r{pattern, 0};
    // alternatives[d]: the alternative number at depth d inside the innermost open group there.
    std::vector<std::uint64_t> alternatives{0};
    // path_nodes[d]: trie node of the path up to depth d, valid below `valid`.
    std::vector<std::uint32_t> path_nodes;
    std::size_t valid = 0;
    PathTrie trie;
    std::vector<std::uint32_t> name_nodes;  // per entry of out.names, in pattern order

    while (!r.at_end()) {
        if (scan.at(r.pos)) [[unlikely]]
            return out;
        const std::uint32_t c = r.next();
        const std::size_t depth = alternatives.size() - 1;
        if (c == '\\') {
            r.next();
        } else if (c == '[') {
            skip_class(r, unicode_sets);
        } else if (c == '|') {
            ++alternatives[depth];
            valid = std::min(valid, depth);
        } else if (c == '(') {
            if (r.try_consume('?')) {
                if (std::optional<std::string> name = try_consume_named_capture_group_name(r)) {
                    scan.named();
                    path_nodes.resize(depth + 1);
                    for (std::size_t d = valid; d <= depth; ++d)
                        path_nodes[d] = trie.child(d == 0 ? 0 : path_nodes[d - 1], alternatives[d]);
                    valid = depth + 1;
                    out.names.entries.emplace_back(std::move(*name), out.groups_in_pattern);
                    name_nodes.push_back(path_nodes[depth]);
                    out.groups_in_pattern = std::min<std::uint32_t>(out.groups_in_pattern + 1, 65535);
                }
            } else {
                out.groups_in_pattern = std::min<std::uint32_t>(out.groups_in_pattern + 1, 65535);
            }
            alternatives.push_back(0);
        } else if (c == ')') {
            if (depth > 0) {
                alternatives.pop_back();
                valid = std::min(valid, depth);
            }
        }
    }

    auto& entries = out.names.entries;
    if (entries.size() > 1) {
        // Sort by name, then by the path's depth-first position; neighbours of one name clash
        // when the first is an ancestor of (or equal to) the second.
        std::vector<std::uint32_t> enter, leave;
        trie.number(enter, leave);
        std::vector<std::uint32_t> order(entries.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (int cmp = entries[a].first.compare(entries[b].first)) return cmp < 0;
            return enter[name_nodes[a]] < enter[name_nodes[b]];
        });
        for (std::size_t k = 1; k < order.size(); ++k) {
            const std::uint32_t a = order[k - 1], b = order[k];
            if (entries[a].first != entries[b].first) continue;
            const std::uint32_t na = name_nodes[a], nb = name_nodes[b];
            if (enter[na] <= enter[nb] && enter[nb] < leave[na]) return error("Duplicate capture group name");
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return out;
}

}  // namespace

}  // namespace qivra_regex::parse
