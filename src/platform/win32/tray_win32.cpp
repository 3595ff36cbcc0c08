/*
 * Shows a notification-area icon with a popup menu and balloon notifications, driven by a hidden
 * window whose procedure hands every message to a Tray::State. Tray::run creates that window, then
 * the icon and the menu, adds the icon and runs the message loop on the calling thread until the
 * window is destroyed. Tray::stop and Tray::notify may be called from other threads. They only
 * read the atomic window handle and post private messages, and the notification text passes
 * between threads under a mutex. Clicks, menu choices, close requests, icon failures and session
 * ending are reported to the TrayListener. The icon is added again when the taskbar announces
 * itself, and is retried on a timer while adding fails.
 */
#include <windows.h>
// windows.h first: the headers below build on it.
#include <objidl.h>
#include <shellapi.h>
// GDI+ reads PNG files; its headers need min and max, which NOMINMAX removes.
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/tray.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {
namespace {

// Private messages in the WM_APP range: icon callbacks from the shell, a pending notification to
// show, and a request to destroy the window.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kNotifyMessage = WM_APP + 2;
constexpr UINT kStopMessage = WM_APP + 3;
// Identifies the single icon together with the window handle in every Shell_NotifyIconW call.
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
// While adding the icon fails, the retry timer fires every 5000 ms, i.e. every five seconds.
constexpr UINT kRetryMilliseconds = 5000;
constexpr wchar_t kWindowClass[] = L"KorvaneTrayWindow";

// Compares case-insensitively, so "TRAY.ICO" counts as ".ico".
bool has_extension(const std::filesystem::path& file, const wchar_t* extension) {
  return _wcsicmp(file.extension().c_str(), extension) == 0;
}

// GDI+ is started at most once per process, on the first PNG or other non-.ico load, and is never
// shut down.
void start_gdiplus() {
  static std::once_flag once;
  std::call_once(once, [] {
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);  // kept for the process's life
  });
}

// .ico files are loaded directly at the small-icon size. Any other file goes through GDI+, and a
// file GDI+ cannot read gives nullptr.
HICON load_icon_file(const std::filesystem::path& file) {
  if (has_extension(file, L".ico")) {
    return static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON,
                                         GetSystemMetrics(SM_CXSMICON),
                                         GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
  }
  start_gdiplus();
  Gdiplus::GpBitmap* bitmap = nullptr;
  if (Gdiplus::DllExports::GdipCreateBitmapFromFile(file.c_str(), &bitmap) != Gdiplus::Ok) {
    return nullptr;
  }
  HICON icon = nullptr;
  // A failed conversion leaves no icon. The bitmap is released on both paths.
  if (Gdiplus::DllExports::GdipCreateHICONFromBitmap(bitmap, &icon) != Gdiplus::Ok) icon = nullptr;
  Gdiplus::DllExports::GdipDisposeImage(bitmap);
  return icon;
}

// Builds a 32-bit top-down DIB from the RGBA pixels and makes an icon from it. It returns nullptr
// when the DIB cannot be created.
HICON icon_from_image(const RgbaImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = image.width;
  // A negative height selects a top-down bitmap, so row 0 of the image is the top row of the icon.
  header.bV5Height = -image.height;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The loop swaps R and B for each 4-byte pixel. The i + 3 bound stops before a trailing partial
  // pixel, so the copy never reads past the vector.
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];  // B G R A
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  // A blank 1-bit mask is passed because CreateIconIndirect requires one. With an alpha channel,
  // the colour bitmap's alpha decides transparency.
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect makes its own copies of the bitmaps, so both are deleted here whether or
  // not the icon was made.
  DeleteObject(color);
  DeleteObject(mask);
  return icon;
}

template <std::size_t N>
void copy_text(wchar_t (&target)[N], const std::string& text) {
  const auto wide = win32::widen(text);
  // The text is cut to fit the fixed buffer and keep room for the terminator. For example, a
  // 200-character tooltip in the 128-character szTip keeps 127 characters plus L'\0'.
  const auto length = std::min(wide.size(), N - 1);
  std::copy_n(wide.begin(), length, target);
  target[length] = L'\0';
}

}  // namespace

// Tests that the file loads as an icon, then frees the test icon at once.
bool tray_picture_loads(const std::filesystem::path& file) {
  HICON icon = load_icon_file(file);
  if (!icon) return false;
  DestroyIcon(icon);
  return true;
}

bool system_tray_supported() {
  return true;
}

// Per-tray state, reached from the window through GWLP_USERDATA. Everything but window, stopping
// and the notification pair is touched only on the thread running the message loop.
struct Tray::State {
  TrayIconSpec spec;
  TrayListener& listener;
  // RegisterWindowMessageW gives 0 on failure. Zero is guarded against wherever this value is
  // compared.
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Atomic because stop and notify read it from other threads. It is null before the window exists
  // and after the loop ends.
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> stopping{false};
  HICON icon = nullptr;
  HMENU menu = nullptr;
  // icon_added gates the retry timer. failure_told keeps on_icon_failed to one report per run of
  // failures and is reset once an add succeeds.
  bool icon_added = false;
  bool failure_told = false;
  bool version_4 = false;  // the shell sends NIN_SELECT and WM_CONTEXTMENU, once per click
  std::mutex mutex;        // guards the notification waiting to be shown
  std::pair<std::string, std::string> notification;

