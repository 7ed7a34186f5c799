/*
 * Turns source text into a syntax tree of blocks, declarations, statements, expressions and type
 * specs by recursive descent, reading one token ahead (m_tok) and keeping the one before (m_prev).
 * A syntax error is thrown as a CompileError at the current token. The nearest statement or
 * declaration catches it, records it, and skips to a point where parsing can resume. m_open counts
 * the begin, case, try, repeat and record constructs still open, so a skip can find their closing
 * keywords. CompileStop instead ends the whole parse: after a lexer error, at the error cap, or
 * when Depth and Chain count nesting beyond kMaxNesting.
 */
#include "script/Parser.h"

namespace velkor {
namespace {

Pos PosOf(const Token& t) { return {t.line, t.column}; }

ExprPtr MakeExpr(ExprKind kind, Pos pos) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->pos = pos;
  return e;
}

StmtPtr MakeStmt(StmtKind kind, Pos pos) {
  auto s = std::make_unique<Stmt>();
  s->kind = kind;
  s->pos = pos;
  return s;
}

// Keywords that begin a statement: the skip after an error stops before them.
bool StartsStatement(Tok t) {
  switch (t) {
    case Tok::KwBegin:
    case Tok::KwIf:
    case Tok::KwCase:
    case Tok::KwRepeat:
    case Tok::KwWhile:
    case Tok::KwFor:
    case Tok::KwTry:
    case Tok::KwWith:
    case Tok::KwRaise:
      return true;
    default:
      return false;
  }
}

// The constructs closed by 'end' (or 'until' for repeat) that the skip must see through.
bool Opens(Tok t) {
  return t == Tok::KwBegin || t == Tok::KwCase || t == Tok::KwTry || t == Tok::KwRepeat ||
         t == Tok::KwRecord;
}

// These are where a skip inside a declaration part may stop; 'begin' is included because the
// block's body follows its declarations.
bool StartsDeclaration(Tok t) {
  return t == Tok::KwVar || t == Tok::KwConst || t == Tok::KwType || t == Tok::KwFunction ||
         t == Tok::KwProcedure || t == Tok::KwBegin;
}

}  // namespace

// Too deep nesting ends the parse: the skip could only land inside the same depth again.
Parser::Depth::Depth(Parser& p) : m_p(p) {
  // Each Depth raises m_depth by one. Beyond kMaxNesting the parse ends with CompileStop, which
  // the statement recovery does not catch.
  if (++m_p.m_depth <= kMaxNesting) return;
  m_p.Record({"Program nested too deeply", PosOf(m_p.m_tok)});
  throw CompileStop{};
}

void Parser::Chain::Link() {
  // Each operator or suffix in a chain also counts as a level, so a long flat chain such as a + b
  // + c + ... is bounded just as deep nesting is.
  ++m_links;
  if (++m_p.m_depth <= kMaxNesting) return;
  m_p.Record({"Expression too long or nested too deeply", PosOf(m_p.m_tok)});
  throw CompileStop{};
}

Parser::Parser(std::string_view source) : m_lexer(source) {
  try {
    // If the very first token is an error, the parser is left at Eof with the error recorded.
    Advance();
  } catch (const CompileStop&) {
    m_tok.kind = Tok::Eof;  // the error is recorded; ParseProgram returns at once
  }
}

void Parser::Advance() {
  // m_prev is kept for error positions: a missing ';', a ';' before 'else', and the end of a
  // block.
  m_prev = std::move(m_tok);
  m_tok = m_lexer.Next();
  // The lexer cannot go on after an error (an unterminated string or comment swallows the
  // rest), so neither can the parse.
  if (m_tok.kind == Tok::Error) {
    Record({m_tok.text, PosOf(m_tok)});
    throw CompileStop{};
  }
}

void Parser::Record(const CompileError& error) {
  // An error at the same line and column as the last one is dropped, since recovery can fail again
  // on the same token.
  if (!m_errors.empty() && m_errors.back().pos.line == error.pos.line &&
      m_errors.back().pos.column == error.pos.column)
    return;
  m_errors.push_back(error);
  if (m_errors.size() >= kMaxCompileErrors) throw CompileStop{};
}

