// Evaluation of a compiled condition on one record: the postfix code runs on
// the instance's stack of 1024 cells; field values are read where the
// schema's placement rule puts them in this record.
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "isam/condition/condition_expression.h"
#include "isam/condition/condition_functions.h"
#include "isam/instance.h"
#include "storage/errors.h"
#include "platform/le.h"

namespace isam {

// Scratch memory reused from one evaluation to the next, so that a record normally costs no
// allocation. It holds the state of one evaluation at a time: two evaluations that overlap on the
// same area would overwrite each other's cells.
struct ConditionWorkArea {
  // The value stack, sized once by NewWorkArea. EvaluateCondition addresses it by index and never
  // resizes it.
  std::vector<cond::Value> cells;
  std::vector<std::uint8_t> textBytes;
  // Grows to the largest field count met so far and is not shrunk, so it may be longer than the
  // condition at hand needs. Users cut a span of the right length from it.
  std::vector<FieldLocation> locations;
  // Starts at 1 in each new area and is handed to function calls through their context.
  std::uint64_t randState = 1;
};

namespace {

using cond::Value;
using cond::ValueType;

// Guards the map itself: lookup, insertion and erasure. It is not held while an area is in use.
std::mutex gWorkAreasLock;
// The areas sit behind unique_ptr, so a pointer to one stays valid while other instances come and
// go, until its own entry is erased.
std::map<const void*, std::unique_ptr<ConditionWorkArea>> gWorkAreas;  // by engine instance
// Null until SetConditionFilter is called. It is consulted just for conditions marked as callback.
ConditionFilter gFilter = nullptr;

// Outside any instance (tests of the language alone) each thread has its own.
thread_local std::unique_ptr<ConditionWorkArea> tLooseArea;
// The last instance this thread evaluated for, so that a record costs no lookup.
thread_local const void* tCachedOwner = nullptr;
thread_local ConditionWorkArea* tCachedArea = nullptr;

// Allocates the stack and the text buffer at full size up front. Running out of memory gives null
// instead of an exception, which EvaluateCondition turns into an error code.
std::unique_ptr<ConditionWorkArea> NewWorkArea() {
  try {
    auto area = std::make_unique<ConditionWorkArea>();
    area->cells.resize(kEvaluationCells);
    area->textBytes.resize(kEvaluationTextBytes);
    return area;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Turns the bytes of one field into a Value. Nullness is not looked at here, so callers ask
// IsNullField first. `out` is meaningful only when kErrNone comes back.
IsamError ReadField(const ConditionField& field, const FieldLocation& at,
                    std::span<const std::uint8_t> record, std::uint8_t delimiter, Value& out) {
  // Both tests come before the offset is used, since a field that is absent or cut off has no
  // usable bytes.
  if (!at.present) return kErrConditionFieldMissing;
  if (at.truncated) return kErrConditionFieldPastEnd;
  const std::uint8_t* p = record.data() + at.offset;
  auto need = [&](std::uint32_t n) { return at.length >= n; };
  // The value arrives already loaded, because arguments are evaluated before the length test
  // inside the lambda runs. Multi-byte callers therefore guard the load themselves with need().
  auto integer = [&](std::uint32_t n, std::int64_t v) {
    if (!need(n)) return kErrConditionFieldPastEnd;
    out = Value::Integer(v);
    return kErrNone;
  };
  auto decimalOf = [&](std::uint32_t n, std::int64_t v) {
    if (!need(n)) return kErrConditionFieldPastEnd;
    out = Value::Dec(cond::DecimalFromInt(v));
    return kErrNone;
  };
  auto fromDouble = [&](double v) {
    cond::Decimal d;
    if (const IsamError err = cond::DecimalFromDouble(v, d)) return err;
    out = Value::Dec(d);
    return kErrNone;
  };
  switch (field.value) {
    case FieldValueKind::kFlag:
      return integer(1, p[0] != 0 ? 1 : 0);
    case FieldValueKind::kSigned8:
      return integer(1, static_cast<std::int8_t>(p[0]));
    case FieldValueKind::kUnsigned8:
      return integer(1, p[0]);
    case FieldValueKind::kSigned16:
      // The cast to the signed type before widening carries the sign: bytes FF FF give -1 here and
      // 65535 in the unsigned case below.
      return integer(2, need(2) ? static_cast<std::int16_t>(le::Load16(p)) : 0);
    case FieldValueKind::kUnsigned16:
      return integer(2, need(2) ? le::Load16(p) : 0);
    case FieldValueKind::kSigned32:
      return integer(4, need(4) ? static_cast<std::int32_t>(le::Load32(p)) : 0);
    case FieldValueKind::kUnsigned32:
      return integer(4, need(4) ? le::Load32(p) : 0);
    case FieldValueKind::kSigned64:
      return integer(8, need(8) ? static_cast<std::int64_t>(le::Load64(p)) : 0);
    case FieldValueKind::kDecimal4:
      return decimalOf(4, need(4) ? static_cast<std::int32_t>(le::Load32(p)) : 0);
    case FieldValueKind::kDecimalInt64:
    case FieldValueKind::kDecimal8:
      return decimalOf(8, need(8) ? static_cast<std::int64_t>(le::Load64(p)) : 0);
    case FieldValueKind::kDate:
      if (!need(4)) return kErrConditionFieldPastEnd;
      out = Value::Date(static_cast<std::int32_t>(le::Load32(p)));
      return kErrNone;
    case FieldValueKind::kTime:
      if (!need(4)) return kErrConditionFieldPastEnd;
      out = Value::Time(static_cast<std::int32_t>(le::Load32(p)));
      return kErrNone;
    case FieldValueKind::kFloat4: {
      if (!need(4)) return kErrConditionFieldPastEnd;
      return fromDouble(std::bit_cast<float>(le::Load32(p)));
    }
    case FieldValueKind::kFloat8:
    case FieldValueKind::kTimestamp: {
      if (!need(8)) return kErrConditionFieldPastEnd;
      const double d = std::bit_cast<double>(le::Load64(p));
      // A timestamp keeps its double unchanged under its own type, while a plain double becomes a
      // decimal and can fail in the conversion.
      if (field.value == FieldValueKind::kTimestamp) {
        out = Value::Stamp(d);
        return kErrNone;
      }
      return fromDouble(d);
    }
    case FieldValueKind::kDecimal: {
      // Digits as text, blank or zero padded.
      cond::Decimal d;
      cond::ParseDecimal(std::string_view(reinterpret_cast<const char*>(p), at.length), d);
      out = Value::Dec(d);
      return kErrNone;
    }
    case FieldValueKind::kRawBytes:
      out = Value::Text(p, at.length, ValueType::kBytes);
      return kErrNone;
    case FieldValueKind::kFixedText: {
      // The text ends before the first delimiter, or fills the whole field if there is none. With
      // a length of 10 and the delimiter at position 3, the value is 3 bytes long.
      const void* stop = std::memchr(p, delimiter, at.length);
      const auto n = stop == nullptr ? at.length
                                     : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(stop) - p);
      out = Value::Text(p, n);
      return kErrNone;
    }
    case FieldValueKind::kDelimitedText:
    case FieldValueKind::kText1:
    case FieldValueKind::kText2:
    case FieldValueKind::kText4:
      // These kinds carry the place of the text itself apart from the place of the field, so
      // dataOffset counts from the start of the record and not from p.
      out = Value::Text(record.data() + at.dataOffset, at.dataLength);
      return kErrNone;
    case FieldValueKind::kNone:
      break;
  }
  return kErrConditionConversion;
}

// Looks up the field's bit in the record's null bits, which are themselves a field of the schema;
// a set bit means null. Bit 10, for example, is mask 4 in byte 1. Without a null field, without a
// bit for this field, or with a bit beyond the stored bytes, the field counts as not null.
bool IsNullField(const ConditionExpression& e, std::span<const FieldLocation> at,
                 std::span<const std::uint8_t> record, int field) {
  if (e.nullField < 0) return false;
  const int bit = e.fields[static_cast<std::size_t>(field)].nullBit;
  const FieldLocation& bits = at[static_cast<std::size_t>(e.nullField)];
  if (bit < 0 || !bits.present) return false;
  const auto byte = static_cast<std::uint32_t>(bit / 8);
  if (byte >= bits.length) return false;
  return (record[bits.offset + byte] & (1U << (bit % 8))) != 0;
}

// Types that pull arithmetic into decimals. Integers, dates and times are left out and are
// computed as 64-bit integers.
bool DecimalLike(ValueType t) {
  return t == ValueType::kDecimal || t == ValueType::kText || t == ValueType::kBytes ||
         t == ValueType::kTimestamp;
}

// Signed overflow is undefined in C++, so sums and products are formed unsigned and brought back
// here. The largest 64-bit integer plus 1 thus becomes the smallest one.
std::int64_t Wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Whether comparison `kind` (PT_EQ .. PT_GE) holds for `order` (-1, 0, 1).
bool Holds(NodeKind kind, int order) {
  switch (kind) {
    case PT_EQ:
      return order == 0;
    case PT_NE:
      return order != 0;
    case PT_LT:
      return order < 0;
    case PT_LE:
      return order <= 0;
    case PT_GT:
      return order > 0;
    default:
      return order >= 0;
  }
}

// Must list only kinds for which ReadField yields an integer value, because CompareIntegerSides
// reads `i` from the result without testing its type.
bool IsIntegerField(FieldValueKind kind) {
  switch (kind) {
    case FieldValueKind::kFlag:
    case FieldValueKind::kSigned8:
    case FieldValueKind::kUnsigned8:
    case FieldValueKind::kSigned16:
    case FieldValueKind::kUnsigned16:
    case FieldValueKind::kSigned32:
    case FieldValueKind::kUnsigned32:
    case FieldValueKind::kSigned64:
      return true;
    default:
      return false;
  }
}

// A comparison of integer fields and integer constants, none of them null
// (such as "BillID == 0"): its answer in `holds`, as the evaluation below
// would give it, without the stack of values. False where the condition is
// anything else or a field is null or cannot be read; the evaluation below
// then answers (and reports the field's error).
bool CompareIntegerSides(const ConditionExpression& e, std::span<const FieldLocation> at,
                         std::span<const std::uint8_t> record, std::uint8_t delimiter, bool& holds) {
  // In postfix order a lone comparison is exactly three instructions: left, right, operator. The
  // range test relies on PT_EQ to PT_GE being contiguous in NodeKind.
  if (e.code.size() != 3 || e.code[2].op != OpCode::kBinary || e.code[2].a < PT_EQ || e.code[2].a > PT_GE) {
    return false;
  }
  std::int64_t side[2] = {0, 0};
  for (std::size_t k = 0; k < 2; ++k) {
    const Instruction& in = e.code[k];
    const auto n = static_cast<std::size_t>(in.a);
    if (in.op == OpCode::kConstant) {
      if (e.constants[n].type != ValueType::kInteger) return false;
      side[k] = e.constants[n].i;
    } else if (in.op == OpCode::kField) {
      if (!IsIntegerField(e.fields[n].value) || IsNullField(e, at, record, in.a)) return false;
      Value v;
      if (ReadField(e.fields[n], at[n], record, delimiter, v) != kErrNone) return false;
      side[k] = v.i;
    } else {
      return false;
    }
  }
  // Compared rather than subtracted, since a difference of two 64-bit values could overflow.
  const int order = side[0] < side[1] ? -1 : side[0] > side[1] ? 1 : 0;
  holds = Holds(static_cast<NodeKind>(e.code[2].a), order);
  return true;
}

// Applies one operator to two values. The operands are references into the stack, so the result
// goes to a separate `out` and the caller stores it only on success.
IsamError Binary(NodeKind kind, const Value& l, const Value& r, cond::TextArea& area, Value& out) {
  if (kind >= PT_EQ && kind <= PT_GE) {
    // A comparison with null answers 0, for PT_NE as well, and not null. A logical not around it
    // therefore gives 1.
    if (l.IsNull() || r.IsNull()) {
      out = Value::Integer(0);
      return kErrNone;
    }
    int order = 0;
    if (const IsamError err = cond::CompareValues(l, r, area, order)) return err;
    out = Value::Integer(Holds(kind, order) ? 1 : 0);
    return kErrNone;
  }
  // Outside comparisons, null on either side makes the result null, before any conversion or test
  // for a zero divisor. Null divided by 0 is null, not an error.
  if (l.IsNull() || r.IsNull()) {
    out = Value::Null();
    return kErrNone;
  }
  if (kind == PT_BINOR || kind == PT_BINXOR || kind == PT_BINAND) {
    Value a, b;
    if (const IsamError err = cond::ToInteger(l, a)) return err;
    if (const IsamError err = cond::ToInteger(r, b)) return err;
    // Bit operators work on the low 32 bits and sign-extend the result: 0x80000000 | 0 gives
    // -2147483648. PT_BINNOT in Unary works on all 64 bits instead.
    const auto x = static_cast<std::uint32_t>(a.i), y = static_cast<std::uint32_t>(b.i);
    const std::uint32_t v = kind == PT_BINOR ? (x | y) : kind == PT_BINXOR ? (x ^ y) : (x & y);
    out = Value::Integer(static_cast<std::int32_t>(v));
    return kErrNone;
  }
  // One such side is enough: the text "2" plus the integer 3 is added as decimals.
  if (DecimalLike(l.type) || DecimalLike(r.type)) {
    Value a, b;
    if (const IsamError err = cond::ToDecimal(l, a)) return err;
    if (const IsamError err = cond::ToDecimal(r, b)) return err;
    cond::Decimal d;
    switch (kind) {
      case PT_ADD:
        d = cond::AddDecimal(a.d, b.d);
        break;
      case PT_SUB:
        d = cond::AddDecimal(a.d, cond::NegateDecimal(b.d));
        break;
      case PT_MUL:
        d = cond::MultiplyDecimal(a.d, b.d);
        break;
      case PT_DIV:
        if (const IsamError err = cond::DivideDecimal(a.d, b.d, d)) return err;
        break;
      default:
        if (const IsamError err = cond::RemainderDecimal(a.d, b.d, d)) return err;
        break;
    }
    out = Value::Dec(d);
    return kErrNone;
  }
  Value a, b;
  if (const IsamError err = cond::ToInteger(l, a)) return err;
  if (const IsamError err = cond::ToInteger(r, b)) return err;
  const auto x = static_cast<std::uint64_t>(a.i), y = static_cast<std::uint64_t>(b.i);
  switch (kind) {
    case PT_ADD:
      out = Value::Integer(Wrap(x + y));
      return kErrNone;
    case PT_SUB:
      out = Value::Integer(Wrap(x - y));
      return kErrNone;
    case PT_MUL:
      out = Value::Integer(Wrap(x * y));
      return kErrNone;
    default:
      break;
  }
  // The switch above has returned for the other operators, so only quotient and remainder get
  // here. The two divisors that C++ division cannot take for every dividend, 0 and -1, are handled
  // before the real division.
  if (b.i == 0) return kErrConditionDivideByZero;
  if (b.i == -1) {  // the one quotient that does not fit: wraps
    out = Value::Integer(kind == PT_DIV ? Wrap(0 - x) : 0);
    return kErrNone;
  }
  out = Value::Integer(kind == PT_DIV ? a.i / b.i : a.i % b.i);
  return kErrNone;
}

// Applies a one-operand operator. Null passes through unchanged, so the logical not of null is
// still null.
IsamError Unary(NodeKind kind, const Value& v, Value& out) {
  if (v.IsNull()) {
    out = v;
    return kErrNone;
  }
  // Signs keep fractions by staying in decimals. The other operators, and signs on the remaining
  // types, go through ToInteger.
  if ((kind == PT_MINUS || kind == PT_PLUS) && DecimalLike(v.type)) {
    Value d;
    if (const IsamError err = cond::ToDecimal(v, d)) return err;
    out = kind == PT_MINUS ? Value::Dec(cond::NegateDecimal(d.d)) : d;
    return kErrNone;
  }
  Value n;
  if (const IsamError err = cond::ToInteger(v, n)) return err;
  switch (kind) {
    case PT_MINUS:
      out = Value::Integer(Wrap(0 - static_cast<std::uint64_t>(n.i)));
      break;
    case PT_BINNOT:
      out = Value::Integer(~n.i);
      break;
    case PT_LOGNOT:
      out = Value::Integer(n.i == 0 ? 1 : 0);
      break;
    default:
      out = n;
      break;
  }
  return kErrNone;
}

IsamError Cast(CastKind kind, const Value& v, cond::TextArea& area, Value& out) {
  switch (kind) {
    case CastKind::kInteger:
      return cond::ToInteger(v, out);
    case CastKind::kUnsigned: {
      if (const IsamError err = cond::ToInteger(v, out)) return err;
      // Keeps the low 32 bits as a non-negative number: -1 becomes 4294967295. Null has to be
      // skipped, as it carries no integer.
      if (!out.IsNull()) out.i = static_cast<std::uint32_t>(out.i);
      return kErrNone;
    }
    case CastKind::kDouble:
    case CastKind::kDecimal:
      return cond::ToDecimal(v, out);
    case CastKind::kText:
      return cond::ToText(v, area, out);
    case CastKind::kDate:
      return cond::ToDate(v, out);
    case CastKind::kTime:
      return cond::ToTime(v, out);
    case CastKind::kStamp:
      return cond::ToStamp(v, out);
  }
  return kErrConditionConversion;
}

}  // namespace

// Finds the work area for the current instance, creating it on first use, or the thread's own area
// when there is no instance. Returns null when memory runs out. The lock is released before the
// caller uses the area, so evaluations for one instance must not overlap.
ConditionWorkArea* CurrentWorkArea() {
  EngineInstance* inst = CurrentInstance();
  if (inst == nullptr) {
    if (!tLooseArea) tLooseArea = NewWorkArea();
    return tLooseArea.get();
  }
  if (tCachedOwner == inst && tCachedArea != nullptr) return tCachedArea;
  std::lock_guard<std::mutex> hold(gWorkAreasLock);
  std::unique_ptr<ConditionWorkArea>* found = nullptr;
  try {
    // Indexing inserts an empty slot for a new instance. If the area then cannot be allocated, the
    // slot stays empty and the next call tries again.
    found = &gWorkAreas[inst];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::unique_ptr<ConditionWorkArea>& slot = *found;
  if (!slot) slot = NewWorkArea();
  if (!slot) return nullptr;
  tCachedOwner = inst;
  tCachedArea = slot.get();
  return tCachedArea;
}

// Frees the area of an instance that is going away; pointers to it are invalid afterwards.
void ReleaseWorkArea(const void* instance) {
  std::lock_guard<std::mutex> hold(gWorkAreasLock);
  gWorkAreas.erase(instance);
  // Clears this thread's cached pair, since a later instance may be allocated at the same address
  // and would otherwise match it.
  if (tCachedOwner == instance) {
    tCachedOwner = nullptr;
    tCachedArea = nullptr;
  }
}

// Installs the process-wide filter. Passing null removes it, after which callback conditions
// accept every record.
void SetConditionFilter(ConditionFilter filter) { gFilter = filter; }

// Decides whether a record satisfies the condition. Callback conditions go to the filter; the
// others have their fields placed, then try the integer shortcut, then run the postfix code.
// `result` is false whenever an error is returned.
IsamError EvaluateCondition(const ConditionExpression& e, std::span<const std::uint8_t> record, bool& result,
                            std::uint64_t rowid) {
  result = false;
  if (e.callback) {
    if (gFilter == nullptr) {
      result = true;
      return kErrNone;
    }
    // A negative answer is an error, zero rejects the record and a positive one accepts it.
    const int answer = gFilter(e.text, record);
    if (answer < 0) return kErrConditionEvaluation;
    result = answer != 0;
    return kErrNone;
  }
  ConditionWorkArea* work = CurrentWorkArea();
  if (work == nullptr) return kErrDefinitionResourceMemory;
  if (work->locations.size() < e.fields.size()) {
    try {
      work->locations.resize(e.fields.size());
    } catch (const std::bad_alloc&) {
      return kErrDefinitionResourceMemory;
    }
  }
  std::span<const FieldLocation> at(work->locations.data(), e.fields.size());
  // Kept places are reused only for a record of the same length and when they cover all the
  // fields. After a failed save `placed` is empty, so the count test sends the next record through
  // FieldPlaces again.
  if (e.fixedPlaces && e.placedLength == record.size() && e.placed.size() == e.fields.size()) {
    at = e.placed;
  } else if (!e.fields.empty()) {
    const std::span<FieldLocation> scratch(work->locations.data(), e.fields.size());
    if (const IsamError err = FieldPlaces(e.schema, record, scratch, at)) return err;
    if (e.fixedPlaces) {
      try {
        // This writes to the expression although it is passed as const, so one expression must not
        // be evaluated by two threads at once.
        e.placed.assign(at.begin(), at.end());
        e.placedLength = record.size();
        at = e.placed;
      } catch (const std::bad_alloc&) {
        e.placed.clear();  // walked again for the next record
      }
    }
  }
  // The third schema byte is the delimiter that ends fixed text; a shorter schema falls back to
  // zero.
  const std::uint8_t delimiter = e.schema.size() > 2 ? e.schema[2] : 0;
  if (bool holds = false; CompareIntegerSides(e, at, record, delimiter, holds)) {
    result = holds;
    return kErrNone;
  }
  // Text built during evaluation lives in the shared buffer, which the next evaluation reuses, so
  // no such text may be kept past this call.
  cond::TextArea area(work->textBytes);
  Value* stack = work->cells.data();
  std::size_t sp = 0;
  auto push = [&](const Value& v) {
    // Only pushing is bounded. The operators below read their operands without testing the depth
    // and rely on the compiled code having put them there.
    if (sp >= kEvaluationCells) return kErrConditionStackFull;
    stack[sp++] = v;
    return kErrNone;
  };

  const std::size_t end = e.code.size();
  for (std::size_t pc = 0; pc < end; ++pc) {
    const Instruction& in = e.code[pc];
    IsamError err = kErrNone;
    Value v;
    switch (in.op) {
      case OpCode::kConstant:
        err = push(e.constants[static_cast<std::size_t>(in.a)]);
        break;
      case OpCode::kField:
        if (IsNullField(e, at, record, in.a)) {
          err = push(Value::Null());
        } else {
          err = ReadField(e.fields[static_cast<std::size_t>(in.a)], at[static_cast<std::size_t>(in.a)],
                          record, delimiter, v);
          if (err == kErrNone) err = push(v);
        }
        break;
      case OpCode::kIsNull:
      case OpCode::kNotNull: {
        const bool isNull = IsNullField(e, at, record, in.a);
        // Comparing the two booleans covers both opcodes: for a null field kIsNull gives 1 and
        // kNotNull gives 0.
        err = push(Value::Integer((in.op == OpCode::kIsNull) == isNull ? 1 : 0));
        break;
      }
      case OpCode::kBinary:
        // The right operand was pushed last and so is on top. For 7 - 2 the cells hold 7, 2; the
        // result 5 replaces the 7 and the stack shrinks by one.
        err = Binary(static_cast<NodeKind>(in.a), stack[sp - 2], stack[sp - 1], area, v);
        if (err == kErrNone) {
          --sp;
          stack[sp - 1] = v;
        }
        break;
      case OpCode::kUnary:
        err = Unary(static_cast<NodeKind>(in.a), stack[sp - 1], v);
        if (err == kErrNone) stack[sp - 1] = v;
        break;
      case OpCode::kCast:
        err = Cast(static_cast<CastKind>(in.a), stack[sp - 1], area, v);
        if (err == kErrNone) stack[sp - 1] = v;
        break;
      case OpCode::kCall: {
        const auto count = static_cast<std::size_t>(in.b);
        cond::FunctionContext context{area, work->randState, rowid};
        err = cond::CallFunction(static_cast<FunctionId>(in.a),
                                 std::span<const Value>(stack + sp - count, count), context, v);
        if (err == kErrNone) {
          // The arguments are dropped before the result is pushed. With no arguments the call adds
          // a cell, which is why push and its limit are used here.
          sp -= count;
          err = push(v);
        }
        break;
      }
      // Short circuit after the left operand. A nonzero left settles PT_LOGOR as 1, a zero left
      // settles the other operator as 0, and null settles either as null; the right side is then
      // skipped. Otherwise the left value is dropped, since the right one alone decides.
      case OpCode::kLogicLeft: {
        err = cond::ToInteger(stack[sp - 1], v);
        if (err != kErrNone) break;
        const bool decided = v.IsNull() || (in.a == PT_LOGOR ? v.i != 0 : v.i == 0);
        if (decided) {
          stack[sp - 1] = v.IsNull() ? v : Value::Integer(in.a == PT_LOGOR ? 1 : 0);
          // The target is `b`; one less is stored because the loop's increment still follows.
          pc = static_cast<std::size_t>(in.b) - 1;
        } else {
          --sp;
        }
        break;
      }
      // Reached only when the left side did not decide, so the right operand is the whole answer,
      // reduced to 0 or 1. For 5 and 3 under the and-operator, the 5 was dropped and the 3 becomes
      // 1.
      case OpCode::kLogicRight:
        err = cond::ToInteger(stack[sp - 1], v);
        if (err == kErrNone) stack[sp - 1] = v.IsNull() ? v : Value::Integer(v.i != 0 ? 1 : 0);
        break;
    }
    if (err != kErrNone) return err;
  }
  if (sp != 1) return kErrConditionEvaluation;  // cannot happen for a compiled condition
  Value last;
  if (const IsamError err = cond::ToInteger(stack[0], last)) return err;
  // A condition that ends in null rejects the record, just as zero does.
  result = !last.IsNull() && last.i != 0;
  return kErrNone;
}

}  // namespace isam
