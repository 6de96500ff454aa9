// Reads integer cases (one a line, see mpint_cases.py) and prints one result line each.
#include <iostream>
#include <string>

#include "tests/crypto/pubkey/mpint_eval.h"

int main()
{
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);)
        std::cout << mpeval::eval(line) << '\n';
    return 0;
}
