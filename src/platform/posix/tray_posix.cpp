#include <fstream>
#include <stdexcept>

#include "platform/tray.hpp"

namespace korvane::platform {

bool tray_picture_loads(const std::filesystem::path& file) {
  // No picture library here: a file with the ICO or PNG signature counts as loadable.
  std::ifstream in(file, std::ios::binary);
  char head[8] = {};
  in.read(head, sizeof(head));
  if (in.gcount() < 4) return false;
  const std::string signature(head, static_cast<std::size_t>(in.gcount()));
  return signature.starts_with(std::string("\0\0\1\0", 4)) ||
         signature == std::string("\x89PNG\r\n\x1a\n", 8);
}

bool system_tray_supported() {
  return false;
}

struct Tray::State {};

// NOLINTNEXTLINE(performance-unnecessary-value-param): the Windows side keeps the icon description
Tray::Tray(TrayIconSpec /*spec*/, TrayListener& /*listener*/) {}
Tray::~Tray() = default;

void Tray::run() {
  throw std::runtime_error("no notification area on this system");
}

void Tray::stop() {}

void Tray::notify(const std::string& /*title*/, const std::string& /*text*/) {}

}  // namespace korvane::platform
