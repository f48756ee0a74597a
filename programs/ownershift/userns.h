// User-namespace and id-mapping utilities of ownershift.
//
// The main operation, open_idmapped_clone, turns a directory into a
// detached, id-mapped copy of its mount: a helper child holds a new user
// namespace whose uid and gid maps are written through procfs, a descriptor
// of that namespace is attached to a cloned mount tree with mount_setattr,
// and the child is ended. The other operations change ids, enter a user
// namespace as root, drop effective capabilities and read unique mount ids.
//
// Reporting: apply_id_mappings and assume_ids write "<error text> - ..."
// lines to standard error; write_text_file, the unshare operations and
// read_unique_mount_id write TAP diagnostics through the reporter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

enum class IdKind : uint8_t { uid = 0, gid = 1 };

// One line of an id map: count ids from inside_id (in the new namespace)
// onwards map to count ids from outside_id (in the writer's namespace).
struct IdMapping {
  IdKind kind;
  uint32_t inside_id;
  uint32_t outside_id;
  uint32_t count;
};

// Entries are written in list order, uid entries into the uid map and gid
// entries into the gid map.
using IdMappingList = std::span<const IdMapping>;

// The mapping open_idmapped_clone attaches: ids 10000..19999 of the new
// namespace are 0..9999 outside it.
inline constexpr uint32_t IDMAP_INSIDE_ID = 10000;
inline constexpr uint32_t IDMAP_OUTSIDE_ID = 0;
inline constexpr uint32_t IDMAP_COUNT = 10000;

// What open_idmapped_clone produced: a close-on-exec descriptor of the
// detached, id-mapped copy, or -1 with the step that failed and its errno.
struct IdmappedClone {
  int fd;
  const char* step;  // "open_tree", "user namespace" or "mount_setattr"
  int err;
};

// An id-mapped copy of the mount at path. Leaves no process behind.
IdmappedClone open_idmapped_clone(const char* path);

// Whether the failure is the kernel saying it has no id-mapped mounts (what
// a kernel without them answers): ENOSYS from open_tree or mount_setattr,
// or EINVAL from mount_setattr with the idmap attribute. Any other failure
// (a descriptor shortage, a refused id map) is not.
bool idmapped_mounts_missing(const IdmappedClone& clone);
// Whether the clone failed because the kernel has no user namespaces at all.
bool user_namespaces_missing(const IdmappedClone& clone);

// Descriptor of a new user namespace (with a mount namespace of its own)
// whose uid and gid maps both map count ids from inside_id to outside_id,
// or a negative errno.
int open_userns_with_mapping(uint32_t inside_id, uint32_t outside_id, uint32_t count);

// Writes the uid map, then the gid map, of process pid; a kind without
// entries is left alone. A non-root caller denies setgroups before writing
// the gid map, as the kernel requires of it. Returns 0 or a negative errno.
int apply_id_mappings(IdMappingList list, pid_t pid);

// Waits for the child (retrying on EINTR). Its exit status (0..255), or -1
// when waiting fails or the child did not exit normally.
int reap_child(pid_t pid);

// Entry of the child that holds a new namespace: waits for signals forever.
[[noreturn]] int namespace_holder(void* unused);

// Drops supplementary groups, then sets all gids, then all uids, then makes
// the process dumpable again. False at the first failing step.
bool assume_ids(uid_t uid, gid_t gid);

// Writes text (without its terminating zero) into the existing file at
// path with one write. 0, or -1 after a diagnostic.
int write_text_file(const char* path, const char* text);

// Enters new user and mount namespaces as root (uid and gid 0 inside map to
// the caller's real ids) and makes every mount private. Ends the program
// when unsharing fails; 0, or -1 after a diagnostic on a later failure.
int unshare_as_root_with_private_mounts();

// Enters a new user namespace as root. 0, or -1.
int unshare_as_root();

// Clear the whole effective capability set, or one capability of it. True
// when the process's capabilities were changed.
bool drop_effective_caps();
bool drop_effective_cap(int cap);

// The unique (never reused) id of the mount that path is on, or 0 after a
// diagnostic.
uint64_t read_unique_mount_id(const char* path);
