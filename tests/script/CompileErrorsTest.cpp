// Every error of a failing text, as an editor shows them at once. The recovery is judged by
// what it does not say as much as by what it says: one error per broken statement, none
// made up by the skip, and the first always the one a stop at the first error would give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/ScriptEngine.h"

namespace velkor {
namespace {

struct Expected {
  int line;
  int column;
  std::string message;
};

struct ErrorsCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Expected> errors;
};

std::string Show(const std::vector<ScriptMessage>& errors) {
  std::string out;
  for (const ScriptMessage& e : errors)
    out += std::to_string(e.Line) + ":" + std::to_string(e.Column) + " " + e.Message + "\n";
  return out;
}

class CompileErrors : public testing::TestWithParam<ErrorsCase> {};

TEST_P(CompileErrors, AreAllReportedInTextOrder) {
  const ErrorsCase& c = GetParam();
  ScriptEngine e;
  e.SetLines(c.lines);
  ASSERT_FALSE(e.Compile());
  const std::vector<ScriptMessage>& got = e.Errors();
  ASSERT_EQ(got.size(), c.errors.size()) << Show(got);
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].Line, c.errors[k].line) << k << "\n" << Show(got);
    EXPECT_EQ(got[k].Column, c.errors[k].column) << k << "\n" << Show(got);
    EXPECT_EQ(got[k].Message, c.errors[k].message) << k;
  }
  // The first is what ErrorMsg and ErrorPos have always reported.
  EXPECT_EQ(e.ErrorMsg(), got[0].Message);
  EXPECT_EQ(e.ErrorPos(), std::to_string(got[0].Line) + ":" + std::to_string(got[0].Column));
}

const ErrorsCase kCases[] = {
    {"TwoStatements",
     {"var a: Integer;", "begin", "  a := ;", "  a := 1 +;", "end."},
     {{3, 8, "expression expected but ';' found"}, {4, 11, "expression expected but ';' found"}}},
    {"InsideNestedBeginEnd",
     {"var a: Integer;", "begin", "  if a = 0 then", "  begin", "    a := * 2;", "    a := 1;",
      "  end;", "  a := ;", "end."},
     {{5, 10, "expression expected but '*' found"}, {8, 8, "expression expected but ';' found"}}},
    {"MissingSemicolonThenReadsOn",
     {"begin", "  ShowMessage('a')", "  ShowMessage('b');", "  ShowMessage(;", "end."},
     {{2, 18, "';' expected but 'ShowMessage' found"},
      {4, 15, "expression expected but ';' found"}}},
    // The skip closes the case the broken branch left open: no message for "2:".
    {"CaseBranchSkipsToItsEnd",
     {"var a: Integer;", "begin", "  case a of", "    1: a := ;", "    2: a := 2;", "  end;",
      "  a := ;", "end."},
     {{4, 13, "expression expected but ';' found"}, {7, 8, "expression expected but ';' found"}}},
    {"ConditionErrorStillReadsTheBlock",
     {"var a: Integer;", "begin", "  if a b then", "  begin", "    a := ;", "  end;", "end."},
     {{3, 8, "'then' expected but 'b' found"}, {5, 10, "expression expected but ';' found"}}},
    {"Declarations",
     {"var a Integer;", "    b: ;", "begin", "  a := ;", "end."},
     {{1, 7, "':' expected but 'Integer' found"},
      {2, 8, "type name expected but ';' found"},
      {4, 8, "expression expected but ';' found"}}},
    {"RoutineHeaderAndBodies",
     {"function F(a Integer): Integer;", "begin", "  Result := ;", "end;", "begin", "  F(1 2);",
      "end."},
     {{1, 14, "')' expected but 'Integer' found"},
      {3, 13, "expression expected but ';' found"},
      {6, 7, "')' expected but number 2 found"}}},
    {"UnclosedParameterList",
     {"function F(a: Integer;", "begin", "  Result := ;", "end;", "begin", "end."},
     {{2, 1, "parameter name expected but 'begin' found"},
      {3, 13, "expression expected but ';' found"}}},
    // The lexer cannot go on after an unterminated string: one error, whatever follows.
    {"UnterminatedStringEndsTheParse",
     {"begin", "  ShowMessage('abc);", "  a := ;", "end."},
     {{2, 15, "Unterminated string"}}},
    {"SemanticErrorsPerStatement",
     {"var a: Integer;", "procedure P;", "begin", "  c := 1;", "end;", "begin", "  b := 1;",
      "  a := 'x';", "  a := 2;", "end."},
     {{4, 3, "Unknown identifier 'c'"},
      {7, 3, "Unknown identifier 'b'"},
      {8, 8, "Incompatible types: 'Integer' and 'Char'"}}},
    // A broken declaration would make every later use of its name an error: one error.
    {"SemanticDeclarationErrorStops",
     {"var a: Foo;", "begin", "  b := 1;", "end."},
     {{1, 8, "Unknown type 'Foo'"}}},
    // Parse errors come alone: the compiler never sees a broken tree.
    {"ParseErrorsHideSemanticOnes",
     {"begin", "  b := 1;", "  a := ;", "end."},
     {{3, 8, "expression expected but ';' found"}}},
};

INSTANTIATE_TEST_SUITE_P(Script, CompileErrors, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompileErrorsLimit, StopsAtFifty) {
  for (const char* statement : {"  a := ;", "  b := 1;"}) {  // parse, then semantic errors
    std::vector<std::string> lines = {"var a: Integer;", "begin"};
    for (int k = 0; k < 80; ++k) lines.push_back(statement);
    lines.push_back("end.");
    ScriptEngine e;
    e.SetLines(lines);
    ASSERT_FALSE(e.Compile());
    EXPECT_EQ(e.Errors().size(), 50u) << statement;
    EXPECT_EQ(e.Errors().back().Line, 52) << statement;
  }
}

// A valid program after a failed one: nothing of the failure stays behind.
TEST(CompileErrorsLimit, AValidTextCompilesAfterwards) {
  ScriptEngine e;
  e.SetLines({"var a: Integer;", "begin", "  b := 1;", "  a := ;", "end."});
  ASSERT_FALSE(e.Compile());
  e.SetLines({"var a: Integer;", "begin", "  a := 1;", "end."});
  ASSERT_TRUE(e.Compile()) << e.ErrorMsg();
  EXPECT_TRUE(e.Errors().empty());
}

}  // namespace
}  // namespace velkor
