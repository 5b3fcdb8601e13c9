// The base of every component of the serial, modem and fax subsystem.  It
// carries the published version text and the "being loaded from a stored
// form" state, during which CheckErrorCode stays silent so that stored
// settings that the hardware refuses do not stop the loading.
//
// Components may be placed in an owner (the form or module that holds
// them, or another component).  The owner lists them without owning them:
// whoever made a component destroys it, and a destroyed component leaves
// its owner by itself.  Every component of an owner, and recursively the
// components they own, hears when another one joins or leaves
// (Notification), so that links between components are made when a
// component arrives and undone before it is gone.  A component joins once
// it is fully made (InsertComponent after construction), since a C++
// constructor cannot yet answer as the derived class.
//
// Apart from owners, a component may ask to hear when one other component
// goes away (FreeNotification): a link to a component of another owner, or
// of none, is undone the same way.  Both sides keep the pairing, so that
// whichever goes first takes it out of the other.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qp::comm {

class TQkBaseComponent;

enum class TOperation { opInsert, opRemove };

class TQkComponentOwner {
 public:
  TQkComponentOwner() = default;
  virtual ~TQkComponentOwner();
  TQkComponentOwner(const TQkComponentOwner&) = delete;
  TQkComponentOwner& operator=(const TQkComponentOwner&) = delete;

  // Places a component made to the end in this owner (taking it from its
  // previous owner): it looks round among its new neighbours (Inserted),
  // then the others hear of it.
  void InsertComponent(TQkBaseComponent& component);
  // Takes it out; the others hear of it.
  void RemoveComponent(TQkBaseComponent& component);
  const std::vector<TQkBaseComponent*>& Components() const { return components_; }

  // The first component, in order and depth first through the components
  // they own, for which pick holds; null when none does.
  TQkBaseComponent* FindComponent(const std::function<bool(TQkBaseComponent&)>& pick) const;

 private:
  // Tells every component of this owner, and those they own, except the
  // one concerned.
  void NotifyAll(TQkBaseComponent& component, TOperation operation);

  std::vector<TQkBaseComponent*> components_;
};

class TQkBaseComponent : public TQkComponentOwner {
 public:
  TQkBaseComponent() = default;
  ~TQkBaseComponent() override;

  // Always "v2.52"; a written value is accepted and ignored.
  std::string QkVersion() const { return "v2.52"; }
  void SetQkVersion(const std::string& /*value*/) {}

  // True while the component is being loaded from a stored form.
  bool Loading() const { return loading_; }
  void SetLoading(bool loading) { loading_ = loading; }

  TQkComponentOwner* Owner() const { return owner_; }

  // Another component of the owner joined or is leaving, or one this
  // component asked about is leaving (a leaving one may be partly
  // destroyed already unless its class says otherwise: compare its
  // address, do not use it).
  virtual void Notification(TQkBaseComponent& /*component*/, TOperation /*operation*/) {}

  // This component hears (opRemove) when component goes away; asking twice
  // is asking once.
  void FreeNotification(TQkBaseComponent& component);
  // This component no longer hears of component going away.
  void RemoveFreeNotification(TQkBaseComponent& component);

 protected:
  // This component was just placed in owner.
  virtual void Inserted(TQkComponentOwner& /*owner*/) {}
  // Tells those that asked and the owner's components that this component
  // goes away, and leaves its owner.  A class whose destructor takes down
  // what its listeners hold calls it first thing, while the component is
  // still whole; ~TQkBaseComponent calls it for the others.  Only the first
  // call counts.
  void AnnounceDestruction();

 private:
  friend class TQkComponentOwner;

  bool loading_ = false;
  bool leaving_ = false;
  TQkComponentOwner* owner_ = nullptr;
  std::vector<TQkBaseComponent*> listeners_;  // told when this one goes
  std::vector<TQkBaseComponent*> watched_;    // this one is told when they go
};

}  // namespace qp::comm
