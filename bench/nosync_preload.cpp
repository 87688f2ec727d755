// Preloaded into a child process (LD_PRELOAD) for the "no sync" runs of the
// benchmarks: fsync and fdatasync succeed at once without flushing anything,
// so that a whole pixstow process can be timed without its disk flushes.
#include <unistd.h>

extern "C" {
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
}
