#include "python/files/save_load.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/format.hpp"
#include "io/file_lock.hpp"
#include "io/file_reader.hpp"
#include "io/file_sections.hpp"
#include "io/file_writer.hpp"
#include "io/interrupt.hpp"
#include "io/internal/keyed_hash.hpp"
#include "io/internal/tree_release.hpp"
#include "io/replacing_file.hpp"
#include "python/files/fs_path.hpp"
#include "python/files/kv_convert.hpp"
#include "python/files/writer_nodes.hpp"
#include "python/tensor/buffer.hpp"
#include "python/tensor/composite.hpp"
#include "python/tensor/from_blocks.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

constexpr std::string_view kSaveLabel = "tervox.save()";

// --- arguments ----------------------------------------------------------------------------------

// Paths go to the system as C strings; one with a NUL inside would name a different file.
template <class Args, class Index>
std::string path_arg(const Args& a, Index index) {
  std::string path = fs_path(a.raw(index), a.where(index));
  if (path.find('\0') != std::string::npos) b::raise_value_error("embedded null byte");
  return path;
}

// One value of the `tensors` dict, with what the write needs lent from it. `object` keeps the
// tensor or composite (and so every lent buffer) alive until the lock is retaken.
struct SaveEntry {
  std::string name;
  Ref object;
  core::TensorDescriptor descriptor;  // a tensor's descriptor or a composite's head
  std::vector<SendSlice> buffers;     // tensor entries
  std::vector<LentMember> members;     // composite entries
  bool is_composite = false;
};

std::vector<SaveEntry> save_entries(Borrowed tensors) {
  std::vector<SaveEntry> entries;
  entries.reserve(static_cast<std::size_t>(PyDict_Size(tensors.get())));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(tensors.get(), &pos, &key, &value)) {
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    std::string name = b::from_py<std::string>(k);
    if (const Composite* c = CompositeType::value_if(v)) {
      std::vector<LentMember> members = named_lent_members(*c, name, kSaveLabel);
      entries.push_back(SaveEntry{std::move(name), std::move(v), c->head, {}, std::move(members), true});
    } else if (const Tensor* t = TensorType::value_if(v)) {
      std::vector<SendSlice> buffers = lend_buffers(v, kSaveLabel);
      entries.push_back(SaveEntry{std::move(name), std::move(v), t->descriptor, std::move(buffers), {}, false});
    } else {
      errors::raise_unsupported("tervox.save() only accepts tervox.Tensor and tervox.Composite values");
    }
  }
  return entries;
}

// --- the write ----------------------------------------------------------------------------------

// Everything the writer would refuse, checked before the file system is touched, in the order
// the writer checks it: per record (a composite's tree first, then its head and members depth
// first) the name, the buffers and the descriptor's encoding; then the key-value keys and values.
class PreCheck {
 public:
  io::Result<void> run(const std::vector<SaveEntry>& entries, std::span<const io::KvPair> pairs) {
    for (const SaveEntry& e : entries) {
      if (e.is_composite) {
        auto tree = with_file_nodes(e.members, [&](std::span<const io::FileCompositeNode> list) {
          return io::validate_composite_node(e.descriptor, list);
        });
        if (!tree) return tree;
        if (auto r = record(e.name, e.descriptor, {}); !r) return r;
        if (auto r = members(e.members); !r) return r;
      } else if (auto r = record(e.name, e.descriptor, e.buffers); !r) {
        return r;
      }
    }
    if (auto r = io::validate_kv_keys(pairs); !r) return r;
    if (pairs.empty()) return {};
    auto section = io::encode_kv_section(pairs);
    if (!section) return std::unexpected(section.error());
    return {};
  }

 private:
  io::Result<void> members(const std::vector<LentMember>& nodes) {
    return io::internal::visit_depth_first(
        std::span<const LentMember>(nodes), [](const LentMember& n) { return std::span<const LentMember>(n.children); },
        [&](const LentMember& n) { return record(n.name, n.descriptor, n.buffers); });
  }

  io::Result<void> record(std::string_view name, const core::TensorDescriptor& d, const std::vector<SendSlice>& buffers) {
    if (name.empty()) return std::unexpected(io::Error::empty_tensor_name());
    if (name.size() > io::kMaxNameLength) return std::unexpected(io::Error::tensor_name_too_long(name.size()));
    if (!names_.insert(name).second) return std::unexpected(io::Error::duplicate_tensor_name(std::string(name)));
    const auto& table = d.buffers();
    if (table.size() != buffers.size()) return std::unexpected(io::Error::buffer_count_mismatch(table.size(), buffers.size()));
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].byte_size != buffers[i].size) {
        return std::unexpected(io::Error::buffer_size_mismatch(i, table[i].byte_size, buffers[i].size));
      }
    }
    scratch_.clear();
    if (auto r = d.encode_append(scratch_); !r) return std::unexpected(io::Error::format(r.error()));
    return {};
  }

  io::internal::NameViewSet names_;  // views into the save entries and their trees
  std::vector<std::byte> scratch_;
};

