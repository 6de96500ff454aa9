/*
 * Runs print jobs and printer listings against a fake spooler and checks which calls were made, in
 * what order and with what sizes. The code under test reaches the fake through a table of function
 * pointers; each step logs itself before it decides whether to fail, so a failed step shows in the
 * log too. A job has to go through open, document, page and write, and then undo them in reverse.
 * The listing tests look mainly at the buffer sizes asked for.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/printing.h"

namespace {

// A spooler that records its calls and may fail any of them or take fewer bytes than given.
struct FakeSpooler {
    // Must stay first: of() casts a Spooler pointer back to the whole fake.
    Spooler sp;
    std::vector<std::string> calls;
    std::string written;
    // Matched against the name passed to call(), or against the plain step name for "open" and
    // "doc".
    std::string fail;          // the call that fails
    uint32_t short_by = 0;     // a write takes this many bytes fewer
    std::vector<std::string> names;
    int level_seen = 0;
    uint32_t last_size = 0;
    std::vector<uint32_t> sizes;

    static FakeSpooler *of(Spooler *s) { return reinterpret_cast<FakeSpooler *>(s); }
    bool call(const char *name)
    {
        calls.push_back(name);
        return fail != name;
    }
    static bool venum(Spooler *s, int level, void *buf, uint32_t size, uint32_t *needed,
                      uint32_t *returned, bool *insufficient)
    {
        FakeSpooler *f = of(s);
        f->level_seen = level;
        f->sizes.push_back(size);
        // The size of one entry depends on the level, so 30 printers need 720 bytes at level 4 and
        // 960 at level 5.
        uint32_t stride = level == 4 ? 24 : 32;
        uint32_t want = static_cast<uint32_t>(f->names.size()) * stride;
        *needed = want;
        *insufficient = false;
        if (!f->call("enum"))
            return false;
        // Too small a buffer is told apart from a real failure by the flag, with the size needed
        // already stored for the next try.
        if (want > size) {
            *insufficient = true;
            return false;
        }
        std::memset(buf, 0, size);
        for (size_t i = 0; i < f->names.size(); i++) {
            const char *n = f->names[i].c_str();
            // Each entry starts with its name pointer. The pointer leads into names itself, so the
            // fake has to outlive the list and names must not change meanwhile.
            std::memcpy(static_cast<unsigned char *>(buf) + i * stride, &n, sizeof(n));
        }
        *returned = static_cast<uint32_t>(f->names.size());
        return true;
    }
    static bool vopen(Spooler *s, const char *name, void **h)
    {
        *h = s;
        // The log entry carries the printer name, as in "open lp0", so it cannot equal "open"; the
        // failure needs its own comparison.
        return of(s)->call((std::string("open ") + name).c_str()) && of(s)->fail != "open";
    }
    static bool vdoc(Spooler *s, void *, const char *doc, const char *type)
    {
        return of(s)->call((std::string("doc ") + doc + " " + type).c_str()) && of(s)->fail != "doc";
    }
    static bool vpage(Spooler *s, void *) { return of(s)->call("page"); }
    static bool vwrite(Spooler *s, void *, const void *d, uint32_t len, uint32_t *w)
    {
        FakeSpooler *f = of(s);
        if (!f->call("write"))
            return false;
        // Stops at 0 instead of wrapping when fewer bytes are offered than short_by.
        uint32_t n = len > f->short_by ? len - f->short_by : 0;
        f->written.append(static_cast<const char *>(d), n);
        *w = n;
        // A short write still reports success, as the spooler may, so the caller has to compare
        // the count.
        return true;
    }
    static bool vendpage(Spooler *s, void *) { return of(s)->call("endpage"); }
    static bool venddoc(Spooler *s, void *) { return of(s)->call("enddoc"); }
    static bool vclose(Spooler *s, void *) { return of(s)->call("close"); }
    FakeSpooler()
    {
        static const SpoolerVtable vt = {
    .enum_printers = venum,
    .open = vopen,
    .start_doc = vdoc,
    .start_page = vpage,
    .write = vwrite,
    .end_page = vendpage,
    .end_doc = venddoc,
    .close = vclose,
};
        sp.vt = &vt;
    }
};

using Calls = std::vector<std::string>;

TEST(PrintJob, RawDocumentOnOnePage)
{
    FakeSpooler f;
    PrinterJob *job = spooler_start_job(&f.sp, "lp0");
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(spooler_job_data(job, "\x1b(0abc\r\n", 8));
    // Empty data succeeds without a call to the spooler: the log below holds a single "write".
    EXPECT_TRUE(spooler_job_data(job, "", 0));
    spooler_finish_job(job);
    EXPECT_EQ(f.written, "\x1b(0abc\r\n");
    EXPECT_EQ(f.calls, (Calls{"open lp0", "doc Vantu remote printer output RAW", "page", "write",
                              "endpage", "enddoc", "close"}));
}

TEST(PrintJob, ShortWriteIsAnError)
{
    FakeSpooler f;
    f.short_by = 1;
    PrinterJob *job = spooler_start_job(&f.sp, "lp0");
    ASSERT_NE(job, nullptr);
    // Three of the four bytes were taken.
    EXPECT_FALSE(spooler_job_data(job, "abcd", 4));
    // The job takes nothing more once it fell short.
    f.short_by = 0;
    // The spooler would now accept everything, so this failure comes from the job's own memory of
    // the short write.
    EXPECT_FALSE(spooler_job_data(job, "efgh", 4));
    // No "efgh" here: the second call did not reach the spooler.
    EXPECT_EQ(f.written, "abc");
    spooler_finish_job(job);

    FakeSpooler g;
    g.fail = "write";
    job = spooler_start_job(&g.sp, "lp0");
    EXPECT_FALSE(spooler_job_data(job, "x", 1));
    spooler_finish_job(job);
    EXPECT_FALSE(spooler_job_data(nullptr, "x", 1));
}

TEST(PrintJob, StartFailures)
{
    struct {
        const char *fail;
        // Only the steps that succeeded are undone. When the page fails, the document and the
        // printer are closed, but there is no "endpage".
        Calls calls;
    } cases[] = {
        {"open", {"open lp0"}},
        {"doc", {"open lp0", "doc Vantu remote printer output RAW", "close"}},
        {"page", {"open lp0", "doc Vantu remote printer output RAW", "page", "enddoc", "close"}},
    };
    for (auto &c : cases) {
        FakeSpooler f;
        f.fail = c.fail;
        EXPECT_EQ(spooler_start_job(&f.sp, "lp0"), nullptr) << c.fail;
        EXPECT_EQ(f.calls, c.calls) << c.fail;
    }
    // A null spooler gives no job, and finishing a null job does nothing, so callers need no check
    // of their own.
    EXPECT_EQ(spooler_start_job(nullptr, "lp0"), nullptr);
    spooler_finish_job(nullptr);
}

TEST(PrinterList, GrowsToTheAskedSize)
{
    for (bool nt : {true, false}) {
        FakeSpooler f;
        for (int i = 0; i < 30; i++)
            f.names.push_back("printer " + std::to_string(i));
        // Starts at a value no listing gives, so the count must have been written.
        int count = -1;
        PrinterEnum *pe = spooler_start_enum(&f.sp, nt, &count);
        ASSERT_NE(pe, nullptr);
        EXPECT_EQ(f.level_seen, nt ? 4 : 5);
        // The first try uses 512 bytes, the second exactly what the spooler said it needs.
        EXPECT_EQ(f.sizes, (std::vector<uint32_t>{512, static_cast<uint32_t>(30 * (nt ? 24 : 32))}));
        EXPECT_EQ(count, 30);
        EXPECT_STREQ(spooler_enum_get_name(pe, 0), "printer 0");
        EXPECT_STREQ(spooler_enum_get_name(pe, 29), "printer 29");
        // Valid indexes run from 0 to 29; both ends beyond that give null.
        EXPECT_EQ(spooler_enum_get_name(pe, 30), nullptr);
        EXPECT_EQ(spooler_enum_get_name(pe, -1), nullptr);
        spooler_finish_enum(pe);
    }
}

TEST(PrinterList, FailuresGiveNoList)
{
    FakeSpooler f;
    f.names = {"a"};
    f.fail = "enum";
    int count = -1;
    EXPECT_EQ(spooler_start_enum(&f.sp, true, &count), nullptr);
    // A failed listing still writes the count, as 0.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(spooler_start_enum(nullptr, true, &count), nullptr);
    EXPECT_EQ(spooler_enum_get_name(nullptr, 0), nullptr);
    spooler_finish_enum(nullptr);

    // A small list fits the first buffer; it is asked for again at the least size.
    FakeSpooler g;
    g.names = {"only"};
    PrinterEnum *pe = spooler_start_enum(&g.sp, true, &count);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(count, 1);
    // One entry takes 24 bytes, well under the 512 of the first try, so the size is not reduced to
    // fit.
    EXPECT_EQ(g.sizes, (std::vector<uint32_t>{512, 512}));
    spooler_finish_enum(pe);
}

}  // namespace