bool Parser::SkipStatement(int open, Tok end1, Tok end2, Tok end3) {
  // depth counts the constructs opened since the snapshot open and not yet closed. m_open is set
  // back because their closing keywords are skipped here. With open = 2 and m_open = 3 from an
  // unfinished case, depth starts at 1. The skip passes the case's 'end', reaching 0, and stops
  // after the next ';'.
  int depth = m_open - open;
  m_open = open;
  for (;;) {
    const Tok k = m_tok.kind;
    if (k == Tok::Eof) return false;
    // At depth 0, the skip returns true after a ';' or before a statement keyword, so the caller
    // parses the next statement. It returns false before a closing keyword, so the caller ends its
    // list.
    if (depth == 0) {
      if (k == Tok::Semicolon) {
        Advance();
        return true;
      }
      if (k == end1 || k == end2 || k == end3 || k == Tok::KwEnd || k == Tok::KwUntil ||
          k == Tok::KwExcept || k == Tok::KwFinally)
        return false;
      if (StartsStatement(k)) return true;
    }
    // Inner constructs are tracked so that the 'end' or 'until' of one does not stop the skip
    // early.
    if (Opens(k))
      ++depth;
    else if ((k == Tok::KwEnd || k == Tok::KwUntil) && depth > 0)
      --depth;
    Advance();
  }
}

void Parser::SkipDeclaration(int open, bool toSemicolon) {
  // Uses the same nesting count as SkipStatement. With toSemicolon, as in const, type and var
  // sections, it stops after the ';' so the section's next entry is read. Otherwise it stops only
  // at a declaration keyword or 'begin' at depth 0.
  int depth = m_open - open;
  m_open = open;
  for (;;) {
    const Tok k = m_tok.kind;
    if (k == Tok::Eof) return;
    if (depth == 0) {
      if (k == Tok::Semicolon && toSemicolon) {
        Advance();
        return;
      }
      if (StartsDeclaration(k)) return;
    }
    if (Opens(k))
      ++depth;
    else if ((k == Tok::KwEnd || k == Tok::KwUntil) && depth > 0)
      --depth;
    Advance();
  }
}

void Parser::SkipHeader(bool inParams) {
  // inParams means the error came inside a parameter list, so one '(' is already open. Declaration
  // keywords and 'forward' end the skip only outside parentheses.
  int parens = inParams ? 1 : 0;
  for (;;) {
    const Tok k = m_tok.kind;
    // 'begin' cannot be inside a parameter list: an unclosed one ends there.
    if (k == Tok::Eof || k == Tok::KwBegin) return;
    if (parens == 0 && (StartsDeclaration(k) || k == Tok::KwForward)) return;
    if (k == Tok::LParen)
      ++parens;
    else if (k == Tok::RParen && parens > 0)
      --parens;
    Advance();
  }
}

bool Parser::Accept(Tok kind) {
  if (m_tok.kind != kind) return false;
  Advance();
  return true;
}

std::string Parser::Found() const {
  switch (m_tok.kind) {
    case Tok::Eof:
      return "end of text";
    case Tok::Name:
      return "'" + m_tok.text + "'";
    case Tok::Int:
    case Tok::Real:
      return "number " + m_tok.text;
    case Tok::Text:
      // Text literals are cut to 40 characters in messages.
      return "string '" + m_tok.text.substr(0, 40) + "'";
    default:
      return TokName(m_tok.kind);
  }
}

void Parser::Fail(const std::string& message) const { throw CompileError{message, PosOf(m_tok)}; }

void Parser::FailExpected(const char* what) const {
  Fail(std::string(what) + " expected but " + Found() + " found");
}

void Parser::Expect(Tok kind, const char* context) {
  if (m_tok.kind == kind) return Advance();
  // A missing ';' is reported where the previous token ended, where the user must type it.
  if (kind == Tok::Semicolon && m_prev.line < m_tok.line && m_prev.kind != Tok::Eof) {
    // The column is where the previous token ends: a token at column 6 with text 10 gives column
    // 8. A Text token counts as one character here.
    const int column = m_prev.column + int(m_prev.kind == Tok::Text ? 1 : m_prev.text.size());
    throw CompileError{"';' expected but " + Found() + " found", {m_prev.line, column}};
  }
  // Other missing tokens are reported at the current token, with a context such as "of 'case'"
  // appended.
  std::string what = TokName(kind);
  if (context) what += std::string(" ") + context;
  FailExpected(what.c_str());
}

NamePos Parser::ExpectName(const char* what) {
  if (m_tok.kind != Tok::Name) FailExpected(what);
  NamePos n{m_tok.name, m_tok.text, PosOf(m_tok)};
  Advance();
  return n;
}

