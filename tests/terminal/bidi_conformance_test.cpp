// Runs the Unicode 16.0.0 conformance files BidiCharacterTest.txt and BidiTest.txt through
// do_bidi_new: the resolved paragraph level, the levels of the characters that are not removed,
// and their visual order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "terminal/bidi.h"

namespace {

// Parses the two data files into Case records and runs each through run_case, which reorders the
// text with do_bidi_new and returns a reason when the result differs. One BidiContext serves a
// whole file, so run_case sets its hint anew for each case. BidiCharacterTest lines are complete
// in themselves, while BidiTest lines depend on the @Levels and @Reorder lines before them and
// name classes, which sample_of turns into characters. Tally counts the failures and limits how
// many are printed.
std::string data_path(const char *name)
{
    return std::string(VT_TEST_DATA_DIR) + "/terminal/" + name;
}

// Keeps empty fields, which the field counts checked by the callers rely on; an empty string gives
// no fields at all.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    // getline yields nothing after a final separator, so "a;" would give one field without this
    // and gives "a" and "" with it.
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

// Splits at runs of white space, so an empty list in the data gives an empty vector.
std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// chars and levels run in parallel in logical order; order lists logical positions from left to
// right and leaves out the removed characters.
struct Case {
    std::vector<uint32_t> chars;
    BidiClass hint;
    int paragraph_level;           // -1: not given
    std::vector<std::string> levels;  // "x" for a removed character
    std::vector<size_t> order;
};

// Runs one case; returns an empty string when it passes, else what went wrong.
std::string run_case(BidiContext *ctx, const Case &c)
{
    std::vector<BidiChar> text(c.chars.size());
    // Tells whether the line has anything right-to-left in it, the hint included; without that the
    // line is expected to come back unchanged.
    bool needs = bidi_class_is_rtl(c.hint);
    for (size_t i = 0; i < text.size(); i++) {
        // The index keeps the logical position, by which the expected values are found after the
        // reordering.
        text[i] = {c.chars[i], c.chars[i], static_cast<uint16_t>(i), 1};
        needs = needs || bidi_is_rtl(c.chars[i]);
    }
    ctx->hint = c.hint;
    do_bidi_new(ctx, text.data(), text.size());

    std::vector<size_t> order;
    // Removed characters stay in the text, so they are skipped here before the order is compared.
    for (const BidiChar &bc : text)
        if (c.levels[bc.index] != "x")
            order.push_back(bc.index);
    if (order != c.order)
        return "visual order differs";
    if (!needs) {
        // Such a line is left as it is; that is right when every level is even.
        for (size_t i = 0; i < text.size(); i++)
            if (text[i].index != i)
                return "untouched line was reordered";
        for (const std::string &l : c.levels)
            if (l != "x" && std::stoi(l) % 2)
                return "line left untouched has an odd level";
        return "";
    }
    // After reordering, text and ctx->levels are in visual order but c.levels is in logical order,
    // so the loop below compares ctx->levels[v] with c.levels[text[v].index].
    if (c.paragraph_level >= 0 && ctx->paragraphlevel != c.paragraph_level)
        return "paragraph level " + std::to_string(ctx->paragraphlevel);
    for (size_t v = 0; v < text.size(); v++) {
        const std::string &want = c.levels[text[v].index];
        if (want != "x" && std::stoi(want) != ctx->levels[v])
            return "level of character " + std::to_string(text[v].index) + " is " +
                   std::to_string(ctx->levels[v]) + ", expected " + want;
    }
    return "";
}

std::string describe(const Case &c)
{
    std::string s;
    char buf[16];
    for (uint32_t ch : c.chars) {
        snprintf(buf, sizeof buf, "%04X ", ch);
        s += buf;
    }
    s += c.hint == BIDI_L ? "LTR" : c.hint == BIDI_R ? "RTL" : "auto";
    return s;
}

// Takes the direction codes of BidiCharacterTest: 0 is left-to-right, 1 is right-to-left, and the
// rest leave the direction to the text.
BidiClass hint_of(int dir)
{
    return dir == 0 ? BIDI_L : dir == 1 ? BIDI_R : BIDI_ON;
}

// One character of each class (ON is not a bracket, B is a paragraph separator).
uint32_t sample_of(const std::string &cls)
{
    static const struct { const char *name; uint32_t ch; } samples[] = {
        {"L", 'a'}, {"R", 0x5D0}, {"AL", 0x627}, {"EN", '0'}, {"ES", '+'}, {"ET", '#'},
        {"AN", 0x660}, {"CS", ','}, {"NSM", 0x300}, {"BN", 0xAD}, {"B", 0x2029}, {"S", '\t'},
        {"WS", ' '}, {"ON", '!'}, {"LRE", 0x202A}, {"RLE", 0x202B}, {"PDF", 0x202C},
        {"LRO", 0x202D}, {"RLO", 0x202E}, {"LRI", 0x2066}, {"RLI", 0x2067}, {"FSI", 0x2068},
        {"PDI", 0x2069},
    };
    for (const auto &s : samples)
        if (cls == s.name)
            return s.ch;
    // Fails the test but returns a usable character, so the run goes on to the next cases.
    ADD_FAILURE() << "unknown class " << cls;
    return 'a';
}

// Counts all failures but prints only the first 20, so that one broken rule does not flood the
// log.
struct Tally {
    size_t cases = 0, failures = 0;
    void fail(const Case &c, const std::string &why)
    {
        if (++failures <= 20)
            ADD_FAILURE() << describe(c) << ": " << why;
    }
};

}  // namespace

