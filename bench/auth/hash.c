/* Times one Argon2id hash with the server's parameters (m=65536 KiB, t=3, p=4, 32-byte tag,
   16-byte salt). Usage: hash THREADS REPEATS [warm]; prints one duration in seconds per line.
   With "warm", every hash reuses one memory block, as the server does, and the first hash (which
   faults the block in) is not printed. */
#include <argon2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static uint8_t* warm_block;
static size_t warm_size;

static int warm_take(uint8_t** memory, size_t bytes) {
  if (warm_size < bytes) {
    free(warm_block);
    warm_block = malloc(bytes);
    warm_size = warm_block ? bytes : 0;
  }
  *memory = warm_block;
  return warm_block ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

static void warm_give(uint8_t* memory, size_t bytes) {
  (void)memory;
  (void)bytes;
}

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? (unsigned)atoi(argv[1]) : 1;
  const int repeats = argc > 2 ? atoi(argv[2]) : 5;
  const int warm = argc > 3 && strcmp(argv[3], "warm") == 0;
  unsigned char out[32];
  char pwd[] = "Parola123";
  unsigned char salt[16] = "0123456789abcde";
  for (int i = warm ? -1 : 0; i < repeats; ++i) {
    argon2_context c = {0};
    c.out = out;
    c.outlen = sizeof out;
    c.pwd = (uint8_t*)pwd;
    c.pwdlen = sizeof pwd - 1;
    c.salt = salt;
    c.saltlen = sizeof salt;
    c.t_cost = 3;
    c.m_cost = 65536;
    c.lanes = 4;
    c.threads = threads;
    c.version = ARGON2_VERSION_13;
    if (warm) {
      c.allocate_cbk = warm_take;
      c.free_cbk = warm_give;
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int rc = argon2_ctx(&c, Argon2_id);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (rc != ARGON2_OK) {
      fprintf(stderr, "argon2: %s\n", argon2_error_message(rc));
      return 1;
    }
    if (i >= 0) printf("%.6f\n", (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
  }
  return 0;
}
