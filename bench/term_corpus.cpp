// Writes COPIES chunks (default 1) of one of the terminal benchmarks' texts to standard
// output, for the references that other programs measure. Usage: term_corpus plain|utf8|sgr [COPIES]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/term_corpus.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::string chunk;
    if (std::strcmp(argv[1], "plain") == 0)
        chunk = make_plain();
    else if (std::strcmp(argv[1], "utf8") == 0)
        chunk = make_utf8();
    else if (std::strcmp(argv[1], "sgr") == 0)
        chunk = make_sgr();
    else
        return 2;
    long copies = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
    for (long i = 0; i < copies; i++)
        if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size())
            return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