TEST(BidiConformance, SampleCharactersHaveTheirClasses)
{
    for (const char *cls : {"L", "R", "AL", "EN", "ES", "ET", "AN", "CS", "NSM", "BN", "B", "S",
                            "WS", "ON", "LRE", "RLE", "PDF", "LRO", "RLO", "LRI", "RLI", "FSI",
                            "PDI"}) {
        // Must follow the numeric order of BidiClass, because the class value is used as the
        // index.
        static const char *names[] = {"L", "LRE", "LRO", "LRI", "R", "AL", "RLE", "RLO",
                                      "RLI", "PDF", "PDI", "FSI", "EN", "ES", "ET", "AN",
                                      "CS", "NSM", "BN", "B", "S", "WS", "ON"};
        EXPECT_STREQ(names[bidi_get_class(sample_of(cls))], cls);
    }
}

// Every case of BidiCharacterTest passes; there are no known failures.
TEST(BidiConformance, BidiCharacterTest)
{
    std::ifstream in(data_path("BidiCharacterTest.txt"));
    ASSERT_TRUE(in) << data_path("BidiCharacterTest.txt");
    BidiContext *ctx = bidi_new();
    Tally tally;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split(line, ';');
        // The fields are the characters in hex, the direction, the paragraph level, the levels and
        // the visual order.
        ASSERT_EQ(f.size(), 5u) << line;
        Case c;
        for (const std::string &w : words(f[0]))
            c.chars.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
        c.hint = hint_of(std::stoi(f[1]));
        c.paragraph_level = std::stoi(f[2]);
        c.levels = words(f[3]);
        for (const std::string &w : words(f[4]))
            c.order.push_back(std::stoul(w));
        ASSERT_EQ(c.levels.size(), c.chars.size()) << line;
        tally.cases++;
        std::string why = run_case(ctx, c);
        if (!why.empty())
            tally.fail(c, why);
    }
    bidi_free(ctx);
    // An exact count, so a shortened file or skipped lines cannot pass unnoticed.
    EXPECT_EQ(tally.cases, 91707u);
    EXPECT_EQ(tally.failures, 0u) << "of " << tally.cases << " cases";
}

// Every case of BidiTest passes, in each paragraph direction it lists.
TEST(BidiConformance, BidiTest)
{
    std::ifstream in(data_path("BidiTest.txt"));
    ASSERT_TRUE(in) << data_path("BidiTest.txt");
    BidiContext *ctx = bidi_new();
    Tally tally;
    std::vector<std::string> levels;
    std::vector<size_t> order;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Levels and order hold for the data lines that follow until another such line replaces
        // them.
        if (line.rfind("@Levels:", 0) == 0) {
            levels = words(line.substr(8));
            continue;
        }
        if (line.rfind("@Reorder:", 0) == 0) {
            order.clear();
            for (const std::string &w : words(line.substr(9)))
                order.push_back(std::stoul(w));
            continue;
        }
        std::vector<std::string> f = split(line, ';');
        ASSERT_EQ(f.size(), 2u) << line;
        Case c;
        for (const std::string &w : words(f[0]))
            c.chars.push_back(sample_of(w));
        ASSERT_EQ(levels.size(), c.chars.size()) << line;
        c.paragraph_level = -1;
        c.levels = levels;
        c.order = order;
        // A bit set of directions: 1 is automatic, 2 left-to-right and 4 right-to-left, so 5 runs
        // the line twice, as automatic and as right-to-left.
        int bits = std::stoi(f[1]);
        for (int bit = 0; bit < 3; bit++) {
            if (!(bits & (1 << bit)))
                continue;
            c.hint = bit == 0 ? BIDI_ON : bit == 1 ? BIDI_L : BIDI_R;
            tally.cases++;
            std::string why = run_case(ctx, c);
            if (!why.empty())
                tally.fail(c, why);
        }
    }
    bidi_free(ctx);
    EXPECT_GT(tally.cases, 490846u);
    EXPECT_EQ(tally.failures, 0u) << "of " << tally.cases << " cases";
}
