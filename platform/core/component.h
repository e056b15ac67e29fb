#pragma once
// Components: objects with an owner that frees them, a name, a loading state and
// notifications of inserted and freed components. A form or data module is a function that
// creates its components with itself as owner while loading, then ends loading (BeginLoading /
// EndLoading, or TDataModule::Load), which runs each component's Loaded in creation order.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/set.h"

namespace korvel::platform {

enum class TComponentStateFlag { csLoading, csDestroying };
using TComponentState = TSet<TComponentStateFlag>;
inline constexpr auto csLoading = TComponentStateFlag::csLoading;
inline constexpr auto csDestroying = TComponentStateFlag::csDestroying;

enum class TOperation { opInsert, opRemove };
inline constexpr auto opInsert = TOperation::opInsert;
inline constexpr auto opRemove = TOperation::opRemove;

class TComponent {
public:
  //! Registers with owner (which then frees this component). A component created while its
  //! owner is loading starts in the loading state. Use Create<T> so that the owner's
  //! components are told of the insertion once the new component is whole.
  explicit TComponent(TComponent* owner = nullptr);
  //! Frees the owned components (last created first) and tells every component that refers
  //! to this one (free notification) and the owner's components (opRemove).
  //! Prefer Free(): a component whose most-derived destructor has begun can no longer run its
  //! own overrides (a dataset cannot close through its derived class any more).
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  //! Runs BeforeDestruction (with the object still whole), then deletes it.
  void Free();

  TComponent* Owner() const { return Owner_; }
  const std::string& Name() const { return Name_; }
  //! Renames; names among one owner's components must be unique (case-insensitive), else
  //! EDatabaseError "A component named %s already exists".
  virtual void SetName(const std::string& name);

  int ComponentCount() const { return static_cast<int>(Components_.size()); }
  //! REQUIRES: 0 <= index < ComponentCount(). In creation order.
  TComponent* Components(int index) const { return Components_[static_cast<std::size_t>(index)]; }
  //! The owned component of that name (case-insensitive), or null.
  TComponent* FindComponent(const std::string& name) const;

  //! Takes ownership of component (removing it from its old owner); tells this component's
  //! components (opInsert).
  void InsertComponent(TComponent* component);
  //! Gives up ownership of component without freeing it; tells the rest (opRemove).
  void RemoveComponent(TComponent* component);

  TComponentState ComponentState() const { return State_; }
  bool IsLoading() const { return State_.Contains(csLoading); }
  bool IsDestroying() const { return State_.Contains(csDestroying); }

  //! Asks to be told (Notification(other, opRemove)) when other is freed, and other to be
  //! told when this is freed.
  void FreeNotification(TComponent* other);
  //! Undoes FreeNotification.
  void RemoveFreeNotification(TComponent* other);

  //! Puts this component into the loading state (settings that would act are remembered).
  void SetLoading();
  //! The loaded notification: ends the loading state. Overrides apply what was remembered,
  //! after calling this base.
  virtual void Loaded();

  //! Sends the opInsert notification for a component that is now whole (Create<T> does it).
  void AfterConstruction();

protected:
  //! Told of components inserted into or removed from the owner, and of freed components
  //! this one asked about. The base forwards to the owned components.
  virtual void Notification(TComponent* component, TOperation operation);
  //! Runs while the object is whole, before any destructor: marks it destroying and lets
  //! derived classes release what needs their overrides (a dataset closes). Overrides call
  //! the base last.
  virtual void BeforeDestruction();
  //! Marks this component and its components as being destroyed (idempotent).
  void Destroying();

private:
  void SendRemoveNotifications();
  void DestroyComponents();

  TComponent* Owner_ = nullptr;
  std::string Name_;
  TComponentState State_;
  std::vector<TComponent*> Components_;
  std::vector<TComponent*> FreeNotifies_;
  bool Notified_ = false;
};

//! Creates a component owned by owner and tells the owner's components of it.
template <class T, class... Args>
T* Create(TComponent* owner, Args&&... args) {
  T* component = new T(owner, std::forward<Args>(args)...);
  component->AfterConstruction();
  return component;
}

//! Frees a component through TComponent::Free (for components without an owner).
struct TComponentDeleter {
  void operator()(TComponent* component) const { component->Free(); }
};
template <class T>
using TComponentPtr = std::unique_ptr<T, TComponentDeleter>;

template <class T, class... Args>
TComponentPtr<T> MakeComponent(Args&&... args) {
  TComponentPtr<T> component(new T(nullptr, std::forward<Args>(args)...));
  component->AfterConstruction();
  return component;
}

//! Puts root into the loading state; components then created with it as owner start loading.
void BeginLoading(TComponent& root);
//! Runs Loaded on each of root's components still loading, in creation order, then on root.
//! The first exception propagates (the form failed to load).
void EndLoading(TComponent& root);

}  // namespace korvel::platform
