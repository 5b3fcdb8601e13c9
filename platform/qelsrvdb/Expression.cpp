// Parser and evaluator of the dBASE expression language (see Expression.h).
// A hand-written recursive-descent parser over a small lexer; every error
// is reported through the error text, never by throwing or aborting.
#include "platform/qelsrvdb/Expression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/AsciiText.h"

namespace qp::platform::qelsrvdb {

namespace {

// Op tokens carry their canonical operator text in Token::text. Bad marks a character, dotted word
// or unterminated literal the lexer cannot read; the parser reports it as "bad token".
enum class Tok { End, Ident, Number, String, LParen, RParen, Comma, Op, And, Or, Not, True, False, Bad };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier (upper-case), string value, operator
  double number = 0;
};

// Produces one token per next() call, on demand, from a view of the expression text, so that text
// must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // Leading blanks are skipped, and end of input yields a default Token of kind End. Otherwise the
  // first character picks the token class.
  Token next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    Token t;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    // A dot followed by a digit starts a number such as ".5". Any other dot opens a dotted word
    // such as .AND. or .T.
    if (c == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))
      return number();
    if (std::isdigit(static_cast<unsigned char>(c))) return number();
    if (c == '.') return dotWord();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      while (pos_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
        ++pos_;
      t.kind = Tok::Ident;
      // Identifiers are upper-cased, so field and function names match case-blindly against
      // upper-case names.
      t.text = AsciiUpper(s_.substr(start, pos_ - start));
      return t;
    }
    if (c == '\'' || c == '"' || c == '[') return literal(c);
    // The single character is consumed here and the switch only decides what it means; a
    // two-character operator consumes its second character itself.
    ++pos_;
    switch (c) {
      case '(': t.kind = Tok::LParen; return t;
      case ')': t.kind = Tok::RParen; return t;
      case ',': t.kind = Tok::Comma; return t;
      // Both "=" and "==" produce the same "=" operator.
      case '=':
        t.kind = Tok::Op;
        t.text = "=";
        if (peekChar('=')) ++pos_;
        return t;
      case '<':
        t.kind = Tok::Op;
        t.text = "<";
        if (peekChar('>')) { ++pos_; t.text = "<>"; }
        else if (peekChar('=')) { ++pos_; t.text = "<="; }
        return t;
      case '>':
        t.kind = Tok::Op;
        t.text = ">";
        if (peekChar('=')) { ++pos_; t.text = ">="; }
        return t;
      // A lone '!' is the same as .NOT., while "!=" is the same as "<>".
      case '!':
        if (peekChar('=')) {
          ++pos_;
          t.kind = Tok::Op;
          t.text = "<>";
          return t;
        }
        t.kind = Tok::Not;
        return t;
      case '#':
        t.kind = Tok::Op;
        t.text = "<>";
        return t;
      // '$' is the "contained in" operator. No sign is attached to numbers here: the parser
      // handles unary minus and plus.
      case '$': case '+': case '-': case '*': case '/':
        t.kind = Tok::Op;
        t.text = std::string(1, c);
        return t;
      default:
        t.kind = Tok::Bad;
        return t;
    }
  }

 private:
  bool peekChar(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  Token number() {
    size_t start = pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    // A dot belongs to the number only when a digit follows ("0.AND." is 0).
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    Token t;
    t.kind = Tok::Number;
    std::string digits(s_.substr(start, pos_ - start));
    // The digits are copied into a std::string because strtod needs a NUL-terminated buffer. The
    // text holds only digits and at most one dot, so for example ".5" reads as 0.5.
    t.number = std::strtod(digits.c_str(), nullptr);
    return t;
  }

  // Reads the word between the current dot and the next one. For ".and." the word is "AND" and
  // pos_ ends just past the closing dot.
  Token dotWord() {
    size_t end = s_.find('.', pos_ + 1);
    Token t;
    // At most five characters may lie between the dots; ".AND." gives end - pos_ == 4. With no
    // closing dot, or a longer gap, the result is Bad and pos_ does not move.
    if (end == std::string_view::npos || end - pos_ > 6) {
      t.kind = Tok::Bad;
      return t;
    }
    std::string word = AsciiUpper(s_.substr(pos_ + 1, end - pos_ - 1));
    // The word is consumed even when it turns out unknown, so the Bad token below does not re-read
    // it.
    pos_ = end + 1;
    if (word == "AND") t.kind = Tok::And;
    else if (word == "OR") t.kind = Tok::Or;
    else if (word == "NOT") t.kind = Tok::Not;
    else if (word == "T" || word == "Y") t.kind = Tok::True;
    else if (word == "F" || word == "N") t.kind = Tok::False;
    else t.kind = Tok::Bad;
    return t;
  }

  Token literal(char open) {
    // '[' closes with ']', and each quote closes with itself. Only single quotes support doubling,
    // and there are no other escapes, so "a'b" and [it's] keep their inner quote as plain text.
    char close = open == '[' ? ']' : open;
    ++pos_;
    Token t;
    t.kind = Tok::String;
    while (true) {
      if (pos_ >= s_.size()) {
        t.kind = Tok::Bad;  // unterminated literal
        return t;
      }
      char c = s_[pos_++];
      if (c == close) {
        // Inside single quotes a doubled quote stands for one quote.
        if (open == '\'' && pos_ < s_.size() && s_[pos_] == '\'') {
          t.text.push_back('\'');
          ++pos_;
          continue;
        }
        return t;
      }
      t.text.push_back(c);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

enum class NodeKind {
  Literal, Field, Deleted, RecNo, Not, And, Or, Compare, Contains, Add, Sub, Mul, Div, Neg,
  Concat, Upper, Lower, Trim, LTrim, AllTrim, Str, Val, Substr, Iif
};

// width matters only for character values. field indexes the FieldDesc list used at parse time.
// strLen and strDec are used only by Str. subStart is 1-based and subLen -1 means "to the end".
// args holds the children in source order.
struct ExprNode {
  NodeKind kind = NodeKind::Literal;
  ValueType type = ValueType::Logical;
  int width = 0;
  Value literal;
  int field = -1;
  char fieldType = 'C';
  std::string op;  // comparison operator
  int strLen = 10, strDec = 0;
  int subStart = 1, subLen = -1;
  std::vector<std::unique_ptr<ExprNode>> args;
};

namespace {

using NodePtr = std::unique_ptr<ExprNode>;

// One method per precedence level, from loosest to tightest: or, and, not, comparison, additive,
// multiplicative, unary, primary. tok_ is the single lookahead token and advance() consumes it.
// Every method returns null on failure after recording the message through fail().
class Parser {
 public:
  // Reads the first token so that tok_ is valid before any parse method runs. fields_ is held by
  // reference, so the vector must outlive the parser.
  Parser(std::string_view text, const std::vector<FieldDesc>& fields)
      : lex_(text), fields_(fields) {
    advance();
  }

  NodePtr parseAll() {
    NodePtr n = orExpr();
    if (!n) return nullptr;
    // A complete expression must use up all input. For example, "A = B = C" parses "A = B" and
    // then stops here at the second "=".
    if (tok_.kind != Tok::End) return fail("unexpected text after the expression");
    return n;
  }

  // Holds only the first failure message; later calls to fail() keep it.
  std::string error;

 private:
  void advance() { tok_ = lex_.next(); }

  // Returns null so that callers can write "return fail(...)" and unwind with the first recorded
  // reason.
  NodePtr fail(const char* why) {
    if (error.empty()) error = why;
    return nullptr;
  }

  // Every node is counted in made_, which is the count tooLong() checks.
  NodePtr make(NodeKind kind, ValueType type, int width = 0) {
    ++made_;
    auto n = std::make_unique<ExprNode>();
    n->kind = kind;
    n->type = type;
    n->width = width;
    return n;
  }

  // Bounds the nesting so that hostile input cannot exhaust the stack.
  struct DepthGuard {
    // Increments on entry and decrements on every exit path. Callers check depth_ right after
    // constructing the guard.
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };
  // Only orExpr, notExpr and unary take guards, and each parenthesis level passes through all
  // three. So about 66 nested parentheses reach this limit.
  static constexpr int kMaxDepth = 200;
  // Bounds the length of operator chains ("a .AND. b .AND. c ..."): their
  // trees grow one level per operator, and evaluating or freeing a tree
  // walks it recursively.
  static constexpr int kMaxNodes = 4000;
  // Checked only before each chain operator, so the count can pass kMaxNodes by the nodes of one
  // operand before parsing stops.
  bool tooLong() { return made_ > kMaxNodes; }

  // Chains are left-associative: "a .OR. b .OR. c" becomes Or(Or(a, b), c). The same holds for
  // .AND., + - and * /.
  NodePtr orExpr() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return fail("expression nested too deeply");
    NodePtr left = andExpr();
    while (left && tok_.kind == Tok::Or) {
      if (tooLong()) return fail("expression too long");
      advance();
      NodePtr right = andExpr();
      if (!right) return nullptr;
      // A null here means a type error whose message was already recorded; the loop condition then
      // ends the chain and null is returned.
      left = binaryLogical(NodeKind::Or, std::move(left), std::move(right));
    }
    return left;
  }

  NodePtr andExpr() {
    NodePtr left = notExpr();
    while (left && tok_.kind == Tok::And) {
      if (tooLong()) return fail("expression too long");
      advance();
      NodePtr right = notExpr();
      if (!right) return nullptr;
      left = binaryLogical(NodeKind::And, std::move(left), std::move(right));
    }
    return left;
  }

  NodePtr binaryLogical(NodeKind kind, NodePtr a, NodePtr b) {
    // Both operands already exist here, so only their static types are checked.
    if (!a || !b) return nullptr;
    if (a->type != ValueType::Logical || b->type != ValueType::Logical)
      return fail(".AND./.OR. need logical operands");
    NodePtr n = make(kind, ValueType::Logical);
    n->args.push_back(std::move(a));
    n->args.push_back(std::move(b));
    return n;
  }

  // ".NOT. .NOT. x" recurses once per .NOT., which is why this level also takes a depth guard.
  NodePtr notExpr() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return fail("expression nested too deeply");
    if (tok_.kind == Tok::Not) {
      advance();
      NodePtr a = notExpr();
      if (!a) return nullptr;
      if (a->type != ValueType::Logical) return fail(".NOT. needs a logical operand");
      NodePtr n = make(NodeKind::Not, ValueType::Logical);
      n->args.push_back(std::move(a));
      return n;
    }
    return comparison();
  }

  // At most one comparison per operand pair: the operator is non-associative. If no comparison
  // operator follows, the additive result is returned unchanged.
  NodePtr comparison() {
    NodePtr left = additive();
    if (!left) return nullptr;
    if (tok_.kind != Tok::Op) return left;
    const std::string op = tok_.text;
    if (op != "=" && op != "<>" && op != "<" && op != ">" && op != "<=" && op != ">=" && op != "$")
      return left;
    advance();
    NodePtr right = additive();
    if (!right) return nullptr;
    // Both sides must share one static type, which lets eval pick the comparison from the left
    // value's type alone.
    if (left->type != right->type) return fail("comparison of different types");
    // "'AB' $ NAME" is true when the text AB occurs anywhere inside NAME. Both operands must be
    // character.
    if (op == "$") {
      if (left->type != ValueType::Char) return fail("$ needs character operands");
      NodePtr n = make(NodeKind::Contains, ValueType::Logical);
      n->args.push_back(std::move(left));
      n->args.push_back(std::move(right));
      return n;
    }
    // Logical values support only "=" and "<>", because eval maps them to 0 (equal) or 1
    // (different) with no ordering.
    if (left->type == ValueType::Logical && op != "=" && op != "<>")
      return fail("logical values compare only for equality");
    NodePtr n = make(NodeKind::Compare, ValueType::Logical);
    n->op = op;
    n->args.push_back(std::move(left));
    n->args.push_back(std::move(right));
    return n;
  }

  NodePtr additive() {
    NodePtr left = multiplicative();
    while (left && tok_.kind == Tok::Op && (tok_.text == "+" || tok_.text == "-")) {
      if (tooLong()) return fail("expression too long");
      const bool plus = tok_.text == "+";
      advance();
      NodePtr right = multiplicative();
      if (!right) return nullptr;
      // Numbers give Add or Sub, and character "+" gives Concat. Concat's width is the sum of both
      // widths; for example, fields of width 10 and 5 give 15. Character "-" is rejected.
      if (left->type != right->type) return fail("+/- of different types");
      NodePtr n;
      if (left->type == ValueType::Num) {
        n = make(plus ? NodeKind::Add : NodeKind::Sub, ValueType::Num);
      } else if (left->type == ValueType::Char && plus) {
        n = make(NodeKind::Concat, ValueType::Char, left->width + right->width);
      } else {
        return fail("+/- not defined for these operands");
      }
      n->args.push_back(std::move(left));
      n->args.push_back(std::move(right));
      left = std::move(n);
    }
    return left;
  }

  NodePtr multiplicative() {
    NodePtr left = unary();
    while (left && tok_.kind == Tok::Op && (tok_.text == "*" || tok_.text == "/")) {
      if (tooLong()) return fail("expression too long");
      const bool times = tok_.text == "*";
      advance();
      NodePtr right = unary();
      if (!right) return nullptr;
      // Only numbers multiply or divide; logical and character operands are rejected.
      if (left->type != ValueType::Num || right->type != ValueType::Num)
        return fail("* and / need numbers");
      NodePtr n = make(times ? NodeKind::Mul : NodeKind::Div, ValueType::Num);
      n->args.push_back(std::move(left));
      n->args.push_back(std::move(right));
      left = std::move(n);
    }
    return left;
  }

  // A unary plus returns its operand with no new node. "--x" builds Neg(Neg(x)).
  NodePtr unary() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return fail("expression nested too deeply");
    if (tok_.kind == Tok::Op && (tok_.text == "-" || tok_.text == "+")) {
      const bool minus = tok_.text == "-";
      advance();
      NodePtr a = unary();
      if (!a) return nullptr;
      if (a->type != ValueType::Num) return fail("sign before a non-number");
      if (!minus) return a;
      NodePtr n = make(NodeKind::Neg, ValueType::Num);
      n->args.push_back(std::move(a));
      return n;
    }
    return primary();
  }

  NodePtr primary() {
    switch (tok_.kind) {
      case Tok::Number: {
        NodePtr n = make(NodeKind::Literal, ValueType::Num);
        n->literal.type = ValueType::Num;
        n->literal.num = tok_.number;
        advance();
        return n;
      }
      case Tok::String: {
        // A character literal's width is its length after quote doubling is resolved, so 'it''s'
        // has width 4.
        NodePtr n = make(NodeKind::Literal, ValueType::Char, static_cast<int>(tok_.text.size()));
        n->literal.type = ValueType::Char;
        n->literal.text = tok_.text;
        advance();
        return n;
      }
      case Tok::True:
      case Tok::False: {
        NodePtr n = make(NodeKind::Literal, ValueType::Logical);
        n->literal.type = ValueType::Logical;
        n->literal.logical = tok_.kind == Tok::True;
        advance();
        return n;
      }
      // Parentheses add no node; the inner tree is returned as it stands, and its type and width
      // pass through.
      case Tok::LParen: {
        advance();
        NodePtr n = orExpr();
        if (!n) return nullptr;
        if (tok_.kind != Tok::RParen) return fail("missing )");
        advance();
        return n;
      }
      case Tok::Ident: {
        std::string name = tok_.text;
        advance();
        // An identifier directly followed by '(' is always a function call, even when a field has
        // that name.
        if (tok_.kind == Tok::LParen) return function(name);
        return fieldRef(name);
      }
      case Tok::Bad:
        return fail("bad token");
      default:
        return fail("value expected");
    }
  }

  // The upper-cased identifier is compared exactly with each stored name, and the first match
  // wins. N and F fields are numeric and every other type reads as character. Memo width is fixed
  // at 10, while other fields use their stored length.
  NodePtr fieldRef(const std::string& name) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != name) continue;
      const FieldDesc& f = fields_[i];
      NodePtr n;
      if (f.type == 'N' || f.type == 'F') n = make(NodeKind::Field, ValueType::Num);
      else n = make(NodeKind::Field, ValueType::Char, f.type == 'M' ? 10 : f.len);
      n->field = static_cast<int>(i);
      n->fieldType = f.type;
      return n;
    }
    return fail("unknown field");
  }

  // The caller guarantees that tok_ is the '('. "()" yields no arguments. Each argument is a full
  // orExpr, so "f(a,)" fails with "value expected".
  bool parseArgs(std::vector<NodePtr>& args) {
    advance();  // (
    if (tok_.kind == Tok::RParen) {
      advance();
      return true;
    }
    while (true) {
      NodePtr a = orExpr();
      if (!a) return false;
      args.push_back(std::move(a));
      if (tok_.kind == Tok::Comma) {
        advance();
        continue;
      }
      if (tok_.kind != Tok::RParen) {
        fail("missing ) after arguments");
        return false;
      }
      advance();
      return true;
    }
  }

  // Accepts only a bare numeric literal from 0 to 4096. The fraction is dropped, so 4.9 gives 4.
  // "-1" is rejected because it parses as a Neg node rather than a literal.
  static bool literalInt(const NodePtr& n, int* out) {
    if (n->kind != NodeKind::Literal || n->type != ValueType::Num) return false;
    if (n->literal.num < 0 || n->literal.num > 4096) return false;
    *out = static_cast<int>(n->literal.num);
    return true;
  }

  NodePtr function(const std::string& name) {
    std::vector<NodePtr> args;
    // All arguments are parsed and type-checked before the name is looked up, so an argument error
    // is reported even for an unknown function.
    if (!parseArgs(args)) return nullptr;
    // want lists the expected types, and optional says how many trailing ones may be omitted. For
    // example, want (Num, Num, Num) with optional 2 accepts one to three numeric arguments, and
    // rejects four.
    auto argTypes = [&](std::initializer_list<ValueType> want, size_t optional = 0) {
      if (args.size() > want.size() || args.size() + optional < want.size()) return false;
      size_t i = 0;
      for (ValueType t : want) {
        if (i >= args.size()) break;
        if (args[i]->type != t) return false;
        ++i;
      }
      return true;
    };
    NodePtr n;
    if (name == "DELETED") {
      if (!args.empty()) return fail("DELETED() takes no argument");
      n = make(NodeKind::Deleted, ValueType::Logical);
    } else if (name == "RECNO") {
      if (!args.empty()) return fail("RECNO() takes no argument");
      n = make(NodeKind::RecNo, ValueType::Num);
    } else if (name == "UPPER" || name == "LOWER" || name == "TRIM" || name == "RTRIM" ||
               name == "LTRIM" || name == "ALLTRIM") {
      if (!argTypes({ValueType::Char})) return fail("function needs one character argument");
      NodeKind k = name == "UPPER"   ? NodeKind::Upper
                   : name == "LOWER" ? NodeKind::Lower
                   : name == "LTRIM" ? NodeKind::LTrim
                   : name == "ALLTRIM" ? NodeKind::AllTrim
                                       : NodeKind::Trim;
      // TRIM and RTRIM both become Trim. Trimming only shortens the text, so the argument's width
      // is kept as the upper bound.
      n = make(k, ValueType::Char, args[0]->width);
    } else if (name == "STR") {
      // Accepts STR(n), STR(n, len) or STR(n, len, dec). The defaults of 10 and 0 come from
      // ExprNode. Both len and dec must be bare literals, and len must be 1 to 254.
      if (!argTypes({ValueType::Num, ValueType::Num, ValueType::Num}, 2))
        return fail("STR() needs numbers");
      n = make(NodeKind::Str, ValueType::Char);
      if (args.size() > 1 && !literalInt(args[1], &n->strLen)) return fail("STR() length");
      if (args.size() > 2 && !literalInt(args[2], &n->strDec)) return fail("STR() decimals");
      if (n->strLen < 1 || n->strLen > 254) return fail("STR() length");
      n->width = n->strLen;
    } else if (name == "VAL") {
      if (!argTypes({ValueType::Char})) return fail("VAL() needs a character argument");
      n = make(NodeKind::Val, ValueType::Num);
    } else if (name == "SUBSTR" || name == "LEFT") {
      const bool left = name == "LEFT";
      // LEFT takes exactly a string and a length, while SUBSTR takes a string, a start and an
      // optional length.
      if (left ? !argTypes({ValueType::Char, ValueType::Num})
               : !argTypes({ValueType::Char, ValueType::Num, ValueType::Num}, 1))
        return fail("SUBSTR()/LEFT() arguments");
      n = make(NodeKind::Substr, ValueType::Char);
      if (left) {
        n->subStart = 1;
        if (!literalInt(args[1], &n->subLen)) return fail("LEFT() length");
        // Once the literal lengths are stored in the node, only the string argument stays as a
        // child; eval reads args[0] alone.
        args.pop_back();
      } else {
        if (!literalInt(args[1], &n->subStart) || n->subStart < 1) return fail("SUBSTR() start");
        if (args.size() > 2 && !literalInt(args[2], &n->subLen)) return fail("SUBSTR() length");
        args.resize(1);
      }
      // For a width-10 field, SUBSTR(X, 4, 5) gives avail 7 and width 5, and SUBSTR(X, 4) gives
      // width 7. A start past the width gives width 0.
      int avail = std::max(0, args[0]->width - n->subStart + 1);
      n->width = n->subLen < 0 ? avail : std::min(avail, n->subLen);
    } else if (name == "IIF") {
      if (args.size() != 3 || args[0]->type != ValueType::Logical || args[1]->type != args[2]->type)
        return fail("IIF() arguments");
      // IIF takes the type of its branches and the wider of their two widths, because either
      // branch may be returned.
      n = make(NodeKind::Iif, args[1]->type, std::max(args[1]->width, args[2]->width));
    } else {
      return fail("unknown function");
    }
    n->args = std::move(args);
    return n;
  }

  Lexer lex_;
  Token tok_;
  const std::vector<FieldDesc>& fields_;
  int depth_ = 0;
  int made_ = 0;
};

