#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro {

// The seven log levels; a level is only ever compared for equality, never ordered.
enum class Level : std::uint8_t { error, warn, info, debug, verbose, system, process };

std::string_view levelText(Level level);
std::optional<Level> levelFromText(std::string_view text);

}  // namespace kestro