  State(TrayIconSpec s, TrayListener& l) : spec(std::move(s)), listener(l) {}

  // Every icon request names the icon by this window and kIconId. Callers add the fields each
  // request needs to the flags.
  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window.load();
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
  }

  void add_icon() {
    // The taskbar may still hold the icon: its announcement also comes without a restart, and an
    // add that timed out may have taken effect. An icon that exists cannot be added again.
    auto old = icon_data(0);
    // Delete first, ignoring the result, so the add below does not fail on an icon that is already
    // present.
    Shell_NotifyIconW(NIM_DELETE, &old);
    auto data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon;
    copy_text(data.szTip, spec.tooltip);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      const DWORD error = GetLastError();
      icon_added = false;
      // Explorer may still be starting at log-on: try again until the icon sticks.
      SetTimer(data.hWnd, kRetryTimer, kRetryMilliseconds, nullptr);
      if (!failure_told) {
        failure_told = true;
        listener.on_icon_failed("Shell_NotifyIconW could not add the icon (error " +
                                std::to_string(error) + ")");
      }
      return;
    }
    icon_added = true;
    failure_told = false;
    KillTimer(data.hWnd, kRetryTimer);
    auto version = icon_data(0);
    version.uVersion = NOTIFYICON_VERSION_4;
    // If the shell refuses version 4, version_4 stays false and clicks are read in the older
    // button-up form.
    version_4 = Shell_NotifyIconW(NIM_SETVERSION, &version) != FALSE;
    listener.on_icon_added();
  }

  void show_menu(HWND hwnd) {
    POINT cursor{};
    GetCursorPos(&cursor);
    // Only entries with a checked callback get a check mark, and each mark is refreshed just
    // before the menu opens. Entry i has command id i + 1.
    for (std::size_t i = 0; i < spec.menu.size(); ++i) {
      if (!spec.menu[i].checked) continue;
      const auto mark = static_cast<UINT>(spec.menu[i].checked() ? MF_CHECKED : MF_UNCHECKED);
      CheckMenuItem(menu, static_cast<UINT>(i + 1), MF_BYCOMMAND | mark);
    }
    SetForegroundWindow(hwnd);  // lets the menu close when the user clicks elsewhere
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, hwnd, nullptr);
    // The empty message posted after TrackPopupMenu returns is the usual step that lets the menu
    // dismiss properly next time.
    PostMessageW(hwnd, WM_NULL, 0, 0);
  }

  // Every entry flagged is_default is run, not only the first.
  void run_default_entry() {
    for (std::size_t i = 0; i < spec.menu.size(); ++i) {
      if (spec.menu[i].is_default) listener.on_menu_entry(i);
    }
  }

  void show_notification() {
    std::pair<std::string, std::string> shown;
    {
      const std::scoped_lock lock(mutex);
      // The pending pair is taken and cleared under the lock. If notify ran twice before this
      // message was handled, only the later text is shown.
      shown = std::exchange(notification, {});
    }
    auto data = icon_data(NIF_INFO);
    copy_text(data.szInfoTitle, shown.first);
    copy_text(data.szInfo, shown.second);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The != 0 test keeps a failed registration from turning message 0 (WM_NULL) into a re-add.
    if (message == taskbar_created && taskbar_created != 0) {
      add_icon();  // Explorer started after us, or restarted
      return 0;
    }
    switch (message) {
      case kIconMessage: {
        // One action per click: version 4 sends NIN_SELECT once per click (a double click is
        // two selections of one icon, not three); the older form is read from its button-up.
        const auto event = static_cast<UINT>(version_4 ? LOWORD(lparam) : lparam);
        if (event == (version_4 ? static_cast<UINT>(NIN_SELECT) : WM_LBUTTONUP) ||
            event == static_cast<UINT>(NIN_KEYSELECT)) {
          run_default_entry();
        }
        if (event == (version_4 ? static_cast<UINT>(WM_CONTEXTMENU) : WM_RBUTTONUP)) {
          show_menu(hwnd);
        }
        return 0;
      }
      case WM_TIMER:
        // A timer firing after the icon was added does nothing. The timer is killed in add_icon
        // anyway.
        if (wparam == kRetryTimer && !icon_added) add_icon();
        return 0;
      case WM_QUERYENDSESSION: {
        // Flushed before Windows goes on; the reason is shown if that takes a moment.
        ShutdownBlockReasonCreate(hwnd, L"Korvane está gravando sinais e posições pendentes");
        listener.on_session_ending();
        ShutdownBlockReasonDestroy(hwnd);
        // Returning TRUE lets the session end once the listener has finished its work.
        return TRUE;
      }
      case WM_ENDSESSION:
        if (wparam != FALSE) listener.on_close_request();  // ends the process
        listener.on_session_end_cancelled();               // the session goes on
        return 0;
      case WM_CLOSE:
        listener.on_close_request();
        return 0;
      case WM_COMMAND:
        // Command ids 1 to menu.size() map back to index id - 1. Separators were appended with id
        // 0, so they never match.
        if (LOWORD(wparam) >= 1 && LOWORD(wparam) <= spec.menu.size()) {
          listener.on_menu_entry(static_cast<std::size_t>(LOWORD(wparam) - 1));
        }
        return 0;
      case kNotifyMessage:
        show_notification();
        return 0;
      case kStopMessage:
        // DestroyWindow brings WM_DESTROY, which removes the icon and posts WM_QUIT, ending the
        // loop in run.
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        auto data = icon_data(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        PostQuitMessage(0);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  // Messages that arrive before WM_NCCREATE find no stored pointer and fall through to
  // DefWindowProcW.
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): Win32 hands the creation record as an integer
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      // lpCreateParams is the State pointer passed to CreateWindowExW in run. It is stored so
      // later messages can reach handle.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the window keeps its state as an integer
    auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return state ? state->handle(hwnd, message, wparam, lparam)
                 : DefWindowProcW(hwnd, message, wparam, lparam);
  }
};

