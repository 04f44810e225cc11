#include "window.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "request.h"

namespace qv::shell {
namespace {

using json = nlohmann::json;

constexpr std::string_view SCHEME = "app";
constexpr std::string_view ORIGIN = "app://localhost/";
constexpr const char* CHANNEL = "quorvane";

// Defines the page-global object before any page script runs. The channel is captured here so
// that page code cannot redirect it, and the object can be neither replaced nor changed. An
// error reply comes back as an Error; the page receives the bare text, as the commands give it.
constexpr const char* INVOKE_SCRIPT = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quorvane;
  const post = channel.postMessage.bind(channel);
  const invoke = (command, args) => new Promise((resolve, reject) => {
    post({ cmd: String(command), args: args === undefined ? {} : args }).then(resolve, (error) =>
      reject(error instanceof Error ? error.message : error));
  });
  Object.defineProperty(window, 'quorvane', {
    value: Object.freeze({ invoke: Object.freeze(invoke) }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();)js";

// What the scheme handler needs; owned by the web context through its destroy notify.
struct SchemeData {
  std::span<const Asset> assets;
  std::string content_security_policy;
};

template <class T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  // Only app://localhost/ serves the page; any other host gets the empty path, which no asset has.
  std::string path;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(uri);
    if (host != nullptr && std::string_view(host) == "localhost") path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  AssetResponse answer = serve_asset(data->assets, path, data->content_security_policy);

  const std::size_t length = answer.body.size();
  GBytes* bytes = g_bytes_new(answer.body.data(), length);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  // Content-Type goes among the headers: once headers are set, the separate content type is
  // ignored, and under nosniff a style sheet or script without it is refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void free_scheme_data(gpointer data) { delete static_cast<SchemeData*>(data); }

// The page stays on app://localhost/: every other navigation and every new window is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !std::string_view(uri).starts_with(ORIGIN)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The default window icon: a 16 x 16 teal disc with a light ring, drawn here rather than loaded.
GObjectPtr<GdkPixbuf> window_icon() {
  constexpr int ICON_SIZE = 16;
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE, ICON_SIZE));
  if (!icon) return icon;
  const int stride = gdk_pixbuf_get_rowstride(icon.get());
  guchar* pixels = gdk_pixbuf_get_pixels(icon.get());
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      const double dx = x + 0.5 - ICON_SIZE / 2.0;
      const double dy = y + 0.5 - ICON_SIZE / 2.0;
      const double d2 = dx * dx + dy * dy;
      std::array<guchar, 4> rgba{0, 0, 0, 0};
      if (d2 <= 7.5 * 7.5) rgba = {0x1f, 0x6f, 0x78, 0xff};
      if (d2 <= 4.5 * 4.5 && d2 >= 2.5 * 2.5) rgba = {0xe8, 0xf4, 0xf2, 0xff};
      if (x >= 10 && x <= 12 && y >= 10 && y <= 12) rgba = {0xe8, 0xf4, 0xf2, 0xff};
      std::copy(rgba.begin(), rgba.end(), pixels + y * stride + x * 4);
    }
  }
  return icon;
}

// The page's background, painted by the window and the view from their first frame: GTK's theme
// colour and WebKit's white would otherwise show until the page has drawn itself.
struct Background {
  GdkRGBA colour;
  GObjectPtr<GtkCssProvider> window_style;
};

Result<Background> read_background(const std::string& text) {
  Background background{};
  if (!gdk_rgba_parse(&background.colour, text.c_str())) {
    return fail(fmt::format("invalid window background colour {}", text));
  }
  GCharPtr colour(gdk_rgba_to_string(&background.colour));
  const std::string rule = fmt::format("window {{ background-color: {}; }}", colour.get());
  background.window_style.reset(gtk_css_provider_new());
  if (!gtk_css_provider_load_from_data(background.window_style.get(), rule.c_str(), -1, nullptr)) {
    return fail(fmt::format("invalid window background colour {}", text));
  }
  return background;
}

