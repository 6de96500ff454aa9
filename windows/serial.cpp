// The serial back end: a COM port through threaded handle I/O, with a 400 ms break.
#include <winsock2.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "backends/serial_config.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/timing.h"
#include "windows/handle_io.h"
#include "windows/winsys.h"

namespace {

// State of one serial session. The port is INVALID_HANDLE_VALUE whenever it is not open, and out
// and in are null without it; the other functions test these before use.
struct Serial {
    HANDLE port;
    HandleIO *out, *in;
    Seat *seat;
    LogContext *logctx;
    size_t bufsize;
    // The tick at which the current break ends, compared with the expiry passed to
    // serial_break_timer.
    uint32_t break_timer;
    bool break_in_progress;
    // Embedded, not pointed to: callers hold a pointer to this member and serial_of works back
    // from it to the whole struct.
    Backend backend;
};

const SessionSpecial serial_specials[] = {
    {"Break", SS_BRK, 0},
    {nullptr, SS_EXITMENU, 0},
};

Serial *serial_of(Backend *be) { return VT_CONTAINER_OF(be, Serial, backend); }

// The flag word of a control block: the 32 bits after DCBlength and BaudRate.
constexpr size_t DCB_FLAGS_OFFSET = 2 * sizeof(DWORD);

// Applies the line settings in conf to an open port. Returns null on success, otherwise an error
// text that the caller frees. It works on the port passed in, since serial_init calls it before
// serial->port is set.
char *serial_configure(Serial *serial, HANDLE port, const Conf *conf)
{
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first, so fields not set below keep the driver's values.
    if (!GetCommState(port, &dcb))
        return str_printf("Configuring serial port: %s", windows_error_text(GetLastError()));

    SerialLineSettings line = {};
    // The flags are bit-fields in the DCB, so they are copied out as one 32-bit word, changed by
    // serial_line_configure and copied back.
    std::memcpy(&line.flags, reinterpret_cast<char *>(&dcb) + DCB_FLAGS_OFFSET, 4);
    if (char *err = serial_line_configure(conf, &line, serial->logctx))
        return err;
    std::memcpy(reinterpret_cast<char *>(&dcb) + DCB_FLAGS_OFFSET, &line.flags, 4);
    dcb.BaudRate = line.baud;
    dcb.ByteSize = line.byte_size;
    dcb.StopBits = line.stop_bits;
    dcb.Parity = line.parity;
    if (!SetCommState(port, &dcb))
        return str_printf("Configuring serial port: %s", windows_error_text(GetLastError()));

    COMMTIMEOUTS timeouts = {};
    // A read ends once 1 ms passes between two bytes, so input is handed on soon after a burst
    // stops. The other timeouts stay 0, which sets no limit on the total time.
    timeouts.ReadIntervalTimeout = 1;
    if (!SetCommTimeouts(port, &timeouts))
        return str_printf("Configuring serial timeouts: %s", windows_error_text(GetLastError()));
    return nullptr;
}

// Closes whatever is open and marks it closed, so a second call does nothing. serial_fail and
// serial_free both rely on that.
void serial_terminate(Serial *serial)
{
    // The I/O handles work on the port, so they are freed before it is closed.
    if (serial->out) {
        handle_free(serial->out);
        serial->out = nullptr;
    }
    if (serial->in) {
        handle_free(serial->in);
        serial->in = nullptr;
    }
    if (serial->port != INVALID_HANDLE_VALUE) {
        // A break still running is ended here, while the port is open; its timer then finds
        // break_in_progress false and does nothing.
        if (serial->break_in_progress)
            ClearCommBreak(serial->port);
        serial->break_in_progress = false;
        CloseHandle(serial->port);
        serial->port = INVALID_HANDLE_VALUE;
    }
}

// The port is closed before the seat is told, so a seat that asks for the exit code at that moment
// gets INT_MAX and not -1.
void serial_fail(Serial *serial, const char *msg)
{
    serial_terminate(serial);
    seat_notify_remote_exit(serial->seat);
    log_event(serial->logctx, msg);
    seat_connection_fatalf(serial->seat, "%s", msg);
}

// An empty read counts as end of file and ends the session like an error. Otherwise the result is
// what seat_output returns for the data, and serial_unthrottle passes later backlog figures to the
// same input handle.
size_t serial_gotdata(HandleIO *h, const void *data, size_t len, int err)
{
    Serial *serial = static_cast<Serial *>(handle_get_privdata(h));
    if (err || len == 0) {
        serial_fail(serial, err ? "Error reading from serial device"
                                : "End of file reading from serial device");
        return 0;
    }
    return seat_output(serial->seat, false, data, len);
}

// Stores the new backlog and tells the seat about it. After an error the session is already torn
// down, so neither is done.
void serial_sentdata(HandleIO *h, size_t new_backlog, int err, bool)
{
    Serial *serial = static_cast<Serial *>(handle_get_privdata(h));
    if (err) {
        serial_fail(serial, "Error writing to serial device");
        return;
    }
    serial->bufsize = new_backlog;
    seat_sent(serial->seat, new_backlog);
}

void serial_free(Backend *be)
{
    Serial *serial = serial_of(be);
    serial_terminate(serial);
    // The timer holds a pointer to this struct, so it must be cancelled before the memory is
    // freed.
    expire_timer_context(serial);
    mem_free(serial);
}

// Opens and configures the port, then starts I/O on it. Returns null on success, otherwise an
// error text for the caller to free, with *out null and the session freed.
char *serial_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
                  Conf *conf, const char *, int, char **canonical_host, bool, bool)
{
    seat_set_trust_status(seat, false);
    Serial *serial = mem_new_array<Serial>(1);
    *serial = Serial{};
    // The zeroed struct would hold a null handle, which serial_terminate would take for an open
    // port. This must be set before any path reaches serial_free.
    serial->port = INVALID_HANDLE_VALUE;
    serial->seat = seat;
    serial->logctx = logctx;
    serial->backend.vt = vt;
    *out = &serial->backend;

    const char *line = conf_get_str(conf, CONF_SerialLine);
    char *msg = str_printf("Opening serial device %s", line);
    log_event(logctx, msg);
    mem_free(msg);

    char *path = serial_device_path(line);
    // Share mode 0 gives this session sole use of the port. Overlapped mode lets a read stay
    // pending while data is written.
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        // The message uses both path and the last error, so it is built before path is freed.
        char *err = str_printf("Opening '%s': %s", path, windows_error_text(GetLastError()));
        mem_free(path);
        serial_free(&serial->backend);
        *out = nullptr;
        return err;
    }
    mem_free(path);

    if (char *err = serial_configure(serial, port, conf)) {
        // The struct does not hold the port yet, so serial_free would not close it and it is
        // closed here. Once the assignment below is made, serial_terminate is the one to close it.
        CloseHandle(port);
        serial_free(&serial->backend);
        *out = nullptr;
        return err;
    }
    serial->port = port;
    serial->out = handle_output_new(port, serial_sentdata, serial, HIO_OVERLAPPED);
    serial->in = handle_input_new(port, serial_gotdata, serial,
                                  HIO_OVERLAPPED | HIO_IGNORE_EOF | HIO_UNIT_READS);

    *canonical_host = str_dup(line);
    seat_update_specials_menu(seat);
    return nullptr;
}

