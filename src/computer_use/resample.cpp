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

// One output pixel by the rule, red first.
inline void blend_exact(const std::uint8_t* top, const std::uint8_t* bottom, const Tap& col,
                        double fy, std::uint8_t* out) {
    const double gy = 1 - fy;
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
}

std::vector<Tap> column_taps(std::uint32_t width, std::uint32_t out_width) {
    const double sx = static_cast<double>(width) / static_cast<double>(out_width);
    std::vector<Tap> columns(out_width);
    for (std::uint32_t i = 0; i < out_width; ++i) columns[i] = tap_at(i, sx, width);
    return columns;
}

}  // namespace

void resample_bilinear_portable(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* rgb, std::uint32_t out_width,
                                std::uint32_t out_height, std::size_t out_stride) {
    const double sy = static_cast<double>(height) / static_cast<double>(out_height);
    const std::vector<Tap> columns = column_taps(width, out_width);
    const std::size_t stride = std::size_t{width} * 4;
    if (out_stride == 0) out_stride = std::size_t{out_width} * 3;
    for (std::uint32_t j = 0; j < out_height; ++j) {
        std::uint8_t* out = rgb + out_stride * j;
        const Tap row = tap_at(j, sy, height);
        const std::uint8_t* top = bgra + stride * row.first;
        const std::uint8_t* bottom = bgra + stride * row.second;
        for (std::uint32_t i = 0; i < out_width; ++i, out += 3) {
            blend_exact(top, bottom, columns[i], row.fraction, out);
        }
    }
}

#if defined(__x86_64__)
namespace {

// The blend in single precision, eight lanes (two pixels) at a time, differs from the rule's
// double arithmetic by less than 1e-4 of a level (a few float roundings of values below 256),
// so it rounds to the same byte except where the blend lies within that of a half. A channel
// that close to a half is worked out again by the rule, with this window kept well clear of
// the float error; screens hit it rarely, on columns whose fraction is one half.
constexpr float kTieWindow = 1.0f / 1024;

// Two source rows blended vertically, in single precision, four floats a pixel.
__attribute__((target("avx2"))) void blend_rows(const std::uint8_t* top, const std::uint8_t* bottom,
                                                std::uint32_t width, float gy, float fy,
                                                float* out) {
    const __m256 wt = _mm256_set1_ps(gy);
    const __m256 wb = _mm256_set1_ps(fy);
    const std::size_t count = std::size_t{width} * 4;
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 t = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + k))));
        const __m256 b = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + k))));
        _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(t, wt), _mm256_mul_ps(b, wb)));
    }
    for (; k < count; ++k)
        out[k] = static_cast<float>(top[k]) * gy + static_cast<float>(bottom[k]) * fy;
}

__attribute__((target("avx2"))) void resample_bilinear_avx2(
    const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* rgb,
    std::uint32_t out_width, std::uint32_t out_height, std::size_t out_stride) {
    const double sy = static_cast<double>(height) / static_cast<double>(out_height);
    const std::vector<Tap> columns = column_taps(width, out_width);
    if (out_stride == 0) out_stride = std::size_t{out_width} * 3;
    const std::size_t stride = std::size_t{width} * 4;

    // Pixels go two at a time; an odd width repeats its last column, which is not kept.
    const std::uint32_t padded = out_width + (out_width & 1);
    std::vector<std::uint32_t> near(padded), far(padded);
    std::vector<float> near_weight(std::size_t{padded} * 4), far_weight(std::size_t{padded} * 4);
    for (std::uint32_t i = 0; i < padded; ++i) {
        const Tap& col = columns[std::min(i, out_width - 1)];
        near[i] = col.first * 4;
        far[i] = col.second * 4;
        for (int k = 0; k < 4; ++k) {
            near_weight[std::size_t{i} * 4 + k] = static_cast<float>(1 - col.fraction);
            far_weight[std::size_t{i} * 4 + k] = static_cast<float>(col.fraction);
        }
    }
    std::vector<float> rows(stride);
    std::vector<std::uint8_t> bgrx(std::size_t{padded} * 4);
    std::vector<std::uint32_t> ties;

    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 window = _mm256_set1_ps(kTieWindow);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m128i to_rgb = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    for (std::uint32_t j = 0; j < out_height; ++j) {
        const Tap row = tap_at(j, sy, height);
        const std::uint8_t* top = bgra + stride * row.first;
        const std::uint8_t* bottom = bgra + stride * row.second;
        blend_rows(top, bottom, width, static_cast<float>(1 - row.fraction),
                   static_cast<float>(row.fraction), rows.data());
        ties.clear();
        const float* r = rows.data();
        for (std::uint32_t i = 0; i < padded; i += 2) {
            const __m256 p0 = _mm256_loadu2_m128(r + near[i + 1], r + near[i]);
            const __m256 p1 = _mm256_loadu2_m128(r + far[i + 1], r + far[i]);
            const __m256 v =
                _mm256_add_ps(_mm256_mul_ps(p0, _mm256_loadu_ps(&near_weight[std::size_t{i} * 4])),
                              _mm256_mul_ps(p1, _mm256_loadu_ps(&far_weight[std::size_t{i} * 4])));
            const __m256 t = _mm256_add_ps(v, half);
            const __m256 off = _mm256_and_ps(
                _mm256_sub_ps(t, _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)),
                magnitude);
            // The fourth byte of each pixel is not kept, so its ties do not matter.
            const int close = _mm256_movemask_ps(_mm256_cmp_ps(off, window, _CMP_LT_OQ)) & 0x77;
            if (close != 0) {
                if ((close & 0x07) != 0) ties.push_back(i);
                if ((close & 0x70) != 0) ties.push_back(i + 1);
            }
            const __m256i whole = _mm256_cvttps_epi32(_mm256_floor_ps(t));
            const __m128i words =
                _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(&bgrx[std::size_t{i} * 4]),
                             _mm_packus_epi16(words, words));
        }
        std::uint8_t* out = rgb + out_stride * j;
        const std::size_t length = std::size_t{out_width} * 3;
        std::size_t i = 0;
        // Sixteen bytes stored for twelve, while the row has room for the four extra.
        for (; i * 3 + 16 <= length; i += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&bgrx[i * 4]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 3),
                             _mm_shuffle_epi8(four, to_rgb));
        }
        for (; i < out_width; ++i) {
            out[i * 3] = bgrx[i * 4 + 2];
            out[i * 3 + 1] = bgrx[i * 4 + 1];
            out[i * 3 + 2] = bgrx[i * 4];
        }
        for (const std::uint32_t tie : ties) {
            if (tie < out_width)
                blend_exact(top, bottom, columns[tie], row.fraction, out + tie * 3);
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
