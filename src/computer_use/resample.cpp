// The screenshot's downscale. Its bytes are part of what the agent sees, so the arithmetic is
// pinned: this file is built without floating-point contraction (a fused multiply-add would
// round differently), each sum is formed in one written order, and the rounding is done by
// hand (a library call per channel doubled the loop's time).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "computer_use/screenshot.hpp"

namespace tovrel::computer_use {

namespace {

struct Tap {
    std::uint32_t first = 0;   // the lower source index
    std::uint32_t second = 0;  // the next one, or the same at the far edge
    double fraction = 0;
};

// Clamping before the fraction is taken makes a position outside the frame use the edge pixel
// with weight 1, so the indices never leave the frame.
Tap tap_at(std::uint32_t index, double scale, std::uint32_t size) {
    double position = (static_cast<double>(index) + 0.5) * scale - 0.5;
    position = std::max(position, 0.0);
    position = std::min(position, static_cast<double>(size - 1));
    const auto first = static_cast<std::uint32_t>(std::floor(position));
    return {first, std::min(first + 1, size - 1), position - static_cast<double>(first)};
}

// Round half away from zero for the non-negative values a blend of bytes gives, then clamp
// (clamping first gives the same byte and keeps the loop free of branches).
inline std::uint8_t to_byte(double v) {
    v = std::min(std::max(v, 0.0), 255.0);
    const auto whole = static_cast<std::uint32_t>(v);
    return static_cast<std::uint8_t>(whole + (v - static_cast<double>(whole) >= 0.5 ? 1 : 0));
}

#if defined(__SSE2__)
// A pixel's blue and green in one register, red and the unused byte in another. Each lane goes
// through the same IEEE products and sums, in the same order, as a channel computed alone, so
// the lanes change the speed and nothing else.
struct Lanes {
    __m128d bg;
    __m128d ra;
};

inline Lanes lanes(const std::uint8_t* p) {
    std::int32_t word = 0;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    return {_mm_cvtepi32_pd(wide), _mm_cvtepi32_pd(_mm_shuffle_epi32(wide, 0x0E))};
}

inline __m128d blend(__m128d p00, __m128d p10, __m128d p01, __m128d p11, __m128d a, __m128d b,
                     __m128d c, __m128d d) {
    return _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(p00, a), _mm_mul_pd(p10, b)), _mm_mul_pd(p01, c)),
        _mm_mul_pd(p11, d));
}

// `to_byte` on both lanes; the two results land in the low two 32-bit lanes.
inline __m128i to_bytes(__m128d v) {
    v = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(255.0));
    const __m128i whole = _mm_cvttpd_epi32(v);
    const __m128d up = _mm_cmpge_pd(_mm_sub_pd(v, _mm_cvtepi32_pd(whole)), _mm_set1_pd(0.5));
    // The 64-bit masks (all ones: -1) moved next to the 32-bit wholes they belong to.
    return _mm_sub_epi32(whole, _mm_shuffle_epi32(_mm_castpd_si128(up), 0x08));
}
#endif

}  // namespace

void resample_bilinear_portable(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* rgb, std::uint32_t out_width,
                                std::uint32_t out_height, std::size_t out_stride) {
    const double sx = static_cast<double>(width) / static_cast<double>(out_width);
    const double sy = static_cast<double>(height) / static_cast<double>(out_height);
    std::vector<Tap> columns(out_width);
    for (std::uint32_t i = 0; i < out_width; ++i) columns[i] = tap_at(i, sx, width);
    const std::size_t stride = std::size_t{width} * 4;

    if (out_stride == 0) out_stride = std::size_t{out_width} * 3;
    for (std::uint32_t j = 0; j < out_height; ++j) {
        std::uint8_t* out = rgb + out_stride * j;
        const Tap row = tap_at(j, sy, height);
        const double fy = row.fraction;
        const double gy = 1 - fy;
        const std::uint8_t* top = bgra + stride * row.first;
        const std::uint8_t* bottom = bgra + stride * row.second;
        for (std::uint32_t i = 0; i < out_width; ++i) {
            const Tap& col = columns[i];
            const double fx = col.fraction;
            const double gx = 1 - fx;
            const double a = gy * gx;
            const double b = gy * fx;
            const double c = gx * fy;
            const double d = fx * fy;
            const std::uint8_t* p00 = top + std::size_t{col.first} * 4;
            const std::uint8_t* p10 = top + std::size_t{col.second} * 4;
            const std::uint8_t* p01 = bottom + std::size_t{col.first} * 4;
            const std::uint8_t* p11 = bottom + std::size_t{col.second} * 4;
#if defined(__SSE2__)
            const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b), vc = _mm_set1_pd(c),
                          vd = _mm_set1_pd(d);
            const Lanes l00 = lanes(p00), l10 = lanes(p10), l01 = lanes(p01), l11 = lanes(p11);
            const __m128i bg = to_bytes(blend(l00.bg, l10.bg, l01.bg, l11.bg, va, vb, vc, vd));
            const __m128i ra = to_bytes(blend(l00.ra, l10.ra, l01.ra, l11.ra, va, vb, vc, vd));
            out[0] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(ra));
            out[1] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(bg, 0x01)));
            out[2] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(bg));
