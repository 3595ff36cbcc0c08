#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::platform {

// A picture as rows of RGBA pixels, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  [[nodiscard]] std::size_t offset(int x, int y) const {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(x)) *
           4;
  }
};

// The tray's picture: a picture file (.ico or .png) or a drawn image.
struct TrayPicture {
  std::filesystem::path file;  // empty: the image is used
  RgbaImage image;
};

// Whether `file` loads as a tray picture (an icon or a PNG file the system can read).
[[nodiscard]] bool tray_picture_loads(const std::filesystem::path& file);

// Whether this system has a notification area (Windows); elsewhere Korvane runs headless.
[[nodiscard]] bool system_tray_supported();

struct TrayMenuEntry {
  std::string label;        // empty: a separator
  bool is_default = false;  // shown distinguished, run when the icon itself is activated
  // Set: a check mark shows its answer, asked each time the menu opens (the state may change
  // elsewhere, as on the dashboard).
  std::function<bool()> checked;
};

struct TrayIconSpec {
  std::string name;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  TrayPicture picture;
};

// What the tray tells its owner. Calls arrive on the thread running Tray::run.
class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void on_menu_entry(std::size_t index) = 0;
  // The icon could not be added (no notification area yet); told once per run of failures. It
  // is tried again every 5 s and when the taskbar announces itself.
  virtual void on_icon_failed(const std::string& error) = 0;
  // The icon is in the notification area: at start, after a failure, and again after each
  // restart of the taskbar (Explorer), which forgets every icon.
  virtual void on_icon_added() = 0;
  // Windows ends the session (log-off, shutdown): what must reach disk is written now, while
  // Windows shows why Korvane holds the shutdown up. The process ends once Windows confirms.
  virtual void on_session_ending() = 0;
  // Windows did not end the session after all (another program refused): what the session's
  // end closed opens again.
  virtual void on_session_end_cancelled() = 0;
  // The hidden window was asked to close (taskkill without /f): the process ends.
  virtual void on_close_request() = 0;
};

// The notification-area icon with its menu, owned by a hidden top-level window (the taskbar's
// "TaskbarCreated" broadcast reaches top-level windows only, not message-only ones).
class Tray {
 public:
  Tray(TrayIconSpec spec, TrayListener& listener);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray on the calling thread until stop(). Throws std::runtime_error when the
  // window that owns the icon cannot be made (no desktop); a failure to add the icon itself is
  // reported to the listener and retried when the taskbar (re)appears.
  void run();

  // Removes the icon and ends run(); from any thread.
  void stop();

  // Shows a balloon notification on the icon; from any thread. Ignored without an icon.
  void notify(const std::string& title, const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::platform
