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
  const std::optional<qv::app::Request> request = qv::app::read_request(line);
  if (!request || !request->args || !request->args->is_object()) return json{{"err", "requête illisible"}};
  const std::string& command = request->command;
  auto result = qv::app::invoke_handler(command, *request->args);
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
