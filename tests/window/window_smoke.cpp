// Smoke test of the window under a real X server (Xvfb): size limits, the page served from the
// embedded assets under its security policy, the invoke channel through the real dispatcher,
// navigation confinement, a snapshot of the page and closing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "commands.h"
#include "config.h"
#include "window.h"

namespace qv::shell {
// The asset table of the test page, whose files under tests/window/page the asset server tests
// compare against.
std::span<const Asset> smoke_page_assets();
}

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The only URI the navigation test accepts the view to be on after a refused navigation.
constexpr const char* PAGE_URI = "app://localhost/index.html";

// Runs the GLib main loop until `done` holds or `timeout_ms` have passed.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  // The deadline is in microseconds, the unit of g_get_monotonic_time; 15000 ms gives 15 s from
  // now.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // A non-blocking iteration lets the deadline be checked between events. The 2 ms sleep when
    // nothing is pending keeps the loop from busy-spinning.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

void spin_for(int ms) {
  const gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
  // The condition is the elapsed time itself; the extra second only gives spin_until's own
  // deadline room, so the condition ends the loop first.
  spin_until([end] { return g_get_monotonic_time() > end; }, ms + 1000);
}

// Runs `body` as an async function in the page and gives back its value as JSON text.
struct JsOutcome {
  // Set by on_js_finished, after value or error has been filled in.
  bool done = false;
  std::string value;  // JSON of the returned value, "undefined" when there is none
  std::string error;  // exception text when the function threw
};

// Finishes an async call made by run_js. On failure the GError message becomes the error and is
// freed. On success the value becomes JSON text, with undefined written as the word "undefined"
// because JSON has no text for it, and the JSCValue is released.
void on_js_finished(GObject* view, GAsyncResult* result, gpointer data) {
  auto& outcome = *static_cast<JsOutcome*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    outcome.error = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  } else {
    if (jsc_value_is_undefined(value)) {
      outcome.value = "undefined";
    } else {
      char* text = jsc_value_to_json(value, 0);
      outcome.value = text != nullptr ? text : "undefined";
      g_free(text);
    }
    g_object_unref(value);
  }
  // Set last, so run_js stops spinning only once the outcome is complete.
  outcome.done = true;
}

JsOutcome run_js(WebKitWebView* view, const std::string& body) {
  // The outcome is handed to the callback by address, and the main loop spins until done, or gives
  // up with "timed out" after spin_until's 15 s.
  JsOutcome outcome;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_js_finished, &outcome);
  if (!spin_until([&] { return outcome.done; })) outcome.error = "timed out";
  return outcome;
}

json eval_json(WebKitWebView* view, const std::string& body) {
  // An error also fails the current test, with the body printed. Errors and undefined both give a
  // null json.
  const JsOutcome outcome = run_js(view, body);
  EXPECT_EQ(outcome.error, "") << body;
  if (!outcome.error.empty() || outcome.value == "undefined") return json();
  return json::parse(outcome.value);
}

// The page's view of one invoke call: {"ok": answer} or {"err": reason, "type": typeof reason}.
json invoke_in_page(WebKitWebView* view, const std::string& command, const json& args) {
  // Command and args go through json dump, so they land in the script as JavaScript literals. A
  // rejection is caught and returned with its typeof, so callers can check the page received a
  // plain string.
  const std::string body =
      "try { return { ok: await window.quorvane.invoke(" + json(command).dump() + ", " +
      args.dump() + ") }; } catch (e) { return { err: e, type: typeof e }; }";
  return eval_json(view, body);
}

struct Snapshot {
  bool done = false;
  cairo_surface_t* surface = nullptr;
  std::string error;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  // The finish call gives either a new surface or null with error set; done is set in both cases
  // so the spin ends.
  auto& snapshot = *static_cast<Snapshot*>(data);
  GError* error = nullptr;
  snapshot.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr) {
    snapshot.error = error->message;
    g_error_free(error);
  }
  snapshot.done = true;
}

