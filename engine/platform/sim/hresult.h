#pragma once
// Windows-style result codes shared by every part of the simulated Windows world.
#include <cstdint>

namespace sorvel::sim {

using Hresult = std::int32_t;

inline constexpr Hresult kSOk = 0;
inline constexpr Hresult kSFalse = 1;
inline constexpr Hresult kEFail = static_cast<Hresult>(0x80004005u);

} // namespace sorvel::sim
