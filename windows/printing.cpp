// Raw print jobs and printer enumeration through a spooler table.
#include "windows/printing.h"

#include <cstring>

#include "utils/memory.h"

namespace {
const uint32_t first_size = 512;
}

// Asks for the list twice: once into a 512-byte buffer to learn the size, then into a fresh one of
// that size. The result belongs to the caller, who frees it with spooler_finish_enum; on failure
// the result is null and *count stays 0.
PrinterEnum *spooler_start_enum(Spooler *sp, bool nt_family, int *count)
{
    *count = 0;
    if (!sp)
        return nullptr;
    PrinterEnum *pe = mem_new_array<PrinterEnum>(1);
    pe->count = 0;
    pe->level = nt_family ? 4 : 5;
    uint32_t size = first_size;
    pe->buffer = mem_new_array<unsigned char>(size);
    uint32_t needed = 0, returned = 0;
    bool insufficient = false;
    bool ok = sp->vt->enum_printers(sp, pe->level, pe->buffer, size, &needed, &returned, &insufficient);
    if (ok || insufficient) {
        // A needed size below 512 is raised to 512. If the first call reports 2000, the second
        // buffer has 2000 bytes, and level 4 records of 24 bytes are then capped at 2000 / 24 =
        // 83.
        size = needed > first_size ? needed : first_size;
        mem_free(pe->buffer);
        pe->buffer = mem_new_array<unsigned char>(size);
        returned = 0;
        if (sp->vt->enum_printers(sp, pe->level, pe->buffer, size, &needed, &returned, &insufficient)) {
            uint32_t stride = pe->level == 4 ? 24 : 32;
            // Never more records than the buffer holds.
            if (returned > size / stride)
                returned = size / stride;
            pe->count = static_cast<int>(returned);
            *count = pe->count;
            return pe;
        }
    }
    spooler_finish_enum(pe);
    return nullptr;
}

// Each record begins with the name pointer, so the name is read at stride * index: record 2 at
// level 4 starts at byte 48. The strides must match those in spooler_start_enum. The text is not
// copied, and the pointer comes out of the buffer that spooler_finish_enum frees.
const char *spooler_enum_get_name(PrinterEnum *pe, int index)
{
    if (!pe || index < 0 || index >= pe->count)
        return nullptr;
    size_t stride = pe->level == 4 ? 24 : 32;
    const char *name;
    // The buffer is a plain byte array, so the pointer is copied out rather than read through a
    // cast.
    std::memcpy(&name, pe->buffer + stride * static_cast<size_t>(index), sizeof(name));
    return name;
}

void spooler_finish_enum(PrinterEnum *pe)
{
    if (!pe)
        return;
    mem_free(pe->buffer);
    mem_free(pe);
}

// Opens the printer, the document and the page in that order. A failed step undoes the earlier
// ones in reverse and gives null, so a job exists only with all three open.
PrinterJob *spooler_start_job(Spooler *sp, const char *name)
{
    if (!sp)
        return nullptr;
    void *handle = nullptr;
    if (!sp->vt->open(sp, name, &handle))
        return nullptr;
    if (sp->vt->start_doc(sp, handle, "Vantu remote printer output", "RAW")) {
        if (sp->vt->start_page(sp, handle)) {
            PrinterJob *job = mem_new_array<PrinterJob>(1);
            job->sp = sp;
            job->handle = handle;
            job->failed = false;
            return job;
        }
        sp->vt->end_doc(sp, handle);
    }
    sp->vt->close(sp, handle);
    return nullptr;
}

bool spooler_job_data(PrinterJob *job, const void *data, size_t len)
{
    if (!job)
        return false;
    if (job->failed)
        return false;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        // The write call takes a 32-bit length, so long data goes in pieces of at most 1 GiB:
        // 0x50000000 bytes become 0x40000000 and then 0x10000000.
        uint32_t chunk = len > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(len);
        uint32_t written = 0;
        if (!job->sp->vt->write(job->sp, job->handle, p, chunk, &written) || written != chunk) {
            job->failed = true;
            return false;
        }
        p += chunk;
        len -= chunk;
    }
    return true;
}

void spooler_finish_job(PrinterJob *job)
{
    if (!job)
        return;
    // Closing runs in the reverse order of opening, also for a job whose writes failed.
    job->sp->vt->end_page(job->sp, job->handle);
    job->sp->vt->end_doc(job->sp, job->handle);
    job->sp->vt->close(job->sp, job->handle);
    mem_free(job);
}