// Takes a PNG of the visible page into `png` and returns the set of its distinct colours.
std::set<uint32_t> snapshot_colours(WebKitWebView* view, const fs::path& png) {
  // Painting the snapshot onto an ARGB32 image gives pixels in a known layout whatever the
  // snapshot's own format.
  Snapshot snapshot;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_snapshot, &snapshot);
  std::set<uint32_t> colours;
  EXPECT_TRUE(spin_until([&] { return snapshot.done; }));
  EXPECT_EQ(snapshot.error, "");
  // With no surface the set stays empty, which fails the callers' size checks.
  if (snapshot.surface == nullptr) return colours;
  EXPECT_EQ(cairo_surface_write_to_png(snapshot.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                                      cairo_image_surface_get_width(snapshot.surface),
                                                      cairo_image_surface_get_height(snapshot.surface));
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, snapshot.surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  for (int y = 0; y < height; ++y) {
    // Rows are stride bytes apart, which can be more than four bytes per pixel of width.
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    // The mask drops the alpha byte, leaving 0xRRGGBB keys comparable with rgb().
    for (int x = 0; x < width; ++x) colours.insert(row[x] & 0xffffffu);
  }
  cairo_surface_destroy(image);
  cairo_surface_destroy(snapshot.surface);
  return colours;
}

// Packs 8-bit channels as 0xRRGGBB; rgb(31, 111, 120) is 0x1F6F78.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return (r << 16) | (g << 8) | b; }

// A CSS colour text as 0xRRGGBB; nullopt when GDK cannot read it.
std::optional<uint32_t> parse_colour(const std::string& text) {
  GdkRGBA colour;
  if (!gdk_rgba_parse(&colour, text.c_str())) return std::nullopt;
  // GDK channels are doubles from 0 to 1. Multiplying by 255 and adding 0.5 rounds to the nearest
  // byte, so 0.5 becomes 128.
  const auto channel = [](double value) { return static_cast<uint32_t>(value * 255.0 + 0.5); };
  return rgb(channel(colour.red), channel(colour.green), channel(colour.blue));
}

// What the X server shows in the window now: its single colour, or nullopt when it shows more
// than one (the page has drawn).
std::optional<uint32_t> uniform_colour_on_screen(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // Reads the window back from the X server rather than from the widget, so the check sees what
  // the screen shows.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (shot == nullptr) {
    ADD_FAILURE() << "the window could not be read back from the X server";
    return std::nullopt;
  }
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const auto at = [&](int x, int y) {
    // Each pixel is channels bytes wide, 3 or 4. The first three bytes are red, green and blue,
    // and any alpha byte is skipped.
    const guchar* p = pixels + y * stride + x * channels;
    return rgb(p[0], p[1], p[2]);
  };
  // The top-left pixel is the candidate. The first pixel that differs resets it, which also ends
  // the outer loop through its condition.
  std::optional<uint32_t> colour = at(0, 0);
  for (int y = 0; y < gdk_pixbuf_get_height(shot) && colour; ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      if (at(x, y) != *colour) {
        colour.reset();
        break;
      }
    }
  }
  g_object_unref(shot);
  return colour;
}

// Watches a view's loads and the HTTP status of every resource it fetched.
struct LoadWatch {
  // Counts every finished load since the watch began, so callers wait for it to pass an earlier
  // value to see the next load.
  int finished = 0;
  // Each fetched resource's URI with its HTTP status, or 0 when the resource had no response.
  std::vector<std::pair<std::string, unsigned>> responses;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) ++static_cast<LoadWatch*>(data)->finished;
}

void on_resource_finished(WebKitWebResource* resource, gpointer data) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  static_cast<LoadWatch*>(data)->responses.emplace_back(
      webkit_web_resource_get_uri(resource),
      response != nullptr ? webkit_uri_response_get_status_code(response) : 0);
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                         gpointer data) {
  // Each resource gets its own finished handler, all of them adding to the same LoadWatch.
  g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), data);
}

void watch(WebKitWebView* view, LoadWatch& load) {
  // The LoadWatch is given by address, so it must stay alive as long as the view can emit these
  // signals.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &load);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_started), &load);
}