// Strips trailing blanks and NUL bytes; trimLeft below strips leading blanks only.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Right-aligns v in len characters with dec decimals. For example, STR(3.14159, 6, 2) gives "
// 3.14".
std::string formatStr(double v, int len, int dec) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%*.*f", len, dec, v);
  // When the text needs more than len characters, the result is len asterisks; for example, 12345
  // with len 3 gives "***".
  if (n < 0 || n > len) return std::string(static_cast<size_t>(len), '*');
  return std::string(buf, static_cast<size_t>(n));
}

Value eval(const ExprNode& n, RecordView& rec);

// Reads only the logical member, which is correct because the parser lets logical operators take
// only logical children.
bool evalLogical(const ExprNode& n, RecordView& rec) { return eval(n, rec).logical; }

Value logicalValue(bool b) {
  Value v;
  v.type = ValueType::Logical;
  v.logical = b;
  return v;
}

Value numValue(double d) {
  Value v;
  v.type = ValueType::Num;
  v.num = d;
  return v;
}

Value charValue(std::string s) {
  Value v;
  v.type = ValueType::Char;
  v.text = std::move(s);
  return v;
}

// Walks the tree recursively, returning a fresh Value for each node. Static types were settled at
// parse time, so no case re-checks them.
Value eval(const ExprNode& n, RecordView& rec) {
  switch (n.kind) {
    case NodeKind::Literal:
      return n.literal;
    case NodeKind::Field: {
      if (n.fieldType == 'M') return charValue(rec.memoText(n.field));
      std::string_view raw = rec.fieldText(n.field);
      // Numeric fields go through parseNumber, so a blank or unreadable field reads as 0.
      if (n.type == ValueType::Num) return numValue(parseNumber(raw));
      return charValue(std::string(raw));
    }
    case NodeKind::Deleted:
      return logicalValue(rec.deleted());
    case NodeKind::RecNo:
      return numValue(static_cast<double>(rec.recNo()));
    case NodeKind::Not:
      return logicalValue(!evalLogical(*n.args[0], rec));
    case NodeKind::And:
      // The built-in && and || short-circuit, so the right operand of .AND. and .OR. is evaluated
      // only when it can change the result.
      return logicalValue(evalLogical(*n.args[0], rec) && evalLogical(*n.args[1], rec));
    case NodeKind::Or:
      return logicalValue(evalLogical(*n.args[0], rec) || evalLogical(*n.args[1], rec));
    case NodeKind::Compare: {
      Value a = eval(*n.args[0], rec);
      Value b = eval(*n.args[1], rec);
      int c = 0;
      if (a.type == ValueType::Char) c = compareText(a.text, b.text);
      else if (a.type == ValueType::Num) c = a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
      else c = a.logical == b.logical ? 0 : 1;
      const std::string& op = n.op;
      bool r = op == "="    ? c == 0
               : op == "<>" ? c != 0
               : op == "<"  ? c < 0
               : op == ">"  ? c > 0
               : op == "<=" ? c <= 0
                            : c >= 0;
      return logicalValue(r);
    }
    case NodeKind::Contains: {
      Value a = eval(*n.args[0], rec);
      Value b = eval(*n.args[1], rec);
      // The left text is searched for inside the right text. An empty left text is always found.
      return logicalValue(b.text.find(a.text) != std::string::npos);
    }
    case NodeKind::Add:
      return numValue(eval(*n.args[0], rec).num + eval(*n.args[1], rec).num);
    case NodeKind::Sub:
      return numValue(eval(*n.args[0], rec).num - eval(*n.args[1], rec).num);
    case NodeKind::Mul:
      return numValue(eval(*n.args[0], rec).num * eval(*n.args[1], rec).num);
    case NodeKind::Div: {
      double d = eval(*n.args[1], rec).num;
      // The divisor is evaluated first; when it is 0 the result is 0 and the dividend is never
      // evaluated.
      return numValue(d == 0 ? 0 : eval(*n.args[0], rec).num / d);
    }
    case NodeKind::Neg:
      return numValue(-eval(*n.args[0], rec).num);
    case NodeKind::Concat: {
      Value a = eval(*n.args[0], rec);
      a.text += eval(*n.args[1], rec).text;
      return a;
    }
    case NodeKind::Upper:
    case NodeKind::Lower: {
      Value a = eval(*n.args[0], rec);
      a.text = n.kind == NodeKind::Upper ? AsciiUpper(a.text) : AsciiLower(a.text);
      return a;
    }
    case NodeKind::Trim:
      return charValue(std::string(trimRight(eval(*n.args[0], rec).text)));
    case NodeKind::LTrim:
      return charValue(std::string(trimLeft(eval(*n.args[0], rec).text)));
    case NodeKind::AllTrim:
      return charValue(std::string(trimLeft(trimRight(eval(*n.args[0], rec).text))));
    case NodeKind::Str:
      return charValue(formatStr(eval(*n.args[0], rec).num, n.strLen, n.strDec));
    case NodeKind::Val:
      return numValue(parseNumber(eval(*n.args[0], rec).text));
    case NodeKind::Substr: {
      std::string s = eval(*n.args[0], rec).text;
      size_t start = static_cast<size_t>(n.subStart - 1);
      if (start >= s.size()) return charValue("");
      // The start is 1-based; a start past the end of the text gives "". The substr call caps the
      // length at what remains.
      return charValue(n.subLen < 0 ? s.substr(start) : s.substr(start, static_cast<size_t>(n.subLen)));
    }
    case NodeKind::Iif:
      // Only the chosen branch is evaluated.
      return evalLogical(*n.args[0], rec) ? eval(*n.args[1], rec) : eval(*n.args[2], rec);
  }
  return logicalValue(false);
}

}  // namespace

