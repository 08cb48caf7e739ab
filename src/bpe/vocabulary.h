// The vocabulary of a byte-level model: the bytes of every id, the map from bytes back to ids,
// and the added tokens. Entries are immutable byte strings shared by reference between a model,
// its encoder map and its forks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace vornalith {

using SharedBytes = std::shared_ptr<const std::string>;

inline SharedBytes make_shared_bytes(std::string_view bytes) {
  return std::make_shared<const std::string>(bytes);
}

struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Index = token id; an empty entry is an id without bytes.
struct Vocabulary {
  std::vector<SharedBytes> entries;
  size_t size() const { return entries.size(); }
  std::string_view at(size_t id) const { return *entries[id]; }
};

// Byte string -> id. The keys view bytes that `owners` keeps alive.
struct EncoderMap {
  boost::unordered_flat_map<std::string_view, uint32_t, BytesHash, BytesEqual> ids;
  std::vector<SharedBytes> owners;

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  const uint32_t* find(std::string_view bytes) const {
    auto it = ids.find(bytes);
    return it == ids.end() ? nullptr : &it->second;
  }
  // Inserts or replaces the id of `bytes`, keeping the first key object.
  void set(const SharedBytes& bytes, uint32_t id);
};

struct AddedToken {
  SharedBytes content;  // never empty
  uint32_t id;
};

// The encoder of a vocabulary: every entry (empty ones too) in id order, so that where two ids
// hold the same bytes the larger one wins.
EncoderMap build_token_id_map(const Vocabulary& vocab);

}  // namespace vornalith
