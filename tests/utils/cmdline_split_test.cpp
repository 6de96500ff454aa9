/*
 * Checks how a wide-character command line is split into words, how one word is blanked in place,
 * and how characters are replaced for use in file names. Most splitting cases go through a local
 * helper that returns a vector, so a case is just a line and its words. The blanking test keeps
 * the raw result, because it needs the recorded start offsets.
 */
#include "utils/cmdline_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the words out before the result is freed, so the vector stays valid on its own.
std::vector<std::wstring> split(const wchar_t *line, bool program = true)
{
    CmdlineWords *w = cmdline_split(line, program);
    std::vector<std::wstring> out(w->words, w->words + w->nwords);
    cmdline_words_free(w);
    return out;
}

using Words = std::vector<std::wstring>;

TEST(CmdlineSplitTest, Cases)
{
    struct Case {
        const wchar_t *line;
        Words expected;
    } cases[] = {
        {L"prog a \"b c\" d", {L"prog", L"a", L"b c", L"d"}},
        {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},        // a, 3 backslashes, quote, b
        {L"prog \"a\"\"b\"", {L"prog", L"a\"b"}},          // two quotes inside quotes
        {L"prog \\\\server\\share", {L"prog", L"\\\\server\\share"}},
        {L"prog a\\\\\"b c\"", {L"prog", L"a\\b c"}},      // 2 backslashes then a quote
        {L"prog \"\"\"a b", {L"prog", L"\"a b"}},          // three quotes outside: quote, open
        {L"prog \"\"", {L"prog", L""}},
        {L"prog \"\" x", {L"prog", L"", L"x"}},
        {L"prog \"a b", {L"prog", L"a b"}},                // unclosed quote runs to the end
        {L"prog a\\b\\ c", {L"prog", L"a\\b\\", L"c"}},
        {L"prog \"a\\\"b\"", {L"prog", L"a\"b"}},
        {L"prog \"a\"\"\"b\"", {L"prog", L"a\"b"}},        // inside: pair, then single closes
        {L"   \t prog\t\ta  ", {L"prog", L"a"}},
        {L"", {}},
        {L"  \t ", {}},
        // Backslashes stay literal in the program name, quotes still group.
        {L"\"C:\\Program Files\\v.exe\\\" a", {L"C:\\Program Files\\v.exe\\", L"a"}},
        {L"C:\\x\\\\\"y z\" a", {L"C:\\x\\\\y z", L"a"}},
    };
    // The failure message narrows the wide line character by character, which works because the
    // cases hold only ASCII.
    for (const Case &c : cases)
        EXPECT_EQ(split(c.line), c.expected) << std::string(c.line, c.line + std::wcslen(c.line));
}

TEST(CmdlineSplitTest, WithoutProgramNameBackslashesWorkInFirstWord)
{
    EXPECT_EQ(split(L"a\\\"b", false), (Words{L"a\"b"}));
}

TEST(CmdlineSplitTest, StartsAndBlanking)
{
    // Offsets count characters from 0: prog 0, -pw 5, secret 10 after two spaces, -load 18 after a
    // tab and a space.
    std::wstring line = L"prog -pw  secret\t -load x";
    CmdlineWords *w = cmdline_split(line.c_str(), true);
    ASSERT_EQ(w->nwords, 5u);
    EXPECT_EQ(w->starts[0], 0u);
    EXPECT_EQ(w->starts[1], 5u);
    EXPECT_EQ(w->starts[2], 10u);
    EXPECT_EQ(w->starts[3], 18u);
    cmdline_blank_word(line.data(), w, 2);
    // The tab at offset 16 has become a space too, so ten spaces now run from offset 8 to 17.
    EXPECT_EQ(line, L"prog -pw" + std::wstring(10, L' ') + L"-load x");
    cmdline_blank_word(line.data(), w, 4);
    EXPECT_EQ(line, L"prog -pw" + std::wstring(10, L' ') + L"-load  ");
    cmdline_words_free(w);
}

TEST(CmdlineSplitTest, FilenameCharSafe)
{
    for (char c : std::string("<>:\"/\\|?*"))
        EXPECT_EQ(filename_char_safe(c), '.') << c;
    for (char c : std::string("aZ09 .-_"))
        EXPECT_EQ(filename_char_safe(c), c);
}

}  // namespace
