// Certificates: the acceptance check against a host or user, a principal, a time and the
// permitted signature hashes, and the texts and components that describe a certificate.
#include <cinttypes>
#include <cstring>

#include "crypto/key_components.h"
#include "crypto/opensshcert_internal.h"
#include "crypto/key_lookup.h"
#include "utils/c_string_literal.h"
#include "utils/dialogtext.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Decides whether a certificate may be used and describes one for display or export. The check
// runs from the authority's key and signature to type, dates, principals and critical options,
// stopping at the first failure with a message in error. The two descriptive functions verify
// nothing, so their output must not be taken as proof that a certificate is acceptable. All of
// them read the CertKey fields, where lists are packed SSH strings that are walked afresh each
// time. An end time of UINT64_MAX is shown as having no end.
constexpr uint64_t NO_END = UINT64_MAX;

// Names come from the certificate or the connection and may hold quotes or control bytes, so they
// are escaped before entering a message.
void put_escaped_quoted(ByteSink *bs, ptrlen text)
{
    put_byte(bs, '"');
    write_c_string_literal(bs, text);
    put_byte(bs, '"');
}

}  // namespace

void opensshcert_put_date(ByteSink *bs, uint64_t t)
{
    // Days since 1970 to a civil date (proleptic Gregorian calendar).
    int64_t days = static_cast<int64_t>(t / 86400);
    unsigned secs = static_cast<unsigned>(t % 86400);
    // Counts days from 1 March of year 0. Starting years in March puts the leap day last, where it
    // cannot shift the other months. An era is 400 years, or 146097 days. For t = 0, z is 719468,
    // era 4 and doe 135080.
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365, giving the year within the era, 0 to 399.
    // Continuing with t = 0: yoe is 369, y is 1969 and doy is 306.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 153 is the length of each five-month run from March. With
    // doy = 306, mp is 10 and d is 1, so m becomes January.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year but belong to the next calendar year,
    // turning 1969 into 1970 in the example.
    if (m <= 2)
        y++;
    put_fmt(bs, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02u:%02u:%02u UTC", y, m, d,
            secs / 3600, secs / 60 % 60, secs % 60);
}

