// The dBASE expression language of the table engine: query filters, tag
// keys and tag filters.
//
// An expression is parsed once against a table's field list into a small
// tree whose every node has a static type (character, numeric, logical)
// and, for character values, a width (what a tag key needs to lay out its
// fixed-size keys).  Evaluation reads the current record through
// RecordView.  Parsing never throws: a malformed expression or one whose
// types do not agree yields no tree and an error text.
//
// Supported: field names (any letter case), character literals in '...'
// (a doubled '' stands for one quote), "..." and [...], numeric literals,
// .T. and .F., the comparisons = == <> # != < > <= >= and $ (contained
// in), + and - (numbers; + also joins text), * and /, .AND. .OR. .NOT. !
// and parentheses; functions DELETED() RECNO() UPPER() LOWER() TRIM()
// RTRIM() LTRIM() ALLTRIM() STR() VAL() SUBSTR() LEFT() IIF().
// Character comparison pads the shorter side with blanks, so '=' is an
// exact comparison once trailing blanks are ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qp::platform::qelsrvdb {

struct FieldDesc {
  std::string name;  // upper-case
  char type = 'C';
  int offset = 0;  // within the record, after the deletion byte
  int len = 0;
  int dec = 0;
};

enum class ValueType { Char, Num, Logical };

struct Value {
  ValueType type = ValueType::Logical;
  std::string text;
  double num = 0;
  bool logical = false;
};

// What evaluation needs from the current record.
class RecordView {
 public:
  virtual ~RecordView() = default;
  virtual std::string_view fieldText(int index) = 0;  // raw stored text
  virtual std::string memoText(int index) = 0;
  virtual bool deleted() = 0;
  virtual long recNo() = 0;
};

struct ExprNode;

class Expression {
 public:
  // Parses text against fields; on failure returns null and sets error.
  static std::unique_ptr<Expression> parse(std::string_view text,
                                           const std::vector<FieldDesc>& fields,
                                           std::string* error = nullptr);
  ~Expression();

  ValueType type() const;
  // Width of a character result (for tag keys).
  int width() const;
  Value evaluate(RecordView& record) const;
  // Logical result (false for a non-logical expression).
  bool isTrue(RecordView& record) const;
  const std::string& text() const { return text_; }
  // The parsed tree (see ExpressionTree.h).
  const ExprNode& root() const { return *root_; }

 private:
  Expression() = default;
  std::unique_ptr<ExprNode> root_;
  std::string text_;
};

// Numeric field text to a number: blanks and junk read as 0.
double parseNumber(std::string_view text);
// Compares two character values with the shorter padded by blanks.
int compareText(std::string_view a, std::string_view b);

}  // namespace qp::platform::qelsrvdb
