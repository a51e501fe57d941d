// The run of whole Base64 groups: the scalar form (eight digits by table lookups) and, on x86,
// the SSSE3 and AVX2 forms, compiled for those instruction sets by function attributes alone and
// chosen once by the processor's features.
#include "uploads/base64_run.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define KOVRA_BASE64_X86 1
#include <immintrin.h>
#endif

namespace kovra {

namespace {

// The value of a digit of either alphabet, -1 for every other byte.
constexpr int run_digit(unsigned c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// ---- the scalar form ----------------------------------------------------------------------------

// The digit of each byte already moved to its place in a group of four (the first digit to bits
// 18..23, the last to 0..5), and NOT_DIGIT for every byte that is none, so that one test of a
// group's bits finds any of them.
constexpr std::uint32_t NOT_DIGIT = 1u << 24;
using PlacedDigits = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr PlacedDigits PLACED = [] {
  PlacedDigits tables{};
  for (int place = 0; place < 4; ++place) {
    for (unsigned c = 0; c < 256; ++c) {
      const int digit = run_digit(c);
      tables[place][c] = digit < 0 ? NOT_DIGIT : static_cast<std::uint32_t>(digit) << (6 * (3 - place));
    }
  }
  return tables;
}();

inline std::uint32_t group_of(const unsigned char* in) {
  return PLACED[0][in[0]] | PLACED[1][in[1]] | PLACED[2][in[2]] | PLACED[3][in[3]];
}

// The six bytes of two groups, stored at once.
inline void put_two_groups(char* out, std::uint32_t first, std::uint32_t second) {
  std::uint64_t both = (static_cast<std::uint64_t>(first) << 40) | (static_cast<std::uint64_t>(second) << 16);
  if constexpr (std::endian::native == std::endian::little) both = __builtin_bswap64(both);
  std::memcpy(out, &both, 6);
}

// Each step reads eight digits before it writes their six bytes.
Base64Run run_scalar(const unsigned char* in, std::size_t n, char* out, Base64Run run = {}) {
  while (run.read + 8 <= n) {
    const std::uint32_t first = group_of(in + run.read), second = group_of(in + run.read + 4);
    if ((first | second) & NOT_DIGIT) break;
    put_two_groups(out + run.written, first, second);
    run.read += 8;
    run.written += 6;
  }
  return run;
}

Base64Run decode_scalar(const unsigned char* in, std::size_t n, char* out) { return run_scalar(in, n, out); }

#ifdef KOVRA_BASE64_X86

// ---- the vector forms ---------------------------------------------------------------------------
//
// Per byte c, after the URL-safe digits are made standard ('-' to '+', '_' to '/'):
//  - c is a digit when (VALID_LO[c & 15] & VALID_HI[c >> 4]) == 0: each high nibble that has
//    digits owns a bit of VALID_LO, set for the low nibbles that are none, and every other high
//    nibble owns the bit that VALID_LO sets for all;
//  - its value is c + SHIFT[(c >> 4) - (c == '/')].
// The tables are made from run_digit, and the checks below hold the rules to it for every byte.

constexpr unsigned standard(unsigned c) { return c == '-' ? '+' : c == '_' ? '/' : c; }

constexpr int high_bit(unsigned high) { return high >= 2 && high <= 7 ? static_cast<int>(high - 2) : 6; }

constexpr std::array<std::uint8_t, 16> VALID_HI = [] {
  std::array<std::uint8_t, 16> t{};
  for (unsigned h = 0; h < 16; ++h) t[h] = static_cast<std::uint8_t>(1u << high_bit(h));
  return t;
}();

constexpr std::array<std::uint8_t, 16> VALID_LO = [] {
  std::array<std::uint8_t, 16> t{};
  for (unsigned h = 0; h < 16; ++h) {
    for (unsigned l = 0; l < 16; ++l) {
      if (run_digit(h * 16 + l) < 0 || standard(h * 16 + l) != h * 16 + l)
        t[l] |= static_cast<std::uint8_t>(VALID_HI[h]);
    }
  }
  return t;
}();

constexpr std::array<std::int8_t, 16> SHIFT = [] {
  std::array<std::int8_t, 16> t{};
  t[1] = static_cast<std::int8_t>(63 - '/');
  t[2] = static_cast<std::int8_t>(62 - '+');
  t[3] = static_cast<std::int8_t>(52 - '0');
  t[4] = t[5] = static_cast<std::int8_t>(0 - 'A');
  t[6] = t[7] = static_cast<std::int8_t>(26 - 'a');
  return t;
}();

constexpr bool vector_rules_match_the_digits() {
  for (unsigned c = 0; c < 256; ++c) {
    const unsigned s = standard(c);
    const bool digit = (VALID_LO[s & 15] & VALID_HI[s >> 4]) == 0;
    if (digit != (run_digit(c) >= 0)) return false;
    if (digit && static_cast<int>(s) + SHIFT[(s >> 4) - (s == '/' ? 1 : 0)] != run_digit(c)) return false;
  }
  return true;
}
static_assert(vector_rules_match_the_digits());

constexpr std::array<std::int8_t, 16> as_lane(const std::array<std::uint8_t, 16>& t) {
  std::array<std::int8_t, 16> r{};
  for (std::size_t i = 0; i < 16; ++i) r[i] = static_cast<std::int8_t>(t[i]);
  return r;
}

// The tables of one 16-byte lane, as the shuffles take them.
alignas(16) constexpr std::array<std::int8_t, 16> LANE_VALID_HI = as_lane(VALID_HI);
alignas(16) constexpr std::array<std::int8_t, 16> LANE_VALID_LO = as_lane(VALID_LO);
alignas(16) constexpr std::array<std::int8_t, 16> LANE_SHIFT = SHIFT;
// The three bytes of each 32-bit group (its value in bits 0..23), first byte first, to the front.
alignas(16) constexpr std::array<std::int8_t, 16> LANE_PACK = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1};

// Sixteen bytes: their digits' values, or 0 in `bad` where a byte is no digit.
__attribute__((target("ssse3"))) inline __m128i values_ssse3(__m128i c, __m128i& bad) {
  const __m128i minus = _mm_cmpeq_epi8(c, _mm_set1_epi8('-'));
  const __m128i under = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
  c = _mm_xor_si128(c, _mm_and_si128(minus, _mm_set1_epi8('-' ^ '+')));
  c = _mm_xor_si128(c, _mm_and_si128(under, _mm_set1_epi8('_' ^ '/')));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
  const __m128i lo = _mm_and_si128(c, nibble);
  const __m128i hi_bits = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_VALID_HI.data())), hi);
  const __m128i lo_bits = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_VALID_LO.data())), lo);
  bad = _mm_and_si128(hi_bits, lo_bits);
  const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
  const __m128i shift =
      _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_SHIFT.data())), _mm_add_epi8(hi, slash));
  return _mm_add_epi8(c, shift);
}

