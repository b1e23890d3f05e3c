// Lanczos-3 resampling shared by the icon renderer and the public resize.
#pragma once

#include <cstdint>
#include <vector>

namespace lumenary {

// Both passes, every channel on its own; the result is width × height × 4 floats.
std::vector<float> resample(const std::uint8_t* src, unsigned src_w, unsigned src_h, unsigned width,
                            unsigned height);
std::uint8_t to_byte(float v);

}  // namespace lumenary