// Does nothing once the port is closed.
void serial_reconfig(Backend *be, Conf *conf)
{
    Serial *serial = serial_of(be);
    if (serial->port == INVALID_HANDLE_VALUE)
        return;
    // The session goes on with the old line settings; the user is told that they stay.
    if (char *err = serial_configure(serial, serial->port, conf)) {
        log_event(serial->logctx, err);
        seat_nonfatal(serial->seat, err);
        mem_free(err);
    }
}

// Data sent after the port has closed is dropped. Otherwise the backlog returned by handle_write
// is kept for serial_sendbuffer until serial_sentdata updates it.
void serial_send(Backend *be, const char *data, size_t len)
{
    Serial *serial = serial_of(be);
    if (!serial->out)
        return;
    serial->bufsize = handle_write(serial->out, data, len);
}

size_t serial_sendbuffer(Backend *be) { return serial_of(be)->bufsize; }
void serial_size(Backend *, int, int) {}

// Ends the break only if this is the latest timer. If a break starts at tick 1000 and another at
// 1200, the expiry at 1400 does not match the stored 1600 and is ignored, so the line stays in
// break until 1600.
void serial_break_timer(void *ctx, uint32_t expiry)
{
    Serial *serial = static_cast<Serial *>(ctx);
    if (!serial->break_in_progress || expiry != serial->break_timer)
        return;
    if (serial->port != INVALID_HANDLE_VALUE)
        ClearCommBreak(serial->port);
    serial->break_in_progress = false;
    log_event(serial->logctx, "Finished serial break");
}

// Handles only the break code and ignores others, as well as requests on a closed port.
void serial_special(Backend *be, int code, int)
{
    Serial *serial = serial_of(be);
    if (code != SS_BRK || serial->port == INVALID_HANDLE_VALUE)
        return;
    log_event(serial->logctx, "Starting serial break at user request");
    SetCommBreak(serial->port);
    // The break has no length of its own: SetCommBreak holds the line until ClearCommBreak, which
    // comes from the timer 400 ms later or from serial_terminate.
    serial->break_timer = schedule_timer(400, serial_break_timer, serial);
    serial->break_in_progress = true;
}

const SessionSpecial *serial_get_specials(Backend *) { return serial_specials; }
bool serial_connected(Backend *) { return true; }

// A serial line has no exit status, so -1 stands for a session still open and INT_MAX for one
// whose port is closed.
int serial_exitcode(Backend *be)
{
    return serial_of(be)->port != INVALID_HANDLE_VALUE ? -1 : INT_MAX;
}

bool serial_sendok(Backend *) { return true; }
bool serial_ldisc_option_state(Backend *, int) { return false; }
void serial_provide_ldisc(Backend *, Ldisc *) {}

// The input handle is null after a failure, and a late call from the seat is then ignored.
void serial_unthrottle(Backend *be, size_t backlog)
{
    Serial *serial = serial_of(be);
    if (serial->in)
        handle_unthrottle(serial->in, backlog);
}

int serial_cfg_info(Backend *) { return 0; }

}  // namespace

// The functions above are local to this file and are reached only through this table. Designated
// initialisers in C++ must follow the order in which BackendVtable declares its members.
const BackendVtable serial_backend = {
    .init = serial_init,
    .free = serial_free,
    .reconfig = serial_reconfig,
    .send = serial_send,
    .sendbuffer = serial_sendbuffer,
    .size = serial_size,
    .special = serial_special,
    .get_specials = serial_get_specials,
    .connected = serial_connected,
    .exitcode = serial_exitcode,
    .sendok = serial_sendok,
    .ldisc_option_state = serial_ldisc_option_state,
    .provide_ldisc = serial_provide_ldisc,
    .unthrottle = serial_unthrottle,
    .cfg_info = serial_cfg_info,
    BACKEND_INFO_DATA(backend_info_serial),
};
