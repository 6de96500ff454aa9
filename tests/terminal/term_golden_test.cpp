// Recorded output of real programs replayed into the terminal; the screens are golden files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/terminal/term_replay.h"

namespace {

// Replays recorded byte streams through term_replay and compares the resulting text with stored
// files from the test data directory. Each Golden entry names a recording, a screen size, the
// output options and the expected file, and becomes one run of the parameterised test. One
// recording may serve several entries, such as the shell at two sizes.
std::string read_file(const std::string &name)
{
    std::string path = std::string(VT_TEST_DATA_DIR) + "/terminal/" + name;
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file yields a marker with its path instead of an empty string, so a missing
    // expected file shows up by name in the failed comparison.
    if (!f)
        return "<missing " + path + ">";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct Golden {
    const char *recording;
    int cols, rows;
    // Passed on as replay options, they choose what the output holds beyond or instead of the
    // plain screen.
    bool attrs, answers;
    const char *expected;
};

class TermGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(TermGolden, ReplayMatches)
{
    const Golden &g = GetParam();
    TermReplayOptions opt;
    opt.cols = g.cols;
    opt.rows = g.rows;
    opt.attrs = g.attrs;
    opt.answers = g.answers;
    EXPECT_EQ(term_replay(read_file(g.recording), opt), read_file(g.expected));
}

INSTANTIATE_TEST_SUITE_P(Recordings, TermGolden,
                         ::testing::Values(Golden{"shell.bytes", 80, 24, false, false, "shell.screen"},
                                           Golden{"shell.bytes", 40, 10, false, false, "shell-40x10.screen"},
                                           Golden{"vim.bytes", 80, 24, false, false, "vim.screen"},
                                           Golden{"vim.bytes", 80, 24, false, true, "vim.answers"},
                                           Golden{"less.bytes", 80, 24, false, false, "less.screen"},
                                           Golden{"colours.bytes", 80, 24, false, false, "colours.screen"},
                                           Golden{"colours.bytes", 80, 24, true, false, "colours.attrs"}));

}  // namespace
