/*
 * Computes a condition over one document by walking its tree from the leaves up. Eval turns leaves
 * into Operand values, with Lookup fetching document entries, and hands the two results of a
 * binary node to Apply, which picks Logic, Equality, Ordering, Regex or Membership by operator.
 * These return an Operand again, so results nest, and Evaluate accepts only a boolean at the root.
 * Operands borrow texts and lists, so the tree and the document must outlive them.
 */
#include "cobaltine/conditions/evaluator.h"

#include <string>
#include <string_view>
#include <variant>

#include "cobaltine/conditions/pattern.h"

namespace cobaltine {
namespace {

using cross_def::List;
using cross_def::Map;
using cross_def::Value;
using cust_error::Error;
using cust_error::Result;

std::optional<Number> ToNumber(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Number> {
        using T = std::decay_t<decltype(x)>;
        // Tested first because bool is an integral type too: without this branch, true would fall
        // to the unsigned one and count as a number.
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return Number::Int(x);
        } else if constexpr (std::is_integral_v<T>) {
          return Number::Uint(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return Number::Double(x);
        } else {
          return std::nullopt;
        }
      },
      v.variant());
}

// A list of texts, from a literal or from a document entry.
struct StrList {
  const std::vector<std::string>* lit = nullptr;
  const List* doc = nullptr;

  // With both pointers null the list is empty; Lookup returns an empty document list in that form.
  size_t size() const { return lit ? lit->size() : doc ? doc->size() : 0; }
  // A document element is dereferenced unchecked, which holds because Lookup builds this list only
  // after finding a text in every element.
  std::string_view at(size_t i) const {
    return lit ? std::string_view((*lit)[i]) : std::string_view(*(*doc)[i].If<std::string>());
  }
};

struct NumList {
  const std::vector<Number>* lit = nullptr;
  const List* doc = nullptr;

  size_t size() const { return lit ? lit->size() : doc ? doc->size() : 0; }
  // Relies on Lookup having found a number in every element. The conversion runs again here, so no
  // converted copy of the document's list is needed.
  Number at(size_t i) const { return lit ? (*lit)[i] : *ToNumber((*doc)[i]); }
};

// An evaluated operand. Texts and lists refer into the tree or the document,
// so evaluating allocates nothing unless it fails.
using Operand = std::variant<bool, Number, std::string_view, StrList, NumList>;

std::string_view KindName(const Operand& o) {
  // Follows the order of Operand's alternatives, since index() selects the name.
  static constexpr std::string_view kNames[] = {"BooleanLiteral", "NumberLiteral", "StringLiteral",
                                                "SliceStringLiteral", "SliceNumberLiteral"};
  return kNames[o.index()];
}

std::string_view ValueKindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "null",   "bool",    "int8",    "int16",  "int32",  "int64", "uint8", "uint16", "uint32",
      "uint64", "float32", "float64", "array8", "string", "bytes", "map",   "list"};
  // Checks the number of names only; their order must still match the alternatives of
  // ValueVariant.
  static_assert(std::size(kNames) == std::variant_size_v<cross_def::ValueVariant>);
  return kNames[v.index()];
}

std::string Print(const Operand& o) {
  struct {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Number& n) const { return n.Fixed3(); }
    std::string operator()(std::string_view s) const { return Quote(s); }
    std::string operator()(const StrList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l.at(i);
      }
      return out + "]";
    }
    std::string operator()(const NumList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l.at(i).Shortest();
      }
      return out + "]";
    }
  } printer;
  return std::visit(printer, o);
}

Result<Operand> Lookup(const std::string& name, const Map& doc) {
  const auto it = doc.find(name);
  if (it == doc.end()) return Error::Plain("argument: " + name + " not found");
  const Value& v = it->second;
  if (const bool* b = v.If<bool>()) return Operand(*b);
  if (const auto n = ToNumber(v)) return Operand(*n);
  if (const std::string* s = v.If<std::string>()) return Operand(std::string_view(*s));
  if (v.Is<cross_def::ListPtr>()) {
    const List* list = v.AsList();
    // An empty list has no element kind, so it comes back as a StrList; Membership therefore lets
    // an empty list stand for numbers as well.
    if (list == nullptr || list->empty()) return Operand(StrList{});
    bool texts = true;
    bool numbers = true;
    // One pass rules kinds out: [1, 2.5, 9] leaves only numbers true, while ["a", 1] clears
    // numbers at the first element and texts at the second, and so ends in the error below.
    for (const Value& el : *list) {
      texts = texts && el.Is<std::string>();
      numbers = numbers && ToNumber(el).has_value();
    }
    if (texts) return Operand(StrList{nullptr, list});
    if (numbers) return Operand(NumList{nullptr, list});
  }
  return Error::Plain("unsupported argument " + name + " type: " + std::string(ValueKindName(v)));
}

