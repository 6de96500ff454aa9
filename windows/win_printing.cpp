// The system's print spooler, bound at run time, behind the spooler table of printing.h.
#include <winsock2.h>
#include <windows.h>

#include <winspool.h>

#include "windows/win_printing.h"
#include "windows/winsys.h"

namespace {

// Adapts the Windows print spooler to the program's Spooler table and offers the terminal its
// printing and caret services. printing_init fills this table of function pointers from the
// spooler library on first use and returns the one shared Spooler, or null. The printer_ functions
// pass that object to the general spooler code, which calls back through the win_ functions here.
// The terminal reaches the same jobs through the TermPlatform table at the end.
struct SpoolerApis {
    BOOL(WINAPI *EnumPrintersA)(DWORD, LPSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
    BOOL(WINAPI *OpenPrinterA)(LPSTR, LPHANDLE, LPPRINTER_DEFAULTSA);
    BOOL(WINAPI *ClosePrinter)(HANDLE);
    DWORD(WINAPI *StartDocPrinterA)(HANDLE, DWORD, LPBYTE);
    BOOL(WINAPI *EndDocPrinter)(HANDLE);
    BOOL(WINAPI *StartPagePrinter)(HANDLE);
    BOOL(WINAPI *EndPagePrinter)(HANDLE);
    BOOL(WINAPI *WritePrinter)(HANDLE, LPVOID, DWORD, LPDWORD);
};

SpoolerApis apis;

// Derives the pointer type from the slot, so an entry's signature is written only once, in the
// struct. False means the library lacks the function.
template <class F>
bool bind(HMODULE lib, const char *name, F *slot)
{
    *slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
    return *slot != nullptr;
}

// Tells a buffer that is too small apart from other failures, so the caller can allocate the
// needed bytes and ask again. A first call with size 0 can be used to learn the size.
bool win_enum(Spooler *, int level, void *buf, uint32_t size, uint32_t *needed, uint32_t *returned,
              bool *insufficient)
{
    DWORD n = 0, r = 0;
    BOOL ok = apis.EnumPrintersA(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr,
                                 static_cast<DWORD>(level), static_cast<LPBYTE>(buf), size, &n, &r);
    *needed = n;
    *returned = r;
    *insufficient = !ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    return ok;
}

bool win_open(Spooler *, const char *name, void **handle)
{
    HANDLE h = nullptr;
    // On failure the caller's handle is left untouched.
    if (!apis.OpenPrinterA(const_cast<LPSTR>(name), &h, nullptr))
        return false;
    *handle = h;
    return true;
}

bool win_start_doc(Spooler *, void *handle, const char *doc_name, const char *datatype)
{
    // The 1 passed below says which structure this is, so the two must agree. A null output file
    // sends the document to the printer and not to a file.
    DOC_INFO_1A info;
    info.pDocName = const_cast<LPSTR>(doc_name);
    info.pOutputFile = nullptr;
    info.pDatatype = const_cast<LPSTR>(datatype);
    // The spooler returns a job number, and zero means failure.
    return apis.StartDocPrinterA(handle, 1, reinterpret_cast<LPBYTE>(&info)) != 0;
}

bool win_start_page(Spooler *, void *handle) { return apis.StartPagePrinter(handle); }

bool win_write(Spooler *, void *handle, const void *data, uint32_t len, uint32_t *written)
{
    DWORD w = 0;
    BOOL ok = apis.WritePrinter(handle, const_cast<void *>(data), len, &w);
    *written = w;
    return ok;
}

bool win_end_page(Spooler *, void *handle) { return apis.EndPagePrinter(handle); }
bool win_end_doc(Spooler *, void *handle) { return apis.EndDocPrinter(handle); }
bool win_close(Spooler *, void *handle) { return apis.ClosePrinter(handle); }

const SpoolerVtable win_spooler_vt = {
    .enum_printers = win_enum,
    .open = win_open,
    .start_doc = win_start_doc,
    .start_page = win_start_page,
    .write = win_write,
    .end_page = win_end_page,
    .end_doc = win_end_doc,
    .close = win_close,
};
// Holds no state of its own; the functions above ignore it and work on the printer handle, so one
// object serves all jobs.
Spooler win_spooler = {&win_spooler_vt};

}  // namespace

Spooler *printing_init()
{
    // Tried once, and the outcome is kept for the life of the process. One missing function is
    // enough to give null, so a partly filled table is never handed out.
    static bool tried, ok;
    if (!tried) {
        tried = true;
        HMODULE lib = load_system_dll("winspool.drv");
        load_system_dll("spoolss.dll");
        ok = lib && bind(lib, "EnumPrintersA", &apis.EnumPrintersA) &&
             bind(lib, "OpenPrinterA", &apis.OpenPrinterA) &&
             bind(lib, "ClosePrinter", &apis.ClosePrinter) &&
             bind(lib, "StartDocPrinterA", &apis.StartDocPrinterA) &&
             bind(lib, "EndDocPrinter", &apis.EndDocPrinter) &&
             bind(lib, "StartPagePrinter", &apis.StartPagePrinter) &&
             bind(lib, "EndPagePrinter", &apis.EndPagePrinter) &&
             bind(lib, "WritePrinter", &apis.WritePrinter);
    }
    return ok ? &win_spooler : nullptr;
}

PrinterEnum *printer_start_enum(int *count)
{
    // Must come first, because os_platform is read in the next line.
    os_version_probe();
    return spooler_start_enum(printing_init(), os_platform == VER_PLATFORM_WIN32_NT, count);
}

const char *printer_enum_get_name(PrinterEnum *pe, int index)
{
    return spooler_enum_get_name(pe, index);
}

void printer_finish_enum(PrinterEnum *pe)
{
    spooler_finish_enum(pe);
}

PrinterJob *printer_start_job(const char *name)
{
    return spooler_start_job(printing_init(), name);
}

bool printer_job_data(PrinterJob *job, const void *data, size_t len)
{
    return spooler_job_data(job, data, len);
}

void printer_finish_job(PrinterJob *job)
{
    spooler_finish_job(job);
}

namespace {

// The terminal sees the job only as an untyped pointer; the write and close functions below cast
// it back to PrinterJob.
void *platform_printer_open(TermPlatform *, const char *name)
{
    return printer_start_job(name);
}

void platform_printer_write(TermPlatform *, void *job, const void *data, size_t len)
{
    printer_job_data(static_cast<PrinterJob *>(job), data, len);
}

void platform_printer_close(TermPlatform *, void *job)
{
    printer_finish_job(static_cast<PrinterJob *>(job));
}

int platform_caret_blink_time(TermPlatform *)
{
    UINT t = GetCaretBlinkTime();
    // INFINITE means the user has turned blinking off. It is reported as 0, since the cast would
    // otherwise make it -1; an ordinary value such as 530 milliseconds passes unchanged.
    return t == INFINITE ? 0 : static_cast<int>(t);
}

const TermPlatformVtable win_platform_vt = {
    .printer_open = platform_printer_open,
    .printer_write = platform_printer_write,
    .printer_close = platform_printer_close,
    .caret_blink_time = platform_caret_blink_time,
};
TermPlatform win_platform = {&win_platform_vt};

}  // namespace

// Returns a static object, which the caller must not free.
TermPlatform *win_term_platform()
{
    return &win_platform;
}