io::Result<void> write_file(const std::string& path, const std::vector<SaveEntry>& entries,
                            std::span<const io::KvPair> pairs) {
  if (auto r = PreCheck().run(entries, pairs); !r) return r;
  auto target = io::ReplacingFile::create(path);
  if (!target) return std::unexpected(target.error());
  auto writer = io::FileWriter::create(target->take_file());
  if (!writer) return std::unexpected(target->while_writing(std::move(writer.error())));
  for (const SaveEntry& e : entries) {
    io::Result<void> r;
    if (e.is_composite) {
      r = with_file_nodes(e.members, [&](std::span<const io::FileCompositeNode> list) {
        return writer->write_composite(e.name, e.descriptor, list);
      });
    } else {
      const auto spans = views_of(e.buffers);
      r = writer->write_tensor(e.name, e.descriptor, spans);
    }
    if (!r) return std::unexpected(target->while_writing(std::move(r.error())));
  }
  auto file = std::move(*writer).finish(pairs);
  if (!file) return std::unexpected(target->while_writing(std::move(file.error())));
  if (auto r = file->close(); !r) return std::unexpected(target->while_writing(std::move(r.error())));
  return target->commit();
}

// --- the read -----------------------------------------------------------------------------------

// The items read, in visiting order; each carries the name it was asked for.
using LoadResult = std::vector<io::FileItem>;

const std::string& name_of(const io::FileItem& item) {
  if (const auto* t = std::get_if<io::FileTensor>(&item.item)) return t->name;
  return std::get<io::FileComposite>(item.item).name;
}

// Inserts the item's name and, for a composite, its members' names, depth first. The tree is
// at most as deep as the reader's nesting limit.
void consumed_names(const io::FileItem& item, io::internal::NameSet& set) {
  set.insert(name_of(item));
  if (const auto* c = std::get_if<io::FileComposite>(&item.item)) {
    for (const io::FileItem& m : c->members) consumed_names(m, set);
  }
}

bool is_composite_head(const core::TensorDescriptor& d) {
  return std::holds_alternative<core::CompositeLayout>(d.layout().variant());
}

// The file at `path`, open for reading under a shared lock: an in-place save over it waits until
// the reading is done, and the reading waits for a copy under way, so it never sees one half-done.
// The lock goes when the reading ends (`turn` ends), not when the last descriptor of the open file
// closes: a child forked meanwhile keeps a copy of the descriptor as long as it lives, and would
// keep every in-place save of the file waiting.
struct ReadTurn {
  io::File own;  // a descriptor of the same open file, which the lock belongs to
  ReadTurn() = default;
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
  ~ReadTurn() { io::unlock_whole_file(own); }
};

io::Result<io::File> open_to_read(const std::string& path, ReadTurn& turn) {
  auto file = io::File::open_read(path);
  if (!file) return file;
  auto own = io::File::duplicate(file->fd());
  if (!own) return std::unexpected(own.error());
  if (auto locked = io::lock_whole_file(*file, io::FileLock::Shared); !locked) return std::unexpected(locked.error());
  turn.own = std::move(*own);
  return file;
}

