// The four pool notifications. Each handler reads one received line with the field readers,
// builds its result aside and installs it only when every step passed, so a rejected line
// leaves the state as it was (the generation counter excepted, which a job consumes before
// its target is computed). Every installed job is published to the job slot.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/util.h"
#include "pool/json_fields.h"
#include "pool/stratum_client.h"
#include "pool/target.h"

namespace kovra {

namespace {

std::string pattern_text(const std::vector<int32_t>& values) {
  std::string s;
  for (const int32_t v : values) s += std::to_string(v) + ",";
  return s;
}

// Compact target text to nbits: hex as strtoul reads it, low 32 bits; zero mantissa refused.
uint32_t parse_nbits(const std::string& text) {
  const uint32_t nbits = uint32_t(std::stoul(text, nullptr, 16));
  if ((nbits & 0x007fffffu) == 0) throw std::runtime_error("compact target has zero mantissa");
  return nbits;
}

std::string nbits_text(uint32_t nbits) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", nbits);
  return buf;
}

}  // namespace

void StratumClient::handle_set_mining_params(const std::string& line) {
  int32_t new_m = std::stoi(json_integer_field(line, "m"));
  int32_t new_n = std::stoi(json_integer_field(line, "n"));
  int32_t new_k = std::stoi(json_integer_field(line, "k"));
  int32_t new_rank = std::stoi(json_integer_field(line, "rank"));
  const int32_t pool_rank = new_rank;
  const bool overridden = new_k > 0 && config.rank_override > 0 && new_k % config.rank_override == 0;
  if (overridden) new_rank = config.rank_override;
  std::vector<int32_t> rows = json_int_array_field(line, "rows_pattern");
  std::vector<int32_t> cols = json_int_array_field(line, "cols_pattern");
  if (std::getenv("VOREX_XK_RESP") || std::getenv("VOREX_XK_VERIFY")) {
    std::fprintf(stderr, "[xk-params] pool raw: m=%d n=%d k=%d rank=%d rows_pattern[%zu]={%s} cols_pattern[%zu]={%s}\n",
                 new_m, new_n, new_k, new_rank, rows.size(), pattern_text(rows).c_str(), cols.size(),
                 pattern_text(cols).c_str());
  }
  // With a finder active the profile never follows the pool.
  if (std::optional<FinderProfile> finder = finder_profile()) {
    new_m = finder->m;
    new_n = finder->n;
    new_k = finder->k;
    new_rank = finder->rank;
    rows = std::move(finder->rows_pattern);
    cols = std::move(finder->cols_pattern);
  }
  const bool changed = has_mining_params && (new_m != m || new_n != n || new_k != k ||
                                             new_rank != rank || rows != rows_pattern ||
                                             cols != cols_pattern);
  // After the handshake a new profile passes the same check as at connect; one the miner
  // cannot mine ends this connection (the reconnect checks again), not the run.
  if (handshake_done && changed) {
    try {
      check_profile(new_m, new_n, new_k, new_rank, rows, cols);
    } catch (const std::exception& e) {
      throw StratumConnectionError(error_context(e.what(), 0, 0));
    }
  }
  m = new_m;
  n = new_n;
  k = new_k;
  rank = new_rank;
  rows_pattern = std::move(rows);
  cols_pattern = std::move(cols);
  has_mining_params = true;
  if (changed) {
    has_job = false;  // the current job no longer matches the profile
    publish_job();
  }
  // `rank` is the rank mined; the pool's own is shown beside it where they differ.
  log(LogLevel::kInfo, "mining_params m=" + std::to_string(m) + " n=" + std::to_string(n) +
                           " k=" + std::to_string(k) + " rank=" + std::to_string(rank) +
                           (pool_rank != rank ? " pool_rank=" + std::to_string(pool_rank) : std::string()) +
                           " h=" + std::to_string(rows_pattern.size()) +
                           " w=" + std::to_string(cols_pattern.size()) +
                           (changed ? " profile_changed=true" : ""));
  if (overridden && pool_rank != rank) {
    log(LogLevel::kWarn, "rank_override pool_rank=" + std::to_string(pool_rank) + " mined_rank=" +
                             std::to_string(rank) +
                             ": a pool that accepts only its own rank rejects these shares; --rank " +
                             std::to_string(pool_rank) + " mines the pool's rank");
  }
}

