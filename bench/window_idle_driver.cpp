// The program's own window (same configuration, embedded page and command dispatcher as
// build/bin/quorvane), with one addition for bench/window_idle.sh: each line read on standard
// input is the body of an async JavaScript function run in the page, and its outcome is written
// back as one line, "ok <JSON>" or "err <text>". The script uses it to move between screens and
// then leaves the window alone while it measures.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets.h"
#include "commands.h"
#include "config.h"
#include "window.h"

namespace {

void answer(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void on_js_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    answer(fmt::format("err {}", error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  answer("ok " + text);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* window = static_cast<qv::shell::Window*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_window_close(window->gtk_window());
    return G_SOURCE_REMOVE;
  }
  if (line == nullptr) return G_SOURCE_CONTINUE;
  std::string body(line, length);
  g_free(line);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return G_SOURCE_CONTINUE;
  if (window->web_view() == nullptr) {
    answer("err the window is closed");
    return G_SOURCE_CONTINUE;
  }
  webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_js_finished, nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  auto config = qv::shell::build_shell_config(qv::shell::ui_assets());
  if (!config) {
    fmt::print(stderr, "window-idle-driver: {}\n", config.error().message);
    return 1;
  }
  auto window = qv::shell::open_window(*config, qv::app::invoke_handler);
  if (!window) {
    fmt::print(stderr, "window-idle-driver: {}\n", window.error().message);
    return 1;
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                 window->get());
  qv::shell::run_until_closed(**window);
  g_io_channel_unref(in);
  return 0;
}
