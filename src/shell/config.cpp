/*
 * Fills a fixed identity and window configuration and wraps it in a Result. A standard exception
 * thrown while building it, such as a failed string allocation, becomes a failure carrying its
 * message.
 */
#include "config.h"

#include <exception>
#include <new>

namespace qv::shell {

Result<ShellConfig> build_shell_config(std::span<const Asset> assets) {
  try {
    ShellConfig config;
    config.identity = {"Quorvane", QUORVANE_VERSION, "com.halvern.quorvane"};
    config.window.label = "main";
    config.window.page = "index.html";
    config.window.title = "Quorvane, l'explorateur de vie privée";
    config.window.width = 1040;
    config.window.height = 720;
    // The minimum is below the default 1040 by 720, so the window, resizable by default, can
    // shrink to 720 by 560.
    config.window.min_width = 720;
    config.window.min_height = 560;
    config.window.background = "#262935";  // --bg of ui/theme.css
    config.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self'; connect-src 'none'; object-src 'none'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    // Only the span is kept, so the asset table must outlive the configuration.
    config.assets = assets;
    return config;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace qv::shell
