#!/usr/bin/env bash
# Keeps every call that differs between Linux and macOS behind the platform
# seam: src/platform and the secure-item layer src/signin/secitem.*. Any of
# the names below in other C++ code under src/ or tools/ fails the check,
# with file:line of each use. Comments (from "//" on) are not looked at.
#
# A name made of letters, digits and "_" matches as a whole word; any other
# name matches as plain text. docs/porting-macos.md says what replaces each
# seam function on macOS.
set -euo pipefail

names=(
  # Conditionals on the system: only the seam has two sides.
  __linux__ __APPLE__ __MACH__
  # Exchange of two paths (macOS: renamex_np with RENAME_SWAP).
  renameat2 RENAME_EXCHANGE RENAME_NOREPLACE RENAME_WHITEOUT
  # Flushing and write-back (macOS: F_FULLFSYNC, no syncfs, no sync_file_range).
  fsync fdatasync syncfs sync_file_range SYNC_FILE_RANGE_WRITE SYNC_FILE_RANGE_WAIT_AFTER
  # Writes around the page cache (macOS: F_NOCACHE).
  O_DIRECT
  # Extended attributes: the download origin (macOS: two more arguments).
  getxattr lgetxattr fgetxattr setxattr lsetxattr fsetxattr listxattr removexattr "sys/xattr.h"
  # The kernel's process and system files, and Linux's own headers.
  "/proc/" "/sys/" "<linux/" "sys/vfs.h" "sys/sysmacros.h" "sys/prctl.h" "sys/syscall.h"
  "sys/epoll.h" "sys/inotify.h" "sys/signalfd.h" "sys/eventfd.h" "sys/timerfd.h" "sys/sendfile.h"
  "sys/random.h" "sys/fanotify.h"
  # Volume statistics (macOS: statfs with other fields).
  statvfs fstatvfs statfs fstatfs
  # Secret Service (macOS: the keychain's SecItem calls).
  "libsecret/" secret_service_get_sync secret_item_create_sync secret_password_store_sync
  # Descriptors and processes.
  pipe2 dup3 accept4 SOCK_CLOEXEC SOCK_NONBLOCK pidfd_open pidfd_send_signal syscall close_range
  prctl epoll_create epoll_create1 epoll_wait inotify_init inotify_init1 signalfd eventfd timerfd_create
  memfd_create sendfile copy_file_range splice vmsplice
  # Files.
  fallocate posix_fallocate posix_fadvise readahead O_TMPFILE O_PATH O_NOATIME O_LARGEFILE
  statx openat2 F_SETPIPE_SZ MAP_POPULATE mremap
  # File times in struct stat (macOS: st_mtimespec, st_ctimespec).
  st_atim st_mtim st_ctim
  # Randomness and scheduling.
  getrandom getentropy sched_setaffinity sched_getaffinity sched_getcpu
  # GNU extensions with no match or another shape on macOS.
  get_current_dir_name secure_getenv program_invocation_name getauxval malloc_trim
  strerror_r sigabbrev_np sigdescr_np pthread_setname_np qsort_r memrchr strchrnul
  TEMP_FAILURE_RETRY canonicalize_file_name
)

cd "$(dirname "$0")/.."

# Every C++ file under src/ and tools/ outside the seam.
mapfile -t files < <(
  find src tools -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.h.in' \) \
    ! -path 'src/platform/*' ! -path 'src/signin/secitem.*' | LC_ALL=C sort
)

hits=$(
  printf '%s\n' "${names[@]}" | awk '
    BEGIN { word = "^[A-Za-z0-9_]+$" }
    NR == FNR { names[n++] = $0; next }
    {
      line = $0
      sub(/\/\/.*/, "", line)
      for (i = 0; i < n; i++) {
        name = names[i]
        if (name ~ word) {
          # A whole word: not a piece of a longer name (O_DIRECTORY, st_mtimespec).
          rest = line
          while ((at = index(rest, name)) > 0) {
            before = at > 1 ? substr(rest, at - 1, 1) : ""
            after = substr(rest, at + length(name), 1)
            if (before !~ /[A-Za-z0-9_]/ && after !~ /[A-Za-z0-9_]/) break
            rest = substr(rest, at + length(name))
          }
          if (at == 0) continue
        } else if (index(line, name) == 0) {
          continue
        }
        printf "%s:%d: %s\n", FILENAME, FNR, name
      }
    }
  ' - "${files[@]}"
)

if [ -n "$hits" ]; then
  echo "check-seam: Linux-only names outside src/platform and src/signin/secitem.*:" >&2
  echo "$hits" >&2
  echo "check-seam: call the platform seam instead (see docs/porting-macos.md)." >&2
  exit 1
fi
echo "check-seam: ok (${#files[@]} files outside the seam)"
