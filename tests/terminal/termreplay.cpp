// termreplay [--size COLSxROWS] [--attrs] [--answers] [--codepage NAME] FILE
// Feeds the bytes of FILE to a terminal and prints the visible screen.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/terminal/term_replay.h"

int main(int argc, char **argv)
{
    TermReplayOptions opt;
    const char *file = nullptr;
    for (int i = 1; i < argc; i++) {
        // An option that takes a value matches only if an argument follows; a trailing --size ends
        // at the usage message.
        if (!strcmp(argv[i], "--size") && i + 1 < argc) {
            // The index moves on first, so the error below names the value and not the option.
            if (sscanf(argv[++i], "%dx%d", &opt.cols, &opt.rows) != 2 || opt.cols < 1 || opt.rows < 1) {
                fprintf(stderr, "termreplay: bad size %s\n", argv[i]);
                return 2;
            }
        } else if (!strcmp(argv[i], "--attrs")) {
            opt.attrs = true;
        } else if (!strcmp(argv[i], "--answers")) {
            opt.answers = true;
        } else if (!strcmp(argv[i], "--codepage") && i + 1 < argc) {
            opt.codepage = argv[++i];
        } else if (!file && argv[i][0] != '-') {
            // Only one file name is taken; a second one leads to the usage message.
            file = argv[i];
        } else {
            fprintf(stderr, "usage: termreplay [--size COLSxROWS] [--attrs] [--answers] [--codepage NAME] FILE\n");
            return 2;
        }
    }
    if (!file) {
        fprintf(stderr, "usage: termreplay [--size COLSxROWS] [--attrs] [--answers] [--codepage NAME] FILE\n");
        return 2;
    }
    // Binary mode keeps CR LF and other control bytes as they are in the file on Windows.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "termreplay: cannot open %s\n", file);
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fputs(term_replay(bytes, opt).c_str(), stdout);
    return 0;
}
