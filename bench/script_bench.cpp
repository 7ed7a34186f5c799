// The interpreter against Lua 5.4 on the same small programs, plus the two figures the
// tag scripts depend on: one call of a typical tag script and compiling a long program.
// Prints times and ratios; asserts nothing (timings vary from machine to machine).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "script/ScriptEngine.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds from a to b, used where a figure is wall time rather than processor time.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// An unreadable file yields no lines; getline drops each line's newline.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Processor time, not wall time, on both sides: the figures stay comparable on a machine
// shared with other work. Best of five.
constexpr int kRepeats = 5;

// Compile and run the main block.
double TimeOurs(const std::string& path, std::string& output) {
  double best = 1e9;
  for (int k = 0; k < kRepeats; ++k) {
    // A fresh engine each repeat, so every repeat pays for loading, compiling and running from
    // scratch.
    ScriptEngine e;
    // Keeps the text of the last ShowMessage call, which main prints beside Lua's output as a
    // check that both computed the same.
    e.SetShowMessageHandler([&](const std::string& text) { output = text; });
    // Timing starts before SetLines, so handing over the lines counts along with Compile and
    // RunMain.
    const double start = CpuSeconds();
    e.SetLines(ReadLines(path));
    if (!e.Compile()) {
      std::fprintf(stderr, "%s:%s: %s\n", path.c_str(), e.ErrorPos().c_str(), e.ErrorMsg().c_str());
      // A compile error returns -1, which main prints as the time.
      return -1;
    }
    e.RunMain();
    best = std::min(best, CpuSeconds() - start);
  }
  return best;
}

