/*
 * Keeps the ownership tree and the two-sided lists by which components learn that a partner is
 * going. Free runs BeforeDestruction while overrides still work; that step marks the component,
 * clears its partner list and takes it out of its owner, and then the destructor frees the
 * children. Notifications travel from a component down to its children. Loading is a flag:
 * BeginLoading sets it on the root, children created meanwhile start with it, and EndLoading runs
 * Loaded on them before the root.
 */
#include "platform/core/component.h"

#include <algorithm>

#include "platform/core/database_error.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {

TComponent::TComponent(TComponent* owner) : Owner_(owner) {
  if (Owner_) {
    Owner_->Components_.push_back(this);
    if (Owner_->IsLoading()) State_.Include(csLoading);
  }
}

// After Free the notifications have already gone out and Notified_ makes the call here a no-op. A
// plain delete or an object on the stack sends them from here.
TComponent::~TComponent() {
  State_.Include(csDestroying);
  SendRemoveNotifications();
  DestroyComponents();
}

void TComponent::Free() {
  // A child marked by its owner's Destroying has not sent its notifications yet, so the flag alone
  // must not skip its BeforeDestruction.
  if (!IsDestroying() || !Notified_) BeforeDestruction();
  delete this;
}

void TComponent::BeforeDestruction() {
  Destroying();
  SendRemoveNotifications();
}

void TComponent::Destroying() {
  State_.Include(csDestroying);
  for (TComponent* child : Components_) child->State_.Include(csDestroying);
}

void TComponent::SendRemoveNotifications() {
  if (Notified_) return;
  Notified_ = true;
  // Each partner forgets this component before it is told, so that a partner which frees
  // something in its notification never reaches back into this one.
  while (!FreeNotifies_.empty()) {
    TComponent* other = FreeNotifies_.back();
    FreeNotifies_.pop_back();
    auto& theirs = other->FreeNotifies_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, opRemove);
  }
  if (Owner_) Owner_->RemoveComponent(this);
}

// The loop ends because each Free takes the child out of Components_ through RemoveComponent.
void TComponent::DestroyComponents() {
  while (!Components_.empty()) Components_.back()->Free();
}

void TComponent::SetName(const std::string& name) {
  if (name == Name_) return;
  if (Owner_ && !name.empty()) {
    // Empty names are never compared, so many siblings may be unnamed. Skipping this component
    // lets "Query1" become "query1".
    for (TComponent* sibling : Owner_->Components_)
      if (sibling != this && SameText(sibling->Name_, name))
        RaiseDatabaseError("A component named %s already exists", name);
  }
  Name_ = name;
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : Components_)
    if (SameText(c->Name_, name)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  if (!component || component->Owner_ == this) return;
  if (component->Owner_) component->Owner_->RemoveComponent(component);
  Components_.push_back(component);
  component->Owner_ = this;
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  auto at = std::find(Components_.begin(), Components_.end(), component);
  // A component that is not in the list is ignored. The entry is erased before the notification,
  // so the removed component is not among the children told.
  if (at == Components_.end()) return;
  Components_.erase(at);
  component->Owner_ = nullptr;
  Notification(component, opRemove);
}

void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(FreeNotifies_.begin(), FreeNotifies_.end(), other) == FreeNotifies_.end())
    FreeNotifies_.push_back(other);
  if (std::find(other->FreeNotifies_.begin(), other->FreeNotifies_.end(), this) ==
      other->FreeNotifies_.end())
    other->FreeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  FreeNotifies_.erase(std::remove(FreeNotifies_.begin(), FreeNotifies_.end(), other), FreeNotifies_.end());
  auto& theirs = other->FreeNotifies_;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::SetLoading() { State_.Include(csLoading); }

void TComponent::Loaded() { State_.Exclude(csLoading); }

void TComponent::AfterConstruction() {
  if (Owner_) Owner_->Notification(this, opInsert);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  // This ends the free-notification tie on both sides, also when the component was only taken from
  // its owner and not freed.
  if (operation == opRemove) RemoveFreeNotification(component);
  // A copy: a component told of a removal may free or create components.
  std::vector<TComponent*> children = Components_;
  // The pointer is looked up in the live list before use, so a child freed by an earlier sibling's
  // handler is not touched.
  for (TComponent* child : children)
    if (std::find(Components_.begin(), Components_.end(), child) != Components_.end())
      child->Notification(component, operation);
}

void BeginLoading(TComponent& root) { root.SetLoading(); }

void EndLoading(TComponent& root) {
  // A component's Loaded may create or free others: each step looks at the list afresh.
  std::vector<TComponent*> done;
  for (int i = 0; i < root.ComponentCount(); ++i) {
    TComponent* c = root.Components(i);
    if (c->IsLoading() && std::find(done.begin(), done.end(), c) == done.end()) {
      done.push_back(c);
      c->Loaded();
    }
  }
  if (root.IsLoading()) root.Loaded();
}

}  // namespace korvel::platform
