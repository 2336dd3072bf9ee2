// Facts about the machine that the local AI service sizes its work by (processors, memory, power
// and whether somebody is using the desktop) and that the shell chooses its painting by.
//
// Each call asks the system afresh; any thread may call them.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace envelark::platform {

// Logical processors online; 0 when the system doesn't say.
unsigned processor_count();

// Physical memory in bytes; 0 when the system doesn't say.
std::uint64_t total_memory_bytes();

// True when the machine has a mains adapter that is offline and a battery: it runs on battery.
// False on mains power and on machines that report no power supply at all.
bool running_on_battery();

// Time since the user's last keyboard or mouse input, from the desktop's idle monitor over the
// session bus; none where there is no such monitor (the caller then treats the user as present).
std::optional<std::chrono::milliseconds> user_idle_time();

// True when the device folder holds a graphics processor's node: a DRM render node
// (dri/renderD*) or the NVIDIA driver's own (nvidia0). Without one, OpenGL is Mesa's software
// rasteriser.
bool has_graphics_device(const std::filesystem::path& devices = "/dev");

}  // namespace envelark::platform
