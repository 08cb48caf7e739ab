#include "bindings/loading.h"

#include <string>
#include <string_view>
#include <utility>

#include "bindings/bpe_tokenizer.h"
#include "bindings/sp_tokenizer.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/sentencepiece.h"

namespace vornalith {

namespace {

// The contents of load_hf_json's argument, viewed in place (a str's UTF-8 form, a bytes object's
// buffer) or copied (a bytearray, which could change under the view). A str that has no UTF-8
// form (a lone surrogate) raises the interpreter's UnicodeEncodeError.
std::string_view contents_of(PyObject* data, std::string& copy) {
  if (PyUnicode_Check(data)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(data, &len);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, size_t(len)};
  }
  if (PyBytes_Check(data)) return {PyBytes_AS_STRING(data), size_t(PyBytes_GET_SIZE(data))};
  if (PyByteArray_Check(data)) {
    copy.assign(PyByteArray_AS_STRING(data), size_t(PyByteArray_GET_SIZE(data)));
    return copy;
  }
  raise(PyExc_TypeError,
        "expected tokenizer.json contents as str or bytes, got " + type_text(data));
}

constexpr Parameters<1> kLoadHfJsonParams{"load_hf_json", {"data"}, 1, 1};
PyRef load_hf_json_body(PyObject*, const Args<1>& args) {
  std::string copy;
  const std::string_view contents = contents_of(args[0], copy);
  auto parsed = hf::parse_tokenizer_json(contents);
  if (parsed.index() == 1) raise_load_error(json_parse_error(std::get<1>(parsed)));
  const hf::TokenizerJson& doc = std::get<0>(parsed);
  if (doc.model.byte_fallback) return loaded_sp_tokenizer_object(load_hf_sentencepiece(doc));
  return loaded_tokenizer_object(load_hf_bpe(doc),
                                 require_class_type_object(bpe_tokenizer_class()));
}

PyMethodDef g_load_hf_json_function = {
    "load_hf_json",
    as_cfunction(method_wrapper<kLoadHfJsonParams, load_hf_json_body>),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "load_hf_json(data)\n--\n\n"
    "Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
    "(str or bytes). Returns a SentencePieceTokenizer when the model uses\n"
    "byte_fallback, a BPETokenizer otherwise \xE2\x80\x94 the same split as the two\n"
    "classes' from_hf constructors.",
};

}  // namespace

PyMethodDef& load_hf_json_function() {
  return g_load_hf_json_function;
}

}  // namespace vornalith
