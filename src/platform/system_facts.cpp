// The machine facts on Linux: sysconf and sysinfo, the kernel's power-supply class, and the
// desktop's idle monitor over D-Bus.
#include "platform/system_facts.h"

#include <gio/gio.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace envelark::platform {

namespace {

// Asks the kernel and the desktop at the moment of each call and keeps nothing in between. A
// source that is missing turns into a plain answer: 0, false or none. The battery check reads its
// files through first_line, where a file that can't be opened gives an empty string and so matches
// none of the values compared.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool has_graphics_device(const std::filesystem::path& devices) {
  std::error_code error;
  if (std::filesystem::exists(devices / "nvidia0", error)) return true;
  // With the error code passed, a missing dri folder yields an end iterator, so the loop runs zero
  // times.
  for (const auto& node : std::filesystem::directory_iterator(devices / "dri", error)) {
    if (node.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

unsigned processor_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes and is widened before multiplying: 4194304 units of
  // 4096 bytes are 17179869184 bytes (16 GiB).
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

bool running_on_battery() {
  bool mains_online = false, mains_seen = false, battery_seen = false;
  std::error_code error;
  for (const auto& supply : std::filesystem::directory_iterator("/sys/class/power_supply", error)) {
    const std::string type = first_line(supply.path() / "type");
    if (type == "Mains") {
      mains_seen = true;
      if (first_line(supply.path() / "online") == "1") mains_online = true;
    } else if (type == "Battery") {
      battery_seen = true;
    }
  }
  // Supplies come in no fixed order, so the verdict waits for the whole list; one online adapter
  // among several is enough for false.
  return mains_seen && !mains_online && battery_seen;
}

std::optional<std::chrono::milliseconds> user_idle_time() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Blocks for at most 1000 ms. The flag keeps the call from starting a monitor that isn't
  // running, and the "(t)" type turns a reply of another shape into an error, so the unpacking
  // below fits.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
      "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  guint64 idle = 0;
  g_variant_get(reply, "(t)", &idle);
  g_variant_unref(reply);
  return std::chrono::milliseconds(static_cast<std::int64_t>(idle));
}

}  // namespace envelark::platform
