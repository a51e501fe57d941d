// Lanczos-3 resampling of an RGBA image, and the size that fits inside a box.
#include "image/image.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::image {

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  if (x >= 3.0) return 0.0;
  if (x < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return (std::sin(px) / px) * (std::sin(px / 3.0) / (px / 3.0));
}

// The taps of one output sample along one axis: the first source index and its weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Output sample i sits at source coordinate (i + 0.5) / factor; when shrinking, the filter is
// stretched by 1 / factor so that it covers every source sample that falls into the output one.
std::vector<Taps> axis_taps(std::uint32_t in, std::uint32_t out) {
  const double factor = static_cast<double>(out) / in;
  const double stretch = std::max(1.0 / factor, 1.0);
  const double support = 3.0 * stretch;
  std::vector<Taps> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) / factor;
    const auto first = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    const auto last = static_cast<std::int64_t>(std::min(center + support + 0.5, static_cast<double>(in)));
    Taps& t = taps[i];
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t j = first; j < last; ++j) {
      w.push_back(lanczos3((static_cast<double>(j) - center + 0.5) / stretch));
      sum += w.back();
    }
    if (w.empty()) {  // cannot happen for out >= 1, kept for safety: nearest sample
      t.first = std::min(static_cast<std::uint32_t>(center), in - 1);
      w.push_back(1.0);
      sum = 1.0;
    }
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : v));
  }
  return taps;
}

// Pixel sources of a pass: the 8-bit image itself (its colour weighted by its alpha as it is
// read, so no premultiplied copy is made) or the float result of the first pass (already
// premultiplied, alpha in 0..1).
struct BytePixels {
  const std::uint8_t* data;
  static void add(float w, const std::uint8_t* p, float* acc) {
    const float wa = w * (p[3] * (1.0f / 255.0f));
    acc[0] += wa * p[0];
    acc[1] += wa * p[1];
    acc[2] += wa * p[2];
    acc[3] += wa;
  }
};
struct FloatPixels {
  const float* data;
  static void add(float w, const float* p, float* acc) {
    acc[0] += w * p[0];
    acc[1] += w * p[1];
    acc[2] += w * p[2];
    acc[3] += w * p[3];
  }
};

// One pass along rows (horizontal) or columns, into premultiplied float RGBA.
template <typename Pixels>
std::vector<float> pass(Pixels in, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h,
                        bool horizontal) {
  std::vector<float> out(std::size_t{out_w} * out_h * 4);
  if (horizontal) {
    const auto taps = axis_taps(in_w, out_w);
    for (std::uint32_t y = 0; y < in_h; ++y) {
      const auto* row = in.data + std::size_t{y} * in_w * 4;
      float* dst = out.data() + std::size_t{y} * out_w * 4;
      for (std::uint32_t x = 0; x < out_w; ++x, dst += 4) {
        const Taps& t = taps[x];
        const auto* src = row + std::size_t{t.first} * 4;
        for (float w : t.weights) {
          Pixels::add(w, src, dst);
          src += 4;
        }
      }
    }
  } else {
    const auto taps = axis_taps(in_h, out_h);
    const std::size_t stride = std::size_t{in_w} * 4;
    for (std::uint32_t y = 0; y < out_h; ++y) {
      const Taps& t = taps[y];
      float* dst = out.data() + std::size_t{y} * stride;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const auto* src = in.data + (std::size_t{t.first} + k) * stride;
        for (std::size_t i = 0; i < stride; i += 4) Pixels::add(t.weights[k], src + i, dst + i);
      }
    }
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

Size fit_inside(Size size, std::uint32_t box_width, std::uint32_t box_height) {
  if (size.width <= box_width && size.height <= box_height) return size;
  const double ratio =
      std::min(static_cast<double>(box_width) / size.width, static_cast<double>(box_height) / size.height);
  const auto side = [&](std::uint32_t v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio))); };
  return {side(size.width), side(size.height)};
}

Image resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height) {
  // The axis that leaves fewer samples for the second pass goes first.
  const bool rows_first = std::uint64_t{width} * source.height <= std::uint64_t{height} * source.width;
  std::vector<float> work;
  if (rows_first) {
    work = pass(BytePixels{source.rgba.data()}, source.width, source.height, width, source.height, true);
    work = pass(FloatPixels{work.data()}, width, source.height, width, height, false);
  } else {
    work = pass(BytePixels{source.rgba.data()}, source.width, source.height, source.width, height, false);
    work = pass(FloatPixels{work.data()}, source.width, height, width, height, true);
  }

  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    // Colour is the alpha-weighted mean: the premultiplied sum over the sum of the weights' alpha.
    const float alpha_sum = work[i * 4 + 3];
    const float inv = alpha_sum > 1e-6f ? 1.0f / alpha_sum : 0.0f;
    const float a = std::clamp(alpha_sum, 0.0f, 1.0f);
    out.rgba[i * 4] = to_byte(work[i * 4] * inv);
    out.rgba[i * 4 + 1] = to_byte(work[i * 4 + 1] * inv);
    out.rgba[i * 4 + 2] = to_byte(work[i * 4 + 2] * inv);
    out.rgba[i * 4 + 3] = to_byte(a * 255.0f);
  }
  return out;
}

}  // namespace platform::image
