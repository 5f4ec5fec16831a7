/*
 * Turns a condition tree back into text. String starts a Printer that visits each node by its kind
 * and appends to one shared string, recursing into the children of binary and grouped nodes, while
 * Quote and QuoteIdent supply the escaped texts and names.
 */
#include "cobaltine/conditions/ast.h"

namespace cobaltine {
namespace {

struct Printer {
  std::string& out;

  // Adds no parentheses for precedence: grouping shows only where the tree holds a ParenExpr.
  void operator()(const BinaryExpr& b) const {
    Print(*b.LHS);
    out += ' ';
    out += String(b.Op);
    out += ' ';
    Print(*b.RHS);
  }
  void operator()(const ParenExpr& p) const {
    out += '(';
    Print(*p.Expr);
    out += ')';
  }
  void operator()(const VarRef& v) const { out += QuoteIdent(v.Val); }
  void operator()(const StringLiteral& s) const { out += Quote(s.Val); }
  void operator()(const NumberLiteral& n) const { out += n.Val.Fixed3(); }
  void operator()(const BooleanLiteral& b) const { out += b.Val ? "true" : "false"; }
  // Elements are neither quoted nor separated by commas, so the texts red and green print as [red
  // green].
  void operator()(const SliceStringLiteral& s) const {
    out += '[';
    for (size_t i = 0; i < s.Val.size(); ++i) {
      if (i > 0) out += ' ';
      out += s.Val[i];
    }
    out += ']';
  }
  void operator()(const SliceNumberLiteral& s) const {
    out += '[';
    for (size_t i = 0; i < s.Val.size(); ++i) {
      if (i > 0) out += ' ';
      out += s.Val[i].Shortest();
    }
    out += ']';
  }
  void Print(const Expr& e) const { std::visit(*this, static_cast<const ExprVariant&>(e)); }
};

}  // namespace

std::string String(const Expr& e) {
  std::string out;
  Printer{out}.Print(e);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// One character outside the set quotes the whole name: a.b stays bare, while C1 is printed in
// quotes because digits are not in the set.
std::string QuoteIdent(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.')) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(s) : Quote(s);
}

}  // namespace cobaltine
