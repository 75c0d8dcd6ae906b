// Shared strings and the reference counts behind them.
#include "base/str.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"

namespace {

using namespace qivra_core;

TEST(Str, SharingCountsAndFreesWithTheLastHandle) {
    Str a("hello");
    EXPECT_EQ(a.use_count(), 1u);
    {
        Str b = a;
        EXPECT_EQ(a.raw(), b.raw());
        EXPECT_EQ(a.use_count(), 2u);
        Str c = std::move(b);
        EXPECT_EQ(a.use_count(), 2u);
        EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): what a move leaves behind
    }
    EXPECT_EQ(a.use_count(), 1u);
    EXPECT_EQ(a.view(), "hello");
    EXPECT_EQ(a.c_str()[5], '\0');
}

TEST(Str, EqualTextsHashAlikeAndCompareEqual) {
    Str a("key"), b("key"), c("kez");
    EXPECT_NE(a.raw(), b.raw());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.hash(), hash_text("key"));
    EXPECT_FALSE(a == c);
    EXPECT_EQ(Str().hash(), Str("").hash());
    EXPECT_EQ(Str("").raw(), Str().raw());  // one empty string for all
}

TEST(Str, ImmortalStringsAreNeverCountedAndShareAcrossThreads) {
    StrData* literal = StrData::make_immortal("literal");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([literal] {
            for (int i = 0; i < 10000; ++i) {
                Str s = Str::share(literal);
                Str copy = s;
                ASSERT_EQ(copy.view(), "literal");
                ASSERT_EQ(copy.hash(), hash_text("literal"));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(literal->refs, kImmortal);
    Str::share(literal);  // a dropped handle does not free it
    EXPECT_EQ(literal->view(), "literal");
    StrData::destroy(literal);
}

// A string nothing else holds becomes immortal in place, keeping a hash set before (as a host sets
// one it computed a piece at a time); a shared one is copied.
TEST(Str, SharedStrTakesOverAStringHeldOnce) {
    Str alone("alone");
    StrData* data = alone.raw();
    data->hash = 42;
    SharedStr taken = make_shared_str(std::move(alone));
    EXPECT_EQ(taken.get(), data);
    EXPECT_EQ(taken->refs, kImmortal);
    EXPECT_EQ(taken->hash_value(), 42u);

    Str held("held");
    Str other = held;
    SharedStr copied = make_shared_str(std::move(held));
    EXPECT_NE(copied.get(), other.raw());
    EXPECT_EQ(copied->view(), "held");
    EXPECT_EQ(copied->hash_value(), hash_text("held"));
    EXPECT_EQ(other.use_count(), 1u);  // the copy holds none of it
}

// Strings the host frees: what the release it set saw, and the release set back to one that frees
// a text elsewhere alone once the test ends.
struct HostReleases {
    static inline std::vector<std::pair<std::string, std::uint64_t>> released;  // text, host word
    static void record(StrData* s) noexcept {
        std::uint64_t word = 0;
        if (s->elsewhere()) std::memcpy(&word, s->host_words(), sizeof word);
        released.emplace_back(std::string(s->view()), word);
        if (s->elsewhere()) StrData::free_elsewhere(s);
        else std::free(s);
    }
    HostReleases() {
        released.clear();
        set_host_release(record);
    }
    ~HostReleases() {
        set_host_release([](StrData* s) noexcept {
            if (s->elsewhere()) StrData::free_elsewhere(s);
        });
    }
};

// A string whose text lies elsewhere reads it where it lies, as every handle and hash does; its
// tag is set apart from what marks it; its host's release runs once, with the host's words, when
// the last count goes; a shared string is made of a copy.
TEST(Str, TextElsewhereIsReadInPlaceAndReleasedByTheHost) {
    HostReleases releases;
    const std::string text = "a text the host keeps";
    {
        StrData* made = StrData::make_elsewhere(text, sizeof(std::uint64_t), 7);
        const std::uint64_t word = 0x1234;
        std::memcpy(made->host_words(), &word, sizeof word);
        Str s = Str::adopt(made);
        EXPECT_TRUE(made->elsewhere() && made->hosted());
        EXPECT_EQ(s.data(), text.data());
        EXPECT_EQ(s.c_str(), text.c_str());
        EXPECT_EQ(s.view(), text);
        EXPECT_EQ(s.hash(), hash_text(text));
        EXPECT_EQ(s, Str(text));
        EXPECT_EQ(made->host_tag(), 7u);
        made->set_host_tag(StrData::kTagBits);
        EXPECT_EQ(made->host_tag(), StrData::kTagBits);
        EXPECT_TRUE(made->elsewhere() && made->hosted());
        made->set_host_tag(9);
        Str copy = s;
        SharedStr shared = make_shared_str(std::move(copy));
        EXPECT_NE(shared.get(), made);
        EXPECT_EQ(shared->view(), text);
        EXPECT_FALSE(shared->hosted());
        EXPECT_TRUE(releases.released.empty());
    }
    ASSERT_EQ(releases.released.size(), 1u);
    EXPECT_EQ(releases.released[0], std::make_pair(text, std::uint64_t{0x1234}));

    // A block the host allocated holds its text itself, and goes to the host's release too.
    {
        const std::string own = "written by the host";
        void* block = std::malloc(StrData::block_size(own.size()));
        ASSERT_NE(block, nullptr);
        StrData* made = StrData::init_hosted(block, own.size(), 3);
        std::memcpy(made->bytes, own.data(), own.size() + 1);
        Str s = Str::adopt(made);
        EXPECT_FALSE(made->elsewhere());
        EXPECT_TRUE(made->hosted());
        EXPECT_EQ(s.view(), own);
        EXPECT_EQ(made->host_tag(), 3u);
    }
    ASSERT_EQ(releases.released.size(), 2u);
    EXPECT_EQ(releases.released[1].first, "written by the host");
}

// A key of the map's own type is erased by the hash it keeps, scanned or indexed.
TEST(OrderedMap, EraseKeyByItsOwnHash) {
    for (int n : {3, 20}) {
        OrderedMap<Str, int> map;
        for (int i = 0; i < n; ++i) map.insert(Str("k" + std::to_string(i)), i);
        EXPECT_TRUE(map.erase_key(Str("k1")));
        EXPECT_FALSE(map.erase_key(Str("k1")));
        EXPECT_FALSE(map.contains("k1"));
        EXPECT_EQ(map.size(), static_cast<std::size_t>(n - 1));
        EXPECT_EQ(*map.find("k2"), 2);
        EXPECT_EQ(map.at_position(1).key, "k2");
    }
}

// A buffer grows as it is written and hands its bytes over as a string, terminated, with the room
// it did not use given back; an empty one gives the shared empty string.
TEST(StrBuffer, WritesInPlaceAndHandsOver) {
    StrBuffer b;
    b.append("ab");
    b.push_back('c');
    b.append(3, '-');
    char* at = b.extend(2);
    at[0] = 'x';
    at[1] = 'y';
    std::string expected = "abc---xy";
    // Past many doublings, with what was written kept.
    for (int i = 0; i < 1000; ++i) {
        b.append("0123456789");
        expected += "0123456789";
    }
    b.truncate(expected.size() - 5);
    expected.resize(expected.size() - 5);
    EXPECT_EQ(b.view(), expected);
    Str s = b.finish();
    EXPECT_EQ(s.view(), expected);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    EXPECT_EQ(s.use_count(), 1u);
    EXPECT_EQ(s.hash(), hash_text(expected));
    EXPECT_TRUE(b.empty());

    StrBuffer reserved(100);
    EXPECT_EQ(reserved.finish().raw(), Str().raw());
    StrBuffer none;  // nothing added to nothing: no block at all
    none.extend(0);
    EXPECT_EQ(none.finish().raw(), Str().raw());
    StrBuffer exact(4);
    exact.append("abcd");
    EXPECT_EQ(exact.finish().view(), "abcd");
}

TEST(Str, KeysOfValueObjects) {
    OrderedMap<Str, int> m;
    for (int i = 0; i < 40; ++i) m.insert(Str("f" + std::to_string(i)), i);
    EXPECT_FALSE(m.insert(Str("f3"), 300));
    EXPECT_EQ(*m.find("f3"), 300);
    EXPECT_EQ(m.at_position(3).key, "f3");
    EXPECT_EQ(m.find("f40"), nullptr);
    EXPECT_EQ(m.size(), 40u);
}

}  // namespace
