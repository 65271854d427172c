// The parser of the condition language: recursive descent, one function per
// precedence level, each two-operand level a loop (left associativity). It
// accepts exactly the language of the LALR grammar and emits the node tree and
// the postfix code in one pass. Nesting is counted so that a hostile text
// ends in the parser's stack-overflow code, never in a machine-stack overflow.
#include <cstring>
#include <new>

#include "isam/condition/condition_expression.h"
#include "isam/condition/condition_scanner.h"

namespace isam {
namespace {

using cond::Tok;
using cond::Token;
using cond::ValueType;

// Names a condition cannot refer to; such fields take no null bit either. The second name is
// hidden just with its own type code, so a field of another type with that name stays usable. A
// field without a name is not hidden.
bool IsHiddenName(const char* name, std::uint8_t type) {
  if (name == nullptr) return false;
  return std::strcmp(name, "$DELFLD$") == 0 || (std::strcmp(name, "$ROWID$") == 0 && type == 231);
}

// Compares a name from the text, which has a length, with a zero-terminated schema name, ignoring
// the case of ASCII letters.
bool EqualFolded(std::string_view a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The static type noted in the tree for a field. The default also takes in kNone, but
// FieldReference refuses such a field before it asks.
ValueType TypeOfField(FieldValueKind kind) {
  switch (kind) {
    case FieldValueKind::kDate:
      return ValueType::kDate;
    case FieldValueKind::kTime:
      return ValueType::kTime;
    case FieldValueKind::kTimestamp:
      return ValueType::kTimestamp;
    case FieldValueKind::kDecimal4:
    case FieldValueKind::kFloat4:
    case FieldValueKind::kFloat8:
    case FieldValueKind::kDecimal:
    case FieldValueKind::kDecimalInt64:
    case FieldValueKind::kDecimal8:
      return ValueType::kDecimal;
    case FieldValueKind::kRawBytes:
      return ValueType::kBytes;
    case FieldValueKind::kFixedText:
    case FieldValueKind::kDelimitedText:
    case FieldValueKind::kText1:
    case FieldValueKind::kText2:
    case FieldValueKind::kText4:
      return ValueType::kText;
    default:
      return ValueType::kInteger;
  }
}

// Chooses the cast for the type name in CAST ( .. AS type ); value types without a cast of their
// own fall to the integer conversion.
CastKind CastOfType(ValueType t) {
  switch (t) {
    case ValueType::kDecimal:
      return CastKind::kDecimal;
    case ValueType::kText:
      return CastKind::kText;
    case ValueType::kDate:
      return CastKind::kDate;
    case ValueType::kTime:
      return CastKind::kTime;
    case ValueType::kTimestamp:
      return CastKind::kStamp;
    default:
      return CastKind::kInteger;
  }
}

// The unsigned cast lands in the default too: its result is an integer value.
ValueType TypeOfCast(CastKind k) {
  switch (k) {
    case CastKind::kDouble:
    case CastKind::kDecimal:
      return ValueType::kDecimal;
    case CastKind::kText:
      return ValueType::kText;
    case CastKind::kDate:
      return ValueType::kDate;
    case CastKind::kTime:
      return ValueType::kTime;
    case CastKind::kStamp:
      return ValueType::kTimestamp;
    default:
      return ValueType::kInteger;
  }
}

// Each grammar method consumes the tokens of its construct, emits code behind that of its operands
// and returns a node index, or -1 after a failure. "a + b * 2" thus becomes: field a, field b,
// constant 2, multiply, add. The methods look at one token ahead, token_, and the cast test at one
// more.
class Parser {
 public:
  Parser(std::string_view text, const FieldList& fields, ConditionExpression& out)
      : scanner_(text), fields_(fields), out_(out) {
    // Loads the first token, as every grammar method expects token_ to hold the next unconsumed
    // one.
    Advance();
  }

  // 0 or the parser code.
  int Run() {
    const int root = Condition();
    // A complete condition followed by anything else, such as "a = 1 b", is a syntax error;
    // without this test the rest would be ignored.
    if (code_ == 0 && token_.kind != Tok::kEnd) code_ = kParseSyntaxError;
    out_.root = root;
    return code_;
  }

 private:
  void Advance() { token_ = scanner_.Next(); }
  bool Failed() const { return code_ != 0; }
  int Fail(int code = kParseSyntaxError) {
    // The first failure stays. A stack overflow met deep inside is thus not turned into a syntax
    // error while the calls above unwind.
    if (code_ == 0) code_ = code;
    return -1;
  }
  bool Accept(Tok kind) {
    if (token_.kind != kind) return false;
    Advance();
    return true;
  }
  bool Expect(Tok kind) {
    if (Accept(kind)) return true;
    Fail();
    return false;
  }

  // Nodes refer to each other by index, because the vector may move its elements as it grows.
  int AddNode(NodeKind kind, ValueType type, int left = -1, int right = -1, int operand = 0) {
    out_.nodes.push_back(ConditionNode{kind, type, left, right, operand});
    return static_cast<int>(out_.nodes.size() - 1);
  }
  void Emit(OpCode op, int a = 0, int b = 0) { out_.code.push_back(Instruction{op, a, b}); }
  ValueType TypeOf(int node) const {
    return node >= 0 ? out_.nodes[static_cast<std::size_t>(node)].type : ValueType::kNull;
  }

  // Nesting guard around every recursive descent.
  struct Nest {
    // The counter is raised even when the limit is passed, and the destructor lowers it in either
    // case, so the depth is right again however the method returns. Depth 200 is accepted and 201
    // refused.
    explicit Nest(Parser& p) : parser(p) { ok = ++parser.depth_ <= kMaxConditionNesting; }
    ~Nest() { --parser.depth_; }
    Parser& parser;
    bool ok;
  };

  // The entry for the whole text as well as for parentheses, CAST operands and function arguments;
  // the text itself therefore already uses one level of nesting.
  int Condition() {
    Nest nest(*this);
    if (!nest.ok) return Fail(kParseStackOverflow);
    return LogicalOr();
  }

  int LogicalLevel(Tok tok, NodeKind kind, int (Parser::*next)()) {
    int left = (this->*next)();
    while (!Failed() && token_.kind == tok) {
      Advance();
      // The place of kLogicLeft is kept, since its jump target is not known until the right side
      // has been emitted. An index is kept and not a pointer, as the code vector may move
      // meanwhile.
      const std::size_t jump = out_.code.size();
      Emit(OpCode::kLogicLeft, kind, 0);
      const int right = (this->*next)();
      if (Failed()) return -1;
      Emit(OpCode::kLogicRight, kind);
      // The target is the instruction behind kLogicRight. For "a OR b" the code is field a,
      // kLogicLeft, field b, kLogicRight, so instruction 1 gets target 4.
      out_.code[jump].b = static_cast<int>(out_.code.size());
      left = AddNode(kind, ValueType::kInteger, left, right);
    }
    return left;
  }
  int LogicalOr() { return LogicalLevel(Tok::kOr, PT_LOGOR, &Parser::LogicalAnd); }
  int LogicalAnd() { return LogicalLevel(Tok::kAnd, PT_LOGAND, &Parser::BitOr); }

  int BinaryLevel(std::initializer_list<std::pair<Tok, NodeKind>> ops, int (Parser::*next)()) {
    int left = (this->*next)();
    while (!Failed()) {
      NodeKind kind = PT_NONE;
      for (const auto& [tok, k] : ops) {
        if (token_.kind == tok) kind = k;
      }
      // The token is no operator of this level, so the finished operand goes back to the next
      // lower precedence, which looks at the same token.
      if (kind == PT_NONE) break;
      Advance();
      const int right = (this->*next)();
      if (Failed()) return -1;
      Emit(OpCode::kBinary, kind);
      // The result becomes the left operand of the next round, which makes the operators
      // left-associative: "10 - 3 - 2" is built as (10 - 3) - 2.
      left = AddNode(kind, ResultType(kind, TypeOf(left), TypeOf(right)), left, right);
    }
    return left;
  }
  static ValueType ResultType(NodeKind kind, ValueType l, ValueType r) {
    // Relies on the arithmetic kinds PT_ADD to PT_MOD standing together in the enum. Texts and
    // bytes count as decimal here, so text + 1 is decimal, while a date minus a date stays an
    // integer; other operators give integers.
    if (kind >= PT_ADD && kind <= PT_MOD) {
      auto decimalLike = [](ValueType t) {
        return t == ValueType::kDecimal || t == ValueType::kText || t == ValueType::kBytes ||
               t == ValueType::kTimestamp;
      };
      return decimalLike(l) || decimalLike(r) ? ValueType::kDecimal : ValueType::kInteger;
    }
    return ValueType::kInteger;
  }
  int BitOr() { return BinaryLevel({{Tok::kBar, PT_BINOR}}, &Parser::BitXor); }
  int BitXor() { return BinaryLevel({{Tok::kXor, PT_BINXOR}}, &Parser::BitAnd); }
  int BitAnd() { return BinaryLevel({{Tok::kAmp, PT_BINAND}}, &Parser::Equality); }
  // Relations bind tighter than equality, so "a < b = c < d" compares the results of the two
  // relations.
  int Equality() { return BinaryLevel({{Tok::kEq, PT_EQ}, {Tok::kNe, PT_NE}}, &Parser::Relation); }
  int Relation() {
    return BinaryLevel({{Tok::kLt, PT_LT}, {Tok::kGt, PT_GT}, {Tok::kLe, PT_LE}, {Tok::kGe, PT_GE}},
                       &Parser::Sum);
  }
  int Sum() { return BinaryLevel({{Tok::kPlus, PT_ADD}, {Tok::kMinus, PT_SUB}}, &Parser::Product); }
  int Product() {
    return BinaryLevel({{Tok::kStar, PT_MUL}, {Tok::kSlash, PT_DIV}, {Tok::kPercent, PT_MOD}},
                       &Parser::Unary);
  }

  int Unary() {
    NodeKind kind = PT_NONE;
    switch (token_.kind) {
      case Tok::kNot:
        kind = PT_LOGNOT;
        break;
      case Tok::kTilde:
        kind = PT_BINNOT;
        break;
      case Tok::kPlus:
        kind = PT_PLUS;
        break;
      case Tok::kMinus:
        kind = PT_MINUS;
        break;
      default:
        return CastExpression();
    }
    // The guard is taken after a prefix operator has been seen, so a plain operand costs no level
    // while a long run of signs or NOTs is counted.
    Nest nest(*this);
    if (!nest.ok) return Fail(kParseStackOverflow);
    Advance();
    // The operand is again a unary expression, so "NOT NOT x" works, and it ends before any
    // two-operand operator: "NOT a = 1" means (NOT a) = 1.
    const int operand = Unary();
    if (Failed()) return -1;
    Emit(OpCode::kUnary, kind);
    // A sign leaves an integer an integer; a signed operand of another type, a date or a text for
    // example, becomes decimal. NOT and ~ give integers.
    const ValueType t = (kind == PT_PLUS || kind == PT_MINUS) && TypeOf(operand) != ValueType::kInteger
                            ? ValueType::kDecimal
                            : ValueType::kInteger;
    return AddNode(kind, t, operand);
  }

  // (int), (long), (unsigned [int|long]) and (double) before a cast-expression;
  // any other parenthesis opens a primary.
  int CastExpression() {
    if (token_.kind != Tok::kLParen) return Primary();
    // Look one token past the parenthesis without consuming it.
    cond::Scanner probe = scanner_;
    // token_ holds the parenthesis, so the scanner already stands behind it. The token is read
    // from a copy, which leaves scanner_ in place for Primary when this is no cast.
    const Token after = probe.Next();
    CastKind cast;
    switch (after.kind) {
      case Tok::kInt:
      case Tok::kLong:
        cast = CastKind::kInteger;
        break;
      case Tok::kUnsigned:
        cast = CastKind::kUnsigned;
        break;
      case Tok::kDouble:
        cast = CastKind::kDouble;
        break;
      default:
        return Primary();
    }
    Nest nest(*this);
    if (!nest.ok) return Fail(kParseStackOverflow);
    Advance();  // (
    Advance();  // the type keyword
    // "(unsigned)", "(unsigned int)" and "(unsigned long)" are one and the same cast.
    if (cast == CastKind::kUnsigned && (token_.kind == Tok::kInt || token_.kind == Tok::kLong)) Advance();
    if (!Expect(Tok::kRParen)) return -1;
    // Descending into another cast-expression allows chains: "(int) (double) x" emits the cast to
    // double first and then the one to integer.
    const int operand = CastExpression();
    if (Failed()) return -1;
    Emit(OpCode::kCast, static_cast<int>(cast));
    return AddNode(PT_CAST, TypeOfCast(cast), operand, -1, static_cast<int>(cast));
  }

  // Adds the constant, the instruction that pushes it and its node together. Equal constants are
  // not merged; each occurrence takes a slot of its own.
  int Constant(const cond::Value& v, ValueType type) {
    out_.constants.push_back(v);
    const int index = static_cast<int>(out_.constants.size() - 1);
    Emit(OpCode::kConstant, index);
    return AddNode(PT_CONSTANT, type, -1, -1, index);
  }

  int Primary() {
    switch (token_.kind) {
      case Tok::kInteger: {
        // The value is taken out before Advance, which overwrites token_; the cases below do the
        // same.
        const std::int64_t v = token_.integer;
        Advance();
        return Constant(cond::Value::Integer(v), ValueType::kInteger);
      }
      case Tok::kDecimal: {
        const cond::Decimal d = token_.decimal;
        Advance();
        return Constant(cond::Value::Dec(d), ValueType::kDecimal);
      }
      case Tok::kDate: {
        const std::int64_t v = token_.integer;
        Advance();
        return Constant(cond::Value::Date(v), ValueType::kDate);
      }
      case Tok::kTime: {
        const std::int64_t v = token_.integer;
        Advance();
        return Constant(cond::Value::Time(v), ValueType::kTime);
      }
      case Tok::kStamp: {
        const double v = token_.stamp;
        Advance();
        return Constant(cond::Value::Stamp(v), ValueType::kTimestamp);
      }
      case Tok::kText: {
        // The bytes go to constantBytes; the pointer is fixed at the end.
        const auto offset = out_.constantBytes.size();
        out_.constantBytes.insert(out_.constantBytes.end(), token_.text.begin(), token_.text.end());
        cond::Value v = cond::Value::Text(nullptr, static_cast<std::uint32_t>(token_.text.size()));
        // Later texts may move constantBytes as it grows, so a pointer taken now could dangle. The
        // offset waits in the integer part until CompileCondition turns it into a pointer.
        v.i = static_cast<std::int64_t>(offset);
        Advance();
        return Constant(v, ValueType::kText);
      }
      case Tok::kLParen: {
        Advance();
        // Parentheses leave no node and no code of their own; they show in the shape of the tree
        // and the order of the code alone.
        const int inner = Condition();
        if (Failed() || !Expect(Tok::kRParen)) return -1;
        return inner;
      }
      case Tok::kIdentifier:
        return FieldReference();
      case Tok::kReserved: {
        const cond::ReservedWord* word = token_.word;
        // CAST is tested first because its argument list has a syntax of its own, with AS and a
        // type name.
        if (cond::IsWord(word, "CAST")) return CastCall();
        if (word->kind == cond::WordKind::kFunction) return FunctionCall(*word);
        return Fail();  // type names and AS are never operands
      }
      default:
        return Fail();
    }
  }

  int FieldReference() {
    const std::string_view name = token_.spelling;
    const std::span<const FieldSpec> all = fields_.fields();
    int number = -1;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto type = static_cast<std::uint8_t>(all[i].fieldType);
      // The search goes in schema order and the first match wins where names differ in case alone.
      // The index found is the field number in the full schema, hidden fields included.
      if (all[i].fieldName != nullptr && !IsHiddenName(all[i].fieldName, type) &&
          EqualFolded(name, all[i].fieldName)) {
        number = static_cast<int>(i);
        break;
      }
    }
    if (number < 0) return Fail();
    const FieldValueKind kind = out_.fields[static_cast<std::size_t>(number)].value;
    // The name is known, but its type has no value in conditions; that ends in the same syntax
    // error as an unknown name.
    if (kind == FieldValueKind::kNone) return Fail();
    Advance();
    // IS is looked for right behind a field name and nowhere else, so "(a) IS NULL" is a syntax
    // error. The field's value is not pushed in this case; the null instruction carries the field
    // number itself.
    if (token_.kind == Tok::kIs) {
      Advance();
      const bool negated = Accept(Tok::kNot);
      if (!Expect(Tok::kNull)) return -1;
      Emit(negated ? OpCode::kNotNull : OpCode::kIsNull, number);
      return AddNode(negated ? PT_NOTNULL : PT_ISNULL, ValueType::kInteger, -1, -1, number);
    }
    Emit(OpCode::kField, number);
    return AddNode(PT_FIELD, TypeOfField(kind), -1, -1, number);
  }

  // CAST ( condition AS type-name )
  int CastCall() {
    // Comes on top of the level that Condition takes for the operand, so each nested CAST costs
    // two levels.
    Nest nest(*this);
    if (!nest.ok) return Fail(kParseStackOverflow);
    Advance();
    if (!Expect(Tok::kLParen)) return -1;
    const int operand = Condition();
    if (Failed()) return -1;
    // AS is no operator, so the operand's parse stops in front of it by itself.
    if (token_.kind != Tok::kReserved || !cond::IsWord(token_.word, "AS")) return Fail();
    Advance();
    if (token_.kind != Tok::kReserved || token_.word->kind != cond::WordKind::kType) return Fail();
    const CastKind cast = CastOfType(token_.word->type);
    Advance();
    if (!Expect(Tok::kRParen)) return -1;
    Emit(OpCode::kCast, static_cast<int>(cast));
    return AddNode(PT_CAST, TypeOfCast(cast), operand, -1, static_cast<int>(cast));
  }

  int FunctionCall(const cond::ReservedWord& word) {
    Nest nest(*this);
    if (!nest.ok) return Fail(kParseStackOverflow);
    Advance();
    int count = 0;
    int first = -1, last = -1;
    // The parentheses may be left out: a function that needs no argument can be written as a bare
    // name and gets count 0.
    if (Accept(Tok::kLParen)) {
      if (!Accept(Tok::kRParen)) {
        for (;;) {
          // Each argument is a full condition, and their code runs in order, so the values lie on
          // the evaluation stack from first to last when the call is reached.
          const int arg = Condition();
          if (Failed()) return -1;
          const int link = AddNode(PT_ARGUMENT, TypeOf(arg), arg);
          // Hangs the new link behind the previous one; three arguments give a chain of three
          // PT_ARGUMENT nodes, with the call node pointing to the first.
          if (last >= 0) out_.nodes[static_cast<std::size_t>(last)].right = link;
          else first = link;
          last = link;
          ++count;
          if (Accept(Tok::kComma)) continue;
          if (!Expect(Tok::kRParen)) return -1;
          break;
        }
      }
    }
    // CallFunction reads its required arguments without checking the count, so a wrong number has
    // to be refused here.
    if (count < word.minArgs || count > word.maxArgs) return Fail();
    Emit(OpCode::kCall, static_cast<int>(word.function), count);
    return AddNode(PT_FUNCTION, word.type, first, -1, static_cast<int>(word.function));
  }

  cond::Scanner scanner_;
  // The token under examination, read from the scanner but not yet consumed by the grammar.
  Token token_;
  const FieldList& fields_;
  ConditionExpression& out_;
  int depth_ = 0;
  int code_ = 0;
};

bool StartsWith(std::string_view text, char c) { return !text.empty() && text.front() == c; }

}  // namespace

IsamError CompileCondition(std::string_view text, std::span<const std::uint8_t> schemaTypes,
                           const FieldList& fields, ConditionExpression& out, int& parserCode) {
  parserCode = 0;
  if (text.empty()) return kErrConditionNoText;
  if (StartsWith(text, '#')) return kErrConditionNumberSign;
  try {
    // Everything is built in a local expression and moved out at the end, so a failure at any
    // point leaves the caller's expression as it was.
    ConditionExpression built;
    built.text.assign(text);
    if (StartsWith(text, '@')) {
      // The text is kept with its "@"; schema, fields and code stay empty.
      built.callback = true;
      out = std::move(built);
      return kErrNone;
    }
    built.schema.assign(schemaTypes.begin(), schemaTypes.end());
    const std::span<const FieldSpec> all = fields.fields();
    std::uint32_t lastOffset = 0;
    std::uint16_t lastWidth = 0;
    // The last field is asked about because its place depends on the widths of the fields before
    // it. The offset and width it gives are not used, just the answer.
    built.fixedPlaces = !all.empty() && FixedFieldPlace(built.schema, all.size() - 1, lastOffset, lastWidth);
    built.fields.resize(all.size());
    int bit = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto type = static_cast<std::uint8_t>(all[i].fieldType);
      ConditionField& f = built.fields[i];
      f.typeCode = type;
      f.value = ConditionValueOf(type);
      // The name must match in exact case and with this type code; with several such fields the
      // first one is used.
      if (all[i].fieldName != nullptr && std::strcmp(all[i].fieldName, "$NULFLD$") == 0 && type == 128 &&
          built.nullField < 0) {
        built.nullField = static_cast<std::int32_t>(i);
      }
      // Null bits are numbered over the fields that are not hidden, in schema order. With
      // "$NULFLD$", "$DELFLD$" and NAME the bits are 0, none and 1, so hiding one more field would
      // shift the bits of those behind it.
      if (!IsHiddenName(all[i].fieldName, type)) f.nullBit = bit++;
    }
    // The field table has to be complete by now, as the parser reads the value kinds from it.
    Parser parser(text, fields, built);
    parserCode = parser.Run();
    if (parserCode != 0) return kErrConditionCompile;
    for (cond::Value& v : built.constants) {
      if (v.type == ValueType::kText) {
        // No more bytes are added from here on, so the stored offsets can become pointers.
        v.text = built.constantBytes.data() + v.i;
        v.i = 0;
      }
    }
    // Moving the vector hands over its buffer unmoved, so the text pointers set above stay valid
    // in `out`; a copied expression would still point into the old buffer.
    out = std::move(built);
    return kErrNone;
  } catch (const std::bad_alloc&) {
    parserCode = kParseNoMemory;
    // Running out of memory while compiling is reported as a compile error with parser code 2; an
    // "@" text, which is not parsed, answers the memory error itself.
    return StartsWith(text, '@') ? kErrConditionNoMemory : kErrConditionCompile;
  }
}

}  // namespace isam