Error NotA(std::string_view what, const Operand& o) {
  return Error::Plain("literal is not a " + std::string(what) + ": " + Print(o));
}

Result<Operand> Logic(Token op, const Operand& l, const Operand& r) {
  const bool* a = std::get_if<bool>(&l);
  // The left operand is checked first, so when neither side is a boolean the error names the left
  // one.
  if (a == nullptr) return NotA("boolean", l);
  const bool* b = std::get_if<bool>(&r);
  if (b == nullptr) return NotA("boolean", r);
  switch (op) {
    case Token::AND:
      return Operand(*a && *b);
    case Token::OR:
      return Operand(*a || *b);
    case Token::XOR:
      return Operand(*a != *b);
    default:  // NAND
      return Operand(!(*a && *b));
  }
}

Result<Operand> Equality(Token op, const Operand& l, const Operand& r) {
  // Comparing the equality result with neq negates it for !=: "base1" against "base" gives false,
  // and false != true yields true.
  const bool neq = op == Token::NEQ;
  if (const auto* a = std::get_if<std::string_view>(&l)) {
    const auto* b = std::get_if<std::string_view>(&r);
    if (b == nullptr) return Error::Plain("cannot compare string with non-string");
    return Operand((*a == *b) != neq);
  }
  if (const auto* a = std::get_if<Number>(&l)) {
    const auto* b = std::get_if<Number>(&r);
    if (b == nullptr) return Error::Plain("cannot compare number with non-number");
    // NaN is unordered, so it differs from everything, itself included.
    return Operand((Compare(*a, *b) == 0) != neq);
  }
  if (const auto* a = std::get_if<bool>(&l)) {
    const auto* b = std::get_if<bool>(&r);
    if (b == nullptr) {
      return Error::Plain(neq ? "cannot compare boolean with non-boolean"
                              : "Cannot compare boolean with non-boolean");
    }
    return Operand((*a == *b) != neq);
  }
  // Only lists on the left get here. Both == and != give false for them, whatever the right side
  // holds, so != is not the negation of == in this case.
  return Operand(false);
}

Result<Operand> Ordering(Token op, const Operand& l, const Operand& r) {
  const auto* a = std::get_if<Number>(&l);
  if (a == nullptr) return NotA("number", l);
  const auto* b = std::get_if<Number>(&r);
  if (b == nullptr) return NotA("number", r);
  // An unordered result, as NaN gives, is false under all four tests, so NaN >= 1 and NaN < 1 both
  // come out false.
  const std::partial_ordering c = Compare(*a, *b);
  switch (op) {
    case Token::LT:
      return Operand(c < 0);
    case Token::LTE:
      return Operand(c <= 0);
    case Token::GT:
      return Operand(c > 0);
    default:  // GTE
      return Operand(c >= 0);
  }
}

Result<Operand> Regex(const BinaryExpr& node, const Operand& l, const Operand& r) {
  const auto* text = std::get_if<std::string_view>(&l);
  if (text == nullptr) return NotA("string", l);
  const auto* pattern = std::get_if<std::string_view>(&r);
  if (pattern == nullptr) return NotA("string", r);
  bool matched = false;
  // A literal pattern was compiled at parse time, so matching many documents pays for compilation
  // once. The right operand then serves only for the kind check above.
  if (node.Pattern) {
    matched = PatternMatches(*node.Pattern, *text);
  } else {
    // A pattern that only the document gives is compiled for each evaluation.
    auto re = CompilePattern(*pattern);
    // A pattern that does not compile is an error for !~ as well, so the document passes under
    // neither operator.
    if (!re.ok()) return re.error();
    matched = PatternMatches(**re, *text);
  }
  return Operand(matched != (node.Op == Token::NEREG));
}