// Returns true with error untouched, or false with one message added. Whether this authority is
// one to accept is not decided here; the caller must settle that separately.
bool opensshcert_check_cert(ssh_key *key, bool host, ptrlen principal, uint64_t time,
                            const CaSignaturePermissions *perms, ByteSink *error)
{
    CertKey *ck = cert_of(key);
    ptrlen ca = ptrlen_of(ck->ca_key);

    // First parsed under the key's own algorithm name, only to tell a malformed authority key from
    // one that is itself a certificate. An unknown name and an unparsable key give the same
    // message.
    const key_alg *ca_alg = find_pubkey_alg_by_name(pubkey_blob_alg_name(ca));
    ssh_key *ca_key = ca_alg ? ssh_key_new_pub(ca_alg, ca) : nullptr;
    if (!ca_key) {
        put_fmt(error, "Certificate's signing key is invalid");
        return false;
    }
    // Only the table is needed from here on, and it does not belong to the key.
    ssh_key_free(ca_key);
    if (ca_alg->is_certificate) {
        put_fmt(error, "Certificate is signed with a certified key "
                       "(forbidden by OpenSSH certificate specification)");
        return false;
    }

    // Parse the authority key again as the signature names it, so that an RSA key checks
    // with the hash of the signature.
    const key_alg *sig_alg = find_pubkey_alg_by_name(pubkey_blob_alg_name(ptrlen_of(ck->signature)));
    // A blob named ssh-rsa with a signature named rsa-sha2-512 is loaded through the SHA-512
    // table. A signature type of another key family fails to parse the blob and is reported as a
    // mismatch.
    ca_key = sig_alg ? ssh_key_new_pub(sig_alg, ca) : nullptr;
    if (!ca_key) {
        put_fmt(error, "Certificate's signing key does not match signature type");
        return false;
    }
    // The permissions concern RSA hashes only; any other signature type passes this step.
    bool forbidden = (!strcmp(sig_alg->ssh_id, "ssh-rsa") && !perms->rsa_sha1) ||
                     (!strcmp(sig_alg->ssh_id, "rsa-sha2-256") && !perms->rsa_sha256) ||
                     (!strcmp(sig_alg->ssh_id, "rsa-sha2-512") && !perms->rsa_sha512);
    if (forbidden) {
        put_fmt(error,
                "Certificate signature uses '%s' signature type (forbidden by user configuration)",
                sig_alg->ssh_id);
        ssh_key_free(ca_key);
        return false;
    }
    strbuf *signed_part = strbuf_new();
    // The signed bytes are re-encoded from the parsed fields, so this relies on
    // opensshcert_signed_part mirroring the order in which parse_cert reads them.
    opensshcert_signed_part(ck, &signed_part->sink);
    bool sig_ok = ssh_key_verify(ca_key, ptrlen_of(ck->signature), ptrlen_of(signed_part));
    // Both temporaries are released before the result is examined, so the remaining returns have
    // nothing to clean up.
    strbuf_free(signed_part);
    ssh_key_free(ca_key);
    if (!sig_ok) {
        put_fmt(error, "Certificate's signature is invalid");
        return false;
    }

    uint32_t want = host ? SSH_CERT_TYPE_HOST : SSH_CERT_TYPE_USER;
    // Host and user certificates are not interchangeable, and any other type number is refused for
    // both uses.
    if (ck->type != want) {
        put_fmt(error, "Certificate type is ");
        if (ck->type == SSH_CERT_TYPE_USER)
            put_fmt(error, "user");
        else if (ck->type == SSH_CERT_TYPE_HOST)
            put_fmt(error, "host");
        else
            put_fmt(error, "unknown value %u", static_cast<unsigned>(ck->type));
        put_fmt(error, "; expected %s", host ? "host" : "user");
        return false;
    }

    // The validity range includes its start and excludes its end: with 100 and 200, times 100 to
    // 199 pass and 200 has expired.
    if (time < ck->valid_after) {
        put_fmt(error, "Certificate is not valid until ");
        opensshcert_put_date(error, ck->valid_after);
        return false;
    }
    if (time >= ck->valid_before) {
        put_fmt(error, "Certificate expired at ");
        opensshcert_put_date(error, ck->valid_before);
        return false;
    }

    // An empty list places no limit on the name, so the certificate then holds for any principal.
    if (ck->valid_principals->len) {
        ByteSource src = byte_source_of(ptrlen_of(ck->valid_principals));
        bool found = false;
        while (get_avail(&src)) {
            ptrlen p = get_string(&src);
            if (get_err(&src)) {
                put_fmt(error, "Certificate's valid principals list is incorrectly formatted");
                return false;
            }
            // Names must be equal byte for byte; there are no wildcards and no case folding.
            if (ptrlen_equal(p, principal)) {
                found = true;
                break;
            }
        }
        if (!found) {
            const char *what = host ? "hostname" : "username";
            put_fmt(error, "Certificate's %s list [", what);
            // The list is read again from the start to print it. The first pass reached the end
            // without an error, so this one needs no error test.
            src = byte_source_of(ptrlen_of(ck->valid_principals));
            for (bool first = true; get_avail(&src); first = false) {
                ptrlen p = get_string(&src);
                put_fmt(error, "%s", first ? "" : ", ");
                put_escaped_quoted(error, p);
            }
            put_fmt(error, "] does not contain expected %s ", what);
            put_escaped_quoted(error, principal);
            return false;
        }
    }

    // No critical option is implemented here, and one that is not understood must cause refusal,
    // so a non-empty list always fails. The message names just the first option.
    if (ck->critical_options->len) {
        ByteSource src = byte_source_of(ptrlen_of(ck->critical_options));
        ptrlen name = get_string(&src);
        get_string(&src);
        if (get_err(&src)) {
            put_fmt(error, "Certificate's critical options list is incorrectly formatted");
        } else {
            put_fmt(error, "Certificate specifies an unsupported critical option ");
            put_escaped_quoted(error, name);
        }
        return false;
    }
    return true;
}