io::Result<LoadResult> read_file(const std::string& path, const std::optional<std::vector<std::string>>& names) {
  ReadTurn turn;
  auto file = open_to_read(path, turn);
  if (!file) return std::unexpected(file.error());
  // The key-value section is checked, as every open checks it, but a load returns no pairs.
  auto reader = io::FileReader::open(std::move(*file), io::KvValues::CheckOnly);
  if (!reader) return std::unexpected(reader.error());

  // Without a names list every entry is visited in index order, each read by its position.
  const std::size_t count = names ? names->size() : reader->entries().size();
  LoadResult out;
  out.reserve(count);
  io::internal::NameSet consumed;
  io::RecordsRead records;  // a record named twice is read once; its tensors share that read
  // Large buffers are queued and read together, in parallel, once every item is known. They
  // all come before a failure met later in visiting order, so a failed queued read wins over it.
  io::ParallelRead large = reader->large_reads();
  const auto fail = [&](io::Error error) -> io::Result<LoadResult> {
    // A signal handler that stopped the load ends it now, without the queued reads.
    if (!io::is_interruption(error)) {
      if (auto r = large.run(); !r) return std::unexpected(std::move(r.error()));
    }
    return std::unexpected(std::move(error));
  };
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view name = names ? std::string_view((*names)[k]) : reader->entries()[k].name;
    if (!consumed.empty() && consumed.contains(name)) continue;
    // A plain tensor is read in one go; a head read this way (no buffers) is read again whole.
    auto tensor = names ? reader->read_tensor(name, &records, &large) : reader->read_entry(k, &records, &large);
    if (!tensor) return fail(std::move(tensor.error()));
    if (is_composite_head(tensor->descriptor)) {
      auto composite = reader->read_composite(name, &records, &large);
      if (!composite) return fail(std::move(composite.error()));
      out.push_back(io::FileItem{std::move(*composite)});
      consumed_names(out.back(), consumed);
    } else {
      out.push_back(io::FileItem{std::move(*tensor)});
      // Index names are unique, so without a names list a plain tensor is met only once.
      if (names) consumed.insert(name_of(out.back()));
    }
  }
  if (auto r = large.run(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The tensors made so far in one load, by record: a later tensor of the same record shares the
// first one's stores (each borrowing with the first tensor as owner) instead of a read of its own.
// Indexed by record (an entry index), grown on demand: a map would cost a node per tensor.
using MadeByRecord = std::vector<Ref>;

// Out of line, as is the composite's making below: their records would otherwise sit on every
// level of item_to_py's recursion, a kilobyte a level.
[[gnu::noinline]] Ref tensor_to_py(io::FileTensor& t, MadeByRecord& made) {
  const std::size_t declared = t.descriptor.buffers().size();
  if (t.shares_earlier_read) {
    if (t.record >= made.size() || !made[t.record])
      throw std::logic_error("a shared record was read before its first tensor was made");
    const Ref& owner = made[t.record];
    const Tensor& first = TensorType::value(owner);
    BufferStore primary = first.primary_store.borrow_same(owner.new_ref());
    std::vector<BufferStore> aux;
    aux.reserve(first.aux_stores.size());
    for (const BufferStore& store : first.aux_stores) aux.push_back(store.borrow_same(owner.new_ref()));
    return wrap_tensor(Tensor{std::move(t.descriptor), std::move(aux), std::move(primary)});
  }
  if (t.buffers.empty()) {
    errors::raise_invalid_descriptor(b::str_cat("tensor ", core::quote(t.name), " carries no buffers"));
  }
  if (t.buffers.size() != declared) {
    errors::raise_invalid_descriptor(b::str_cat("tensor ", core::quote(t.name), ": descriptor declares ", declared,
                                                " buffers but ", t.buffers.size(), " were read"));
  }
  const std::size_t record = t.record;
  Ref tensor = tensor_from_blocks(std::move(t.descriptor), std::move(t.buffers));
  if (record >= made.size()) made.resize(record + 1);
  if (!made[record]) made[record] = tensor.new_ref();
  return tensor;
}

[[gnu::noinline]] Ref composite_to_py(io::FileComposite& c, std::vector<Ref> members) {
  return composite_from_parts(std::move(c.head), std::move(members));
}

// Recursion is bounded by the reader's nesting limit, and each level's frame is small.
Ref item_to_py(io::FileItem& item, MadeByRecord& made) {
  if (auto* t = std::get_if<io::FileTensor>(&item.item)) return tensor_to_py(*t, made);
  auto& c = std::get<io::FileComposite>(item.item);
  std::vector<Ref> members;
  members.reserve(c.members.size());
  for (io::FileItem& m : c.members) members.push_back(item_to_py(m, made));
  return composite_to_py(c, std::move(members));
}

// Building many tensors at once would otherwise set off a collection every few hundred
// objects, each walking the growing result; no cycle is made here, so nothing is missed.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    // A thread the ending interpreter unwinds holds no lock: its collector is not ours to touch.
    if (was_enabled_ && !b::lock_lost()) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// --- the functions ------------------------------------------------------------------------------

constexpr char kLoadDoc[] = R"(Load tensors and composites from a container file.

Returns a dict mapping names to tervox.Tensor or tervox.Composite objects: every entry of the
file in index order, or the entries named in ``names`` in that order. A composite's members are
returned inside it and not again at top level, unless a member was asked for before its
composite. Raises tervox.FileError for file-level failures (missing file, corrupt or truncated
container, unknown name) and tervox.InvalidDescriptorError for a descriptor that fails to
decode. The file is read under a shared lock (an open-file-description lock), so a load waits
for an in-place save over it that is under way and never sees it half-done; where the file
system keeps no locks, the load goes on without. A signal handler that raises (Ctrl-C) stops
the load within a fraction of a second.)";

constexpr char kLoadKvDoc[] = R"(Read the key-value metadata of a container file.

Returns a dict of str keys to str, int, float, bool, bytes or list values; empty when the file
has no metadata. The whole file structure is checked as tervox.load() checks it, under the same
shared lock.)";

constexpr char kSaveDoc[] = R"(Save tensors and composites, with optional metadata, to a container file.

