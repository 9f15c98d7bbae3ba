#pragma once

namespace kestro::app {

// The client's one reverse-DNS id: the desktop entry's file name, the autostart entry's, the
// well-known name on the session bus and the notifications' desktop-entry hint.
inline constexpr const char* kAppId = "org.kestro.Kestro";
// The icon theme name of the application icon (desktop entry, notifications).
inline constexpr const char* kAppIconName = "kestro";

}  // namespace kestro::app
