#include "pretokenize/unicode.h"

#include <emmintrin.h>

#include <cstring>
#include <initializer_list>
#include <iterator>

#include "util/error.h"

namespace vornalith {

namespace {

using enum GeneralCategory;

constexpr CategoryRange kCategoryRanges[] = {
#include "pretokenize/unicode_data.inc"
};

// The builders write whole ranges into a scratch array of kCodePointCount bytes; this is what
// keeps those writes inside it.
constexpr bool ranges_sorted_and_in_bounds() {
  uint32_t next_free = 0;
  for (const CategoryRange& r : kCategoryRanges) {
    if (r.first < next_free || r.last < r.first || r.last > kMaxCodePoint) return false;
    next_free = r.last + 1;
  }
  return true;
}
static_assert(ranges_sorted_and_in_bounds());

// A set of General_Category values, one bit per GeneralCategory.
using CategorySet = uint32_t;

constexpr CategorySet category_bit(GeneralCategory c) {
  return CategorySet{1} << unsigned(c);
}

constexpr CategorySet category_set(std::initializer_list<GeneralCategory> members) {
  CategorySet set = 0;
  for (GeneralCategory c : members) set |= category_bit(c);
  return set;
}

constexpr CategorySet kLetters = category_set({Lu, Ll, Lt, Lm, Lo});
constexpr CategorySet kNumbers = category_set({Nd, Nl, No});
constexpr CategorySet kMarks = category_set({Mn, Mc, Me});
constexpr CategorySet kPunctuation = category_set({Pd, Ps, Pe, Pc, Po, Pi, Pf});
constexpr CategorySet kSymbols = category_set({Sm, Sc, Sk, So});

// White_Space is a fixed list, not Unicode data, so that the pretokenizers' notion of
// whitespace does not move with the data. Written after every category, so it always wins.
constexpr uint32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};
static_assert(std::size(kWhiteSpace) == 25);

// One builder step: every code point whose category is in `categories` gets `code`.
struct ClassStep {
  CategorySet categories;
  uint8_t code;
};

// One class byte per code point: `other` everywhere, then the steps in order, then White_Space.
std::unique_ptr<uint8_t[]> classify_code_points(uint8_t other,
                                                std::initializer_list<ClassStep> steps,
                                                uint8_t white_space) {
  auto scratch = std::make_unique_for_overwrite<uint8_t[]>(kCodePointCount);
  std::memset(scratch.get(), other, kCodePointCount);
  for (const ClassStep& step : steps) {
    for (const CategoryRange& r : kCategoryRanges) {
      if (step.categories & category_bit(r.category)) {
        std::memset(scratch.get() + r.first, step.code, r.last - r.first + 1);
      }
    }
  }
  for (uint32_t cp : kWhiteSpace) scratch[cp] = white_space;
  return scratch;
}

// Each step of the packing loops reads one SSE2 register's worth of output from the scratch.
constexpr size_t kPackStepBytes = 16;
static_assert(kCoarseTableBytes % kPackStepBytes == 0 && kNibbleTableBytes % kPackStepBytes == 0);

// Four class bytes (each at most 3) per output byte: in every 32-bit lane, byte k moves to bits
// 2k..2k+1 of the low byte; the lanes are then narrowed to bytes.
std::unique_ptr<uint8_t[]> pack_2bit(const uint8_t* scratch) {
  auto table = std::make_unique_for_overwrite<uint8_t[]>(kCoarseTableBytes);
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  auto gather = [&](const uint8_t* from) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i x = _mm_or_si128(_mm_or_si128(v, _mm_srli_epi32(v, 6)),
                                   _mm_or_si128(_mm_srli_epi32(v, 12), _mm_srli_epi32(v, 18)));
    return _mm_and_si128(x, low_byte);
  };
  for (size_t out = 0; out < kCoarseTableBytes; out += kPackStepBytes) {
    const uint8_t* in = scratch + 4 * out;
    const __m128i lo = _mm_packs_epi32(gather(in), gather(in + 16));
    const __m128i hi = _mm_packs_epi32(gather(in + 32), gather(in + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(table.get() + out), _mm_packus_epi16(lo, hi));
  }
  return table;
}

// Two class bytes (each at most 15) per output byte: in every 16-bit lane the high byte moves to
// bits 4..7 of the low byte; the lanes are then narrowed to bytes.
std::unique_ptr<uint8_t[]> pack_4bit(const uint8_t* scratch) {
  auto table = std::make_unique_for_overwrite<uint8_t[]>(kNibbleTableBytes);
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  auto gather = [&](const uint8_t* from) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    return _mm_and_si128(_mm_or_si128(v, _mm_srli_epi16(v, 4)), low_byte);
  };
  for (size_t out = 0; out < kNibbleTableBytes; out += kPackStepBytes) {
    const uint8_t* in = scratch + 2 * out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(table.get() + out),
                     _mm_packus_epi16(gather(in), gather(in + 16)));
  }
  return table;
}

}  // namespace

std::span<const CategoryRange> category_ranges() {
  return kCategoryRanges;
}

std::unique_ptr<uint8_t[]> build_coarse_classes() {
  auto scratch = classify_code_points(
      kCoarseOther, {{kLetters, kCoarseLetter}, {kNumbers, kCoarseNumber}}, kCoarseWhiteSpace);
  return pack_2bit(scratch.get());
}

std::unique_ptr<uint8_t[]> build_mark_classes() {
  auto scratch = classify_code_points(kMarkOther,
                                      {{kLetters, kMarkLetter},
                                       {kNumbers, kMarkNumber},
                                       {kMarks, kMarkMark},
                                       {kPunctuation, kMarkPunctuationOrSymbol},
                                       {kSymbols, kMarkPunctuationOrSymbol}},
                                      kMarkWhiteSpace);
  return pack_4bit(scratch.get());
}

std::unique_ptr<uint8_t[]> build_case_classes() {
  auto scratch = classify_code_points(kCaseOther,
                                      {{category_set({Lu}), kCaseUpperOrTitle},
                                       {category_set({Lt}), kCaseUpperOrTitle},
                                       {category_set({Ll}), kCaseLower},
                                       {category_set({Lm}), kCaseModifierOrOtherLetter},
                                       {category_set({Lo}), kCaseModifierOrOtherLetter},
                                       {kMarks, kCaseMark},
                                       {kNumbers, kCaseNumber}},
                                      kCaseWhiteSpace);
  return pack_4bit(scratch.get());
}

const uint8_t* UnicodeClassTable::build_once() {
  // The table is released into table_ and never freed: readers on any thread may hold it until
  // the process ends.
  std::call_once(once_, [this] { table_.store(build_().release(), std::memory_order_release); });
  return table_.load(std::memory_order_acquire);
}

constinit UnicodeClassTable COARSE_CLASSES{&build_coarse_classes};
constinit UnicodeClassTable MARK_CLASSES{&build_mark_classes};
constinit UnicodeClassTable CASE_CLASSES{&build_case_classes};

namespace detail {
[[gnu::cold]] void utf8_position_out_of_range() {
  internal_failure("index out of range");
}
}  // namespace detail

}  // namespace vornalith