// Builds label and value pairs that the caller then owns. Malformed lists do not fail; they are
// shown up to the first bad entry.
DialogText *opensshcert_cert_info(ssh_key *key)
{
    CertKey *ck = cert_of(key);
    DialogText *dt = dialog_text_new();
    auto label = [dt](const char *text) { dialog_text_append(dt, DT_INFO_LABEL, "%s", text); };

    label("Certificate type");
    if (ck->type == SSH_CERT_TYPE_USER)
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", "user authentication key");
    else if (ck->type == SSH_CERT_TYPE_HOST)
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", "host key");
    else
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "unknown type %u",
                           static_cast<unsigned>(ck->type));

    label(ck->type == SSH_CERT_TYPE_USER   ? "Valid user names"
          : ck->type == SSH_CERT_TYPE_HOST ? "Valid host names"
                                           : "Valid principals");
    {
        strbuf *list = strbuf_new();
        ByteSource src = byte_source_of(ptrlen_of(ck->valid_principals));
        while (get_avail(&src)) {
            ptrlen p = get_string(&src);
            if (get_err(&src))
                break;
            // The comma depends on text already being in the buffer, so the first name gets none.
            put_fmt(list, "%s%.*s", list->len ? "," : "", PTRLEN_ARGS(p));
        }
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", list->s);
        strbuf_free(list);
    }

    label("Validity period");
    {
        strbuf *v = strbuf_new();
        // A start of 0 and an end of NO_END each mean unbounded, which gives four wordings:
        // forever, until, after, or a range of two dates.
        if (ck->valid_after == 0 && ck->valid_before == NO_END) {
            put_fmt(v, "forever");
        } else if (ck->valid_after == 0) {
            put_fmt(v, "until ");
            opensshcert_put_date(&v->sink, ck->valid_before);
        } else if (ck->valid_before == NO_END) {
            put_fmt(v, "after ");
            opensshcert_put_date(&v->sink, ck->valid_after);
        } else {
            opensshcert_put_date(&v->sink, ck->valid_after);
            put_fmt(v, " - ");
            opensshcert_put_date(&v->sink, ck->valid_before);
        }
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", v->s);
        strbuf_free(v);
    }

    // Options and extensions are described for user certificates only.
    if (ck->type == SSH_CERT_TYPE_USER) {
        ByteSource src = byte_source_of(ptrlen_of(ck->critical_options));
        while (get_avail(&src)) {
            ptrlen name = get_string(&src), data = get_string(&src);
            if (get_err(&src))
                break;
            // The option's data is itself a packed SSH string, so a second read is needed to reach
            // the text without its length prefix.
            ByteSource dsrc = byte_source_of(data);
            ptrlen inner = get_string(&dsrc);
            const char *what = ptrlen_equal_str(name, "source-address") ? "Permitted client IP addresses"
                               : ptrlen_equal_str(name, "force-command") ? "Forced remote command"
                                                                         : nullptr;
            // Options without a description here are left out of the text.
            if (!what)
                continue;
            label(what);
            dialog_text_append(dt, DT_INFO_VALUE_LINE, "%.*s", PTRLEN_ARGS(inner));
        }

        static const struct {
            const char *ext, *text;
        } permits[] = {
            {"permit-X11-forwarding", "X11 forwarding permitted"},
            {"permit-agent-forwarding", "Agent forwarding permitted"},
            {"permit-port-forwarding", "Port forwarding permitted"},
            {"permit-pty", "PTY allocation permitted"},
            {"permit-user-rc", "Running user ~/.ssh.rc permitted"},
        };
        // Extensions grant rights, so only missing ones are reported: without permit-pty the text
        // says "PTY allocation permitted" and "no", while a granted right adds nothing.
        for (const auto &pm : permits) {
            bool present = false;
            // Each right needs its own pass over the list, since reading consumes the source.
            ByteSource esrc = byte_source_of(ptrlen_of(ck->extensions));
            while (get_avail(&esrc)) {
                ptrlen name = get_string(&esrc);
                // Skips the extension's data; otherwise it would be taken for the next name.
                get_string(&esrc);
                if (get_err(&esrc))
                    break;
                if (ptrlen_equal_str(name, pm.ext))
                    present = true;
            }
            if (!present) {
                label(pm.text);
                dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", "no");
            }
        }
    }

    label("Certificate ID string");
    dialog_text_append(dt, DT_INFO_VALUE_LINE, "%.*s", PTRLEN_ARGS(ptrlen_of(ck->key_id)));
    label("Certificate serial number");
    dialog_text_append(dt, DT_INFO_VALUE_LINE, "%llu",
                       static_cast<unsigned long long>(ck->serial));

    char *fp = pubkey_blob_fingerprint_str(ptrlen_of(ck->ca_key), FPTYPE_SHA256);
    label("Fingerprint of signing CA key");
    dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", fp);
    mem_free(fp);

    // This fingerprint takes in the certificate as well as the key, so two certificates for one
    // key can be told apart, unlike with the authority's fingerprint above.
    fp = key_fingerprint_str(key, FPTYPE_SHA256_CERT);
    label("Fingerprint including certificate");
    dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", fp);
    mem_free(fp);
    return dt;
}