bool has_gpu_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// How the page is drawn. The compositor redraws only what changed in a frame instead of the
// whole page: a page at rest with one small logo moving costs a fraction as much, with or
// without a GPU (a WebKit without that switch keeps its default). Without a GPU the compositor
// itself is emulated in software and every frame costs ten times what the plain drawing does,
// so there the page is drawn without it.
void choose_rendering(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

struct WindowState {
  InvokeHandler handler;
  GtkWidget* window = nullptr;  // owned by GTK as a top-level until destroyed
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GMainLoop* loop = nullptr;
  bool closed = false;
};

namespace {

std::optional<InvokeResult> answer_message(WindowState& state, JSCValue* message) {
  GCharPtr text(jsc_value_to_json(message, 0));
  // Bounded before it is parsed: the page may send anything, nested as deep as it likes.
  std::optional<qv::app::Request> request = text ? qv::app::read_request(text.get()) : std::nullopt;
  if (!request) return InvokeResult(fail("invalid invoke message"));
  const std::string& command = request->command;
  const json args = request->args ? std::move(*request->args) : json::object();
  try {
    auto result = state.handler(command, args);
    if (!result) return InvokeResult(fail(command_not_found_text(command)));
    return result;
  } catch (const std::exception& error) {
    return InvokeResult(fail(error.what()));
  }
}

// Every command runs here, on the event-loop thread, one at a time and to its end.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer user_data) {
  auto& state = *static_cast<WindowState*>(user_data);
  const std::optional<InvokeResult> result = answer_message(state, message);
  if (result && *result) {
    const std::string text = qv::app::compact_text(**result);
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(jsc_value_get_context(message), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  } else {
    const std::string error = result ? result->error().message : std::string("invalid invoke message");
    webkit_script_message_reply_return_error_message(reply, error.c_str());
  }
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer user_data) {
  auto& state = *static_cast<WindowState*>(user_data);
  state.closed = true;
  state.window = nullptr;
  state.view = nullptr;
  if (state.loop != nullptr) g_main_loop_quit(state.loop);
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

Window::Window(std::unique_ptr<WindowState> state) : state_(std::move(state)) {}

Window::~Window() {
  if (state_->content) {
    g_signal_handlers_disconnect_by_data(state_->content.get(), state_.get());
  }
  if (state_->window != nullptr) {
    GtkWidget* window = state_->window;
    g_signal_handlers_disconnect_by_data(window, state_.get());
    gtk_widget_destroy(window);
  }
}

GtkWindow* Window::gtk_window() const { return GTK_WINDOW(state_->window); }
WebKitWebView* Window::web_view() const { return state_->view; }
bool Window::closed() const { return state_->closed; }

Result<std::unique_ptr<Window>> open_window(const ShellConfig& config, InvokeHandler handler) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("failed to initialize GTK: cannot open display");
  }
  const WindowSettings& settings = config.window;
  QV_ASSIGN_OR_RETURN(const Background background, read_background(settings.background));
  auto state = std::make_unique<WindowState>();
  state->handler = std::move(handler);

  // The web context comes first: a JavaScript context made before it leaves the view blank.
  // Ephemeral, so that no cache, cookie or storage of the page is written anywhere.
  state->context.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(
      state->context.get(), std::string(SCHEME).c_str(), on_scheme_request,
      new SchemeData{config.assets, config.content_security_policy}, free_scheme_data);

  state->content.reset(webkit_user_content_manager_new());
  GObjectPtr<WebKitUserScript> script(webkit_user_script_new(
      INVOKE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(state->content.get(), script.get());
  webkit_user_script_unref(script.release());
  g_signal_connect(state->content.get(), "script-message-with-reply-received::quorvane",
                   G_CALLBACK(on_invoke), state.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          state->content.get(), CHANNEL, nullptr)) {
    return fail("failed to register the invoke channel");
  }

  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                             state->context.get(), "user-content-manager",
                                             state->content.get(), nullptr));
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  choose_rendering(state->view);
  webkit_web_view_set_background_color(state->view, &background.colour);

  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(state->window),
                                 GTK_STYLE_PROVIDER(background.window_style.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GtkWindow* window = GTK_WINDOW(state->window);
  gtk_widget_set_name(state->window, settings.label.c_str());
  gtk_window_set_role(window, settings.label.c_str());
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorated);
  if (auto icon = window_icon()) gtk_window_set_icon(window, icon.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state->view));
  g_signal_connect(state->window, "destroy", G_CALLBACK(on_destroy), state.get());

  const std::string page = fmt::format("{}{}", ORIGIN, settings.page);
  webkit_web_view_load_uri(state->view, page.c_str());
  // The X server itself fills the window with the background as it maps it: GTK's first drawing
  // waits for the web view's first frame, and until then the window would show whatever lay
  // beneath it. GDK has no newer call for the native window's background.
  gtk_widget_realize(state->window);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(state->window), &background.colour);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (settings.visible) gtk_widget_show_all(state->window);
  return std::make_unique<Window>(std::move(state));
}

void run_until_closed(Window& window) {
  WindowState& state = *window.state_;
  if (state.closed) return;
  state.loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(state.loop);
  g_main_loop_unref(state.loop);
  state.loop = nullptr;
}

}  // namespace qv::shell
