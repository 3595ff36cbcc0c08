#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/background_task.hpp"
#include "platform/tray.hpp"
#include "shell/autostart_switch.hpp"
#include "util/logging.hpp"

namespace korvane::shell {

// What the tray asks of the rest of Korvane; App supplies it. Called from the tray's thread
// (the main thread), ensure_tradingview_with_debug from the "tv-open" thread.
class TrayCommands {
 public:
  virtual ~TrayCommands() = default;
  // TradingView Desktop with its debugging port (the launcher); may wait about 30 seconds.
  virtual bool ensure_tradingview_with_debug() = 0;
  // The quit path: closes TradingView and ends the process with exit code 0.
  [[noreturn]] virtual void quit() = 0;
  // Installs the verified update that waits (the process then ends); the text says why not
  // ("" when it goes ahead): nothing waits, or a signal is queued or on its way.
  virtual std::string install_update() = 0;
};

// The drawn 64 x 64 picture: a dark slate rounded square with a light-blue bar on the left and
// a pink bar on the right, on a transparent canvas.
[[nodiscard]] platform::RgbaImage draw_tray_picture();

// static/Logo.ico, else static/Logo.png below the resource folder, else the drawn picture. A
// file that exists but does not load means the drawn picture (the PNG is then not tried).
[[nodiscard]] platform::TrayPicture create_tray_image(const std::filesystem::path& resources);

// The tray icon "Korvane" with its menu: "Abrir Dashboard" (the default), "Abrir TradingView",
// "Instalar atualização agora", "Iniciar com o Windows" (checked while the log-on entry
// exists), "Sair (Encerrar Tudo)".
class TrayIcon : private platform::TrayListener {
 public:
  // `dashboard_address` opens the dashboard with its key.
  TrayIcon(const std::filesystem::path& resources, std::string dashboard_address,
           TrayCommands& commands, AutostartSwitch& autostart);

  // Runs the tray on the calling thread until quit ends the process. Returns when the tray
  // cannot run at all (logged as "Failed to start System Tray: %s"); the caller then waits as
  // the headless path does, so the service keeps running.
  void run();

 private:
  void on_menu_entry(std::size_t index) override;
  void on_icon_failed(const std::string& error) override;
  void on_icon_added() override;
  void on_session_ending() override;
  void on_session_end_cancelled() override;
  [[noreturn]] void on_close_request() override;
  void open_dashboard();
  void open_tradingview();
  void install_update();
  void switch_autostart();
  [[nodiscard]] bool autostart_enabled() const;

  std::string dashboard_address_;
  TrayCommands& commands_;
  AutostartSwitch& autostart_;
  platform::Tray tray_;
  logging::Logger log_{"korvane.server"};
  platform::BackgroundTask open_task_;  // "tv-open": the launcher may wait 30 s; last member
};

}  // namespace korvane::shell
