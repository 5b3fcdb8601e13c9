// Choosing an index tag to serve a filtered walk (see TagChoice.h).
#include "platform/qelsrvdb/TagChoice.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform/qelsrvdb/ExpressionTree.h"

namespace qp::platform::qelsrvdb {

namespace {

bool sameValue(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case ValueType::Char: return a.text == b.text;
    case ValueType::Num: return a.num == b.num;
    case ValueType::Logical: return a.logical == b.logical;
  }
  return false;
}

// Two trees that compute the same thing the same way.
bool sameTree(const ExprNode& a, const ExprNode& b) {
  if (a.kind != b.kind || a.type != b.type || a.field != b.field || a.op != b.op ||
      a.strLen != b.strLen || a.strDec != b.strDec || a.subStart != b.subStart ||
      a.subLen != b.subLen || a.args.size() != b.args.size())
    return false;
  if (a.kind == NodeKind::Literal && !sameValue(a.literal, b.literal)) return false;
  for (size_t i = 0; i < a.args.size(); ++i) {
    if (!sameTree(*a.args[i], *b.args[i])) return false;
  }
  return true;
}

// The terms of an .AND. chain (a single term is a chain of one).
void andTerms(const ExprNode& n, std::vector<const ExprNode*>* out) {
  if (n.kind == NodeKind::And) {
    andTerms(*n.args[0], out);
    andTerms(*n.args[1], out);
    return;
  }
  out->push_back(&n);
}

bool literalOf(const ExprNode& n, Value* v) {
  if (n.kind == NodeKind::Literal) {
    *v = n.literal;
    return true;
  }
  if (n.kind == NodeKind::Neg && n.args[0]->kind == NodeKind::Literal) {
    *v = n.args[0]->literal;
    v->num = -v->num;
    return true;
  }
  return false;
}

// A comparison "expression op literal" (either way round).
bool comparisonParts(const ExprNode& term, const char* op, const ExprNode** expr, Value* literal) {
  if (term.kind != NodeKind::Compare || term.op != op) return false;
  if (literalOf(*term.args[1], literal)) {
    *expr = term.args[0].get();
    return true;
  }
  if (literalOf(*term.args[0], literal)) {
    *expr = term.args[1].get();
    return true;
  }
  return false;
}

// Equal under the comparison the query makes ('=' on text ignores
// trailing blanks).
bool compareEqual(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  if (a.type == ValueType::Char) return compareText(a.text, b.text) == 0;
  return sameValue(a, b);
}

// True when a record passing the query term q surely passes the tag
// filter term t.
bool implies(const ExprNode& q, const ExprNode& t) {
  if (sameTree(q, t)) return true;
  const ExprNode* qe = nullptr;
  Value qv;
  if (!comparisonParts(q, "=", &qe, &qv)) return false;
  const ExprNode* te = nullptr;
  Value tv;
  if (comparisonParts(t, "=", &te, &tv)) return sameTree(*qe, *te) && compareEqual(qv, tv);
  const bool negated = t.kind == NodeKind::Not && comparisonParts(*t.args[0], "=", &te, &tv);
  if (negated || comparisonParts(t, "<>", &te, &tv))
    return sameTree(*qe, *te) && qv.type == tv.type && !compareEqual(qv, tv);
  return false;
}

bool filterImplied(const TAG4& tag, const std::vector<const ExprNode*>& queryTerms) {
  if (!tag.filter) return true;
  std::vector<const ExprNode*> filterTerms;
  andTerms(tag.filter->root(), &filterTerms);
  for (const ExprNode* t : filterTerms) {
    bool found = false;
    for (const ExprNode* q : queryTerms) found = found || implies(*q, *t);
    if (!found) return false;
  }
  return true;
}

enum class Fold { None, Upper, Lower };

// The expression under one UPPER() or LOWER().
const ExprNode& unfold(const ExprNode& n, Fold* fold) {
  *fold = n.kind == NodeKind::Upper ? Fold::Upper : n.kind == NodeKind::Lower ? Fold::Lower : Fold::None;
  return *fold == Fold::None ? n : *n.args[0];
}

unsigned char applyFold(Fold f, unsigned char c) {
  if (f == Fold::Upper) return static_cast<unsigned char>(std::toupper(c));
  if (f == Fold::Lower) return static_cast<unsigned char>(std::tolower(c));
  return c;
}

// A key folded by tagFold can be found from a value folded by queryFold:
// tagFold(queryFold(c)) is tagFold(c) for every byte.
bool foldsCompose(Fold tagFold, Fold queryFold) {
  if (tagFold == Fold::None) return queryFold == Fold::None;
  if (queryFold == Fold::None || queryFold == tagFold) return true;
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (applyFold(tagFold, applyFold(queryFold, b)) != applyFold(tagFold, b)) return false;
  }
  return true;
}

