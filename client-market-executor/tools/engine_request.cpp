// Developer tool: runs one engine request read from standard input and writes
// the reply text to standard output. Reads at most one byte past the entry's
// size limit, so an oversized request is refused without being read whole.
// Exit status 0 whenever a reply was written. Nothing outlives the process.
#include <algorithm>
#include <cstdio>
#include <string>

#include "executor_api/executor_api.hpp"
#include "json_reader.hpp"

int main() {
  const std::size_t cap = cme::kJsonMaxInput + 1;
  std::string text;
  char chunk[1 << 16];
  while (text.size() < cap) {
    std::size_t want = std::min(sizeof chunk, cap - text.size());
    std::size_t got = std::fread(chunk, 1, want, stdin);
    text.append(chunk, got);
    if (got < want) {
      if (std::ferror(stdin)) {
        std::fputs("engine_request: cannot read standard input\n", stderr);
        return 1;
      }
      break;
    }
  }
  std::string reply = cme::execute_request_json(text);
  if (std::fwrite(reply.data(), 1, reply.size(), stdout) != reply.size() || std::fflush(stdout) != 0) {
    std::fputs("engine_request: cannot write the reply\n", stderr);
    return 1;
  }
  return 0;
}
