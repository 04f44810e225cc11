// The application window: one GTK window holding a WebKit view on the embedded page, with the
// page-global `window.quorvane.invoke(command, args)` answered by one command handler.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.h"
#include "error.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// A command's answer: the JSON value the page's Promise resolves with, or the text it is
// rejected with. nullopt: not a command of this handler (the shell rejects the call itself).
using InvokeResult = Result<nlohmann::json>;
using InvokeHandler =
    std::function<std::optional<InvokeResult>(std::string_view command, const nlohmann::json& args)>;

// The shell's text for a command the handler does not know.
std::string command_not_found_text(std::string_view command);

struct WindowState;

// Owns the window and its web view; destroying it closes the window.
class Window {
 public:
  explicit Window(std::unique_ptr<WindowState> state);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  bool closed() const;

 private:
  friend void run_until_closed(Window& window);
  std::unique_ptr<WindowState> state_;
};

// Initializes GTK on the calling thread (which becomes the event-loop thread), creates the
// window with its settings, shows it and starts loading the first page. Fails when GTK cannot
// start, for instance without a display.
Result<std::unique_ptr<Window>> open_window(const ShellConfig& config, InvokeHandler handler);

// Runs the event loop until the window is closed.
void run_until_closed(Window& window);

}  // namespace qv::shell
