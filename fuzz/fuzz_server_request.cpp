// The sync server's request checks from arbitrary requests: method, target, headers and body
// from the input's lines. Routing, endpoint names, methods, the push right and the repository id
// header never crash, a checked request names a repository only by a name that cannot climb out
// of the root, log lines never carry a control character, and a body read as a hash list is
// answered as a set of at most the cap, or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <unordered_set>

#include "core/protocol/messages.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/backend.hpp"
#include "server/dispatch.hpp"
#include "server/log.hpp"
#include "server/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vek;
  using namespace vek::server;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next_line = [&in]() {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return line;
  };
  std::string method(next_line());
  std::string target(next_line());
  Headers headers;
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    auto colon = line.find(':');
    headers.emplace_back(std::string(line.substr(0, colon)),
                         colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  std::string_view body = in;

  FUZZ_CHECK(body_limit(target, 1) >= kBodyLimit);
  for (const auto& [name, value] : headers) {
    if (auto id = parse_repo_id(value)) FUZZ_CHECK(id->to_hex().size() == 32);
    for (unsigned char c : escape_for_log(value)) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }

  static ServerState& state = *[] {
    auto* s = new ServerState;
    s->backend = std::make_unique<DirectoryBackend>("/nonexistent/vek-fuzz-root", std::vector<std::string>{"tok"});
    return s;
  }();
  // A body read as a hash list: answered as a set within the cap, or refused for its length.
  if (auto hashes = protocol::decode_hashes(as_bytes(body))) {
    std::vector<Hash> set = *hashes;
    if (auto refused = as_set(set, "hashes")) {
      FUZZ_CHECK(refused->status == 400 && hashes->size() > kMaxHashesPerList);
    } else {
      FUZZ_CHECK(set.size() <= hashes->size() && set.size() <= kMaxHashesPerList);
      std::unordered_set<Hash> distinct(set.begin(), set.end());
      FUZZ_CHECK(distinct.size() == set.size());
      for (const Hash& h : *hashes) FUZZ_CHECK(distinct.contains(h));
      if (!set.empty()) FUZZ_CHECK(set.front() == hashes->front());
    }
  }

  auto decision = check_request(*state.backend, method, target, headers);
  if (auto* reply = std::get_if<Reply>(&decision)) {
    FUZZ_CHECK(reply->status == 400 || reply->status == 401 || reply->status == 404 || reply->status == 405);
    return 0;
  }
  const Job& job = std::get<Job>(decision);
  auto route = match_route(target);
  FUZZ_CHECK(route.has_value() && route->repo == job.name);
  if (valid_repo_name(job.name)) FUZZ_CHECK(job.name.find('/') == std::string::npos && job.name != "..");
  // No repository exists under that root: every request ends as "no such repository".
  auto outcome = dispatch(state, job.name, job.endpoint, body, job.repo_id, headers);
  FUZZ_CHECK(!outcome.has_value() && outcome.error().status == 404);
  return 0;
}
