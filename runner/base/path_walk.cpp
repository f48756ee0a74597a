#include "base/path_walk.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

namespace zrun {
namespace {

constexpr int MAX_LINKS = 40;
constexpr int STEP = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool ours(uid_t uid) { return uid == 0 || uid == geteuid(); }

// "nobody (uid 65534)", or "uid 1234" for an id without a user name.
std::string owner(uid_t uid) {
  std::string id = "uid " + std::to_string(uid);
  const passwd* user = getpwuid(uid);
  if (!user || !user->pw_name) return id;
  std::string named = user->pw_name;
  named.append(" (").append(id).append(")");
  return named;
}

// The names of text, pushed so that the first one is last (taken next).
void push_names(std::vector<std::string>& parts, const std::string& text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, '/');)
    if (!name.empty() && name != ".") names.push_back(name);
  parts.insert(parts.end(), names.rbegin(), names.rend());
}

// A relative path is walked from the root as well: the directories above
// the working directory decide as much as those below it.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::optional<Reached> refuse(std::string& why, const std::string& text) {
  why = text;
  errno = EPERM;
  return std::nullopt;
}

std::optional<Reached> fail(std::string& why) {
  why = strerror(errno);
  return std::nullopt;
}

}  // namespace

std::optional<Reached> walk_path(const std::string& given, const WalkRules& rules,
                                 std::string& why) {
  const std::string path = absolute(given);
  std::vector<std::string> parts;  // still to walk, the next one last
  push_names(parts, path);
  Reached r;
  r.parent = UniqueFd(open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (r.parent.get() < 0) return fail(why);
  std::string walked = path.starts_with('/') ? "" : ".";
  for (int links = 0; !parts.empty();) {
    std::string name = std::move(parts.back());
    parts.pop_back();
    bool last = parts.empty();
    UniqueFd next(openat(r.parent.get(), name.c_str(), STEP));
    if (next.get() < 0 && errno == ENOENT && rules.create_dirs) {
      if (mkdirat(r.parent.get(), name.c_str(), 0755) < 0 && errno != EEXIST) return fail(why);
      next = UniqueFd(openat(r.parent.get(), name.c_str(), STEP));
    }
    if (next.get() < 0 && errno == ENOENT && last) {
      // A last name that does not exist yet: the caller makes it, or
      // reports it missing.
      r.name = name;
      r.shown = walked + "/" + name;
      return r;
    }
    struct stat st;
    if (next.get() < 0 || fstat(next.get(), &st) < 0) return fail(why);
    std::string here = walked + "/" + name;
    if (S_ISLNK(st.st_mode) && (!last || rules.follow_last)) {
      if (!ours(st.st_uid))
        return refuse(why, "the way there passes through " + here + ", a symbolic link of " +
                               owner(st.st_uid));
      char target[PATH_MAX];
      ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) return fail(why);
      if (++links > MAX_LINKS) {
        errno = ELOOP;
        return fail(why);
      }
      std::string text(target, static_cast<size_t>(n));
      if (text.starts_with('/')) {
        r.parent = UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked = "";
      }
      // A link to "/" or "." leaves nothing to walk: the walk ends at that
      // directory itself (its name ".").
      push_names(parts, text);
      continue;
    }
    if (rules.own_dirs_only && S_ISDIR(st.st_mode)) {
      if (!ours(st.st_uid))
        return refuse(
            why, "the way there passes through " + here + ", a directory of " + owner(st.st_uid));
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return refuse(why, "the way there passes through " + here +
                               ", a directory others can write in without the sticky bit");
    }
    if (last) {
      r.name = name;
      r.shown = here;
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return fail(why);
    }
    if (!ours(st.st_uid) && r.steer_uid == static_cast<uid_t>(-1)) {
      r.steer_uid = st.st_uid;
      r.steer_dir = here;
    }
    r.parent_shared = st.st_mode & (S_IWGRP | S_IWOTH);
    r.parent = std::move(next);
    walked = here;
  }
  r.shown = walked.empty() ? "/" : walked;
  return r;
}

bool may_read(const Reached& walk, const struct stat& st, std::string& why) {
  // What another user could have put at the end of the walk is something
  // they could reach themselves: theirs, or a file anyone may read, is
  // nothing they could not read anyway.
  bool open_to_all = st.st_mode & S_IROTH;
  if (walk.steer_uid != static_cast<uid_t>(-1) && st.st_uid != walk.steer_uid && !open_to_all) {
    std::string theirs = "a directory of " + owner(walk.steer_uid);
    why = walk.steer_dir.empty() ? "it lies in " + theirs + ", who may not read it"
                                 : "the way there passes through " + walk.steer_dir + ", " +
                                       theirs + ", to a file they may not read";
    return false;
  }
  // A second name of such a file in a directory anyone can write in (a
  // hard link made where protected_hardlinks is off).
  if (walk.parent_shared && !S_ISDIR(st.st_mode) && st.st_nlink > 1 && !open_to_all) {
    why = "it is one of " + std::to_string(st.st_nlink) + " names of a file of " +
          owner(st.st_uid) + " in a directory others can write in";
    return false;
  }
  return true;
}

}  // namespace zrun
