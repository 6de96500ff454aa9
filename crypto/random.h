// The process-wide random pool: a hash-based generator re-keyed from 32 entropy pools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"
#include "utils/marshal.h"

constexpr int NOISE_MAX_SOURCES = 17;
constexpr int NOISE_REGULAR_INTERVAL = 300000;  // ms between periodic noise collections

// Noise source ids.
enum : int {
    NOISE_SOURCE_TICKS = 0,
    NOISE_SOURCE_SOCKET = 1,
    NOISE_SOURCE_IO_COUNT = 2,
    NOISE_SOURCE_KEY = 3,
    NOISE_SOURCE_MOUSE = 5,
    NOISE_SOURCE_MEMORY_STATUS = 6,
    NOISE_SOURCE_FOREGROUND_WINDOW = 9,
    NOISE_SOURCE_CAPTURE_WINDOW = 10,
    NOISE_SOURCE_CLIPBOARD_OWNER = 11,
    NOISE_SOURCE_QUEUE_STATUS = 12,
    NOISE_SOURCE_CURSOR_POS = 13,
    NOISE_SOURCE_THREAD_TIMES = 14,
    NOISE_SOURCE_PROCESS_TIMES = 15,
    NOISE_SOURCE_PERF_COUNTER = 16,
};

using NoiseConsumer = void (*)(const void *data, size_t len);
using RandomTimerFn = void (*)(void *ctx, uint64_t now);

// What the pool needs from the rest of the program. The seed file belongs to settings storage,
// timers to the event loop, the event log to the session log, and the entropy sources to the
// platform layer; the program installs its functions here (tests install fakes). Any member may
// be null, which leaves that service out.
struct RandomHooks {
    // Hands the seed file's contents to the consumer in blocks; nothing when there is none.
    void (*read_random_seed)(NoiseConsumer consume);
    // Replaces the seed file with exactly these bytes; failures are ignored.
    void (*write_random_seed)(const void *data, size_t len);
    // Calls fn(ctx, due) after ticks ms; returns the due time.
    uint64_t (*schedule_timer)(int ticks, RandomTimerFn fn, void *ctx);
    // Pending timers of ctx are dropped.
    void (*expire_timer_context)(void *ctx);
    void (*log_event)(const char *text);
    // Start-up collection from the system (directory listing, process id, ...), without the
    // system random source.
    void (*noise_system)(NoiseConsumer consume);
    // Writes 32 bytes from the system random source to out; false when it is unavailable.
    bool (*system_random)(unsigned char out[32]);
    // The periodic system snapshot; stirs through random_stir.
    void (*noise_regular)();
    uint32_t (*tick_count)();
    bool (*performance_counter)(uint64_t *value);
    // Wall-clock milliseconds (since 1601 on Windows).
    uint64_t (*clock_ms)();
};

// Installs hooks (copied); null restores the built-in ones (a portable clock, nothing else).
void random_set_hooks(const RandomHooks *hooks);
const RandomHooks *random_get_hooks();

void random_ref();
void random_unref();
void random_read(void *buf, size_t len);
void random_save_seed();
void random_stir(int source_id, const void *data, size_t len);
void noise_light(int source_id, uint32_t value);
void noise_regular();
void noise_heavy(NoiseConsumer consume);
// The timer function of the periodic noise collection.
void random_noise_timer(void *ctx, uint64_t now);
// The reference count, for tests and assertions.
int random_refcount();

// The generator of the pool.
struct Prng {
    size_t save_size;
    ByteSink sink;  // feeds the keymaker during a re-key
    const hash_alg *hashalg;
    ssh_hash *generator;
    uint64_t output_counter[2];  // low word first
    ssh_hash *keymaker;
    uint32_t source_counts[NOISE_MAX_SOURCES];
    ssh_hash *pools[32];
    size_t pool0_budget;
    uint32_t reseed_count;
    uint64_t last_rekey_ms;
};

Prng *prng_create(const hash_alg *alg);
void prng_rekey_begin(Prng *pi);
void prng_rekey_end(Prng *pi);
void prng_stir(Prng *pi, int source_id, ptrlen data);
void prng_generate(Prng *pi, void *out, size_t len);
void prng_destroy(Prng *pi);
uint64_t prng_clock_ms();
