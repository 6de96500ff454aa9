/*
 * Creates and frees a record that owns its name, key blob and expression. All three start out
 * empty rather than null, so a new record can be read or freed straight away.
 */
#include "utils/host_ca_record.h"

#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

HostCARecord *host_ca_record_new()
{
    HostCARecord *hca = mem_new_array<HostCARecord>(1);
    hca->name = str_dup("");
    hca->ca_public_key = strbuf_new();
    hca->validity_expression = str_dup("");
    hca->permit_rsa_sha1 = false;
    hca->permit_rsa_sha256 = true;
    hca->permit_rsa_sha512 = true;
    return hca;
}

void host_ca_record_free(HostCARecord *hca)
{
    mem_free(hca->name);
    mem_free(hca->validity_expression);
    strbuf_free(hca->ca_public_key);
    mem_free(hca);
}
