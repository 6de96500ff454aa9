// Input: pattern, a zero byte, target. Matching must never stop or read out of bounds, and
// must agree between the two case modes for texts without letters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/fatal.h"
#include "utils/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t z = in.find('\0');
    std::string pattern = in.substr(0, z);
    std::string target = z == std::string::npos ? std::string() : in.substr(z + 1);
    target = target.substr(0, target.find('\0'));
    int r = wildcard_match(pattern.c_str(), target.c_str());
    VT_ASSERT(r >= -3 && r <= 1);
    int rn = wildcard_match_nocase(pattern.c_str(), target.c_str());
    VT_ASSERT(rn >= -3 && rn <= 1);
    bool letters = false;
    for (char c : pattern + target)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            letters = true;
    if (!letters)
        VT_ASSERT(r == rn);
    if (r == 1)
        VT_ASSERT(rn == 1);
    return 0;
}
