// Character set decoding: UTF-8 and a built-in single-byte table into UTF-16, each beside the C
// library's iconv on the same text.
#include <benchmark/benchmark.h>

#include <iconv.h>
#include <string>
#include <vector>

#include "utils/charset.h"
#include "utils/strbuf.h"

namespace {

constexpr size_t TEXT_BYTES = 1 << 20;

// Mixed text: ASCII, Cyrillic, CJK and an emoji, repeated to about 1 MiB of UTF-8.
const std::string &utf8_text()
{
    // Built on the first call and kept, so both UTF-8 benchmarks decode the same bytes and pay for
    // them before their timed loops.
    static std::string text = [] {
        const char *piece = "The quick brown fox \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                            "\xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80 jumps over the lazy dog.\r\n";
        std::string s;
        // Whole pieces are appended, so the text never ends inside a multibyte sequence and may
        // run slightly past TEXT_BYTES.
        while (s.size() < TEXT_BYTES)
            s += piece;
        return s;
    }();
    return text;
}

// Single-byte text in ISO-8859-5: ASCII and Cyrillic letters.
const std::string &latin_cyrillic_text()
{
    static std::string text = [] {
        std::string s;
        // An index divisible by 3 gives a byte from 0xB0 to 0xEF, the others a lowercase letter: 0
        // gives 0xB0, 1 gives 'b', 2 gives 'c', 3 gives 0xB3.
        for (size_t i = 0; s.size() < TEXT_BYTES; i++)
            s += static_cast<char>(i % 3 ? 'a' + i % 26 : 0xB0 + i % 64);
        return s;
    }();
    return text;
}

void iconv_decode(benchmark::State &state, const char *from, const std::string &text)
{
    iconv_t cd = iconv_open("UTF-16LE", from);
    // UTF-16 takes at most two bytes per input byte, reached by one-byte characters, so four per
    // byte is ample room.
    std::vector<char> out(text.size() * 4);
    for (auto _ : state) {
        // The null call returns the descriptor to its initial state, so a round inherits nothing
        // from the last.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv moves these pointers and lowers the counts as it goes, so they are set afresh each
        // round; the cast is there because its signature takes non-const input.
        char *ip = const_cast<char *>(text.data()), *op = out.data();
        size_t il = text.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(std::string("glibc iconv ") + from + " to UTF-16LE");
}

void utf8_decode_ours(benchmark::State &state)
{
    const std::string &text = utf8_text();
    std::vector<char16_t> out(text.size() + 2);
    for (auto _ : state) {
        ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
        size_t n = 0;
        // The return value counts the units written, so n is the next free slot; the four-byte
        // emoji adds 2.
        while (get_avail(&src) > 0)
            n += get_utf8_char_utf16(&src, out.data() + n);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(utf8_decode_ours)->Name("utf8_decode/ours");

void utf8_decode_ref(benchmark::State &state)
{
    iconv_decode(state, "UTF-8", utf8_text());
}
BENCHMARK(utf8_decode_ref)->Name("utf8_decode/ref");

void builtin_decode_ours(benchmark::State &state)
{
    const std::string &text = latin_cyrillic_text();
    int cp = codepage_from_name("ISO-8859-5");
    StrbufPtr buf(strbuf_new());
    for (auto _ : state) {
        // Without this the output of one round would pile up behind the last.
        strbuf_truncate(buf.get(), 0);
        codepage_decode_to_sink(&buf->sink, cp, text.data(), text.size());
        benchmark::DoNotOptimize(buf->u);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(builtin_decode_ours)->Name("builtin_decode/ours");

void builtin_decode_ref(benchmark::State &state)
{
    iconv_decode(state, "ISO-8859-5", latin_cyrillic_text());
}
BENCHMARK(builtin_decode_ref)->Name("builtin_decode/ref");

}  // namespace
BENCHMARK_MAIN();
