/*
 * Turns the serial settings into control-block fields, logging each accepted value, and builds the
 * path used to open the device. The fields are filled in order and the first bad setting stops the
 * work with an error text, so the caller should apply the line only after a null result.
 */
#include "backends/serial_config.h"

#include <cstring>

#include "logging/logging.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// The attribute names argument 2 as the format and 3 as its first value, which lets the compiler
// check the calls.
void logf(LogContext *logctx, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void logf(LogContext *logctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    log_event(logctx, msg);
    mem_free(msg);
}

}  // namespace

char *serial_line_configure(const Conf *conf, SerialLineSettings *line, LogContext *logctx)
{
    // Binary mode, DTR and RTS on; no handshakes, no XON/XOFF, no character replacement.
    line->flags = (line->flags & 0xFFFF9013u) | 0x1011u;

    line->baud = static_cast<uint32_t>(conf_get_int(conf, CONF_SerialSpeed));
    logf(logctx, "Configuring baud rate %lu", static_cast<unsigned long>(line->baud));
    line->byte_size = static_cast<uint8_t>(conf_get_int(conf, CONF_SerialDataBits));
    logf(logctx, "Configuring %u data bits", static_cast<unsigned>(line->byte_size));

    const char *stop;
    // The setting counts half bits, so 3 means 1.5 stop bits.
    switch (conf_get_int(conf, CONF_SerialStopHalfbits)) {
    case 2: line->stop_bits = 0; stop = "1 stop bit"; break;
    case 3: line->stop_bits = 1; stop = "1.5 stop bits"; break;
    case 4: line->stop_bits = 2; stop = "2 stop bits"; break;
    default: return str_dup("Invalid number of stop bits (need 1, 1.5 or 2)");
    }
    logf(logctx, "Configuring %s", stop);

    static const char *const parities[] = {"no", "odd", "even", "mark", "space"};
    int parity = conf_get_int(conf, CONF_SerialParity);
    // This range check also guards the index into parities below.
    if (parity < 0 || parity > 4)
        return str_printf("Invalid serial parity setting %d", parity);
    line->parity = static_cast<uint8_t>(parity);
    logf(logctx, "Configuring %s parity", parities[parity]);

    const char *flow;
    switch (conf_get_int(conf, CONF_SerialFlowControl)) {
    case 0: flow = "no"; break;
    case 1: line->flags |= 0x300u; flow = "XON/XOFF"; break;
    // From a base of 0x1011 this gives 0x2015. The 0x1000 bit has to be cleared because it shares
    // a two-bit field with 0x2000, and both together would select another mode.
    case 2: line->flags = (line->flags & ~0x1000u) | 0x2004u; flow = "RTS/CTS"; break;
    // From the same base this gives 0x1029, with 0x10 replaced by 0x20 in the DTR field.
    case 3: line->flags = (line->flags & ~0x10u) | 0x28u; flow = "DSR/DTR"; break;
    default:
        return str_printf("Invalid serial flow control setting %d",
                          conf_get_int(conf, CONF_SerialFlowControl));
    }
    logf(logctx, "Configuring %s flow control", flow);
    return nullptr;
}

// "COM3" becomes "\\.\COM3", the form that also reaches ports above COM9. The result is a new
// string in either case.
char *serial_device_path(const char *line)
{
    if (std::strchr(line, '\\'))
        return str_dup(line);
    return str_concat("\\\\.\\", line, nullptr);
}
