// zute-run --restore: putting back what programs that were killed
// (SIGKILL, which they cannot catch) left changed in the machine, from
// their records (lib/mm/machine_lock.h), on demand. The programs do the
// same whenever they take the machine lock; a run itself never takes it
// (its programs do), so that it never holds up a program of another run.
#pragma once

namespace zrun {

// Waits for the machine lock (saying so), puts back what killed programs
// left changed, one "# zute-run: put back what ..." line each, or says
// that there was nothing to put back. Returns the status to exit with: 0,
// 1 when a value could not be put back, 2 when not root or when the lock
// is refused.
int restore_machine();

}  // namespace zrun
