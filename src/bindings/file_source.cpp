/*
 * Turns Python arguments into FileSourceSettings. The TextFileSource and JsonlFileSource
 * constructors convert their paths and their separator or field, and store the settings in a
 * counted object; repr and extract_file_source read that payload under a shared borrow.
 * convert_file_source accepts three forms in order: a file source object, a single path, or a
 * sequence of paths. Each failed attempt has its Python error cleared before the next form is
 * tried. When every form fails, it raises a TypeError naming the object that was refused.
 */
#include "bindings/file_source.h"

#include <climits>
#include <string>
#include <vector>

#include "load_tokenizer/json_reader.h"
#include "util/utf8.h"

namespace vornalith {

namespace {

using FileSourceObject = CountedObject<FileSourceSettings>;

// ---- Arguments ------------------------------------------------------------------------------

// One path: a str, or an os.PathLike whose __fspath__ gives a str.
std::string source_path(PyObject* item) {
  // A str goes straight to the path converter. Other objects go through PyOS_FSPath only when
  // their type, not the instance, has __fspath__.
  if (!PyUnicode_Check(item) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__fspath__")) {
    PyRef path = PyRef::checked(PyOS_FSPath(item));
    // A PathLike whose __fspath__ returns bytes is refused here, so only str paths reach the
    // converter.
    if (!PyUnicode_Check(path.get())) raise_downcast_error(path.get(), "str");
    return Converter<PathArg>::convert(path.get()).native;
  }
  return Converter<PathArg>::convert(item).native;
}

struct PathListArg {
  std::vector<std::string> paths;
};

constexpr const char* kStrIsNoPathList = "a str is not a list of paths";

// A byte taken from an integer item of a separator list.
uint8_t separator_byte(PyObject* item) {
  // PyNumber_Index accepts an int or any object with __index__, and raises TypeError for anything
  // else.
  PyRef index = PyRef::checked(PyNumber_Index(item));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid result, so it means failure only when an error is set.
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  // Values beyond long long set the overflow flag, so 256, -1 and 2**70 all give the same
  // OverflowError; 10 gives the byte 0x0A.
  if (overflow != 0 || v < 0 || v > 255) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return uint8_t(v);
}

struct SeparatorArg {
  std::string bytes;
};

}  // namespace

template <>
struct Converter<PathListArg> {
  static PathListArg convert(PyObject* obj) {
    return {convert_sequence(obj, kStrIsNoPathList, source_path)};
  }
};

template <>
struct Converter<SeparatorArg> {
  static SeparatorArg convert(PyObject* obj) {
    // A bytes or bytearray separator is copied whole. Any other object is read as a sequence of
    // integers, e.g. [0, 10] gives two bytes.
    if (PyBytes_Check(obj)) {
      return {std::string(PyBytes_AS_STRING(obj), size_t(PyBytes_GET_SIZE(obj)))};
    }
    if (PyByteArray_Check(obj)) {
      return {std::string(PyByteArray_AS_STRING(obj), size_t(PyByteArray_GET_SIZE(obj)))};
    }
    const std::vector<uint8_t> bytes =
        convert_sequence(obj, "a str is not a sequence of bytes", separator_byte);
    return {std::string(bytes.begin(), bytes.end())};
  }
};

namespace {

// ---- Constructors and representation --------------------------------------------------------

PyRef create_file_source_object(PyTypeObject* type, FileSourceSettings settings) {
  return new_counted_object(type, std::move(settings));
}

constexpr Parameters<2> kTextNewParams{"TextFileSource", {"paths", "separator"}, 1, 2};
PyRef text_file_source_new(PyTypeObject* type, const Args<2>& args) {
  PathListArg paths = convert_arg<PathListArg>(args[0], "paths");
  std::optional<std::string> separator;
  // An omitted separator and None both mean no separator, so each file is one document.
  if (args[1] != nullptr && args[1] != Py_None) {
    separator = convert_arg<SeparatorArg>(args[1], "separator").bytes;
  }
  return create_file_source_object(
      type, {SourceKind{SourceKind::Text{std::move(separator)}}, std::move(paths.paths)});
}

constexpr Parameters<2> kJsonlNewParams{"JsonlFileSource", {"paths", "field"}, 1, 2};
PyRef jsonl_file_source_new(PyTypeObject* type, const Args<2>& args) {
  PathListArg paths = convert_arg<PathListArg>(args[0], "paths");
  std::string field = "text";
  // Unlike separator, a field of None is not treated as omitted; it goes to the text converter
  // like any other value.
  if (args[1] != nullptr) field = std::string(convert_arg<TextArg>(args[1], "field").utf8);
  return create_file_source_object(
      type, {SourceKind{SourceKind::Jsonl{std::move(field)}}, std::move(paths.paths)});
}

PyRef file_source_repr(PyObject* self) {
  FileSourceObject& obj = object_cast<FileSourceObject>(self);
  SharedBorrow borrow(obj);
  const FileSourceSettings& settings = obj.payload;
  // The repr shows only the number of paths, e.g. three paths give "paths=[3 files]".
  const std::string files = "paths=[" + std::to_string(settings.paths.size()) + " files]";
  std::string text;
  if (const SourceKind::Jsonl* jsonl = settings.kind.jsonl()) {
    text = "JsonlFileSource(" + files + ", field=" + quoted_text(jsonl->field) + ")";
  } else if (const std::optional<std::string>& separator = settings.kind.text()->separator) {
    // The separator is raw bytes that need not be valid UTF-8, so it is made lossy before quoting.
    text = "TextFileSource(" + files + ", separator=" + quoted_text(utf8_lossy(*separator)) + ")";
  } else {
    text = "TextFileSource(" + files + ")";
  }
  return PyRef::checked(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

// ---- The classes ----------------------------------------------------------------------------

PyType_Slot kFileSourceSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Base class for file sources. Not directly constructible from Python \u2014\n"
         "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
         "format and its parameters. Compression (.gz/.zst) is always detected\n"
         "from the file extension, independent of the source type.")},
    {Py_tp_repr, reinterpret_cast<void*>(unary_wrapper<file_source_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<FileSourceObject>)},
    {0, nullptr},
};

PyType_Slot kTextFileSourceSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("TextFileSource(paths, separator=None)\n--\n\n"
                       "Plain-text files. With `separator`, documents are the pieces between\n"
                       "separator occurrences (the separator itself belongs to no document);\n"
                       "without one, each file is a single document.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_wrapper<kTextNewParams, text_file_source_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<FileSourceObject>)},
    {0, nullptr},
};

PyType_Slot kJsonlFileSourceSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "JsonlFileSource(paths, field=\"text\")\n--\n\n"
                    "JSON Lines files: one document per line, text taken from `field`.")},
    {Py_tp_new,
     reinterpret_cast<void*>(constructor_wrapper<kJsonlNewParams, jsonl_file_source_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<FileSourceObject>)},
    {0, nullptr},
};