std::string read_file(const fs::path& path) {
  // Reads the file as bytes; a file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

fs::path output_dir() {
  // QUORVANE_WINDOW_OUT picks where snapshots are written; otherwise it is quorvane-window under
  // the temp folder, created if needed.
  const char* dir = std::getenv("QUORVANE_WINDOW_OUT");
  fs::path out = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "quorvane-window";
  fs::create_directories(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The configuration and the asset server, without a window.

TEST(ShellConfig, HoldsTheProgramsIdentityWindowAndPolicy) {
  const auto config = qv::shell::build_shell_config(qv::shell::smoke_page_assets());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->identity.product_name, "Quorvane");
  EXPECT_EQ(config->identity.version, QUORVANE_VERSION);
  EXPECT_EQ(config->identity.identifier, "com.halvern.quorvane");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.page, "index.html");
  EXPECT_EQ(config->window.title, "Quorvane, l'explorateur de vie privée");
  // The colour shown before the page draws is the page's own background.
  const std::string theme = read_file(fs::path(QUORVANE_SOURCE_DIR) / "ui/theme.css");
  std::smatch page_background;
  // Captures the first --bg custom property up to its semicolon.
  ASSERT_TRUE(std::regex_search(theme, page_background, std::regex(R"(--bg:\s*([^;]+);)")));
  EXPECT_TRUE(parse_colour(config->window.background).has_value()) << config->window.background;
  EXPECT_EQ(parse_colour(config->window.background), parse_colour(page_background[1].str()));
  EXPECT_EQ(config->content_security_policy.size(), 210u);
  EXPECT_EQ(config->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self'; connect-src 'none'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST(AssetServer, AnswersEmbeddedFilesAndNotFoundForAnyOtherPath) {
  // Only exact table paths are served. There is no index for "/", no relative path, no case
  // folding, no trimming of spaces, no resolving of "..", and no other file of the page's folder.
  // Every response, 404s included, carries the same four headers.
  const auto assets = qv::shell::smoke_page_assets();
  const fs::path page = fs::path(QUORVANE_SOURCE_DIR) / "tests/window/page";
  struct Case {
    std::string path;
    int status;
    std::string mime;
    std::string file;  // expected body, relative to the page folder
  };
  const std::vector<Case> cases = {
      {"/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/smoke.js", 200, "text/javascript; charset=utf-8", "smoke.js"},
      {"/smoke.css", 200, "text/css; charset=utf-8", "smoke.css"},
      {"/icons/pastille.svg", 200, "image/svg+xml", "icons/pastille.svg"},
      {"/", 404, "text/plain; charset=utf-8", ""},
      {"index.html", 404, "text/plain; charset=utf-8", ""},
      {"/INDEX.HTML", 404, "text/plain; charset=utf-8", ""},
      {"/index.html ", 404, "text/plain; charset=utf-8", ""},
      {"/icons/../index.html", 404, "text/plain; charset=utf-8", ""},
      {"/window_smoke.cpp", 404, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Whatever policy text is passed in comes back unchanged as the Content-Security-Policy
    // header.
    const auto response = qv::shell::serve_asset(assets, c.path, "policy-text");
    EXPECT_EQ(response.status, c.status);
    if (!c.file.empty()) {
      EXPECT_EQ(response.body, read_file(page / c.file));
    }
    EXPECT_THAT(response.headers,
                ::testing::UnorderedElementsAre(
                    std::pair<std::string, std::string>{"Content-Type", c.mime},
                    std::pair<std::string, std::string>{"Content-Security-Policy", "policy-text"},
                    std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"},
                    std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  }
}

TEST(AssetServer, RefusesADamagedStream) {
  const auto assets = qv::shell::smoke_page_assets();
  const qv::shell::Asset* index = qv::shell::find_asset(assets, "/index.html");
  ASSERT_NE(index, nullptr);
  std::string out;
  qv::shell::Asset truncated = *index;
  // A stream cut in half must fail to decode, and so must a declared size one byte off the decoded
  // length. The intact asset must still decode afterwards.
  truncated.brotli = truncated.brotli.first(truncated.brotli.size() / 2);
  EXPECT_FALSE(qv::shell::decode_asset(truncated, out));
  qv::shell::Asset wrong_size = *index;
  wrong_size.size -= 1;
  EXPECT_FALSE(qv::shell::decode_asset(wrong_size, out));
  EXPECT_TRUE(qv::shell::decode_asset(*index, out));
}

TEST(AssetServer, UiTableHoldsEveryFileOfTheUiFolder) {
  const fs::path ui = fs::path(QUORVANE_SOURCE_DIR) / "ui";
  std::set<std::string> on_disk;
  // Lists every regular file under ui whose name does not start with a dot, keyed by "/" plus its
  // path relative to ui.
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with(".")) {
      // generic_string gives forward slashes on every platform, matching the table's paths.
      on_disk.insert("/" + entry.path().lexically_relative(ui).generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const auto& asset : qv::shell::ui_assets()) {
    embedded.insert(std::string(asset.path));
    std::string body;
    EXPECT_TRUE(qv::shell::decode_asset(asset, body)) << asset.path;
    // substr(1) drops the leading slash so the asset path joins under ui, and each decoded body
    // must equal that file.
    EXPECT_EQ(body, read_file(ui / std::string(asset.path).substr(1))) << asset.path;
  }
  EXPECT_EQ(embedded, on_disk);
}

// ---------------------------------------------------------------------------------------------
// One window on the test page, shared by the tests below in order.

class WindowSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Opens one window for the whole suite. release hands it to the raw window_, which lives until
    // TearDownTestSuite deletes it, and the tests below run against that one window in order.
    auto config = qv::shell::build_shell_config(qv::shell::smoke_page_assets());
    ASSERT_TRUE(config.has_value());
    auto window = qv::shell::open_window(*config, qv::app::invoke_handler);
    ASSERT_TRUE(window.has_value()) << window.error().message;
    window_ = std::move(*window).release();
    // Kept on the heap so its address stays valid for the view's signals across every test.
    load_ = new LoadWatch;
    watch(view(), *load_);
    // Waits for the first finished load and for the window to be mapped, so each test starts on a
    // shown page.
    ASSERT_TRUE(spin_until([] { return load_->finished > 0 && gtk_widget_get_mapped(GTK_WIDGET(window_->gtk_window())); }));
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }

  static WebKitWebView* view() { return window_->web_view(); }
  static GtkWindow* gtk() { return window_->gtk_window(); }

  static void size_of(int& width, int& height) { gtk_window_get_size(gtk(), &width, &height); }

  static qv::shell::Window* window_;
  static LoadWatch* load_;
};

qv::shell::Window* WindowSmoke::window_ = nullptr;
LoadWatch* WindowSmoke::load_ = nullptr;

// The window's size, minimum and title, as the configuration gives them.
const qv::shell::WindowSettings& configured_window() {
  // Built on first use and then kept, so every test compares against the same settings.
  static const qv::shell::WindowSettings window =
      qv::shell::build_shell_config(qv::shell::smoke_page_assets()).value().window;
  return window;
}

TEST_F(WindowSmoke, OpensAtItsSizeWithItsTitle) {
  const auto& want = configured_window();
  int width = 0, height = 0;
  size_of(width, height);
  EXPECT_EQ(width, want.width);
  EXPECT_EQ(height, want.height);
  GtkAllocation allocation;
  // The web view fills the window, so its allocation equals the window's size.
  gtk_widget_get_allocation(GTK_WIDGET(view()), &allocation);
  EXPECT_EQ(allocation.width, want.width);
  EXPECT_EQ(allocation.height, want.height);
  EXPECT_STREQ(gtk_window_get_title(gtk()), want.title.c_str());
  EXPECT_TRUE(gtk_window_get_resizable(gtk()));
  EXPECT_TRUE(gtk_window_get_decorated(gtk()));
  GdkPixbuf* icon = gtk_window_get_icon(gtk());
  ASSERT_NE(icon, nullptr);
  // The window icon must be set, 16 by 16 pixels and with an alpha channel.
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 16);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
}

// An idle window must cost nothing: the compositor redraws only what changed, and where there is
// no GPU (no render node, as under Xvfb here) it is not emulated in software at all.
TEST_F(WindowSmoke, DrawsOnlyWhatChangesAndSkipsASoftwareCompositor) {
  WebKitSettings* settings = webkit_web_view_get_settings(view());
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // Looks the feature up by identifier; when this WebKit has no such feature, nothing is checked.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "UseDamagingInformationForCompositing") {
      EXPECT_TRUE(webkit_settings_get_feature_enabled(settings, feature));
    }
  }
  webkit_feature_list_unref(features);

  bool gpu = false;
  std::error_code error;
  // A render node named renderD* under /dev/dri marks a GPU. When the folder is missing, the error
  // code keeps the iterator from throwing, and gpu stays false.
  for (const auto& entry : fs::directory_iterator("/dev/dri", error)) {
    gpu = gpu || entry.path().filename().string().starts_with("renderD");
  }
  if (!gpu) {
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

TEST_F(WindowSmoke, RefusesToShrinkBelowTheMinimumAndGrowsFreely) {
  struct Case {
    int ask_width, ask_height, want_width, want_height;
  };
  const auto& w = configured_window();
  // Each side is clamped on its own. For example, a request of min_width - 20 by min_height + 340
  // keeps the taller height and gets the minimum width; growing past the default size is allowed.
  const std::vector<Case> cases = {
      {w.min_width - 420, w.min_height - 360, w.min_width, w.min_height},
      {w.min_width - 20, w.min_height + 340, w.min_width, w.min_height + 340},
      {w.width + 260, w.min_height - 60, w.width + 260, w.min_height},
      {w.width, w.height, w.width, w.height},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ask_width << "x" << c.ask_height);
    gtk_window_resize(gtk(), c.ask_width, c.ask_height);
    int width = 0, height = 0;
    // The resize is applied asynchronously, so the size is polled for up to 3 s and then checked
    // as it stands.
    spin_until([&] {
      size_of(width, height);
      return width == c.want_width && height == c.want_height;
    }, 3000);
    EXPECT_EQ(width, c.want_width);
    EXPECT_EQ(height, c.want_height);
  }
}

TEST_F(WindowSmoke, LoadsThePageFromTheEmbeddedAssets) {
  EXPECT_STREQ(webkit_web_view_get_uri(view()), PAGE_URI);
  // The script waits for the icon's load event when it has not completed, so naturalWidth is read
  // from the decoded image.
  const json page = eval_json(view(), R"js(
    const icon = document.getElementById('icon');
    if (!icon.complete) await new Promise((r) => icon.addEventListener('load', r, { once: true }));
    return {
      title: document.title,
      external: window.externalScriptRan === true,
      background: getComputedStyle(document.body).backgroundColor,
      styled: document.getElementById('styled').offsetWidth,
      icon: icon.naturalWidth,
      secure: window.isSecureContext,
      origin: location.origin,
    };)js");
  EXPECT_EQ(page["title"], "Fenêtre d'essai");
  EXPECT_EQ(page["external"], true);
  EXPECT_EQ(page["background"], "rgb(31, 111, 120)");  // style sheet served as text/css
  EXPECT_EQ(page["styled"], 123);                       // inline style attributes are allowed
  EXPECT_EQ(page["icon"], 24);
  EXPECT_EQ(page["secure"], true);

  // Every resource of the page came from the table.
  ASSERT_FALSE(load_->responses.empty());
  // Every resource fetched since the watch began answered 200, so the page needed nothing the
  // table lacks.
  for (const auto& [uri, status] : load_->responses) EXPECT_EQ(status, 200u) << uri;
}

TEST_F(WindowSmoke, InlineScriptDoesNotRun) {
  // The flag stays undefined because script-src 'self' runs no inline code. A script element added
  // later with inline text is checked after 50 ms and must not run either.
  EXPECT_EQ(eval_json(view(), "return window.inlineScriptRan === undefined;"), true);
  // Nor one added to the page after load.
  EXPECT_EQ(eval_json(view(), R"js(
    const s = document.createElement('script');
    s.textContent = 'window.addedScriptRan = true;';
    document.body.appendChild(s);
    await new Promise((r) => setTimeout(r, 50));
    return window.addedScriptRan === undefined;)js"),
            true);
}

TEST_F(WindowSmoke, NetworkRequestsAreRefused) {
  // connect-src 'none' makes fetch fail for every URL, even the page's own origin and data: URLs.
  for (const std::string url :
       {"app://localhost/smoke.js", "app://localhost/missing", "http://127.0.0.1:9/", "data:text/plain,x"}) {
    SCOPED_TRACE(url);
    const json outcome = eval_json(view(), "try { await fetch(" + json(url).dump() +
                                               "); return 'allowed'; } catch (e) { return 'refused'; }");
    EXPECT_EQ(outcome, "refused");
  }
}

TEST_F(WindowSmoke, InvokeAnswersThroughTheDispatcher) {
  // The same call made directly: the window must hand back exactly what the dispatcher answers.
  const auto direct = qv::app::invoke_handler("list_rules", json::object());
  // The outer result is the dispatch; the inner one holds the command's answer or its error. The
  // page must see the same either way, with errors as plain strings.
  ASSERT_TRUE(direct.has_value());
  const json answer = invoke_in_page(view(), "list_rules", json::object());
  if (direct->has_value()) {
    EXPECT_EQ(direct->value(), json::array());  // the rule folder's windows sub-folder is empty
    EXPECT_EQ(answer, json({{"ok", json::array()}}));
  } else {
    EXPECT_EQ(answer, json({{"err", direct->error().message}, {"type", "string"}}));
  }
}

TEST_F(WindowSmoke, RejectedCallsCarryTheErrorText) {
  // The bad argument's message is taken from the dispatcher itself, so only how it reaches the
  // page is tested.
  const auto bad_argument = qv::app::invoke_handler("scan_one", json{{"ruleId", 5}});
  ASSERT_TRUE(bad_argument.has_value());
  ASSERT_FALSE(bad_argument->has_value());
  struct Case {
    std::string command;
    json args;
    std::string reason;
  };
  // Command names match exactly: a different case and a trailing space both give an unknown
  // command, and the space shows in the message.
  const std::vector<Case> cases = {
      {"no_such_command", json::object(), "command no_such_command not found"},
      {"List_rules", json::object(), "command List_rules not found"},
      {"list_rules ", json::object(), "command list_rules  not found"},
      {"scan_one", json{{"ruleId", 5}}, bad_argument->error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke_in_page(view(), c.command, c.args), json({{"err", c.reason}, {"type", "string"}}));
  }
}

// The window reads the page's message through the same bounded reading as the bridge: an argument
// nested deeper than any request may is refused before anything recursive reads it, and the
// window goes on answering. (Far deeper values do not reach the window: the page's own message
// writer gives up on them first.)
TEST_F(WindowSmoke, ADeeplyNestedArgumentIsRefusedAndTheWindowGoesOnAnswering) {
  // Wraps "x" in 1000 nested arrays. The whole message is refused with a fixed text, and the plain
  // call after it must still answer.
  const json answer = eval_json(view(),
                                "let v = 'x'; for (let i = 0; i < 1000; i++) v = [v];"
                                "try { return { ok: await window.quorvane.invoke('scan_one', { ruleId: v }) }; }"
                                "catch (e) { return { err: e, type: typeof e }; }");
  EXPECT_EQ(answer, json({{"err", "invalid invoke message"}, {"type", "string"}}));
  EXPECT_EQ(invoke_in_page(view(), "list_rules", json::object()), json({{"ok", json::array()}}));
}

TEST_F(WindowSmoke, InvokeObjectCannotBeReplaced) {
  // Tries assignment, replacing invoke, redefinition and deletion. Each may throw or fail
  // silently; afterwards the object must be the same frozen one, still reaching the dispatcher.
  const json state = eval_json(view(), R"js(
    const original = window.quorvane;
    const attempts = [
      () => { window.quorvane = { invoke: async () => 'fake' }; },
      () => { window.quorvane.invoke = async () => 'fake'; },
      () => { Object.defineProperty(window, 'quorvane', { value: {} }); },
      () => { delete window.quorvane; },
    ];
    let threw = 0;
    for (const attempt of attempts) { try { attempt(); } catch (e) { threw += 1; } }
    let reason = null;
    try { await window.quorvane.invoke('no_such_command', {}); } catch (e) { reason = e; }
    return { same: window.quorvane === original, frozen: Object.isFrozen(window.quorvane), reason };)js");
  EXPECT_EQ(state["same"], true);
  EXPECT_EQ(state["frozen"], true);
  EXPECT_EQ(state["reason"], "command no_such_command not found");
}

TEST_F(WindowSmoke, NavigationStaysWithinTheApplication) {
  // The flag shows the document was never replaced: it survives only while the same page stays
  // loaded.
  ASSERT_EQ(eval_json(view(), "window.stillHere = true; return true;"), true);
  // The last two URLs differ from the application only by host, so only an exact localhost host is
  // let through.
  for (const std::string url : {"about:blank", "data:text/html,<p>x</p>", "file:///etc/hostname",
                                "http://127.0.0.1:9/", "app://elsewhere/index.html",
                                "app://localhost.example/index.html"}) {
    SCOPED_TRACE(url);
    eval_json(view(), "location.href = " + json(url).dump() + "; return true;");
    // Gives a refused navigation 300 ms to show itself before the URI is checked.
    spin_for(300);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), PAGE_URI);
    EXPECT_EQ(eval_json(view(), "return window.stillHere === true;"), true);
  }
  // The same way of navigating does leave the page for another page of the application.
  const int loads = load_->finished;
  eval_json(view(), "location.href = 'app://localhost/other.html'; return true;");
  ASSERT_TRUE(spin_until([&] { return load_->finished > loads; }));
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "app://localhost/other.html");
  const int back = load_->finished;
  webkit_web_view_load_uri(view(), PAGE_URI);
  ASSERT_TRUE(spin_until([&] { return load_->finished > back; }));
}

