// Owners and their components: who hears of a component joining and
// leaving (the owner's components and, recursively, theirs, never the
// component itself), the order of the newcomer's own look round and the
// others' notifications, the depth-first search, moves between owners, and
// lifetimes in either order without a dangling owner or component; and
// the notice one component asks for when another goes away, in an owner
// or not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/core/QkBaseComponent.h"

namespace qp::comm {
namespace {

// A component that writes what it hears into a shared journal.
class Listener : public TQkBaseComponent {
 public:
  Listener(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), journal_(journal) {}
  const std::string& name() const { return name_; }

  void Notification(TQkBaseComponent& component, TOperation operation) override {
    // A leaving component is only compared, never used: find its name by address.
    journal_.push_back(name_ + (operation == TOperation::opInsert ? " +" : " -") +
                       nameOf(component));
  }

  static std::string nameOf(TQkBaseComponent& component) {
    for (Listener* known : all()) {
      if (static_cast<TQkBaseComponent*>(known) == &component) return known->name_;
    }
    return "?";
  }
  static std::vector<Listener*>& all() {
    static std::vector<Listener*> list;
    return list;
  }

 protected:
  void Inserted(TQkComponentOwner&) override { journal_.push_back(name_ + " inserted"); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
};

class ComponentOwnerTest : public ::testing::Test {
 protected:
  Listener& make(const std::string& name) {
    made_.push_back(std::make_unique<Listener>(name, journal));
    Listener::all().push_back(made_.back().get());
    return *made_.back();
  }
  void TearDown() override { Listener::all().clear(); }

  // The form holds a and b, b holds inner; c is made but not placed.
  void placeTree() {
    form.InsertComponent(a);
    form.InsertComponent(b);
    b.InsertComponent(inner);
  }

  std::vector<std::string> journal;
  std::vector<std::unique_ptr<Listener>> made_;
  TQkComponentOwner form;
  Listener& a = make("a");
  Listener& b = make("b");
  Listener& inner = make("inner");
  Listener& c = make("c");
};

TEST_F(ComponentOwnerTest, JoiningAndLeavingReachTheOwnersComponentsAndTheirs) {
  placeTree();
  journal.clear();
  form.InsertComponent(c);
  EXPECT_EQ(journal, (std::vector<std::string>{"c inserted", "a +c", "b +c", "inner +c"}));
  journal.clear();
  form.RemoveComponent(a);
  EXPECT_EQ(journal, (std::vector<std::string>{"b -a", "inner -a", "c -a"}));
  EXPECT_EQ(a.Owner(), nullptr);
  EXPECT_EQ(form.Components(), (std::vector<TQkBaseComponent*>{&b, &c}));
}

TEST_F(ComponentOwnerTest, SearchGoesDepthFirstInOrder) {
  placeTree();
  form.InsertComponent(c);
  std::vector<std::string> visited;
  auto visit = [&](const char* wanted) {
    visited.clear();
    return form.FindComponent([&](TQkBaseComponent& x) {
      visited.push_back(Listener::nameOf(x));
      return visited.back() == wanted;
    });
  };
  EXPECT_EQ(visit("inner"), &inner);
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "inner"}));
  EXPECT_EQ(visit("none"), nullptr);
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "inner", "c"}));
}

TEST_F(ComponentOwnerTest, AComponentMovesAndLeavesItsOwnerWhenDestroyed) {
  TQkComponentOwner second;
  form.InsertComponent(a);
  second.InsertComponent(b);
  auto moving = std::make_unique<Listener>("moving", journal);
  Listener::all().push_back(moving.get());
  form.InsertComponent(*moving);
  journal.clear();
  second.InsertComponent(*moving);
  EXPECT_EQ(journal, (std::vector<std::string>{"a -moving", "moving inserted", "b +moving"}));
  EXPECT_EQ(moving->Owner(), &second);
  journal.clear();
  std::erase(Listener::all(), moving.get());
  moving.reset();
  EXPECT_EQ(journal, (std::vector<std::string>{"b -?"}));
  EXPECT_EQ(second.Components(), (std::vector<TQkBaseComponent*>{&b}));
}

TEST_F(ComponentOwnerTest, AnOwnerThatGoesFirstLeavesItsComponentsFree) {
  {
    TQkComponentOwner owner;
    owner.InsertComponent(c);
  }
  EXPECT_EQ(c.Owner(), nullptr);
  made_.clear();  // destroying it touches no freed owner
}

// A listener l asks to hear when w goes away; then both are destroyed.
struct FreeCase {
  const char* name;
  bool sameOwner;
  int asks;            // how often l asks
  bool takenBack;      // l takes it back before the end
  bool listenerFirst;  // l is destroyed before w
  std::vector<std::string> heard;
};

class FreeNotificationTest : public ::testing::TestWithParam<FreeCase> {
 protected:
  void TearDown() override { Listener::all().clear(); }
};

TEST_P(FreeNotificationTest, HeardOnceWhateverTheOwnersAndNothingLeftBehind) {
  const FreeCase& c = GetParam();
  std::vector<std::string> journal;
  TQkComponentOwner form;
  auto l = std::make_unique<Listener>("l", journal);
  auto w = std::make_unique<Listener>("w", journal);
  if (c.sameOwner) {
    form.InsertComponent(*l);
    form.InsertComponent(*w);
  }
  for (int i = 0; i < c.asks; ++i) l->FreeNotification(*w);
  if (c.takenBack) l->RemoveFreeNotification(*w);
  journal.clear();
  // Neither is in the name list (a leaving one is only compared); the one
  // that stays must not reach the other afterwards, nor the other it.
  std::unique_ptr<Listener>& first = c.listenerFirst ? l : w;
  std::unique_ptr<Listener>& second = c.listenerFirst ? w : l;
  first.reset();
  second.reset();
  EXPECT_EQ(journal, c.heard);
}

void PrintTo(const FreeCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeNotificationTest,
    ::testing::Values(
        FreeCase{"NoOwner", false, 1, false, false, {"l -?"}},
        FreeCase{"AskedTwice", false, 2, false, false, {"l -?"}},
        FreeCase{"TakenBack", false, 1, true, false, {}},
        FreeCase{"ListenerGoesFirst", false, 1, false, true, {}},
        // In a common owner it hears as a neighbour as well.
        FreeCase{"CommonOwner", true, 1, false, false, {"l -?", "l -?"}},
        FreeCase{"CommonOwnerListenerFirst", true, 1, false, true, {"w -?"}}),
    [](const ::testing::TestParamInfo<FreeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp::comm
