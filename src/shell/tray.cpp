/*
 * Builds the Korvane tray icon and answers its menu and session events. The constructor hands
 * platform::Tray a six-entry menu in MenuEntry order, plus a picture that is either loaded from
 * the resource folder or drawn here, and registers the icon itself as listener. on_menu_entry maps
 * each clicked index to a helper. Actions that need the rest of the program go through
 * TrayCommands, and the log-on entry goes through AutostartSwitch. Opening TradingView runs on a
 * background task, so the tray's thread is not held.
 */
#include "shell/tray.hpp"

#include <exception>

#include "platform/desktop.hpp"
#include "util/py_format.hpp"

namespace korvane::shell {
namespace {

// These values are indices into the menu built in the constructor, so reordering one without the
// other sends clicks to the wrong action. kSeparator has no action.
enum MenuEntry : std::size_t {
  kOpenDashboard,
  kOpenTradingView,
  kInstallUpdate,
  kAutostart,
  kSeparator,
  kQuit
};

struct Rgb {
  std::uint8_t r, g, b;
};

// Paints the inclusive rectangle (x0,y0)-(x1,y1) opaque. With a radius, each pixel is measured
// against the nearest point of the rectangle shrunk by that radius. With radius 12 and x0 = y0 =
// 4, corner pixel (4,4) lies at squared distance 288 from (16,16); that exceeds 144, so it is
// skipped.
void fill(platform::RgbaImage& image, int x0, int y0, int x1, int y1, Rgb color, int radius = 0) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (radius > 0) {
        // Outside a corner's quarter circle stays as it is.
        const int cx = x < x0 + radius ? x0 + radius : (x > x1 - radius ? x1 - radius : x);
        const int cy = y < y0 + radius ? y0 + radius : (y > y1 - radius ? y1 - radius : y);
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
      }
      const auto at = image.offset(x, y);
      image.pixels[at] = color.r;
      image.pixels[at + 1] = color.g;
      image.pixels[at + 2] = color.b;
      image.pixels[at + 3] = 255;
    }
  }
}

}  // namespace

platform::RgbaImage draw_tray_picture() {
  platform::RgbaImage image{
      .width = 64, .height = 64, .pixels = std::vector<std::uint8_t>(std::size_t{64} * 64 * 4)};
  fill(image, 4, 4, 60, 60, {15, 23, 42}, 12);
  fill(image, 16, 20, 24, 44, {56, 189, 248});
  fill(image, 40, 20, 48, 44, {236, 72, 153});
  return image;
}

platform::TrayPicture create_tray_image(const std::filesystem::path& resources) {
  try {
    for (const char* name : {"Logo.ico", "Logo.png"}) {
      const auto file = resources / "static" / name;
      if (!std::filesystem::exists(file)) continue;
      if (platform::tray_picture_loads(file)) return {.file = file, .image = {}};
      break;
    }
  } catch (const std::exception&) {
    // Any failure of the lookup falls back to the drawn picture.
  }
  return {.file = {}, .image = draw_tray_picture()};
}

TrayIcon::TrayIcon(const std::filesystem::path& resources, std::string dashboard_address,
                   TrayCommands& commands, AutostartSwitch& autostart)
    : dashboard_address_(std::move(dashboard_address)),
      commands_(commands),
      autostart_(autostart),
      tray_({.name = "Korvane",
             .tooltip = "Korvane (Rodando)",
             .menu = {{.label = "Abrir Dashboard", .is_default = true, .checked = {}},
                      {.label = "Abrir TradingView", .is_default = false, .checked = {}},
                      {.label = "Instalar atualização agora", .is_default = false, .checked = {}},
                      {.label = "Iniciar com o Windows",
                       .is_default = false,
                       .checked = [this] { return autostart_enabled(); }},
                      {.label = "", .is_default = false, .checked = {}},
                      {.label = "Sair (Encerrar Tudo)", .is_default = false, .checked = {}}},
             .picture = create_tray_image(resources)},
            *this) {}

void TrayIcon::run() {
  log_.debug("Starting System Tray");
  try {
    tray_.run();
  } catch (const std::exception& e) {
    log_.error("Failed to start System Tray: %s", e.what());
  }
}

void TrayIcon::on_menu_entry(std::size_t index) {
  switch (index) {
    case kOpenDashboard:
      open_dashboard();
      break;
    case kOpenTradingView:
      open_tradingview();
      break;
    case kInstallUpdate:
      install_update();
      break;
    case kAutostart:
      switch_autostart();
      break;
    case kQuit:
      // The tray is stopped first because quit does not return.
      tray_.stop();
      commands_.quit();
      break;
    default:
      break;
  }
}

void TrayIcon::on_icon_failed(const std::string& error) {
  // The window stays: the icon comes when the taskbar announces itself.
  log_.error("Failed to start System Tray: %s", error);
}

void TrayIcon::on_icon_added() {
  log_.info("Ícone do Korvane na bandeja do sistema.");
}

void TrayIcon::on_session_ending() {
  // TradingView is left to Windows, which is ending it too.
  log_.info("Windows está encerrando a sessão: gravando sinais e posições pendentes.");
  // If Windows cancels the session end, on_session_end_cancelled undoes this with exit_called_off.
  platform::prepare_exit();
}

void TrayIcon::on_session_end_cancelled() {
  platform::exit_called_off();
}

void TrayIcon::on_close_request() {
  log_.info("Encerrando Korvane: o Windows pediu o fechamento.");
  platform::exit_now(0);
}

void TrayIcon::open_dashboard() {
  platform::open_browser(dashboard_address_);
}

void TrayIcon::install_update() {
  const auto refusal = commands_.install_update();
  tray_.notify("Korvane",
               refusal.empty() ? "Instalando a atualização: o Korvane vai reiniciar." : refusal);
}

bool TrayIcon::autostart_enabled() const {
  try {
    return autostart_.state().enabled;
  } catch (const std::exception&) {
    return false;  // an unreadable entry shows unchecked; switching it on writes it afresh
  }
}

void TrayIcon::switch_autostart() {
  // When the current state cannot be read, autostart_enabled reports off, so this click switches
  // the entry on.
  const bool enable = !autostart_enabled();
  try {
    autostart_.set(enable);
    tray_.notify("Korvane",
                 enable ? "Iniciar com o Windows: ligado." : "Iniciar com o Windows: desligado.");
  } catch (const std::exception&) {
    // The success notice above appears only after set returns, and a throw from set shows this one
    // instead.
    tray_.notify("Korvane", "Não foi possível alterar o início com o Windows. Veja o log.");
  }
}

void TrayIcon::open_tradingview() {
  // The launcher may wait 30 seconds for the debugging port: the menu stays responsive, and a
  // click while it waits adds nothing.
  open_task_.start("tv-open", [this](platform::BackgroundTask&) {
    // Exceptions are caught inside the task, so none leaves the background thread, and each
    // outcome ends in a balloon.
    try {
      if (commands_.ensure_tradingview_with_debug()) {
        tray_.notify("Korvane", "TradingView aberto com a porta de depuração.");
      } else {
        tray_.notify("Korvane", "Não foi possível abrir o TradingView. Veja o log.");
      }
    } catch (const std::exception& e) {
      log_.error("Erro ao abrir TradingView: %s", e.what());
      tray_.notify("Korvane", "Erro ao abrir TradingView. Veja o log.");
    }
  });
}

}  // namespace korvane::shell
