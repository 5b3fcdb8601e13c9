// The test of one mail rule criterion against a message about to be
// stored.
//
// CRITERIA names the comparison, OBJECT what is compared and ATTRIB the
// text.  Keywords are compared exactly; an unknown comparison or an object
// a comparison does not know never matches.  "starts with" tests for
// containment (the rules editor's meaning), and "To:" and "CC:" both test
// the addresses the message was originally sent to.
#pragma once

#include <string>

namespace qp {

class TTVMsg;

struct TRuleCriterion {
  std::string object;
  std::string attrib;
  std::string criteria;
};

// True when criterion holds for message; dayOfWeek is today's day number,
// 0 for Sunday to 6 for Saturday.
bool CriterionMatches(const TRuleCriterion& criterion, const TTVMsg& message, int dayOfWeek);

}  // namespace qp