ProgramAst Parser::ParseProgram() {
  ProgramAst program;
  // A lexer error found in the constructor leaves an empty program.
  if (!m_errors.empty()) return program;
  try {
    // The optional program and uses headings have their own recovery: an error there skips to the
    // first declaration or 'begin'.
    try {
      if (Accept(Tok::KwProgram)) {
        ExpectName("program name");
        Expect(Tok::Semicolon);
      }
      if (Accept(Tok::KwUses)) {
        do ExpectName("unit name");
        while (Accept(Tok::Comma));
        Expect(Tok::Semicolon);
      }
    } catch (const CompileError& e) {
      Record(e);
      SkipDeclaration(m_open, false);
    }
    ParseBlock(program.block, true);
    // After the main block only a '.' and then the end of text may follow.
    if (m_tok.kind != Tok::Dot) FailExpected("'.' after the main block");
    Advance();
    if (m_tok.kind != Tok::Eof) Fail("Text after the end of the program: " + Found());
  } catch (const CompileError& e) {
    // An error that escaped all recovery is recorded here. Record may throw CompileStop at the
    // error cap; it is swallowed, so the partly built program is still returned.
    try {
      Record(e);
    } catch (const CompileStop&) {
    }
  } catch (const CompileStop&) {
  }
  return program;
}

void Parser::ParseBlock(Block& block, bool isMain) {
  // Declaration parts may come in any order and repeat until the body's 'begin' or the end of
  // text.
  for (;;) {
    switch (m_tok.kind) {
      case Tok::KwConst:
        ParseConsts(block);
        continue;
      case Tok::KwType:
        ParseTypes(block);
        continue;
      case Tok::KwVar:
        ParseVars(block);
        continue;
      case Tok::KwProcedure:
      case Tok::KwFunction: {
        const int open = m_open;
        try {
          std::unique_ptr<Routine> routine = ParseRoutine();
          // order keeps each declaration's kind and its index in its own vector, so the source
          // order across sections is preserved.
          block.order.emplace_back(Block::DeclKind::Routine, block.routines.size());
          block.routines.push_back(std::move(routine));
        } catch (const CompileError& e) {
          Record(e);
          SkipDeclaration(open, false);
        }
        continue;
      }
      case Tok::KwBegin:
      case Tok::Eof:
        break;
      // Any other token is an error, and the skip goes on to the next declaration keyword or
      // 'begin'. At the end of text the parse stops rather than report the missing 'begin' again.
      default:
        try {
          FailExpected(isMain ? "'begin' of the main block" : "'begin'");
        } catch (const CompileError& e) {
          Record(e);
          SkipDeclaration(m_open, false);
          if (m_tok.kind == Tok::Eof) throw CompileStop{};
        }
        continue;
    }
    break;
  }
  if (m_tok.kind != Tok::KwBegin) FailExpected(isMain ? "'begin' of the main block" : "'begin'");
  block.body = ParseCompound();
  // m_prev is now the block's closing 'end'.
  block.endPos = PosOf(m_prev);
}

void Parser::ParseConsts(Block& block) {
  Advance();
  // A section runs while the next token is a name, so any keyword ends it; each entry has its own
  // recovery.
  do {
    const int open = m_open;
    try {
      ConstDecl c;
      c.name = ExpectName("constant name");
      if (Accept(Tok::Colon)) c.type = ParseType();
      if (m_tok.kind != Tok::Equal) FailExpected("'='");
      Advance();
      // A typed constant takes an initializer, which may be a parenthesised list; an untyped one
      // takes an expression.
      c.value = c.type ? ParseInitializer() : ParseExpr();
      Expect(Tok::Semicolon);
      block.order.emplace_back(Block::DeclKind::Const, block.consts.size());
      block.consts.push_back(std::move(c));
    } catch (const CompileError& e) {
      Record(e);
      SkipDeclaration(open, true);
    }
  } while (m_tok.kind == Tok::Name);
}

void Parser::ParseTypes(Block& block) {
  Advance();
  do {
    const int open = m_open;
    try {
      TypeDecl t;
      t.name = ExpectName("type name");
      if (m_tok.kind != Tok::Equal) FailExpected("'='");
      Advance();
      t.type = ParseType();
      Expect(Tok::Semicolon);
      block.order.emplace_back(Block::DeclKind::Type, block.types.size());
      block.types.push_back(std::move(t));
    } catch (const CompileError& e) {
      Record(e);
      SkipDeclaration(open, true);
    }
  } while (m_tok.kind == Tok::Name);
}

