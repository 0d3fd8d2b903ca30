// qelSet of a key that a regex rule of the profile judges against the same
// qelSet through a profile without rules, in turns in the same iterations,
// through a command and through a method; the difference is what judging
// a value costs a set (reading the profile's entries, compiling and
// matching the regex).
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qel.h"

namespace {

// The rules compared with none: a host name's regex with bounded repeats
// (glibc's regcomp builds one state per repeat), and a short one.
const char *const kRules[] = {
    "valid.net.host=regex [a-z][a-z0-9-]{0,62}(\\.[a-z][a-z0-9-]{0,62})*\n",
    "valid.net.host=regex [a-z0-9.-]+\n",
};

class Setup {
 public:
  Setup() {
    const std::string kinds[2] = {"get=printf old%KEY%\nset=: %KEY% %VALUE%\ncommit=:\n",
                                  std::string("lib_path=") + QEL_BENCH_METHODS +
                                      "\nget=benchGet\nset=benchSet\ncommit=benchGet\n"};
    for (int kind = 0; kind < 2; ++kind) {
      for (int rule = 0; rule < 3; ++rule) {
        std::string name = std::to_string(kind) + "-" + std::to_string(rule);
        std::string profile = dir_.write((name + ".profile").c_str(),
                                         kinds[kind] + (rule > 0 ? kRules[rule - 1] : ""), 0644);
        conf_[kind][rule] = dir_.write((name + ".conf").c_str(),
                                       "profile_file=" + profile + "\nlog_file=" + dir_.file("qel.log") + "\n", 0600);
        if (profile.empty() || conf_[kind][rule].empty()) error_ = "cannot write qel.conf or the profile";
      }
    }
    if (!dir_.ok()) error_ = "no scratch directory";
    // Past the window in which a changed file is read anew.
    sleep(4);
  }

  const char *error() const { return error_; }
  // rule 0: none; 1 and 2: kRules[0] and kRules[1].
  const std::string &conf(bool method, int rule) const { return conf_[method ? 1 : 0][rule]; }

 private:
  qelbench::ScratchDir dir_;
  std::string conf_[2][3];
  const char *error_ = nullptr;
};

Setup &setup() {
  static Setup s;
  return s;
}

bool setThrough(const std::string &conf) {
  qelSetConfigFile(conf.c_str());
  return qelSet("net.host", "device-17.example.lan") == QEL_OK;
}

void compare(benchmark::State &state, bool method, int rule) {
  const Setup &s = setup();
  if (s.error() != nullptr) {
    state.SkipWithError(s.error());
    return;
  }
  const std::string &ruled = s.conf(method, rule), &plain = s.conf(method, 0);
  if (!setThrough(ruled) || !setThrough(plain)) {
    state.SkipWithError(qelLastError());
    qelSetConfigFile("");
    return;
  }
  qelbench::InTurns turns = qelbench::runInTurns(
      state, [&] { return setThrough(ruled); }, [&] { return setThrough(plain); }, [] {}, [] {});
  qelSetConfigFile("");
  if (!turns.allRan) {
    state.SkipWithError("a run failed");
    return;
  }
  const std::string via = method ? "via method" : "via command";
  const std::string which = rule == 1 ? "a host name's regex rule" : "a short regex rule";
  qelbench::recordComparison(state, ("qelSet judged by " + which + " against none, " + via).c_str(), turns.partUs,
                             turns.floorUs, 0);
  qelbench::recordFigure(state, "rule_us", ("what " + which + " adds to a qelSet " + via).c_str(),
                         turns.partUs - turns.floorUs);
}

void BM_QelSetHostRegexVsNoneCommand(benchmark::State &state) { compare(state, false, 1); }
void BM_QelSetHostRegexVsNoneMethod(benchmark::State &state) { compare(state, true, 1); }
void BM_QelSetShortRegexVsNoneMethod(benchmark::State &state) { compare(state, true, 2); }

}  // namespace

BENCHMARK(BM_QelSetHostRegexVsNoneCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelSetHostRegexVsNoneMethod)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelSetShortRegexVsNoneMethod)->UseManualTime()->Unit(benchmark::kMicrosecond);
