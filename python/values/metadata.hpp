#pragma once

// tervox.Statistics, tervox.Shard and tervox.ExtensionType: immutable wrappers of the statistics,
// shard and extension-type sections. They compare and hash by identity. The tensor and
// descriptor classes read the held records and wrap records of decoded descriptors.

#include "core/sections.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

struct StatisticsValue {
  core::Statistics stats;
  static binding::ClassDef class_def();
};

struct ShardValue {
  core::ShardDescriptor shard;
  static binding::ClassDef class_def();
};

struct ExtensionTypeValue {
  core::ExtensionTypeDescriptor type;
  static binding::ClassDef class_def();
};

// New objects holding copies of the records, without re-running the constructors' checks.
[[nodiscard]] binding::Ref statistics_to_py(const core::Statistics& stats);
[[nodiscard]] binding::Ref shard_to_py(const core::ShardDescriptor& shard);
[[nodiscard]] binding::Ref extension_type_to_py(const core::ExtensionTypeDescriptor& type);

// The record an object holds, or null when it is not an instance of the class.
[[nodiscard]] const core::Statistics* statistics_of(binding::Borrowed obj);
[[nodiscard]] const core::ShardDescriptor* shard_of(binding::Borrowed obj);
[[nodiscard]] const core::ExtensionTypeDescriptor* extension_type_of(binding::Borrowed obj);

// Registration step: Statistics, Shard, ExtensionType.
void register_metadata(binding::Borrowed module);

}  // namespace tervox::python
