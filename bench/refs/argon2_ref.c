/* libargon2's argon2id_hash_raw with the costs of the key-file figures; prints the mean time of
   one run in milliseconds. Usage: argon2_ref MEM_KIB PASSES PARALLELISM */
#include <argon2.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    unsigned mem = (unsigned)atoi(argv[1]), passes = (unsigned)atoi(argv[2]);
    unsigned lanes = (unsigned)atoi(argv[3]);
    const char pw[] = "correct horse";
    unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char tag[80];
    int runs = 0;
    double start = now(), elapsed;
    do {
        if (argon2id_hash_raw(passes, mem, lanes, pw, sizeof pw - 1, salt, sizeof salt, tag,
                              sizeof tag) != ARGON2_OK)
            return 1;
        runs++;
        elapsed = now() - start;
    } while (elapsed < 0.3 || runs < 3);
    printf("%f\n", elapsed * 1000 / runs);
    return 0;
}
