// The script editor on a long script: opening the window on a 2,000-line run-time section
// (shown, offscreen, so the editor's first styling and painting count) and compiling that
// section with the other two and the user functions, as "Компилировать" does (the tag's
// three pieces alone, then the whole program, under the device lock). Targets: opening
// 200 ms, compiling 20 ms. Typing a key costs the same in a long text as in a short one.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <memory>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "model/ScriptClass.h"
#include "project/Functions.h"
#include "project/Session.h"
#include "ui/PascalEditor.h"
#include "ui/ScriptForm.h"

namespace velkor {
namespace {

std::vector<std::string> LongText(int lines) {
  std::vector<std::string> text{"var i, s: Integer;", "  f: Double;", "begin", "  s := 0;"};
  for (int n = 0; (int)text.size() < lines - 1; ++n) {
    switch (n % 5) {
      case 0:
        text.push_back(Named("  s := s + ", n % 97) + "; // шаг");
        break;
      case 1:
        text.push_back("  if s > 1000 then s := s - 7 else s := s + 3;");
        break;
      case 2:
        text.push_back("  for i := 1 to 3 do s := s + Twice(i);");
        break;
      case 3:
        text.push_back("  f := Sqrt(Abs(s)) * 2.5; { вещественное }");
        break;
      default:
        text.push_back("  self := s mod 1000 + Round(f) mod 10;");
        break;
    }
  }
  text.push_back("end;");
  return text;
}

struct Fixture {
  Session session;
  TModbusRegister* tag = nullptr;
  TModbusTCPServer* server = nullptr;

  Fixture() {
    auto s = std::make_unique<TModbusTCPServer>();
    s->SetName("S");
    TDeviceClass* device = s->Devices().Add(std::make_unique<TDeviceClass>());
    for (int i = 0; i < 3; ++i) {
      auto t = std::make_unique<TModbusRegister>();
      t->SetName(Named("T", i));
      t->Addr = uint16_t(i);
      t->WorkType = kWorkScript;
      device->AddTag(std::move(t));
    }
    tag = device->Tags().Items(0);
    tag->Script().BindVariable(device->Tags().Items(1), "a");
    tag->Script().BindVariable(device->Tags().Items(2), "b");
    tag->Script().ExecuteText = LongText(2000);
    tag->Script().StartText = {"begin", "  a := 1;", "end;"};
    tag->Script().StopText = {"begin", "  b := 0;", "end;"};
    server = session.Servers().Add(std::move(s));
    for (int i = 0; i < 5; ++i) {
      auto f = std::make_unique<TFunction>();
      f->Name = i == 0 ? "Twice" : Named("F", i);
      f->RetType = VarType::Integer;
      auto p = std::make_unique<TFuncParam>();
      p->Name = "x";
      p->Type = VarType::Integer;
      f->Params.Add(std::move(p));
      f->Text = {"begin", "  Result := x * 2;", "end;"};
      session.GetProject().Functions.Add(std::move(f));
    }
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_OpenEditorOn2000Lines(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    TScriptForm form(*f.tag, f.session.GetProject().Functions, f.session.Scripts(),
                     f.server->Devices());
    form.setWindowState(Qt::WindowNoState);
    form.resize(1200, 800);
    form.show();
    QApplication::processEvents();
    benchmark::DoNotOptimize(form.Editor());
  }
}
BENCHMARK(BM_OpenEditorOn2000Lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Compile2000LineSection(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<std::string> functions = f.session.GetProject().Functions.ScriptLines();
  const TScriptClass& script = static_cast<const TModbusRegister*>(f.tag)->Script();
  const auto execute = script.ExecuteText, start = script.StartText, stop = script.StopText;
  for (auto _ : state) {
    LockGuard guard(f.tag->Device()->DeviceLock());
    const ScriptCompileResult r =
        f.session.Scripts().Compile(*f.tag, functions, &execute, &start, &stop);
    if (!r.Ok) state.SkipWithError(r.Message.c_str());
  }
}
BENCHMARK(BM_Compile2000LineSection)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same through the menu command: the editor's text read back, compiled, reloaded.
void BM_CompileClick2000Lines(benchmark::State& state) {
  Fixture& f = Shared();
  TScriptForm form(*f.tag, f.session.GetProject().Functions, f.session.Scripts(),
                   f.server->Devices());
  form.ShowError = [&state](const QString&, const QString& text) {
    state.SkipWithError(qPrintable(text));
  };
  for (auto _ : state) benchmark::DoNotOptimize(form.CompileClick());
}
BENCHMARK(BM_CompileClick2000Lines)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One key typed in the middle of a section of N lines, the view repainted (styling runs
// as painting needs it). Side by side at 200, 2,000 and 20,000 lines (each fills the
// view): a highlighter that re-lexed the whole text per key would cost ten and a hundred
// times more.
void BM_TypeOneKey(benchmark::State& state) {
  const int lines = int(state.range(0));
  Fixture& f = Shared();
  TScriptForm form(*f.tag, f.session.GetProject().Functions, f.session.Scripts(),
                   f.server->Devices());
  form.setWindowState(Qt::WindowNoState);
  form.resize(1200, 800);
  form.show();
  TPascalEditor* editor = form.Editor();
  editor->SetLines(LongText(lines));
  editor->setCursorPosition(lines / 2, 2);
  editor->ensureLineVisible(lines / 2);
  QApplication::processEvents();
  int typed = 0;
  for (auto _ : state) {
    // Alternately a letter and a backspace, so the text stays the same length.
    const bool letter = typed++ % 2 == 0;
    QKeyEvent press(QEvent::KeyPress, letter ? Qt::Key_X : Qt::Key_Backspace, Qt::NoModifier,
                    letter ? QStringLiteral("x") : QString());
    QApplication::sendEvent(editor, &press);
    editor->viewport()->repaint();
  }
  state.counters["lines"] = lines;
}
BENCHMARK(BM_TypeOneKey)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
