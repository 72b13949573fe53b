// Linked only into kovra-miner-standin: KOVRA_STANDIN_POOL_TIMEOUTS ("submit_read_ms=3000,
// drain_reconnect_ms=2000": fields of StratumTimeouts, in milliseconds) shortens the pool
// client's time-outs, so that a process test of a bound that takes a minute ends in seconds.
// The program itself has no such variable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orchestration/stratum_session.h"

namespace {

bool set_timeout(kovra::StratumTimeouts& t, const std::string& name, int32_t ms) {
  const struct {
    const char* name;
    int32_t* field;
  } fields[] = {{"connect_ms", &t.connect_ms},
                {"tls_handshake_ms", &t.tls_handshake_ms},
                {"initial_challenge_ms", &t.initial_challenge_ms},
                {"handshake_read_ms", &t.handshake_read_ms},
                {"wait_job_ms", &t.wait_job_ms},
                {"rpc_read_ms", &t.rpc_read_ms},
                {"submit_read_ms", &t.submit_read_ms},
                {"write_ms", &t.write_ms},
                {"challenge_chain_ms", &t.challenge_chain_ms},
                {"drain_reconnect_ms", &t.drain_reconnect_ms}};
  for (const auto& f : fields) {
    if (name == f.name) {
      *f.field = ms;
      return true;
    }
  }
  return false;
}

const bool kTimeoutsRead = [] {
  const char* text = std::getenv("KOVRA_STANDIN_POOL_TIMEOUTS");
  if (text == nullptr) return false;
  std::string rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos ||
        !set_timeout(kovra::program_stratum_timeouts(), item.substr(0, eq), std::atoi(item.c_str() + eq + 1))) {
      std::fprintf(stderr, "KOVRA_STANDIN_POOL_TIMEOUTS: unknown item \"%s\"\n", item.c_str());
      std::abort();
    }
  }
  return true;
}();

}  // namespace
