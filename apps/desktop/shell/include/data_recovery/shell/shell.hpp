#pragma once
// The desktop shell: one GTK window with a WebKitGTK view on the embedded page,
// the bridge the page calls, and the native dialogs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <string_view>

namespace app_lib {

// Fixed application settings.
struct AppConfig {
  std::string product_name = "varno-recovery-desktop";
  std::string version = "0.1.0";
  std::string identifier = "org.varno.recovery-workbench";
  std::string window_label = "main";
  std::string window_title = "Varno Recovery Workbench";
  int width = 800;
  int height = 600;
  std::string entry_page = "index.html";
  std::string shell_name = "WebKitGTK";
};

// Everything the window needs, built once before it opens.
struct AppContext {
  AppConfig config;
  std::span<const unsigned char> page;  // the embedded index.html
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it; stops the program with the fatal texts when that fails.
AppContext build_context();

// Opens the main window on the embedded page; the window is destroyed when the
// user closes it. Returns the web view inside it.
WebKitWebView* open_main_window(const AppContext& context);

// Starts the application: services, router, context, window, event loop.
// Returns the process's exit status.
int run();

// The embedded file at `path` relative to the page's folder, or an empty span.
std::span<const unsigned char> embedded_asset(std::string_view path);

// The scheme the embedded page is served from.
inline constexpr const char* kAppScheme = "varno";

}  // namespace app_lib