// The key of the tag's entries that every record passing the equality
// term has; false when the term says nothing about the tag's key.
bool equalityKey(TAG4& tag, const ExprNode& term, std::string* key) {
  const ExprNode* side = nullptr;
  Value literal;
  if (!comparisonParts(term, "=", &side, &literal)) return false;
  const ExprNode& tagKey = tag.key->root();
  if (tag.keyType == 'N') {
    if (literal.type != ValueType::Num || !sameTree(*side, tagKey)) return false;
    *key = encodeNumberKey(literal.num);
    return true;
  }
  if (literal.type != ValueType::Char || tagKey.type != ValueType::Char) return false;
  Fold queryFold = Fold::None, tagFold = Fold::None;
  const ExprNode& queryCore = unfold(*side, &queryFold);
  const ExprNode& tagCore = unfold(tagKey, &tagFold);
  if (!sameTree(queryCore, tagCore) || !foldsCompose(tagFold, queryFold)) return false;
  std::string text = literal.text;
  for (char& c : text) c = static_cast<char>(applyFold(tagFold, static_cast<unsigned char>(c)));
  // A literal longer than the key is cut as the record's key value is: the
  // entries of that key still hold every match.
  bool tooLong = false;
  *key = tagKeyOfText(&tag, text, &tooLong);
  return true;
}

// The candidate records of the plan in tag order, read under the shared
// lock: 0 done, 1 when there are more than limit, negative on an error.  A
// damaged index is rebuilt once and the scan repeated.
int scanPlan(DATA4* d, const TagPlan& plan, std::vector<uint32_t>* out, size_t limit) {
  const size_t keyLen = static_cast<size_t>(plan.tag->keyLen);
  const std::string from = plan.wholeTag ? std::string(keyLen + 4, '\0') : entryOf(plan.key, 0);
  for (int attempt = 0;; ++attempt) {
    TableLock lock(d, LockKind::Shared);
    if (int rc = prepareIndexRead(d, lock); rc < 0) return rc;
    const uint32_t count = tableRecordCount(d);
    bool over = false, bad = false;
    out->clear();
    Found f = d->index.scan(plan.tag->slot, from, false, [&](std::string_view entry) {
      if (!plan.wholeTag && entry.compare(0, keyLen, plan.key) != 0) return false;
      const uint32_t recNo = entryRecNo(entry);
      if (recNo < 1 || recNo > count) {
        bad = true;  // an entry naming no record: a damaged index
        return false;
      }
      if (out->size() >= limit) {
        over = true;
        return false;
      }
      out->push_back(recNo);
      return true;
    });
    if (f != Found::Error && !bad) return over ? 1 : 0;
    if (attempt > 0) return e4tag;
    lock.acquire(LockKind::Exclusive);
    if (int rc = rebuildDamagedIndex(d); rc < 0) return rc;
  }
}

}  // namespace

std::vector<TagPlan> planTags(DATA4* d, const Expression& query) {
  std::vector<const ExprNode*> terms;
  andTerms(query.root(), &terms);
  std::vector<TagPlan> keyed, whole;
  for (auto& t : d->tags) {
    if (t->unique || !t->key) continue;
    if (d->selected && d->selected != t.get()) continue;
    if (!filterImplied(*t, terms)) continue;
    TagPlan plan;
    plan.tag = t.get();
    plan.filtered = t->filter != nullptr;
    bool found = false;
    for (const ExprNode* term : terms) found = found || equalityKey(*t, *term, &plan.key);
    if (found) {
      keyed.push_back(plan);
    } else if (plan.filtered) {
      plan.wholeTag = true;
      whole.push_back(plan);
    }
  }
  // Filtered tags hold fewer records: they go first among their kind.
  std::stable_partition(keyed.begin(), keyed.end(), [](const TagPlan& p) { return p.filtered; });
  keyed.insert(keyed.end(), whole.begin(), whole.end());
  return keyed;
}

int chooseCandidates(DATA4* d, const Expression& query, std::vector<uint32_t>* records,
                     std::string* tagName) {
  if (!d->hasIndex) return 0;
  bool chosen = false;
  std::vector<uint32_t> candidates;
  for (const TagPlan& plan : planTags(d, query)) {
    // A later plan replaces the chosen one only with fewer candidates.
    const size_t limit = chosen ? records->size() : std::numeric_limits<size_t>::max();
    int rc = scanPlan(d, plan, &candidates, limit);
    if (rc < 0) return rc;
    if (rc == 1) continue;
    records->swap(candidates);
    *tagName = plan.tag->name;
    chosen = true;
    if (records->empty()) break;
  }
  if (!chosen) return 0;
  if (!d->selected) std::sort(records->begin(), records->end());
  return 1;
}

}  // namespace qp::platform::qelsrvdb
