// The command bridge: answers commands read from standard input through the window's dispatcher.
// One compact JSON request per line, {"cmd": NAME, "args": OBJECT}; one answer line per request.
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "request.h"

namespace {

using json = nlohmann::json;

json answer_line(const std::string& line) {
  const std::optional<json> parsed = qv::app::parse_request(line);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !parsed->at("cmd").is_string() ||
      !parsed->contains("args") || !parsed->at("args").is_object()) {
    return json{{"err", "requête illisible"}};
  }
  const json& request = *parsed;
  const std::string command = request.at("cmd").get<std::string>();
  auto result = qv::app::invoke_handler(command, request.at("args"));
  if (!result) return json{{"unhandled", command}};
  if (!*result) return json{{"err", result->error().message}};
  return json{{"ok", std::move(result->value())}};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << qv::app::compact_text(answer_line(line)) << '\n' << std::flush;
  }
  return 0;
}
