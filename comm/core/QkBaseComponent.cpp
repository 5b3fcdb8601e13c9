// Owners and their components (see QkBaseComponent.h).
#include "comm/core/QkBaseComponent.h"

#include <algorithm>

namespace qp::comm {

TQkComponentOwner::~TQkComponentOwner() {
  for (TQkBaseComponent* component : components_) component->owner_ = nullptr;
}

void TQkComponentOwner::InsertComponent(TQkBaseComponent& component) {
  if (component.owner_ == this) return;
  if (component.owner_ != nullptr) component.owner_->RemoveComponent(component);
  components_.push_back(&component);
  component.owner_ = this;
  component.Inserted(*this);
  NotifyAll(component, TOperation::opInsert);
}

void TQkComponentOwner::RemoveComponent(TQkBaseComponent& component) {
  if (component.owner_ != this) return;
  std::erase(components_, &component);
  component.owner_ = nullptr;
  NotifyAll(component, TOperation::opRemove);
}

TQkBaseComponent* TQkComponentOwner::FindComponent(
    const std::function<bool(TQkBaseComponent&)>& pick) const {
  for (TQkBaseComponent* component : components_) {
    if (pick(*component)) return component;
    if (TQkBaseComponent* inner = component->FindComponent(pick)) return inner;
  }
  return nullptr;
}

void TQkComponentOwner::NotifyAll(TQkBaseComponent& component, TOperation operation) {
  // A listener may change the list (take a component out): go through a
  // copy and skip what is no longer in the list.
  const std::vector<TQkBaseComponent*> listeners = components_;
  for (TQkBaseComponent* listener : listeners) {
    if (listener == &component || std::ranges::find(components_, listener) == components_.end())
      continue;
    listener->Notification(component, operation);
    listener->NotifyAll(component, operation);
  }
}

TQkBaseComponent::~TQkBaseComponent() { AnnounceDestruction(); }

void TQkBaseComponent::FreeNotification(TQkBaseComponent& component) {
  // One that is going already would leave an entry behind.
  if (&component == this || component.leaving_ || leaving_) return;
  if (std::ranges::find(component.listeners_, this) != component.listeners_.end()) return;
  component.listeners_.push_back(this);
  watched_.push_back(&component);
}

void TQkBaseComponent::RemoveFreeNotification(TQkBaseComponent& component) {
  std::erase(component.listeners_, this);
  std::erase(watched_, &component);
}

void TQkBaseComponent::AnnounceDestruction() {
  if (leaving_) return;
  leaving_ = true;
  for (TQkBaseComponent* watched : watched_) std::erase(watched->listeners_, this);
  watched_.clear();
  // Each pairing is undone before its listener hears, so a listener may
  // take itself out (or another one) without finding an entry twice.
  while (!listeners_.empty()) {
    TQkBaseComponent* listener = listeners_.front();
    listeners_.erase(listeners_.begin());
    std::erase(listener->watched_, this);
    listener->Notification(*this, TOperation::opRemove);
  }
  if (owner_ != nullptr) owner_->RemoveComponent(*this);
}

}  // namespace qp::comm
