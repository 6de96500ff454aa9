// The log file-name template on arbitrary text and host names: what a token produces never
// holds a character that file names cannot, and text without "&" is copied unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/logging.h"
#include "utils/conf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Template, a NUL, then the host.
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nul = in.find('\0');
    std::string templ = in.substr(0, nul);
    std::string host = nul == std::string::npos ? "" : in.substr(nul + 1);
    host = host.substr(0, host.find('\0'));
    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5;
    Filename *t = filename_from_utf8(templ.c_str());
    Filename *out = log_filename_expand(t, host.c_str(), 22, &tm);
    std::string got = out->utf8path;
    std::string tpl = t->utf8path;
    if (tpl.find('&') == std::string::npos)
        REQUIRE(got == tpl);
    filename_free(out);

    // The host alone: nothing unsafe survives.
    Filename *h = filename_from_utf8("&H");
    out = log_filename_expand(h, host.c_str(), 22, &tm);
    REQUIRE(std::strpbrk(out->utf8path, "<>:\"/\\|?*") == nullptr);
    filename_free(out);
    filename_free(h);
    filename_free(t);
    return 0;
}