TEST_F(WindowSmoke, SnapshotShowsThePage) {
  // More than three colours, including the page background and two colours the test page draws,
  // show the snapshot holds the drawn page.
  const std::set<uint32_t> colours = snapshot_colours(view(), output_dir() / "smoke-page.png");
  EXPECT_GT(colours.size(), 3u);
  EXPECT_TRUE(colours.contains(rgb(31, 111, 120)));
  EXPECT_TRUE(colours.contains(rgb(200, 60, 40)));
  EXPECT_TRUE(colours.contains(rgb(240, 200, 40)));
}

// ---------------------------------------------------------------------------------------------
// The program's own page and closing.

TEST(RealPage, LoadsFromTheUiAssetsAndShowsSomething) {
  // Skipped while the ui table has no index.html.
  if (qv::shell::find_asset(qv::shell::ui_assets(), "/index.html") == nullptr) {
    GTEST_SKIP() << "ui/ holds no index.html yet";
  }
  auto config = qv::shell::build_shell_config(qv::shell::ui_assets());
  ASSERT_TRUE(config.has_value());
  auto window = qv::shell::open_window(*config, qv::app::invoke_handler);
  ASSERT_TRUE(window.has_value()) << window.error().message;
  WebKitWebView* view = (*window)->web_view();
  LoadWatch load;
  watch(view, load);
  ASSERT_TRUE(spin_until([&] { return load.finished > 0; }));
  spin_for(500);  // let the page's first commands answer and paint
  EXPECT_EQ(eval_json(view, "return document.title;"), "Quorvane · l'explorateur de vie privée");
  // Every resource the real page fetched also came from the table, with status 200.
  for (const auto& [uri, status] : load.responses) EXPECT_EQ(status, 200u) << uri;
  const std::set<uint32_t> colours = snapshot_colours(view, output_dir() / "ui-page.png");
  EXPECT_GT(colours.size(), 3u);
}

