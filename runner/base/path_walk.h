// Walking a path that root was given, one name at a time, so that no other
// user can steer where it leads.
//
// The runner runs as root, and the paths it is given (results directories,
// expectations files, kernel images) often lie in /tmp or in a user's
// directory. Another user who owns a link or a directory on the way can
// make the path lead somewhere else between a check and its use, or at
// once: a link of theirs to root's file would have root write over it or
// read it out to them. So the walk follows a symbolic link only when it is
// root's or the runner's user's own (as /var/run is), and records the
// first directory on the way that another user owns; what a caller may do
// past such a directory is its own rule (an output: nothing; an input:
// read only that user's own files, whose content is theirs to know).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "fd/unique_fd.h"

namespace zrun {

// Where a walk ended: the directory the last name is in, held open, and
// that name (after any links: never a link itself when follow_last).
struct Reached {
  UniqueFd parent;    // O_PATH descriptor of the directory
  std::string name;   // "." when the path names the directory itself
  std::string shown;  // the path walked, for messages
  // The first directory on the way that another user owns, or -1 for
  // none; steer_dir empty: the directory the name is in.
  uid_t steer_uid = static_cast<uid_t>(-1);
  std::string steer_dir;
  // The last directory lets others make names in it (/tmp, say), so a
  // hard link there may be anyone's.
  bool parent_shared = false;
};

struct WalkRules {
  bool create_dirs = false;    // make missing directories (mode 0755), the last name too
  bool follow_last = false;    // follow a link at the last name too
  bool own_dirs_only = false;  // refuse another user's directory, and a directory
                               // others can write in without the sticky bit, the
                               // last name's too
};

// Walks path by its rules. On failure returns nothing with errno set and
// why saying it ("the way there passes through P, a symbolic link of uid
// N", or strerror's text).
std::optional<Reached> walk_path(const std::string& path, const WalkRules& rules, std::string& why);

// Whether the file whose status is st, found at the end of walk, may be
// read by root: past another user's directory, or as one of several names
// in a directory others can write in, only a file that user could read
// anyway (theirs, or readable by all). On refusal why says it.
bool may_read(const Reached& walk, const struct stat& st, std::string& why);

}  // namespace zrun