namespace {

// Adds name_N text entries for each string pair (or single string) of a list.
void add_numbered(KeyComponents *kc, ptrlen list, const char *name, const char *data_name)
{
    ByteSource src = byte_source_of(list);
    // The counter numbers a name and its data alike, so cert_extension_0 goes with
    // cert_extension_data_0. A malformed entry ends the list and leaves the earlier ones in place.
    for (unsigned n = 0; get_avail(&src); n++) {
        ptrlen a = get_string(&src);
        // A null data_name marks a list of single strings, such as the principals, where a second
        // read would swallow the next entry.
        ptrlen b = data_name ? get_string(&src) : ptrlen_empty();
        if (get_err(&src))
            break;
        char *ka = str_printf("%s_%u", name, n);
        key_components_add_text_span(kc, ka, a);
        mem_free(ka);
        if (data_name) {
            char *kb = str_printf("%s_%u", data_name, n);
            key_components_add_text_span(kc, kb, b);
            mem_free(kb);
        }
    }
}

}  // namespace

KeyComponents *opensshcert_components(ssh_key *key)
{
    CertKey *ck = cert_of(key);
    // Starts from the certified key's own components and appends to them; the cert_ prefix keeps
    // the added names apart. The caller owns the result.
    KeyComponents *kc = ssh_key_components(ck->base);
    key_components_add_binary(kc, "cert_nonce", ptrlen_of(ck->nonce));
    key_components_add_uint(kc, "cert_serial", ck->serial);
    // Known types are given as text and any other as its number, so readers of cert_type must
    // handle both.
    if (ck->type == SSH_CERT_TYPE_USER)
        key_components_add_text(kc, "cert_type", "user");
    else if (ck->type == SSH_CERT_TYPE_HOST)
        key_components_add_text(kc, "cert_type", "host");
    else
        key_components_add_uint(kc, "cert_type", ck->type);
    key_components_add_text_span(kc, "cert_key_id", ptrlen_of(ck->key_id));
    add_numbered(kc, ptrlen_of(ck->valid_principals), "cert_valid_principal", nullptr);
    key_components_add_uint(kc, "cert_valid_after", ck->valid_after);
    key_components_add_uint(kc, "cert_valid_before", ck->valid_before);
    // The raw numbers are present in any case; a date is added only for a bound that limits
    // something, so 0 and NO_END get none.
    if (ck->valid_after != 0) {
        strbuf *d = strbuf_new();
        opensshcert_put_date(&d->sink, ck->valid_after);
        key_components_add_text(kc, "cert_valid_after_date", d->s);
        strbuf_free(d);
    }
    if (ck->valid_before != NO_END) {
        strbuf *d = strbuf_new();
        opensshcert_put_date(&d->sink, ck->valid_before);
        key_components_add_text(kc, "cert_valid_before_date", d->s);
        strbuf_free(d);
    }
    add_numbered(kc, ptrlen_of(ck->critical_options), "cert_critical_option",
                 "cert_critical_option_data");
    add_numbered(kc, ptrlen_of(ck->extensions), "cert_extension", "cert_extension_data");
    ptrlen ca = ptrlen_of(ck->ca_key);
    key_components_add_binary(kc, "cert_ca_key", ca);
    ptrlen ca_name = pubkey_blob_alg_name(ca);
    key_components_add_text_span(kc, "cert_ca_key_algorithm_id", ca_name);
    const key_alg *ca_alg = find_pubkey_alg_by_name(ca_name);
    ssh_key *ca_key = ca_alg ? ssh_key_new_pub(ca_alg, ca) : nullptr;
    // If the authority's algorithm is unknown or its key does not parse, the raw blob and
    // algorithm name added above are all that is reported.
    if (ca_key) {
        KeyComponents *cakc = ssh_key_components(ca_key);
        for (size_t i = 0; i < cakc->count; i++) {
            // The prefix stops the authority's components from clashing with the certified key's,
            // which may use the same names.
            char *name = str_printf("cert_ca_key_%s", cakc->entries[i].name);
            key_components_add_copy(kc, name, &cakc->entries[i]);
            mem_free(name);
        }
        // The entries were copied into kc, so the authority's list and key can go.
        key_components_destroy(cakc);
        ssh_key_free(ca_key);
    }
    key_components_add_binary(kc, "cert_ca_sig", ptrlen_of(ck->signature));
    return kc;
}
