#include "mm/machine_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fd/file_kind.h"
#include "fd/write_all.h"

namespace machine {
namespace {

constexpr const char* LOCK_NAME = "lock";
constexpr std::string_view RECORD_PREFIX = "record.";
constexpr std::string_view RECORD_HEAD = "zute change record";
constexpr std::string_view RECORD_END = "end";
// A record being written, before it is renamed into place.
constexpr std::string_view TEMP_PREFIX = "new.";
constexpr const char* BOOT_ID = "/proc/sys/kernel/random/boot_id";
// A record holds a few lines per changed file; anything larger is not one.
constexpr size_t RECORD_MAX = 64 * 1024;

std::string error_text(int err) { return strerror(err); }

// Why st is not what path must be (a directory closed to other users, or
// a regular file, owned by root); empty when it is.
std::string problem(const struct stat& st, bool directory) {
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::string("it is ") + file_kind(st.st_mode) + ", not " +
           (directory ? "a directory" : "a regular file");
  if (st.st_uid != 0) return "it is owned by uid " + std::to_string(st.st_uid) + ", not root";
  if (directory && (st.st_mode & 077)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode ") + mode + " lets other users in (it must be 0700)";
  }
  return "";
}

// Why open refused path, name in dirfd (opened with O_NOFOLLOW, the
// directory with O_DIRECTORY): what it is, when that is the reason.
std::string refused_open(const char* path, int dirfd, const char* name, bool directory, int err) {
  if (err == ELOOP || err == ENOTDIR || err == EISDIR) {
    UniqueFd what(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (what.get() >= 0 && fstat(what.get(), &st) == 0)
      if (std::string wrong = problem(st, directory); !wrong.empty())
        return std::string("refusing ") + path + ": " + wrong;
  }
  return std::string(path) + " open failed: " + error_text(err);
}

// Reads a small text file whole; false (errno set) when it cannot be
// opened or read.
bool read_small(const char* path, std::string& text) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[4096];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) {
    if (n == 0) errno = ENODATA;
    return false;
  }
  text.assign(buf, static_cast<size_t>(n));
  return true;
}

// The boot's id; empty, with why, when it cannot be read.
std::string boot_id(std::string& why) {
  std::string id;
  if (!read_small(BOOT_ID, id)) {
    why = std::string("cannot read ") + BOOT_ID + ": " + error_text(errno);
    return "";
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The state and start time (field 22, clock ticks after boot) of a process
// from /proc/PID/stat; false when there is no such process.
bool process_start(long pid, char& state, unsigned long long& start) {
  std::string stat;
  if (!read_small(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat)) return false;
  // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  char* end;
  while (*p == ' ') p++;
  state = *p++;
  // Fields 4 to 21 come before the start time.
  for (int field = 4; field <= 21; field++) {
    strtoll(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  start = strtoull(p, &end, 10);
  return end != p;
}

// Whether the process that started at start still runs as pid; nothing,
// with why, when that cannot be told (then nothing may be put back).
std::optional<bool> alive(long pid, unsigned long long start, std::string& why) {
  char state;
  unsigned long long now_start;
  errno = 0;
  if (!process_start(pid, state, now_start)) {
    if (errno == ENOENT || errno == ESRCH) return false;
    why = "cannot tell whether pid " + std::to_string(pid) +
          " still runs: " + (errno ? error_text(errno) : std::string("unreadable /proc/PID/stat"));
    return std::nullopt;
  }
  return now_start == start && state != 'Z' && state != 'X';
}

// ---- this process's record ----

// One file the process changed: the value that puts it back, and the value
// it set last (what the next program must find there to put it back).
struct OwnChange {
  std::string path, old_value, set_value;
};

struct Own {
  bool created = false;
  pid_t pid = 0;
  char name[64] = {};
  char temp[64] = {};
  std::string heading;
  std::vector<OwnChange> changes;
  bool segments = false;
};
Own own;

// ---- reading records ----

// "restore PATH VALUE SET": writing VALUE to PATH puts it back, and SET is
// what the program set it to (an older record has no SET: it is put back
// whatever it holds). "remove-segment private" (path empty, value
// "private"): the private SysV segments the program created; an older
// record names a key instead.
struct Change {
  std::string path, value, set;
  bool segment() const { return path.empty(); }
};

struct Record {
  std::string name;
  std::string boot;
  long pid = 0;
  unsigned long long start = 0;
  unsigned long long created = 0;
  std::string program;
  std::vector<Change> changes;
};

bool number(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// Parses a record's text; the reason when it is not a record. A record is
// always written whole (to a temporary name, then renamed into place) and
// ends with "end": one without it was not written by a program.
std::optional<std::string> parse(std::string_view text, Record& r) {
  bool head = false, boot = false, pid = false, start = false, created = false, end = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return "it is unfinished: a line without its end";
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (end) return "a line after its end";
    if (!head) {
      if (line != RECORD_HEAD) return "no record heading";
      head = true;
      continue;
    }
    if (line == RECORD_END) {
      end = true;
      continue;
    }
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return "a line without a value";
    std::string_view key = line.substr(0, space), rest = line.substr(space + 1);
    unsigned long long n;
    if (key == "boot") {
      r.boot = rest;
      boot = !rest.empty();
    } else if (key == "pid") {
      if (!number(rest, n) || n == 0 || n > 0x3fffffff) return "a bad pid";
      r.pid = static_cast<long>(n);
      pid = true;
    } else if (key == "start") {
      if (!number(rest, r.start)) return "a bad start time";
      start = true;
    } else if (key == "created") {
      if (!number(rest, r.created)) return "a bad creation time";
      created = true;
    } else if (key == "program") {
      r.program = rest;
    } else if (key == "restore") {
      std::vector<std::string_view> words;
      for (size_t at = 0; at <= rest.size();) {
        size_t gap = rest.find(' ', at);
        if (gap == std::string_view::npos) gap = rest.size();
        words.push_back(rest.substr(at, gap - at));
        at = gap + 1;
      }
      if (words.size() < 2 || words.size() > 3 ||
          std::any_of(words.begin(), words.end(), [](std::string_view w) { return w.empty(); }))
        return "a change line that is not PATH VALUE SET";
      if (!restorable_path(words[0])) return "a change of " + std::string(words[0]);
      r.changes.push_back({std::string(words[0]), std::string(words[1]),
                           words.size() == 3 ? std::string(words[2]) : std::string()});
    } else if (key == "remove-segment") {
      if (rest != "private" && (!number(rest, n) || n > 0x7fffffff)) return "a bad segment key";
      r.changes.push_back({"", std::string(rest), ""});
    } else {
      return "an unknown line";
    }
  }
  if (!head) return "no record heading";
  if (!boot || !pid || !start || !created) return "an incomplete heading";
  if (!end) return "it is unfinished: no end line";
  return std::nullopt;
}

// Reads the record name in the directory; the reason when it is not a
// record that can be trusted.
std::optional<std::string> read_record(int dirfd, const std::string& name, Record& r) {
  UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return error_text(errno);
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return error_text(errno);
  std::string wrong = problem(st, false);
  if (!wrong.empty()) return wrong;
  if (static_cast<size_t>(st.st_size) > RECORD_MAX) return "it is too large";
  std::string text(RECORD_MAX + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_text(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > RECORD_MAX) return "it is too large";
  text.resize(got);
  r.name = name;
  return parse(text, r);
}

// Names in the directory that begin with prefix, sorted.
std::vector<std::string> names_with(int dirfd, std::string_view prefix, std::string& error) {
  std::vector<std::string> names;
  // Read through the directory's own descriptor: no other one is needed.
  if (lseek(dirfd, 0, SEEK_SET) < 0) {
    error = std::string(DIR_PATH) + " read failed: " + error_text(errno);
    return names;
  }
  alignas(dirent64) char buf[8192];
  for (;;) {
    ssize_t n = getdents64(dirfd, buf, sizeof buf);
    if (n < 0) {
      error = std::string(DIR_PATH) + " read failed: " + error_text(errno);
      return names;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      auto* entry = reinterpret_cast<dirent64*>(buf + at);
      std::string_view name = entry->d_name;
      if (name.starts_with(prefix)) names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string owner(const Record& r) {
  return (r.program.empty() ? std::string("a program") : r.program) + " (pid " +
         std::to_string(r.pid) + ")";
}

// Removes the SysV segments the record's owner created and never marked
// for removal (nothing has them attached): its private ones, or the one of
// the key an older record names. Says which it removed.
std::vector<std::string> remove_segments(const Change& c, const Record& r) {
  std::vector<std::string> removed;
  auto remove = [&](int id, const shmid_ds& info) {
    if (info.shm_cpid == r.pid && info.shm_nattch == 0 && shmctl(id, IPC_RMID, nullptr) == 0)
      removed.push_back("SysV segment " + std::to_string(id) + " removed");
  };
  shmid_ds info;
  if (c.value != "private") {
    int id = shmget(static_cast<key_t>(std::stol(c.value)), 0, 0);
    if (id >= 0 && shmctl(id, IPC_STAT, &info) == 0) remove(id, info);
    return removed;
  }
  shm_info all;
  int max = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&all));
  for (int index = 0; index <= max; index++) {
    int id = shmctl(index, SHM_STAT, &info);
    if (id >= 0 && info.shm_perm.__key == IPC_PRIVATE) remove(id, info);
  }
  return removed;
}

// The value a tunable file holds, as a program writes it: the bracketed
// word of a word list ("always [madvise] never"), else the text without
// its line end. Nothing when it cannot be read.
std::optional<std::string> current_value(const std::string& path) {
  std::string text;
  if (!read_small(path.c_str(), text)) return std::nullopt;
  size_t open = text.find('[');
  size_t close = open == std::string::npos ? open : text.find(']', open);
  if (close != std::string::npos) return text.substr(open + 1, close - open - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Writes value to path; the reason when it cannot.
std::optional<std::string> write_back(const Change& c) {
  UniqueFd fd(open(c.path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return "open failed: " + error_text(errno);
  ssize_t n = write(fd.get(), c.value.data(), c.value.size());
  if (n < 0) return "write(" + c.value + ") failed: " + error_text(errno);
  if (static_cast<size_t>(n) != c.value.size()) return "write(" + c.value + ") is truncated";
  return std::nullopt;
}

// Removes the directory name in dirfd with everything in it, never
// following a link (a link is removed, not what it names); false with
// errno set when something stays.
bool remove_tree(int dirfd, const char* name, int depth) {
  constexpr int MAX_DEPTH = 16;
  if (depth > MAX_DEPTH) {
    errno = ELOOP;
    return false;
  }
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool removed = true;
  while (dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (unlinkat(fd, e->d_name, 0) == 0) continue;
    if (errno != EISDIR || !remove_tree(fd, e->d_name, depth + 1)) removed = false;
  }
  int err = errno;
  closedir(dir);
  if (!removed) {
    errno = err;
    return false;
  }
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// Removes a directory entry that is not a record (a file, or a directory
// with whatever is in it: only root can make one in /run/zute, and one left
// would be reported on every run); the reason when it could not.
std::optional<std::string> remove_entry(int dirfd, const std::string& name) {
  if (unlinkat(dirfd, name.c_str(), 0) == 0) return std::nullopt;
  if (errno == EISDIR && remove_tree(dirfd, name.c_str(), 0)) return std::nullopt;
  return error_text(errno);
}

// The pid and start time in a name "PREFIX.PID.START"; false when it has
// none.
bool owner_in_name(std::string_view name, std::string_view prefix, long& pid,
                   unsigned long long& start) {
  name.remove_prefix(prefix.size());
  size_t dot = name.find('.');
  unsigned long long p;
  if (dot == std::string_view::npos || !number(name.substr(0, dot), p) ||
      !number(name.substr(dot + 1), start) || p == 0 || p > 0x3fffffff)
    return false;
  pid = static_cast<long>(p);
  return true;
}

}  // namespace

bool restorable_path(std::string_view path) {
  // Exactly the files the library changes: a pool's size, the THP
  // settings, the SysV limits.
  constexpr std::string_view THP = "/sys/kernel/mm/transparent_hugepage/";
  constexpr std::string_view THP_FILES[] = {
      "enabled",
      "defrag",
      "shmem_enabled",
      "use_zero_page",
      "khugepaged/defrag",
      "khugepaged/alloc_sleep_millisecs",
      "khugepaged/scan_sleep_millisecs",
      "khugepaged/max_ptes_none",
      "khugepaged/max_ptes_swap",
      "khugepaged/max_ptes_shared",
      "khugepaged/pages_to_scan",
  };
  if (path == "/proc/sys/kernel/shmmax" || path == "/proc/sys/kernel/shmall") return true;
  // "hugepages-NkB/FILE" under base, FILE one of files.
  auto size_dir_file = [](std::string_view rest, std::initializer_list<std::string_view> files) {
    constexpr std::string_view HEAD = "hugepages-";
    if (!rest.starts_with(HEAD)) return false;
    rest.remove_prefix(HEAD.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
    if (digits == 0 || digits > 20 || !rest.substr(digits).starts_with("kB/")) return false;
    rest.remove_prefix(digits + 3);
    return std::find(files.begin(), files.end(), rest) != files.end();
  };
  constexpr std::string_view POOLS = "/sys/kernel/mm/hugepages/";
  if (path.starts_with(POOLS)) return size_dir_file(path.substr(POOLS.size()), {"nr_hugepages"});
  if (!path.starts_with(THP)) return false;
  std::string_view rest = path.substr(THP.size());
  return std::find(std::begin(THP_FILES), std::end(THP_FILES), rest) != std::end(THP_FILES) ||
         size_dir_file(rest, {"enabled", "shmem_enabled"});
}

std::optional<Locked> take_lock(Lock& lock, bool wait, void (*before_waiting)(), std::string& error,
                                void (*interrupted)()) {
  bool root = geteuid() == 0;
  constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(open(DIR_PATH, DIR_FLAGS));
  if (dir.get() < 0 && errno == ENOENT && root) {
    // Made by root alone: nobody else can have made it first, since /run
    // is root's.
    if (mkdir(DIR_PATH, 0700) < 0 && errno != EEXIST) {
      // No /run (a bare initramfs): nothing to coordinate with.
      if (errno == ENOENT) return Locked::unavailable;
      error = std::string("cannot create ") + DIR_PATH + ": " + error_text(errno);
      return std::nullopt;
    }
    dir = UniqueFd(open(DIR_PATH, DIR_FLAGS));
  }
  if (dir.get() < 0) {
    int err = errno;
    if (err == ENOENT || (!root && (err == EACCES || err == EPERM))) return Locked::unavailable;
    error = refused_open(DIR_PATH, AT_FDCWD, DIR_PATH, true, err);
    return std::nullopt;
  }
  struct stat st;
  if (fstat(dir.get(), &st) < 0) {
    error = std::string(DIR_PATH) + " fstat failed: " + error_text(errno);
    return std::nullopt;
  }
  if (std::string wrong = problem(st, true); !wrong.empty()) {
    error = std::string("refusing ") + DIR_PATH + ": " + wrong;
    return std::nullopt;
  }
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (root ? O_CREAT : 0);
  UniqueFd file(openat(dir.get(), LOCK_NAME, flags, 0600));
  if (file.get() < 0) {
    error = refused_open(LOCK_PATH, dir.get(), LOCK_NAME, false, errno);
    return std::nullopt;
  }
  if (fstat(file.get(), &st) < 0) {
    error = std::string(LOCK_PATH) + " fstat failed: " + error_text(errno);
    return std::nullopt;
  }
  if (std::string wrong = problem(st, false); !wrong.empty()) {
    error = std::string("refusing ") + LOCK_PATH + ": " + wrong;
    return std::nullopt;
  }
  if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      error = std::string(LOCK_PATH) + " lock failed: " + error_text(errno);
      return std::nullopt;
    }
    if (!wait) return Locked::busy;
    if (before_waiting) before_waiting();
    while (flock(file.get(), LOCK_EX) != 0) {
      if (errno == EINTR && interrupted) interrupted();
      if (errno != EINTR) {
        error = std::string(LOCK_PATH) + " lock failed: " + error_text(errno);
        return std::nullopt;
      }
    }
  }
  lock.dir = std::move(dir);
  lock.file = std::move(file);
  return Locked::held;
}

Recovery recover(const Lock& lock) {
  Recovery result;
  std::vector<std::string> names = names_with(lock.dir.get(), RECORD_PREFIX, result.error);
  std::vector<std::string> temps = names_with(lock.dir.get(), TEMP_PREFIX, result.error);
  if (!result.error.empty() || (names.empty() && temps.empty())) return result;
  std::string boot = boot_id(result.error);
  if (boot.empty()) return result;
  // A record being written when its owner was killed: nothing was changed
  // on its account yet (a change follows its record's rename), so it goes.
  for (const std::string& name : temps) {
    long pid;
    unsigned long long start;
    if (own.created && name == own.temp) continue;
    std::string why;
    if (owner_in_name(name, TEMP_PREFIX, pid, start)) {
      std::optional<bool> runs = alive(pid, start, why);
      if (!runs || *runs) continue;
    }
    remove_entry(lock.dir.get(), name);
  }
  std::vector<Record> dead;
  for (const std::string& name : names) {
    if (own.created && name == own.name) continue;
    Record r;
    std::string path = std::string(DIR_PATH) + "/" + name;
    if (std::optional<std::string> why = read_record(lock.dir.get(), name, r)) {
      std::optional<std::string> kept = remove_entry(lock.dir.get(), name);
      result.lines.push_back((kept ? "Could not remove " : "Removed ") + path +
                             ", which is not a record of changes (" + *why + ")" +
                             (kept ? ": " + *kept : "") + "; nothing put back");
      continue;
    }
    if (r.boot != boot) {
      remove_entry(lock.dir.get(), name);
      result.lines.push_back("Removed the record of " + owner(r) +
                             " from an earlier boot; nothing put back");
      continue;
    }
    std::optional<bool> runs = alive(r.pid, r.start, result.error);
    if (!runs) return result;
    if (*runs) continue;
    dead.push_back(std::move(r));
  }
  // The newest first: a later program found what an earlier one left.
  std::sort(dead.begin(), dead.end(), [](const Record& a, const Record& b) {
    return a.created != b.created ? a.created > b.created : a.name > b.name;
  });
  for (const Record& r : dead) {
    // In the reverse order of the changes: a segment goes before the pool
    // that held its pages shrinks. A value is written back only where the
    // program's own value still stands: a file that holds the old value
    // already was not changed yet, and one that holds a third value was
    // changed since by someone else, whose value stays.
    std::vector<std::string> done;
    for (auto c = r.changes.rbegin(); c != r.changes.rend(); ++c) {
      if (c->segment()) {
        for (std::string& removed : remove_segments(*c, r)) done.push_back(std::move(removed));
        continue;
      }
      if (!c->set.empty()) {
        std::optional<std::string> found = current_value(c->path);
        if (found && *found == c->value) continue;
        if (found && *found != c->set) {
          done.push_back(c->path + " left at " + *found + ", not the " + c->set +
                         " it set (changed since)");
          continue;
        }
      }
      if (std::optional<std::string> why = write_back(*c)) {
        result.error = "cannot put back " + c->path + " as " + owner(r) + " had found it: " + *why +
                       " (its record " + DIR_PATH + "/" + r.name + " is kept)";
        return result;
      }
      done.push_back(c->path + " to " + c->value);
    }
    std::string said;
    for (auto d = done.rbegin(); d != done.rend(); ++d) said += (said.empty() ? "" : ", ") + *d;
    remove_entry(lock.dir.get(), r.name);
    if (!said.empty())
      result.lines.push_back("Put back what " + owner(r) + " left changed: " + said);
  }
  return result;
}

namespace {

// Writes this process's record whole, as it now stands: to a temporary
// name first, then renamed into place, so that a record is always either
// the old one or the new one, never a part. False with the reason in
// error (what names the change).
bool write_record(const Lock& lock, const std::string& what, std::string& error) {
  if (!own.created) {
    char state;
    unsigned long long start;
    if (!process_start(getpid(), state, start)) {
      error = "cannot record " + what + ": cannot read /proc/" + std::to_string(getpid()) +
              "/stat: " + error_text(errno);
      return false;
    }
    std::string why;
    std::string boot = boot_id(why);
    if (boot.empty()) {
      error = "cannot record " + what + ": " + why;
      return false;
    }
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    unsigned long long created =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + now.tv_nsec;
    own.pid = getpid();
    snprintf(own.name, sizeof own.name, "%.*s%ld.%llu", static_cast<int>(RECORD_PREFIX.size()),
             RECORD_PREFIX.data(), static_cast<long>(own.pid), start);
    snprintf(own.temp, sizeof own.temp, "%.*s%ld.%llu", static_cast<int>(TEMP_PREFIX.size()),
             TEMP_PREFIX.data(), static_cast<long>(own.pid), start);
    own.heading = std::string(RECORD_HEAD) + "\nboot " + boot + "\npid " + std::to_string(own.pid) +
                  "\nstart " + std::to_string(start) + "\ncreated " + std::to_string(created) +
                  "\nprogram " + program_invocation_short_name + "\n";
  }
  std::string text = own.heading;
  for (const OwnChange& c : own.changes)
    text += "restore " + c.path + " " + c.old_value + " " + c.set_value + "\n";
  if (own.segments) text += "remove-segment private\n";
  text += std::string(RECORD_END) + "\n";
  int dirfd = lock.dir.get();
  unlinkat(dirfd, own.temp, 0);
  UniqueFd fd(openat(dirfd, own.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !write_all(fd.get(), text) || renameat(dirfd, own.temp, dirfd, own.name)) {
    error = "cannot record " + what + " in " + DIR_PATH + "/" + own.name + ": " + error_text(errno);
    unlinkat(dirfd, own.temp, 0);
    return false;
  }
  own.created = true;
  return true;
}

// A value as the record holds it: one word.
bool one_word(const char* value) { return *value && !strpbrk(value, " \t\n"); }

}  // namespace

bool record_change(const Lock& lock, const char* path, const char* old_value, const char* set_value,
                   std::string& error) {
  if (!restorable_path(path)) return true;
  std::string what = std::string("the change of ") + path;
  for (const char* value : {old_value, set_value})
    if (!one_word(value)) {
      error = "cannot record " + what + ": the value '" + value + "' is not one word";
      return false;
    }
  auto known = std::find_if(own.changes.begin(), own.changes.end(),
                            [&](const OwnChange& c) { return c.path == path; });
  if (known != own.changes.end()) {
    // The first value found is what puts it back; only the value set moves.
    if (known->set_value == set_value) return true;
    std::string before = known->set_value;
    known->set_value = set_value;
    if (write_record(lock, what, error)) return true;
    known->set_value = before;
    return false;
  }
  own.changes.push_back({path, old_value, set_value});
  if (write_record(lock, what, error)) return true;
  own.changes.pop_back();
  return false;
}

bool record_segment(const Lock& lock, std::string& error) {
  if (own.segments) return true;
  own.segments = true;
  if (write_record(lock, "a private SysV segment", error)) return true;
  own.segments = false;
  return false;
}

void forget_changes(const Lock& lock) {
  if (!own.created || own.pid != getpid() || lock.dir.get() < 0) return;
  unlinkat(lock.dir.get(), own.name, 0);
  own.created = false;
}

}  // namespace machine
