#pragma once
// The sample pictures of the onboarding pack, drawn with integer arithmetic
// only, so the same program draws the same pixels everywhere.

#include <array>
#include <cstdint>

#include "media/image.hpp"

namespace lumenarch::tools::onboarding {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

enum class Scene { Landscape, StillLife, Poster, Frames };

struct PictureSpec {
  Scene scene;
  std::uint32_t width, height;
  // Landscape: sky top, sky bottom, sun, far hills, ground.
  // Still life: wall, table, vase, shade, highlight.
  // Poster: background, band, disc, block, stripe.
  // Frames: background, frame 1, frame 2, frame 3, label.
  std::array<Rgb, 5> palette;
  std::uint32_t seed;
};

media::Image draw(const PictureSpec& spec);

// The two pictures of the sample project, outside the pack.
// A hair-care still life, 4:5: a pump bottle and a jar on a round plinth,
// leaf shadows on a warm wall, light from the upper left.
media::Image draw_hair_care();
// A blue palette reference, 16:10: five swatches from navy to pale blue, a
// ramp through them, dots of each tone and one coral accent.
media::Image draw_blue_palette();

}  // namespace lumenarch::tools::onboarding