// Trims blanks (and trailing NULs), then reads the leading number; trailing junk is ignored. For
// example, " 12abc " gives 12, while "", "abc", "inf" and text of 64 or more characters give 0.
double parseNumber(std::string_view text) {
  char buf[64];
  text = trimLeft(trimRight(text));
  if (text.empty() || text.size() >= sizeof buf) return 0;
  // A copy into a NUL-terminated buffer is needed because the view need not be terminated, and
  // strtod reads until it stops.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char* end = nullptr;
  double v = std::strtod(buf, &end);
  if (end == buf || !std::isfinite(v)) return 0;
  return v;
}

// After a byte-wise tie on the common prefix, the longer side's remaining characters are compared
// with blanks. For example, "AB" vs "AB  " gives 0, "AB" vs "ABC" gives -1, and "ABC" vs "AB"
// gives 1.
int compareText(std::string_view a, std::string_view b) {
  size_t common = std::min(a.size(), b.size());
  int c = common ? std::memcmp(a.data(), b.data(), common) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  std::string_view rest = a.size() > b.size() ? a.substr(common) : b.substr(common);
  const int sign = a.size() > b.size() ? 1 : -1;
  for (char ch : rest) {
    unsigned char u = static_cast<unsigned char>(ch);
    // A leftover character above a blank makes the longer side greater, and one below a blank
    // (such as a control byte) makes it smaller.
    if (u != ' ') return u > ' ' ? sign : -sign;
  }
  return 0;
}

Expression::~Expression() = default;

std::unique_ptr<Expression> Expression::parse(std::string_view text,
                                              const std::vector<FieldDesc>& fields,
                                              std::string* error) {
  Parser p(text, fields);
  NodePtr root = p.parseAll();
  if (!root) {
    // On failure the first recorded parser message is copied, with a generic text if none was
    // recorded; error may be null.
    if (error) *error = p.error.empty() ? "malformed expression" : p.error;
    return nullptr;
  }
  // The constructor is private, so every Expression comes from here with a non-null root. That
  // lets type(), width() and the evaluation methods dereference root_ directly.
  std::unique_ptr<Expression> e(new Expression());
  e->root_ = std::move(root);
  e->text_ = std::string(text);
  return e;
}

ValueType Expression::type() const { return root_->type; }

int Expression::width() const { return root_->width; }

Value Expression::evaluate(RecordView& record) const { return eval(*root_, record); }

bool Expression::isTrue(RecordView& record) const {
  // A non-logical expression is never true, so a character or numeric filter selects nothing.
  if (root_->type != ValueType::Logical) return false;
  return evalLogical(*root_, record);
}

}  // namespace qp::platform::qelsrvdb
