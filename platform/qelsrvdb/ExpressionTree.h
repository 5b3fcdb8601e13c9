// The parsed form of an expression: a tree of typed nodes.  Shared by the
// evaluator and by the query planner, which reads a filter's structure to
// find the index tags that can serve it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/qelsrvdb/Expression.h"

namespace qp::platform::qelsrvdb {

enum class NodeKind {
  Literal, Field, Deleted, RecNo, Not, And, Or, Compare, Contains, Add, Sub, Mul, Div, Neg,
  Concat, Upper, Lower, Trim, LTrim, AllTrim, Str, Val, Substr, Iif
};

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

}  // namespace qp::platform::qelsrvdb
