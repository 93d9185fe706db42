#pragma once

#include <memory>

#include "platform/apimachinery/meta.h"

namespace platform::apimachinery {

// What a scheme knows of an API object: it can copy itself and tells its kind.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  virtual ObjectKind& GetObjectKind() = 0;
  virtual const ObjectKind& GetObjectKind() const = 0;
};

// An object whose only metadata is its type metadata, and whose members are
// all values, so that its copy is its deep copy.
template <class Self>
struct TypedObject : Object, TypeMeta {
  std::unique_ptr<Object> DeepCopyObject() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
  ObjectKind& GetObjectKind() override { return *this; }
  const ObjectKind& GetObjectKind() const override { return *this; }
};

}  // namespace platform::apimachinery
