// The instance layout of the option and matcher classes: a payload set once by the constructor and
// never changed, so calls read it without a borrow flag, also while the interpreter lock is
// released (the call keeps the object referenced meanwhile).
#pragma once

#include "bindings/bridge.h"

#include <new>
#include <utility>

namespace vornalith {

template <class Payload>
struct FrozenObject {
  PyObject_HEAD Payload payload;
};

// Allocates an instance of `type` and moves the payload in. When allocation fails the payload
// stays with the caller, who releases it.
template <class Payload>
PyRef new_frozen_object(PyTypeObject* type, Payload payload) {
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) throw_python_error();
  new (&reinterpret_cast<FrozenObject<Payload>*>(raw)->payload) Payload(std::move(payload));
  return PyRef::owned(raw);
}

template <class Payload>
const Payload& frozen_payload(PyObject* self) {
  return reinterpret_cast<const FrozenObject<Payload>*>(self)->payload;
}

}  // namespace vornalith
