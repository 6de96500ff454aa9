// The GSS-API C bindings as a GSSAPI library exports them: the types and constants the
// providers use, and the eleven entry points looked up by name.
#pragma once

#include <cstddef>
#include <cstdint>

using OM_uint32 = uint32_t;
using gss_qop_t = OM_uint32;
using gss_cred_usage_t = int;

// Goes to the library by pointer, so the order and types of the fields are part of the binary
// interface and must stay as they are. An input buffer remains the caller's. An output buffer
// comes back holding the library's own memory, which has to go back through release_buffer and not
// through mem_free.
struct gss_buffer_desc {
    size_t length;
    void *value;
};
// The length counts bytes of the encoded identifier and is 32 bits wide, unlike the size_t in
// gss_buffer_desc.
struct gss_OID_desc {
    OM_uint32 length;
    void *elements;
};
// The elements pointer leads to count descriptors in a row, so a set of one can simply point at a
// single gss_OID_desc.
struct gss_OID_set_desc {
    size_t count;
    gss_OID_desc *elements;
};
// These stay incomplete on purpose: the library allocates what is behind the handles, and code
// here just stores and passes the pointers.
struct gss_name_struct;
struct gss_ctx_id_struct;
struct gss_cred_id_struct;
struct gss_channel_bindings_struct;
using gss_name_t = gss_name_struct *;
using gss_ctx_id_t = gss_ctx_id_struct *;
using gss_cred_id_t = gss_cred_id_struct *;

// Statuses, a lifetime and request flags share this enum, so equal values are no conflict: 1 is a
// status in a return value and the delegation bit in req_flags. The flags are combined by OR, for
// example 2 | 0x20 = 0x22, or 0x23 with delegation.
enum : OM_uint32 {
    GSS_S_COMPLETE = 0,
    GSS_S_CONTINUE_NEEDED = 1,
    // Serves in both directions: as the lifetime asked for and as the answer meaning no limit.
    GSS_C_INDEFINITE = 0xFFFFFFFFu,
    GSS_C_DELEG_FLAG = 1,
    GSS_C_MUTUAL_FLAG = 2,
    GSS_C_INTEG_FLAG = 0x20,
    GSS_C_QOP_DEFAULT = 0,
};
// Kept apart from the enum above because these are passed as int parameters: the first two choose
// which status display_status translates, the third is a credential usage.
enum : int {
    GSS_C_GSS_CODE = 1,
    GSS_C_MECH_CODE = 2,
    GSS_C_INITIATE = 1,
};

using gss_acquire_cred_fn = OM_uint32 (*)(OM_uint32 *minor, gss_name_t desired_name,
                                          OM_uint32 time_req, gss_OID_set_desc *desired_mechs,
                                          gss_cred_usage_t cred_usage, gss_cred_id_t *cred,
                                          gss_OID_set_desc **actual_mechs, OM_uint32 *time_rec);
using gss_release_cred_fn = OM_uint32 (*)(OM_uint32 *minor, gss_cred_id_t *cred);
using gss_init_sec_context_fn = OM_uint32 (*)(
    OM_uint32 *minor, gss_cred_id_t cred, gss_ctx_id_t *ctx, gss_name_t target, gss_OID_desc *mech,
    OM_uint32 req_flags, OM_uint32 time_req, gss_channel_bindings_struct *bindings,
    gss_buffer_desc *input_token, gss_OID_desc **actual_mech, gss_buffer_desc *output_token,
    OM_uint32 *ret_flags, OM_uint32 *time_rec);
using gss_delete_sec_context_fn = OM_uint32 (*)(OM_uint32 *minor, gss_ctx_id_t *ctx,
                                                gss_buffer_desc *output_token);
using gss_display_status_fn = OM_uint32 (*)(OM_uint32 *minor, OM_uint32 status, int status_type,
                                            gss_OID_desc *mech, OM_uint32 *message_context,
                                            gss_buffer_desc *text);
using gss_get_mic_fn = OM_uint32 (*)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_qop_t qop,
                                     gss_buffer_desc *message, gss_buffer_desc *token);
using gss_verify_mic_fn = OM_uint32 (*)(OM_uint32 *minor, gss_ctx_id_t ctx,
                                        gss_buffer_desc *message, gss_buffer_desc *token,
                                        gss_qop_t *qop_state);
using gss_import_name_fn = OM_uint32 (*)(OM_uint32 *minor, gss_buffer_desc *input,
                                         gss_OID_desc *name_type, gss_name_t *name);
using gss_release_buffer_fn = OM_uint32 (*)(OM_uint32 *minor, gss_buffer_desc *buffer);
using gss_release_name_fn = OM_uint32 (*)(OM_uint32 *minor, gss_name_t *name);
using gss_inquire_cred_by_mech_fn = OM_uint32 (*)(OM_uint32 *minor, gss_cred_id_t cred,
                                                  gss_OID_desc *mech, gss_name_t *name,
                                                  OM_uint32 *initiator_lifetime,
                                                  OM_uint32 *acceptor_lifetime,
                                                  gss_cred_usage_t *cred_usage);

// Filled as a whole or not at all by gss_bind_library, so code that reaches it through a bound
// library calls the pointers without null checks.
struct GssEntryPoints {
    gss_delete_sec_context_fn delete_sec_context;
    gss_display_status_fn display_status;
    gss_get_mic_fn get_mic;
    gss_verify_mic_fn verify_mic;
    gss_import_name_fn import_name;
    gss_init_sec_context_fn init_sec_context;
    gss_release_buffer_fn release_buffer;
    gss_release_cred_fn release_cred;
    gss_release_name_fn release_name;
    gss_acquire_cred_fn acquire_cred;
    gss_inquire_cred_by_mech_fn inquire_cred_by_mech;
};

// Kerberos 5, and the host-based service name type.
extern gss_OID_desc gss_mech_krb5_oid;
extern gss_OID_desc gss_nt_service_name_oid;
