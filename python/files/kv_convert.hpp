#pragma once
// File-level metadata between Python values and the container's KvValue. Only what is needed
// to pick a case is checked here; the array rules (non-empty at the writer, one element type,
// no nested arrays) and the key rules are the writer's.

#include <vector>

#include "io/file_types.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// The pairs of a dict in iteration order. Keys must be str (the binding layer's TypeError or
// encoding error otherwise); values go through py_to_kv_value. The first failure raises.
[[nodiscard]] std::vector<io::KvPair> py_dict_to_kv(binding::Borrowed dict);

// Tests in order: exactly bool -> Bool; int -> I64 (OverflowError outside i64); float -> F64;
// str -> String; bytes -> Bytes (a copy); list -> Array, item by item (an empty list raises
// tervox.FileError "KV array must not be empty"); anything else raises tervox.FileError
// "unsupported KV value type: {type} (expected bool, int, float, str, bytes, or list)".
// A list that contains itself raises RecursionError instead of recursing without end. A list
// two levels down is checked the same way but comes back as an empty array: the writer refuses
// an array in an array whatever it holds.
[[nodiscard]] io::KvValue py_to_kv_value(binding::Borrowed value);

// The Python value of a KvValue: str, int (I64 and U64), float, bool, bytes or list.
[[nodiscard]] binding::Ref kv_value_to_py(const io::KvValue& value);

}  // namespace tervox::python
