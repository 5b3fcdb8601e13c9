// Choosing an index tag to serve a filtered walk.
//
// A tag can serve a query when every record the query accepts is in a
// known part of the tag: the entries of one key (an equality term of the
// query on the tag's key expression) or the whole tag (a tag whose FOR
// filter the query implies).  The part is a superset of the answer; the
// walk still tests each candidate against the whole query, so a tag only
// ever saves reading records, never changes the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qelsrvdb/EngineTypes.h"

namespace qp::platform::qelsrvdb {

struct TagPlan {
  TAG4* tag = nullptr;
  bool wholeTag = false;  // every entry; else the entries of key
  std::string key;        // the tag's fixed-size key
  bool filtered = false;  // the tag has a FOR filter (a smaller part)
};

// The tags that can serve query on the table, the likely smallest first.
// Only the selected tag may serve when one is selected.
std::vector<TagPlan> planTags(DATA4* data, const Expression& query);

// The candidate records of the best plan for query in walk order (record
// order without a selected tag, else the tag's order): 1 with *tagName
// set, 0 when no tag can serve, negative on an index error that a rebuild
// did not mend.
int chooseCandidates(DATA4* data, const Expression& query, std::vector<uint32_t>* records,
                     std::string* tagName);

}  // namespace qp::platform::qelsrvdb
