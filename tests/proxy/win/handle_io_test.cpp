/*
 * Runs the threaded pipe readers and writers of handle_io against real anonymous pipes. Helper
 * threads work the far end of a pipe where a test needs it, while callbacks run as the test pumps
 * the event loop and record what they see in a Reader or Writer reached through the handle's
 * private data. The tests cover throttling, freeing a record while its thread is busy or from its
 * own callback, and the order of queued data and end of file.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/proxy/win/net_test_util.h"
#include "windows/handle_io.h"

using namespace nettest;

namespace {

struct Reader {
    int reads = 0;
    size_t bytes = 0;
    bool eof = false;
    size_t backlog = 0;  // what on_read reports
    bool free_on_eof = false;
    HandleIO *h = nullptr;
};

// A length of zero means end of file. Otherwise the return value is the backlog the reader is told
// of, and one at HANDLE_BACKLOG_LIMIT makes it pause.
size_t reader_on_read(HandleIO *h, const void *, size_t len, int)
{
    Reader *r = static_cast<Reader *>(handle_get_privdata(h));
    if (len == 0) {
        r->eof = true;
        if (r->free_on_eof) {
            handle_free(h);  // at end of file the record goes at once
            r->h = nullptr;
        }
        return 0;
    }
    r->reads++;
    r->bytes += len;
    return r->backlog;
}

// Owns the write end and closes it when done, since the reader sees end of file only once that end
// is closed.
DWORD WINAPI write_100k(void *param)
{
    HANDLE w = static_cast<HANDLE>(param);
    static char block[1024];
    DWORD done;
    for (int i = 0; i < 100; i++)
        if (!WriteFile(w, block, sizeof block, &done, nullptr))
            break;
    CloseHandle(w);
    return 0;
}

TEST(HandleIOTest, ReaderPausesAtTheBacklogLimitUntilUnthrottled)
{
    loop_init();
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    HANDLE t = CreateThread(nullptr, 0, write_100k, w, 0, nullptr);
    Reader rd;
    rd.backlog = HANDLE_BACKLOG_LIMIT;  // the consumer is full
    rd.h = handle_input_new(r, reader_on_read, &rd, 0);
    pump(3000, [&] { return rd.reads > 0; });
    // The condition is never true, so this waits out the full 500 ms and gives an unwanted second
    // read time to show up.
    pump(500, [] { return false; });
    EXPECT_EQ(rd.reads, 1);  // one read of at most one buffer, then the reader waits
    EXPECT_LE(rd.bytes, 4096u);
    // Lowered before the reader is released, or the next on_read would report a full consumer and
    // stop it again.
    rd.backlog = HANDLE_BACKLOG_LIMIT - 1;
    handle_unthrottle(rd.h, HANDLE_BACKLOG_LIMIT - 1);
    EXPECT_TRUE(pump(10000, [&] { return rd.eof; }));
    EXPECT_EQ(rd.bytes, 100u * 1024);
    handle_free(rd.h);
    CloseHandle(r);
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
}

TEST(HandleIOTest, ReaderFreedWhileBusyIsDestroyedWhenItsThreadEnds)
{
    loop_init();
    // Lets records left by earlier tests finish first, as they would otherwise drop out of the
    // live count later and upset the comparison with before.
    pump(200, [] { return false; });
    int before = handle_io_live_count();
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    Reader rd;
    rd.h = handle_input_new(r, reader_on_read, &rd, 0);
    EXPECT_EQ(handle_io_live_count(), before + 1);
    handle_free(rd.h);  // the thread is inside ReadFile: the record becomes moribund
    CloseHandle(w);     // the read ends with end of file and the thread with it
    EXPECT_TRUE(pump(5000, [&] { return handle_io_live_count() == before; }))
        << "a reader freed while busy was never destroyed";
    EXPECT_FALSE(rd.eof);  // a moribund record reports nothing to its owner
    CloseHandle(r);
}

TEST(HandleIOTest, OwnerMayFreeTheReaderFromItsEndOfFileCallback)
{
    loop_init();
    pump(200, [] { return false; });
    int before = handle_io_live_count();
    // Repeated so that different timings between the reader thread and the loop get a chance to
    // occur.
    for (int i = 0; i < 20; i++) {
        HANDLE r, w;
        ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
        Reader rd;
        rd.free_on_eof = true;
        rd.h = handle_input_new(r, reader_on_read, &rd, 0);
        DWORD done;
        WriteFile(w, "x", 1, &done, nullptr);
        CloseHandle(w);
        EXPECT_TRUE(pump(5000, [&] { return rd.eof; }));
        EXPECT_EQ(rd.bytes, 1u);
        CloseHandle(r);
    }
    EXPECT_EQ(handle_io_live_count(), before);
}

struct Writer {
    int calls = 0;
    // Starts at a value other than zero, so the final check for 0 passes only if a write was
    // really reported.
    size_t last_backlog = 99;
    bool closed = false;
};

void writer_on_written(HandleIO *h, size_t backlog, int err, bool close)
{
    Writer *wr = static_cast<Writer *>(handle_get_privdata(h));
    EXPECT_EQ(err, 0);
    if (close) {
        wr->closed = true;
        return;
    }
    wr->calls++;
    wr->last_backlog = backlog;
}

// Returns the byte count as the thread's exit code, where the test picks it up with
// GetExitCodeThread.
DWORD WINAPI drain(void *param)
{
    HANDLE r = static_cast<HANDLE>(param);
    char buf[4096];
    DWORD got;
    static size_t total;
    total = 0;
    while (ReadFile(r, buf, sizeof buf, &got, nullptr) && got)
        total += got;
    return static_cast<DWORD>(total);
}

TEST(HandleIOTest, WriterSendsTheQueueThenHalfCloses)
{
    loop_init();
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    HANDLE t = CreateThread(nullptr, 0, drain, r, 0, nullptr);
    Writer wr;
    HandleIO *h = handle_output_new(w, writer_on_written, &wr, 0);
    std::string data = pattern(200000);
    handle_write(h, data.data(), data.size());
    // Queued right behind the data: the close notice may come only after all 200000 bytes have
    // been written.
    handle_write_eof(h);
    EXPECT_TRUE(pump(10000, [&] { return wr.closed; }));
    EXPECT_EQ(wr.last_backlog, 0u);
    // This must come before the wait, because drain keeps reading until the write end is closed.
    CloseHandle(w);  // the owner closes the handle on the half-close notice
    WaitForSingleObject(t, 5000);
    DWORD total = 0;
    GetExitCodeThread(t, &total);
    EXPECT_EQ(total, data.size());
    handle_free(h);
    CloseHandle(t);
    CloseHandle(r);
}

}  // namespace