// From the moment the window is on screen until the page draws, the screen shows the page's
// background colour, never GTK's light theme or WebKit's white.
TEST(FirstFrames, ShowOnlyThePageBackgroundUntilThePageDraws) {
  // Nothing is read before the X server's map event, since an unmapped window shows nothing. Each
  // poll after it reads the window back; the first poll with more than one colour means the page
  // drew and ends the loop.
  auto config = qv::shell::build_shell_config(qv::shell::ui_assets());
  ASSERT_TRUE(config.has_value());
  const std::optional<uint32_t> background = parse_colour(config->window.background);
  ASSERT_TRUE(background.has_value()) << config->window.background;
  auto window = qv::shell::open_window(*config, qv::app::invoke_handler);
  ASSERT_TRUE(window.has_value()) << window.error().message;
  GtkWidget* widget = GTK_WIDGET((*window)->gtk_window());
  // From the X server's word that the window is mapped: before it, nothing of it is on screen.
  bool mapped = false;
  g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return FALSE;
  }), &mapped);
  std::set<uint32_t> blank_colours;
  int blank_frames = 0;
  const bool drawn = spin_until([&] {
    if (!mapped) return false;
    const std::optional<uint32_t> colour = uniform_colour_on_screen(widget);
    if (!colour) return true;
    blank_colours.insert(*colour);
    ++blank_frames;
    return false;
  });
  EXPECT_TRUE(drawn) << "the page never drew";
  ::testing::Test::RecordProperty("frames_before_the_page", blank_frames);
  // Every uniform frame seen before the page drew must be the configured background.
  EXPECT_THAT(blank_colours, ::testing::Each(*background));
}

