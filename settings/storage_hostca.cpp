// Trusted host certification authorities: one section "SSH Host CA " + escaped name each.
#include <cstdlib>
#include <cstring>

#include "settings/ini.h"
#include "settings/ini_escape.h"
#include "settings/storage.h"
#include "utils/base64.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/percent.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// A cursor over the sections of one document, which stays open from enum_host_ca_start to
// enum_host_ca_finish; pos is the index of the next section to look at.
struct HostCAEnum {
    IniDocument *doc;
    int pos;
};

namespace {

// Loading, saving and deleting all build the section name here, so the same record name leads to
// the same section. The caller frees the result.
char *ca_section_name(const char *name)
{
    strbuf *sb = strbuf_new();
    put_data(sb, HOST_CA_SECTION_PREFIX, std::strlen(HOST_CA_SECTION_PREFIX));
    ini_key_escape(name, sb);
    return strbuf_release_text(sb);
}

// Ignores the case of ASCII letters and asks for at least one character after the prefix, so a
// section named by the bare prefix is not listed.
bool has_ca_prefix(const char *s)
{
    size_t n = std::strlen(HOST_CA_SECTION_PREFIX);
    if (std::strlen(s) < n + 1)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        unsigned char b = static_cast<unsigned char>(HOST_CA_SECTION_PREFIX[i]);
        // Folds only A to Z, independent of the locale: 'S' (83) becomes 115 and so equals 's'.
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b))
            return false;
    }
    return true;
}

}  // namespace

HostCAEnum *enum_host_ca_start()
{
    HostCAEnum *e = mem_new_array<HostCAEnum>(1);
    e->doc = ini_open(false);
    e->pos = 0;
    return e;
}

bool enum_host_ca_next(HostCAEnum *e, strbuf *out)
{
    for (;;) {
        const char *name = ini_section_name_at(e->doc, e->pos);
        if (!name)
            return false;
        // Moves on before the test, so that the next call resumes after the section just returned.
        e->pos++;
        if (has_ca_prefix(name)) {
            ini_section_name_unescape(name + std::strlen(HOST_CA_SECTION_PREFIX), out);
            return true;
        }
    }
}

void enum_host_ca_finish(HostCAEnum *e)
{
    if (!e)
        return;
    ini_close(e->doc);
    mem_free(e);
}

// Returns a new record that the caller owns, or null when the name has no section. Keys missing
// from the section leave the fields as host_ca_record_new set them.
HostCARecord *host_ca_load(const char *name)
{
    char *section = ca_section_name(name);
    IniDocument *doc = ini_open(false);
    HostCARecord *hca = nullptr;
    if (ini_has_section(doc, section)) {
        hca = host_ca_record_new();
        // What the new record already holds is released before a field is replaced; the key and
        // the validity expression below follow the same rule.
        mem_free(hca->name);
        hca->name = str_dup(name);
        if (const char *v = ini_get(doc, section, "PublicKey")) {
            strbuf_free(hca->ca_public_key);
            hca->ca_public_key = base64_decode_strbuf(ptrlen_of(v));
        }
        if (const char *v = ini_get(doc, section, "Validity")) {
            strbuf *dec = percent_decode_strbuf(ptrlen_of(v));
            mem_free(hca->validity_expression);
            hca->validity_expression = strbuf_release_text(dec);
        }
        static const char *const keys[3] = {"PermitRSASHA1", "PermitRSASHA256", "PermitRSASHA512"};
        bool *flags[3] = {&hca->permit_rsa_sha1, &hca->permit_rsa_sha256, &hca->permit_rsa_sha512};
        for (int i = 0; i < 3; i++) {
            // Numbers other than 0 count as true, so "1" permits the algorithm while "0" or a text
            // without digits does not.
            if (const char *v = ini_get(doc, section, keys[i]))
                *flags[i] = std::atoi(v) != 0;
        }
    }
    ini_close(doc);
    mem_free(section);
    return hca;
}

// Returns null on success, otherwise a new error text that the caller frees. The record stays the
// caller's and must have a public key, which is asserted.
char *host_ca_save(HostCARecord *hca)
{
    if (!hca->name || !*hca->name)
        return str_dup("CA record must have a name");
    VT_ASSERT(hca->ca_public_key);
    char *section = ca_section_name(hca->name);
    IniDocument *doc = ini_open(true);
    // Drops the pairs of an earlier record of this name, so that none of them survives beside the
    // new ones.
    ini_clear_section(doc, section, true);
    strbuf *key = base64_encode_strbuf(ptrlen_of(hca->ca_public_key), 0);
    ini_set(doc, section, "PublicKey", key->s);
    strbuf_free(key);
    // A null expression is stored like an empty one; the file does not tell them apart.
    const char *expr = hca->validity_expression ? hca->validity_expression : "";
    strbuf *validity = percent_encode_strbuf(ptrlen_of(expr), nullptr);
    ini_set(doc, section, "Validity", validity->s);
    strbuf_free(validity);
    ini_set(doc, section, "PermitRSASHA1", hca->permit_rsa_sha1 ? "1" : "0");
    ini_set(doc, section, "PermitRSASHA256", hca->permit_rsa_sha256 ? "1" : "0");
    ini_set(doc, section, "PermitRSASHA512", hca->permit_rsa_sha512 ? "1" : "0");
    char *err = ini_save(doc) ? nullptr : settings_file_error_text();
    ini_close(doc);
    mem_free(section);
    return err;
}

// Returns null on success or a new error text, as host_ca_save does. The change reaches the file
// only through ini_save.
char *host_ca_delete(const char *name)
{
    char *section = ca_section_name(name);
    IniDocument *doc = ini_open(true);
    ini_clear_section(doc, section, false);
    char *err = ini_save(doc) ? nullptr : settings_file_error_text();
    ini_close(doc);
    mem_free(section);
    return err;
}
