// Types, declarations, routines and the program: the compiler's top level.

#include "script/CompilerImpl.h"

namespace velkor::compiler {

// ---------------------------------------------------------------- types

const Type* Compiler::ResolveType(const TypeSpec& spec) {
  switch (spec.kind) {
    case TypeSpecKind::Named: {
      // A name found in scope wins over a standard type of the same name; if that name is not a
      // type, compiling stops here rather than falling back to the standard type.
      if (const Symbol* s = Lookup(spec.name.name)) {
        if (s->kind == SymKind::Type) return s->type;
        Fail(spec.name.pos, Quote(spec.name.display) + " is not a type");
      }
      if (const Type* t = FindStdType(spec.name.name)) return t;
      Fail(spec.name.pos, "Unknown type " + Quote(spec.name.display));
    }
    case TypeSpecKind::Array: {
      // array[a..b, c..d] of T is array[a..b] of array[c..d] of T
      std::vector<std::pair<const Expr*, const Expr*>> dims{{spec.low.get(), spec.high.get()}};
      for (size_t k = 0; k < spec.dimsLow.size(); ++k)
        dims.emplace_back(spec.dimsLow[k].get(), spec.dimsHigh[k].get());
      const Type* element = ResolveType(*spec.element);
      // Walking backwards wraps each new array around the previous one. In the example, k=1 builds
      // array[0..1] of T and k=0 builds array[1..3] of that, so bounds are also evaluated
      // innermost first.
      for (size_t k = dims.size(); k-- > 0;) {
        const int64_t low = RequireInt(*dims[k].first, "array bound");
        const int64_t high = RequireInt(*dims[k].second, "array bound");
        if (high < low) Fail(spec.pos, "Array upper bound is below the lower bound");
        // The int32 checks short-circuit before high - low + 1 is computed, so that subtraction
        // only ever sees values inside int32 range and cannot overflow int64.
        if (low < INT32_MIN || high > INT32_MAX || high - low + 1 > kMaxAggregateSlots)
          Fail(spec.pos, "Array too large (at most 16777216 elements)");
        Type t;
        t.kind = TypeKind::Array;
        t.low = low;
        t.high = high;
        t.element = element;
        t.name =
            "array[" + std::to_string(low) + ".." + std::to_string(high) + "] of " + element->name;
        m_prog->types.push_back(std::move(t));
        // The next, outer dimension points at the stored entry, not at the local t that was moved
        // from.
        element = &m_prog->types.back();
      }
      return element;
    }
    case TypeSpecKind::Record: {
      Type t;
      t.kind = TypeKind::Record;
      t.name = "record";
      for (const FieldSpec& f : spec.fields) {
        // One field group shares a single resolved type, so `a, b: T` resolves T once.
        const Type* ft = ResolveType(*f.type);
        for (const NamePos& n : f.names) {
          // The duplicate search covers every field added so far, including those from earlier
          // groups.
          for (const Field& existing : t.fields)
            if (existing.name == n.name) Fail(n.pos, "Duplicate field " + Quote(n.display));
          t.fields.push_back({n.name, n.display, ft});
        }
      }
      // The count is checked only after all fields are built, so a duplicate field is reported
      // before an oversized record.
      if (t.fields.size() > 60000) Fail(spec.pos, "Record has too many fields");
      m_prog->types.push_back(std::move(t));
      return &m_prog->types.back();
    }
    case TypeSpecKind::Set:
      Fail(spec.pos, "Set types are not supported; use a set literal with 'in'");
  }
  // Reached only when spec.kind holds a value outside the listed cases.
  Fail(spec.pos, "Unknown type");
}

// Maps a type to the tag a fresh slot gets. Aggregates also carry their layout index, and kinds
// not listed start as Empty.
SlotInit Compiler::InitOf(const Type* t) {
  SlotInit init;
  switch (t->kind) {
    case TypeKind::Int:
      init.tag = Tag::Int64;
      break;
    case TypeKind::Real:
      init.tag = Tag::Double;
      break;
    case TypeKind::Bool:
      init.tag = Tag::Bool;
      break;
    case TypeKind::Char:
      init.tag = Tag::Char;
      break;
    case TypeKind::Str:
      init.tag = Tag::String;
      break;
    case TypeKind::Array:
    case TypeKind::Record:
      init.tag = Tag::Agg;
      init.layout = LayoutOf(t);
      break;
    default:
      init.tag = Tag::Empty;
      break;
  }
  return init;
}

int Compiler::LayoutOf(const Type* t) {
  // Layouts are cached per Type pointer, so each distinct type gets exactly one entry in
  // m_prog->layouts.
  const auto it = m_layouts.find(t);
  if (it != m_layouts.end()) return it->second;
  AggLayout layout;
  if (t->kind == TypeKind::Array) {
    // This fits in uint32 because ResolveType caps an array at 16777216 elements.
    layout.count = uint32_t(t->high - t->low + 1);
    layout.uniform = true;
    // For a nested aggregate, InitOf calls LayoutOf again, so inner layouts are stored before the
    // outer one and get lower indices.
    layout.element = InitOf(t->element);
  } else {
    layout.count = uint32_t(t->fields.size());
    layout.uniform = false;
    for (const Field& f : t->fields) layout.slots.push_back(InitOf(f.type));
  }
  // A nested layout may reallocate the vector: take the index only now.
  m_prog->layouts.push_back(std::move(layout));
  const int index = int(m_prog->layouts.size()) - 1;
  m_layouts[t] = index;
  return index;
}

void Compiler::EmitDefault(int reg, const Type* t) {
  switch (t->kind) {
    case TypeKind::Int:
      // LoadInt with its b and c operands left at 0 loads the integer 0.
      Emit(Op::LoadInt, reg);
      break;
    case TypeKind::Real: {
      // A real zero goes through the constant pool. AddConst merges only strings, so each such
      // default appends a new constant.
      Value v{};
      v.tag = Tag::Double;
      v.d = 0.0;
      EmitBC(Op::LoadK, reg, AddConst(v));
      break;
    }
    case TypeKind::Bool:
      Emit(Op::LoadBool, reg, 0);
      break;
    case TypeKind::Char:
      Emit(Op::LoadChar, reg, 0);
      break;
    case TypeKind::Str:
      Emit(Op::LoadStr0, reg);
      break;
    case TypeKind::Array:
    case TypeKind::Record:
      EmitBC(Op::NewAgg, reg, LayoutOf(t));
      break;
    default:
      Emit(Op::LoadEmpty, reg);
      break;
  }
}

// ---------------------------------------------------------------- declarations

void Compiler::DeclareConst(const ConstDecl& c, bool isProgram) {
  // An untyped constant has no storage: its folded value and type live only in the symbol.
  if (!c.type) {
    Symbol sym;
    sym.kind = SymKind::Const;
    sym.value = RequireConst(*c.value, "constant value");
    sym.type = sym.value.type;
    Declare(c.name, std::move(sym));
    return;
  }
  // A typed constant is a variable with a first value, as in Delphi.
  DeclareVars({c.name}, ResolveType(*c.type), c.value.get(), isProgram);
}

void Compiler::DeclareVars(const std::vector<NamePos>& names, const Type* type, const Expr* init,
                           bool isProgram) {
  // names[1] is the second name, where the error is reported.
  if (init && names.size() != 1)
    Fail(names[1].pos, "Only one variable can be initialised at a time");
  for (const NamePos& n : names) {
    Symbol sym;
    sym.type = type;
    if (isProgram) {
      sym.kind = SymKind::Global;
      // m_globals already holds the host's variables, so program globals are numbered after them.
      sym.index = int(m_globals.size());
      GlobalVar g;
      g.name = n.name;
      g.display = n.display;
      g.type = type;
      m_globals.push_back(std::move(g));
      // The global is declared before its initialiser is compiled. A local, by contrast, is
      // declared only after its initialiser.
      Declare(n, sym);
      // Program globals get their first values in the init routine.
      FnState saved = std::move(m_st);
      m_st = FnState{};
      m_st.fn = m_init;
      m_st.nextReg = m_st.floor = 0;
      const int r = Temp();
      m_line = n.pos.line;
      if (init)
        EmitInit(r, type, *init);
      else
        EmitDefault(r, type);
      EmitBC(Op::SetGlobal, r, sym.index);
      m_st = std::move(saved);
    } else {
      sym.kind = SymKind::Local;
      sym.level = m_level;
      // A local takes the next register for good. Raising the floor keeps later statement
      // temporaries from overwriting it.
      sym.index = Temp();
      m_st.floor = m_st.nextReg;
      m_line = n.pos.line;
      if (init)
        EmitInit(sym.index, type, *init);
      else
        EmitDefault(sym.index, type);
      Declare(n, sym);
    }
  }
}

void Compiler::EmitInit(int reg, const Type* t, const Expr& init) {
  if (!t->IsAggregate()) {
    // A scalar initialiser is converted to the declared type and written straight into the
    // register.
    ExprTo(init, t, reg);
    return;
  }
  // The aggregate is built with default values first, so a list only has to overwrite elements.
  EmitDefault(reg, t);
  if (init.kind != ExprKind::List) {
    const ExprResult v = CompileExpr(init);
    // Copying from a whole aggregate expression makes the variable independent storage rather than
    // an alias of the source.
    Emit(Op::CopyAgg, reg, Coerce(v, t, -1, init.pos));
    return;
  }
  if (t->kind != TypeKind::Array) Fail(init.pos, "Records cannot be given a list of values");
  const int64_t count = t->high - t->low + 1;
  // The list must match the element count exactly. For array[1..3] of Int := (7, 8) this reports 2
  // against 3.
  if (int64_t(init.args.size()) != count)
    Fail(init.pos, "Number of elements (" + std::to_string(init.args.size()) +
                       ") differs from the declaration (" + std::to_string(count) + ")");
  for (int64_t k = 0; k < count; ++k) {
    const int mark = m_st.nextReg;
    const int index = Temp();
    // The index register holds the zero-based position k, not low + k. For array[1..3], the first
    // item goes to index 0.
    EmitBC(Op::LoadInt, index, int32_t(k));
    const Expr& item = *init.args[size_t(k)];
    // A nested aggregate is built in its own register and then copied into the element that GetIdx
    // fetched, recursing for deeper levels.
    if (t->element->IsAggregate()) {
      const int sub = Temp();
      Emit(Op::GetIdx, sub, reg, index);
      const int fresh = Temp();
      EmitInit(fresh, t->element, item);
      Emit(Op::CopyAgg, sub, fresh);
    } else {
      const int value = ExprTo(item, t->element);
      Emit(Op::SetIdx, reg, index, value);
    }
    // Resetting nextReg releases this element's temporaries, so a long list does not use more
    // registers.
    m_st.nextReg = mark;
  }
}

void Compiler::DeclareBlock(const Block& block, bool isProgram) {
  // block.order keeps declarations in source order, so each one sees only names declared before
  // it.
  for (const auto& [kind, index] : block.order) {
    switch (kind) {
      case Block::DeclKind::Const:
        DeclareConst(block.consts[index], isProgram);
        break;
      case Block::DeclKind::Type: {
        const TypeDecl& t = block.types[index];
        Symbol sym;
        sym.kind = SymKind::Type;
        sym.type = ResolveType(*t.type);
        // Only aggregate types are renamed, so messages show the declared name instead of "record"
        // or the array text.
        if (sym.type->kind == TypeKind::Record || sym.type->kind == TypeKind::Array) {
          // Name the type after its declaration in messages.
          for (Type& owned : m_prog->types)
            if (&owned == sym.type) owned.name = t.name.display;
        }
        Declare(t.name, std::move(sym));
        break;
      }
      case Block::DeclKind::Var: {
        const VarDecl& v = block.vars[index];
        DeclareVars(v.names, ResolveType(*v.type), v.init.get(), isProgram);
        break;
      }
      case Block::DeclKind::Routine:
        CompileRoutine(*block.routines[index]);
        break;
    }
  }
}

void Compiler::CompileRoutine(const Routine& r) {
  // A forward declaration or a body for an earlier one.
  int index = -1;
  // Only the innermost scope is searched. A routine of the same name in an outer scope is
  // shadowed, not completed.
  if (Symbol* existing = m_scopes.back().names.count(r.name.name)
                             ? &m_scopes.back().names[r.name.name]
                             : nullptr) {
    // A forward declaration followed by a body is accepted. A second forward declaration, a second
    // body, or a clash with a non-routine fails.
    if (existing->kind != SymKind::Routine || m_prog->functions[existing->index]->defined ||
        r.forward)
      Fail(r.name.pos, "Identifier redeclared: " + Quote(r.name.display));
    index = existing->index;
  }
  // Top-level routines are level 1, and each nesting adds one.
  const int level = m_level + 1;
  if (level > 100) Fail(r.name.pos, "Routines nested too deeply");
  if (index < 0 && m_prog->functions.size() >= 60000) Fail(r.name.pos, "Too many routines");
  if (index < 0) {
    auto fn = std::make_unique<FunctionCode>();
    fn->name = r.name.name;
    fn->display = r.name.display;
    fn->level = level;
    // In routines nested inside another routine, register 0 is kept out of use and parameters
    // start at register 1.
    fn->firstParam = level >= 2 ? 1 : 0;
    for (const ParamSpec& p : r.params) {
      if (!p.type) Fail(p.names[0].pos, "Parameter type expected");
      const Type* t = ResolveType(*p.type);
      for (size_t k = 0; k < p.names.size(); ++k) {
        fn->paramTypes.push_back(t);
        fn->paramModes.push_back(p.mode);
      }
    }
    fn->numParams = int(fn->paramTypes.size());
    // Defaults are keyed by the index the function is about to receive. There is one entry per
    // parameter name, null where none was given.
    std::vector<const Expr*>& defaults = m_defaults[int(m_prog->functions.size())];
    for (const ParamSpec& p : r.params)
      for (size_t k = 0; k < p.names.size(); ++k) defaults.push_back(p.defaultValue.get());
    fn->resultType = r.isFunction ? ResolveType(*r.result) : VoidType();
    index = int(m_prog->functions.size());
    m_prog->functions.push_back(std::move(fn));
    Symbol sym;
    sym.kind = SymKind::Routine;
    sym.index = index;
    sym.type = m_prog->functions[index]->resultType;
    Declare(r.name, std::move(sym));
  }
  // A forward declaration only registers the signature; its body arrives through a later call.
  if (r.forward) return;
  FunctionCode* fn = m_prog->functions[index].get();
  fn->defined = true;

  // The enclosing routine's state is set aside so this body gets its own registers, controls and
  // exits. Only noPromotion carries over, so nested routines of a var-parameter routine also skip
  // promotion.
  FnState saved = std::move(m_st);
  const int savedLine = m_line;
  m_st = FnState{};
  m_st.fn = fn;
  m_st.routineIndex = index;
  m_st.noPromotion = saved.noPromotion;
  m_st.nextReg = fn->firstParam;
  fn->numRegs = fn->firstParam;
  ++m_level;
  m_scopes.emplace_back();
  size_t k = 0;
  for (const ParamSpec& p : r.params) {
    for (const NamePos& n : p.names) {
      Symbol sym;
      sym.kind = SymKind::Local;
      sym.type = fn->paramTypes[k];
      sym.level = m_level;
      sym.index = Temp();
      // Aggregate var and out parameters are not marked as references: the register holds the
      // aggregate itself.
      sym.isRef =
          (p.mode == ParamMode::Var || p.mode == ParamMode::Out) && !sym.type->IsAggregate();
      sym.readOnly = p.mode == ParamMode::Const;
      if (sym.isRef) m_st.noPromotion = true;
      Declare(n, std::move(sym));
      ++k;
    }
  }
  m_line = r.name.pos.line;
  if (r.isFunction) {
    // The result register follows the parameters and starts at the type's default value.
    fn->resultReg = Temp();
    EmitDefault(fn->resultReg, fn->resultType);
    Symbol sym;
    sym.kind = SymKind::Local;
    sym.type = fn->resultType;
    sym.level = m_level;
    sym.index = fn->resultReg;
    // emplace bypasses Declare's redeclaration check. If a parameter is already named result, the
    // insert does nothing and the parameter keeps the name.
    m_scopes.back().names.emplace("result", sym);
  }
  m_st.floor = m_st.nextReg;
  DeclareBlock(r.block, false);
  // A separate scope holds the globals promoted to registers for this body. It is popped with the
  // parameter scope at the end.
  m_scopes.emplace_back();
  PromoteGlobals(*r.block.body);
  m_st.floor = m_st.nextReg;
  CompileStmt(*r.block.body);
  m_line = r.block.endPos.line;
  // Each exit jump lands on the final Ret.
  PatchAll(m_st.exits, Here());
  Emit(Op::Ret);
  m_scopes.pop_back();
  m_scopes.pop_back();
  --m_level;
  m_st = std::move(saved);
  m_line = savedLine;
}

// ---------------------------------------------------------------- program

CompiledProgram Compiler::Run(const ProgramAst& ast) {
  // Host variables sit in a scope of their own, below the program's globals (which may not
  // reuse their names; routines' locals may).
  m_scopes.emplace_back();
  for (size_t k = 0; k < m_globals.size(); ++k) {
    const GlobalVar& g = m_globals[k];
    // Only host variables are entered here. If two share a name, the first one wins.
    if (!g.fromHost || m_scopes.back().names.count(g.name)) continue;
    Symbol sym;
    sym.kind = SymKind::Global;
    sym.type = g.type;
    sym.index = int(k);
    sym.display = g.display;
    m_scopes.back().names.emplace(g.name, sym);
  }
  // This second scope holds the program's globals. Declare checks it against the host scope while
  // exactly two scopes exist.
  m_scopes.emplace_back();

  auto init = std::make_unique<FunctionCode>();
  init->name = "$init";
  init->level = 0;
  m_init = init.get();
  auto main = std::make_unique<FunctionCode>();
  main->name = "$main";
  main->display = "main block";
  main->level = 0;
  m_st.fn = main.get();
  CompiledProgram out;
  // $init is function 0 and $main is function 1. User routines follow them in order of
  // declaration.
  m_prog->functions.push_back(std::move(init));
  out.initFunction = 0;
  m_prog->functions.push_back(std::move(main));
  m_prog->mainFunction = 1;

  DeclareBlock(ast.block, true);
  // Any routine still only forward-declared fails here. The level check skips $init and $main.
  for (const auto& fn : m_prog->functions)
    if (!fn->defined && fn->level >= 1)
      Fail({1, 1}, "Unsatisfied forward declaration of " + Quote(fn->display));
  // Declarations may have compiled routines and global initialisers, so the state is reset to
  // $main at register 0 before the body.
  m_st.fn = m_prog->functions[1].get();
  m_st.nextReg = m_st.floor = 0;
  m_scopes.emplace_back();
  PromoteGlobals(*ast.block.body);
  m_st.floor = m_st.nextReg;
  CompileStmt(*ast.block.body);
  m_line = ast.block.endPos.line;
  PatchAll(m_st.exits, Here());
  Emit(Op::Ret);
  m_st.fn = m_init;
  // $init's Ret is emitted last, after every global's initialisation code has been appended.
  Emit(Op::Ret);
  out.program = std::move(m_prog);
  return out;
}

}  // namespace velkor::compiler

namespace velkor {

CompiledProgram CompileProgram(const ProgramAst& ast, std::vector<GlobalVar>& globals,
                               std::vector<CompileError>& errors) {
  // A new Compiler is created for each call, so no scopes, caches or layouts carry over between
  // programs.
  compiler::Compiler compiler(globals, errors);
  return compiler.Run(ast);
}

}  // namespace velkor
