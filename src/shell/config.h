// The shell's configuration: the program's identity, its one window, the page's security
// policy and the embedded assets. Built once at start-up.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "assets.h"
#include "error.h"

namespace qv::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct WindowSettings {
  std::string label;
  std::string page;  // path of the first page within the assets, without the leading "/"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Painted behind the page until it draws, as CSS colour text: the page's own background, so
  // that no light frame shows while it loads.
  std::string background;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
};

struct ShellConfig {
  Identity identity;
  WindowSettings window;
  std::string content_security_policy;
  std::span<const Asset> assets;
};

// The configuration of Quorvane's window over the given asset table.
Result<ShellConfig> build_shell_config(std::span<const Asset> assets);

}  // namespace qv::shell
