/*
 * Builds the command-line help as a list of lines, joins them into one string and writes that to
 * the stream the caller chose. The wording is fixed apart from the default pool password, which is
 * inserted where the text mentions it. Nothing here is generated from the option parser, so the
 * text and the real options agree only as long as both are edited together.
 */
#include <ostream>
#include <string>

#include "frame/cli.h"
#include "frame/config.h"

namespace kovra {

// Does not exit or choose between standard output and standard error; both are left to the caller.
// The copy into a std::string lets the password be joined to string literals with + in the table
// below.
void print_usage(std::ostream& out) {
  // The default password, not the configured one: the text never depends on the Config.
  const std::string pw = kDefaultPoolPassword;
  // One entry is one output line, without its newline; an empty entry gives a blank line. The
  // comma after each entry matters: two neighbouring literals without one are merged by the
  // compiler into a single line, with no error. Defaults such as 30 seconds, port 3333 and 1
  // attempt per job are typed in by hand, so changing one in the configuration means changing it
  // here too. Longer descriptions continue in further entries, padded with spaces to line up under
  // the text above.
  const std::string lines[] = {
      "usage: kovra-miner [help] [OPTIONS]",
      "",
      "Mode:",
      "  Stratum pool mining requires --pool and --address.",
      "",
      "Common options:",
      "  --dry-run                         Run attempts without submitting proofs",
      "  --profile                         Print per-attempt timing profile",
      "  --debug-log, --debug-logs          Show verbose diagnostic logs",
      "  --color auto|always|never          Color terminal logs, default auto",
      "  --version                          Print miner version and exit",
      "  --max-attempts N                   Stop after N attempts",
      "  --status-interval N                Print status every N seconds (default 30)",
      "  --devices 0,1,2                    Mine on selected CUDA devices; default all",
      "  --cuda-schedule-spin               Busy-wait on CUDA syncs for lower latency",
      "  --list-devices                     Show available CUDA devices and IDs",
      "  --force-backend volta|turing|ampere|cmp170hx|cmp170hx-dp2a|cmp170hx-scalar|ada|hopper|blackwell|blackwell-native|blackwell-b200|blackwell-b300",
      "                                    Override automatic GPU backend selection",
      "  --gemm auto|xp|xk|extgemm|native",
      "                                    GEMM candidate finder. DEFAULT (auto) = xp (the",
      "                                    builtin kernel) on Ada sm_89 + Blackwell sm_120; legacy per-arch",
      "                                    default elsewhere. xk/extgemm/native force that backend.",
      "  --legacy                          Use the legacy GEMM backend instead of xp (xk on Ada +",
      "                                    5080/5090, extgemm on other Blackwell). Env: VOREX_LEGACY_GEMM=1",
      "  --experimental-mem-temp           EXPERIMENTAL: also show GDDR memory temp (mtemp=) in the",
      "                                    status line via BAR0 MMIO (consumer GeForce; needs root).",
      "                                    Core temp/clocks/power are always shown without this.",
      "                                    Env: VOREX_GPU_MEM_TEMP_MMIO=1",
      "",
      "Pool options:",
      "  --pool HOST                        Pool host, host:port, stratum+tcp://host:port, or stratum+tls://host:port",
      "  --failover-pools LIST              Comma-separated backup pools parsed like --pool",
      "  --stratum-port PORT                Pool port, default 3333; overrides host port",
      "  --tls                              Use TLS for Stratum pool connections",
      "  --tls-ca-file FILE                 Trust this CA/cert PEM for TLS, including self-signed relay certs",
      "  --tls-insecure                     Disable TLS certificate verification for testing only",
      "  --address ADDRESS[.WORKER]         Wallet address; required with --pool. For VRX+QRB merge",
      "                                    mining, pass the Quorbit address too as VRX.QRB or VRX+QRB",
      "                                    (or set qrb=QRB_ADDRESS in --password).",
      "  --worker WORKER                    Worker suffix, appended as ADDRESS.WORKER",
      "  --password PASS                    Pool password, default " + pw,
      "                                    Difficulty via a d= field, e.g. \"" + pw + ";d=131072\".",
      "                                    For mixed-GPU rigs, d= may be a comma-separated",
      "                                    list mapping 1:1 to --devices order, e.g.",
      "                                    --password \"" + pw + ";d=262144,131072,4096\".",
      "  --stratum-job-refresh-attempts N   Attempts per cached Stratum job, default 1",
      "  --disable-b-reuse                  Rebuild raw B and B root every pool attempt",
      "  --sync-proof-submit                Submit shares synchronously",
      "",
      "Debug and validation:",
      "  --proof-self-test                  Print a tiny PlainProof self-test",
      "  --proof-bench                      CPU proof construction benchmark",
      "  --gpu-proof-bench                  GPU proof construction parity benchmark",
      "  --benchmark-headless-only          Benchmark pre-noised headless mining only",
      "  --dump-coords                      Dump backend MMA coordinate mapping",
      "  --debug-gemm-tile                  Validate backend GEMM tile output",
      "  --debug-dump                       Dump jackpot transcript debug data",
      "  --m M --n N --k K --rank R         Override mining shape for tests",
      "",
      "Environment equivalents include HEADLESS_MINER_POOL,",
      "HEADLESS_MINER_FAILOVER_POOLS,",
      "HEADLESS_MINER_ADDRESS, HEADLESS_MINER_WORKER,",
      "HEADLESS_MINER_CUDA_DEVICES,",
      "HEADLESS_MINER_DEBUG_LOGS, HEADLESS_MINER_COLOR, and",
      "HEADLESS_MINER_STATUS_INTERVAL, HEADLESS_MINER_TLS,",
      "HEADLESS_MINER_TLS_CA_FILE, and HEADLESS_MINER_TLS_INSECURE.",
  };
  // The array size is deduced from the entries, so adding or removing a line needs no other
  // change. append returns the string itself, which is why the newline lands in the joined text
  // and not in the entry.
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  // A single insertion, so a field width set on the stream would apply to the whole block and not
  // to each line. Nothing is flushed and the stream's state is not checked; a failed write stays
  // visible to the caller in that state.
  out << text;
}

}  // namespace kovra
