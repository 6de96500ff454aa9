// Raw print jobs and the printer list over a table of spooler calls (the system's spooler in
// the Windows build, a fake in tests).
#pragma once

#include <cstddef>
#include <cstdint>

struct Spooler;
struct SpoolerVtable {
    // Fills at most size bytes with records at the level; *needed gets the size asked for,
    // *returned the record count. On failure *insufficient tells a lack of room from others.
    bool (*enum_printers)(Spooler *sp, int level, void *buf, uint32_t size, uint32_t *needed,
                          uint32_t *returned, bool *insufficient);
    bool (*open)(Spooler *sp, const char *name, void **handle);
    bool (*start_doc)(Spooler *sp, void *handle, const char *doc_name, const char *datatype);
    bool (*start_page)(Spooler *sp, void *handle);
    bool (*write)(Spooler *sp, void *handle, const void *data, uint32_t len, uint32_t *written);
    bool (*end_page)(Spooler *sp, void *handle);
    bool (*end_doc)(Spooler *sp, void *handle);
    bool (*close)(Spooler *sp, void *handle);
};
struct Spooler {
    const SpoolerVtable *vt;
};

struct PrinterEnum {
    int count;
    int level;   // 4 or 5
    unsigned char *buffer;
};

struct PrinterJob {
    Spooler *sp;
    void *handle;
    bool failed;  // a write failed or fell short: the rest of the job is discarded
};

PrinterEnum *spooler_start_enum(Spooler *sp, bool nt_family, int *count);
const char *spooler_enum_get_name(PrinterEnum *pe, int index);
void spooler_finish_enum(PrinterEnum *pe);

PrinterJob *spooler_start_job(Spooler *sp, const char *name);
// False when the spooler took fewer bytes than given (or failed); the job then takes no more.
bool spooler_job_data(PrinterJob *job, const void *data, size_t len);
void spooler_finish_job(PrinterJob *job);

// The system's spooler, bound once; null when it cannot be loaded (Windows build only).
Spooler *printing_init();
PrinterEnum *printer_start_enum(int *count);
const char *printer_enum_get_name(PrinterEnum *pe, int index);
void printer_finish_enum(PrinterEnum *pe);
PrinterJob *printer_start_job(const char *name);
bool printer_job_data(PrinterJob *job, const void *data, size_t len);
void printer_finish_job(PrinterJob *job);
