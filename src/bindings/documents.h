// Documents: the text arguments of the encoding entry points as plain byte spans.
//
// extract_document turns one str, bytes or bytearray into a Document, which keeps the bytes alive
// (the str's cached UTF-8 form, the bytes object itself, or a private copy of a bytearray) and
// offers them as a DocumentView that native code reads without touching Python.
// check_document_utf8 validates the bytes of a document that did not come from a str.
#pragma once

#include "bindings/bridge.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "batch/mod.h"
#include "util/error.h"

namespace vornalith {

class Document {
 public:
  // The str form: the UTF-8 form the interpreter caches inside the str, valid for its lifetime.
  static Document from_str(PyRef str, const char* utf8, size_t len);
  // The bytes form over a bytes object's own buffer.
  static Document from_bytes(PyRef bytes);
  // The bytes form over a private copy (bytearrays, which may change after conversion).
  static Document from_copy(std::shared_ptr<const std::string> copy);

  DocumentView view() const { return {data_, len_}; }
  // str form, or bytes form (bytes and bytearray documents share it).
  bool is_str() const { return is_str_; }

 private:
  Document() = default;

  PyRef object_;                             // the str or bytes object viewed
  std::shared_ptr<const std::string> copy_;  // or the private copy
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  bool is_str_ = false;
};

// A str (with a UTF-8 form), bytes or bytearray, subclasses included. Anything else is the
// TypeError "expected str or bytes, got <type>", with "; to encode files, use encode_files" added
// when the object is a str path.
Document extract_document(PyObject* obj);

// The bytes as text when they are valid UTF-8; otherwise an error report whose message is the
// ValueError text "invalid UTF-8 in document: ..." naming the first ill-formed sequence. Touches
// no Python object.
Result<std::string_view> check_document_utf8(const uint8_t* data, size_t len);

}  // namespace vornalith
