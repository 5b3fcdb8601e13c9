// Mail rules: reading a mailbox's rules with their criteria, and carrying
// out the actions of those that fire.
#include "store/MailRules.h"

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ErrorLog.h"
#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "platform/AsciiText.h"
#include "platform/ProgramLaunch.h"
#include "store/OpenTables.h"
#include "store/RuleCriteria.h"
#include "store/StoreColumns.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "store/TVMsg.h"

namespace qp {
namespace {

constexpr const char* kRulesLog = "ISP";

struct TMailRule {
  std::string name, action, par1, par2, par3;
  std::vector<TRuleCriterion> criteria;
};

// The owner key of the mailbox address: its numeric ID as text, or empty
// when no live mailbox has that address.
std::string RuleOwnerKey(TOpenTables& tables, const std::string& address) {
  TStoreTable& direc = tables.Get(kDirecTable);
  direc.SelectTag(kTagUserId);
  // The tag's key is the lower-cased address: the mailbox is found in
  // whatever letter case the address came, as StoreMessage finds it.
  if (!direc.Seek(UserIdSeekKey(address))) return {};
  return std::to_string(direc.Integer(col::direc::kId));
}

// The criteria of the owner's rules, read in one walk and given to the
// rule of exactly their name (letter case and all, after trimming); a
// criterion of a name that only begins like a rule's, or of no rule, is
// left out, and so is one marked deleted.
void ReadCriteria(TOpenTables& tables, const std::string& owner, std::vector<TMailRule>& rules) {
  using namespace col::crit;
  // Rules of one name share its criteria.
  std::map<std::string, std::vector<TMailRule*>> byName;
  for (TMailRule& rule : rules) byName[rule.name].push_back(&rule);
  TStoreTable& table = tables.Get(kRuleCriteriaTable);
  table.Query(RulesQuery(owner));
  for (bool on = table.First(); on; on = table.Next()) {
    if (table.IsDeleted()) continue;
    auto named = byName.find(table.Text(kName));
    if (named == byName.end()) continue;
    const TRuleCriterion criterion{table.Text(kObject), table.Text(kAttrib), table.Text(kCriteria)};
    for (TMailRule* rule : named->second) rule->criteria.push_back(criterion);
  }
}

std::vector<TMailRule> ReadRules(TOpenTables& tables, const std::string& owner) {
  using namespace col::rule;
  TStoreTable& table = tables.Get(kRulesTable);
  table.SelectTag(kTagRuleOrder);
  table.Query(RulesQuery(owner));
  std::vector<TMailRule> rules;
  for (bool on = table.First(); on; on = table.Next()) {
    if (table.IsDeleted()) continue;
    rules.push_back({table.Text(kName), table.Text(kAction), table.Text(kActPar1),
                     table.Text(kActPar2), table.Text(kActPar3), {}});
  }
  if (!rules.empty()) ReadCriteria(tables, owner, rules);
  return rules;
}

// The rules of the mailbox of address (none when there is no such live
// mailbox), read once for as long as the tables they come from are
// unchanged.
std::shared_ptr<const std::vector<TMailRule>> RulesOf(TOpenTables& tables, const std::string& address) {
  const platform::TChangeStamp stamp = tables.Stamp({kDirecTable, kRulesTable, kRuleCriteriaTable});
  const std::string key = "rules of " + UserIdSeekKey(address);
  if (auto kept = tables.Kept(key, stamp)) return std::static_pointer_cast<const std::vector<TMailRule>>(kept);
  auto rules = std::make_shared<std::vector<TMailRule>>();
  const std::string owner = RuleOwnerKey(tables, address);
  if (!owner.empty()) *rules = ReadRules(tables, owner);
  tables.Keep(key, stamp, rules);
  return rules;
}

// A rule without criteria fires for every message; otherwise one holding
// criterion is enough.
bool Fires(const TMailRule& rule, const TTVMsg& message, int dayOfWeek) {
  if (rule.criteria.empty()) return true;
  bool fires = false;
  for (const TRuleCriterion& criterion : rule.criteria)
    fires = CriterionMatches(criterion, message, dayOfWeek) || fires;
  return fires;
}

bool IsLiveMailbox(TOpenTables& tables, const std::string& address) {
  TStoreTable& direc = tables.Get(kDirecTable);
  direc.Query(SmtpRecipientQuery(address));
  return direc.First();
}

// "Route to:" stores the message for another mailbox; one that is not a
// live local mailbox would leave the message stored for nobody, so the
// message stays with the mailbox it came for.
void RouteTo(TTVMsg& message, TOpenTables& tables, const TMailRule& rule) {
  if (IsLiveMailbox(tables, rule.par1)) {
    message.TOID = rule.par1;
    return;
  }
  WriteLog(kRulesLog, "Rule \"" + rule.name + "\" of " + message.TOID + ": \"" + rule.par1 +
                          "\" is no local mailbox, the message stays with " + message.TOID);
}

// "Launch program": the program itself, with ACTPAR2 split into words the
// way a command line is (blanks apart, double quotes around a word with
// blanks), in the folder ACTPAR3.  No shell is involved.
void Launch(const TTVMsg& message, const TMailRule& rule) {
  std::vector<std::string> arguments;
  SplitWords(rule.par2, arguments);
  const int error = LaunchProgram(rule.par1, arguments, rule.par3);
  if (error == 0) return;
  WriteLog(kRulesLog, "Rule \"" + rule.name + "\" of " + message.TOID + " can not start \"" +
                          rule.par1 + "\": " + std::strerror(error));
}

std::string* FolderOf(TTVMsg& message, const std::string& action) {
  static constexpr const char* kFolderActions[] = {
      "Assign to folder:", "Assign to a second folder:", "Assign to a third folder:",
      "Assign to a fourth folder:", "Assign to a fifth folder:"};
  std::string* folders[] = {&message.FOLDER1, &message.FOLDER2, &message.FOLDER3,
                            &message.FOLDER4, &message.FOLDER5};
  for (int i = 0; i < 5; ++i)
    if (AsciiIEquals(action, kFolderActions[i])) return folders[i];
  return nullptr;
}

void Act(TTVMsg& message, TOpenTables& tables, const TMailRule& rule) {
  const std::string& action = rule.action;
  if (std::string* folder = FolderOf(message, action)) {
    *folder = rule.par1;
    message.STATUS = rule.par2 == "1" ? 2 : 0;
  } else if (AsciiIEquals(action, "Route to:")) {
    RouteTo(message, tables, rule);
  } else if (AsciiIEquals(action, "Do not show as Just In")) {
    if (message.STATUS == 0) message.STATUS = 2;
  } else if (AsciiIEquals(action, "Do not create alert")) {
    message.SetAlert(false);
  } else if (AsciiIEquals(action, "Delete")) {
    message.SetDeleteMark(true);
  } else if (AsciiIEquals(action, "Launch program")) {
    Launch(message, rule);
  }
  // "Print" and unknown actions do nothing.
}

int Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return DayOfWeekIndex(local);
}

}  // namespace

void ApplyMailRules(TTVMsg& message) { ApplyMailRules(message, Today()); }

void ApplyMailRules(TTVMsg& message, TOpenTables& tables) {
  ApplyMailRules(message, Today(), tables);
}

void ApplyMailRules(TTVMsg& message, int dayOfWeek) {
  TOpenTables tables(GetDataPath());
  ApplyMailRules(message, dayOfWeek, tables);
}

void ApplyMailRules(TTVMsg& message, int dayOfWeek, TOpenTables& tables) {
  std::shared_ptr<const std::vector<TMailRule>> rules;
  try {
    rules = RulesOf(tables, message.TOID);
  } catch (const EStoreError& e) {
    // Tables that cannot be read apply no rule; the message is stored as
    // it came.
    LogCaught(kLogISP, "Mail rules of " + message.TOID);
    return;
  }
  for (const TMailRule& rule : *rules) {
    if (!Fires(rule, message, dayOfWeek)) continue;
    try {
      Act(message, tables, rule);
    } catch (const EStoreError& e) {
      LogCaught(kLogISP, "Mail rule \"" + rule.name + "\" of " + message.TOID);
    }
  }
}

}  // namespace qp
