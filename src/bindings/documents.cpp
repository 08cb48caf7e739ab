#include "bindings/documents.h"

#include "util/utf8.h"

#include <cstdio>

namespace vornalith {

Document Document::from_str(PyRef str, const char* utf8, size_t len) {
  Document d;
  d.object_ = std::move(str);
  d.data_ = reinterpret_cast<const uint8_t*>(utf8);
  d.len_ = len;
  d.is_str_ = true;
  return d;
}

Document Document::from_bytes(PyRef bytes) {
  Document d;
  d.data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  d.len_ = uint64_t(PyBytes_GET_SIZE(bytes.get()));
  d.object_ = std::move(bytes);
  return d;
}

Document Document::from_copy(std::shared_ptr<const std::string> copy) {
  Document d;
  d.data_ = reinterpret_cast<const uint8_t*>(copy->data());  // never null, also when empty
  d.len_ = copy->size();
  d.copy_ = std::move(copy);
  return d;
}

namespace {

// Whether the object is a path given as a str the file-system encoding can encode; every error
// met on the way only means "no".
bool is_str_path(PyObject* obj) {
  PyRef path = PyRef::owned(PyOS_FSPath(obj));
  bool yes = false;
  if (path && PyUnicode_Check(path.get())) {
    yes = static_cast<bool>(PyRef::owned(PyUnicode_EncodeFSDefault(path.get())));
  }
  PyErr_Clear();
  return yes;
}

}  // namespace

Document extract_document(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (utf8 != nullptr) return Document::from_str(PyRef::borrowed(obj), utf8, size_t(len));
    PyErr_Clear();  // a lone surrogate: refused below like any other object
  } else if (PyBytes_Check(obj)) {
    return Document::from_bytes(PyRef::borrowed(obj));
  } else if (PyByteArray_Check(obj)) {
    return Document::from_copy(std::make_shared<const std::string>(
        PyByteArray_AS_STRING(obj), size_t(PyByteArray_GET_SIZE(obj))));
  }
  PyRef type_text = PyRef::checked(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  const char* type_utf8 = PyUnicode_AsUTF8(type_text.get());
  if (type_utf8 == nullptr) throw_python_error();
  std::string message = std::string("expected str or bytes, got ") + type_utf8;
  if (is_str_path(obj)) message += "; to encode files, use encode_files";
  raise(PyExc_TypeError, message);
}

// ---- UTF-8 ----------------------------------------------------------------------------------

namespace {

// The quoted form for an internal-failure text: quotes and backslashes escaped, tab, carriage
// return, line feed and NUL as \t \r \n \0, other control characters as \u{..}.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = uint8_t(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        // C1 controls are U+0080..U+009F, encoded 0xC2 0x80..0x9F.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
          const unsigned cp = c1 ? uint8_t(text[++i]) : c;
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out += char(c);
        }
      }
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::string_view> check_document_utf8(const uint8_t* data, size_t len) {
  const char* text = reinterpret_cast<const char*>(data);
  if (valid_utf8(data, len)) return std::string_view(text, len);
  const Utf8Stop stop = first_utf8_error(data, len);
  if (stop.valid) {
    internal_failure("simdjson rejected UTF-8 that std accepts: " +
                     debug_quoted(std::string_view(text, len)));
  }
  std::string why = stop.error_len == 0
                        ? "incomplete utf-8 byte sequence from index " + std::to_string(stop.index)
                        : "invalid utf-8 sequence of " + std::to_string(stop.error_len) +
                              " bytes from index " + std::to_string(stop.index);
  return ErrorReport("invalid UTF-8 in document: " + why);
}

}  // namespace vornalith