// A colour GDK cannot read stops the start-up instead of leaving the window in GTK's colours.
TEST(FirstFrames, AnUnreadableBackgroundIsAStartUpFailure) {
  auto config = qv::shell::build_shell_config(qv::shell::smoke_page_assets());
  ASSERT_TRUE(config.has_value());
  // Five hex digits is not a colour GDK can read, so open_window fails and names the colour.
  config->window.background = "#26293";
  auto window = qv::shell::open_window(*config, qv::app::invoke_handler);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().message, "invalid window background colour #26293");
}

TEST(Closing, ClosingTheWindowEndsTheEventLoop) {
  auto config = qv::shell::build_shell_config(qv::shell::smoke_page_assets());
  ASSERT_TRUE(config.has_value());
  auto window = qv::shell::open_window(*config, qv::app::invoke_handler);
  ASSERT_TRUE(window.has_value()) << window.error().message;
  GtkWindow* gtk = (*window)->gtk_window();
  // After 300 ms the timer closes the window from inside the running loop, and is then removed.
  g_timeout_add(300, [](gpointer w) -> gboolean {
    gtk_window_close(GTK_WINDOW(w));
    return G_SOURCE_REMOVE;
  }, gtk);
  // Should the loop never end, fail rather than hang.
  const guint guard = g_timeout_add_seconds(20, [](gpointer) -> gboolean {
    ADD_FAILURE() << "the event loop did not end when the window closed";
    // _Exit ends the process at once, without destructors or atexit handlers, since the test is
    // stuck inside the loop.
    std::_Exit(1);
  }, nullptr);
  // run_until_closed must return once the window closes; the guard is removed only after that.
  qv::shell::run_until_closed(**window);
  g_source_remove(guard);
  EXPECT_TRUE((*window)->closed());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The dispatcher reads its folders from the environment: point them at an empty sandbox.
  char* made = g_dir_make_tmp("quorvane-window-XXXXXX", nullptr);
  // g_dir_make_tmp fills in the XXXXXX and creates the folder under the temp directory; without it
  // no test can run.
  if (made == nullptr) return 1;
  const fs::path sandbox = made;
  g_free(made);
  fs::create_directories(sandbox / "rules" / "windows");
  fs::create_directories(sandbox / "local");
  // Set before RUN_ALL_TESTS, so every dispatcher call in every test reads these folders.
  g_setenv("QUORVANE_RULES_DIR", (sandbox / "rules").c_str(), TRUE);
  g_setenv("LOCALAPPDATA", (sandbox / "local").c_str(), TRUE);
  // The user's own folders too, so that nothing here reaches the machine's home, trash or registry.
  g_setenv("HOME", (sandbox / "home").c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (sandbox / "home" / "data").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (sandbox / "home" / "config").c_str(), TRUE);
  g_setenv("XDG_STATE_HOME", (sandbox / "home" / "state").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (sandbox / "home" / "cache").c_str(), TRUE);
  // The registry store and the trash folder are pointed into the sandbox too.
  g_setenv("QUORVANE_REGISTRY", (sandbox / "registry.db").c_str(), TRUE);
  g_setenv("QUORVANE_TRASH_DIRS", (sandbox / "home" / "data" / "Trash").c_str(), TRUE);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  // The sandbox is removed after all tests; any error is ignored, so the exit status stays the
  // tests' own.
  fs::remove_all(sandbox, ignored);
  return status;
}
