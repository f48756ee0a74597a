/*
 * Puts back what programs left changed on the machine and turns the outcome into an exit status.
 * It checks for root, takes the machine lock, and recovers only while holding it.
 */
#include "run/machine_restore.h"

#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>

#include "base/output.h"
#include "mm/machine_lock.h"

namespace zrun {
namespace {

// A line of the library ("Put back what ...") in the runner's voice.
void say_line(const std::string& line) {
  std::string text = line;
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  say("# zute-run: %s\n", text.c_str());
}

void say_waiting() {
  say("# zute-run: waiting for %s: a program is changing huge page pools or limits\n",
      machine::LOCK_PATH);
}

// Puts back under the held lock; false when a value could not be.
bool put_back(const machine::Lock& lock) {
  machine::Recovery recovery = machine::recover(lock);
  // The lines are said before the error is looked at, so what recover has to tell comes out even
  // when it failed.
  for (const std::string& line : recovery.lines) say_line(line);
  if (!recovery.error.empty()) {
    complain("%s", recovery.error.c_str());
    return false;
  }
  if (recovery.lines.empty())
    say("# zute-run: nothing to put back: no program left a change behind\n");
  return true;
}

}  // namespace

int restore_machine() {
  if (geteuid() != 0) {
    complain("--restore needs root: the machine lock and the records of changes are root's");
    return EXIT_USAGE;
  }
  machine::Lock lock;
  std::string error;
  std::optional<machine::Locked> locked = machine::take_lock(lock, true, say_waiting, error);
  if (!locked) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  // An answer other than held is no error: the directory is not there, so there is nothing to
  // recover and the call counts as passed.
  if (*locked != machine::Locked::held) {
    say("# zute-run: nothing to put back: there is no %s\n", machine::DIR_PATH);
    return EXIT_PASSED;
  }
  return put_back(lock) ? EXIT_PASSED : EXIT_FAILED;
}

}  // namespace zrun