Result<Operand> Membership(Token op, const Operand& l, const Operand& r) {
  const bool negate = op == Token::NOTIN;
  // An empty list answers before its element kind is checked: 1 NOT IN an empty entry is true,
  // though Lookup delivers that entry as a StrList, which the number branch would otherwise
  // refuse.
  const auto empty_list = [](const Operand& o) {
    const auto* s = std::get_if<StrList>(&o);
    const auto* n = std::get_if<NumList>(&o);
    return (s != nullptr && s->size() == 0) || (n != nullptr && n->size() == 0);
  };
  if (const auto* a = std::get_if<std::string_view>(&l)) {
    if (empty_list(r)) return Operand(negate);
    const auto* list = std::get_if<StrList>(&r);
    if (list == nullptr) return NotA("slice of string", r);
    for (size_t i = 0; i < list->size(); ++i) {
      if (list->at(i) == *a) return Operand(!negate);
    }
    return Operand(negate);
  }
  if (const auto* a = std::get_if<Number>(&l)) {
    if (empty_list(r)) return Operand(negate);
    const auto* list = std::get_if<NumList>(&r);
    if (list == nullptr) return NotA("slice of float64", r);
    for (size_t i = 0; i < list->size(); ++i) {
      // Equality holds across numeric kinds, so 3 is found in [1, 3.0]. NaN equals nothing, which
      // makes NaN NOT IN a list of numbers true.
      if (Compare(list->at(i), *a) == 0) return Operand(!negate);
    }
    return Operand(negate);
  }
  // Reached when the left side is a boolean or a list, even if the list on the right is empty.
  return Error::Plain("can not evaluate Literal of unknow type " + Print(l) + " " +
                      std::string(KindName(l)));
}

Result<Operand> Apply(const BinaryExpr& node, const Operand& l, const Operand& r) {
  switch (node.Op) {
    case Token::AND:
    case Token::OR:
    case Token::XOR:
    case Token::NAND:
      return Logic(node.Op, l, r);
    case Token::EQ:
    case Token::NEQ:
      return Equality(node.Op, l, r);
    case Token::LT:
    case Token::LTE:
    case Token::GT:
    case Token::GTE:
      return Ordering(node.Op, l, r);
    case Token::EREG:
    case Token::NEREG:
      return Regex(node, l, r);
    case Token::IN:
    case Token::NOTIN:
      return Membership(node.Op, l, r);
    default:
      return Error::Plain("unsupported operator: " + std::string(String(node.Op)));
  }
}

// Works depth first: in [count] == 3 AND [flag], the comparison has become a boolean Operand
// before Logic sees it. Recursion goes as deep as the tree is nested.
Result<Operand> Eval(const Expr& e, const Map& doc) {
  if (const auto* b = std::get_if<BinaryExpr>(&e)) {
    // No short cut: both sides are evaluated, the left error wins.
    const Result<Operand> l = Eval(*b->LHS, doc);
    const Result<Operand> r = Eval(*b->RHS, doc);
    if (!l.ok()) return l.error();
    if (!r.ok()) return r.error();
    return Apply(*b, *l, *r);
  }
  if (const auto* p = std::get_if<ParenExpr>(&e)) return Eval(*p->Expr, doc);
  if (const auto* v = std::get_if<VarRef>(&e)) return Lookup(v->Val, doc);
  if (const auto* s = std::get_if<StringLiteral>(&e)) return Operand(std::string_view(s->Val));
  if (const auto* n = std::get_if<NumberLiteral>(&e)) return Operand(n->Val);
  if (const auto* b = std::get_if<BooleanLiteral>(&e)) return Operand(b->Val);
  if (const auto* s = std::get_if<SliceStringLiteral>(&e)) return Operand(StrList{&s->Val});
  // The one alternative left is SliceNumberLiteral. A kind added to ExprVariant needs its own
  // branch above, or std::get throws here.
  return Operand(NumList{&std::get<SliceNumberLiteral>(e).Val});
}

}  // namespace

Result<bool> Evaluate(const Expr* expr, const Map& doc) {
  if (expr == nullptr) return Error::Plain("provided expression is nil");
  const Result<Operand> r = Eval(*expr, doc);
  if (!r.ok()) return r.error();
  // A lone [flag] is a complete condition when its entry is a boolean; a lone 5 fails, with
  // NumberLiteral(5.000) in the error text.
  if (const bool* b = std::get_if<bool>(&*r)) return *b;
  return Error::Plain("unexpected result of the root expression: " + std::string(KindName(*r)) +
                      "(" + Print(*r) + ")");
}

}  // namespace cobaltine
