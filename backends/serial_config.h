// The serial line's settings, computed from the configuration into the fields of the
// platform's device control block (flag word as the platform lays out its bit fields).
#pragma once

#include <cstdint>

struct Conf;
struct LogContext;

struct SerialLineSettings {
    uint32_t flags;     // the control block's flag word
    uint32_t baud;
    uint8_t byte_size;
    uint8_t stop_bits;  // 0 one, 1 one and a half, 2 two
    uint8_t parity;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
};

// Fills line from the settings, starting from the flags it holds, and logs each step. Null,
// or a new error text when a setting cannot be used (line then holds part of the work).
char *serial_line_configure(const Conf *conf, SerialLineSettings *line, LogContext *logctx);

// The device path of a SerialLine value: "\\.\" and the name unless it holds a backslash.
char *serial_device_path(const char *line);
