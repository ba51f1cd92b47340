// stuck_fs: a FUSE filesystem whose statfs does not return, for the fault tests.
//
//   stuck_fs MOUNTPOINT PID
//
// Mounts an empty filesystem (a root directory only) on MOUNTPOINT. A statfs call made by
// process PID (any of its threads) is never answered while the helper runs: the request is
// held, so the caller stays blocked in the system call, and no signal frees it (the kernel
// waits uninterruptibly for a request the filesystem has already read). Everyone else gets
// an answer at once: the mount is visible to every process of the mount namespace, and
// holding their calls would hang unrelated programs on the machine, which is why PID is
// required.
//
// Protocol on the standard streams: "ready" on standard output once the kernel's INIT has been
// answered (the mount is usable), then "held <tid>" for every statfs held. The helper stops
// when its standard input reaches end of file (or is readable), or on SIGTERM, SIGINT or
// SIGHUP: it answers every held call with EIO, unmounts and exits 0. So a test that holds the
// write end of a pipe to its standard input stops it by closing that end, and if the test
// dies the kernel closes it too. Exits 1 when the mount fails, 2 on a usage error.

#define FUSE_USE_VERSION 35

#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct State {
  pid_t target = 0;  // whose statfs calls are held
  std::vector<fuse_req_t> held;
};

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The process (thread group) of a thread, or 0 when it cannot be read.
pid_t ProcessOf(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::atoi(line.c_str() + 5));
  }
  return 0;
}

void Init(void*, fuse_conn_info*) { Say("ready"); }

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  fuse_reply_attr(req, &st, 0);
}

void Lookup(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); }

void Statfs(fuse_req_t req, fuse_ino_t) {
  auto* state = static_cast<State*>(fuse_req_userdata(req));
  const pid_t tid = fuse_req_ctx(req)->pid;
  if (tid > 0 && ProcessOf(tid) == state->target) {
    state->held.push_back(req);  // answered only when the helper stops
    Say("held " + std::to_string(tid));
    return;
  }
  struct statvfs st {};
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = 1024;
  st.f_bfree = st.f_bavail = 512;
  st.f_files = 64;
  st.f_ffree = st.f_favail = 32;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  if (argc == 3) state.target = static_cast<pid_t>(std::atoi(argv[2]));
  if (state.target <= 0) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT PID\n", argv[0]);
    return 2;
  }

  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.statfs = Statfs;

  char arg0[] = "stuck_fs";
  char arg1[] = "-o";
  char arg2[] = "fsname=tessellor-stuck,subtype=stuck";
  char* fuse_argv[] = {arg0, arg1, arg2, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &state);
  fuse_opt_free_args(&args);  // the session keeps its own copy of what it parsed
  if (se == nullptr) return 1;
  if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[1]) != 0) {
    fuse_session_destroy(se);
    return 1;
  }

  // Our own loop rather than fuse_session_loop, so that standard input can stop it too. The
  // stop signals are blocked except inside ppoll, so one cannot slip in between the check of
  // the session and the wait.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  fuse_buf buf{};
  while (!fuse_session_exited(se)) {
    pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::ppoll(fds, 2, nullptr, &wait_mask) < 0) continue;  // EINTR: the session may be over
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const int n = fuse_session_receive_buf(se, &buf);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n <= 0) break;  // unmounted from outside (ENODEV) or an error
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);

  for (fuse_req_t req : state.held) fuse_reply_err(req, EIO);
  fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  return 0;
}