void Parser::ParseVars(Block& block) {
  Advance();
  do {
    const int open = m_open;
    try {
      VarDecl v;
      // Several names share one type and one optional initializer.
      do v.names.push_back(ExpectName("variable name"));
      while (Accept(Tok::Comma));
      Expect(Tok::Colon);
      v.type = ParseType();
      if (Accept(Tok::Equal)) v.init = ParseInitializer();
      Expect(Tok::Semicolon);
      block.order.emplace_back(Block::DeclKind::Var, block.vars.size());
      block.vars.push_back(std::move(v));
    } catch (const CompileError& e) {
      Record(e);
      SkipDeclaration(open, true);
    }
  } while (m_tok.kind == Tok::Name);
}

std::unique_ptr<Routine> Parser::ParseRoutine() {
  Depth depth(*this);
  auto r = std::make_unique<Routine>();
  r->isFunction = m_tok.kind == Tok::KwFunction;
  Advance();
  // open is taken before the header, so a failed header can restore m_open and skip to its end,
  // and the routine's body is still parsed.
  const int open = m_open;
  try {
    ParseHeader(*r);
  } catch (const CompileError& e) {
    Record(e);
    m_open = open;
    SkipHeader(m_inParams);
  }
  // Cleared on both paths so a later routine's header does not inherit it.
  m_inParams = false;
  if (Accept(Tok::KwForward)) {
    Expect(Tok::Semicolon);
    r->forward = true;
    return r;
  }
  ParseBlock(r->block, false);
  try {
    // A missing ';' after the body is recorded without a skip, since the body is already complete.
    Expect(Tok::Semicolon);
  } catch (const CompileError& e) {
    Record(e);
  }
  return r;
}

void Parser::ParseHeader(Routine& routine) {
  Routine* r = &routine;
  r->name = ExpectName(r->isFunction ? "function name" : "procedure name");
  if (Accept(Tok::LParen)) {
    m_inParams = true;
    // Generated headers end every parameter with "; ", the last one too.
    while (m_tok.kind != Tok::RParen) {
      ParamSpec p;
      // Parameter groups are separated by ';', and a ';' before ')' is also accepted because the
      // loop tests for ')' first. 'out' arrives as a name and is matched by its name. The type and
      // the default value are both optional.
      if (Accept(Tok::KwVar))
        p.mode = ParamMode::Var;
      else if (Accept(Tok::KwConst))
        p.mode = ParamMode::Const;
      else if (m_tok.kind == Tok::Name && m_tok.name == "out")
        Advance(), p.mode = ParamMode::Out;
      do p.names.push_back(ExpectName("parameter name"));
      while (Accept(Tok::Comma));
      if (Accept(Tok::Colon)) p.type = ParseType();
      if (Accept(Tok::Equal)) p.defaultValue = ParseExpr();
      r->params.push_back(std::move(p));
      // Without a ';' after it, the group must be the last one, followed by ')'.
      if (!Accept(Tok::Semicolon)) break;
    }
    Expect(Tok::RParen);
    m_inParams = false;
  }
  if (r->isFunction) {
    if (m_tok.kind != Tok::Colon) FailExpected("':' and the result type");
    Advance();
    r->result = ParseType();
  }
  Expect(Tok::Semicolon);
}

TypeSpecPtr Parser::ParseType() {
  Depth depth(*this);
  auto t = std::make_unique<TypeSpec>();
  t->pos = PosOf(m_tok);
  // The first dimension's bounds go to low and high, and any further ones go to dimsLow and
  // dimsHigh.
  if (Accept(Tok::KwArray)) {
    t->kind = TypeSpecKind::Array;
    Expect(Tok::LBracket);
    t->low = ParseExpr();
    Expect(Tok::DotDot);
    t->high = ParseExpr();
    while (Accept(Tok::Comma)) {
      t->dimsLow.push_back(ParseExpr());
      Expect(Tok::DotDot);
      t->dimsHigh.push_back(ParseExpr());
    }
    Expect(Tok::RBracket);
    Expect(Tok::KwOf);
    t->element = ParseType();
    return t;
  }
  if (Accept(Tok::KwRecord)) {
    // A record is closed by 'end', so it is counted in m_open for the skips.
    ++m_open;
    t->kind = TypeSpecKind::Record;
    while (m_tok.kind == Tok::Name) {
      FieldSpec f;
      do f.names.push_back(ExpectName("field name"));
      while (Accept(Tok::Comma));
      Expect(Tok::Colon);
      f.type = ParseType();
      t->fields.push_back(std::move(f));
      // Fields are separated by ';', and one before 'end' is accepted.
      if (!Accept(Tok::Semicolon)) break;
    }
    Expect(Tok::KwEnd, "of the record");
    --m_open;
    return t;
  }
  if (Accept(Tok::KwSet)) {
    t->kind = TypeSpecKind::Set;
    Expect(Tok::KwOf);
    t->element = ParseType();
    return t;
  }
  if (m_tok.kind != Tok::Name) FailExpected("type name");
  t->name = ExpectName("type name");
  if (t->name.name == "string" && Accept(Tok::LBracket)) {  // string[N]: the length is ignored
    ParseExpr();
    Expect(Tok::RBracket);
  }
  return t;
}

