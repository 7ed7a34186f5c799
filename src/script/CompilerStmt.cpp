// Statements.

#include "script/CompilerImpl.h"

namespace velkor::compiler {

// ---------------------------------------------------------------- statements

void Compiler::JumpOut(size_t depth, std::vector<int>* patch, Pos pos) {
  (void)pos;
  // Unwinds every control entered after the one at index depth, innermost first, emitting the
  // cleanup each one needs; the control at depth itself is left alone. For a break out of a loop
  // at index 1 with four controls on the stack, k takes 3 and then 2.
  for (size_t k = m_st.controls.size(); k-- > depth + 1;) {
    Control& c = m_st.controls[k];
    switch (c.kind) {
      case ControlKind::Loop:
        break;
      case ControlKind::TryExcept:
        Emit(Op::PopTry);
        break;
      case ControlKind::ExceptBlock:
        Emit(Op::EndExcept);
        break;
      // A finally block must run on the way out. Its try is popped, and the state register is set
      // to Here() + 2, the address just past this SetJump and the Jmp after it. The Jmp goes into
      // the finally part; CompileTryFinally patches every toFinally jump to the finally's start.
      case ControlKind::TryFinally:
        Emit(Op::PopTry);
        EmitBC(Op::SetJump, c.stateReg, Here() + 2);
        c.toFinally.push_back(EmitJump(Op::Jmp));
        break;
    }
  }
  // The last jump leaves the unwound region; the caller adds it to a loop's breaks or continues,
  // or to the routine's exits, to be patched later.
  patch->push_back(EmitJump(Op::Jmp));
}

int Compiler::CondJumpFalse(const Expr& e) {
  // A plain `a < b` on two Int values gets a fused compare. The returned Jmp is the false branch,
  // so LtIJ must step over it when the comparison holds. Other operand types fall back to a Bool
  // register tested with JF.
  if (e.kind == ExprKind::Binary && e.op == Tok::Less) {
    ExprResult l = CompileExpr(*e.args[0]);
    ExprResult r = CompileExpr(*e.args[1]);
    if (l.type->kind == TypeKind::Int && r.type->kind == TypeKind::Int) {
      Emit(Op::LtIJ, l.reg, r.reg);
      return EmitJump(Op::Jmp);
    }
    const int b = CompareRegs(e.op, l, r, -1, e.pos).reg;
    return EmitJump(Op::JF, b);
  }
  // Any other condition is compiled into a Bool register; the caller patches the returned JF to
  // its false target.
  const int b = ExprTo(e, StdType(Scalar::Bool));
  return EmitJump(Op::JF, b);
}

void Compiler::CompileStmt(const Stmt& s) {
  // The floor and the sizes of the control and scope stacks are saved so a failed statement can be
  // undone for the statements that follow it.
  const int floor = m_st.floor;
  const size_t controls = m_st.controls.size(), scopes = m_scopes.size();
  try {
    CompileStmtKind(s);
  } catch (const CompileError& e) {
    // The failed statement's code stays behind, but the program is never run: what matters
    // is that what the next statements see (names, loops, registers) is as before.
    m_errors.push_back(e);
    if (m_errors.size() >= kMaxCompileErrors) throw CompileStop{};
    // Drops any loops, try blocks and scopes the failed statement pushed before it threw, so a
    // later break or name lookup does not see them; resetting nextReg frees its temporaries.
    m_st.controls.resize(controls, Control{ControlKind::Loop, {}, {}, {}, -1});
    m_scopes.resize(scopes);
    m_st.floor = floor;
    m_st.nextReg = floor;
  }
}

void Compiler::CompileStmtKind(const Stmt& s) {
  m_line = s.pos.line;
  // Case, for, with and try-finally raise the floor to keep their registers alive across their
  // bodies; restoring it when the statement ends releases those registers and every temporary.
  const int floor = m_st.floor;
  switch (s.kind) {
    case StmtKind::Empty:
      break;
    case StmtKind::Assign:
      CompileAssign(s);
      break;
    case StmtKind::Call: {
      const Expr& e = *s.expr;
      const Expr& callee = e.kind == ExprKind::Call ? *e.base : e;
      // A bare name used as a statement is a call with no arguments; this empty list gives args
      // something to refer to.
      const std::vector<ExprPtr> none;
      const std::vector<ExprPtr>& args = e.kind == ExprKind::Call ? e.args : none;
      // break, continue and exit are recognised only when no symbol of that name is visible, so a
      // declared name takes precedence.
      if (callee.kind == ExprKind::Name && !Lookup(callee.text)) {
        if (callee.text == "break" || callee.text == "continue") {
          if (!args.empty()) Fail(e.pos, Quote(callee.display) + " takes no parameters");
          // Searches outward for the nearest loop; try and except blocks between it and this
          // statement are unwound by JumpOut before the jump.
          size_t k = m_st.controls.size();
          while (k > 0 && m_st.controls[k - 1].kind != ControlKind::Loop) --k;
          if (k == 0) Fail(e.pos, Quote(callee.display) + " outside a loop");
          Control& loop = m_st.controls[k - 1];
          std::vector<int> jumps;
          JumpOut(k - 1, &jumps, e.pos);
          // The loop's compiler patches these jumps once it knows where its continue point and its
          // end are.
          auto& list = callee.text == "break" ? loop.breaks : loop.continues;
          list.insert(list.end(), jumps.begin(), jumps.end());
          break;
        }
        if (callee.text == "exit") {
          if (args.size() > 1) Fail(e.pos, "Too many actual parameters for 'Exit'");
          if (args.size() == 1) {
            // A negative resultReg means the routine has no result to set, as in a procedure.
            if (m_st.fn->resultReg < 0) Fail(e.pos, "Exit(value) is allowed only in a function");
            ExprTo(*args[0], m_st.fn->resultType, m_st.fn->resultReg);
          }
          // exits are patched after the whole routine, so count controls from the bottom.
          std::vector<int> jumps;
          // Passing size_t(-1) makes depth + 1 wrap to 0 in JumpOut, so every control on the stack
          // is unwound.
          JumpOut(size_t(-1), &jumps, e.pos);
          m_st.exits.insert(m_st.exits.end(), jumps.begin(), jumps.end());
          break;
        }
      }
      // A field access such as `a.b;` arrives here as a Call statement and is rejected.
      if (e.kind != ExprKind::Name && e.kind != ExprKind::Call)
        Fail(e.pos, "Statement expected, but expression found");
      CompileCall(callee, args, e.pos, -1, true);
      break;
    }
    case StmtKind::Compound:
      CompileStmts(s.body);
      break;
    case StmtKind::If:
      CompileIf(s);
      break;
    case StmtKind::Case:
      CompileCase(s);
      break;
    case StmtKind::Repeat:
      CompileRepeat(s);
      break;
    case StmtKind::While:
      CompileWhile(s);
      break;
    case StmtKind::For:
      CompileFor(s);
      break;
    case StmtKind::TryFinally:
      CompileTryFinally(s);
      break;
    case StmtKind::TryExcept:
      CompileTryExcept(s);
      break;
    case StmtKind::With:
      CompileWith(s);
      break;
    case StmtKind::Raise:
      CompileRaise(s);
      break;
  }
  m_st.floor = floor;
  m_st.nextReg = floor;
}

void Compiler::CompileAssign(const Stmt& s) {
  const Expr& target = *s.target;
  const Expr& value = *s.expr;
  LValue lv = CompileLValue(target);
  // Read-only covers const parameters and the variable of an enclosing for loop, which CompileFor
  // marks while its body is compiled.
  if (lv.readOnly) {
    Fail(target.pos, "Cannot assign to " + Quote(lv.display.empty() ? "it" : lv.display) +
                         ": a const parameter or a loop variable");
  }
  // Aggregates are copied by value with CopyAgg; the value is compiled and coerced before the
  // target is loaded.
  if (lv.type->IsAggregate()) {
    ExprResult v = CompileExpr(value);
    const int src = Coerce(v, lv.type, -1, value.pos);
    const int dst = Load(lv, -1);
    Emit(Op::CopyAgg, dst, src);
    return;
  }
  // s := s + x appends in place.
  if (lv.type->kind == TypeKind::Str && value.kind == ExprKind::Binary && value.op == Tok::Plus &&
      value.args[0]->kind == ExprKind::Name && target.kind == ExprKind::Name &&
      value.args[0]->text == target.text &&
      (lv.kind == LValue::Kind::Reg || lv.kind == LValue::Kind::Global)) {
    // Only a whole string variable in a register or a global qualifies; fields, elements and other
    // storage take the general path below. A String or Char piece is appended in place, without
    // building a new string.
    ExprResult r = CompileExpr(*value.args[1]);
    if (r.type->kind == TypeKind::Str || r.type->kind == TypeKind::Char) {
      const int piece = Coerce(r, StdType(Scalar::Str), -1, value.pos);
      if (lv.kind == LValue::Kind::Reg)
        Emit(Op::Append, lv.reg, piece);
      else
        Emit(Op::AppendG, lv.index, piece);
      return;
    }
    // A Variant right side is added with the variant operator and the result is coerced back to
    // String; any other type is an error.
    if (r.type->kind != TypeKind::Variant)
      Fail(value.pos, "Incompatible types: 'String' and " + Quote(TypeName(r.type)));
    const int left = Load(lv, -1);
    ExprResult sum = VariantOp(Op::AddV, {left, lv.type}, r, -1, value.pos);
    Store(lv, Coerce(sum, lv.type, lv.kind == LValue::Kind::Reg ? lv.reg : -1, value.pos));
    return;
  }
  // A register target receives the value directly, with no store; other targets get it in a
  // temporary that Store then writes.
  const int want = lv.kind == LValue::Kind::Reg ? lv.reg : -1;
  const int r = ExprTo(value, lv.type, want);
  if (lv.kind != LValue::Kind::Reg) Store(lv, r);
}

void Compiler::CompileIf(const Stmt& s) {
  const int skip = CondJumpFalse(*s.expr);
  m_st.nextReg = m_st.floor;
  CompileStmt(*s.body[0]);
  if (s.hasElse) {
    // The then-branch jumps over the else-branch, and the false jump lands at the else-branch's
    // start.
    const int end = EmitJump(Op::Jmp);
    PatchHere(skip);
    CompileStmt(*s.body[1]);
    PatchHere(end);
  } else {
    PatchHere(skip);
  }
}

void Compiler::CompileCase(const Stmt& s) {
  ExprResult sel = CompileExpr(*s.expr);
  if (!sel.type->IsOrdinal() && sel.type->kind != TypeKind::Str &&
      sel.type->kind != TypeKind::Variant)
    Fail(s.expr->pos, "Ordinal value expected after 'case', not " + Quote(TypeName(sel.type)));
  // Raising the floor keeps the selector register live through the label tests and the branch
  // bodies, whose statements reset nextReg to the floor.
  m_st.floor = m_st.nextReg;
  std::vector<int> ends;
  for (const CaseBranch& b : s.branches) {
    std::vector<int> hits;
    for (const ExprPtr& label : b.labels) {
      const int mark = m_st.nextReg;
      const int t = Temp();
      const auto constant = [&](const Expr& e) -> ExprResult {
        const ConstVal c = RequireConst(e, "case label");
        return {LoadConst(c, -1), c.type};
      };
      // A range label lo..hi takes two tests: if sel >= lo is false the range is missed, otherwise
      // sel <= hi decides. With label 3..5 and selector 7, the first test passes and the second
      // fails, so control falls to the next label.
      if (label->kind == ExprKind::Binary && label->op == Tok::DotDot) {
        CompareRegs(Tok::GreaterEqual, sel, constant(*label->args[0]), t, label->pos);
        const int miss = EmitJump(Op::JF, t);
        CompareRegs(Tok::LessEqual, sel, constant(*label->args[1]), t, label->pos);
        hits.push_back(EmitJump(Op::JT, t));
        PatchHere(miss);
      } else {
        CompareRegs(Tok::Equal, sel, constant(*label), t, label->pos);
        hits.push_back(EmitJump(Op::JT, t));
      }
      m_st.nextReg = mark;
    }
    // No label of this branch matched: go on to the next branch's tests.
    const int next = EmitJump(Op::Jmp);
    PatchAll(hits, Here());
    CompileStmt(*b.body);
    // After a branch body, jump past every later branch and the else part.
    ends.push_back(EmitJump(Op::Jmp));
    PatchHere(next);
  }
  // Runs only when no branch matched; with no else part the list is empty.
  CompileStmts(s.other);
  PatchAll(ends, Here());
}

void Compiler::CompileWhile(const Stmt& s) {
  // start lies before the condition, so every iteration tests it again.
  const int start = Here();
  const int exit = CondJumpFalse(*s.expr);
  m_st.nextReg = m_st.floor;
  m_st.controls.push_back({ControlKind::Loop, {}, {}, {}, -1});
  CompileStmt(*s.body[0]);
  Control loop = std::move(m_st.controls.back());
  m_st.controls.pop_back();
  // continue reaches the test through the loop-back jump; break lands after the loop's exit.
  PatchAll(loop.continues, Here());
  EmitLoopTo(start);
  PatchHere(exit);
  PatchAll(loop.breaks, Here());
}

void Compiler::CompileRepeat(const Stmt& s) {
  const int start = Here();
  m_st.controls.push_back({ControlKind::Loop, {}, {}, {}, -1});
  CompileStmts(s.body);
  Control loop = std::move(m_st.controls.back());
  m_st.controls.pop_back();
  // Here continue goes to the until test, not the top. The body always runs at least once, and the
  // loop ends when the condition is true.
  PatchAll(loop.continues, Here());
  const int done = ExprTo(*s.expr, StdType(Scalar::Bool));
  const int exit = EmitJump(Op::JT, done);
  EmitLoopTo(start);
  PatchHere(exit);
  PatchAll(loop.breaks, Here());
}

void Compiler::CompileFor(const Stmt& s) {
  LValue lv = CompileLValue(*s.target);
  const Type* t = lv.type;
  if (!t->IsOrdinal()) Fail(s.target->pos, "Ordinal loop variable expected, not " + Quote(t->name));
  if (lv.readOnly) Fail(s.target->pos, "Cannot use a read-only variable as a loop variable");
  // A register variable is itself the counter. Otherwise a temporary counts, and it is stored into
  // the variable at the top of every iteration.
  const int counter = lv.kind == LValue::Kind::Reg ? lv.reg : Temp();
  const int limit = Temp();
  // The limit is evaluated once, before the start value, and is not read again while the loop
  // runs.
  ExprTo(*s.limit, t, limit);
  ExprTo(*s.expr, t, counter);
  m_st.floor = m_st.nextReg;
  const int test = Temp();
  // The body is skipped when the start is already past the limit: for `for i := 5 to 3`, GtI finds
  // 5 > 3 and jumps to the exit.
  Emit(s.downto ? Op::LtI : Op::GtI, test, counter, limit);
  const int exit = EmitJump(Op::JT, test);
  m_st.nextReg = m_st.floor;
  const int body = Here();
  if (lv.kind != LValue::Kind::Reg) Store(lv, counter);
  Symbol* sym = Lookup(s.target->text);
  const bool wasReadOnly = sym->readOnly;
  // Assignments to the loop variable inside the body now fail; the earlier flag is put back after
  // the body.
  sym->readOnly = true;
  m_st.controls.push_back({ControlKind::Loop, {}, {}, {}, -1});
  CompileStmt(*s.body[0]);
  Control loop = std::move(m_st.controls.back());
  m_st.controls.pop_back();
  sym = Lookup(s.target->text);
  sym->readOnly = wasReadOnly;
  PatchAll(loop.continues, Here());
  // back is the distance from the instruction after ForUp or ForDown back to the body's start: a
  // body at 100 and a ForUp at 120 give 21. It is emitted as its low 16 bits and the rest.
  const int back = Here() + 1 - body;
  m_line = s.pos.line;
  Emit(s.downto ? Op::ForDown : Op::ForUp, counter, limit, back & 0xFFFF, back >> 16);
  // Distances of 2^24 or more cannot be encoded and are rejected.
  if (back >> 24) Fail(s.pos, "Loop body too long");
  PatchHere(exit);
  PatchAll(loop.breaks, Here());
}

void Compiler::CompileTryExcept(const Stmt& s) {
  const int handler = EmitJump(Op::TryExcept);
  m_st.controls.push_back({ControlKind::TryExcept, {}, {}, {}, -1});
  CompileStmts(s.body);
  // The normal path leaves the protected region: the control is popped and PopTry removes the
  // handler.
  m_st.controls.pop_back();
  Emit(Op::PopTry);
  const int done = EmitJump(Op::Jmp);
  PatchHere(handler);
  // Inside the except part, break, continue or exit emit EndExcept, and a bare raise is allowed.
  m_st.controls.push_back({ControlKind::ExceptBlock, {}, {}, {}, -1});
  std::vector<int> ends;
  if (s.handlers.empty()) {
    CompileStmts(s.other);
    Emit(Op::EndExcept);
  } else {
    for (const ExceptHandler& h : s.handlers) {
      // Each on-handler tests the current exception against its type's mask with $excmatch, and a
      // mismatch jumps to the next handler. A mask of 0 means the name is not an exception type.
      const unsigned mask = ExceptionTypeMask(h.type.name);
      if (!mask) Fail(h.type.pos, "Unknown exception type " + Quote(h.type.display));
      const int t = Temp();
      ConstVal c;
      c.type = StdType(Scalar::IntAny);
      c.i = mask;
      BuiltinCall("$excmatch", t, {LoadConst(c, -1)});
      const int next = EmitJump(Op::JF, t);
      m_st.nextReg = m_st.floor;
      // The handler's own scope holds the optional exception variable, a String of kind ExcVar.
      m_scopes.emplace_back();
      if (!h.var.name.empty()) {
        Symbol sym;
        sym.kind = SymKind::ExcVar;
        sym.type = StdType(Scalar::Str);
        Declare(h.var, sym);
      }
      CompileStmt(*h.body);
      m_scopes.pop_back();
      Emit(Op::EndExcept);
      ends.push_back(EmitJump(Op::Jmp));
      PatchHere(next);
    }
    if (s.hasElse) {
      CompileStmts(s.other);
      Emit(Op::EndExcept);
    } else {
      // No handler matched and there is no else part, so the exception is raised again.
      Emit(Op::Reraise);
    }
  }
  m_st.controls.pop_back();
  PatchAll(ends, Here());
  PatchHere(done);
}

void Compiler::CompileTryFinally(const Stmt& s) {
  // The state register is allocated below the raised floor, so it survives the body and the
  // finally part.
  const int state = Temp();
  m_st.floor = m_st.nextReg;
  Emit(Op::LoadInt, state);
  const int handler = EmitJump(Op::TryFinally, state);
  m_st.controls.push_back({ControlKind::TryFinally, {}, {}, {}, state});
  CompileStmts(s.body);
  Control c = std::move(m_st.controls.back());
  m_st.controls.pop_back();
  Emit(Op::PopTry);
  PatchHere(handler);
  // The finally part is reached by falling through from the body, through the handler, and by the
  // jumps JumpOut emitted for break, continue or exit inside the body.
  PatchAll(c.toFinally, Here());
  CompileStmts(s.other);
  Emit(Op::EndFinally, state);
}

void Compiler::CompileWith(const Stmt& s) {
  const size_t scopes = m_scopes.size();
  for (const ExprPtr& e : s.withs) {
    ExprResult r = CompileExpr(*e);
    if (r.type->kind != TypeKind::Record)
      Fail(e->pos, "Record expected after 'with', not " + Quote(TypeName(r.type)));
    // Keeps each record's register live for the body, since the field symbols refer to it.
    m_st.floor = m_st.nextReg;
    m_scopes.emplace_back();
    // Every field becomes a WithField symbol naming the record register and the field's index.
    for (size_t k = 0; k < r.type->fields.size(); ++k) {
      Symbol sym;
      sym.kind = SymKind::WithField;
      sym.type = r.type->fields[k].type;
      sym.index = r.reg;
      sym.slot = int(k);
      sym.display = r.type->fields[k].display;
      m_scopes.back().names[r.type->fields[k].name] = sym;
    }
  }
  CompileStmt(*s.body[0]);
  m_scopes.resize(scopes);
}

void Compiler::CompileRaise(const Stmt& s) {
  // A bare raise is accepted only inside an except part, at any depth of nesting.
  if (!s.expr) {
    bool inside = false;
    for (const Control& c : m_st.controls) inside = inside || c.kind == ControlKind::ExceptBlock;
    if (!inside) Fail(s.pos, "'raise' without an exception is allowed only in an except block");
    Emit(Op::Reraise);
    return;
  }
  const Expr& e = *s.expr;
  int text;
  // `T.Create(text)` and `T.CreateFmt(fmt, args)` with a known exception type T raise just the
  // message text; the type itself is not passed to Raise.
  if (e.kind == ExprKind::Call && e.base->kind == ExprKind::Field &&
      e.base->base->kind == ExprKind::Name && ExceptionTypeMask(e.base->base->text)) {
    const std::string& method = e.base->text;
    if (method == "create" && e.args.size() == 1) {
      text = ExprTo(*e.args[0], StdType(Scalar::Str));
    } else if (method == "createfmt" && e.args.size() == 2) {
      const BuiltinInfo* format = FindBuiltin("format");
      // CreateFmt is compiled as a call to the format builtin with the same two arguments.
      text = CallBuiltin(*format, e.args, e.pos, -1).reg;
    } else {
      Fail(e.pos, "Exception.Create(text) or Exception.CreateFmt(format, [args]) expected");
    }
  } else {
    text = ExprTo(e, StdType(Scalar::Str));
  }
  Emit(Op::Raise, text);
}

}  // namespace velkor::compiler
