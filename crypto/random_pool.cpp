// The global random pool: reference counting, seeding, the seed file and periodic noise.
#include <chrono>
#include <cstring>

#include "crypto/random.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

uint64_t builtin_clock_ms()
{
    // Milliseconds since 1601, as the system clock gives them on Windows.
    using namespace std::chrono;
    const uint64_t epoch_1601_to_1970_ms = 11644473600000ULL;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) +
           epoch_1601_to_1970_ms;
}

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days. noise_light only stirs
// it in and does no arithmetic on it.
uint32_t builtin_tick_count()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const RandomHooks builtin_hooks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, builtin_tick_count, nullptr, builtin_clock_ms,
};

RandomHooks hooks = builtin_hooks;

int random_active = 0;
Prng *global_prng = nullptr;
char random_timer_ctx;  // the noise timer's context: its address
// The due time of the latest scheduled collection; random_noise_timer ignores calls that carry
// another time.
uint64_t next_noise_collection;
// Set when the pool was seeded without the system random source and without a seed file.
bool random_seed_weak = false;
bool seed_file_seen;

// Writes into the sink, so it works only while global_prng is between prng_rekey_begin and
// prng_rekey_end, as random_create arranges.
void random_seed_callback(const void *data, size_t len)
{
    put_data(&global_prng->sink, data, len);
}

// The read_random_seed hook takes a plain function without a context, so noise_heavy leaves the
// real consumer here for seed_file_callback, just for the length of that call.
NoiseConsumer heavy_consumer;

void seed_file_callback(const void *data, size_t len)
{
    // An empty block does not count as a seed file, so an empty file still leaves the pool marked
    // weak if the system source failed too.
    if (len)
        seed_file_seen = true;
    heavy_consumer(data, len);
}

// Feeds 32 bytes of the system random source through consume; false when it gave none.
bool gather_system_random(NoiseConsumer consume)
{
    unsigned char buf[32];
    bool ok = hooks.system_random && hooks.system_random(buf);
    if (ok)
        consume(buf, sizeof(buf));
    mem_wipe(buf, sizeof(buf));
    return ok;
}

// The order matters: global_prng is set before noise_heavy because the callback writes through it,
// and the re-key must be finished before random_save_seed can read output.
void random_create(const hash_alg *alg)
{
    VT_ASSERT(!global_prng);
    global_prng = prng_create(alg);
    prng_rekey_begin(global_prng);
    noise_heavy(random_seed_callback);
    prng_rekey_end(global_prng);
    if (hooks.schedule_timer)
        next_noise_collection =
            hooks.schedule_timer(NOISE_REGULAR_INTERVAL, random_noise_timer, &random_timer_ctx);
    // Replaces the seed file straight away, so that a run which ends without random_unref does not
    // leave the same seed for the next start.
    random_save_seed();
}

}  // namespace

void random_set_hooks(const RandomHooks *h)
{
    hooks = h ? *h : builtin_hooks;
    // The clock and tick hooks are called without a null check, so they are filled in here; the
    // other hooks are tested where they are used.
    if (!hooks.clock_ms)
        hooks.clock_ms = builtin_clock_ms;
    if (!hooks.tick_count)
        hooks.tick_count = builtin_tick_count;
}

const RandomHooks *random_get_hooks()
{
    return &hooks;
}

int random_refcount()
{
    return random_active;
}

void noise_heavy(NoiseConsumer consume)
{
    if (hooks.noise_system)
        hooks.noise_system(consume);
    bool system_ok = gather_system_random(consume);
    seed_file_seen = false;
    if (hooks.read_random_seed) {
        heavy_consumer = consume;
        hooks.read_random_seed(seed_file_callback);
        heavy_consumer = nullptr;
    }
    // Without the system source and a seed file the pool holds little entropy; say so and try
    // the system source again at every noise collection until it answers.
    random_seed_weak = !system_ok && !seed_file_seen;
    if (random_seed_weak && hooks.log_event)
        hooks.log_event("Random pool: the system random source failed and there is no seed "
                        "file; the random numbers may be weak until more noise is gathered");
}

void random_ref()
{
    // The count is raised before random_create runs, because random_save_seed does nothing at a
    // count of 0 and random_read asserts that it is positive.
    if (!random_active++)
        random_create(&ssh_sha256);
}

void random_unref()
{
    VT_ASSERT(random_active > 0);
    // The last reference saves the seed while the count is still 1, as random_read requires, and
    // drops the timer before the pool goes away.
    if (random_active == 1 && global_prng) {
        random_save_seed();
        if (hooks.expire_timer_context)
            hooks.expire_timer_context(&random_timer_ctx);
        prng_destroy(global_prng);
        global_prng = nullptr;
        random_seed_weak = false;
    }
    random_active--;
}

void random_read(void *buf, size_t len)
{
    VT_ASSERT(random_active > 0);
    prng_generate(global_prng, buf, len);
}

void random_save_seed()
{
    if (!random_active)
        return;
    size_t len = global_prng->save_size;
    unsigned char *data = static_cast<unsigned char *>(mem_alloc(1, len));
    // The seed is generator output, not internal state, and reading it re-keys the pool, so the
    // saved bytes do not reveal what later reads return.
    random_read(data, len);
    if (hooks.write_random_seed)
        hooks.write_random_seed(data, len);
    mem_wipe_free(data, len);
}

void random_stir(int source_id, const void *data, size_t len)
{
    // Noise that arrives while there is no pool is dropped, so callers need not hold a reference.
    if (random_active && global_prng)
        prng_stir(global_prng, source_id, ptrlen_make(data, len));
}

void noise_light(int source_id, uint32_t value)
{
    random_stir(source_id, &value, sizeof(value));
    uint32_t ticks = hooks.tick_count();
    random_stir(NOISE_SOURCE_TICKS, &ticks, sizeof(ticks));
    uint64_t pc;
    if (hooks.performance_counter && hooks.performance_counter(&pc))
        random_stir(NOISE_SOURCE_PERF_COUNTER, &pc, sizeof(pc));
}

void noise_regular()
{
    if (hooks.noise_regular)
        hooks.noise_regular();
}

void random_noise_timer(void *, uint64_t now)
{
    // A timer left from an earlier pool or schedule carries a different due time and ends here
    // without scheduling a successor, so a single chain of collections goes on.
    if (random_active <= 0 || !global_prng || now != next_noise_collection)
        return;
    noise_regular();
    unsigned char buf[32];
    if (random_seed_weak && hooks.system_random && hooks.system_random(buf)) {
        // Feeds the bytes straight into a re-key instead of through prng_stir, which would leave
        // them in one pool until a reseed drains it.
        prng_rekey_begin(global_prng);
        put_data(&global_prng->sink, buf, sizeof(buf));
        prng_rekey_end(global_prng);
        random_seed_weak = false;
        if (hooks.log_event)
            hooks.log_event("Random pool: reseeded from the system random source");
    }
    mem_wipe(buf, sizeof(buf));
    if (hooks.schedule_timer)
        next_noise_collection =
            hooks.schedule_timer(NOISE_REGULAR_INTERVAL, random_noise_timer, &random_timer_ctx);
}
