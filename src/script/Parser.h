#pragma once
// Recursive descent over the token stream with one token of lookahead, building the parse
// tree. An error is recorded and the parse goes on at the next statement or declaration, so
// an editor can mark every mistake of a text at once. Follow-on messages are what makes
// recovery worse than stopping, so it is cautious: the skip after an error knows which
// begin/case/try/repeat/record the failing statement left open and skips to their end, a
// statement contributes one error, an error at the place of the previous one is dropped, and
// a lexer error, too deep nesting or kMaxCompileErrors errors end the parse. The tree is
// whole only when no error was recorded; the compiler never sees a broken one. Nesting is
// capped so that hostile text cannot exhaust the native stack.

#include <string>
#include <string_view>
#include <vector>

#include "script/Ast.h"
#include "script/Lexer.h"

namespace velkor {

struct CompileError {
  std::string message;
  Pos pos;
};

// Thrown to abandon a compilation whose errors are already recorded.
struct CompileStop {};

constexpr int kMaxNesting = 500;
constexpr size_t kMaxCompileErrors = 50;

class Parser {
 public:
  explicit Parser(std::string_view source);
  // Does not throw: the errors are in Errors(), in text order, and the tree is whole only
  // when there are none.
  ProgramAst ParseProgram();
  const std::vector<CompileError>& Errors() const { return m_errors; }

 private:
  // Keeps an error; throws CompileStop when there are too many.
  void Record(const CompileError& error);
  // After an error in a statement that left `open` constructs open: skips to the next ';'
  // (consumed; true), to the start of a statement (true) or to the end of the list (false).
  bool SkipStatement(int open, Tok end1, Tok end2, Tok end3);
  // After an error in a declaration: skips past the next ';' (when `toSemicolon`) or to the
  // next keyword that starts a declaration or the block.
  void SkipDeclaration(int open, bool toSemicolon);
  // After an error in a routine's header: skips to its block, its 'forward' or the next
  // declaration; `inParams` when the error was inside the parameter list.
  void SkipHeader(bool inParams);

  void Advance();
  bool Accept(Tok kind);
  void Expect(Tok kind, const char* context = nullptr);
  [[noreturn]] void Fail(const std::string& message) const;
  [[noreturn]] void FailExpected(const char* what) const;
  NamePos ExpectName(const char* what);
  std::string Found() const;

  void ParseBlock(Block& block, bool isMain);
  void ParseConsts(Block& block);
  void ParseTypes(Block& block);
  void ParseVars(Block& block);
  std::unique_ptr<Routine> ParseRoutine();
  void ParseHeader(Routine& routine);
  TypeSpecPtr ParseType();
  StmtPtr ParseCompound();
  void ParseStatements(StmtList& list, Tok end1, Tok end2 = Tok::Eof, Tok end3 = Tok::Eof);
  StmtPtr ParseStatement();
  StmtPtr ParseIf();
  StmtPtr ParseCase();
  StmtPtr ParseRepeat();
  StmtPtr ParseWhile();
  StmtPtr ParseFor();
  StmtPtr ParseTry();
  StmtPtr ParseWith();
  ExprPtr ParseExpr();
  ExprPtr ParseSimple();
  ExprPtr ParseTerm();
  ExprPtr ParseBinaryLevel(bool (*isOperator)(Tok), ExprPtr (Parser::*next)());
  ExprPtr ParseFactor();
  ExprPtr ParseDesignator(ExprPtr base);
  void ParseArgs(std::vector<ExprPtr>& args, Tok close);
  ExprPtr ParseInitializer();

  struct Depth {
    explicit Depth(Parser& p);
    ~Depth() { --m_p.m_depth; }
    Parser& m_p;
  };
  // Operator and suffix chains build deep trees in a loop; each link counts as a level,
  // so the tree the compiler later walks recursively is as bounded as the recursion here.
  struct Chain {
    explicit Chain(Parser& p) : m_p(p) {}
    ~Chain() { m_p.m_depth -= m_links; }
    void Link();
    Parser& m_p;
    int m_links = 0;
  };

  Lexer m_lexer;
  Token m_tok;
  Token m_prev;
  int m_depth = 0;
  // begin, case, try, repeat and record entered and not yet closed: the skip after an error
  // closes those the failing statement opened.
  int m_open = 0;
  bool m_inParams = false;
  std::vector<CompileError> m_errors;
};

}  // namespace velkor
