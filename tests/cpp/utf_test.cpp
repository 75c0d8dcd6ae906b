// UTF-8 positions in UTF-16 units and characters, and the UTF-16 order of texts.
#include "base/utf.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace qivra_core;

const char* const kEmoji = "\xf0\x9f\x98\x80";  // U+1F600, a surrogate pair
const char* const kFullwidth = "\xef\xbc\x81";  // U+FF01, one unit

TEST(Utf, Utf16AndCharacterPositions) {
    std::string text = std::string("a\xc3\xa9") + kEmoji + "z";  // a é 😀 z
    EXPECT_EQ(utf::utf16_length(text), 5u);
    EXPECT_EQ(utf::utf16_position(text, 3), 2u);
    EXPECT_EQ(utf::utf16_position(text, 7), 4u);
    EXPECT_EQ(utf::char_position(text, 7), 3u);
    EXPECT_EQ(utf::char_position(text, 5), 2u);  // inside the emoji: its start
    EXPECT_EQ(utf::byte_offset(text, 2), 3u);
    EXPECT_EQ(utf::byte_offset(text, 3), 3u);  // inside the pair: the character's start
    EXPECT_EQ(utf::byte_offset(text, 4), 7u);
    EXPECT_EQ(utf::byte_offset(text, 99), text.size());
    EXPECT_EQ(utf::utf16_to_chars(text, 4), 3u);
}

TEST(Utf, PositionsOfManyOffsetsAgreeWithOneByOne) {
    // Texts of mixed one- to four-byte characters across several checkpoint blocks, every offset
    // (inside characters and past the end too), and ASCII text, which keeps no checkpoints.
    std::mt19937 rng(7);
    const std::string_view pieces[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", kEmoji, " "};
    for (std::size_t length : {0, 1, 255, 256, 257, 1000, 5000}) {
        for (bool ascii : {false, true}) {
            std::string text;
            while (text.size() < length) text += ascii ? std::string_view("x") : pieces[rng() % std::size(pieces)];
            const utf::Utf16Positions positions(text);
            for (std::size_t offset = 0; offset <= text.size() + 2; ++offset)
                ASSERT_EQ(positions(offset), utf::utf16_position(text, offset)) << length << " " << offset;
        }
    }
}

TEST(Utf, EncodeDecodeAndValidate) {
    Text out;
    for (char32_t c : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}})
        utf::append_utf8(out, c);
    EXPECT_EQ(std::string_view(out), std::string("A\xc3\xa9\xe2\x82\xac") + kEmoji + "\xef\xbf\xbd");
    std::size_t i = 0;
    std::vector<char32_t> decoded;
    while (i < out.size()) decoded.push_back(utf::decode(out, i));
    EXPECT_EQ(decoded, (std::vector<char32_t>{0x41, 0xE9, 0x20AC, 0x1F600, 0xFFFD}));
    EXPECT_TRUE(utf::valid(out));
    EXPECT_TRUE(utf::valid("plain ascii text longer than eight bytes"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "abcdefgh\xff"})
        EXPECT_FALSE(utf::valid(bad)) << bad;
}

TEST(Utf, JsStringOrder) {
    using value::js_string_cmp;
    EXPECT_EQ(js_string_cmp("a", "b"), std::strong_ordering::less);
    EXPECT_EQ(js_string_cmp("a", "ab"), std::strong_ordering::less);
    EXPECT_EQ(js_string_cmp("ab", "a"), std::strong_ordering::greater);
    EXPECT_EQ(js_string_cmp("abc", "abc"), std::strong_ordering::equal);
    EXPECT_EQ(js_string_cmp("", ""), std::strong_ordering::equal);
    // U+1F600 sorts before U+FF01 although its UTF-8 bytes sort after.
    EXPECT_EQ(js_string_cmp(kEmoji, kFullwidth), std::strong_ordering::less);
    EXPECT_EQ(js_string_cmp(kFullwidth, kEmoji), std::strong_ordering::greater);
    EXPECT_EQ(js_string_cmp(std::string("x") + kEmoji, std::string("x") + kFullwidth), std::strong_ordering::less);
    // Texts that share the lead bytes of a character differ inside it.
    EXPECT_EQ(js_string_cmp("\xc3\xa9", "\xc3\xa8"), std::strong_ordering::greater);
    EXPECT_EQ(js_string_cmp(std::string(kEmoji) + "a", kEmoji), std::strong_ordering::greater);
}

TEST(Utf, JsStringOrderFindsTheFirstDifferenceAnywhere) {
    // The common prefix is passed a block and then a word at a time: a difference (or an end) at
    // every offset around those boundaries, and a character that straddles them.
    using value::js_string_cmp;
    for (const std::size_t n : {std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{255}, std::size_t{256},
                                std::size_t{257}, std::size_t{600}}) {
        const std::string base(n, 'a');
        for (std::size_t at = 0; at < n; ++at) {
            std::string higher = base;
            higher[at] = 'b';
            EXPECT_EQ(js_string_cmp(base, higher), std::strong_ordering::less) << n << " " << at;
            EXPECT_EQ(js_string_cmp(higher, base), std::strong_ordering::greater) << n << " " << at;
            EXPECT_EQ(js_string_cmp(base.substr(0, at), base), std::strong_ordering::less) << n << " " << at;
            const std::string pad(at, 'a');
            EXPECT_EQ(js_string_cmp(pad + kEmoji, pad + kFullwidth), std::strong_ordering::less) << n << " " << at;
        }
        EXPECT_EQ(js_string_cmp(base, std::string(n, 'a')), std::strong_ordering::equal);
    }
}

}  // namespace

TEST(Utf, StrayBytesBecomeReplacementCharacters) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xc3", "\xef\xbf\xbd"},                                  // cut short
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string_view(utf::replace_invalid(c.in)), c.out) << c.in;
}