void StratumClient::handle_mining_notify(const std::string& line) {
  const std::vector<std::string> params = split_json_array(json_array_field(line, "params"));
  if (params.size() < 7) throw std::runtime_error("malformed mining.notify");
  MiningJob next;
  next.job_id = unquote_json_scalar(params[0]);
  next.profile = MiningProfile{m, n, k, rank, rows_pattern, cols_pattern};
  next.header = hex_decode(unquote_json_scalar(params[2]));
  next.header_b64 = base64_encode(next.header);
  const std::string notify_nbits = unquote_json_scalar(params[5]);
  const std::string clean = unquote_json_scalar(params[6]);
  next.clean = clean == "true" || clean == "1" || clean == "yes";
  // After a reconnect a pool announces the job it had again, with the clean flag set. That is
  // the same work, not a newer job: the shares found for it stay valid and are still sent.
  const bool repeated = last_generation != 0 && next.job_id == job.job_id && next.header == job.header &&
                        same_shape(next.profile, job.profile) && next.profile.rows == job.profile.rows &&
                        next.profile.cols == job.profile.cols;
  if (repeated) next.clean = false;

  // The number is consumed here, so a job that fails below still moves the counter.
  next.generation = ++last_generation;
  next.share_nbits = has_share_nbits ? share_nbits : notify_nbits;
  const uint32_t nbits = parse_nbits(next.share_nbits);
  next.difficulty = compact_to_difficulty(nbits);
  next.target = share_target(compact_to_target(nbits), next.profile.rows, next.profile.cols,
                             next.profile.k);
  job = std::move(next);
  has_job = true;
  if (job.clean) clean_generation = job.generation;
  publish_job();
  log(LogLevel::kDebug, "job id=" + escape_log_text(job.job_id) +
                            " generation=" + std::to_string(job.generation) +
                            " clean=" + (job.clean ? "true" : "false") + (repeated ? " repeated=true" : "") +
                            " share_nbits=" + escape_log_text(job.share_nbits) +
                            " difficulty=" + format_fixed(2, job.difficulty));
}

void StratumClient::handle_set_difficulty(const std::string& line) {
  const std::vector<std::string> params = split_json_array(json_array_field(line, "params"));
  if (params.empty()) throw std::runtime_error("malformed mining.set_difficulty");
  const double difficulty = std::stod(unquote_json_scalar(params[0]));
  if (!(difficulty > 0 && difficulty <= 1.7976931348623157e308))
    throw std::runtime_error("invalid mining.set_difficulty value");
  const std::string text = nbits_text(difficulty_to_compact(difficulty));
  const uint32_t nbits = parse_nbits(text);
  // Everything is computed before anything is installed: a difficulty whose target cannot be
  // formed leaves the override and the job as they were.
  const Uint256 base = compact_to_target(nbits);
  Uint256 target;
  if (has_job) target = share_target(base, job.profile.rows, job.profile.cols, job.profile.k);
  share_nbits = text;
  has_share_nbits = true;
  if (has_job) {
    // Re-target in place: the generation stays (the job is the same work), the target epoch
    // moves, so the miner mines for the new target from now on. What it found before goes out
    // as found: the pool judges it.
    job.share_nbits = text;
    job.difficulty = compact_to_difficulty(nbits);
    job.target = target;
    ++job.target_epoch;
    publish_job();
  }
  log(LogLevel::kInfo,
      "difficulty_set difficulty=" + format_fixed(2, difficulty) + " share_nbits=" + text);
}

void StratumClient::handle_challenge(const std::string& line) {
  const std::string seed = json_string_field(line, "seed");
  const std::string digits = json_integer_field(line, "difficulty");
  // Judged on the whole number, before anything narrows it.
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  if (digits.size() - first > 3 || std::stoul(digits) > kMaxChallengeBits)
    throw std::runtime_error("vorex.challenge difficulty above " + std::to_string(kMaxChallengeBits) +
                             " bits");
  const unsigned long difficulty = std::stoul(digits);
  if (seed.size() != 64) throw std::runtime_error("malformed vorex.challenge seed");
  hex_decode(seed);  // must be hex; the bytes are decoded again when answering
  challenge_seed = seed;
  has_challenge = true;
  challenge_difficulty = uint32_t(difficulty);
  log(LogLevel::kInfo, "challenge_received difficulty=" + std::to_string(challenge_difficulty) +
                           " seed=" + seed.substr(0, 8));
}

}  // namespace kovra