``tensors`` maps str names to tervox.Tensor or tervox.Composite values (a composite's members
are stored as "name.0", "name.1", ...). ``kv`` maps str keys to bool, int, float, str, bytes or
non-empty lists of one of those types. Every check runs before the file is touched; an existing
file that open(path, "wb") would refuse is refused with the same error. The file is then written
beside the target, given the old file's owner, mode and extended attributes (ACLs included), and
renamed over it when complete, so a failed save leaves an existing file as it was. The new file
has no name until it is complete where the file system allows it and /proc is mounted, so a
killed save leaves nothing; elsewhere it has a hidden unique name beside the target while it is
written, which a killed save leaves behind. A file that a rename would not replace whole (one
with other hard links, another user's file the caller may write, one in a folder that refuses
new files or refuses the rename, such as a mounted file, and a file reached through
/proc/self/fd) is written in place once the complete new file is written elsewhere (beside it,
or in $TMPDIR when its folder refuses new files) and room for it is reserved, so it too stays
as it was when the save fails before the copy. The copy holds an exclusive lock on the file (an
open-file-description lock, waited for as long as another save's copy or a load holds one), so
saves in place and loads in other processes take turns; where the file system keeps no locks,
the copy goes on without. A device, FIFO or pipe is written as the save goes, and so is a
socket that this process has open, reached through /proc/self/fd (/dev/stdout included); any
other socket cannot be opened, and the save fails with "No such device or address". A signal
handler that raises (Ctrl-C) stops the save within a fraction of a second, leaving the old file
as it was and no new one; once the copy over a file written in place has begun, it is finished
first (a half-copied file would be neither), and the handler's exception follows.)";

constexpr auto kLoad = b::function_sig("load", kLoadDoc, b::arg("path"), b::kwarg("names"));
constexpr auto kLoadKv = b::function_sig("load_kv", kLoadKvDoc, b::arg("path"));
constexpr auto kSave = b::function_sig("save", kSaveDoc, b::arg("path"), b::arg("tensors"), b::kwarg("kv"));

Ref load(const b::Args<2>& a) {
  const std::string path = path_arg(a, kLoad["path"]);
  const auto names = a.get<std::optional<std::vector<std::string>>>(kLoad["names"]);
  auto result = b::without_gil([&] { return read_file(path, names); });
  if (!result) raise_io_error(result.error());
  GcPause pause;
  Ref dict = b::check(PyDict_New());
  MadeByRecord made;
  for (io::FileItem& item : *result) {
    Ref key = b::to_py(name_of(item));
    Ref value = item_to_py(item, made);
    b::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
  }
  return dict;
}

Ref load_kv(const b::Args<1>& a) {
  const std::string path = path_arg(a, kLoadKv["path"]);
  auto pairs = b::without_gil([&]() -> io::Result<std::vector<io::KvPair>> {
    ReadTurn turn;
    auto file = open_to_read(path, turn);
    if (!file) return std::unexpected(file.error());
    auto reader = io::FileReader::open(std::move(*file));
    if (!reader) return std::unexpected(reader.error());
    return reader->kv_pairs();
  });
  if (!pairs) raise_io_error(pairs.error());
  Ref dict = b::check(PyDict_New());
  for (const auto& [key, value] : *pairs) {
    b::check_status(PyDict_SetItem(dict.get(), b::to_py(key).get(), kv_value_to_py(value).get()));
  }
  return dict;
}

Ref save(const b::Args<3>& a) {
  const std::string path = path_arg(a, kSave["path"]);
  Borrowed tensors = a.raw(kSave["tensors"]);
  if (!PyDict_Check(tensors.get())) b::raise_wrong_type(a.where(kSave["tensors"]), "dict", tensors);
  Borrowed kv = a.object(kSave["kv"]);
  if (kv && !PyDict_Check(kv.get())) b::raise_wrong_type(a.where(kSave["kv"]), "dict or None", kv);

  const std::vector<SaveEntry> entries = save_entries(tensors);
  const std::vector<io::KvPair> pairs = kv ? py_dict_to_kv(kv) : std::vector<io::KvPair>{};
  auto written = b::without_gil([&] { return write_file(path, entries, pairs); });
  if (!written) raise_io_error(written.error());
  return Ref::none();
}

}  // namespace

void raise_io_error(const io::Error& error) {
  b::raise_pending_signal_error();  // a Ctrl-C during the I/O wins over the EINTR it caused
  if (const core::Error* core_error = error.core_error()) errors::raise_invalid_descriptor(core_error->display());
  errors::raise_file(error.display());
}

void register_file_io(Borrowed module) {
  b::add_function<kLoad, load>(module);
  b::add_function<kLoadKv, load_kv>(module);
  b::add_function<kSave, save>(module);
}

}  // namespace tervox::python
