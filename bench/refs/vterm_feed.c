/* Feeds a file of terminal output, over and over, to an 80x24 libvterm screen that keeps 2000
 * lines of scrollback, and prints the rate in CPU time as a JSON line for tools/bench.
 * Usage: vterm_feed NAME FILE SECONDS LABEL */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vterm.h>

enum { ROWS = 24, COLS = 80, SAVED = 2000 };

static VTermScreenCell saved[SAVED][COLS];
static int saved_next;

static int pushline(int cols, const VTermScreenCell *cells, void *user)
{
    (void)user;
    if (cols > COLS)
        cols = COLS;
    memcpy(saved[saved_next], cells, cols * sizeof(*cells));
    saved_next = (saved_next + 1) % SAVED;
    return 1;
}

static double cpu_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    FILE *f = fopen(argv[2], "rb");
    if (!f)
        return 1;
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc(len);
    if (!data || fread(data, 1, len, f) != (size_t)len)
        return 1;
    fclose(f);
    double min_seconds = atof(argv[3]);

    VTerm *vt = vterm_new(ROWS, COLS);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    static VTermScreenCallbacks callbacks;
    callbacks.sb_pushline = pushline;
    vterm_screen_set_callbacks(screen, &callbacks, NULL);
    vterm_screen_reset(screen, 1);

    double fed = 0;
    double start = cpu_seconds(), now;
    do {
        size_t done = vterm_input_write(vt, data, len);
        if (done != (size_t)len)
            return 1;
        fed += len;
        now = cpu_seconds();
    } while (now - start < min_seconds);
    vterm_free(vt);
    printf("{\"name\": \"%s/ref\", \"bytes_per_second\": %.0f, \"label\": \"%s\"}\n", argv[1],
           fed / (now - start), argv[4]);
    return 0;
}
