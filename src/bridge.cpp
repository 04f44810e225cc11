// The command bridge: answers commands read from standard input through the window's dispatcher.
// One compact JSON request per line, {"cmd": NAME, "args": OBJECT}; one answer line per request.
// Requests and answers travel on descriptors of their own that no started program inherits: what
// the white-listed command prints goes to the bridge's standard error, and it reads nothing meant
// for the bridge.
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "platform/process.h"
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

// Reads the next request line, without its line feed, into `line`; false at the end of input. A
// last line without a line feed counts, as std::getline reads it.
class LineReader {
 public:
  explicit LineReader(qv::platform::File& input) : input_(input) {}

  bool next(std::string& line) {
    for (;;) {
      const size_t end = pending_.find('\n', scanned_);
      if (end != std::string::npos) {
        line.assign(pending_, begin_, end - begin_);
        begin_ = scanned_ = end + 1;
        return true;
      }
      // What was taken goes once per read, not once per line.
      pending_.erase(0, begin_);
      begin_ = 0;
      scanned_ = pending_.size();
      char chunk[65536];
      auto got = input_.read(std::as_writable_bytes(std::span(chunk)));
      if (!got || *got == 0) {
        if (pending_.empty()) return false;
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return true;
      }
      pending_.append(chunk, *got);
    }
  }

 private:
  qv::platform::File& input_;
  std::string pending_;
  size_t begin_ = 0;    // where the next line starts in pending_
  size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
};

}  // namespace

int main() {
  auto streams = qv::platform::take_protocol_streams();
  if (!streams) {
    std::cerr << "quorvane-bridge: " << streams.error().message << '\n';
    return 1;
  }
  LineReader requests(streams->input);
  std::string line;
  while (requests.next(line)) {
    // One write per answer: the line leaves whole, at once.
    if (!streams->output.write_all(qv::app::compact_text(answer_line(line)) + '\n')) return 1;
  }
  return 0;
}