// The interpreter's start-up is in the figure: a few milliseconds at most.
double TimeLua(const std::string& lua, const std::string& path, std::string& output) {
  double best = 1e9;
  for (int k = 0; k < kRepeats; ++k) {
    const std::string command = lua + " " + path;
    // Children's time grows only once a child has been waited for, so the reading after pclose
    // includes this run of Lua and the one before excludes it.
    const double start = CpuSeconds(RUSAGE_CHILDREN);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buf[256];
    // Cleared each repeat, so only the last run's output is kept.
    output.clear();
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    // A nonzero exit status, as from a script error, returns -1, and main then shows no Lua
    // figure.
    if (pclose(pipe) != 0) return -1;
    best = std::min(best, CpuSeconds(RUSAGE_CHILDREN) - start);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return best;
}

std::string FindLua() {
  // command -v prints the path or nothing; only the first line is read, and an empty result means
  // not found.
  FILE* pipe = popen("command -v lua5.4 2>/dev/null", "r");
  if (!pipe) return {};
  char buf[512] = {};
  const bool found = std::fgets(buf, sizeof buf, pipe) != nullptr;
  pclose(pipe);
  std::string path = found ? buf : "";
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// One call of the typical tag script, its three variables in and out.
void TagScriptCall() {
  ScriptEngine e;
  // self, a, b and c are written before each timed call; NoReply is only read back.
  e.AddVariable("self", "Word", Variant(10));
  e.AddVariable("NoReply", "Boolean", Variant(false));
  e.AddVariable("a", "Double", Variant(1.5));
  e.AddVariable("b", "Integer", Variant(7));
  e.AddVariable("c", "Word", Variant(3));
  // A complete program: ScriptExecute with the typical body, empty ScriptStart and ScriptStop, and
  // an empty main block.
  std::vector<std::string> program = {"function ScriptExecute: Variant;"};
  for (const std::string& line : TypicalExecuteText()) program.push_back(line);
  for (const char* line : {"function ScriptStart: Variant;", "begin", "end;",
                           "function ScriptStop: Variant;", "begin", "end;", "begin", "end."})
    program.push_back(line);
  e.SetLines(std::move(program));
  if (!e.Compile()) {
    std::fprintf(stderr, "tag script: %s %s\n", e.ErrorPos().c_str(), e.ErrorMsg().c_str());
    return;
  }
  constexpr int kCalls = 200000;
  auto start = Clock::now();
  // This loop times bare calls; the next one adds a tag cycle's variable traffic, so the gap is
  // the cost of passing values in and out.
  for (int k = 0; k < kCalls; ++k) e.CallFunction("ScriptExecute");
  const double call = Seconds(start, Clock::now()) / kCalls;
  start = Clock::now();
  for (int k = 0; k < kCalls; ++k) {
    e.SetVariable("self", Variant::OfWord(uint16_t(k)));
    e.SetVariable("a", Variant(1.5));
    // k & 1023 keeps b between 0 and 1023; self wraps at 65,536 through the uint16_t cast.
    e.SetVariable("b", Variant(k & 1023));
    e.SetVariable("c", Variant::OfWord(3));
    e.CallFunction("ScriptExecute");
    e.GetVariable("self");
    e.GetVariable("a");
    e.GetVariable("b");
    e.GetVariable("c");
    e.GetVariable("NoReply");
  }
  const double withTraffic = Seconds(start, Clock::now()) / kCalls;
  std::printf(
      "tag script call           %8.3f us   (with 4 SetVariable and 5 GetVariable: %.3f us;"
      " target 2 us)\n",
      call * 1e6, withTraffic * 1e6);
}

// Compiling is on the start path of every tag script; the large size shows that collecting
// every error costs a valid program nothing.
void CompileLongProgram(size_t size, double targetMs) {
  std::vector<std::string> lines;
  int fn = 0;
  // Whole 13-line functions are added until the size is reached, so the count overshoots: 490
  // gives 38 functions plus the 3-line main block, 497 lines; 2000 gives 2,005.
  while (lines.size() < size) {
    const std::string n = std::to_string(fn++);
    for (const std::string& l : std::vector<std::string>{
             "function F" + n + "(a: Integer; const s: String): Integer;",
             "var i, k: Integer; x: Double; t: String;", "begin", "  k := a * 2 + " + n + ";",
             "  x := k / 3.5;", "  t := s + IntToStr(k);",
             "  if (k > 10) and (Length(t) < 100) then k := k - 1 else k := k + 1;",
             "  for i := 1 to 10 do k := k + i mod 3;",
             "  case k of 1: k := 2; 3..5: k := 6; else k := 7; end;",
             "  while k > 100 do k := k div 2;", "  try x := x + Sqrt(k); except x := 0; end;",
             "  Result := k + Round(x);", "end;"})
      lines.push_back(l);
  }
  lines.push_back("begin");
  lines.push_back("  ShowMessage(IntToStr(F0(1, 'x')));");
  lines.push_back("end.");
  double best = 1e9;
  // Only Compile is timed, in wall time, best of 20.
  for (int k = 0; k < 20; ++k) {
    ScriptEngine e;
    e.SetLines(lines);
    const auto start = Clock::now();
    if (!e.Compile()) {
      std::fprintf(stderr, "long program: %s %s\n", e.ErrorPos().c_str(), e.ErrorMsg().c_str());
      return;
    }
    best = std::min(best, Seconds(start, Clock::now()));
  }
  // The pad is 10 wide below 1,000 lines and 9 above, so three- and four-digit counts put the
  // times in one column.
  std::printf("compile %zu lines %*s%8.3f ms   (target %g ms)\n", lines.size(),
              lines.size() < 1000 ? 10 : 9, "", best * 1e3, targetMs);
}

}  // namespace
}  // namespace velkor

int main() {
  using namespace velkor;
  const std::string dir = VELKOR_SCRIPT_BENCH_DIR;
  const std::string lua = FindLua();
  if (lua.empty())
    std::printf("lua5.4 not found: install it (apt-get install lua5.4) for the ratios\n");
  std::printf("%-24s %10s %10s %8s  %s\n", "program", "ours (s)", "lua (s)", "ratio", "results");
  for (const char* name : {"sum", "fib", "sieve", "strings", "locals", "globals"}) {
    std::string ourOut, luaOut;
    const double ours = TimeOurs(dir + "/" + name + ".ps", ourOut);
    const double theirs = lua.empty() ? -1 : TimeLua(lua, dir + "/" + name + ".lua", luaOut);
    // A missing Lua or a failed run gives a row without a ratio; a ratio above 1 means ours took
    // longer.
    if (theirs > 0)
      std::printf("%-24s %10.4f %10.4f %8.2f  %s / %s\n", name, ours, theirs, ours / theirs,
                  ourOut.c_str(), luaOut.c_str());
    else
      std::printf("%-24s %10.4f %10s %8s  %s\n", name, ours, "-", "-", ourOut.c_str());
  }
  TagScriptCall();
  CompileLongProgram(490, 5);
  CompileLongProgram(2000, 20);
  return 0;
}