#else
            for (int channel = 0; channel < 3; ++channel) {  // red, green, blue
                const int k = 2 - channel;
                const double v = ((p00[k] * a + p10[k] * b) + p01[k] * c) + p11[k] * d;
                out[channel] = to_byte(v);
            }
#endif
            out += 3;
        }
    }
}

#if defined(__x86_64__)
namespace {

// A source row as doubles, four per pixel (blue, green, red, unused). Consecutive output rows
// mostly share their two source rows, so each source row is widened about once instead of
// four times per output pixel.
class WideRows {
  public:
    explicit WideRows(std::uint32_t width) : width_(width) {
        for (auto& slot : slots_) slot.values.resize(std::size_t{width} * 4);
    }

    // The widened row `index`, kept in the slot that does not hold `keep`.
    __attribute__((target("avx2"))) const double* get(const std::uint8_t* bgra, std::uint32_t index,
                                                      std::uint32_t keep) {
        for (const auto& slot : slots_) {
            if (slot.index == index) return slot.values.data();
        }
        Slot& slot = slots_[0].index == keep ? slots_[1] : slots_[0];
        const std::uint8_t* p = bgra + std::size_t{index} * width_ * 4;
        double* out = slot.values.data();
        for (std::uint32_t x = 0; x < width_; ++x, p += 4, out += 4) {
            std::int32_t word = 0;
            std::memcpy(&word, p, 4);
            _mm256_storeu_pd(out, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word))));
        }
        slot.index = index;
        return slot.values.data();
    }

  private:
    struct Slot {
        std::uint32_t index = UINT32_MAX;
        std::vector<double> values;
    };
    std::uint32_t width_;
    Slot slots_[2];
};

// The same products and sums as the portable path, four channels to a register; AVX without
// FMA keeps every operation a plain IEEE multiply or add, so the bytes cannot differ.
__attribute__((target("avx2"))) void resample_bilinear_avx2(
    const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* rgb,
    std::uint32_t out_width, std::uint32_t out_height, std::size_t out_stride) {
    const double sx = static_cast<double>(width) / static_cast<double>(out_width);
    const double sy = static_cast<double>(height) / static_cast<double>(out_height);
    std::vector<Tap> columns(out_width);
    for (std::uint32_t i = 0; i < out_width; ++i) columns[i] = tap_at(i, sx, width);
    if (out_stride == 0) out_stride = std::size_t{out_width} * 3;

    WideRows wide(width);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top_byte = _mm256_set1_pd(255.0);
    const __m256d half = _mm256_set1_pd(0.5);
    // Even 32-bit halves of the 64-bit masks, then the bytes red, green, blue of the result.
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128i rgb_order =
        _mm_setr_epi8(8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (std::uint32_t j = 0; j < out_height; ++j) {
        std::uint8_t* out = rgb + out_stride * j;
        const Tap row = tap_at(j, sy, height);
        const double fy = row.fraction;
        const double gy = 1 - fy;
        const double* top = wide.get(bgra, row.first, row.second);
        const double* bottom = wide.get(bgra, row.second, row.first);
        for (std::uint32_t i = 0; i < out_width; ++i) {
            const Tap& col = columns[i];
            const double fx = col.fraction;
            const double gx = 1 - fx;
            const __m256d a = _mm256_set1_pd(gy * gx);
            const __m256d b = _mm256_set1_pd(gy * fx);
            const __m256d c = _mm256_set1_pd(gx * fy);
            const __m256d d = _mm256_set1_pd(fx * fy);
            const std::size_t first = std::size_t{col.first} * 4;
            const std::size_t second = std::size_t{col.second} * 4;
            __m256d v = _mm256_add_pd(
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(top + first), a),
                                            _mm256_mul_pd(_mm256_loadu_pd(top + second), b)),
                              _mm256_mul_pd(_mm256_loadu_pd(bottom + first), c)),
                _mm256_mul_pd(_mm256_loadu_pd(bottom + second), d));
            v = _mm256_min_pd(_mm256_max_pd(v, zero), top_byte);
            const __m128i whole = _mm256_cvttpd_epi32(v);
            const __m256d up =
                _mm256_cmp_pd(_mm256_sub_pd(v, _mm256_cvtepi32_pd(whole)), half, _CMP_GE_OQ);
            const __m128i up32 =
                _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(up), even));
            const __m128i bytes = _mm_shuffle_epi8(_mm_sub_epi32(whole, up32), rgb_order);
            if (i + 1 < out_width) {
                // Four bytes at once; the fourth is overwritten by the next pixel.
                const std::int32_t word = _mm_cvtsi128_si32(bytes);
                std::memcpy(out, &word, 4);
            } else {
                const std::int32_t word = _mm_cvtsi128_si32(bytes);
                std::memcpy(out, &word, 3);
            }
            out += 3;
        }
    }
}

}  // namespace
#endif

bool resample_avx2_available() {
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

void resample_bilinear(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* rgb, std::uint32_t out_width, std::uint32_t out_height,
                       std::size_t out_stride) {
#if defined(__x86_64__)
    if (resample_avx2_available()) {
        resample_bilinear_avx2(bgra, width, height, rgb, out_width, out_height, out_stride);
        return;
    }
#endif
    resample_bilinear_portable(bgra, width, height, rgb, out_width, out_height, out_stride);
}

}  // namespace tovrel::computer_use