Tray::Tray(TrayIconSpec spec, TrayListener& listener)
    : state_(std::make_unique<State>(std::move(spec), listener)) {}

// Frees the icon and menu created in run. The window itself is ended through stop and the loop.
Tray::~Tray() {
  if (state_->icon) DestroyIcon(state_->icon);
  if (state_->menu) DestroyMenu(state_->menu);
}

void Tray::run() {
  auto& s = *state_;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &State::procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);
  // A hidden top-level window, never shown: the taskbar's broadcast reaches it.
  const HWND hwnd = CreateWindowExW(0, kWindowClass, win32::widen(s.spec.name).c_str(),
                                    WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, &s);
  if (!hwnd) {
    throw std::runtime_error("no window for the icon (error " + std::to_string(GetLastError()) +
                             ")");
  }
  // Publishing the handle is what lets stop and notify post to this window. Before this, both
  // return without doing anything.
  s.window = hwnd;
  if (s.taskbar_created != 0) {
    // Lets the taskbar's broadcast through the message filter when this process runs at a higher
    // integrity level than Explorer.
    ChangeWindowMessageFilterEx(hwnd, s.taskbar_created, MSGFLT_ALLOW, nullptr);
  }

  // A picture file that is missing or unreadable falls back to the built-in RGBA image.
  if (!s.spec.picture.file.empty()) s.icon = load_icon_file(s.spec.picture.file);
  if (!s.icon) s.icon = icon_from_image(s.spec.picture.image);
  s.menu = CreatePopupMenu();
  for (std::size_t i = 0; i < s.spec.menu.size(); ++i) {
    const auto& entry = s.spec.menu[i];
    const auto id = static_cast<UINT_PTR>(i + 1);
    // An empty label makes a separator, which uses up its index but has no command id.
    if (entry.label.empty()) {
      AppendMenuW(s.menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(s.menu, MF_STRING, id, win32::widen(entry.label).c_str());
      if (entry.is_default) SetMenuDefaultItem(s.menu, static_cast<UINT>(id), FALSE);
    }
  }
  // The icon is added only after the window, icon and menu exist, because the shell may call back
  // at once.
  s.add_icon();

  MSG message;
  BOOL got = 0;
  // GetMessageW returns 0 on WM_QUIT and -1 on error. Both end the loop, and got keeps which one
  // it was.
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  const DWORD error = GetLastError();
  s.window = nullptr;
  if (!s.stopping) {
    // No desktop to deliver messages (headless Wine gets this far): the tray never ran.
    throw std::runtime_error("the icon's message loop ended (" +
                             std::string(got < 0 ? "error " + std::to_string(error) : "WM_QUIT") +
                             ")");
  }
}

void Tray::stop() {
  // Set before posting, so that when the loop ends, run can tell this stop from a loop that ended
  // for another reason.
  state_->stopping = true;
  const HWND hwnd = state_->window.load();
  if (!hwnd) return;
  auto data = state_->icon_data(0);
  // The icon is removed here, on the calling thread, as well as in WM_DESTROY, so it does not
  // linger if the process exits before the message is handled.
  Shell_NotifyIconW(NIM_DELETE, &data);  // at once: the process may end right after
  PostMessageW(hwnd, kStopMessage, 0, 0);
}

void Tray::notify(const std::string& title, const std::string& text) {
  const HWND hwnd = state_->window.load();
  // A notification given before run has created the window, or after the loop ended, is dropped.
  if (!hwnd) return;
  {
    const std::scoped_lock lock(state_->mutex);
    state_->notification = {title, text};
  }
  PostMessageW(hwnd, kNotifyMessage, 0, 0);
}

}  // namespace korvane::platform