StmtPtr Parser::ParseCompound() {
  auto s = MakeStmt(StmtKind::Compound, PosOf(m_tok));
  Expect(Tok::KwBegin);
  // Counting 'begin' lets a skip pass over the matching 'end'.
  ++m_open;
  ParseStatements(s->body, Tok::KwEnd);
  Expect(Tok::KwEnd);
  --m_open;
  return s;
}

void Parser::ParseStatements(StmtList& list, Tok end1, Tok end2, Tok end3) {
  for (;;) {
    const int open = m_open;
    try {
      // Each statement has its own recovery. When the skip stops before a new statement, parsing
      // goes on without a ';'.
      list.push_back(ParseStatement());
    } catch (const CompileError& e) {
      Record(e);
      if (SkipStatement(open, end1, end2, end3)) continue;
    }
    if (Accept(Tok::Semicolon)) continue;
    if (m_tok.kind == end1 || m_tok.kind == end2 || m_tok.kind == end3) return;
    // At the end of text, a CompileError naming the missing closer goes up to the caller.
    if (m_tok.kind == Tok::Eof) Expect(end1);
    // A ';' missing before what reads as the next statement: report it and read on. Any
    // other token ends the list wrongly, which is the enclosing statement's error.
    if (!StartsStatement(m_tok.kind) && m_tok.kind != Tok::Name) Expect(Tok::Semicolon);
    try {
      // The current token is never ';' here, so this always records a missing ';' and the loop
      // reads the next statement.
      Expect(Tok::Semicolon);
    } catch (const CompileError& e) {
      Record(e);
    }
  }
}

StmtPtr Parser::ParseStatement() {
  Depth depth(*this);
  switch (m_tok.kind) {
    case Tok::KwBegin:
      return ParseCompound();
    case Tok::KwIf:
      return ParseIf();
    case Tok::KwCase:
      return ParseCase();
    case Tok::KwRepeat:
      return ParseRepeat();
    case Tok::KwWhile:
      return ParseWhile();
    case Tok::KwFor:
      return ParseFor();
    case Tok::KwTry:
      return ParseTry();
    case Tok::KwWith:
      return ParseWith();
    case Tok::KwRaise: {
      auto s = MakeStmt(StmtKind::Raise, PosOf(m_tok));
      Advance();
      // A bare raise ends at any token that can follow a statement.
      if (m_tok.kind != Tok::Semicolon && m_tok.kind != Tok::KwEnd && m_tok.kind != Tok::KwElse &&
          m_tok.kind != Tok::KwUntil && m_tok.kind != Tok::KwExcept && m_tok.kind != Tok::KwFinally)
        s->expr = ParseExpr();
      return s;
    }
    case Tok::KwElse:
      // 'else' as a statement is an empty then-branch, as in `if c then else x`. In `if c then x;
      // else y` the ';' already ended the if, and the error is reported at that ';'.
      if (m_prev.kind == Tok::Semicolon)
        throw CompileError{"';' is not allowed before 'else'", PosOf(m_prev)};
      return MakeStmt(StmtKind::Empty, PosOf(m_tok));
    case Tok::Semicolon:
    case Tok::Eof:
    case Tok::KwEnd:
    case Tok::KwUntil:
    case Tok::KwExcept:
    case Tok::KwFinally:
      // An empty statement, so `begin end` and a trailing ';' are valid.
      return MakeStmt(StmtKind::Empty, PosOf(m_tok));
    case Tok::Name:
      break;
    case Tok::LParen:
      break;
    default:
      FailExpected("statement");
  }
  // Otherwise the statement starts with a factor. Followed by ':=', the factor is an assignment
  // target. Alone, it must be a name, call or field, and it becomes a call statement.
  const Pos pos = PosOf(m_tok);
  ExprPtr target = ParseFactor();
  if (Accept(Tok::Assign)) {
    auto s = MakeStmt(StmtKind::Assign, pos);
    s->target = std::move(target);
    s->expr = ParseExpr();
    return s;
  }
  // `x = 1` used as a statement gets a message that names ':='.
  if (m_tok.kind == Tok::Equal) Fail("':=' expected but '=' found (assignment is written ':=')");
  if (target->kind != ExprKind::Name && target->kind != ExprKind::Call &&
      target->kind != ExprKind::Field)
    Fail("':=' expected but " + Found() + " found");
  auto s = MakeStmt(StmtKind::Call, pos);
  s->expr = std::move(target);
  return s;
}

