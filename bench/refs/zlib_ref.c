/* The zlib library's figures for the compression benchmarks: inflating the packets of
 * termlog.z (one stream, a sync flush per packet) and the size of termlog.txt compressed at
 * level 6 with fixed codes and a partial flush per 16 KiB packet.
 * Usage: zlib_ref DIR FIGURE...  (prints one JSON line per figure) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#define PACKET 16384
#define OUT_ROOM 262144

/* Returns the whole file in a block the caller frees; failure to open or read it ends the program. */
static unsigned char *read_file(const char *dir, const char *name, size_t *len)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(1);
    }
    fseek(f, 0, SEEK_END);
    *len = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    /* malloc(0) may return null, so an empty file still gets one byte. */
    unsigned char *buf = malloc(*len ? *len : 1);
    if (fread(buf, 1, *len, f) != *len) {
        perror(path);
        exit(1);
    }
    fclose(f);
    return buf;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static unsigned long be32(const unsigned char *p)
{
    /* Widening before the shift matters: a byte of 0x80 or more shifted by 24 as an int would
       overflow. */
    return ((unsigned long)p[0] << 24) | ((unsigned long)p[1] << 16) | ((unsigned long)p[2] << 8) | p[3];
}

static void inflate_figure(const char *dir)
{
    size_t len;
    unsigned char *z = read_file(dir, "termlog.z", &len);
    unsigned char *out = malloc(OUT_ROOM);
    double start = now(), elapsed;
    unsigned long long raw_total = 0;
    /* Whole passes repeat until at least a second has gone by; setting up and ending the stream
       count too. */
    do {
        z_stream s;
        memset(&s, 0, sizeof(s));
        if (inflateInit(&s) != Z_OK)
            exit(1);
        for (size_t pos = 0; pos + 8 <= len;) {
            unsigned long raw = be32(z + pos), clen = be32(z + pos + 4);
            s.next_in = z + pos + 8;
            s.avail_in = (uInt)clen;
            /* Each packet overwrites the last one's output, which works because inflate keeps its
               own window for back-references. */
            s.next_out = out;
            s.avail_out = OUT_ROOM;
            int r = inflate(&s, Z_SYNC_FLUSH);
            /* Z_BUF_ERROR only says no further progress was possible, so the deciding test is that
               the input is used up and the output is exactly raw bytes long. */
            if ((r != Z_OK && r != Z_BUF_ERROR) || s.avail_in != 0 || OUT_ROOM - s.avail_out != raw) {
                fprintf(stderr, "zlib_ref: inflate failed\n");
                exit(1);
            }
            raw_total += raw;
            pos += 8 + clen;
        }
        inflateEnd(&s);
        elapsed = now() - start;
    } while (elapsed < 1.0);
    printf("{\"name\": \"inflate_termlog/ref\", \"bytes_per_second\": %.0f, \"label\": \"zlib %s inflate\"}\n",
           raw_total / elapsed, zlibVersion());
    free(out);
    free(z);
}

static void deflate_figure(const char *dir)
{
    size_t len;
    unsigned char *txt = read_file(dir, "termlog.txt", &len);
    unsigned char *out = malloc(OUT_ROOM);
    z_stream s;
    memset(&s, 0, sizeof(s));
    /* Window bits 15 give a 32 KiB window with a zlib header, 8 is the default memory level, and
       Z_FIXED rules out dynamic Huffman codes. */
    if (deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_FIXED) != Z_OK)
        exit(1);
    unsigned long long total = 0;
    for (size_t pos = 0; pos < len; pos += PACKET) {
        size_t n = len - pos < PACKET ? len - pos : PACKET;
        s.next_in = txt + pos;
        s.avail_in = (uInt)n;
        /* A full output buffer may mean more is pending, so deflate is called again until it
           leaves room. */
        do {
            s.next_out = out;
            s.avail_out = OUT_ROOM;
            /* A repeat call with nothing left to flush returns Z_BUF_ERROR, which is harmless, so
               only Z_STREAM_ERROR ends the program. */
            if (deflate(&s, Z_PARTIAL_FLUSH) == Z_STREAM_ERROR)
                exit(1);
            total += OUT_ROOM - s.avail_out;
        } while (s.avail_out == 0);
    }
    /* No Z_FINISH is sent, so total leaves out a final block and checksum. */
    deflateEnd(&s);
    printf("{\"name\": \"deflate_size_termlog/ref\", \"bytes\": %llu, \"label\": \"zlib %s level 6 fixed\"}\n",
           total, zlibVersion());
    free(out);
    free(txt);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    /* Figures run in the order given; a name that matches neither is passed over. */
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "inflate_termlog"))
            inflate_figure(argv[1]);
        else if (!strcmp(argv[i], "deflate_size_termlog"))
            deflate_figure(argv[1]);
    }
    return 0;
}