// Only FileSource may be subclassed from Python.
ClassDef g_file_source_class{{"builtins.FileSource", int(sizeof(FileSourceObject)), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | kNoConstructorFlag,
                              kFileSourceSlots}};
// Both concrete classes have FileSource as their base, so the base type check in
// extract_file_source accepts either. Neither sets Py_TPFLAGS_BASETYPE, so only FileSource can be
// subclassed.
ClassDef g_text_file_source_class{{"builtins.TextFileSource", int(sizeof(FileSourceObject)), 0,
                                   Py_TPFLAGS_DEFAULT, kTextFileSourceSlots},
                                  &g_file_source_class};
ClassDef g_jsonl_file_source_class{{"builtins.JsonlFileSource", int(sizeof(FileSourceObject)), 0,
                                    Py_TPFLAGS_DEFAULT, kJsonlFileSourceSlots},
                                   &g_file_source_class};

}  // namespace

ClassDef& file_source_class() {
  return g_file_source_class;
}
ClassDef& text_file_source_class() {
  return g_text_file_source_class;
}
ClassDef& jsonl_file_source_class() {
  return g_jsonl_file_source_class;
}

// ---- Conversions ----------------------------------------------------------------------------

std::optional<FileSourceSettings> extract_file_source(PyObject* obj) {
  PyTypeObject* base = class_type_object(file_source_class());
  // PyObject_TypeCheck also accepts Python subclasses of FileSource.
  if (!PyObject_TypeCheck(obj, base)) return std::nullopt;
  FileSourceObject& source = object_cast<FileSourceObject>(obj);
  SharedBorrow borrow(source);
  // The payload is copied while the borrow is held, so the returned settings do not depend on the
  // object afterwards.
  return source.payload;
}

namespace {

// The kind of plain paths: JSON Lines with field "text" when the name says so, else whole files.
SourceKind kind_from_name(const std::string& path) {
  // A name that classify_source_path reports as JSON Lines gets the default field "text".
  if (classify_source_path(path).is_json_lines) return SourceKind{SourceKind::Jsonl{"text"}};
  return SourceKind{SourceKind::Text{}};
}

// Runs a conversion whose failure only means "not this form": its exception is discarded.
template <class Convert>
auto attempt(Convert&& convert) -> std::optional<decltype(convert())> {
  try {
    // Only PythonError is caught; any other exception passes through attempt unchanged.
    return convert();
  } catch (const PythonError&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

}  // namespace

FileSourceSettings convert_file_source(PyObject* source) {
  // A str is taken as a single path before the list form is tried, so it is never split into
  // characters.
  if (std::optional<FileSourceSettings> settings = extract_file_source(source)) {
    return std::move(*settings);
  }
  if (std::optional<std::string> path = attempt([&] { return source_path(source); })) {
    SourceKind kind = kind_from_name(*path);
    return {std::move(kind), {std::move(*path)}};
  }
  // The item that is not a path, while the list is converted; null once it has been.
  PyRef refused_item;
  size_t refused_index = 0;
  // The item is recorded before it is converted and cleared after it succeeds. When source_path
  // throws, refused_item therefore holds the failing item and refused_index its position; for
  // ["a.txt", 3] that is 3 at index 1.
  auto item_path = [&](PyObject* item) {
    refused_item = PyRef::borrowed(item);
    std::string path = source_path(item);
    refused_item = PyRef();
    ++refused_index;
    return path;
  };
  if (std::optional<std::vector<std::string>> paths =
          attempt([&] { return convert_sequence(source, kStrIsNoPathList, item_path); })) {
    // An empty list gives the text kind with no paths. Otherwise the first path's name decides the
    // kind for all of them, e.g. ["x.jsonl", "y.txt"] are all read as JSON Lines.
    SourceKind kind = paths->empty() ? SourceKind{SourceKind::Text{}} : kind_from_name((*paths)[0]);
    return {std::move(kind), std::move(*paths)};
  }
  // A list or tuple is named by its item that is not a path. Other objects are named themselves:
  // bytes, whose items are numbers, are meant as a path and not as a list.
  const bool name_item = refused_item && (PyList_Check(source) || PyTuple_Check(source));
  // refused_item stays null when the sequence fails before any item refuses, such as a
  // non-iterable source; the source itself is then named.
  PyObject* refused = name_item ? refused_item.get() : source;
  std::string message =
      "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got " +
      type_text(refused);
  // For ["a.txt", 3] the message ends with " at index 1".
  if (name_item) message += " at index " + std::to_string(refused_index);
  raise(PyExc_TypeError, message);
}

}  // namespace vornalith