StmtPtr Parser::ParseIf() {
  auto s = MakeStmt(StmtKind::If, PosOf(m_tok));
  Advance();
  s->expr = ParseExpr();
  Expect(Tok::KwThen);
  s->body.push_back(ParseStatement());
  // An inner if takes the else first, so `if a then if b then x else y` binds the else to `if b`.
  if (Accept(Tok::KwElse)) {
    s->hasElse = true;
    s->body.push_back(ParseStatement());
  }
  return s;
}

StmtPtr Parser::ParseCase() {
  auto s = MakeStmt(StmtKind::Case, PosOf(m_tok));
  Advance();
  ++m_open;
  s->expr = ParseExpr();
  Expect(Tok::KwOf);
  while (m_tok.kind != Tok::KwElse && m_tok.kind != Tok::KwEnd) {
    CaseBranch b;
    do {
      ExprPtr label = ParseExpr();
      // A label lo..hi becomes a Binary node with op DotDot, the shape the compiler tests for
      // range labels.
      if (m_tok.kind == Tok::DotDot) {
        auto range = MakeExpr(ExprKind::Binary, label->pos);
        range->op = Tok::DotDot;
        Advance();
        range->args.push_back(std::move(label));
        range->args.push_back(ParseExpr());
        label = std::move(range);
      }
      b.labels.push_back(std::move(label));
    } while (Accept(Tok::Comma));
    Expect(Tok::Colon);
    b.body = ParseStatement();
    s->branches.push_back(std::move(b));
    // Branches are separated by ';', and one before 'else' or 'end' is accepted.
    if (!Accept(Tok::Semicolon)) break;
  }
  if (Accept(Tok::KwElse)) {
    s->hasElse = true;
    ParseStatements(s->other, Tok::KwEnd);
  }
  Expect(Tok::KwEnd, "of 'case'");
  --m_open;
  return s;
}

StmtPtr Parser::ParseRepeat() {
  auto s = MakeStmt(StmtKind::Repeat, PosOf(m_tok));
  Advance();
  // repeat is closed by 'until', which the skips treat as a closer; the condition is parsed after
  // the construct is closed.
  ++m_open;
  ParseStatements(s->body, Tok::KwUntil);
  Expect(Tok::KwUntil);
  --m_open;
  s->expr = ParseExpr();
  return s;
}

StmtPtr Parser::ParseWhile() {
  auto s = MakeStmt(StmtKind::While, PosOf(m_tok));
  Advance();
  s->expr = ParseExpr();
  Expect(Tok::KwDo);
  s->body.push_back(ParseStatement());
  return s;
}

StmtPtr Parser::ParseFor() {
  auto s = MakeStmt(StmtKind::For, PosOf(m_tok));
  Advance();
  const NamePos var = ExpectName("loop variable");
  // The loop variable is always a plain name, never a field or an element.
  s->target = MakeExpr(ExprKind::Name, var.pos);
  s->target->text = var.name;
  s->target->display = var.display;
  Expect(Tok::Assign);
  s->expr = ParseExpr();
  if (Accept(Tok::KwDownto))
    s->downto = true;
  else if (!Accept(Tok::KwTo))
    FailExpected("'to' or 'downto'");
  s->limit = ParseExpr();
  Expect(Tok::KwDo);
  s->body.push_back(ParseStatement());
  return s;
}

