/*
 * Exercises a list of named key values: entries added as text, bytes or integers, entries copied
 * between lists and within one list, and the freeing of the whole list. Apart from the death
 * tests, each test makes a list with key_components_new, appends to it, reads the entries back by
 * index in the order they were added, and finishes with key_components_destroy. Inputs are altered
 * or freed before the checks, so an entry that merely pointed at its caller's data would show up.
 * Unknown types end the process, so they are tried in death tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/key_components.h"
#include "crypto/mpint.h"
#include "tests/common/heap_use.h"
#include "utils/strbuf.h"

namespace {

// Uses the stored length, not a terminator, so zero bytes survive: the "public" entry gives a
// string of 3 characters, the first of them zero. It reads str, so it suits text and binary
// entries; integer entries are read through mp.
std::string value(const KeyComponent &e)
{
    return std::string(e.str->s, e.str->len);
}

TEST(KeyComponents, AddEveryKind)
{
    KeyComponents *kc = key_components_new();
    EXPECT_EQ(kc->count, 0u);

    char name[] = "key_type";
    char text[] = "ssh-ed25519";
    key_components_add_text(kc, name, text);
    name[0] = 'X';   // the list holds copies
    text[0] = 'X';
    // The span covers 7 of the 12 characters, so the entry must read "comment": the length ends
    // the value, not the terminator of the literal.
    key_components_add_text_span(kc, "comment", ptrlen_make("comment text", 7));
    key_components_add_binary(kc, "public", ptrlen_make("\0\x01\xff", 3));
    key_components_add_typed(kc, "typed_text", KCT_TEXT, ptrlen_of("t"));
    // An empty value still makes an entry, with a length of 0, and counts towards the five
    // expected below.
    key_components_add_typed(kc, "typed_binary", KCT_BINARY, ptrlen_make("", 0));

    struct Expect {
        const char *name;
        int type;
        std::string value;
    };
    const Expect expect[] = {
        {"key_type", KCT_TEXT, "ssh-ed25519"},
        {"comment", KCT_TEXT, "comment"},
        {"public", KCT_BINARY, std::string("\0\x01\xff", 3)},
        {"typed_text", KCT_TEXT, "t"},
        {"typed_binary", KCT_BINARY, ""},
    };
    // Must be an ASSERT: the loop indexes expect[] up to kc->count, so a larger count would read
    // past the table.
    ASSERT_EQ(kc->count, std::size(expect));
    for (size_t i = 0; i < kc->count; i++) {
        const KeyComponent &e = kc->entries[i];
        EXPECT_STREQ(e.name, expect[i].name);
        EXPECT_EQ(e.type, expect[i].type);
        EXPECT_EQ(value(e), expect[i].value);
        // Values are secret buffers: wiped when they move and over their whole capacity when
        // freed, so destroying the list wipes them.
        EXPECT_TRUE(strbuf_is_secret(e.str)) << e.name;
    }
    key_components_destroy(kc);
}

TEST(KeyComponents, CopyFromAnotherList)
{
    KeyComponents *src = key_components_new();
    key_components_add_text(src, "comment", "hello");
    key_components_add_binary(src, "blob", ptrlen_make("\x00\x02", 2));

    KeyComponents *dst = key_components_new();
    key_components_add_copy(dst, "note", &src->entries[0]);
    key_components_add_copy(dst, "data", &src->entries[1]);
    // The source goes first, so the checks below read memory that dst must own itself.
    key_components_destroy(src);

    ASSERT_EQ(dst->count, 2u);
    EXPECT_STREQ(dst->entries[0].name, "note");
    EXPECT_EQ(dst->entries[0].type, KCT_TEXT);
    EXPECT_EQ(value(dst->entries[0]), "hello");
    EXPECT_STREQ(dst->entries[1].name, "data");
    EXPECT_EQ(dst->entries[1].type, KCT_BINARY);
    EXPECT_EQ(value(dst->entries[1]), std::string("\x00\x02", 2));
    EXPECT_TRUE(strbuf_is_secret(dst->entries[1].str));
    key_components_destroy(dst);
}

TEST(KeyComponents, CopyWithinTheSameListWhileGrowing)
{
    KeyComponents *kc = key_components_new();
    key_components_add_text(kc, "first", "v");
    // The entry being copied lives in the array that the call may have to enlarge, so its address
    // can go stale halfway through the add. One entry plus 100 copies gives 101, and "v" has to
    // survive the whole chain up to index 100.
    for (int i = 0; i < 100; i++)
        key_components_add_copy(kc, "again", &kc->entries[kc->count - 1]);
    ASSERT_EQ(kc->count, 101u);
    EXPECT_EQ(value(kc->entries[100]), "v");
    EXPECT_GE(kc->capacity, kc->count);
    key_components_destroy(kc);
}

TEST(KeyComponents, IntegersAreCopied)
{
    KeyComponents *kc = key_components_new();
    // This is 2^128 + 1, which needs 129 bits and so takes more than two 64-bit words.
    mp_int *n = mp_parse_decimal("340282366920938463463374607431768211457");
    key_components_add_mp(kc, "modulus", n);
    mp_free(n);  // the list holds its own copy
    key_components_add_uint(kc, "exponent", 65537);
    KeyComponents *other = key_components_new();
    key_components_add_copy(other, "n", &kc->entries[0]);
    ASSERT_EQ(kc->count, 2u);
    EXPECT_EQ(kc->entries[0].type, KCT_MPINT);
    EXPECT_EQ(kc->entries[1].type, KCT_MPINT);
    EXPECT_TRUE(mp_eq_integer(kc->entries[1].mp, 65537));
    mp_int *expect = mp_parse_decimal("340282366920938463463374607431768211457");
    EXPECT_TRUE(mp_cmp_eq(other->entries[0].mp, expect));
    // Equal values at different addresses: each list is destroyed below, and a shared integer
    // would be freed twice.
    EXPECT_NE(other->entries[0].mp, kc->entries[0].mp);
    mp_free(expect);
    key_components_destroy(kc);
    key_components_destroy(other);
}

TEST(KeyComponents, EmptyListDestroys)
{
    if (!heap_use_counted())
        GTEST_SKIP() << "no count of heap bytes on this platform";
    size_t before = heap_in_use();
    KeyComponents *kc = key_components_new();
    EXPECT_EQ(kc->count, 0u);
    key_components_destroy(kc);
    EXPECT_EQ(heap_in_use(), before);
}

#ifndef _WIN32
// EXPECT_DEATH runs its block in a child process, so the damaged lists never reach the parent, and
// matches the pattern against what the child writes to stderr.
TEST(KeyComponentsDeathTest, UnknownType)
{
    EXPECT_DEATH(
        {
            KeyComponents *kc = key_components_new();
            key_components_add_text(kc, "x", "y");
            kc->entries[0].type = 7;
            key_components_destroy(kc);
        },
        "bad key component type");
    // The struct copy shares its str pointer with the entry in the list and differs in type alone,
    // so the type is what key_components_add_copy must stop on.
    EXPECT_DEATH(
        {
            KeyComponents *kc = key_components_new();
            key_components_add_text(kc, "x", "y");
            KeyComponent odd = kc->entries[0];
            odd.type = 7;
            key_components_add_copy(kc, "z", &odd);
        },
        "bad key component type");
    // The value arrives as bytes, so KCT_MPINT is not accepted here. The bars are escaped because
    // the pattern is a regular expression, where a bare one would mean "or".
    EXPECT_DEATH(
        {
            KeyComponents *kc = key_components_new();
            key_components_add_typed(kc, "x", KCT_MPINT, ptrlen_of("y"));
        },
        "type == KCT_TEXT \\|\\| type == KCT_BINARY");
}
#endif

}  // namespace
