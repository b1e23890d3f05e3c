/*
 * Resizes an RGBA8 image with a separable Lanczos-3 filter. make_taps precomputes, for each output
 * row or column, the first source index, the tap count and normalised weights. All weights are
 * packed into one array and reached through per-output offsets. resample applies the vertical taps
 * first, giving height rows at the source width in floats, then the horizontal taps to reach width
 * × height. lanczos3_resize rounds and clamps the floats back to bytes, or returns an all-zero
 * image for empty or short input.
 */
#include "icon/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "icon/letter_icon.h"

namespace lumenary {
namespace {

// For output index i, taps start at source index first[i], span count[i] pixels and take their
// weights from weights[offset[i]] on.
struct Taps {
  std::vector<unsigned> first;
  std::vector<unsigned> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = M_PI * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  // Zero outside |x| < 3, so each output reads only a bounded window of source pixels.
  return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

Taps make_taps(unsigned src, unsigned dst) {
  Taps taps;
  double ratio = static_cast<double>(src) / dst;
  // When shrinking, the kernel is stretched by the ratio so it covers every source pixel under an
  // output; when enlarging, scale stays 1. E.g. 100 → 25 gives ratio 4 and a support of 12 source
  // pixels on each side.
  double scale = std::max(ratio, 1.0);
  double support = 3.0 * scale;
  for (unsigned i = 0; i < dst; ++i) {
    // Output i's centre maps to source coordinate (i + 0.5) × ratio; source pixel j's centre is j
    // + 0.5, as used for the distance below.
    double centre = (i + 0.5) * ratio;
    auto left = static_cast<long>(std::floor(centre - support));
    auto right = static_cast<long>(std::ceil(centre + support));
    // Clamping keeps the window inside the source and at least one pixel wide, so edge outputs use
    // fewer taps instead of reading out of range.
    left = std::clamp(left, 0L, static_cast<long>(src) - 1);
    right = std::clamp(right, left + 1, static_cast<long>(src));
    std::vector<double> w;
    double sum = 0.0;
    for (long j = left; j < right; ++j) {
      double v = lanczos3((static_cast<double>(j) + 0.5 - centre) / scale);
      w.push_back(v);
      sum += v;
    }
    taps.first.push_back(static_cast<unsigned>(left));
    taps.count.push_back(static_cast<unsigned>(w.size()));
    taps.offset.push_back(taps.weights.size());
    // Weights are normalised to sum to 1 so flat areas keep their value; a zero sum gives all-zero
    // weights.
    for (double v : w) taps.weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
  }
  return taps;
}

}  // namespace

std::vector<float> resample(const std::uint8_t* src, unsigned src_w, unsigned src_h, unsigned width,
                            unsigned height) {
  const Taps vt = make_taps(src_h, height);
  const Taps ht = make_taps(src_w, width);
  const std::size_t src_row = std::size_t{src_w} * 4;
  // Intermediate buffer of height rows, each a full source row of channel values, starting at zero
  // and accumulated into.
  std::vector<float> column(src_row * height, 0.0f);
  for (unsigned y = 0; y < height; ++y) {
    float* out = column.data() + y * src_row;
    const float* w = vt.weights.data() + vt.offset[y];
    for (unsigned k = 0; k < vt.count[y]; ++k) {
      const std::uint8_t* in = src + (vt.first[y] + k) * src_row;
      const float wk = w[k];
      for (std::size_t x = 0; x < src_row; ++x) out[x] += wk * static_cast<float>(in[x]);
    }
  }
  std::vector<float> result(std::size_t{width} * height * 4);
  for (unsigned y = 0; y < height; ++y) {
    const float* in_row = column.data() + y * src_row;
    float* out = result.data() + std::size_t{y} * width * 4;
    for (unsigned x = 0; x < width; ++x) {
      const float* w = ht.weights.data() + ht.offset[x];
      const float* in = in_row + std::size_t{ht.first[x]} * 4;
      float acc[4] = {0, 0, 0, 0};
      for (unsigned k = 0; k < ht.count[x]; ++k) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * in[k * 4 + static_cast<unsigned>(c)];
      }
      std::memcpy(out + x * 4, acc, sizeof acc);
    }
  }
  return result;
}

std::uint8_t to_byte(float v) {
  // Lanczos lobes can overshoot below 0 or above 255, so each value is rounded and then clamped.
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

RgbaImage lanczos3_resize(const RgbaImage& source, unsigned width, unsigned height) {
  RgbaImage out{width, height, {}};
  // A zero-sized target or source, or too few source bytes, yields an all-zero (fully transparent)
  // image of the requested size.
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0 ||
      source.pixels.size() < std::size_t{source.width} * source.height * 4) {
    out.pixels.assign(std::size_t{width} * height * 4, 0);
    return out;
  }
  std::vector<float> f = resample(source.pixels.data(), source.width, source.height, width, height);
  out.pixels.resize(f.size());
  std::transform(f.begin(), f.end(), out.pixels.begin(), to_byte);
  return out;
}

}  // namespace lumenary
