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

class Setup {
 public:
  Setup() {
    const std::string commands = "get=printf old%KEY%\nset=: %KEY% %VALUE%\ncommit=:\n";
    const std::string methods =
        std::string("lib_path=") + QEL_BENCH_METHODS + "\nget=benchGet\nset=benchSet\ncommit=benchGet\n";
    const std::string rule = "valid.net.host=regex [a-z][a-z0-9-]{0,62}(\\.[a-z][a-z0-9-]{0,62})*\n";
    const char *names[4] = {"cmd-plain", "cmd-rule", "method-plain", "method-rule"};
    const std::string profiles[4] = {commands, commands + rule, methods, methods + rule};
    for (int i = 0; i < 4; ++i) {
      std::string profile = dir_.write((std::string(names[i]) + ".profile").c_str(), profiles[i], 0644);
      conf_[i] = dir_.write((std::string(names[i]) + ".conf").c_str(),
                            "profile_file=" + profile + "\nlog_file=" + dir_.file("qel.log") + "\n", 0600);
      if (profile.empty() || conf_[i].empty()) error_ = "cannot write qel.conf or the profile";
    }
    if (!dir_.ok()) error_ = "no scratch directory";
    // Past the window in which a changed file is read anew.
    sleep(4);
  }

  const char *error() const { return error_; }
  const std::string &conf(bool method, bool rule) const { return conf_[(method ? 2 : 0) + (rule ? 1 : 0)]; }

 private:
  qelbench::ScratchDir dir_;
  std::string conf_[4];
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

void compare(benchmark::State &state, bool method) {
  const Setup &s = setup();
  if (s.error() != nullptr) {
    state.SkipWithError(s.error());
    return;
  }
  const std::string &ruled = s.conf(method, true), &plain = s.conf(method, false);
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
  qelbench::recordComparison(state,
                             method ? "qelSet judged by a regex rule against none, via method"
                                    : "qelSet judged by a regex rule against none, via command",
                             turns.partUs, turns.floorUs, 0);
  qelbench::recordFigure(state, "rule_us",
                         method ? "what a regex rule adds to a qelSet via method"
                                : "what a regex rule adds to a qelSet via command",
                         turns.partUs - turns.floorUs);
}

void BM_QelSetRegexRuleVsNoneCommand(benchmark::State &state) { compare(state, false); }
void BM_QelSetRegexRuleVsNoneMethod(benchmark::State &state) { compare(state, true); }

}  // namespace

BENCHMARK(BM_QelSetRegexRuleVsNoneCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelSetRegexRuleVsNoneMethod)->UseManualTime()->Unit(benchmark::kMicrosecond);