// Sixteen digits' values to their twelve bytes, at the front.
__attribute__((target("ssse3"))) inline __m128i pack_ssse3(__m128i values) {
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  return _mm_shuffle_epi8(groups, _mm_load_si128(reinterpret_cast<const __m128i*>(LANE_PACK.data())));
}

__attribute__((target("ssse3"))) Base64Run decode_ssse3(const unsigned char* in, std::size_t n, char* out) {
  Base64Run run;
  while (run.read + 16 <= n) {
    __m128i bad;
    const __m128i values = values_ssse3(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + run.read)), bad);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i bytes = pack_ssse3(values);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + run.written), bytes);
    const std::uint32_t last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(out + run.written + 8, &last, 4);
    run.read += 16;
    run.written += 12;
  }
  return run_scalar(in, n, out, run);
}

__attribute__((target("avx2"))) Base64Run decode_avx2(const unsigned char* in, std::size_t n, char* out) {
  Base64Run run;
  const __m256i valid_hi =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_VALID_HI.data())));
  const __m256i valid_lo =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_VALID_LO.data())));
  const __m256i shift_table =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_SHIFT.data())));
  const __m256i pack = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(LANE_PACK.data())));
  // The twelve bytes of each lane side by side.
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  while (run.read + 32 <= n) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + run.read));
    const __m256i minus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('-'));
    const __m256i under = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_'));
    c = _mm256_xor_si256(c, _mm256_and_si256(minus, _mm256_set1_epi8('-' ^ '+')));
    c = _mm256_xor_si256(c, _mm256_and_si256(under, _mm256_set1_epi8('_' ^ '/')));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lo = _mm256_and_si256(c, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(valid_hi, hi), _mm256_shuffle_epi8(valid_lo, lo));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(shift_table, _mm256_add_epi8(hi, slash)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + run.written), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + run.written + 16), _mm256_extracti128_si256(bytes, 1));
    run.read += 32;
    run.written += 24;
  }
  // What is left, shorter than a step or ending the run, in the smaller steps.
  const Base64Run rest = decode_ssse3(in + run.read, n - run.read, out + run.written);
  return {run.read + rest.read, run.written + rest.written};
}

#endif

struct Forms {
  std::array<Base64RunForm, 3> all{};
  std::size_t count = 0;
  Base64RunForm widest{};

  Forms() {
    all[count++] = {"scalar", decode_scalar};
#ifdef KOVRA_BASE64_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) all[count++] = {"ssse3", decode_ssse3};
    if (__builtin_cpu_supports("avx2")) all[count++] = {"avx2", decode_avx2};
#endif
    widest = all[count - 1];
  }
};

const Forms& forms() {
  static const Forms f;
  return f;
}

}  // namespace

Base64Run decode_base64_run(const unsigned char* in, std::size_t n, char* out) {
  static const auto decode = forms().widest.decode;
  return decode(in, n, out);
}

bool decode_base64_group(const unsigned char* in, char* out) {
  const std::uint32_t group = group_of(in);
  if (group & NOT_DIGIT) return false;
  out[0] = static_cast<char>(group >> 16);
  out[1] = static_cast<char>(group >> 8);
  out[2] = static_cast<char>(group);
  return true;
}

std::span<const Base64RunForm> base64_run_forms() {
  const Forms& f = forms();
  return {f.all.data(), f.count};
}

}  // namespace kovra