StmtPtr Parser::ParseTry() {
  const Pos pos = PosOf(m_tok);
  Advance();
  ++m_open;
  StmtList body;
  // The body ends at 'finally' or 'except', and that token decides the kind of try.
  ParseStatements(body, Tok::KwFinally, Tok::KwExcept);
  if (Accept(Tok::KwFinally)) {
    auto s = MakeStmt(StmtKind::TryFinally, pos);
    s->body = std::move(body);
    ParseStatements(s->other, Tok::KwEnd);
    Expect(Tok::KwEnd, "of 'try'");
    --m_open;
    return s;
  }
  Expect(Tok::KwExcept);
  auto s = MakeStmt(StmtKind::TryExcept, pos);
  s->body = std::move(body);
  // With 'on' handlers, each takes the form `on [Var :] Type do Statement`, separated by ';',
  // followed by an optional else list. Without them, the except part is a plain statement list.
  if (m_tok.kind == Tok::KwOn) {
    while (Accept(Tok::KwOn)) {
      ExceptHandler h;
      NamePos first = ExpectName("exception type");
      // A leading name followed by ':' is the variable, and the type name follows it.
      if (Accept(Tok::Colon)) {
        h.var = first;
        h.type = ExpectName("exception type");
      } else {
        h.type = first;
      }
      Expect(Tok::KwDo);
      h.body = ParseStatement();
      s->handlers.push_back(std::move(h));
      if (!Accept(Tok::Semicolon)) break;
    }
    if (Accept(Tok::KwElse)) {
      s->hasElse = true;
      ParseStatements(s->other, Tok::KwEnd);
    }
  } else {
    ParseStatements(s->other, Tok::KwEnd);
  }
  Expect(Tok::KwEnd, "of 'try'");
  --m_open;
  return s;
}

StmtPtr Parser::ParseWith() {
  auto s = MakeStmt(StmtKind::With, PosOf(m_tok));
  Advance();
  // Several record expressions may be given, separated by commas.
  do s->withs.push_back(ParseExpr());
  while (Accept(Tok::Comma));
  Expect(Tok::KwDo);
  s->body.push_back(ParseStatement());
  return s;
}

