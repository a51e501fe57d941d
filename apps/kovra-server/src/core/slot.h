// A shared handle to a service of a higher layer, held by the state without naming its type.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kovra {

// The service a slot holds, named by the layer that defines it:
//   template <> struct SlotContent<PresenceSlot> { using type = PresenceRegistry; };
// beside the service's definition, so that every file that sees the service can use the slot.
template <typename Key>
struct SlotContent;

// A shared handle whose pointee type is given by SlotContent<Key>. It holds the object as a
// shared_ptr<void> and gives it back as its own type: the one cast is here, done when the slot is
// read. Copying costs what copying a shared_ptr costs.
template <typename Key>
class Slot {
 public:
  Slot() = default;
  Slot(std::nullptr_t) {}
  template <typename T>
  Slot(std::shared_ptr<T> object) : object_(std::move(object)) {
    static_assert(std::is_same_v<T, typename SlotContent<Key>::type>, "the slot holds another type");
  }

  auto* get() const noexcept { return static_cast<typename SlotContent<Key>::type*>(object_.get()); }
  auto* operator->() const noexcept { return get(); }
  auto& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // The object as a shared_ptr of its type, sharing ownership with the slot.
  template <typename T>
  operator std::shared_ptr<T>() const {
    static_assert(std::is_same_v<std::remove_const_t<T>, typename SlotContent<Key>::type>,
                  "the slot holds another type");
    return std::static_pointer_cast<T>(object_);
  }

 private:
  std::shared_ptr<void> object_;
};

}  // namespace kovra