namespace {

// Pascal's three binary precedence levels, loosest first.
bool IsRelational(Tok t) { return IsComparison(t) || t == Tok::KwIn || t == Tok::KwIs; }

bool IsAdding(Tok t) {
  return t == Tok::Plus || t == Tok::Minus || t == Tok::KwOr || t == Tok::KwXor;
}

bool IsMultiplying(Tok t) {
  switch (t) {
    case Tok::Star:
    case Tok::Slash:
    case Tok::KwDiv:
    case Tok::KwMod:
    case Tok::KwAnd:
    case Tok::KwShl:
    case Tok::KwShr:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One left-associative level: operands from `next`, joined while `isOperator` holds.
ExprPtr Parser::ParseBinaryLevel(bool (*isOperator)(Tok), ExprPtr (Parser::*next)()) {
  Chain chain(*this);
  // Left-associative: `a - b - c` builds (a - b) - c, as each new node takes the previous result
  // as its left operand.
  ExprPtr left = (this->*next)();
  while (isOperator(m_tok.kind)) {
    chain.Link();
    auto e = MakeExpr(ExprKind::Binary, PosOf(m_tok));
    e->op = m_tok.kind;
    Advance();
    e->args.push_back(std::move(left));
    e->args.push_back((this->*next)());
    left = std::move(e);
  }
  return left;
}

ExprPtr Parser::ParseExpr() {
  Depth depth(*this);
  // The levels run from loosest to tightest: relational, adding, multiplying, then factor.
  // Relational operators chain the same way, so `a < b < c` parses as (a < b) < c.
  return ParseBinaryLevel(IsRelational, &Parser::ParseSimple);
}

ExprPtr Parser::ParseSimple() { return ParseBinaryLevel(IsAdding, &Parser::ParseTerm); }

ExprPtr Parser::ParseTerm() { return ParseBinaryLevel(IsMultiplying, &Parser::ParseFactor); }

ExprPtr Parser::ParseFactor() {
  Depth depth(*this);
  const Pos pos = PosOf(m_tok);
  switch (m_tok.kind) {
    case Tok::Int: {
      auto e = MakeExpr(ExprKind::Int, pos);
      e->integer = m_tok.integer;
      e->display = m_tok.text;
      Advance();
      return e;
    }
    case Tok::Real: {
      auto e = MakeExpr(ExprKind::Real, pos);
      e->real = m_tok.real;
      e->display = m_tok.text;
      Advance();
      return e;
    }
    case Tok::Text: {
      auto e = MakeExpr(ExprKind::Text, pos);
      e->text = m_tok.text;
      Advance();
      // String literals, names and parenthesised expressions can take call, index and field
      // suffixes.
      return ParseDesignator(std::move(e));
    }
    case Tok::Name: {
      auto e = MakeExpr(ExprKind::Name, pos);
      e->text = m_tok.name;
      e->display = m_tok.text;
      Advance();
      return ParseDesignator(std::move(e));
    }
    case Tok::LParen: {
      Advance();
      ExprPtr inner = ParseExpr();
      Expect(Tok::RParen);
      return ParseDesignator(std::move(inner));
    }
    case Tok::KwNot:
    case Tok::Minus:
    case Tok::Plus:
    case Tok::At: {
      auto e = MakeExpr(ExprKind::Unary, pos);
      e->op = m_tok.kind;
      Advance();
      // A unary operator applies to a single factor, so `-a * b` parses as (-a) * b.
      e->args.push_back(ParseFactor());
      return e;
    }
    case Tok::LBracket: {
      auto e = MakeExpr(ExprKind::SetLit, pos);
      Advance();
      // Items are separated by commas, and an item lo..hi becomes a DotDot range node.
      while (m_tok.kind != Tok::RBracket) {
        ExprPtr item = ParseExpr();
        if (m_tok.kind == Tok::DotDot) {
          auto range = MakeExpr(ExprKind::Binary, item->pos);
          range->op = Tok::DotDot;
          Advance();
          range->args.push_back(std::move(item));
          range->args.push_back(ParseExpr());
          item = std::move(range);
        }
        e->args.push_back(std::move(item));
        if (!Accept(Tok::Comma)) break;
      }
      Expect(Tok::RBracket);
      return e;
    }
    default:
      FailExpected("expression");
  }
}

ExprPtr Parser::ParseDesignator(ExprPtr base) {
  // Suffixes are applied left to right, so `a.b[1](x)` builds Call(Index(Field(a, b), 1), x); each
  // suffix counts as a link and as a level.
  Chain chain(*this);
  for (;;) {
    const Pos pos = PosOf(m_tok);
    if (m_tok.kind == Tok::LParen || m_tok.kind == Tok::LBracket || m_tok.kind == Tok::Dot)
      chain.Link();
    if (m_tok.kind == Tok::LParen) {
      Depth depth(*this);
      // A call takes its callee's position. Index and field nodes take the suffix's position, and
      // a field takes its name's position.
      auto e = MakeExpr(ExprKind::Call, base->pos);
      Advance();
      ParseArgs(e->args, Tok::RParen);
      e->base = std::move(base);
      base = std::move(e);
    } else if (m_tok.kind == Tok::LBracket) {
      Depth depth(*this);
      auto e = MakeExpr(ExprKind::Index, pos);
      Advance();
      ParseArgs(e->args, Tok::RBracket);
      // An empty index such as `a[]` is rejected.
      if (e->args.empty()) Fail("Index expected");
      e->base = std::move(base);
      base = std::move(e);
    } else if (m_tok.kind == Tok::Dot) {
      Depth depth(*this);
      Advance();
      auto e = MakeExpr(ExprKind::Field, pos);
      const NamePos field = ExpectName("field name");
      e->text = field.name;
      e->display = field.display;
      e->pos = field.pos;
      e->base = std::move(base);
      base = std::move(e);
    } else if (m_tok.kind == Tok::Caret) {
      Fail("Pointers are not supported");
    } else {
      return base;
    }
  }
}

// A value, or a parenthesised list of values for an array; "(1 + 2) * 3" stays a value.
ExprPtr Parser::ParseInitializer() {
  Depth depth(*this);
  // Parenthesised input is first parsed as a list, after saving the lexer and both tokens so the
  // attempt can be undone.
  if (m_tok.kind != Tok::LParen) return ParseExpr();
  const Lexer savedLexer = m_lexer;
  const Token savedTok = m_tok, savedPrev = m_prev;
  const Pos pos = PosOf(m_tok);
  Advance();
  auto list = MakeExpr(ExprKind::List, pos);
  do list->args.push_back(ParseInitializer());
  while (Accept(Tok::Comma));
  Expect(Tok::RParen);
  // A list ends before ';', ',' or ')', as in a declaration or an enclosing list.
  const bool ends =
      m_tok.kind == Tok::Semicolon || m_tok.kind == Tok::Comma || m_tok.kind == Tok::RParen;
  // A single element that is not itself a list is only a parenthesised value: `(5);` yields 5,
  // while `((1, 2))` keeps the outer list around the inner one.
  if (list->args.size() == 1 && list->args[0]->kind != ExprKind::List) {
    if (ends) return std::move(list->args[0]);
    // "(1 + 2) * 3": a value after all; read it again as an expression.
    m_lexer = savedLexer;
    m_tok = savedTok;
    m_prev = savedPrev;
    return ParseExpr();
  }
  return list;
}

void Parser::ParseArgs(std::vector<ExprPtr>& args, Tok close) {
  // A closer right away gives an empty argument list.
  if (Accept(close)) return;
  do args.push_back(ParseExpr());
  while (Accept(Tok::Comma));
  Expect(close);
}

}  // namespace velkor
